#pragma once
// Effectors: full-screen post effects placed in the draw order (0x91000000..0x91000007). A configuration
// call (Graph91 0x65..0x69) checks everything first, then sets the effector's kind and parameters, a fresh
// `EffectorState` (the watched map revisions, a ripple's weights, a blank screen-sized previous output, the
// rotate-and-scale values), its display settings and a blank "runtime:effector:{handle}" runtime layer that
// the composition pass fills. `update_effector` refreshes the ripple weights and the rotate-and-scale values
// from the effector's display object; `render_effector` is the rotate-and-scale kernel. Engine thread only,
// except `render_effector`, a pure function.

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "quillmere-app/graph/src/model/graph_state.hpp"
#include "quillmere-image/src/image_error.hpp"

namespace quillmere::app {

// Graph91 `number` (0x65..0x69) with its integer arguments in call order (handle first, priority last).
// A number outside 0x65..0x69, or fewer arguments than the call takes, is refused naming the call.
[[nodiscard]] std::expected<void, std::string> create_effector(RuntimeState& runtime, GraphNeighbours& neighbours,
                                                               std::uint16_t number,
                                                               std::span<const std::int32_t> arguments);

// Nothing without the effector's record, state and display object, or for a kind other than ripple (2)
// and rotate-and-scale (3). A ripple takes the weights of its wave slot at the phase of property 0x100
// (its extra) and the object's transparency as amplitude, keeping the old ones when the slot gives none;
// a rotate-and-scale effector moves from its configured values by the property deltas 0x80..0x82 at the
// fixed parameter's progress (eased by the curve of 0x8F for the angle) and scales the result by the
// transparency as strength: at 256 the configured values, at 0 no turn and unit scale.
void update_effector(RuntimeState& runtime, std::int32_t handle);

// The rotate-and-scale values of `update_effector`.
struct EffectorTransform {
  std::int32_t source_x = 0, source_y = 0;  // 16.16 canvas pixels
  std::int32_t angle = 0;                   // 16.16 degrees
  std::int32_t scale_x = 65536, scale_y = 65536;
};

// Which loop draws the rotate-and-scale picture. `Fast` splits each row into the span whose samples lie
// wholly inside the canvas, drawn without a test per pixel (eight pixels at a time with AVX2, else four
// on x86-64), and the edges; `FastFourWide` is that split with the four-pixel loop on any processor;
// `Plain` samples and tests pixel by pixel. All give the same bytes; `Plain` and `FastFourWide` stay so
// that tests can hold `Fast` to them on a machine that has AVX2.
enum class EffectorPath : std::uint8_t { Fast, FastFourWide, Plain };

// A width x height picture whose centre (centre_x, centre_y; 16.16) shows the canvas point (source x,
// source y) turned by the angle and scaled by the scales, stepped in 16.16 fixed point; `bilinear`
// samples at 1/16 pixel, else the texel. Canvas texels outside the canvas read transparent black; a zero
// scale leaves the picture transparent.
[[nodiscard]] image::RgbaImage render_effector(const image::RgbaImage& canvas, std::uint32_t width,
                                               std::uint32_t height, std::int32_t centre_x, std::int32_t centre_y,
                                               const EffectorTransform& values, bool bilinear,
                                               EffectorPath path = EffectorPath::Fast);

// The same picture a row at a time, for callers that use each row at once (the multi-layer background
// blends it into its canvas while it is still in cache): `effector_rows` sets the stepping up once, and
// `render_effector_row` writes all `width` pixels of row y to `to` (width x 4 bytes), equal to that row
// of `render_effector`. A zero scale is the caller's to skip: its picture is transparent.
struct EffectorRows {
  std::uint32_t u_row, v_row, du, dv, du_row, dv_row;  // 16.16 at pixel (0, 0), per column, per row
  bool bilinear;
  EffectorPath path;
};
[[nodiscard]] EffectorRows effector_rows(std::int32_t centre_x, std::int32_t centre_y, const EffectorTransform& values,
                                         bool bilinear, EffectorPath path = EffectorPath::Fast);
void render_effector_row(const image::RgbaImage& canvas, std::uint32_t width, std::uint32_t y, const EffectorRows& rows,
                         std::uint8_t* to);

}  // namespace quillmere::app
