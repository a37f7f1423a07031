/*
 * Decodes a CBG picture stored as horizontal strips, each with its own weights, tree and codes.
 * decode_cbg_mt checks the header and offset table, allocates the whole picture, then hands each
 * strip's bytes and its slice of the output to decode_strip. Strips write disjoint rows and are
 * decoded one after another; the first failure ends the whole decode.
 */
#include "quillmere-image/src/cbg_mt.hpp"

#include "platform/bytes/checked.hpp"
#include "platform/error.hpp"
#include "quillmere-image/src/cbg.hpp"

namespace quillmere::image {

namespace {

using platform::load_le;

// Absolute cap on a strip's declared length, applied besides the one that scales with its output.
constexpr std::uint32_t kMaxIntermediateLength = 0x8000000;

// Only index, used in messages, and rows differ between the strips of a picture; rows can be
// smaller in the last one.
struct StripGeometry {
  std::uint32_t index;
  std::uint32_t rows;
  std::size_t stride;
  std::uint32_t bytes_per_pixel;
};

// Decodes one strip's bytes into its region of the output (zero-filled by the caller).
ImageResult<void> decode_strip(std::span<const std::uint8_t> strip, const StripGeometry& g, std::uint32_t width,
                               std::span<std::uint8_t> region) {
  CbgCursor cursor{strip, 0};
  const std::uint32_t intermediate = QM_TRY(read_cbg_u32(cursor));
  // The length comes from the file, so it is bounded before any decoding. A strip of 1000 output
  // bytes may declare at most 8096. The product is taken in 64 bits so it cannot wrap.
  if (intermediate > kMaxIntermediateLength || intermediate > 4 * std::uint64_t{region.size()} + 4096)
    return invalid("CompressedBG_MT strip {} intermediate length {} out of bounds", g.index, intermediate);
  const std::vector<std::uint32_t> weights = QM_TRY(read_cbg_varints(cursor, 256));
  const std::vector<CbgHuffmanNode> tree = QM_TRY(build_cbg_huffman_tree(weights, CbgTreeVariant::Version1));

  // Strip codes are packed least significant bit first, across symbol boundaries.
  QM_TRY(decode_cbg_symbols_to_pixels(tree, strip.subspan(cursor.pos), intermediate, CbgBitOrder::LsbFirst, region));
  // Runs in place once the residuals are all there. The region holds only this strip's rows, so
  // prediction cannot reach into the strip above.
  average_cbg_pixels(region, width, g.rows, g.stride, g.bytes_per_pixel);
  return {};
}

}  // namespace

ImageResult<CbgPixels> decode_cbg_mt(std::span<const std::uint8_t> bytes, const ImageLimits& limits) {
  if (bytes.size() < kCbgHeaderSize || !has_cbg_mt_magic(bytes)) return unsupported("missing CompressedBG_MT header");
  const std::uint8_t* p = bytes.data();
  CbgPixels out;
  out.width = load_le<std::uint32_t>(p + 16);
  out.height = load_le<std::uint32_t>(p + 20);
  const std::uint32_t strip_rows = load_le<std::uint32_t>(p + 24);
  out.bits_per_pixel = load_le<std::uint32_t>(p + 28);
  if (out.width == 0 || out.width > limits.max_dimension || out.height == 0 || out.height > limits.max_dimension ||
      strip_rows == 0)
    return invalid("invalid CompressedBG_MT dimensions: {}x{} strip={}", out.width, out.height, strip_rows);
  if (out.bits_per_pixel != 8 && out.bits_per_pixel != 16 && out.bits_per_pixel != 24 && out.bits_per_pixel != 32)
    return unsupported("CompressedBG_MT bpp {} is not supported", out.bits_per_pixel);

  // Rounds up without adding to the height first, which could overflow for a huge strip_rows.
  // Height 100 with 32 rows per strip gives 4 strips.
  const std::uint32_t strips = out.height / strip_rows + (out.height % strip_rows != 0 ? 1 : 0);
  const std::uint64_t table_end = kCbgHeaderSize + std::uint64_t{strips} * 4;
  // Checked before the loop, which reads table entries without further tests.
  if (bytes.size() < table_end) return invalid("truncated CompressedBG_MT strip offset table");

  const std::uint32_t bytes_per_pixel = out.bits_per_pixel / 8;
  // The budget check has to come before the allocation, whose size is taken from header fields.
  const std::uint64_t total = QM_TRY(check_picture_budget("CompressedBG_MT", out.width, out.height, bytes_per_pixel, limits));
  const std::size_t stride = std::size_t{out.width} * bytes_per_pixel;
  out.pixels.assign(static_cast<std::size_t>(total), 0);

  for (std::uint32_t i = 0; i < strips; ++i) {
    const std::uint64_t first_row = std::uint64_t{i} * strip_rows;
    // The last strip takes what is left: with height 100 and 32 rows per strip, strip 3 starts at
    // row 96 and has 4 rows.
    const auto rows = static_cast<std::uint32_t>(std::min<std::uint64_t>(out.height - first_row, strip_rows));
    const std::uint64_t start = load_le<std::uint32_t>(p + kCbgHeaderSize + 4 * std::size_t{i});
    // No lengths are stored: a strip ends where the next begins, and the last one at the end of
    // the input.
    const std::uint64_t end =
        i + 1 < strips ? load_le<std::uint32_t>(p + kCbgHeaderSize + 4 * (std::size_t{i} + 1)) : bytes.size();
    // Offsets must lie past the table and ascend by at least 4, room for the leading u32. Both
    // ends are 64-bit, so start + 4 cannot wrap, and the subspan below stays in range.
    if (!(start + 4 <= end && start >= table_end && end <= bytes.size()))
      return invalid("invalid CompressedBG_MT strip {} range {}..{} (len={})", i, start, end, bytes.size());
    const StripGeometry geometry{i, rows, stride, bytes_per_pixel};
    auto region = std::span<std::uint8_t>(out.pixels).subspan(static_cast<std::size_t>(first_row) * stride,
                                                               std::size_t{rows} * stride);
    QM_TRY(decode_strip(bytes.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)),
                        geometry, out.width, region));
  }
  return out;
}

}  // namespace quillmere::image
