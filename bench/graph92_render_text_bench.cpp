// The bitmap text render call (Graph92 0x9C) through the graph dispatcher with the library's services: a
// 200-character Japanese line at size 24 into a 1280 x 200 picture (wrapped where it meets the right edge),
// with Noto Sans CJK as the CPU font and its glyph cache warm, as a game's caption redrawn every frame
// costs. The engine's own call, so there is no reference: the counter us_per_call is tracked.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bench/thread_clock.hpp"
#include "platform/text/utf8.hpp"
#include "quillmere-app/graph/src/model/bitmap_registry.hpp"
#include "quillmere-app/raster/src/session/raster_session.hpp"
#include "quillmere-app/raster/src/text/cpu_glyphs.hpp"
#include "quillmere-app/runtime/src/library_services.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"
#include "quillmere-render/src/font/freetype_face.hpp"

namespace {

namespace app = quillmere::app;
namespace render = quillmere::render;
using Clock = quillmere::bench::ThreadCpuClock;

constexpr char kRenderTextFont[] = "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc";
constexpr char kRenderTextSentence[] =
    "吾輩は猫である。名前はまだ無い。どこで生れたかとんと見当がつかぬ。何でも薄暗いじめじめした所でニャーニャー泣いて"
    "いた事だけは記憶している。";
constexpr std::int32_t kRenderTextBitmap = 40;

std::string render_text_line() {
  const std::u32string sentence = quillmere::platform::text::decode_utf8(kRenderTextSentence);
  std::string text;
  for (std::size_t i = 0; i < 200; ++i) quillmere::platform::text::append_utf8(text, sentence[i % sentence.size()]);
  return text;
}

// The call's 21 arguments: white text at (8, 8), font slot 0, size 24 at full width, a drop shadow.
std::vector<quillmere::vm::VmValue> render_text_args(const std::string& text) {
  using quillmere::vm::VmValue;
  std::vector<VmValue> args;
  for (std::int32_t v : {kRenderTextBitmap, 8, 8, 0, 0xFFFFFF, 0, 0, 0, 0, 24, 100, 0, 0, 1, 0, 1, 5, 5, 0, 128, 0})
    args.push_back(VmValue::Int(v));
  args[3] = VmValue::Str(text);
  return args;
}

void BM_Graph92RenderText(benchmark::State& state) {
  render::GlyphFontRef face;
  if (auto bytes = render::read_font_file_bytes(kRenderTextFont))
    if (auto loaded = render::load_font_face(std::move(*bytes), 0)) face = *loaded;
  if (!face) {
    state.SkipWithError("fonts-noto-cjk is installed by scripts/setup");
    return;
  }
  const app::CpuFontSessionGuard session = app::install_cpu_font_session(face, std::make_shared<app::CpuGlyphCache>());
  const app::RuntimeServices services = app::library_services();
  app::RuntimeState runtime;
  runtime.user_calls.stock_faces["Noto Sans CJK JP"] = app::StockFace{0, -1};
  app::register_runtime_bitmap(runtime.graph, kRenderTextBitmap,
                               quillmere::image::RgbaImage{1280, 200, std::vector<std::uint8_t>(1280 * 200 * 4)}, 2);
  const std::string text = render_text_line();
  const std::vector<quillmere::vm::VmValue> args = render_text_args(text);
  bool unhandled = false;
  const auto render_once = [&] {
    quillmere::vm::NativeCall call;
    call.group = 0x92;
    call.number = 0x9C;
    call.args = args;
    return services.graph->dispatch_graph_call(runtime, call, unhandled);
  };
  // The first call fills the glyph cache, outside the timing.
  if (const quillmere::vm::NativeCallResult first = render_once(); !first.is_done()) {
    state.SkipWithError("the render call failed");
    return;
  }

  double us = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    const quillmere::vm::NativeCallResult answer = render_once();
    us += static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count()) /
          1000.0;
    benchmark::DoNotOptimize(answer);
  }
  state.counters["us_per_call"] = us / static_cast<double>(state.iterations());
  state.counters["lines"] = static_cast<double>(runtime.messages.render_output.line_heights.size());
  (void)app::take_cpu_raster_error();
}
BENCHMARK(BM_Graph92RenderText)->Unit(benchmark::kMicrosecond);

}  // namespace
