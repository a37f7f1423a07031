#pragma once
// The icon-input processor calls: creation and release (Graph90 0xB8, 0xB9) and the operations the
// interpreter calls for the calls whose arguments lie in VM memory: the icon batch drawn into a window
// (0xB4, 0xB5), the processor state (0xBC), the event pop (0xBF), the item state of an extended
// processor (Graph91 0xBB) and the key-assignment tables of action-map slots 4 to 7 (Graph91 0xBF). A handle that names no processor is answered by the legacy title controls'
// object-event poll. Processors themselves (configuration, hit tests, events) are the input area's.
// Engine thread only.

#include <array>
#include <cstdint>
#include <span>

#include "quillmere-app/graph/src/calls/graph_dispatch.hpp"
#include "quillmere-app/graph/src/model/graph_state.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"
#include "quillmere-vm/src/native/runtime_host.hpp"

namespace quillmere::app {

// The answer of the object-state poll when the asked object was clicked.
inline constexpr std::uint32_t kObjectStatePressed = 0x10000002;

// Graph90_B8 (window): a new processor for the window (any value is taken) under the next id, or
// "icon input processor ids exhausted".
[[nodiscard]] vm::NativeCallResult graph90_create_icon_input_processor(GraphCallContext& context,
                                                                       vm::NativeCall& call);
// Graph90_B9 (processor): 1 when the processor was released with everything made for it, 0 for an
// unknown id.
[[nodiscard]] vm::NativeCallResult graph90_release_icon_input_processor(GraphCallContext& context,
                                                                        vm::NativeCall& call);

// Draws the icons (x, y, bitmap, reserved) into window `window` (0xB0000000..0xB000000F, with a
// record), 1 to 64 of them, over the window's backing picture when it has the window's size, else over a
// transparent picture; the result becomes the window's own bitmap. False when refused.
[[nodiscard]] bool draw_icon_batch(RuntimeState& runtime, GraphNeighbours& neighbours, ObjectHandle window,
                                   std::span<const std::array<std::int32_t, 4>> icons);

// Graph90_BC's six words: running, current group, current item, input state and the pointer's place
// inside the current item (0, 0 while idle or outside it). A handle that is no processor answers the
// object-state poll in the first word.
[[nodiscard]] std::array<std::int32_t, 6> icon_input_state(RuntimeState& runtime, GraphNeighbours& neighbours,
                                                           std::int32_t processor);
// The object-state poll of a handle that is no processor (a legacy title control, a drawn object):
// kObjectStatePressed when the waiting click hit it (the click is then taken and the hit becomes the
// control delivered last), else 0.
[[nodiscard]] std::uint32_t poll_object_state(RuntimeState& runtime, GraphNeighbours& neighbours,
                                              std::int32_t handle);
// Graph90_BF's three words: the processor's oldest event (all 0 when none); for a handle that is no
// processor the object-event poll's (code, payload, 0). A popped activation in an unattended run
// (scripted clicks) becomes the runtime's last activated item and sets the title's departing flag from
// the item index.
[[nodiscard]] IconInputEvent pop_icon_input_event(RuntimeState& runtime, GraphNeighbours& neighbours,
                                                  std::int32_t processor);
// Graph91_BB: 1 unknown processor, 4 not an extended one, 2 group not below the declared groups, 3 no
// such item; else the item's state is set, its control layers are shown exactly when the state is not
// 0, and the answer is 0.
[[nodiscard]] std::int32_t set_extended_icon_item_state(RuntimeState& runtime, std::int32_t processor,
                                                        std::int32_t group, std::int32_t item, std::int32_t state);

// Graph91_BF: the 24 words become the action table of action-map slot `slot` + 4 (`slot` 0..3, the
// interpreter has checked it; another slot changes nothing), one action code per action-carrying event
// bit, and the table counts from now on. A word outside 0..255 is no action code: it reads as none
// instead of being cut to a byte that would name another action.
void register_key_assignment_slot(GraphState& graph, std::int32_t slot, std::span<const std::int32_t, 24> words);

}  // namespace quillmere::app
