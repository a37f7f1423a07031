#pragma once
// The CPU raster as the runtime's subsystems reach it: the outcome of a host call read from the engine
// thread's raster session (the first raster failure, the missing-glyph flag and list).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillmere-app/raster/src/capture/scene_capture.hpp"
#include "quillmere-app/raster/src/text/graph_text.hpp"
#include "quillmere-app/state/src/runtime_services.hpp"

namespace quillmere::app {

// Where the scene capture takes the current draw list (in draw order), the active movie frame's entry and
// its text layers from: the frame build and the message windows, which lie above the raster area.
struct SceneList {
  std::vector<DrawItem> entries;
  std::optional<DrawItem> movie;
};
class SceneSource {
public:
  virtual ~SceneSource() = default;
  [[nodiscard]] virtual SceneList current_scene(RuntimeState& runtime) = 0;
  // Draws the text records the frame shows into the capture raster; with a limit only those up to it.
  virtual void draw_text_layers(RuntimeState& runtime, image::RgbaImage& raster,
                                std::optional<std::int32_t> priority_limit) = 0;
};

// The ruby boxes of a text block: the message text's estimate from the record and its layout.
using SpanBoxEstimator = std::function<std::vector<SpanBox>(const BitmapText& block, const TextBlockLayout& layout)>;

class CpuRasterService final : public RasterService {
public:
  // The capture's draw list comes from here; until one is attached the capture is the empty picture, with
  // a warning.
  void attach_scene_source(std::shared_ptr<SceneSource> source) { scene_source_ = std::move(source); }
  // The text blocks take their ruby boxes from here; without one they draw no ruby and warn.
  void attach_span_box_estimator(SpanBoxEstimator estimator) { span_boxes_ = std::move(estimator); }
  // `line_breaker` wraps the glyph runs of the wrapped bitmap text (the runtime gives the message text's
  // Standard line breaker); without one they break only at their own line feeds and warn.
  explicit CpuRasterService(GlyphRunLineBreaker line_breaker = {}) : line_breaker_(std::move(line_breaker)) {}
  std::optional<std::string> take_cpu_raster_error() override;
  bool take_missing_glyph_flag() override;
  std::vector<char32_t> take_missing_glyphs() override;
  // The raster session's canvas (session/raster_session.hpp).
  std::optional<image::RgbaImage> new_rgba_raster(std::uint32_t width, std::uint32_t height) override;
  // Removes the handle's alpha animations and native object controls (their waiting threads get 1000, 0).
  void forget_object(RuntimeState& runtime, std::int32_t handle) override;
  // The draw list, the text layers and the movie frame composed on the CPU (capture/scene_capture.hpp).
  image::RgbaImage render_scene_cpu(RuntimeState& runtime, std::optional<std::uint32_t> priority_limit,
                                    bool include_text) override;
  // The CPU drawing of draw-list entries and pictures (capture/bitmap_transform.hpp).
  void draw_bitmap_transformed(image::RgbaImage& destination, const image::RgbaImage& source,
                               const DrawItem& item) override;
  void transform_blit_kernel(image::RgbaImage& destination, const image::RgbaImage& source, std::uint32_t blend_kind,
                             const BlitClip& clip, bool ignore_source_alpha, FloatRect dest_rect, FloatRect source_rect,
                             float opacity) override;
  // The bitmap-text drawers (text/graph_text.hpp, text/text_cells.hpp); `decode_game_text` gives the
  // game's bytes of the text.
  bool cpu_text_renderable(std::string_view text, script::TextEncoding encoding) override;
  std::string decode_game_text(std::string_view text, script::TextEncoding encoding) override;
  GlyphRun draw_glyph_run_cpu(const GlyphRunText& text) override;
  GlyphRun draw_styled_text_cells(const StyledCellsText& text) override;
  GlyphRun draw_direct_text_cells(const DirectCellsText& text) override;
  void draw_text_block_cpu(image::RgbaImage& destination, std::uint32_t destination_format, const BitmapText& block,
                           const TextBlockLayout& layout, const BlockShadow& shadow, const ClipRect& clip) override;
  // The animation arithmetic of the frame update (animation/motion_tables.hpp, animation/easing.hpp).
  std::vector<std::pair<std::uint64_t, std::int32_t>> collect_active_motions(const RuntimeState& runtime) override;
  std::int32_t ease_progress(std::int32_t ease, std::int32_t progress) override;
  float sample_animation_curve(const AnimationCurve& curve, float x) override;

private:
  GlyphRunLineBreaker line_breaker_;
  std::shared_ptr<SceneSource> scene_source_;
  SpanBoxEstimator span_boxes_;
};

}  // namespace quillmere::app
