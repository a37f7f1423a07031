// The knob pick of one pointer event: `object_under_pointer` for each of 32 knobs (ascending handle,
// keeping the highest key), with 64 pointer targets (half above the knobs) and 16 input regions of four
// areas each over the screen, in us per pointer event; beside a linear scan of the same rectangles that
// finds the topmost one under the pointer (scan_us) and their ratio. The rectangles of knob targets and
// pointer targets come from a stand-in for the input routing that answers from a table, as the real
// routing answers from the objects' drawn extents.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "bench/thread_clock.hpp"
#include "quillmere-app/graph/src/model/display_object.hpp"
#include "quillmere-app/graph/src/model/pointer_targets.hpp"
#include "quillmere-app/graph/src/model/windows.hpp"
#include "quillmere-app/runtime/src/library_services.hpp"
#include "quillmere-app/state/tests/recording_services.hpp"

namespace {

namespace app = quillmere::app;
using Clock = quillmere::bench::ThreadCpuClock;

// Screen rectangles by object, and a pointer hit wherever a rectangle holds the pointer.
class RectangleInput final : public app::testing::RecordingInput {
public:
  using RecordingInput::RecordingInput;
  std::pair<bool, std::int32_t> resolve_pointer_target(app::RuntimeState&, app::ObjectHandle object,
                                                       const app::PointerState& pointer) override {
    const auto it = screen_rects.find(object);
    const bool hit = it != screen_rects.end() && contains(it->second, pointer.x, pointer.y);
    return {hit, hit ? 1 : 0};
  }
  static bool contains(const app::FloatRect& r, float x, float y) {
    return r.x <= x && x < r.x + r.width && r.y <= y && y < r.y + r.height;
  }
};

struct PickRect {
  app::FloatRect rect;
  std::uint32_t key = 0;
};

struct PickBench {
  std::shared_ptr<RectangleInput> input = std::make_shared<RectangleInput>(std::make_shared<app::testing::CallLog>());
  app::RuntimeServices services = [this] {
    app::RuntimeServices s = app::library_services();
    s.input = input;
    return s;
  }();
  app::GraphNeighbours neighbours = app::graph_neighbours(services);
  app::RuntimeState runtime;
  std::vector<PickRect> rects;  // every rectangle the pick considers, for the scan

  app::ObjectHandle sprite(std::uint32_t slot, std::uint32_t key, app::FloatRect rect) {
    const auto handle = static_cast<app::ObjectHandle>(0x80000000u | slot);
    app::display_object_entry(runtime.graph, handle).order_bias = static_cast<std::int32_t>(key);
    input->screen_rects[handle] = rect;
    rects.push_back({rect, key});
    return handle;
  }

  PickBench() {
    runtime.display.logical_width = 1280;
    runtime.display.logical_height = 720;
    app::GraphState& g = runtime.graph;
    for (std::uint32_t i = 0; i < 32; ++i) {
      const app::FloatRect rect{static_cast<float>(i % 8) * 160, static_cast<float>(i / 8) * 180, 150, 40};
      const app::ObjectHandle target = sprite(i, 0x1000 + i, rect);
      app::KnobObject& knob = g.knobs[static_cast<app::ObjectHandle>(0xF0000000u | i)];
      knob.target = target;
      knob.enabled = true;
    }
    for (std::uint32_t i = 0; i < 64; ++i) {
      const app::FloatRect rect{static_cast<float>(i % 16) * 80, static_cast<float>(i / 16) * 180 + 20, 60, 60};
      app::register_pointer_target(g, sprite(100 + i, i % 2 == 0 ? 0x2000 + i : 0x800 + i, rect));
    }
    for (std::int32_t i = 0; i < 16; ++i) {
      const auto window = static_cast<app::ObjectHandle>(0xB0000000u + static_cast<std::uint32_t>(i));
      g.windows[window] = app::new_window_record(window, 320, 180, true);
      g.windows[window].x = static_cast<float>(i % 4) * 320;
      g.windows[window].y = static_cast<float>(i / 4) * 180;
      app::InputRegion& region = g.input_regions[i + 1];
      region.window = window;
      region.hit_key = static_cast<std::uint32_t>(0x10 + i) + app::kInputRegionKeyBias;
      for (std::int32_t a = 0; a < 4; ++a) {
        app::InputRegionArea area;
        area.offset_x = 10 + a * 70;
        area.offset_y = 140;
        area.width = 60;
        area.height = 30;
        region.areas.push_back(area);
        rects.push_back({{g.windows[window].x + static_cast<float>(area.offset_x),
                          g.windows[window].y + static_cast<float>(area.offset_y), 60, 30},
                         region.hit_key});
      }
    }
  }

  // One pointer event: the knob under the pointer with the highest key, then the highest handle.
  std::optional<app::KnobHit> pick(float x, float y) {
    std::optional<app::KnobHit> best;
    for (const auto& [handle, knob] : runtime.graph.knobs) {
      const auto hit = app::object_under_pointer(runtime, neighbours, x, y, handle, knob.target, knob.enabled);
      if (hit && (!best || hit->order_key >= best->order_key)) best = hit;
    }
    return best;
  }

  // The same rectangles scanned once for the topmost under the pointer.
  std::uint32_t scan(float x, float y) const {
    std::uint32_t top = 0;
    for (const PickRect& r : rects)
      if (RectangleInput::contains(r.rect, x, y) && r.key > top) top = r.key;
    return top;
  }
};

void BM_KnobPickPerPointerEvent(benchmark::State& state) {
  PickBench bench;
  std::vector<std::pair<float, float>> pointers;
  for (int i = 0; i < 256; ++i) pointers.emplace_back(static_cast<float>((i * 97) % 1280), static_cast<float>((i * 53) % 720));
  std::size_t at = 0;
  for (auto _ : state) {
    const auto [x, y] = pointers[at++ % pointers.size()];
    benchmark::DoNotOptimize(bench.pick(x, y));
  }

  constexpr int kRounds = 20;
  const double events = static_cast<double>(pointers.size()) * kRounds;
  std::size_t found = 0;
  auto start = Clock::now();
  for (int r = 0; r < kRounds; ++r)
    for (const auto& [x, y] : pointers) found += bench.pick(x, y).has_value() ? 1 : 0;
  const double pick_s = std::chrono::duration<double>(Clock::now() - start).count();
  std::uint64_t keys = 0;
  start = Clock::now();
  for (int r = 0; r < kRounds; ++r)
    for (const auto& [x, y] : pointers) keys += bench.scan(x, y);
  const double scan_s = std::chrono::duration<double>(Clock::now() - start).count();
  benchmark::DoNotOptimize(keys);

  state.counters["us_per_event"] = pick_s * 1e6 / events;
  state.counters["scan_us_per_event"] = scan_s * 1e6 / events;
  state.counters["time_vs_scan"] = scan_s > 0 ? pick_s / scan_s : 0;
  state.counters["knob_hits_per_event"] = static_cast<double>(found) / events;
}
BENCHMARK(BM_KnobPickPerPointerEvent)->Unit(benchmark::kMicrosecond);

}  // namespace
