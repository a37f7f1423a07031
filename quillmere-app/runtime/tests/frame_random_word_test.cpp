// The one rand() word of a hosted session, seen through whole frames: the game's Srand and Rand step it,
// the frame's particle step draws from it before the scripts run, the game's next Rand goes on where the
// particles left it, and a seeded game's snow is the same in every run.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quillmere-app/runtime/src/frame_tick.hpp"
#include "quillmere-app/runtime/src/library_services.hpp"
#include "quillmere-app/runtime/tests/assembled_runtime.hpp"
#include "quillmere-app/runtime/tests/seeded_snow_program.hpp"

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
  const RuntimeServices services = library_services();
  auto runtime = testing::runtime_running(kSeedThenDrawEachFrame, services);
  runtime->state().random_state = 0xDEADBEEF;  // Srand replaces whatever was there
  EXPECT_EQ(titles_of_frames(*runtime, 5),
            (std::vector<std::string>{"rand=41", "rand=18467", "rand=6334", "rand=26500", "rand=19169"}));
}

TEST(FrameRandomWord, TheGamesRandGoesOnAfterTheFramesParticlesDrew) {
  const RuntimeServices services = library_services();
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
  const RuntimeServices services = library_services();
  auto runtime = testing::runtime_running(kSeedThenDrawEachFrame, services);
  (void)titles_of_frames(*runtime, 1);
  // A screen that emits nothing (no limit) and has no wind ticks every frame without drawing.
  add_one_particle_snow_screen(runtime->state());
  runtime->state().particles.screens.begin()->second.emit_limits[0][0] = 0;
  EXPECT_EQ(titles_of_frames(*runtime, 2), (std::vector<std::string>{"rand=18467", "rand=6334"}));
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
  const RuntimeServices services = library_services();
  auto runtime = testing::runtime_running(testing::seeded_snow_program(seed), services);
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
  constexpr std::uint64_t kGolden = 0x41a487a34fa64662u;
  const std::uint64_t first = hash_after_100_frames(4242, 1);
  EXPECT_EQ(first, hash_after_100_frames(4242, 0xDEADBEEF)) << "Srand decides, not what came before";
  EXPECT_EQ(first, kGolden);
  EXPECT_NE(first, hash_after_100_frames(4243, 1)) << "another seed, other snow";
}

}  // namespace
}  // namespace quillmere::app
