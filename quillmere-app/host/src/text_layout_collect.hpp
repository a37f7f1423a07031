#pragma once
// The text-layout collector: turns the text records visible after a command into a TextLayout, one
// block per record with its text rebuilt in reading order and one box per visible character in canvas
// pixels. It lays the characters out itself from the record's position, its window, the text font's
// metrics and the shaper, all read through `TextLayoutSource`. Engine thread only; stateless.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillmere-app/host/src/text_layout.hpp"
#include "quillmere-app/state/src/translation_state.hpp"

namespace quillmere::app {

// One text record of the runtime (a bitmap's text), as the collector reads it.
struct LayoutTextRecord {
  std::int32_t bitmap = 0;
  std::string_view text;  // UTF-8; valid until the collection ends
  bool bound_to_window = false;  // window binding 1
  std::int32_t window = 0;
  float opacity = 1;
  float x = 0;
  float y = 0;
  float font_size = 0;
  std::int32_t depth = 0;
  bool standalone = false;
  bool message_text = false;
};

// A rectangle in canvas pixels.
struct LayoutRect {
  float x = 0;
  float y = 0;
  float width = 0;
  float height = 0;
};

// What the collector reads of a message window that exists.
struct LayoutWindow {
  float origin_x = 0;  // summed along the anchor chain
  float origin_y = 0;
  float opacity = 1;   // the window's render opacity
  std::optional<LayoutRect> clip;  // visible region intersected up the anchor chain
  std::int32_t text_left = 0;      // text column range
  std::int32_t text_right = 0;
  float width = 0;
  // Left and top text margins, when the window's text setting makes them apply.
  std::optional<std::pair<std::int32_t, std::int32_t>> text_margins;
};

// The record's layout box: its top offset (0 outside message windows) and line pitch.
struct LayoutBoxMetrics {
  float top = 0;
  float line_pitch = 1;
};

// The text font, in font units.
struct LayoutFontMetrics {
  float ascent = 0;
  float descent = 0;  // negative below the baseline
  float line_gap = 0;
};

// One shaped entry, in visual order: its index among the whole text's characters, the character and
// whether it takes no advance (marks that combine with their base).
struct ShapedCluster {
  std::uint64_t source_index = 0;
  char32_t character = 0;
  bool zero_advance = false;
};

// The runtime as the collector sees it: message windows and text records, graph windows, the text font
// and the shaper. Engine thread only.
class TextLayoutSource {
public:
  virtual ~TextLayoutSource() = default;
  // The logical frame size (unclamped).
  [[nodiscard]] virtual std::pair<std::int32_t, std::int32_t> logical_frame_size() = 0;
  // Every text record in ascending bitmap number, each with whether its text layer is visible.
  virtual void visit_text_records(const std::function<void(const LayoutTextRecord&, bool visible)>& visit) = 0;
  // The window with this handle, when it exists.
  [[nodiscard]] virtual std::optional<LayoutWindow> window(std::int32_t handle) = 0;
  [[nodiscard]] virtual LayoutBoxMetrics text_box_metrics(const LayoutTextRecord& record) = 0;
  [[nodiscard]] virtual float default_wrap_width() = 0;
  [[nodiscard]] virtual LayoutFontMetrics font_metrics() = 0;
  // The horizontal advance, in font units, of the font's glyph for `character`.
  [[nodiscard]] virtual float advance(char32_t character) = 0;
  // True when the text holds a right-to-left letter and its first strong character is right-to-left.
  [[nodiscard]] virtual bool text_is_rtl(std::u32string_view text) = 0;
  // Shapes one line whose first character has index `first_index` in the whole text; fills `out` in
  // visual order and returns whether the line runs right to left.
  virtual bool shape_text_clusters(std::u32string_view line, std::uint64_t first_index, bool rtl,
                                   std::vector<ShapedCluster>& out) = 0;
  // The game's character substitution (possibly empty).
  [[nodiscard]] virtual const CharSubstitution& character_substitution() = 0;
};

// The visible text as a layout; a record that cannot be laid out gives no block.
[[nodiscard]] TextLayout collect_text_layout(TextLayoutSource& source);

}  // namespace quillmere::app
