// A 200-character Devanagari line through the complex-line rasteriser at 24 px (runs, HarfBuzz shaping,
// outlines drawn into the line's coverage image, crop), beside the same work done directly: HarfBuzz
// shaping the line on a font made once, and FreeType loading and rendering each of its glyphs
// (`FT_Load_Glyph` + `FT_Render_Glyph`, no hinting), with the ratio.

#include <benchmark/benchmark.h>

#include <ft2build.h>
#include FT_FREETYPE_H
#include <hb.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "bench/thread_clock.hpp"
#include "platform/text/utf8.hpp"
#include "quillmere-render/src/shaping/complex_shaping.hpp"

namespace {

namespace render = quillmere::render;
using Clock = quillmere::bench::ThreadCpuClock;

constexpr char kNotoFolder[] = "/usr/share/fonts/truetype/noto";
constexpr char kDevanagariFont[] = "/usr/share/fonts/truetype/noto/NotoSansDevanagari-Regular.ttf";

// Words of conjuncts, vowel signs and spaces, cut at 200 characters.
std::string devanagari_line() {
  const std::u32string words = U"क्षत्रिय नमस्ते हिन्दी भाषा संस्कृत विद्यालय ";
  std::string line;
  for (std::size_t i = 0; i < 200; ++i) quillmere::platform::text::append_utf8(line, words[i % words.size()]);
  return line;
}

void BM_ComplexLineDevanagari200(benchmark::State& state) {
  if (!std::filesystem::exists(kDevanagariFont)) {
    state.SkipWithError("Noto Sans Devanagari is installed by scripts/setup (fonts-noto-core)");
    return;
  }
  const float size = 24;
  const std::string line = devanagari_line();
  render::FontSettingsSnapshot settings;
  settings.font_dirs = {kNotoFolder};
  const render::ShapingFontPaths no_system{};
  // Warms the face cache, as every line after the first finds it.
  if (!render::rasterize_complex_line(line, size, 1, settings, no_system)) {
    state.SkipWithError("the line drew nothing");
    return;
  }

  FT_Library library = nullptr;
  FT_Face reference = nullptr;
  FT_Init_FreeType(&library);
  FT_New_Face(library, kDevanagariFont, 0, &reference);
  hb_blob_t* blob = hb_blob_create_from_file(kDevanagariFont);
  hb_face_t* hb_face = hb_face_create(blob, 0);
  hb_font_t* hb_font = hb_font_create(hb_face);
  const unsigned upem = hb_face_get_upem(hb_face);
  hb_font_set_scale(hb_font, int(upem), int(upem));
  // The rasteriser draws at size ÷ (ascender − descender) pixels per unit; FreeType at the same scale.
  const double height = double(reference->ascender - reference->descender);
  FT_Set_Char_Size(reference, 0, FT_F26Dot6(size * double(reference->units_per_EM) / height * 64.0), 72, 72);

  double ours = 0;
  double theirs = 0;
  std::uint64_t glyphs = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    benchmark::DoNotOptimize(render::rasterize_complex_line(line, size, 1, settings, no_system));
    const auto middle = Clock::now();
    hb_buffer_t* buffer = hb_buffer_create();
    hb_buffer_add_utf8(buffer, line.data(), int(line.size()), 0, int(line.size()));
    hb_buffer_guess_segment_properties(buffer);
    hb_shape(hb_font, buffer, nullptr, 0);
    unsigned count = 0;
    const hb_glyph_info_t* infos = hb_buffer_get_glyph_infos(buffer, &count);
    for (unsigned i = 0; i < count; ++i) {
      if (FT_Load_Glyph(reference, infos[i].codepoint, FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) == 0)
        FT_Render_Glyph(reference->glyph, FT_RENDER_MODE_NORMAL);
      benchmark::DoNotOptimize(reference->glyph->bitmap.buffer);
    }
    hb_buffer_destroy(buffer);
    ours += quillmere::bench::ns_between(start, middle);
    theirs += quillmere::bench::ns_between(middle, Clock::now());
    glyphs += count;
  }
  state.counters["line_us"] = ours / 1e3 / static_cast<double>(state.iterations());
  state.counters["per_glyph_ns"] = ours / static_cast<double>(glyphs);
  state.counters["hb_freetype_per_glyph_ns"] = theirs / static_cast<double>(glyphs);
  state.counters["ratio"] = ours / theirs;
  hb_font_destroy(hb_font);
  hb_face_destroy(hb_face);
  hb_blob_destroy(blob);
  FT_Done_Face(reference);
  FT_Done_FreeType(library);
}
BENCHMARK(BM_ComplexLineDevanagari200)->Unit(benchmark::kMicrosecond);

}  // namespace
