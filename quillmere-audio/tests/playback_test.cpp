// The sounds the engine reads, decoded and pulled through the session's output as the host pulls them.

#include <algorithm>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "quillmere-audio/src/audio_output.hpp"
#include "quillmere-audio/src/decoders/audio_decoders.hpp"
#include "quillmere-audio/tests/fixtures/host_pull.hpp"
#include "quillmere-audio/tests/fixtures/sound_writers.hpp"

namespace {

using namespace quillmere::audio;
using fixtures::pull_frames;
using quillmere::platform::mixer::SoundData;
using quillmere::platform::mixer::SoundSettings;

// The bytes are taken by value and moved into the shared vector, so a caller that passes a
// temporary pays for no copy, while decoded() copies because it holds a const reference.
AudioBytes shared_sound(fixtures::Bytes bytes) {
  return std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
}

// A decode failure is recorded as a test failure and an empty SoundData comes back, so the calling
// test goes on to its own assertions. The error text is evaluated just when the expectation fails,
// which is when an error exists.
SoundData decoded(const fixtures::Bytes& bytes) {
  auto sound = decode_audio(shared_sound(bytes));
  EXPECT_TRUE(sound) << sound.error();
  if (!sound) return {};
  return {sound->sample_rate, sound->frames};
}

// An output at 48 kHz.
std::unique_ptr<AudioOutput> output_at_48k() {
  set_output_sample_rate(48000);
  return create_audio_output();
}

// The samples are interleaved left and right, so channel 0 or 1 picks the starting index and the
// step of 2 stays on that side. The sum is divided by the frame count, half the sample count, so
// the input must hold at least one frame.
double rms(const std::vector<float>& samples, int channel) {
  double sum = 0;
  for (std::size_t i = channel; i < samples.size(); i += 2) sum += double{samples[i]} * samples[i];
  return std::sqrt(sum / static_cast<double>(samples.size() / 2));
}

TEST(Playback, ASineAtHalfVolumeHasTheExpectedLoudnessOnBothChannels) {
  const auto tone = fixtures::sine(1000, 48000, 1.0, 0.5);
  struct Case {
    const char* name;
    fixtures::Bytes bytes;
    double tolerance;
  };
  // Sine amplitude 0.5 times volume 0.5 gives a peak of 0.25, and dividing by the square root of 2
  // gives an RMS of about 0.177. The tolerance is a fraction of that, so 0.01 allows about 0.0018.
  const double expected = 0.5 * 0.5 / std::sqrt(2.0);
  for (const Case& c : {Case{"wave", fixtures::write_wave({2, 48000, WaveSample::S16, false}, tone), 0.01},
                        Case{"vorbis", fixtures::encode_vorbis(tone, 2, 48000), 0.02}}) {
    SCOPED_TRACE(c.name);
    auto output = output_at_48k();
    ASSERT_TRUE(output->mixer().play(decoded(c.bytes), {.volume = 0.5, .panning = 0.5}));
    // Half a second holds 500 whole periods of the 1 kHz tone, so no partial period skews the RMS.
    const auto out = pull_frames(24000);
    EXPECT_NEAR(rms(out, 0), expected, expected * c.tolerance);
    EXPECT_NEAR(rms(out, 1), expected, expected * c.tolerance);

    auto left_only = output_at_48k();
    // The left side is held to the same loudness as in the centred case: panning fully left
    // silences the right without making the left louder.
    ASSERT_TRUE(left_only->mixer().play(decoded(c.bytes), {.volume = 0.5, .panning = 0.0}));
    const auto panned = pull_frames(4800);
    EXPECT_NEAR(rms(panned, 0), expected, expected * c.tolerance);
    EXPECT_EQ(rms(panned, 1), 0.0) << "panning 0 silences the right channel";
  }
}

TEST(Playback, A44100HertzToneKeepsItsFrequencyAt48000) {
  auto output = output_at_48k();
  const auto tone = fixtures::sine(1000, 44100, 1.2, 0.5);
  ASSERT_TRUE(output->mixer().play(decoded(fixtures::write_wave({2, 44100, WaveSample::F32, false}, tone)), {}));
  const auto out = pull_frames(48000);
  int crossings = 0;
  // A sine changes sign twice a period, so one second at 1 kHz gives 2000 changes. Without
  // resampling the tone would rise to about 1088 Hz and give about 2177.
  for (std::size_t i = 2; i < out.size(); i += 2) crossings += (out[i - 2] < 0) != (out[i] < 0);
  EXPECT_NEAR(crossings, 2000, 2);
}

TEST(Playback, AnInMemoryLoopContinuesAtItsLoopStart) {
  auto output = output_at_48k();
  const SoundData sound = decoded(fixtures::write_wave({}, fixtures::sine(440, 48000, 0.1, 0.5)));
  ASSERT_TRUE(output->mixer().play(sound, {.loop_start = 1000}));
  // Ten frames past the end are enough to see where the loop goes on.
  const auto out = pull_frames(sound.frames->size() + 10);
  const std::size_t seam = sound.frames->size();
  EXPECT_EQ(out[2 * (seam - 1)], sound.frames->back().left);
  EXPECT_EQ(out[2 * seam], (*sound.frames)[1000].left) << "the sample after the seam is frame 1000";
  EXPECT_EQ(out[2 * seam + 1], (*sound.frames)[1000].right);
}

TEST(Playback, AStreamedLoopHasAContinuousSeam) {
  auto output = output_at_48k();
  // 4 s of 1 kHz: the loop start is a whole number of periods in, so a gapless seam is a smooth one.
  const auto tone = fixtures::sine(1000, 48000, 4.0, 0.5);
  auto stream = open_audio_stream(shared_sound(fixtures::write_wave({}, tone)));
  ASSERT_TRUE(stream);
  auto handle = output->mixer().play_stream(std::move(*stream), {.loop_start = 4800});
  ASSERT_TRUE(handle);
  std::vector<float> out;
  std::vector<float> buffer(960);
  for (int pulls = 0; pulls < 500; ++pulls) {  // 5 s: past the seam at 4 s
    // Waiting before each pull keeps the reader from outrunning the decoding, so the underrun
    // count below does not depend on thread timing. One pull of 960 floats takes 480 frames.
    fixtures::wait_for_stream(*output, *handle, 960);
    mix_audio_into_host_buffer(buffer.data(), buffer.size());
    out.insert(out.end(), buffer.begin(), buffer.end());
  }
  EXPECT_EQ(output->mixer().stream_underruns(), 0u);
  double tone_step = 0;
  // The steepest step between neighbouring frames of the source is the yardstick: a skipped,
  // repeated or silent stretch at the seam would show as a larger step in the output.
  for (std::size_t i = 1; i < tone.size(); ++i)
    tone_step = std::max(tone_step, std::abs(double{tone[i].left} - tone[i - 1].left));
  double largest = 0;
  std::size_t where = 0;
  for (std::size_t i = 2; i < out.size(); i += 2) {
    const double step = std::abs(double{out[i]} - out[i - 2]);
    if (step > largest) largest = step, where = i / 2;
  }
  EXPECT_LE(largest, tone_step + 1e-3) << "at output frame " << where;
  // The seam lies at frame 192000, in the middle of this window. The loudness check is needed
  // because a stream that went smoothly silent would pass the step check.
  EXPECT_NEAR(rms(std::vector<float>(out.begin() + 2 * 190000, out.begin() + 2 * 194000), 0), 0.5 / std::sqrt(2.0), 0.01)
      << "the tone goes on across the seam";
}

}  // namespace
