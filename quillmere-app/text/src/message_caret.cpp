/*
 * Decides which caret frame is shown and where it stands, and writes both into the runtime's
 * native message settings. A tick captures the latest message, then holds the current frame until
 * its delay has passed or moves on to the next. The text is measured only when the frame changes,
 * so the position stays put in between. A removed caret or another window starts again at the
 * first frame.
 */
#include "quillmere-app/text/src/message_caret.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string_view>

#include "quillmere-app/graph/src/model/bitmap_registry.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"
#include "quillmere-app/text/src/message_display.hpp"
#include "quillmere-app/text/src/text_style.hpp"
#include "quillmere-render/src/shaping/text_shaping.hpp"

namespace quillmere::app {
namespace {

constexpr CaretFrame kNoCaret{};

// Where the message's text ends, relative to the window's origin.
struct MessageTextEnd {
  float origin_x = 0;    // where the lines start
  float line_top = 0;    // the top of the last line
  float line_pitch = 1;  // from one line top to the next
  float font_size = 1;
  // A view into the record's source text, valid only while that text is unchanged; empty when the
  // text ends in a line feed.
  std::string_view last_line;
};

MessageTextEnd message_text_end(RuntimeState& runtime, GraphService& graph, const BitmapText& record) {
  const TextBoxMetrics metrics = text_box_metrics(runtime, graph, record);
  const std::string_view text = record.source_text;
  const std::size_t last_break = text.rfind('\n');
  MessageTextEnd end;
  end.origin_x = record.x;
  end.line_pitch = metrics.line_height;
  end.font_size = std::max(record.font_size, 1.0f);
  end.last_line = last_break == std::string_view::npos ? text : text.substr(last_break + 1);
  const auto breaks = static_cast<float>(std::ranges::count(text, '\n'));
  // The last line lies one pitch down for each line feed: "a\nb\nc" has two, so with a pitch of 30
  // it starts 60 below the first line.
  end.line_top = record.y + metrics.ruby_room + breaks * end.line_pitch;
  return end;
}

// The width of a right-to-left line as it is drawn: shaped (joining forms, ligatures), marks taking no room.
float shaped_line_width(std::string_view line, float size, CharAdvanceFn advance) {
  const render::ShapedLine shaped = render::shape_text_clusters(line, 0, true);
  float width = 0;
  for (const render::ShapedChar& c : shaped.chars)
    if (!c.combining) width += advance(static_cast<char32_t>(c.code_point), size);
  return width;
}

// The widest caret frame's picture, pixels.
float widest_caret_frame(const GraphState& graph) {
  // The widest frame counts rather than the current one, so frames of different widths cannot make
  // the caret jump between lines. Frames without a known size are skipped; with none left the
  // width is 0.
  std::uint32_t widest = 0;
  for (const std::int32_t bitmap : graph.caret.frames)
    if (bitmap != -1)
      if (const std::optional<BitmapSize> size = bitmap_size(graph, bitmap)) widest = std::max(widest, size->width);
  return static_cast<float>(widest);
}

struct CaretPlace {
  float x = 0;
  float y = 0;
};

CaretPlace place_caret(RuntimeState& runtime, GraphService& graph, CharAdvanceFn advance, const BitmapText& record,
                       std::int32_t window) {
  const NativeMessageSettings& settings = runtime.graph.native_message;
  const auto offset_x = static_cast<float>(settings.caret_x);
  const auto offset_y = static_cast<float>(settings.caret_y);
  if (settings.caret_mode == 1) return {offset_x, offset_y};

  const MessageTextEnd end = message_text_end(runtime, graph, record);
  const float caret_width = widest_caret_frame(runtime.graph);
  const std::optional<TextWindowGeometry> geometry = graph.text_window(runtime, window);
  // The text region's right edge; none when the window is gone.
  const std::optional<float> limit =
      geometry ? std::optional(static_cast<float>(std::int64_t{geometry->valid_region[2]} + 1)) : std::nullopt;
  const float next_line_top = end.line_top + end.line_pitch;

  if (render::text_is_rtl(record.source_text)) {
    const float width = shaped_line_width(end.last_line, end.font_size, advance);
    // A line without a region is only as wide as its text.
    float right = limit.value_or(end.origin_x + width);
    const float span = right - end.origin_x;
    if (span > 8.0f * end.font_size) right -= std::min(1.5f * end.font_size, 0.08f * span);
    right = std::max(right, end.origin_x);
    const float text_start = std::max(right - std::min(1.1f * width, right - end.origin_x), end.origin_x);
    const float gap = caret_width + std::max(std::fabs(offset_x), kMinRtlCaretGap);
    const float x = text_start - gap;
    // There is no room left of the text, so the caret goes to the right end of the next line,
    // though never left of the origin.
    if (x < end.origin_x) return {std::max(right - gap, end.origin_x), next_line_top + offset_y};
    return {x, end.line_top + offset_y};
  }

  const float text_end = end.origin_x + measure_line_width(end.last_line, end.font_size, advance);
  // The caret's width counts here but its offset does not: text ending at 630 with a caret 16 wide
  // reaches 646, past a limit of 640, and wraps.
  if (limit && text_end + caret_width > *limit) return {end.origin_x + offset_x, next_line_top + offset_y};
  return {text_end + offset_x, end.line_top + offset_y};
}

}  // namespace

std::uint32_t tick_native_message_caret(RuntimeState& runtime, GraphService& graph, CharAdvanceFn advance,
                                        std::uint32_t now_ms) {
  capture_latest_message(runtime);
  NativeMessageSettings& caret = runtime.graph.native_message;
  const std::vector<std::int32_t>& frames = runtime.graph.caret.frames;
  const auto record = runtime.messages.text_records.find(kDefaultMessageKey);
  if (frames.empty() || record == runtime.messages.text_records.end() || !record->second.target) {
    caret.current_caret = kNoCaret;
    return now_ms;
  }
  const std::int32_t window = *record->second.target;

  std::size_t index = 0;
  // Only a caret already shown in this window waits out its delay; otherwise frame 0 appears at
  // once.
  if (caret.current_caret.tag != kNoCaret.tag && caret.caret_window == window) {
    // The clock is the waiting thread's and only moves on; the difference is taken modulo 2^32 so that a
    // clock that wrapped still counts forward.
    const std::uint32_t elapsed = now_ms - static_cast<std::uint32_t>(caret.caret_frame_changed_ms);
    // A delay of zero or less holds nothing, so the frame changes on each tick. Across a wrap, a
    // change at 4294967290 and a tick at 5 give 11 ms.
    if (elapsed < static_cast<std::uint32_t>(std::max(caret.caret_frame_delay, 0))) return elapsed;
    // The modulo also brings a stored index back into range if the frame list has become shorter.
    index = (caret.caret_frame_index + 1) % frames.size();
  }

  const CaretPlace place = place_caret(runtime, graph, advance, record->second, window);
  const std::int32_t bitmap = frames[index];
  caret.current_caret = bitmap == -1 ? CaretFrame{0, -1} : CaretFrame{1, bitmap};
  caret.caret_frame_index = index;
  caret.caret_window = window;
  caret.caret_frame_changed_ms = now_ms;
  caret.caret_position_x = place.x;
  caret.caret_position_y = place.y;
  return now_ms;
}

}  // namespace quillmere::app
