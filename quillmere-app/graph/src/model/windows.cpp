/*
 * Creates the graph layer's windows, works out the part of a window that shows, gives it a backing
 * picture and checks calls that draw a bitmap into it. It works on the window map in the graph
 * state, where a record may hang on another through its anchor. Creation for a script checks the
 * count and size first and then hands over to the record-making function. The background setter
 * stores its picture under the window's own handle in the bitmap registry. Refusals come back
 * before anything is stored.
 */
#include "quillmere-app/graph/src/model/windows.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "quillmere-app/graph/src/calls/bitmap_info.hpp"
#include "quillmere-app/graph/src/calls/graph_validators.hpp"
#include "quillmere-app/graph/src/model/bitmap_ops.hpp"
#include "quillmere-app/graph/src/model/bitmap_registry.hpp"
#include "quillmere-app/graph/src/model/display_object.hpp"
#include "quillmere-app/graph/src/model/object_table.hpp"
#include "quillmere-app/graph/src/model/order_keys.hpp"
#include "quillmere-app/graph/src/model/visibility.hpp"
#include "quillmere-app/graph/src/model/visited_handles.hpp"
#include "quillmere-app/state/src/saturating_cast.hpp"

namespace quillmere::app {

namespace {

// Clears the low four bits, which number the 16 slots, so it has to stay in step with
// `kWindowSlots`.
constexpr std::uint32_t kWindowFamilyMask = 0xFFFFFFF0u;
constexpr std::uint32_t kMaxWindowWidth = 1920;
constexpr std::uint32_t kMaxWindowHeight = 32768;

// A side of the visible extent: the view extent where positive, else the full size; never negative.
float window_extent_side(float view, float size) { return std::max(view > 0.0f ? view : size, 0.0f); }

// The position follows the whole anchor chain while the size comes from this record alone: a view
// width of 0 with a width of 640 gives 640.
FloatRect window_own_rect(const std::map<ObjectHandle, WindowObject>& windows, ObjectHandle key,
                          const WindowObject& record) {
  const auto [x, y] = window_anchor_chain(windows, key);
  return {x, y, window_extent_side(record.view_width, record.width),
          window_extent_side(record.view_height, record.height)};
}

// An edge of a placed bitmap, in 64 bits so that it cannot wrap.
std::int64_t window_edge_sum(std::int32_t a, std::uint32_t b) { return std::int64_t{a} + std::int64_t{b}; }

}  // namespace

// For {0, 0, 100, 100} and {80, 50, 100, 100} the edges are 80, 50, 100 and 100, which gives {80,
// 50, 20, 50}. Rectangles that don't meet still give the larger left and top, so test the sides
// for emptiness, not the position.
FloatRect intersect_float_rects(const FloatRect& a, const FloatRect& b) {
  const float left = std::max(a.x, b.x);
  const float top = std::max(a.y, b.y);
  const float right = std::min(a.x + a.width, b.x + b.width);
  const float bottom = std::min(a.y + a.height, b.y + b.height);
  return {left, top, std::max(right - left, 0.0f), std::max(bottom - top, 0.0f)};
}

// The compare is done unsigned because the family has its top bit set: 0xB000000F masks to
// 0xB0000000 and matches, 0xB0000010 does not.
bool is_window_handle(ObjectHandle handle) {
  return (static_cast<std::uint32_t>(handle) & kWindowFamilyMask) == static_cast<std::uint32_t>(kFirstWindowHandle);
}

const WindowObject* window_record(const GraphState& graph, std::int32_t key) {
  const auto it = graph.windows.find(key);
  return it == graph.windows.end() ? nullptr : &it->second;
}

// The pointer leads into the map node, so it survives inserts of other records but not the erasing
// of this one.
WindowObject* window_record(GraphState& graph, std::int32_t key) {
  const auto it = graph.windows.find(key);
  return it == graph.windows.end() ? nullptr : &it->second;
}

// Both tests are needed: the map also holds records under bitmap numbers, and a handle in the
// range may have no record.
std::expected<void, std::string> find_window_slot(const GraphState& graph, ObjectHandle handle) {
  if (is_window_handle(handle) && graph.windows.contains(handle)) return {};
  return std::unexpected(std::string(kInvalidWindowHandleMessage));
}

std::optional<ObjectHandle> create_window_object(RuntimeState& runtime, GraphNeighbours& neighbours,
                                                 std::uint32_t width, std::uint32_t height) {
  GraphState& graph = runtime.graph;
  for (std::int32_t slot = 0; slot < kWindowSlots; ++slot) {
    const auto handle = static_cast<ObjectHandle>(static_cast<std::uint32_t>(kFirstWindowHandle) +
                                                  static_cast<std::uint32_t>(slot));
    // Nothing is written before this test, so a handle the graph knows without a window record is
    // passed over and not overwritten.
    if (graph.windows.contains(handle) || is_known_handle(runtime, neighbours, handle)) continue;
    ensure_object_node(graph, handle, GraphObjectKind::Window);
    graph.enabled_flags.insert_or_assign(handle, 1);
    graph.draw_enabled_flags.insert_or_assign(handle, 1);
    assign_kind_order(graph, handle, GraphObjectKind::Window);
    // The two flags live in the flag maps and in the display object as well; both places have to
    // start out equal.
    DisplayObject& object = display_object_entry(graph, handle);
    object.enabled = 1;
    object.draw_enabled = 1;
    graph.windows.insert_or_assign(handle, new_window_record(handle, width, height, true));
    return handle;
  }
  return std::nullopt;
}

std::expected<ObjectHandle, std::string> create_window_for_script(RuntimeState& runtime, GraphNeighbours& neighbours,
                                                                  std::int32_t width, std::int32_t height) {
  GraphState& graph = runtime.graph;
  // Counts by handle and not by map size, since records of bitmap numbers share the map and take
  // no window slot.
  const auto windows = std::count_if(graph.windows.begin(), graph.windows.end(),
                                     [](const auto& entry) { return is_window_handle(entry.first); });
  if (windows >= kWindowSlots) return std::unexpected(std::string(kNoMoreWindowsMessage));
  // A negative side turns into a huge unsigned one and fails the upper limit below, while 0 stays
  // 0 after scaling and fails the lower one.
  std::uint32_t w = static_cast<std::uint32_t>(width);
  std::uint32_t h = static_cast<std::uint32_t>(height);
  // Small values are scaled by 32: 20 x 15 becomes 640 x 480, while 32 x 20 is taken as pixels.
  if (w < 32) w *= 32;
  if (h < 20) h *= 32;
  std::optional<ObjectHandle> handle;
  if (w >= 1 && w <= kMaxWindowWidth && h >= 1 && h <= kMaxWindowHeight)
    handle = create_window_object(runtime, neighbours, w, h);
  // Also reached with a good size when each free-looking handle is already known to the graph.
  if (!handle)
    return std::unexpected(fmt::format("無効なウィンドウ幅 [ {} , {} ] が指定されました", width, height));
  ++graph.object_set_changes;
  return *handle;
}

std::optional<FloatRect> window_clip_rect(const GraphState& graph, ObjectHandle handle) {
  if (!graph.windows.contains(handle)) return std::nullopt;
  std::optional<FloatRect> rect;
  VisitedHandles visited;
  for (ObjectHandle at = handle;;) {
    const auto it = graph.windows.find(at);
    // An anchor without a record ends the walk, and the rectangle gathered so far stands.
    if (it == graph.windows.end()) break;
    // Without this test, two records anchored to each other would keep the loop running for ever.
    if (!visited.insert(at)) return FloatRect{};
    const FloatRect own = window_own_rect(graph.windows, at, it->second);
    rect = rect ? intersect_float_rects(*rect, own) : own;
    if (it->second.anchor_kind == 0) break;
    at = it->second.anchor;
  }
  return rect;
}

std::string window_backing_key(ObjectHandle window) { return fmt::format("runtime:surface:{}:backing", window); }

bool set_window_background_bitmap(RuntimeState& runtime, GraphNeighbours& neighbours, ObjectHandle window,
                                  std::int32_t bitmap) {
  GraphState& graph = runtime.graph;
  std::optional<image::RgbaImage> picture = bitmap_image(runtime, neighbours, bitmap);
  WindowObject* record = window_record(graph, window);
  if (!picture || record == nullptr) return false;
  // The resized copy is made before the first store, so a failure here leaves the old backing and
  // its slot in place.
  std::optional<image::RgbaImage> backing =
      resize_image_canvas(*picture, record_side(record->width), record_side(record->height));
  if (!backing) return false;
  // The sides are read now because the image is moved away below and the log line still needs
  // them.
  const std::uint32_t width = backing->width;
  const std::uint32_t height = backing->height;
  std::string key = window_backing_key(window);
  put_named_image(graph.images, key, std::move(*backing));
  // The fresh revision lets whoever noted the old one see that the picture changed, though the key
  // stays the same. The key is moved here, after its last other use.
  graph.bitmap_slots.insert_or_assign(window, BitmapSlot{std::move(key), next_slot_revision()});
  record->bitmap_link = window;
  if (runtime.graph_calls.debug_ring_enabled)
    push_debug_log_line(runtime.graph_calls, fmt::format("surface #{} retained bitmap #{} as {}x{} backing", window,
                                                         bitmap, width, height));
  return true;
}

// The reasons are matched by their whole text, so the release check must give exactly these
// constants.
std::string window_release_error(std::string_view reason) {
  if (reason == kWindowUsedByProcessorReason) return std::string(kWindowUsedByProcessorMessage);
  if (reason == kWindowHasOwnerReason) return std::string(kWindowHasOwnerMessage);
  return std::string(kInvalidWindowHandleMessage);
}

std::expected<void, std::string> check_text_object_composite(const RuntimeState& runtime, ObjectHandle object,
                                                             std::int32_t bitmap, std::int32_t x, std::int32_t y,
                                                             std::int32_t effect_mode, std::int32_t level) {
  // The order of the checks decides which message a call with several bad arguments gets: bitmap
  // number, effect mode, level, then the object.
  if (auto check = validate_bitmap_number(bitmap); !check) return check;
  if (auto check = validate_effect_mode(effect_mode); !check) return check;
  if (auto check = validate_effect_level(level); !check) return check;
  const GraphState& graph = runtime.graph;
  if (!is_window_handle(object)) {
    if (graph.bitmap_slots.contains(object)) return {};
    return std::unexpected(std::string(kInvalidWindowHandleMessage));
  }
  const WindowObject* record = window_record(graph, object);
  if (record == nullptr) return std::unexpected(std::string(kInvalidWindowHandleMessage));
  const BitmapInfo info = query_bitmap_info(runtime, bitmap);
  if (!info.valid) return std::unexpected(fmt::format("指定されたビットマップ [ {} ] は存在しません", bitmap));
  if (info.format == 1 || info.format == 2) return {};
  // Another pixel format can only sit beside the window, never overlap it.
  const bool outside = window_edge_sum(y, info.height) < 1 || window_edge_sum(x, info.width) < 1 ||
                       y >= saturating_i32(record->height) || x >= saturating_i32(record->width);
  // For a window 640 wide and a bitmap 100 wide, x = -100 sums to 0 and is outside, x = -99 sums
  // to 1 and overlaps by one column, and x = 640 is outside again.
  if (outside) return {};
  return std::unexpected(
      fmt::format("指定されたビットマップ [ {} ] とスクリーンのピクセルモードが一致しません", bitmap));
}

}  // namespace quillmere::app
