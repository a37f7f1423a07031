#include "quillmere-image/src/cbg_v2.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>

#include "platform/bytes/checked.hpp"
#include "platform/error.hpp"
#include "quillmere-image/src/cbg_v2_lanes.hpp"
#include "quillmere-image/src/cbg_v2_wide.hpp"

namespace quillmere::image {

const std::array<std::uint8_t, 64> kCbgZigzag = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63,
};

namespace {

std::array<float, 64> aan_products() {
  std::array<double, 8> a{};
  a[0] = 1.0;
  for (int k = 1; k < 8; ++k) a[k] = std::cos(k * std::numbers::pi / 16.0) * std::numbers::sqrt2;
  std::array<float, 64> f{};
  for (int i = 0; i < 64; ++i) f[i] = static_cast<float>(a[i / 8] * a[i % 8]);
  return f;
}

}  // namespace

const std::array<float, 64>& cbg_fdct_scale_factors() {
  static const std::array<float, 64> table = aan_products();
  return table;
}

const std::array<float, 64>& cbg_idct_scale_factors() {
  static const std::array<float, 64> table = [] {
    std::array<float, 64> f = aan_products();
    // The decoder's last factor sits one unit in the last place above the rounded product.
    const std::uint32_t bits = 0x3D9BE50D;
    std::memcpy(&f[63], &bits, sizeof bits);
    return f;
  }();
  return table;
}

std::array<float, 128> make_cbg_dequant_tables(std::span<const std::uint8_t, 128> quant) {
  const std::array<float, 64>& f = cbg_idct_scale_factors();
  std::array<float, 128> out{};
  for (std::size_t i = 0; i < 128; ++i) out[i] = static_cast<float>(quant[i]) * f[i % 64];
  return out;
}

// --- Huffman lookup and strip bits -------------------------------------------------------------

CbgV2Tree::CbgV2Tree(std::vector<CbgHuffmanNode> nodes, CbgV2Symbols codes) : nodes_(std::move(nodes)) {
  lookup_.assign(std::size_t{1} << kLookupBits, Entry{});
  if (nodes_.empty()) return;
  const std::size_t root = nodes_.size() - 1;
  for (std::uint32_t pattern = 0; pattern < lookup_.size(); ++pattern) {
    std::size_t index = root;
    unsigned taken = 0;
    while (index < nodes_.size() && nodes_[index].internal && taken < kLookupBits) {
      index = nodes_[index].child[(pattern >> (kLookupBits - 1 - taken)) & 1];
      ++taken;
    }
    // Only leaves reached through at least one bit go in the table; everything else (errors, deep
    // codes) takes the node walk, which reports exactly what the format says.
    if (index >= nodes_.size() || nodes_[index].internal || taken == 0 || index > 0xFF) continue;
    const auto symbol = static_cast<unsigned>(index);
    const unsigned n = codes == CbgV2Symbols::Dc ? symbol : symbol >> 4;
    if (taken + n > kLookupBits) {
      lookup_[pattern] = Entry(symbol, taken, 0, 0);
      continue;
    }
    const std::uint32_t v = n == 0 ? 0 : (pattern >> (kLookupBits - taken - n)) & ((1u << n) - 1);
    const std::int32_t value =
        n == 0 || v >> (n - 1) ? static_cast<std::int32_t>(v) : static_cast<std::int32_t>(v) - static_cast<std::int32_t>((1u << n) - 1);
    lookup_[pattern] = Entry(symbol, taken, taken + n, value);
  }
}

std::optional<unsigned> CbgStripBits::take_bit() {
  if (count_ == 0) refill();
  if (count_ == 0) return std::nullopt;
  const auto bit = static_cast<unsigned>(buffer_ >> 63);
  buffer_ <<= 1;
  --count_;
  return bit;
}

ImageResult<std::uint32_t> CbgStripBits::read_bits(unsigned n) {
  if (n == 0) return 0u;
  refill();
  if (count_ < n) return invalid("CBG stream exhausted");
  const auto value = static_cast<std::uint32_t>(buffer_ >> (64 - n));
  buffer_ <<= n;
  count_ -= n;
  return value;
}

void CbgStripBits::align_to_byte() {
  // Whole bytes are loaded, so the unread bits of the current byte are the count modulo 8.
  const unsigned drop = count_ % 8;
  buffer_ <<= drop;
  count_ -= drop;
}

ImageResult<std::uint32_t> CbgStripBits::decode_symbol(const CbgV2Tree& tree) {
  refill();
  std::uint32_t symbol = 0;
  if (take_table_symbol(tree, symbol)) [[likely]]
    return symbol;
  return walk_cbg_huffman_tree(tree.nodes(), *this);
}

ImageResult<std::int32_t> read_cbg_signed_bits(CbgStripBits& bits, unsigned n) {
  if (n == 0) return 0;
  bits.refill();
  if (bits.in_hand() < n) return invalid("CBG stream exhausted");
  return bits.take_signed(n);
}

// --- Coefficient passes ------------------------------------------------------------------------

namespace {

// One symbol, from the table when it resolves the code within the bits in hand (the common case),
// else through the node walk with its errors.
inline ImageResult<std::uint32_t> next_symbol(CbgStripBits& bits, const CbgV2Tree& tree) {
  bits.refill();
  std::uint32_t symbol = 0;
  if (bits.take_table_symbol(tree, symbol)) [[likely]]
    return symbol;
  return bits.decode_symbol(tree);
}

// n value bits; only the end of the data can make this fail.
inline ImageResult<std::int32_t> next_value(CbgStripBits& bits, unsigned n) {
  if (n <= bits.in_hand()) [[likely]]
    return bits.take_signed(n);
  return read_cbg_signed_bits(bits, n);
}

}  // namespace

namespace {

// What one AC symbol did to its block.
enum class AcStep : std::uint8_t { Next, EndBlock };

// One AC symbol and its value, each read with every check: the bits may run out, the code may need
// the node walk. `p` is the position in the block.
ImageResult<AcStep> careful_ac_step(const CbgV2Decoder& decoder, CbgStripBits& bits, std::uint64_t base,
                                    std::span<std::int16_t> coefficients, CbgAcRule rule, unsigned& p) {
  if (rule == CbgAcRule::Lenient && bits.bits_left() == 0) return AcStep::EndBlock;
  const std::uint32_t s = QM_TRY(next_symbol(bits, decoder.ac_tree));
  if (s == 0x0F) {
    p += 16;
    return AcStep::Next;
  }
  if (s == 0) return AcStep::EndBlock;
  const unsigned run = s & 15;
  const unsigned n = s >> 4;
  if (p + run > 63) {
    if (rule == CbgAcRule::Strict) return invalid("TF_Movie: AC run past the end of a block");
    return AcStep::EndBlock;
  }
  const std::int32_t value = QM_TRY(next_value(bits, n));
  const std::uint64_t index = base + kCbgZigzag[p + run];
  if (index < coefficients.size()) coefficients[index] = static_cast<std::int16_t>(value);
  p += run + 1;
  return AcStep::Next;
}

// The careful steps run on a copy of the bit state, so the hot state's address never leaves the
// coefficient loop and the compiler can keep it in registers.
template <typename Step>
[[gnu::always_inline]] inline auto on_copy(CbgStripBits& hot, Step step) {
  CbgStripBits cold = hot;
  auto result = step(cold);
  hot = cold;
  return result;
}

// The most one table step takes: a code of up to kLookupBits bits and up to 16 value bits. With this
// many bits in hand a step needs no refill first.
constexpr unsigned kFastStepBits = CbgV2Tree::kLookupBits + 16;

// The two passes with the bit state in `bits` (a local of the caller). While eight bytes are left to
// load, a refill leaves more than 56 bits in hand, and an AC step refills only below kFastStepBits: a
// code the table resolves, with its value bits, is then surely there and the data cannot end under
// it, so those symbols skip every check the careful steps make. Everything else (long codes, the last
// bytes of the strip) takes the careful steps, which give the same results and errors. Inlined into
// its caller, whose local copy of the bit state then needs no memory home.

template <CbgAcRule Rule>
[[gnu::always_inline]] inline ImageResult<void> decode_passes(const CbgV2Decoder& decoder, CbgStripBits& bits, std::uint64_t count,
                                std::span<std::int16_t> coefficients) {
  const CbgV2Tree& dc = decoder.dc_tree;
  const CbgV2Tree& ac = decoder.ac_tree;
  const bool tables = dc.has_table() && ac.has_table();

  // DC: one predictor through every block of the strip (Y, Cb and Cr alike), reset per strip.
  std::uint32_t predictor = 0;
  for (std::uint64_t k = 0; k < count && bits.bits_left() > 0; k += 64) {
    std::int32_t value = 0;
    CbgV2Tree::Entry entry;  // stays empty when the careful step must run
    if (tables && bits.word_ahead()) {
      bits.refill_word();
      entry = bits.probe(dc);
    }
    if (entry.total() != 0) [[likely]] {
      bits.skip(entry.total());
      value = entry.value();
    } else if (entry.length() != 0 && entry.symbol() <= 16) {
      bits.skip(entry.length());
      value = bits.take_signed(entry.symbol());  // more than 56 - 10 bits are in hand
    } else {
      value = QM_TRY(on_copy(bits, [&](CbgStripBits& b) -> ImageResult<std::int32_t> {
        const std::uint32_t n = QM_TRY(next_symbol(b, dc));
        return next_value(b, n);
      }));
    }
    predictor += static_cast<std::uint32_t>(value);
    if (k < coefficients.size()) coefficients[k] = static_cast<std::int16_t>(predictor & 0xFFFF);
  }
  bits.align_to_byte();

  for (std::uint64_t base = 0; base < count && bits.bits_left() > 0; base += 64) {
    unsigned p = 1;
    const bool whole_block = base + 64 <= coefficients.size();
    while (p < 64) {
      if (tables && bits.word_ahead()) {
        if (bits.in_hand() < kFastStepBits) bits.refill_word();
        const CbgV2Tree::Entry entry = bits.probe(ac);
        if (entry.length() != 0) [[likely]] {
          const unsigned s = entry.symbol();
          const unsigned run = s & 15;
          if (s == 0 || s == 0x0F || p + run > 63) [[unlikely]] {
            bits.skip(entry.length());
            if (s == 0x0F) {
              p += 16;
              continue;
            }
            if (s != 0 && Rule == CbgAcRule::Strict) return invalid("TF_Movie: AC run past the end of a block");
            break;
          }
          std::int32_t value = entry.value();
          if (entry.total() != 0) [[likely]] {
            bits.skip(entry.total());
          } else {
            bits.skip(entry.length());
            value = bits.take_signed(s >> 4);  // at most 15 bits, and kFastStepBits - 10 are in hand
          }
          const std::uint64_t index = base + kCbgZigzag[p + run];
          if (whole_block || index < coefficients.size()) coefficients[index] = static_cast<std::int16_t>(value);
          p += run + 1;
          continue;
        }
      }
      const AcStep step = QM_TRY(on_copy(
          bits, [&](CbgStripBits& b) { return careful_ac_step(decoder, b, base, coefficients, Rule, p); }));
      if (step == AcStep::EndBlock) break;
    }
  }
  return {};
}

}  // namespace

ImageResult<void> decode_cbg_v2_coefficients(const CbgV2Decoder& decoder, CbgStripBits& bits, std::uint64_t count,
                                             std::span<std::int16_t> coefficients, CbgAcRule rule) {
  CbgStripBits hot = bits;
  auto result = rule == CbgAcRule::Lenient ? decode_passes<CbgAcRule::Lenient>(decoder, hot, count, coefficients)
                                           : decode_passes<CbgAcRule::Strict>(decoder, hot, count, coefficients);
  bits = hot;
  return result;
}

// --- Inverse transform -------------------------------------------------------------------------

namespace {

// Four independent lanes of single-precision values (one SSE register, one NEON register).
// Element-wise IEEE arithmetic, so a pass over four lanes gives exactly what four scalar passes give.
using Lanes = float __attribute__((vector_size(16)));
using cbg_lanes::idct_pass;
using cbg_lanes::sample_lanes;

// An 8x8 matrix as m[row][half]: row `row`, columns 4 half .. 4 half + 3.
using Matrix = Lanes[8][2];

inline void transpose4(const Lanes& a0, const Lanes& a1, const Lanes& a2, const Lanes& a3, Lanes& o0, Lanes& o1,
                       Lanes& o2, Lanes& o3) {
  const Lanes t0 = __builtin_shufflevector(a0, a1, 0, 4, 1, 5);
  const Lanes t1 = __builtin_shufflevector(a0, a1, 2, 6, 3, 7);
  const Lanes t2 = __builtin_shufflevector(a2, a3, 0, 4, 1, 5);
  const Lanes t3 = __builtin_shufflevector(a2, a3, 2, 6, 3, 7);
  o0 = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
  o1 = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
  o2 = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
  o3 = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
}

inline void transpose(const Matrix& m, Matrix& t) {
#pragma GCC unroll 16
  for (int h = 0; h < 2; ++h)
#pragma GCC unroll 16
    for (int v = 0; v < 2; ++v)
      transpose4(m[4 * v][h], m[4 * v + 1][h], m[4 * v + 2][h], m[4 * v + 3][h], t[4 * h][v], t[4 * h + 1][v],
                 t[4 * h + 2][v], t[4 * h + 3][v]);
}

// One pass over all eight lanes: input k of lane 4 h + j is m[k][h][j].
inline void idct_pass8(const Matrix& m, Matrix& out) {
#pragma GCC unroll 16
  for (int h = 0; h < 2; ++h) {
    Lanes c[8], o[8];
#pragma GCC unroll 16
    for (int k = 0; k < 8; ++k) c[k] = m[k][h];
    idct_pass(c, o);
#pragma GCC unroll 16
    for (int k = 0; k < 8; ++k) out[k][h] = o[k];
  }
}

// The whole transform on a matrix of dequantised coefficients; `out` holds the results by row.
inline void idct_matrix(const Matrix& rows, Matrix& out) {
  // Column pass: lane = column, input k = row k. A column whose AC inputs are all zero comes out as
  // its DC value in every row, which is what the full pass computes for it too (every term it adds
  // is zero), so no shortcut is needed to stay exact.
  Matrix columns, by_row, result;
  idct_pass8(rows, columns);
  // Row pass: lane = row, input k = column k of the column pass's results.
  transpose(columns, by_row);
  idct_pass8(by_row, result);
  transpose(result, out);
}

using Ints = std::int32_t __attribute__((vector_size(16)));

// The 64 samples (0..255) of the coefficients at `in` dequantised with `table`, four to a group in
// natural order: group g holds samples 4 g .. 4 g + 3.
void block_sample_ints(const float* table, const std::int16_t* in, Ints* samples) {
  cbg_lanes::CoefficientRow rows[8];
  if (cbg_lanes::load_block_rows(in, rows)) {
    const Ints fill = Ints{} + cbg_idct_sample(static_cast<float>(in[0]) * table[0]);
#pragma GCC unroll 16
    for (int g = 0; g < 16; ++g) samples[g] = fill;
    return;
  }
  Matrix dequantised, out;
#pragma GCC unroll 16
  for (int r = 0; r < 8; ++r) {
    Lanes scale[2];
    std::memcpy(scale, table + 8 * r, sizeof scale);
    const Ints low = __builtin_convertvector(__builtin_shufflevector(rows[r], rows[r], 0, 1, 2, 3), Ints);
    const Ints high = __builtin_convertvector(__builtin_shufflevector(rows[r], rows[r], 4, 5, 6, 7), Ints);
    dequantised[r][0] = __builtin_convertvector(low, Lanes) * scale[0];
    dequantised[r][1] = __builtin_convertvector(high, Lanes) * scale[1];
  }
  idct_matrix(dequantised, out);
#pragma GCC unroll 16
  for (int r = 0; r < 8; ++r) {
    samples[2 * r] = sample_lanes(out[r][0]);
    samples[2 * r + 1] = sample_lanes(out[r][1]);
  }
}

}  // namespace

void cbg_idct_8x8_float(const float* coefficients, float* out) {
  Matrix rows, back;
  std::memcpy(rows, coefficients, sizeof rows);
  idct_matrix(rows, back);
  std::memcpy(out, back, sizeof back);
}

std::uint8_t cbg_idct_sample(float x) {
  std::int32_t t = 0;
  if (x > -2147483648.0f && x < 2147483648.0f) [[likely]]
    t = static_cast<std::int32_t>(x);
  else if (x >= 2147483648.0f)
    t = std::numeric_limits<std::int32_t>::max();
  else if (x <= -2147483648.0f)
    t = std::numeric_limits<std::int32_t>::min();  // NaN stays 0
  const std::int32_t v = t >> 3;
  if (static_cast<std::uint32_t>(v + 127) <= 254) return static_cast<std::uint8_t>(v + 128);  // -127..127
  // Below -127 is 0; 128..255 saturates; from 256 on the range table wraps and gives 0.
  return v >= 128 && v <= 255 ? 255 : 0;
}

namespace {

using Bytes4 = std::uint8_t __attribute__((vector_size(4)));

inline void store_samples(Ints sample, std::uint8_t* out) {
  const Bytes4 packed = __builtin_convertvector(sample, Bytes4);
  std::memcpy(out, &packed, sizeof packed);
}

}  // namespace

void cbg_idct_samples(const float* x, std::uint8_t* samples) {
#pragma GCC unroll 16
  for (std::size_t i = 0; i < 64; i += 4) {
    Lanes value;
    std::memcpy(&value, x + i, sizeof value);
    store_samples(sample_lanes(value), samples + i);
  }
}

void idct_8x8_block(const CbgV2Decoder& decoder, unsigned component, std::span<const std::int16_t> coefficients,
                    std::size_t block_start, CbgBlockWorkspace& workspace) {
  if (block_start + 63 >= coefficients.size()) return;
  Ints samples[16];
  block_sample_ints(decoder.dequant.data() + (component == 0 ? 0 : 64), coefficients.data() + block_start, samples);
#pragma GCC unroll 16
  for (int g = 0; g < 16; ++g) store_samples(samples[g], workspace.data() + 64 * component + 4 * g);
}

// --- Strips to pixels --------------------------------------------------------------------------

namespace {

using Words = std::uint32_t __attribute__((vector_size(16)));

using cbg_lanes::byte_shift;

// The samples of one component's block as floats (what the colour stage reads), four to a group; a
// block past the coefficients reads as 0.
void component_samples(const CbgV2Decoder& decoder, unsigned component, std::span<const std::int16_t> coefficients,
                       std::size_t block_start, Lanes* out) {
  if (block_start + 63 >= coefficients.size()) {
#pragma GCC unroll 16
    for (int g = 0; g < 16; ++g) out[g] = Lanes{};
    return;
  }
  Ints samples[16];
  block_sample_ints(decoder.dequant.data() + (component == 0 ? 0 : 64), coefficients.data() + block_start, samples);
#pragma GCC unroll 16
  for (int g = 0; g < 16; ++g) out[g] = __builtin_convertvector(samples[g], Lanes);
}

// The pixels of block column j of a strip: 64 words (8 rows of 8) holding R, G, B and alpha 255 in
// memory order. Every lane runs the scalar sequence of operations, so the bytes are those of the
// per-pixel arithmetic.
void strip_block_pixels(const CbgV2Decoder& decoder, std::span<const std::int16_t> coefficients, std::size_t j,
                        bool colour, std::uint32_t* out) {
  const std::size_t bc = decoder.padded_width / 8;
  Lanes y[16];
  component_samples(decoder, 0, coefficients, j * 64, y);
  if (!colour) {
#pragma GCC unroll 16
    for (int g = 0; g < 16; ++g) {
      const Words word = cbg_lanes::grey_words<Words>(y[g]);
      std::memcpy(out + 4 * g, &word, sizeof word);
    }
    return;
  }
  Lanes cb[16], cr[16];
  component_samples(decoder, 1, coefficients, bc * 64 + j * 64, cb);
  component_samples(decoder, 2, coefficients, 2 * bc * 64 + j * 64, cr);
#pragma GCC unroll 16
  for (int g = 0; g < 16; ++g) {
    const Words word = cbg_lanes::colour_words<Words>(y[g], cb[g], cr[g]);
    std::memcpy(out + 4 * g, &word, sizeof word);
  }
}

// Writes a strip into the padded B, G, R, A buffer, leaving byte 3 of each pixel alone.
void strip_to_padded(const CbgV2Decoder& decoder, std::span<const std::int16_t> coefficients, bool colour,
                     std::size_t strip_start, std::span<std::uint8_t> pixels) {
  const std::size_t pw = decoder.padded_width;
  alignas(16) std::uint32_t block[64];
  for (std::size_t j = 0; j < pw / 8; ++j) {
    strip_block_pixels(decoder, coefficients, j, colour, block);
    for (std::size_t s = 0; s < 64; ++s) {
      const std::size_t n = strip_start + ((s / 8) * pw + 8 * j + s % 8) * 4;
      if (n + 2 >= pixels.size()) continue;
      std::uint8_t rgba[4];
      std::memcpy(rgba, block + s, sizeof rgba);
      pixels[n] = rgba[2];
      pixels[n + 1] = rgba[1];
      pixels[n + 2] = rgba[0];
    }
  }
}

// The portable converter: four lanes, any CPU.
void convert_strip_portable(const CbgV2Decoder& decoder, std::span<const std::int16_t> coefficients, bool colour,
                            std::size_t rows, std::size_t width, std::uint8_t* pixels) {
  alignas(16) std::uint32_t block[64];
  for (std::size_t j = 0; j < decoder.padded_width / 8 && 8 * j < width; ++j) {
    strip_block_pixels(decoder, coefficients, j, colour, block);
    const std::size_t columns = std::min<std::size_t>(8, width - 8 * j);
    for (std::size_t r = 0; r < rows; ++r) std::memcpy(pixels + (r * width + 8 * j) * 4, block + 8 * r, columns * 4);
  }
}

}  // namespace

std::span<const CbgV2StripConverter> cbg_v2_strip_converters() {
  static const std::vector<CbgV2StripConverter> converters = [] {
    std::vector<CbgV2StripConverter> list{convert_strip_portable};
    for (const CbgV2StripConverter wide : wide_cbg_v2_strip_converters()) list.push_back(wide);
    return list;
  }();
  return converters;
}

void decode_cbg_v2_colour_strip(const CbgV2Decoder& decoder, std::span<const std::int16_t> coefficients,
                                std::size_t strip_start, std::span<std::uint8_t> pixels) {
  strip_to_padded(decoder, coefficients, true, strip_start, pixels);
}

void decode_cbg_v2_grey_strip(const CbgV2Decoder& decoder, std::span<const std::int16_t> coefficients,
                              std::size_t strip_start, std::span<std::uint8_t> pixels) {
  strip_to_padded(decoder, coefficients, false, strip_start, pixels);
}

// --- Alpha -------------------------------------------------------------------------------------

namespace {

// The LZ alpha data over samples spaced `step` bytes apart from byte `first` on: step 4 addresses byte
// 3 of each padded B, G, R, A pixel, step 1 a plane of one byte per padded pixel. Both read the same
// bytes and produce the same samples.
ImageResult<void> lz_alpha(CbgCursor& cursor, std::uint32_t padded_width, std::span<std::uint8_t> samples,
                           std::size_t first, std::size_t step) {
  const std::size_t len = samples.size();
  std::size_t pos = first;
  unsigned control = 2;
  while (pos < len) {
    control >>= 1;
    if (control == 1) control = QM_TRY(read_cbg_bytes(cursor, 1))[0] | 0x100u;
    if ((control & 1) == 0) {
      samples[pos] = QM_TRY(read_cbg_bytes(cursor, 1))[0];
      pos += step;
      continue;
    }
    const auto word_bytes = QM_TRY(read_cbg_bytes(cursor, 2));
    const std::uint32_t w = platform::load_le<std::uint16_t>(word_bytes.data());
    std::int64_t dx = w & 63;
    if (dx >= 32) dx -= 64;
    const std::int64_t r = (w >> 6) & 7;
    const std::int64_t dy = r != 0 ? r - 8 : 0;
    const std::uint32_t count = (w >> 9) + 3;
    const std::int64_t src = static_cast<std::int64_t>(pos) + (dy * padded_width + dx) * static_cast<std::int64_t>(step);
    // A source that is not behind the current position has nothing decoded to copy: stop here and
    // keep what was decoded.
    if (src < 0 || src >= static_cast<std::int64_t>(pos)) return {};
    auto from = static_cast<std::size_t>(src);
    for (std::uint32_t k = 0; k < count && pos < len; ++k, pos += step, from += step) samples[pos] = samples[from];
  }
  return {};
}

// Reads the alpha section's flag; an empty result means the data is there to be decoded.
ImageResult<std::optional<CbgAlphaOutcome>> open_alpha(const CbgV2Decoder& decoder, std::uint32_t alpha_offset,
                                                       CbgCursor& cursor) {
  if (static_cast<std::int32_t>(alpha_offset) < 0 || alpha_offset >= decoder.body.size())
    return CbgAlphaOutcome::NoPlane;
  cursor = CbgCursor{decoder.body, alpha_offset};
  if (QM_TRY(read_cbg_u32(cursor)) != 1) return CbgAlphaOutcome::NoPlane;
  return std::nullopt;
}

}  // namespace

ImageResult<void> decode_cbg_v2_lz_alpha(CbgCursor& cursor, std::uint32_t padded_width,
                                         std::span<std::uint8_t> pixels) {
  return lz_alpha(cursor, padded_width, pixels, 3, 4);
}

ImageResult<CbgAlphaOutcome> decode_cbg_v2_alpha(const CbgV2Decoder& decoder, std::uint32_t alpha_offset,
                                                 std::span<std::uint8_t> pixels) {
  CbgCursor cursor;
  if (const auto outcome = QM_TRY(open_alpha(decoder, alpha_offset, cursor))) return *outcome;
  if (pixels.size() < 4) return CbgAlphaOutcome::Decoded;
  QM_TRY(decode_cbg_v2_lz_alpha(cursor, decoder.padded_width, pixels));
  return CbgAlphaOutcome::Decoded;
}

// --- The body ----------------------------------------------------------------------------------

namespace {

std::uint32_t padded(std::uint32_t size) { return std::max<std::uint32_t>(8, (size + 7) / 8 * 8); }

}  // namespace

ImageResult<RgbaImage> decode_cbg_v2_body(CbgBodyReader reader, const ImageLimits& limits, CbgV2Converter converter) {
  if (reader.encoded_length < 128) return invalid("invalid CBG v2 encoded length: {}", reader.encoded_length);
  // The picture and its padded working buffer are held to the budget before anything is read.
  QM_TRY(check_picture_budget("CBG", reader.width, reader.height, 4, limits));
  const std::uint32_t pw = padded(reader.width);
  const std::uint32_t ph = padded(reader.height);
  const auto padded_bytes = platform::checked_product_within(limits.max_bytes, pw, ph, 4);
  if (!padded_bytes)
    return invalid("CBG padded image of {}x{} exceeds the {} byte picture limit", pw, ph, limits.max_bytes);

  const std::vector<std::uint8_t> prefix = QM_TRY(unscramble_cbg_weights(reader));
  CbgV2Decoder decoder;
  decoder.dequant = make_cbg_dequant_tables(std::span<const std::uint8_t, 128>(prefix.data(), 128));
  decoder.bit_depth = reader.bits_per_pixel;
  decoder.padded_width = pw;
  decoder.body = reader.cursor.bytes.subspan(reader.cursor.pos);

  const std::vector<std::uint32_t> dc_weights = QM_TRY(read_cbg_varints(reader.cursor, 16));
  const std::vector<std::uint32_t> ac_weights = QM_TRY(read_cbg_varints(reader.cursor, 176));
  decoder.dc_tree = CbgV2Tree(QM_TRY(build_cbg_huffman_tree(dc_weights, CbgTreeVariant::Version2)), CbgV2Symbols::Dc);
  decoder.ac_tree = CbgV2Tree(QM_TRY(build_cbg_huffman_tree(ac_weights, CbgTreeVariant::Version2)), CbgV2Symbols::Ac);

  // The strip offsets, and at 32 bits the alpha offset after them. At 8 and 24 bits nothing after
  // the strips is used, so no entry past them is required (a tiny file may end inside it).
  const std::size_t nrows = ph / 8;
  const bool has_alpha = reader.bits_per_pixel == 32;
  std::vector<std::uint32_t> offsets(nrows + (has_alpha ? 1 : 0));
  for (std::uint32_t& offset : offsets) offset = QM_TRY(read_cbg_u32(reader.cursor));

  // The strips go straight into the picture: its rows below the height and columns past the width
  // would only be dropped. Only the alpha plane needs the padded geometry (its copies address padded
  // pixels), so it gets a plane of its own, one byte per padded pixel.
  RgbaImage image = make_rgba_image(reader.width, reader.height);
  const std::size_t width = reader.width;
  const std::size_t height = reader.height;
  const bool colour = reader.bits_per_pixel != 8;
  const std::size_t bc = pw / 8;
  const std::uint32_t mask_length = static_cast<std::uint32_t>((bc + 7) / 8);
  const std::size_t useful = (colour ? 3 : 1) * bc * 64;
  std::vector<std::int16_t> coefficients(useful);
  const auto body_length = static_cast<std::int64_t>(decoder.body.size());
  const CbgV2StripConverter convert =
      converter == CbgV2Converter::Portable ? cbg_v2_strip_converters().front() : cbg_v2_strip_converters().back();

  for (std::size_t i = 0; i < nrows; ++i) {
    const std::size_t first_row = i * 8;
    const std::size_t rows = first_row < height ? std::min<std::size_t>(8, height - first_row) : 0;
    std::uint8_t* strip_pixels = image.pixels.data() + first_row * width * 4;
    // Offsets are signed 32-bit values; a strip whose range is negative, empty, reversed or past the
    // body is skipped and its rows stay black (and opaque unless an alpha plane says otherwise).
    const auto skip_strip = [&] {
      const std::uint32_t black = std::uint32_t{0xFF} << byte_shift(3);
      for (std::size_t p = 0; p < rows * width; ++p) std::memcpy(strip_pixels + 4 * p, &black, 4);
    };
    const std::int64_t start = static_cast<std::int32_t>(offsets[i] + mask_length);
    const std::int64_t end = i + 1 < nrows ? static_cast<std::int64_t>(static_cast<std::int32_t>(offsets[i + 1]))
                                           : body_length;
    if (start < 0 || end <= start || end > body_length) {
      skip_strip();
      continue;
    }
    CbgCursor strip{decoder.body.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)), 0};
    const std::uint32_t count = QM_TRY(read_cbg_varint(strip));
    if (count == 0xFFFFFFFF) {
      skip_strip();
      continue;
    }
    if (count > 0x8000000) return invalid("invalid CBG block size: {}", count);
    const std::span<std::int16_t> stored(coefficients.data(), std::min<std::size_t>(count, useful));
    std::fill(stored.begin(), stored.end(), std::int16_t{0});
    CbgStripBits bits(strip.bytes.subspan(strip.pos));
    QM_TRY(decode_cbg_v2_coefficients(decoder, bits, count, stored, CbgAcRule::Lenient));
    if (rows > 0) convert(decoder, stored, colour, rows, width, strip_pixels);
  }

  if (reader.bits_per_pixel == 32) {
    CbgCursor cursor;
    if (!QM_TRY(open_alpha(decoder, offsets[nrows], cursor))) {
      std::vector<std::uint8_t> plane(std::size_t{pw} * ph, 0);
      QM_TRY(lz_alpha(cursor, pw, plane, 0, 1));
      // A picture without columns has no pixel to take alpha (and no buffer to point into).
      for (std::size_t y = 0; width != 0 && y < height; ++y) {
        const std::uint8_t* in = plane.data() + y * pw;
        std::uint8_t* out = image.pixels.data() + y * width * 4 + 3;
        for (std::size_t x = 0; x < width; ++x) out[4 * x] = in[x];
      }
    }
  }
  return image;
}

}  // namespace quillmere::image
