// Particle screens at their full 32,768 slots: one simulation tick with its emission pass (fireflies that
// die and are emitted again every tick), and one drawing of a 1280 x 720 screen (projection, the depth
// sort and a blit per particle). One iteration is one frame, timed in milliseconds. And a pattern bank
// of one large frame: its definition, and the first redraw of a screen with one particle at every scale.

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

image::RgbaImage noisy_frame(std::uint32_t side) {
  image::RgbaImage frame = image::make_rgba_image(side, side);
  std::uint32_t seed = 11;
  for (std::uint8_t& byte : frame.pixels) byte = static_cast<std::uint8_t>(draw_one_sided(seed, 0, 255));
  return frame;
}

// What a UserC0_24 of one side x side bitmap does inside the call once the frame is fetched.
void BM_PatternBankDefinition(benchmark::State& state) {
  const image::RgbaImage frame = noisy_frame(static_cast<std::uint32_t>(state.range(0)));
  for (auto _ : state) {
    auto bank = build_particle_pattern_scales({frame}, 2, 0, 0);
    benchmark::DoNotOptimize(bank);
  }
}

// A screen of focal distance 32 with one particle at each of the 32 scales of bank 0.
void add_particle_at_every_scale(ParticleScreen& screen) {
  screen.focal_distance = 32;
  for (std::int32_t scale = 0; scale < 32; ++scale) {
    std::int32_t z = 0;  // depth >> 8: s = 32 x 32 / (32 + z) must be 32 - scale
    while (1024 / (32 + z) > 32 - scale) ++z;
    Particle p;
    p.alive = p.active = 1;
    p.blend_mode = 32;
    p.position = {0, 0, z * 256};
    screen.particles.push_back(p);
  }
}

// A redraw asked for by a call, and the frames that finish it when the call leaves it to them.
void redraw_and_finish(RuntimeState& runtime, ParticleSystem& system) {
  update_particle_screen(runtime, system, kHandle);
  while (system.screens.at(kHandle).redraw) draw_due_particle_screens(runtime, system, {});
}

// The first redraw after the definition of a bank of one side x side frame, drawing every scale once (a
// call's, and the frames' that finish it); "redraws" counts the redraws until every scale of the frame is
// made and drawn.
void BM_FirstRedrawOfEveryScale(benchmark::State& state) {
  const image::RgbaImage frame = noisy_frame(static_cast<std::uint32_t>(state.range(0)));
  std::int64_t redraws = 0;
  for (auto _ : state) {
    state.PauseTiming();
    RuntimeState runtime;
    ParticleSystem system;
    ParticleScreen& screen = system.screens[kHandle] = new_particle_screen(kHandle, 1280, 720, 0);
    add_particle_at_every_scale(screen);
    system.primary_banks[{0, 0}] = *build_particle_pattern_scales({frame}, 2, 0, 0);
    state.ResumeTiming();
    redraw_and_finish(runtime, system);
    state.PauseTiming();
    redraws = 1;
    while (!every_pattern_scale_made(system.primary_banks.at({0, 0}))) {
      redraw_and_finish(runtime, system);
      ++redraws;
    }
    state.ResumeTiming();
  }
  state.counters["redraws"] = static_cast<double>(redraws);
}

BENCHMARK(BM_ParticleTickAndEmission)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParticleDrawing)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PatternBankDefinition)->Arg(1024)->Arg(2048)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstRedrawOfEveryScale)->Arg(1024)->Arg(2048)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quillmere::app
