/*
 * Turns input into moves, decisions and cancels on the icon-input processors registered in the
 * input chain. run_input_chain gathers event bits per entry, maps them through the slot's table to
 * one action and carries it out; without an action it settles a waiting press and tries the items'
 * shortcut keys. Results go into the processor record and its event queue, and the layers are
 * redrawn when a selection or group changed. A press that waits for its release is kept in word_a
 * bit 0, with its group and item in word_b and word_c.
 */
#include "quillmere-app/input/src/input_chain.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "quillmere-app/graph/src/model/visibility.hpp"
#include "quillmere-app/input/src/icon_pointer.hpp"
#include "quillmere-app/input/src/icon_selection.hpp"
#include "quillmere-app/input/src/icon_visuals.hpp"
#include "quillmere-app/input/src/input_codes.hpp"
#include "quillmere-app/input/src/input_scopes.hpp"
#include "quillmere-app/state/src/saturating_cast.hpp"

namespace quillmere::app {
namespace {

using ChainAction = IconKeyAction;

// The event bits that carry an action, in the order they are tried; the action tables follow it.
constexpr std::array<std::uint8_t, 24> kChainActionBits{0, 1, 2, 4, 5, 6, 7, 8, 9, 12, 13, 14, 15,
                                                        16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 30};
// Without the keyboard: left and right button, codes 14 and 15 and the cancel composite only.
constexpr std::uint32_t kChainPointerOnlyBits = 0x2C3;
// While this code is held, CycleGroup goes to the previous group instead of the next.
constexpr std::int32_t kChainShiftCode = 16;
// On an extended processor, this item flag or the group flag below makes a press wait for its
// release instead of deciding at once.
constexpr std::int32_t kChainDeferredItemFlag = 0x20;
constexpr std::int32_t kChainDeferredGroupFlag = 0x02;
// The top bit of an item's key is no part of the key code: it lets the shortcut fire again while
// the key stays held.
constexpr std::uint32_t kChainHeldKeyBit = 0x80000000u;

// The built-in tables of slots 0 to 3; they differ only in the arrows (up, down, left, right).
constexpr std::array<std::uint8_t, 24> chain_built_in_table(std::uint8_t up, std::uint8_t down, std::uint8_t left,
                                                            std::uint8_t right) {
  // Entries line up with kChainActionBits, not with bit numbers: the tenth to thirteenth entries
  // belong to bits 12 to 15, and the last one to bit 30. Changing the order of either array shifts
  // the meaning of the other.
  return {1, 2, 0, 0, 0, 0, 0, 3, 4, up, down, left, right, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 19};
}
constexpr std::array<std::array<std::uint8_t, 24>, 4> kChainBuiltInTables{
    chain_built_in_table(7, 8, 5, 6), chain_built_in_table(5, 6, 7, 8), chain_built_in_table(11, 12, 9, 10),
    chain_built_in_table(9, 10, 11, 12)};

// The first set bit in table order settles the result, even when its code is 0. In a built-in
// table, bit 2 together with bit 12 therefore yields code 0 and the up arrow is not reached.
IconKeyAction chain_table_action(const std::array<std::uint8_t, 24>& table, std::uint32_t bits) {
  for (std::size_t at = 0; at < kChainActionBits.size(); ++at) {
    if ((bits & (std::uint32_t{1} << kChainActionBits[at])) == 0) continue;
    const std::uint8_t code = table[at];
    // Slots 4 to 7 hold tables from the runtime state, so a code past the last action is turned
    // into None before it can become an invalid enum value.
    return code <= static_cast<std::uint8_t>(ChainAction::CycleGroup) ? static_cast<IconKeyAction>(code)
                                                                       : ChainAction::None;
  }
  return ChainAction::None;
}

// Relies on the enum order: the wrapping moves must stay one unbroken run from PreviousItem to
// NextRow.
bool chain_wraps(IconKeyAction action) {
  return action >= ChainAction::PreviousItem && action <= ChainAction::NextRow;
}

// The items of a group laid out in rows: n items, c columns, r rows.
struct ChainGrid {
  std::int32_t n = 0, columns = 0, rows = 0;
};

// The group's tag serves as its column count when it lies in 1 to n - 1; otherwise all items form
// one row. Rows are rounded up: 10 items in 4 columns make 3 rows, the last with 2 items. An empty
// group gives all zeros, which callers must reject before dividing by columns.
ChainGrid chain_grid(const IconInputLayout& layout, std::int32_t group) {
  ChainGrid grid;
  grid.n = static_cast<std::int32_t>(
      std::ranges::count_if(layout.items, [&](const IconInputItem& item) { return item.group == group; }));
  const auto record = std::ranges::find(layout.groups, group, &IconInputGroup::index);
  const std::int32_t declared = record == layout.groups.end() ? 0 : record->tag;
  grid.columns = declared >= 1 && declared < grid.n ? declared : grid.n;
  grid.rows = grid.columns == 0 ? 0 : (grid.n + grid.columns - 1) / grid.columns;
  return grid;
}

// The next candidate of a move from `at`; nullopt at the edge of a move that does not wrap.
std::optional<std::int32_t> chain_next_item(IconKeyAction action, std::int32_t at, const ChainGrid& grid) {
  const std::int32_t n = grid.n, c = grid.columns, r = grid.rows;
  // Without a selection a move starts at the first item (the last one for the backward item moves).
  if (at < 0) return action == ChainAction::PreviousItem || action == ChainAction::PreviousItemStop ? n - 1 : 0;
  // Needs at least one column; chain_move_item returns early for an empty group.
  const std::int32_t column = at % c, row = at / c;
  switch (action) {
    case ChainAction::PreviousItem: return at - 1 >= 0 && at - 1 < n ? at - 1 : n - 1;
    case ChainAction::NextItem: return at + 1 < n ? at + 1 : 0;
    // Wraps within the row as if it were full, so the result can lie past the last item. With 10
    // items in 4 columns, item 8 leads to 11, then 10, then 9; the caller steps over the two
    // holes.
    case ChainAction::PreviousColumn: return column == 0 ? at - 1 + c : at - 1;
    case ChainAction::NextColumn: return column == c - 1 ? at - column : at + 1;
    // Wraps to the same column of the last row, which may be a hole too: with 10 items in 4
    // columns, item 2 leads to 10, and the next try to 6.
    case ChainAction::PreviousRow: return row == 0 ? at + (r - 1) * c : at - c;
    case ChainAction::NextRow: return row >= r - 1 ? column : at + c;
    // The two plain item stops have no edge test here; the result may be -1 or n, which the caller
    // treats as the edge.
    case ChainAction::PreviousItemStop: return at - 1;
    case ChainAction::NextItemStop: return at + 1;
    case ChainAction::LeftStop: return column == 0 ? std::nullopt : std::optional{at - 1};
    case ChainAction::RightStop: return column == c - 1 ? std::nullopt : std::optional{at + 1};
    case ChainAction::UpStop: return row == 0 ? std::nullopt : std::optional{at - c};
    default: return row >= r - 1 ? std::nullopt : std::optional{at + c};  // ChainAction::DownStop
  }
}

// The number of candidates that makes one full lap in the direction of the move, so a wrapping
// move ends even when each candidate is refused. The plain item stops get a single try: a refused
// neighbour ends them and counts as the edge.
std::int32_t chain_tries(IconKeyAction action, const ChainGrid& grid) {
  switch (action) {
    case ChainAction::PreviousItem:
    case ChainAction::NextItem: return grid.n;
    case ChainAction::PreviousColumn:
    case ChainAction::NextColumn:
    case ChainAction::LeftStop:
    case ChainAction::RightStop: return grid.columns;
    case ChainAction::PreviousRow:
    case ChainAction::NextRow:
    case ChainAction::UpStop:
    case ChainAction::DownStop: return grid.rows;
    default: return 1;
  }
}

// An item move in the current group: the first candidate the selection takes becomes selected and is
// reported (0x10000004); a refused candidate is stepped over. A move that does not wrap reports the edge
// (0x10000005) with the current index. True when the selection changed.
bool chain_move_item(IconInputProcessor& p, IconKeyAction action, bool& warned) {
  const std::int32_t group = p.current_group;
  if (!icon_group_valid(p.layout, group)) return false;
  const ChainGrid grid = chain_grid(p.layout, group);
  // A group without items has no grid: nothing moves and nothing is reported.
  if (grid.n <= 0) return false;
  const auto selected = p.selections.find(group);
  // Stays as it was before the move, as the edge event reports it; -1 means the group had no
  // selection.
  const std::int32_t current = selected == p.selections.end() ? -1 : selected->second;
  const std::int32_t direction = icon_action_direction(action);
  std::int32_t at = current;
  const std::int32_t tries = chain_tries(action, grid);
  for (std::int32_t i = 0; i < tries; ++i) {
    const std::optional<std::int32_t> next = chain_next_item(action, at, grid);
    if (!next) break;
    // Advances even when the candidate is then refused, so the next try starts from there and not
    // from the selected item.
    at = *next;
    // A candidate outside the group is refused without asking: selecting -1 would clear the selection.
    if (at >= 0 && at < grid.n && icon_processor_select(p, group, at)) {
      push_icon_event(p, {kIconEventPointerNavigation, icon_item_payload(group, at), direction}, warned);
      return true;
    }
    // A wrapping move walks on across the holes of a short last row, while a stopping move ends at
    // the first place outside the group.
    if (at < 0 || at >= grid.n) {
      if (!chain_wraps(action)) break;
    }
  }
  if (!chain_wraps(action)) push_icon_event(p, {kIconEventItemEdge, icon_item_payload(group, current), direction}, warned);
  return false;
}

// Actions 7 and 8: the next enabled group (wrapping) becomes current. True on a switch.
bool chain_switch_group(IconInputProcessor& p, IconKeyAction action, bool& warned) {
  // Steps through index values and looks each one up, so the order of the vector does not matter
  // and an undeclared index is skipped like a disabled group. With 3 groups and current group 1,
  // going forward tries 2, 0, 1. The lap ends at the starting group, so a sole enabled group is
  // chosen again and reported.
  const std::vector<IconInputGroup>& groups = p.layout.groups;
  if (groups.empty()) return false;
  const auto count = static_cast<std::int64_t>(groups.size());
  const std::int32_t step = action == ChainAction::PreviousGroup ? -1 : 1;
  std::int64_t at = p.current_group;
  for (std::int64_t tries = 0; tries < count; ++tries) {
    at += step;
    if (at < 0) at = count - 1;
    if (at >= count) at = 0;
    const auto group = std::ranges::find(groups, static_cast<std::int32_t>(at), &IconInputGroup::index);
    if (group == groups.end() || group->selection_enabled == 0) continue;
    p.current_group = group->index;
    // The selected bytes and exclusions are brought in line before the event is queued.
    icon_processor_refresh_group(p, group->index);
    push_icon_event(p, {kIconEventGroupNavigation, group->index, step}, warned);
    return true;
  }
  return false;
}

// The decision of step "decide at the pointer" for (group, item) with the hit's local point.
void chain_decide(const IconHitContext& context, std::int32_t handle, std::int32_t group, std::int32_t item,
                  IntPoint local) {
  RuntimeState& runtime = context.runtime;
  IconInputProcessor& p = runtime.graph.icon_inputs.at(handle);
  // Besides a valid item, a group with item -1 and the pair (-1, -1) are recorded too; any other
  // unknown pair leaves the state untouched.
  const bool nothing = group == -1 && item == -1;
  const bool known = icon_group_valid(p.layout, group) && (item == -1 || icon_item_valid(p.layout, group, item));
  if (nothing || known)
    set_icon_input_state(p, group, item, 1, [&](std::int32_t, std::int32_t, std::int32_t) { return local; },
                         runtime.graph.icon_event_overflow_warned);
  // The decision is recorded whether or not the selection moves; select_on_decide adds the
  // selection and, if it changed, the redraw.
  if (p.select_on_decide != 0 && icon_processor_select(p, group, item))
    update_icon_input_visual_state(runtime, context.graph, context.hooks, handle);
  // The redraw takes the mutable runtime, so the record is looked up again before the waiting
  // press is cleared.
  if (const auto record = runtime.graph.icon_inputs.find(handle); record != runtime.graph.icon_inputs.end())
    record->second.word_a &= ~1;
}

// Action 1 (and a release over the remembered item): decide the item under the pointer, or remember a
// press on an extended processor's item that decides at its release.
void chain_decide_at_pointer(const IconHitContext& context, std::int32_t handle, const InputChainEntry& entry,
                             bool release) {
  RuntimeState& runtime = context.runtime;
  const std::optional<FramePoint> pointer = runtime.input.pointer_position;
  if (!pointer) return;
  const std::optional<IconItemHit> hit = hit_test_icon_input_items(context, handle, pointer->x, pointer->y);
  // Looked up after the hit test, which works on the mutable runtime through the context.
  const auto record = runtime.graph.icon_inputs.find(handle);
  if (record == runtime.graph.icon_inputs.end()) return;
  IconInputProcessor& p = record->second;
  if (!hit) {
    // A press beside the items means nothing to a base processor; an extended one reports where it
    // happened.
    if (p.extended == 0) return;
    // Entries with keyboard set report the pointer position unchanged, others relative to their
    // window's origin.
    const auto [origin_x, origin_y] =
        entry.keyboard != 0 ? std::pair{0.0f, 0.0f} : window_anchor_chain(runtime.graph.windows, entry.window);
    const std::int32_t x = saturating_i32(static_cast<double>(pointer->x) - origin_x);
    const std::int32_t y = saturating_i32(static_cast<double>(pointer->y) - origin_y);
    // Reuses the item packing with y in the upper half and x in the lower 16 bits: x 300, y 20
    // becomes 20 * 65536 + 300 = 1311020.
    push_icon_event(p, {kIconEventActionPosition, -1, icon_item_payload(y, x)}, runtime.graph.icon_event_overflow_warned);
    return;
  }
  const std::int32_t group = hit->item.group, item = hit->item.index;
  // A release must skip this branch, or it would be remembered as a new press and never decide.
  if (p.extended != 0 && !release) {
    const auto declared = std::ranges::find(p.layout.groups, group, &IconInputGroup::index);
    const bool group_defers = declared != p.layout.groups.end() && (declared->flags & kChainDeferredGroupFlag) != 0;
    if ((hit->item.flags & kChainDeferredItemFlag) != 0 || group_defers) {
      p.word_a |= 1;
      p.word_b = group;
      p.word_c = item;
      return;
    }
  }
  chain_decide(context, handle, group, item, {hit->local_x, hit->local_y});
}

// A press waits and no action came: its release over the same item decides it, elsewhere drops it.
void chain_release_check(const IconHitContext& context, std::int32_t handle, const InputChainEntry& entry) {
  RuntimeState& runtime = context.runtime;
  // The button is still down, so the press keeps waiting.
  if (runtime.input.left_button_down != 0) return;
  IconInputProcessor& p = runtime.graph.icon_inputs.at(handle);
  const std::optional<FramePoint> pointer = runtime.input.pointer_position;
  const std::optional<IconItemHit> hit =
      pointer ? hit_test_icon_input_items(context, handle, pointer->x, pointer->y) : std::nullopt;
  if (!runtime.graph.icon_inputs.contains(handle)) return;
  // Both group and item must match, as item numbers repeat between groups. The call then passes
  // release as true, so the deferring flags no longer hold the decision back.
  if (hit && hit->item.group == p.word_b && hit->item.index == p.word_c) {
    chain_decide_at_pointer(context, handle, entry, true);
    return;
  }
  p.word_a &= ~1;
}

// Shortcut keys of a base processor's items while the entry's selection window waits for the player.
void chain_shortcut_keys(const IconHitContext& context, std::int32_t handle, const InputChainEntry& entry,
                         std::uint32_t bits) {
  RuntimeState& runtime = context.runtime;
  IconInputProcessor& p = runtime.graph.icon_inputs.at(handle);
  if (entry.keyboard == 0 || p.extended != 0) return;
  const SelectionState& selections = runtime.input.selections;
  // The cast through u32 keeps a negative class from being sign-extended: -1 looks up 0xFFFFFFFF,
  // not the 64-bit maximum.
  const auto window = selections.windows.find(static_cast<std::uint64_t>(static_cast<std::uint32_t>(entry.input_class)));
  if (window == selections.windows.end() || window->second.open == 0) return;
  const InputScopeTable& scopes = runtime.input.keyboard_scopes;
  // The scope table is ordered, so its last key is the highest; a scope above this entry's class
  // keeps the shortcuts quiet.
  if (!scopes.empty() && scopes.rbegin()->first > static_cast<std::uint32_t>(entry.input_class)) return;
  const InputState& input = runtime.input;
  for (const IconInputItem& item : p.layout.items) {
    const std::int32_t code = static_cast<std::int32_t>(static_cast<std::uint32_t>(item.key) & ~kChainHeldKeyBit);
    if (item.enabled_depth == 0 || code == 0) continue;
    const std::int32_t bit = shortcut_key_bit(code);
    // A key counts when its event bit is set or when its code is active by itself; the second test
    // covers codes without a bit, for which shortcut_key_bit gives -1.
    bool active = (bit >= 0 && (bits & (std::uint32_t{1} << bit)) != 0) || input_code_active(runtime, code) != 0;
    // A key with the top bit also counts while it is held and its repeat deadline has been
    // reached. Without a deadline entry it does not repeat.
    if (!active && (static_cast<std::uint32_t>(item.key) & kChainHeldKeyBit) != 0) {
      const auto deadline = input.repeat_deadlines.find(code);
      active = input.held_codes.contains(code) && deadline != input.repeat_deadlines.end() &&
               deadline->second <= runtime.frame.engine_clock;
    }
    if (!active) continue;
    const std::int32_t group = item.group, index = item.index;
    // An activation is recorded as a decision (state 1), as a decide key would record it.
    (void)icon_processor_move_selection(p, group, index, 1, std::nullopt, {}, runtime.graph.icon_event_overflow_warned);
    // One activation per pass: when several items' keys are active, the first in layout order
    // wins.
    return;
  }
}

}  // namespace

IconKeyAction icon_key_action(std::int32_t slot, std::uint32_t bits) {
  if (slot < 0 || slot > 3) return ChainAction::None;
  return chain_table_action(kChainBuiltInTables[static_cast<std::size_t>(slot)], bits);
}

// Slots 0 to 3 are fixed tables, slots 4 to 7 come from the runtime state. That array is indexed
// by the slot number itself, not by slot - 4, and a table not marked valid gives no action.
IconKeyAction icon_slot_action(const RuntimeState& runtime, std::int32_t slot, std::uint32_t bits) {
  if (slot >= 0 && slot <= 3) return icon_key_action(slot, bits);
  if (slot < 0 || slot > 7) return ChainAction::None;
  const InputSlotTable& table = runtime.graph.input_slot_tables[static_cast<std::size_t>(slot)];
  return table.valid == 0 ? ChainAction::None : chain_table_action(table.actions, bits);
}

// The value queued with a navigation event. Item steps give plain -1 or 1. Grid moves pack two
// signed 16-bit halves, rows above columns: left is 0xFFFF (-1 in the low half), up is 0xFFFF0000
// and down is 0x10000.
std::int32_t icon_action_direction(IconKeyAction action) {
  switch (action) {
    case ChainAction::PreviousItem:
    case ChainAction::PreviousItemStop: return -1;
    case ChainAction::NextItem:
    case ChainAction::NextItemStop:
    case ChainAction::NextColumn:
    case ChainAction::RightStop: return 1;
    case ChainAction::PreviousColumn:
    case ChainAction::LeftStop: return 0xFFFF;
    case ChainAction::PreviousRow:
    case ChainAction::UpStop: return static_cast<std::int32_t>(0xFFFF0000u);
    case ChainAction::NextRow:
    case ChainAction::DownStop: return 0x10000;
    default: return 0;
  }
}

// Maps a key code to its event bit, or to -1 when it has none; callers must test for -1 before
// shifting by the result.
std::int32_t shortcut_key_bit(std::int32_t code) {
  switch (code) {
    case 1: return 0;
    case 2: return 1;
    case 4: return 2;
    case 5: return 4;
    case 6: return 5;
    case 9: return 30;
    case 14: return 6;
    case 15: return 7;
    case 37: return 14;
    case 38: return 12;
    case 39: return 15;
    case 40: return 13;
    case 48:
    case 96: return 25;
    case 193: return 8;
    case 194: return 9;
    default: break;
  }
  // Both digit ranges share the bits 16 to 24: codes 53 and 101 each give 20.
  if (code >= 49 && code <= 57) return 16 + (code - 49);
  if (code >= 97 && code <= 105) return 16 + (code - 97);
  return -1;
}

void apply_icon_key_action(const IconHitContext& context, std::int32_t handle, IconKeyAction action) {
  RuntimeState& runtime = context.runtime;
  bool& warned = runtime.graph.icon_event_overflow_warned;
  const auto record = runtime.graph.icon_inputs.find(handle);
  if (record == runtime.graph.icon_inputs.end()) return;
  IconInputProcessor& p = record->second;
  // Resolved before the switch, so the group move and its reported step see a plain direction.
  if (action == ChainAction::CycleGroup)
    action = runtime.input.held_codes.contains(kChainShiftCode) ? ChainAction::PreviousGroup : ChainAction::NextGroup;
  bool changed = false;
  switch (action) {
    // DecidePointer needs the chain entry, which is not passed here; run_input_chain handles it
    // before calling this.
    case ChainAction::None:
    case ChainAction::DecidePointer:
    case ChainAction::CycleGroup: return;
    // Both cancels record the pair (-1, -1) and differ in the state code: 1 for CancelFlagged, 0
    // for Cancel.
    case ChainAction::CancelFlagged:
    case ChainAction::Cancel:
      (void)icon_processor_move_selection(p, -1, -1, action == ChainAction::CancelFlagged ? 1 : 0, std::nullopt, {},
                                          warned);
      return;
    case ChainAction::Decide: {
      const auto selected = p.selections.find(p.current_group);
      // Deciding by key needs a valid selection in the current group; without one nothing is
      // recorded.
      if (selected == p.selections.end() || !icon_item_valid(p.layout, p.current_group, selected->second)) return;
      // The local position is where the pointer lies on the item, (0, 0) when it lies elsewhere.
      std::optional<IconItemHit> hit;
      if (const std::optional<FramePoint> pointer = runtime.input.pointer_position)
        hit = hit_test_icon_input_items(context, handle, pointer->x, pointer->y);
      const std::int32_t group = p.current_group, item = selected->second;
      if (const auto again = runtime.graph.icon_inputs.find(handle); again != runtime.graph.icon_inputs.end())
        (void)icon_processor_move_selection(again->second, group, item, 1, hit, {}, warned);
      return;
    }
    case ChainAction::PreviousGroup:
    case ChainAction::NextGroup: changed = chain_switch_group(p, action, warned); break;
    default: changed = chain_move_item(p, action, warned); break;
  }
  if (changed) update_icon_input_visual_state(runtime, context.graph, context.hooks, handle);
}

void run_input_chain(const IconHitContext& context, InputService& input) {
  RuntimeState& runtime = context.runtime;
  // The handles are copied first because an action may change the chain while it is being walked;
  // each one is then looked up again and skipped if it is gone.
  std::vector<std::int32_t> handles;
  handles.reserve(runtime.graph.input_chain.size());
  for (const auto& [handle, entry] : runtime.graph.input_chain) handles.push_back(handle);
  for (const std::int32_t handle : handles) {
    const auto found = runtime.graph.input_chain.find(handle);
    const auto record = runtime.graph.icon_inputs.find(handle);
    if (found == runtime.graph.input_chain.end() || record == runtime.graph.icon_inputs.end()) continue;
    // A copy, so the entry stays usable when later calls alter the map.
    const InputChainEntry entry = found->second;
    const IconInputProcessor& gate = record->second;
    if (!gate.ready || gate.running == 0 || gate.enabled == 0) continue;
    std::uint32_t bits = 0;
    // With input_chain 0 no bits are gathered, yet the pass goes on: a waiting press can still be
    // settled and shortcut keys can still fire.
    if (gate.input_chain != 0) {
      const auto first = static_cast<std::uint32_t>(entry.input_class);
      if (entry.keyboard != 0 || entry.first_class_enabled != 0)
        bits = input_event_bits(runtime, input, context.hooks, entry.keyboard != 0 ? first : 0, first);
      bits |= input_event_bits(runtime, input, context.hooks, 0, static_cast<std::uint32_t>(entry.second_class));
      if (entry.keyboard == 0) bits &= kChainPointerOnlyBits;
    }
    // Fetched again after gathering the bits, since those calls receive the mutable runtime and
    // the hooks.
    IconInputProcessor& q = runtime.graph.icon_inputs.at(handle);
    // Ignored bits go before the table is consulted; otherwise an ignored bit early in the order
    // would hide a wanted one behind it.
    bits &= ~q.ignored_event_bits;
    // The mask keeps the slot within 0 to 7 for any stored mode.
    const IconKeyAction action = icon_slot_action(runtime, q.layout.action_map_mode & 7, bits);
    // Read before the next line clears it. Any new action drops a waiting press, and DecidePointer
    // may then set a fresh one.
    const bool pending = (q.word_a & 1) != 0;
    if (action != ChainAction::None) q.word_a &= ~1;
    if (action == ChainAction::DecidePointer) {
      chain_decide_at_pointer(context, handle, entry, false);
      continue;
    }
    if (action != ChainAction::None) {
      apply_icon_key_action(context, handle, action);
      continue;
    }
    if (pending) chain_release_check(context, handle, entry);
    // Settling the press may have removed the processor, and chain_shortcut_keys expects it to
    // exist.
    if (runtime.graph.icon_inputs.contains(handle)) chain_shortcut_keys(context, handle, entry, bits);
  }
}

}  // namespace quillmere::app
