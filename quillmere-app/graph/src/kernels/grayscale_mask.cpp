/*
 * Multiplies a mask into a target's alpha or grey values, and converts pictures between four-byte
 * pixels and a one-byte buffer. grayscale_mask picks its rule from the two formats, clips the
 * offset rectangles once, then checks each pixel's bytes before touching them. A round trip
 * through grey_buffer_of and grey_buffer_image keeps only byte 0 of each pixel, repeated in all
 * four.
 */
#include "quillmere-app/graph/src/kernels/grayscale_mask.hpp"

#include <algorithm>

#include "platform/bytes/checked.hpp"

namespace quillmere::app {

GreyBuffer grey_buffer_of(const RgbaImage& image) {
  GreyBuffer grey{std::vector<std::uint8_t>(std::size_t{image.width} * image.height), image.width, image.height};
  const std::size_t pixels = std::min(grey.pixels.size(), image.pixels.size() / 4);
  for (std::size_t i = 0; i < pixels; ++i) grey.pixels[i] = image.pixels[i * 4];
  return grey;
}

RgbaImage grey_buffer_image(const GreyBuffer& grey) {
  RgbaImage image{grey.width, grey.height, std::vector<std::uint8_t>(grey.pixels.size() * 4)};
  for (std::size_t i = 0; i < grey.pixels.size(); ++i)
    for (std::size_t c = 0; c < 4; ++c) image.pixels[i * 4 + c] = grey.pixels[i];
  return image;
}

void grayscale_mask(KernelRows target, BitmapFormat target_format, const KernelView& source,
                    BitmapFormat source_format, std::int32_t ox, std::int32_t oy) {
  const BitmapFormat tf = target_format;
  const BitmapFormat sf = source_format;
  const bool alpha_by_alpha = sf == kFormatRgba && tf == kFormatRgba;
  const bool grey_by_grey = sf == kFormatGrey && tf == kFormatGrey;
  const bool alpha_by_grey = sf == kFormatGrey && tf == kFormatRgba;
  if (!alpha_by_alpha && !grey_by_grey && !alpha_by_grey) return;
  // The loop bounds keep x inside the target and x + ox inside the source: with ox = -3, widths 10
  // and 5, x runs 3..7 and reads source 0..4. No overlap leaves last below first. 64 bits keep -ox
  // from overflowing.
  const std::int64_t x_first = std::max<std::int64_t>(0, -std::int64_t{ox});
  const std::int64_t x_last = std::min<std::int64_t>(std::int64_t{target.width} - 1, std::int64_t{source.width} - 1 - ox);
  const std::int64_t y_first = std::max<std::int64_t>(0, -std::int64_t{oy});
  const std::int64_t y_last = std::min<std::int64_t>(std::int64_t{target.height} - 1, std::int64_t{source.height} - 1 - oy);
  // A grey buffer's value is its one byte, any other's the alpha byte of its four.
  const std::uint64_t t_size = tf == kFormatGrey ? 1 : 4;
  const std::uint64_t s_size = sf == kFormatGrey ? 1 : 4;
  for (std::int64_t y = y_first; y <= y_last; ++y) {
    for (std::int64_t x = x_first; x <= x_last; ++x) {
      const std::uint64_t t_at = static_cast<std::uint64_t>(y) * target.stride + static_cast<std::uint64_t>(x) * t_size;
      const std::uint64_t s_at =
          static_cast<std::uint64_t>(y + oy) * source.stride + static_cast<std::uint64_t>(x + ox) * s_size;
      if (!platform::range_fits(t_at, t_size, target.pixels.size()) ||
          !platform::range_fits(s_at, s_size, source.pixels.size()))
        continue;
      std::uint8_t& t = target.pixels[t_at + t_size - 1];
      const std::uint32_t s = source.pixels[s_at + s_size - 1];
      if (alpha_by_alpha) {
        // 255 is left out of the multiplication because the shift would lose one: 200 x 255 >> 8
        // is 199.
        if (s == 0) t = 0;
        else if (s != 255) t = static_cast<std::uint8_t>((t * s) >> 8);
      } else if (grey_by_grey) {
        // Adding 1 makes 255 neutral (256 x t >> 8 = t), while 0 still gives 0.
        t = static_cast<std::uint8_t>(((s + 1) * t) >> 8);
      } else {
        t = static_cast<std::uint8_t>((t * s) >> 8);
      }
    }
  }
}

}  // namespace quillmere::app
