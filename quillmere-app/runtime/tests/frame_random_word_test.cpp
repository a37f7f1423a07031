// The one rand() word of a hosted session, seen through whole frames: the game's Srand and Rand step it,
// the frame's particle step draws from it before the scripts run, the game's next Rand goes on where the
// particles left it, and a seeded game's snow is the same in every run.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quillmere-app/runtime/src/frame_tick.hpp"
#include "quillmere-app/runtime/src/library_services.hpp"
#include "quillmere-app/runtime/tests/assembled_runtime.hpp"

namespace quillmere::app {
namespace {

// Srand(1), then one Rand a frame shown in the window title.
constexpr std::string_view kSeedThenDrawEachFrame = R"(.header 16
.func main
    push_dword 1
    sys1 0x00                   ; Sys80_00_Srand
again:
    sys1 0x01                   ; Sys80_01_Rand
    push_dword 0x4100
    push_string "rand=%d"
    sprintf
    push_dword 0x4100
    sys1 0x66                   ; Sys80_66_SetWindowTitle
    sys1 0x5F                   ; Sys80_5F_Yield
    jmp_rel again
)";

// The titles of `frames` frames of 20 ms.
std::vector<std::string> titles_of_frames(EngineRuntime& runtime, int frames) {
  std::vector<std::string> titles;
  for (int i = 0; i < frames; ++i) {
    (void)frame_tick(runtime, 20, 20);
    titles.push_back(runtime.state().host_channel.window_title.value_or("(none)"));
  }
  return titles;
}

// A snow screen that emits one particle of bank 0 as soon as it is simulated: x, z and three velocity
// components, five draws of two rand() steps each. No wind: its ticks draw nothing.
void add_one_particle_snow_screen(RuntimeState& state) {
  const auto handle = static_cast<std::int32_t>(kParticleScreenFamily);
  ParticleScreen& screen = state.particles.screens[handle] =
      new_particle_screen(handle, 8, 8, static_cast<std::uint32_t>(state.frame.graph_clock));
  screen.emit_limits[0][0] = 1;
  state.particles.snow_motions[0] = SnowMotion{};
}

TEST(FrameRandomWord, TheGamesRandFromSeedOneGivesTheCRuntimeSequence) {
  const RuntimeServices services = not_built_services();
  auto runtime = testing::runtime_running(kSeedThenDrawEachFrame, services);
  runtime->state().random_state = 0xDEADBEEF;  // Srand replaces whatever was there
  EXPECT_EQ(titles_of_frames(*runtime, 5),
            (std::vector<std::string>{"rand=41", "rand=18467", "rand=6334", "rand=26500", "rand=19169"}));
}

TEST(FrameRandomWord, TheGamesRandGoesOnAfterTheFramesParticlesDrew) {
  const RuntimeServices services = not_built_services();
  auto runtime = testing::runtime_running(kSeedThenDrawEachFrame, services);
  EXPECT_EQ(titles_of_frames(*runtime, 2), (std::vector<std::string>{"rand=41", "rand=18467"}));

  // The third frame's graph update emits the particle (outputs 3..12 of the sequence) before its VM tick.
  add_one_particle_snow_screen(runtime->state());
  EXPECT_EQ(titles_of_frames(*runtime, 1), std::vector<std::string>{"rand=23281"}) << "the thirteenth after srand(1)";
  const ParticleScreen& screen = runtime->state().particles.screens.begin()->second;
  ASSERT_EQ(screen.particles.size(), 1u);
  EXPECT_EQ(screen.live_counts[0][0], 1);

  // The screen is full from now on: the frames draw nothing more and the game's sequence runs on.
  EXPECT_EQ(titles_of_frames(*runtime, 2), (std::vector<std::string>{"rand=16827", "rand=9961"}));
}

TEST(FrameRandomWord, AFrameWithoutParticlesLeavesTheWordToTheGame) {
  const RuntimeServices services = not_built_services();
  auto runtime = testing::runtime_running(kSeedThenDrawEachFrame, services);
  (void)titles_of_frames(*runtime, 1);
  // A screen that emits nothing (no limit) and has no wind ticks every frame without drawing.
  add_one_particle_snow_screen(runtime->state());
  runtime->state().particles.screens.begin()->second.emit_limits[0][0] = 0;
  EXPECT_EQ(titles_of_frames(*runtime, 2), (std::vector<std::string>{"rand=18467", "rand=6334"}));
}

// Srand(seed), then a 64 x 64 snow screen: a 4 x 4 white bank 0 falling 2 px a tick with spreads in
// every draw, up to 40 particles 20 ms apart, and a wandering wind.
std::string seeded_snow_program(std::uint32_t seed) {
  return R"(.header 16
.func main
    push_dword )" + std::to_string(seed) + R"(
    sys1 0x00                   ; Sys80_00_Srand
    push_word 8
    push_word 4
    push_word 4
    push_word 2
    grp1 0x11                   ; Graph90_11_CreateBitmap
    push_word 8
    push_dword 0xFFFFFFFF
    grp1 0x13                   ; Graph90_13_FillBitmap
    push_dword 0x3000
    push_word 64
    push_word 64
    usr2 0x00                   ; UserC0_00_CreateParticleScreen
    copy_stack 2, 1
    push_dword 0xC0000000       ; UserC0_0B_ConfigureParticleEmitterTransform
    push_word 0
    push_word 0
    push_word 0
    push_word 0
    push_word 0
    push_word 0
    push_word 256
    push_word 32
    push_word 32
    usr2 0x0B
    push_word 0
    push_word 8
    usr2 0x24                   ; UserC0_24_DefineParticleStyle0
    push_word 0                 ; UserC0_25_ConfigureParticleStyle0, 16.16
    push_dword 0x200000
    push_dword 0xFFE00000
    push_dword 0x400000
    push_dword 0
    push_dword 0x8000
    push_dword 0x20000
    push_dword 0x8000
    push_dword 0
    push_dword 0x4000
    push_dword 0x10000
    usr2 0x25
    push_dword 0xC0000000       ; UserC0_20_SetParticleStyle0: 40 of bank 0, 20 ms apart
    push_word 0
    push_word 40
    push_word 20
    usr2 0x20
    push_dword 0xC0000000       ; UserC0_10_ConfigureParticleEmitter: the wind
    push_word 1
    push_dword 0x10000
    push_dword 0x8000
    push_dword 0
    push_dword 0x4000
    push_dword 0
    push_dword 0
    push_word 200
    push_word 100
    push_word 300
    push_word 100
    usr2 0x10
idle:
    sys1 0x5F
    jmp_rel idle
)";
}

// FNV-1a over every field of every particle record, then the word the frames left.
std::uint64_t particle_records_hash(const ParticleSystem& store, std::uint32_t word) {
  std::uint64_t hash = 0xcbf29ce484222325u;
  const auto mix = [&](auto value) {
    auto bits = static_cast<std::uint32_t>(value);
    for (int i = 0; i < 4; ++i, bits >>= 8) hash = (hash ^ (bits & 0xFF)) * 0x100000001b3u;
  };
  const auto mix3 = [&](const auto& values) {
    for (auto v : values) mix(v);
  };
  for (const auto& [handle, screen] : store.screens) {
    mix(handle);
    mix(screen.particles.size());
    for (const Particle& p : screen.particles) {
      mix(p.alive), mix(p.active), mix3(p.position), mix(p.wind_factor), mix3(p.anim_phase), mix3(p.anim_step);
      mix(p.secondary_frame_count), mix(p.blend_mode), mix3(p.velocity), mix(p.lifetime), mix(p.age);
      mix3(p.velocity_from), mix3(p.velocity_to), mix(p.segment_length), mix(p.segment_step), mix(p.fade_in);
      mix(p.fade_out), mix(p.kind), mix(p.bank);
    }
  }
  mix(word);
  return hash;
}

std::uint64_t hash_after_100_frames(std::uint32_t seed, std::uint32_t word_before) {
  const RuntimeServices services = not_built_services();
  auto runtime = testing::runtime_running(seeded_snow_program(seed), services);
  runtime->state().random_state = word_before;
  for (int i = 0; i < 100; ++i) (void)frame_tick(*runtime, 16, 16);
  const ParticleSystem& store = runtime->state().particles;
  EXPECT_EQ(store.screens.size(), 1u);
  EXPECT_EQ(store.snow_motions.at(0).x_spread, 0x2000) << "the program's style arrived";
  EXPECT_EQ(store.screens.begin()->second.live_counts[0][0], 40) << "the screen filled";
  return particle_records_hash(store, runtime->state().random_state);
}

TEST(FrameRandomWord, TheSameSeedGivesTheSameSnowAfterAHundredFrames) {
  // Made once by this code from seed 4242; a change means the particles or their draws changed.
  constexpr std::uint64_t kGolden = 0x0b956e3c01e33d04u;
  const std::uint64_t first = hash_after_100_frames(4242, 1);
  EXPECT_EQ(first, hash_after_100_frames(4242, 0xDEADBEEF)) << "Srand decides, not what came before";
  EXPECT_EQ(first, kGolden);
  EXPECT_NE(first, hash_after_100_frames(4243, 1)) << "another seed, other snow";
}

}  // namespace
}  // namespace quillmere::app
