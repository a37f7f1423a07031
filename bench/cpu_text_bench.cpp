// CPU text runs: a 200-character Japanese line at text size 24 drawn by `draw_text_run_cpu` with Noto
// Sans CJK, from an empty glyph cache (every glyph rasterised, and with a glow its box sum) and from a
// warm one (a hash lookup and a blit a glyph), with and without a glow of radius 4; beside FreeType alone
// rendering the same glyphs (FT_Load_Glyph + FT_Render_Glyph, anti-aliased, unhinted) in the same run.
// Counters: glyphs per second of each side and the ratio (ours / FreeType's).

#include <benchmark/benchmark.h>

#include <ft2build.h>
#include FT_FREETYPE_H

#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/thread_clock.hpp"
#include "platform/text/utf8.hpp"
#include "quillmere-app/raster/src/session/raster_session.hpp"
#include "quillmere-app/raster/src/text/text_runs.hpp"
#include "quillmere-render/src/font/freetype_face.hpp"

namespace {

namespace app = quillmere::app;
namespace render = quillmere::render;
using Clock = quillmere::bench::ThreadCpuClock;

constexpr char kCjkFont[] = "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc";
constexpr float kTextSize = 24;
constexpr char kSentence[] =
    "吾輩は猫である。名前はまだ無い。どこで生れたかとんと見当がつかぬ。何でも薄暗いじめじめした所でニャーニャー泣いて"
    "いた事だけは記憶している。";

double cpu_text_ns(Clock::time_point from, Clock::time_point to) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count());
}

// The line's cells: 200 characters, one every text size, on one line.
std::vector<app::TextRunCell> japanese_line() {
  const std::u32string sentence = quillmere::platform::text::decode_utf8(kSentence);
  std::vector<app::TextRunCell> cells;
  for (std::size_t i = 0; cells.size() < 200; ++i)
    cells.push_back({i, 4.0f + static_cast<float>(cells.size()) * kTextSize, 8.0f, 1.0f,
                     static_cast<std::uint32_t>(sentence[i % sentence.size()])});
  return cells;
}

// FreeType on the same face and glyphs at the pixel size that makes ascent − descent the text size.
class FreeTypeSide {
public:
  FreeTypeSide() {
    if (FT_Init_FreeType(&library_) != 0 || FT_New_Face(library_, kCjkFont, 0, &face_) != 0) return;
    const double em = kTextSize * face_->units_per_EM / static_cast<double>(face_->ascender - face_->descender);
    ready_ = FT_Set_Char_Size(face_, 0, static_cast<FT_F26Dot6>(std::lround(em * 64)), 72, 72) == 0;
  }
  ~FreeTypeSide() {
    if (face_) FT_Done_Face(face_);
    if (library_) FT_Done_FreeType(library_);
  }
  FreeTypeSide(const FreeTypeSide&) = delete;
  FreeTypeSide& operator=(const FreeTypeSide&) = delete;

  [[nodiscard]] bool ready() const { return ready_; }

  void render(const std::vector<app::TextRunCell>& cells) {
    for (const app::TextRunCell& cell : cells) {
      if (FT_Load_Glyph(face_, FT_Get_Char_Index(face_, cell.ch), FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) != 0 ||
          FT_Render_Glyph(face_->glyph, FT_RENDER_MODE_NORMAL) != 0)
        continue;
      benchmark::DoNotOptimize(face_->glyph->bitmap.buffer);
    }
  }

private:
  FT_Library library_ = nullptr;
  FT_Face face_ = nullptr;
  bool ready_ = false;
};

// state.range(0): 1 warm cache, 0 cold; state.range(1): the glow radius (0: no glow).
void BM_CpuTextRun(benchmark::State& state) {
  render::GlyphFontRef face;
  if (auto bytes = render::read_font_file_bytes(kCjkFont))
    if (auto loaded = render::load_font_face(std::move(*bytes), 0)) face = *loaded;
  FreeTypeSide reference;
  if (!face || !reference.ready()) {
    state.SkipWithError("fonts-noto-cjk is installed by scripts/setup");
    return;
  }
  const bool warm = state.range(0) != 0;
  const auto radius = static_cast<std::int32_t>(state.range(1));
  std::optional<app::TextShadow> glow;
  if (radius > 0) glow = app::TextShadow{2, radius, radius, 0x202020, 256};
  const std::vector<app::TextRunCell> cells = japanese_line();
  quillmere::image::RgbaImage raster = *app::new_rgba_raster(4 + 200 * 24 + 16, 48);
  const app::TextColor white{1, 1, 1, 1};

  auto cache = std::make_shared<app::CpuGlyphCache>();
  const auto draw = [&] {
    const app::CpuFontSessionGuard session = app::install_cpu_font_session(face, cache);
    app::draw_text_run_cpu(raster, app::kFormatRgba, cells, white, {}, kTextSize, glow);
  };
  if (warm) draw();

  double ours = 0;
  double theirs = 0;
  for (auto _ : state) {
    if (!warm) cache->clear();
    const auto start = Clock::now();
    draw();
    const auto middle = Clock::now();
    reference.render(cells);
    ours += cpu_text_ns(start, middle);
    theirs += cpu_text_ns(middle, Clock::now());
    benchmark::DoNotOptimize(raster.pixels.data());
  }
  const double glyphs = static_cast<double>(cells.size() * state.iterations());
  state.counters["glyphs_per_s"] = glyphs / (ours / 1e9);
  state.counters["freetype_glyphs_per_s"] = glyphs / (theirs / 1e9);
  state.counters["ratio"] = theirs / ours;
  state.counters["cache_entries"] = static_cast<double>(cache->size());
}
BENCHMARK(BM_CpuTextRun)
    ->ArgNames({"warm", "glow"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 4})
    ->Args({1, 4})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
