#pragma once
// DSC FORMAT 1.00: the engine family's compressed payload. A 32-byte header (magic, mask key, decoded
// size, symbol count), 512 masked code lengths, then a bit stream of canonical Huffman codes over 512
// symbols: 0..255 are literal bytes, 256..511 copies of 2..257 bytes, each copy followed by a 12-bit
// distance (2..4097 bytes back).
//
// Everything here is a pure function over byte buffers; safe from any thread.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "quillmere-archive/src/archive_error.hpp"

namespace quillmere::archive {

inline constexpr std::string_view kDscMagic = "DSC FORMAT 1.00";  // the first 15 bytes; byte 15 is not checked
inline constexpr std::size_t kDscHeaderSize = 32;
inline constexpr std::size_t kDscSymbolCount = 512;
inline constexpr std::size_t kDscBitStreamOffset = kDscHeaderSize + kDscSymbolCount;  // 544, the smallest payload
// No payload decodes to more than this, whatever the caller's budget (512 MiB).
inline constexpr std::uint64_t kDscMaxDecodedBytes = 0x20000000;
// How many leading bytes of an entry the header check needs.
inline constexpr std::size_t kDscPrefixBytes = 32;

// True when `bytes` start with the DSC magic (at least 15 bytes).
[[nodiscard]] bool has_dsc_magic(std::span<const std::uint8_t> bytes);

// The decoded size an entry will have: the DSC header's decoded size (budgeted against
// min(limit, kDscMaxDecodedBytes)) when `prefix` starts a DSC payload, else `entry_size` (budgeted against
// `declared_decoded_limit`). `prefix` is the first min(32, entry_size) bytes of the entry.
[[nodiscard]] ArchiveResult<std::uint64_t> check_dsc_header(std::span<const std::uint8_t> prefix,
                                                            std::uint64_t entry_size,
                                                            std::uint64_t declared_decoded_limit);

// Decodes one payload into a new buffer of exactly its decoded size. Uses limits.packed_bytes and
// limits.declared_decoded_bytes only.
[[nodiscard]] ArchiveResult<std::vector<std::uint8_t>> decode_dsc(std::span<const std::uint8_t> payload,
                                                                  const ArchiveLimits& limits);

// As decode_dsc, but a payload whose symbols do not unpack to exactly its declared size (symbols left
// over when the output is full, or the output not full when they end) is an error.
[[nodiscard]] ArchiveResult<std::vector<std::uint8_t>> decode_dsc_exact(std::span<const std::uint8_t> payload,
                                                                        const ArchiveLimits& limits);

// The entry points for bytes that may or may not be a DSC payload: a payload is decoded (its errors
// wrapped as "DSC decode failed for {name}: {error}"), anything else comes back as it is.
// unpack_entry_bytes takes the buffer over and returns that very buffer when it is not a payload.
[[nodiscard]] ArchiveResult<std::vector<std::uint8_t>> unpack_entry_bytes(std::string_view name,
                                                                          std::vector<std::uint8_t>&& bytes,
                                                                          const ArchiveLimits& limits);
[[nodiscard]] ArchiveResult<std::vector<std::uint8_t>> unpack_payload_with_limits(std::string_view name,
                                                                                  std::span<const std::uint8_t> bytes,
                                                                                  const ArchiveLimits& limits);
// The same under kDefaultArchiveLimits.
[[nodiscard]] ArchiveResult<std::vector<std::uint8_t>> unpack_dsc(std::span<const std::uint8_t> payload);
[[nodiscard]] ArchiveResult<std::vector<std::uint8_t>> unpack_payload(std::string_view name,
                                                                      std::span<const std::uint8_t> bytes);

// The payload's bit stream: bits are taken from each byte from the most significant down, one stream
// for codes and distance fields alike.
class DscBitReader {
public:
  explicit DscBitReader(std::span<const std::uint8_t> bits) : data_(bits) {}

  // One bit, or "DSC bitstream exhausted".
  ArchiveResult<unsigned> read_bit() {
    if (count_ == 0 && !refill()) return std::unexpected(exhausted());
    const unsigned bit = static_cast<unsigned>(acc_ >> 63);
    acc_ <<= 1;
    --count_;
    return bit;
  }

  // Bits buffered and ready for peek(); tops up from the stream first.
  unsigned available() {
    if (count_ <= 56) refill();
    return count_;
  }
  // The next n bits (1..32, n <= available()) as a number, first bit most significant; nothing consumed.
  [[nodiscard]] std::uint32_t peek(unsigned n) const { return static_cast<std::uint32_t>(acc_ >> (64 - n)); }
  void consume(unsigned n) {
    acc_ <<= n;
    count_ -= n;
  }

  // The fast path's refill: while eight bytes are left to read, one load tops the buffer up to at
  // least 56 bits. The bits it leaves below the count are the stream's next bits, which a later load
  // puts in the same places again, so they need no clearing.
  [[nodiscard]] bool word_ahead() const { return data_.size() - pos_ >= 8; }
  void refill_word() {
    std::uint64_t word;
    std::memcpy(&word, data_.data() + pos_, sizeof word);
    if constexpr (std::endian::native == std::endian::little) word = std::byteswap(word);
    acc_ |= word >> count_;
    pos_ += (63 - count_) >> 3;
    count_ |= 56;
  }

  static ArchiveError exhausted() { return ArchiveError::parse("DSC bitstream exhausted"); }

private:
  // Moves whole bytes into the accumulator while they fit; false when nothing could be added.
  bool refill() {
    bool added = false;
    while (count_ <= 56 && pos_ < data_.size()) {
      acc_ |= static_cast<std::uint64_t>(data_[pos_++]) << (56 - count_);
      count_ += 8;
      added = true;
    }
    return added;
  }

  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
  std::uint64_t acc_ = 0;  // unread bits, left-aligned
  unsigned count_ = 0;     // number of unread bits in acc_
};

// The 12-bit distance field of a copy, first bit most significant.
[[nodiscard]] ArchiveResult<std::uint32_t> read_dsc_offset_bits(DscBitReader& reader);

}  // namespace quillmere::archive
