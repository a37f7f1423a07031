/*
 * Recognises a picture from its leading bytes and hands it to the decoder for that format, so each
 * path ends in one RgbaImage or an ImageError. The kind found by sniffing picks the branch; CBG
 * data passes through a second gate on version and depth, since its variants deliver their pixels
 * in different forms. The greyscale test stands apart: it walks PNG chunks or JPEG segments itself
 * and decodes no pixels. No state is kept between calls.
 */
#include "quillmere-image/src/image.hpp"

#include <cstring>
#include <utility>

#include "platform/bytes/checked.hpp"
#include "platform/error.hpp"
#include "quillmere-image/src/bmp.hpp"
#include "quillmere-image/src/cbg.hpp"
#include "quillmere-image/src/cbg_mt.hpp"
#include "quillmere-image/src/cbg_v2.hpp"
#include "quillmere-image/src/jpeg.hpp"
#include "quillmere-image/src/png.hpp"
#include "quillmere-image/src/raw_image.hpp"

namespace quillmere::image {

namespace {

std::uint32_t load_be32(const std::uint8_t* p) {
  // Each shifted byte is widened to 32 unsigned bits first; left alone it would promote to signed
  // int, where a top byte of 0x80 or more reaches the sign bit.
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
std::uint32_t load_be16(const std::uint8_t* p) { return std::uint32_t{p[0]} << 8 | p[1]; }

constexpr std::uint8_t kPngSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
constexpr std::uint8_t kJpegStart[3] = {0xFF, 0xD8, 0xFF};

bool starts_with(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> prefix) {
  // The size test comes first so that memcmp does not read past a buffer shorter than the prefix.
  return bytes.size() >= prefix.size() && std::memcmp(bytes.data(), prefix.data(), prefix.size()) == 0;
}

bool is_png(std::span<const std::uint8_t> bytes) { return starts_with(bytes, kPngSignature); }
bool is_jpeg(std::span<const std::uint8_t> bytes) { return starts_with(bytes, kJpegStart); }
bool is_bmp(std::span<const std::uint8_t> bytes) { return bytes.size() >= 2 && bytes[0] == 'B' && bytes[1] == 'M'; }

// PNG, JPEG and BMP through our codecs, recognised from the content.
ImageResult<RgbaImage> decode_standard_image(std::span<const std::uint8_t> bytes, const ImageLimits& limits) {
  // This error stands when none of the signatures below matches.
  std::expected<RgbaImage, std::string> decoded = std::unexpected(std::string("unrecognised image format"));
  if (is_png(bytes))
    decoded = decode_png(bytes, limits);
  else if (is_jpeg(bytes))
    decoded = decode_jpeg(bytes, limits);
  else if (is_bmp(bytes))
    decoded = decode_bmp(bytes, limits);
  // A codec reports only a string, so any failure, damaged data included, becomes Unsupported
  // here.
  if (!decoded) return unsupported("standard image decode: {}", decoded.error());
  return std::move(*decoded);
}

// Answers from the header for colour type 0, and for a palette image (type 3) by walking the
// chunks. The fixed offsets follow from the layout: 8 signature bytes, 4 of length, 4 of type,
// then 13 of IHDR data, which makes 29, with the colour type at 16 + 9 = 25.
bool png_is_grayscale(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 29 || std::memcmp(bytes.data() + 12, "IHDR", 4) != 0) return false;
  const std::uint8_t colour_type = bytes[25];
  if (colour_type == 0) return true;
  // Grey with alpha (type 4) also ends here as not greyscale.
  if (colour_type != 3) return false;
  // Stays false until a grey PLTE is seen, so a palette image without one is not greyscale.
  bool verdict = false;
  std::size_t pos = 8;
  // Twelve bytes are the smallest chunk: length, type and CRC around no data.
  while (pos + 12 <= bytes.size()) {
    const std::uint64_t length = load_be32(bytes.data() + pos);
    const std::uint8_t* type = bytes.data() + pos + 4;
    // The length is held in 64 bits, so adding 4 cannot wrap even for 0xFFFFFFFF. A chunk cut
    // short ends the walk with the verdict reached so far.
    if (!platform::range_fits(pos + 8, length + 4, bytes.size())) break;
    if (std::memcmp(type, "IEND", 4) == 0) break;
    const std::uint8_t* data = type + 4;
    if (std::memcmp(type, "PLTE", 4) == 0) {
      // A whole number of RGB triples keeps data[i + 2] inside the chunk.
      if (length == 0 || length % 3 != 0) return false;
      for (std::size_t i = 0; i < length; i += 3)
        if (data[i] != data[i + 1] || data[i] != data[i + 2]) return false;
      // The walk goes on after a grey palette because a later tRNS can still turn the answer to
      // false.
      verdict = true;
    } else if (std::memcmp(type, "tRNS", 4) == 0) {
      for (std::size_t i = 0; i < length; ++i)
        if (data[i] != 0xFF) return false;
    }
    // A 16-entry palette has length 48, so the step is 60. The range check above keeps pos within
    // the buffer, and the subtraction below cannot wrap.
    pos += 12 + static_cast<std::size_t>(length);
    if (bytes.size() - pos < 12) break;
  }
  return verdict;
}

// C4, C8 and CC lie inside the frame marker range but do not start a frame: they are Huffman
// tables, a reserved code and arithmetic conditioning.
bool is_start_of_frame(std::uint8_t marker) {
  return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

// Steps from segment to segment, starting after the two-byte start marker, until a frame header
// gives the component count. Running out of data or meeting a broken length answers false.
bool jpeg_is_grayscale(std::span<const std::uint8_t> bytes) {
  const std::size_t end = bytes.size();
  std::size_t pos = 2;
  // The two inner loops find the next 0xFF and then skip any run of them as fill, which leaves pos
  // on the marker code itself.
  while (pos + 4 <= end) {
    while (pos < end && bytes[pos] != 0xFF) ++pos;
    while (pos < end && bytes[pos] == 0xFF) ++pos;
    if (pos >= end) return false;
    const std::size_t p = pos;
    const std::uint8_t marker = bytes[p];
    // These markers carry no length field, so reading one would take unrelated bytes for a size.
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) {
      pos = p + 1;
      continue;
    }
    // At the end of the image or the start of scan data there is no frame header left to find.
    if (marker == 0xD9 || marker == 0xDA) return false;
    if (p + 3 > end) return false;
    const std::size_t length = load_be16(bytes.data() + p + 1);
    // The length counts its own two bytes, so less than 2 is broken, and the segment ends at p + 1
    // + length.
    if (length < 2 || p + 1 + length > end) return false;
    // After the marker come length (2), precision (1), height (2) and width (2), which puts the
    // component count at p + 8. A length of at least 8 together with the check above keeps that
    // byte in the buffer.
    if (is_start_of_frame(marker) && length >= 8) return bytes[p + 8] == 1;
    pos = p + 1 + length;
  }
  return false;
}

}  // namespace

std::string_view image_kind_name(ImageKind kind) {
  switch (kind) {
    case ImageKind::CompressedBg: return "CompressedBg";
    case ImageKind::RawMvkImage: return "RawMvkImage";
    case ImageKind::Png: return "Png";
    case ImageKind::Jpeg: return "Jpeg";
    case ImageKind::Bmp: return "Bmp";
    case ImageKind::Unknown: break;
  }
  return "Unknown";
}

// The raw image is asked last, so bytes that match one of the signatures are not taken for it.
ImageKind sniff_image_kind(std::span<const std::uint8_t> bytes) {
  if (is_cbg_image(bytes)) return ImageKind::CompressedBg;
  if (is_png(bytes)) return ImageKind::Png;
  if (is_jpeg(bytes)) return ImageKind::Jpeg;
  if (is_bmp(bytes)) return ImageKind::Bmp;
  if (is_raw_mvk_image(bytes)) return ImageKind::RawMvkImage;
  return ImageKind::Unknown;
}

bool is_cbg_image(std::span<const std::uint8_t> bytes) { return has_cbg_magic(bytes) || has_cbg_mt_magic(bytes); }

ImageResult<RgbaImage> decode_image(std::span<const std::uint8_t> bytes, const ImageLimits& limits) {
  const ImageKind kind = sniff_image_kind(bytes);
  switch (kind) {
    case ImageKind::CompressedBg: return decode_cbg(bytes, limits);
    case ImageKind::RawMvkImage: return decode_raw_mvk_image(bytes, limits);
    case ImageKind::Png:
    case ImageKind::Jpeg:
    case ImageKind::Bmp:
      // All three standard kinds try this decoder first. Its error is dropped, and the caller sees
      // only the result of the second attempt.
      if (auto image = decode_bmp32(bytes, limits)) return std::move(*image);
      return decode_standard_image(bytes, limits);
    case ImageKind::Unknown: break;
  }
  return unsupported("image decode unsupported for {}", image_kind_name(kind));
}

// The two magics part here. Multi-strip data and version 1 come back as pixels at the file's own
// depth and still need conversion, while version 2 already yields the final picture.
ImageResult<RgbaImage> decode_cbg(std::span<const std::uint8_t> bytes, const ImageLimits& limits) {
  if (has_cbg_mt_magic(bytes)) {
    CbgPixels strips = QM_TRY(decode_cbg_mt(bytes, limits));
    return cbg_pixels_to_rgba(strips.width, strips.height, strips.bits_per_pixel, std::move(strips.pixels), limits);
  }
  const CbgHeader header = QM_TRY(parse_cbg_header(bytes));
  // A header without a version counts as 0, which the gate below refuses at any depth.
  const std::uint32_t version = header.version.value_or(0);
  if (version > 2) return unsupported("CBG version {} decode is not implemented", version);
  const std::uint32_t depth = header.bits_per_pixel;
  // Depth 16 passes for version 1 alone: (1, 16) is decoded, (2, 16) is refused.
  const bool depth_allowed = version == 1 ? (depth == 8 || depth == 16 || depth == 24 || depth == 32)
                                          : (depth == 8 || depth == 24 || depth == 32);
  if (version == 0 || !depth_allowed) return unsupported("CBG version/bpp ({}, {}) is not supported", version, depth);
  CbgBodyReader reader = QM_TRY(open_cbg_body(bytes));
  if (version == 2) return decode_cbg_v2_body(reader, limits);
  std::vector<std::uint8_t> pixels = QM_TRY(decode_cbg_v1_body(reader, limits));
  return cbg_pixels_to_rgba(reader.width, reader.height, depth, std::move(pixels), limits);
}

// Kinds other than PNG and JPEG answer false, even if their pixels happen to be grey.
bool image_is_grayscale(std::span<const std::uint8_t> bytes) {
  if (bytes.size() >= 8 && is_png(bytes)) return png_is_grayscale(bytes);
  if (bytes.size() >= 6 && is_jpeg(bytes)) return jpeg_is_grayscale(bytes);
  return false;
}

}  // namespace quillmere::image
