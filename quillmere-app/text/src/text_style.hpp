#pragma once
// The layout style the message windows resolve for a text, with the fields the line breaker and the
// width estimates read, and the layout metrics of a text record. The message windows complete these
// records when they are built.

#include <cstdint>

namespace quillmere::app {

struct LineBreakStyle {
  enum class Kind : std::uint8_t {
    Standard,  // word-aware wrap with Japanese line-start rules
    Mvk100,    // character wrap; with `kinsoku` one closing character may hang past the edge
  };
  Kind kind = Kind::Standard;
  bool kinsoku = false;  // Mvk100 only
};

struct TextStyle {
  float x = 0;            // origin, pixels
  float y = 0;
  float wrap_width = 0;   // pixels
  float box_height = 0;   // pixels
  float font_size = 0;    // pixels
  float line_pitch = 0;   // pixels from one line's top to the next
  LineBreakStyle line_break;
};

// A text record's layout metrics, seven 32-bit values in this order.
struct TextBoxMetrics {
  std::uint32_t flag = 0;
  float wrap_width = 0;
  float ruby_room = 0;   // added to a line's top for the readings above it
  float line_pitch = 0;  // max(font size, line spacing, 1)
  float ruby_size = 0;   // pixels
  float first_offset = 0;
  float second_offset = 0;
};

}  // namespace quillmere::app
