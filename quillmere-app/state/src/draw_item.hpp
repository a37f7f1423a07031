#pragma once
// One entry of the draw list: a textured rectangle (or quadrilateral) naming the image-store picture it
// shows, with its placement, clip, opacity and blending. The frame build makes them; the GPU frame, the
// CPU scene capture and the window and effect captures draw them. Screen units are the logical frame's
// pixels.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "quillmere-app/state/src/graph_records.hpp"

namespace quillmere::app {

struct DrawPoint {
  float x = 0, y = 0;
  friend bool operator==(const DrawPoint&, const DrawPoint&) = default;
};

struct DrawItem {
  std::string source_name;            // image-store key of the picture drawn
  std::optional<ObjectHandle> object;  // none for rain drops and other pictures of no object
  // Low 32 bits the object's draw-list position, high 32 bits its order-key bits (the finishing pass).
  std::uint64_t order_key = 0;
  // Top-left, bottom-left, bottom-right, top-right; when present they give the placement.
  std::optional<std::array<DrawPoint, 4>> corners;
  std::uint32_t clip_flags = 0;  // bit 0: `clip_rect` is valid
  FloatRect clip_rect;
  FloatRect dest_rect;
  FloatRect source_rect;  // pixels of the source picture
  float opacity = 1.0f;   // 0..1
  float rotation = 0;     // degrees about the centre of `dest_rect`
  std::int32_t depth = 0;  // larger is nearer the viewer
  std::uint32_t blend_mode = 128;
  std::int32_t hit_handle = 0;  // 0: never hit
  std::uint8_t ignore_source_alpha = 0;
  std::uint8_t linear_filter = 0;  // bilinear sampling where the picture is rotated or mapped onto corners
  friend bool operator==(const DrawItem&, const DrawItem&) = default;
};

inline constexpr std::uint32_t kPlainAlphaBlend = 128;
inline constexpr std::uint32_t kClipValid = 1;

// An optional clip rectangle in destination pixels, for the axis-aligned blit.
struct BlitClip {
  bool enabled = false;
  FloatRect rect;
  friend bool operator==(const BlitClip&, const BlitClip&) = default;
};

}  // namespace quillmere::app
