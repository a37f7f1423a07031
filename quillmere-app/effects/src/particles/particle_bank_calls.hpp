#pragma once
// The UserC0 calls that fill the particle store's global tables, shared by every screen: animation
// banks from consecutive bitmaps (0x18, 0x1A with its mix, 0x1B), single-frame banks (0x24, 0x2C), the
// interpolation mode of later step spreads (0x1F), and the snow motion and firefly style tables (0x25,
// 0x2D). They take no screen handle, answer None and redraw nothing; a failing call changes no table.
// The bank calls fetch their bitmaps before they check kind, bank and count, so a missing bitmap is the
// failure even when those are wrong too. Engine thread only.

#include <cstdint>
#include <span>

#include "quillmere-app/effects/src/particles/particle_screen_calls.hpp"

namespace quillmere::app {

[[nodiscard]] ParticleAnswer UserC0_18_ConfigureParticleAnimationBank(ParticleCall& call,
                                                                      std::span<const std::int32_t> args);
[[nodiscard]] ParticleAnswer UserC0_1A_LoadParticleAnimationFrames(ParticleCall& call,
                                                                   std::span<const std::int32_t> args);
[[nodiscard]] ParticleAnswer UserC0_1B_CommitParticleAnimationFrames(ParticleCall& call,
                                                                     std::span<const std::int32_t> args);
[[nodiscard]] ParticleAnswer UserC0_1F_SetParticleInterpolationMode(ParticleCall& call,
                                                                    std::span<const std::int32_t> args);
[[nodiscard]] ParticleAnswer UserC0_24_DefineParticleStyle0(ParticleCall& call, std::span<const std::int32_t> args);
[[nodiscard]] ParticleAnswer UserC0_2C_DefineParticleStyle1(ParticleCall& call, std::span<const std::int32_t> args);
// The wind coefficient (the last argument of 0x25, the fifteenth of 0x2D) is the value the interpreter
// read at the address the script gave.
[[nodiscard]] ParticleAnswer UserC0_25_ConfigureParticleStyle0(ParticleCall& call, std::span<const std::int32_t> args);
[[nodiscard]] ParticleAnswer UserC0_2D_ConfigureParticleAdvancedStyle(ParticleCall& call,
                                                                      std::span<const std::int32_t> args);

}  // namespace quillmere::app
