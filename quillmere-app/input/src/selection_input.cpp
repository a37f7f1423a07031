/*
 * Advances one open selection by one pass and reports when it is over. A common step first samples
 * the event bits, focus and pointer and stores pointer and focus in the window's record; the icon
 * form or the item form then decides what that input means. The record carries the current option
 * and the blink state from pass to pass, so changes are judged against what the previous poll left
 * there. When a form reports the end, the window's scopes and modal entry are released and the
 * record is erased once the result is built.
 */
#include "quillmere-app/input/src/selection_input.hpp"

#include <limits>
#include <variant>

#include "quillmere-app/graph/src/model/visibility.hpp"
#include "quillmere-app/system/src/queued_events.hpp"

namespace quillmere::app {
namespace {

constexpr std::uint32_t kSelectLeftBit = 0x1;
constexpr std::uint32_t kSelectConfirmBit = 0x100;  // composite code 193
constexpr std::uint32_t kSelectWheelForward = 0x40, kSelectWheelBack = 0x80;
constexpr std::uint32_t kSelectUp = 0x1000, kSelectDown = 0x2000, kSelectLeft = 0x4000, kSelectRight = 0x8000;
constexpr std::uint32_t kSelectFirstNumberKey = 0x10000;  // key 1; up to key 9 at 0x1000000
constexpr std::uint32_t kSelectNumberKeyZero = 0x2000000;
// Bits an item selection with overlays reacts to: 0x1, 0x2, 0x200 and the ten number keys. Arrows,
// wheel steps and the confirm bit are masked out before the keys are judged.
constexpr std::uint32_t kSelectOverlayItemKeys = 0x3FF0203;
// The overlay set plus 0xF1C0, which is the four arrows (0xF000), the confirm bit (0x100) and both
// wheel bits (0xC0).
constexpr std::uint32_t kSelectPlainItemKeys = 0x3FFF3C3;
// Stripped from each scope_event_bits result, so that it cannot count as input where the icon poll
// tests for no bits at all.
constexpr std::uint32_t kSelectGateBit = 0x80000000u;
constexpr std::uint64_t kSelectBlinkStepMs = 50;
// Twenty redraws have 19 gaps of at least 50 ms between them, so an unforced confirm blink takes
// 950 ms of engine clock or more.
constexpr std::uint64_t kSelectConfirmRedraws = 20;

enum class SelectionOutcome : std::uint8_t { None, Moved, Decided };

// Saturates at the largest value: a wrapped sum would be a small number already in the past, and
// the next redraw would be due at once.
std::uint64_t selection_blink_deadline(std::uint64_t now) {
  return now > std::numeric_limits<std::uint64_t>::max() - kSelectBlinkStepMs ? std::numeric_limits<std::uint64_t>::max()
                                                                          : now + kSelectBlinkStepMs;
}

// The event bit an icon's input code stands for; 0 for codes without one.
std::uint32_t selection_code_bit(std::int32_t code) {
  switch (code) {
    case 1: return 0x1;
    case 2: return 0x2;
    case 4: return 0x4;
    case 5: return 0x10;
    case 6: return 0x20;
    case 9: return 0x40000000;
    case 14: return kSelectWheelForward;
    case 15: return kSelectWheelBack;
    case 37: return kSelectLeft;
    case 38: return kSelectUp;
    case 39: return kSelectRight;
    case 40: return kSelectDown;
    case 48: case 96: return kSelectNumberKeyZero;
    case 193: return kSelectConfirmBit;
    case 194: return 0x200;
    default: break;
  }
  // Digit keys 1 to 9: code 49 gives 1 << 16 = 0x10000 and code 57 gives 1 << 24 = 0x1000000. The
  // numeric keypad's 97 to 105 land on the same bits in the next line.
  if (code >= 49 && code <= 57) return 1u << (code - 33);
  if (code >= 97 && code <= 105) return 1u << (code - 81);
  return 0;
}

// What one poll saw, kept for that pass alone. old_focused holds the focus from before this pass
// overwrote it in the record, which is how the forms notice a focus change.
struct SelectionPollView {
  std::uint32_t bits = 0;
  bool blocked = false;
  bool changed = false;   // the pointer moved, appeared or went away
  bool present = false;   // the pointer's position is known
  bool old_focused = false;
};

// Steps 1 to 7 of every poll: the event bits, focus and pointer change, stored in the record.
SelectionPollView read_selection_poll_input(SelectionServices s, SelectionWindow& selection) {
  RuntimeState& runtime = s.runtime;
  SelectionPollView view;
  const std::uint32_t key = selection.order_key;
  if (const auto* icons = std::get_if<vm::IconSelection>(&selection.request.form)) {
    // Input mode 0 reads no bits under the window's key. Mode 3 passes that key in both places, as
    // an item selection does; other modes pass 0 for the first.
    if (icons->input_mode != 0)
      view.bits = s.input.scope_event_bits(runtime, icons->input_mode == 3 ? key : 0, key, false) & ~kSelectGateBit;
  } else {
    view.bits = s.input.scope_event_bits(runtime, key, key, false) & ~kSelectGateBit;
  }
  // Bits that arrive under the first icon hit's id are added to the window's own.
  if (!selection.icon_hits.empty())
    view.bits |= s.input.scope_event_bits(runtime, 0, static_cast<std::uint32_t>(selection.icon_hits.front().item_id),
                                          false) & ~kSelectGateBit;
  const bool topmost = selection_input_topmost(runtime, key);
  view.blocked = runtime.system.input.enabled == 0 || keyboard_scope_covered(runtime.input, key);
  // The topmost selection has the focus; while interactive_poll_gate is set, the application
  // window must be active as well.
  const bool focused = topmost && (runtime.graph_calls.interactive_poll_gate == 0 ||
                                   runtime.system.input.window_active != 0);
  const std::optional<FramePoint>& pointer = runtime.input.pointer_position;
  const bool was_valid = selection.pointer_valid == 1;
  // Judged before the stored pointer is overwritten below. With both positions known they are
  // compared; otherwise exactly one known position counts as a change, and none on either side
  // does not.
  view.changed = was_valid && pointer ? (pointer->x != selection.pointer_x || pointer->y != selection.pointer_y)
                                      : (was_valid || pointer.has_value());
  view.present = pointer.has_value();
  selection.pointer_valid = pointer ? 1 : 0;
  if (pointer) {
    selection.pointer_x = pointer->x;
    selection.pointer_y = pointer->y;
  }
  view.old_focused = selection.focused != 0;
  selection.focused = focused ? 1 : 0;
  // Without the request's flag the cancel bits vanish here, so the cancel tests of both forms can
  // no longer match.
  if (!selection.request.flag) view.bits &= ~runtime.input.selections.cancel_bits;
  return view;
}

void queue_selection_event(RuntimeState& runtime, const SelectionWindow& selection, std::int32_t kind,
                           std::int32_t value) {
  (void)push_queued_event(runtime, {kind, selection.request.thread_id, value});
}

// Releases the scopes and the modal entry, builds the result and removes the record.
SelectionResult finish_selection(RuntimeState& runtime, std::map<std::uint64_t, SelectionWindow>::iterator it,
                                 bool force) {
  SelectionState& selections = runtime.input.selections;
  const SelectionWindow& selection = it->second;
  if (selection.holds_pointer_scope) release_input_scope(runtime.input.pointer_scopes, selection.order_key);
  if (selection.holds_keyboard_scope) release_input_scope(runtime.input.keyboard_scopes, selection.order_key);
  if (selection.modal) {
    // The modal entry is found by its window, not by the order key, and a list without such an
    // entry is left alone.
    const auto entry = std::ranges::find_if(
        selections.modal, [&](const auto& modal) { return modal.second == selection.request.window; });
    if (entry != selections.modal.end()) selections.modal.erase(entry);
  }
  const std::int32_t chosen = force ? -1 : selection.current;
  const SelectionResult result =
      std::holds_alternative<vm::IconSelection>(selection.request.form)
          ? SelectionResult{3, {selection.hit_x, selection.hit_y, chosen}}
          : SelectionResult{2, {selection.current, chosen, 0}};
  // Erasing destroys the record that `selection` refers to, so the result has to be complete
  // before this line and the reference must not be used after it.
  selections.windows.erase(it);
  return result;
}

// The 0x20000001 payload of an icon: its index in the low 16 bits, 0x10000 for an icon with a second
// image (extended, or a word 3 that is not -1).
std::int32_t icon_hover_value(const vm::IconSelection& icons, std::int32_t index) {
  // An index without an icon has no second image to look up: -1 gives 0xFFFF. A layered icon 2
  // gives 0x10002 below.
  if (index < 0 || static_cast<std::size_t>(index) >= icons.icons.size()) return index & 0xFFFF;
  const bool layered = icons.extended || icons.icons[static_cast<std::size_t>(index)][3] != -1;
  return (index & 0xFFFF) | (layered ? 0x10000 : 0);
}

// Sources are tried in a fixed order: icon messages, the icons' input codes, cancel, then the
// pointer. A message therefore beats a key of the same pass. True means the selection finishes.
bool poll_icon_selection(SelectionServices s, SelectionWindow& selection, const vm::IconSelection& icons,
                         const SelectionPollView& view, std::span<const SelectionMessage> messages, bool force) {
  bool handled = false;
  const auto count = static_cast<std::int32_t>(icons.icons.size());
  // The loop does not stop at the first icon message, so the last one of the pass wins. A value
  // outside 0..count-1 picks no icon but still finishes the selection, with -1 as its choice.
  for (const SelectionMessage& message : messages) {
    if (message.kind != kSelectIconMessage) continue;
    handled = true;
    if (message.value >= 0 && message.value < count) {
      selection.current = message.value;
      selection.hit_x = selection.hit_y = 0;
    } else {
      selection.current = -1;
    }
  }
  if (!handled && !force && !view.blocked && icons.input_table && !icons.input_table->empty()) {
    const std::vector<std::int32_t>& codes = *icons.input_table;
    // Code i belongs to icon i, and the shorter of the two lists bounds the search. The lowest
    // active index wins and finishes the selection without a click.
    for (std::size_t i = 0; i < codes.size() && i < icons.icons.size(); ++i) {
      const bool active = s.input.input_code_active(s.runtime, codes[i]) != 0 || (selection_code_bit(codes[i]) & view.bits) != 0;
      if (!active) continue;
      set_current_icon(s, selection, static_cast<std::int32_t>(i));
      selection.hit_x = selection.hit_y = 0;
      return true;
    }
  }
  if (handled || force) return true;
  // With no pointer change, no bits and the same focus there is nothing new to test, so the hit
  // test and the hover event are skipped.
  if (!view.changed && view.bits == 0 && (selection.focused != 0) == view.old_focused) return false;
  // Tested before the click, so a pass that holds both cancel and left button cancels.
  if ((view.bits & s.runtime.input.selections.cancel_bits) != 0) {
    selection.current = -1;
    return true;
  }
  const std::int32_t under = icon_under_pointer(s.runtime, selection);
  // A hover event is queued when the icon differs from the current one, so a pointer resting on an
  // icon does not queue it again.
  if (under != selection.current) {
    queue_selection_event(s.runtime, selection, kIconHoverEvent, icon_hover_value(icons, under));
    set_current_icon(s, selection, under);
  }
  // The current icon has just been updated, so a click counts for the icon the pointer reached in
  // this same pass. A click with no icon keeps the selection open.
  return (view.bits & kSelectLeftBit) != 0 && selection.current != -1;
}

// Arrow keys and wheel steps: moves the current item (or, for the wheel, the pointer to the target).
void move_item_by_direction(SelectionServices s, SelectionWindow& selection, const vm::ItemSelection& items,
                            std::uint32_t direction) {
  const std::int64_t c = items.column_count;
  const auto n = static_cast<std::int64_t>(selection.item_rects.size());
  // The column count divides and the row count is a modulus below; neither may be 0.
  if (c < 1 || n < 1) return;
  const std::int64_t k = selection.current;
  std::int64_t row = k / c;
  // With no current item (-1) and 3 columns, division toward zero gives row 0 and column -1: a
  // step right then reaches item 0.
  std::int64_t column = k % c;
  // Rounds up so that a short last row counts: 7 items in 3 columns give (3 + 7 - 1) / 3 = 3 rows.
  const std::int64_t rows = (c + n - 1) / c;
  std::optional<std::int64_t> target;
  const bool vertical = direction == kSelectWheelForward || direction == kSelectUp || direction == kSelectWheelBack || direction == kSelectDown;
  if (vertical) {
    const std::int64_t step = direction == kSelectWheelForward || direction == kSelectUp ? -1 : 1;
    // Wraps around and skips rows too short for the column. With 7 items in 3 columns, down from
    // item 5 tries 2 + 3 * 2 = 8, which does not exist, then row 0 and lands on item 2. Adding
    // rows before the second % keeps a step up from row 0 from going negative.
    for (std::int64_t i = 0; i < rows && !target; ++i) {
      row = ((row + step) % rows + rows) % rows;
      if (column + c * row < n) target = column + c * row;
    }
  } else {
    const std::int64_t step = direction == kSelectLeft ? -1 : 1;
    // Stays within the row: right from item 6 of 7 in 3 columns finds 7 and 8 absent and comes
    // back to 6.
    for (std::int64_t i = 0; i < c && !target; ++i) {
      column = ((column + step) % c + c) % c;
      if (row * c + column < n) target = row * c + column;
    }
  }
  if (!target) return;
  // Arrows change the current item directly. A wheel step leaves it alone and sets up a pointer
  // motion instead; a later poll that sees the pointer moved makes the item under it current.
  if (direction != kSelectWheelForward && direction != kSelectWheelBack) {
    selection.current = static_cast<std::int32_t>(*target);
    return;
  }
  // A current item of -1 in a single row gives -1 + c * 0 = -1, which as an unsigned index would
  // reach far outside the rectangles.
  if (*target < 0) return;  // a row of nothing: no item to move the pointer to
  const SelectionRect& rect = selection.item_rects[static_cast<std::size_t>(*target)];
  const auto [ax, ay] = window_anchor_chain(s.runtime.graph.windows, selection.request.window);
  const std::array<std::int32_t, 3>& move = s.runtime.graph_calls.selection_navigation.cursor_move;
  CursorMotion motion;
  // Middle of the rectangle, halves rounded up, plus the window's anchor: left 10 and right 21
  // give 10 + (12 >> 1) = 16. The sum runs in 64 bits so that wide rectangles do not overflow it.
  motion.target_x = static_cast<std::int32_t>(rect.left + ((std::int64_t{rect.right} - rect.left + 1) >> 1) +
                                              static_cast<std::int64_t>(ax));
  motion.target_y = static_cast<std::int32_t>(rect.top + ((std::int64_t{rect.bottom} - rect.top + 1) >> 1) +
                                              static_cast<std::int64_t>(ay));
  motion.interpolation = move[0];
  motion.duration_ms = move[1];
  motion.updates_per_second = move[2];
  motion.cancel_on_large_move = 0;
  s.input.configure_cursor_motion(s.runtime, motion);
}

// The order of the tests is the priority: cancel, click or confirm, number keys, then directions.
// The pointer is looked at for hovering when none of the allowed keys is set.
SelectionOutcome item_keys_outcome(SelectionServices s, SelectionWindow& selection, const vm::ItemSelection& items,
                              const SelectionPollView& view, std::uint32_t keys, std::int32_t start) {
  RuntimeState& runtime = s.runtime;
  const bool overlay = items.overlays.has_value();
  const auto n = static_cast<std::int64_t>(selection.item_rects.size());
  if (keys == 0) {
    const bool focused = selection.focused != 0;
    // An overlay selection keeps following the pointer without focus; a plain one does not.
    if ((!view.changed && focused == view.old_focused) || (!focused && !overlay)) return SelectionOutcome::None;
    const std::int32_t under = item_under_pointer(runtime, selection);
    SelectionOutcome outcome = SelectionOutcome::None;
    // With overlays, leaving the items clears the current one; a plain selection keeps its last
    // item so that the arrows have a place to start from.
    if ((overlay || under != -1) && under != selection.current) {
      selection.current = under;
      outcome = SelectionOutcome::Moved;
    }
    // A plain selection compares with last_hover because arrows can move the current item without
    // the pointer. Its hover event can therefore report -1 while the current item stays.
    if (overlay) {
      if (under != start) queue_selection_event(runtime, selection, kSelectionHoverEvent, under);
    } else if (under != selection.last_hover) {
      queue_selection_event(runtime, selection, kSelectionHoverEvent, under);
      selection.last_hover = under;
    }
    return outcome;
  }
  if ((keys & runtime.input.selections.cancel_bits) != 0) {
    selection.current = -1;
    return SelectionOutcome::Decided;
  }
  if ((keys & (kSelectLeftBit | kSelectConfirmBit)) != 0) {
    // Confirm without a click decides the current item as it stands, even -1. With a click in the
    // same pass, the pointer decides instead.
    if ((keys & kSelectLeftBit) == 0) return SelectionOutcome::Decided;
    if (!view.present || selection.focused == 0) return SelectionOutcome::None;
    // The focus test is done; the rectangle under the pointer decides.
    const std::int32_t under = item_under_pointer(runtime, selection);
    if (under == -1) return SelectionOutcome::None;
    selection.current = under;
    return SelectionOutcome::Decided;
  }
  // The number keys are the highest bits of both masks, so this comparison detects them. Key 3
  // (0x40000) picks item 2, and the lowest matching key wins. A number without an item gives None,
  // and a direction held in the same pass is not looked at.
  if (keys >= kSelectFirstNumberKey) {
    for (std::int64_t item = 0; item < 9; ++item)
      if ((keys & (kSelectFirstNumberKey << item)) != 0 && item < n) {
        selection.current = static_cast<std::int32_t>(item);
        return SelectionOutcome::Decided;
      }
    if ((keys & kSelectNumberKeyZero) != 0 && n >= 10) {
      selection.current = 9;
      return SelectionOutcome::Decided;
    }
    return SelectionOutcome::None;
  }
  static constexpr std::array<std::uint32_t, 4> kSelectDirections{kSelectUp, kSelectDown, kSelectLeft, kSelectRight};
  static constexpr std::array<std::uint32_t, 6> kSelectAlternateDirections{kSelectWheelForward, kSelectWheelBack, kSelectUp,
                                                                      kSelectDown,        kSelectLeft,      kSelectRight};
  // Wheel steps are in the alternate table alone; otherwise they find no match and do nothing
  // here. The first match in table order wins when several directions are set.
  const bool alternate = runtime.graph_calls.selection_navigation.alternate_key_mode != 0;
  const std::span<const std::uint32_t> table = alternate ? std::span<const std::uint32_t>(kSelectAlternateDirections)
                                                         : std::span<const std::uint32_t>(kSelectDirections);
  const auto direction = std::ranges::find_if(table, [&](std::uint32_t mask) { return (keys & mask) != 0; });
  if (direction == table.end()) return SelectionOutcome::None;
  move_item_by_direction(s, selection, items, *direction);
  // Reported even if the current item stayed the same, so a wheel step also redraws and queues a
  // moved event with the unchanged index.
  return SelectionOutcome::Moved;
}

// The item poll after the common part; true when the selection finishes.
bool poll_item_selection(SelectionServices s, SelectionWindow& selection, const vm::ItemSelection& items,
                         const SelectionPollView& view, bool force) {
  RuntimeState& runtime = s.runtime;
  const std::uint64_t now = runtime.frame.engine_clock;
  if (selection.confirming != 0) {
    if (selection.blink_count >= kSelectConfirmRedraws || selection.current == -1) return true;
    if (now >= selection.next_redraw_ms) {
      // The first confirm redraw keeps the blink phase; each later one flips it.
      if (selection.blink_count == 0) {
        draw_item_highlight(s, selection);
        selection.blink_count = 1;
      } else {
        selection.blink_phase ^= 1;
        draw_item_highlight(s, selection);
        ++selection.blink_count;
      }
      selection.next_redraw_ms = selection_blink_deadline(now);
    }
    // A forced end cuts the blink short, and its result then carries -1 as the choice.
    return force;
  }
  if (force) return true;
  const std::uint32_t keys = view.bits & (items.overlays ? kSelectOverlayItemKeys : kSelectPlainItemKeys);
  const std::int32_t start = selection.current;
  const SelectionOutcome outcome = item_keys_outcome(s, selection, items, view, keys, start);
  if (selection.current != start) selection.blink_phase = 0;
  // The first poll passes this test because nothing is drawn yet, so the highlight appears even
  // without input. Later quiet passes end here, with a plain selection flipping its phase when a
  // redraw is due.
  if (selection.current == start && outcome == SelectionOutcome::None && selection.drawn != 0) {
    if (!items.overlays && now >= selection.next_redraw_ms) {
      selection.blink_phase ^= 1;
      draw_item_highlight(s, selection);
    }
    return false;
  }
  draw_item_highlight(s, selection);
  selection.drawn = 1;
  switch (outcome) {
    case SelectionOutcome::Moved:
      queue_selection_event(runtime, selection, kSelectionMovedEvent, selection.current);
      return false;
    case SelectionOutcome::Decided:
      // A cancelled selection (-1) has no item to blink and finishes at once. Otherwise this pass
      // returns false and the result comes after the blink.
      if (items.blink && selection.current != -1) {
        selection.confirming = 1;
        selection.blink_count = 0;
        return step_confirm_blink(s, selection);
      }
      return true;
    case SelectionOutcome::None: break;
  }
  return false;
}

}  // namespace

bool step_confirm_blink(SelectionServices s, SelectionWindow& selection) {
  if (selection.confirming != 0 && selection.blink_count >= kSelectConfirmRedraws) return true;
  if (selection.current == -1) return true;
  const std::uint64_t now = s.runtime.frame.engine_clock;
  if (now < selection.next_redraw_ms) return false;
  // False for the first redraw, which sets the count to 1 in the unchanged phase; from the second
  // on, the phase flips and the count rises.
  const bool counting = selection.confirming != 0 && selection.blink_count > 0;
  if (counting) selection.blink_phase ^= 1;
  draw_item_highlight(s, selection);
  selection.next_redraw_ms = selection_blink_deadline(now);
  selection.confirming = 1;
  selection.blink_count = counting ? selection.blink_count + 1 : 1;
  return false;
}

std::optional<SelectionResult> poll_selection_window(SelectionServices s, std::uint64_t id,
                                                     std::span<const SelectionMessage> messages, bool force) {
  auto& windows = s.runtime.input.selections.windows;
  const auto it = windows.find(id);
  if (it == windows.end()) return std::nullopt;
  SelectionWindow& selection = it->second;
  // Read on forced passes too, so the record's pointer and focus are up to date before either form
  // runs.
  const SelectionPollView view = read_selection_poll_input(s, selection);
  bool finished = false;
  if (const auto* icons = std::get_if<vm::IconSelection>(&selection.request.form)) {
    finished = poll_icon_selection(s, selection, *icons, view, messages, force);
  } else {
    finished = poll_item_selection(s, selection, std::get<vm::ItemSelection>(selection.request.form), view, force);
  }
  if (!finished) return std::nullopt;
  return finish_selection(s.runtime, it, force);
}

}  // namespace quillmere::app
