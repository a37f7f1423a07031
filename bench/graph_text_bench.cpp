// The bitmap-text graph calls' drawers on a 100-character Japanese text at size 24 with Noto Sans CJK:
// `draw_glyph_run_cpu` (the shaped path, from UTF-8) and `draw_styled_text_cells` (the cell path, from the
// Shift_JIS bytes), beside FreeType alone rendering the same glyphs (FT_Load_Glyph + FT_Render_Glyph,
// anti-aliased, unhinted) in the same run. Counters: ns per character of each side and the ratio
// (ours / FreeType's); the cell path should stay within 2x.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <string>

#include "bench/thread_clock.hpp"
#include "platform/text/utf8.hpp"
#include "quillmere-app/raster/src/session/raster_session.hpp"
#include "quillmere-app/raster/src/text/glyph_cache.hpp"
#include "quillmere-app/raster/src/text/graph_text.hpp"
#include "quillmere-app/raster/src/text/text_cells.hpp"
#include "quillmere-render/src/font/freetype_face.hpp"
#include "quillmere-render/tests/font/freetype_reference.hpp"

namespace {

namespace app = quillmere::app;
namespace render = quillmere::render;
using GraphTextClock = quillmere::bench::ThreadCpuClock;

constexpr char kGraphTextFont[] = "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc";
constexpr char kGraphTextSentence[] =
    "吾輩は猫である。名前はまだ無い。どこで生れたかとんと見当がつかぬ。何でも薄暗いじめじめした所でニャーニャー泣いて"
    "いた事だけは記憶している。";

double graph_text_ns(GraphTextClock::time_point from, GraphTextClock::time_point to) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count());
}

// state.range(0): 0 the glyph run, 1 the styled cells.
void BM_GraphText(benchmark::State& state) {
  render::GlyphFontRef face;
  if (auto bytes = render::read_font_file_bytes(kGraphTextFont))
    if (auto loaded = render::load_font_face(std::move(*bytes), 0)) face = *loaded;
  render::testing::FreeTypeReference reference(kGraphTextFont, 0);
  if (!face || !reference.face) {
    state.SkipWithError("fonts-noto-cjk is installed by scripts/setup");
    return;
  }
  FT_Face ft = reference.face;
  const double em = 24.0 * ft->units_per_EM / static_cast<double>(ft->ascender - ft->descender);
  FT_Set_Char_Size(ft, 0, static_cast<FT_F26Dot6>(std::lround(em * 64)), 72, 72);

  std::u32string chars = quillmere::platform::text::decode_utf8(kGraphTextSentence);
  while (chars.size() < 100) chars += chars;
  chars.resize(100);
  std::string text;
  for (const char32_t c : chars) quillmere::platform::text::append_utf8(text, c);
  const std::string bytes = app::encode_game_text(text, quillmere::script::TextEncoding::ShiftJis);
  const bool cells = state.range(0) != 0;

  const auto cache = std::make_shared<app::CpuGlyphCache>();
  double ours = 0;
  double theirs = 0;
  for (auto _ : state) {
    const auto start = GraphTextClock::now();
    {
      const app::CpuFontSessionGuard session = app::install_cpu_font_session(face, cache);
      app::GlyphRun run;
      if (cells) {
        run = app::draw_styled_text_cells({bytes, quillmere::script::TextEncoding::ShiftJis, 0, 0, 24, 100, false,
                                           false, 0xFFFFFF, false, 0, {4096, 64}});
      } else {
        run = app::draw_glyph_run_cpu({text, 0, 0, 24, 100, false, 0, 0xFFFFFF, false, 0, {4096, 64}}, {});
      }
      benchmark::DoNotOptimize(run.glyphs.data());
    }
    const auto middle = GraphTextClock::now();
    for (const char32_t c : chars) {
      if (FT_Load_Glyph(ft, FT_Get_Char_Index(ft, c), FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) != 0 ||
          FT_Render_Glyph(ft->glyph, FT_RENDER_MODE_NORMAL) != 0)
        continue;
      benchmark::DoNotOptimize(ft->glyph->bitmap.buffer);
    }
    ours += graph_text_ns(start, middle);
    theirs += graph_text_ns(middle, GraphTextClock::now());
  }
  const double n = static_cast<double>(chars.size() * state.iterations());
  state.counters["ns_per_char"] = ours / n;
  state.counters["freetype_ns_per_char"] = theirs / n;
  state.counters["ratio"] = ours / theirs;
}
BENCHMARK(BM_GraphText)->ArgNames({"cells"})->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
