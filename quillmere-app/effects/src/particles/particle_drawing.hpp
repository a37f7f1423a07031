#pragma once
// Particle drawing: a screen's particles projected through its camera, sorted far to near and drawn into
// one canvas per drawing layer, each canvas published as the image "runtime:particle:{handle}:{layer}"
// and shown by a runtime layer keyed by the layer's bitmap number; and the 32 scaled copies of a pattern
// bank's frames that the drawing picks from by distance. A copy is made the first time a particle of
// its scale is drawn, and kept: a definition costs no more than copying its frames, and the making is
// spread over redraws so that a call's redraw, or a frame's drawing of every screen, reads about
// kPatternScaleReadsPerRedraw source pixels for it at most. The frame's drawing is bounded by its work as
// well: a redraw it cannot afford waits, and one larger than a frame is spread over frames.
// Engine thread only.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "quillmere-app/state/src/particle_records.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"

namespace quillmere::app {

// The largest pattern frame side: 32 scaled copies of every frame are kept, so a larger frame is refused.
inline constexpr std::uint32_t kMaxPatternFrameSide = 2048;

// What making scaled copies may read in one redraw a call asks for, or in one frame's drawing over every
// screen, in source pixels: about 20 ms of work on a desktop core.
// While a particle's own copy is not made, it is drawn from the nearest scale of its frame that is.
inline constexpr std::uint64_t kPatternScaleReadsPerRedraw = std::uint64_t{1} << 21;

// The bank of `frames` (1..32 pictures, each at most 2048 x 2048) with the format code (1 opaque, 2 with
// alpha), the animation step pair and room for the scaled copies, none made yet: scale k shows each
// frame at (32 - k) / 32, none where that size is 0 (bilinear at scales 0 and 16, area coverage at
// 1..15, whole-pixel boxes from 17). The error says which frame is too large, or that there are too
// many or none.
[[nodiscard]] std::expected<PatternBank, std::string> build_particle_pattern_scales(
    std::vector<image::RgbaImage> frames, std::int32_t format, std::uint32_t step, std::uint32_t step_spread);

// The bytes a new bank of `frames` frames of width x height holds: the copies of its frames (each side at
// most kMaxPatternFrameSide, so the product stays far inside 64 bits). Each scaled copy asks the budget
// for its own bytes when it is made.
[[nodiscard]] std::uint64_t pattern_bank_bytes(std::uint32_t width, std::uint32_t height, std::size_t frames);

// Makes every scaled copy of the bank not made yet, whatever it costs (a copy the budget refuses stays
// unmade).
void make_every_pattern_scale(PatternBank& bank, const image::ImageBudget& budget);

// Whether every scaled copy of every frame of the bank is made.
[[nodiscard]] bool every_pattern_scale_made(const PatternBank& bank);

// The image name of a screen's layer: the handle as a signed decimal.
[[nodiscard]] std::string particle_layer_image_name(std::int32_t handle, std::size_t layer);

// A particle's transparency when drawn, 0 opaque .. 256 invisible: 0 for snow; a firefly fades in over its
// first `fade_in` ticks and out over its last `fade_out`.
[[nodiscard]] std::int32_t particle_transparency(const Particle& particle);

// What one frame's particle drawing may do over every screen, in work bytes at the pass's rates (clears,
// blended pattern pixels, scaled copies made): at most about 25 ms on a desktop core. An ordinary screen's
// redraw takes a small share of it.
inline constexpr std::uint64_t kMaxFrameParticleDrawWork = std::uint64_t{1} << 25;
// The most a redraw a call asks for may take at once (an upper bound of its work, as above): four frames'
// drawing, about 100 ms at most.
inline constexpr std::uint64_t kMaxCallParticleRedrawWork = 4 * kMaxFrameParticleDrawWork;

// Draws and publishes the screen of `handle` whole (nothing when the store has no such screen): its place
// and priority from its display object, its layers' images, runtime layers and attachment numbers; layers
// past the depth table are dropped. The work is charged to the calling pass, and a redraw the frames had
// still to finish is dropped. A redraw that may take more than kMaxCallParticleRedrawWork is only begun,
// and the frames draw it as one too large for a frame (draw_due_particle_screens).
void update_particle_screen(RuntimeState& runtime, ParticleSystem& system, std::int32_t handle);

// The frame's drawing: the screens of `due` (their automatic redraws fell due) are marked due, then the
// redraws in progress go on and the due screens are drawn, the longest waiting first, within
// kMaxFrameParticleDrawWork and kPatternScaleReadsPerRedraw (both for the whole frame). A redraw that does
// not fit what the frame has left waits for a later frame and the screen shows what it showed (one
// warning per store); one larger than a whole frame is drawn over several frames into canvases of its
// own, held against the image budget, and published once finished.
void draw_due_particle_screens(RuntimeState& runtime, ParticleSystem& system, std::span<const std::int32_t> due);

}  // namespace quillmere::app
