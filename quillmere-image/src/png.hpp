#pragma once
// PNG through libpng: decoding to 8-bit RGBA (the header is read and checked against the picture
// budget before any pixel is decoded) and writing RGBA pictures as PNG, in memory or to a file.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "quillmere-image/src/image_error.hpp"

namespace quillmere::image {

// The error is libpng's text (or ours), without a prefix.
[[nodiscard]] std::expected<RgbaImage, std::string> decode_png(std::span<const std::uint8_t> bytes,
                                                             const ImageLimits& limits = {});

// An 8-bit RGBA PNG with adaptive row filtering at libpng's default compression.
[[nodiscard]] ImageResult<std::vector<std::uint8_t>> encode_rgba_png(const RgbaImage& image);

// Writes `image` to `path` as an 8-bit RGBA PNG, creating missing parent folders.
[[nodiscard]] ImageResult<void> write_rgba_png(const RgbaImage& image, const std::filesystem::path& path);

}  // namespace quillmere::image
