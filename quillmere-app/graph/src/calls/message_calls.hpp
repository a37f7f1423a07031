#pragma once
// The Graph90 native message calls: 90 shows a script's message on a window and asks the interpreter for
// the message-display procedure (kind 0) with a snapshot of the runtime's message settings; 94..9D and 9F
// only write those settings (`GraphState::native_message`), which every later message reads. The
// procedure itself, its input scope registration and its end belong to the interpreter and the message
// windows. Arguments are taken the last first; a missing one reads as 0. Only 90 (bad window), 95 and 96
// (division count) and 9D (negative offsets, concentration) fail, and a failure changes nothing.
// Engine thread only.

#include "quillmere-app/graph/src/calls/graph_dispatch.hpp"

namespace quillmere::app {

// 90 (window, text, procedure_value, completion_control, end_wait_policy, allow_high_bit_input). The text
// is the last argument that is a string; without one nothing happens. allow_high_bit_input becomes the
// procedure's caller flag; completion_control and end_wait_policy travel with the procedure.
[[nodiscard]] vm::NativeCallResult graph90_start_window_message(GraphCallContext& context, vm::NativeCall& call);
// 94 (delay_ms): below 1 stored as 0; the message now showing takes the new delay as well.
[[nodiscard]] vm::NativeCallResult graph90_set_glyph_reveal_delay(GraphCallContext& context, vm::NativeCall& call);
// 95 and 96 (steps 1..256, step_delay_ms).
[[nodiscard]] vm::NativeCallResult graph90_set_text_animation(GraphCallContext& context, vm::NativeCall& call);
// 97 and 9B (enabled, delay_ms).
[[nodiscard]] vm::NativeCallResult graph90_set_message_delay(GraphCallContext& context, vm::NativeCall& call);
// 99 (delay_ms).
[[nodiscard]] vm::NativeCallResult graph90_set_caret_frame_delay(GraphCallContext& context, vm::NativeCall& call);
// 9A (mode, x, y): mode 1 places the caret at (x, y); any other mode offsets it from the end of the text.
[[nodiscard]] vm::NativeCallResult graph90_set_caret_position(GraphCallContext& context, vm::NativeCall& call);
// 9C and 9F (enabled).
[[nodiscard]] vm::NativeCallResult graph90_set_message_flag(GraphCallContext& context, vm::NativeCall& call);
// 9D (x_percent, y_percent, concentration): negative offsets and a concentration above 256 fail; an
// offset above 100 is accepted and stores nothing.
[[nodiscard]] vm::NativeCallResult graph90_set_text_shadow_parameters(GraphCallContext& context,
                                                                      vm::NativeCall& call);

}  // namespace quillmere::app
