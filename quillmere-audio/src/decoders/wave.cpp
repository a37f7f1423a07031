/*
 * Parses a RIFF/WAVE image held in memory and plays its samples as stereo float frames. The chunk
 * walk yields a layout holding the sample format, the data offset and the frame count, and the
 * conversion relies on that layout without checking it again. Opening a stream therefore validates
 * first, then keeps the shared bytes and the layout together. After that, decoding and seeking
 * only move a frame position, and samples are converted from the original bytes one chunk at a
 * time.
 */
#include "quillmere-audio/src/decoders/wave.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "platform/bytes/checked.hpp"

namespace quillmere::audio {
namespace {

using platform::load_le;
using platform::range_fits;

constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint16_t kFormatFloat = 3;
constexpr std::uint16_t kFormatExtensible = 0xFFFE;
constexpr std::uint32_t kMaxSampleRate = 1'536'000;
// The GUID tail every KSDATAFORMAT_SUBTYPE of a WAVE format tag shares.
constexpr std::array<std::uint8_t, 14> kSubtypeTail{0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                                    0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// Does no bounds check: the caller must know that four bytes exist at `at`. The array of 5 is four
// characters and the terminator, which is not compared.
bool tag_is(std::span<const std::uint8_t> bytes, std::size_t at, const char (&tag)[5]) {
  return std::memcmp(bytes.data() + at, tag, 4) == 0;
}

std::unexpected<std::string> wave_fail(std::string_view what) { return std::unexpected("WAVE: " + std::string(what)); }

// The fmt chunk's body.
std::expected<WaveLayout, std::string> read_format(std::span<const std::uint8_t> body) {
  if (body.size() < 16) return wave_fail("fmt chunk shorter than 16 bytes");
  std::uint16_t tag = load_le<std::uint16_t>(&body[0]);
  WaveLayout layout;
  layout.channels = load_le<std::uint16_t>(&body[2]);
  layout.sample_rate = load_le<std::uint32_t>(&body[4]);
  layout.block_align = load_le<std::uint16_t>(&body[12]);
  const std::uint16_t bits = load_le<std::uint16_t>(&body[14]);
  if (tag == kFormatExtensible) {
    // The extension's own size field at offset 16 must cover 22 bytes, which with the 18 before
    // them makes the 40 required here.
    if (body.size() < 40 || load_le<std::uint16_t>(&body[16]) < 22) return wave_fail("extensible fmt chunk too short");
    if (!std::equal(kSubtypeTail.begin(), kSubtypeTail.end(), body.begin() + 26)) return wave_fail("unknown subformat");
    // The first two bytes of the subformat GUID carry the real format tag, so from here an
    // extensible file is treated like a plain one.
    tag = load_le<std::uint16_t>(&body[24]);
  }
  if (layout.channels == 0) return wave_fail("no channels");
  if (layout.channels > 2) return std::unexpected(std::string(kTooManyChannels));
  if (layout.sample_rate == 0 || layout.sample_rate > kMaxSampleRate) return wave_fail("sample rate out of range");
  if (tag == kFormatPcm && bits == 8) layout.sample = WaveSample::U8;
  else if (tag == kFormatPcm && bits == 16) layout.sample = WaveSample::S16;
  else if (tag == kFormatPcm && bits == 24) layout.sample = WaveSample::S24;
  else if (tag == kFormatPcm && bits == 32) layout.sample = WaveSample::S32;
  else if (tag == kFormatFloat && bits == 32) layout.sample = WaveSample::F32;
  else if (tag == kFormatFloat && bits == 64) layout.sample = WaveSample::F64;
  else return wave_fail("unsupported sample format");
  // Stereo 24-bit must give 2 * 3 = 6. This also guarantees a nonzero block size, by which the
  // frame count is later divided, and one that splits evenly between the channels.
  if (layout.block_align != layout.channels * (bits / 8)) return wave_fail("block alignment does not match the format");
  return layout;
}

// Integer samples are scaled to -1 up to just below 1: for U8, 0 gives -1, 128 gives 0 and 255
// gives 0.9921875. Float samples pass through unclamped.
float sample_at(const std::uint8_t* p, WaveSample kind) {
  switch (kind) {
    case WaveSample::U8: return (static_cast<float>(*p) - 128.0f) / 128.0f;
    case WaveSample::S16: return static_cast<float>(load_le<std::int16_t>(p)) / 32768.0f;
    case WaveSample::S24: {
      // The three bytes go to the top of the word so that the shift back down copies the sign: FF
      // FF FF becomes 0xFFFFFF00, then -1.
      const std::int32_t v = static_cast<std::int32_t>(static_cast<std::uint32_t>(p[0]) << 8 |
                                                       static_cast<std::uint32_t>(p[1]) << 16 |
                                                       static_cast<std::uint32_t>(p[2]) << 24) >> 8;
      return static_cast<float>(v) / 8388608.0f;
    }
    // Divided as a double because a float cannot hold every 32-bit integer; rounding happens once,
    // at the end.
    case WaveSample::S32: return static_cast<float>(static_cast<double>(load_le<std::int32_t>(p)) / 2147483648.0);
    case WaveSample::F32: {
      float v;
      std::memcpy(&v, p, 4);
      return v;
    }
    case WaveSample::F64: {
      double v;
      std::memcpy(&v, p, 8);
      return static_cast<float>(v);
    }
  }
  return 0;
}

}  // namespace

std::expected<WaveLayout, std::string> read_wave_layout(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 12 || !tag_is(bytes, 0, "RIFF") || !tag_is(bytes, 8, "WAVE")) return wave_fail("not a RIFF/WAVE file");
  // The RIFF size is not trusted either way: streaming writers leave it 0 or past the end. The chunks are
  // walked to the end of the buffer, each checked against it.
  const std::uint64_t riff_end = bytes.size();
  std::optional<WaveLayout> layout;
  // Starts after "RIFF", the size and "WAVE". Being 64-bit, the position cannot wrap when a 32-bit
  // chunk size is added.
  std::uint64_t at = 12;
  while (at + 8 <= riff_end) {
    const std::uint32_t size = load_le<std::uint32_t>(&bytes[at + 4]);
    const std::uint64_t body = at + 8;
    // Must come before the body is used, since the subspan below and the later sample reads depend
    // on it.
    if (!range_fits(body, size, bytes.size())) return wave_fail("a chunk runs past the end of the file");
    if (tag_is(bytes, at, "fmt ")) {
      if (layout) return wave_fail("a second fmt chunk");
      auto format = read_format(bytes.subspan(body, size));
      if (!format) return std::unexpected(std::move(format).error());
      layout = *format;
    } else if (tag_is(bytes, at, "data")) {
      if (!layout) return wave_fail("data chunk before the fmt chunk");
      layout->data_offset = body;
      // A trailing partial frame is dropped: 10 bytes at 4 per frame give 2 frames. The walk stops
      // at this first data chunk.
      layout->frames = size / layout->block_align;
      return *layout;
    }
    // A 5-byte body at 20 puts the next chunk at 26. If the last pad byte is absent, the position
    // passes the end and the loop stops.
    at = body + size + (size & 1);
  }
  return wave_fail(layout ? "no data chunk" : "no fmt chunk");
}

void convert_wave_frames(std::span<const std::uint8_t> bytes, const WaveLayout& layout, std::uint64_t first,
                         std::span<StereoFrame> out) {
  const std::size_t width = layout.block_align / layout.channels;
  // With data at 44 and 4 bytes per frame, frame 100 starts at byte 444.
  const std::uint8_t* p = bytes.data() + layout.data_offset + first * layout.block_align;
  for (StereoFrame& frame : out) {
    frame.left = sample_at(p, layout.sample);
    frame.right = layout.channels == 2 ? sample_at(p + width, layout.sample) : frame.left;
    p += layout.block_align;
  }
}

namespace {

class WaveStream final : public platform::mixer::StreamDecoder {
public:
  WaveStream(AudioBytes bytes, WaveLayout layout) : bytes_(std::move(bytes)), layout_(layout), chunk_(kDecodeChunkFrames) {}
  std::uint32_t sample_rate() const override { return layout_.sample_rate; }
  std::optional<std::uint64_t> frame_count() const override { return layout_.frames; }
  std::expected<std::span<const StereoFrame>, std::string> decode() override {
    // position_ never exceeds the frame count, so the subtraction cannot wrap. At the end n is 0
    // and the returned span is empty.
    const std::uint64_t n = std::min<std::uint64_t>(chunk_.size(), layout_.frames - position_);
    const std::span<StereoFrame> out(chunk_.data(), static_cast<std::size_t>(n));
    convert_wave_frames(*bytes_, layout_, position_, out);
    position_ += n;
    return out;
  }
  std::expected<std::uint64_t, std::string> seek(std::uint64_t frame) override {
    // Clamping keeps the bound decode() relies on; a seek past the end lands on the end.
    position_ = std::min(frame, layout_.frames);
    return position_;
  }

private:
  AudioBytes bytes_;
  WaveLayout layout_;
  std::vector<StereoFrame> chunk_;
  std::uint64_t position_ = 0;
};

}  // namespace

std::expected<std::unique_ptr<platform::mixer::StreamDecoder>, std::string> open_wave_stream(AudioBytes bytes) {
  if (!bytes) return wave_fail("no bytes");
  auto layout = read_wave_layout(*bytes);
  if (!layout) return std::unexpected(std::move(layout).error());
  // The layout holds offsets, not pointers, so it stays valid when the shared bytes move into the
  // stream.
  return std::make_unique<WaveStream>(std::move(bytes), *layout);
}

}  // namespace quillmere::audio
