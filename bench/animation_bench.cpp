// One frame of native object controls: 256 running tween controls and 256 spline controls each polled
// once (the procedure poll's work for 512 waiting threads), beside a plain loop that only interpolates
// the same values linearly. The counters give each side's microseconds of processor time per frame and
// the ratio controls / plain: what the easing curves, the splines and the control bookkeeping (clock
// step, change detection, the action list) cost over a straight line.

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/thread_clock.hpp"
#include "quillmere-app/input/src/input_service.hpp"
#include "quillmere-app/raster/src/animation/motion_controls.hpp"
#include "quillmere-app/state/src/runtime_services.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"

namespace {

using Clock = quillmere::bench::ThreadCpuClock;
using quillmere::app::build_motion_record;
using quillmere::app::ControlPollContext;
using quillmere::app::IntPoint;
using quillmere::app::MotionTables;
using quillmere::app::next_motion_id;
using quillmere::app::ObjectControlGraph;
using quillmere::app::ObjectHandle;
using quillmere::app::poll_native_object_control;
using quillmere::app::RoutedInput;
using quillmere::app::RuntimeState;
using quillmere::app::SplineControl;
using quillmere::app::SplineControlRequest;
using quillmere::app::SplinePoint;
using quillmere::app::TweenMotion;

constexpr int kAnimationBenchControls = 256;
constexpr std::uint64_t kAnimationBenchDuration = 1'000'000'000;  // ms: the controls never finish

// The graph model's setters as no-ops: the benchmark measures the controls, not the objects they move.
class SilentControlGraph final : public ObjectControlGraph {
public:
  std::int64_t applied = 0;
  void set_object_position_by_class(ObjectHandle, std::int32_t x, std::int32_t y) override { applied += x + y; }
  void set_object_alpha_tracked(ObjectHandle, std::int32_t alpha) override { applied += alpha; }
  void set_object_fixed_parameter(ObjectHandle, std::int32_t parameter) override { applied += parameter; }
  std::optional<std::uint32_t> object_order_key(ObjectHandle) override { return std::nullopt; }
  void set_object_position(ObjectHandle, std::int32_t x, std::int32_t y, std::int32_t z) override { applied += x + y + z; }
  void set_node_order_key(ObjectHandle, std::uint32_t) override {}
  bool is_known_handle(ObjectHandle) override { return true; }
  std::optional<IntPoint> object_effective_position(ObjectHandle) override { return IntPoint{}; }
};

void BM_AnimationControlsFrame(benchmark::State& state) {
  auto runtime = std::make_unique<RuntimeState>();
  MotionTables& tables = runtime->graph.motion_tables;
  std::vector<std::uint64_t> tween_ids;
  std::vector<std::uint64_t> spline_ids;
  for (int i = 0; i < kAnimationBenchControls; ++i) {
    TweenMotion t;
    t.motion_id = next_motion_id(tables);
    t.duration = kAnimationBenchDuration;
    t.object = i;
    t.target_x = 1'000'000 + i, t.target_y = 500'000, t.target_transparency = 256, t.target_fixed = 0x10000;
    t.position_curve = i % 16;
    t.alpha_curve = (i + 5) % 16;
    tables.tween_motions.push_back(t);
    tween_ids.push_back(t.motion_id);
    const std::vector<SplinePoint> points{{(i + 300) << 16, (i * 3) << 16, 0, 0}, {(640 - i) << 16, 100 << 16, 0x10000, 0}};
    SplineControlRequest request;
    request.object = i;
    request.points = points;
    request.position_curve = i % 16;
    request.target_alpha = 256;
    request.duration = static_cast<std::int32_t>(kAnimationBenchDuration);
    spline_ids.push_back(build_motion_record(tables, request));
  }
  for (const std::uint64_t id : tween_ids) runtime->graph.motion_start_times[id] = 0;
  for (const std::uint64_t id : spline_ids) runtime->graph.motion_start_times[id] = 0;
  SilentControlGraph graph;
  RoutedInput input;  // input is off for these controls
  ControlPollContext context{*runtime, graph, input};

  // The plain side: the same start and target values, interpolated in a straight line.
  struct PlainLine {
    std::int32_t from, to;
  };
  std::vector<PlainLine> lines;
  for (const TweenMotion& t : tables.tween_motions) lines.push_back({t.start_x, t.target_x});
  for (const SplineControl& s : tables.spline_controls) lines.push_back({s.x_spline.keys.front(), s.end_x});

  double controls = 0.0;
  double plain = 0.0;
  std::int64_t sink = 0;
  for (auto _ : state) {
    runtime->frame.graph_clock += 16;
    const std::uint64_t now = runtime->frame.graph_clock;
    const auto t0 = Clock::now();
    for (const std::uint64_t id : tween_ids) sink += poll_native_object_control(context, 0x21, 0x90, 0, id);
    for (const std::uint64_t id : spline_ids) sink += poll_native_object_control(context, 0x29, 0x90, 0, id);
    const auto t1 = Clock::now();
    const std::int64_t fraction = static_cast<std::int64_t>((now << 16) / kAnimationBenchDuration);
    for (const PlainLine& l : lines) {
      // x, y and alpha (or z) of each control, as three straight lines.
      for (int axis = 0; axis < 3; ++axis) sink += l.from + (((std::int64_t{l.to} - l.from) * fraction) >> 16);
    }
    const auto t2 = Clock::now();
    benchmark::DoNotOptimize(sink);
    controls += std::chrono::duration<double>(t1 - t0).count();
    plain += std::chrono::duration<double>(t2 - t1).count();
  }
  benchmark::DoNotOptimize(graph.applied);
  const double n = static_cast<double>(state.iterations());
  state.counters["controls_us"] = controls * 1e6 / n;
  state.counters["plain_us"] = plain * 1e6 / n;
  state.counters["ratio"] = controls / plain;
}
BENCHMARK(BM_AnimationControlsFrame)->Unit(benchmark::kMicrosecond);

}  // namespace
