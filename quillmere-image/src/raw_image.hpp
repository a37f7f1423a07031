#pragma once
// The engine's raw image: a 16-byte header (u16 width, u16 height, u16 bits per pixel, u16 layout
// flag, 8 opaque bytes) followed by exactly width * height * bits / 8 pixel bytes in CBG layout.
// Layout flag 1 stores the pixels as delta-coded planes in serpentine order.
//
// Also the conversion the other way: a CBG file turned into the raw image buffer that scripts receive
// when they load a CBG into VM memory.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "quillmere-image/src/image_error.hpp"

namespace quillmere::image {

inline constexpr std::size_t kRawImageHeaderSize = 16;

// The exact-length raw image test of sniff_image_kind.
[[nodiscard]] bool is_raw_mvk_image(std::span<const std::uint8_t> bytes);

[[nodiscard]] ImageResult<RgbaImage> decode_raw_mvk_image(std::span<const std::uint8_t> bytes,
                                                          const ImageLimits& limits = {});

// Bitmap format code for a raw image: 3 for 8 bits, 0 for 16, 1 for 24, 2 for 32; nothing when the
// bytes are not a raw image.
[[nodiscard]] std::optional<std::uint32_t> raw_image_bitmap_format(std::span<const std::uint8_t> bytes);

// A CBG file (either magic) decoded into a raw image buffer at the file's depth; 24-bit pictures
// are widened to 32 bits (fourth byte 0, header depth 32 and format hint 7).
[[nodiscard]] ImageResult<std::vector<std::uint8_t>> decode_cbg_to_raw_image(std::span<const std::uint8_t> bytes,
                                                                           const ImageLimits& limits = {});

}  // namespace quillmere::image
