#pragma once
// The two checks every parser makes before it trusts a number read from its input: a size check (caps
// plus overflow-free arithmetic) and a range check (subtraction first, so it cannot overflow).
// Header-driven allocations go through these; nothing is sized by a field that was not checked.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <type_traits>

namespace quillmere::platform {

// True when [offset, offset + length) lies inside a buffer of `total` bytes.
[[nodiscard]] constexpr bool range_fits(std::uint64_t offset, std::uint64_t length, std::uint64_t total) {
  return offset <= total && length <= total - offset;
}

[[nodiscard]] constexpr std::optional<std::uint64_t> checked_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

[[nodiscard]] constexpr std::optional<std::uint64_t> checked_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}

// a * b * ... when the product exists and is at most `cap`.
template <typename... T>
[[nodiscard]] constexpr std::optional<std::uint64_t> checked_product_within(std::uint64_t cap, T... factors) {
  std::uint64_t r = 1;
  for (std::uint64_t f : {static_cast<std::uint64_t>(factors)...}) {
    auto m = checked_mul(r, f);
    if (!m || *m > cap) return std::nullopt;
    r = *m;
  }
  return r;
}

// Little-endian loads from a span whose length the caller has already checked.
template <typename T>
  requires std::is_integral_v<T>
[[nodiscard]] inline T load_le(const std::uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}

template <typename T>
  requires std::is_integral_v<T>
inline void store_le(std::uint8_t* p, T v) {
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  std::memcpy(p, &v, sizeof(T));
}

// A forward reader over a byte span that never reads past its end: every read answers nothing when
// the bytes are not there, and the caller turns that into its own error message.
class ByteReader {
public:
  explicit ByteReader(std::span<const std::uint8_t> data, std::size_t pos = 0) : data_(data), pos_(pos) {}

  [[nodiscard]] std::size_t position() const { return pos_; }
  [[nodiscard]] std::size_t size() const { return data_.size(); }
  [[nodiscard]] std::size_t remaining() const { return pos_ <= data_.size() ? data_.size() - pos_ : 0; }
  [[nodiscard]] bool at_end() const { return remaining() == 0; }

  template <typename T>
    requires std::is_integral_v<T>
  [[nodiscard]] std::optional<T> read_le() {
    if (remaining() < sizeof(T)) return std::nullopt;
    T v = load_le<T>(data_.data() + pos_);
    pos_ += sizeof(T);
    return v;
  }

  [[nodiscard]] std::optional<std::uint8_t> read_u8() { return read_le<std::uint8_t>(); }
  [[nodiscard]] std::optional<std::uint16_t> read_u16() { return read_le<std::uint16_t>(); }
  [[nodiscard]] std::optional<std::uint32_t> read_u32() { return read_le<std::uint32_t>(); }
  [[nodiscard]] std::optional<std::uint64_t> read_u64() { return read_le<std::uint64_t>(); }

  [[nodiscard]] std::optional<std::span<const std::uint8_t>> read_bytes(std::uint64_t length) {
    if (length > remaining()) return std::nullopt;
    auto s = data_.subspan(pos_, static_cast<std::size_t>(length));
    pos_ += static_cast<std::size_t>(length);
    return s;
  }

  [[nodiscard]] bool skip(std::uint64_t length) {
    if (length > remaining()) return false;
    pos_ += static_cast<std::size_t>(length);
    return true;
  }

  [[nodiscard]] bool seek(std::uint64_t position) {
    if (position > data_.size()) return false;
    pos_ = static_cast<std::size_t>(position);
    return true;
  }

private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_;
};

}  // namespace quillmere::platform
