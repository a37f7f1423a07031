/*
 * Holds the rules for changing an icon-input processor's selection, action state and hover item,
 * and the bounded event queue that reports such changes. The changing functions check group and
 * item against the layout or compare with the stored value first, then write the processor's
 * fields and, where needed, queue events. Boolean results mostly tell the caller whether something
 * changed, so that visuals can be refreshed by the caller and not here. Processors whose extended
 * is 0 report fewer changes through events and stop running instead of queuing an activation.
 */
#include "quillmere-app/input/src/icon_selection.hpp"

#include <algorithm>

#include "platform/log/log.hpp"

namespace quillmere::app {
namespace {

const IconInputItem* find_icon_item(const IconInputLayout& layout, std::int32_t group, std::int32_t item) {
  const auto found = std::find_if(layout.items.begin(), layout.items.end(),
                                  [&](const IconInputItem& i) { return i.group == group && i.index == item; });
  return found == layout.items.end() ? nullptr : &*found;
}

const IconInputGroup* find_icon_group(const IconInputLayout& layout, std::int32_t group) {
  const auto found = std::find_if(layout.groups.begin(), layout.groups.end(),
                                  [&](const IconInputGroup& g) { return g.index == group; });
  return found == layout.groups.end() ? nullptr : &*found;
}

}  // namespace

// The group takes the high and the item the low 16 bits, so (2, 5) becomes 0x00020005. The mask
// keeps an item of -1 from wiping out the group: (2, -1) becomes 0x0002FFFF.
std::int32_t icon_item_payload(std::int32_t group, std::int32_t item) {
  return static_cast<std::int32_t>((static_cast<std::uint32_t>(group) << 16) | (static_cast<std::uint32_t>(item) & 0xFFFFu));
}

void push_icon_event(IconInputProcessor& processor, IconInputEvent event, bool& warned) {
  processor.events.push_back(event);
  // The new event is kept and the oldest gives way, so the queue stays within the limit as long as
  // events are added through here.
  if (processor.events.size() <= kIconInputEventLimit) return;
  processor.events.pop_front();
  // The flag belongs to the caller. The pointer and route code pass one flag for all processors,
  // so the warning appears once and not for each full queue.
  if (warned) return;
  warned = true;
  QM_WARN("graph_input", "an icon-input processor holds {} events the script has not taken; the oldest are dropped",
          kIconInputEventLimit);
}

bool icon_group_valid(const IconInputLayout& layout, std::int32_t group) {
  if (group < 0) return false;
  // Declared groups are the sole authority when there are any: an item whose group is not declared
  // does not make that group valid. Without declarations, one item in the group is enough.
  if (!layout.groups.empty()) return find_icon_group(layout, group) != nullptr;
  return std::any_of(layout.items.begin(), layout.items.end(), [&](const IconInputItem& i) { return i.group == group; });
}

bool icon_item_valid(const IconInputLayout& layout, std::int32_t group, std::int32_t item) {
  if (item < 0) return false;
  // The bound is the number of items in the group, so a group of three accepts 0, 1 and 2. An
  // unknown group has a count of 0 and accepts nothing.
  const auto count = std::count_if(layout.items.begin(), layout.items.end(),
                                   [&](const IconInputItem& i) { return i.group == group; });
  return item < count;
}

// An item of -1 clears the group's selection. The result is true when the change calls for new
// visuals, which is narrower than the selection having changed.
bool icon_processor_select(IconInputProcessor& processor, std::int32_t group, std::int32_t item) {
  const IconInputLayout& layout = processor.layout;
  if (!icon_group_valid(layout, group)) return false;
  const IconInputItem* record = item == -1 ? nullptr : find_icon_item(layout, group, item);
  if (item != -1) {
    if (!icon_item_valid(layout, group, item)) return false;
    if (processor.extended != 0 && record != nullptr && record->enabled_depth == 0) return false;
  }
  const auto current = processor.selections.find(group);
  // A group without an entry counts as having -1 selected, so clearing it twice is no change the
  // second time.
  if ((current == processor.selections.end() ? -1 : current->second) == item) return false;
  if (item == -1) {
    processor.selections.erase(group);
    return true;
  }
  processor.selections.insert_or_assign(group, item);
  // A base processor's item without a picture keeps the selection but counts as no change.
  if (processor.extended == 0 && (record == nullptr || record->normal_bitmap == -1)) return false;
  icon_processor_clear_excluded(processor, group);
  // The record is read only for a base processor, where the test above has already ruled out a
  // null one.
  return processor.extended != 0 || record->normal_bitmap != -1;
}

// Does nothing while the group itself has no selection, so an empty group never takes away that of
// another. Groups with an exclusion_key of -1 exclude nobody.
void icon_processor_clear_excluded(IconInputProcessor& processor, std::int32_t group) {
  if (!processor.selections.contains(group)) return;
  const IconInputGroup* record = find_icon_group(processor.layout, group);
  if (record == nullptr || record->exclusion_key == -1) return;
  for (const IconInputGroup& other : processor.layout.groups)
    if (other.index != group && other.exclusion_key == record->exclusion_key) processor.selections.erase(other.index);
}

void icon_processor_refresh_group(IconInputProcessor& processor, std::int32_t group) {
  if (!icon_group_valid(processor.layout, group)) return;
  const auto selected = processor.selections.find(group);
  // Copies the selection into the items' selected flags for this group alone. The call after the
  // loop drops entries of excluded groups from selections but does not rewrite their items' flags.
  for (IconInputItem& item : processor.layout.items)
    if (item.group == group)
      item.selected = selected != processor.selections.end() && selected->second == item.index ? 1 : 0;
  icon_processor_clear_excluded(processor, group);
}

bool icon_processor_move_selection(IconInputProcessor& processor, std::int32_t group, std::int32_t item,
                                   std::int32_t argument, const std::optional<IconItemHit>& hit,
                                   const IconLocalPosition& position, bool& warned) {
  // The pair (-1, -1) means no item and is accepted. A real group with item -1 is refused here,
  // although set_icon_input_state itself would take it.
  const bool nothing = group == -1 && item == -1;
  if (!nothing && !(icon_group_valid(processor.layout, group) && icon_item_valid(processor.layout, group, item)))
    return false;
  // When the target is the item under the pointer, the pointer's own local point is used;
  // otherwise the position callback is asked, and without one the point is (0, 0).
  const IconLocalPosition at_hit = [&](std::int32_t g, std::int32_t i, std::int32_t s) {
    if (hit && hit->item.group == g && hit->item.index == i) return IntPoint{hit->local_x, hit->local_y};
    return position ? position(g, i, s) : IntPoint{};
  };
  set_icon_input_state(processor, group, item, argument, at_hit, warned);
  return true;
}

void set_icon_input_state(IconInputProcessor& processor, std::int32_t group, std::int32_t item, std::int32_t state,
                          const IconLocalPosition& position, bool& warned) {
  if (group == -1) {
    if (item != -1) return;
  } else if (!icon_group_valid(processor.layout, group) ||
             (item != -1 && !icon_item_valid(processor.layout, group, item))) {
    return;
  }
  processor.state_group = group;
  processor.state_item = item;
  processor.state = state;
  IntPoint local;
  // A position is worked out only for a nonzero state on a real item; in other cases the stored
  // local point goes back to (0, 0).
  if (state != 0 && group != -1 && item != -1 && position) local = position(group, item, state);
  processor.state_local_x = local.x;
  processor.state_local_y = local.y;
  if (processor.extended == 0) {
    processor.running = 0;
    return;
  }
  processor.activation_queued = 1;
  // Without an item the event payload is -1 even if a group was given, and no position event is
  // sent.
  if (item == -1) {
    push_icon_event(processor, {kIconEventState, -1, state}, warned);
    return;
  }
  const std::int32_t payload = icon_item_payload(group, item);
  // The point is packed with y in the high half and x in the low half, hence the swapped
  // arguments. This event precedes the state event, as in the press route.
  if (state != 0)
    push_icon_event(processor, {kIconEventActionPosition, payload, icon_item_payload(local.y, local.x)}, warned);
  push_icon_event(processor, {kIconEventState, payload, state}, warned);
}

bool update_icon_hover(IconInputProcessor& p, const std::optional<IconItemHit>& hit, bool& warned) {
  const bool changed = p.hover_valid == 1 ? !hit || hit->item.group != p.hover_group || hit->item.index != p.hover_item
                                          : p.hover_valid == 0 && hit.has_value();
  if (!changed) return false;
  if (!hit) {
    // The stored hover item changes only while hover_tracking is 1. Otherwise it stays as it was,
    // and the next call compares against that same old item.
    if (p.hover_tracking == 1) p.hover_valid = 0;
    push_icon_event(p, {kIconEventHover, -1, 0}, warned);
    return true;
  }
  if (p.hover_tracking == 1) {
    p.hover_valid = 1;
    p.hover_group = hit->item.group;
    p.hover_item = hit->item.index;
  }
  // On an extended processor bit 0x04 of the item's flags holds back the hover event, yet the
  // function still returns true so that visuals are refreshed. The event's last value is 1 when
  // the item has a hover bitmap.
  if (p.extended == 0 || (hit->item.flags & 0x04) == 0)
    push_icon_event(p, {kIconEventHover, icon_item_payload(hit->item.group, hit->item.index),
                        hit->item.hover_bitmap != -1 ? 1 : 0}, warned);
  return true;
}

// An item without an entry counts as enabled; only a stored 0 disables it.
bool icon_item_enabled(const std::map<IconItemRef, std::int32_t>& item_states, std::int32_t group, std::int32_t item) {
  const auto found = item_states.find({group, item});
  return found == item_states.end() || found->second != 0;
}

bool icon_item_is_selected(const std::map<std::int32_t, std::int32_t>& selections, std::int32_t group,
                           std::int32_t item) {
  const auto found = selections.find(group);
  return found != selections.end() && found->second == item;
}

}  // namespace quillmere::app
