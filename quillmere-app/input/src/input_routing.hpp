#pragma once
// Turns one queued host input record into the state scripts read: input codes and press counts, the
// queued-event FIFO, the Windows-style message ring, the pointer position and press points, the release
// click and the pending user control event. Pointer gestures also go to the knobs and the icon input
// through the hooks. It never fails: unknown kinds, zero wheel steps and knobs that vanish are absorbed.
// Engine thread only.

#include <cstdint>

#include "quillmere-app/input/src/input_hooks.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"

namespace quillmere::app {

// Record kinds of `RuntimeInputRecord`.
inline constexpr std::uint8_t kInputPointerMove = 0;
inline constexpr std::uint8_t kInputLeftPress = 1;
inline constexpr std::uint8_t kInputLeftRelease = 2;
inline constexpr std::uint8_t kInputWheel = 3;
inline constexpr std::uint8_t kInputKeyDown = 5;
inline constexpr std::uint8_t kInputKeyUp = 8;
inline constexpr std::uint8_t kInputButtonPress = 9;
inline constexpr std::uint8_t kInputButtonRelease = 10;

// Windows-style message codes of the ring.
inline constexpr std::uint32_t kMessageMouseMove = 0x200;
inline constexpr std::uint32_t kMessageLeftDown = 0x201;
inline constexpr std::uint32_t kMessageLeftUp = 0x202;
inline constexpr std::uint32_t kMessageRightDown = 0x204;
inline constexpr std::uint32_t kMessageRightUp = 0x205;
inline constexpr std::uint32_t kMessageMiddleDown = 0x207;
inline constexpr std::uint32_t kMessageMiddleUp = 0x208;
inline constexpr std::uint32_t kMessageOtherDown = 0x20B;
inline constexpr std::uint32_t kMessageOtherUp = 0x20C;
inline constexpr std::uint32_t kMessageKeyDown = 0x100;
inline constexpr std::uint32_t kMessageKeyUp = 0x101;

// FIFO events of knob drags.
inline constexpr std::int32_t kKnobDragBeginEvent = 0x1000;
inline constexpr std::int32_t kKnobDragEndEvent = 0x1001;

// Routes one record; `graph` wakes a cursor object, `hooks` reach the knobs and the icon input.
void route_runtime_input(RuntimeState& runtime, GraphService& graph, const InputHooks& hooks,
                         const RuntimeInputRecord& record);

// Empties the held input (code sets, counts, totals, latches, the message ring), the user control
// event, the release click, the left press and button state and the dragged knob.
void reset_held_input(RuntimeState& runtime);

// Forgets the click: the pending and object clicks, both words of the input event slot and the two
// click flags.
void clear_clicks(InputState& input);

}  // namespace quillmere::app
