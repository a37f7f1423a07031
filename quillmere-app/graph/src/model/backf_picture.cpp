/*
 * Builds the alpha and colour bytes of a masked background picture in place. A mask is applied in
 * two stages: backf_mask_alpha_table works out the alpha for each of the 256 mask values, then
 * apply_backf_mask looks it up per pixel. The fade likewise goes through a table, and the
 * remaining functions test or set alpha.
 */
#include "quillmere-app/graph/src/model/backf_picture.hpp"

#include <algorithm>
#include <cstddef>

namespace quillmere::app {

namespace {

// The rows of the picture its buffer holds whole.
std::size_t whole_rows(const image::RgbaImage& picture) {
  // For a 10 x 10 picture with 150 bytes this gives 3 rows, while whole_pixels gives 37 pixels,
  // the last 7 from a partial row.
  const std::size_t row_bytes = std::size_t{picture.width} * 4;
  if (row_bytes == 0) return 0;
  return std::min<std::size_t>(picture.height, picture.pixels.size() / row_bytes);
}

// The pixels the picture's buffer holds whole, up to its width times its height.
std::size_t whole_pixels(const image::RgbaImage& picture) {
  return std::min<std::size_t>(std::size_t{picture.width} * picture.height, picture.pixels.size() / 4);
}

// The coverage (0..256) of one mask value.
std::int64_t mask_coverage(std::int64_t v, std::int64_t level, std::int32_t softness, std::int32_t mode_level,
                           std::int64_t mode_weight) {
  // A negative softness becomes a huge unsigned number and so takes the second ramp.
  const auto shift = static_cast<std::uint32_t>(softness);
  if (shift < 8) {
    // At softness 0 and level 128, d is v - 256: mask value 128 gives coverage 128 and mask value
    // 0 gives none. Level 0 makes d at least 0, full coverage; level 256 keeps d below -255, none.
    const std::int64_t d = (v << shift) - ((level << shift) + level);
    if (d < -255) return 0;
    if (mode_level == 0) return d >= 0 ? 256 : (d + 256) & ~std::int64_t{1};
    return (((std::min<std::int64_t>(d + 256, 256) >> 1) * (256 - mode_weight)) >> 7) & 0x1FE;
  }
  const std::int64_t d = v - 2 * level;
  std::int64_t coverage = 256;
  if (d < -255) {
    coverage = 0;
  } else if (d < 0) {
    // The slope is odd, so the folded ramp still meets full coverage at d = 0. With softness 9 the
    // slope is 3: d = -156 gives w = 300, b = 44 and coverage 212.
    const std::int64_t w = (d + 256) * ((shift % 8) * 2 + 1);
    const std::int64_t b = w % 256;
    coverage = (w & 0x100) != 0 ? 256 - b : b;
  }
  return mode_level != 0 ? (coverage * mode_weight) >> 8 : coverage;
}

}  // namespace

BackfAlphaTable backf_mask_alpha_table(std::int32_t level, std::int32_t softness, std::int32_t mode_level) {
  const std::int64_t clamped_level = std::clamp(level, 0, 256);
  const std::int64_t mode_weight = std::clamp(mode_level, 0, 256);
  BackfAlphaTable table{};
  for (std::int64_t v = 0; v < 256; ++v) {
    const std::int64_t coverage = mask_coverage(v, clamped_level, softness, mode_level, mode_weight);
    // Maps 0..256 onto a byte: 256 becomes 255, 128 stays 128.
    table[static_cast<std::size_t>(v)] = static_cast<std::uint8_t>((coverage * 255 + 128) >> 8);
  }
  return table;
}

void apply_backf_mask(image::RgbaImage& picture, const image::RgbaImage& mask, IntPoint origin,
                      const BackfAlphaTable& table) {
  const std::int64_t width = picture.width;
  const std::size_t rows = whole_rows(picture);
  const std::int64_t mask_width = mask.width;
  const auto mask_rows = static_cast<std::int64_t>(whole_rows(mask));
  // The picture's columns whose mask column lies inside the mask, the same for every row.
  const std::int64_t inside_begin = std::clamp<std::int64_t>(origin.x, 0, width);
  // Widened before adding, so a large origin cannot overflow. Origin -10 with a 100-wide mask over
  // 50 columns gives the range 0..50.
  const std::int64_t inside_end = std::clamp<std::int64_t>(std::int64_t{origin.x} + mask_width, 0, width);
  for (std::size_t py = 0; py < rows; ++py) {
    std::uint8_t* row = picture.pixels.data() + py * static_cast<std::size_t>(width) * 4;
    const std::int64_t my = static_cast<std::int64_t>(py) - origin.y;
    if (my < 0 || my >= mask_rows) {
      for (std::int64_t px = 0; px < width; ++px) row[px * 4 + 3] = 0;
      continue;
    }
    for (std::int64_t px = 0; px < inside_begin; ++px) row[px * 4 + 3] = 0;
    if (inside_begin < inside_end) {
      const std::uint8_t* mask_pixel =
          mask.pixels.data() + static_cast<std::size_t>((my * mask_width + (inside_begin - origin.x)) * 4);
      for (std::int64_t px = inside_begin; px < inside_end; ++px, mask_pixel += 4)
        row[px * 4 + 3] = table[mask_pixel[3]];
    }
    for (std::int64_t px = inside_end; px < width; ++px) row[px * 4 + 3] = 0;
  }
}

void fade_backf_colours(image::RgbaImage& picture, std::int32_t level, std::int32_t lift) {
  std::array<std::uint8_t, 256> colour{};
  // Level 128 with lift 127 turns 200 into 100 + 127 = 227; level 256 leaves only the lift.
  const std::int64_t keep = 256 - std::int64_t{level};
  for (std::int64_t c = 0; c < 256; ++c)
    colour[static_cast<std::size_t>(c)] =
        static_cast<std::uint8_t>(std::clamp<std::int64_t>(((c * keep) >> 8) + lift, 0, 255));
  std::uint8_t* pixel = picture.pixels.data();
  for (std::size_t i = whole_pixels(picture); i > 0; --i, pixel += 4) {
    pixel[0] = colour[pixel[0]];
    pixel[1] = colour[pixel[1]];
    pixel[2] = colour[pixel[2]];
    pixel[3] = 255;
  }
}

// A picture without whole pixels counts as opaque.
bool picture_opaque(const image::RgbaImage& picture) {
  const std::uint8_t* pixel = picture.pixels.data();
  for (std::size_t i = whole_pixels(picture); i > 0; --i, pixel += 4)
    if (pixel[3] != 255) return false;
  return true;
}

void set_picture_alpha(image::RgbaImage& picture, std::uint8_t alpha) {
  std::uint8_t* pixel = picture.pixels.data();
  for (std::size_t i = whole_pixels(picture); i > 0; --i, pixel += 4) pixel[3] = alpha;
}

}  // namespace quillmere::app
