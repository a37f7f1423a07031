// The particle simulation: the draws on the shared rand() word, snow moving in a gliding wind (golden
// positions checked against the formulas by a second, independent implementation), fireflies living and
// gliding, emission pacing, and the frame's scheduling with its catch-up limit and automatic redraws.

#include "quillmere-app/effects/src/particles/particle_simulation.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <vector>


namespace quillmere::app {
namespace {

constexpr auto kSimulatedScreen = static_cast<std::int32_t>(kParticleScreenFamily);

TEST(ParticleDraws, TheyTakeTwoStepsOfTheSharedSequenceEachAndStayInTheirRanges) {
  std::uint32_t state = 0;
  EXPECT_EQ(rand30(state), 1252903u);  // (38 << 15) | 7719
  EXPECT_EQ(state, 505908858u);

  struct Case {
    const char* name;
    std::function<std::int32_t(std::uint32_t&)> draw;
    std::int32_t low, high;
  };
  const std::vector<Case> cases{
      {"centred, no spread", [](std::uint32_t& s) { return draw_centred(s, 10, 0); }, 10, 10},
      {"one-sided, spread -1", [](std::uint32_t& s) { return draw_one_sided(s, 5, -1); }, 5, 5},
      {"centred", [](std::uint32_t& s) { return draw_centred(s, 100, 3); }, 97, 103},
      {"centred, negative spread", [](std::uint32_t& s) { return draw_centred(s, 100, -3); }, 99, 103},
      {"one-sided", [](std::uint32_t& s) { return draw_one_sided(s, 100, 3); }, 100, 103},
      {"one-sided, negative spread", [](std::uint32_t& s) { return draw_one_sided(s, 5, -4); }, 3, 5},
  };
  for (const Case& c : cases) {
    std::uint32_t draws = 77, steps = 77;
    std::map<std::int32_t, int> seen;
    for (int i = 0; i < 400; ++i) {
      const std::int32_t value = c.draw(draws);
      EXPECT_GE(value, c.low) << c.name;
      EXPECT_LE(value, c.high) << c.name;
      ++seen[value];
      (void)rand30(steps);
      EXPECT_EQ(draws, steps) << c.name << ": every draw is two steps";
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(c.high - c.low + 1)) << c.name << " reaches its whole range";
  }
}

struct Scheduled {
  RuntimeState runtime;
  ParticleSystem system;
  ParticleScreen& screen = system.screens[kSimulatedScreen] = new_particle_screen(kSimulatedScreen, 64, 48, 0);
  // One frame at `now` on the graph clock.
  std::vector<std::int32_t> frame_at(std::uint64_t now) {
    runtime.frame.graph_clock = now;
    return schedule_particle_screens(runtime, system);
  }
};

TEST(ParticleSimulation, SeededSnowInAGlidingWindKeepsItsGoldenPositions) {
  Scheduled f;
  f.runtime.random_state = 12345;
  f.system.snow_motions[0] = SnowMotion{1, 1000, 500, 2000, 10, 5, 30, 10, 0, 3, 128};
  f.screen.emit_limits[0][0] = 3;
  f.screen.emit_spacing_ms[0][0] = 40;
  ParticleWind& wind = f.screen.wind;
  wind.enabled = 1;
  wind.base = {20, -8, 0};
  wind.spread = {10, 4, 0};
  wind.hold_ticks = 3;
  wind.hold_spread_ticks = 2;
  wind.transition_ticks = 4;
  wind.transition_spread_ticks = 1;
  wind.segment_length = 2;
  wind.to = {25, -5, 0};

  using Positions = std::vector<ParticleVector>;
  const std::map<int, Positions> golden{
      {1, {{-740, 500, 1573}}},
      {10, {{-499, 926, 1558}, {-367, 798, 849}, {830, 750, 850}}},
      {100, {{1918, 4755, 1414}, {2626, 4915, 849}, {4399, 5731, 706}}},
  };
  for (int frame = 1; frame <= 100; ++frame) {
    EXPECT_TRUE(f.frame_at(16u * frame).empty()) << "no automatic redraw is set";
    if (!golden.contains(frame)) continue;
    Positions positions;
    for (const Particle& p : f.screen.particles) positions.push_back(p.position);
    EXPECT_EQ(positions, golden.at(frame)) << "after frame " << frame;
  }
  EXPECT_EQ(f.runtime.random_state, 2298058077u);
  EXPECT_EQ(f.screen.live_counts[0][0], 3);
  EXPECT_EQ(f.screen.next_emit_ms[0][0], 0u) << "full: emission resumes when one dies";
}

TEST(ParticleSimulation, AScreenFarBehindRunsOneTickAndGoesOnFromThePresent) {
  Scheduled f;
  Particle p;
  p.alive = 1;
  p.active = 1;
  p.velocity = {256, 0, 0};
  f.screen.particles.push_back(p);
  (void)f.frame_at(2000);  // two seconds without frames
  EXPECT_EQ(f.screen.particles[0].position[0], 256) << "one tick, not 200";
  EXPECT_EQ(f.screen.last_tick_ms, 2010u);
  (void)f.frame_at(2016);
  EXPECT_EQ(f.screen.particles[0].position[0], 512);
  EXPECT_EQ(f.screen.last_tick_ms, 2020u);
  (void)f.frame_at(2036);  // 2020 and 2030 are due
  EXPECT_EQ(f.screen.particles[0].position[0], 1024);
}

TEST(ParticleSimulation, WithoutATickIntervalTheScreenStandsStillAndIsNotRedrawn) {
  Scheduled f;
  f.system.snow_motions[0] = SnowMotion{};
  f.screen.emit_limits[0][0] = 4;
  f.screen.tick_interval_ms = 0;
  f.screen.auto_update_interval = 50;
  const std::uint32_t seed = f.runtime.random_state;
  EXPECT_TRUE(f.frame_at(100).empty());
  EXPECT_TRUE(f.frame_at(260).empty());
  EXPECT_EQ(f.screen.commit_count, 0u);
  EXPECT_EQ(f.screen.auto_update_last_ms, 0u) << "no deadline set while switched off";
  EXPECT_TRUE(f.screen.particles.empty()) << "nothing emitted";
  EXPECT_EQ(f.runtime.random_state, seed) << "nothing drawn";
}

TEST(ParticleSimulation, RedrawsRunOnTheirOwnCadence) {
  Scheduled f;  // ticking, but nothing to emit: the redraws alone are seen
  f.screen.auto_update_interval = 50;
  EXPECT_EQ(f.frame_at(100), std::vector<std::int32_t>{kSimulatedScreen});
  EXPECT_EQ(f.screen.commit_count, 1u);
  EXPECT_EQ(f.screen.auto_update_last_ms, 150u) << "the first deadline after now";
  EXPECT_TRUE(f.frame_at(149).empty());
  EXPECT_EQ(f.frame_at(260), std::vector<std::int32_t>{kSimulatedScreen});
  EXPECT_EQ(f.screen.auto_update_last_ms, 300u);

  // A screen whose object is disabled is not redrawn; its deadline still moves on.
  f.runtime.graph.enabled_flags[kSimulatedScreen] = 0;
  EXPECT_TRUE(f.frame_at(300).empty());
  EXPECT_EQ(f.screen.commit_count, 2u);
  EXPECT_EQ(f.screen.auto_update_last_ms, 350u);
}

TEST(ParticleSimulation, FirefliesLiveTheirLifetimeAndGlideBetweenVelocitySegments) {
  Scheduled f;
  FireflyStyle style;
  style.lifetime = 0;  // freed at the first tick
  f.system.firefly_styles[1] = style;
  style.lifetime = 5;
  style.velocity_x = 1000;
  style.segment_duration = 4;
  style.fade_in = 2;
  style.fade_out = 3;
  style.blend_mode = 33;
  f.system.firefly_styles[2] = style;
  f.screen.emit_limits[1][1] = 1;
  f.screen.emit_limits[1][2] = 1;
  f.screen.emit_spacing_ms[1][1] = 1000;
  f.screen.emit_spacing_ms[1][2] = 1000;
  (void)f.frame_at(5);  // one tick at 0, then both emitted
  ASSERT_EQ(f.screen.particles.size(), 2u);
  const Particle& brief = f.screen.particles[0];
  Particle& glider = f.screen.particles[1];
  EXPECT_EQ(std::vector<std::int32_t>({glider.fade_in, glider.fade_out, glider.blend_mode, glider.segment_length}),
            std::vector<std::int32_t>({2, 3, 33, 4}));
  EXPECT_EQ(glider.velocity_from, (ParticleVector{1000, 0, 0}));
  EXPECT_EQ(glider.velocity_to, (ParticleVector{1000, 0, 0}));
  glider.velocity_to = {2000, 400, -400};  // glide toward another velocity over four ticks

  (void)f.frame_at(10);
  EXPECT_EQ(brief.alive, 0u) << "a lifetime of 0 ends at the first tick";
  EXPECT_EQ(f.screen.live_counts[1][1], 0);
  EXPECT_EQ(glider.position[0], 1000) << "step 0 of 4 moves by the start velocity";
  (void)f.frame_at(20);
  EXPECT_EQ(glider.position, (ParticleVector{1000 + 1250, 100, -100}));
  for (std::uint64_t now = 30; now <= 50; now += 10) (void)f.frame_at(now);
  EXPECT_EQ(glider.alive, 1u);
  EXPECT_EQ(glider.velocity_from, (ParticleVector{2000, 400, -400})) << "the segment's end starts the next";
  (void)f.frame_at(60);
  EXPECT_EQ(glider.alive, 0u) << "five ticks of life";
  EXPECT_EQ(f.screen.live_counts[1][2], 0);
}

TEST(ParticleSimulation, AFireflysVelocityIsNormalisedToItsDrawnSpeed) {
  FireflyEmitter emitter;
  emitter.normalize_velocity = 1;
  emitter.speed = 500;
  emitter.axis_x = emitter.axis_y = emitter.axis_z = 65536;  // every axis keeps its share
  emitter.adjust_lifetime = 1;
  Particle particle;
  particle.lifetime = 100;
  ParticleVector velocity{3000, 0, -4000};
  std::uint32_t state = 1;
  set_particle_speed(particle, velocity, emitter, true, state);
  EXPECT_EQ(velocity, (ParticleVector{300, 0, -400}));
  EXPECT_EQ(particle.lifetime, 100u) << "the drawn speed is the emitter's: life unchanged";

  emitter.speed_spread = 500;  // a faster draw lives shorter
  emitter.axis_y = 0;          // and loses nothing on an axis it does not move along
  velocity = {0, 0, 1000};
  set_particle_speed(particle, velocity, emitter, true, state);
  const std::int32_t drawn = velocity[2];
  EXPECT_GE(drawn, 500);
  EXPECT_LE(drawn, 1000);
  EXPECT_EQ(particle.lifetime, static_cast<std::uint32_t>(500.0 * 100 / drawn));

  emitter.normalize_velocity = 0;
  const std::uint32_t before = state;
  set_particle_speed(particle, velocity, emitter, true, state);
  EXPECT_EQ(state, before) << "no normalisation, no draw";
}

TEST(ParticleSimulation, ARotatedSegmentTurnsTheVelocityAboutTheThreeAxes) {
  FireflyEmitter emitter;
  emitter.rotate_velocity = 1;
  emitter.angle = 90 * 65536;  // a quarter turn about x, then y, then z
  FireflyStyle style;
  style.segment_duration = 0;  // counts as 1
  Particle particle;
  particle.velocity_to = {0, 1000, 0};
  std::uint32_t state = 1;
  randomise_particle(particle, style, emitter, state);
  EXPECT_EQ(particle.velocity_from, (ParticleVector{0, 1000, 0}));
  // About x: (0, 0, 1000); about y: (1000, 0, 0); about z: (0, 1000, 0).
  EXPECT_EQ(particle.velocity_to, (ParticleVector{0, 1000, 0}));
  EXPECT_EQ(particle.segment_length, 1);
  EXPECT_EQ(particle.segment_step, 0);
}

TEST(ParticleSimulation, TheWindTimingsFollowTheTickInterval) {
  ParticleScreen screen = new_particle_screen(kSimulatedScreen, 4, 4, 0);
  screen.wind.hold_ms = 95;
  screen.wind.transition_spread_ms = 7;
  screen.tick_interval_ms = 10;
  rescale_wind_times(screen);
  EXPECT_EQ(std::vector<std::uint32_t>({screen.wind.interval_ms, screen.wind.hold_ticks,
                                        screen.wind.transition_spread_ticks}),
            std::vector<std::uint32_t>({10, 9, 0}));
  screen.tick_interval_ms = 0;
  rescale_wind_times(screen);
  EXPECT_EQ(screen.wind.interval_ms, 0u);
  EXPECT_EQ(screen.wind.hold_ticks, 9u) << "interval 0 keeps the tick counts";
}

TEST(ParticleSimulation, EmissionReusesFreedSlotsAndStopsAtTheSlotLimit) {
  Scheduled f;
  f.screen.particles.resize(kMaxParticleSlots);  // every slot taken by other banks' particles
  for (Particle& p : f.screen.particles) p.alive = 0x100;  // only the low byte counts: these are free
  f.system.snow_motions[5] = SnowMotion{};
  f.screen.emit_limits[0][5] = 2;
  (void)f.frame_at(1);
  EXPECT_EQ(f.screen.particles.size(), kMaxParticleSlots);
  EXPECT_EQ(f.screen.particles[0].bank, 5);
  EXPECT_EQ(f.screen.particles[1].bank, 5);
  EXPECT_EQ(f.screen.live_counts[0][5], 2);

  for (Particle& p : f.screen.particles) p.alive = p.active = 1;
  f.screen.emit_limits[0][5] = 3;
  (void)f.frame_at(2);
  EXPECT_EQ(f.screen.particles.size(), kMaxParticleSlots) << "no slot: nothing appended";
  EXPECT_EQ(f.screen.live_counts[0][5], 2);
}

// A frame's scheduling stops advancing screens once its work reaches the frame's budget: the screens
// after it keep their clocks (nor are they listed for a redraw), and they go on at the next frame.
TEST(ParticleSimulation, ScreensPastTheFramesWorkBudgetWaitForTheNextFrame) {
  Scheduled f;
  constexpr std::int32_t kLater = kSimulatedScreen + 1;
  ParticleScreen& later = f.system.screens[kLater] = new_particle_screen(kLater, 64, 48, 0);
  for (ParticleScreen* screen : {&f.screen, &later}) {
    screen->tick_interval_ms = 1;
    screen->last_tick_ms = 1;
  }
  // Every slot is ticked whether it holds a particle or not: 200 ticks of all of them pass the budget.
  f.screen.particles.resize(kMaxParticleSlots);
  ASSERT_GE(200 * (kMaxParticleSlots + 1), kMaxFrameParticleWork);
  (void)f.frame_at(200);
  EXPECT_EQ(f.screen.last_tick_ms, 201u);
  EXPECT_EQ(later.last_tick_ms, 1u) << "the later screen waits";
  EXPECT_TRUE(f.system.frame_budget_warned);
  // A light frame reaches every screen again.
  f.screen.particles.clear();
  (void)f.frame_at(210);
  EXPECT_EQ(f.screen.last_tick_ms, 211u);
  EXPECT_EQ(later.last_tick_ms, 211u) << "caught up";
}

}  // namespace
}  // namespace quillmere::app
