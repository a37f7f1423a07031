// The host step and the frame outputs:
// - a step at 1280x720 on the stand-in renderer, split into the tick (the VM yields once), the render
//   and read-back, and the publish of the frame into the shared slots (counters in ms; the whole step
//   should stay well under 16 ms and the publish under 2 ms);
// - publishing a 1920x1080 frame and copying it out with hxmvk_copy_frame, beside a memcpy of the same
//   8.3 MB in the same run (copy_over_memcpy should stay at or below 2.5), and the swap hand-over;
// - queue_shared_host_event on a full queue, with room made at the front and at the back;
// - the host's cost per VM pass in a tick of 256 root-thread switches.

#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <stdexcept>
#include <vector>

#include <benchmark/benchmark.h>

#include "quillmere-app/runtime/src/engine_runtime.hpp"
#include "quillmere-app/runtime/src/engine_tick.hpp"
#include "quillmere-app/runtime/src/host_runtime.hpp"
#include "quillmere-app/runtime/src/vm_host_tick.hpp"
#include "quillmere-app/runtime/src/library_services.hpp"
#include "quillmere-hexaplume/include/quillmere_engine.h"
#include "quillmere-hexaplume/src/publish.hpp"
#include "quillmere-hexaplume/src/session.hpp"
#include "quillmere-hexaplume/tests/fixtures/fake_runtime.hpp"
#include "tools/assembler/src/assembler.hpp"

namespace {

using namespace quillmere;
using WallClock = std::chrono::steady_clock;

double ms(WallClock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::unique_ptr<app::EngineRuntime> runtime_running(const char* source, std::int32_t width, std::int32_t height) {
  auto program = assembler::assemble(source);
  if (!program) throw std::runtime_error(program.error().text());
  app::RuntimeServices services = app::library_services();
  app::VmHost host = app::build_vm_host({"sysprg.arc:bench._tp", *program, nullptr, {}}, {}, 0, nullptr, services,
                                        vm::process_environment);
  host.runtime->display.logical_width = width;
  host.runtime->display.logical_height = height;
  auto runtime = std::make_unique<app::EngineRuntime>(std::move(host), std::move(services));
  runtime->audio_mode = app::kSilentAudioMode;
  if (!app::attach_offscreen_renderer(*runtime, 1)) throw std::runtime_error("no stand-in renderer");
  return runtime;
}

constexpr const char* kYieldForever = ".func main\ntop:\n    sys1 0x5F\n    jmp_rel top\n";
constexpr const char* kSwitchForever = ".func main\ntop:\n    push_byte 1\n    sys1 0x5E\n    jmp_rel top\n";

void BM_HostStep1280x720(benchmark::State& state) {
  auto runtime = runtime_running(kYieldForever, 1280, 720);
  hexaplume::SessionShared shared;
  std::uint64_t now = 1'000'000'000;
  (void)app::host_step(*runtime, now);
  WallClock::duration tick{}, step{}, publish{};
  for (auto _ : state) {
    now += 16'000'000;
    WallClock::duration this_tick{};
    const auto t0 = WallClock::now();
    auto stepped = app::host_step(*runtime, now, [&](app::EngineRuntime& r, std::uint64_t a, std::uint64_t b,
                                                     app::AudioOutput* audio) {
      const auto s = WallClock::now();
      auto result = app::tick_runtime(r, a, b, audio);
      this_tick = WallClock::now() - s;
      return result;
    });
    const auto t1 = WallClock::now();
    if (!stepped) state.SkipWithError(stepped.error().c_str());
    // What publishing copies of the frame: the read-back into the shared slot.
    const auto readback = app::frame_readback(*runtime);
    if (!readback) state.SkipWithError("no frame");
    const auto t2 = WallClock::now();
    if (auto slot = shared.frame.lock()) {
      (*slot)->pixels.assign(readback->pixels.begin(), readback->pixels.end());
      (*slot)->id = readback->frame_id;
    }
    const auto t3 = WallClock::now();
    tick += this_tick;
    step += t1 - t0;
    publish += t3 - t2;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["tick_ms"] = ms(tick) / n;
  state.counters["render_ms"] = (ms(step) - ms(tick)) / n;
  state.counters["publish_ms"] = ms(publish) / n;
  state.counters["step_total_ms"] = (ms(step) + ms(publish)) / n;
}
BENCHMARK(BM_HostStep1280x720)->Unit(benchmark::kMillisecond);

// A session over the fake runtime whose read-back is a 1920x1080 frame.
struct FullHdSession {
  std::shared_ptr<hexaplume::fixtures::FakeRuntimeScript> script =
      std::make_shared<hexaplume::fixtures::FakeRuntimeScript>();
  std::unique_ptr<SessionHandle> handle;
  FullHdSession() {
    script->record_calls = false;
    script->frame_width = 1920;
    script->frame_height = 1080;
    script->frame_pixels.assign(std::size_t{1920} * 1080 * 4, 0x5A);
    hexaplume::SessionConfig config;
    config.resource_root = "/game";
    config.user_root = "/user";
    auto started =
        hexaplume::start_engine_session(config, hexaplume::SessionOptions{.boot = hexaplume::fixtures::fake_boot(script)});
    if (!started) throw std::runtime_error(started.error().message);
    handle = std::move(*started);
  }
  ~FullHdSession() { hexaplume::destroy_session(std::move(handle)); }
  // A new frame id, published by a step.
  void next_frame(std::uint64_t id) {
    script->configure([&](hexaplume::fixtures::FakeRuntimeScript& s) { s.frame_id = id; });
    (void)hxmvk_step(handle.get(), id);
    // A step is only posted: wait until the engine thread has published its frame, or the copy would
    // race the publish for the frame lock and time both.
    hxmvk_barrier(handle.get());
  }
};

void BM_PublishAndCopyFrame1920x1080(benchmark::State& state) {
  FullHdSession session;
  std::vector<std::uint8_t> dst(std::size_t{1920} * 1080 * 4);
  std::vector<std::uint8_t> reference(dst.size(), 0x33);
  std::uint64_t id = 0;
  std::uint64_t token = 0;
  WallClock::duration publish{}, copy{}, plain{};
  for (auto _ : state) {
    const auto t0 = WallClock::now();
    session.next_frame(++id);
    const auto t1 = WallClock::now();
    std::int32_t w = 0, h = 0;
    if (hxmvk_copy_frame(session.handle.get(), dst.data(), dst.size(), &w, &h, &token) != 1)
      state.SkipWithError("no copy");
    const auto t2 = WallClock::now();
    std::memcpy(dst.data(), reference.data(), dst.size());
    benchmark::ClobberMemory();
    const auto t3 = WallClock::now();
    publish += t1 - t0;
    copy += t2 - t1;
    plain += t3 - t2;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["publish_step_ms"] = ms(publish) / n;
  state.counters["copy_ms"] = ms(copy) / n;  // also the frame lock's hold time of a copy
  state.counters["memcpy_ms"] = ms(plain) / n;
  state.counters["copy_over_memcpy"] = ms(copy) / ms(plain);
}
BENCHMARK(BM_PublishAndCopyFrame1920x1080)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PublishAndSwapFrame1920x1080(benchmark::State& state) {
  FullHdSession session;
  std::vector<std::uint8_t> mine;
  std::uint64_t id = 0;
  std::uint64_t last = 0;
  WallClock::duration swap{};
  for (auto _ : state) {
    session.next_frame(++id);
    const auto t0 = WallClock::now();
    const hexaplume::FrameSwap swapped = hexaplume::swap_published_frame(*session.handle->shared, mine, last);
    swap += WallClock::now() - t0;
    if (swapped.state != hexaplume::FrameSwap::State::Swapped) state.SkipWithError("no swap");
    last = swapped.id;
  }
  state.counters["swap_us"] = ms(swap) * 1000 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_PublishAndSwapFrame1920x1080)->Unit(benchmark::kMillisecond)->UseRealTime();

// A full queue: room is made by the oldest droppable event, at the front (all log lines) or at the
// back (1023 requests before one log line).
void BM_QueueSharedEventOnAFullQueue(benchmark::State& state) {
  const bool droppable_at_back = state.range(0) != 0;
  std::deque<hexaplume::HostEvent> queue;
  for (std::size_t i = 0; i < hexaplume::kSharedEventCapacity; ++i) {
    const bool request = droppable_at_back && i + 1 < hexaplume::kSharedEventCapacity;
    queue.push_back(hexaplume::HostEvent{"line", 0, request ? 5u : 1u, 0});
  }
  for (auto _ : state) {
    hexaplume::queue_shared_host_event(queue, hexaplume::HostEvent{"line", 0, 1, 0});
    benchmark::DoNotOptimize(queue.back());
  }
}
BENCHMARK(BM_QueueSharedEventOnAFullQueue)->Arg(0)->Arg(1);

void BM_VmHostTickOf256Passes(benchmark::State& state) {
  auto runtime = runtime_running(kSwitchForever, 800, 600);
  std::uint64_t passes = 0;
  std::uint64_t steps = 0;
  for (auto _ : state) {
    const app::VmHostTickResult result = app::vm_host_tick(*runtime);
    passes += result.passes;
    steps += result.total_steps;
  }
  state.counters["time_per_pass"] =
      benchmark::Counter(static_cast<double>(passes), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["steps_per_pass"] = static_cast<double>(steps) / static_cast<double>(passes);
}
BENCHMARK(BM_VmHostTickOf256Passes)->Unit(benchmark::kMicrosecond);

}  // namespace
