// Text-run rasterisation on the CPU, per glyph: a 100-character Japanese line at 24 px (the system CJK
// font) and a 100-character Latin line at 16 px (DejaVu Sans), each drawn by `rasterize_text_run` through
// a font store as a session draws it, beside FreeType alone loading and rendering the same glyphs
// (FT_Load_Glyph + FT_Render_Glyph, unhinted, at the same scale) into a canvas of the run's size, in the
// same run, with the ratio (target at most 2). Then the outline pass alone over the Japanese line's image
// at radii 2 and 8. The complex-script lines are measured beside HarfBuzz in complex_shaping_bench.cpp.

#include <benchmark/benchmark.h>

#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "bench/thread_clock.hpp"
#include "platform/text/utf8.hpp"
#include "quillmere-render/src/font/font_store.hpp"
#include "quillmere-render/src/font/font_store_font.hpp"
#include "quillmere-render/src/font/freetype_face.hpp"
#include "quillmere-render/src/text_raster.hpp"
#include "tools/quillmere/play/system_font.hpp"

namespace {

namespace render = quillmere::render;
using RasterClock = quillmere::bench::ThreadCpuClock;

constexpr char kRasterLatinFont[] = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

struct RasterBenchFont {
  std::string path;
  std::uint32_t face = 0;
};

RasterBenchFont raster_cjk_font() {
  const auto found = quillmere::play::find_system_cjk_font();
  if (!found) return {};
  return {found->path, static_cast<std::uint32_t>(std::max(found->face_index, 0))};
}

// 100 characters of running Japanese prose (kana and kanji).
std::string raster_japanese_line() {
  const std::u32string sample = U"吾輩は猫である。名前はまだ無い。どこで生れたかとんと見当がつかぬ。何でも薄暗いじめじめした所でニャーニャー泣いていた事だけは記憶している。";
  std::string line;
  for (std::size_t i = 0; i < 100; ++i) quillmere::platform::text::append_utf8(line, sample[i % sample.size()]);
  return line;
}

std::string raster_latin_line() {
  const std::string sample = "The quick brown fox jumps over the lazy dog; pack my box with five dozen liquor jugs! ";
  std::string line;
  for (std::size_t i = 0; i < 100; ++i) line += sample[i % sample.size()];
  return line;
}

render::TextRunKey raster_key(const std::string& text, float size) {
  render::TextRunKey key;
  key.text = text;
  key.size = std::bit_cast<std::uint32_t>(size);
  for (auto& c : key.color) c = std::bit_cast<std::uint32_t>(1.0f);
  return key;
}

double raster_ns(RasterClock::time_point from, RasterClock::time_point to) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count());
}

// Both sides per glyph: our whole run, and FreeType's load and render of each glyph copied into a canvas
// of the run's size at the same pen positions.
void raster_line_against_freetype(benchmark::State& state, const RasterBenchFont& font, const std::string& text,
                                  float size) {
  auto bytes = render::read_font_file_bytes(font.path);
  auto face = bytes ? render::load_font_face(std::move(*bytes), font.face) : std::unexpected(std::string("no font"));
  FT_Library library = nullptr;
  FT_Face reference = nullptr;
  if (font.path.empty() || !face || FT_Init_FreeType(&library) != 0 ||
      FT_New_Face(library, font.path.c_str(), static_cast<FT_Long>(font.face), &reference) != 0) {
    state.SkipWithError("scripts/setup installs DejaVu Sans and Noto Sans CJK");
    return;
  }
  render::FontRegistry registry;
  const render::CreatedFontStore store =
      render::create_font_store(*face, {}, false, false, {.search = {}, .read_file = render::read_font_file_bytes,
                                                          .registry = &registry});
  const render::TextRunKey key = raster_key(text, size);
  const render::GlyphFont& ours = *store.font;
  // FreeType at the run's own scale: size / (ascent − descent) pixels per unit.
  const double em_px = size * (*ours.units_per_em()) / (ours.ascent_unscaled() - ours.descent_unscaled());
  FT_Set_Char_Size(reference, 0, static_cast<FT_F26Dot6>(em_px * 64.0 + 0.5), 72, 72);
  const std::u32string chars = quillmere::platform::text::decode_utf8(text);
  const quillmere::image::RgbaImage sample = render::rasterize_text_run(key, ours);
  std::vector<std::uint8_t> canvas(std::size_t{sample.width} * sample.height, 0);
  const int baseline = static_cast<int>(ours.ascent_unscaled() * size / (ours.ascent_unscaled() - ours.descent_unscaled()));

  double our_ns = 0, their_ns = 0;
  std::uint64_t glyphs = 0;
  for (auto _ : state) {
    const auto start = RasterClock::now();
    benchmark::DoNotOptimize(render::rasterize_text_run(key, ours));
    const auto middle = RasterClock::now();
    std::ranges::fill(canvas, 0);
    double pen = 0;
    for (const char32_t c : chars) {
      if (FT_Load_Glyph(reference, FT_Get_Char_Index(reference, c), FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) != 0)
        continue;
      const FT_GlyphSlot slot = reference->glyph;
      if (FT_Render_Glyph(slot, FT_RENDER_MODE_NORMAL) == 0) {
        const FT_Bitmap& bitmap = slot->bitmap;
        const int x0 = static_cast<int>(pen) + slot->bitmap_left;
        const int y0 = baseline - slot->bitmap_top;
        for (unsigned row = 0; row < bitmap.rows; ++row) {
          const int y = y0 + static_cast<int>(row);
          if (y < 0 || y >= static_cast<int>(sample.height)) continue;
          for (unsigned col = 0; col < bitmap.width; ++col) {
            const int x = x0 + static_cast<int>(col);
            if (x < 0 || x >= static_cast<int>(sample.width)) continue;
            std::uint8_t& out = canvas[static_cast<std::size_t>(y) * sample.width + static_cast<std::size_t>(x)];
            out = std::max(out, bitmap.buffer[row * bitmap.pitch + col]);
          }
        }
      }
      pen += slot->advance.x / 64.0;
    }
    benchmark::DoNotOptimize(canvas.data());
    our_ns += raster_ns(start, middle);
    their_ns += raster_ns(middle, RasterClock::now());
    glyphs += chars.size();
  }
  state.counters["ns_per_glyph"] = our_ns / static_cast<double>(glyphs);
  state.counters["freetype_ns_per_glyph"] = their_ns / static_cast<double>(glyphs);
  state.counters["ratio"] = our_ns / their_ns;
  FT_Done_Face(reference);
  FT_Done_FreeType(library);
}

void BM_TextRunJapanese24(benchmark::State& state) {
  raster_line_against_freetype(state, raster_cjk_font(), raster_japanese_line(), 24.0f);
}
BENCHMARK(BM_TextRunJapanese24);

void BM_TextRunLatin16(benchmark::State& state) {
  raster_line_against_freetype(state, {kRasterLatinFont, 0}, raster_latin_line(), 16.0f);
}
BENCHMARK(BM_TextRunLatin16);

// The outline pass alone over the Japanese line's image; its cost does not depend on the radius.
void BM_TextRunOutline(benchmark::State& state) {
  const RasterBenchFont font = raster_cjk_font();
  auto bytes = font.path.empty() ? std::unexpected(std::string("no font")) : render::read_font_file_bytes(font.path);
  auto face = bytes ? render::load_font_face(std::move(*bytes), font.face) : std::unexpected(std::string("no font"));
  if (!face) {
    state.SkipWithError("scripts/setup installs Noto Sans CJK");
    return;
  }
  const quillmere::image::RgbaImage text = render::rasterize_text_run(raster_key(raster_japanese_line(), 24.0f), **face);
  const auto radius = static_cast<std::uint32_t>(state.range(0));
  const render::TextRunKeyOutline outline{radius, radius, {0, 0, 0}, 256};
  for (auto _ : state) benchmark::DoNotOptimize(render::apply_text_outline(text, outline));
  state.counters["pixels_per_s"] = benchmark::Counter(
      static_cast<double>(std::uint64_t{text.width + 2 * radius} * (text.height + 2 * radius)) *
          static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TextRunOutline)->Arg(2)->Arg(8);

}  // namespace
