#pragma once
// Sprite modes 5 and 6: a sprite in a three-dimensional frame. Its position is a signed 16.16 vector
// (x, y, z) and a projection distance turns depth into scale. A mode-5 sprite (Graph90_5C, 17
// arguments) is rotated in the screen plane about a source origin and scaled by perspective; the quad it
// is drawn in is computed here. A mode-6 sprite (Graph90_5D, 20 arguments) is projected through three
// Euler angles by the effects' sprite perspective. Both may mix a same-format secondary bitmap with the
// primary by a transition value. Also here: alpha on a transform sprite and the projected-size and quad
// queries. The fixed parameter (Graph90_35) is fixed_position.hpp's.
//
// Fixed-point products are 64-bit with the shifts given; a divisor of 0 is never divided by (the
// perspective scale of a zero depth or distance is 0x10000). Engine thread only.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <utility>

#include "quillmere-app/graph/src/model/graph_state.hpp"
#include "quillmere-app/state/src/draw_item.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"

namespace quillmere::app {

inline constexpr std::size_t kMode5ArgumentCount = 17;
inline constexpr std::size_t kMode6ArgumentCount = 20;

// The 16.16 scale of a depth z (16.16) at a projection distance (pixels): 0x10000 for z 0 or a distance
// not above 0; behind the screen (z > 0) d / (d + z / 65536); in front 1 + |z| / (65536 d). At most
// 0xFFFFFFFF.
[[nodiscard]] std::uint32_t perspective_scale(std::int32_t z, std::int32_t distance);

// The SetObjectProperty parameters a transform sprite is drawn with.
struct Mode5RenderParams {
  std::int32_t fixed_parameter = 0;                   // 16.16; 0..256.0 is the progress of the changes
  std::pair<std::int32_t, std::int32_t> origin_change{0, 0};    // 0x80
  std::pair<std::int32_t, std::int32_t> rotation_change{0, 0};  // 0x81: rotation, scale
  std::pair<std::int32_t, std::int32_t> scale_change{0, 0};     // 0x82: x, y
  std::int32_t rotation_curve = 0;                    // 0x8F: the easing curve of the rotation change
  std::int32_t scale_x = 0x10000, scale_y = 0x10000;  // 0x42, 16.16
  bool own_scale_y = false;                           // 0x42 gave a y of its own
  std::int32_t widening = 0;                          // 0x60: 16.16 fraction of the width added
};
[[nodiscard]] Mode5RenderParams mode5_render_params(const std::map<ObjectHandle, DisplayObject>& objects,
                                                    ObjectHandle handle);

// What a mode-5 sprite is projected with.
struct Mode5Projection {
  ObjectHandle handle = 0;
  std::int32_t x = 0, y = 0, z = 0;  // 16.16, with the object's two offset vectors
  std::int32_t primary = 0;
  std::int32_t origin_x = 0, origin_y = 0;  // source pixels
  std::int32_t rotation = 0;                // 16.16 degrees
  std::int32_t distance = 0;                // pixels
  bool project_position = false;
  bool interpolation = false;
  Mode5RenderParams render;
  Mode5Quad quad;
};

// v scaled by the perspective (64-bit, >> 16) when the position is projected at a depth; else v.
[[nodiscard]] std::int32_t project_value(const Mode5Projection& projection, std::int32_t v);
// Origin x, origin y, rotation, scale x, scale y (signed 16.16), the parameter changes applied in
// proportion to the fixed parameter.
[[nodiscard]] std::array<std::int32_t, 5> mode5_transform(const Mode5Projection& projection,
                                                          const Mode5RenderParams& render);
// The quad the sprite is drawn in, for the projection centre (used when the display object's projection
// flag is set and the centre lies on the screen), the source size and the screen size.
[[nodiscard]] Mode5Quad mode5_quad(const Mode5Projection& projection, IntPoint centre, bool projection_flag,
                                   const Mode5RenderParams& render, float source_width, float source_height,
                                   float screen_width, float screen_height);
// The quad's corners relative to the drawn top-left (x, y), in a draw item's order: top-left, bottom-left,
// bottom-right, top-right.
[[nodiscard]] std::array<DrawPoint, 4> mode5_item_corners(const Mode5Quad& quad, float x, float y);
// The projection of a sprite with stored Graph90_5C arguments at its current fixed-point position; none
// without them or without the primary's image.
[[nodiscard]] std::optional<Mode5Projection> mode5_projection(RuntimeState& runtime, ObjectHandle handle);

// Configures a mode-5 sprite from at least fourteen Graph90_5C arguments; false (the sprite's mode-5 record
// removed) for too few arguments, a primary without an image, a secondary of another format or size (both
// warned), a source the effects cannot draw, an oversized raster or a failed placement.
bool configure_sprite_mode5(RuntimeState& runtime, GraphNeighbours& neighbours, std::span<const std::int32_t> arguments);

// The projected size of a transform sprite: mode 6 from its perspective's properties, others from the
// mode-5 projection's quad (saturating, NaN as 0); none when there is none.
[[nodiscard]] std::optional<std::pair<std::int32_t, std::int32_t>> sprite_projected_size(RuntimeState& runtime,
                                                                                        GraphNeighbours& neighbours,
                                                                                        ObjectHandle handle);
// The five transform values of a transform sprite, signed 16.16: origin x, origin y, rotation, scale x,
// scale y (mode 6: anchor x, anchor y, bank and the scale of its perspective); none without a projection.
[[nodiscard]] std::optional<std::array<std::int32_t, 5>> sprite_transform_quad(RuntimeState& runtime,
                                                                              GraphNeighbours& neighbours,
                                                                              ObjectHandle handle);

// Alpha on a mode-5 or mode-6 sprite, by its selector (its secondary parameter while it shows a
// secondary bitmap, else -1): 1 and 2 take the value as the transition and rebuild the sprite. True when
// the value was consumed (selector 1, or one outside -1..3): the caller then sets no transparency.
bool set_transform_sprite_alpha(RuntimeState& runtime, GraphNeighbours& neighbours, ObjectHandle handle,
                                std::int32_t value);

// The common tail of Graph90_5C and 5D: display settings (no position), the 16.16 position, the order key.
void apply_transform_sprite_settings(RuntimeState& runtime, GraphNeighbours& neighbours, ObjectHandle handle,
                                     std::int32_t x, std::int32_t y, std::int32_t z, std::int32_t effect_mode,
                                     std::int32_t effect_level, std::int32_t priority);

}  // namespace quillmere::app
