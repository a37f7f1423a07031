#include "quillmere-render/src/shaping/complex_shaping.hpp"

#include <stdexcept>

namespace quillmere::render {

namespace {

constexpr std::string_view kComplexShapingMissing = "complex-script shaping is not built yet: ";

[[noreturn]] void complex_shaping_missing(std::string_view what) {
  throw std::logic_error(std::string(kComplexShapingMissing) + std::string(what));
}

}  // namespace

const ShapingFontPaths& ShapingFontPaths::system() { complex_shaping_missing("the system font paths"); }

FontSettingsSnapshot snapshot_font_registry() { return FontRegistry::process().snapshot(); }

std::expected<ShapingFaceRef, std::string> load_shaping_face(const std::string&, std::uint32_t) {
  return std::unexpected(std::string(kComplexShapingMissing) + "load_shaping_face");
}

std::vector<FontRun> build_font_runs(std::string_view, const FontSettingsSnapshot&, const ShapingFontPaths&) {
  complex_shaping_missing("build_font_runs");
}

std::expected<ShapedRun, std::string> shape_run_harfbuzz(std::span<const std::uint8_t>, std::uint32_t,
                                                         std::string_view, float, float) {
  return std::unexpected(std::string(kComplexShapingMissing) + "shape_run_harfbuzz");
}

std::optional<ComplexLineImage> rasterize_complex_line(std::string_view, float, float) {
  complex_shaping_missing("rasterize_complex_line");
}

std::optional<ComplexLineImage> rasterize_complex_line(std::string_view, float, float, const FontSettingsSnapshot&,
                                                       const ShapingFontPaths&) {
  complex_shaping_missing("rasterize_complex_line");
}

std::optional<float> complex_line_advance(std::string_view, float, float) {
  complex_shaping_missing("complex_line_advance");
}

std::optional<float> complex_line_advance(std::string_view, float, float, const FontSettingsSnapshot&,
                                          const ShapingFontPaths&) {
  complex_shaping_missing("complex_line_advance");
}

bool custom_font_shapes_arabic(std::string_view) { complex_shaping_missing("custom_font_shapes_arabic"); }

bool custom_font_shapes_arabic(std::string_view, const FontSettingsSnapshot&) {
  complex_shaping_missing("custom_font_shapes_arabic");
}

}  // namespace quillmere::render
