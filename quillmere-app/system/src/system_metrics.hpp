#pragma once
// What scripts learn of time, the desktop and the display mode (the processor record and the graphics
// metric are the VM built-ins', processor_info.hpp). A phone has no desktop,
// so the answers come from the runtime's display model with fixed arithmetic: a desktop of at least
// 1920 x 1080 when none is known, halving rules for very wide and for nearly square tall desktops, and
// ratios scaled by 10000. Also the frame statistics the performance metric reads, the window-position
// check of the global data load, and the window-size request the display calls raise.
//
// Engine thread only; nothing fails.

#include <cstdint>
#include <optional>
#include <utility>

#include "quillmere-app/state/src/system_state.hpp"
#include "quillmere-vm/src/builtins/processor_info.hpp"

namespace quillmere::app {

struct FrameTimeStats;
struct RuntimeState;

// The size of the slot at the current mode index when it is below 16 and defined, else the default
// mode size (the screen size).
[[nodiscard]] SizeI32 current_mode_size(const RuntimeState& runtime);

// The desktop adjustment the built-ins also answer with (one rule for both).
using vm::adjust_desktop_size;

// Nanoseconds of the monotonic clock while the live-clock flag is set; otherwise none (the VM then
// counts from the engine clock).
[[nodiscard]] std::optional<std::uint64_t> host_monotonic_ns(const RuntimeState& runtime);

// Profiling on: the budget becomes (1e9 / rate) * 96 / 100 ns (rate 60 when none is configured) and the
// counters restart.
void set_performance_profiling(FrameTimeStats& stats, std::int32_t enabled);
// 0 frames, 1 average microseconds, 2 throughput ratio, 3 dispersion ratio (x10000); others 0.
[[nodiscard]] std::int64_t host_performance_metric(const FrameTimeStats& stats, std::uint32_t selector);

[[nodiscard]] std::pair<std::uint32_t, std::uint32_t> host_adjusted_desktop_size(const RuntimeState& runtime);
[[nodiscard]] std::uint32_t host_effective_display_mode(const RuntimeState& runtime);
void host_configure_logical_screen_size(RuntimeState& runtime, std::int32_t width, std::int32_t height);
[[nodiscard]] bool host_display_aspect_mismatch(const RuntimeState& runtime);
[[nodiscard]] std::pair<std::int32_t, std::int32_t> restore_window_position(const RuntimeState& runtime,
                                                                           std::int32_t x, std::int32_t y);
// With the logical size unset, it becomes the current mode size; a positive logical size then raises
// the window-size request.
void refresh_display_size_request(RuntimeState& runtime);

}  // namespace quillmere::app
