// The draw-item filter of the title images as the frame build asks it: `draw_item_visible` over 2,000
// cached images per frame (1,200 sprites in node chains of four, 400 of them with a source-revision
// list, 400 title images after the departure, 200 message button skins, 100 images anchored to windows,
// 100 carets), in us per frame, beside a plain loop that only reads the same entries (read_us_per_frame)
// and their ratio. Allocations per frame are counted too; there should be none.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/allocation_count.hpp"
#include "bench/thread_clock.hpp"
#include "quillmere-app/graph/src/model/object_table.hpp"
#include "quillmere-app/input/src/title_controls.hpp"
#include "quillmere-app/input/src/title_images.hpp"
#include "quillmere-app/state/tests/recording_services.hpp"

namespace {

namespace app = quillmere::app;
using Clock = quillmere::bench::ThreadCpuClock;

// Builds a runtime state in memory, fills its image cache with a fixed mix of entries, and times
// how long the visibility filter takes to answer for all of them. `order` lists the handles, and
// both the filter pass and the read-only pass walk it with the same cache lookup, so their ratio
// shows what the filter adds. The library's loop runs first; the counters come from a separate
// fixed number of frames timed by hand.
constexpr int kEntries = 2000;

struct TitleImagesBench {
  // Must stay declared before `neighbours`: members are initialised in declaration order, and most
  // of the recorders there take this log.
  std::shared_ptr<app::testing::CallLog> log = std::make_shared<app::testing::CallLog>();
  app::GraphNeighbours neighbours{std::make_shared<app::testing::RecordingMessages>(log),
                                  std::make_shared<app::testing::RecordingInput>(log),
                                  std::make_shared<app::testing::RecordingSound>(log),
                                  std::make_shared<app::testing::RecordingEffects>(log),
                                  std::make_shared<app::testing::RecordingRaster>(),
                                  std::make_shared<app::testing::RecordingScenario>(log),
                                  std::make_shared<app::testing::RecordingMovies>(log),
                                  std::make_shared<app::testing::CountingGameFolder>(),
                                  std::make_shared<app::testing::RecordingFonts>(log)};
  app::RuntimeState runtime;
  std::vector<app::ObjectHandle> order;  // the entries in the order the frame build asks

  // Handles must be unique across the groups. A repeated one would replace the cache entry yet be
  // listed twice in `order`, so the mix would no longer be the intended one. The groups start at
  // 1000, 5000, 7000, 8000 and 9000, and the largest, 1,200 sprites, ends at 2199.
  void add(app::ObjectHandle handle, app::ObjectImageCacheEntry entry) {
    runtime.graph.image_cache.insert_or_assign(handle, std::move(entry));
    order.push_back(handle);
  }
  static app::ObjectImageCacheEntry entry(std::string name, std::optional<app::ObjectHandle> owner) {
    app::ObjectImageCacheEntry e;
    e.image_key = std::move(name);
    e.owner = owner;
    e.width = e.height = 32;
    return e;
  }

  TitleImagesBench() {
    app::GraphState& g = runtime.graph;
    runtime.input.title_departed = 1;
    // The slot names match the sprites' image keys below, and the 5 is the number that the
    // source-revision lists repeat, so no list disagrees with its slot.
    for (std::int32_t b = 0; b < 16; ++b) g.bitmap_slots[b] = {fmt::format("runtime:bitmap:{}", b), 5};
    for (std::int32_t i = 0; i < 1200; ++i) {
      const app::ObjectHandle sprite = 1000 + i;
      app::ensure_object_node(g, sprite, app::GraphObjectKind::Sprite);
      // Each sprite hangs from the one before it except at multiples of four: 1003 leads through
      // 1002 and 1001 to 1000, and 1004 starts a new chain. The parent's node already exists from
      // the previous round.
      if (i % 4 != 0) app::set_object_parent(g, sprite, sprite - 1);
      // Every third sprite, 400 in all, lists two neighbouring slots, wrapping at 16: sprite 1015
      // would list 15 and 0.
      if (i % 3 == 0) g.object_source_revisions[sprite] = {{i % 16, 5}, {(i + 1) % 16, 5}};
      add(sprite, entry(fmt::format("runtime:bitmap:{}", i % 16), sprite));
    }
    for (std::int32_t i = 0; i < 400; ++i) add(5000 + i, entry("sysgrp.arc:SGTitle000000", std::nullopt));
    for (std::int32_t i = 0; i < 200; ++i) {
      const std::int32_t id = 7000 + i;
      app::TitleControl control;
      control.id = id;
      control.owner = app::kMessageControlOwner;
      runtime.input.title_controls.insert_or_assign(id, control);
      app::ObjectImageCacheEntry button = entry("sysgrp.arc:SGMsgWnd000000", std::nullopt);
      // Links the image to the control registered under the same id just above.
      button.hit_handle = id;
      add(id, std::move(button));
    }
    for (std::int32_t i = 0; i < 100; ++i) {
      // The sum is done unsigned because 0xB0000000 does not fit a signed 32-bit integer. The 100
      // images share 16 windows, so from the seventeenth round on the same window record is simply
      // written again.
      const auto window = static_cast<app::ObjectHandle>(0xB0000000u + static_cast<std::uint32_t>(i % 16));
      g.windows.insert_or_assign(window, app::new_window_record(window, 640, 480, true));
      app::ObjectImageCacheEntry anchored = entry("sysgrp.arc:SGTitle000001", std::nullopt);
      anchored.window_binding = window;
      add(8000 + i, std::move(anchored));
    }
    for (std::int32_t i = 0; i < 100; ++i) add(9000 + i, entry("sysgrp.arc:caret", std::nullopt));
  }

  // One frame of the filter; the count keeps the compiler from dropping any question.
  int ask_frame() {
    int shown = 0;
    for (const app::ObjectHandle handle : order)
      shown += app::draw_item_visible(runtime, neighbours, handle, runtime.graph.image_cache.find(handle)->second);
    return shown;
  }
  // The same entries read and nothing asked.
  int read_frame() const {
    int shown = 0;
    for (const app::ObjectHandle handle : order) {
      const app::ObjectImageCacheEntry& e = runtime.graph.image_cache.find(handle)->second;
      // Uses the flag and the key's length so that the entry really is read: a key such as
      // runtime:bitmap:5 has 16 characters and adds 0, runtime:bitmap:12 has 17 and adds 1.
      shown += e.visible + static_cast<int>(e.image_key.size() & 1);
    }
    return shown;
  }
};

void BM_TitleImageVisibility2000Entries(benchmark::State& state) {
  TitleImagesBench bench;
  // The terms repeat the constructor's loop bounds by hand, so a changed group must be changed
  // here too.
  static_assert(kEntries == 1200 + 400 + 200 + 100 + 100);
  for (auto _ : state) benchmark::DoNotOptimize(bench.ask_frame());

  constexpr int kFrames = 500;
  // Read after the library's loop, so anything allocated only on the first frame is not counted.
  // Over 500 frames, one stray allocation shows as 0.002 per frame and one in each frame as 1.
  const std::uint64_t allocations = quillmere::bench::allocation_count();
  auto start = Clock::now();
  for (int i = 0; i < kFrames; ++i) benchmark::DoNotOptimize(bench.ask_frame());
  const double ask_s = std::chrono::duration<double>(Clock::now() - start).count();
  const std::uint64_t asked_allocations = quillmere::bench::allocation_count() - allocations;
  start = Clock::now();
  for (int i = 0; i < kFrames; ++i) benchmark::DoNotOptimize(bench.read_frame());
  const double read_s = std::chrono::duration<double>(Clock::now() - start).count();

  // Seconds over all the frames become microseconds for one: 0.01 s over 500 frames is 20.
  state.counters["us_per_frame"] = ask_s * 1e6 / kFrames;
  state.counters["read_us_per_frame"] = read_s * 1e6 / kFrames;
  // Reports 0 instead of dividing by zero when the read pass is too short for the clock to
  // register.
  state.counters["time_vs_read"] = read_s > 0 ? ask_s / read_s : 0;
  state.counters["allocs_per_frame"] = static_cast<double>(asked_allocations) / kFrames;
}
BENCHMARK(BM_TitleImageVisibility2000Entries)->Unit(benchmark::kMicrosecond);

}  // namespace
