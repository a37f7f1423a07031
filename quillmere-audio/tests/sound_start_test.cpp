// Starting sounds on a channel of the session's output: in memory or streamed, looped by a legacy BW file's
// own flag, the decode gain, and one sound per channel with the 10 ms fade of the one replaced.

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "quillmere-audio/src/legacy_bw.hpp"
#include "quillmere-audio/src/sound_start.hpp"
#include "quillmere-audio/tests/fixtures/bw_writer.hpp"
#include "quillmere-audio/tests/fixtures/host_pull.hpp"
#include "quillmere-audio/tests/fixtures/sound_writers.hpp"

namespace {

using namespace quillmere::audio;
using fixtures::Bytes;
using fixtures::pull_frames;
using quillmere::platform::mixer::SoundData;
using quillmere::platform::mixer::StereoFrame;

// The rate is set before the output is created. The frame counts in the tests rest on it: 480
// frames are 10 ms.
std::unique_ptr<AudioOutput> start_output_at_48k() {
  set_output_sample_rate(48000);
  return create_audio_output();
}

// `frames` frames of `value` as 8-bit mono WAVE at 48 kHz (1 MB a million frames; 0.5 is byte 192).
Bytes constant_wave(std::size_t frames, float value) {
  // Byte 192 decodes to (192 - 128) / 128, exactly 0.5, which lets tests compare the output with
  // 0.5f without a tolerance.
  return fixtures::write_wave({1, 48000, WaveSample::U8, false}, std::vector<StereoFrame>(frames, {value, value}));
}

// One frame over the in-memory limit, so starting it takes the streaming path. The bytes are built
// on the first call and shared by the later ones, as they are more than a megabyte.
const Bytes& long_silence() {
  static const Bytes bytes = constant_wave(kMaxInMemoryFrames + 1, 0.0f);
  return bytes;
}

// The audible counterpart of long_silence(): a streamed sound whose level can be measured while it
// fades.
const Bytes& long_half() {
  static const Bytes bytes = constant_wave(kMaxInMemoryFrames + 1, 0.5f);
  return bytes;
}

// The result has two layers. An error means the start failed; a value of false means that nothing
// was started although nothing went wrong. Tests therefore check the result first and then the
// bool inside it.
SoundStartResult start(AudioOutput& output, std::int32_t channel, std::span<const std::uint8_t> bytes,
                       bool looped = false) {
  return start_sound_on_mixer(output, {.channel = channel, .bytes = bytes, .looped = looped});
}

// Huge finite values such as 1e300 pass, since validation rejects just NaN and infinities;
// out-of-range values are brought into range when the settings are built.
TEST(PlaybackParams, AnyNonFiniteValueIsFatal) {
  EXPECT_TRUE(validate_playback_params(0, 1e300, -1e300, 0));
  constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const SoundStartError fatal{SoundStartErrorKind::Fatal, "non-finite audio playback parameter"};
  // Each row puts one bad value in a different position, so a check that missed a parameter would
  // let its row through.
  for (const auto& params : {std::array{kNan, 1.0, 1.0, 0.5}, std::array{1.0, kInf, 1.0, 0.5},
                             std::array{1.0, 1.0, -kInf, 0.5}, std::array{1.0, 1.0, 1.0, kNan}}) {
    const auto valid = validate_playback_params(params[0], params[1], params[2], params[3]);
    ASSERT_FALSE(valid);
    EXPECT_EQ(valid.error(), fatal);
  }
  auto output = start_output_at_48k();
  const Bytes wave = constant_wave(10, 0.5f);
  // The same error must come out of a real start, and the failed start must leave no entry for the
  // channel.
  const auto result = start_sound_on_mixer(*output, {.channel = 1, .bytes = wave, .panning = kNan});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), fatal);
  EXPECT_TRUE(output->in_memory_sounds.empty());
}

// The second case goes below the ranges and the third above them: volume ends up in 0 to 1, rate
// in 0.01 to 16 and panning in 0 to 1. A fade of 0 ms means no fade at all, while 1500 ms become
// 1.5 seconds.
TEST(SoundSettings, ClampTheParametersAndTimeTheFadeIn) {
  struct Case {
    std::uint64_t fade_ms;
    double volume, rate, panning;
    double want_volume, want_rate, want_panning;
    std::optional<double> fade_seconds;
  };
  for (const Case& c : {Case{0, 0.5, 1.0, 0.5, 0.5, 1.0, 0.5, std::nullopt}, Case{1500, -1, 0, -3, 0, 0.01, 0, 1.5},
                        Case{1, 7, 100, 2, 1, 16, 1, 0.001}}) {
    // Both builders run through the same checks, so in-memory and streamed sounds must agree on
    // the clamping and on starting at frame 0 without a loop.
    for (const auto& settings : {in_memory_sound_settings(c.fade_ms, c.volume, c.rate, c.panning),
                                 streamed_sound_settings(c.fade_ms, c.volume, c.rate, c.panning)}) {
      EXPECT_EQ(settings.volume, c.want_volume);
      EXPECT_EQ(settings.playback_rate, c.want_rate);
      EXPECT_EQ(settings.panning, c.want_panning);
      // This has to stop the test on a mismatch, because the fade is dereferenced below.
      ASSERT_EQ(settings.fade_in.has_value(), c.fade_seconds.has_value());
      if (c.fade_seconds) {
        EXPECT_DOUBLE_EQ(settings.fade_in->seconds, *c.fade_seconds);
      }
      EXPECT_EQ(settings.loop_start, std::nullopt);
      EXPECT_EQ(settings.start_frame, 0u);
    }
  }
}

TEST(DecodeGain, ScalesAndClipsUnlessItIsOne) {
  const auto frames = std::make_shared<const std::vector<StereoFrame>>(
      std::vector<StereoFrame>{{0.25f, -0.25f}, {0.6f, -0.7f}, {0.1f, 1.0f}});
  struct Case {
    double gain;
    std::vector<StereoFrame> expected;
    bool same_vector;
  };
  for (const Case& c : {Case{1.0000001, *frames, true}, Case{1.0, *frames, true},
                        Case{2.0, {{0.5f, -0.5f}, {1.0f, -1.0f}, {0.2f, 1.0f}}, false},
                        Case{-1.0, {{0, 0}, {0, 0}, {0, 0}}, false},
                        Case{std::numeric_limits<double>::quiet_NaN(), {{0, 0}, {0, 0}, {0, 0}}, false},
                        Case{0.5, {{0.125f, -0.125f}, {0.3f, -0.35f}, {0.05f, 0.5f}}, false}}) {
    SCOPED_TRACE(c.gain);
    SoundData data{48000, frames};
    apply_decode_gain(data, c.gain);
    EXPECT_EQ(*data.frames, c.expected) << "bit for bit";
    // Comparing the pointers, not the contents, shows whether a new vector was made.
    EXPECT_EQ(data.frames == frames, c.same_vector);
  }
  EXPECT_EQ(*frames, (std::vector<StereoFrame>{{0.25f, -0.25f}, {0.6f, -0.7f}, {0.1f, 1.0f}})) << "never changed in place";
}

// The tone is 0.25 s at 8 kHz, so 2000 frames. A stated length of 1500 cuts the sound, while 9000
// has no effect: the length is an upper bound and never pads with silence.
TEST(LoadInMemorySound, ReadsEveryWrappingAndCutsToTheStatedLength) {
  const auto tone = fixtures::sine(440, 8000, 0.25, 0.5);
  const Bytes ogg = fixtures::encode_vorbis(tone, 1, 8000, 0.1f);
  const Bytes wave = fixtures::write_wave({2, 8000, WaveSample::S16, false}, tone);
  const auto pcm = fixtures::pcm16(tone, 2);
  struct Case {
    const char* name;
    Bytes bytes;
    std::size_t frames;
  };
  for (const Case& c : {Case{"Ogg", ogg, tone.size()},
                        Case{"BW over Ogg, a shorter length stated", fixtures::wrap_in_bw(ogg, {.sample_count = 1500}), 1500},
                        Case{"BW over Ogg, a longer length stated", fixtures::wrap_in_bw(ogg, {.sample_count = 9000}), tone.size()},
                        Case{"BW over RIFF", fixtures::wrap_in_bw(wave, {.header_size = 100}), tone.size()},
                        Case{"legacy PCM", fixtures::write_bw_pcm(pcm, {.sample_rate = 8000, .channels = 2}), tone.size()},
                        Case{"legacy ADPCM", fixtures::write_bw_adpcm(pcm, {.sample_rate = 8000, .channels = 2}), tone.size()}}) {
    SCOPED_TRACE(c.name);
    // The loader finds the wrapping from the bytes alone; the cases pass no hint about the format.
    const auto sound = load_in_memory_sound(c.bytes);
    ASSERT_TRUE(sound) << sound.error().text;
    EXPECT_EQ(sound->sample_rate, 8000u);
    EXPECT_EQ(sound->frames->size(), c.frames);
  }
}

// What a start will decode, by which decoder: the frames a sound states (or a RIFF/WAVE data chunk
// holds), nothing for a sound long enough to stream, the longest in-memory sound when nothing states a
// length (the decode then takes whatever the bytes hold).
TEST(StartDecodeSize, IsTheFramesDecodedWholeByTheSoundsDecoder) {
  const auto tone = fixtures::sine(440, 8000, 0.25, 0.5);
  const Bytes ogg = fixtures::encode_vorbis(tone, 1, 8000, 0.1f);
  const Bytes wave = fixtures::write_wave({2, 8000, WaveSample::S16, false}, tone);
  const auto pcm = fixtures::pcm16(tone, 2);
  Bytes cut_ogg = ogg;
  cut_ogg.pop_back();  // the last page no longer ends at the end: no stated length
  struct Case {
    const char* name;
    Bytes bytes;
    StartDecodeSize size;
  };
  const std::uint64_t frames = tone.size();
  // The size pairs a decoder with a frame count. A BW header over Ogg or RIFF is looked through,
  // so the decoder named is that of the content; Legacy is for sounds that the BW format codes
  // itself. A stated 1500 replaces the 2000 frames that the Ogg holds.
  for (const Case& c : {Case{"Ogg", ogg, {StartDecoding::Coded, frames}},
                        Case{"BW over Ogg, a shorter length stated", fixtures::wrap_in_bw(ogg, {.sample_count = 1500}),
                             {StartDecoding::Coded, 1500}},
                        Case{"Ogg without a stated length", cut_ogg, {StartDecoding::Coded, kMaxInMemoryFrames}},
                        Case{"RIFF/WAVE", wave, {StartDecoding::Wave, frames}},
                        Case{"BW over RIFF", fixtures::wrap_in_bw(wave, {.header_size = 100}), {StartDecoding::Wave, frames}},
                        Case{"legacy ADPCM", fixtures::write_bw_adpcm(pcm, {.sample_rate = 8000, .channels = 2}),
                             {StartDecoding::Legacy, frames}},
                        Case{"RIFF/WAVE of 1,048,577 frames", long_silence(), {}},
                        Case{"garbage", Bytes(100, 7), {StartDecoding::Coded, kMaxInMemoryFrames}}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(start_decode_size(c.bytes), c.size);
  }
}

// The reason keeps a single "load audio bytes failed: " prefix, also where it comes from the
// legacy decoder. A start on a channel must then report the same kind and text as the loader does,
// so the second half compares the two errors.
TEST(LoadInMemorySound, UnreadableBytesAreNotPlayedWithTheReason) {
  struct Case {
    const char* name;
    Bytes bytes;
    const char* text;
  };
  for (const Case& c : {Case{"garbage", Bytes(100, 7), "load audio bytes failed: unknown audio format"},
                        Case{"empty", Bytes{}, "load audio bytes failed: unknown audio format"},
                        Case{"legacy error, wrapped once", fixtures::bw_file({.channels = 3, .codec_mode = 0}),
                             "load audio bytes failed: MVK 1.00 sound has 3 channels"}}) {
    SCOPED_TRACE(c.name);
    const auto sound = load_in_memory_sound(c.bytes);
    ASSERT_FALSE(sound);
    EXPECT_EQ(sound.error(), (SoundStartError{SoundStartErrorKind::NotPlayed, c.text}));
    auto output = start_output_at_48k();
    const auto started = start(*output, 3, c.bytes);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), sound.error());
  }
}

// The limit is inclusive: 1,048,576 frames still go to memory and one more is streamed. The cases
// sit right at that edge in several formats, to show that the length is found in each of them
// before the choice is made.
TEST(StartSound, SoundsLongerThan1048576FramesAreStreamed) {
  // The frames are value-initialized and so silent, which keeps more than a million of them small
  // once encoded.
  const Bytes ogg_at_limit = fixtures::encode_vorbis(std::vector<StereoFrame>(kMaxInMemoryFrames), 1, 8000, -0.1f);
  const Bytes ogg_past_limit = fixtures::encode_vorbis(std::vector<StereoFrame>(kMaxInMemoryFrames + 1), 1, 8000, -0.1f);
  // The edge cases mean something only if the encoded files state exactly these lengths, so that
  // is checked before they are used.
  ASSERT_EQ(sound_frame_count(ogg_at_limit), kMaxInMemoryFrames);
  ASSERT_EQ(sound_frame_count(ogg_past_limit), kMaxInMemoryFrames + 1);
  const Bytes legacy_past_limit =
      fixtures::write_bw_pcm(std::vector<std::int16_t>(kMaxInMemoryFrames + 1), {.sample_rate = 48000});
  struct Case {
    const char* name;
    const Bytes& bytes;
    bool streamed;
  };
  const Bytes wave_at_limit = constant_wave(kMaxInMemoryFrames, 0.0f);
  for (const Case& c : {Case{"Ogg of 1,048,576 frames", ogg_at_limit, false},
                        Case{"Ogg of 1,048,577 frames", ogg_past_limit, true},
                        Case{"RIFF/WAVE of 1,048,576 frames", wave_at_limit, false},
                        Case{"RIFF/WAVE of 1,048,577 frames", long_silence(), true},
                        Case{"BW over RIFF/WAVE of 1,048,577 frames", fixtures::wrap_in_bw(long_silence(), {}), true},
                        Case{"legacy PCM of 1,048,577 frames", legacy_past_limit, true}}) {
    SCOPED_TRACE(c.name);
    auto output = start_output_at_48k();
    const auto started = start(*output, 7, c.bytes);
    ASSERT_TRUE(started) << started.error().text;
    EXPECT_TRUE(*started);
    // A channel's sound is held in one of two maps, and the map that has the key tells which path
    // the start took.
    EXPECT_EQ(output->streamed_sounds.contains(7), c.streamed);
    EXPECT_EQ(output->in_memory_sounds.contains(7), !c.streamed);
  }
}

// The file's flag wins in both directions: it loops a sound that the command did not loop, and it
// keeps a looped command from looping a sound whose flag is clear.
TEST(StartSound, ALegacyBwFilesOwnLoopFlagDecidesWhetherItLoops) {
  std::vector<std::int16_t> ramp(100);
  // The ramp starts at 100, not 0, and no two samples are equal, so a frame of the output
  // identifies its source frame and cannot be mistaken for silence.
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<std::int16_t>(100 * (i + 1));
  const auto sample = [&](std::size_t i) { return static_cast<float>(ramp[i]) / 32768.0f; };
  struct Case {
    const char* name;
    Bytes bytes;
    bool command_looped;
    bool loops;
  };
  for (const Case& c : {Case{"flag set, command not looped",
                             fixtures::write_bw_pcm(ramp, {.sample_rate = 48000, .loop_flag = 1, .loop_start = 10}),
                             false, true},
                        Case{"flag clear, command looped",
                             fixtures::write_bw_pcm(ramp, {.sample_rate = 48000, .loop_start = 10}), true, false}}) {
    SCOPED_TRACE(c.name);
    auto output = start_output_at_48k();
    ASSERT_TRUE(start(*output, 1, c.bytes, c.command_looped));
    const auto out = pull_frames(150);
    // The first 100 frames are the file as it is. In the looping case frame 100 is then source
    // frame 10, and frame 149 is 10 + 49 = 59; otherwise both are silence.
    for (std::size_t i = 0; i < 100; ++i) ASSERT_EQ(out[2 * i], sample(i)) << i;
    EXPECT_EQ(out[2 * 100], c.loops ? sample(10) : 0.0f) << "the frame after the last";
    EXPECT_EQ(out[2 * 149], c.loops ? sample(59) : 0.0f);
    EXPECT_EQ(output->playback_state(output->in_memory_sounds.at(1)) == SoundPlaybackState::Stopped, !c.loops);
  }
}

// Unlike a legacy sound, a wrapped Ogg takes the decision to loop from the command, and the header
// supplies just the place to loop to.
TEST(StartSound, ABwFileOverOggLoopsFromItsLoopStartWhenTheCommandLoops) {
  auto output = start_output_at_48k();
  const auto tone = fixtures::sine(1000, 48000, 0.05, 0.5);
  const Bytes bw = fixtures::wrap_in_bw(fixtures::encode_vorbis(tone, 1, 48000), {.sample_count = 2400, .loop_start = 1200});
  // Vorbis is lossy, so the expected value comes from decoding the same bytes, not from the
  // generated tone. The tone has 2400 frames, which makes output frame 2400 the first after the
  // seam.
  const auto sound = load_in_memory_sound(bw);
  ASSERT_TRUE(sound);
  ASSERT_TRUE(start(*output, 1, bw, true));
  const auto out = pull_frames(2400 + 10);
  EXPECT_EQ(out[2 * 2400], (*sound->frames)[1200].left) << "flag clear, yet the header's loop start is used";
}

// With restart off, a start on a busy channel succeeds with false and leaves the handle as it was.
// What counts is whether the old sound still plays, not whether the map has an entry: the entry is
// still there after the stop.
TEST(StartSound, WithoutRestartAChannelThatStillPlaysKeepsItsSound) {
  auto output = start_output_at_48k();
  const Bytes looping = constant_wave(100, 0.5f);
  // The sound has just 100 frames and must loop, or it could end by itself and free the channel.
  ASSERT_TRUE(start(*output, 2, looping, true));
  const SoundHandle first = output->in_memory_sounds.at(2);
  const auto again = start_sound_on_mixer(*output, {.channel = 2, .bytes = looping, .restart = false});
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(output->in_memory_sounds.at(2), first);

  // The stop is a command to the mixer. Pulling one frame lets the mixer carry it out before the
  // next start looks at the state of the old sound.
  ASSERT_TRUE(output->mixer().stop(first, {}));
  (void)pull_frames(1);
  const auto after_stop = start_sound_on_mixer(*output, {.channel = 2, .bytes = looping, .restart = false});
  ASSERT_TRUE(after_stop);
  EXPECT_TRUE(*after_stop) << "a stopped sound lets the start go on";
  EXPECT_NE(output->in_memory_sounds.at(2), first);
}

// The new sound is silent, so what is heard after the replacement is the old one alone and its
// fade can be measured directly. The four cases cover both kinds of old sound with both kinds of
// new one.
TEST(StartSound, AReplacedSoundFadesOutOver10MillisecondsWhicheverMapHeldIt) {
  const Bytes short_half = constant_wave(100, 0.5f);
  const Bytes short_silence = constant_wave(100, 0.0f);
  struct Case {
    const char* name;
    bool old_streamed;
    bool new_streamed;
  };
  for (const Case& c : {Case{"memory by memory", false, false}, Case{"stream by memory", true, false},
                        Case{"memory by stream", false, true}, Case{"stream by stream", true, true}}) {
    SCOPED_TRACE(c.name);
    auto output = start_output_at_48k();
    // at() throws when the channel is not in the expected map, so fetching the handle also
    // confirms the path that was taken.
    const auto handle_of = [&](bool streamed) {
      return streamed ? output->streamed_sounds.at(4) : output->in_memory_sounds.at(4);
    };
    ASSERT_TRUE(start(*output, 4, c.old_streamed ? long_half() : short_half, true));
    const SoundHandle old = handle_of(c.old_streamed);
    if (c.old_streamed) {
      // A stream needs decoded frames before it can be heard. 2000 frames cover the 480 pulled
      // before the replacement and the 480 of the fade.
      ASSERT_TRUE(fixtures::wait_for_stream(*output, old, 2000));
    }
    // The old sound must be at its full level by the last frame, or the fade below would start
    // from the wrong height.
    ASSERT_EQ(pull_frames(480)[2 * 479], 0.5f);

    ASSERT_TRUE(start(*output, 4, c.new_streamed ? long_silence() : short_silence, true));
    const SoundHandle replacement = handle_of(c.new_streamed);
    EXPECT_EQ(output->streamed_sounds.contains(4), c.new_streamed) << "the channel is in one map only";
    EXPECT_EQ(output->in_memory_sounds.contains(4), !c.new_streamed);
    if (c.new_streamed) {
      ASSERT_TRUE(fixtures::wait_for_stream(*output, replacement, 1000));
    }
    const auto out = pull_frames(480);  // 10 ms at 48 kHz
    // Frame 0 is already one step down, 0.5 * 479 / 480 or about 0.499, and frame 479 reaches 0.
    // The fade thus ends with this pull, and the old sound must be stopped right after it.
    for (std::size_t i = 0; i < 480; ++i)
      ASSERT_NEAR(out[2 * i], 0.5 * (479.0 - static_cast<double>(i)) / 480.0, 1e-4) << "a linear fade, frame " << i;
    EXPECT_EQ(output->playback_state(old), SoundPlaybackState::Stopped);
    EXPECT_NE(output->playback_state(replacement), SoundPlaybackState::Stopped);
  }
}

// An ended sound keeps its map entry until a later in-memory start removes it. Without that sweep
// the map would grow with the number of channels ever used.
TEST(StartSound, EveryInMemoryStartSweepsOutTheSoundsThatEnded) {
  auto output = start_output_at_48k();
  const Bytes blip = constant_wave(10, 0.1f);
  for (std::int32_t channel = 0; channel < 200; ++channel) ASSERT_TRUE(start(*output, channel, blip));
  // Nothing has been pulled so far, so no sound has advanced and a sweep has nothing to remove.
  EXPECT_EQ(output->in_memory_sounds.size(), 200u) << "nothing ended yet";
  (void)pull_frames(480);
  const Bytes looping = constant_wave(10, 0.1f);
  // The first of these starts clears the 200 old entries. The second shows that a sweep spares a
  // sound that still plays, here the looping one on channel 300.
  ASSERT_TRUE(start(*output, 300, looping, true));
  ASSERT_TRUE(start(*output, 301, looping, true));
  EXPECT_EQ(output->in_memory_sounds.size(), 2u) << "the 200 ended sounds are gone, the playing ones stay";
  EXPECT_TRUE(output->in_memory_sounds.contains(300));
}

// 1024 looping sounds fill the mixer and none ends to make room. The next start gives a value of
// false, and its channel must get no map entry, since there is no sound for a handle to name.
TEST(StartSound, AMixerWithoutAFreeSlotLeavesTheSoundNotStarted) {
  auto output = start_output_at_48k();
  const Bytes looping = constant_wave(10, 0.1f);
  for (std::int32_t channel = 0; channel < 1024; ++channel) ASSERT_TRUE(start(*output, channel, looping, true));
  const auto refused = start(*output, 5000, looping, true);
  ASSERT_TRUE(refused) << "no free slot is no error";
  EXPECT_FALSE(*refused);
  EXPECT_FALSE(output->in_memory_sounds.contains(5000));
}

}  // namespace
