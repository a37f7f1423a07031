/*
 * Turns BMP bytes into top-down RGBA pictures and reports the bitmap format code for them.
 * parse_bmp_header fills a BmpInfo and checks dimensions, depth, compression, masks and palette;
 * decode_bmp relies on those checks before it indexes anything. Run-length files are first
 * expanded to one index per pixel, then share the palette lookup with plain ones. decode_bmp32
 * stands apart: it reads the headers itself and declines with nullopt instead of an error.
 * bmp_bitmap_format draws on both paths.
 */
#include "quillmere-image/src/bmp.hpp"

#include <bit>
#include <cstring>

#include "platform/bytes/checked.hpp"

namespace quillmere::image {

namespace {

using platform::load_le;

constexpr std::size_t kFileHeaderSize = 14;
constexpr std::uint32_t kCompressionRgb = 0;
constexpr std::uint32_t kCompressionRle8 = 1;
constexpr std::uint32_t kCompressionRle4 = 2;
constexpr std::uint32_t kCompressionBitFields = 3;
constexpr std::uint32_t kCompressionAlphaBitFields = 6;

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

bool is_supported_bit_count(std::uint16_t bits) {
  return bits == 1 || bits == 4 || bits == 8 || bits == 16 || bits == 24 || bits == 32;
}

// Rows are padded to a multiple of 4 bytes: 3 pixels of 24 bits are 72 bits, (72 + 31) / 32 = 3
// words, so 12 bytes.
std::uint64_t row_stride(std::uint64_t width, std::uint32_t bits) { return (width * bits + 31) / 32 * 4; }

// One channel of a bit-field pixel scaled to 8 bits.
struct Channel {
  std::uint32_t mask = 0;
  unsigned shift = 0;
  unsigned bits = 0;

  // countr_zero(0) is 32, which is not a valid shift for a 32-bit value, so an absent channel gets
  // shift 0.
  explicit Channel(std::uint32_t m) : mask(m), shift(m ? std::countr_zero(m) : 0), bits(std::popcount(m)) {}

  [[nodiscard]] std::uint8_t scale(std::uint32_t pixel) const {
    if (bits == 0) return 0;
    const std::uint32_t v = (pixel & mask) >> shift;
    // Wide channels keep their top 8 bits; a 10-bit value loses its lowest two.
    if (bits >= 8) return static_cast<std::uint8_t>(v >> (bits - 8));
    const std::uint32_t max = (1u << bits) - 1;
    // Rounds to nearest, so full scale maps to 255: a 5-bit 16 gives (16 * 255 + 15) / 31 = 132.
    return static_cast<std::uint8_t>((v * 255 + max / 2) / max);
  }
};

// Fills info.masks from the file for bit-field compression, or with the fixed layout for other 16-
// and 32-bit files. Depths of 8 bits or less and 24 bits keep zero masks, as their pixels are not
// read through masks. The alpha mask stays 0 unless the file supplies one.
std::expected<void, std::string> read_masks(std::span<const std::uint8_t> bytes, BmpInfo& info) {
  if (info.compression != kCompressionBitFields && info.compression != kCompressionAlphaBitFields) {
    if (info.bit_count == 16) {
      info.masks[0] = 0x7C00, info.masks[1] = 0x03E0, info.masks[2] = 0x001F;
    } else if (info.bit_count == 32) {
      info.masks[0] = 0xFF0000, info.masks[1] = 0xFF00, info.masks[2] = 0xFF;
    }
    return {};
  }
  // Bit fields: inside the longer headers, or right after a 40-byte header.
  const std::size_t count = info.compression == kCompressionAlphaBitFields ? 4 : 3;
  // Offset 54 serves both layouts, because the longer headers hold their masks directly after the
  // first 40 bytes.
  const std::size_t at = kFileHeaderSize + 40;
  const std::size_t in_header = info.header_size >= 56 ? 4 : info.header_size >= 52 ? 3 : 0;
  // A header of 56 bytes or more has room for an alpha mask, so four masks are read even when the
  // compression value asks for three.
  const std::size_t needed = std::max(count, in_header);
  if (!platform::range_fits(at, needed * 4, bytes.size())) return fail("BMP bit-field masks truncated");
  for (std::size_t i = 0; i < needed; ++i) info.masks[i] = load_le<std::uint32_t>(bytes.data() + at + 4 * i);
  if ((info.masks[0] | info.masks[1] | info.masks[2]) == 0) return fail("BMP bit-field masks are empty");
  return {};
}

}  // namespace

std::expected<BmpInfo, std::string> parse_bmp_header(std::span<const std::uint8_t> bytes, const ImageLimits& limits) {
  // The extra 4 bytes cover the header size field at offset 14, which decides how the rest is
  // read.
  if (bytes.size() < kFileHeaderSize + 4) return fail("BMP file header truncated");
  if (bytes[0] != 'B' || bytes[1] != 'M') return fail("not a BMP file");
  BmpInfo info;
  info.pixel_offset = load_le<std::uint32_t>(bytes.data() + 10);
  info.header_size = load_le<std::uint32_t>(bytes.data() + 14);
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::uint32_t colours_used = 0;
  // The 12-byte header has unsigned 16-bit dimensions and 3-byte palette entries. It has no
  // compression or colour count, so those keep their zero defaults: plain pixels and a full
  // palette.
  if (info.header_size == 12) {
    if (bytes.size() < kFileHeaderSize + 12) return fail("BMP core header truncated");
    width = load_le<std::uint16_t>(bytes.data() + 18);
    height = load_le<std::uint16_t>(bytes.data() + 20);
    info.bit_count = load_le<std::uint16_t>(bytes.data() + 24);
    info.palette_entry_size = 3;
  } else if (info.header_size >= 40 && info.header_size <= 124) {
    // With at least 40 header bytes present, the file reaches offset 54, which covers the fixed
    // reads below; the last one ends at offset 50.
    if (!platform::range_fits(kFileHeaderSize, info.header_size, bytes.size())) return fail("BMP info header truncated");
    width = load_le<std::int32_t>(bytes.data() + 18);
    // Widened before the sign is taken off, so a height of INT32_MIN cannot overflow.
    height = load_le<std::int32_t>(bytes.data() + 22);
    info.bit_count = load_le<std::uint16_t>(bytes.data() + 28);
    info.compression = load_le<std::uint32_t>(bytes.data() + 30);
    colours_used = load_le<std::uint32_t>(bytes.data() + 46);
  } else {
    return fail(fmt::format("unsupported BMP header size {}", info.header_size));
  }
  if (width <= 0 || height == 0) return fail(fmt::format("invalid BMP dimensions {}x{}", width, height));
  info.top_down = height < 0;
  const std::int64_t rows = height < 0 ? -height : height;
  // Counted at 4 bytes per pixel, the size of the RGBA output, whatever the file's depth. This
  // runs before the narrowing to 32 bits and before decode_bmp allocates.
  if (auto budget = check_picture_budget("BMP", static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(rows), 4, limits);
      !budget)
    return fail(budget.error().message);
  info.width = static_cast<std::uint32_t>(width);
  info.height = static_cast<std::uint32_t>(rows);

  if (!is_supported_bit_count(info.bit_count)) return fail(fmt::format("unsupported BMP bit count {}", info.bit_count));
  const bool bit_fields =
      info.compression == kCompressionBitFields || info.compression == kCompressionAlphaBitFields;
  // Each run coding is accepted only at its own depth, so the expander can tell the two apart by
  // bit_count alone.
  const bool runs = (info.compression == kCompressionRle8 && info.bit_count == 8) ||
                    (info.compression == kCompressionRle4 && info.bit_count == 4);
  if (info.compression != kCompressionRgb && !runs && !(bit_fields && (info.bit_count == 16 || info.bit_count == 32)))
    return fail(fmt::format("unsupported BMP compression {} at {} bits", info.compression, info.bit_count));
  if (auto masks = read_masks(bytes, info); !masks) return fail(masks.error());

  if (info.has_palette()) {
    const std::uint32_t full = 1u << info.bit_count;
    // Zero means a full palette, and larger counts are capped: 300 colours at 8 bits become 256.
    info.palette_entries = colours_used == 0 || colours_used > full ? full : colours_used;
    info.palette_offset = kFileHeaderSize + std::uint64_t{info.header_size};
    if (!platform::range_fits(info.palette_offset, std::uint64_t{info.palette_entries} * info.palette_entry_size,
                              bytes.size()))
      return fail("BMP palette truncated");
  }
  return info;
}

namespace {

// Run-length coded palette indices (8 bits, or 4 bits two to a byte) into a width x height index
// buffer in file row order. Damaged or short data stops decoding; pixels not reached keep index 0.
std::vector<std::uint8_t> expand_bmp_runs(std::span<const std::uint8_t> data, const BmpInfo& info) {
  const std::size_t width = info.width, height = info.height;
  std::vector<std::uint8_t> indices(width * height, 0);
  const bool four = info.bit_count == 4;
  std::size_t pos = 0, x = 0, y = 0;
  auto put = [&](std::uint8_t index) {
    // x keeps counting past the row's end, so surplus pixels are dropped instead of spilling into
    // the next row. Only an end-of-line code resets it.
    if (x < width && y < height) indices[y * width + x] = index;
    ++x;
  };
  while (pos + 2 <= data.size() && y < height) {
    const std::uint8_t count = data[pos], value = data[pos + 1];
    pos += 2;
    if (count > 0) {
      // At 4 bits the two nibbles alternate, high first: count 5 with value 0xAB writes A, B, A,
      // B, A.
      for (unsigned i = 0; i < count; ++i) put(four ? (i % 2 == 0 ? value >> 4 : value & 0x0F) : value);
    } else if (value == 0) {
      x = 0, ++y;
    } else if (value == 1) {
      break;
    } else if (value == 2) {
      if (pos + 2 > data.size()) break;
      // A delta code moves right and down from the current position; the skipped pixels keep index
      // 0.
      x += data[pos], y += data[pos + 1];
      pos += 2;
    } else {
      // Five 4-bit indices take 3 bytes, and the padding below makes that 4. The padding may carry
      // pos one past the data, which the loop condition catches before another read.
      const std::size_t bytes = four ? (value + 1u) / 2 : value;
      if (bytes > data.size() - pos) break;
      for (unsigned i = 0; i < value; ++i)
        put(four ? (i % 2 == 0 ? data[pos + i / 2] >> 4 : data[pos + i / 2] & 0x0F) : data[pos + i]);
      pos += bytes + (bytes % 2);  // absolute runs are padded to a 16-bit boundary
    }
  }
  return indices;
}

}  // namespace

std::expected<RgbaImage, std::string> decode_bmp(std::span<const std::uint8_t> bytes, const ImageLimits& limits) {
  auto parsed = parse_bmp_header(bytes, limits);
  if (!parsed) return fail(parsed.error());
  const BmpInfo& info = *parsed;
  const bool runs = info.compression == kCompressionRle8 || info.compression == kCompressionRle4;
  const std::uint64_t stride = row_stride(info.width, info.bit_count);
  // The packed length of run-coded data is not known in advance, so only its start is checked
  // here; the expander checks the rest as it reads.
  if (info.pixel_offset > bytes.size() ||
      (!runs && !platform::range_fits(info.pixel_offset, stride * info.height, bytes.size())))
    return fail("BMP pixel data truncated");

  RgbaImage image = make_rgba_image(info.width, info.height);
  const Channel red(info.masks[0]), green(info.masks[1]), blue(info.masks[2]), alpha(info.masks[3]);
  const bool use_alpha = info.has_alpha_channel();
  const std::uint8_t* palette = bytes.data() + info.palette_offset;
  auto put_palette = [&](std::uint8_t* out, unsigned index) {
    // The parser checked only palette_entries entries against the file, so a larger index must not
    // be looked up.
    if (index < info.palette_entries) {
      const std::uint8_t* entry = palette + std::size_t{index} * info.palette_entry_size;
      out[0] = entry[2], out[1] = entry[1], out[2] = entry[0];
    } else {
      out[0] = out[1] = out[2] = 0;  // an index past the palette shows black
    }
    out[3] = 255;
  };
  auto row_out = [&](std::uint32_t k) {
    // Files normally store the bottom row first: with 4 rows, file row 0 goes to output row 3.
    const std::uint32_t y = info.top_down ? k : info.height - 1 - k;
    return image.pixels.data() + std::size_t{y} * info.width * 4;
  };

  if (runs) {
    // Indices stay in file row order, so row_out does the flip for this path as well.
    const std::vector<std::uint8_t> indices = expand_bmp_runs(bytes.subspan(info.pixel_offset), info);
    for (std::uint32_t k = 0; k < info.height; ++k) {
      std::uint8_t* out = row_out(k);
      for (std::uint32_t x = 0; x < info.width; ++x, out += 4) put_palette(out, indices[std::size_t{k} * info.width + x]);
    }
    return image;
  }

  for (std::uint32_t k = 0; k < info.height; ++k) {
    const std::uint8_t* src = bytes.data() + info.pixel_offset + k * stride;
    std::uint8_t* out = row_out(k);
    for (std::uint32_t x = 0; x < info.width; ++x, out += 4) {
      out[3] = 255;
      switch (info.bit_count) {
        case 1:
        case 4:
        case 8: {
          const unsigned per_byte = 8 / info.bit_count;
          // The leftmost pixel sits in the highest bits: at 4 bits, x = 0 shifts by 4 and x = 1 by
          // 0; at 1 bit, x = 0 shifts by 7.
          const unsigned shift = 8 - info.bit_count * (x % per_byte + 1);
          put_palette(out, (src[x / per_byte] >> shift) & ((1u << info.bit_count) - 1));
          break;
        }
        case 24:
          out[0] = src[3 * x + 2], out[1] = src[3 * x + 1], out[2] = src[3 * x];
          break;
        case 16:
        case 32: {
          const std::uint32_t pixel = info.bit_count == 16 ? load_le<std::uint16_t>(src + 2 * std::size_t{x})
                                                           : load_le<std::uint32_t>(src + 4 * std::size_t{x});
          out[0] = red.scale(pixel), out[1] = green.scale(pixel), out[2] = blue.scale(pixel);
          // Without an alpha mask, scale would return 0 and make the picture fully transparent, so
          // the 255 set above stays.
          if (use_alpha) out[3] = alpha.scale(pixel);
          break;
        }
      }
    }
  }
  return image;
}

std::optional<RgbaImage> decode_bmp32(std::span<const std::uint8_t> bytes, const ImageLimits& limits) {
  // Each size check comes before the read that needs it, so short input yields nullopt.
  if (bytes.size() < 18 || bytes[0] != 'B' || bytes[1] != 'M') return std::nullopt;
  if (load_le<std::uint32_t>(bytes.data() + 14) < 40) return std::nullopt;
  if (bytes.size() < 30 || load_le<std::uint16_t>(bytes.data() + 28) != 32) return std::nullopt;
  if (bytes.size() < 34 || load_le<std::uint32_t>(bytes.data() + 30) != kCompressionRgb) return std::nullopt;
  const std::int64_t width = load_le<std::int32_t>(bytes.data() + 18);
  const std::int64_t height = load_le<std::int32_t>(bytes.data() + 22);
  if (width <= 0 || height == 0) return std::nullopt;
  const std::uint64_t rows = static_cast<std::uint64_t>(height < 0 ? -height : height);
  if (!check_picture_budget("BMP", static_cast<std::uint64_t>(width), rows, 4, limits)) return std::nullopt;
  const std::uint64_t offset = load_le<std::uint32_t>(bytes.data() + 10);
  // Pixels of 4 bytes already end on a 4-byte boundary, so rows need no padding.
  const std::uint64_t row_bytes = static_cast<std::uint64_t>(width) * 4;
  if (!platform::range_fits(offset, row_bytes * rows, bytes.size())) return std::nullopt;

  const std::span<const std::uint8_t> data = bytes.subspan(offset, row_bytes * rows);
  bool any_alpha = false;
  // Alpha is every fourth byte, starting at 3; the scan stops at the first non-zero one.
  for (std::size_t i = 3; i < data.size() && !any_alpha; i += 4) any_alpha = data[i] != 0;
  if (!any_alpha) return std::nullopt;

  RgbaImage image = make_rgba_image(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(rows));
  for (std::uint64_t k = 0; k < rows; ++k) {
    const std::uint8_t* src = data.data() + k * row_bytes;
    const std::uint64_t y = height > 0 ? rows - 1 - k : k;
    std::uint8_t* out = image.pixels.data() + y * row_bytes;
    for (std::uint64_t i = 0; i < row_bytes; i += 4) {
      out[i] = src[i + 2], out[i + 1] = src[i + 1], out[i + 2] = src[i], out[i + 3] = src[i + 3];
    }
  }
  return image;
}

ImageResult<std::uint32_t> bmp_bitmap_format(std::span<const std::uint8_t> bytes) {
  auto info = parse_bmp_header(bytes);
  if (!info) return unsupported("BMP header: {}", info.error());
  if (bytes.size() > 25 && bytes[0] == 'B' && bytes[1] == 'M') {
    const std::uint32_t header_size = load_le<std::uint32_t>(bytes.data() + 14);
    if (header_size == 12 || header_size >= 40) {
      const std::size_t at = header_size == 12 ? 24 : 28;
      // Depth 8 settles the code before alpha is considered. Palettes of 1 or 4 bits are not
      // caught here and end at code 1.
      if (bytes.size() >= at + 2 && load_le<std::uint16_t>(bytes.data() + at) == 8) return 3;
    }
  }
  if (info->has_alpha_channel()) return 2;
  // Uncompressed 32-bit files have no alpha mask, so only their pixels can show whether alpha is
  // used. This decodes the picture and discards it.
  if (decode_bmp32(bytes)) return 2;
  return 1;
}

}  // namespace quillmere::image
