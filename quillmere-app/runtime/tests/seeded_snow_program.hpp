#pragma once
// A seeded snow game as our assembler's source: the fixture of the tests that hold a seeded game's
// particles to one outcome, in whole frames and in `quillmere play` runs.

#include <cstdint>
#include <string>

namespace quillmere::app::testing {

// Srand(seed), frames presented, then a 64 x 64 snow screen at priority 100 redrawn every 16 ms: a
// 4 x 4 white bank 0 falling a quarter pixel a tick with spreads in every draw, up to 40 particles
// 20 ms apart, and a wandering wind.
inline std::string seeded_snow_program(std::uint32_t seed) {
  return R"(.header 16
.func main
    push_dword )" + std::to_string(seed) + R"(
    sys1 0x00                   ; Sys80_00_Srand
    push_byte 1
    grp1 0x01                   ; Graph90_01_SetSchedulerGate: present frames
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
    push_dword 0xC0000000       ; UserC0_05_ConfigureParticleScreenDisplay: priority 100
    push_word 0
    push_word 0
    push_word 128
    push_word 0
    push_word 100
    usr2 0x05
    push_dword 0xC0000000       ; UserC0_09_SetParticleAutoUpdate: every 16 ms
    push_word 16
    usr2 0x09
    push_word 0
    push_word 8
    usr2 0x24                   ; UserC0_24_DefineParticleStyle0
    push_word 0                 ; UserC0_25_ConfigureParticleStyle0, 16.16
    push_dword 0x200000
    push_dword 0xFFE00000
    push_dword 0x400000
    push_dword 0
    push_dword 0x8000
    push_dword 0x4000
    push_dword 0x2000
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

}  // namespace quillmere::app::testing
