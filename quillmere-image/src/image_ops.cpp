/*
 * Blends, crops and re-sizes RGBA pictures in memory. Whole-picture work clips to the overlap
 * first and then runs over plain row pointers, so the inner loops need no bounds tests. Re-sizing
 * is a blend onto an empty canvas, and that blend goes through blend_pixel one pixel at a time.
 * Buffer lengths are checked before those pointers are formed.
 */
#include "quillmere-image/src/image_ops.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

namespace quillmere::image {

namespace {

std::uint8_t clamp_byte(std::int64_t v) { return static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

// Casting a float outside the target range is undefined, so both ends are handled before the cast.
// The upper test uses 2^32 because a float holds it exactly, unlike the largest 32-bit value.
std::uint32_t saturate_to_u32(float v) {
  if (!(v > 0.0f)) return 0;  // negative and NaN
  if (v >= 4294967296.0f) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

// Packs red into the low byte, the order blend_pixel unpacks, whatever the byte order of the
// machine.
std::uint32_t rgba_word(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

}  // namespace

void blend_pixel(std::span<std::uint8_t, 4> pixel, std::uint32_t colour, BlendKind kind, float opacity) {
  // Both comparisons are false for NaN, which sends it to 0.
  const float t = opacity > 0.0f ? (opacity < 1.0f ? opacity : 1.0f) : 0.0f;
  const std::uint8_t c[4] = {static_cast<std::uint8_t>(colour), static_cast<std::uint8_t>(colour >> 8),
                             static_cast<std::uint8_t>(colour >> 16), static_cast<std::uint8_t>(colour >> 24)};
  if (kind == kBlendWeightedReplace) {
    // The old pixel's weight in 256ths, used for all four channels, alpha included. At opacity
    // 0.25 the weight is 192, so old 200 and new 100 give 100 + (100 * 192 >> 8) = 175.
    const std::int64_t w = std::clamp<std::int64_t>(static_cast<std::int64_t>(std::round((1.0f - t) * 256.0f)), 0, 256);
    for (int i = 0; i < 4; ++i) pixel[i] = clamp_byte(c[i] + ((std::int64_t{pixel[i]} - c[i]) * w >> 8));
    return;
  }
  // An opaque colour at full strength simply replaces the pixel. Additive and subtractive are left
  // out because their result depends on the old value.
  if (kind != kBlendAdditive && kind != kBlendSubtractive && t == 1.0f && c[3] == 255) {
    std::memcpy(pixel.data(), c, 4);
    return;
  }
  const float a = t * (static_cast<float>(c[3]) / 255.0f);
  if (a <= 0.0f) return;
  const auto byte = [](float v) {
    // Clamping precedes the integer conversion, so an additive 200 + 100 ends at 255.
    return clamp_byte(static_cast<std::int64_t>(std::round(std::clamp(v, 0.0f, 255.0f))));
  };
  // With a = 0.5, old 200 and new 100 give 250 additive, 150 subtractive and 150 for the plain
  // blend.
  for (int i = 0; i < 3; ++i) {
    const float p = pixel[i];
    const float cv = c[i];
    pixel[i] = byte(kind == kBlendAdditive      ? p + cv * a
                    : kind == kBlendSubtractive ? p - cv * a
                                                : p * (1.0f - a) + cv * a);
  }
  // Alpha follows the same coverage formula for all kinds that get here, so a subtractive blend
  // also raises it: from 0 with a = 0.5 it becomes 128.
  pixel[3] = byte(((1.0f - a) * (static_cast<float>(pixel[3]) / 255.0f) + a) * 255.0f);
}

void require_bitmap_bytes(const RgbaImage& image, const char* what) {
  // The product is formed in 64 bits so that large sides cannot wrap to a small need. A longer
  // buffer is accepted.
  const std::uint64_t needed = std::uint64_t{image.width} * image.height * 4;
  if (image.pixels.size() < needed)
    throw std::logic_error(std::string(what) + " bitmap holds " + std::to_string(image.pixels.size()) +
                           " bytes, fewer than its " + std::to_string(image.width) + " x " +
                           std::to_string(image.height) + " pixels need");
}

void blend_image_at(RgbaImage& destination, const RgbaImage& source, std::int32_t x, std::int32_t y,
                    BlendKind mode, float opacity) {
  if (source.width == 0 || source.height == 0) return;
  require_bitmap_bytes(destination, "destination");
  require_bitmap_bytes(source, "source");
  // Clips in destination coordinates. For x = -3, a source 10 wide and a destination 8 wide, left
  // is 0 and right is 7, so source columns 3 to 9 land on columns 0 to 6.
  const std::int64_t left = std::max<std::int64_t>(0, x);
  const std::int64_t top = std::max<std::int64_t>(0, y);
  const std::int64_t right = std::min<std::int64_t>(destination.width, std::int64_t{x} + source.width);
  const std::int64_t bottom = std::min<std::int64_t>(destination.height, std::int64_t{y} + source.height);
  if (left >= right || top >= bottom) return;
  const auto count = static_cast<std::size_t>(right - left);
  for (std::int64_t j = top; j < bottom; ++j) {
    std::uint8_t* d = destination.pixels.data() +
                      (static_cast<std::size_t>(j) * destination.width + static_cast<std::size_t>(left)) * 4;
    const std::uint8_t* s = source.pixels.data() + (static_cast<std::size_t>(j - y) * source.width +
                                                     static_cast<std::size_t>(left - x)) * 4;
    for (std::size_t i = 0; i < count; ++i)
      blend_pixel(std::span<std::uint8_t, 4>(d + 4 * i, 4), rgba_word(s + 4 * i), mode, opacity);
  }
}

RgbaImage crop_image(const RgbaImage& source, CropRect rect) {
  require_bitmap_bytes(source, "crop source");
  const std::uint32_t x = saturate_to_u32(rect.x);
  const std::uint32_t y = saturate_to_u32(rect.y);
  // The comparison guards the subtraction from wrapping. With a source 10 wide, x = 8 and a width
  // of 5, the result is 2.
  const std::uint32_t width = x >= source.width ? 0 : std::min(source.width - x, saturate_to_u32(rect.width));
  const std::uint32_t height = y >= source.height ? 0 : std::min(source.height - y, saturate_to_u32(rect.height));
  RgbaImage out = make_rgba_image(width, height);
  const std::size_t row_bytes = std::size_t{width} * 4;
  if (row_bytes == 0) return out;  // an empty row list has no buffer to copy into
  for (std::uint32_t j = 0; j < height; ++j)
    std::memcpy(out.pixels.data() + j * row_bytes,
                source.pixels.data() + ((std::size_t{y} + j) * source.width + x) * 4, row_bytes);
  return out;
}

RgbaImage resize_image_canvas(const RgbaImage& source, std::uint32_t width, std::uint32_t height) {
  if (source.width == width && source.height == height) return source;
  RgbaImage canvas = make_rgba_image(width, height);
  // Opaque source pixels arrive unchanged; fully transparent ones are skipped, so their place
  // stays all zero whatever colour they held.
  blend_image_at(canvas, source, 0, 0, kBlendSourceOver);
  return canvas;
}

}  // namespace quillmere::image
