// The message road of a 2 KB Japanese page (about 680 characters with rubies, bold runs and inline
// events): its composition for a window and its full reveal over 60 frames, timed per frame against
// the 16 ms frame budget; and the re-wrap of the whole page that every further message on it costs.
// The engine's own rules, so there is no reference library: the counters us_per_frame (with
// budget_ratio = time per frame / 16 ms) and us_per_message are tracked. Characters are measured with
// the font-free fallback advance; the text record takes the stand-in line breaks. And one tick of the
// caret of a message waiting at its end (a three-line message of 120 characters in a window, left to
// right and right to left, a frame change on every tick), tracked as us_per_tick.

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "bench/thread_clock.hpp"
#include "platform/text/utf8.hpp"
#include "quillmere-app/graph/src/calls/graph_service.hpp"
#include "quillmere-app/graph/src/model/graph_state.hpp"
#include "quillmere-app/runtime/src/library_services.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"
#include "quillmere-app/text/src/line_breaking.hpp"
#include "quillmere-app/text/src/message_caret.hpp"
#include "quillmere-app/text/src/message_composition.hpp"
#include "quillmere-app/text/src/message_reveal.hpp"

namespace {

namespace app = quillmere::app;
using Clock = quillmere::bench::ThreadCpuClock;

constexpr std::size_t kMessagePageBytes = 2048;
constexpr std::uint64_t kMessageFrames = 60;
constexpr double kMessageFrameBudgetUs = 16'000;
const std::int32_t kBenchWindow = static_cast<std::int32_t>(0xB0000001);

// Sentences with a ruby every 100 characters, a bold word every 150 and an event every 200, until
// the plain text holds 2 KB of UTF-8.
std::string message_bench_page() {
  const std::u32string pattern = U"今日は学校へ行きました。「先生」が、黒板に漢字を書いていた。そして私たちは静かに聞いていましたね！";
  std::string out;
  std::size_t bytes = 0;
  for (std::size_t i = 0; bytes < kMessagePageBytes; ++i) {
    if (i % 100 == 10) out += "<rかんじ>";
    if (i % 150 == 40) out += "<b>";
    if (i % 150 == 44) out += "</b>";
    if (i % 200 == 70) out += "<ev1>";
    const std::size_t before = out.size();
    quillmere::platform::text::append_utf8(out, pattern[i % pattern.size()]);
    bytes += out.size() - before;
  }
  return out;
}

// A named callable: the advance the composition borrows must outlive the call.
const auto message_bench_advance = [](char32_t c, float size) { return app::fallback_char_advance(c, size, 0); };

struct MessageBenchRoad {
  app::RuntimeServices services = app::library_services();
  app::RuntimeState runtime;
};

void BM_ComposeAndRevealPage(benchmark::State& state) {
  const std::string page = message_bench_page();
  MessageBenchRoad road;
  std::uint64_t frame_ms = 0;
  const auto start = Clock::now();
  for (auto _ : state) {
    road.runtime.messages.styled_texts.clear();
    road.runtime.messages.reveal.speed = 1;
    app::ComposedMessage composed =
        app::compose_message_text(road.runtime, *road.services.graph, message_bench_advance, kBenchWindow, page);
    const std::uint64_t chars = quillmere::platform::text::decode_utf8(composed.text.text).size();
    frame_ms = (chars + kMessageFrames - 1) / kMessageFrames;
    app::begin_text_animation(road.runtime.messages.reveal, std::move(composed.text), app::kDefaultMessageKey,
                              composed.start);
    for (std::uint64_t f = 0; f < kMessageFrames; ++f) app::step_message_reveal(road.runtime, *road.services.fonts, frame_ms);
    road.runtime.system.events.queue.clear();
    benchmark::DoNotOptimize(road.runtime.messages.reveal.revealed);
  }
  const double us = static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count()) / 1000.0;
  const double per_frame = us / (static_cast<double>(kMessageFrames) * static_cast<double>(state.iterations()));
  state.counters["us_per_frame"] = per_frame;
  state.counters["budget_ratio"] = per_frame / kMessageFrameBudgetUs;
  if (road.runtime.messages.reveal.step < road.runtime.messages.reveal.step_ends.size())
    state.SkipWithError("the page was not revealed within 60 frames");
}

void BM_RewrapPagePerMessage(benchmark::State& state) {
  const std::string page = message_bench_page();
  MessageBenchRoad road;
  (void)app::compose_message_text(road.runtime, *road.services.graph, message_bench_advance, kBenchWindow, page);
  const app::WindowStyledText full = road.runtime.messages.styled_texts.at(kBenchWindow);
  Clock::duration composing{};
  for (auto _ : state) {
    state.PauseTiming();
    road.runtime.messages.styled_texts[kBenchWindow] = full;
    state.ResumeTiming();
    const auto start = Clock::now();
    benchmark::DoNotOptimize(
        app::compose_message_text(road.runtime, *road.services.graph, message_bench_advance, kBenchWindow, "「はい」"));
    composing += Clock::now() - start;
  }
  state.counters["us_per_message"] = static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(composing).count()) /
                                     1000.0 / static_cast<double>(state.iterations());
}

// Arg 0: a left-to-right message; 1: a right-to-left one (shaped to measure its last line).
void BM_NativeMessageCaretTick(benchmark::State& state) {
  MessageBenchRoad road;
  app::RuntimeState& runtime = road.runtime;
  const auto graph = std::make_shared<app::GraphCalls>(app::graph_neighbours(road.services));
  runtime.graph.windows.emplace(kBenchWindow, app::new_window_record(kBenchWindow, 1280, 200, true));
  runtime.graph.bitmap_sizes[7] = {16, 24};
  runtime.graph.caret.frames = {7, -1, 7, -1};
  runtime.graph.native_message.caret_frame_delay = 0;
  const std::u32string line = state.range(0) == 0 ? U"The rain had stopped before dawn, and the road shone. "
                                                  : U"\u0643\u0627\u0646 \u0627\u0644\u0645\u0637\u0631 \u0642\u062F "
                                                    U"\u062A\u0648\u0642\u0641 \u0642\u0628\u0644 \u0627\u0644\u0641\u062C\u0631. ";
  std::string text;
  for (std::size_t i = 0; i < 120; ++i) {
    if (i == 40 || i == 80) text += '\n';
    quillmere::platform::text::append_utf8(text, line[i % line.size()]);
  }
  app::BitmapText& record = runtime.messages.text_records[app::kDefaultMessageKey];
  record.source_text = text;
  record.target = kBenchWindow;
  record.font_size = 24;
  record.line_height = 30;
  std::uint32_t now = 0;
  Clock::duration ticking{};
  for (auto _ : state) {
    const auto start = Clock::now();
    benchmark::DoNotOptimize(app::tick_native_message_caret(runtime, *graph, message_bench_advance, now += 16));
    ticking += Clock::now() - start;
  }
  if (runtime.graph.native_message.current_caret.tag == 2) state.SkipWithError("no caret was shown");
  state.counters["us_per_tick"] = static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(ticking).count()) /
                                  1000.0 / static_cast<double>(state.iterations());
}

BENCHMARK(BM_ComposeAndRevealPage);
BENCHMARK(BM_NativeMessageCaretTick)->Arg(0)->Arg(1);
BENCHMARK(BM_RewrapPagePerMessage);

}  // namespace
