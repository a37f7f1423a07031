#include "quillmere-app/input/src/icon_frame.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "quillmere-app/input/src/icon_pointer.hpp"
#include "quillmere-app/input/src/icon_selection.hpp"
#include "quillmere-app/input/src/icon_visuals.hpp"
#include "quillmere-app/input/src/input_scopes.hpp"
#include "quillmere-app/input/src/native_selection.hpp"
#include "quillmere-app/state/src/saturating_cast.hpp"

namespace quillmere::app {
namespace {

using FrameKey = IconKeyAction;

// The event bits that carry an action, in the order they are tried.
constexpr std::array<std::uint8_t, 24> kFrameActionBits{0, 1, 2, 4, 5, 6, 7, 8, 9, 12, 13, 14, 15,
                                                        16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 30};
// The pointer-button bits of an event-bits answer (buttons 1, 2, 4, 5, 6).
constexpr std::uint32_t kFramePointerBits = 0x1u | 0x2u | 0x4u | 0x10u | 0x20u;
constexpr std::int32_t kFrameShiftCode = 16;

// The action of `bit` in built-in slot `slot`; the arrows (bits 12 to 15: up, down, left, right) are what
// the slots tell apart.
IconKeyAction frame_bit_action(std::int32_t slot, std::uint8_t bit) {
  switch (bit) {
    case 0: return FrameKey::DecidePointer;
    case 1: return FrameKey::CancelFlagged;
    case 8: return FrameKey::Decide;
    case 9: return FrameKey::Cancel;
    case 30: return FrameKey::CycleGroup;
    default: break;
  }
  if (bit < 12 || bit > 15) return FrameKey::None;
  static constexpr std::array<std::array<IconKeyAction, 4>, 4> kArrows{{
      {FrameKey::PreviousGroup, FrameKey::NextGroup, FrameKey::PreviousItem, FrameKey::NextItem},
      {FrameKey::PreviousItem, FrameKey::NextItem, FrameKey::PreviousGroup, FrameKey::NextGroup},
      {FrameKey::PreviousRow, FrameKey::NextRow, FrameKey::PreviousColumn, FrameKey::NextColumn},
      {FrameKey::PreviousColumn, FrameKey::NextColumn, FrameKey::PreviousRow, FrameKey::NextRow},
  }};
  return kArrows[static_cast<std::size_t>(slot)][static_cast<std::size_t>(bit - 12)];
}

bool frame_moves_selection(IconKeyAction action) {
  return action >= FrameKey::PreviousItem && action <= FrameKey::CycleGroup;
}

// The packed direction an item-navigation event carries: low half x, high half y.
std::int32_t frame_direction(IconKeyAction action) {
  switch (action) {
    case FrameKey::PreviousItem: return -1;
    case FrameKey::NextItem:
    case FrameKey::NextColumn: return 1;
    case FrameKey::PreviousColumn: return 0xFFFF;
    case FrameKey::PreviousRow: return static_cast<std::int32_t>(0xFFFF0000u);
    case FrameKey::NextRow: return 0x10000;
    default: return 0;
  }
}

// Navigation bits whose class has a code still latched and held past its repeat deadline.
std::uint32_t frame_repeat_bits(const RuntimeState& runtime, std::int32_t slot) {
  const InputState& input = runtime.input;
  std::uint32_t bits = 0;
  for (const std::uint8_t bit : kFrameActionBits) {
    if (!frame_moves_selection(frame_bit_action(slot, bit))) continue;
    const auto codes = input.input_class_descriptors.find(std::uint32_t{1} << bit);
    if (codes == input.input_class_descriptors.end()) continue;
    for (const std::int32_t code : codes->second) {
      const auto deadline = input.repeat_deadlines.find(code);
      if (deadline != input.repeat_deadlines.end() && deadline->second <= runtime.frame.engine_clock &&
          input.latched_codes.contains(code) && input.held_codes.contains(code)) {
        bits |= std::uint32_t{1} << bit;
        break;
      }
    }
  }
  return bits;
}

std::int32_t frame_group_size(const IconInputLayout& layout, std::int32_t group) {
  return static_cast<std::int32_t>(
      std::ranges::count_if(layout.items, [&](const IconInputItem& item) { return item.group == group; }));
}

// The group switch of actions 7 and 8: the next group (wrapping) that takes selections becomes current.
bool frame_switch_group(IconInputProcessor& p, IconKeyAction action, bool& warned) {
  const std::vector<IconInputGroup>& groups = p.layout.groups;
  if (groups.empty()) return false;
  const auto count = static_cast<std::int64_t>(groups.size());
  const std::int64_t step = action == FrameKey::PreviousGroup ? -1 : 1;
  std::int64_t at = p.current_group;
  for (std::int64_t tries = 0; tries < count; ++tries) {
    at = ((at + step) % count + count) % count;
    const IconInputGroup& group = groups[static_cast<std::size_t>(at)];
    if (group.selection_enabled == 0) continue;
    p.current_group = group.index;
    icon_processor_refresh_group(p, group.index);
    push_icon_event(p, {kIconEventGroupNavigation, group.index, static_cast<std::int32_t>(step)}, warned);
    return true;
  }
  return false;
}

// The next candidate of an item move from `at` in a group of `n` items in rows of `columns`; every move
// wraps (within the row, the column or the group).
std::int32_t frame_next_item(IconKeyAction action, std::int32_t at, std::int32_t n, std::int32_t columns,
                             std::int32_t rows) {
  if (at < 0) return action == FrameKey::PreviousItem ? n - 1 : 0;
  const std::int32_t column = at % columns, row = at / columns;
  switch (action) {
    case FrameKey::PreviousItem: return at - 1 >= 0 && at - 1 < n ? at - 1 : n - 1;
    case FrameKey::NextItem: return at + 1 < n ? at + 1 : 0;
    case FrameKey::PreviousColumn: return column == 0 ? at - 1 + columns : at - 1;
    case FrameKey::NextColumn: return column == columns - 1 ? at - column : at + 1;
    case FrameKey::PreviousRow: return row == 0 ? at + (rows - 1) * columns : at - columns;
    default: return row >= rows - 1 ? column : at + columns;  // FrameKey::NextRow
  }
}

// An item move in the current group: the first candidate the selection takes becomes selected and is
// reported (0x10000004); a candidate that is refused (a disabled or missing item) is stepped over, up to
// the length of the row, the column or the group.
void frame_move_item(IconInputProcessor& p, IconKeyAction action, bool& warned) {
  const std::int32_t group = p.current_group;
  if (!icon_group_valid(p.layout, group)) return;
  const std::int32_t n = frame_group_size(p.layout, group);
  if (n <= 0) return;
  const auto declared = std::ranges::find(p.layout.groups, group, &IconInputGroup::index);
  const std::int32_t tag = declared == p.layout.groups.end() ? 0 : declared->tag;
  const std::int32_t columns = tag >= 1 && tag < n ? tag : n;
  const std::int32_t rows = (n + columns - 1) / columns;
  const auto selected = p.selections.find(group);
  std::int32_t at = selected == p.selections.end() ? -1 : selected->second;
  std::int32_t tries = n;
  if (action == FrameKey::PreviousColumn || action == FrameKey::NextColumn) tries = columns;
  if (action == FrameKey::PreviousRow || action == FrameKey::NextRow) tries = rows;
  for (std::int32_t i = 0; i < tries; ++i) {
    at = frame_next_item(action, at, n, columns, rows);
    if (icon_processor_select(p, group, at)) {
      push_icon_event(p, {kIconEventPointerNavigation, icon_item_payload(group, at), frame_direction(action)}, warned);
      return;
    }
  }
}

void frame_apply_action(const IconHitContext& context, std::int32_t handle, IconKeyAction action) {
  RuntimeState& runtime = context.runtime;
  bool& warned = runtime.graph.icon_event_overflow_warned;
  IconInputProcessor& p = runtime.graph.icon_inputs.at(handle);
  if (action == FrameKey::CycleGroup)
    action = runtime.input.held_codes.contains(kFrameShiftCode) ? FrameKey::PreviousGroup : FrameKey::NextGroup;
  switch (action) {
    case FrameKey::CancelFlagged:
    case FrameKey::Cancel:
      set_icon_input_state(p, -1, -1, action == FrameKey::CancelFlagged ? 1 : 0, {}, warned);
      return;
    case FrameKey::Decide: {
      const auto selected = p.selections.find(p.current_group);
      if (selected == p.selections.end() || !icon_item_valid(p.layout, p.current_group, selected->second)) return;
      // The local position is where the pointer lies on the item, (0, 0) when it lies elsewhere.
      const IconLocalPosition at_pointer = [&](std::int32_t group, std::int32_t item, std::int32_t) {
        const std::optional<FramePoint> pointer = runtime.input.pointer_position;
        if (!pointer) return IntPoint{};
        const std::optional<IconItemHit> hit = hit_test_icon_input_items(context, handle, pointer->x, pointer->y);
        if (!hit || hit->item.group != group || hit->item.index != item) return IntPoint{};
        return IntPoint{hit->local_x, hit->local_y};
      };
      const std::int32_t group = p.current_group, item = selected->second;
      set_icon_input_state(runtime.graph.icon_inputs.at(handle), group, item, 1, at_pointer, warned);
      return;
    }
    case FrameKey::PreviousGroup:
    case FrameKey::NextGroup: (void)frame_switch_group(p, action, warned); return;
    default:
      if (frame_moves_selection(action)) frame_move_item(p, action, warned);
      return;
  }
}

// The key input of one processor, when it owns the keyboard through its scope.
void frame_key_input(const IconHitContext& context, InputService& input, NotBuiltNotice& notice,
                     std::int32_t handle) {
  RuntimeState& runtime = context.runtime;
  const auto region = runtime.graph.input_regions.find(handle);
  if (region == runtime.graph.input_regions.end() || !region->second.holds_scope) return;
  const std::uint32_t scope = region->second.scope_key;
  if (!selection_input_topmost(runtime, scope)) return;
  const IconInputLayout& layout = runtime.graph.icon_inputs.at(handle).layout;
  const std::int32_t slot = layout.action_map_mode & 7;
  const bool suppressed = (layout.suppress_physical_actions & 1) != 0;
  if (slot >= 4) {
    notice.warn_once("icon-input key assignments", "processors of action-map slots 4 to 7 read no keys");
    return;
  }
  std::uint32_t bits = input_event_bits(runtime, input, context.hooks, scope, scope);
  // Left presses are the router's; suppressed physical actions drop every pointer button.
  bits &= suppressed ? ~kFramePointerBits : ~std::uint32_t{1};
  bits |= frame_repeat_bits(runtime, slot);
  const IconKeyAction action = icon_key_action(slot, bits);
  if (action == FrameKey::None || action == FrameKey::DecidePointer || !runtime.graph.icon_inputs.contains(handle))
    return;
  frame_apply_action(context, handle, action);
}

}  // namespace

IconKeyAction icon_key_action(std::int32_t slot, std::uint32_t bits) {
  if (slot < 0 || slot > 3) return FrameKey::None;
  for (const std::uint8_t bit : kFrameActionBits)
    if ((bits & (std::uint32_t{1} << bit)) != 0) return frame_bit_action(slot, bit);
  return FrameKey::None;
}

void update_icon_input_frame(const IconHitContext& context, InputService& input, NotBuiltNotice& notice) {
  RuntimeState& runtime = context.runtime;
  std::vector<std::int32_t> handles;
  for (const auto& [handle, p] : runtime.graph.icon_inputs)
    if (p.enabled != 0 && !p.layout.items.empty()) handles.push_back(handle);
  for (const std::int32_t handle : handles) {
    const auto record = runtime.graph.icon_inputs.find(handle);
    if (record == runtime.graph.icon_inputs.end()) continue;
    const IconInputProcessor& p = record->second;
    if (p.running != 0 && p.hover_tracking == 1 && p.activation_queued == 0) frame_key_input(context, input, notice, handle);
    if (runtime.graph.icon_inputs.contains(handle))
      update_icon_input_visual_state(runtime, context.graph, context.hooks, handle);
  }
}

}  // namespace quillmere::app
