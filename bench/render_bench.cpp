// The GPU renderer on the machine's GLES (llvmpipe in CI): a 1280x720 frame of 512 textured quads from
// 64 textures, drawn and read back, beside a CPU copy of the same frame bytes (the floor that any
// read-back pays), and the same frame handed over unchanged (which should cost next to nothing).

#include <cstring>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "quillmere-render/src/offscreen_renderer.hpp"
#include "quillmere-render/src/render_frame.hpp"

namespace {

using namespace quillmere::render;

// The frame size fixes the bytes that the frame and copy benchmarks count: 1280 * 720 * 4 =
// 3,686,400 per frame. Both must use the same size for their times to be comparable.
constexpr std::uint32_t kRenderWidth = 1280;
constexpr std::uint32_t kRenderHeight = 720;
constexpr int kTextures = 64;
constexpr int kQuads = 512;

// The items hold texture ids handed out by this renderer, so the two must stay together. Keeping
// the list also lets a benchmark hand over the very same frame again.
struct RenderScene {
  std::unique_ptr<quillmere::render::OffscreenRenderer> renderer;
  std::vector<FrameItem> items;
};

// Any failed step returns its error text, which callers pass on to skip the benchmark.
std::expected<RenderScene, std::string> make_render_scene() {
  auto renderer = create_offscreen_renderer(nullptr, kRenderWidth, kRenderHeight);
  if (!renderer) return std::unexpected(renderer.error());
  RenderScene scene{std::move(*renderer), {}};
  ::quillmere::render::OffscreenRenderer& r = *scene.renderer;
  r.logical_size = {float(kRenderWidth), float(kRenderHeight)};
  std::vector<std::uint64_t> ids;
  for (int t = 0; t < kTextures; ++t) {
    quillmere::image::RgbaImage image{128, 128, std::vector<std::uint8_t>(128 * 128 * 4)};
    for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
      // Here i is a byte offset in steps of 4, and a row is 512 bytes, so i >> 9 is the row
      // number. Alpha runs from 128 to 252, so no texel is fully opaque.
      image.pixels[i] = std::uint8_t(i * 7 + t), image.pixels[i + 1] = std::uint8_t(t * 4);
      image.pixels[i + 2] = std::uint8_t(i >> 9), image.pixels[i + 3] = std::uint8_t(128 + (i & 127));
    }
    auto uploaded = upload_texture(r, image);
    if (!uploaded) return std::unexpected(uploaded.error());
    ids.push_back(uploaded->id);
  }
  scene.items.push_back(ClearColor{{0, 0, 0, 1}});
  for (int q = 0; q < kQuads; ++q) {
    Quad quad;
    // Neighbouring quads use different textures, and each texture serves 512 / 64 = 8 quads.
    quad.texture_id = ids[std::size_t(q % kTextures)];
    // Quad 100 lands at x = 3700 % 1200 = 100, y = 5300 % 660 = 500. Some quads overhang the
    // frame: quad 32 starts at x = 1184 and is 160 wide.
    quad.dest = Rect{float((q * 37) % 1200), float((q * 53) % 660), 160, 120};
    quad.source = Rect{0, 0, 1, 1};
    quad.opacity = 0.5f + float(q % 5) * 0.1f;
    quad.filter = std::uint8_t(q & 1);
    // Order cycles through 0 to 6, so it doesn't follow the list order.
    quad.order = q % 7;
    scene.items.push_back(quad);
  }
  set_frame_items(r, scene.items);
  return scene;
}

void BM_RenderFrame512Quads(benchmark::State& state) {
  auto scene = make_render_scene();
  if (!scene) return state.SkipWithError(scene.error().c_str());
  ::quillmere::render::OffscreenRenderer& r = *scene->renderer;
  for (auto _ : state) {
    // Set again on every pass, or later passes would time an unchanged frame.
    r.target->dirty = true;  // what a changed item list does
    if (auto rendered = render_frame(r); !rendered) return state.SkipWithError(rendered.error().c_str());
    benchmark::DoNotOptimize(r.target->cpu_frame.data());
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * kRenderWidth * kRenderHeight * 4);
}
// Wall time, because rendering may run outside the calling thread, where its CPU time would miss
// it.
BENCHMARK(BM_RenderFrame512Quads)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RenderFrameUnchanged(benchmark::State& state) {
  auto scene = make_render_scene();
  if (!scene) return state.SkipWithError(scene.error().c_str());
  ::quillmere::render::OffscreenRenderer& r = *scene->renderer;
  // The first draw happens before timing, so the loop sees only repeats.
  if (auto rendered = render_frame(r); !rendered) return state.SkipWithError(rendered.error().c_str());
  for (auto _ : state) {
    set_frame_items(r, scene->items);
    if (auto rendered = render_frame(r); !rendered) return state.SkipWithError(rendered.error().c_str());
  }
}
BENCHMARK(BM_RenderFrameUnchanged)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadbackFloorMemcpy(benchmark::State& state) {
  std::vector<std::uint8_t> from(std::size_t{kRenderWidth} * kRenderHeight * 4, 7), to(from.size());
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), from.size());
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(from.size()));
}
BENCHMARK(BM_ReadbackFloorMemcpy)->Unit(benchmark::kMillisecond);

}  // namespace
