#pragma once
// Complex-script lines (Indic, Sinhala, Southeast-Asian, Khmer, and Arabic in a custom font that can shape
// it): the line is cut into runs that one font file covers, each run is shaped by HarfBuzz, and the glyph
// outlines are drawn into one 8-bit coverage image of the line, which the caller colours and composites.
// The same runs measure a line's advance and tell whether the custom font can shape an Arabic line.
//
// Fonts come from the font settings the host chose (the process's `FontRegistry`: custom font, translation
// font, added font folders), fixed file names per script class and the system font folders. HarfBuzz
// guesses script, language and direction itself and orders the glyphs of a run; no bidi library is used.
//
// Choices of this module:
// - Font files are read and parsed once per (path, face index) per process: a process-wide cache behind a
//   mutex keeps each `ShapingFace`, and each failure, so a missing or broken file is read once. The lock
//   is not held while a file is read, so two threads may read the same file at once; the first insert
//   wins. The cache holds only immutable faces, so a second session shares it safely.
// - HarfBuzz objects live for one run and are destroyed at once.
// - The line image is bounded to kComplexLineMaxWidth × kComplexLineMaxHeight; glyph pixels past it are
//   dropped while `advance` keeps the full width.
//
// Threads: any thread.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere-render/src/font/font_store.hpp"
#include "quillmere-render/src/font/freetype_face.hpp"
#include "quillmere-render/src/font/glyph_font.hpp"

namespace quillmere::render {

inline constexpr std::uint32_t kComplexLineMaxWidth = 8192;
inline constexpr std::uint32_t kComplexLineMaxHeight = 512;

// One complex line's coverage, cropped to its drawn pixels.
struct ComplexLineImage {
  std::vector<std::uint8_t> pixels;  // coverage, row-major, width × height bytes
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int32_t left = 0;  // x of the first column relative to the line's pen start
  std::int32_t top = 0;   // y of the first row relative to the baseline, negative above it
  float advance = 0;      // the whole line's advance in pixels, also where the image was cut
};

// A font file's face as the shaper uses it; immutable once built, shared by the cache and the runs.
struct ShapingFace {
  std::shared_ptr<const FontBytes> bytes;
  GlyphFontRef face;
  std::uint32_t face_index = 0;
  bool has_layout = false;  // the face's table directory holds a "GSUB" or "GPOS" table
};
using ShapingFaceRef = std::shared_ptr<const ShapingFace>;

// The host's font settings as the shaper reads them.
using FontSettingsSnapshot = FontRegistryState;

// A stretch of a line that one face draws.
struct FontRun {
  ShapingFaceRef face;
  std::string text;  // UTF-8
};

// One glyph as HarfBuzz placed it, in pixels.
struct ShapedGlyph {
  float advance = 0;
  float dx = 0;
  float dy = 0;  // up
  GlyphId glyph = 0;

  friend bool operator==(const ShapedGlyph&, const ShapedGlyph&) = default;
};

struct ShapedRun {
  std::vector<ShapedGlyph> glyphs;
  float advance = 0;  // the sum of the glyphs' advances
};

// Where the run builder looks beyond the host's settings: the system font folders (tried with each
// class's file names) and the system font files (tried by keyword).
struct ShapingFontPaths {
  std::vector<std::string> system_folders;
  std::span<const std::filesystem::path> system_files;

  // The system's own folders and the process's list of their files.
  [[nodiscard]] static const ShapingFontPaths& system();
};

// A copy of the process's font registry (empty after a writer failed inside its lock).
[[nodiscard]] FontSettingsSnapshot snapshot_font_registry();

// The shaping face of a font file, from the cache or read and parsed now; the reason when the file cannot
// be read or parsed, or the face index is not in the file.
[[nodiscard]] std::expected<ShapingFaceRef, std::string> load_shaping_face(const std::string& path,
                                                                           std::uint32_t face_index);

// The line cut into runs, each with the first face that draws its first character.
[[nodiscard]] std::vector<FontRun> build_font_runs(std::string_view text, const FontSettingsSnapshot& settings,
                                                   const ShapingFontPaths& paths = ShapingFontPaths::system());

// One run shaped by HarfBuzz at `size` pixels per em, advances and x offsets stretched by
// `horizontal_scale`.
[[nodiscard]] std::expected<ShapedRun, std::string> shape_run_harfbuzz(std::span<const std::uint8_t> font_bytes,
                                                                       std::uint32_t face_index,
                                                                       std::string_view text, float size,
                                                                       float horizontal_scale);

// The coverage image of a whole line; none for a size below 1 or not finite, a line with nothing to draw,
// no face for it, or a run HarfBuzz cannot shape.
[[nodiscard]] std::optional<ComplexLineImage> rasterize_complex_line(std::string_view text, float size,
                                                                     float horizontal_scale);
[[nodiscard]] std::optional<ComplexLineImage> rasterize_complex_line(std::string_view text, float size,
                                                                     float horizontal_scale,
                                                                     const FontSettingsSnapshot& settings,
                                                                     const ShapingFontPaths& paths);

// The shaped advance of a line in pixels; 0 for a size below 1 or not finite or a line with nothing to
// draw; none when no face covers the line or a run cannot be shaped.
[[nodiscard]] std::optional<float> complex_line_advance(std::string_view text, float size, float horizontal_scale);
[[nodiscard]] std::optional<float> complex_line_advance(std::string_view text, float size, float horizontal_scale,
                                                        const FontSettingsSnapshot& settings,
                                                        const ShapingFontPaths& paths);

// Whether the custom font has layout tables and a glyph for every visible character of an Arabic line
// that holds no ASCII letter.
[[nodiscard]] bool custom_font_shapes_arabic(std::string_view text);
[[nodiscard]] bool custom_font_shapes_arabic(std::string_view text, const FontSettingsSnapshot& settings);

}  // namespace quillmere::render
