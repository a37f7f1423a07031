#pragma once
// The renderer's one shader and its five blend pipelines, the vertex layout they read and the two
// samplers. All made once per renderer, so drawing never creates pipeline state.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "platform/gpu/gpu_device.hpp"

namespace quillmere::render {

// The vertex the shader reads: 24 bytes, clip-space position (x right, y up), texture coordinate
// (origin top left), opacity, and the ignore-source-alpha value (> 0.5: the texture's alpha reads as 1).
struct Vertex {
  float x = 0.0f;
  float y = 0.0f;
  float u = 0.0f;
  float v = 0.0f;
  float opacity = 0.0f;
  float ignore_source_alpha = 0.0f;
};
static_assert(sizeof(Vertex) == 24);

inline constexpr std::array<platform::gpu::VertexAttribute, 4> kVertexAttributes = {{
    {0, 0, 2},   // position
    {1, 8, 2},   // texcoord
    {2, 16, 1},  // opacity
    {3, 20, 1},  // ignore_source_alpha
}};
inline constexpr platform::gpu::VertexLayout kVertexLayout{24, kVertexAttributes};

// Pipeline indexes, in creation order.
enum PipelineIndex : std::uint8_t {
  kAlphaPipeline = 0,
  kReplacePipeline = 1,
  kAdditivePipeline = 2,
  kSubtractivePipeline = 3,
  kConstantInterpolationPipeline = 4,
};
inline constexpr std::size_t kPipelineCount = 5;

// The pipelines' blend states, by index: straight (non-premultiplied) colour throughout.
[[nodiscard]] std::optional<platform::gpu::BlendState> pipeline_blend_state(std::uint8_t index);

struct PipelineSet {
  platform::gpu::Program shader;  // "quillmere-2d-shader"
  std::string texture_layout_label = "quillmere-texture-layout";
  std::string pipeline_layout_label = "quillmere-2d-pipeline-layout";
  std::array<platform::gpu::RenderPipeline, kPipelineCount> pipelines;
  platform::gpu::VertexArray vertex_layout;
  platform::gpu::Sampler linear_sampler;   // "quillmere-linear-sampler"
  platform::gpu::Sampler nearest_sampler;  // "quillmere-nearest-sampler"
};

[[nodiscard]] std::expected<std::shared_ptr<PipelineSet>, std::string> create_pipeline_set(
    platform::gpu::GpuDevice& device);

}  // namespace quillmere::render
