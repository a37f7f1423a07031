#pragma once
// JPEG through libjpeg(-turbo): decoding to 8-bit RGBA. The header is read and checked against the
// picture budget before decompression starts.

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "quillmere-image/src/image_error.hpp"

namespace quillmere::image {

// The error is libjpeg's text (or ours), without a prefix.
[[nodiscard]] std::expected<RgbaImage, std::string> decode_jpeg(std::span<const std::uint8_t> bytes,
                                                              const ImageLimits& limits = {});

}  // namespace quillmere::image
