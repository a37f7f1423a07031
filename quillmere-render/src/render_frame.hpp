#pragma once
// Drawing a frame: the stored frame items, sorted by their order keys, become one quad batch each in
// one vertex buffer, drawn in one render pass into the off-screen target, which is then read back into
// the target's CPU frame for the host. An unchanged frame (clean target) costs a fault check only.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "quillmere-render/src/frame_item.hpp"
#include "quillmere-render/src/offscreen_target.hpp"
#include "quillmere-render/src/textures.hpp"

namespace quillmere::render {

struct OffscreenRenderer;

struct FrameBatch {
  std::uint64_t texture_id = 0;  // the single texture whose bind group is used
  std::uint32_t first_vertex = 0;
  std::uint32_t end_vertex = 0;  // first_vertex + 6
  std::uint32_t has_scissor = 0;
  std::uint32_t scissor_x = 0, scissor_y = 0, scissor_width = 0, scissor_height = 0;  // target pixels
  float blend_constant = 0.0f;  // the quad's opacity; used by the constant-interpolation pipeline
  std::uint8_t pipeline = 0;    // 0 alpha, 1 replace, 2 additive, 3 subtractive, 4 constant interpolation
  std::uint8_t filter = 0;      // 1 linear, 0 nearest
};

// The pipeline a quad's BlendMode word selects, and the opacity its vertices carry.
struct PipelineChoice {
  std::uint8_t pipeline = 0;
  float vertex_opacity = 1.0f;
  friend bool operator==(const PipelineChoice&, const PipelineChoice&) = default;
};
[[nodiscard]] PipelineChoice choose_pipeline(std::int32_t blend, float opacity, std::uint8_t ignore_source_alpha,
                                             bool texture_all_opaque);

// A quad over a tiled texture as one quad per covered tile, in tile order (none when the source has
// no width or height); a negative source extent mirrors across the tiles.
[[nodiscard]] std::vector<Quad> split_tiled_quad(const Quad& quad, const TiledTexture& tiled);

struct Scissor {
  std::uint32_t x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const Scissor&, const Scissor&) = default;
};
// The scissor of a clip (or of the whole logical frame), rounded outward to target pixels; none when
// nothing of it lies inside both the logical frame and the target.
[[nodiscard]] std::optional<Scissor> clip_scissor(const std::optional<Rect>& clip, float logical_width,
                                                  float logical_height, const LogicalFit& fit,
                                                  std::uint32_t target_width, std::uint32_t target_height);

// Draws and reads back when the target is dirty. Engine thread only; blocks until the GPU is done.
[[nodiscard]] std::expected<void, std::string> render_frame(OffscreenRenderer& renderer);

}  // namespace quillmere::render
