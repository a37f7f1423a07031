// The per-frame graph update with the two graph steps after the VM (the object tree and the aux-masked
// sprites), over 512 display objects of which 64 are 256 x 256 sprites cut by a 1280 x 720 aux mask:
// - still: nothing moves, so every aux image comes from the cache (target: under 0.5 ms a frame);
// - half moving: 32 of the sprites move by a pixel every frame and are recomposed on the CPU, reported
//   as µs per recomposed megapixel beside a memcpy of the same bytes in the same run;
// - self-playing: 8 snow screens of 4,096 moving particles each (one tick a frame) and two playing
//   320 x 240 effect movies whose pictures come already decoded (a new one every frame), the whole update
//   in µs per frame beside the particle and movie services called alone on a twin scene in the same run;
//   the difference is what the frame's wiring costs.

#include <chrono>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "quillmere-app/effects/src/movies/effect_movie.hpp"
#include "quillmere-app/graph/src/model/graph_state.hpp"
#include "quillmere-app/graph/src/model/object_table.hpp"
#include "quillmere-app/runtime/src/aux_masked_sprites.hpp"
#include "quillmere-app/runtime/src/graph_frame_update.hpp"
#include "quillmere-app/runtime/src/library_services.hpp"
#include "quillmere-app/runtime/src/object_tree_sync.hpp"

namespace {

using namespace quillmere;
using WallClock = std::chrono::steady_clock;

constexpr int kDisplayObjects = 512;
constexpr int kMaskedSprites = 64;
constexpr std::uint32_t kSpriteSide = 256;
constexpr std::int32_t kMaskBitmap = 1000;

app::ObjectHandle masked_sprite(int i) { return static_cast<app::ObjectHandle>(0x80000000u + static_cast<std::uint32_t>(i)); }

struct GraphFrameScene {
  app::RuntimeServices services = app::library_services();
  app::GraphNeighbours neighbours = app::graph_neighbours(services);
  app::RuntimeState state;

  GraphFrameScene() {
    app::GraphState& g = state.graph;
    image::RgbaImage sprite = image::make_rgba_image(kSpriteSide, kSpriteSide);
    std::fill(sprite.pixels.begin(), sprite.pixels.end(), std::uint8_t{200});
    app::put_named_image(g.images, "sprite", std::move(sprite));
    image::RgbaImage mask = image::make_rgba_image(1280, 720);
    for (std::size_t i = 0; i < mask.pixels.size(); ++i) mask.pixels[i] = static_cast<std::uint8_t>(i * 7);
    app::put_named_image(g.images, "mask", std::move(mask));
    g.bitmap_slots[kMaskBitmap] = {"mask", 1};
    g.bitmap_formats[kMaskBitmap] = 3;
    for (int i = 0; i < kMaskedSprites; ++i) {
      const app::ObjectHandle handle = masked_sprite(i);
      g.display_objects[handle].secondary_bitmap = kMaskBitmap;
      g.sprites[handle] = app::SpriteRecord{"sprite", std::nullopt, 0, 0, 1, 10, 0, 1};
      app::set_node_position(g, handle, static_cast<float>(i * 15), 100);
    }
    for (int i = 0; g.display_objects.size() < kDisplayObjects; ++i) g.display_objects[i + 1];
  }
  void frame() {
    app::update_graph_frame(state, {*services.graph, *services.effects, *services.input, *services.raster}, 16);
    app::sync_object_tree(state);
    app::refresh_aux_masked_images(state, neighbours);
  }
};

void BM_GraphFrameStill(benchmark::State& bench) {
  GraphFrameScene scene;
  scene.frame();
  std::int64_t frames = 0;
  WallClock::duration spent{};
  for (auto _ : bench) {
    const auto t0 = WallClock::now();
    scene.frame();
    spent += WallClock::now() - t0;
    ++frames;
  }
  bench.counters["us_per_frame"] = std::chrono::duration<double, std::micro>(spent).count() / static_cast<double>(frames);
}
BENCHMARK(BM_GraphFrameStill)->Unit(benchmark::kMicrosecond);

void BM_GraphFrameHalfMoving(benchmark::State& bench) {
  GraphFrameScene scene;
  scene.frame();
  constexpr int kMoving = kMaskedSprites / 2;
  const std::size_t bytes = std::size_t{kMoving} * kSpriteSide * kSpriteSide * 4;
  std::vector<std::uint8_t> from(bytes, 1), to(bytes);
  std::int64_t frames = 0;
  WallClock::duration spent{}, copied{};
  float x = 0;
  for (auto _ : bench) {
    x = x > 100 ? 0 : x + 1;
    for (int i = 0; i < kMoving; ++i)
      app::set_node_position(scene.state.graph, masked_sprite(i * 2), static_cast<float>(i * 15) + x, 100);
    const auto t0 = WallClock::now();
    scene.frame();
    const auto t1 = WallClock::now();
    std::memcpy(to.data(), from.data(), bytes);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
    copied += WallClock::now() - t1;
    spent += t1 - t0;
    ++frames;
  }
  const double megapixels = static_cast<double>(kMoving) * kSpriteSide * kSpriteSide / 1e6 * static_cast<double>(frames);
  const double frame_us = std::chrono::duration<double, std::micro>(spent).count();
  const double copy_us = std::chrono::duration<double, std::micro>(copied).count();
  bench.counters["us_per_frame"] = frame_us / static_cast<double>(frames);
  bench.counters["us_per_megapixel"] = frame_us / megapixels;
  bench.counters["memcpy_us_per_megapixel"] = copy_us / megapixels;
  bench.counters["recompose_vs_memcpy"] = copy_us > 0 ? frame_us / copy_us : 0;
}
BENCHMARK(BM_GraphFrameHalfMoving)->Unit(benchmark::kMicrosecond);

constexpr int kParticleScreens = 8;
constexpr int kParticlesPerScreen = 4096;
constexpr std::int32_t kMovieBitmaps[] = {20, 21};

struct SelfPlayingScene {
  app::RuntimeServices services = app::library_services();
  app::RuntimeState state;
  na_mpeg2::FramePtr picture = std::make_shared<na_mpeg2::Mpeg2Frame>(
      na_mpeg2::allocate_picture(320, 240, na_mpeg2::ChromaFormat::k420, na_mpeg2::PlaneBytes::Fill::kZeros));

  SelfPlayingScene() {
    picture->width = 320;
    picture->height = 240;
    state.random_state = 7;
    for (int s = 0; s < kParticleScreens; ++s) {
      const auto handle = static_cast<std::int32_t>(app::kParticleScreenFamily + static_cast<std::uint32_t>(s));
      app::ParticleScreen& screen = state.particles.screens[handle] = app::new_particle_screen(handle, 640, 480, 0);
      screen.tick_interval_ms = 16;
      screen.wind.enabled = 1;
      screen.wind.from = {3, 1, 0};
      screen.wind.segment_length = 1u << 30;  // one long hold: the per-particle work, not the wind's draws
      for (int i = 0; i < kParticlesPerScreen; ++i) {
        app::Particle p;
        p.alive = 1;
        p.active = 1;
        p.position = {i * 7, i * 3, i};
        p.velocity = {1, 64, 0};
        p.wind_factor = 128;
        p.anim_step = {0x4000, 0x2000};
        screen.particles.push_back(p);
      }
      screen.live_counts[0][0] = screen.emit_limits[0][0] = kParticlesPerScreen;  // full: nothing emitted
    }
    for (std::int32_t bitmap : kMovieBitmaps) {
      app::BitmapMovieRecord& movie = state.sound.movie_table[bitmap];
      movie.decoder = std::make_shared<app::EffectMovieDecoder>();
      movie.decoder->source = std::make_shared<const app::MovieByteSource>();  // nothing behind the pictures
      movie.decoder->input_ended = true;
      movie.decoder->frame_duration_ms = 16;
      movie.duration_ms = std::numeric_limits<std::int32_t>::max();
      movie.playing = 1;
    }
    keep_movies_fed();
  }
  // Outside the timed part: every movie holds its next few pictures.
  void keep_movies_fed() {
    for (std::int32_t bitmap : kMovieBitmaps) {
      auto& decoded = state.sound.movie_table.at(bitmap).decoder->decoded;
      while (decoded.size() < 4) decoded.push_back(picture);
    }
    state.input.graph_event_queue.clear();
  }
  void whole_frame() {
    state.frame.graph_clock += 16;
    app::update_graph_frame(state, {*services.graph, *services.effects, *services.input, *services.raster}, 16);
  }
  void owners_alone() {
    state.frame.graph_clock += 16;
    services.effects->update_particle_screens(state);
    services.effects->advance_effect_movies(state, 16);
  }
};

void BM_GraphFrameSelfPlaying(benchmark::State& bench) {
  SelfPlayingScene whole, alone;
  std::int64_t frames = 0;
  WallClock::duration whole_spent{}, alone_spent{};
  for (auto _ : bench) {
    whole.keep_movies_fed();
    alone.keep_movies_fed();
    const auto t0 = WallClock::now();
    whole.whole_frame();
    const auto t1 = WallClock::now();
    alone.owners_alone();
    alone_spent += WallClock::now() - t1;
    whole_spent += t1 - t0;
    ++frames;
  }
  const double whole_us = std::chrono::duration<double, std::micro>(whole_spent).count() / static_cast<double>(frames);
  const double alone_us = std::chrono::duration<double, std::micro>(alone_spent).count() / static_cast<double>(frames);
  bench.counters["us_per_frame"] = whole_us;
  bench.counters["owners_alone_us_per_frame"] = alone_us;
  bench.counters["wiring_us_per_frame"] = whole_us - alone_us;
}
BENCHMARK(BM_GraphFrameSelfPlaying)->Unit(benchmark::kMicrosecond);

}  // namespace
