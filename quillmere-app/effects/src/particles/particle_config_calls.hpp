#pragma once
// The UserC0 calls that configure one particle screen: camera and projection (0x0B), simulation tick
// (0x0C), a pre-run of the simulation (0x0D), wind (0x10), emission limits (0x20, 0x28) and firefly
// emitters (0x29). Each looks its screen up first and answers None; none redraws the screen. Arguments in
// call order, the screen handle first. Engine thread only.

#include <cstdint>
#include <span>

#include "quillmere-app/effects/src/particles/particle_screen_calls.hpp"

namespace quillmere::app {

// The most work one pre-run of C0:0D does, in particle-ticks (particle_simulation.hpp): it runs inside one
// call on the engine thread, so a request that would take more (a long one on a full screen, or a
// negative one, which reads as above 2^31 ms) is cut at the millisecond that reaches it, with a warning.
// About 30 ms on a desktop core over a full screen of live particles (13 ns a particle-tick, 0.4 ms a
// tick of 32,768 fireflies in bench/particles_bench.cpp); the work done is charged to the calling pass.
inline constexpr std::uint64_t kMaxParticlePreRunWork = std::uint64_t{1} << 21;

[[nodiscard]] ParticleAnswer UserC0_0B_ConfigureParticleEmitterTransform(ParticleCall& call,
                                                                         std::span<const std::int32_t> args);
[[nodiscard]] ParticleAnswer UserC0_0C_SetParticleEmissionPercent(ParticleCall& call,
                                                                  std::span<const std::int32_t> args);
[[nodiscard]] ParticleAnswer UserC0_0D_AdvanceParticleScreen(ParticleCall& call, std::span<const std::int32_t> args);
[[nodiscard]] ParticleAnswer UserC0_10_ConfigureParticleEmitter(ParticleCall& call, std::span<const std::int32_t> args);
[[nodiscard]] ParticleAnswer UserC0_20_SetParticleStyle0(ParticleCall& call, std::span<const std::int32_t> args);
[[nodiscard]] ParticleAnswer UserC0_28_SetParticleStyle1(ParticleCall& call, std::span<const std::int32_t> args);
[[nodiscard]] ParticleAnswer UserC0_29_ConfigureParticleStyle1(ParticleCall& call, std::span<const std::int32_t> args);

}  // namespace quillmere::app
