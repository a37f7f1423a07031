/*
 * Decodes the engine's raw image buffers to RGBA and builds such buffers from CBG files. Raw
 * decoding checks depth, size and budget, undoes the delta coding where the layout flag asks for
 * it, then hands plain CBG pixels to the shared RGBA conversion. The other direction fills a
 * 16-byte header and takes pixels by one of three routes: strips, a version 1 body, or a full
 * decode for later versions. The routes meet at the end, where the pixels are appended and padded.
 */
#include "quillmere-image/src/raw_image.hpp"

#include <cstring>

#include "platform/bytes/checked.hpp"
#include "platform/error.hpp"
#include "quillmere-image/src/cbg.hpp"
#include "quillmere-image/src/cbg_mt.hpp"
#include "quillmere-image/src/image.hpp"

namespace quillmere::image {

namespace {

using platform::load_le;
using platform::store_le;

struct RawHeader {
  std::uint32_t width;
  std::uint32_t height;
  std::uint32_t bits_per_pixel;
  std::uint32_t layout;
};

// Reads the first 8 bytes without a length test, so callers check for the 16-byte header first.
RawHeader read_raw_header(std::span<const std::uint8_t> bytes) {
  return RawHeader{load_le<std::uint16_t>(bytes.data()), load_le<std::uint16_t>(bytes.data() + 2),
                   load_le<std::uint16_t>(bytes.data() + 4), load_le<std::uint16_t>(bytes.data() + 6)};
}

bool is_raw_depth(std::uint32_t bits) { return bits == 8 || bits == 16 || bits == 24 || bits == 32; }

std::uint64_t raw_payload_size(const RawHeader& h) {
  // The product needs 64 bits: 65535 x 65535 at 32 bits per pixel is 17179344900 bytes.
  return std::uint64_t{h.width} * h.height * (h.bits_per_pixel / 8);
}

// Delta-coded planes in serpentine order back to interleaved pixels: plane c holds byte c of every
// pixel; one running sum per plane that never resets; odd rows run right to left.
std::vector<std::uint8_t> undo_plane_deltas(std::span<const std::uint8_t> payload, std::uint32_t width,
                                            std::uint32_t height, std::uint32_t bytes_per_pixel) {
  const std::size_t count = std::size_t{width} * height;
  std::vector<std::uint8_t> pixels(count * bytes_per_pixel, 0);
  for (std::uint32_t c = 0; c < bytes_per_pixel; ++c) {
    const std::uint8_t* plane = payload.data() + std::size_t{c} * count;
    // Sums wrap modulo 256, so 250 plus a delta of 10 gives 4. For a 2x2 one-byte picture, deltas
    // 10, 1, 1, 1 sum to 10, 11, 12, 13; row 1 is filled from the right, so the pixels come out as
    // 10, 11, 13, 12.
    std::uint8_t sum = 0;
    std::size_t j = 0;
    for (std::size_t r = 0; r < height; ++r)
      for (std::size_t k = 0; k < width; ++k, ++j) {
        sum = static_cast<std::uint8_t>(sum + plane[j]);
        const std::size_t column = (r % 2 == 0) ? k : width - 1 - k;
        pixels[(r * width + column) * bytes_per_pixel + c] = sum;
      }
  }
  return pixels;
}

// The fourth byte stays at the 0 the vector was filled with. Bytes short of a full triple are
// dropped: 7 input bytes give 8.
std::vector<std::uint8_t> widen_bgr_to_bgr0(std::span<const std::uint8_t> bgr) {
  const std::size_t count = bgr.size() / 3;
  std::vector<std::uint8_t> out(count * 4, 0);
  for (std::size_t i = 0; i < count; ++i) std::memcpy(out.data() + 4 * i, bgr.data() + 3 * i, 3);
  return out;
}

// An RGBA picture back to CBG layout at the file's depth. 24-bit pictures come out widened (B, G,
// R, 0), like every other 24-bit path, so the header and the pixel bytes always agree.
std::vector<std::uint8_t> rgba_to_cbg_layout(const RgbaImage& image, std::uint32_t depth) {
  const std::size_t count = std::size_t{image.width} * image.height;
  const std::uint8_t* in = image.pixels.data();
  std::vector<std::uint8_t> out(count * (depth == 8 ? 1 : 4), 0);
  for (std::size_t i = 0; i < count; ++i, in += 4) {
    if (depth == 8) {
      out[i] = in[0];
      continue;
    }
    std::uint8_t* o = out.data() + 4 * i;
    o[0] = in[2];
    o[1] = in[1];
    o[2] = in[0];
    o[3] = depth == 32 ? in[3] : 0;
  }
  return out;
}

// Writes the depth as a u16, so the layout flag at offset 6 keeps its value.
void mark_widened(std::uint8_t* header) {
  store_le<std::uint16_t>(header + 4, 32);
  store_le<std::uint16_t>(header + 8, 7);
}

}  // namespace

bool is_raw_mvk_image(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kRawImageHeaderSize) return false;
  const RawHeader h = read_raw_header(bytes);
  // With no magic to look for, the exact length carries the test: 2x2 at 24 bits must be 28 bytes.
  // Zero dimensions are refused, or a bare 16-byte header could pass as a picture.
  return h.width != 0 && h.height != 0 && is_raw_depth(h.bits_per_pixel) &&
         bytes.size() - kRawImageHeaderSize == raw_payload_size(h);
}

ImageResult<RgbaImage> decode_raw_mvk_image(std::span<const std::uint8_t> bytes, const ImageLimits& limits) {
  if (bytes.size() < kRawImageHeaderSize) return invalid("truncated raw MVK image header");
  const RawHeader h = read_raw_header(bytes);
  if (!is_raw_depth(h.bits_per_pixel)) return unsupported("raw MVK image bpp {} is not implemented", h.bits_per_pixel);
  const std::uint64_t expected = raw_payload_size(h);
  const std::span<const std::uint8_t> payload = bytes.subspan(kRawImageHeaderSize);
  // undo_plane_deltas indexes the payload by the header's dimensions, so an exact size match has
  // to be settled first.
  if (payload.size() != expected)
    return invalid("raw MVK image size mismatch: got {}, expected {}", payload.size(), expected);
  QM_TRY(check_picture_budget("raw MVK", h.width, h.height, 4, limits));
  if (h.layout == 1) {
    const std::vector<std::uint8_t> pixels = undo_plane_deltas(payload, h.width, h.height, h.bits_per_pixel / 8);
    return cbg_pixels_to_rgba(h.width, h.height, h.bits_per_pixel, pixels, limits);
  }
  return cbg_pixels_to_rgba(h.width, h.height, h.bits_per_pixel, payload, limits);
}

std::optional<std::uint32_t> raw_image_bitmap_format(std::span<const std::uint8_t> bytes) {
  if (!is_raw_mvk_image(bytes)) return std::nullopt;
  switch (read_raw_header(bytes).bits_per_pixel) {
    case 8: return 3;
    case 16: return 0;
    case 24: return 1;
    // Only 32 bits can reach this, since is_raw_mvk_image has limited the depth to four values.
    default: return 2;
  }
}

ImageResult<std::vector<std::uint8_t>> decode_cbg_to_raw_image(std::span<const std::uint8_t> bytes,
                                                               const ImageLimits& limits) {
  std::vector<std::uint8_t> out(kRawImageHeaderSize, 0);
  std::vector<std::uint8_t> pixels;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::uint32_t depth = 0;
  if (has_cbg_mt_magic(bytes)) {
    CbgPixels strips = QM_TRY(decode_cbg_mt(bytes, limits));
    width = strips.width;
    height = strips.height;
    depth = strips.bits_per_pixel;
    // Both dimensions are at most 16384, so they fit the u16 fields.
    store_le<std::uint16_t>(out.data(), static_cast<std::uint16_t>(width));
    store_le<std::uint16_t>(out.data() + 2, static_cast<std::uint16_t>(height));
    if (depth == 24) {
      pixels = widen_bgr_to_bgr0(strips.pixels);
      mark_widened(out.data());
    } else {
      pixels = std::move(strips.pixels);
      store_le<std::uint32_t>(out.data() + 4, depth);
    }
  } else {
    const CbgHeader header = QM_TRY(parse_cbg_header(bytes));
    CbgBodyReader reader = QM_TRY(open_cbg_body(bytes));
    width = header.width;
    height = header.height;
    depth = header.bits_per_pixel;
    // The 16 bytes at 0x10 already follow the raw header's order, so they are copied whole; only
    // widening changes them later.
    std::memcpy(out.data(), bytes.data() + 0x10, kRawImageHeaderSize);
    // A header without a version counts as 0 and takes the version 1 route.
    if (header.version.value_or(0) < 2) {
      pixels = QM_TRY(decode_cbg_v1_body(reader, limits));
      if (depth == 24) pixels = widen_bgr_to_bgr0(pixels);
    } else {
      const RgbaImage image = QM_TRY(decode_cbg(bytes, limits));
      pixels = rgba_to_cbg_layout(image, depth);
    }
    if (depth == 24) mark_widened(out.data());
  }
  const std::uint64_t bytes_per_pixel = depth == 24 ? 4 : depth / 8;
  const std::uint64_t expected = kRawImageHeaderSize + width * height * bytes_per_pixel;
  out.insert(out.end(), pixels.begin(), pixels.end());
  // Short pixel data is padded with zeros: 9x5 at 24 bits must reach 16 + 9 * 5 * 4 = 196 bytes.
  // Longer data is kept as it is.
  if (out.size() < expected) out.resize(static_cast<std::size_t>(expected), 0);
  return out;
}

}  // namespace quillmere::image
