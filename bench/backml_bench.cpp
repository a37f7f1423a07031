// The multi-layer background at 1280 x 720 with all eight layers bound to 1280 x 720 bitmaps, sampled
// bilinearly, each turned and scaled a little so every layer takes the general path through the
// rotate-and-scale kernel, composed once per simulated frame as the frame update does: ms per frame
// (thread CPU time) beside the 16 ms frame budget.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "bench/thread_clock.hpp"
#include "quillmere-app/graph/src/model/bitmap_registry.hpp"
#include "quillmere-app/graph/src/model/display_object.hpp"
#include "quillmere-app/runtime/src/library_services.hpp"

namespace {

namespace app = quillmere::app;
using Clock = quillmere::bench::ThreadCpuClock;

constexpr std::uint32_t kWidth = 1280;
constexpr std::uint32_t kHeight = 720;
constexpr std::int32_t kUnit = 0x10000;

// The seed shifts the colour bytes, which wrap at 256, so the layers get different pictures. Alpha
// runs from 128 to 255 along the diagonals, so no pixel is fully transparent and most are partly
// so.
quillmere::image::RgbaImage layer_picture(std::uint32_t seed) {
  quillmere::image::RgbaImage picture{kWidth, kHeight, std::vector<std::uint8_t>(std::size_t{kWidth} * kHeight * 4)};
  for (std::uint32_t y = 0; y < kHeight; ++y)
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      std::uint8_t* pixel = &picture.pixels[(std::size_t{y} * kWidth + x) * 4];
      pixel[0] = static_cast<std::uint8_t>(x + seed);
      pixel[1] = static_cast<std::uint8_t>(y * 3 + seed);
      pixel[2] = static_cast<std::uint8_t>((x ^ y) + seed);
      pixel[3] = static_cast<std::uint8_t>(128 + (x + y) % 128);
    }
  return picture;
}

// Holds everything a frame needs between calls. The pictures are made and the layers set up once
// in the constructor, so frame() does only the composing.
struct LayeredScene {
  app::RuntimeServices services = app::library_services();
  app::RuntimeState runtime;

  LayeredScene() {
    runtime.display.logical_width = kWidth;
    runtime.display.logical_height = kHeight;
    const app::ObjectHandle background = app::set_current_object_class(runtime, app::GraphObjectKind::BackMl);
    app::BackMlState& backml = runtime.graph.backml;
    backml.active = true;
    for (std::uint32_t i = 0; i < app::kBackMlLayerCount; ++i) {
      const auto bitmap = static_cast<std::int32_t>(100 + i);
      // The bitmap must be registered before its slot is read below: at() throws for a number that
      // has no slot, and the layer has to carry the revision that registration gave.
      app::register_runtime_bitmap(runtime.graph, bitmap, layer_picture(i * 37), 2);
      app::BackMlLayer& layer = backml.layers[i];
      layer.bound = layer.enabled = 1;
      layer.bitmap = bitmap;
      layer.bitmap_revision = runtime.graph.bitmap_slots.at(bitmap).revision;
      // Positions are 16.16 fixed point. The anchor and the source point are both (640, 360), the
      // centre of the screen and of the picture.
      layer.anchor = {640 * kUnit, 360 * kUnit};
      layer.source = {640 * kUnit, 360 * kUnit};
      // The layers turn by 1 to 8 degrees. Starting from i + 1 keeps the first layer from being
      // unrotated.
      layer.angle = static_cast<std::int32_t>(i + 1) * kUnit;  // degrees
      // 0x800 is 1/32 of kUnit, so the scale grows from 1.0 for the first layer to 1.21875 for the
      // eighth.
      layer.scale_x = layer.scale_y = kUnit + static_cast<std::int32_t>(i) * 0x800;
      layer.source_velocity = {64 * kUnit, 16 * kUnit};
      layer.blend_mode = 0;
      layer.blend_level = 64;
      layer.bilinear = 1;
    }
    app::display_object_entry(runtime.graph, background).fixed_parameter = 0x400000;
  }
  void frame() { services.effects->render_backml_layers(runtime); }
};

void BM_MultiLayerBackgroundFrame(benchmark::State& state) {
  // Built outside the loop, so making eight full-size pictures is not timed. The same scene serves
  // every iteration, and its state carries over from frame to frame.
  LayeredScene scene;
  double total_ms = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    scene.frame();
    total_ms += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    // Reading a value from the scene after the clock has stopped keeps the frame's work observable
    // without adding to total_ms.
    benchmark::DoNotOptimize(scene.runtime.graph.images.next_revision);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ms_per_frame"] = total_ms / n;
  // The share of a 16 ms frame used: 4 ms gives 0.25, and a value above 1 means the composing
  // alone overruns the frame.
  state.counters["frame_budget_ratio"] = total_ms / n / 16.0;
}

BENCHMARK(BM_MultiLayerBackgroundFrame)->Unit(benchmark::kMillisecond);

}  // namespace
