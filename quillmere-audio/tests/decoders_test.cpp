/*
 * Checks the audio decoders through whole decodes, streams with seeks, the WAVE layout reader and
 * the format probe. Inputs are built in memory by the fixture writers, spelled out as header
 * bytes, or encoded by ffmpeg where it is available; the tests that depend on it skip or pass over
 * what it cannot produce. A whole decode is compared with the source signal, and then serves as
 * the reference for what streams, seeks and shortened decodes hand out. Refusals are compared by
 * their exact text, so changing an error message or the order of the checks behind it shows up
 * here.
 */
#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quillmere-audio/src/decoders/audio_decoders.hpp"
#include "quillmere-audio/src/decoders/wave.hpp"
#include "quillmere-audio/tests/fixtures/sound_writers.hpp"

namespace {

using namespace quillmere::audio;
using fixtures::Bytes;

// Moves the bytes into the shared, read-only form that `decode_audio` and `open_audio_stream`
// take.
AudioBytes shared(Bytes bytes) { return std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes)); }

// A short stereo signal whose channels differ: a 440 Hz sine left, a 660 Hz one right.
std::vector<StereoFrame> two_tones(std::uint32_t rate, double seconds) {
  auto left = fixtures::sine(440, rate, seconds, 0.6);
  const auto right = fixtures::sine(660, rate, seconds, 0.3);
  // Only the right side is replaced, so the two sides differ in pitch and level, and a decoder
  // that swapped or merged them would exceed the tolerances. Both sines come from the same rate
  // and duration, so one index fits both.
  for (std::size_t i = 0; i < left.size(); ++i) left[i].right = right[i].right;
  return left;
}

double largest_difference(const std::vector<StereoFrame>& a, const std::vector<StereoFrame>& b, bool mono = false) {
  double worst = 0;
  // Compares the common length only; a missing tail would go unnoticed, so callers check the sizes
  // first.
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    worst = std::max(worst, std::abs(static_cast<double>(a[i].left) - b[i].left));
    // With `mono` the right side is held against the reference's left one, because a mono file
    // plays its single channel on both sides.
    worst = std::max(worst, std::abs(static_cast<double>(a[i].right) - (mono ? b[i].left : b[i].right)));
  }
  return worst;
}

TEST(WaveReader, EverySampleFormatAndLayoutReadsBackWhatWasWritten) {
  struct Case {
    WaveSample sample;
    std::uint16_t channels;
    bool extensible;
    double tolerance;
  };
  const auto source = two_tones(22050, 0.05);
  // The tolerances for 8 and 16 bits are one quantisation step. 32-bit integers need a little room
  // for rounding to float, while both float formats hold the source's floats exactly and must
  // return them unchanged.
  for (const Case& c : {Case{WaveSample::U8, 2, false, 1.0 / 128}, Case{WaveSample::S16, 2, false, 1.0 / 32768},
                        Case{WaveSample::S24, 2, false, 1e-6}, Case{WaveSample::S32, 1, false, 1e-7},
                        Case{WaveSample::F32, 2, false, 0}, Case{WaveSample::F64, 1, false, 0},
                        Case{WaveSample::S16, 1, true, 1.0 / 32768}, Case{WaveSample::F32, 2, true, 0},
                        Case{WaveSample::S24, 1, true, 1e-6}}) {
    SCOPED_TRACE(testing::Message() << "sample " << static_cast<int>(c.sample) << ", " << c.channels << " channels"
                                    << (c.extensible ? ", extensible" : ""));
    auto sound = decode_audio(shared(fixtures::write_wave({c.channels, 22050, c.sample, c.extensible}, source)));
    ASSERT_TRUE(sound) << sound.error();
    EXPECT_EQ(sound->sample_rate, 22050u);
    ASSERT_EQ(sound->frames->size(), source.size());
    EXPECT_LE(largest_difference(*sound->frames, source, c.channels == 1), c.tolerance);
  }
}

// A canonical 16-bit mono header of `data_bytes` sample bytes, fields spelled out.
Bytes wave_header(std::uint32_t data_bytes) {
  // The fields sit at fixed offsets that the tests below patch: channels at 22, rate at 24, block
  // alignment at 32, bits at 34, and the data chunk from 36. Only the low 16 bits of `data_bytes`
  // are written, so it must stay below 65536.
  return {'R', 'I', 'F', 'F', 0xFF, 0xFF, 0xFF, 0x7F, 'W', 'A', 'V', 'E',  // RIFF size: larger than the file
          'f', 'm', 't', ' ', 16, 0, 0, 0,                                 // fmt, 16 bytes
          1, 0, 1, 0,                                                       // PCM, mono
          0x44, 0xAC, 0, 0, 0x88, 0x58, 1, 0,                              // 44100 Hz, 88200 bytes/s
          2, 0, 16, 0,                                                      // block 2, 16 bits
          'd', 'a', 't', 'a', static_cast<std::uint8_t>(data_bytes), static_cast<std::uint8_t>(data_bytes >> 8), 0, 0};
}

TEST(WaveReader, ChunksAreWalkedWithTheirPaddingAndCheckedAgainstTheBuffer) {
  // A LIST chunk of odd size with its pad byte before fmt; a trailing half frame is not a frame.
  Bytes padded{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'L', 'I', 'S', 'T', 3, 0, 0, 0, 'a', 'b', 'c', 0};
  const Bytes header = wave_header(5);
  // The first 12 bytes are the RIFF and WAVE tags, which `padded` already has, so the copy starts
  // at the fmt chunk.
  padded.insert(padded.end(), header.begin() + 12, header.end());
  // Little-endian 16-bit samples: 0x4000 is 16384, or 0.5 of 32768, and 0xC000 is -16384, or -0.5.
  // The fifth byte is half a sample, which leaves two frames.
  for (std::uint8_t b : {0x00, 0x40, 0x00, 0xC0, 0x7F}) padded.push_back(b);
  auto layout = read_wave_layout(padded);
  ASSERT_TRUE(layout) << layout.error();
  EXPECT_EQ(layout->frames, 2u);
  auto sound = decode_audio(shared(padded));
  ASSERT_TRUE(sound);
  EXPECT_EQ(*sound->frames, (std::vector<StereoFrame>{{0.5f, 0.5f}, {-0.5f, -0.5f}}));

  struct Case {
    const char* name;
    Bytes bytes;
    std::string error;
  };
  // The header states 200 data bytes and 10 follow.
  Bytes past = wave_header(200);
  past.resize(past.size() + 10);
  // `wave_header(4)` states four data bytes but holds none, so the cases built on it also require
  // fmt errors to be reported before the data chunk's size is judged. With three channels the
  // block alignment of 2 is wrong as well, and the channel count must be the one named.
  Bytes stereo3 = wave_header(4);
  stereo3[22] = 3;
  // A mono 16-bit frame takes 2 bytes, so an alignment of 4 contradicts the other fields.
  Bytes align = wave_header(4);
  align[32] = 4;
  Bytes bits = wave_header(4);
  bits[34] = 12;
  Bytes no_rate = wave_header(4);
  // The rate's two upper bytes are 0 already, so clearing these two makes the whole rate 0.
  no_rate[24] = no_rate[25] = 0;
  Bytes data_first{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'd', 'a', 't', 'a', 0, 0, 0, 0};
  Bytes short_fmt{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 4, 0, 0, 0, 1, 0, 1, 0};
  // The chunk states 0xFFFFFFF0 bytes. Added to offset 20 in 32 bits that would wrap round to 4
  // and look like a position inside the file.
  Bytes huge_chunk{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'J', 'U', 'N', 'K', 0xF0, 0xFF, 0xFF, 0xFF};
  Bytes no_data = wave_header(0);
  // Takes off the 8-byte header of the empty data chunk, so the file ends right after a valid fmt
  // chunk.
  no_data.resize(no_data.size() - 8);
  Bytes extensible = fixtures::write_wave({2, 8000, WaveSample::S16, true}, std::vector<StereoFrame>(4));
  // The fmt body starts at byte 20 and its subformat GUID 24 bytes further on. The GUID's first
  // two bytes hold the format tag, so changing the third leaves the tag valid and breaks only the
  // rest.
  extensible[20 + 26] ^= 0xFF;  // a subformat GUID of another family
  for (const Case& c : std::vector<Case>{
           {"data past the end", past, "WAVE: a chunk runs past the end of the file"},
           {"three channels", stereo3, "Only mono and stereo audio is supported"},
           {"block align", align, "WAVE: block alignment does not match the format"},
           {"12-bit", bits, "WAVE: unsupported sample format"},
           {"no rate", no_rate, "WAVE: sample rate out of range"},
           {"data first", data_first, "WAVE: data chunk before the fmt chunk"},
           {"short fmt", short_fmt, "WAVE: fmt chunk shorter than 16 bytes"},
           {"huge chunk", huge_chunk, "WAVE: a chunk runs past the end of the file"},
           {"no data", no_data, "WAVE: no data chunk"},
           {"subformat", extensible, "WAVE: unknown subformat"},
       }) {
    auto read = read_wave_layout(c.bytes);
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error(), c.error) << c.name;
    // The full decoder must pass on the layout reader's text unchanged.
    EXPECT_EQ(decode_audio(shared(c.bytes)).error(), c.error) << c.name;
  }
}

TEST(AudioProbe, TellsTheFormatByItsBytesAndNamesWhatItRefuses) {
  const auto tone = fixtures::sine(1000, 8000, 0.1, 0.5);
  const Bytes wave = fixtures::write_wave({}, tone);
  // Two MPEG-1 layer III frame headers, 128 kbit/s at 44.1 kHz: 417 bytes a frame.
  Bytes mp3(417 + 4);
  // The second header lies exactly where the first one's length points: 144 * 128000 / 44100 is
  // 417 when rounded down. The zeros between them are enough, as the probe is the only thing run
  // on these bytes.
  for (std::size_t at : {std::size_t{0}, std::size_t{417}}) {
    mp3[at] = 0xFF;
    mp3[at + 1] = 0xFB;
    mp3[at + 2] = 0x90;
  }
  // The same first frame without a header behind it; the table expects a single match to be too
  // little evidence for MPEG audio.
  Bytes lone_frame(mp3.begin(), mp3.begin() + 417);
  // An Ogg page whose first packet begins with OpusHead. The container is recognised, so the
  // refusal names the codec problem instead of calling the format unknown.
  Bytes opus{'O', 'g', 'g', 'S', 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 19,
             'O', 'p', 'u', 's', 'H', 'e', 'a', 'd'};
  struct Case {
    const char* name;
    Bytes bytes;
    std::optional<AudioFormat> format;
    std::string error;
  };
  // An empty `format` marks a case that must be refused, with `error` as the exact text; for
  // accepted cases `error` is not looked at.
  for (const Case& c : std::vector<Case>{
           {"wave", wave, AudioFormat::Wave, ""},
           {"vorbis", fixtures::encode_vorbis(tone, 1, 8000), AudioFormat::OggVorbis, ""},
           {"flac", fixtures::encode_flac(tone, 1, 8000), AudioFormat::Flac, ""},
           {"two mp3 frames", mp3, AudioFormat::MpegAudio, ""},
           {"id3", {'I', 'D', '3', 4, 0, 0, 0, 0, 0, 0}, AudioFormat::MpegAudio, ""},
           {"one mp3 frame", lone_frame, std::nullopt, "unknown audio format"},
           {"opus", opus, std::nullopt, "Ogg stream is not Vorbis"},
           {"adts", {0xFF, 0xF1, 0x50, 0x80, 0x02, 0x1F, 0xFC}, std::nullopt, "AAC audio is not supported"},
           {"mp4", {0, 0, 0, 0x20, 'f', 't', 'y', 'p', 'M', '4', 'A', ' '}, std::nullopt, "AAC audio is not supported"},
           {"riff, not wave", {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'A', 'V', 'I', ' '}, std::nullopt, "unknown audio format"},
           {"empty", {}, std::nullopt, "unknown audio format"},
       }) {
    auto probed = probe_audio_format(c.bytes);
    if (c.format) {
      ASSERT_TRUE(probed) << c.name << ": " << probed.error();
      EXPECT_EQ(*probed, *c.format) << c.name;
    } else {
      ASSERT_FALSE(probed) << c.name;
      EXPECT_EQ(probed.error(), c.error) << c.name;
    }
  }
}

TEST(VorbisAndFlac, DecodeWholeAndStreamWithSeeks) {
  const auto source = two_tones(44100, 0.5);
  struct Case {
    const char* name;
    Bytes bytes;
    double tolerance;
  };
  // Vorbis is lossy and gets a wide tolerance. FLAC is lossless, so what remains there is the
  // rounding of the float source to 16 or 24 bits.
  for (const Case& c : std::vector<Case>{{"vorbis", fixtures::encode_vorbis(source, 2, 44100, 0.8f), 0.05},
                                         {"flac 16", fixtures::encode_flac(source, 2, 44100, 16), 1.0 / 32768},
                                         {"flac 24", fixtures::encode_flac(source, 2, 44100, 24), 1e-6}}) {
    SCOPED_TRACE(c.name);
    auto sound = decode_audio(shared(c.bytes));
    ASSERT_TRUE(sound) << sound.error();
    EXPECT_EQ(sound->sample_rate, 44100u);
    ASSERT_EQ(sound->frames->size(), source.size());
    EXPECT_LE(largest_difference(*sound->frames, source), c.tolerance);

    auto stream = open_audio_stream(shared(c.bytes));
    ASSERT_TRUE(stream) << stream.error();
    EXPECT_EQ((*stream)->frame_count(), source.size());
    // The order matters: 12345 goes forward, 100 goes back and 20000 forward again. The targets
    // also leave at least 64 of the 22050 frames behind them for the comparison.
    for (std::uint64_t target : {std::uint64_t{12345}, std::uint64_t{100}, std::uint64_t{20000}}) {
      auto reached = (*stream)->seek(target);
      ASSERT_TRUE(reached) << reached.error();
      EXPECT_EQ(*reached, target);
      auto chunk = (*stream)->decode();
      ASSERT_TRUE(chunk && !chunk->empty());
      // At most 64 frames are copied out of the chunk, because its span does not outlive the next
      // call on the stream.
      const std::vector<StereoFrame> got(chunk->begin(), chunk->begin() + std::min<std::size_t>(chunk->size(), 64));
      const std::vector<StereoFrame> want(sound->frames->begin() + static_cast<std::ptrdiff_t>(target),
                                          sound->frames->begin() + static_cast<std::ptrdiff_t>(target + got.size()));
      // Compared with the whole decode and not with the source, so the codec's own loss does not
      // count and the tolerance can be tight even for Vorbis.
      EXPECT_LE(largest_difference(got, want), 1e-6) << "after a seek to " << target;
    }
    // Seeking to one past the last frame has to succeed; the end shows in the empty chunk that
    // follows.
    ASSERT_TRUE((*stream)->seek(source.size()));
    auto end = (*stream)->decode();
    ASSERT_TRUE(end);
    EXPECT_TRUE(end->empty()) << "a seek to the end leaves nothing";
  }
}

// A whole decode writes the frames straight into the sound where a decoder can: bit for bit what the
// stream hands out chunk by chunk, mono and stereo, and at the kept length.
TEST(AudioDecoders, AWholeDecodeIsTheStreamsChunksBitForBit) {
  const auto source = two_tones(22050, 0.7);
  // Covers a lossy and a lossless codec and plain WAVE. The comparisons below have no tolerance,
  // since both paths decode the same bytes.
  for (const Bytes& bytes : {fixtures::encode_vorbis(source, 2, 22050), fixtures::encode_vorbis(source, 1, 22050),
                             fixtures::encode_flac(source, 2, 22050, 16), fixtures::write_wave({}, source)}) {
    auto stream = open_audio_stream(shared(bytes));
    ASSERT_TRUE(stream) << stream.error();
    std::vector<StereoFrame> chunks;
    for (;;) {
      auto chunk = (*stream)->decode();
      ASSERT_TRUE(chunk) << chunk.error();
      if (chunk->empty()) break;
      chunks.insert(chunks.end(), chunk->begin(), chunk->end());
    }
    auto whole = decode_audio(shared(bytes));
    ASSERT_TRUE(whole) << whole.error();
    ASSERT_EQ(*whole->frames, chunks);
    // 5000 frames is well inside the sound's 0.7 s at 22050 Hz, so the kept decode has to stop
    // early and equal the start of the full one.
    auto kept = decode_audio(shared(bytes), DecodeLimits{.keep_frames = 5000});
    ASSERT_TRUE(kept) << kept.error();
    ASSERT_EQ(*kept->frames, std::vector<StereoFrame>(chunks.begin(), chunks.begin() + 5000));
  }
}

TEST(VorbisAndFlac, MonoIsCopiedAndMoreThanTwoChannelsAreRefused) {
  const auto source = fixtures::sine(500, 16000, 0.2, 0.5);
  for (const Bytes& mono : {fixtures::encode_vorbis(source, 1, 16000), fixtures::encode_flac(source, 1, 16000)}) {
    auto sound = decode_audio(shared(mono));
    ASSERT_TRUE(sound) << sound.error();
    EXPECT_EQ(sound->frames->size(), source.size());
    // The source has equal sides as well, so this shows that both sides are filled from the one
    // channel and not that the channel was chosen rightly.
    for (const StereoFrame& f : *sound->frames) ASSERT_EQ(f.left, f.right);
  }
  // Three formats with three channels have to give the same text, so a caller can match on it
  // whatever the file is.
  for (const Bytes& three : {fixtures::encode_vorbis(source, 3, 16000), fixtures::encode_flac(source, 3, 16000),
                             fixtures::write_wave({3, 16000, WaveSample::S16, false}, source)}) {
    auto sound = decode_audio(shared(three));
    ASSERT_FALSE(sound);
    EXPECT_EQ(sound.error(), "Only mono and stereo audio is supported");
  }
}

TEST(AudioDecoders, TruncatedAndOverlongInputsFailWithAReason) {
  const auto source = fixtures::sine(500, 16000, 0.5, 0.5);
  // The sources hold 8000 frames, half a second at 16000 Hz, so a cap of 1000 is exceeded by every
  // format here.
  DecodeLimits small{.max_frames = 1000};
  for (const Bytes& bytes : {fixtures::write_wave({}, source), fixtures::encode_vorbis(source, 2, 16000),
                             fixtures::encode_flac(source, 2, 16000)}) {
    auto capped = decode_audio(shared(bytes), small);
    ASSERT_FALSE(capped);
    EXPECT_EQ(capped.error(), "the sound is longer than 1000 frames");
    auto kept = decode_audio(shared(bytes), DecodeLimits{.max_frames = 1000, .keep_frames = 600});
    ASSERT_TRUE(kept) << "frames past those wanted are not read, so they do not count against the cap";
    EXPECT_EQ(kept->frames->size(), 600u);
    auto whole = decode_audio(shared(bytes));
    ASSERT_TRUE(whole);
    // The range compared is the kept one, 600 frames, which must be the beginning of the full
    // decode.
    EXPECT_TRUE(std::equal(kept->frames->begin(), kept->frames->end(), whole->frames->begin()));
    // Every cut of the file either fails or decodes no more frames than the whole file.
    for (std::size_t cut : {std::size_t{5}, std::size_t{40}, bytes.size() / 3, bytes.size() - 7}) {
      // Cuts after 5 and 40 bytes end among the leading headers, a third of the file ends in the
      // middle, and 7 bytes off the end damages the last data. Either outcome is accepted, but a
      // failure has to carry a text.
      auto part = decode_audio(shared(Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(cut))));
      if (part) EXPECT_LE(part->frames->size(), source.size());
      else EXPECT_FALSE(part.error().empty());
    }
  }
}

// A stated length is only a claim: a short file whose header claims sixteen million frames decodes to the
// frames it holds, without holding memory for the ones it only claims.
TEST(AudioDecoders, AStatedLengthTheFileDoesNotHoldIsNotReservedWhole) {
  const auto source = fixtures::sine(500, 16000, 0.1, 0.5);
  Bytes bytes = fixtures::encode_flac(source, 2, 16000);
  // The patch below rewrites bytes 18 to 25, so the file must hold at least 26.
  ASSERT_GE(bytes.size(), 26u);
  // The stream information's 36-bit total sits in the low bits of the 64 bits from byte 18.
  std::uint64_t packed = 0;
  // Reads the eight bytes big-endian, as FLAC stores them. The upper 28 bits carry the rate,
  // channel count and sample size and have to survive the patch.
  for (int i = 0; i < 8; ++i) packed = packed << 8 | bytes[18 + static_cast<std::size_t>(i)];
  // Clears the 36-bit total and sets it to 2^24, which is 16,777,216 frames, while the file holds
  // 0.1 s at 16000 Hz, or 1600.
  packed = (packed & ~((std::uint64_t{1} << 36) - 1)) | (std::uint64_t{1} << 24);
  // Writes back from the last byte to the first, taking the low 8 bits each time, which restores
  // the big-endian order.
  for (int i = 7; i >= 0; --i, packed >>= 8) bytes[18 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(packed);
  auto whole = decode_audio(shared(bytes));
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(whole->frames->size(), source.size());
  // Size alone would not show a reservation made from the claimed total, so the capacity is
  // checked: at most 2^20 frames, a sixteenth of the claim.
  EXPECT_LE(whole->frames->capacity(), std::size_t{1} << 20);
}

// Damaged files of every format (a few bytes changed, seeded, so every run sees the same ones) either
// decode within the cap or fail with a reason; run under the sanitizers this shows no read strays.
TEST(AudioDecoders, DamagedFilesFailCleanly) {
  const auto source = fixtures::sine(700, 8000, 0.3, 0.5);
  // The generator's raw output is used without a standard distribution. The language fixes the
  // sequence of `mt19937` for a seed but not what distributions make of it, so the same damage
  // comes up with any standard library.
  std::mt19937 random(112);
  const DecodeLimits limits{.max_frames = 1 << 16};
  for (const Bytes& original : {fixtures::write_wave({2, 8000, WaveSample::S24, true}, source),
                                fixtures::encode_vorbis(source, 2, 8000, 0.2f), fixtures::encode_flac(source, 2, 8000)}) {
    for (int round = 0; round < 150; ++round) {
      Bytes damaged = original;
      // One to eight writes. They may hit the same byte twice or write the value it already had,
      // so a round can leave the file nearly or wholly intact.
      const int changes = 1 + static_cast<int>(random() % 8);
      for (int k = 0; k < changes; ++k) damaged[random() % damaged.size()] = static_cast<std::uint8_t>(random());
      const AudioBytes bytes = shared(std::move(damaged));
      auto whole = decode_audio(bytes, limits);
      if (whole) EXPECT_LE(whole->frames->size(), limits.max_frames);
      else EXPECT_FALSE(whole.error().empty());
      auto stream = open_audio_stream(bytes);
      // Damage that prevents opening ends the round; the seeks below need a stream.
      if (!stream) continue;
      // One target inside the 2400 source frames, one back at the start and one far past any end.
      // The results are not compared: the point is that the calls return and read nothing they
      // should not.
      for (std::uint64_t target : {std::uint64_t{1200}, std::uint64_t{0}, std::uint64_t{1} << 40}) {
        if ((*stream)->seek(target)) (void)(*stream)->decode();
      }
    }
  }
}

// Zero crossings of the left channel, rising or falling, in frames [first, last).
int zero_crossings(const std::vector<StereoFrame>& frames, std::size_t first, std::size_t last) {
  int n = 0;
  // Looks at neighbouring pairs, so it starts one after `first`. `last` is lowered to the size,
  // which makes a sound that is too short give a low count instead of a read past its end. A
  // sample of exactly 0 counts as not negative, so touching zero on the way through is one
  // crossing.
  for (std::size_t i = first + 1; i < std::min(last, frames.size()); ++i)
    n += (frames[i - 1].left < 0) != (frames[i].left < 0);
  return n;
}

TEST(MpegAudio, LayersTwoAndThreeFromFfmpegDecodeToTheTone) {
  const auto tone = fixtures::sine(1000, 44100, 1.0, 0.5);
  const Bytes wave = fixtures::write_wave({2, 44100, WaveSample::S16, false}, tone);
  struct Case {
    const char* name;
    std::string arguments;
    std::string extension;
  };
  // Counts the encodings that ffmpeg could make. One missing encoder just shortens the test; it is
  // skipped at the end only if none worked.
  int decoded = 0;
  for (const Case& c : {Case{"mp3", "-c:a libmp3lame -b:a 128k", "mp3"}, Case{"mp2", "-c:a mp2 -b:a 192k", "mp2"},
                        Case{"mp3 without a tag", "-c:a libmp3lame -b:a 96k -id3v2_version 0 -write_xing 0", "mp3"}}) {
    SCOPED_TRACE(c.name);
    const auto bytes = fixtures::ffmpeg_encode(wave, c.arguments, c.extension);
    if (!bytes) continue;
    ++decoded;
    ASSERT_EQ(probe_audio_format(*bytes), AudioFormat::MpegAudio);
    auto sound = decode_audio(shared(*bytes));
    ASSERT_TRUE(sound) << sound.error();
    EXPECT_EQ(sound->sample_rate, 44100u);
    // MPEG audio comes in frames of 1152 samples with encoder delay and padding, so the length is
    // allowed to be off by less than two of them.
    EXPECT_NEAR(static_cast<double>(sound->frames->size()), 44100.0, 2000.0);
    // Away from the encoder's delay and padding at both ends: 0.8 s of the tone.
    EXPECT_NEAR(zero_crossings(*sound->frames, 4410, 4410 + 35280), 1600, 2);
    auto stream = open_audio_stream(shared(*bytes));
    ASSERT_TRUE(stream);
    auto reached = (*stream)->seek(22050);
    ASSERT_TRUE(reached) << reached.error();
    // The seek may land up to one MPEG frame of 1152 samples away from the target, unlike the
    // Vorbis and FLAC seeks above, which must hit it.
    EXPECT_NEAR(static_cast<double>(*reached), 22050.0, 1152.0);
  }
  // A mono stream comes out in chunks of at most one chunk's frames, each side the same sample.
  if (const auto mono = fixtures::ffmpeg_encode(wave, "-c:a libmp3lame -b:a 64k -ac 1", "mp3")) {
    auto stream = open_audio_stream(shared(*mono));
    ASSERT_TRUE(stream) << stream.error();
    std::size_t total = 0;
    for (;;) {
      auto chunk = (*stream)->decode();
      ASSERT_TRUE(chunk) << chunk.error();
      if (chunk->empty()) break;
      // One MPEG frame decodes to the same number of samples for one channel as for two, so a mono
      // stream is a separate case for the chunk's upper bound.
      ASSERT_LE(chunk->size(), kDecodeChunkFrames);
      for (const StereoFrame& frame : *chunk) ASSERT_EQ(frame.left, frame.right);
      total += chunk->size();
    }
    EXPECT_NEAR(static_cast<double>(total), 44100.0, 2000.0);
  }
  const auto aac = fixtures::ffmpeg_encode(wave, "-c:a aac -f adts", "aac");
  if (aac) {
    EXPECT_EQ(decode_audio(shared(*aac)).error(), "AAC audio is not supported");
  }
  // Placed last, so that the mono and AAC checks above still run when their own encoders exist.
  if (decoded == 0) GTEST_SKIP() << "ffmpeg with MPEG audio encoders is not installed";
}

// A track that starts inside a frame (a movie's sound whose first packet was cut mid-frame) is MPEG
// audio as long as its first whole frame lies within the window the decoder resynchronises over; it
// decodes to the tone. Past the window it is no known format, and an ADTS header at the start stays AAC.
TEST(MpegAudio, ATrackCutInsideAFrameIsFoundWithinTheSyncWindow) {
  const Bytes wave = fixtures::write_wave({2, 44100, WaveSample::S16, false}, fixtures::sine(1000, 44100, 1.0, 0.5));
  const auto mp2 = fixtures::ffmpeg_encode(wave, "-c:a mp2 -b:a 192k", "mp2");
  if (!mp2) GTEST_SKIP() << "ffmpeg with the MP2 encoder is not installed";
  // At 192 kbit/s and 44.1 kHz a Layer II frame is 626 or 627 bytes, so 1001 bytes end inside the
  // second one. The next whole frame starts about 250 bytes into the cut file.
  const Bytes cut(mp2->begin() + 1001, mp2->end());
  ASSERT_EQ(probe_audio_format(cut), AudioFormat::MpegAudio);
  auto sound = decode_audio(shared(cut));
  ASSERT_TRUE(sound) << sound.error();
  // The tolerance is wider than for the uncut file, because the cut costs two frames of 1152
  // samples, 2304 in total.
  EXPECT_NEAR(static_cast<double>(sound->frames->size()), 44100.0, 3000.0);
  // 17640 frames are 0.4 s, and a 1000 Hz tone crosses zero twice a cycle, which makes 800.
  EXPECT_NEAR(zero_crossings(*sound->frames, 4410, 4410 + 17640), 800, 2);

  // Zeros filling the whole window put the first frame header just behind it, so the same audio is
  // no longer recognised.
  Bytes late(kMpegSyncWindow, 0);
  late.insert(late.end(), mp2->begin(), mp2->end());
  EXPECT_EQ(probe_audio_format(late).error(), kUnknownAudioFormat);
  if (const auto aac = fixtures::ffmpeg_encode(wave, "-c:a aac -f adts", "aac")) {
    EXPECT_EQ(probe_audio_format(*aac).error(), kAacNotSupported);
  }
}

// A kept scan is filled by the first open and spares the later ones theirs: they take its length and
// its seek index, and land on the same samples as a stream that scanned for itself.
TEST(MpegAudio, AKeptScanIsTakenInsteadOfScanningAgain) {
  const Bytes wave = fixtures::write_wave({2, 44100, WaveSample::S16, false}, fixtures::sine(1000, 44100, 2.0, 0.5));
  const auto mp2 = fixtures::ffmpeg_encode(wave, "-c:a mp2 -b:a 192k", "mp2");
  if (!mp2) GTEST_SKIP() << "ffmpeg with the MP2 encoder is not installed";
  const AudioBytes bytes = shared(*mp2);
  const auto scan = std::make_shared<StreamScan>();
  // This open finds `done` unset, scans the bytes and leaves the length and seek offsets in `scan`
  // for the opens that follow.
  auto first = open_audio_stream(bytes, scan);
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(scan->done);
  ASSERT_TRUE(scan->frames.has_value());
  EXPECT_EQ((*first)->frame_count(), scan->frames);
  EXPECT_FALSE(scan->seek_offsets.empty());

  // `own` is opened without a kept scan and is the reference; `again` takes the scan filled above.
  // They are separate streams, so seeking one does not move the other.
  auto own = open_audio_stream(bytes);
  auto again = open_audio_stream(bytes, scan);
  ASSERT_TRUE(own && again);
  EXPECT_EQ((*again)->frame_count(), (*own)->frame_count());
  // The first target is 1.5 s into the 2 s tone, the second is one MPEG frame from the start and
  // the third is the start itself, so the last two also go backwards through the index.
  for (const std::uint64_t target : {std::uint64_t{66'150}, std::uint64_t{1'152}, std::uint64_t{0}}) {
    SCOPED_TRACE(target);
    const auto reached_own = (*own)->seek(target);
    const auto reached_again = (*again)->seek(target);
    ASSERT_TRUE(reached_own && reached_again);
    EXPECT_EQ(*reached_again, *reached_own);
    const auto chunk_own = (*own)->decode();
    ASSERT_TRUE(chunk_own);
    // Copied before the other stream is decoded, so the comparison does not depend on how long the
    // span stays valid.
    const std::vector<StereoFrame> heard_own(chunk_own->begin(), chunk_own->end());
    const auto chunk_again = (*again)->decode();
    ASSERT_TRUE(chunk_again);
    EXPECT_EQ(std::vector<StereoFrame>(chunk_again->begin(), chunk_again->end()), heard_own);
  }
  // Nothing is scanned once the scan is kept: its length is what the stream reports.
  const auto told = std::make_shared<StreamScan>();
  // Marked as done by hand with a length that is not the file's, about 88,200 frames. If the open
  // scanned again, the true length would replace 12,345 and the check below would fail.
  told->done = true;
  told->frames = 12'345;
  auto trusting = open_audio_stream(bytes, told);
  ASSERT_TRUE(trusting);
  EXPECT_EQ((*trusting)->frame_count(), std::optional<std::uint64_t>(12'345));
}

}  // namespace
