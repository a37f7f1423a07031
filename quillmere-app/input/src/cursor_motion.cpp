/*
 * Moves the pointer along a scripted path and hides a cursor that has been idle. Both halves keep
 * their state in `runtime.input`. `configure_cursor_motion` writes a complete motion record, and
 * `step_cursor_motion` then adds each frame's time to it and takes the steps that fell due,
 * writing the pointer position as it goes. The idle half is a countdown that
 * `count_cursor_idle_time` runs down and `wake_idle_cursor` refills; `awake` says whether running
 * out may still hide the cursor, `shown` whether it is on display.
 */
#include "quillmere-app/input/src/cursor_motion.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <numbers>
#include <string>
#include <utility>

#include "platform/log/log.hpp"
#include "quillmere-app/state/src/saturating_cast.hpp"

namespace quillmere::app {
namespace {

constexpr const char* kCursorTarget = "graph_input";
// The cosine ease runs over half a turn counted in these units.
constexpr std::uint32_t kCursorHalfTurn = 46080;

// The due time of step k: duration x k / steps, the product wrapping in 32 bits.
std::uint32_t cursor_step_due(const CursorMotionRecord& motion, std::uint32_t k) {
  // Multiplying before dividing keeps rounding errors from adding up: 500 ms in 30 steps puts
  // steps 1, 2 and 3 at 16, 33 and 50 ms, and step 30 at exactly 500.
  return (motion.duration_ms * k) / motion.steps;
}

// The fraction of the way (1/65536 units) at step k < steps.
std::int32_t cursor_step_fraction(const CursorMotionRecord& motion, std::uint32_t k) {
  // Every interpolation value other than 1 is linear: step 1 of 4 gives 16384, a quarter of 65536.
  if (motion.interpolation != 1) return static_cast<std::int32_t>((k << 16) / motion.steps);
  // The angle runs from half a turn down to 0, so the cosine climbs from -1 to 1 and the motion
  // starts and ends slowly. Step 1 of 4 gives a = 34560 and a fraction near 9597, where the linear
  // form has 16384; step 2 of 4 gives 32768 in both.
  const std::int64_t a = std::int64_t{kCursorHalfTurn} - (k * kCursorHalfTurn) / motion.steps;
  const double eased = (std::cos(static_cast<double>(a) * std::numbers::pi / kCursorHalfTurn) + 1.0) * 32768.0;
  return saturating_i32(eased);
}

// start + ((f x (target - start)) >> 16): the products wrap in 32 bits, the shift is arithmetic.
std::int32_t cursor_axis_point(std::int32_t start, std::int32_t target, std::int32_t fraction) {
  // Unsigned subtraction keeps the wrap well defined, and the cast back to signed restores the
  // direction: from 200 to 100 at fraction 16384 the product is -1638400, the shift gives -25 and
  // the point is 175.
  const std::uint32_t span = static_cast<std::uint32_t>(target) - static_cast<std::uint32_t>(start);
  const auto product = static_cast<std::int32_t>(static_cast<std::uint32_t>(fraction) * span);
  return wrapping_add_i32(start, product >> 16);
}

// Pixels per axis that one pixel of the coarser side covers on the finer one, rounded up, so the
// result is at least 1 whichever side is larger. 1280 logical against 1920 target pixels gives the
// ratio 98304 (1.5) and a tolerance of 2. Neither side may be 0, which the caller rules out before
// the division.
std::uint32_t cursor_axis_tolerance(std::int32_t logical, std::uint32_t target) {
  const auto side = static_cast<std::uint32_t>(logical);
  const std::uint32_t larger = std::max(side, target);
  const std::uint32_t smaller = std::min(side, target);
  const std::uint32_t ratio = (larger << 16) / smaller;
  return static_cast<std::uint32_t>((std::uint64_t{ratio} + 0xFFFF) >> 16);
}

// True when the player moved the pointer beyond the tolerance from the motion's last point.
bool cursor_displaced(const RuntimeState& runtime, const CursorMotionRecord& motion) {
  const std::optional<FramePoint>& pointer = runtime.input.pointer_position;
  if (!pointer) return false;
  const CursorTolerance tolerance = cursor_motion_tolerance(runtime);
  // Widened to 64 bits so that the difference of two extreme 32-bit coordinates cannot overflow.
  const std::int64_t dx = std::llabs(std::int64_t{motion.current_x} - saturating_i32(pointer->x));
  const std::int64_t dy = std::llabs(std::int64_t{motion.current_y} - saturating_i32(pointer->y));
  return dx > tolerance.x || dy > tolerance.y;
}

// A cursor object takes precedence: while one is set, the system cursor fields stay untouched.
// `shown` is cleared in either case, which is what lets a later wake show the cursor again.
void hide_idle_cursor(RuntimeState& runtime, GraphService& graph) {
  CursorIdleState& cursor = runtime.input.cursor;
  cursor.shown = 0;
  if (cursor.object) {
    graph.set_object_enabled(runtime, *cursor.object, false);
  } else if (cursor.system_cursor_visible == 1) {
    cursor.system_cursor_visible = 0;
    cursor.system_cursor_state = 0;
  }
}

}  // namespace

void show_idle_cursor(RuntimeState& runtime, GraphService& graph) {
  CursorIdleState& cursor = runtime.input.cursor;
  cursor.shown = 1;
  if (cursor.object) {
    graph.set_object_enabled(runtime, *cursor.object, true);
  } else if (cursor.system_cursor_visible == 0) {
    cursor.system_cursor_visible = 1;
    cursor.system_cursor_state = 1;
  }
}

void wake_idle_cursor(RuntimeState& runtime, GraphService& graph) {
  CursorIdleState& cursor = runtime.input.cursor;
  if (cursor.timeout_ms == 0) return;
  cursor.remaining_ms = cursor.timeout_ms;
  cursor.awake = 1;
  // Skipped while the cursor is already shown, so steady input only refills the countdown and does
  // not enable the object again each time.
  if (cursor.shown != 1) show_idle_cursor(runtime, graph);
}

void configure_cursor_motion(RuntimeState& runtime, const CursorMotion& motion) {
  CursorMotionRecord record;
  if (const std::optional<FramePoint>& pointer = runtime.input.pointer_position) {
    record.start_x = saturating_i32(pointer->x);
    record.start_y = saturating_i32(pointer->y);
  }
  record.target_x = motion.target_x;
  record.target_y = motion.target_y;
  // The last point begins at the start, so the displacement check before the first step measures
  // from where the pointer was at configuration.
  record.current_x = record.start_x;
  record.current_y = record.start_y;
  record.duration_ms = static_cast<std::uint32_t>(motion.duration_ms);
  // 60 updates per second over 500 ms make 30 steps, the first due at 16 ms. The lower bound of 1
  // keeps the divisions by `steps` valid; a duration of 0 becomes one step due at once.
  record.steps = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(motion.updates_per_second) * record.duration_ms / 1000);
  record.next_due_ms = record.duration_ms / record.steps;
  record.interpolation = motion.interpolation;
  // State 1 makes the stepping check for displacement; state 0 runs to the target whatever the
  // pointer does.
  record.state = motion.cancel_on_large_move != 0 ? 1 : 0;
  runtime.input.cursor_motion = record;
  QM_LOG_FIELDS(platform::log::Level::Debug, kCursorTarget,
                ({"start_x", std::to_string(record.start_x)}, {"start_y", std::to_string(record.start_y)},
                 {"target_x", std::to_string(record.target_x)}, {"target_y", std::to_string(record.target_y)},
                 {"duration_ms", std::to_string(record.duration_ms)},
                 {"updates_per_second", std::to_string(motion.updates_per_second)},
                 {"interpolation", std::to_string(record.interpolation)},
                 {"cancel_on_large_move", std::to_string(motion.cancel_on_large_move)}),
                "configured target cursor motion");
}

CursorTolerance cursor_motion_tolerance(const RuntimeState& runtime) {
  const std::int32_t logical_width = runtime.display.logical_width;
  const std::int32_t logical_height = runtime.display.logical_height;
  const std::uint32_t target_width = runtime.display.render_target_width;
  const std::uint32_t target_height = runtime.display.render_target_height;
  if (logical_width <= 0 || logical_height <= 0 || target_width == 0 || target_height == 0) return {};
  const WindowState& window = runtime.system.window;
  // In this mode both axes share the smaller scale, so they get one common tolerance: 1280x720 on
  // 1920x1200 scales by 1.5 and gives 2 for both. Otherwise each axis is scaled on its own.
  if (window.fullscreen != 0 && window.stretch_mode == 0) {
    const double scale = std::min(static_cast<double>(target_width) / logical_width,
                                  static_cast<double>(target_height) / logical_height);
    const auto v = static_cast<std::uint64_t>(std::max(0, saturating_i32(scale * 65536.0)));
    const auto both = static_cast<std::uint32_t>((v + 0xFFFF) >> 16);
    return {both, both};
  }
  return {cursor_axis_tolerance(logical_width, target_width), cursor_axis_tolerance(logical_height, target_height)};
}

void step_cursor_motion(RuntimeState& runtime, std::uint32_t frame_ms) {
  CursorMotionRecord& motion = runtime.input.cursor_motion;
  if (motion.state == kCursorMotionIdle) return;
  // Idle while this frame's update runs: only a motion that goes on gets its state back.
  const std::uint8_t resume = std::exchange(motion.state, kCursorMotionIdle);
  if (motion.steps == 0) return;  // never configured: nothing to step
  // Clamped at the maximum, since a wrapped sum would fall below the next due time and stall the
  // motion.
  motion.elapsed_ms = frame_ms > std::numeric_limits<std::uint32_t>::max() - motion.elapsed_ms
                          ? std::numeric_limits<std::uint32_t>::max()
                          : motion.elapsed_ms + frame_ms;
  // A long frame catches up on several steps: with 30 steps in 500 ms, a first frame of 40 ms
  // takes those due at 16 and 33 and leaves 50 as the next.
  while (motion.elapsed_ms >= motion.next_due_ms) {
    const std::uint32_t k = motion.steps_done + 1;
    if (resume == 1 && cursor_displaced(runtime, motion)) {
      QM_LOG(platform::log::Level::Debug, kCursorTarget, "cancelled target cursor motion after external displacement");
      return;
    }
    // The last step uses the target itself, so no rounding of the fraction can leave the pointer
    // short of it.
    std::int32_t x = motion.target_x;
    std::int32_t y = motion.target_y;
    if (k < motion.steps) {
      const std::int32_t fraction = cursor_step_fraction(motion, k);
      x = cursor_axis_point(motion.start_x, motion.target_x, fraction);
      y = cursor_axis_point(motion.start_y, motion.target_y, fraction);
    }
    runtime.input.pointer_position = FramePoint{static_cast<float>(x), static_cast<float>(y)};
    motion.current_x = x;
    motion.current_y = y;
    motion.steps_done = k;
    if (k >= motion.steps) {
      QM_LOG(platform::log::Level::Debug, kCursorTarget, "completed target cursor motion");
      return;
    }
    motion.next_due_ms = cursor_step_due(motion, k + 1);
  }
  // Reached only when steps remain; the returns above leave the motion idle.
  motion.state = resume;
}

void set_cursor_idle_timeout(RuntimeState& runtime, GraphService& graph, std::int32_t timeout_ms) {
  CursorIdleState& cursor = runtime.input.cursor;
  const std::uint64_t timeout = timeout_ms > 0 ? static_cast<std::uint64_t>(timeout_ms) : 0;
  const bool was_on = cursor.timeout_ms != 0;
  cursor.timeout_ms = timeout;
  cursor.remaining_ms = timeout;
  if (was_on) {
    // Switching off must bring back a cursor the timer hid, because waking does nothing once the
    // timeout is 0.
    if (timeout_ms <= 0 && cursor.awake == 0 && cursor.shown == 0) show_idle_cursor(runtime, graph);
  } else if (timeout_ms > 0) {
    // Arms the countdown when hiding goes from off to on. Changing one positive timeout to another
    // leaves `awake` alone, so a hidden cursor stays hidden until input wakes it.
    cursor.awake = 1;
  }
  QM_LOG_FIELDS(platform::log::Level::Debug, kCursorTarget, ({"timeout_ms", std::to_string(timeout_ms)}),
                "SetCursorIdleTimeout");
}

void count_cursor_idle_time(RuntimeState& runtime, GraphService& graph, std::uint64_t frame_ms) {
  CursorIdleState& cursor = runtime.input.cursor;
  // A countdown already at 0 stays there until it is refilled, so the cursor is hidden once and
  // not on every later frame.
  if (cursor.timeout_ms == 0 || cursor.remaining_ms == 0) return;
  const bool ran_out = frame_ms >= cursor.remaining_ms;
  cursor.remaining_ms = ran_out ? 0 : cursor.remaining_ms - frame_ms;
  if (!ran_out || cursor.awake == 0) return;
  cursor.awake = 0;
  if (cursor.shown == 1) hide_idle_cursor(runtime, graph);
}

}  // namespace quillmere::app
