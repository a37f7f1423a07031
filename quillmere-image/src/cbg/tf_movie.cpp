/*
 * Decodes one movie frame over the pixels of the frame before it. decode_tf_movie_frame checks the
 * header, finds the frame's byte range and passes on a picture whose sides are multiples of eight,
 * padding a copy when needed. decode_tf_movie_strips builds the Huffman trees and reads the strip
 * offsets; decode_strip then writes colour bytes 0 to 2 of the blocks its mask marks, and byte 3
 * is filled last, with 255 or by an alpha decoder. Nothing is cleared in between, so the caller
 * has to supply the preceding frame's pixels.
 */
#include "quillmere-image/src/cbg/tf_movie.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include "platform/bytes/checked.hpp"
#include "platform/error.hpp"
#include "quillmere-image/src/cbg.hpp"
#include "quillmere-image/src/cbg_v2.hpp"

namespace quillmere::image {

namespace {

template <typename... Args>
[[nodiscard]] std::unexpected<ImageError> movie_error(fmt::format_string<Args...> format, Args&&... args) {
  return invalid("TF_Movie: {}", fmt::format(format, std::forward<Args>(args)...));
}

// Colour lookup tables, entries computed in double and rounded to single precision. The colour of a
// pixel is trunc(table sums + Y + 256) - 256 in double; those sums are exact in double and the biased
// value is always positive, so each channel is Y plus the floor of its table terms, and integer tables
// can hold those floors (green needs the floor of its two terms together: a 256 x 256 table).
struct MovieColourTables {
  std::array<std::int16_t, 256> red{}, blue{};
  std::vector<std::int16_t> green;        // [cb * 256 + cr]
  // The index 512 + Y + term stays between 285 (Y 0, blue term -227) and 992 (Y 255, blue term
  // 225), so lookups need no bounds check. Changed coefficients must keep it inside 0..1023.
  std::array<std::uint8_t, 1024> clamp{};  // [v + 512]: v clamped to 0..255

  MovieColourTables() : green(256 * 256) {
    std::array<float, 256> cb_g{}, cr_g{};
    for (int i = 0; i < 256; ++i) {
      const double c = i - 128;
      // Floor, not a plain integer cast, because terms go negative: for Cr 127 the value is -1.402
      // + 0.5 = -0.902, which must become -1, while a cast would give 0.
      red[i] = static_cast<std::int16_t>(std::floor(static_cast<double>(static_cast<float>(c * 1.402 + 0.5))));
      cb_g[i] = static_cast<float>(c * -0.34414);
      cr_g[i] = static_cast<float>(c * -0.71414 + 0.5);
      blue[i] = static_cast<std::int16_t>(std::floor(static_cast<double>(static_cast<float>(c * 1.772 + 0.5))));
    }
    // For Cb and Cr both 129 the sum is -0.34414 - 0.21414 = -0.55828, floor -1; flooring the two
    // terms apart would give -2.
    for (int cb = 0; cb < 256; ++cb)
      for (int cr = 0; cr < 256; ++cr)
        green[cb * 256 + cr] = static_cast<std::int16_t>(std::floor(double{cb_g[cb]} + double{cr_g[cr]}));
    for (int v = 0; v < 1024; ++v) clamp[v] = static_cast<std::uint8_t>(std::clamp(v - 512, 0, 255));
  }
};

const MovieColourTables& movie_colour_tables() {
  static const MovieColourTables tables;
  return tables;
}

inline void movie_colour(const MovieColourTables& t, int y, std::uint8_t cb, std::uint8_t cr, std::uint8_t* rgb) {
  rgb[0] = t.clamp[512 + y + t.red[cr]];
  rgb[1] = t.clamp[512 + y + t.green[cb * 256 + cr]];
  rgb[2] = t.clamp[512 + y + t.blue[cb]];
}

}  // namespace

std::array<std::uint8_t, 3> tf_movie_colour(std::uint8_t y, std::uint8_t cb, std::uint8_t cr) {
  std::array<std::uint8_t, 3> rgb{};
  movie_colour(movie_colour_tables(), y, cb, cr, rgb.data());
  return rgb;
}

namespace {

// Counts the mask bits of the first `columns` blocks, least significant bit first; with 10 columns
// the upper six bits of the second byte are ignored. decode_strip needs this to match the bits its
// own loop visits.
std::uint32_t set_bits(std::span<const std::uint8_t> mask, std::uint32_t columns) {
  std::uint32_t count = 0;
  for (std::uint32_t j = 0; j < columns; ++j) count += (mask[j / 8] >> (j % 8)) & 1;
  return count;
}

// A strip is a block mask, a varint coefficient count and the coded bits. Coefficients are grouped
// by component, Y then Cb then Cr, each in mask order.
ImageResult<void> decode_strip(const CbgV2Decoder& decoder, std::span<const std::uint8_t> strip,
                               std::uint32_t block_columns, std::size_t strip_index, std::span<std::uint8_t> pixels,
                               std::size_t stride, std::vector<std::int16_t>& coefficients) {
  const std::size_t mask_length = (block_columns + 7) / 8;
  if (strip.size() < mask_length) return movie_error("truncated strip");
  const std::span<const std::uint8_t> mask = strip.first(mask_length);
  CbgCursor cursor{strip, mask_length};
  const std::uint32_t count = QM_TRY(read_cbg_varint(cursor));
  // A zero count ends the strip before the mask is compared, so the strip keeps its pixels even
  // when mask bits are set.
  if (count == 0) return {};
  const std::uint32_t coded = set_bits(mask, block_columns);
  // Three components of 64 coefficients make 192 per coded block: five set bits need a count of
  // 960.
  if (count >= 0x80000000u || count != 192 * coded) return movie_error("coefficient count differs from the block mask");
  // The strips share this vector to reuse its storage, so the values of the strip before have to
  // be cleared.
  coefficients.assign(count, 0);
  CbgStripBits bits(strip.subspan(cursor.pos));
  QM_TRY(decode_cbg_v2_coefficients(decoder, bits, count, coefficients, CbgAcRule::Strict));

  const MovieColourTables& t = movie_colour_tables();
  CbgBlockWorkspace workspace;
  std::size_t n = 0;
  for (std::uint32_t j = 0; j < block_columns; ++j) {
    if (((mask[j / 8] >> (j % 8)) & 1) == 0) continue;
    workspace.fill(0);
    // With three coded blocks, the second one (n = 1) takes Y from 64, Cb from 4 * 64 = 256 and Cr
    // from 7 * 64 = 448. The three sample planes lie 64 bytes apart in the workspace, which is how
    // the pixel loop reads them.
    idct_8x8_block(decoder, 0, coefficients, n * 64, workspace);
    idct_8x8_block(decoder, 1, coefficients, (coded + n) * 64, workspace);
    idct_8x8_block(decoder, 2, coefficients, (2 * coded + n) * 64, workspace);
    for (std::size_t r = 0; r < 8; ++r) {
      std::uint8_t* p = pixels.data() + ((strip_index * 8 + r) * stride + std::size_t{j} * 8) * 4;
      const std::uint8_t* w = workspace.data() + r * 8;
      for (std::size_t c = 0; c < 8; ++c, p += 4, ++w) movie_colour(t, w[0], w[64], w[128], p);
    }
    ++n;
  }
  return {};
}

}  // namespace

ImageResult<std::uint32_t> read_tf_movie_u32(std::span<const std::uint8_t> bytes, std::uint64_t index) {
  if (!platform::range_fits(index, 4, bytes.size())) return movie_error("truncated table");
  return platform::load_le<std::uint32_t>(bytes.data() + index);
}

// A control byte governs up to eight items, a set bit meaning a two-byte copy word and a clear bit
// one literal alpha value. Input that ends between items is a success, and the remaining pixels
// keep their alpha.
ImageResult<void> decode_tf_movie_lz_alpha(std::span<const std::uint8_t> data, std::span<std::uint8_t> pixels,
                                           std::size_t stride_bytes) {
  const std::size_t n = data.size();
  const std::size_t len = pixels.size();
  if (n < 2 || len < 4) return {};
  unsigned control = data[0];
  unsigned bit = 0;
  std::size_t next = 1;
  std::size_t pos = 3;
  while (pos < len) {
    if ((control >> bit) & 1) {
      if (n - next < 2) return movie_error("truncated alpha");
      // Word 0x0BFF as an example: the low six bits are 63, so dx = -1; the next three are 7, so
      // dy = -1; the top seven are 5, so eight values are copied from one pixel left and one row
      // up.
      const std::uint32_t w = data[next] | std::uint32_t{data[next + 1]} << 8;
      std::int64_t dx = w & 63;
      if (dx >= 32) dx -= 64;
      const std::int64_t r = (w >> 6) & 7;
      const std::int64_t dy = r != 0 ? r - 8 : 0;
      const std::int64_t off = dy * static_cast<std::int64_t>(stride_bytes) + dx * 4;
      const std::uint32_t count = (w >> 9) + 3;
      // Runs of 3 to 130 are cut at the end of the picture without an error. Copying one value at
      // a time matters for overlap: dx = -1 with dy = 0 repeats the last value along the run.
      for (std::uint32_t k = 0; k < count && pos < len; ++k, pos += 4) {
        const std::int64_t src = static_cast<std::int64_t>(pos) + off;
        if (src < 0 || src >= static_cast<std::int64_t>(len)) return movie_error("alpha copy out of range");
        pixels[pos] = pixels[static_cast<std::size_t>(src)];
      }
      next += 2;
    } else {
      pixels[pos] = data[next];
      pos += 4;
      next += 1;
    }
    if (++bit == 8) {
      if (next >= n || pos >= len || next + 1 >= n) break;
      control = data[next++];
      bit = 0;
    } else if (next >= n) {
      break;
    }
  }
  return {};
}

ImageResult<void> decode_tf_movie_block_alpha(std::span<const std::uint8_t> data, std::span<std::uint8_t> pixels,
                                              std::size_t stride_bytes, std::uint32_t block_columns) {
  CbgCursor cursor{data, 0};
  const std::uint32_t length = QM_TRY(read_cbg_u32(cursor));
  const std::vector<std::uint32_t> weights = QM_TRY(read_cbg_varints(cursor, 256));
  const std::vector<CbgHuffmanNode> tree = QM_TRY(build_cbg_huffman_tree(weights, CbgTreeVariant::Version2));
  if (stride_bytes == 0) return movie_error("invalid alpha block length");
  // Whole block rows times columns. No columns means no blocks, so the divisions by block_columns
  // below are not reached.
  const std::uint64_t blocks = std::uint64_t{block_columns} * (pixels.size() / (stride_bytes * 8));
  const std::uint64_t mask_length = (blocks + 7) / 8;
  // Ten blocks have a two-byte mask, so the decoded length must be from 2 to 642. The bound is
  // applied before that many bytes are decoded.
  if (length < mask_length || length > mask_length + 64 * blocks) return movie_error("invalid alpha block length");
  const std::vector<std::uint8_t> bytes =
      QM_TRY(decode_cbg_symbol_stream(tree, data.subspan(cursor.pos), length, CbgBitOrder::MsbFirst));
  std::size_t next = static_cast<std::size_t>(mask_length);
  // Blocks are numbered row by row across the frame: with 80 columns, block 165 is in block row 2,
  // column 5, so it starts at pixel row 16, column 40.
  for (std::uint64_t m = 0; m < blocks; ++m) {
    if (((bytes[m / 8] >> (m % 8)) & 1) == 0) continue;
    const std::size_t top = static_cast<std::size_t>(m / block_columns) * 8;
    const std::size_t left = static_cast<std::size_t>(m % block_columns) * 8;
    for (std::size_t r = 0; r < 8; ++r) {
      if (bytes.size() - next < 8) return movie_error("alpha block values missing");
      std::uint8_t* row = pixels.data() + (top + r) * stride_bytes + left * 4 + 3;
      for (std::size_t c = 0; c < 8; ++c) row[c * 4] = bytes[next++];
    }
  }
  return {};
}

ImageResult<void> decode_tf_movie_strips(std::span<const std::uint8_t> movie, std::uint32_t version,
                                         std::uint32_t bit_depth, std::span<const std::uint8_t> frame,
                                         std::span<std::uint8_t> pixels, std::size_t stride) {
  if (movie.size() < kTfMovieHeaderSize) return movie_error("missing header");
  if (stride == 0 || stride % 8 != 0 || stride > kMaxPictureDimension) return movie_error("invalid size");
  CbgV2Decoder decoder;
  decoder.dequant = make_cbg_dequant_tables(movie.subspan<64, 128>());
  decoder.bit_depth = bit_depth;
  decoder.padded_width = static_cast<std::uint32_t>(stride);
  decoder.body = frame;

  CbgCursor cursor{frame, 0};
  const std::vector<std::uint32_t> dc_weights = QM_TRY(read_cbg_varints(cursor, 16));
  const std::vector<std::uint32_t> ac_weights = QM_TRY(read_cbg_varints(cursor, 176));
  decoder.dc_tree = CbgV2Tree(QM_TRY(build_cbg_huffman_tree(dc_weights, CbgTreeVariant::Version2)), CbgV2Symbols::Dc);
  decoder.ac_tree = CbgV2Tree(QM_TRY(build_cbg_huffman_tree(ac_weights, CbgTreeVariant::Version2)), CbgV2Symbols::Ac);

  // A strip is eight rows of four-byte pixels, or stride * 32 bytes: 640 x 480 gives 1228800 /
  // 20480 = 60 strips.
  const std::size_t strips = pixels.size() / (stride * 32);
  const bool has_alpha = bit_depth == 32;
  // With alpha the table has one more entry, which is both the start of the alpha data and the end
  // of the last strip.
  std::vector<std::uint32_t> offsets(strips + (has_alpha ? 1 : 0));
  for (std::uint32_t& offset : offsets) offset = QM_TRY(read_cbg_u32(cursor));

  const auto block_columns = static_cast<std::uint32_t>(stride / 8);
  std::vector<std::int16_t> coefficients;
  for (std::size_t s = 0; s < strips; ++s) {
    const std::uint64_t start = offsets[s];
    const std::uint64_t end = s + 1 < offsets.size() ? offsets[s + 1] : frame.size();
    // Checked here because subspan does no bounds checking of its own. Equal offsets pass and give
    // an empty strip, which decode_strip refuses as truncated.
    if (end < start || end > frame.size()) return movie_error("strip offsets out of range");
    QM_TRY(decode_strip(decoder, frame.subspan(start, end - start), block_columns, s, pixels, stride, coefficients));
  }

  if (!has_alpha) {
    for (std::size_t i = 3; i < pixels.size(); i += 4) pixels[i] = 255;
    return {};
  }
  const std::uint32_t alpha_offset = offsets.back();
  if (alpha_offset > frame.size()) return movie_error("alpha offset out of range");
  const std::size_t stride_bytes = stride * 4;
  if (version == kTfMovieVersionLz) return decode_tf_movie_lz_alpha(frame.subspan(alpha_offset), pixels, stride_bytes);
  // This read also establishes that the four bytes skipped by the subspan below exist.
  const std::uint32_t mode = QM_TRY(read_tf_movie_u32(frame, alpha_offset));
  const auto data = frame.subspan(alpha_offset + 4);
  if (mode == 1) return decode_tf_movie_lz_alpha(data, pixels, stride_bytes);
  if (mode == 2) return decode_tf_movie_block_alpha(data, pixels, stride_bytes, block_columns);
  return unsupported("TF_Movie alpha mode {} is not supported", mode);
}

ImageResult<void> decode_tf_movie_frame(std::span<const std::uint8_t> movie, std::uint32_t index,
                                        RgbaImage& destination) {
  if (movie.size() < kTfMovieHeaderSize || std::memcmp(movie.data(), kTfMovieMagic.data(), kTfMovieMagic.size()) != 0)
    return movie_error("missing header");
  using platform::load_le;
  const auto version = load_le<std::uint32_t>(movie.data() + 16);
  if (version != kTfMovieVersionLz && version != kTfMovieVersionModes)
    return unsupported("TF_Movie version {:#x} is not supported", version);
  const auto width = load_le<std::uint32_t>(movie.data() + 20);
  const auto height = load_le<std::uint32_t>(movie.data() + 24);
  if (width < 1 || width > kMaxPictureDimension || height < 1 || height > kMaxPictureDimension)
    return movie_error("invalid size");
  const auto depth = load_le<std::uint32_t>(movie.data() + 28);
  if (depth != 24 && depth != 32) return unsupported("TF_Movie with {} bpp is not supported", depth);
  if (destination.width != width || destination.height != height ||
      destination.pixels.size() != std::uint64_t{width} * 4 * height)
    return movie_error("destination size differs from the movie's");
  const auto frame_count = load_le<std::uint32_t>(movie.data() + 40);
  if (index >= frame_count) return movie_error("frame out of range");
  const std::uint64_t entry = kTfMovieHeaderSize + 4 * std::uint64_t{index};
  const std::uint64_t start = QM_TRY(read_tf_movie_u32(movie, entry));
  // index + 1 cannot wrap, since index is below frame_count. Frame 2 reads its start at 192 + 8 =
  // 200 and its end at 204.
  const std::uint64_t end = index + 1 < frame_count ? QM_TRY(read_tf_movie_u32(movie, entry + 4)) : movie.size();
  if (end > movie.size() || end < start) return movie_error("frame offsets out of range");
  const auto frame = movie.subspan(start, end - start);

  if (width % 8 == 0 && height % 8 == 0)
    return decode_tf_movie_strips(movie, version, depth, frame, destination.pixels, width);

  // Through a padded copy, so that a failure leaves the destination as it was.
  const std::size_t pw = (width + 7) / 8 * 8;
  const std::size_t ph = (height + 7) / 8 * 8;
  std::vector<std::uint8_t> padded(pw * ph * 4, 0);
  const std::size_t row = std::size_t{width} * 4;
  // Uncoded blocks must show the previous frame, so the picture goes in first; the added columns
  // and rows start as zero.
  for (std::size_t y = 0; y < height; ++y)
    std::memcpy(padded.data() + y * pw * 4, destination.pixels.data() + y * row, row);
  QM_TRY(decode_tf_movie_strips(movie, version, depth, frame, padded, pw));
  for (std::size_t y = 0; y < height; ++y)
    std::memcpy(destination.pixels.data() + y * row, padded.data() + y * pw * 4, row);
  return {};
}

}  // namespace quillmere::image
