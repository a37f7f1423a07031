#pragma once
// The screen shake as the UserB0 calls reach it: UserB0_08 starts it, UserB0_04 ticks it with no time
// passed so that a newly bound cursor object jumps to the pointer in the same call. The shake itself
// lives with the frame's shake tick; this is the one place the UserB0 calls meet it. Engine thread only.

#include <cstdint>
#include <expected>
#include <string>

#include "quillmere-app/state/src/runtime_state.hpp"

namespace quillmere::app {

// The parameters of UserB0_08, as the script passes them. The call has checked them already: direction
// mode 0..3, oscillation ticks, cycles and updates per second at least 1, updates per second not below
// the oscillation ticks.
struct ScreenShakeStart {
  std::int32_t direction_mode = 0;       // 0 horizontal, 1 vertical, 2 diagonal, 3 random box corners
  std::int32_t amplitude = 0;            // pixels from trough to crest
  std::int32_t oscillation_ticks = 1;    // steps per cycle = updates_per_second / oscillation_ticks
  std::int32_t cycle_count = 1;
  std::int32_t damping_percent = 0;      // amplitude lost after each cycle
  std::int32_t updates_per_second = 1;
  bool lock_renderer = false;            // kept, read by nothing
};

// Starts (or restarts) the screen shake; the error text when the shake cannot be started at all.
[[nodiscard]] std::expected<void, std::string> start_user_b0_shake(RuntimeState& runtime,
                                                                   const ScreenShakeStart& start);

// Advances the shake by `elapsed_ms` milliseconds and then moves the object bound to the cursor to the
// pointer plus its offsets.
void tick_user_b0_shake_and_cursor(RuntimeState& runtime, std::uint64_t elapsed_ms);

}  // namespace quillmere::app
