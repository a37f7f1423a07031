#pragma once
// The input-code state scripts read: held codes, presses of the current tick, press counts and totals,
// the first-down latch, toggle bits, the double-click memory, the input serial and the Windows-style
// message ring. Input routing writes it through these operations; the event-bits queries drain it with
// `input_code_active`. All of it lives in `RuntimeState::input`. Engine thread only.

#include <cstdint>
#include <span>

#include "quillmere-app/state/src/runtime_state.hpp"

namespace quillmere::app {

inline constexpr std::int32_t kLeftButtonCode = 1;
inline constexpr std::int32_t kRightButtonCode = 2;
// Bit 31 of a drained code: the press was the first of its latch the scripts were told about.
inline constexpr std::uint32_t kFirstDownFlag = 0x80000000u;
// Two presses of one button at most this far apart in time (ms) and in each axis (pixels) are a double click.
inline constexpr std::uint64_t kDoubleClickMs = 500;
inline constexpr float kDoubleClickDistance = 2.0f;
// A counted press is repeated by held-key navigation from this long after it (ms).
inline constexpr std::uint64_t kRepeatDelayMs = 500;
// FIFO event sources of the input codes.
inline constexpr std::int32_t kInputCodeEventSource = 3;
inline constexpr std::int32_t kLeftDoubleClickEvent = 0x80;
inline constexpr std::int32_t kOtherDoubleClickEvent = 0x81;

// The point of a pointer message packed as (y << 16) | (x & 0xFFFF): each axis rounded half away from
// zero and clamped to -32768..32767, NaN giving 0.
[[nodiscard]] std::uint32_t input_position_word(float x, float y);
// A stored press point's axis: truncated toward zero, saturating, NaN giving 0.
[[nodiscard]] std::int32_t input_press_axis(float value);

// The tick start: what was pressed is no longer new, and releases deferred to this tick let go.
void begin_input_tick(InputState& input);
// Empties every code set, count, total and latch and the message ring; the serials keep their values.
void clear_held_input_codes(InputState& input);
// Empties the drainable side (counts, latches, first-down reports, repeat deadlines); held codes,
// totals and the descriptor lists survive.
void clear_input_code_latches(InputState& input);

// Holds the code from now; a code below 256 that was not held flips its toggle bit.
void mark_input_code_down(InputState& input, std::int32_t code);
// Holds, latches and counts a press; true when the code was not latched before. A key already latched
// counts nothing (auto-repeat); a button already latched still counts (and answers false).
bool press_input_code(RuntimeState& runtime, std::int32_t code);
// Lets go of the code (deferred to the next tick when it was pressed in this one) and of its latch.
void release_input_code(InputState& input, std::int32_t code);
// Takes the code out of the held set only, as a release does (deferred when pressed in this tick).
void leave_held_codes(InputState& input, std::int32_t code);
// A press something else took (a knob): counted in the totals only.
void count_input_code_press(InputState& input, std::int32_t code);
// Advances the input serial and queues (3, code, 0).
void queue_input_code_event(RuntimeState& runtime, std::int32_t code);
// Queues a double-click event when this press completes one, else remembers it as the last click.
void detect_double_click(RuntimeState& runtime, std::int32_t button, float x, float y);
// Numbers and appends a message, dropping the oldest beyond kInputMessageRingLimit.
void push_input_message(InputState& input, std::uint32_t message, std::uint32_t lparam, std::uint32_t wparam);
// Whether the fullscreen hotkey filter is on and lists the code (nothing acts on the answer).
[[nodiscard]] bool input_code_filtered(const RuntimeState& runtime, std::int32_t code);

// Drains one code: the low 31 bits the presses counted since the last drain, bit 31 the first-down flag
// (once per latch). The composites 193 (class 0x100), 194 (class 0x200), 195 (up arrow and wheel
// forward) and 196 (down arrow and wheel back) drain each code of their list; 197..215 are never active.
[[nodiscard]] std::uint32_t input_code_active(RuntimeState& runtime, std::int32_t code);

}  // namespace quillmere::app
