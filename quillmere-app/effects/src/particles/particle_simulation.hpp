#pragma once
// The particle simulation: the random draws every particle decision takes from the runtime's rand() word,
// the simulation tick (wind, motion, life), the emission of new particles, the speed normalisation and
// velocity segments of fireflies, and the per-frame scheduling of ticks and automatic redraws. Integer
// arithmetic in the particles' fixed point (24.8 positions, 8.8 wind shares, 16.16 phases), wrapping at
// 32 bits where the fields do; doubles only for the speed normalisation and the rotations. Every draw
// takes exactly two steps of the sequence, also when its range leaves one possible result, because the
// game's own Rand calls continue the same sequence. Engine thread only.

#include <cstdint>
#include <vector>

#include "quillmere-app/state/src/particle_records.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"

namespace quillmere::app {

// A 30-bit draw: two rand() results, the first as the high 15 bits.
[[nodiscard]] std::uint32_t rand30(std::uint32_t& random_state);
// Uniform in base - spread .. base + spread for spread >= 0; for a negative one in
// base + |spread| - (2 |spread| - 2) .. base + |spread|. Wrapping.
[[nodiscard]] std::int32_t draw_centred(std::uint32_t& random_state, std::int32_t base, std::int32_t spread);
// Uniform in base .. base + spread for spread >= 0; base - (|spread| - 2) .. base for spread <= -2 and
// base for -1. Wrapping.
[[nodiscard]] std::int32_t draw_one_sided(std::uint32_t& random_state, std::int32_t base, std::int32_t spread);

// The wind's tick counts from its millisecond timings and the tick interval; with interval 0 the counts
// keep what they were.
void rescale_wind_times(ParticleScreen& screen);
// Normalises `velocity` to a drawn speed when the emitter asks for it (nothing drawn otherwise); with
// `scale_life` a faster particle also lives shorter when the emitter adjusts lifetimes.
void set_particle_speed(Particle& particle, ParticleVector& velocity, const FireflyEmitter& emitter, bool scale_life,
                        std::uint32_t& random_state);
// Starts a firefly's next velocity segment from where the last one ended.
void randomise_particle(Particle& particle, const FireflyStyle& style, const FireflyEmitter& emitter,
                        std::uint32_t& random_state);
// One simulation tick of the screen (a screen of `system.screens`; the store's banks and styles read).
void tick_particle_screen(ParticleScreen& screen, const ParticleSystem& system, std::uint32_t& random_state);
// One emission pass at `now`; `clamped` when the screen's ticks were cut short by falling behind.
void emit_particles(ParticleScreen& screen, const ParticleSystem& system, std::uint32_t& random_state,
                    std::uint32_t now, bool clamped);
// The simulation's work is counted in particle-ticks, one particle slot through one tick: a tick costs
// one per slot and one for the wind, an emission pass as much as it visits limits (every kind and bank).
inline constexpr std::uint64_t kEmissionPassWork = std::uint64_t{kParticleKinds} * kParticleBanks;
// The ticks due at `now` and an emission pass; nothing for a screen whose tick interval is 0. A screen
// more than 500 ms behind runs a single tick and goes on from `now`. Answers the work done, in
// particle-ticks.
std::uint64_t advance_particle_screen(ParticleScreen& screen, const ParticleSystem& system,
                                      std::uint32_t& random_state, std::uint32_t now);

// The most particle-ticks one frame's scheduling runs before it leaves the remaining screens for the next
// frame: about 30 ms on a desktop core over live particles.
inline constexpr std::uint64_t kMaxFrameParticleWork = std::uint64_t{1} << 21;

// The frame's scheduling over every screen with a tick interval in ascending handle order, at the low 32
// bits of the graph clock: each advances, and each whose automatic redraw fell due has its commit counted
// and, when its object takes hits (enabled, shown, not suppressed), is listed. Answers the listed handles
// in order. Screens met once the frame's work has reached kMaxFrameParticleWork are neither advanced nor
// listed this frame (one warning per store).
[[nodiscard]] std::vector<std::int32_t> schedule_particle_screens(RuntimeState& runtime, ParticleSystem& system);

}  // namespace quillmere::app
