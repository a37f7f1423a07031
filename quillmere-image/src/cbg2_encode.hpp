#pragma once
// The CBG version-2 encoder: a lossy "CompressedBG___" file in the layout cbg_v2.hpp decodes. It works
// like a baseline JPEG encoder with the IJG floating-point forward transform, but with the engine
// family's own quality formula, global Huffman trees built from symbol counts with the version-2
// merge rule, and an LZ-coded alpha plane. Before returning it decodes every strip and the alpha plane
// it produced with the decoder's own routines and refuses to return a file that would not decode to
// exactly what it coded.
//
// The coding steps are exposed for the TF_Movie writer of the tests and for the tests themselves.
// Bit-exact arithmetic: built without contraction of multiply-adds.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "quillmere-image/src/cbg_encode.hpp"
#include "quillmere-image/src/image_error.hpp"

namespace quillmere::image {

// The quantisation tables of a quality 0..100: luminance then chrominance, natural order. Quality
// 50 gives the example tables of ITU-T T.81 Annex K, 100 all ones, 0 all 255.
[[nodiscard]] std::array<std::uint8_t, 128> cbg_v2_quant_tables(std::uint32_t quality);

// Reciprocal entry i = 1 / (Q[i] * G[i] * 8), G the rounded AAN products (cbg_fdct_scale_factors).
[[nodiscard]] std::array<float, 128> cbg_v2_reciprocals(std::span<const std::uint8_t, 128> quant);

// B, G, R to Y, Cb, Cr (ITU-T T.871 rounded half up), each 0..255.
[[nodiscard]] std::array<std::uint8_t, 3> cbg_v2_ycbcr(std::uint8_t b, std::uint8_t g, std::uint8_t r);

// The IJG float forward transform of 8x8 samples (0..255, rows `stride` apart), level shift included;
// out holds the 64 unquantised coefficients in natural order.
void cbg_fdct_8x8_float(const std::uint8_t* samples, std::size_t stride, float* out);

// Quantises one block with a 64-entry reciprocal table: v = c * R + 16384.5 (double), truncated, minus
// 16384, low 16 bits; AC values then clamped to -1023..1023.
void quantise_cbg_v2_block(const float* coefficients, const float* reciprocals, std::int16_t* out);

// A picture prepared for coding: padded to whole blocks (padding black, alpha 0), one byte per
// pixel at 8 bits, B, G, R(, A) otherwise.
struct CbgV2Picture {
  std::uint32_t padded_width = 0;   // a multiple of 8, at least 8
  std::uint32_t padded_height = 0;  // likewise
  std::uint32_t bytes_per_pixel = 0;
  std::vector<std::uint8_t> pixels;
};

// The quantised coefficients of the listed block columns of one strip: Y of every listed block, then
// Cb, then Cr (grey pictures: Y only). `reciprocals` is the 128-entry pair of tables.
[[nodiscard]] std::vector<std::int16_t> cbg_v2_strip_coefficients(const CbgV2Picture& picture, std::uint32_t strip,
                                                                  std::span<const std::uint32_t> columns,
                                                                  const std::array<float, 128>& reciprocals);

struct CbgV2SymbolCounts {
  std::array<std::uint32_t, 16> dc{};
  std::array<std::uint32_t, 176> ac{};
};

// Adds the DC and AC symbols of one strip's coefficients (whole blocks) to the counts.
void count_cbg_v2_symbols(std::span<const std::int16_t> coefficients, CbgV2SymbolCounts& counts);

struct CbgV2Codes {
  std::vector<CbgCode> dc;
  std::vector<CbgCode> ac;
};

// The codes of the version-2 trees built from the counts (the decoder rebuilds the same trees).
[[nodiscard]] ImageResult<CbgV2Codes> cbg_v2_codes(const CbgV2SymbolCounts& counts);

// One strip's code bytes: the DC list, padded to a byte, then the AC list.
[[nodiscard]] ImageResult<std::vector<std::uint8_t>> write_cbg_v2_strip_codes(std::span<const std::int16_t> coefficients,
                                                                            const CbgV2Codes& codes);

// LZ coding of a plane of alpha values (one per padded pixel, rows `padded_width` apart): a control
// byte per eight items, literals and u16 copy words that the decoders read. Copies always come from
// pixels already written.
[[nodiscard]] std::vector<std::uint8_t> encode_cbg_v2_lz_alpha(std::span<const std::uint8_t> alpha,
                                                               std::uint32_t padded_width);

// The first 180 bytes: the 48-byte header (encoded length 132) and the scrambled prefix (both tables
// and the u32 180).
[[nodiscard]] std::vector<std::uint8_t> write_cbg_v2_header(const CbgImageRecord& record,
                                                            std::span<const std::uint8_t, 128> quant,
                                                            std::uint32_t key);

// Writes a version-2 file. `pixels`: height rows of width * bits / 8 bytes (B, G, R(, A), or grey);
// bits 8, 24 or 32; quality 0..100; `key` seeds the prefix scrambling.
[[nodiscard]] ImageResult<std::vector<std::uint8_t>> encode_cbg_v2(const CbgImageRecord& record,
                                                                 std::span<const std::uint8_t> pixels,
                                                                 std::uint32_t quality, std::uint32_t key);

}  // namespace quillmere::image
