// Particle screens at their full 32,768 slots: one simulation tick with its emission pass (fireflies that
// die and are emitted again every tick), and one drawing of a 1280 x 720 screen (projection, the depth
// sort and a blit per particle). One iteration is one frame, timed in milliseconds.

#include <cstdint>

#include <benchmark/benchmark.h>

#include "quillmere-app/effects/src/particles/particle_drawing.hpp"
#include "quillmere-app/effects/src/particles/particle_simulation.hpp"

namespace quillmere::app {
namespace {

constexpr auto kHandle = static_cast<std::int32_t>(kParticleScreenFamily);

void BM_ParticleTickAndEmission(benchmark::State& state) {
  RuntimeState runtime;
  ParticleSystem system;
  ParticleScreen& screen = system.screens[kHandle] = new_particle_screen(kHandle, 1280, 720, 0);
  FireflyStyle style;
  style.lifetime = 40;
  style.lifetime_spread = 80;
  style.x_spread = 256 * 600;
  style.velocity_x = 64;
  style.velocity_x_spread = 64;
  style.segment_duration = 10;
  style.segment_spread = 10;
  system.firefly_styles[0] = style;
  screen.emit_limits[1][0] = static_cast<std::int32_t>(kMaxParticleSlots);
  std::uint32_t now = 0;
  for (int i = 0; i < 200; ++i) advance_particle_screen(screen, system, runtime.random_state, now += 10);
  for (auto _ : state) {
    advance_particle_screen(screen, system, runtime.random_state, now += 10);
    benchmark::DoNotOptimize(screen.particles.data());
  }
}

void BM_ParticleDrawing(benchmark::State& state) {
  RuntimeState runtime;
  ParticleSystem system;
  ParticleScreen& screen = system.screens[kHandle] = new_particle_screen(kHandle, 1280, 720, 0);
  screen.focal_distance = 512;
  image::RgbaImage flake = image::make_rgba_image(8, 8);
  for (std::size_t i = 0; i < flake.pixels.size(); ++i) flake.pixels[i] = static_cast<std::uint8_t>(i * 37);
  system.primary_banks[{0, 0}] = *build_particle_pattern_scales({flake}, 2, 0, 0);
  std::uint32_t seed = 7;
  screen.particles.resize(kMaxParticleSlots);
  for (Particle& p : screen.particles) {
    p.alive = p.active = 1;
    p.blend_mode = 32;
    p.position = {draw_centred(seed, 0, 256 * 640), draw_centred(seed, 0, 256 * 360), draw_one_sided(seed, 0, 256 * 2000)};
  }
  for (auto _ : state) update_particle_screen(runtime, system, kHandle);
}

BENCHMARK(BM_ParticleTickAndEmission)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParticleDrawing)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quillmere::app
