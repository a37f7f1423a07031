#pragma once
// The pointer services that move or hide the cursor on their own: the scripted cursor motion
// (Sys80_1F_ConfigureCursorMotion and the selection poll), stepped by the frame tick, which a player who
// moves the pointer away can cancel; and the idle timeout (UserB0_05_SetCursorIdleTimeout) after which
// the frame tick hides the cursor until input routing wakes it. Pixels; milliseconds. Engine thread only.

#include <cstdint>

#include "quillmere-app/state/src/runtime_services.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"

namespace quillmere::app {

// Replaces any motion in progress: from the pointer (truncated; (0, 0) when none is known) to the target
// in max(1, updates per second x duration / 1000) steps (32-bit wrapping product), the first due after
// duration / steps.
void configure_cursor_motion(RuntimeState& runtime, const CursorMotion& motion);

// How far, in whole pixels per axis, the pointer may lie from the motion's last point before the motion
// counts as displaced by the player: one logical pixel as the render target shows it, rounded up; 1
// while a size is unknown.
struct CursorTolerance {
  std::uint32_t x = 1, y = 1;
  friend bool operator==(const CursorTolerance&, const CursorTolerance&) = default;
};
[[nodiscard]] CursorTolerance cursor_motion_tolerance(const RuntimeState& runtime);

// One frame of the motion (`frame_ms`: the frame's admitted time): every step that fell due is taken in
// order, each moving the pointer; the last lands on the target and ends the motion. With the cancel flag
// set, a pointer found beyond the tolerance from the last point before a step ends the motion there.
void step_cursor_motion(RuntimeState& runtime, std::uint32_t frame_ms);

// UserB0_05: a timeout of 0 or less switches hiding off (showing a cursor the timer hid); a positive one
// (re)starts the countdown.
void set_cursor_idle_timeout(RuntimeState& runtime, GraphService& graph, std::int32_t timeout_ms);

// Input of any kind: the countdown starts again and a hidden cursor is shown (its object enabled, else
// the system cursor). Nothing while hiding is off.
void wake_idle_cursor(RuntimeState& runtime, GraphService& graph);
// Shows the cursor: its object enabled, else the system cursor made visible.
void show_idle_cursor(RuntimeState& runtime, GraphService& graph);

// The frame's countdown: once the time runs out while the cursor is awake, the cursor goes idle and is
// hidden (its object disabled, else the system cursor).
void count_cursor_idle_time(RuntimeState& runtime, GraphService& graph, std::uint64_t frame_ms);

}  // namespace quillmere::app
