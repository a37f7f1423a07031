// A window drawn into a bitmap on the CPU (`render_window_to_bitmap`): a 1280x720 window with a
// photo-like backing picture, 64 sprite-like 128x128 images (a third unscaled, a third scaled, a third
// rotated) and 16 text records of 60 characters (size 24, DejaVu Sans as the CPU font).
// Counters: ms per capture, and alloc_bytes: the bytes one capture asks the heap for (the canvas, the
// draw items, the text copies), an upper bound of its peak heap use.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bench/allocation_count.hpp"
#include "bench/beside_plain.hpp"
#include "bench/pictures.hpp"
#include "quillmere-app/graph/src/model/bitmap_registry.hpp"
#include "quillmere-app/raster/src/raster_service.hpp"
#include "quillmere-app/raster/src/session/raster_session.hpp"
#include "quillmere-app/raster/src/text/glyph_cache.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"
#include "quillmere-app/state/tests/recording_services.hpp"
#include "quillmere-app/text/src/window_capture.hpp"
#include "quillmere-render/src/font/freetype_face.hpp"

namespace {

namespace app = quillmere::app;
namespace render = quillmere::render;
using quillmere::image::RgbaImage;

constexpr std::int32_t kBenchWindow = static_cast<std::int32_t>(0xB0000000u);
constexpr char kCaptureFont[] = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
constexpr char kCaptureWords[] = "The night train rolls past the quiet harbour town at dawn. ";

// A 1280x720 window over a photo-like backing bitmap with its images and text records.
void fill_capture_window(app::RuntimeState& runtime) {
  runtime.display.logical_width = 1280;
  runtime.display.logical_height = 720;
  const std::vector<std::uint8_t> photo = quillmere::bench::photo_like_rgb(1280, 720, 5);
  RgbaImage backing{1280, 720, quillmere::bench::reorder_pixels(photo, {0, 1, 2}, true)};
  app::register_runtime_bitmap(runtime.graph, 1, std::move(backing), 2);
  app::WindowObject& window = runtime.graph.windows[kBenchWindow];
  window.width = 1280;
  window.height = 720;
  window.bitmap_link = 1;
  for (std::uint32_t i = 0; i < 4; ++i)
    (void)app::put_named_image(runtime.graph.images, "sprite" + std::to_string(i),
                               RgbaImage{128, 128, quillmere::bench::sprite_like_rgba(128, 128, 21 + i)});
  for (std::int32_t i = 0; i < 64; ++i) {
    app::ObjectImageCacheEntry& entry = runtime.graph.image_cache[1000 + i];
    entry.image_key = "sprite" + std::to_string(i % 4);
    entry.owner = kBenchWindow;
    entry.x = static_cast<float>((i * 97) % 1150);
    entry.y = static_cast<float>((i * 53) % 590);
    entry.width = entry.height = 128;
    entry.priority = i % 5;
    if (i % 3 == 1) entry.scale_x = entry.scale_y = 1.5f;
    if (i % 3 == 2) entry.rotation = 15.0f + static_cast<float>(i);
  }
  for (std::int32_t i = 0; i < 16; ++i) {
    app::BitmapText& text = runtime.messages.text_records[-100000 - i];
    while (text.source_text.size() < 60) text.source_text += kCaptureWords;
    text.source_text.resize(60);
    text.target = kBenchWindow;
    text.shown = 1;
    text.font_size = 24;
    text.line_height = 30;
    text.x = 40;
    text.y = 20.0f + 42.0f * static_cast<float>(i);
  }
}

void BM_WindowCapture_64Images16Texts(benchmark::State& state) {
  auto bytes = render::read_font_file_bytes(kCaptureFont);
  auto face = bytes ? render::load_font_face(std::move(*bytes), 0)
                    : std::expected<render::GlyphFontRef, std::string>(std::unexpected(bytes.error()));
  if (!face) {
    state.SkipWithError("DejaVu Sans is installed by scripts/setup");
    return;
  }
  const app::CpuFontSessionGuard session = app::install_cpu_font_session(*face, std::make_shared<app::CpuGlyphCache>());
  auto runtime = std::make_unique<app::RuntimeState>();
  fill_capture_window(*runtime);
  const auto log = std::make_shared<app::testing::CallLog>();
  app::testing::RecordingGraph graph{log};
  app::testing::RecordingEffects effects{log};
  app::testing::RecordingMessages messages{log};
  app::CpuRasterService raster;
  const app::WindowCaptureServices services{graph, raster, effects, messages};
  double ms = 0;
  std::uint64_t bytes_asked = 0;
  for (auto _ : state) {
    const std::uint64_t before = quillmere::bench::allocated_bytes();
    ms += quillmere::bench::cpu_milliseconds(
        [&] { benchmark::DoNotOptimize(app::render_window_to_bitmap(*runtime, services, kBenchWindow, 5)); });
    bytes_asked += quillmere::bench::allocated_bytes() - before;
    log->calls.clear();
  }
  const auto iterations = static_cast<double>(state.iterations());
  state.counters["ms"] = ms / iterations;
  state.counters["alloc_bytes"] = static_cast<double>(bytes_asked) / iterations;
}

BENCHMARK(BM_WindowCapture_64Images16Texts)->Unit(benchmark::kMillisecond);

}  // namespace
