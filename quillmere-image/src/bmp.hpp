#pragma once
// BMP: our own reader for the file and info headers (core, info and the longer V2..V5 forms),
// 1/4/8-bit palette pixels (plain or run-length coded), 16/24/32-bit colour and bit-field pixels,
// plus the engine's own
// path for uncompressed 32-bit files that carry alpha.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "quillmere-image/src/image_error.hpp"

namespace quillmere::image {

struct BmpInfo {
  std::uint32_t pixel_offset = 0;
  std::uint32_t header_size = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;  // rows (absolute value of the stored height)
  bool top_down = false;      // stored height was negative
  std::uint16_t bit_count = 0;
  std::uint32_t compression = 0;
  std::uint32_t masks[4] = {};  // red, green, blue, alpha (bit-field and 16/32-bit files)
  std::uint64_t palette_offset = 0;
  std::uint32_t palette_entries = 0;  // palette files only
  std::uint32_t palette_entry_size = 4;

  [[nodiscard]] bool has_palette() const { return bit_count <= 8; }
  [[nodiscard]] bool has_alpha_channel() const { return !has_palette() && masks[3] != 0; }
};

// Parses and checks the headers (dimensions against the picture budget, the palette inside the
// file). The error is the reader's text, without a prefix.
[[nodiscard]] std::expected<BmpInfo, std::string> parse_bmp_header(std::span<const std::uint8_t> bytes,
                                                                  const ImageLimits& limits = {});

// The whole picture; the error is the reader's text, without a prefix.
[[nodiscard]] std::expected<RgbaImage, std::string> decode_bmp(std::span<const std::uint8_t> bytes,
                                                             const ImageLimits& limits = {});

// The own path for uncompressed 32-bit BMPs with at least one non-zero alpha byte; nothing when it
// does not apply (the ordinary reader then decodes the file with opaque pixels).
[[nodiscard]] std::optional<RgbaImage> decode_bmp32(std::span<const std::uint8_t> bytes,
                                                   const ImageLimits& limits = {});

// The bitmap format code a BMP will get: 3 for 8-bit palette files, 2 for colour with alpha, else 1.
[[nodiscard]] ImageResult<std::uint32_t> bmp_bitmap_format(std::span<const std::uint8_t> bytes);

// Other parts of the engine ask for the bitmap format under this name; it decodes nothing.
[[nodiscard]] inline ImageResult<std::uint32_t> decode_bmp_image(std::span<const std::uint8_t> bytes) {
  return bmp_bitmap_format(bytes);
}

}  // namespace quillmere::image
