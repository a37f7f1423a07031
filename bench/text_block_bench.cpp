// CPU text blocks and the scene capture on a 1280x720 screen, with DejaVu Sans as the CPU font:
// - BM_TextBlock_Window200: a 200-character message window (size 24, percent shadow) drawn by
//   `draw_text_block_cpu` into a transparent 1160x200 canvas; counter ms per block.
// - BM_SceneCapture_200Items: `compose_scene_cpu` of 200 entries over 256x256 sprite-like pictures (a third
//   unscaled, a third scaled, a third rotated) plus four 100-character text blocks, beside the same scene
//   with the axis-aligned entries drawn by the plain per-pixel transcription of the blit (the rotated
//   entries and the text are the same code on both sides). Counters: each side's ms and plain / ours.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/pictures.hpp"
#include "bench/beside_plain.hpp"
#include "quillmere-app/raster/src/capture/scene_capture.hpp"
#include "quillmere-app/raster/src/session/raster_session.hpp"
#include "quillmere-app/raster/src/text/glyph_cache.hpp"
#include "quillmere-app/raster/src/text/text_blocks.hpp"
#include "quillmere-app/raster/tests/capture/transform_reference.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"
#include "quillmere-render/src/font/freetype_face.hpp"

namespace {

namespace app = quillmere::app;
namespace render = quillmere::render;
using quillmere::image::RgbaImage;

// Times CPU text drawing by itself and as part of a composed scene. Both benchmarks first install
// a font session and hold its guard in a local until they return, or skip with an error when the
// font cannot be loaded. The scene benchmark builds one list of draw items and one text callback,
// then gives both to two callbacks that each produce a whole image, so the two times cover the
// same picture.
constexpr char kBlockFont[] = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
constexpr char kBlockWords[] = "The quick brown fox jumps over the lazy dog while the night train rolls past. ";

// Empty when the file cannot be read or loaded as a font, so callers test it before they draw.
// Each call makes a new glyph cache, so no run starts with glyphs cached by an earlier one.
std::optional<app::CpuFontSessionGuard> block_font_session() {
  auto bytes = render::read_font_file_bytes(kBlockFont);
  if (!bytes) return std::nullopt;
  auto face = render::load_font_face(std::move(*bytes), 0);
  if (!face) return std::nullopt;
  return app::install_cpu_font_session(*face, std::make_shared<app::CpuGlyphCache>());
}

// Whole sentences are appended until the text is long enough, then the tail is cut: 200 characters
// take three copies of the 78-character sentence (234) and lose 34. The sentence is ASCII, so a
// cut by bytes cannot split a character.
app::BitmapText block_text(std::size_t characters, float x, float y) {
  app::BitmapText block;
  while (block.source_text.size() < characters) block.source_text += kBlockWords;
  block.source_text.resize(characters);
  block.font_size = 24;
  block.x = x;
  block.y = y;
  return block;
}

app::TextBlockLayout block_layout() {
  app::TextBlockLayout layout;
  layout.has_wrap_width = true;
  layout.wrap_width = 1100;
  layout.line_height = 32;
  return layout;
}

void BM_TextBlock_Window200(benchmark::State& state) {
  const auto session = block_font_session();
  if (!session) {
    state.SkipWithError("DejaVu Sans is installed by scripts/setup");
    return;
  }
  const app::BitmapText block = block_text(200, 20, 10);
  const app::BlockShadow shadow = app::TextShadowSettings{1, 8, 8, 128};
  // Made before the loop, so its allocation stays out of the summed time.
  RgbaImage canvas = *app::new_rgba_raster(1160, 200);
  double ms = 0;
  for (auto _ : state) {
    ms += quillmere::bench::cpu_milliseconds([&] {
      app::draw_text_block_cpu(canvas, app::kFormatRgba, block, block_layout(), shadow, {}, {});
    });
    benchmark::DoNotOptimize(canvas.pixels.data());
  }
  state.counters["ms"] = ms / static_cast<double>(state.iterations());
}

void BM_SceneCapture_200Items(benchmark::State& state) {
  const auto session = block_font_session();
  if (!session) {
    state.SkipWithError("DejaVu Sans is installed by scripts/setup");
    return;
  }
  auto runtime = std::make_unique<app::RuntimeState>();
  // `plain_scene` repeats 1280 and 720 as literals; change both together, or the two sides fill
  // different areas.
  runtime->display.logical_width = 1280;
  runtime->display.logical_height = 720;
  for (std::uint32_t i = 0; i < 4; ++i)
    (void)app::put_named_image(runtime->graph.images, "sprite" + std::to_string(i),
                               RgbaImage{256, 256, quillmere::bench::sprite_like_rgba(256, 256, 11 + i)});
  std::vector<app::DrawItem> entries;
  // The remainder by 3 picks the treatment: 67 entries unscaled, 67 scaled to 180x180, 66 rotated.
  // The remainder by 4 picks the picture, so every twelve entries pair each picture with each
  // treatment.
  for (std::uint32_t i = 0; i < 200; ++i) {
    // The reference holds only until the next `emplace_back`, which may move the vector's storage.
    app::DrawItem& e = entries.emplace_back();
    e.source_name = "sprite" + std::to_string(i % 4);
    // The multipliers scatter the entries, and some cross the screen edge, so clipping is part of
    // the work: entry 9 lands at (873, 477) and its 256 rows end at 733, past 720.
    const auto x = static_cast<float>((i * 97) % 1100);
    const auto y = static_cast<float>((i * 53) % 540);
    e.source_rect = {0, 0, 256, 256};
    e.dest_rect = i % 3 == 1 ? app::FloatRect{x, y, 180, 180} : app::FloatRect{x, y, 256, 256};
    if (i % 3 == 2) e.rotation = 15.0f + static_cast<float>(i);
  }
  std::vector<app::BitmapText> blocks;
  for (int i = 0; i < 4; ++i) blocks.push_back(block_text(100, 40, 400.0f + 70.0f * static_cast<float>(i)));
  const app::SceneTextDrawer text = [&](RgbaImage& raster) {
    for (const app::BitmapText& block : blocks)
      app::draw_text_block_cpu(raster, app::kFormatRgb, block, block_layout(), app::TextShadowSettings{}, {}, {});
  };
  const auto plain_scene = [&] {
    RgbaImage raster = *app::new_rgba_raster(1280, 720);
    // Alpha is the fourth byte of each pixel; setting it makes the raster opaque before anything
    // is drawn.
    for (std::size_t i = 3; i < raster.pixels.size(); i += 4) raster.pixels[i] = 255;
    for (const app::DrawItem& e : entries) {
      const RgbaImage& picture = runtime->graph.images.images.at(e.source_name);
      // The exact comparison is enough to split the entries: the rotations set above run from 17
      // to 212, and the other entries are left at their default.
      if (e.rotation == 0)
        app::reference_transform_blit(raster, picture, 128, app::BlitClip{}, false, e.dest_rect,
                                      e.source_rect, 1.0f);
      else
        app::draw_bitmap_transformed(raster, picture, e);
    }
    // Text comes after the pictures so that no sprite covers it.
    text(raster);
    return raster;
  };
  // `plain_scene` allocates and fills its raster inside its callback, so that cost is part of the
  // plain time.
  quillmere::bench::run_beside_plain(
      state,
      [&] {
        const RgbaImage ours = app::compose_scene_cpu(*runtime, entries, nullptr, std::nullopt, text);
        benchmark::DoNotOptimize(ours.pixels.data());
      },
      [&] {
        const RgbaImage plain = plain_scene();
        benchmark::DoNotOptimize(plain.pixels.data());
      });
}

// The unit applies to the library's own time columns; the `ms` counter is already computed in
// milliseconds.
BENCHMARK(BM_TextBlock_Window200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SceneCapture_200Items)->Unit(benchmark::kMillisecond);

}  // namespace
