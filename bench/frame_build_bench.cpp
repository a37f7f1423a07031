// The frame road on the machine's GLES (llvmpipe in CI): a 1280x720 frame of N sprites (64, 512, 4096)
// over 64 pictures of 256x256 and 16 text records, built from the graph state (draw list, texture sync,
// item assembly), handed over, drawn and read back, in ms per frame; beside it in the same run the
// renderer alone drawing the same prepared item list (the floor, as in render_bench), and their ratio.
// Each frame moves one sprite by a pixel, so the list changes and the target is drawn again. Then the
// unchanged frame: built again, handed over equal, nothing uploaded and no GPU work, with the share of
// the draw list in it.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "quillmere-app/graph/src/draw/draw_list.hpp"
#include "quillmere-app/graph/src/draw/frame_build.hpp"
#include "quillmere-app/graph/src/model/bitmap_registry.hpp"
#include "quillmere-app/graph/src/model/display_object.hpp"
#include "quillmere-app/graph/src/model/object_table.hpp"
#include "quillmere-app/runtime/src/gles_renderer.hpp"
#include "quillmere-app/runtime/src/library_services.hpp"
#include "quillmere-app/text/src/frame_text_layout.hpp"
#include "quillmere-render/src/font/system_fonts.hpp"
#include "quillmere-render/src/render_frame.hpp"

namespace {

namespace app = quillmere::app;
using WallClock = std::chrono::steady_clock;

constexpr std::int32_t kFrameWidth = 1280;
constexpr std::int32_t kFrameHeight = 720;
constexpr std::int32_t kFramePictures = 64;
constexpr std::int32_t kFrameTextRecords = 16;

struct FrameScene {
  app::RuntimeServices services = app::library_services();
  app::GraphNeighbours neighbours = app::graph_neighbours(services);
  std::unique_ptr<app::RuntimeState> runtime = std::make_unique<app::RuntimeState>();
  app::FrameTextRecords text{services.graph};
  std::unique_ptr<app::OffscreenRenderer> renderer;
  app::UploadedTextures uploaded;
  app::ObjectHandle moving = 0;
};

std::expected<std::unique_ptr<FrameScene>, std::string> make_frame_scene(std::uint32_t sprites) {
  auto scene = std::make_unique<FrameScene>();
  app::RuntimeState& runtime = *scene->runtime;
  runtime.display.logical_width = kFrameWidth;
  runtime.display.logical_height = kFrameHeight;
  app::GraphState& g = runtime.graph;
  for (std::int32_t n = 0; n < kFramePictures; ++n) {
    quillmere::image::RgbaImage picture{256, 256, std::vector<std::uint8_t>(256u * 256u * 4u)};
    for (std::size_t i = 0; i < picture.pixels.size(); i += 4) {
      picture.pixels[i] = static_cast<std::uint8_t>(i * 7 + static_cast<std::size_t>(n));
      picture.pixels[i + 1] = static_cast<std::uint8_t>(n * 4);
      picture.pixels[i + 2] = static_cast<std::uint8_t>(i >> 10);
      picture.pixels[i + 3] = static_cast<std::uint8_t>(160 + (i & 63));
    }
    app::register_runtime_bitmap(g, n, std::move(picture), 2);
  }
  for (std::uint32_t i = 0; i < sprites; ++i) {
    const auto sprite = static_cast<app::ObjectHandle>(0x80000000u | i);
    app::ensure_object_node(g, sprite, app::GraphObjectKind::Sprite);
    app::DisplayObject& object = app::display_object_entry(g, sprite);
    object.priority = static_cast<std::int32_t>(i % 40);
    app::ObjectImageCacheEntry& entry = g.image_cache[sprite];
    entry.image_key = app::runtime_bitmap_key(static_cast<std::int32_t>(i % kFramePictures));
    entry.owner = sprite;
    entry.hit_handle = sprite;
    entry.x = static_cast<float>((i * 37) % 1100);
    entry.y = static_cast<float>((i * 53) % 560);
    entry.width = entry.height = 128;
    entry.priority = object.priority;
  }
  scene->moving = static_cast<app::ObjectHandle>(0x80000000u);
  for (std::int32_t k = 0; k < kFrameTextRecords; ++k) {
    app::BitmapText& record = runtime.messages.text_records[-100000 - k];
    record.source_text = "A line of text number " + std::to_string(k);
    record.x = 40;
    record.y = static_cast<float>(40 * k);
    record.font_size = 24;
    record.shown = 1;
    record.standalone = 1;
  }

  auto font = quillmere::render::load_system_cjk_font("A");
  if (!font) return std::unexpected(std::move(font).error());
  auto pending = scene->services.renderer->create_offscreen_renderer(kFrameWidth, kFrameHeight, 2, *font);
  auto created = pending->poll(nullptr);
  if (!created || !*created) return std::unexpected(created ? created->error() : std::string("not created"));
  scene->renderer = std::move(**created);
  scene->renderer->resize_offscreen_target(kFrameWidth, kFrameHeight);
  return scene;
}

// One frame through the whole road; false with the error set on the state.
bool frame_road(FrameScene& scene, benchmark::State& state) {
  auto items = app::build_render_frame(*scene.renderer, *scene.runtime, scene.neighbours, scene.text, scene.uploaded);
  if (!items) {
    state.SkipWithError(items.error().c_str());
    return false;
  }
  scene.renderer->set_frame_items(std::move(*items));
  if (auto rendered = scene.renderer->render_frame(); !rendered) {
    state.SkipWithError(rendered.error().c_str());
    return false;
  }
  return true;
}

void BM_FrameBuildAndRender(benchmark::State& state) {
  auto scene = make_frame_scene(static_cast<std::uint32_t>(state.range(0)));
  if (!scene) return state.SkipWithError(scene.error().c_str());
  FrameScene& s = **scene;
  if (!frame_road(s, state)) return;
  auto& gpu = static_cast<app::GlesRenderer&>(*s.renderer).gpu();
  const std::vector<quillmere::render::FrameItem> prepared = gpu.frame_items;

  double road_seconds = 0;
  double floor_seconds = 0;
  float shift = 1;
  for (auto _ : state) {
    s.runtime->graph.image_cache.at(s.moving).x += shift;  // the list changes: the target is drawn again
    shift = -shift;
    const auto road_start = WallClock::now();
    if (!frame_road(s, state)) return;
    const auto road_end = WallClock::now();

    gpu.target->dirty = true;  // the renderer alone on an equal, already prepared list
    if (auto rendered = quillmere::render::render_frame(gpu); !rendered) return state.SkipWithError(rendered.error().c_str());
    const auto floor_end = WallClock::now();

    const double road = std::chrono::duration<double>(road_end - road_start).count();
    road_seconds += road;
    floor_seconds += std::chrono::duration<double>(floor_end - road_end).count();
    state.SetIterationTime(road);
  }
  benchmark::DoNotOptimize(prepared.size());
  const auto n = static_cast<double>(state.iterations());
  state.counters["road_ms"] = road_seconds * 1e3 / n;
  state.counters["floor_ms"] = floor_seconds * 1e3 / n;
  state.counters["ratio"] = floor_seconds > 0 ? road_seconds / floor_seconds : 0;
}
BENCHMARK(BM_FrameBuildAndRender)->Arg(64)->Arg(512)->Arg(4096)->Unit(benchmark::kMillisecond)->UseManualTime();

void BM_FrameUnchanged(benchmark::State& state) {
  auto scene = make_frame_scene(static_cast<std::uint32_t>(state.range(0)));
  if (!scene) return state.SkipWithError(scene.error().c_str());
  FrameScene& s = **scene;
  if (!frame_road(s, state)) return;
  const std::uint64_t serial = s.renderer->readback()->frame_id;
  double road_seconds = 0;
  double draw_list_seconds = 0;
  for (auto _ : state) {
    const auto road_start = WallClock::now();
    if (!frame_road(s, state)) return;
    const auto road_end = WallClock::now();
    benchmark::DoNotOptimize(app::build_draw_list(*s.runtime, s.neighbours).size());  // its share
    const auto list_end = WallClock::now();
    const double road = std::chrono::duration<double>(road_end - road_start).count();
    road_seconds += road;
    draw_list_seconds += std::chrono::duration<double>(list_end - road_end).count();
    state.SetIterationTime(road);
  }
  if (s.renderer->readback()->frame_id != serial) state.SkipWithError("an unchanged frame was drawn again");
  const auto n = static_cast<double>(state.iterations());
  state.counters["road_ms"] = road_seconds * 1e3 / n;
  state.counters["draw_list_ms"] = draw_list_seconds * 1e3 / n;
}
BENCHMARK(BM_FrameUnchanged)->Arg(512)->Arg(4096)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace
