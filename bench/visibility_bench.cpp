// The per-frame visibility questions the frame build asks of every layer: `object_drawn`,
// `object_render_opacity` and `object_screen_position` over 600 objects (400 sprites hanging in node
// chains of four, 100 windows anchored in pairs, 100 backgrounds), in ns per object, beside a plain loop
// that only reads the same 600 display objects and cached entries (read_ns) and their ratio. The
// allocations per frame of the questions are counted too; they should be none.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "bench/allocation_count.hpp"
#include "bench/thread_clock.hpp"
#include "quillmere-app/graph/src/model/display_object.hpp"
#include "quillmere-app/graph/src/model/object_table.hpp"
#include "quillmere-app/graph/src/model/visibility.hpp"

namespace {

namespace app = quillmere::app;
using Clock = quillmere::bench::ThreadCpuClock;

// Joins the two halves by OR, so 0x80000000 with slot 5 gives 0x80000005; a slot must stay clear
// of the family's bits or two objects would share a handle.
app::ObjectHandle handle_of(std::uint32_t family, std::uint32_t slot) {
  return static_cast<app::ObjectHandle>(family | slot);
}

// Gives an object the cache entry that `ask_frame` and `read_frame` look up, and sets both its
// flags to 1. An entry already stored under the handle is replaced whole, so fields beyond these
// must be set after this call.
void add_layer(app::GraphState& graph, app::ObjectHandle handle, float x, float y) {
  app::ObjectImageCacheEntry entry;
  entry.image_key = "runtime:bitmap:1";
  entry.owner = handle;
  entry.x = x;
  entry.y = y;
  entry.priority = 5;
  graph.image_cache.insert_or_assign(handle, std::move(entry));
  graph.enabled_flags[handle] = 1;
  graph.draw_enabled_flags[handle] = 1;
}

// Each handle in `layers` must have an entry in the graph's `image_cache`: both frame loops
// dereference the lookup without testing for the end.
struct Scene {
  app::GraphState graph;
  std::vector<app::ObjectHandle> layers;  // in the order the frame build would ask
};

Scene make_scene() {
  Scene scene;
  app::GraphState& g = scene.graph;
  for (std::uint32_t i = 0; i < 400; ++i) {
    const app::ObjectHandle sprite = handle_of(0x80000000u, i);
    app::ensure_object_node(g, sprite, app::GraphObjectKind::Sprite);
    app::set_node_position(g, sprite, static_cast<float>(i), 1.0f);
    // Each sprite with an index not divisible by 4 hangs on the one before it: 4 is a root, 5
    // hangs on 4, 6 on 5 and 7 on 6. Counting upwards means the parent's node has already been
    // requested.
    if (i % 4 != 0) app::set_object_parent(g, sprite, handle_of(0x80000000u, i - 1));
    app::DisplayObject& object = app::display_object_entry(g, sprite);
    object.blend_mode = i % 2 == 0 ? 128 : 1;
    // Runs from 0 to 199 and then again, so the 400 sprites cover each value twice.
    object.transparency = static_cast<std::int32_t>(i % 200);
    add_layer(g, sprite, static_cast<float>(i), 2.0f);
    scene.layers.push_back(sprite);
  }
  for (std::uint32_t i = 0; i < 100; ++i) {
    const app::ObjectHandle window = handle_of(0xB0000000u, i);
    app::ensure_object_node_by_handle(g, window);
    app::WindowObject& record = g.windows[window];
    record.x = static_cast<float>(i);
    record.opacity = 0.9f;
    // Odd windows anchor to the even one just before them, so window 1 follows window 0 with an x
    // offset of 4, and no anchor chain is longer than one step.
    if (i % 2 == 1) {
      record.anchor_kind = 1;
      record.anchor = handle_of(0xB0000000u, i - 1);
      record.anchor_offset_x = 4;
    }
    add_layer(g, window, 0.0f, 0.0f);
    // Has to follow `add_layer`, which would overwrite the binding with a fresh entry; `at` throws
    // if the entry is missing.
    g.image_cache.at(window).window_binding = window;
    scene.layers.push_back(window);
  }
  for (std::uint32_t i = 0; i < 100; ++i) {
    const app::ObjectHandle background = handle_of(0x10000000u, i);
    app::ensure_object_node(g, background, app::GraphObjectKind::BackN);
    app::DisplayObject& object = app::display_object_entry(g, background);
    object.background = app::BackgroundState{};
    object.background->background_class = i % 2 == 0 ? app::GraphObjectKind::BackN : app::GraphObjectKind::BackD;
    add_layer(g, background, 0.0f, 0.0f);
    scene.layers.push_back(background);
  }
  g.global_display_offset = {1.0f, -1.0f};
  return scene;
}

// One frame of the questions; the sum keeps the compiler from dropping any of them.
float ask_frame(const Scene& scene, const app::DisplayOffsets& offsets) {
  float sum = 0;
  for (app::ObjectHandle handle : scene.layers) {
    const app::ObjectImageCacheEntry& entry = scene.graph.image_cache.find(handle)->second;
    // An object that is not drawn costs only this first question and adds nothing to the sum.
    if (!app::object_drawn(scene.graph, handle)) continue;
    const float opacity = app::object_render_opacity(scene.graph, handle);
    const app::ScreenPosition at = app::object_screen_position(scene.graph, offsets, handle, entry);
    sum += opacity + at.x + at.y + static_cast<float>(at.depth);
  }
  return sum;
}

// The same records read and nothing asked.
float read_frame(const Scene& scene) {
  float sum = 0;
  for (app::ObjectHandle handle : scene.layers) {
    const app::ObjectImageCacheEntry& entry = scene.graph.image_cache.find(handle)->second;
    const auto object = scene.graph.display_objects.find(handle);
    // A handle without a display object counts as 0 here, though its lookup is still paid for.
    const float transparency =
        object == scene.graph.display_objects.end() ? 0.0f : static_cast<float>(object->second.transparency);
    sum += transparency + entry.x + entry.y + static_cast<float>(entry.priority);
  }
  return sum;
}

// The library's own loop gives the reported time; the counters come from two separate passes of
// fixed length after it, where that timer no longer runs.
void BM_VisibilityQueries600Objects(benchmark::State& state) {
  const Scene scene = make_scene();
  const app::DisplayOffsets offsets{scene.graph.global_display_offset, {0.5f, 0.5f}};
  for (auto _ : state) benchmark::DoNotOptimize(ask_frame(scene, offsets));

  constexpr int kFrames = 2000;
  // With 600 layers this is 1,200,000 object visits per pass, the divisor for both per-object
  // times.
  const double objects = static_cast<double>(scene.layers.size()) * kFrames;
  const std::uint64_t allocations = quillmere::bench::allocation_count();
  auto start = Clock::now();
  for (int i = 0; i < kFrames; ++i) benchmark::DoNotOptimize(ask_frame(scene, offsets));
  const double ask_s = std::chrono::duration<double>(Clock::now() - start).count();
  // Read before the plain pass starts, so the difference covers the asking pass alone.
  const std::uint64_t asked_allocations = quillmere::bench::allocation_count() - allocations;
  start = Clock::now();
  for (int i = 0; i < kFrames; ++i) benchmark::DoNotOptimize(read_frame(scene));
  const double read_s = std::chrono::duration<double>(Clock::now() - start).count();

  // Seconds to nanoseconds per visit: a pass of 0.06 s would give 50 ns.
  state.counters["ns_per_object"] = ask_s * 1e9 / objects;
  state.counters["read_ns_per_object"] = read_s * 1e9 / objects;
  // A read pass too short for the clock to register reports 0 instead of dividing by zero.
  state.counters["time_vs_read"] = read_s > 0 ? ask_s / read_s : 0;
  // Divided as a double, so even one allocation in the whole pass shows, as 0.0005.
  state.counters["allocs_per_frame"] = static_cast<double>(asked_allocations) / kFrames;
}
BENCHMARK(BM_VisibilityQueries600Objects)->Unit(benchmark::kMicrosecond);

}  // namespace
