/*
 * Builds landscape columns from stacked parts, cuts rectangles out of sheets, and draws one layer
 * of a landscape's cells over a copy of the canvas. `render_landscape` runs `build_column` for the
 * descriptors and yields the pictures with their offset, lift and mask. `compose_landscape_layer`
 * reads the layer key from the item's source name, looks up the landscape, layout and display
 * object by the item's object, and draws the cells whose layout entry carries that key. The layout
 * must therefore exist first, its entries in the order of the landscape's cells.
 */
#include "quillmere-app/effects/src/landscape_images.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

#include "platform/log/log.hpp"
#include "quillmere-app/effects/src/composition_pass.hpp"
#include "quillmere-app/graph/src/draw/draw_items.hpp"
#include "quillmere-app/raster/src/pixels/bitmap_blend.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"

namespace quillmere::app {
namespace {

constexpr std::string_view kLandscapeTarget = "quillmere_app::effects::landscape_images";

constexpr std::size_t kColumnWords = 34;
constexpr std::uint32_t kMaxLevels = 32;
constexpr std::uint32_t kEmptyLevel = 0xFFFFFFFFu;
constexpr std::size_t kSolidFlagWord = 4;
constexpr BlitOp kSilhouetteOver = 32;
constexpr BlitOp kSilhouetteInverse = 33;

// Reads the signed word as unsigned, so that -1 equals `kEmptyLevel` and other negative values
// become large numbers which the range checks in `build_column` refuse.
std::uint32_t descriptor_word(const std::vector<std::int32_t>& words, std::size_t i) {
  return static_cast<std::uint32_t>(words[i]);
}

// The column mask: one byte a pixel, alpha for format 2, grey for format 3, 0 for any other format.
std::vector<std::uint8_t> floor_alpha_mask(const image::RgbaImage& image, std::int32_t format) {
  std::vector<std::uint8_t> mask(std::size_t{image.width} * image.height, 0);
  if (format != kFormatRgba && format != kFormatGrey) return mask;
  const std::size_t byte = format == kFormatRgba ? 3 : 0;
  for (std::size_t i = 0; i < mask.size(); ++i) mask[i] = image.pixels[i * 4 + byte];
  return mask;
}

// Works in two passes: the first checks the words and measures the picture, the second draws the
// levels from the bottom up and gathers the lift and the mask on the way. `row_step` must be
// positive, which `render_landscape` ensures.
std::optional<LandscapeColumn> build_column(std::span<const LandscapePicture> parts,
                                            const std::vector<std::int32_t>& descriptor,
                                            std::span<const std::vector<std::int32_t>> part_descriptors,
                                            std::int32_t cell_width, std::int32_t row_step,
                                            std::int32_t floor_factor) {
  if (descriptor.size() < kColumnWords) return std::nullopt;
  const std::uint32_t levels = descriptor_word(descriptor, 0);
  const std::uint32_t floor = descriptor_word(descriptor, kColumnWords - 1);
  if (levels > kMaxLevels || floor > kMaxLevels) return std::nullopt;
  const std::size_t known_parts = std::min(parts.size(), part_descriptors.size());
  std::int64_t width = 0, height = 0;
  for (std::uint32_t k = 1; k <= levels; ++k) {
    const std::uint32_t p = descriptor_word(descriptor, k);
    if (p == kEmptyLevel) continue;
    if (p >= known_parts || part_descriptors[p].size() <= kSolidFlagWord) return std::nullopt;
    width = std::max<std::int64_t>(width, parts[p].image.width);
    // Level k stands k - 1 row steps above the bottom, so the highest reach decides and not the
    // sum of the parts: three parts 40 high with a row step of 10 give 40 + 20 = 60 rows.
    height = std::max<std::int64_t>(height, parts[p].image.height + std::int64_t{row_step} * (k - 1));
  }
  if (width <= 0 || height <= 0 || static_cast<std::uint64_t>(width * height) > kMaxLandscapePicturePixels)
    return std::nullopt;

  LandscapeColumn column;
  column.image = image::make_rgba_image(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height));
  column.format = parts.empty() ? kFormatRgba : parts.front().format;
  std::int64_t floor_height = 0;
  bool counting = true;
  for (std::uint32_t k = 1; k <= levels; ++k) {
    const std::uint32_t p = descriptor_word(descriptor, k);
    if (p == kEmptyLevel) {
      counting = false;
      continue;
    }
    const LandscapePicture& part = parts[p];
    const std::int64_t x = (width - part.image.width) >> 1;
    // Measured from the bottom edge: in that 60-row column level 1 lands at y 20 and level 3 at y
    // 0. Higher levels are copied later and so overwrite what they overlap.
    const std::int64_t y = height - (std::int64_t{row_step} * (k - 1) + part.image.height);
    (void)copy_bitmap_region(column.image, static_cast<BitmapFormat>(column.format), part.image,
                             static_cast<BitmapFormat>(part.format), static_cast<std::int32_t>(x),
                             static_cast<std::int32_t>(y));
    // Counts the unbroken run of levels from the bottom for the lift. An empty level ends it, a
    // part with its solid flag set ends it uncounted, and the floor level ends it by adding
    // `floor_factor` instead of 1: floor 3 with a factor of 2 gives 1 + 1 + 2 = 4.
    if (counting) {
      if (part_descriptors[p][kSolidFlagWord] != 0) {
        counting = false;
      } else if (k == floor) {
        floor_height += floor_factor;
        counting = false;
      } else {
        ++floor_height;
      }
    }
    // The mask has to be taken right after the floor level is drawn, while the levels above are
    // still missing from the picture. There is none when the floor is 0, is an empty level or has
    // no level above it.
    if (k == floor && floor < levels) column.alpha_mask = floor_alpha_mask(column.image, column.format);
  }
  column.x_offset = static_cast<std::int32_t>((std::int64_t{cell_width} - width) >> 1);
  // A column at least two pixels narrower than its cell has a positive offset and gets no lift, so
  // the layout takes it to hide nothing behind it.
  column.lift = column.x_offset > 0 ? 0 : static_cast<std::int32_t>(floor_height * row_step);
  column.floor_level = floor;
  if (column.alpha_mask)
    column.hit_rows = static_cast<std::uint32_t>(std::max<std::int64_t>(1, height / row_step - 2 - floor));
  // Only a column with a mask has its hit rows worked out here: 120 rows, a row step of 10 and
  // floor 3 give 12 - 2 - 3 = 7, and a short column gets at least 1.
  return column;
}

// The first `rows` rows of the picture.
image::RgbaImage column_top_rows(const image::RgbaImage& picture, std::uint32_t rows) {
  // `rows` must not exceed the picture's height, or the copy reads past the pixels; the layer step
  // checks this before calling.
  image::RgbaImage out;
  out.width = picture.width;
  out.height = rows;
  out.pixels.assign(picture.pixels.begin(), picture.pixels.begin() + std::size_t{rows} * picture.width * 4);
  return out;
}

std::int32_t saturated_i32(std::int64_t value) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, INT32_MIN, INT32_MAX));
}

// Cuts the fraction off toward zero (-2.7 becomes -2) and turns NaN into 0. The upper limit is the
// largest float below 2^31, since converting a float outside the range of `int32_t` is undefined.
std::int32_t display_offset_pixels(float value) {
  if (std::isnan(value)) return 0;
  return static_cast<std::int32_t>(std::clamp(std::trunc(value), -2147483648.0f, 2147483520.0f));
}

}  // namespace

std::optional<std::vector<LandscapeColumn>> render_landscape(std::span<const LandscapePicture> parts,
                                                            std::span<const std::vector<std::int32_t>> columns,
                                                            std::span<const std::vector<std::int32_t>> part_descriptors,
                                                            std::int32_t cell_width, std::int32_t row_step,
                                                            std::int32_t floor_factor) {
  if (row_step <= 0) return std::nullopt;
  std::vector<LandscapeColumn> built;
  built.reserve(columns.size());
  for (const std::vector<std::int32_t>& descriptor : columns) {
    std::optional<LandscapeColumn> column =
        build_column(parts, descriptor, part_descriptors, cell_width, row_step, floor_factor);
    // One refused descriptor drops the whole result, so position i of the list belongs to
    // descriptor i and cells can refer to columns by index.
    if (!column) return std::nullopt;
    built.push_back(std::move(*column));
  }
  return built;
}

std::optional<image::RgbaImage> crop_image_region(const image::RgbaImage& image, std::int32_t format, std::int32_t x,
                                                  std::int32_t y, std::int32_t width, std::int32_t height) {
  if (width <= 0 || height <= 0 ||
      static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) > kMaxLandscapePicturePixels)
    return std::nullopt;
  // The sums are 64-bit because x + width can pass the 32-bit range. Refusing rectangles that end
  // at or before 0 also rules out an x or y of INT32_MIN, whose negation below would overflow.
  if (std::int64_t{x} >= image.width || std::int64_t{y} >= image.height || std::int64_t{x} + width <= 0 ||
      std::int64_t{y} + height <= 0)
    return std::nullopt;
  image::RgbaImage out = image::make_rgba_image(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height));
  const auto f = static_cast<BitmapFormat>(format);
  // The image is placed at (-x, -y) in the new picture, so that source pixel (x, y) falls on (0,
  // 0).
  if (!copy_bitmap_converting(out, f, image, f, -x, -y)) copy_bitmap_pixels(out, image, -x, -y);
  return out;
}

LandscapePlacement landscape_placement(const GraphState& graph, const DisplayObject& display) {
  LandscapePlacement placement{display.position.x, display.position.y, object_level(display), display.blend_mode};
  if (display.uses_display_offset != 0) {
    placement.origin_x += display_offset_pixels(graph.global_display_offset.first);
    placement.origin_y += display_offset_pixels(graph.global_display_offset.second);
  }
  return placement;
}

LandscapeLayerRecords landscape_layer_records(const RuntimeState& runtime, const DrawItem& item) {
  if (!item.object) return {};
  const GraphState& graph = runtime.graph;
  const auto landscape = graph.landscapes.find(*item.object);
  const auto layout = runtime.effect_layers.landscape_layouts.find(*item.object);
  const auto object = graph.display_objects.find(*item.object);
  if (landscape == graph.landscapes.end() || layout == runtime.effect_layers.landscape_layouts.end() ||
      object == graph.display_objects.end())
    return {};
  return {&landscape->second, &layout->second, &object->second};
}

std::optional<image::RgbaImage> compose_landscape_layer(const RuntimeState& runtime, const image::RgbaImage& canvas,
                                                        const DrawItem& item, std::uint32_t screen_format) {
  const std::optional<std::uint32_t> layer = landscape_priority_key(item.source_name);
  if (!layer) return std::nullopt;
  const LandscapeLayerRecords records = landscape_layer_records(runtime, item);
  if (records.settings == nullptr) return std::nullopt;
  const GraphState& graph = runtime.graph;
  const LandscapeObject& settings = *records.settings;
  const LandscapeLayout& cells = *records.layout;
  const LandscapePlacement placement = landscape_placement(graph, *records.display);
  const std::int32_t level = placement.level;
  const auto blend = static_cast<BlitOp>(placement.blend_mode);
  const std::int64_t origin_x = placement.origin_x, origin_y = placement.origin_y;

  image::RgbaImage picture = canvas;
  std::size_t skipped = 0;
  const std::size_t count = std::min(settings.cells.size(), cells.entries.size());
  for (std::size_t i = 0; i < count; ++i) {
    const LandscapeLayoutEntry& entry = cells.entries[i];
    if (!entry.drawable || entry.layer != *layer) continue;
    if (entry.column >= cells.columns.size() || entry.height > cells.columns[entry.column].image.height) {
      ++skipped;
      continue;
    }
    const LandscapeColumn& column = cells.columns[entry.column];
    const LandscapeCell& cell = settings.cells[i];
    image::RgbaImage rows = column_top_rows(column.image, entry.height);
    // The silhouette is a one-colour copy of the visible rows that keeps their alpha: 0x336699
    // writes 0x33, 0x66 and 0x99 to the first three bytes. It is blended onto the rows before they
    // reach the picture, and only for columns in `kFormatRgba`.
    if (cell.silhouette_type != 0) {
      image::RgbaImage silhouette = rows;
      for (std::size_t p = 0; p < silhouette.pixels.size(); p += 4) {
        const auto colour = static_cast<std::uint32_t>(cell.silhouette_value);
        silhouette.pixels[p] = static_cast<std::uint8_t>(colour >> 16);
        silhouette.pixels[p + 1] = static_cast<std::uint8_t>(colour >> 8);
        silhouette.pixels[p + 2] = static_cast<std::uint8_t>(colour);
      }
      if (column.format == kFormatRgba)
        blit_bitmap_blended(rows, kFormatRgba, silhouette, kFormatRgba, 0, 0,
                            cell.silhouette_type == 1 ? kSilhouetteOver : kSilhouetteInverse,
                            256 - cell.silhouette_level);
    }
    const std::int64_t x = entry.x + origin_x, y = entry.y + origin_y;
    blit_bitmap_blended(picture, screen_format, rows, static_cast<BitmapFormat>(column.format),
                        saturated_i32(x), saturated_i32(y), blend, level);
    for (const auto& [present, index, guide_level] : cell.guide_layers) {
      if (present == 0 || index < 0 || static_cast<std::size_t>(index) >= cells.guides.size()) continue;
      const LandscapePicture& guide = cells.guides[static_cast<std::size_t>(index)];
      const std::int64_t gx = x + ((std::int64_t{column.image.width} - guide.image.width) >> 1);
      // `y` is the top of the whole column even when only its upper rows are drawn, so the full
      // height leads to its bottom. The guide's lower edge sits `floor_level` row steps above
      // that: y 100, height 120, row step 10, floor 3 and a guide 16 high give 220 - 46 = 174.
      const std::int64_t gy = y + column.image.height -
                              (std::int64_t{settings.row_step} * column.floor_level + guide.image.height);
      // The two opacities multiply: a guide level of 128 and a landscape level of 64 leave 128 *
      // 192 >> 8 = 96 of 256, which is a transparency of 160.
      const std::int64_t transparency = 256 - (((256 - std::int64_t{guide_level}) * (256 - level)) >> 8);
      blit_bitmap_blended(picture, screen_format, guide.image, static_cast<BitmapFormat>(guide.format),
                          saturated_i32(gx), saturated_i32(gy), blend, saturated_i32(transparency));
    }
  }
  if (skipped != 0)
    QM_DEBUG(kLandscapeTarget, "landscape layer {} skipped {} layout entries naming a missing column or rows",
             item.source_name, skipped);
  if (screen_format == kFormatRgb)
    for (std::size_t p = 3; p < picture.pixels.size(); p += 4) picture.pixels[p] = 255;
  return picture;
}

}  // namespace quillmere::app
