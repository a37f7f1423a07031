#pragma once
// The image library's front end: what kind of picture a byte buffer holds, decoding of every kind
// (CBG of both magics, the engine's raw image, PNG, JPEG, BMP) to one RgbaImage, and the greyscale
// question the bitmap loader asks before decoding. Pure functions over byte buffers; any thread.

#include <cstdint>
#include <span>
#include <string_view>

#include "quillmere-image/src/image_error.hpp"

namespace quillmere::image {

enum class ImageKind : std::uint8_t {
  CompressedBg = 0,  // CBG, either magic
  RawMvkImage = 1,   // the engine's raw image (raw_image.hpp)
  Png = 2,
  Jpeg = 3,
  Bmp = 4,
  Unknown = 5,
};

[[nodiscard]] std::string_view image_kind_name(ImageKind kind);

[[nodiscard]] ImageKind sniff_image_kind(std::span<const std::uint8_t> bytes);
// True when the bytes begin with either CBG magic.
[[nodiscard]] bool is_cbg_image(std::span<const std::uint8_t> bytes);

// Any supported picture to RGBA.
[[nodiscard]] ImageResult<RgbaImage> decode_image(std::span<const std::uint8_t> bytes,
                                                  const ImageLimits& limits = {});
// A CBG file of either magic to RGBA, with the version and bit-depth gate.
[[nodiscard]] ImageResult<RgbaImage> decode_cbg(std::span<const std::uint8_t> bytes, const ImageLimits& limits = {});

// True for a greyscale PNG (colour type 0, or a palette of grey entries with opaque tRNS) or a
// one-component JPEG; the bitmap layer then uses bitmap format code 3.
[[nodiscard]] bool image_is_grayscale(std::span<const std::uint8_t> bytes);

}  // namespace quillmere::image
