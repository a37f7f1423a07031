// Text shaping, markup and line breaking over a 2,000-character Japanese text with 20 ruby spans and an
// Arabic text of the same length. The rules are the engine's own, so there is no reference library;
// the counter ns_per_char is tracked. Wrapping uses the font-free fallback advance.

#include <benchmark/benchmark.h>

#include <chrono>
#include <limits>
#include <string>

#include "bench/thread_clock.hpp"
#include "platform/text/utf8.hpp"
#include "quillmere-app/text/src/line_breaking.hpp"
#include "quillmere-app/text/src/text_markup.hpp"
#include "quillmere-render/src/shaping/text_shaping.hpp"

namespace {

namespace app = quillmere::app;
namespace render = quillmere::render;
using Clock = quillmere::bench::ThreadCpuClock;

constexpr std::size_t kChars = 2000;
constexpr std::size_t kRubies = 20;

// Kana, kanji and punctuation in sentence-like runs; every 100th character starts a two-character base.
app::StyledText japanese() {
  const std::u32string pattern = U"今日は学校へ行きました。「先生」が、黒板に漢字を書いていた。そして私たちは静かに聞いていましたね！";
  app::StyledText styled;
  for (std::size_t i = 0; i < kChars; ++i) quillmere::platform::text::append_utf8(styled.text, pattern[i % pattern.size()]);
  for (std::size_t r = 0; r < kRubies; ++r) styled.rubies.push_back({"かんじ", r * 100 + 10, r * 100 + 12});
  return styled;
}

// The same text as markup: twenty reading-form tags over the bases.
std::string japanese_markup() {
  const app::StyledText plain = japanese();
  const std::u32string chars = quillmere::platform::text::decode_utf8(plain.text);
  std::string out;
  for (std::size_t i = 0; i < chars.size(); ++i) {
    if (i % 100 == 10) out += "<rかんじ>";
    if (i % 100 == 12) out += "</r>";
    quillmere::platform::text::append_utf8(out, chars[i]);
  }
  return out;
}

std::string arabic() {
  const std::u32string pattern = U"مرحبا بكم في المدرسة، لا تنسوا الكتاب (الأول) اليوم. ";
  std::string out;
  for (std::size_t i = 0; i < kChars; ++i) quillmere::platform::text::append_utf8(out, pattern[i % pattern.size()]);
  return out;
}

app::TextState message_style() {
  app::TextState style;
  style.width = 640;
  style.height = std::numeric_limits<float>::infinity();
  style.font_size = 24;
  style.line_height = 28;
  return style;
}

// Thread CPU time of the timed loop per character, in nanoseconds (a plain number, not a rate).
void per_char(benchmark::State& state, Clock::time_point start) {
  const double ns = static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
  state.counters["ns_per_char"] = ns / (static_cast<double>(kChars) * static_cast<double>(state.iterations()));
}

void BM_ShapeTextClusters(benchmark::State& state, const std::string& text) {
  const bool rtl = render::text_is_rtl(text);
  const auto start = Clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(render::shape_text_clusters(text, 0, rtl));
  per_char(state, start);
}

void BM_WrapStyledText(benchmark::State& state, const app::StyledText& styled) {
  const auto advance = [](char32_t c, float size) { return app::fallback_char_advance(c, size, 0); };
  const app::TextState style = message_style();
  const auto start = Clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(app::wrap_styled_text(styled, style, advance));
  per_char(state, start);
}

void BM_ParseTextMarkup(benchmark::State& state) {
  const std::string markup = japanese_markup();
  const auto start = Clock::now();
  for (auto _ : state) {
    app::RubyRegistry registry;
    benchmark::DoNotOptimize(app::parse_text_markup(markup, registry, false, 0));
  }
  per_char(state, start);
}

BENCHMARK_CAPTURE(BM_ShapeTextClusters, japanese, japanese().text);
BENCHMARK_CAPTURE(BM_ShapeTextClusters, arabic, arabic());
BENCHMARK_CAPTURE(BM_WrapStyledText, japanese, japanese());
BENCHMARK_CAPTURE(BM_WrapStyledText, arabic, app::StyledText{arabic(), {}, {}, {}, {}});
BENCHMARK(BM_ParseTextMarkup);

}  // namespace
