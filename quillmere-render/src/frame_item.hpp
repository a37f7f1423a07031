#pragma once
// The frame item: the one record through which a frame's content reaches the renderer. A frame is a
// list of them in build order (a clear colour, textured quads and text runs); `set_frame_items`
// (offscreen_renderer.hpp) stores the list and decides whether the target must be drawn again.
// Coordinates are logical frame units (origin top left, y downwards); colours are 0..1.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quillmere::render {

// x, y, width, height.
struct Rect {
  float x = 0.0f;
  float y = 0.0f;
  float width = 0.0f;
  float height = 0.0f;
  friend bool operator==(const Rect&, const Rect&) = default;
};

struct Point {
  float x = 0.0f;
  float y = 0.0f;
  friend bool operator==(const Point&, const Point&) = default;
};

// Top-left, bottom-left, bottom-right, top-right.
using Corners = std::array<Point, 4>;

struct ClearColor {
  std::array<float, 4> color{};  // r, g, b, a
  friend bool operator==(const ClearColor&, const ClearColor&) = default;
};

struct Quad {
  std::uint64_t texture_id = 0;    // single or tiled texture
  std::optional<Corners> corners;  // when present, replaces dest and rotation
  std::optional<Rect> clip;        // drawing is limited to it, and always to the logical frame
  Rect dest;
  Rect source;                     // normalised to the texture: 0..1 covers it
  float opacity = 1.0f;            // multiplies the source alpha
  std::int32_t blend = 0;          // the object's BlendMode word
  float rotation = 0.0f;           // degrees, about the centre of dest
  std::int32_t order = 0;          // draw-order key, ascending, stable
  std::uint8_t ignore_source_alpha = 0;  // bit 0: the texture's alpha reads as 1
  std::uint8_t filter = 0;               // 1 linear, 0 nearest
  friend bool operator==(const Quad&, const Quad&) = default;
};

struct TextRunSpan {
  std::optional<std::array<std::uint8_t, 3>> color;  // r, g, b; alpha stays the run's
  std::uint64_t start = 0;  // character index (Unicode scalar values, "\n" counted)
  std::uint64_t end = 0;    // one past the span
  std::uint8_t bold = 0;    // bit 0
  std::uint8_t italic = 0;  // bit 0
  friend bool operator==(const TextRunSpan&, const TextRunSpan&) = default;
};

struct TextOutline {
  std::uint32_t radius_x = 0;  // pixels
  std::uint32_t radius_y = 0;  // pixels
  std::uint32_t strength = 0;  // 0..256, 256 full strength
  std::array<std::uint8_t, 3> color{};
  friend bool operator==(const TextOutline&, const TextOutline&) = default;
};

struct TextRun {
  std::string text;  // UTF-8, "\n" separates lines
  std::vector<TextRunSpan> spans;
  std::optional<float> line_height;  // absent: the font's own
  std::optional<float> box_width;    // aligns right-to-left text
  std::array<float, 4> color{};      // alpha already holds every opacity that applies
  std::optional<TextOutline> outline;
  std::optional<Rect> clip;
  float x = 0.0f;  // top-left position of the run
  float y = 0.0f;
  float size = 0.0f;  // font size, logical pixels
  std::int32_t order = 0;
  friend bool operator==(const TextRun&, const TextRun&) = default;
};

// Equality compares every field; floats by value, so 0.0 equals -0.0 and an item holding a NaN equals
// nothing (not even itself), and the contents of an absent option are never looked at.
using FrameItem = std::variant<ClearColor, Quad, TextRun>;

// A deep copy (strings and span lists copied).
[[nodiscard]] inline FrameItem clone_frame_item(const FrameItem& item) { return item; }

}  // namespace quillmere::render
