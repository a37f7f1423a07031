/*
 * Turns a sprite's picture into a partly revealed one by rewriting its alpha from a grey mask.
 * Configuring a sprite checks the arguments, crops the mask to the picture's size and stores it in
 * the graph as a record; the build step then reads the source picture, applies the stored plane at
 * the object's current level, publishes the result and points the layer at it. The record also
 * holds stamps of the last build, so repeated builds with nothing changed return early. The build
 * needs the record to exist first and does nothing without it.
 */
#include "quillmere-app/effects/src/sprite_masks.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "quillmere-app/graph/src/calls/bitmap_info.hpp"
#include "quillmere-app/graph/src/calls/graph_validators.hpp"
#include "quillmere-app/graph/src/model/bitmap_registry.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"
#include "quillmere-image/src/image_ops.hpp"

namespace quillmere::app {
namespace {

using Result = std::expected<void, std::string>;

constexpr std::size_t kArgumentCount = 10;
constexpr std::uint32_t kGreyFormat = 3;
constexpr std::int32_t kOpaqueFormat = 1;
// Keeps every shift below 32; shifting a 32-bit value by 32 or more is undefined.
constexpr std::uint32_t kShiftMask = 31;
// A level from 256 up leaves the picture as its own alpha says.
constexpr std::uint32_t kLastPartialLevel = 0xFFFFFF;

std::string mask_image_name(std::int32_t handle) { return fmt::format("runtime:sprite-mask:{}", handle); }

// Points into the graph's slot map, so the result lasts only as long as that entry; null when the
// bitmap has no slot.
const BitmapSlot* mask_source_slot(const GraphState& graph, std::int32_t bitmap) {
  const auto slot = graph.bitmap_slots.find(bitmap_slot_number(graph, bitmap));
  return slot == graph.bitmap_slots.end() ? nullptr : &slot->second;
}

// A name with no recorded revision gives 0, which is why the record needs its own built flag to
// tell a first build from an unchanged one.
std::uint64_t name_revision(const GraphState& graph, const std::string& key) {
  const auto revision = graph.images.revisions.find(key);
  return revision == graph.images.revisions.end() ? 0 : revision->second;
}

// Byte 0 of each mask pixel over the part both pictures cover; the rest of the plane stays 0.
std::vector<std::uint8_t> mask_plane(const image::RgbaImage& picture, const image::RgbaImage& mask) {
  // Sized to the picture, not the mask, so both share row and column numbers. With a picture 120
  // wide and a mask 100 wide, columns 100 to 119 stay 0 and are the first to appear.
  std::vector<std::uint8_t> plane(std::size_t{picture.width} * picture.height, 0);
  const std::uint32_t rows = std::min(picture.height, mask.height), columns = std::min(picture.width, mask.width);
  for (std::uint32_t row = 0; row < rows; ++row) {
    const std::uint8_t* from = mask.pixels.data() + std::size_t{row} * mask.width * 4;
    std::uint8_t* to = plane.data() + std::size_t{row} * picture.width;
    for (std::uint32_t col = 0; col < columns; ++col) to[col] = from[std::size_t{col} * 4];
  }
  return plane;
}

}  // namespace

std::string format_masked_bitmap_error(std::span<const std::int32_t> a) {
  return fmt::format("指定されたビットマップ [ {} , {} ] のいずれかが無効です", a.size() > 3 ? a[3] : 0,
                     a.size() > 4 ? a[4] : 0);
}

void apply_sprite_mask(image::RgbaImage& image, std::span<const std::uint8_t> plane, std::uint32_t width,
                       std::uint32_t height, std::uint32_t fixed, std::uint32_t shift, bool opaque) {
  // The loops below index by width and height alone, so the byte count has to match them first.
  image::require_bitmap_bytes(image, "sprite mask picture");
  std::uint8_t* pixels = image.pixels.data();
  const std::size_t count = std::size_t{image.width} * image.height;
  if (fixed > kLastPartialLevel) {
    if (opaque)
      for (std::size_t i = 0; i < count; ++i) pixels[i * 4 + 3] = 255;
    return;
  }
  // Planes and pictures come from our own records, but a plane shorter than it says reads 0 past its end.
  const std::size_t plane_width = plane.size() >= std::size_t{width} * height ? width : 0;
  shift &= kShiftMask;
  const std::uint32_t level = fixed >> 16;
  // With level 128 and shift 3 the base is 1024 + 128 = 1152: mask value 112 gives 256 (full), 128
  // gives 128 (half) and 144 gives 0. With shift 0 the base is 256 and the same values give 144,
  // 128 and 112, a much softer edge.
  const std::uint32_t base = (level << shift) + level;
  for (std::uint32_t row = 0; row < image.height; ++row) {
    std::uint8_t* line = pixels + std::size_t{row} * image.width * 4;
    const bool in_plane_rows = row < height && plane_width != 0;
    for (std::uint32_t col = 0; col < image.width; ++col) {
      const std::uint32_t q = in_plane_rows && col < width ? plane[std::size_t{row} * plane_width + col] : 0;
      // The subtraction wraps when the mask term exceeds the base; read as signed it is negative
      // and becomes 0.
      const auto coverage = std::max<std::int32_t>(static_cast<std::int32_t>(base - (q << shift)), 0);
      std::uint8_t& alpha = line[std::size_t{col} * 4 + 3];
      // The caps differ because 256 does not fit a byte, while the scaling needs it to keep alpha
      // whole: 200 x 256 >> 8 is 200, but 200 x 255 >> 8 is 199.
      if (opaque)
        alpha = static_cast<std::uint8_t>(std::min(coverage, 255));
      else
        alpha = static_cast<std::uint8_t>((std::min(coverage, 256) * alpha) >> 8);
    }
  }
}

// The record is replaced only after every check has passed, so a refused call leaves the sprite's
// earlier mask in place.
Result sprite_mask_call(RuntimeState& runtime, GraphNeighbours& neighbours, std::span<const std::int32_t> a) {
  if (a.size() < kArgumentCount)
    return std::unexpected(fmt::format("Graph90:5A: takes {} arguments, {} given", kArgumentCount, a.size()));
  // Checked from the last argument backwards, so with several bad ones the highest position
  // decides the error.
  if (auto ok = validate_priority(a[9]); !ok) return ok;
  if (auto ok = validate_effect_level(a[8]); !ok) return ok;
  if (auto ok = validate_effect_mode(a[7]); !ok) return ok;
  if (auto ok = validate_effect_level(a[6]); !ok) return ok;
  const std::int32_t sprite = a[0], bitmap = a[3], mask_bitmap = a[4];
  const auto refused = [&] { return std::unexpected(format_masked_bitmap_error(a)); };
  std::optional<image::RgbaImage> picture = bitmap_image(runtime, neighbours, bitmap);
  if (!picture) return refused();
  const BitmapInfo info = query_bitmap_info(runtime, mask_bitmap);
  if (!info.valid) return refused();
  if (info.format != kGreyFormat)
    return std::unexpected(fmt::format("指定されたフィルタリング用ビットマップ [ {}  ] は不適切です", mask_bitmap));
  const std::optional<image::RgbaImage> mask = bitmap_image(runtime, neighbours, mask_bitmap);
  if (!mask) return refused();
  GraphState& graph = runtime.graph;
  const BitmapSlot* slot = mask_source_slot(graph, bitmap);
  if (slot == nullptr) return refused();

  SpriteMaskRecord record;
  record.mask = mask_plane(*picture, *mask);
  record.source_slot_revision = slot->revision;
  record.bitmap = bitmap;
  record.width = picture->width;
  record.height = picture->height;
  record.shift = static_cast<std::uint32_t>(a[5]) & kShiftMask;
  graph.sprite_masks.insert_or_assign(sprite, std::move(record));
  graph.sprite_mask_sources.insert_or_assign(sprite, BitmapReference{bitmap_slot_number(graph, bitmap), slot->revision});
  // The level argument was only checked above; the build takes the level from the display object's
  // fixed parameter.
  build_sprite_mask(runtime, neighbours, sprite);
  return {};
}

void build_sprite_mask(RuntimeState& runtime, GraphNeighbours& neighbours, std::int32_t handle) {
  GraphState& graph = runtime.graph;
  const auto found = graph.sprite_masks.find(handle);
  if (found == graph.sprite_masks.end()) return;
  const SpriteMaskRecord& record = found->second;
  const BitmapSlot* slot = mask_source_slot(graph, record.bitmap);
  // Only a new configuration renews the stored slot revision, so once it differs each later build
  // ends here too.
  if (slot == nullptr || slot->revision != record.source_slot_revision) {
    graph.image_cache.erase(handle);
    return;
  }
  const auto object = graph.display_objects.find(handle);
  if (object == graph.display_objects.end()) return;
  const auto fixed = static_cast<std::uint32_t>(object->second.fixed_parameter);
  const std::uint32_t level = fixed >> 16;
  const std::uint64_t revision = name_revision(graph, slot->key);
  // Only the integer level counts: moving from 0x00400000 to 0x0040FFFF stays at level 64 and
  // costs no pixel work.
  if (record.built && record.built_name_revision == revision && record.built_level == level) return;

  // Starting from the source picture each time keeps the alpha scaling of successive levels from
  // piling up. A failed read leaves the stamps alone, so the next call tries again.
  std::optional<image::RgbaImage> picture = bitmap_image(runtime, neighbours, record.bitmap);
  if (!picture) return;
  // The lookups above may have added records; take the record again before changing it.
  SpriteMaskRecord& stamp = graph.sprite_masks.at(handle);
  apply_sprite_mask(*picture, stamp.mask, stamp.width, stamp.height, fixed, stamp.shift,
                    bitmap_format_code(graph, stamp.bitmap) == kOpaqueFormat);
  std::string name = mask_image_name(handle);
  (void)put_named_image(graph.images, name, std::move(*picture));
  // The picture is published before the layer names it, and also when the sprite has no layer.
  if (const auto layer = graph.image_cache.find(handle); layer != graph.image_cache.end()) {
    layer->second.image_key = std::move(name);
    layer->second.draw_offset_x = 0;
    layer->second.draw_offset_y = 0;
  }
  // Stamped last, with the revision read before the picture, so a source revised during the build
  // is noticed by the next call.
  stamp.built = true;
  stamp.built_name_revision = revision;
  stamp.built_level = level;
}

// Both maps are filled together and must be emptied together; the published picture and the layer
// are left as they are.
void forget_sprite_mask(GraphState& graph, std::int32_t sprite) {
  graph.sprite_masks.erase(sprite);
  graph.sprite_mask_sources.erase(sprite);
}

}  // namespace quillmere::app
