#pragma once
// The back ends of the user calls the interpreter serves itself (it reads and writes VM memory around
// them): modeless dialogs (UserB0_A0, A3), font family lists (UserB0_C4, C5), splines (UserC0_C2, C3)
// and the frame tables of particle screens (UserC0_06); and the user calls answered ahead of the effects'
// handlers (the cursor idle timeout, UserB0_05). Every refusal is a status or an empty answer
// and changes nothing. Engine thread only.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quillmere-app/state/src/runtime_services.hpp"
#include "quillmere-app/state/src/system_state.hpp"
#include "quillmere-vm/src/native/runtime_host.hpp"

namespace quillmere::app {

struct RuntimeState;

inline constexpr std::size_t kModelessDialogLimit = 16;
inline constexpr std::size_t kSplinePointLimit = 100;
inline constexpr std::int32_t kParticleFrameTableMax = 16;

// A dialog of the nine state words (five sliders, stored 0..128; four radio selections, stored 0 or 1),
// hidden, under a handle at or above the next-handle counter (at least 1) that no dialog holds; the
// counter then moves past it. None when 16 dialogs exist or no handle is left.
[[nodiscard]] std::optional<std::int32_t> host_create_modeless_dialog(RuntimeState& runtime,
                                                                      const std::array<std::int32_t, 9>& state);
// Takes the dialog's oldest event; Empty when it has none, Invalid for a handle without a dialog.
[[nodiscard]] vm::ModelessDialogPoll host_poll_modeless_dialog(RuntimeState& runtime, std::int32_t handle);

// The face names of font slots 0 and 1 (those that are set), then "メイリオ".
[[nodiscard]] std::vector<std::string> list_font_families(RuntimeState& runtime, FontService& fonts);
// list_font_families, then the families of the charset: 128 "MS Gothic"; 134 "Microsoft YaHei" and "MS
// Gothic"; 136 "Microsoft JhengHei" and "MS Gothic"; any other all three.
[[nodiscard]] std::vector<std::string> list_charset_font_families(RuntimeState& runtime, FontService& fonts,
                                                                  std::int32_t charset);

[[nodiscard]] bool spline_exists(const RuntimeState& runtime, std::int32_t handle);
// 2 fewer than two points, 3 a duration below 2, 1 no such spline; else 0 with the duration and the
// first 100 points kept.
[[nodiscard]] std::int32_t host_configure_spline(RuntimeState& runtime, std::int32_t handle, std::int32_t duration,
                                                 std::span<const vm::SplinePoint> points);
// The point at `time`: on the natural cubic spline through the points (a line for two, the point for
// one) at time / duration, each coordinate truncated to 32 bits with saturation. Status 1 no such
// spline, 4 a time outside 0..duration-1, -1 a spline without points.
[[nodiscard]] vm::SplineSample host_sample_spline(RuntimeState& runtime, std::int32_t handle, std::int32_t time);

// 255 no such particle screen, 7 a first table that does not hold `count` entries or a count outside
// 1..16, 8 a second-table entry whose 32-bit (wrapping) sum with the screen's base is above 0xFFFF; else 0 with both tables
// stored (the second one {0} for a count of 1) and the screen brought up to date.
[[nodiscard]] std::uint8_t host_configure_particle_frame_tables(RuntimeState& runtime, EffectsService& effects,
                                                                std::int32_t handle, std::int32_t count,
                                                                std::span<const std::uint32_t> first,
                                                                std::span<const std::uint32_t> second);

// UserB0_05_SetCursorIdleTimeout: its one argument (milliseconds; 0 or less switches hiding off) goes to
// the input service's idle timeout; the call answers nothing. Not handled for every other call.
[[nodiscard]] vm::NativeCallResult host_set_cursor_idle_timeout(RuntimeState& runtime, InputService& input,
                                                                vm::NativeCall& call);

}  // namespace quillmere::app
