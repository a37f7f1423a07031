#pragma once
// The screen shake that UserB0_08 starts: a display offset that oscillates for a number of cycles at a
// step rate of its own and dies away by a damping percentage per cycle. The effects advance it
// (quillmere-app/effects/src/screen_shake.hpp); the frame build adds `GraphState::screen_shake_offset`
// to every drawn position and rain drop; the B0:08 wait and the graph-work test read `active`; the
// procedure poll stops it. Positions in 1/4096 pixel. Engine thread only.

#include <cstdint>

namespace quillmere::app {

struct ScreenShake {
  // The straight leg of direction mode 3 (delta = target - start).
  std::int64_t start_x = 0, start_y = 0, target_x = 0, target_y = 0, delta_x = 0, delta_y = 0;
  std::int64_t amplitude = 0;  // the argument x 2048 at the start, damped after every cycle
  // The triangle wave of modes 0 to 2.
  std::int64_t position = 0, velocity = 0;
  std::uint64_t accumulator_ms = 0;  // milliseconds not yet turned into steps
  std::uint64_t ms_per_step = 0;     // 1000 / updates_per_second; 0 above 1000 updates a second
  float output_x = 0, output_y = 0;  // the offset of the last step, pixels
  std::int32_t direction_mode = 0;   // 0 horizontal, 1 vertical, 2 diagonal, 3 random corners
  std::int32_t cycle_count = 0, damping_percent = 0, updates_per_second = 0;
  std::uint32_t steps_per_cycle = 0;  // at least 1 once started
  std::uint32_t cycle = 0, step = 0;
  std::uint8_t active = 0;
  std::uint8_t restart = 0;        // the first step runs on the next tick whatever the accumulator holds
  std::uint8_t lock_renderer = 0;  // kept for the script; nothing reads it
};

// Ends a running shake at once: inactive, no pending first step, no motion and no offset.
inline void stop_screen_shake_motion(ScreenShake& shake) {
  shake.active = 0;
  shake.restart = 0;
  shake.output_x = shake.output_y = 0;
  shake.position = shake.velocity = 0;
}

}  // namespace quillmere::app
