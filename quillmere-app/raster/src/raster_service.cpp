#include "quillmere-app/raster/src/raster_service.hpp"

#include "quillmere-app/raster/src/animation/motion_tables.hpp"
#include "quillmere-app/raster/src/session/raster_session.hpp"

namespace quillmere::app {

std::optional<std::string> CpuRasterService::take_cpu_raster_error() { return app::take_cpu_raster_error(); }

bool CpuRasterService::take_missing_glyph_flag() { return app::take_missing_glyph_flag(); }

std::vector<char32_t> CpuRasterService::take_missing_glyphs() { return app::take_missing_glyphs(); }

void CpuRasterService::forget_object(RuntimeState& runtime, std::int32_t handle) {
  remove_object_controls(runtime.graph.motion_tables, handle);
}

image::RgbaImage CpuRasterService::render_scene_cpu(RuntimeState&, std::optional<std::uint32_t>) {
  notice_.warn_once("the CPU scene render", "render_scene_cpu captured an empty 0 x 0 picture");
  return {};
}

}  // namespace quillmere::app
