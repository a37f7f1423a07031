#pragma once
// Projected sources: the prepared picture a mode-5 or mode-6 sprite is projected from. It is a reduced
// copy of the sprite's bitmap that suits the projection scale (a chain of up to four halvings is kept per
// sprite and source bitmap, `RuntimeState::sprite_effects.source_chains`), cross-faded with the secondary
// bitmap by the transition value, made opaque for an opaque bitmap and, when the sprite's numbered
// parameter 0x60 asks for it, with every row shifted along a sine wave. A script that redraws part of a
// source bitmap brings the cached copies up to date for that rectangle (Graph90 0x53). Engine thread only.

#include <array>
#include <cstdint>
#include <optional>

#include "quillmere-app/graph/src/model/graph_state.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"

namespace quillmere::app {

inline constexpr std::size_t kMaxSourceLevels = 4;
// The largest waved picture, pixels.
inline constexpr std::uint64_t kMaxWavedPixels = 0x1000000;

// ceil(w / 2) x ceil(h / 2): each pixel the mean (rounded down) of the two to four source pixels it covers.
[[nodiscard]] image::RgbaImage halve_image(const image::RgbaImage& image);

// The picture widened by `amplitude` (16.16 fraction of its width, the added width even) with row i moved
// sideways by half the amplitude times sin((phase + i) 2 pi / period) about the centre, sixteenth-pixel
// mixed. None for a period of 0, an empty result or one above kMaxWavedPixels.
[[nodiscard]] std::optional<image::RgbaImage> wave_rows(const image::RgbaImage& image, std::int32_t period,
                                                        std::uint32_t phase, std::uint32_t amplitude);

// How many halvings a projection scale (16.16) asks for: 0 above one half, then one more for each
// halving of the scale, 4 at or below 1/16 and for 0.
[[nodiscard]] std::uint32_t projected_source_level(std::uint32_t scale);

// The prepared source of the sprite: the primary with the secondary (-1: none) mixed in at the
// transition (0..256), reduced for the scale, waved by parameter 0x60. `mode5` allows the not-needed
// answer when the bitmaps can be drawn as they are. Unsupported for a stale chain (a source bitmap made
// anew since), a format other than 1 or 2, a missing picture or slot, sources of different sizes or
// formats, a refused mix or wave.
[[nodiscard]] ProjectedSource render_projected_source(RuntimeState& runtime, GraphNeighbours& neighbours,
                                                      ObjectHandle sprite, std::int32_t primary,
                                                      std::int32_t secondary, std::int32_t transition,
                                                      std::uint32_t scale, bool mode5);

// Re-halves the sprite's cached levels from their bitmaps' current pictures inside the rectangle (x, y,
// width, height, source pixels); chains whose bitmap was made anew or has no picture stay as they are.
void projected_source_call(RuntimeState& runtime, GraphNeighbours& neighbours, ObjectHandle sprite,
                           std::array<std::int32_t, 4> rectangle);

}  // namespace quillmere::app
