/*
 * Turns a picture into a version-2 CBG file. encode_cbg_v2 pads the pixels to whole 8x8 blocks,
 * transforms and quantises them strip by strip and counts the Huffman symbols of all strips; the
 * codes are built from those totals, so writing the strips takes a second pass over the kept
 * coefficients. Counting and writing share walk_symbols and therefore see the same symbols. Each
 * coded strip, and the alpha plane of a 32-bit picture, is decoded again and compared before the
 * header, counts, offset table and data are joined.
 */
#include "quillmere-image/src/cbg2_encode.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "platform/bytes/checked.hpp"
#include "platform/error.hpp"
#include "quillmere-image/src/cbg.hpp"
#include "quillmere-image/src/cbg_v2.hpp"

namespace quillmere::image {

using platform::store_le;

namespace {

// ITU-T T.81 Annex K, Tables K.1 (luminance) and K.2 (chrominance), natural order.
constexpr std::array<std::uint8_t, 128> kAnnexKTables = {
    16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,  14, 13, 16, 24, 40, 57,
    69, 56, 14, 17, 22,  29,  51,  87,  80, 62, 18, 22, 37,  56,  68,  109, 103, 77, 24, 35, 55, 64,
    81, 104, 113, 92, 49, 64, 78, 87,  103, 121, 120, 101, 72, 92, 95,  98,  112, 100, 103, 99,
    17, 18, 24, 47, 99,  99,  99,  99,  18, 21, 26, 66, 99,  99,  99,  99,  24, 26, 56, 99, 99, 99,
    99, 99, 47, 66, 99,  99,  99,  99,  99, 99, 99, 99, 99,  99,  99,  99,  99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99,  99,  99,  99,  99, 99, 99, 99, 99,  99,  99,  99,  99, 99, 99, 99,
};

// Converting a double outside the int32 range is undefined behaviour in C++, so NaN becomes 0 and
// the extremes stop at the limits before the cast.
std::int32_t truncate_saturating(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
  if (v <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

// The colour tables: entry i computed in double and rounded to single precision.
struct ColourTables {
  std::array<std::array<float, 256>, 9> t{};
  ColourTables() {
    static constexpr double kScale[9] = {0.299, 0.587, 0.114, -0.16874, -0.33126, 0.5, 0.5, -0.41869, -0.08131};
    // The rounding half, and the 128 bias of Cb and Cr, sit in the blue term alone so that they
    // enter each sum once: grey gives Cb 128.5, which truncates to 128.
    static constexpr double kAdd[9] = {0, 0, 0.5, 0, 0, 128.5, 0, 0, 128.5};
    for (int k = 0; k < 9; ++k)
      for (int i = 0; i < 256; ++i) t[k][i] = static_cast<float>(kScale[k] * i + kAdd[k]);
  }
};

const ColourTables& colour_tables() {
  static const ColourTables tables;
  return tables;
}

// Adding 256 makes the truncation act as a floor for sums down to -256: -0.3 becomes 255.7, then
// 255, then -1, and clamps to 0.
std::uint8_t component_from(double sum) {
  const std::int32_t v = truncate_saturating(sum + 256.0) - 256;
  return static_cast<std::uint8_t>(std::clamp(v, 0, 255));
}

// Products by a constant are formed in double and rounded to single precision.
inline float times(double constant, float value) { return static_cast<float>(constant * static_cast<double>(value)); }

// Cosines for the 8-point transform, with cK = cos(K * pi / 16): the first two are c4 and c6, the
// others c2 - c6 and c2 + c6.
constexpr double kC4 = 0.707106781;
constexpr double kC6 = 0.382683433;
constexpr double kC2MinusC6 = 0.541196100;
constexpr double kC2PlusC6 = 1.306562965;

unsigned bit_count(std::uint32_t magnitude) { return static_cast<unsigned>(std::bit_width(magnitude)); }

std::uint32_t magnitude(std::int32_t v) { return static_cast<std::uint32_t>(v < 0 ? -static_cast<std::int64_t>(v) : v); }

// Walks one strip's symbols in the order the format codes them: every block's DC difference
// (predictor reset per strip), then every block's AC symbols. `ac` receives (symbol, value) with value
// 0 for the skip and end-of-block symbols.
template <typename Dc, typename Ac>
void walk_symbols(std::span<const std::int16_t> coefficients, Dc&& dc, Ac&& ac) {
  const std::size_t blocks = coefficients.size() / 64;
  // The predictor runs on through the strip's components, so the first Cb block is coded against
  // the last Y block. DC values 10, 12, 9 give differences 10, 2, -3.
  std::int32_t predictor = 0;
  for (std::size_t b = 0; b < blocks; ++b) {
    const std::int32_t value = coefficients[b * 64];
    dc(value - predictor);
    predictor = value;
  }
  for (std::size_t b = 0; b < blocks; ++b) {
    const std::int16_t* block = coefficients.data() + b * 64;
    unsigned run = 0;
    unsigned skips = 0;
    for (unsigned k = 1; k < 64; ++k) {
      const std::int32_t value = block[kCbgZigzag[k]];
      if (value == 0) {
        // A full run of sixteen zeros is held back, since it becomes a skip symbol only if a
        // nonzero value follows. Eighteen zeros and then 5 give 0x0F and then 3 * 16 + 2 = 50.
        if (++run == 16) run = 0, ++skips;
        continue;
      }
      for (; skips > 0; --skips) ac(0x0Fu, 0);
      // The bit count goes in the high part and the zero run (0..15) in the low four bits. With
      // values held to 1023 by quantise_cbg_v2_block, the largest symbol is 10 * 16 + 15 = 175.
      ac(bit_count(magnitude(value)) * 16 + run, value);
      run = 0;
    }
    // Pending sixteen-zero skips before the end of the block are not written.
    if (run > 0 || skips > 0) ac(0x00u, 0);
  }
}

}  // namespace

// Quality 50 returns the base tables, and both branches meet there. Above it the entries shrink
// (16 at quality 75 becomes 8), below it they move towards 255 (16 at quality 25 becomes 135).
// encode_cbg_v2 refuses a quality over 100, where the factor would turn negative.
std::array<std::uint8_t, 128> cbg_v2_quant_tables(std::uint32_t quality) {
  std::array<std::uint8_t, 128> out{};
  const double q = quality;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const double b = kAnnexKTables[i];
    if (quality >= 50) {
      const auto v = static_cast<std::uint8_t>(static_cast<std::int64_t>(std::trunc(b * ((200.0 - 2.0 * q) / 100.0))));
      // At quality 100 the factor is 0 and all entries would be 0, which cbg_v2_reciprocals could
      // not divide by.
      out[i] = v == 0 ? 1 : v;
    } else {
      out[i] = static_cast<std::uint8_t>(static_cast<std::int64_t>(std::trunc(255.0 - (255.0 - b) * (2.0 * q / 100.0))));
    }
  }
  return out;
}

// Folds three divisions into one factor per coefficient: the quantiser, the scale the fast
// transform leaves in its output, and 8. A quantiser of 16 with a scale factor of 1 gives 1 / 128.
// Both tables use the same 64 scale factors, hence i % 64.
std::array<float, 128> cbg_v2_reciprocals(std::span<const std::uint8_t, 128> quant) {
  const std::array<float, 64>& g = cbg_fdct_scale_factors();
  std::array<float, 128> out{};
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<float>(1.0 / (static_cast<double>(quant[i]) * static_cast<double>(g[i % 64]) * 8.0));
  return out;
}

std::array<std::uint8_t, 3> cbg_v2_ycbcr(std::uint8_t b, std::uint8_t g, std::uint8_t r) {
  const auto& t = colour_tables().t;
  return {component_from((double{t[0][r]} + t[1][g]) + t[2][b]),
          component_from((double{t[3][r]} + t[4][g]) + t[5][b]),
          component_from((double{t[6][r]} + t[7][g]) + t[8][b])};
}

namespace {

// One 8-point pass of the IJG float forward transform over in[0], in[step], ..., in[7 step], with
// `dc_shift` subtracted from output 0. Sums and differences are added in single precision; on the
// first pass they are sums of 8-bit samples and therefore exact, as the integer arithmetic of the
// reference arrangement is.
void fdct_pass(const float* in, std::size_t step, float* out, float dc_shift) {
  // All eight inputs are read into the sums and differences before the first output is stored,
  // which lets the column pass use the same array for both.
  const float tmp0 = in[0] + in[7 * step], tmp7 = in[0] - in[7 * step];
  const float tmp1 = in[step] + in[6 * step], tmp6 = in[step] - in[6 * step];
  const float tmp2 = in[2 * step] + in[5 * step], tmp5 = in[2 * step] - in[5 * step];
  const float tmp3 = in[3 * step] + in[4 * step], tmp4 = in[3 * step] - in[4 * step];
  const float tmp10 = tmp0 + tmp3, tmp13 = tmp0 - tmp3;
  const float tmp11 = tmp1 + tmp2, tmp12 = tmp1 - tmp2;
  out[0] = tmp10 + tmp11 - dc_shift;
  out[4 * step] = tmp10 - tmp11;
  const float z1 = times(kC4, tmp12 + tmp13);
  out[2 * step] = tmp13 + z1;
  out[6 * step] = tmp13 - z1;
  const float odd10 = tmp4 + tmp5, odd11 = tmp5 + tmp6, odd12 = tmp6 + tmp7;
  // Sharing z5 makes the rotation take three products instead of four: z2 works out to c2 * odd10
  // - c6 * odd12 and z4 to c6 * odd10 + c2 * odd12.
  const float z5 = times(kC6, odd10 - odd12);
  const float z2 = times(kC2MinusC6, odd10) + z5;
  const float z4 = times(kC2PlusC6, odd12) + z5;
  const float z3 = times(kC4, odd11);
  const float z11 = tmp7 + z3;
  const float z13 = tmp7 - z3;
  out[5 * step] = z13 + z2;
  out[3 * step] = z13 - z2;
  out[1 * step] = z11 + z4;
  out[7 * step] = z11 - z4;
}

}  // namespace

// The coefficients are left unnormalised; cbg_v2_reciprocals holds the matching correction. A flat
// block of 200 gives 8 * 200 - 1024 = 576 per row, then 8 * 576 = 4608 as DC, and zeros elsewhere.
void cbg_fdct_8x8_float(const std::uint8_t* samples, std::size_t stride, float* out) {
  float row[8];
  // Pass 1, rows, with the level shift (8 x 128) taken from each row's DC term.
  for (std::size_t r = 0; r < 8; ++r) {
    for (std::size_t c = 0; c < 8; ++c) row[c] = samples[r * stride + c];
    fdct_pass(row, 1, out + r * 8, 8 * 128);
  }
  // Pass 2, columns, in place.
  for (std::size_t c = 0; c < 8; ++c) fdct_pass(out + c, 8, out + c, 0);
}

void quantise_cbg_v2_block(const float* coefficients, const float* reciprocals, std::int16_t* out) {
  for (std::size_t i = 0; i < 64; ++i) {
    const std::int32_t v =
        truncate_saturating(static_cast<double>(coefficients[i]) * static_cast<double>(reciprocals[i]) + 16384.5);
    auto value = static_cast<std::int16_t>(static_cast<std::uint16_t>(static_cast<std::uint32_t>(v) - 16384u));
    // Only AC is limited, to ten bits; DC keeps its 16 bits, and a difference too wide to code is
    // refused later.
    if (i != 0) value = std::clamp<std::int16_t>(value, -1023, 1023);
    out[i] = value;
  }
}

// Fills the component-by-component layout that the symbol walk expects: with 10 coded columns, Cb
// block 2 starts at (10 + 2) * 64 = 768. `columns` gives the block columns to code, in order.
std::vector<std::int16_t> cbg_v2_strip_coefficients(const CbgV2Picture& picture, std::uint32_t strip,
                                                    std::span<const std::uint32_t> columns,
                                                    const std::array<float, 128>& reciprocals) {
  const std::size_t components = picture.bytes_per_pixel == 1 ? 1 : 3;
  const std::size_t coded = columns.size();
  std::vector<std::int16_t> out(components * coded * 64);
  const std::size_t row_bytes = std::size_t{picture.padded_width} * picture.bytes_per_pixel;
  std::array<std::array<std::uint8_t, 64>, 3> samples{};
  float transformed[64];
  for (std::size_t n = 0; n < coded; ++n) {
    // The picture has to be padded to whole blocks, as the 8x8 read from here has no edge check.
    // Strip 2 and block column 5 start at row 16, pixel 40.
    const std::uint8_t* origin =
        picture.pixels.data() + std::size_t{strip} * 8 * row_bytes + std::size_t{columns[n]} * 8 * picture.bytes_per_pixel;
    for (std::size_t r = 0; r < 8; ++r)
      for (std::size_t c = 0; c < 8; ++c) {
        const std::uint8_t* p = origin + r * row_bytes + c * picture.bytes_per_pixel;
        if (components == 1) {
          samples[0][r * 8 + c] = p[0];
          continue;
        }
        const auto ycc = cbg_v2_ycbcr(p[0], p[1], p[2]);
        for (std::size_t k = 0; k < 3; ++k) samples[k][r * 8 + c] = ycc[k];
      }
    for (std::size_t k = 0; k < components; ++k) {
      cbg_fdct_8x8_float(samples[k].data(), 8, transformed);
      quantise_cbg_v2_block(transformed, reciprocals.data() + (k == 0 ? 0 : 64), out.data() + (k * coded + n) * 64);
    }
  }
  return out;
}

void count_cbg_v2_symbols(std::span<const std::int16_t> coefficients, CbgV2SymbolCounts& counts) {
  walk_symbols(
      coefficients,
      [&](std::int32_t d) {
        const unsigned symbol = bit_count(magnitude(d));
        // Differences wider than 15 bits have no symbol; they are refused when the strip is written.
        if (symbol < counts.dc.size()) ++counts.dc[symbol];
      },
      [&](unsigned symbol, std::int32_t) { ++counts.ac[symbol]; });
}

ImageResult<CbgV2Codes> cbg_v2_codes(const CbgV2SymbolCounts& counts) {
  // Summing AC alone is enough: walk_symbols emits at least one AC symbol for each block and
  // exactly one DC difference, so the DC total cannot be larger.
  std::uint64_t total = 0;
  for (std::uint32_t c : counts.ac) total += c;
  if (total > 0xFFFFFFFF) return invalid("CBG v2 symbol counts exceed 32 bits");
  const auto dc_tree = QM_TRY(build_cbg_huffman_tree(counts.dc, CbgTreeVariant::Version2));
  const auto ac_tree = QM_TRY(build_cbg_huffman_tree(counts.ac, CbgTreeVariant::Version2));
  return CbgV2Codes{QM_TRY(cbg_tree_codes(dc_tree, counts.dc.size())), QM_TRY(cbg_tree_codes(ac_tree, counts.ac.size()))};
}

// DC and AC go out in separate walks, each closed by finish(), so the whole DC part comes before
// the first AC symbol.
ImageResult<std::vector<std::uint8_t>> write_cbg_v2_strip_codes(std::span<const std::int16_t> coefficients,
                                                              const CbgV2Codes& codes) {
  std::vector<std::uint8_t> out;
  CbgMsbBitWriter bits(out);
  bool missing = false;
  // n is the number of value bits after the code. For -3, n is 2 and value - 1 is -4, whose low
  // two bits are 00; for 3 they are 11.
  auto put = [&](const std::vector<CbgCode>& table, unsigned symbol, std::int32_t value, unsigned n) {
    if (symbol >= table.size() || table[symbol].length == 0) {
      missing = true;
      return;
    }
    bits.put(table[symbol]);
    // Negative values store value - 1 in n bits (the JPEG sign convention).
    if (n > 0) bits.put_bits(static_cast<std::uint32_t>(value < 0 ? value - 1 : value), n);
  };
  walk_symbols(
      coefficients,
      [&](std::int32_t d) {
        const unsigned n = bit_count(magnitude(d));
        put(codes.dc, n, d, n);
      },
      [](unsigned, std::int32_t) {});
  bits.finish();
  walk_symbols(
      coefficients, [](std::int32_t) {},
      [&](unsigned symbol, std::int32_t value) { put(codes.ac, symbol, value, symbol >> 4); });
  bits.finish();
  if (missing) return invalid("CBG v2 encoder met a symbol without a code");
  return out;
}

// A greedy search: at each pixel the longest match in the window is taken, with a literal as the
// fallback when fewer than three values match. dy counts rows of padded_width, so the plane has to
// be the padded one.
std::vector<std::uint8_t> encode_cbg_v2_lz_alpha(std::span<const std::uint8_t> alpha, std::uint32_t padded_width) {
  const std::size_t n = alpha.size();
  const std::size_t pw = padded_width;
  std::vector<std::uint8_t> out{0};
  std::size_t control = 0;
  unsigned items = 0;
  std::size_t p = 0;
  while (p < n) {
    std::size_t best = 0;
    std::int64_t best_dx = 0;
    std::int64_t best_dy = 0;
    if (p + 1 < n) {
      const std::int64_t x = static_cast<std::int64_t>(p % pw);
      const std::int64_t y = static_cast<std::int64_t>(p / pw);
      const std::size_t limit = std::min<std::size_t>(130, n - p);
      // The window is six rows up and 31 columns to either side, clipped to the picture. It is
      // scanned from the top row down, and a later match wins only if it is strictly longer.
      for (std::int64_t dy = -std::min<std::int64_t>(y, 6); dy <= 0 && best < 130; ++dy) {
        // Never the current pixel itself (dx = pw - x on the row above would be): a copy from a pixel
        // not yet written cannot decode.
        const std::int64_t dx_high = dy == 0 ? -1 : std::min<std::int64_t>(static_cast<std::int64_t>(pw) - 1 - x, 31);
        for (std::int64_t dx = -std::min<std::int64_t>(x, 31); dx <= dx_high; ++dx) {
          const auto src = static_cast<std::size_t>(static_cast<std::int64_t>(p) + dy * static_cast<std::int64_t>(pw) + dx);
          // A source may run into the pixels being matched, because the decoder has written them
          // by then. A plane of 100 equal values becomes one literal and one copy with dx = -1 and
          // length 99.
          std::size_t length = 0;
          while (length < limit && alpha[src + length] == alpha[p + length]) ++length;
          if (length > best) {
            best = length, best_dx = dx, best_dy = dy;
            if (best == 130) break;
          }
        }
      }
    }
    if (best >= 3) {
      out[control] = static_cast<std::uint8_t>(out[control] | (1u << items));
      // Negative offsets are masked to two's complement fields: length 10, dy 0, dx -1 gives 7 *
      // 512 + 63 = 0x0E3F, stored as 3F 0E.
      const auto word = static_cast<std::uint16_t>((best - 3) * 512 + static_cast<std::uint32_t>(best_dy & 7) * 64 +
                                                   static_cast<std::uint32_t>(best_dx & 63));
      out.push_back(static_cast<std::uint8_t>(word));
      out.push_back(static_cast<std::uint8_t>(word >> 8));
      p += best;
    } else {
      out.push_back(alpha[p]);
      ++p;
    }
    if (++items == 8) {
      items = 0;
      // A control byte is added here only while pixels remain, so none is left over when a group
      // of eight ends the plane.
      if (p < n) {
        control = out.size();
        out.push_back(0);
      }
    }
  }
  return out;
}

std::vector<std::uint8_t> write_cbg_v2_header(const CbgImageRecord& record, std::span<const std::uint8_t, 128> quant,
                                              std::uint32_t key) {
  constexpr std::uint32_t kPrefixLength = 132;
  std::vector<std::uint8_t> prefix(quant.begin(), quant.end());
  prefix.resize(kPrefixLength);
  store_le<std::uint32_t>(prefix.data() + 128, kCbgHeaderSize + kPrefixLength);
  return write_cbg_header_and_prefix(record, 0, key, 2, prefix);
}

ImageResult<std::vector<std::uint8_t>> encode_cbg_v2(const CbgImageRecord& record,
                                                   std::span<const std::uint8_t> pixels, std::uint32_t quality,
                                                   std::uint32_t key) {
  const std::uint32_t depth = record.bits_per_pixel;
  if (depth != 8 && depth != 24 && depth != 32) return unsupported("CBG v2 bpp {} is not supported", depth);
  if (quality > 100) return invalid("CBG v2 quality {} is outside 0..100", quality);
  const std::uint32_t bytes_per_pixel = depth / 8;
  const std::uint64_t needed = QM_TRY(check_picture_budget("CBG", record.width, record.height, bytes_per_pixel));
  if (pixels.size() < needed)
    return invalid("CBG encoder needs {} pixel bytes for {}x{} at {} bits, got {}", needed, record.width,
                   record.height, depth, pixels.size());

  // Padded like the decoder pads (at least one block each way), so an empty picture still makes a
  // file that decodes.
  CbgV2Picture picture;
  picture.padded_width = std::max<std::uint32_t>(8, (record.width + 7u) / 8 * 8);
  picture.padded_height = std::max<std::uint32_t>(8, (record.height + 7u) / 8 * 8);
  picture.bytes_per_pixel = bytes_per_pixel;
  const std::size_t row_bytes = std::size_t{picture.padded_width} * bytes_per_pixel;
  picture.pixels.assign(row_bytes * picture.padded_height, 0);
  const std::size_t input_row = std::size_t{record.width} * bytes_per_pixel;
  for (std::size_t y = 0; y < record.height && input_row > 0; ++y)
    std::memcpy(picture.pixels.data() + y * row_bytes, pixels.data() + y * input_row, input_row);

  const std::array<std::uint8_t, 128> quant = cbg_v2_quant_tables(quality);
  const std::array<float, 128> reciprocals = cbg_v2_reciprocals(quant);
  const std::uint32_t bc = picture.padded_width / 8;
  const std::uint32_t nrows = picture.padded_height / 8;
  std::vector<std::uint32_t> columns(bc);
  for (std::uint32_t j = 0; j < bc; ++j) columns[j] = j;

  std::vector<std::vector<std::int16_t>> strips(nrows);
  CbgV2SymbolCounts counts;
  for (std::uint32_t m = 0; m < nrows; ++m) {
    strips[m] = cbg_v2_strip_coefficients(picture, m, columns, reciprocals);
    count_cbg_v2_symbols(strips[m], counts);
  }
  const CbgV2Codes codes = QM_TRY(cbg_v2_codes(counts));

  // The check decoder: the trees the decoder rebuilds from the written counts.
  CbgV2Decoder check;
  // The file carries the counts and not the codes, so these trees must be built from the same
  // counts and variant as in cbg_v2_codes.
  check.dc_tree = CbgV2Tree(QM_TRY(build_cbg_huffman_tree(counts.dc, CbgTreeVariant::Version2)), CbgV2Symbols::Dc);
  check.ac_tree = CbgV2Tree(QM_TRY(build_cbg_huffman_tree(counts.ac, CbgTreeVariant::Version2)), CbgV2Symbols::Ac);
  check.padded_width = picture.padded_width;

  const std::size_t mask_length = (bc + 7) / 8;
  // All blocks are coded, so the mask has a bit for each column: ten columns give FF 03.
  std::vector<std::uint8_t> mask(mask_length, 0);
  for (std::uint32_t j = 0; j < bc; ++j) mask[j / 8] = static_cast<std::uint8_t>(mask[j / 8] | (1u << (j % 8)));

  std::vector<std::vector<std::uint8_t>> coded(nrows);
  std::vector<std::int16_t> decoded;
  for (std::uint32_t m = 0; m < nrows; ++m) {
    const std::vector<std::uint8_t> code_bytes = QM_TRY(write_cbg_v2_strip_codes(strips[m], codes));
    decoded.assign(strips[m].size(), 0);
    CbgStripBits bits(code_bytes);
    auto checked = decode_cbg_v2_coefficients(check, bits, strips[m].size(), decoded, CbgAcRule::Lenient);
    if (!checked || decoded != strips[m]) return invalid("CBG v2 encoder self-check failed in strip {}", m);
    std::vector<std::uint8_t>& strip = coded[m];
    strip = mask;
    append_cbg_varint(strip, strips[m].size());
    strip.insert(strip.end(), code_bytes.begin(), code_bytes.end());
  }

  std::vector<std::uint8_t> alpha_section;
  if (depth == 32) {
    const std::size_t count = std::size_t{picture.padded_width} * picture.padded_height;
    std::vector<std::uint8_t> alpha(count);
    for (std::size_t i = 0; i < count; ++i) alpha[i] = picture.pixels[4 * i + 3];
    const std::vector<std::uint8_t> lz = encode_cbg_v2_lz_alpha(alpha, picture.padded_width);
    // Decoded with the decoder's own rules, which stop at a copy from a pixel not yet written.
    std::vector<std::uint8_t> scratch(count * 4, 0);
    CbgCursor cursor{lz, 0};
    auto checked = decode_cbg_v2_lz_alpha(cursor, picture.padded_width, scratch);
    for (std::size_t i = 0; checked && i < count; ++i)
      if (scratch[4 * i + 3] != alpha[i]) return invalid("CBG v2 encoder self-check failed in the alpha plane");
    if (!checked) return invalid("CBG v2 encoder self-check failed in the alpha plane");
    alpha_section.resize(4);
    store_le<std::uint32_t>(alpha_section.data(), 1);
    alpha_section.insert(alpha_section.end(), lz.begin(), lz.end());
  }

  std::vector<std::uint8_t> out = write_cbg_v2_header(record, quant, key);
  const std::size_t body_start = out.size();
  for (std::uint32_t c : counts.dc) append_cbg_varint(out, c);
  for (std::uint32_t c : counts.ac) append_cbg_varint(out, c);
  const std::size_t table_at = out.size();
  const std::size_t entries = nrows + (depth == 32 ? 1 : 0);
  out.resize(table_at + 4 * entries, 0);
  // Offsets count from body_start, with the counts and this table included. If the table ends at
  // 300 and two strips take 50 and 70 bytes, the entries are 300, 350 and, with alpha, 420.
  std::uint64_t offset = out.size() - body_start;
  // The extra turn at m == nrows writes the alpha entry; without alpha the table has no room for
  // it, so the loop stops first.
  for (std::uint32_t m = 0; m <= nrows; ++m) {
    if (m == nrows && depth != 32) break;
    if (offset > 0x7FFFFFFF) return invalid("CBG v2 file would pass 2 GiB");
    store_le<std::uint32_t>(out.data() + table_at + 4 * std::size_t{m}, static_cast<std::uint32_t>(offset));
    if (m < nrows) offset += coded[m].size();
  }
  for (const auto& strip : coded) out.insert(out.end(), strip.begin(), strip.end());
  out.insert(out.end(), alpha_section.begin(), alpha_section.end());
  return out;
}

}  // namespace quillmere::image
