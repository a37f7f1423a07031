/*
 * Answers whether a screen point lies on an object, first by rectangle and then by the pixel under
 * the point. pointer_over_object resolves knobs, then takes the window, layer or single-image
 * route. The two image routes share hit_over_entry, whose three-way result lets the layer search
 * go on past a rectangle that misses. Stored bit masks and picture alpha are both looked up with
 * coordinates relative to the rectangle's corner.
 */
#include "quillmere-app/graph/src/model/pointer_hits.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "quillmere-app/graph/src/model/visibility.hpp"

namespace quillmere::app {

namespace {

// The smallest scale a layer keeps, so that a zero scale still leaves a testable rectangle.
constexpr float kMinLayerScale = 1.1920929e-7f;

// A point relative to an origin, truncated to i32 (NaN gives 0, saturating).
std::int32_t pointer_local_coordinate(float point, float origin) {
  // The limits are tested before the cast because converting an out-of-range float to an integer
  // is undefined. 2147483647.0f rounds up to 2^31, hence >=. Truncation goes toward zero, so 12.9
  // gives 12 and -0.5 gives 0.
  const float v = point - origin;
  if (!(v == v)) return 0;
  if (v >= 2147483647.0f) return std::numeric_limits<std::int32_t>::max();
  if (v <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

// The far edge is excluded: origin 10 with size 5 holds 10 up to just below 15, and a zero size
// holds nothing. A NaN fails the comparison.
bool point_within(float p, float origin, float size) { return origin <= p && p < origin + size; }

// Whether the object's mask is its own picture (the hit-mask call's bitmap -2).
bool own_picture_mask(const GraphState& graph, ObjectHandle object) {
  const auto it = graph.display_objects.find(object);
  return it != graph.display_objects.end() && it->second.hit_mask_bitmap == -2;
}

// Whether the entry's picture has alpha at (x, y) of its drawn region; outside the picture, no.
bool picture_alpha_at(const GraphState& graph, const ObjectImageCacheEntry& entry, std::int32_t x, std::int32_t y) {
  const auto picture = graph.images.images.find(entry.image_key);
  if (picture == graph.images.images.end() || x < 0 || y < 0) return false;
  // The entry may draw from a part of its picture, so the source offset is added to reach picture
  // pixels, in 64 bits to rule out overflow.
  const std::int64_t px = std::int64_t{x} + pointer_local_coordinate(entry.source_x, 0.0f);
  const std::int64_t py = std::int64_t{y} + pointer_local_coordinate(entry.source_y, 0.0f);
  const image::RgbaImage& image = picture->second;
  if (px < 0 || py < 0 || px >= image.width || py >= image.height) return false;
  // Four bytes per pixel with alpha last: in a picture 10 wide, pixel (3, 2) has its alpha at (2 *
  // 10 + 3) * 4 + 3 = 95.
  const std::size_t at = (static_cast<std::size_t>(py) * image.width + static_cast<std::size_t>(px)) * 4 + 3;
  return at < image.pixels.size() && image.pixels[at] != 0;
}

// The hit over one cached image of `layer`, the mask of `object` deciding; none when the point is not
// inside its rectangle.
std::optional<bool> hit_over_entry(const GraphState& graph, const DisplayOffsets& offsets, ObjectHandle layer,
                                   ObjectHandle object, FramePoint point) {
  // No value means the point missed this image and another layer may be tried; false means the
  // mask rejected the point, which ends the caller's search.
  const auto entry = graph.image_cache.find(layer);
  if (entry == graph.image_cache.end() || entry->second.visible == 0) return std::nullopt;
  const ScreenPosition at = object_screen_position(graph, offsets, layer, entry->second);
  // A mirrored image has a negative scale but still covers a positive area: scale -2 with width 50
  // spans 100 pixels.
  const float width = std::max(std::fabs(entry->second.scale_x), kMinLayerScale) * std::max(entry->second.width, 0.0f);
  const float height =
      std::max(std::fabs(entry->second.scale_y), kMinLayerScale) * std::max(entry->second.height, 0.0f);
  if (!point_within(point.x, at.x, width) || !point_within(point.y, at.y, height)) return std::nullopt;
  const std::int32_t x = pointer_local_coordinate(point.x, at.x);
  const std::int32_t y = pointer_local_coordinate(point.y, at.y);
  if (own_picture_mask(graph, object)) return picture_alpha_at(graph, entry->second, x, y);
  return object_hit_mask_bit(graph.display_objects, object, x, y);
}

}  // namespace

bool object_hit_mask_bit(const std::map<ObjectHandle, DisplayObject>& objects, ObjectHandle handle, std::int32_t x,
                         std::int32_t y) {
  const auto it = objects.find(handle);
  if (it == objects.end() || !it->second.hit_mask) return true;
  const HitMask& mask = *it->second.hit_mask;
  // Negative values must be ruled out first, since the unsigned cast would turn them into large
  // numbers.
  if (x < 0 || y < 0 || static_cast<std::uint32_t>(x) >= mask.width || static_cast<std::uint32_t>(y) >= mask.height)
    return false;
  // Rows are padded to whole bytes and the lowest bit is the leftmost pixel. A mask 10 wide uses 2
  // bytes per row, so (9, 3) is bit 1 of byte 3 * 2 + 1 = 7.
  const std::size_t row = (std::size_t{mask.width} + 7) / 8;
  const std::size_t index = static_cast<std::size_t>(y) * row + static_cast<std::size_t>(x) / 8;
  return index < mask.bits.size() && (mask.bits[index] >> (x & 7) & 1) != 0;
}

bool pointer_over_object(RuntimeState& runtime, GraphNeighbours& neighbours, ObjectHandle handle,
                         std::optional<FramePoint> point) {
  const GraphState& graph = runtime.graph;
  std::set<ObjectHandle> seen;
  // Knobs may point at other knobs, so the lookup repeats with each new handle; the set of handles
  // already met stops a cycle.
  for (auto knob = graph.knobs.find(handle); knob != graph.knobs.end(); knob = graph.knobs.find(handle)) {
    if (!seen.insert(handle).second || knob->second.target == handle) return false;
    handle = knob->second.target;
  }
  if (!point) return false;

  if (const auto window = graph.windows.find(handle); window != graph.windows.end()) {
    const auto [x, y] = window_anchor_chain(graph.windows, handle);
    if (!point_within(point->x, x, window->second.width) || !point_within(point->y, y, window->second.height)) return false;
    return object_hit_mask_bit(graph.display_objects, handle, pointer_local_coordinate(point->x, x),
                               pointer_local_coordinate(point->y, y));
  }
  const DisplayOffsets offsets = display_offsets(runtime, neighbours);
  // An empty layer set is treated like a missing one and falls through to the object's own image.
  if (const auto layers = graph.layer_sets.find(handle); layers != graph.layer_sets.end() && !layers->second.empty()) {
    // The set is ordered by handle, so walking it backwards tries the largest first. The rectangle
    // is the layer's, but the mask consulted is that of the object itself.
    for (auto it = layers->second.rbegin(); it != layers->second.rend(); ++it)
      if (const std::optional<bool> hit = hit_over_entry(graph, offsets, *it, handle, *point)) return *hit;
    return false;
  }
  return hit_over_entry(graph, offsets, handle, handle, *point).value_or(false);
}

}  // namespace quillmere::app
