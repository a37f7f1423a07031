#pragma once
// CBG ("CompressedBG"), the engine family's own image format: the header of both magics, the coding
// primitives every CBG body shares (byte, u32 and varint readers, the key-seeded weight prefix, the
// Huffman tree in its two variants, the MSB-first symbol decoder, zero runs and neighbour averaging),
// the version-1 body and the conversion of CBG pixel bytes to RGBA.
//
// CBG pixel layout (rows top to bottom, no padding): 8 bits grey; 16 bits a little-endian RGB565
// word (red in bits 15..11); 24 bits blue, green, red; 32 bits blue, green, red, alpha.
//
// Everything here is a pure function over byte buffers and may run on any thread.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "quillmere-image/src/image_error.hpp"

namespace quillmere::image {

inline constexpr std::string_view kCbgMagic = "CompressedBG___";             // 15 bytes compared
inline constexpr std::string_view kCbgMtMagic{"CompressedBG_MT\0", 16};     // all 16 bytes compared
inline constexpr std::size_t kCbgHeaderSize = 48;

// True when the bytes start with the 15-byte "CompressedBG___" magic.
[[nodiscard]] bool has_cbg_magic(std::span<const std::uint8_t> bytes);
// True when the bytes start with the 16-byte "CompressedBG_MT" magic (NUL included).
[[nodiscard]] bool has_cbg_mt_magic(std::span<const std::uint8_t> bytes);

struct CbgHeader {
  std::optional<std::uint32_t> version;  // 3 for "CompressedBG_MT"
  std::optional<std::uint32_t> symbol_count;
  std::optional<std::uint32_t> key;
  std::optional<std::uint32_t> encoded_length;
  std::optional<std::uint8_t> checksum_sum;
  std::optional<std::uint8_t> checksum_xor;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t bits_per_pixel = 0;
  std::array<std::uint8_t, 8> extra{};  // bytes 0x18..0x1F: format hint, embedded-point flag, spare
};

[[nodiscard]] ImageResult<CbgHeader> parse_cbg_header(std::span<const std::uint8_t> bytes);

// A forward-only position over a byte span.
struct CbgCursor {
  std::span<const std::uint8_t> bytes;
  std::size_t pos = 0;

  [[nodiscard]] std::size_t remaining() const { return pos <= bytes.size() ? bytes.size() - pos : 0; }
};

// The next `count` bytes (a view into the cursor's buffer), or "CBG stream exhausted".
[[nodiscard]] ImageResult<std::span<const std::uint8_t>> read_cbg_bytes(CbgCursor& cursor, std::uint64_t count);
[[nodiscard]] ImageResult<std::uint32_t> read_cbg_u32(CbgCursor& cursor);
// Unsigned LEB128 of at most five bytes; bits of the fifth byte above bit 3 are dropped.
[[nodiscard]] ImageResult<std::uint32_t> read_cbg_varint(CbgCursor& cursor);
// `count` varints. The list is sized by what the cursor can still hold (one byte per value at least),
// so a hostile count cannot allocate beyond the data.
[[nodiscard]] ImageResult<std::vector<std::uint32_t>> read_cbg_varints(CbgCursor& cursor, std::size_t count);

// The header fields of a "CompressedBG___" file and a cursor over the whole file at offset 48.
struct CbgBodyReader {
  CbgCursor cursor;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t bits_per_pixel = 0;
  std::uint32_t version = 0;
  std::uint32_t symbol_count = 0;
  std::uint32_t encoded_length = 0;
  std::uint8_t checksum_sum = 0;
  std::uint8_t checksum_xor = 0;
  std::uint32_t key = 0;
};

[[nodiscard]] ImageResult<CbgBodyReader> open_cbg_body(std::span<const std::uint8_t> bytes);

// Reads the key-scrambled prefix (encoded-length bytes) at the reader's position, unscrambles it with
// the shared ScrambleGenerator and checks it against the header's sum and xor.
[[nodiscard]] ImageResult<std::vector<std::uint8_t>> unscramble_cbg_weights(CbgBodyReader& reader);

// MSB-first bits over a cursor, one byte in hand.
class CbgBitReader {
public:
  explicit CbgBitReader(CbgCursor cursor) : cursor_(cursor) {}

  // The next bit, or nothing when no byte is left.
  [[nodiscard]] std::optional<unsigned> take_bit() {
    if (bits_left_ == 0) {
      if (cursor_.pos >= cursor_.bytes.size()) return std::nullopt;
      accumulator_ = (accumulator_ << 8) | cursor_.bytes[cursor_.pos++];
      bits_left_ = 8;
    }
    --bits_left_;
    return (accumulator_ >> bits_left_) & 1u;
  }

  // Drops the unread bits of the current byte.
  void align_to_byte() { bits_left_ = 0; }
  [[nodiscard]] const CbgCursor& cursor() const { return cursor_; }
  [[nodiscard]] unsigned bits_left_in_byte() const { return bits_left_; }

private:
  CbgCursor cursor_;
  std::uint32_t accumulator_ = 0;
  unsigned bits_left_ = 0;
};

inline constexpr std::uint32_t kCbgNoNode = 0xFFFFFFFF;

struct CbgHuffmanNode {
  std::array<std::uint32_t, 2> child{kCbgNoNode, kCbgNoNode};
  std::uint32_t weight = 0;
  bool valid = false;
  bool internal = false;
};

enum class CbgTreeVariant : std::uint8_t {
  Version1 = 0,  // version-1 bodies and CompressedBG_MT strips: the lightest valid node, lowest index on ties
  Version2 = 1,  // version-2 bodies and TF_Movie frames: see pick_node in cbg.cpp
};

// Leaves first (index = symbol), then internal nodes in order of creation; the last node is the root.
// Hostile weights whose wrapping sums never reach the total are refused once the list would pass
// 2n - 1 nodes (n + 1 for a single leaf), so the builder always ends.
[[nodiscard]] ImageResult<std::vector<CbgHuffmanNode>> build_cbg_huffman_tree(std::span<const std::uint32_t> weights,
                                                                              CbgTreeVariant variant);

// Walks from the root taking one bit per internal node; the leaf's index is the symbol.
[[nodiscard]] ImageResult<std::uint32_t> decode_cbg_huffman_symbol(std::span<const CbgHuffmanNode> nodes,
                                                                   CbgBitReader& bits);

// The same walk for any bit reader with take_bit() (the strip images read their bits LSB first).
template <typename BitReader>
[[nodiscard]] inline ImageResult<std::uint32_t> walk_cbg_huffman_tree(std::span<const CbgHuffmanNode> nodes,
                                                                      BitReader& bits) {
  std::size_t index = nodes.empty() ? 0 : nodes.size() - 1;
  while (index < nodes.size()) {
    const CbgHuffmanNode& node = nodes[index];
    if (!node.internal) return static_cast<std::uint32_t>(index);
    auto bit = bits.take_bit();
    if (!bit) [[unlikely]]
      return invalid("CBG stream exhausted");
    index = node.child[*bit];
  }
  return invalid("CBG Huffman node out of range");
}

enum class CbgBitOrder : std::uint8_t {
  MsbFirst,  // version-1 bodies: the most significant bit of each byte first
  LsbFirst,  // CompressedBG_MT strips: the least significant bit first
};

// Decodes `count` symbols (leaf indices below 256) from `bits` into bytes: the same result and the
// same errors as `count` calls of decode_cbg_huffman_symbol, but short codes are taken several to a
// table lookup. The buffer grows with what is decoded, so a symbol count that the bits cannot hold
// (every symbol takes at least one bit) allocates nothing beyond them.
[[nodiscard]] ImageResult<std::vector<std::uint8_t>> decode_cbg_symbol_stream(std::span<const CbgHuffmanNode> nodes,
                                                                            std::span<const std::uint8_t> bits,
                                                                            std::uint64_t count, CbgBitOrder order);

// Alternating copy and zero runs (copy first), lengths as unbounded LEB128, into a zero-filled
// `output`. Damaged run data stops the expansion silently; the rest of `output` stays zero. (A short
// copy run is stored as 16 bytes whose tail is zero, so the expansion may rewrite zeros beyond the
// point where it stops.)
void expand_cbg_zero_runs(std::span<const std::uint8_t> runs, std::span<std::uint8_t> output);

// The same expansion fed in pieces: after pieces that add up to `total_input` bytes the output is what
// expand_cbg_zero_runs makes of them in one go.
class CbgZeroRunExpander {
public:
  CbgZeroRunExpander(std::span<std::uint8_t> output, std::uint64_t total_input);
  void feed(std::span<const std::uint8_t> runs);

private:
  // Runs with a one-byte length of at most 16, from input position `in`, while a length and 16 bytes
  // after it are in `runs` and 16 output bytes are left; returns the position of the first run not
  // taken.
  std::size_t expand_short_runs(std::span<const std::uint8_t> runs, std::size_t in);

  std::span<std::uint8_t> output_;
  std::size_t out_ = 0;
  std::uint64_t input_left_;   // run-coded bytes not yet seen
  std::uint64_t length_ = 0;   // the run length being read
  unsigned shift_ = 0;
  std::uint64_t copy_left_ = 0;  // literals of the current copy run still to come
  bool copy_ = true;             // the next run is a copy run
  bool stopped_ = false;
};

// decode_cbg_symbol_stream and expand_cbg_zero_runs into a zero-filled `output` in one pass, without a
// buffer of `count` symbols: the same output and the same errors.
[[nodiscard]] ImageResult<void> decode_cbg_symbols_to_pixels(std::span<const CbgHuffmanNode> nodes,
                                                             std::span<const std::uint8_t> bits, std::uint64_t count,
                                                             CbgBitOrder order, std::span<std::uint8_t> output);

// Undoes the neighbour predictor in place: left on the first row, above in the first column,
// floor((left + above) / 2) elsewhere, all modulo 256. `stride` is the distance between rows in bytes.
void average_cbg_pixels(std::span<std::uint8_t> pixels, std::uint32_t width, std::uint32_t height, std::size_t stride,
                        std::uint32_t bytes_per_pixel);

// The version-1 body: width * height * (bits per pixel / 8) pixel bytes in CBG layout.
[[nodiscard]] ImageResult<std::vector<std::uint8_t>> decode_cbg_v1_body(CbgBodyReader reader,
                                                                       const ImageLimits& limits = {});

// Converts CBG pixel bytes to RGBA. Pixels the input does not cover stay 0, 0, 0, 0.
[[nodiscard]] ImageResult<RgbaImage> cbg_pixels_to_rgba(std::uint32_t width, std::uint32_t height,
                                                        std::uint32_t bits_per_pixel,
                                                        std::span<const std::uint8_t> pixels,
                                                        const ImageLimits& limits = {});

// The same conversion taking the pixel buffer: at 32 bits, when it holds exactly width * height
// pixels, its bytes are reordered in place and become the picture's, with no second buffer.
[[nodiscard]] ImageResult<RgbaImage> cbg_pixels_to_rgba(std::uint32_t width, std::uint32_t height,
                                                        std::uint32_t bits_per_pixel, std::vector<std::uint8_t>&& pixels,
                                                        const ImageLimits& limits = {});

// One RGB565 field scaled to 8 bits by truncation (31 -> 255, 16 -> 131), as the engine does.
[[nodiscard]] constexpr std::uint8_t scale_rgb565_field(std::uint32_t value, std::uint32_t max) {
  return static_cast<std::uint8_t>(value * 255 / max);
}

}  // namespace quillmere::image
