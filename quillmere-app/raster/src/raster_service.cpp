/*
 * Forwards the service's calls to the free functions of the raster area and supplies the three
 * helpers those functions are handed from outside: the scene source, the line breaker and the span
 * box estimator. Any of them may be absent; a call that needs it then logs a warning and carries
 * on with less instead of failing. Failures and missing glyphs are not kept in this object but in
 * the calling thread's session slots, so the take_ calls must come after the drawing and on the
 * same thread.
 */
#include "quillmere-app/raster/src/raster_service.hpp"

#include <algorithm>
#include <limits>

#include "platform/log/log.hpp"
#include "quillmere-app/raster/src/animation/easing.hpp"
#include "quillmere-app/raster/src/animation/motion_tables.hpp"
#include "quillmere-app/raster/src/session/raster_session.hpp"
#include "quillmere-app/raster/src/text/graph_text.hpp"
#include "quillmere-app/raster/src/text/text_blocks.hpp"
#include "quillmere-app/raster/src/text/text_cells.hpp"

namespace quillmere::app {

namespace {
constexpr std::string_view kRasterServiceTarget = "quillmere_app::raster::raster_service";
}  // namespace

// The app:: is needed: an unqualified call would find this member again and recurse without end.
// Reading also empties the slot, so a second call gives nullopt unless another failure was
// recorded in between.
std::optional<std::string> CpuRasterService::take_cpu_raster_error() { return app::take_cpu_raster_error(); }

// Clears the flag alone; the list of glyphs stays until take_missing_glyphs is called.
bool CpuRasterService::take_missing_glyph_flag() { return app::take_missing_glyph_flag(); }

std::vector<char32_t> CpuRasterService::take_missing_glyphs() { return app::take_missing_glyphs(); }

// On nullopt the reason waits in take_cpu_raster_error, unless an earlier failure still holds that
// slot.
std::optional<image::RgbaImage> CpuRasterService::new_rgba_raster(std::uint32_t width, std::uint32_t height) {
  return app::new_rgba_raster(width, height);
}

void CpuRasterService::forget_object(RuntimeState& runtime, std::int32_t handle) {
  remove_object_controls(runtime.graph.motion_tables, handle);
}

std::vector<std::pair<std::uint64_t, std::int32_t>> CpuRasterService::collect_active_motions(
    const RuntimeState& runtime) {
  return app::collect_active_motions(runtime.graph.motion_tables);
}

std::int32_t CpuRasterService::ease_progress(std::int32_t ease, std::int32_t progress) {
  return app::ease_progress(static_cast<EaseKind>(ease), progress);
}

float CpuRasterService::sample_animation_curve(const AnimationCurve& curve, float x) {
  return app::sample_animation_curve(curve, x);
}

// The unsigned limit is clamped before it becomes signed: 3000000000 turns into 2147483647, where
// a bare cast would give a negative limit.
image::RgbaImage CpuRasterService::render_scene_cpu(RuntimeState& runtime, std::optional<std::uint32_t> priority_limit,
                                                    bool include_text) {
  // No raster error is recorded on this path, so a caller can tell it only by the empty size.
  if (!scene_source_) {
    QM_WARN(kRasterServiceTarget, "render_scene_cpu captured an empty 0 x 0 picture: the raster has no scene source attached");
    return {};
  }
  // This local must live until compose_scene_cpu returns, because that call gets a pointer to the
  // movie entry inside it.
  const SceneList scene = scene_source_->current_scene(runtime);
  // A limit above the largest priority keeps every priority, but still keeps the movie out.
  const std::optional<std::int32_t> limit =
      priority_limit ? std::optional<std::int32_t>(static_cast<std::int32_t>(
                           std::min<std::uint32_t>(*priority_limit, std::numeric_limits<std::int32_t>::max())))
                     : std::nullopt;
  // Stays empty when the caller wants no text or the runtime's switch hides it in snapshots.
  // Otherwise it captures this function's locals by reference, so it must not be kept beyond the
  // call; the text obeys the same clamped limit as the entries.
  SceneTextDrawer text;
  if (include_text && !runtime.switches.snapshot_hide_text)
    text = [&](image::RgbaImage& raster) { scene_source_->draw_text_layers(runtime, raster, limit); };
  return compose_scene_cpu(runtime, scene.entries, scene.movie ? &*scene.movie : nullptr, limit, text);
}

void CpuRasterService::draw_bitmap_transformed(image::RgbaImage& destination, const image::RgbaImage& source,
                                               const DrawItem& item) {
  app::draw_bitmap_transformed(destination, source, item);
}

void CpuRasterService::transform_blit_kernel(image::RgbaImage& destination, const image::RgbaImage& source,
                                             std::uint32_t blend_kind, const BlitClip& clip, bool ignore_source_alpha,
                                             FloatRect dest_rect, FloatRect source_rect, float opacity) {
  app::transform_blit_kernel(destination, source, blend_kind, clip, ignore_source_alpha, dest_rect, source_rect,
                             opacity);
}

bool CpuRasterService::cpu_text_renderable(std::string_view text, script::TextEncoding encoding) {
  return needs_cpu_text_path(text, encoding);
}

std::string CpuRasterService::decode_game_text(std::string_view text, script::TextEncoding encoding) {
  return encode_game_text(text, encoding);
}

GlyphRun CpuRasterService::draw_glyph_run_cpu(const GlyphRunText& text) {
  // Text that does not wrap needs no breaker and so gives no warning. An empty breaker is still
  // passed on below.
  if (text.wrap && !line_breaker_)
    QM_WARN(kRasterServiceTarget, "draw_glyph_run_cpu wrapped only at line feeds: the raster has no line breaker attached");
  return app::draw_glyph_run_cpu(text, line_breaker_);
}

GlyphRun CpuRasterService::draw_styled_text_cells(const StyledCellsText& text) {
  return app::draw_styled_text_cells(text);
}

GlyphRun CpuRasterService::draw_direct_text_cells(const DirectCellsText& text) {
  return app::draw_direct_text_cells(text);
}

void CpuRasterService::draw_text_block_cpu(image::RgbaImage& destination, std::uint32_t destination_format,
                                           const BitmapText& block, const TextBlockLayout& layout,
                                           const BlockShadow& shadow, const ClipRect& clip) {
  // An attached estimator is asked even for a block without ruby spans; the warning is only for
  // blocks that lose ruby. The boxes are worked out before anything is drawn.
  std::vector<SpanBox> ruby;
  if (span_boxes_)
    ruby = span_boxes_(block, layout);
  else if (!block.ruby_spans.empty())
    QM_WARN(kRasterServiceTarget, "draw_text_block_cpu drew no ruby: the raster has no span box estimator attached");
  app::draw_text_block_cpu(destination, destination_format, block, layout, shadow, clip, ruby);
}

}  // namespace quillmere::app
