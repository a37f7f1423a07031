#pragma once
// The Graph90 calls that set runtime-wide display state (the graph state's `screen` settings, its redraw
// request and default priority) and the registered font list. Each pops its arguments last first, runs
// its checks before it changes anything and answers failed with the first refusal. Engine thread only.

#include <cstdint>
#include <vector>

#include "quillmere-app/graph/src/calls/graph_dispatch.hpp"

namespace quillmere::app {

// The redraw request byte of the graph state.
inline constexpr std::uint8_t kRedrawNone = 0;
inline constexpr std::uint8_t kRedrawFull = 1;
inline constexpr std::uint8_t kRedrawFrameDue = 2;  // set by the frame cadence

// Graph90_00_RequestRedraw (full redraw): the request becomes 1 when the argument is non-zero or a full
// redraw is already requested, else 0 (a due frame is dropped).
[[nodiscard]] vm::NativeCallResult graph90_request_redraw(GraphCallContext& context, vm::NativeCall& call);
// Graph90_01_SetSchedulerGate (gate): frames are presented each interval while the gate is non-zero.
[[nodiscard]] vm::NativeCallResult graph90_set_scheduler_gate(GraphCallContext& context, vm::NativeCall& call);
// Graph90_02_SetFrameRate (frames per second): 1..1000 sets the interval to 1000 / rate milliseconds
// and makes the next frame due now; absent or 0 changes nothing; anything else fails.
[[nodiscard]] vm::NativeCallResult graph90_set_frame_rate(GraphCallContext& context, vm::NativeCall& call);
// Graph90_06_SetCenter (x, y).
[[nodiscard]] vm::NativeCallResult graph90_set_center(GraphCallContext& context, vm::NativeCall& call);
// Graph90_08_SetDisplayEnabled (value): stored, and a full redraw is requested.
[[nodiscard]] vm::NativeCallResult graph90_set_display_enabled(GraphCallContext& context, vm::NativeCall& call);
// Graph90_09_SetDefaultPriority (priority 0..0xFFFF) of objects created later.
[[nodiscard]] vm::NativeCallResult graph90_set_default_priority(GraphCallContext& context, vm::NativeCall& call);
// Graph90_0C_SetDisplayOptions (windows-shown switch, window transparency 0..256).
[[nodiscard]] vm::NativeCallResult graph90_set_display_options(GraphCallContext& context, vm::NativeCall& call);
// Graph90_0D_SetRasterFormatMode (anti-aliasing level, at most 3; negative levels are kept).
[[nodiscard]] vm::NativeCallResult graph90_set_raster_format_mode(GraphCallContext& context, vm::NativeCall& call);
// Graph90_0E_RegisterFont (face, height, weight, italic, font id): the face must be a registered font
// slot, then height 4..200, weight 25..200 and font id at least 2 are checked in that order.
[[nodiscard]] vm::NativeCallResult graph90_register_font(GraphCallContext& context, vm::NativeCall& call);

// Inserts the registration, or gives the entry of equal face, height, weight and italic its font id.
// For a face other than 0 a registration outside the ranges above leaves the list unchanged.
void upsert_font_registration(std::vector<FontRegistration>& list, const FontRegistration& registration);

}  // namespace quillmere::app
