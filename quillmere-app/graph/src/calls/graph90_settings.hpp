#pragma once
// The Graph90 message, selection and icon settings: calls that only store what the message procedures
// (input scope 91, input filter 92, the full-width glyph strip 9E) and the item and icon selections
// (highlight styles A4, input mask A5, navigation A6, poll gate AF) read later, in `GraphCallState`. The
// selections themselves take VM memory and are the interpreter's; A7 and BD are its fallbacks when they
// reach this handler. Arguments are read one by one, the last first; a missing one reads as 0. Only 9E
// fails, before it stores anything. Engine thread only.

#include "quillmere-app/graph/src/calls/graph_dispatch.hpp"

namespace quillmere::app {

// 91 (mode, scope_value): mode 0 the special scope, 1 the scope value when it is below 0x10000, 2 the
// display object's scope; anything else changes nothing.
[[nodiscard]] vm::NativeCallResult graph90_set_message_input_scope(GraphCallContext& context, vm::NativeCall& call);
[[nodiscard]] vm::NativeCallResult graph90_set_message_input_filter(GraphCallContext& context,
                                                                    vm::NativeCall& call);  // 92
// 9E (character_count, bitmap): count 0 clears the strip; 1..255 need a bitmap of the size table whose
// width the count divides.
[[nodiscard]] vm::NativeCallResult graph90_register_fullwidth_glyph_strip(GraphCallContext& context,
                                                                          vm::NativeCall& call);
[[nodiscard]] vm::NativeCallResult graph90_set_selection_highlight_styles(GraphCallContext& context,
                                                                          vm::NativeCall& call);  // A4
[[nodiscard]] vm::NativeCallResult graph90_set_selection_input_mask(GraphCallContext& context,
                                                                    vm::NativeCall& call);  // A5
[[nodiscard]] vm::NativeCallResult graph90_set_selection_navigation(GraphCallContext& context,
                                                                    vm::NativeCall& call);  // A6
// A7: the layout is VM memory; its two arguments are taken off and nothing is stored.
[[nodiscard]] vm::NativeCallResult graph90_set_selection_column_layout(GraphCallContext& context,
                                                                       vm::NativeCall& call);
[[nodiscard]] vm::NativeCallResult graph90_set_interactive_poll_gate(GraphCallContext& context,
                                                                     vm::NativeCall& call);  // AF
// BD: its two arguments are taken off and it answers 0 (the processor counts as invalid here).
[[nodiscard]] vm::NativeCallResult graph90_get_icon_input_current_group(GraphCallContext& context,
                                                                        vm::NativeCall& call);

}  // namespace quillmere::app
