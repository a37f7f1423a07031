#pragma once
// The CBG version-1 encoder: a lossless "CompressedBG___" file from pixel bytes in CBG layout. Each
// step inverts a decoding step of cbg.hpp, and the Huffman tree is the one build_cbg_huffman_tree
// (version-1 variant) rebuilds from the written weights.
//
// The coding steps are exposed for other writers of the same coding (strip images in tests).

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "quillmere-image/src/cbg.hpp"
#include "quillmere-image/src/image_error.hpp"

namespace quillmere::image {

// The 16-byte image record stored at 0x10: u16 width, u16 height, u16 bits per pixel, u16 0,
// u16 bitmap format hint, u16 embedded-point flag, u32 spare. The encoder reads only the first three.
struct CbgImageRecord {
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::uint16_t bits_per_pixel = 0;
  std::uint16_t format_hint = 0;
  std::uint16_t embedded_point = 0;
  std::uint32_t spare = 0;

  [[nodiscard]] std::array<std::uint8_t, 16> bytes() const;
};

// The 48-byte "CompressedBG___" header (magic with its NUL, the record, the symbol count, the key,
// the prefix length, the prefix's sum and xor, the version) followed by the prefix scrambled with the
// key-seeded generator.
[[nodiscard]] std::vector<std::uint8_t> write_cbg_header_and_prefix(const CbgImageRecord& record,
                                                                    std::uint32_t symbol_count, std::uint32_t key,
                                                                    std::uint16_t version,
                                                                    std::span<const std::uint8_t> prefix);

// Writes a version-1 file. `pixels` must hold at least width * height * bits / 8 bytes (bytes past
// that are ignored); depths other than 8, 16, 24 and 32 are refused.
[[nodiscard]] ImageResult<std::vector<std::uint8_t>> encode_cbg_v1(const CbgImageRecord& record,
                                                                 std::span<const std::uint8_t> pixels,
                                                                 std::uint32_t key);

// Neighbour-prediction residuals (the inverse of average_cbg_pixels) of `rows` rows of `width`
// pixels, `stride` bytes apart.
[[nodiscard]] std::vector<std::uint8_t> cbg_residuals(std::span<const std::uint8_t> pixels, std::uint32_t width,
                                                      std::uint32_t rows, std::size_t stride,
                                                      std::uint32_t bytes_per_pixel);

// Zero-run coding (the inverse of expand_cbg_zero_runs).
[[nodiscard]] std::vector<std::uint8_t> encode_cbg_zero_runs(std::span<const std::uint8_t> residuals);

void append_cbg_varint(std::vector<std::uint8_t>& out, std::uint64_t value);

// One Huffman code: `length` bits, root first, in the low bits of `bits` (most significant first).
struct CbgCode {
  std::uint64_t bits = 0;
  std::uint32_t length = 0;
};

// The code of every leaf of a tree made by build_cbg_huffman_tree: child 0 adds a 0 bit, child 1 a 1
// bit, root first. A leaf the tree does not reach has no code (length 0); a root with one child
// gives its symbol the one-bit code 0.
[[nodiscard]] ImageResult<std::vector<CbgCode>> cbg_tree_codes(std::span<const CbgHuffmanNode> tree,
                                                               std::size_t leaves);

// MSB-first packing into a byte list; finish() pads the last byte with 0 bits.
class CbgMsbBitWriter {
public:
  explicit CbgMsbBitWriter(std::vector<std::uint8_t>& out) : out_(out) {}

  void put(const CbgCode& code) { put_bits(code.bits, code.length); }
  // The low `length` bits of `bits`, most significant first.
  void put_bits(std::uint64_t bits, std::uint32_t length) {
    for (std::uint32_t i = length; i-- > 0;) {
      current_ = static_cast<std::uint8_t>((current_ << 1) | ((bits >> i) & 1));
      if (++filled_ == 8) {
        out_.push_back(current_);
        current_ = 0;
        filled_ = 0;
      }
    }
  }
  void finish() {
    if (filled_ != 0) out_.push_back(static_cast<std::uint8_t>(current_ << (8 - filled_)));
    filled_ = 0;
    current_ = 0;
  }

private:
  std::vector<std::uint8_t>& out_;
  std::uint8_t current_ = 0;
  unsigned filled_ = 0;
};

// Byte counts of a stream, and the codes of the version-1 tree built from them. A symbol that
// does not occur has no code (length 0).
[[nodiscard]] std::array<std::uint32_t, 256> cbg_symbol_counts(std::span<const std::uint8_t> stream);
[[nodiscard]] ImageResult<std::array<CbgCode, 256>> cbg_huffman_codes(const std::array<std::uint32_t, 256>& counts);

}  // namespace quillmere::image
