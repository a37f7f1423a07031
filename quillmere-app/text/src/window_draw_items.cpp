/*
 * Turns a window's image entries into draw items one call at a time, passing over those that would
 * draw nothing. For an entry the walk settles visibility and opacity first, then the picture and
 * its source rectangle, then the place on the canvas, and last the clip and the perspective
 * corners. The display offsets are fixed when the walk is built, while the origin is read through
 * references at every item, so a caller may move it between steps. The runtime, both services, the
 * entries and the two origin floats must outlive the walk.
 */
#include "quillmere-app/text/src/window_draw_items.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "quillmere-app/graph/src/model/windows.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"

namespace quillmere::app {

namespace {

// Answers null both for no handle and for a handle without a display object, so callers need one
// test. The pointer leads into the graph's own map and must not be kept past a change of that map.
const DisplayObject* window_item_object(const GraphState& graph, std::optional<ObjectHandle> handle) {
  if (!handle) return nullptr;
  const auto it = graph.display_objects.find(*handle);
  return it == graph.display_objects.end() ? nullptr : &it->second;
}

struct WindowItemBlend {
  float opacity = 1.0f;
  std::uint32_t blend_mode = kPlainAlphaBlend;
};

// The entry's own opacity factor and blend mode, times its owner's opacity (another object's).
WindowItemBlend window_item_blend(const GraphState& graph, ObjectHandle handle, const ObjectImageCacheEntry& entry) {
  const DisplayObject* own = window_item_object(graph, handle);
  // Set when the owner is a different object, so that an entry owning itself does not count its
  // opacity twice: at 0.5 it stays 0.5 and does not become 0.25.
  const DisplayObject* owner = entry.owner && *entry.owner != handle ? window_item_object(graph, entry.owner) : nullptr;
  const DisplayObject* owner_blend = window_item_object(graph, entry.owner);
  const float owner_factor = owner != nullptr ? effective_object_opacity(*owner) : 1.0f;
  WindowItemBlend blend;
  float base = 1.0f;
  // A derived sprite's picture already carries its opacity.
  if (graph.mode_side_records.contains(handle)) {
    // The base stays 1 here and just the blend mode is taken, from the handle's own object or else
    // from its owner.
    const DisplayObject* worded = own != nullptr ? own : owner_blend;
    if (worded != nullptr) blend.blend_mode = static_cast<std::uint32_t>(worded->blend_mode);
  } else if (own != nullptr) {
    base = effective_object_opacity(*own);
    blend.blend_mode = static_cast<std::uint32_t>(own->blend_mode);
  } else if (owner_blend != nullptr) {
    blend.blend_mode = static_cast<std::uint32_t>(owner_blend->blend_mode);
  }
  // An own opacity of 0.5, an entry opacity of 0.8 and another owner at 0.5 give 0.2.
  blend.opacity = base * entry.opacity * owner_factor;
  return blend;
}

// The source offset moved into the picture, NaN as 0.
float window_item_offset(float offset, std::uint32_t side) {
  // A side of 0 counts as 1, which keeps the unsigned subtraction from wrapping. With a side of
  // 100, an offset of 120 becomes 99 and one of -3 becomes 0.
  const float last = static_cast<float>(std::max<std::uint32_t>(side, 1) - 1);
  return std::isnan(offset) ? 0.0f : std::clamp(offset, 0.0f, last);
}

// The entry's size limited to what the picture holds past the offset (a NaN room keeps the size), at least 0.
float window_item_extent(float size, std::uint32_t side, float offset) {
  // With a side of 100 and an offset of 90, a size of 32 is cut to 10. A NaN size fails the last
  // comparison and gives 0.
  const float room = static_cast<float>(side) - offset;
  const float extent = std::isnan(room) ? size : std::min(size, room);
  return extent > 0 ? extent : 0.0f;
}

// Subtracts the given amounts, so passing the origin takes a screen rectangle into canvas
// coordinates.
FloatRect moved_rect(FloatRect rect, float dx, float dy) {
  rect.x -= dx;
  rect.y -= dy;
  return rect;
}

// The clip window's rectangle with the entry's own clip; none without either.
std::optional<FloatRect> window_item_clip(const GraphState& graph, const ObjectImageCacheEntry& entry) {
  // The result is still in screen coordinates; item_of moves it by the origin.
  if (!entry.window_binding) return entry.clip;
  const std::optional<FloatRect> window_clip = window_clip_rect(graph, *entry.window_binding);
  if (!entry.clip) return window_clip;
  if (!window_clip) return entry.clip;
  return intersect_float_rects(*entry.clip, *window_clip);
}

}  // namespace

WindowDrawItems::WindowDrawItems(RuntimeState& runtime, EffectsService& effects, MessageService& messages,
                                 std::span<const WindowImageEntry> entries, const float& origin_x,
                                 const float& origin_y)
    : runtime_(runtime),
      effects_(effects),
      messages_(messages),
      entries_(entries),
      origin_x_(origin_x),
      origin_y_(origin_y),
      positions_(runtime.graph) {
  const FramePoint playback = effects.playback_display_offset(runtime);
  offsets_ = {runtime.graph.global_display_offset, {playback.x, playback.y}};
}

std::optional<DrawItem> WindowDrawItems::next() {
  while (position_ < entries_.size()) {
    // The position moves on before the entry is judged, so a skipped entry is not tried again. The
    // entry pointer is followed without a test and must not be null.
    const auto [handle, entry] = entries_[position_++];
    if (std::optional<DrawItem> item = item_of(handle, *entry)) return item;
  }
  return std::nullopt;
}

std::optional<DrawItem> WindowDrawItems::item_of(ObjectHandle handle, const ObjectImageCacheEntry& entry) {
  const GraphState& graph = runtime_.graph;
  if (entry.visible != 1 || !object_drawn(graph, entry.owner)) return std::nullopt;
  const WindowItemBlend blend = window_item_blend(graph, handle, entry);
  // Written as a negated comparison so that a NaN opacity is passed over too.
  if (!(blend.opacity > kWindowItemOpacityFloor)) return std::nullopt;

  // A control button's current picture takes the place of the entry's own image key.
  std::string name = messages_.message_control_skin(runtime_, entry.hit_handle).value_or(entry.image_key);
  const auto picture = graph.images.images.find(name);
  if (picture == graph.images.images.end() || !(entry.width > 0) || !(entry.height > 0)) return std::nullopt;
  const image::RgbaImage& image = picture->second;
  const float source_x = window_item_offset(entry.source_x, image.width);
  const float source_y = window_item_offset(entry.source_y, image.height);
  // Needs the offsets already clamped, since the room left in the picture is measured from them.
  const float source_w = window_item_extent(entry.width, image.width, source_x);
  const float source_h = window_item_extent(entry.height, image.height, source_y);
  if (source_w == 0 || source_h == 0) return std::nullopt;

  const ScreenPosition at = object_screen_position(graph, offsets_, handle, entry);
  const float x = at.x - origin_x_;
  const float y = at.y - origin_y_;
  DrawItem item;
  item.source_name = std::move(name);
  item.object = entry.owner.value_or(handle);
  item.order_key = positions_.position(handle, entry.owner);
  // A negative scale still gives a positive size: 10 source pixels at a scale of -2 cover 20.
  item.dest_rect = {x, y, std::fabs(source_w * entry.scale_x), std::fabs(source_h * entry.scale_y)};
  item.source_rect = {source_x, source_y, source_w, source_h};
  item.opacity = blend.opacity;
  item.rotation = entry.rotation;
  item.depth = at.depth;
  item.blend_mode = blend.blend_mode;
  item.hit_handle = entry.hit_handle;
  item.ignore_source_alpha = render_source_object(graph, handle, entry) ? 1 : 0;
  item.linear_filter = 1;

  std::optional<FloatRect> clip = window_item_clip(graph, entry);
  // The clip has to be in the same coordinates as the destination rectangle, because the two are
  // intersected below.
  if (clip) clip = moved_rect(*clip, origin_x_, origin_y_);
  const std::optional<SpritePerspectiveQuad> quad = effects_.sprite_perspective_quad(runtime_, handle);
  if (quad && quad->mode != kPerspectiveModeNoQuad) {
    std::array<DrawPoint, 4> corners{};
    // The corners are relative to the item's place: a corner at (5, 0) of an item at (100, 40)
    // lands at (105, 40).
    for (std::size_t i = 0; i < corners.size(); ++i) corners[i] = {quad->corners[i].x + x, quad->corners[i].y + y};
    item.corners = corners;
    if (const auto mode5 = graph.mode5_records.find(handle); mode5 != graph.mode5_records.end())
      item.linear_filter = mode5->second.interpolation ? 1 : 0;
    // A quad reaches past its rectangle only as far as its clip allows.
    item.clip_flags = kClipValid;
    // An item with corners carries a clip even when the entry has none; its own rectangle then
    // serves.
    item.clip_rect = clip ? intersect_float_rects(*clip, item.dest_rect) : item.dest_rect;
  } else {
    item.clip_flags = clip ? kClipValid : 0;
    item.clip_rect = clip.value_or(FloatRect{});
  }
  return item;
}

}  // namespace quillmere::app
