/*
 * Turns a claimed picture size into a checked byte count, and a size into a zeroed buffer. The
 * per-picture limits are tested before the shared budget.
 */
#include "quillmere-image/src/image_error.hpp"

#include "platform/bytes/checked.hpp"
#include "quillmere-image/src/image_budget.hpp"

namespace quillmere::image {

ImageResult<std::uint64_t> check_picture_budget(std::string_view what, std::uint64_t width, std::uint64_t height,
                                                std::uint64_t bytes_per_pixel, const ImageLimits& limits) {
  if (width > limits.max_dimension || height > limits.max_dimension)
    return invalid("{} image dimensions {}x{} exceed the {} pixel limit", what, width, height, limits.max_dimension);
  // The default limit is inclusive: 16384 x 16384 x 4 is exactly 1073741824 bytes and passes.
  auto bytes = platform::checked_product_within(limits.max_bytes, width, height, bytes_per_pixel);
  if (!bytes)
    return invalid("{} image of {}x{} at {} bytes per pixel exceeds the {} byte picture limit", what, width, height,
                   bytes_per_pixel, limits.max_bytes);
  // A refusal here keeps the Unsupported kind set by admit, while the limits above give Invalid.
  if (limits.budget != nullptr)
    if (auto fits = limits.budget->admit(*bytes, fmt::format("{} image {}x{}", what, width, height),
                                         limits.budget_released);
        !fits)
      return std::unexpected(std::move(fits.error()));
  return *bytes;
}

RgbaImage make_rgba_image(std::uint32_t width, std::uint32_t height) {
  RgbaImage image;
  image.width = width;
  image.height = height;
  // Widening the first factor makes the whole product size_t rather than 32-bit.
  image.pixels.assign(std::size_t{width} * height * 4, 0);
  return image;
}

}  // namespace quillmere::image
