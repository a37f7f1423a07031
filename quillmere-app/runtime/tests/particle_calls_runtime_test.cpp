// The UserC0 calls in the assembled runtime, through the real interpreter: splines created by the
// dispatcher and configured and sampled by the interpreter's bridge, a particle layer lowered below its
// screen, and a program that makes a particle screen, gives it a bank and commits it.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string_view>

#include "quillmere-app/effects/src/particles/particle_drawing.hpp"
#include "quillmere-app/runtime/src/library_services.hpp"
#include "quillmere-app/runtime/tests/assembled_runtime.hpp"
#include "quillmere-vm/src/memory/vm_memory.hpp"

namespace quillmere::app {
namespace {

std::int32_t word_at(EngineRuntime& runtime, std::uint32_t address) {
  const auto word = vm::read_vm_int(*runtime.vm_host().root, address, 2);
  EXPECT_TRUE(word) << address;
  return word ? static_cast<std::int32_t>(*word) : 0;
}

void put_words(EngineRuntime& runtime, std::uint32_t address, std::initializer_list<std::int32_t> words) {
  for (const std::int32_t w : words) {
    ASSERT_TRUE(vm::write_vm_int(*runtime.vm_host().root, address, 2, static_cast<std::uint32_t>(w)));
    address += 4;
  }
}

// Each answer is stored at the address pushed before the call (copy_stack pops the answer, then it).
constexpr std::string_view kSplines = R"(.header 16
.func main
    push_dword 0x3000
    usr2 0xC0                   ; UserC0_C0_CreateSpline
    copy_stack 2, 1
    push_dword 0x3004           ; UserC0_C2_ConfigureSpline: three points over 100
    push_dword 0x80000000
    push_byte 3
    push_dword 0x3100
    push_dword 100
    usr2 0xC2
    copy_stack 2, 1
    push_dword 0x3008           ; UserC0_C3_SampleSpline at 25 into 0x3200
    push_dword 0x3200
    push_dword 0x80000000
    push_byte 25
    usr2 0xC3
    copy_stack 2, 1
    push_dword 0x300C           ; a duration of -5 is a long one, stored as it is
    push_dword 0x80000000
    push_byte 2
    push_dword 0x3100
    push_dword -5
    usr2 0xC2
    copy_stack 2, 1
    push_dword 0x3010           ; so every time is past it
    push_dword 0x3300
    push_dword 0x80000000
    push_byte 1
    usr2 0xC3
    copy_stack 2, 1
    push_dword 0x3014           ; UserC0_C1_ReleaseSpline, twice
    push_dword 0x80000000
    usr2 0xC1
    copy_stack 2, 1
    push_dword 0x3018
    push_dword 0x80000000
    usr2 0xC1
    copy_stack 2, 1
idle:
    sys1 0x5F
    jmp_rel idle
)";

TEST(ParticleCallsInTheRuntime, SplinesAreCreatedConfiguredSampledAndReleased) {
  const RuntimeServices services = library_services();
  auto runtime = testing::runtime_running(kSplines, services);
  put_words(*runtime, 0x3100, {0, 0, 0, 0, 100, 50, 10, 0, 200, 0, 20, 0});
  testing::run_root_pass(*runtime);
  EXPECT_EQ(static_cast<std::uint32_t>(word_at(*runtime, 0x3000)), 0x80000000u) << "the first spline's handle";
  EXPECT_EQ(word_at(*runtime, 0x3004), 0);
  EXPECT_EQ(word_at(*runtime, 0x3008), 0);
  // A quarter of the way: x and z lie on lines; y bends through the natural spline (50 at the middle).
  EXPECT_EQ(std::to_array({word_at(*runtime, 0x3200), word_at(*runtime, 0x3204), word_at(*runtime, 0x3208)}),
            (std::array<std::int32_t, 3>{50, 34, 5}));
  EXPECT_EQ(word_at(*runtime, 0x300C), 0) << "a negative duration is accepted";
  EXPECT_EQ(word_at(*runtime, 0x3010), 4) << "and every later sample answers 4";
  EXPECT_EQ(word_at(*runtime, 0x3300), 0) << "nothing written";
  EXPECT_EQ(word_at(*runtime, 0x3014), 0);
  EXPECT_EQ(word_at(*runtime, 0x3018), 1);
  EXPECT_TRUE(runtime->state().splines.empty());
}

// A screen at priority 100 whose second layer is offset by -5.
constexpr std::string_view kLoweredLayer = R"(.header 16
.func main
    push_word 16
    push_word 16
    usr2 0x00                   ; UserC0_00_CreateParticleScreen
    push_dword 0xC0000000       ; UserC0_05_ConfigureParticleScreenDisplay: priority 100
    push_word 0
    push_word 0
    push_word 128
    push_word 0
    push_word 100
    usr2 0x05
    push_dword 0xC0000000       ; UserC0_06_ConfigureParticleFrameTables: two layers
    push_word 2
    push_dword 0x3100
    push_dword 0x3110
    usr2 0x06
idle:
    sys1 0x5F
    jmp_rel idle
)";

TEST(ParticleCallsInTheRuntime, ALayerOffsetBelowTheScreensPriorityIsAccepted) {
  const RuntimeServices services = library_services();
  auto runtime = testing::runtime_running(kLoweredLayer, services);
  put_words(*runtime, 0x3100, {100, 200});
  put_words(*runtime, 0x3110, {0, -5});
  testing::run_root_pass(*runtime);
  const ParticleScreen& screen = runtime->state().particles.screens.at(static_cast<std::int32_t>(kParticleScreenFamily));
  EXPECT_EQ(screen.layer_count, 2u);
  EXPECT_EQ(screen.layer_priority_offsets, (std::vector<std::int32_t>{0, -5}));
  ASSERT_EQ(screen.layer_bitmaps.size(), 2u);
  EXPECT_EQ(runtime->state().graph.image_cache.at(screen.layer_bitmaps[1]).priority, 95);
}

// Bitmap 8 (4 x 4, filled opaque), a 64 x 64 screen looking along z with a focal distance of 256, the
// bitmap as snow bank 0 whose wind share is read from 0x3400, four particles of it, a pre-run of 50 ms
// and a commit.
constexpr std::string_view kSnowScreen = R"(.header 16
.func main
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
    push_word 0                 ; UserC0_25_ConfigureParticleStyle0: no spread, no motion
    push_word 0
    push_word 0
    push_word 0
    push_word 0
    push_word 0
    push_word 0
    push_word 0
    push_word 0
    push_word 0
    push_dword 0x3400
    usr2 0x25
    push_dword 0xC0000000       ; UserC0_20_SetParticleStyle0: four of bank 0
    push_word 0
    push_word 4
    push_word 0
    usr2 0x20
    push_dword 0xC0000000       ; UserC0_0D_AdvanceParticleScreen
    push_word 50
    usr2 0x0D
    push_dword 0xC0000000       ; UserC0_08_CommitParticleScreen
    usr2 0x08
idle:
    sys1 0x5F
    jmp_rel idle
)";

TEST(ParticleCallsInTheRuntime, AProgramMakesAScreenGivesItABankAndCommitsIt) {
  const RuntimeServices services = library_services();
  auto runtime = testing::runtime_running(kSnowScreen, services);
  put_words(*runtime, 0x3400, {512});
  testing::run_root_pass(*runtime);
  const auto handle = static_cast<std::int32_t>(kParticleScreenFamily);
  EXPECT_EQ(word_at(*runtime, 0x3000), handle);
  const RuntimeState& state = runtime->state();
  ASSERT_TRUE(state.particles.screens.contains(handle));
  const ParticleScreen& screen = state.particles.screens.at(handle);
  EXPECT_EQ(screen.particles.size(), 4u);
  EXPECT_EQ(screen.commit_count, 1u);
  EXPECT_EQ(state.particles.snow_motions.at(0).wind_coefficient, 2) << "512 read at the address, then >> 8";
  ASSERT_TRUE(state.particles.primary_banks.contains({0, 0}));
  const auto layer = state.graph.images.images.find(particle_layer_image_name(handle, 0));
  ASSERT_NE(layer, state.graph.images.images.end()) << "the committed screen's layer picture";
  // The particles sit at the projection's centre: the 4 x 4 pattern is drawn at (30, 30).
  const image::RgbaImage& picture = layer->second;
  ASSERT_EQ(picture.width, 64u);
  const auto alpha = [&](std::uint32_t x, std::uint32_t y) { return picture.pixels[(std::size_t{y} * 64 + x) * 4 + 3]; };
  EXPECT_NE(alpha(31, 31), 0);
  EXPECT_EQ(alpha(10, 10), 0);
}

}  // namespace
}  // namespace quillmere::app
