// The payload probe, the lengths and loops the bytes state, and the legacy BW codecs.

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/bytes/checked.hpp"
#include "quillmere-audio/src/decoders/audio_decoders.hpp"
#include "quillmere-audio/src/legacy_bw.hpp"
#include "quillmere-audio/tests/fixtures/bw_writer.hpp"
#include "quillmere-audio/tests/fixtures/sound_writers.hpp"

namespace {

using namespace quillmere::audio;
using fixtures::Bytes;
using fixtures::BwHeaderFields;

// Reads the samples from byte 44 on, the size of a plain WAVE header with no extra chunks, so it
// fits the images these tests decode and not arbitrary WAVE files. An odd last byte is dropped by
// the at + 1 bound. Input shorter than 44 bytes records a failure and gives an empty vector;
// EXPECT is used because ASSERT cannot appear in a function that returns a value.
std::vector<std::int16_t> samples_of(std::span<const std::uint8_t> wave) {
  EXPECT_GE(wave.size(), 44u);
  std::vector<std::int16_t> out;
  for (std::size_t at = 44; at + 1 < wave.size(); at += 2) out.push_back(quillmere::platform::load_le<std::int16_t>(&wave[at]));
  return out;
}

// The RIFF/WAVE image of a legacy file, or a failed test.
Bytes image_of(const Bytes& file, const LegacyBwLimits& limits = {}) {
  // The failure is recorded here and an empty image returned, so a caller that goes on to
  // samples_of gets a second failure there and no samples, not a crash.
  auto decoded = decode_legacy_bw(file, limits);
  EXPECT_TRUE(decoded) << (decoded ? "" : decoded.error());
  if (!decoded) return {};
  EXPECT_TRUE(std::holds_alternative<std::vector<std::uint8_t>>(*decoded)) << "a legacy file becomes a new image";
  // The bytes are copied out because the decoded result is local: a view into it would dangle once
  // this function returns.
  const auto bytes = decoded_bytes(*decoded);
  return Bytes(bytes.begin(), bytes.end());
}

// Where the last Ogg page starts.
std::size_t last_page(const Bytes& ogg) {
  // Walks backwards so that the first match is the last page. The input must hold at least four
  // bytes, since the subtraction is unsigned. Without a match the result is 0, the same value as
  // for a file of one page.
  for (std::size_t p = ogg.size() - 4; p-- > 0;)
    if (std::memcmp(&ogg[p], "OggS", 4) == 0) return p;
  return 0;
}

// Encoded once and kept for the whole run, so references and spans into it stay valid across tests
// and each call returns the same address. A quarter of a second at 8000 Hz is 2000 frames, the
// count the probe table expects for the plain Ogg.
const Bytes& small_ogg() {
  static const Bytes ogg = fixtures::encode_vorbis(fixtures::sine(440, 8000, 0.25, 0.5), 1, 8000, 0.1f);
  return ogg;
}

TEST(SoundPayloadProbe, ClassifiesEveryKindAndStatesLengthAndLoop) {
  const Bytes wave = fixtures::write_wave({1, 8000, WaveSample::S16, false}, fixtures::sine(440, 8000, 0.01, 0.5));
  Bytes short_bw = fixtures::bw_file({.codec_mode = 1});
  // One byte short of the 64-byte header, which must turn a recognisable file into an unknown one.
  short_bw.resize(63);
  // The header puts the payload at 1 MiB while the file ends at 2048 bytes. The probe is still
  // expected to report the offset and the 5000 samples as stated: it describes the header, and
  // only decoding limits the count to the bytes present.
  Bytes far_payload = fixtures::bw_file({.header_size = 0x100000, .data_length = 5000, .sample_count = 5000,
                                         .channels = 1, .codec_mode = 1});
  far_payload.resize(2048, 0x11);
  struct Case {
    const char* name;
    Bytes bytes;
    SoundPayloadKind kind;
    std::uint8_t inner;
    std::optional<std::uint64_t> payload_offset;
    std::optional<std::uint64_t> frames;
    // Loop start depends on the kind: over Ogg it is reported even with the loop flag clear (77),
    // in a legacy file it counts only with the flag set (3 against 0), and for BwOther it is 0
    // whatever the header says.
    std::uint32_t loop_start;
    // Loop point needs the loop flag in every kind. BW over RIFF gives its 5 here although its
    // loop start is 0, while codec mode 3 gives none even with the flag set.
    std::optional<std::uint32_t> loop_point;
  };
  const std::vector<Case> cases{
      {"3 bytes", {'O', 'g', 'g'}, SoundPayloadKind::Unknown, kInnerNone, std::nullopt, std::nullopt, 0, std::nullopt},
      {"63-byte bw", short_bw, SoundPayloadKind::Unknown, kInnerNone, std::nullopt, std::nullopt, 0, std::nullopt},
      {"plain Ogg", small_ogg(), SoundPayloadKind::Ogg, kInnerOgg, 0, 2000, 0, std::nullopt},
      {"plain RIFF", wave, SoundPayloadKind::Riff, kInnerRiff, 0, std::nullopt, 0, std::nullopt},
      {"legacy, payload past the end", far_payload, SoundPayloadKind::BwLegacy, kInnerOther, 0x100000, 5000, 0,
       std::nullopt},
      {"BW over Ogg, loop flag clear",
       fixtures::wrap_in_bw(small_ogg(), {.header_size = 80, .sample_count = 1234, .loop_start = 77}),
       SoundPayloadKind::BwOgg, kInnerOgg, 80, 1234, 77, std::nullopt},
      {"BW over RIFF", fixtures::wrap_in_bw(wave, {.sample_count = 99, .loop_flag = 1, .loop_start = 5}),
       SoundPayloadKind::BwOther, kInnerRiff, 64, std::nullopt, 0, 5},
      {"legacy looped", fixtures::write_bw_pcm(std::vector<std::int16_t>(10), {.loop_flag = 1, .loop_start = 3}),
       SoundPayloadKind::BwLegacy, kInnerOther, 64, 10, 3, 3},
      {"legacy not looped", fixtures::write_bw_pcm(std::vector<std::int16_t>(10), {.loop_start = 3}),
       SoundPayloadKind::BwLegacy, kInnerOther, 64, 10, 0, std::nullopt},
      {"codec mode 3", fixtures::bw_file({.sample_count = 10, .loop_flag = 1, .loop_start = 3, .codec_mode = 3}),
       SoundPayloadKind::BwOther, kInnerOther, 64, std::nullopt, 0, std::nullopt},
      {"Ogg magic before a bw tag", [] {
         // The first four bytes are replaced and the rest of the BW header stays, so the file
         // matches two formats at once. The Ogg magic at offset 0 must win, which also means that
         // no header field, sample count included, is reported.
         Bytes b = fixtures::bw_file({.codec_mode = 1});
         std::memcpy(b.data(), "OggS", 4);
         return b;
       }(), SoundPayloadKind::Ogg, kInnerOgg, 0, std::nullopt, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SoundPayloadProbe probe = probe_sound_payload(c.bytes);
    EXPECT_EQ(probe.kind, c.kind);
    EXPECT_EQ(probe.inner_format, c.inner);
    EXPECT_EQ(probe.payload_offset, c.payload_offset);
    // A sample count in the probe is not the same as a known length: BwOther files carry the
    // header's count, yet sound_frame_count below is expected to give nothing for them.
    EXPECT_EQ(probe.sample_count.has_value(), c.kind == SoundPayloadKind::BwOgg || c.kind == SoundPayloadKind::BwLegacy ||
                                                  c.kind == SoundPayloadKind::BwOther);
    EXPECT_EQ(sound_frame_count(c.bytes), c.frames);
    EXPECT_EQ(bw_loop_start(c.bytes), c.loop_start);
    EXPECT_EQ(bw_loop_point(c.bytes), c.loop_point);
  }
}

TEST(SoundPayloadProbe, CopiesTheHeaderFieldsOfABwFile) {
  const Bytes file = fixtures::bw_file({.header_size = 64, .data_length = 10, .sample_count = 5, .sample_rate = 32000,
                                        .channels = 2, .codec_mode = 1});
  const SoundPayloadProbe probe = probe_sound_payload(file);
  // The expected probe is written by position, so a change to the order of the struct's fields
  // changes what is compared. The values 10, 5, 32000 and 2 differ from each other, so two of
  // these fields swapped would show.
  EXPECT_EQ(probe, (SoundPayloadProbe{64, 64, 10, 5, 32000, 2, SoundPayloadKind::BwLegacy, kInnerOther}));
}

TEST(SoundFrameCount, IsTheLastOggPagesGranuleWhenThatPageEndsTheBytes) {
  const auto tone = fixtures::sine(440, 44100, 1.3, 0.4);
  const Bytes ogg = fixtures::encode_vorbis(tone, 2, 44100);
  // The granule counts frames, not single samples: the stream is stereo, yet the expected value is
  // the number of left/right pairs in the tone.
  EXPECT_EQ(sound_frame_count(ogg), tone.size());
  // An independent reading of the same length. Without soxi the check is passed over silently;
  // with soxi installed, an empty answer is a failure.
  if (const auto measured = fixtures::soxi(ogg, "-s", "ogg")) EXPECT_EQ(std::stoull(*measured), tone.size()) << "soxi -s";
  else if (fixtures::soxi_present()) ADD_FAILURE() << "soxi refused our Ogg";

  Bytes stray = ogg;
  stray.push_back(0);
  EXPECT_EQ(sound_frame_count(stray), std::nullopt) << "one stray byte after the last page";

  // The edits below use offsets inside this page's header: version at 4, granule at 6 to 13,
  // serial number at 14 to 17. Each copy changes one field and leaves the page's checksum as it
  // was.
  const std::size_t last = last_page(ogg);
  Bytes other_stream = ogg;
  other_stream[last + 14] ^= 1;  // serial number
  EXPECT_EQ(sound_frame_count(other_stream), std::nullopt) << "the last page belongs to another stream";
  Bytes no_granule = ogg;
  // Eight 0xFF bytes are -1 as a signed 64-bit number, which Ogg uses for a page on which no
  // packet ends.
  std::fill_n(no_granule.begin() + static_cast<std::ptrdiff_t>(last + 6), 8, 0xFF);
  EXPECT_EQ(sound_frame_count(no_granule), std::nullopt) << "granule -1";
  Bytes negative = no_granule;
  // The granule is little-endian, so changing its lowest byte to 0xFE turns -1 into -2. A check
  // for -1 alone would let this through as a huge length.
  negative[last + 6] = 0xFE;
  EXPECT_EQ(sound_frame_count(negative), std::nullopt) << "granule -2 is no length either";
  Bytes version = ogg;
  version[last + 4] = 1;
  EXPECT_EQ(sound_frame_count(version), std::nullopt) << "a page of another version is no page, and none before it ends the bytes";
  // All of the granule (bytes 6 to 13) is present here, but the 27-byte page header is not
  // complete, so its value of 0 must not be taken for a length.
  EXPECT_EQ(sound_frame_count(Bytes{'O', 'g', 'g', 'S', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), std::nullopt)
      << "17 bytes";
}

// A page is at most 27 header bytes + 255 segment sizes + 255 x 255 data bytes = 65307 bytes, so a
// backward search has to reach that far. A search one byte shorter would miss the start of the
// second page.
TEST(SoundFrameCount, FindsAPageOfTheLargestSizeAtTheFarEndOfTheSearch) {
  // A page of no segments (granule 100, serial 7), then one of 255 segments of 255 bytes (granule 5000):
  // the second starts exactly 65307 bytes before the end.
  Bytes first{'O', 'g', 'g', 'S', 0, 4, 100, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(sound_frame_count(first), 100u) << "a 27-byte page is a whole file";
  Bytes file = first;
  Bytes largest = first;
  // The granule is little-endian: 0x1388 is 5000. The serial number 7 is inherited from the copied
  // first page, so both pages belong to one stream.
  largest[6] = 0x88, largest[7] = 0x13;  // granule 5000
  largest[26] = 255;
  // The segment table: 255 entries of 255, matching the count just set in byte 26. The data they
  // describe follows, so the page ends exactly where the file does.
  largest.resize(largest.size() + 255, 255);
  largest.resize(largest.size() + 255 * 255, 0);
  file.insert(file.end(), largest.begin(), largest.end());
  ASSERT_EQ(file.size() - 27, 65307u);
  EXPECT_EQ(sound_frame_count(file), 5000u);
}

TEST(DecodeLegacyBw, PassesThroughWhatIsNotALegacyFile) {
  const Bytes wave = fixtures::write_wave({1, 8000, WaveSample::S16, false}, fixtures::sine(440, 8000, 0.01, 0.5));
  const Bytes over_ogg = fixtures::wrap_in_bw(small_ogg(), {.header_size = 96});
  const Bytes over_riff = fixtures::wrap_in_bw(wave, {});
  const Bytes mode3 = fixtures::bw_file({.codec_mode = 7});
  struct Case {
    const char* name;
    // A reference, because the expected span points into the same buffer. With a copy in each case
    // the decoder would return pointers into the copy, and the address comparison below would
    // fail.
    const Bytes& bytes;
    std::span<const std::uint8_t> expected;
  };
  // Only the Ogg payload is cut out of its header, here from byte 96. BW over RIFF and the
  // unhandled codec mode come back whole, header included, as do the plain files.
  for (const Case& c : {Case{"BW over Ogg", over_ogg, std::span(over_ogg).subspan(96)},
                        Case{"BW over RIFF", over_riff, over_riff}, Case{"codec mode 7", mode3, mode3},
                        Case{"plain RIFF", wave, wave}, Case{"plain Ogg", small_ogg(), small_ogg()}}) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_legacy_bw(c.bytes);
    ASSERT_TRUE(decoded);
    ASSERT_TRUE(std::holds_alternative<std::span<const std::uint8_t>>(*decoded)) << "borrowed, not copied";
    const auto bytes = decoded_bytes(*decoded);
    // Equal addresses prove that the result is a view of the input. It follows that a caller must
    // keep the input alive as long as it uses a passed-through result.
    EXPECT_EQ(bytes.data(), c.expected.data());
    EXPECT_EQ(bytes.size(), c.expected.size());
  }
}

// AAC behind a BW header would be taken for legacy data (noise) or passed on as an unknown format; it is
// refused by name wherever the header puts it.
TEST(DecodeLegacyBw, AacBehindABwHeaderIsRefusedByName) {
  // Enough of each format to be recognised and no more: the MP4 box states 32 bytes but 16 are
  // given, with its ftyp type at byte 4, and the ADTS frame starts with its twelve set sync bits.
  // Neither could be decoded.
  const Bytes mp4 = {0, 0, 0, 0x20, 'f', 't', 'y', 'p', 'M', '4', 'A', ' ', 0, 0, 0, 0};
  const Bytes adts = {0xFF, 0xF1, 0x50, 0x80, 0x02, 0x1F, 0xFC, 0, 0, 0, 0, 0};
  struct Case {
    const char* name;
    Bytes bytes;
  };
  // The last case matters for the order of checks: a file of codec mode 7 is otherwise passed
  // through, so AAC has to be looked for before that happens.
  const Case cases[] = {
      {"MP4 at the header size", fixtures::wrap_in_bw(mp4, {})},
      {"ADTS at the header size", fixtures::wrap_in_bw(adts, {.header_size = 96})},
      {"MP4 after a header of codec mode 7", fixtures::wrap_in_bw(mp4, {.codec_mode = 7})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_legacy_bw(c.bytes);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error(), "AAC audio is not supported");
  }
}

TEST(DecodeLegacyBw, AdpcmFollowsItsStepRulesPerChannel) {
  struct Case {
    const char* name;
    BwHeaderFields fields;
    Bytes data;
    std::vector<std::int16_t> samples;
  };
  // The second case traces as (3 x 127) >> 3 = 47, then + 79 = 126, then + 111 = 237, with the
  // step held at its floor of 127; high nibble first would start with 79. For a negative nibble
  // the shift comes before the sign: 1905 >> 3 = 238 is subtracted, where shifting -1905 would
  // give -239. In the stereo case the low nibble is left and the high one right; a shared state
  // would make the second sample 806.
  const std::vector<Case> cases{
      // (15 x 127) >> 3 = 238, the step becomes (127 x 153) >> 6 = 303, so nibble 0 adds (1 x 303) >> 3 = 37.
      {"first nibble 7", {.sample_count = 2, .channels = 1, .codec_mode = 0}, {0x07}, {238, 275}},
      {"the low nibble first; sample count 3 over 4 bytes",
       {.data_length = 4, .sample_count = 3, .channels = 1, .codec_mode = 0},
       {0x21, 0x43, 0x65, 0x87},
       {47, 126, 237}},
      {"a negative nibble", {.sample_count = 2, .channels = 1, .codec_mode = 0}, {0x8F}, {-238, -238 - ((1 * 303) >> 3)}},
      // Stereo: left and right keep their own predictor and step.
      {"stereo", {.sample_count = 2, .channels = 2, .codec_mode = 0}, {0x77, 0x00}, {238, 238, 275, 275}},
      {"truncated data bounds the count", {.data_length = 100, .sample_count = 100, .channels = 1, .codec_mode = 0},
       {0x07},
       {238, 275}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BwHeaderFields fields = c.fields;
    // A length of 0 stands for the real size of the data. The cases that state 4 or 100 keep their
    // value, which is how the truncated case declares more than it holds.
    if (fields.data_length == 0) fields.data_length = static_cast<std::uint32_t>(c.data.size());
    EXPECT_EQ(samples_of(image_of(fixtures::bw_file(fields, c.data))), c.samples);
  }
}

TEST(DecodeLegacyBw, AdpcmPredictorRunsFarPastThe32BitRangeWithoutWrapping) {
  // 200,000 samples of +7: the predictor grows by up to 46080 a sample, far past 2^31; only the output is
  // clamped, so every sample after the first few stays at the top.
  const Bytes data(100'000, 0x77);
  const auto samples = samples_of(image_of(fixtures::bw_file(
      {.data_length = static_cast<std::uint32_t>(data.size()), .sample_count = 200'000, .channels = 1, .codec_mode = 0},
      data)));
  ASSERT_EQ(samples.size(), 200'000u);
  // Clamping starts with the seventh sample: the first six deltas add up to 31693 and the next one
  // is 44308. Skipping 100 leaves a wide margin, and a wrapped predictor would show up later as
  // values other than 32767.
  EXPECT_TRUE(std::all_of(samples.begin() + 100, samples.end(), [](std::int16_t s) { return s == 32767; }));
}

TEST(DecodeLegacyBw, OurAdpcmEncoderRoundTripsThroughTheDecoder) {
  for (std::uint32_t channels : {1u, 2u}) {
    SCOPED_TRACE(channels);
    const auto source = fixtures::pcm16(fixtures::sine(330, 22050, 0.2, 0.5), channels);
    std::vector<std::int16_t> expected;
    // The encoder also hands back the samples it predicts a decoder will produce. Comparing with
    // those checks the decoder exactly, although ADPCM loses detail against the source.
    const Bytes file = fixtures::write_bw_adpcm(source, {.channels = channels}, &expected);
    const auto decoded = samples_of(image_of(file));
    EXPECT_EQ(decoded, expected);
    int worst = 0;
    // Exact agreement alone would also hold for an encoder that wrote nonsense, so the result is
    // compared with the source too. The first 100 values are left out because the step starts at
    // 127 and needs some samples to grow to the signal.
    for (std::size_t i = 100; i < source.size(); ++i) worst = std::max(worst, std::abs(decoded[i] - source[i]));
    EXPECT_LT(worst, 2000) << "the encoder follows the signal";
  }
}

TEST(DecodeLegacyBw, PcmOfAWavesSamplesDecodesToThemExactly) {
  for (std::uint32_t channels : {1u, 2u}) {
    SCOPED_TRACE(channels);
    auto tone = fixtures::sine(440, 22050, 0.1, 0.6);
    // Right becomes the inverted left at half the level, so swapped channels, or one channel used
    // twice, would change the stereo result.
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i].right = -tone[i].left * 0.5f;
    const Bytes wave = fixtures::write_wave({static_cast<std::uint16_t>(channels), 22050, WaveSample::S16, false}, tone);
    const Bytes bw = fixtures::write_bw_pcm(fixtures::pcm16(tone, channels), {.sample_rate = 22050, .channels = channels});
    const auto from_wave = decode_audio(std::make_shared<const Bytes>(wave));
    // The legacy image goes through the same decoder as the WAVE file, so the two frame lists can
    // be compared for exact equality and the image is also shown to be readable by decode_audio.
    const auto from_bw = decode_audio(std::make_shared<const Bytes>(image_of(bw)));
    ASSERT_TRUE(from_wave && from_bw);
    EXPECT_EQ(from_bw->sample_rate, 22050u);
    EXPECT_EQ(*from_bw->frames, *from_wave->frames);
  }
}

TEST(DecodeLegacyBw, PcmCopiesWhatTheDataHoldsUpToTheSampleCount) {
  // Header size 0x100000 on a 2 KB file: the payload lies past the end, so the data is legacy PCM from 64.
  Bytes file = fixtures::bw_file({.header_size = 0x100000, .data_length = 5000, .sample_count = 5000, .channels = 1,
                                  .codec_mode = 1});
  file.resize(2048, 0x11);
  // The header asks for 5000 samples, but 2048 - 64 = 1984 bytes hold 992. The missing rest is
  // neither an error nor filled with silence.
  EXPECT_EQ(samples_of(image_of(file)).size(), (2048u - 64) / 2) << "min(sample count x channels, available / 2)";
  // Here the sample count is the smaller bound: 1 sample x 2 channels = 2 values out of the 4 that
  // the data holds.
  const Bytes few = fixtures::bw_file({.data_length = 8, .sample_count = 1, .channels = 2, .codec_mode = 1},
                                      Bytes{1, 0, 2, 0, 3, 0, 4, 0});
  EXPECT_EQ(samples_of(image_of(few)), (std::vector<std::int16_t>{1, 2}));
}

TEST(DecodeLegacyBw, CodeTreeWalksItsBitsToLeaves) {
  // Node 256: bit 0 -> leaf 1, bit 1 -> node 257; node 257: bit 0 -> leaf 0x81 (code 1, negative),
  // bit 1 -> leaf 5. Shift 0: v = 0, K = 1.
  const fixtures::CodeTree tree{256, {{1, 257}, {0x81, 5}}};
  struct Case {
    const char* name;
    fixtures::CodeTree tree;
    std::string bits;
    BwHeaderFields fields;
    std::vector<std::int16_t> samples;
  };
  // In the second case the 5 bits are padded to 8, and the three zeros give three more samples:
  // 963 + 763 = 1726, + 918 = 2644, + 1104 = 3748. Decoding then stops at 6 samples of the 100
  // declared, without an error. A leaf root uses up no bits, so there the sample count alone ends
  // the loop.
  const std::vector<Case> cases{
      // Leaf 1: delta (3 x 127) >> 1 = 190; code 1 is not below K: t = 0, step 77 x 127 / 64 = 152.
      // Leaf 0x81: delta (3 x 152) >> 1 = 228 subtracted; step 77 x 152 / 64 = 182.
      // Leaf 5: delta (11 x 182) >> 1 = 1001; t = trunc(4 x -25.6) = -102, step 179 x 182 / 64 = 509.
      {"0 10 11", tree, "01011", {.sample_count = 3, .channels = 1}, {190, -38, 963}},
      // The padding bits of the last byte are zeros, read as leaf 1 until the bits run out.
      {"runs out of bits", tree, "01011", {.sample_count = 100, .channels = 1}, {190, -38, 963, 1726, 2644, 3748}},
      // A leaf root reads no bits: code 0 is below K, so the step stays at 127 x 57 / 64 -> 127.
      {"leaf root", {0, {}}, "", {.sample_count = 3, .channels = 1}, {63, 126, 189}},
      // Shift 61: v = 31, so every delta is 0.
      {"v of 31", {5, {}}, "", {.sample_count = 2, .channels = 1, .tree_shift = 61}, {0, 0}},
      // Stereo: each channel its own predictor and step (a shared one would give 190, 418).
      {"stereo", tree, "00", {.sample_count = 1, .channels = 2}, {190, 190}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(samples_of(image_of(fixtures::write_bw_code_tree(c.tree, c.bits, c.fields))), c.samples);
  }
}

TEST(DecodeLegacyBw, RefusesBrokenFilesWithTheirReasons) {
  Bytes short_tree = fixtures::bw_file({.data_length = 5000, .sample_count = 10, .channels = 1, .codec_mode = 2});
  // The error names the bytes present after the header, 1095 - 64 = 1031, and not the 5000 that
  // the header declares.
  short_tree.resize(1095, 0);
  struct Case {
    const char* name;
    Bytes bytes;
    const char* text;
  };
  // The texts are compared whole, so they also fix the order of the checks: with both channels and
  // rate at 0, the channels are reported. The root -70000 does not fit 16 bits and must appear
  // unchanged, so the root is read at full width. In the last case 0x4000001 x 2 = 134217730, the
  // first stereo count above the cap of 2^27.
  const std::vector<Case> cases{
      {"three channels", fixtures::bw_file({.channels = 3, .codec_mode = 0}), "load audio bytes failed: MVK 1.00 sound has 3 channels"},
      {"channels before the rate", fixtures::bw_file({.sample_rate = 0, .channels = 0, .codec_mode = 1}),
       "load audio bytes failed: MVK 1.00 sound has 0 channels"},
      {"no sample rate", fixtures::bw_file({.sample_rate = 0, .channels = 2, .codec_mode = 1}),
       "load audio bytes failed: MVK 1.00 sound has no sample rate"},
      {"tree cut short", short_tree,
       "load audio bytes failed: MVK 1.00 sound payload is 1031 bytes, shorter than its code tree"},
      {"node out of range", fixtures::write_bw_code_tree({600, {}}, "1", {.sample_count = 1}),
       "load audio bytes failed: MVK 1.00 sound tree node 600 is out of range"},
      {"inner node out of range", fixtures::write_bw_code_tree({256, {{511, 0}}}, "00", {.sample_count = 1}),
       "load audio bytes failed: MVK 1.00 sound tree node 511 is out of range"},
      {"negative leaf", fixtures::write_bw_code_tree({256, {{-5, 1}}}, "0", {.sample_count = 1}),
       "load audio bytes failed: MVK 1.00 sound tree has a negative leaf -5"},
      {"negative root", fixtures::write_bw_code_tree({-70000, {}}, "", {.sample_count = 1}),
       "load audio bytes failed: MVK 1.00 sound tree has a negative leaf -70000"},
      {"a code tree declaring more than the cap",
       fixtures::write_bw_code_tree({0, {}}, "", {.sample_count = 0x80000000u, .channels = 1}),
       "load audio bytes failed: MVK 1.00 sound declares 2147483648 samples, more than the 134217728 allowed"},
      {"stereo counts both channels",
       fixtures::write_bw_code_tree({0, {}}, "", {.sample_count = 0x4000001u, .channels = 2}),
       "load audio bytes failed: MVK 1.00 sound declares 134217730 samples, more than the 134217728 allowed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_legacy_bw(c.bytes);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error(), c.text);
  }
}

TEST(DecodeLegacyBw, TheSampleCapHoldsForEveryMode) {
  const LegacyBwLimits limits{.max_samples = 1000};
  // The cap counts values over all channels: these 1000 values are 500 stereo frames and just fit.
  // The 1002 used below is the next stereo size with whole frames.
  const Bytes pcm = fixtures::write_bw_pcm(std::vector<std::int16_t>(1000), {.channels = 2});
  EXPECT_EQ(samples_of(image_of(pcm, limits)).size(), 1000u) << "at the cap";
  // A tree that is a single leaf yields samples without reading data, so no payload size bounds
  // it. That is why the cap has to apply to the declared count in this mode.
  const Bytes code_tree = fixtures::write_bw_code_tree({0, {}}, "", {.sample_count = 1000, .channels = 1});
  EXPECT_EQ(samples_of(image_of(code_tree, limits)).size(), 1000u);
  for (const Bytes& over : {fixtures::write_bw_pcm(std::vector<std::int16_t>(1002), {.channels = 2}),
                            fixtures::write_bw_adpcm(std::vector<std::int16_t>(1001), {}),
                            fixtures::write_bw_code_tree({0, {}}, "", {.sample_count = 1001, .channels = 1})}) {
    auto decoded = decode_legacy_bw(over, limits);
    ASSERT_FALSE(decoded);
    EXPECT_TRUE(decoded.error().ends_with("more than the 1000 allowed")) << decoded.error();
  }
  // A header declaring far more than its data holds decodes what is there (modes 0 and 1).
  const Bytes tiny = fixtures::bw_file({.data_length = 4, .sample_count = 0xFFFFFFFFu, .channels = 2, .codec_mode = 1},
                                       Bytes{1, 0, 2, 0});
  // The declared count is far above the cap of 1000, but 4 bytes hold 2 samples. The cap is
  // therefore measured after the count has been cut to the data.
  EXPECT_EQ(samples_of(image_of(tiny, limits)), (std::vector<std::int16_t>{1, 2}));
}

TEST(DecodeLegacyBw, SoxReadsEveryImageWeWrite) {
  if (!fixtures::soxi_present()) GTEST_SKIP() << "soxi is not installed (scripts/setup installs sox)";
  const auto tone = fixtures::sine(500, 22050, 0.05, 0.5);
  struct Case {
    const char* name;
    Bytes file;
    // Frames per channel, which is what soxi -s prints: the mode 2 case declares 300 and expects
    // 300 for stereo as well, though its image then holds 600 values. The empty case must still
    // give an image with a valid header.
    std::uint64_t frames;
  };
  for (std::uint32_t channels : {1u, 2u}) {
    const auto samples = fixtures::pcm16(tone, channels);
    for (const Case& c :
         {Case{"mode 0", fixtures::write_bw_adpcm(samples, {.channels = channels}), tone.size()},
          Case{"mode 1", fixtures::write_bw_pcm(samples, {.channels = channels}), tone.size()},
          Case{"mode 2", fixtures::write_bw_code_tree({0, {}}, "", {.sample_count = 300, .channels = channels}), 300},
          Case{"empty", fixtures::write_bw_pcm({}, {.channels = channels}), 0}}) {
      SCOPED_TRACE(testing::Message() << c.name << ", " << channels << " channels");
      const Bytes image = image_of(c.file);
      const auto frames = fixtures::soxi(image, "-s", "wav");
      // Fatal, because the optional is dereferenced on the next line.
      ASSERT_TRUE(frames) << "soxi refused the image";
      EXPECT_EQ(std::stoull(*frames), c.frames);
      // A missing answer becomes "0", which fails the comparison instead of reading an empty
      // optional.
      EXPECT_EQ(std::stoul(fixtures::soxi(image, "-c", "wav").value_or("0")), channels);
      // No case sets a sample rate, so 22050 is what the fixture writers put in the header by
      // default.
      EXPECT_EQ(std::stoul(fixtures::soxi(image, "-r", "wav").value_or("0")), 22050u);
    }
  }
}

}  // namespace
