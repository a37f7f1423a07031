// The particles in the assembled runtime: the game's Srand and Rand step the runtime state's rand() word,
// the one the particle draws share, and a restart carries that word over; a frame draws crowded screens
// only as far as its work allows.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "quillmere-app/effects/src/particles/particle_drawing.hpp"
#include "quillmere-app/runtime/src/engine_tick.hpp"
#include "quillmere-app/runtime/src/library_services.hpp"
#include "quillmere-app/runtime/tests/assembled_runtime.hpp"
#include "quillmere-app/runtime/tests/crowded_particle_screens_program.hpp"
#include "quillmere-app/state/src/native_work_rates.hpp"
#include "quillmere-vm/src/native/random_sequence.hpp"

namespace quillmere::app {
namespace {

// Srand(1), a yield, then Rand shown in the window title.
constexpr std::string_view kSeedThenDraw = R"(.header 16
.func main
    push_dword 1
    sys1 0x00                   ; Sys80_00_Srand
    sys1 0x5F                   ; Sys80_5F_Yield
    sys1 0x01                   ; Sys80_01_Rand
    push_dword 0x4100
    push_string "rand=%d"
    sprintf
    push_dword 0x4100
    sys1 0x66                   ; Sys80_66_SetWindowTitle
idle:
    sys1 0x5F
    jmp_rel idle
)";

TEST(ParticlesInTheRuntime, TheGamesRandomCallsStepTheWordTheParticlesDrawFrom) {
  const RuntimeServices services = library_services();
  auto runtime = testing::runtime_running(kSeedThenDraw, services);
  runtime->state().random_state = 12345;
  testing::run_root_pass(*runtime);
  EXPECT_EQ(runtime->state().random_state, 1u) << "Srand seeds the runtime state's word";
  // Another user of the sequence draws twice (41, 18467); the game's Rand goes on with the third.
  (void)vm::rand_step(runtime->state().random_state);
  (void)vm::rand_step(runtime->state().random_state);
  testing::run_root_pass(*runtime);
  EXPECT_EQ(runtime->state().host_channel.window_title, "rand=6334");
}

TEST(ParticlesInTheRuntime, TheGamesRandGoesOnAfterTheParticlesOfAFrameDrew) {
  const RuntimeServices services = library_services();
  auto runtime = testing::runtime_running(kSeedThenDraw, services);
  testing::run_root_pass(*runtime);  // Srand(1)
  // One snow particle emitted: x, z and the three velocity components, five draws of two steps.
  const auto handle = static_cast<std::int32_t>(kParticleScreenFamily);
  ParticleScreen& screen = runtime->state().particles.screens[handle] = new_particle_screen(handle, 8, 8, 0);
  screen.emit_limits[0][0] = 1;
  runtime->state().particles.snow_motions[0] = SnowMotion{};
  services.effects->update_particle_screens(runtime->state());
  EXPECT_EQ(runtime->state().particles.screens.at(handle).particles.size(), 1u);
  testing::run_root_pass(*runtime);
  EXPECT_EQ(runtime->state().host_channel.window_title, "rand=5705") << "the eleventh number after srand(1)";
}

TEST(ParticlesInTheRuntime, TheEngineFrameSimulatesAScreenAndRedrawsItIntoItsLayer) {
  const RuntimeServices services = library_services();
  auto runtime = testing::runtime_running(kSeedThenDraw, services);
  RuntimeState& state = runtime->state();
  const auto handle = static_cast<std::int32_t>(kParticleScreenFamily);
  ParticleScreen& screen = state.particles.screens[handle] = new_particle_screen(handle, 8, 8, 0);
  screen.auto_update_interval = 100;
  screen.auto_update_last_ms = 1;  // due at the first frame
  screen.emit_limits[0][0] = 1;
  state.particles.snow_motions[0] = SnowMotion{};
  (void)run_engine_frame(*runtime, 20, 20);
  const ParticleScreen& after = state.particles.screens.at(handle);
  EXPECT_EQ(after.particles.size(), 1u);
  EXPECT_EQ(after.commit_count, 1u);
  EXPECT_EQ(after.auto_update_last_ms, 101u);
  ASSERT_EQ(after.layer_bitmaps.size(), 1u);
  EXPECT_TRUE(state.graph.images.images.contains("runtime:particle:-1073741824:0"));
  EXPECT_TRUE(state.graph.image_cache.contains(after.layer_bitmaps[0]));
}

// Eight screens of 4,096 full-size particles of a 512 x 512 pattern would take the frame seconds to draw:
// it draws what its work allows, the first screen's redraw goes on where it stopped over the next frames
// without showing until it is whole, and the other screens wait their turn.
TEST(ParticlesInTheRuntime, AFrameDrawsCrowdedScreensOnlyAsFarAsItsWorkAllows) {
  const RuntimeServices services = library_services();
  auto runtime = testing::runtime_running(
      ".header 16\n.func main\n" + testing::crowded_particle_screens_setup() +
          "idle:\n    sys1 0x5F\n    jmp_rel idle\n",
      services);
  ASSERT_NE(runtime, nullptr);
  const ParticleSystem& particles = runtime->state().particles;
  const auto emitted = [&] {
    return particles.screens.size() == 8 &&
           std::all_of(particles.screens.begin(), particles.screens.end(),
                       [](const auto& entry) { return entry.second.particles.size() == 4096; });
  };
  for (int frame = 0; frame < 4 && !emitted(); ++frame) (void)run_engine_frame(*runtime, 16, 16);
  ASSERT_TRUE(emitted());
  // The most one frame may go past its work: one particle covering a whole screen.
  constexpr std::uint64_t kOneParticle = (640 * 480 + kParticleDrawOverheadPixels) * kParticleDrawWorkPerPixel;
  const ParticleScreen& first = particles.screens.begin()->second;
  const std::string first_layer = particle_layer_image_name(first.handle, 0);
  const image::RgbaImage shown = runtime->state().graph.images.images.at(first_layer);
  std::size_t drawn = 0;
  for (int frame = 0; frame < 3; ++frame) {
    SCOPED_TRACE(frame);
    (void)run_engine_frame(*runtime, 16, 16);
    EXPECT_GT(particles.last_frame_draw_work, kMaxFrameParticleDrawWork / 2);
    EXPECT_LE(particles.last_frame_draw_work, kMaxFrameParticleDrawWork + kOneParticle);
    ASSERT_TRUE(first.redraw.has_value()) << "the first screen's redraw takes many frames";
    EXPECT_GT(first.redraw->next, drawn) << "and goes on where it stopped";
    EXPECT_LT(first.redraw->next, 4096u);
    drawn = first.redraw->next;
    EXPECT_EQ(runtime->state().graph.images.images.at(first_layer), shown) << "the screen shows what it showed";
    for (const auto& [handle, screen] : particles.screens) {
      if (handle != first.handle) {
        EXPECT_TRUE(screen.redraw_due && !screen.redraw) << handle;
      }
    }
  }
  EXPECT_TRUE(particles.draw_budget_warned);
}

TEST(ParticlesInTheRuntime, ARestartKeepsTheRandomWordAndEmptiesTheParticleStore) {
  const RuntimeServices services = library_services();
  auto runtime = testing::runtime_running(kSeedThenDraw, services);
  runtime->state().random_state = 0xDEADBEEF;
  runtime->state().particles.screens.emplace(static_cast<std::int32_t>(kParticleScreenFamily),
                                             new_particle_screen(static_cast<std::int32_t>(kParticleScreenFamily),
                                                                 4, 4, 0));
  auto program = assembler::assemble(kSeedThenDraw);
  ASSERT_TRUE(program);
  auto host = build_vm_host_at_boot({{}, *program, nullptr, {}}, {}, services, testing::table_env({}));
  ASSERT_TRUE(host);
  runtime->replace_vm_host(std::move(*host));
  EXPECT_EQ(runtime->state().random_state, 0xDEADBEEFu);
  EXPECT_TRUE(runtime->state().particles.screens.empty());
}

}  // namespace
}  // namespace quillmere::app
