#include "quillmere-app/files/src/aplib.hpp"

#include <cstring>

namespace quillmere::app {
namespace {

// Reads control bits, literal bytes and gamma numbers from one stream, never past its end. Every read
// answers false when the input is used up.
class StreamReader {
public:
  explicit StreamReader(std::span<const std::uint8_t> in) : in_(in) {}

  [[nodiscard]] std::size_t position() const { return pos_; }

  [[nodiscard]] bool bit(unsigned& out) {
    if (bits_left_ == 0) {
      if (pos_ >= in_.size()) return false;
      tag_ = in_[pos_++];
      bits_left_ = 8;
    }
    out = (tag_ >> 7) & 1u;
    tag_ = static_cast<std::uint8_t>(tag_ << 1);
    --bits_left_;
    return true;
  }

  [[nodiscard]] bool byte(std::uint8_t& out) {
    if (pos_ >= in_.size()) return false;
    out = in_[pos_++];
    return true;
  }

  // v = 1; repeat { v = 2v + bit } while the next bit is 1. More than 63 bits is damage.
  [[nodiscard]] bool gamma(std::uint64_t& out) {
    std::uint64_t v = 1;
    for (;;) {
      unsigned b = 0;
      unsigned more = 0;
      if (!bit(b) || (v >> 62) != 0) return false;
      v = (v << 1) | b;
      if (!bit(more)) return false;
      if (more == 0) break;
    }
    out = v;
    return true;
  }

private:
  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
  std::uint8_t tag_ = 0;
  unsigned bits_left_ = 0;
};

// The output of one stream: copies reach back only into what this stream wrote.
class StreamWriter {
public:
  explicit StreamWriter(std::span<std::uint8_t> out) : out_(out) {}

  [[nodiscard]] std::size_t produced() const { return pos_; }

  [[nodiscard]] bool put(std::uint8_t value) {
    if (pos_ >= out_.size()) return false;
    out_[pos_++] = value;
    return true;
  }

  // `length` bytes from `offset` back, with the result of a byte-by-byte copy even when the ranges
  // overlap.
  [[nodiscard]] bool copy(std::uint64_t offset, std::uint64_t length) {
    if (offset == 0 || offset > pos_ || length > out_.size() - pos_) return false;
    std::uint8_t* to = out_.data() + pos_;
    const std::uint8_t* from = to - offset;
    const auto n = static_cast<std::size_t>(length);
    if (offset >= length) {
      std::memcpy(to, from, n);
    } else if (offset >= 16) {
      // Each 16-byte chunk reads bytes written at least one chunk earlier, so chunks never overlap.
      std::size_t i = 0;
      for (; i + 16 <= n; i += 16) std::memcpy(to + i, from + i, 16);
      for (; i < n; ++i) to[i] = from[i];
    } else {
      for (std::size_t i = 0; i < n; ++i) to[i] = from[i];
    }
    pos_ += n;
    return true;
  }

private:
  std::span<std::uint8_t> out_;
  std::size_t pos_ = 0;
};

}  // namespace

std::optional<AplibBlockResult> decode_aplib_block(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  StreamReader reader(in);
  StreamWriter writer(out);
  std::uint8_t first = 0;
  if (!reader.byte(first) || !writer.put(first)) return std::nullopt;

  bool last_was_match = false;
  std::uint64_t previous_offset = 0;  // 0: none yet
  for (;;) {
    unsigned b = 0;
    if (!reader.bit(b)) return std::nullopt;
    if (b == 0) {  // literal
      std::uint8_t value = 0;
      if (!reader.byte(value) || !writer.put(value)) return std::nullopt;
      last_was_match = false;
      continue;
    }
    if (!reader.bit(b)) return std::nullopt;
    if (b == 0) {  // match, or repeat of the previous offset
      std::uint64_t g = 0;
      std::uint64_t length = 0;
      if (!reader.gamma(g)) return std::nullopt;
      if (g == 2 && !last_was_match) {
        if (previous_offset == 0 || !reader.gamma(length) || !writer.copy(previous_offset, length))
          return std::nullopt;
      } else {
        const std::uint64_t bias = last_was_match ? 2 : 3;
        if (g < bias) return std::nullopt;
        const std::uint64_t high = g - bias;
        // An offset beyond what was written fails the copy anyway; refusing it here keeps the
        // multiplication below in range.
        if (high > writer.produced() / 256) return std::nullopt;
        std::uint8_t low = 0;
        if (!reader.byte(low) || !reader.gamma(length)) return std::nullopt;
        const std::uint64_t offset = high * 256 + low;
        if (offset >= 32000) ++length;
        if (offset >= 1280) ++length;
        if (offset < 128) length += 2;
        if (!writer.copy(offset, length)) return std::nullopt;
        previous_offset = offset;
      }
      last_was_match = true;
      continue;
    }
    if (!reader.bit(b)) return std::nullopt;
    if (b == 0) {  // short match or end marker
      std::uint8_t value = 0;
      if (!reader.byte(value)) return std::nullopt;
      const std::uint64_t offset = value >> 1;
      if (offset == 0) break;
      if (!writer.copy(offset, 2 + (value & 1u))) return std::nullopt;
      previous_offset = offset;
      last_was_match = true;
      continue;
    }
    // one byte from up to 15 back, or a zero byte
    std::uint64_t offset = 0;
    for (int i = 0; i < 4; ++i) {
      if (!reader.bit(b)) return std::nullopt;
      offset = (offset << 1) | b;
    }
    const bool ok = offset == 0 ? writer.put(0) : writer.copy(offset, 1);
    if (!ok) return std::nullopt;
    last_was_match = false;
  }
  return AplibBlockResult{reader.position(), writer.produced()};
}

}  // namespace quillmere::app
