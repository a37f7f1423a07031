#pragma once
// The bit reader of the video syntax: most significant bit first over a byte span. Every read loads
// eight bytes from a bounds-checked byte position (one branch per read, never one per bit); bytes past
// the end of the span read as zeros, so a reader never leaves its span. Whether a syntax element ran
// past the end is answered once, by `overran`, when the element that could overrun is done.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace na_mpeg2 {

class BitReader {
public:
  explicit BitReader(std::span<const std::uint8_t> bytes) : data_(bytes.data()), size_(bytes.size()) {}

  // The next `count` bits (0..32) without consuming them.
  [[nodiscard]] std::uint32_t peek(unsigned count) const {
    if (count == 0) return 0;
    return static_cast<std::uint32_t>(window() >> (64 - count));
  }
  // The next `count` bits (0..32), consumed.
  [[nodiscard]] std::uint32_t read(unsigned count) {
    const std::uint32_t value = peek(count);
    bit_position_ += count;
    return value;
  }
  [[nodiscard]] bool read_bit() { return read(1) != 0; }
  // A two's-complement field of `count` bits (1..32).
  [[nodiscard]] std::int32_t read_signed(unsigned count) {
    const std::uint32_t raw = read(count);
    const std::uint32_t sign = 1u << (count - 1);
    return static_cast<std::int32_t>(raw ^ sign) - static_cast<std::int32_t>(sign);
  }
  void skip(unsigned count) { bit_position_ += count; }

  [[nodiscard]] std::size_t bit_position() const { return bit_position_; }
  [[nodiscard]] std::size_t bit_size() const { return size_ * 8; }
  [[nodiscard]] bool overran() const { return bit_position_ > size_ * 8; }
  // Bits left before the end of the span (0 once past it).
  [[nodiscard]] std::size_t bits_left() const { return overran() ? 0 : size_ * 8 - bit_position_; }

  // The 64 bits from the position on, left-aligned; the first 57 are always those of the stream (or
  // zeros past its end), which covers every peek of up to 32 bits and a code with its sign bit.
  [[nodiscard]] std::uint64_t window() const {
    const std::size_t byte = bit_position_ >> 3;
    std::uint64_t value = 0;
    if (byte + 8 <= size_) {
      std::memcpy(&value, data_ + byte, 8);
      value = __builtin_bswap64(value);
    } else if (byte < size_) {
      for (std::size_t i = 0; i < 8; ++i) value = (value << 8) | (byte + i < size_ ? data_[byte + i] : 0u);
    }
    return value << (bit_position_ & 7);
  }

private:

  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t bit_position_ = 0;
};

}  // namespace na_mpeg2
