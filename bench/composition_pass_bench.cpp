// The effect composition pass at 1280 x 720 over the library's services: a full-screen background, 24
// sprites of 160 x 120 and a filter above them. One iteration times a full pass (the cache emptied first)
// and then a second pass over the unchanged frame, which the cache turns away; the counters give both in
// milliseconds of thread CPU time and the share the second costs of the first.

#include <cstdint>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/beside_plain.hpp"
#include "bench/pictures.hpp"
#include "quillmere-app/effects/src/runtime_layers.hpp"
#include "quillmere-app/graph/src/model/display_object.hpp"
#include "quillmere-app/graph/src/model/object_table.hpp"
#include "quillmere-app/graph/src/model/visibility.hpp"
#include "quillmere-app/runtime/src/library_services.hpp"

namespace quillmere::app {
namespace {

void show_sprite(RuntimeState& runtime, GraphNeighbours& neighbours, const std::string& name, image::RgbaImage picture,
                 std::int32_t x, std::int32_t y, std::int32_t priority) {
  GraphState& graph = runtime.graph;
  const ObjectHandle sprite = create_display_object(runtime, neighbours, kSpriteFamily, GraphObjectKind::Sprite, 3);
  DisplayObject& object = display_object_entry(graph, sprite);
  object.priority = priority;
  object.position = {x, y};
  set_node_priority(graph, sprite, priority);
  const std::uint32_t width = picture.width, height = picture.height;
  (void)put_named_image(graph.images, name, std::move(picture));
  register_runtime_layer(graph, sprite, name, width, height);
  set_object_draw_enabled(graph, sprite, 1);
}

vm::NativeCallResult graph90(const RuntimeServices& services, RuntimeState& runtime, std::uint16_t number,
                             std::initializer_list<std::int32_t> args) {
  vm::NativeCall call;
  call.group = 0x90;
  call.number = number;
  for (std::int32_t v : args) call.args.push_back(vm::VmValue::Int(v));
  bool unhandled = false;
  return services.graph->dispatch_graph_call(runtime, call, unhandled);
}

void BM_CompositionPass(benchmark::State& state) {
  const RuntimeServices services = library_services();
  auto runtime = std::make_unique<RuntimeState>();
  runtime->display.logical_width = 1280;
  runtime->display.logical_height = 720;
  GraphNeighbours neighbours = graph_neighbours(services);
  show_sprite(*runtime, neighbours, "bench:background",
              image::RgbaImage{1280, 720, bench::sprite_like_rgba(1280, 720, 3)}, 0, 0, 1);
  for (std::int32_t i = 0; i < 24; ++i)
    show_sprite(*runtime, neighbours, fmt::format("bench:sprite:{}", i),
                image::RgbaImage{160, 120, bench::sprite_like_rgba(160, 120, static_cast<std::uint32_t>(i))},
                (i % 8) * 160, (i / 8) * 240 + 40, 10 + i);
  const vm::NativeCallResult filter = graph90(services, *runtime, 0x60, {});
  if (!filter.is_done() ||
      !graph90(services, *runtime, 0x65, {filter.value().as_int(), 0x402010, 160, 100}).is_done()) {
    state.SkipWithError("the filter could not be configured");
    return;
  }
  const std::string name = fmt::format("runtime:filter:{}", filter.value().as_int());
  double full_ms = 0, cached_ms = 0;
  std::uint64_t republished = 0;
  for (auto _ : state) {
    runtime->effect_layers.composition.valid = false;
    full_ms += bench::cpu_milliseconds([&] { services.effects->render_map_filters(*runtime); });
    const std::uint64_t revision = runtime->graph.images.revisions.at(name);
    cached_ms += bench::cpu_milliseconds([&] { services.effects->render_map_filters(*runtime); });
    if (runtime->graph.images.revisions.at(name) != revision) ++republished;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["full_pass_ms"] = full_ms / n;
  state.counters["unchanged_pass_ms"] = cached_ms / n;
  state.counters["unchanged_over_full"] = cached_ms / full_ms;
  // Any pass over the unchanged frame that published is a fault of the cache, not a speed.
  if (republished != 0) state.SkipWithError("a pass over an unchanged frame published the filter again");
}

BENCHMARK(BM_CompositionPass)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quillmere::app
