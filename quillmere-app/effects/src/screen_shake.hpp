#pragma once
// The screen shake and the cursor follow: the shake's start (UserB0_08), its steps (a triangle wave along
// one or both axes, or straight legs towards random corners of a box), the random half-sizes of that box
// drawn from the runtime's rand() word, and the per-frame tick that advances the shake by the elapsed time
// and then moves the object bound to the cursor to the pointer. All arithmetic saturates at the 64-bit
// range, so a huge amplitude stays bounded. Engine thread only.

#include <cstdint>

#include "quillmere-app/state/src/runtime_state.hpp"
#include "quillmere-app/state/src/screen_shake.hpp"

namespace quillmere::app {

// Starts (or restarts) the shake. Refused, changing nothing, unless direction_mode (unsigned) is below 4,
// oscillation_ticks, cycle_count and updates_per_second are above 0 and updates_per_second is at least
// oscillation_ticks. `amplitude` is in pixels (the shake swings between minus and plus half of it).
[[nodiscard]] bool start_screen_shake(ScreenShake& shake, std::int32_t direction_mode, std::int32_t amplitude,
                                      std::int32_t oscillation_ticks, std::int32_t cycle_count,
                                      std::int32_t damping_percent, std::int32_t updates_per_second,
                                      std::int32_t lock_renderer);
// One step of a running shake; nothing for a shake that is not active. Mode 3 draws from `random_state`
// at the start of every cycle.
void step_screen_shake(ScreenShake& shake, std::uint32_t& random_state);
// The mean, rounded down, of eight 30-bit draws each taken modulo min(n + 1, 2^31 - 1); 0 without a draw
// for n below 1.
[[nodiscard]] std::int64_t msvc_rand_mean_of_eight(std::uint32_t& random_state, std::int64_t n);
// The frame's shake steps for `elapsed_ms` (a new shake takes its first step at once), the offset the
// frame build reads, then the cursor follow: the bound object goes to the rounded pointer plus its
// offsets. With 0 elapsed it runs only a pending first step and the follow.
void tick_screen_shake_and_cursor(RuntimeState& runtime, std::uint64_t elapsed_ms);

}  // namespace quillmere::app
