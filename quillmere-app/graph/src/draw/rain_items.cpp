/*
 * Works out rain drops afresh on each call and writes nothing back to the graph, so a drop's place
 * follows from its screen, its index and the step counter alone. emit_rain_drops picks the screens
 * and their picture, rain_drop_at places and sizes a drop, and rain_source_side trims the part of
 * the picture it shows.
 */
#include "quillmere-app/graph/src/draw/rain_items.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "quillmere-app/graph/src/model/bitmap_registry.hpp"
#include "quillmere-app/graph/src/model/visibility.hpp"

namespace quillmere::app {

namespace {

constexpr std::uint64_t kRainIndexMultiplier = 0x9E3779B9u;
constexpr std::uint64_t kRainFallStep = 13;
constexpr float kRainSubpixel = 256.0f;
constexpr float kRainOpacityFloor = 0.001f;

// A drop side in pixels: the absolute 1/256-pixel value (64 bits, so the most negative value has one),
// at least one pixel.
float rain_drop_side(std::int32_t subpixels) {
  // 384 gives 1.5 pixels; 100 would give about 0.39 and is raised to 1.
  return std::max(static_cast<float>(std::llabs(std::int64_t{subpixels})) / kRainSubpixel, 1.0f);
}

// A source component: the region origin clamped into the picture (an empty side counts as 1), and the
// smallest of drop, region and what the picture holds past the origin, raised to 0.
struct RainSourceSide {
  float origin = 0, size = 0;
};
RainSourceSide rain_source_side(float region_origin, float region_size, std::uint32_t picture_side, float drop) {
  // The side is raised to 1 before the subtraction, because an unsigned 0 minus 1 would wrap to a
  // huge limit.
  const float last = static_cast<float>(std::max<std::uint32_t>(picture_side, 1) - 1);
  const float origin = std::isnan(region_origin) ? 0.0f : std::clamp(region_origin, 0.0f, last);
  const float room = static_cast<float>(picture_side) - origin;
  // With a picture side of 64, origin 60, region 16 and drop 10, the room is 4 and so is the size.
  const float size = std::isnan(region_size) ? 0.0f : std::max(std::min({drop, region_size, room}), 0.0f);
  return {origin, size};
}

}  // namespace

std::uint64_t splitmix64_finalize(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

std::uint64_t rain_drop_count(const RainScreenRecord& screen) {
  // A negative density becomes 0 before the cast, which would otherwise turn it into a huge count
  // that hits the cap.
  const std::uint64_t density = static_cast<std::uint64_t>(std::max(screen.density, 0));
  return std::min(std::max(screen.drop_count, density), kMaxRainDrops);
}

RainDrop rain_drop_at(const RainScreenRecord& screen, std::uint64_t index, std::int64_t rain_steps) {
  const std::uint64_t speed = screen.speed < 2 ? 1 : static_cast<std::uint64_t>(screen.speed);
  // This unsigned product may wrap without harm, as only its low 16 bits count below.
  const std::uint64_t fall = speed * static_cast<std::uint64_t>(rain_steps);
  const std::uint64_t seed = static_cast<std::uint64_t>(std::int64_t{screen.handle});
  const auto q = static_cast<std::uint32_t>(splitmix64_finalize(seed ^ (index * kRainIndexMultiplier)));
  const float fx = static_cast<float>(q & 0xFFFFu) / 65535.0f;
  // The high half of the hash is the starting height. Only the low 16 bits of the sum are used, so
  // a finished fall starts again: 65000 plus a fall of 1000 is 66000, which wraps to 464, about
  // 0.007 of the height.
  const std::uint32_t wrapped = (q >> 16) + static_cast<std::uint32_t>(fall) +
                                static_cast<std::uint32_t>(kRainFallStep * index);
  const float fy = static_cast<float>(wrapped & 0xFFFFu) / 65535.0f;
  const float area_w = static_cast<float>(std::max(screen.width, 1));
  const float area_h = static_cast<float>(std::max(screen.height, 1));
  RainDrop drop;
  // The direction is scaled by fy, so the drop drifts as it falls: a direction_x of 2560 adds 10
  // pixels at fy 1.
  drop.x = static_cast<float>(screen.x) + static_cast<float>(screen.origin_x) / kRainSubpixel + fx * area_w +
           fy * static_cast<float>(screen.direction_x) / kRainSubpixel;
  drop.y = static_cast<float>(screen.y) + static_cast<float>(screen.origin_y) / kRainSubpixel + fy * area_h +
           fy * static_cast<float>(screen.direction_y) / kRainSubpixel;
  drop.width = rain_drop_side(screen.drop_width);
  drop.height = rain_drop_side(screen.drop_height);
  drop.opacity = std::clamp(1.0f - static_cast<float>(std::clamp(screen.transparency, 0, 256)) / 256.0f, 0.0f, 1.0f);
  return drop;
}

void emit_rain_drops(const GraphState& graph, std::vector<DrawItem>& items) {
  const auto [offset_x, offset_y] = graph.screen_shake_offset;
  // Room for every drop at once: a growth per screen would move the whole list each time.
  std::uint64_t drops = 0;
  for (const auto& [handle, screen] : graph.rain_screens) drops += rain_drop_count(screen);
  items.reserve(items.size() + drops);
  for (const auto& [handle, screen] : graph.rain_screens) {
    if (screen.initialised == 0 || screen.enabled != 1 || screen.texture < 0) continue;
    const std::uint64_t count = rain_drop_count(screen);
    if (count == 0) continue;
    // Every drop of a screen shows the same picture, so it is looked up once.
    const std::optional<BitmapImageEntry> picture = bitmap_image_entry(graph, screen.texture);
    if (!picture) continue;
    // A picture without a stored image gets size 0, which leaves no source area, so its drops are
    // skipped below.
    const auto stored = graph.images.images.find(picture->key);
    const std::uint32_t picture_w = stored == graph.images.images.end() ? 0 : stored->second.width;
    const std::uint32_t picture_h = stored == graph.images.images.end() ? 0 : stored->second.height;
    const auto object = graph.display_objects.find(screen.handle);
    const auto node = graph.objects.nodes.find(screen.handle);
    const std::int32_t depth = node != graph.objects.nodes.end() ? node->second.priority : screen.priority;
    // The index stays below 512 and fits the low 16 bits: handle 2, drop 5 gives 131077. The
    // 32-bit cast keeps a negative handle from sign-extending.
    const std::uint64_t id_base = std::uint64_t{static_cast<std::uint32_t>(screen.handle)} << 16;
    for (std::uint64_t i = 0; i < count; ++i) {
      const RainDrop drop = rain_drop_at(screen, i, graph.rain_steps);
      // A display object's opacity replaces the one from the screen's transparency; the two are
      // not multiplied.
      const float opacity =
          object != graph.display_objects.end() ? effective_object_opacity(object->second) : drop.opacity;
      const RainSourceSide sx = rain_source_side(picture->x, picture->width, picture_w, drop.width);
      const RainSourceSide sy = rain_source_side(picture->y, picture->height, picture_h, drop.height);
      // Written as a negated comparison so that a NaN opacity is skipped too.
      if (!(opacity > kRainOpacityFloor) || sx.size == 0 || sy.size == 0) continue;
      DrawItem item;
      item.source_name = picture->key;
      item.order_key = id_base | i;
      item.dest_rect = {drop.x + offset_x, drop.y + offset_y, drop.width, drop.height};
      item.source_rect = {sx.origin, sy.origin, sx.size, sy.size};
      item.opacity = opacity;
      item.depth = depth;
      item.blend_mode = static_cast<std::uint32_t>(screen.blend_mode);
      item.linear_filter = 1;
      items.push_back(std::move(item));
    }
  }
}

}  // namespace quillmere::app
