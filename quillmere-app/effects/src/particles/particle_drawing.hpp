#pragma once
// Particle drawing: a screen's particles projected through its camera, sorted far to near and drawn into
// one canvas per drawing layer, each canvas published as the image "runtime:particle:{handle}:{layer}"
// and shown by a runtime layer keyed by the layer's bitmap number; and the 32 pre-scaled copies of a
// pattern bank's frames that the drawing picks from by distance, so that drawing never resamples.
// Engine thread only.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "quillmere-app/state/src/particle_records.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"

namespace quillmere::app {

// The largest pattern frame side: 32 scaled copies of every frame are kept, so a larger frame is refused.
inline constexpr std::uint32_t kMaxPatternFrameSide = 2048;

// The bank of `frames` (1..32 pictures, each at most 2048 x 2048) with the format code (1 opaque, 2 with
// alpha), the animation step pair and the scaled copies: scale k shows each frame at (32 - k) / 32, none
// where that size is 0 (bilinear at scales 0 and 16, area coverage at 1..15, whole-pixel boxes from 17).
// The error says which frame is too large, or that there are too many or none.
[[nodiscard]] std::expected<PatternBank, std::string> build_particle_pattern_scales(
    std::vector<image::RgbaImage> frames, std::int32_t format, std::uint32_t step, std::uint32_t step_spread);

// The bytes a bank of `frames` frames of width x height holds: the frames and all their scaled copies
// (each side at most kMaxPatternFrameSide, so the product stays far inside 64 bits).
[[nodiscard]] std::uint64_t pattern_bank_bytes(std::uint32_t width, std::uint32_t height, std::size_t frames);

// The image name of a screen's layer: the handle as a signed decimal.
[[nodiscard]] std::string particle_layer_image_name(std::int32_t handle, std::size_t layer);

// A particle's transparency when drawn, 0 opaque .. 256 invisible: 0 for snow; a firefly fades in over its
// first `fade_in` ticks and out over its last `fade_out`.
[[nodiscard]] std::int32_t particle_transparency(const Particle& particle);

// Draws and publishes the screen of `handle` (nothing when the store has no such screen): its place and
// priority from its display object, its layers' images, runtime layers and attachment numbers; layers
// past the depth table are dropped.
void update_particle_screen(RuntimeState& runtime, ParticleSystem& system, std::int32_t handle);

}  // namespace quillmere::app
