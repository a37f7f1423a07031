#pragma once
// The icon-input work of one graph frame. A processor that owns key input through its input scope (and
// whose scope no selection window or other processor covers) reads its scope's event bits and turns the
// first one its action-map table names into an action: decide the current item, cancel, move through the
// group's items (laid out in rows of the group's `tag` columns) or switch groups. Navigation keys held
// past their repeat deadline repeat their move every frame. Afterwards every processor's control layers
// are brought up to date. The pointer itself is the router's (moves, presses, releases). Engine thread
// only.

#include <cstdint>

#include "quillmere-app/input/src/icon_hit_test.hpp"

namespace quillmere::app {

inline constexpr std::int32_t kIconEventGroupNavigation = 0x10000003;

// What an event bit asks of a processor.
enum class IconKeyAction : std::uint8_t {
  None = 0,
  DecidePointer = 1,  // the left button: left to the router's press route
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
  // 13 to 18 (moves that stop at the edge) belong to the tables of slots 4 to 7, which are not built.
  CycleGroup = 19,  // previous group while code 16 (shift) is held, else next
};

// The action of the first set bit of `bits` (in the order 0, 1, 2, 4..9, 12..25, 30) in the built-in
// table of action-map slot `slot` (0..3); None for another slot or no such bit.
[[nodiscard]] IconKeyAction icon_key_action(std::int32_t slot, std::uint32_t bits);

// One frame of icon input for every processor, in ascending handle order. `input` answers the
// configured-input gate of the event-bits queries; `notice` names once what is not built.
void update_icon_input_frame(const IconHitContext& context, InputService& input, NotBuiltNotice& notice);

}  // namespace quillmere::app
