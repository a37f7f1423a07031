#pragma once
// The version-2 (lossy, DCT) body of "CompressedBG___" files: two 8-bit quantisation tables in the
// scrambled prefix, Huffman-coded DC and AC coefficients of 8x8 blocks in YCbCr (or one grey
// component), one strip per eight pixel rows, and at 32 bits an LZ-coded alpha plane. decode_cbg
// hands version-2 files here after its version and bit-depth gate.
//
// The strip machinery (bit reader, coefficient passes, inverse transform) is shared with TF_Movie
// frames and with the version-2 encoder's self-check. The transform is the IJG floating-point AAN
// arrangement in single precision and must stay bit-exact: this file is built without contraction
// of multiply-adds.
//
// Pure functions over byte buffers; any thread.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/bytes/checked.hpp"
#include "quillmere-image/src/cbg.hpp"
#include "quillmere-image/src/image_error.hpp"

namespace quillmere::image {

// JPEG zig-zag order (ITU-T T.81 Figure A.6): position k of a block stores into natural index
// kCbgZigzag[k].
extern const std::array<std::uint8_t, 64> kCbgZigzag;

// The AAN scale factors of the IJG float inverse transform: a(r) * a(c) rounded to single precision,
// a(0) = 1, a(k) = cos(k pi / 16) * sqrt(2). The decoder's table holds 0x3D9BE50D at index 63, one
// unit in the last place above the rounded product that the encoder's table holds.
[[nodiscard]] const std::array<float, 64>& cbg_idct_scale_factors();
[[nodiscard]] const std::array<float, 64>& cbg_fdct_scale_factors();

// Dequantisation tables: entry 64 t + i = quant[t][i] * F[i] (single precision); table 0 serves Y,
// table 1 Cb and Cr. `quant` holds 128 bytes: luminance then chrominance, natural order.
[[nodiscard]] std::array<float, 128> make_cbg_dequant_tables(std::span<const std::uint8_t, 128> quant);

// What a coefficient symbol says about the value bits after it: a DC symbol is their count, an AC
// symbol holds their count in its high four bits (its low four bits are the zero run before it).
enum class CbgV2Symbols : std::uint8_t { Dc, Ac };

// A Huffman tree with a 10-bit lookup table in front of the node walk; same results and errors as
// decode_cbg_huffman_symbol. Where a code and its value bits both lie within the table's bits, the
// entry also holds the value, so the common coefficient takes one table step.
class CbgV2Tree {
public:
  static constexpr unsigned kLookupBits = 10;
  // One pattern's entry, packed into a word so that a probe is one load: bits 0..15 the
  // sign-extended value, 16..23 the symbol (0..255), 24..27 the code length (0: take the node walk),
  // 28..31 the code and value bits together when both lie within the table's bits (else 0).
  class Entry {
  public:
    Entry() = default;
    Entry(unsigned symbol, unsigned length, unsigned total, std::int32_t value)
        : word_(static_cast<std::uint16_t>(value) | symbol << 16 | length << 24 | total << 28) {}
    [[nodiscard]] std::int32_t value() const { return static_cast<std::int16_t>(word_ & 0xFFFF); }
    [[nodiscard]] unsigned symbol() const { return (word_ >> 16) & 0xFF; }
    [[nodiscard]] unsigned length() const { return (word_ >> 24) & 0xF; }
    [[nodiscard]] unsigned total() const { return word_ >> 28; }

  private:
    std::uint32_t word_ = 0;
  };

  CbgV2Tree() = default;
  CbgV2Tree(std::vector<CbgHuffmanNode> nodes, CbgV2Symbols codes);
  [[nodiscard]] std::span<const CbgHuffmanNode> nodes() const { return nodes_; }
  [[nodiscard]] bool has_table() const { return !lookup_.empty(); }
  // The entry for the next kLookupBits bits, most significant first (requires has_table()).
  [[nodiscard]] Entry entry(std::uint32_t pattern) const { return lookup_[pattern]; }

private:
  friend class CbgStripBits;
  std::vector<CbgHuffmanNode> nodes_;
  std::vector<Entry> lookup_;
};

// MSB-first bits of one strip with an exact count of what is left.
class CbgStripBits {
public:
  explicit CbgStripBits(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  [[nodiscard]] std::uint64_t bits_left() const { return count_ + std::uint64_t{bytes_.size() - pos_} * 8; }
  [[nodiscard]] std::optional<unsigned> take_bit();
  // `n` bits (0..16) most significant first, or "CBG stream exhausted".
  [[nodiscard]] ImageResult<std::uint32_t> read_bits(unsigned n);
  // Drops the unread bits of the current byte.
  void align_to_byte();
  [[nodiscard]] ImageResult<std::uint32_t> decode_symbol(const CbgV2Tree& tree);

  // The fast path of the coefficient passes. refill() loads whole bytes until more than 56 bits are
  // in hand or the data ends; in_hand() is what a following take can rely on.
  void refill() {
    if (count_ > 56) return;
    if (word_ahead()) {
      refill_word();
      return;
    }
    while (count_ <= 56 && pos_ < bytes_.size()) {
      buffer_ |= std::uint64_t{bytes_[pos_++]} << (56 - count_);
      count_ += 8;
    }
  }
  [[nodiscard]] unsigned in_hand() const { return count_; }
  // True while eight bytes are left to load: refill_word() then leaves more than 56 bits in hand, so
  // a table code with its value bits is surely there and the data cannot run out under it.
  [[nodiscard]] bool word_ahead() const { return bytes_.size() - pos_ >= 8; }
  // refill() when word_ahead().
  void refill_word() {
    const std::uint64_t word = std::byteswap(platform::load_le<std::uint64_t>(bytes_.data() + pos_));
    const unsigned taken = (64 - count_) / 8;
    buffer_ |= word >> count_;
    pos_ += taken;
    count_ += 8 * taken;
    buffer_ &= ~std::uint64_t{0} << (64 - count_);  // nothing below the bits in hand
  }
  // The table entry under the next bits (valid for a code only when its length is within in_hand()).
  [[nodiscard]] CbgV2Tree::Entry probe(const CbgV2Tree& tree) const {
    return tree.entry(static_cast<std::uint32_t>(buffer_ >> (64 - CbgV2Tree::kLookupBits)));
  }
  // Drops `n` bits (at most in_hand()).
  void skip(unsigned n) {
    buffer_ <<= n;
    count_ -= n;
  }
  // A symbol the lookup table resolves within the bits in hand, taken; false (nothing taken) when the
  // code needs the node walk or more bits.
  [[nodiscard]] bool take_table_symbol(const CbgV2Tree& tree, std::uint32_t& symbol);
  // `n` (0..16, at most in_hand()) value bits with the JPEG sign extension.
  [[nodiscard]] std::int32_t take_signed(unsigned n) {
    if (n == 0) return 0;
    const auto v = static_cast<std::uint32_t>(buffer_ >> (64 - n));
    buffer_ <<= n;
    count_ -= n;
    if (v >> (n - 1)) return static_cast<std::int32_t>(v);
    return static_cast<std::int32_t>(v) - static_cast<std::int32_t>((1u << n) - 1);
  }

private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
  std::uint64_t buffer_ = 0;  // unread bits at the top, zeros below them
  unsigned count_ = 0;
};

inline bool CbgStripBits::take_table_symbol(const CbgV2Tree& tree, std::uint32_t& symbol) {
  if (tree.lookup_.empty()) return false;
  const CbgV2Tree::Entry entry = probe(tree);
  if (entry.length() == 0 || entry.length() > count_) return false;
  skip(entry.length());
  symbol = entry.symbol();
  return true;
}

// n value bits with the JPEG sign extension: v when its top bit is set, else v - (2^n - 1).
[[nodiscard]] ImageResult<std::int32_t> read_cbg_signed_bits(CbgStripBits& bits, unsigned n);

// The state the strip routines share; TF_Movie fills the same record from its header and frame.
struct CbgV2Decoder {
  CbgV2Tree dc_tree;
  CbgV2Tree ac_tree;
  std::span<const std::uint8_t> body;  // CBG: the file from the first weight byte on
  std::array<float, 128> dequant{};
  std::uint32_t bit_depth = 0;
  std::uint32_t padded_width = 0;  // pw, a multiple of 8
};

// How the AC pass treats damaged data. Lenient (CBG): running out of bits ends the pass and a run
// past position 63 ends the block. Strict (TF_Movie): running out inside a block is "CBG stream
// exhausted" and a run past 63 is "AC run past the end of a block" (wrapped by the caller).
enum class CbgAcRule : std::uint8_t { Lenient, Strict };

// The DC and AC passes of one strip. `count` is the coefficient count read from the strip; the
// passes walk it in full (so the bits consumed are as the format says) but store only the first
// coefficients.size() values, which is all any block conversion reads.
[[nodiscard]] ImageResult<void> decode_cbg_v2_coefficients(const CbgV2Decoder& decoder, CbgStripBits& bits,
                                                           std::uint64_t count, std::span<std::int16_t> coefficients,
                                                           CbgAcRule rule);

// Block workspace: the samples (0..255) of one block column, one plane per component: sample j (row
// j / 8, column j mod 8) of component c at index 64 c + j. Cleared before each block column, so a
// component that is not transformed reads as 0.
using CbgBlockWorkspace = std::array<std::uint8_t, 64 * 3>;

// The float inverse transform of 64 dequantised coefficients (natural order). The results are 8 times
// the level-shifted samples (the format's sample stage divides by 8).
void cbg_idct_8x8_float(const float* coefficients, float* out);
// The format's sample stage: truncate toward zero (saturating, NaN gives 0), shift right by 3, then
// v + 128 for -127..127, 0 below, 255 for 128..255 and 0 from 256 on.
[[nodiscard]] std::uint8_t cbg_idct_sample(float x);

// The sample stage over a whole block: 64 transform results to 64 samples.
void cbg_idct_samples(const float* x, std::uint8_t* samples);

// Dequantises (table 0 for component 0, table 1 otherwise), inverse-transforms and writes 64 samples
// into the component's plane of the workspace. Nothing is written when block_start + 63 is not below
// coefficients.size().
void idct_8x8_block(const CbgV2Decoder& decoder, unsigned component, std::span<const std::int16_t> coefficients,
                    std::size_t block_start, CbgBlockWorkspace& workspace);

// Converts the coefficients of one strip (laid out as decode_cbg_v2_coefficients stores them) into
// `rows` (0..8) rows of `width` RGBA pixels at `pixels`, rows width * 4 bytes apart, alpha 255.
using CbgV2StripConverter = void (*)(const CbgV2Decoder& decoder, std::span<const std::int16_t> coefficients,
                                     bool colour, std::size_t rows, std::size_t width, std::uint8_t* pixels);
// The converters this CPU runs, the portable four-lane one first, then wider ones; all give the same
// bytes. Pictures are decoded with the last.
[[nodiscard]] std::span<const CbgV2StripConverter> cbg_v2_strip_converters();

// Converts one strip into the padded B, G, R, A buffer at byte strip_start (alpha untouched).
void decode_cbg_v2_colour_strip(const CbgV2Decoder& decoder, std::span<const std::int16_t> coefficients,
                                std::size_t strip_start, std::span<std::uint8_t> pixels);
void decode_cbg_v2_grey_strip(const CbgV2Decoder& decoder, std::span<const std::int16_t> coefficients,
                              std::size_t strip_start, std::span<std::uint8_t> pixels);

enum class CbgAlphaOutcome : std::uint8_t { Decoded, NoPlane };

// The alpha section at body[alpha_offset]: u32 flag 1, then LZ data into byte 3 of each padded pixel.
[[nodiscard]] ImageResult<CbgAlphaOutcome> decode_cbg_v2_alpha(const CbgV2Decoder& decoder, std::uint32_t alpha_offset,
                                                               std::span<std::uint8_t> pixels);
// The LZ data alone (what follows the flag), as decode_cbg_v2_alpha reads it.
[[nodiscard]] ImageResult<void> decode_cbg_v2_lz_alpha(CbgCursor& cursor, std::uint32_t padded_width,
                                                       std::span<std::uint8_t> pixels);

// Which strip converter a decode runs: the widest this CPU has (what every picture is decoded with),
// or the portable four-lane one, so that a test can hold whole pictures of the two side by side.
enum class CbgV2Converter : std::uint8_t { Widest, Portable };

// The RGBA picture of a version-2 body; `reader` is positioned at offset 48.
[[nodiscard]] ImageResult<RgbaImage> decode_cbg_v2_body(CbgBodyReader reader, const ImageLimits& limits = {},
                                                        CbgV2Converter converter = CbgV2Converter::Widest);

}  // namespace quillmere::image
