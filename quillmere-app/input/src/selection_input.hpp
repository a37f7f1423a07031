#pragma once
// The per-pass input of a selection window: the waiting script's procedure polls it once per scheduler
// pass with the window messages that reached the thread and a force flag. The poll reads the event bits
// of the selection's scope, the pointer, the icons' input codes and the messages, moves and redraws the
// current option, queues hover and move events for the script and finishes the selection when an option
// is chosen, it is cancelled or forced to end. Engine thread only.

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "quillmere-app/input/src/native_selection.hpp"

namespace quillmere::app {

// A window message that reached the waiting thread; kind 0x200 picks an icon by index.
struct SelectionMessage {
  std::uint32_t kind = 0;
  std::int32_t value = 0;
};
inline constexpr std::uint32_t kSelectIconMessage = 0x200;

// Events the poll queues (first word; the second is the owner thread id).
inline constexpr std::int32_t kSelectionMovedEvent = 0x10000001;
inline constexpr std::int32_t kSelectionHoverEvent = 0x10000002;
inline constexpr std::int32_t kIconHoverEvent = 0x20000001;

// A finished selection: an item selection gives 2 values (current index; -1 when forced, else the index;
// 0), an icon selection 3 (icon hit point x, y; -1 when forced, else the index).
struct SelectionResult {
  std::uint8_t count = 0;
  std::array<std::int32_t, 3> values{};
  friend bool operator==(const SelectionResult&, const SelectionResult&) = default;
};

// One pass of the selection `id`; none while it goes on (and for an unknown id).
[[nodiscard]] std::optional<SelectionResult> poll_selection_window(SelectionServices services, std::uint64_t id,
                                                                   std::span<const SelectionMessage> messages,
                                                                   bool force);

// One step of the confirm blink; true when the selection is to finish now.
[[nodiscard]] bool step_confirm_blink(SelectionServices services, SelectionWindow& selection);

}  // namespace quillmere::app
