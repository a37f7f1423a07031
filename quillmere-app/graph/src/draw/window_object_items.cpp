/*
 * Builds draw items from the graph state: window background pictures, the message caret and the
 * cached object images. Each pass skips what is hidden, has no picture or covers no area, then
 * appends finished items to the caller's list. For an object image, the layer handle and its
 * source object settle blend and opacity first; the source area is then clamped into the picture,
 * scaled, clipped and ranked. Order keys start from the positions in the pass context, so a
 * window's caret and its group members' images rank by offsets from that window's own position.
 * Items are appended in map order, so the later sort has to rely on depth and order key.
 */
#include "quillmere-app/graph/src/draw/window_object_items.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <set>
#include <string_view>

#include "quillmere-app/graph/src/model/backgrounds.hpp"
#include "quillmere-app/graph/src/model/bitmap_registry.hpp"
#include "quillmere-app/graph/src/model/object_table.hpp"
#include "quillmere-app/graph/src/model/order_keys.hpp"
#include "quillmere-app/graph/src/model/sprite_mode56.hpp"
#include "quillmere-app/graph/src/model/windows.hpp"
#include "quillmere-app/state/src/saturating_cast.hpp"

namespace quillmere::app {

namespace {

// Cached images whose key starts like this count as derived in emit_object_image: they are drawn
// with plain alpha blending, and neither the source object's opacity nor the blend factor is
// applied to them.
constexpr std::string_view kBackMlImagePrefix = "runtime:backml:";
constexpr float kDrawnOpacityFloor = 0.001f;

// Returns a pointer into the graph's own map, or null both for an empty handle and for a handle
// without an object, so callers make a single null test.
const DisplayObject* find_drawn_object(const GraphState& graph, std::optional<ObjectHandle> handle) {
  if (!handle) return nullptr;
  const auto it = graph.display_objects.find(*handle);
  return it == graph.display_objects.end() ? nullptr : &it->second;
}

// Generic also stands for "no object" and "no background". A BackB or BackF result therefore
// proves that both exist, and object_image_blend relies on this when it dereferences them.
GraphObjectKind background_class_of(const DisplayObject* object) {
  return object != nullptr && object->background ? object->background->background_class : GraphObjectKind::Generic;
}

// One past the position, all ones staying all ones.
std::uint64_t position_after(std::uint64_t position) {
  // A plain increment of the largest value would wrap to 0, the lowest key there is.
  return position == std::numeric_limits<std::uint64_t>::max() ? position : position + 1;
}

// Compares with the room left before adding, so the sum itself cannot wrap: the maximum less 1,
// plus 5, gives the maximum.
std::uint64_t saturating_add_u64(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// An origin component clamped into the picture (a picture side of 0 counts as 1); NaN counts as 0.
float clamp_origin(float origin, std::uint32_t side) {
  // A side of 640 allows origins 0 to 639, which leaves at least one pixel to draw. Raising a side
  // of 0 to 1 keeps the upper bound at 0, since std::clamp needs a bound that is not below the
  // lower one.
  const float last = static_cast<float>(std::max<std::uint32_t>(side, 1) - 1);
  return std::isnan(origin) ? 0.0f : std::clamp(origin, 0.0f, last);
}

// A size component limited to what the picture holds past the origin, raised to 0; NaN counts as 0.
float clamp_extent(float size, std::uint32_t side, float origin) {
  // With a side of 640 and an origin of 600, a size of 100 becomes 40. A side of 0 leaves no room,
  // and the caller then drops the item.
  const float room = static_cast<float>(side) - origin;
  return std::isnan(size) ? 0.0f : std::max(std::min(size, room), 0.0f);
}

// The flag tells "no clip" apart from a clip that happens to be an empty rectangle, so flag and
// rectangle have to be set together.
void set_clip(DrawItem& item, const std::optional<FloatRect>& clip) {
  item.clip_flags = clip ? kClipValid : 0;
  item.clip_rect = clip.value_or(FloatRect{});
}

// The code rule of a masked background's secondary colour code.
std::uint32_t secondary_code_blend(std::int32_t code, const DisplayObject* key_object) {
  if (code == kBlackSentinel) return 192;
  if (code == kWhiteSentinel) return 193;
  // For these two codes the layer's own object decides: a transparency of 0 or less keeps plain
  // alpha, a positive one gives 192. Without that object the code falls through to plain alpha.
  if ((code == kNoPictureSentinel || code == -1) && key_object != nullptr)
    return effective_transparency(*key_object) <= 0 ? kPlainAlphaBlend : 192;
  return kPlainAlphaBlend;
}

// A bitmap without a recorded format counts as not being format 1.
bool format_is_one(const GraphState& graph, std::int32_t bitmap) {
  const auto format = graph.bitmap_formats.find(bitmap);
  return format != graph.bitmap_formats.end() && format->second == 1;
}

// The order of the tests is the rule: the secondary layer comes first, then a present mask, and
// only then what the secondary slot holds. The first two ignore the layer's opacity f and return a
// factor of 1.
ObjectImageBlend masked_background_blend(const GraphState& graph, ObjectHandle key, const BackgroundState& back,
                                         const DisplayObject* key_object, float f) {
  if (key == kBackFSecondaryLayer) return {kPlainAlphaBlend, 1.0f};
  if (back.mask.tag == BackgroundState::kMaskPresent) return {1, 1.0f};
  const bool primary_one = back.primary && format_is_one(graph, back.primary->bitmap);
  switch (back.secondary.tag) {
    // Under this tag the secondary bitmap field holds a code, not a bitmap number, so it must not
    // be looked up among the formats.
    case BackgroundState::kSentinelTag:
      if (primary_one) return {kPlainAlphaBlend, 1.0f};
      return {secondary_code_blend(back.secondary.bitmap, key_object), f};
    case BackgroundState::kBitmapTag:
      // Both bitmaps must be of format 1 to get 240; one of another or unknown format is enough to
      // fall back to 1.
      return {primary_one && format_is_one(graph, back.secondary.bitmap) ? 240u : 1u, f};
    default: return {1, f};
  }
}

// Unlike the masked rule, this one looks at no formats and no mask. Blend word 240 is the usual
// result, and the black and white codes alone change it to 192 and 193.
ObjectImageBlend dual_background_blend(ObjectHandle key, const BackgroundState& back, float f) {
  if (key == kBackBSecondaryLayer) return {kPlainAlphaBlend, 1.0f};
  if (back.secondary.tag != BackgroundState::kSentinelTag) return {240, f};
  if (back.secondary.bitmap == kBlackSentinel) return {192, f};
  if (back.secondary.bitmap == kWhiteSentinel) return {193, f};
  return {240, f};
}

// A window's items lie at its priority raised by the depth offsets of the objects it sits in (a group's).
std::int32_t window_depth(const GraphState& graph, ObjectHandle handle, const WindowObject& window) {
  return saturating_add_i32(window.priority, object_composite_depth(graph, handle));
}

// Borrows the cache entry by reference, so it must not outlive the loop step that builds it. The
// source is the entry's owner and may be empty; the item then names the key as its object.
struct ObjectImageDraw {
  ObjectHandle key;
  const ObjectImageCacheEntry& entry;
  std::optional<ObjectHandle> source;
};

// The full-screen black fill an inactive background shows; once per source object.
void emit_inactive_fill(const DrawPassContext& context, const ObjectImageDraw& draw, std::vector<DrawItem>& items) {
  const ScreenPosition at = object_screen_position(context.graph, context.offsets, draw.key, draw.entry);
  DrawItem item;
  item.source_name = std::string(kBackInactiveFillImage);
  item.object = draw.source;
  item.order_key = context.positions.position(draw.key, draw.source);
  item.dest_rect = {0, 0, static_cast<float>(context.display.width()), static_cast<float>(context.display.height())};
  // A single pixel of the fill picture is stretched over the whole display. Only the depth is
  // taken from the layer's screen position, so moving the layer does not move the fill.
  item.source_rect = {0, 0, 1, 1};
  item.depth = at.depth;
  item.blend_mode = kPlainAlphaBlend;
  item.hit_handle = draw.entry.hit_handle;
  item.ignore_source_alpha = 1;
  item.linear_filter = 0;
  items.push_back(std::move(item));
}

// Whether the source object is a background switched inactive.
bool inactive_background(const GraphState& graph, std::optional<ObjectHandle> source) {
  const DisplayObject* object = find_drawn_object(graph, source);
  // A missing object or one without a background counts as not inactive. A true result thus
  // guarantees that the source handle is set, which lets emit_object_images dereference it.
  return object != nullptr && object->background && object->background->background_active == 0;
}

// Appends one item or none. The tests that can reject the image all come before the first write to
// either list, so a pin is recorded only together with its item.
void emit_object_image(const DrawPassContext& context, const ObjectImageDraw& draw, std::string_view name,
                       std::vector<DrawItem>& items, std::vector<DrawPin>& pins) {
  const GraphState& graph = context.graph;
  const ObjectImageCacheEntry& entry = draw.entry;
  const ObjectHandle key = draw.key;
  const DisplayObject* source_object = find_drawn_object(graph, draw.source);
  const GraphObjectKind source_class = background_class_of(source_object);

  ObjectImageBlend blend = object_image_blend(graph, key, draw.source);
  const bool special = (key == kBackFSecondaryLayer && source_class == GraphObjectKind::BackF) ||
                       (key == kBackBSecondaryLayer && source_class == GraphObjectKind::BackB);
  const bool bound = graph.effectors.contains(key) || graph.map_filter_bindings.contains(key);
  const bool derived = entry.image_key.starts_with(kBackMlImagePrefix) ||
                       entry.image_key.starts_with(kLandscapeImagePrefix);
  // The source's opacity joins in only when source and key differ. When they are the same object,
  // its opacity normally arrives through the blend factor already, and applying it twice would
  // turn 0.5 into 0.25.
  float base = 1.0f;
  if (!special && !bound && !derived && draw.source && *draw.source != key && source_object != nullptr)
    base = effective_object_opacity(*source_object);
  // Replaces the whole blend result, so the key object's opacity is dropped as well; the entry's
  // own opacity and that of its window still count.
  if (bound || derived) blend = {kPlainAlphaBlend, 1.0f};

  float opacity = base * blend.factor * entry.opacity;
  if (entry.window_binding) opacity *= object_render_opacity(graph, *entry.window_binding);
  // Written as a negated comparison so that a NaN opacity is dropped too.
  if (!(opacity > kDrawnOpacityFloor)) return;
  // A bound window hides the image only while the window has a record; a binding to an unknown
  // handle does not suppress it here.
  if (entry.window_binding && graph.windows.contains(*entry.window_binding) &&
      !object_visibly_drawn(graph, *entry.window_binding))
    return;

  const auto picture = graph.images.images.find(name);
  if (picture == graph.images.images.end() || !(entry.width > 0) || !(entry.height > 0)) return;
  const image::RgbaImage& image = picture->second;
  const float origin_x = clamp_origin(entry.source_x, image.width);
  const float origin_y = clamp_origin(entry.source_y, image.height);
  const float source_w = clamp_extent(entry.width, image.width, origin_x);
  const float source_h = clamp_extent(entry.height, image.height, origin_y);
  if (source_w == 0 || source_h == 0) return;
  // The destination follows the clamped source, so a trimmed picture is not stretched: a width of
  // 100 trimmed to 40 at scale 2 covers 80. Negative scales pass the test below, which rejects
  // just 0.
  const float dest_w = entry.scale_x * source_w;
  const float dest_h = entry.scale_y * source_h;
  if (dest_w == 0 || dest_h == 0) return;

  ScreenPosition at = object_screen_position(graph, context.offsets, key, entry);
  // Landscape pictures are pinned to the display's corner but keep the depth worked out for the
  // layer.
  if (name.starts_with(kLandscapeImagePrefix)) at.x = at.y = 0;
  const FloatRect dest{at.x, at.y, dest_w, dest_h};
  const std::optional<FloatRect> window_clip =
      entry.window_binding ? window_clip_rect(graph, *entry.window_binding) : std::nullopt;

  DrawItem item;
  item.source_name = name;
  item.object = draw.source.value_or(key);
  item.dest_rect = dest;
  item.source_rect = {origin_x, origin_y, source_w, source_h};
  item.opacity = opacity;
  item.rotation = entry.rotation;
  item.depth = at.depth;
  item.blend_mode = blend.blend_mode;
  item.hit_handle = entry.hit_handle;
  item.ignore_source_alpha = render_source_object(graph, key, entry) ? 1 : 0;

  const auto mode5 = graph.mode5_records.find(key);
  // The rasterised source of a far or waved sprite is the unturned source at a smaller level: it is drawn
  // through the same corners as the bitmap itself.
  if (mode5 != graph.mode5_records.end()) {
    item.corners = mode5_item_corners(mode5->second.quad, at.x, at.y);
    // An item with corners always carries a clip here: it starts as the upright destination
    // rectangle and can only be narrowed by the entry's and the window's clips.
    FloatRect clip = dest;
    if (entry.clip) clip = intersect_float_rects(clip, *entry.clip);
    if (window_clip) clip = intersect_float_rects(clip, *window_clip);
    set_clip(item, clip);
    item.linear_filter = mode5->second.interpolation ? 1 : 0;
  } else {
    // Without a mode 5 record the item may stay unclipped, which happens when neither the entry
    // nor its window has a clip.
    std::optional<FloatRect> clip = entry.clip;
    if (window_clip) clip = entry.clip ? intersect_float_rects(*window_clip, *entry.clip) : *window_clip;
    set_clip(item, clip);
    item.linear_filter = 1;
  }

  item.order_key = context.positions.position(key, draw.source);
  if (key == kBackFSecondaryLayer && source_class == GraphObjectKind::BackF) {
    // The secondary layer ranks at its source object's position instead of its own, and the pin
    // names that same handle together with the picture.
    const ObjectHandle held = draw.source.value_or(key);
    item.order_key = context.positions.position(held);
    pins.push_back({held, std::string(name)});
  } else if (entry.window_binding && is_group_member(graph.groups, key)) {
    if (const WindowObject* window = window_record(graph, *entry.window_binding)) {
      const ObjectHandle window_object = *entry.window_binding;
      // A group member takes the depth of its window and a place after the window's background:
      // with the window at position 10 and an offset of 3 the key is 14. Negative offsets count as
      // 0, so the image cannot slip before the background.
      item.depth = window_depth(graph, window_object, *window);
      item.order_key = saturating_add_u64(position_after(context.positions.position(window_object)),
                                          static_cast<std::uint64_t>(std::max(entry.order_offset, 0)));
      // The low 16 bits of the window's order go above the 32-bit position, so order outranks
      // position. Order 2 with position 14 gives 0x20000000E.
      if (const auto order = object_order_key(graph, window_object))
        item.order_key = (item.order_key & 0xFFFFFFFFull) | (std::uint64_t{*order & 0xFFFFu} << 32);
    }
  }
  items.push_back(std::move(item));
}

}  // namespace

ObjectImageBlend object_image_blend(const GraphState& graph, ObjectHandle key, std::optional<ObjectHandle> source) {
  const DisplayObject* key_object = find_drawn_object(graph, key);
  const DisplayObject* source_object = find_drawn_object(graph, source);
  // The factor comes from the key object alone. The source's opacity is not folded in here,
  // because emit_object_image multiplies it in separately.
  const float f = key_object != nullptr ? effective_object_opacity(*key_object) : 1.0f;
  switch (background_class_of(source_object)) {
    case GraphObjectKind::BackB: return dual_background_blend(key, *source_object->background, f);
    case GraphObjectKind::BackF: return masked_background_blend(graph, key, *source_object->background, key_object, f);
    default: break;
  }
  // The blend word falls back to the source object when the layer handle has no object of its own;
  // the factor has no such fallback and stays 1.
  const DisplayObject* worded = key_object != nullptr ? key_object : source_object;
  return {worded != nullptr ? static_cast<std::uint32_t>(worded->blend_mode) : kPlainAlphaBlend, f};
}

// Divides the window's own share out of the opacity and multiplies the combined share in. With x
// and t both 128 and an opacity of 0.5, combined is 192, a share of 0.25; 0.25 * 0.5 / 0.5 gives
// 0.25.
float window_background_opacity(std::int32_t x, std::int32_t t, float opacity) {
  const std::int32_t own = std::clamp(x, 0, 256);
  const std::int32_t global = std::clamp(t, 0, 256);
  const float kept = 1.0f - static_cast<float>(own) / 256.0f;
  // An own amount of 256 leaves nothing to divide by, so the opacity is returned as it came.
  if (!(kept > 0.0f)) return opacity;
  // The shift rounds the visible share down: own 255 with global 1 leaves 255 >> 8 = 0, which
  // makes the background wholly transparent.
  const std::int32_t combined = 256 - (((256 - own) * (256 - global)) >> 8);
  return (1.0f - static_cast<float>(combined) / 256.0f) * opacity / kept;
}

void emit_window_backgrounds(const DrawPassContext& context, std::vector<DrawItem>& items) {
  const GraphState& graph = context.graph;
  for (const auto& [handle, window] : graph.windows) {
    // Records of bitmap numbers share the map; only window surfaces have a background to draw.
    if (window.is_window != 1 || window.shown != 1 || !window.bitmap_link) continue;
    if (!object_visibly_drawn(graph, handle)) continue;
    const std::optional<BitmapImageEntry> picture = bitmap_image_entry(graph, *window.bitmap_link);
    if (!picture) continue;
    const float offset_x = std::isnan(window.source_origin_x) ? 0.0f : std::max(window.source_origin_x, 0.0f);
    const float offset_y = std::isnan(window.source_origin_y) ? 0.0f : std::max(window.source_origin_y, 0.0f);
    // The view size replaces the window size on each axis separately, and only where it is above
    // 0.
    const float wanted_w = window.view_width > 0 ? window.view_width : window.width;
    const float wanted_h = window.view_height > 0 ? window.view_height : window.height;
    // Trimmed to what the picture holds past the offset: 800 wide with an offset of 100 and a
    // wanted 900 gives 700. The destination uses the same size, so backgrounds are drawn unscaled.
    const float width = wanted_w > 0 ? std::max(std::min(wanted_w, picture->width - offset_x), 0.0f) : 0.0f;
    const float height = wanted_h > 0 ? std::max(std::min(wanted_h, picture->height - offset_y), 0.0f) : 0.0f;
    if (!(width > 0) || !(height > 0)) continue;

    const DisplayObject* object = find_drawn_object(graph, handle);
    float opacity = object_render_opacity(graph, handle);
    if (is_window_handle(handle)) {
      // The global switch and the global transparency act on window handles only; other window
      // records are drawn with their plain render opacity.
      if (graph.screen.windows_shown == 0) continue;
      std::int32_t amount = 0;
      // A mask alpha of 256 or more counts as wholly transparent, in which case
      // window_background_opacity leaves the opacity alone. Without an object the amount is 0 and
      // just the global transparency acts.
      if (object != nullptr) amount = object->mask_alpha >= 256 ? 256 : effective_transparency(*object);
      opacity = window_background_opacity(amount, graph.screen.window_transparency, opacity);
    }
    const auto [x, y] = window_anchor_chain(graph.windows, handle);

    DrawItem item;
    item.source_name = picture->key;
    item.object = handle;
    item.order_key = context.positions.position(handle);
    set_clip(item, window_clip_rect(graph, handle));
    item.dest_rect = {x, y, width, height};
    // The offsets count from the entry's own x and y within the named picture, so both have to be
    // added.
    item.source_rect = {picture->x + offset_x, picture->y + offset_y, width, height};
    item.opacity = opacity;
    item.depth = window_depth(graph, handle, window);
    item.blend_mode = object != nullptr ? static_cast<std::uint32_t>(object->blend_mode) : kPlainAlphaBlend;
    item.hit_handle = 0;
    item.ignore_source_alpha = bitmap_format_code(graph, *window.bitmap_link) == 1 ? 1 : 0;
    item.linear_filter = 1;
    items.push_back(std::move(item));
  }
}

void emit_message_caret(const DrawPassContext& context, std::vector<DrawItem>& items) {
  const GraphState& graph = context.graph;
  const NativeMessageSettings& message = graph.native_message;
  if (message.current_caret.tag != 1) return;
  const ObjectHandle handle = message.caret_window;
  const WindowObject* window = window_record(graph, handle);
  if (window == nullptr || !object_visibly_drawn(graph, handle)) return;
  const std::optional<BitmapImageEntry> picture = bitmap_image_entry(graph, message.current_caret.bitmap);
  if (!picture) return;
  const auto [x, y] = window_anchor_chain(graph.windows, handle);

  DrawItem item;
  item.source_name = picture->key;
  item.object = handle;
  // Ranks the caret one past its window's background, the same key a group member with offset 0
  // starts from.
  item.order_key = position_after(context.positions.position(handle));
  set_clip(item, window_clip_rect(graph, handle));
  // The caret position is relative to the window's anchor, and the picture is drawn at full size;
  // the window's clip is what cuts it at the edges.
  item.dest_rect = {x + message.caret_position_x, y + message.caret_position_y, picture->width, picture->height};
  item.source_rect = {picture->x, picture->y, picture->width, picture->height};
  item.opacity = object_render_opacity(graph, handle);
  item.depth = window_depth(graph, handle, *window);
  item.blend_mode = kPlainAlphaBlend;
  item.ignore_source_alpha = bitmap_format_code(graph, message.current_caret.bitmap) == 1 ? 1 : 0;
  item.linear_filter = 1;
  items.push_back(std::move(item));
}

void emit_object_images(const DrawPassContext& context, RuntimeState& runtime, InputService& visibility,
                        MessageService& messages, std::vector<DrawItem>& items, std::vector<DrawPin>& pins) {
  const GraphState& graph = context.graph;
  // Several cached images can share one inactive source. The first adds the fill, and the others
  // are skipped without drawing their own pictures.
  std::set<ObjectHandle> filled;
  for (const auto& [key, entry] : graph.image_cache) {
    // This call and the skin lookup below get the mutable runtime while the loop holds references
    // into the image cache, so neither may remove entries from that map.
    if (!visibility.draw_item_visible(runtime, key, entry)) continue;
    const ObjectImageDraw draw{key, entry, entry.owner};
    if (inactive_background(graph, draw.source)) {
      if (filled.insert(*draw.source).second) emit_inactive_fill(context, draw, items);
      continue;
    }
    // Kept in a local because the name handed on is a view into it. The skin is looked up by hit
    // handle, and it changes the picture only: size, scale and opacity still come from the cache
    // entry.
    const std::optional<std::string> skin = messages.message_control_skin(runtime, entry.hit_handle);
    emit_object_image(context, draw, skin ? std::string_view(*skin) : std::string_view(entry.image_key), items, pins);
  }
}

}  // namespace quillmere::app
