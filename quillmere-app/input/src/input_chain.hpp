#pragma once
// The input chain of the graph frame: for every processor with an input chain entry, this frame's event
// bits become one action of the processor's action table (the built-in tables of slots 0 to 3, the
// runtime's input slot tables for 4 to 7): a decision at the pointer (at once, or at the release for an
// item that asks for it), cancel and decide of the current selection, moves through the current group
// laid out in rows (wrapping or stopping at the edge) and group switches; without an action, shortcut
// keys of the items activate them while a selection window waits. The script learns it through the
// processor's event queue and state. The per-frame key input of processors that own their scope uses the
// same actions. Engine thread only.

#include <cstdint>

#include "quillmere-app/input/src/icon_hit_test.hpp"

namespace quillmere::app {

inline constexpr std::int32_t kIconEventGroupNavigation = 0x10000003;
inline constexpr std::int32_t kIconEventItemEdge = 0x10000005;

// What an event bit asks of a processor.
enum class IconKeyAction : std::uint8_t {
  None = 0,
  DecidePointer = 1,
  CancelFlagged = 2,
  Decide = 3,
  Cancel = 4,
  PreviousItem = 5,
  NextItem = 6,
  PreviousGroup = 7,
  NextGroup = 8,
  PreviousColumn = 9,
  NextColumn = 10,
  PreviousRow = 11,
  NextRow = 12,
  PreviousItemStop = 13,  // 13 to 18 stop at the edge and report it
  NextItemStop = 14,
  LeftStop = 15,
  RightStop = 16,
  UpStop = 17,
  DownStop = 18,
  CycleGroup = 19,  // previous group while code 16 (shift) is held, else next
};

// The action of the first set bit of `bits` (in the order 0, 1, 2, 4..9, 12..25, 30) in the built-in
// table of slot `slot` (0..3); None for another slot or no such bit.
[[nodiscard]] IconKeyAction icon_key_action(std::int32_t slot, std::uint32_t bits);
// The same for any slot 0..7: slots 4 to 7 read the runtime's input slot tables.
[[nodiscard]] IconKeyAction icon_slot_action(const RuntimeState& runtime, std::int32_t slot, std::uint32_t bits);
// The packed direction (low half x, high half y) a navigation action reports.
[[nodiscard]] std::int32_t icon_action_direction(IconKeyAction action);
// The event bit of a shortcut key code, or -1 when the code has none.
[[nodiscard]] std::int32_t shortcut_key_bit(std::int32_t code);

// Applies one action of 2 to 19 to the processor: cancel and decide of the current selection, item moves
// and group switches (events queued, visuals refreshed on a change).
void apply_icon_key_action(const IconHitContext& context, std::int32_t handle, IconKeyAction action);

// One frame of the input chain for every entry of the input chain map, in ascending handle order.
void run_input_chain(const IconHitContext& context, InputService& input);

}  // namespace quillmere::app
