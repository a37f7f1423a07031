/*
 * Draws a window or graph object, with the images and text records that belong to it, onto a new
 * canvas and makes that canvas a bitmap's picture. `render_window_to_bitmap` gathers the members,
 * `capture_frame` settles the screen origin and size, and then backing, items and text are drawn
 * in that order, so text lies on top. Positions are worked out on the screen and become canvas
 * positions by subtracting the frame's origin. `install_capture` comes last because it replaces
 * records that the drawing steps read; a missing frame or canvas returns false before it.
 */
#include "quillmere-app/text/src/window_capture.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "quillmere-app/graph/src/draw/draw_items.hpp"
#include "quillmere-app/graph/src/model/bitmap_registry.hpp"
#include "quillmere-app/graph/src/model/visibility.hpp"
#include "quillmere-app/graph/src/model/windows.hpp"
#include "quillmere-app/raster/src/pixels/bitmap_blend.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"
#include "quillmere-app/text/src/bitmap_text.hpp"
#include "quillmere-app/text/src/text_style.hpp"
#include "quillmere-app/text/src/window_draw_items.hpp"
#include "quillmere-app/text/src/window_text_bake.hpp"

namespace quillmere::app {

namespace {

// A text record's box as the capture estimates it without a window: 0.6 of the size per character of
// its longest line, 1.35 of the size per line, each at least the size.
struct CaptureBox {
  // The empty box is inside out, so the first `add` sets all four sides. If nothing usable is
  // added the minimums stay infinite, which `capture_frame` takes as nothing to capture.
  float min_x = std::numeric_limits<float>::infinity();
  float min_y = std::numeric_limits<float>::infinity();
  float max_x = -std::numeric_limits<float>::infinity();
  float max_y = -std::numeric_limits<float>::infinity();

  // NaN operands leave a side as it was.
  void add(float x, float y, float width, float height) {
    min_x = std::fmin(min_x, x);
    min_y = std::fmin(min_y, y);
    max_x = std::fmax(max_x, x + width);
    max_y = std::fmax(max_y, y + height);
  }
};

// Lines (a final line feed starts none, a carriage return before a line feed is not counted) and the
// characters of the longest line.
std::pair<std::size_t, std::size_t> capture_text_extent(std::string_view text) {
  std::size_t lines = 0, widest = 0;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The second test keeps a carriage return that ends the text without a line feed in the count.
    // "ab\r\ncd\n" gives 2 lines with a widest of 2.
    if (line.ends_with('\r') && end != std::string_view::npos) line.remove_suffix(1);
    std::size_t characters = 0;
    // UTF-8 continuation bytes have the form 10xxxxxx; skipping them counts a two-byte letter
    // once.
    for (const char c : line) characters += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
    widest = std::max(widest, characters);
    ++lines;
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
  }
  // Empty text still counts as one line, with a width of 0.
  return {std::max<std::size_t>(lines, 1), widest};
}

// The screen position of a text record's window, when its target has a window record.
std::pair<float, float> capture_target_origin(const GraphState& graph, const BitmapText& record) {
  // Without a window record the text's own position is taken as its screen position.
  if (!record.target || !graph.windows.contains(*record.target)) return {0.0f, 0.0f};
  return window_anchor_chain(graph.windows, *record.target);
}

// A canvas side in pixels: rounded up, negative as 0, saturating, then at least 1.
std::uint32_t capture_side(float side) {
  // The limit 4294967295 is exact in a double but not in a float. 10.2 gives 11; NaN fails both
  // tests below and ends as 1.
  const double up = std::ceil(static_cast<double>(side));
  std::uint32_t pixels = 0;
  if (up >= 4294967295.0) pixels = std::numeric_limits<std::uint32_t>::max();
  else if (up > 0) pixels = static_cast<std::uint32_t>(up);
  return std::max<std::uint32_t>(pixels, 1);
}

// The larger of a window side and its view side (NaN taking the view side), at least 1.
float capture_window_side(float side, float view) {
  // `std::max` would return a NaN first argument, hence the separate test. If the view is NaN too,
  // the comparison below fails and gives 1.
  const float larger = std::isnan(side) ? view : std::max(side, view);
  return larger >= 1.0f ? larger : 1.0f;
}

// A screen point lies on the canvas at its position less the origin.
struct CaptureFrame {
  float origin_x = 0, origin_y = 0;
  std::uint32_t width = 1, height = 1;
};

// Where the canvas lies on the screen and its size; none for a handle without a record that nothing
// belongs to.
std::optional<CaptureFrame> capture_frame(RuntimeState& runtime, EffectsService& effects, const WindowObject* window,
                                          std::int32_t handle, std::span<const WindowImageEntry> images,
                                          std::span<const BitmapText* const> texts) {
  const GraphState& graph = runtime.graph;
  CaptureFrame frame;
  float width = 1, height = 1;
  if (window != nullptr) {
    std::tie(frame.origin_x, frame.origin_y) = window_anchor_chain(graph.windows, handle);
    width = capture_window_side(window->width, window->view_width);
    height = capture_window_side(window->height, window->view_height);
  } else {
    // Without a window record there is no size to read, so the frame is the box around all
    // members.
    const FramePoint playback = effects.playback_display_offset(runtime);
    const DisplayOffsets offsets{graph.global_display_offset, {playback.x, playback.y}};
    CaptureBox box;
    for (const auto& [key, entry] : images) {
      const ScreenPosition at = object_screen_position(graph, offsets, key, *entry);
      // A negative scale still covers a positive extent: width 100 at scale -0.5 takes 50.
      box.add(at.x, at.y, std::fabs(entry->width * entry->scale_x), std::fabs(entry->height * entry->scale_y));
    }
    for (const BitmapText* record : texts) {
      const auto [ox, oy] = capture_target_origin(graph, *record);
      const auto [lines, widest] = capture_text_extent(record->source_text);
      const float size = record->font_size;
      // Five characters at size 20 are estimated at 60 wide and two lines at 54 high; a single
      // character's 12 is raised to 20.
      box.add(record->x + ox, record->y + oy, std::fmax(static_cast<float>(widest) * size * 0.6f, size),
              std::fmax(static_cast<float>(lines) * size * 1.35f, size));
    }
    // The minimums are infinite when there are no members or each position on an axis is NaN.
    if (!std::isfinite(box.min_x) || !std::isfinite(box.min_y)) return std::nullopt;
    frame.origin_x = box.min_x;
    frame.origin_y = box.min_y;
    width = std::fmax(std::ceil(box.max_x - box.min_x), 1.0f);
    height = std::fmax(std::ceil(box.max_y - box.min_y), 1.0f);
  }
  frame.width = capture_side(width);
  frame.height = capture_side(height);
  return frame;
}

// The window's backing picture at the canvas's top-left corner, cut to the window's view.
void draw_capture_backing(RuntimeState& runtime, RasterService& raster, image::RgbaImage& canvas,
                          const WindowObject& window, std::int32_t handle) {
  // A window without a link, a bitmap entry or a stored picture has no backing, and the capture
  // goes on without it.
  if (!window.bitmap_link) return;
  const GraphState& graph = runtime.graph;
  const std::optional<BitmapImageEntry> entry = bitmap_image_entry(graph, *window.bitmap_link);
  if (!entry) return;
  const auto picture = graph.images.images.find(entry->key);
  if (picture == graph.images.images.end()) return;
  const float sx = std::fmax(window.source_origin_x, 0.0f);
  const float sy = std::fmax(window.source_origin_y, 0.0f);
  // The smaller of what is left of the bitmap and the view: width 800 from origin 300 leaves 500,
  // so a view of 640 is cut to 500. An origin past the bitmap's end gives 0.
  const auto cut = [](float room, float view) {
    const float side = std::isnan(room) ? view : std::fmin(room, view);
    return side > 0 ? side : 0.0f;
  };
  const float width = cut(entry->width - sx, window.view_width);
  const float height = cut(entry->height - sy, window.view_height);
  // The blend mode comes from the display object with the window's handle; without one, plain
  // alpha is used.
  const auto object = graph.display_objects.find(handle);
  const std::uint32_t blend =
      object != graph.display_objects.end() ? static_cast<std::uint32_t>(object->second.blend_mode) : kPlainAlphaBlend;
  // The entry may start inside a larger picture, so its own x and y are added to the source
  // origin. The target starts at 0, 0 because the frame's origin is the window's position.
  raster.transform_blit_kernel(canvas, picture->second, blend, BlitClip{}, false, FloatRect{0, 0, width, height},
                               FloatRect{entry->x + sx, entry->y + sy, width, height}, window.opacity);
}

// The walk is given the frame's origin. Its items are all collected first, since the drawing order
// is known only after the sort; an item whose picture is not stored is skipped.
void draw_capture_items(RuntimeState& runtime, const WindowCaptureServices& services, image::RgbaImage& canvas,
                        std::span<const WindowImageEntry> images, const CaptureFrame& frame) {
  WindowDrawItems walk(runtime, services.effects, services.messages, images, frame.origin_x, frame.origin_y);
  std::vector<DrawItem> items;
  while (std::optional<DrawItem> item = next_window_draw_item(walk)) items.push_back(std::move(*item));
  sort_draw_items(items, {}, runtime.switches.legacy_reverse_equal_depth);
  const ImageStore& store = runtime.graph.images;
  for (const DrawItem& item : items) {
    const auto picture = store.images.find(item.source_name);
    if (picture == store.images.end()) continue;
    services.raster.draw_bitmap_transformed(canvas, picture->second, item);
  }
}

void draw_capture_text(RuntimeState& runtime, const WindowCaptureServices& services, image::RgbaImage& canvas,
                       std::span<const BitmapText* const> texts, const CaptureFrame& frame) {
  const GraphState& graph = runtime.graph;
  for (const BitmapText* record : texts) {
    // Records skipped here were still measured by `capture_frame`, so hidden text can enlarge the
    // canvas of a handle without a window record.
    if (record->shown == 0 || !object_drawn(graph, record->parent) || record->source_text.empty()) continue;
    // The canvas position and the window's style runs go into a copy, so the stored record keeps
    // its own.
    BitmapText copy = *record;
    copy.style_runs = apply_window_font_settings(runtime.messages.windows, *record);
    const auto [ox, oy] = capture_target_origin(graph, *record);
    copy.x = record->x + ox - frame.origin_x;
    copy.y = record->y + oy - frame.origin_y;
    // The window's clip rectangle is moved by the same origin as the text.
    ClipRect clip;
    if (record->target)
      if (const std::optional<FloatRect> rect = window_clip_rect(graph, *record->target))
        clip = {true, rect->x - frame.origin_x, rect->y - frame.origin_y, rect->width, rect->height};
    // Measured from the stored record and not the copy, because the wrap width compares x with the
    // window's region. With right edge 399, x 20 gives 380; a copy moved to x 320 would give 80.
    const TextBoxMetrics metrics = text_box_metrics(runtime, services.graph, *record);
    services.raster.draw_text_block_cpu(canvas, kFormatRgba, copy, metrics,
                                        window_text_shadow(runtime, *record), clip);
  }
}

// The canvas becomes the bitmap's picture: its own slot and size, no text of its own, no effect maps,
// and a fresh bitmap record of the canvas's size.
void install_capture(RuntimeState& runtime, const WindowCaptureServices& services, std::int32_t bitmap,
                     image::RgbaImage canvas) {
  GraphState& graph = runtime.graph;
  // Read before the canvas is moved into the image store.
  const std::uint32_t width = canvas.width;
  const std::uint32_t height = canvas.height;
  std::string key = window_capture_key(bitmap);
  put_named_image(graph.images, key, std::move(canvas));
  // The key is moved only here, after the image store has used it.
  graph.bitmap_slots.insert_or_assign(bitmap, BitmapSlot{std::move(key), next_slot_revision()});
  graph.bitmap_aliases.erase(bitmap);  // it has a slot of its own now
  graph.bitmap_sizes.insert_or_assign(bitmap, BitmapSize{width, height});
  drop_bitmap_text(runtime, services.graph, bitmap);
  ++graph.bitmap_content_generation;
  services.effects.forget_bitmap(runtime, bitmap);
  // If the bitmap and the captured window share a handle, this overwrites the record the capture
  // was read from, so drawing must be over by now.
  graph.windows.insert_or_assign(bitmap, new_window_record(bitmap, width, height, false));
  // Comes after the slot, size and record are set, so the refresh finds the new state.
  services.graph.refresh_bitmap_node(runtime, bitmap);
}

}  // namespace

// The key depends on the bitmap number alone, so each capture into bitmap 12 uses
// "runtime:bitmap:12:object-capture".
std::string window_capture_key(std::int32_t bitmap) { return fmt::format("runtime:bitmap:{}:object-capture", bitmap); }

bool render_window_to_bitmap(RuntimeState& runtime, const WindowCaptureServices& services, std::int32_t window,
                             std::int32_t bitmap) {
  const GraphState& graph = runtime.graph;
  // Copied out as a value, because `install_capture` later replaces the stored size.
  std::optional<BitmapSize> recorded;
  if (const auto size = graph.bitmap_sizes.find(bitmap); size != graph.bitmap_sizes.end()) recorded = size->second;
  const auto record = graph.windows.find(window);
  const WindowObject* own = record != graph.windows.end() ? &record->second : nullptr;

  std::vector<WindowImageEntry> images;
  // An image belongs if it is the handle itself or is owned by it; a window binding counts only
  // when the window has a record. The lists point into the runtime's maps, so those entries must
  // stay in place until drawing ends.
  for (const auto& [key, entry] : graph.image_cache)
    if (key == window || entry.owner == window || (own != nullptr && entry.window_binding == window))
      images.emplace_back(key, &entry);
  std::vector<const BitmapText*> texts;
  // A text's target likewise counts only for a window with a record; its parent counts in both
  // cases.
  for (const auto& [key, text] : runtime.messages.text_records)
    if (text.parent == window || (own != nullptr && text.target == window)) texts.push_back(&text);

  std::optional<CaptureFrame> frame = capture_frame(runtime, services.effects, own, window, images, texts);
  if (!frame) return false;
  // A size already recorded for the bitmap wins, without scaling: a 300x200 frame on a 256x256
  // bitmap loses its right 44 columns and leaves 56 rows below. The origin stays, and a recorded
  // side of 0 keeps the frame's size.
  if (recorded && recorded->width != 0 && recorded->height != 0) {
    frame->width = recorded->width;
    frame->height = recorded->height;
  }
  std::optional<image::RgbaImage> canvas = services.raster.new_rgba_raster(frame->width, frame->height);
  if (!canvas) return false;

  if (own != nullptr) draw_capture_backing(runtime, services.raster, *canvas, *own, window);
  draw_capture_items(runtime, services, *canvas, images, *frame);
  draw_capture_text(runtime, services, *canvas, texts, *frame);
  // The text records are only read above: dropping the bitmap's own record below may remove one of them.
  install_capture(runtime, services, bitmap, std::move(*canvas));
  if (runtime.graph_calls.debug_ring_enabled)
    push_debug_log_line(runtime.graph_calls, fmt::format("graph object #{} rendered into bitmap #{} {}x{}", window,
                                                         bitmap, frame->width, frame->height));
  return true;
}

}  // namespace quillmere::app
