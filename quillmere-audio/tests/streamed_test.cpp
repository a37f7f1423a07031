// Streamed sounds: parts and their limits and seeks, the intro resampled onto the main part's timeline,
// and intro/loop music started on the mixer.

#include <algorithm>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "quillmere-audio/src/legacy_bw.hpp"
#include "quillmere-audio/src/streamed.hpp"
#include "quillmere-audio/tests/fixtures/bw_writer.hpp"
#include "quillmere-audio/tests/fixtures/host_pull.hpp"
#include "quillmere-audio/tests/fixtures/sound_writers.hpp"

namespace {

using namespace quillmere::audio;
using fixtures::Bytes;
using quillmere::platform::mixer::StreamDecoder;

// Frame i is {i, -i}, in chunks of `chunk` frames; a seek lands `early` frames before its target (at 0 at
// the least), as a decoder that can only seek to pages does.
class CountingDecoder final : public StreamDecoder {
public:
  // The stated length is kept apart from the real one, so a test can have a decoder that states no
  // length or a wrong one. The buffer size is the chunk size.
  CountingDecoder(std::uint64_t frames, std::uint32_t rate, std::optional<std::uint64_t> stated, std::size_t chunk,
                  std::uint64_t early = 0)
      : frames_(frames), rate_(rate), stated_(stated), early_(early), buffer_(chunk) {}
  std::uint32_t sample_rate() const override { return rate_; }
  std::optional<std::uint64_t> frame_count() const override { return stated_; }
  // The span points into the decoder's own buffer and holds until the next call overwrites it. At
  // the end n is 0, and the empty span tells the reader that nothing is left.
  std::expected<std::span<const StereoFrame>, std::string> decode() override {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size(), frames_ - position_));
    for (std::size_t i = 0; i < n; ++i) buffer_[i] = {static_cast<float>(position_ + i), -static_cast<float>(position_ + i)};
    position_ += n;
    return std::span<const StereoFrame>(buffer_.data(), n);
  }
  std::expected<std::uint64_t, std::string> seek(std::uint64_t frame) override {
    // Subtracting the smaller of the two keeps the unsigned difference from wrapping: with 8192
    // early frames a target of 5000 gives 0, and 20000 gives 11808. A target past the end is held
    // to the length.
    position_ = std::min(frame - std::min(frame, early_), frames_);
    return position_;
  }

private:
  std::uint64_t frames_, position_ = 0;
  std::uint32_t rate_;
  std::optional<std::uint64_t> stated_;
  std::uint64_t early_;
  std::vector<StereoFrame> buffer_;
};

// The decoder states its true length, so `exact` is the length given beside it, and the shorter of
// the two becomes the limit. All these parts run at 44100 Hz.
StreamPart counting_part(std::uint64_t frames, std::optional<std::uint64_t> exact, std::size_t chunk,
                         std::uint64_t early = 0) {
  auto part = open_stream_part(std::make_unique<CountingDecoder>(frames, 44100, frames, chunk, early), exact);
  EXPECT_TRUE(part);
  return std::move(*part);
}

// Each chunk is copied out before the next decode, because it is a view of memory that the decoder
// may reuse. An empty chunk ends the loop; an error is reported and ends it too, with the frames
// read so far.
std::vector<StereoFrame> read_all(StreamDecoder& decoder) {
  std::vector<StereoFrame> out;
  for (;;) {
    auto chunk = decoder.decode();
    EXPECT_TRUE(chunk) << chunk.error();
    if (!chunk || chunk->empty()) return out;
    out.insert(out.end(), chunk->begin(), chunk->end());
  }
}

// The right side is the negated left, so swapped or merged channels would not compare equal.
std::vector<StereoFrame> ramp(std::size_t frames, float scale) {
  std::vector<StereoFrame> out(frames);
  for (std::size_t i = 0; i < frames; ++i) out[i] = {static_cast<float>(i) * scale, -static_cast<float>(i) * scale};
  return out;
}

// 32-bit float samples keep the values unrounded, so the tests can compare decoded frames exactly.
Bytes float_wave(std::uint32_t rate, const std::vector<StereoFrame>& frames) {
  return fixtures::write_wave({2, rate, WaveSample::F32, false}, frames);
}

StreamSource source_of(const Bytes& bytes) {
  auto source = decode_bw_for_stream(bytes);
  EXPECT_TRUE(source);
  return std::move(*source);
}

// The decoder produces 1000 frames in each case; what varies is the length it states and the
// length given beside it. With neither length, or with a rate of 0, the part is refused, and both
// refusals carry the same message.
TEST(StreamPart, OpensWithTheShorterOfTheTwoLengthsAndNeedsOne) {
  struct Case {
    const char* name;
    std::uint32_t rate;
    std::optional<std::uint64_t> decoder_frames, exact;
    std::optional<std::uint64_t> limit;  // none: refused with kNoSampleRate
  };
  for (const Case& c : {Case{"both, the file shorter", 44100, 1000, 600, 600},
                        Case{"both, the decoder shorter", 44100, 500, 900, 500},
                        Case{"only the file's", 44100, std::nullopt, 700, 700},
                        Case{"only the decoder's", 44100, 800, std::nullopt, 800},
                        Case{"neither", 44100, std::nullopt, std::nullopt, std::nullopt},
                        Case{"no sample rate", 0, 1000, 1000, std::nullopt}}) {
    SCOPED_TRACE(c.name);
    auto part = open_stream_part(std::make_unique<CountingDecoder>(1000, c.rate, c.decoder_frames, 256), c.exact);
    ASSERT_EQ(part.has_value(), c.limit.has_value());
    if (part) EXPECT_EQ(part->frame_limit, *c.limit);
    else EXPECT_EQ(part.error(), "Could not detect the sample rate of the audio");
  }
}

TEST(StreamPart, DeliversUpToItsLimitInTheDecodersChunks) {
  // The limit of 700 falls inside the third chunk of 300, which is cut to 100. The chunk after it
  // is empty although the decoder still has frames.
  StreamPart part = counting_part(1000, 700, 300);
  std::vector<std::size_t> sizes;
  for (;;) {
    auto chunk = decode_stream_chunk(part);
    ASSERT_TRUE(chunk);
    if (chunk->empty()) break;
    sizes.push_back(chunk->size());
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{300, 300, 100}));
  EXPECT_EQ(part.frames_delivered, 700u);
}

TEST(StreamPart, ASeekThatLandsEarlyDropsTheFramesBeforeItsTarget) {
  // The decoder lands 8192 frames early: 5000 starts decoding at 0, 20000 at 11808.
  for (const std::uint64_t target : {5000ull, 20000ull, 0ull}) {
    SCOPED_TRACE(target);
    // From 11808 the target 20000 is 8192 frames ahead. Eight chunks of 1000 reach 19808, so the
    // ninth holds the target after 192 frames that have to be dropped. The seek reports the target
    // itself, not the place where the decoder landed.
    StreamPart part = counting_part(30000, std::nullopt, 1000, 8192);
    auto reached = seek_stream_part(part, target);
    ASSERT_TRUE(reached);
    EXPECT_EQ(*reached, target);
    auto chunk = decode_stream_chunk(part);
    ASSERT_TRUE(chunk && !chunk->empty());
    EXPECT_EQ(chunk->front().left, static_cast<float>(target)) << "the next frame is the target";
  }
  // With an exact decoder nothing may be decoded during the seek: no chunk is held back, and the
  // next decode delivers the target first.
  StreamPart exact = counting_part(30000, std::nullopt, 1000);
  ASSERT_EQ(seek_stream_part(exact, 12345), 12345u);
  EXPECT_FALSE(exact.has_pending) << "a decoder that lands on its target needs no decoding ahead";
  EXPECT_EQ(decode_stream_chunk(exact)->front().left, 12345.0f);
  // The limit of 100 applies to seeks as well. A target of 5000 is reported as 100, and decoding
  // from there gives the empty chunk of a finished part.
  StreamPart limited = counting_part(30000, 100, 1000, 8192);
  EXPECT_EQ(seek_stream_part(limited, 5000), 100u) << "past the limit: the end";
  EXPECT_TRUE(decode_stream_chunk(limited)->empty());
}

TEST(DecodeBwForStream, GivesTheDecodersTheBytesTheyRead) {
  const Bytes ogg = fixtures::encode_vorbis(fixtures::sine(440, 8000, 0.1, 0.5), 1, 8000, 0.1f);
  const Bytes wave = float_wave(8000, ramp(10, 0.01f));
  const Bytes legacy = fixtures::write_bw_pcm(std::vector<std::int16_t>(6, 5), {.channels = 2});
  struct Case {
    const char* name;
    Bytes bytes;
    // These spans look into `ogg` and `wave` above, which outlive the loop. An empty one marks the
    // legacy case, whose samples are turned into a RIFF/WAVE image, so there are no input bytes to
    // compare with.
    std::span<const std::uint8_t> expected;  // empty: a RIFF/WAVE image
    std::optional<std::uint64_t> frames;
  };
  // The frame count is the length that the BW side knows: 321 from the header over Ogg, and 3 for
  // the legacy sound, as 6 samples in 2 channels make 3 frames. For RIFF content it stays empty
  // and the decoder's own length has to serve.
  for (const Case& c : {Case{"BW over Ogg", fixtures::wrap_in_bw(ogg, {.sample_count = 321}), ogg, 321},
                        Case{"BW over RIFF", fixtures::wrap_in_bw(wave, {.header_size = 70}), wave, std::nullopt},
                        Case{"plain RIFF", wave, wave, std::nullopt}, Case{"legacy", legacy, {}, 3}}) {
    SCOPED_TRACE(c.name);
    const StreamSource source = source_of(c.bytes);
    EXPECT_EQ(source.frame_count, c.frames);
    if (c.expected.empty()) EXPECT_EQ(std::memcmp(source.bytes->data(), "RIFF", 4), 0);
    else EXPECT_TRUE(std::equal(source.bytes->begin(), source.bytes->end(), c.expected.begin(), c.expected.end()));
  }
  // A header without a sample rate is refused here, before any decoder is opened, and the reason
  // already has its prefix.
  auto refused = decode_bw_for_stream(fixtures::bw_file({.sample_rate = 0, .codec_mode = 1}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "load audio bytes failed: MVK 1.00 sound has no sample rate");
}

TEST(IntroLoopDecoder, AnIntroAtHalfTheRateIsInterpolatedOntoTheMainTimeline) {
  // The scales are powers of two, so samples and midpoints are exact in a float and can be
  // compared without a tolerance. The main part falls where the intro rises, which keeps the two
  // apart.
  const auto intro = ramp(22050, 1.0f / 32768);
  const auto main = ramp(3000, -1.0f / 65536);
  auto decoder = create_intro_loop_decoder(source_of(float_wave(22050, intro)), source_of(float_wave(44100, main)), 1.0);
  ASSERT_TRUE(decoder) << decoder.error();
  EXPECT_EQ((*decoder)->sample_rate(), 44100u);
  // One second of intro is 22050 frames at its own rate and 44100 on the main part's timeline. The
  // intro's length is counted in the main part's rate, as is the total.
  EXPECT_EQ(intro_frame_count(**decoder), 44100u);
  EXPECT_EQ((*decoder)->frame_count(), 44100u + 3000);

  const auto out = read_all(**decoder);
  ASSERT_EQ(out.size(), 44100u + 3000);
  // At half the rate, even output frames are the intro's own and odd ones lie halfway between two
  // neighbours. The loop stops one short because the last intro frame has no successor; its two
  // output frames are checked below.
  for (std::size_t k = 0; k + 1 < intro.size(); ++k) {
    ASSERT_EQ(out[2 * k], intro[k]) << k;
    const StereoFrame between{intro[k].left + (intro[k + 1].left - intro[k].left) * 0.5f,
                              intro[k].right + (intro[k + 1].right - intro[k].right) * 0.5f};
    ASSERT_EQ(out[2 * k + 1], between) << k;
  }
  EXPECT_EQ(out[44098], intro.back()) << "the last intro frame is held to the intro's length";
  EXPECT_EQ(out[44099], intro.back());
  EXPECT_TRUE(std::equal(main.begin(), main.end(), out.begin() + 44100)) << "then the main part, whole";
}

TEST(IntroLoopDecoder, AtEqualRatesTheMainPartFollowsTheIntroWithoutAGap) {
  const Bytes intro = fixtures::encode_vorbis(fixtures::sine(300, 22050, 0.3, 0.4), 2, 22050);
  const Bytes main = fixtures::encode_vorbis(fixtures::sine(500, 22050, 0.2, 0.4), 2, 22050);
  auto decoder = create_intro_loop_decoder(source_of(intro), source_of(main), 1.0);
  ASSERT_TRUE(decoder);
  EXPECT_EQ(intro_frame_count(**decoder), sound_frame_count(intro));
  // The reference is the two files decoded whole and joined. An exact match means that equal rates
  // bring no interpolation, no silence between the parts and no lost frame at the join.
  std::vector<StereoFrame> expected = *decode_audio(std::make_shared<const Bytes>(intro))->frames;
  const auto main_frames = *decode_audio(std::make_shared<const Bytes>(main))->frames;
  expected.insert(expected.end(), main_frames.begin(), main_frames.end());
  EXPECT_EQ(read_all(**decoder), expected);
}

TEST(IntroLoopDecoder, SeeksLandInTheIntroOrTheMainPartOfOneTimeline) {
  const auto intro = ramp(22050, 1.0f / 32768);
  const auto main = ramp(3000, -1.0f / 65536);
  auto made = create_intro_loop_decoder(source_of(float_wave(22050, intro)), source_of(float_wave(44100, main)), 1.0);
  ASSERT_TRUE(made);
  IntroLoopDecoder& decoder = **made;
  struct Case {
    std::uint64_t target, reached;
    StereoFrame next;
  };
  // In the intro the target is taken to the intro's rate (halves away from zero) and back: 101 lands on 102.
  for (const Case& c : {Case{44100 + 1000, 44100 + 1000, main[1000]}, Case{100, 100, intro[50]},
                        Case{101, 102, intro[51]}, Case{0, 0, intro[0]}, Case{44100, 44100, main[0]}}) {
    SCOPED_TRACE(c.target);
    ASSERT_EQ(decoder.seek(c.target), c.reached);
    auto chunk = decoder.decode();
    ASSERT_TRUE(chunk && !chunk->empty());
    EXPECT_EQ(chunk->front(), c.next);
  }
  // The earlier seeks have already moved the main part, so it must be rewound when the intro runs
  // into it. 100 intro frames remain, and the frame at index 100 has to be the main part's first.
  ASSERT_EQ(decoder.seek(44000), 44000u);
  const auto rest = read_all(decoder);
  ASSERT_EQ(rest.size(), 100u + 3000) << "the intro's end, then the main part again";
  EXPECT_EQ(rest[100], main[0]);
}

// The rules are those of the in-memory gain: -0.75 doubled is clipped to -1.0, a negative gain
// gives silence, and a gain a hair away from 1 leaves the samples alone. Passing no intro makes
// the main part the whole timeline.
TEST(IntroLoopDecoder, AppliesTheDecodeGainAndClips) {
  const std::vector<StereoFrame> frames{{0.25f, -0.75f}, {0.5f, 0.1f}};
  struct Case {
    double gain;
    std::vector<StereoFrame> expected;
  };
  for (const Case& c : {Case{2.0, {{0.5f, -1.0f}, {1.0f, 0.2f}}}, Case{-3.0, {{0, 0}, {0, 0}}},
                        Case{1.0000001, frames}}) {
    SCOPED_TRACE(c.gain);
    auto decoder = create_intro_loop_decoder(std::nullopt, source_of(float_wave(8000, frames)), c.gain);
    ASSERT_TRUE(decoder);
    EXPECT_EQ(read_all(**decoder), c.expected);
  }
}

TEST(StartStreamedSound, LoopsToTheMainPartAfterAResampledIntro) {
  // The output runs at the main part's rate, so the mixer has nothing to resample and the main
  // part can be compared sample by sample.
  set_output_sample_rate(44100);
  auto output = create_audio_output();
  // 2205 frames at 22050 Hz last 0.1 s and become 4410 at 44100 Hz. A constant level stays the
  // same under interpolation, so the intro's first and last frames must both be exactly 0.25.
  const Bytes intro = float_wave(22050, std::vector<StereoFrame>(2205, {0.25f, 0.25f}));
  const auto main = ramp(4410, 1.0f / 8192);
  const auto started = start_streamed_sound(*output, 9, intro, float_wave(44100, main), 1.0, true, 0,
                                            streamed_sound_settings(0, 1.0, 1.0, 0.5));
  ASSERT_TRUE(started) << started.error().text;
  ASSERT_TRUE(*started);
  ASSERT_TRUE(output->streamed_sounds.contains(9));
  // The wait covers the intro, one pass of the main part and 100 frames of the next, which is all
  // that is pulled, so no gap can come from frames not yet decoded.
  ASSERT_TRUE(fixtures::wait_for_stream(*output, output->streamed_sounds.at(9), 4410 + 4410 + 100));
  const auto out = fixtures::pull_frames(4410 + 4410 + 100);
  EXPECT_EQ(out[0], 0.25f);
  EXPECT_EQ(out[2 * 4409], 0.25f) << "the intro lasts 4410 frames at 44.1 kHz";
  // The main part first plays at frames 4410 to 8819, and its repeat starts at 8820. The loop
  // start of 0 is thus counted from the main part.
  for (std::size_t i = 0; i < 4410; ++i) ASSERT_EQ(out[2 * (4410 + i)], main[i].left) << i;
  for (std::size_t i = 0; i < 100; ++i)
    ASSERT_EQ(out[2 * (8820 + i)], main[i].left) << "the loop starts at the main part's frame 0, not the intro";
}

// One part that cannot be opened stops the whole start, even when the other is good. The prefix
// tells the stages apart: "load audio bytes" for a legacy sound that cannot be converted, "load
// audio stream" for content that the decoders refuse.
TEST(StartStreamedSound, PartsThatCannotBeOpenedAreNotPlayed) {
  const Bytes surround = fixtures::encode_vorbis(fixtures::sine(440, 8000, 0.1, 0.3), 6, 8000, 0.1f);
  const Bytes good = float_wave(8000, ramp(100, 0.001f));
  const Bytes empty;
  const Bytes bad_legacy = fixtures::bw_file({.channels = 3, .codec_mode = 0});
  struct Case {
    const char* name;
    // No value means that there is no intro, and the main part stands alone. An empty span is an
    // intro without bytes, which is an error of unknown format and is not skipped.
    std::optional<std::span<const std::uint8_t>> intro;
    std::span<const std::uint8_t> main;
    const char* text;
  };
  for (const Case& c : {Case{"5.1 main", std::nullopt, surround, "load audio stream failed: Only mono and stereo audio is supported"},
                        Case{"5.1 intro", surround, good, "load audio stream failed: Only mono and stereo audio is supported"},
                        Case{"empty intro", empty, good, "load audio stream failed: unknown audio format"},
                        Case{"bad legacy intro", bad_legacy, good, "load audio bytes failed: MVK 1.00 sound has 3 channels"},
                        Case{"bad legacy main", std::nullopt, bad_legacy,
                             "load audio bytes failed: MVK 1.00 sound has 3 channels"}}) {
    SCOPED_TRACE(c.name);
    set_output_sample_rate(48000);
    auto output = create_audio_output();
    const auto started = start_streamed_sound(*output, 1, c.intro, c.main, 1.0, false, 0, {});
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), (SoundStartError{SoundStartErrorKind::NotPlayed, c.text}));
    // A refused start must leave no handle behind for the channel.
    EXPECT_TRUE(output->streamed_sounds.empty());
  }
}

}  // namespace
