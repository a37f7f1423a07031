/*
 * Builds the shader, the blend pipelines, the vertex layout and the samplers that drawing uses.
 * The fragment shader leaves colour unmultiplied, so weighting by alpha is the job of the blend
 * states, which pipeline_blend_state picks by index. create_pipeline_set compiles the shader first
 * and returns its error before making anything else. The pipelines in the finished set point back
 * into that same set.
 */
#include "quillmere-render/src/pipelines.hpp"

namespace quillmere::render {

namespace {

using platform::gpu::BlendComponent;
using platform::gpu::BlendFactor;
using platform::gpu::BlendOperation;
using platform::gpu::BlendState;
using platform::gpu::FilterMode;

// GL's framebuffer rows run bottom-up; the vertex stage draws upside down so that row 0 of the target
// is the top row, as the read-back buffer and the scissor rectangles count rows.
constexpr std::string_view kVertexShader = R"(#version 300 es
layout(location = 0) in vec2 position;
layout(location = 1) in vec2 texcoord;
layout(location = 2) in float opacity;
layout(location = 3) in float ignore_source_alpha;
out vec2 v_texcoord;
out float v_opacity;
out float v_ignore_source_alpha;
void main() {
  gl_Position = vec4(position.x, -position.y, 0.0, 1.0);
  v_texcoord = texcoord;
  v_opacity = opacity;
  v_ignore_source_alpha = ignore_source_alpha;
}
)";

// Straight colour: the colour channels are never multiplied by opacity or alpha.
constexpr std::string_view kFragmentShader = R"(#version 300 es
precision highp float;
uniform sampler2D tex;
in vec2 v_texcoord;
in float v_opacity;
in float v_ignore_source_alpha;
out vec4 out_color;
void main() {
  vec4 c = texture(tex, v_texcoord);
  float source_alpha = v_ignore_source_alpha > 0.5 ? 1.0 : c.a;
  out_color = vec4(c.r, c.g, c.b, source_alpha * v_opacity);
}
)";

// Indexed by PipelineIndex, so the order here must follow the enum.
constexpr std::array<const char*, kPipelineCount> kPipelineLabels = {
    "quillmere-2d-alpha-pipeline", "quillmere-2d-replace-pipeline", "quillmere-2d-additive-pipeline",
    "quillmere-2d-subtractive-pipeline", "quillmere-2d-constant-interpolation-pipeline"};

// Accumulates coverage in the target's alpha: 0.5 drawn over 0.5 gives 0.5 + 0.5 * (1 - 0.5) =
// 0.75.
constexpr BlendComponent kAlphaOver{BlendFactor::One, BlendFactor::OneMinusSrcAlpha, BlendOperation::Add};

}  // namespace

std::optional<BlendState> pipeline_blend_state(std::uint8_t index) {
  switch (index) {
    case kAlphaPipeline:
      return BlendState{{BlendFactor::SrcAlpha, BlendFactor::OneMinusSrcAlpha, BlendOperation::Add}, kAlphaOver};
    case kAdditivePipeline:
      return BlendState{{BlendFactor::SrcAlpha, BlendFactor::One, BlendOperation::Add}, kAlphaOver};
    // Takes the source away from the target: colour becomes target - source * alpha. Alpha still
    // accumulates as for normal drawing.
    case kSubtractivePipeline:
      return BlendState{{BlendFactor::SrcAlpha, BlendFactor::One, BlendOperation::ReverseSubtract}, kAlphaOver};
    // The weight is the blend constant set at draw time, for alpha as well as colour. With 0.25,
    // the result is a quarter source and three quarters target, whatever the source's alpha.
    case kConstantInterpolationPipeline: {
      const BlendComponent c{BlendFactor::Constant, BlendFactor::OneMinusConstant, BlendOperation::Add};
      return BlendState{c, c};
    }
    default: return std::nullopt;  // replace
  }
}

std::expected<std::shared_ptr<PipelineSet>, std::string> create_pipeline_set(platform::gpu::GpuDevice& device) {
  auto set = std::make_shared<PipelineSet>();
  auto shader = device.create_program("quillmere-2d-shader", kVertexShader, kFragmentShader);
  if (!shader) return std::unexpected(shader.error());
  set->shader = std::move(*shader);
  // Each pipeline keeps the address of the shader inside this heap object, so the set must be
  // shared by pointer; a copied or moved PipelineSet would hold pipelines that still refer to the
  // old one.
  for (std::uint8_t i = 0; i < kPipelineCount; ++i)
    set->pipelines[i] = platform::gpu::RenderPipeline{kPipelineLabels[i], &set->shader, pipeline_blend_state(i)};
  set->vertex_layout = device.create_vertex_array("quillmere-2d-vertex-layout");
  set->linear_sampler = device.create_sampler(
      {.label = "quillmere-linear-sampler", .mag = FilterMode::Linear, .min = FilterMode::Linear});
  set->nearest_sampler = device.create_sampler({.label = "quillmere-nearest-sampler"});
  return set;
}

}  // namespace quillmere::render
