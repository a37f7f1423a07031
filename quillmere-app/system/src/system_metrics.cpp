/*
 * Answers queries about screen sizes, display modes, frame timing and the monotonic clock from the
 * runtime's window, display and timing state. The size functions build on the current mode's size,
 * and several treat a desktop width or height of 0 as unknown and fall back to another source.
 * Nothing here resizes a window: the functions that set a size leave a request in the window
 * state. Switching profiling on resets the counters from which the performance metrics are
 * computed.
 */
#include "quillmere-app/system/src/system_metrics.hpp"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/log/log.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"

namespace quillmere::app {
namespace {

constexpr const char* kMetricsTarget = "quillmere_app";
using platform::log::Level;

// Truncated toward zero; NaN gives 0 and anything past the i64 range saturates.
std::int64_t double_to_i64(double value) {
  // The special cases come first because casting NaN or an out-of-range double to an integer is
  // undefined. The upper literal rounds to 2^63, one past the largest value, hence >= and not >.
  if (std::isnan(value)) return 0;
  if (value >= 9.223372036854775e18) return std::numeric_limits<std::int64_t>::max();
  if (value <= -9.223372036854775e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

std::int32_t double_to_i32(double value) {
  if (std::isnan(value)) return 0;
  if (value >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
  if (value <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(value);
}

}  // namespace

// An index outside 0 to 15, or a mode whose enabled bit 0 is clear, falls back to the logical
// display size.
SizeI32 current_mode_size(const RuntimeState& runtime) {
  const std::int32_t index = runtime.system.window.current_mode_index;
  if (index >= 0 && index < 16) {
    const DisplayMode& mode = runtime.display.modes[static_cast<std::size_t>(index)];
    if ((mode.enabled & 1u) != 0)
      return {static_cast<std::int32_t>(mode.width), static_cast<std::int32_t>(mode.height)};
  }
  return {runtime.display.logical_width, runtime.display.logical_height};
}

std::optional<std::uint64_t> host_monotonic_ns(const RuntimeState& runtime) {
  // With the live clock off the caller gets no time at all, rather than a zero it could mistake
  // for one.
  if (runtime.system.live_clock == 0) return std::nullopt;
  timespec now{};
  if (::clock_gettime(CLOCK_MONOTONIC, &now) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(now.tv_nsec);
}

void set_performance_profiling(FrameTimeStats& stats, std::int32_t enabled) {
  stats.enabled = static_cast<std::uint32_t>(enabled);
  // Switching off keeps the counters, so the last figures can still be read; any non-zero value
  // starts them afresh.
  if (enabled == 0) return;
  // A rate of 0 counts as 60, which also avoids dividing by zero. The budget is 96 percent of a
  // frame: at 60 it is 16666666 * 96 / 100 = 15999999 ns.
  const std::int64_t rate = stats.frame_rate == 0 ? 60 : stats.frame_rate;
  stats.budget_ns = (1'000'000'000 / rate) * 96 / 100;
  stats.total_ns = 0;
  stats.carried_ns = 0;
  stats.frames = 0;
  stats.frames_under_budget = 0;
}

std::int64_t host_performance_metric(const FrameTimeStats& stats, std::uint32_t selector) {
  const double count = stats.frames;
  const double total = static_cast<double>(stats.total_ns);
  switch (selector) {
    case 0: return stats.frames;
    // Mean frame time in microseconds: 60 frames in 1000000000 ns give 16666.
    case 1: return stats.frames == 0 ? 0 : double_to_i64(total / (count * 1e9) * 1e6);
    case 2:
      // Half the budget against the mean frame time, in ten-thousandths: 60 frames in one second
      // with a budget of 15999999 ns give 4799.
      return stats.total_ns < 1 ? 0 : double_to_i64(count * static_cast<double>(stats.budget_ns >> 1) / total * 10000.0);
    case 3: {
      if (stats.frames == 0) return 0;
      const double within = stats.frames_under_budget;
      // The share of frames under budget is squared, so 30 of 60 give 2500, not 5000.
      return double_to_i64(within * within / (count * count) * 10000.0);
    }
    default: return 0;
  }
}

std::pair<std::uint32_t, std::uint32_t> host_adjusted_desktop_size(const RuntimeState& runtime) {
  const WindowState& w = runtime.system.window;
  if (w.desktop_width != 0 && w.desktop_height != 0) return {w.desktop_width, w.desktop_height};
  const SizeI32 mode = current_mode_size(runtime);
  // Each side is raised on its own: a 1280 by 1440 mode gives 1920 by 1440.
  return {static_cast<std::uint32_t>(std::max(mode.width, 1920)), static_cast<std::uint32_t>(std::max(mode.height, 1080))};
}

std::uint32_t host_effective_display_mode(const RuntimeState& runtime) {
  const WindowState& w = runtime.system.window;
  const std::int32_t m = w.fullscreen_scaling_mode;
  // Mode 2 holds only while the adjusted desktop is at least as large as the current mode in both
  // directions; otherwise the answer is 0. Other modes pass through unchanged.
  if (m == 2) {
    const auto [aw, ah] = adjust_desktop_size(w.desktop_width, w.desktop_height);
    const SizeI32 mode = current_mode_size(runtime);
    if (static_cast<std::int64_t>(aw) < mode.width || static_cast<std::int64_t>(ah) < mode.height) return 0;
  }
  return static_cast<std::uint32_t>(m);
}

void host_configure_logical_screen_size(RuntimeState& runtime, std::int32_t width, std::int32_t height) {
  WindowState& w = runtime.system.window;
  // One zero is enough to make the size follow the current mode: 800 by 0 counts as unset. The
  // flag lets refresh_display_size_request pick up a later mode change.
  const bool explicit_size = width != 0 && height != 0;
  w.logical_size_unset = explicit_size ? 0 : 1;
  w.logical = explicit_size ? SizeI32{width, height} : current_mode_size(runtime);
  if (w.fullscreen == 0 && w.logical.width > 0 && w.logical.height > 0)
    w.window_size_request = {1, w.logical.width, w.logical.height};
  QM_LOG_FIELDS(Level::Info, kMetricsTarget,
                ({"width", std::to_string(width)}, {"height", std::to_string(height)},
                 {"explicit", explicit_size ? "true" : "false"}),
                "native window size requested");
}

bool host_display_aspect_mismatch(const RuntimeState& runtime) {
  const WindowState& w = runtime.system.window;
  std::uint32_t dw = w.desktop_width, dh = w.desktop_height;
  if (dw == 0 || dh == 0) {
    dw = static_cast<std::uint32_t>(std::max(w.display.width, 0));
    dh = static_cast<std::uint32_t>(std::max(w.display.height, 0));
  }
  const SizeI32 mode = current_mode_size(runtime);
  // An unknown size on either side counts as no mismatch, and the test keeps the divisions below
  // from a zero divisor.
  if (dw == 0 || dh == 0 || mode.width <= 0 || mode.height <= 0) return false;
  const auto [aw, ah] = adjust_desktop_size(dw, dh);
  // Ratios are compared as truncated ten-thousandths: 1920x1080 and 1280x720 both give 17777 and
  // match, while 1366x768 gives 17786 and does not.
  const std::int32_t a = double_to_i32(static_cast<double>(aw) / static_cast<double>(ah) * 10000.0);
  const std::int32_t b = double_to_i32(static_cast<double>(mode.width) / static_cast<double>(mode.height) * 10000.0);
  return a != b;
}

std::pair<std::int32_t, std::int32_t> restore_window_position(const RuntimeState& runtime, std::int32_t x,
                                                              std::int32_t y) {
  const WindowState& w = runtime.system.window;
  const std::int64_t lw = w.logical.width, lh = w.logical.height;
  for (const MonitorRect& m : w.monitors) {
    // Keeps a position that leaves about an eighth of the window on some monitor along each axis.
    // For a monitor from 0 to 1920 and a window 800 wide, x may run from -700 to 1820.
    if (m.left - lw + (lw >> 3) <= x && x <= m.right - (lw >> 3) && m.top - lh + (lh >> 3) <= y &&
        y <= m.bottom - (lh >> 3))
      return {x, y};
  }
  if (w.fullscreen != 0 || w.window_placement_known == 0) return {0, 0};
  const auto [dw, dh] = adjust_desktop_size(w.desktop_width, w.desktop_height);
  const std::int64_t f1 = w.frame_metrics[0], f2 = w.frame_metrics[1];
  // Centres the window on the desktop in 64-bit arithmetic. With origin 0, a desktop 1920 wide, a
  // window 800 wide and f1 at 16, x is (1920 - 800 - 16) / 2 = 552.
  const std::int64_t cx = w.desktop_origin.width + (static_cast<std::int64_t>(dw) - lw - f1) / 2;
  const std::int64_t cy = w.desktop_origin.height + (static_cast<std::int64_t>(dh) - lh) / 2 + f1 / 2 - f2;
  return {static_cast<std::int32_t>(cx), static_cast<std::int32_t>(cy)};
}

// Only an unset logical size is taken anew from the current mode; an explicit one is requested
// again as it stands. Unlike host_configure_logical_screen_size, this also files the request in
// fullscreen.
void refresh_display_size_request(RuntimeState& runtime) {
  WindowState& w = runtime.system.window;
  if (w.logical_size_unset != 0) w.logical = current_mode_size(runtime);
  if (w.logical.width > 0 && w.logical.height > 0) w.window_size_request = {1, w.logical.width, w.logical.height};
}

}  // namespace quillmere::app
