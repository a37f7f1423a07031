/*
 * Draws a window's text onto a transparent canvas and blends that canvas into a bitmap. The
 * records are gathered as copies, so applying the font settings leaves the stored messages
 * untouched. The canvas is made wider than the window, cropped back after drawing, and then
 * blended onto a copy of the bitmap's picture, which is stored as the last step. An early return
 * therefore leaves the bitmap unchanged.
 */
#include "quillmere-app/text/src/window_text_bake.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "quillmere-app/graph/src/model/bitmap_registry.hpp"
#include "quillmere-app/raster/src/pixels/bitmap_blend.hpp"
#include "quillmere-app/raster/src/session/raster_session.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"
#include "quillmere-app/text/src/text_style.hpp"

namespace quillmere::app {

BitmapText clone_text_render_state(const BitmapText& record, const MessageReveal& reveal) {
  BitmapText copy = record;
  // Text, rubies and style runs are swapped together, since the latter two belong to the reveal's
  // text. Place, size and target stay the record's.
  if (!reveal.text.empty()) {
    copy.source_text = reveal.text;
    copy.ruby_spans = reveal.ruby_spans;
    copy.style_runs = reveal.style_runs;
  }
  return copy;
}

BlockShadow window_text_shadow(const RuntimeState& runtime, const BitmapText& record) {
  if (record.target) {
    const auto window = runtime.messages.windows.find(*record.target);
    // A window whose outline was set decides alone: enabled gives its outline, and the other state
    // gives no shadow without falling back to the runtime's settings.
    if (window != runtime.messages.windows.end() && window->second.outline_state != kOutlineNeverSet) {
      if (window->second.outline_state == kOutlineEnabled) return window->second.outline;
      return std::monostate{};
    }
  }
  const TextShadowSettings& settings = runtime.messages.text_shadow;
  if (settings.enabled != 1) return TextShadowSettings{};
  // The concentration is held to 0 through 256, so 300 becomes 256.
  return TextShadowSettings{1, settings.x_percent, settings.y_percent, std::clamp(settings.concentration, 0, 256)};
}

namespace {

// A window side as a canvas side: at least 1, saturating (NaN counts as 1).
std::uint32_t window_bake_side(float side) {
  if (!(side >= 1)) return 1;
  // The float constant rounds to 2 to the power of 32, so a value that passes this test fits the
  // cast. A side of 640.7 becomes 640.
  if (side >= 4294967295.0f) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(side);
}

// Adds in 64 bits and saturates, so that an oversized width cannot wrap round to a small one.
std::uint32_t window_bake_add(std::uint64_t a, std::uint64_t b) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(a + b, std::numeric_limits<std::uint32_t>::max()));
}

// The records the window shows: its text list, its parked message and the current message shown there.
std::vector<BitmapText> window_bake_records(const MessageState& messages, std::int32_t window) {
  // The order here is the drawing order: the list first, then the parked message, then the current
  // one on top.
  std::vector<BitmapText> records;
  if (const auto list = messages.text_lists.find(window); list != messages.text_lists.end()) records = list->second;
  if (const auto parked = messages.parked_messages.find(window); parked != messages.parked_messages.end()) {
    // A parked entry whose text record is gone adds nothing.
    if (const auto record = messages.text_records.find(parked->second.text_key); record != messages.text_records.end())
      records.push_back(clone_text_render_state(record->second, parked->second.reveal));
  }
  if (const auto current = messages.text_records.find(kDefaultMessageKey);
      current != messages.text_records.end() && current->second.target == window && messages.reveal.running &&
      messages.reveal.target == kDefaultMessageKey)
    records.push_back(clone_text_render_state(current->second, messages.reveal));
  // Runs after the reveals are merged in, because a reveal can supply the text that its record
  // lacks.
  std::erase_if(records, [](const BitmapText& r) { return r.source_text.empty(); });
  return records;
}

// Keeps the left `width` columns of the picture, moving rows down the same buffer.
void window_bake_crop(image::RgbaImage& picture, std::uint32_t width) {
  if (width >= picture.width) return;
  const std::size_t row = std::size_t{width} * 4;
  const std::size_t stride = std::size_t{picture.width} * 4;
  // Row 0 is already in place. Going downwards, a row is written at or before the place it is read
  // from, so no unread row is lost; memmove allows for the overlap. Cropping 5 columns to 2 moves
  // row 1 from byte 20 to byte 8.
  for (std::size_t y = 1; y < picture.height; ++y)
    std::memmove(picture.pixels.data() + y * row, picture.pixels.data() + y * stride, row);
  picture.pixels.resize(row * picture.height);
  picture.width = width;
}

}  // namespace

std::int32_t render_bitmap_text(CpuTextContext& context, std::int32_t window, std::int32_t bitmap, std::int32_t x,
                                std::int32_t y, std::int32_t mode, std::int32_t opacity) {
  RuntimeState& runtime = context.runtime;
  std::vector<BitmapText> records = window_bake_records(runtime.messages, window);
  const auto object = runtime.graph.windows.find(window);
  if (object == runtime.graph.windows.end()) return 0;
  const std::uint32_t width = window_bake_side(object->second.width);
  const std::uint32_t height = window_bake_side(object->second.height);
  if (records.empty()) return 0;

  // Text may run past the window's right edge by up to twice the largest size and 36 pixels; the canvas
  // holds it so that the crop cuts it at the edge.
  float largest = 0;
  // Sizes below 12 count as 12, and fractions round up.
  for (const BitmapText& record : records) largest = std::max(largest, std::ceil(std::max(record.font_size, 12.0f)));
  const std::uint32_t margin = window_bake_side(largest);
  // A window 800 wide with a largest size of 20 gets a canvas of 800 + 40 + 36 = 876 columns.
  std::optional<image::RgbaImage> canvas =
      new_rgba_raster(window_bake_add(width, std::uint64_t{margin} * 2 + 36), height);
  if (!canvas) return 0;

  for (BitmapText& record : records) {
    // Comes before the measuring, which reads the record with these style runs in it.
    record.style_runs = apply_window_font_settings(runtime.messages.windows, record);
    const TextBoxMetrics metrics = text_box_metrics(runtime, context.graph, record);
    context.drawer.draw_text_block(*canvas, record, metrics, window_text_shadow(runtime, record));
  }
  // Must come before the blend, or text past the window's right edge would reach the bitmap.
  window_bake_crop(*canvas, width);

  // Without a picture to blend onto, the drawn canvas is dropped and the answer is 0.
  std::optional<image::RgbaImage> destination = context.graph.bitmap_image(runtime, bitmap);
  if (!destination) return 0;
  const auto format = static_cast<BitmapFormat>(bitmap_format_code(runtime.graph, bitmap));
  blit_bitmap_blended(*destination, format, *canvas, kFormatRgba, x, y, static_cast<BlitOp>(mode), opacity);
  (void)store_bitmap_image(runtime.graph, bitmap, std::move(*destination));
  // Counts the records with text, also those whose text fell outside the window.
  const auto drawn = static_cast<std::int32_t>(records.size());
  push_debug_log_line(runtime.graph_calls,
                      fmt::format("window #{} text to bitmap #{} x={} y={} nodes={}", window, bitmap, x, y, drawn));
  return drawn;
}

}  // namespace quillmere::app
