// The CPU text layout of a text drawn into a bitmap: 1,000 Japanese characters with kinsoku on an
// 800-pixel picture at size 24, laid out with the estimates alone (no CPU font) and with the real
// advances of Noto Sans CJK, beside the message wrap's character line breaks with kinsoku over the same
// text and font in the same run. Counters: microseconds per layout of each side and the ratio (the line
// breaks' time / ours).

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "bench/thread_clock.hpp"
#include "platform/text/utf8.hpp"
#include "quillmere-app/raster/src/session/raster_session.hpp"
#include "quillmere-app/raster/src/text/cpu_glyphs.hpp"
#include "quillmere-app/text/src/cpu_text_layout.hpp"
#include "quillmere-app/text/src/line_breaking.hpp"
#include "quillmere-render/src/font/freetype_face.hpp"

namespace {

namespace app = quillmere::app;
namespace render = quillmere::render;
using Clock = quillmere::bench::ThreadCpuClock;

constexpr char kLayoutCjkFont[] = "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc";
constexpr char kLayoutSentence[] =
    "吾輩は猫である。名前はまだ無い。どこで生れたかとんと見当がつかぬ。何でも薄暗いじめじめした所でニャーニャー泣いて"
    "いた事だけは記憶している。「吾輩はここで始めて人間というものを見た。」";

std::string thousand_characters() {
  const std::u32string sentence = quillmere::platform::text::decode_utf8(kLayoutSentence);
  std::string text;
  for (std::size_t i = 0; i < 1000; ++i) quillmere::platform::text::append_utf8(text, sentence[i % sentence.size()]);
  return text;
}

double layout_us(Clock::time_point from, Clock::time_point to) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count()) / 1000.0;
}

// state.range(0): 1 with the CPU font, 0 with the estimates alone.
void BM_CpuTextLayout(benchmark::State& state) {
  render::GlyphFontRef face;
  if (state.range(0) != 0) {
    if (auto bytes = render::read_font_file_bytes(kLayoutCjkFont))
      if (auto loaded = render::load_font_face(std::move(*bytes), 0)) face = *loaded;
    if (!face) {
      state.SkipWithError("fonts-noto-cjk is installed by scripts/setup");
      return;
    }
  }
  const app::CpuFontSessionGuard session =
      app::install_cpu_font_session(face, std::make_shared<app::CpuGlyphCache>());
  const std::string text = thousand_characters();
  const std::u32string chars = quillmere::platform::text::decode_utf8(text);
  app::CpuTextLayoutRequest request;
  request.chars = chars;
  request.size = 24;
  request.kinsoku = true;
  request.hanging_indent = true;
  request.image_width = 800;
  request.image_height = 600;
  app::SessionTextMetrics metrics;

  app::TextState style;
  style.width = 800;
  style.height = 1e6f;
  style.font_size = 24;
  style.line_height = 24;
  style.wrap_rule = {app::LineBreakStyle::Kind::Mvk100, true};
  const auto advance = [](char32_t c, float size) { return app::cpu_char_advance(c, size); };

  double ours = 0;
  double theirs = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    const app::CpuTextLayout layout = app::layout_cpu_text(request, metrics);
    const auto middle = Clock::now();
    const app::LineBreaks breaks = app::insert_line_breaks(text, {}, style, advance);
    ours += layout_us(start, middle);
    theirs += layout_us(middle, Clock::now());
    benchmark::DoNotOptimize(layout.placements.data());
    benchmark::DoNotOptimize(breaks.text.data());
  }
  const auto runs = static_cast<double>(state.iterations());
  state.counters["us_per_layout"] = ours / runs;
  state.counters["line_breaks_us"] = theirs / runs;
  state.counters["ratio"] = theirs / ours;
  (void)app::take_cpu_raster_error();
}
BENCHMARK(BM_CpuTextLayout)->ArgNames({"font"})->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
