// The font store's glyph lookup: a warm hit (the character cache) beside FreeType's own character map
// lookup on the same face, with the ratio; a cold script-fallback search for an Arabic character over the
// font folders fontconfig lists (as `quillmere play` hands them to a session); and the mount's choice of
// the system CJK face.

#include <benchmark/benchmark.h>

#include <ft2build.h>
#include FT_FREETYPE_H

#include <chrono>
#include <string>

#include "bench/thread_clock.hpp"
#include "quillmere-render/src/font/font_store.hpp"
#include "quillmere-render/src/font/font_store_font.hpp"
#include "quillmere-render/src/font/system_fonts.hpp"
#include "tools/quillmere/play/system_font.hpp"

namespace {

namespace render = quillmere::render;
using Clock = quillmere::bench::ThreadCpuClock;

constexpr char kLatinFont[] = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
constexpr char kCjkSample[] = "A\u65E5\u672C\u8A9E\u4E2D\u6587";

double ns_between(Clock::time_point from, Clock::time_point to) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count());
}

render::GlyphFontRef load(const char* path) {
  auto bytes = render::read_font_file_bytes(path);
  if (!bytes) return nullptr;
  auto face = render::load_font_face(std::move(*bytes), 0);
  return face ? *face : nullptr;
}

// Both sides look up the same 52 letters, round after round; the store's side after one warming round.
void BM_FontLookupWarmHit(benchmark::State& state) {
  const render::GlyphFontRef face = load(kLatinFont);
  FT_Library library = nullptr;
  FT_Face reference = nullptr;
  if (!face || FT_Init_FreeType(&library) != 0 || FT_New_Face(library, kLatinFont, 0, &reference) != 0) {
    state.SkipWithError("DejaVu Sans is installed by scripts/setup");
    return;
  }
  render::FontRegistry registry;
  const render::CreatedFontStore created =
      render::create_font_store(face, {}, false, false, {.search = {}, .read_file = render::read_font_file_bytes,
                                                         .registry = &registry});
  std::u32string letters;
  for (char32_t c = U'A'; c <= U'Z'; ++c) letters += {c, c + 0x20};
  for (const char32_t c : letters) benchmark::DoNotOptimize(created.font->glyph_id(c));

  double ours = 0;
  double theirs = 0;
  std::uint64_t lookups = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    for (const char32_t c : letters) benchmark::DoNotOptimize(created.font->glyph_id(c));
    auto middle = Clock::now();
    for (const char32_t c : letters) benchmark::DoNotOptimize(FT_Get_Char_Index(reference, c));
    ours += ns_between(start, middle);
    theirs += ns_between(middle, Clock::now());
    lookups += letters.size();
  }
  state.counters["lookup_ns"] = ours / static_cast<double>(lookups);
  state.counters["ft_get_char_index_ns"] = theirs / static_cast<double>(lookups);
  state.counters["ratio"] = ours / theirs;
  FT_Done_Face(reference);
  FT_Done_FreeType(library);
}
BENCHMARK(BM_FontLookupWarmHit);

// A new store each round over a CJK primary without Arabic: the first Arabic letter searches the host's
// font folders by name, then the fixed paths, and loads the face found.
void BM_FontFallbackColdArabic(benchmark::State& state) {
  const auto primary = render::load_system_cjk_font(kCjkSample);
  if (!primary) {
    state.SkipWithError("fonts-noto-cjk is installed by scripts/setup");
    return;
  }
  const std::vector<std::string> folders = quillmere::play::system_font_folders();
  render::FontRegistry registry;
  double total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const render::CreatedFontStore created = render::create_font_store(
        *primary, {}, false, false, {.search = render::FontSearchPaths::system(),
                                     .read_file = render::read_font_file_bytes,
                                     .registry = &registry});
    for (const std::string& folder : folders) render::add_font_dir(*created.store, folder);
    state.ResumeTiming();
    const auto start = Clock::now();
    const render::GlyphId id = created.font->glyph_id(0x0628);
    total += ns_between(start, Clock::now());
    if (id == 0) state.SkipWithError("no Arabic face found (fonts-noto-core is installed by scripts/setup)");
  }
  state.counters["search_ms"] = total / 1e6 / static_cast<double>(state.iterations());
  state.counters["folders"] = static_cast<double>(folders.size());
}
BENCHMARK(BM_FontFallbackColdArabic)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_LoadSystemCjkFont(benchmark::State& state) {
  double total = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    const auto face = render::load_system_cjk_font(kCjkSample);
    total += ns_between(start, Clock::now());
    if (!face) state.SkipWithError(face.error().c_str());
  }
  state.counters["load_ms"] = total / 1e6 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_LoadSystemCjkFont)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
