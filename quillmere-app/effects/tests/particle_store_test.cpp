// The particle store: lent out of the runtime for every piece of work and back afterwards, also after a
// throw; the frame-table back end reaching the screens through the effects service.

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "quillmere-app/effects/src/engine_effects.hpp"
#include "quillmere-app/effects/src/particles/particle_store.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"
#include "quillmere-app/system/src/user_back_ends.hpp"

namespace quillmere::app {
namespace {

// Exercises how particle state is created, lent to a piece of work and configured through the
// effects service. Screens sit in the runtime's particle store under handles counted up from
// kScreen. A work function gets the store as its own argument, while the runtime passed beside it
// holds an empty one, and the store goes back when the work returns or throws. The frame-table
// checks go through host_configure_particle_frame_tables, which answers with a status number and
// leaves a screen's layers as they were when it refuses.
constexpr auto kScreen = static_cast<std::int32_t>(kParticleScreenFamily);

TEST(ParticleStore, ANewScreenHasTheCreationDefaults) {
  // Odd sizes show that the centre is rounded down: 641 / 2 = 320 and 479 / 2 = 239.
  const ParticleScreen screen = new_particle_screen(kScreen + 2, 641, 479, 1234);
  EXPECT_EQ(screen.handle, kScreen + 2);
  EXPECT_EQ(std::vector<std::int32_t>({screen.width, screen.height, screen.center_x, screen.center_y}),
            std::vector<std::int32_t>({641, 479, 320, 239}));
  EXPECT_EQ(screen.layer_depth_limits, std::vector<std::int32_t>{0x7FFF});
  EXPECT_EQ(screen.layer_priority_offsets, std::vector<std::int32_t>{0});
  EXPECT_EQ(screen.layer_count, 1u);
  EXPECT_EQ(screen.tick_interval_ms, 10u);
  EXPECT_EQ(screen.last_tick_ms, 1234u);
  EXPECT_EQ(screen.blend_mode, 128);
  EXPECT_EQ(screen.rectangle_threshold, 4096);
  EXPECT_TRUE(screen.enabled);
  for (const FireflyEmitter& emitter : screen.firefly_emitters) EXPECT_EQ(emitter.interpolate_velocity, 1);
}

TEST(ParticleStore, TheWorkHasTheStoreAloneAndItIsBackAfterwardsEvenAfterAThrow) {
  RuntimeState runtime;
  runtime.particles.screens.emplace(kScreen, new_particle_screen(kScreen, 8, 8, 0));
  // Set outside the screens and before both loans, so the last check shows the whole store coming
  // back and not just its screens.
  runtime.particles.secondary_mix[3] = 100;

  // The work's return value passes through with_particle_store, so the count is taken while the
  // store is still lent.
  const std::size_t seen = with_particle_store(runtime, [](ParticleSystem& system, RuntimeState& rest) {
    EXPECT_TRUE(rest.particles.screens.empty()) << "the runtime's slot is empty while the store is lent";
    system.screens.at(kScreen).commit_count = 7;
    return system.screens.size();
  });
  EXPECT_EQ(seen, 1u);
  EXPECT_EQ(runtime.particles.screens.at(kScreen).commit_count, 7u);

  EXPECT_THROW(with_particle_store(runtime,
                                   [](ParticleSystem& system, RuntimeState&) {
                                     // This write has to survive the throw: the store returns as
                                     // the work left it, with no roll-back to 7.
                                     system.screens.at(kScreen).commit_count = 9;
                                     throw std::runtime_error("work failed");
                                   }),
               std::runtime_error);
  ASSERT_TRUE(runtime.particles.screens.contains(kScreen));
  EXPECT_EQ(runtime.particles.screens.at(kScreen).commit_count, 9u);
  EXPECT_EQ(runtime.particles.secondary_mix.at(3), 100);
}

TEST(ParticleStore, TheFrameTableBackEndSetsTheLayersOfAScreenInTheStore) {
  EngineEffects effects;
  RuntimeState runtime;
  ParticleScreen& screen = runtime.particles.screens[kScreen + 1] = new_particle_screen(kScreen + 1, 16, 16, 0);
  // With this base the largest offset that fits is 0xFF, since 0xFF00 + 0xFF = 0xFFFF.
  screen.priority = 0xFF00;

  EXPECT_EQ(effects.particle_screen_base(runtime, kScreen + 1), 0xFF00u);
  EXPECT_EQ(effects.particle_screen_base(runtime, kScreen), std::nullopt);

  const std::vector<std::uint32_t> depths{100, 200, 300};
  const std::vector<std::uint32_t> fits{0, 0xFF, 0x7F};
  const std::vector<std::uint32_t> past{0, 0x100, 0};  // 0xFF00 + 0x100 is above 0xFFFF
  // No screen is stored under kScreen here, so the answer is 255, distinct from the 8 for an
  // offset past the range.
  EXPECT_EQ(host_configure_particle_frame_tables(runtime, effects, kScreen, 3, depths, fits), 255);
  EXPECT_EQ(host_configure_particle_frame_tables(runtime, effects, kScreen + 1, 3, depths, past), 8);
  EXPECT_EQ(runtime.particles.screens.at(kScreen + 1).layer_count, 1u) << "a refused table changes nothing";

  EXPECT_EQ(host_configure_particle_frame_tables(runtime, effects, kScreen + 1, 3, depths, fits), 0);
  const ParticleScreen& configured = runtime.particles.screens.at(kScreen + 1);
  EXPECT_EQ(configured.layer_count, 3u);
  EXPECT_EQ(configured.layer_depth_limits, (std::vector<std::int32_t>{100, 200, 300}));
  EXPECT_EQ(configured.layer_priority_offsets, (std::vector<std::int32_t>{0, 0xFF, 0x7F}));

  // One layer: its offset table is the one entry 0 whatever was passed.
  EXPECT_EQ(host_configure_particle_frame_tables(runtime, effects, kScreen + 1, 1, std::vector<std::uint32_t>{0xFFFFFFFFu},
                                                 fits),
            0);
  // Depth limits are kept as signed 32-bit values, so 0xFFFFFFFF reads back as -1.
  EXPECT_EQ(runtime.particles.screens.at(kScreen + 1).layer_depth_limits, std::vector<std::int32_t>{-1});
  EXPECT_EQ(runtime.particles.screens.at(kScreen + 1).layer_priority_offsets, std::vector<std::int32_t>{0});
}

}  // namespace
}  // namespace quillmere::app
