#include "quillmere-app/graph/src/draw/title_items.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <set>
#include <string>

#include "quillmere-app/graph/src/model/bitmap_registry.hpp"
#include "quillmere-app/graph/src/model/visibility.hpp"

namespace quillmere::app {

namespace {

constexpr float kTitleVisibleOpacity = 0.001f;
constexpr std::int32_t kDefaultTitleDepth = 3;
constexpr std::int32_t kTitleControlDepth = 4;
constexpr std::uint32_t kTitleControlBlend = 1;
// The control's area of the full-screen title picture, inside its hit rectangle.
constexpr float kInsetLeft = 8, kInsetTop = 6, kInsetWidth = 16, kInsetHeight = 10;

// A game menu drawn by the game itself: a processor's window with group members, a background picture,
// visibly drawn.
bool game_menu_up(const GraphState& graph) {
  // A quick way out: the test below needs a window found in this same map.
  if (graph.windows.empty()) return false;
  for (const auto& [id, processor] : graph.icon_inputs) {
    const ObjectHandle window = processor.window;
    if (group_member_counter_sum(graph, window) == 0) continue;
    if (graph.windows.contains(window) && graph.bitmap_slots.contains(window) && object_visibly_drawn(graph, window))
      return true;
  }
  return false;
}

// title_depth leaves these names out, so that the fallback's own pictures do not raise the depth
// it computes.
bool fixed_title_picture(std::string_view name) {
  return name == kTitleBaseImage || name == kTitleSecondImage || name == kTitleTopImage || name == kTitleControlImage;
}

// One above the highest window priority among the title pictures shown in windows (the game's own
// title parts), else 3.
std::int32_t title_depth(const GraphState& graph) {
  std::optional<std::int32_t> highest;
  for (const auto& [handle, entry] : graph.image_cache) {
    if (!entry.window_binding || entry.image_key.size() < kTitleImagePrefix.size() ||
        !entry.image_key.starts_with(kTitleImagePrefix) || fixed_title_picture(entry.image_key))
      continue;
    // An entry bound to a window that no longer exists has no say in the depth.
    if (const auto window = graph.windows.find(*entry.window_binding); window != graph.windows.end())
      highest = std::max(highest.value_or(window->second.priority), window->second.priority);
  }
  // A highest priority of 5 gives 6, which puts the top picture just above the game's own parts.
  return highest ? *highest + 1 : kDefaultTitleDepth;
}

// The left and top edges count as inside, the right and bottom ones do not, so controls that touch
// do not both claim a point: x 100 and width 50 accept 100 up to but not including 150.
bool control_holds(const TitleControl& control, FramePoint point) {
  return control.x <= point.x && point.x < control.x + control.width && control.y <= point.y &&
         point.y < control.y + control.height;
}

// The controls of the title itself are the ones its screen shows.
bool control_shown(const TitleControl& control) { return control.title == 1; }

void emit_title_pictures(const RuntimeState& runtime, std::vector<DrawItem>& items) {
  const GraphState& graph = runtime.graph;
  // Holds views of the cached keys, which relies on the image cache staying unchanged while this
  // function runs.
  std::set<std::string_view> visible;
  for (const auto& [handle, entry] : graph.image_cache)
    if (entry.visible == 1 && entry.opacity > kTitleVisibleOpacity) visible.insert(entry.image_key);
  const std::int32_t depth = title_depth(graph);
  const std::array<std::pair<std::string_view, std::int32_t>, 3> pictures = {
      {{kTitleBaseImage, 0}, {kTitleSecondImage, 1}, {kTitleTopImage, depth}}};
  for (const auto& [name, picture_depth] : pictures) {
    // The game already shows this picture, and a second copy would be drawn over or under it.
    if (visible.contains(name)) continue;
    const auto image = graph.images.images.find(name);
    if (image == graph.images.images.end()) continue;
    const FloatRect whole{0, 0, static_cast<float>(image->second.width), static_cast<float>(image->second.height)};
    DrawItem item;
    item.source_name = std::string(name);
    // A negative depth is raised to 0 for the key, since the unsigned cast would make it huge; the
    // item's depth keeps its sign.
    item.order_key = static_cast<std::uint64_t>(std::max(picture_depth, 0));
    item.dest_rect = item.source_rect = whole;
    item.depth = picture_depth;
    item.blend_mode = kPlainAlphaBlend;
    item.linear_filter = 1;
    items.push_back(std::move(item));
  }
}

// Works in two passes: the first finds the hovered control, the second builds the items. A control
// that is not enabled cannot be hovered but is still drawn.
void emit_title_controls(const RuntimeState& runtime, std::vector<DrawItem>& items) {
  const GraphState& graph = runtime.graph;
  const InputState& input = runtime.input;
  std::optional<std::int32_t> hovered;
  const std::optional<FramePoint> pointer = input.pointer_position;
  if ((input.title_pointer_flags & kTitlePointerInside) != 0 && pointer) {
    for (const auto& [key, control] : input.title_controls)
      if (control_shown(control) && control.enabled == 1 && control_holds(control, *pointer)) {
        hovered = control.id;
        // Where controls overlap, the first one in map order takes the hover.
        break;
      }
  }
  for (const auto& [key, control] : input.title_controls) {
    if (!control_shown(control)) continue;
    // An empty hovered value equals no id, so without a pointer inside, the controls all get their
    // normal look.
    const bool is_hovered = hovered == control.id;
    const std::int32_t bitmap = is_hovered && control.hover_bitmap >= 0 ? control.hover_bitmap : control.normal_bitmap;
    std::optional<BitmapImageEntry> entry = bitmap_image_entry(graph, bitmap);
    // Covers a hover bitmap that is set but has no registered picture.
    if (!entry) entry = bitmap_image_entry(graph, control.normal_bitmap);
    DrawItem item;
    if (entry && entry->width > 0 && entry->height > 0) {
      item.source_name = entry->key;
      // The item takes the picture's own size, not the control's.
      item.dest_rect = {control.x, control.y, entry->width, entry->height};
      item.source_rect = {entry->x, entry->y, entry->width, entry->height};
    } else {
      const float width = std::max(control.width - kInsetWidth, 0.0f);
      const float height = std::max(control.height - kInsetHeight, 0.0f);
      if (!(width > 0) || !(height > 0)) continue;
      const std::string_view hover_image =
          input.title_alternate_hover != 0 ? kTitleAlternateHoverImage : kTitleHoverImage;
      item.source_name = std::string(is_hovered ? hover_image : kTitleControlImage);
      // Source and destination are the same rectangle, because the full-screen picture shares the
      // frame's coordinates. A control at (100, 200) of 116 by 40 copies the 100 by 30 area at
      // (108, 206).
      item.dest_rect = item.source_rect = {control.x + kInsetLeft, control.y + kInsetTop, width, height};
    }
    item.object = control.owner;
    item.order_key = draw_list_position(graph, control.id, control.owner);
    item.depth = kTitleControlDepth;
    item.blend_mode = kTitleControlBlend;
    item.hit_handle = control.id;
    item.linear_filter = 1;
    items.push_back(std::move(item));
  }
}

}  // namespace

void emit_title_fallback_items(const RuntimeState& runtime, std::vector<DrawItem>& items) {
  const InputState& input = runtime.input;
  if (!runtime.switches.legacy_title_render_fallback || input.title_ui_active == 0 || input.title_departed != 0 ||
      input.title_images_seen == 0)
    return;
  if (game_menu_up(runtime.graph)) return;
  emit_title_pictures(runtime, items);
  // While the preload flag is set, the pictures appear without their controls.
  if (input.title_program_preload == 0) emit_title_controls(runtime, items);
}

}  // namespace quillmere::app
