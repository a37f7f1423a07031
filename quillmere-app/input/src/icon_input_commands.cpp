/*
 * Drains the command queues of the icon processors and applies each command to the processor's
 * selection, item values and item states. The entry point collects the handles with pending
 * commands, tests the pointer once per processor, then takes commands from the front of the queue
 * while the processor is enabled and ready. The length check comes before the dispatch, which
 * reads words at fixed positions. Visuals are updated once per processor, after its batch, if some
 * command reported a change.
 */
#include "quillmere-app/input/src/icon_input_commands.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "quillmere-app/input/src/icon_selection.hpp"
#include "quillmere-app/input/src/icon_visuals.hpp"

namespace quillmere::app {
namespace {

// The number of words a command of `opcode` has; nullopt when any count will do.
std::optional<std::size_t> command_word_count(std::int32_t opcode) {
  // The counts include the opcode itself: a select command is opcode, group and item, hence 3.
  switch (opcode) {
    case kIconCommandActive:
    case kIconCommandCurrentGroup:
    case kIconCommandInputChain: return 2;
    case kIconCommandMoveSelection:
    case kIconCommandSelect: return 3;
    case kIconCommandItemState: return 4;
    case kIconCommandItemValue: return 5;
    case kIconCommandItemPair: return 6;
    default: return std::nullopt;
  }
}

// A known group >= 0 and 0 <= item < its item count.
bool command_item_valid(const IconInputLayout& layout, std::int32_t group, std::int32_t item) {
  return icon_group_valid(layout, group) && icon_item_valid(layout, group, item);
}

// Gives the first item matching both numbers, or null. Validity is judged by the group's item
// count, so a valid number may still have no item carrying it. The pointer refers into
// layout.items and lasts until that vector changes.
IconInputItem* command_find_item(IconInputLayout& layout, std::int32_t group, std::int32_t item) {
  const auto found = std::ranges::find_if(
      layout.items, [&](const IconInputItem& i) { return i.group == group && i.index == item; });
  return found == layout.items.end() ? nullptr : &*found;
}

// Runs one command; true when it counts as a change of what the processor shows.
bool run_command(IconInputProcessor& p, const std::vector<std::int32_t>& words,
                 const std::optional<IconItemHit>& hit, bool& warned) {
  switch (words[0]) {
    case kIconCommandActive: p.enabled = words[1]; return false;
    case kIconCommandMoveSelection: {
      // One word packs both numbers, and both are signed: 0x0002FFFF means group 2, item -1.
      const std::int32_t group = words[1] >> 16;
      const auto item = static_cast<std::int32_t>(static_cast<std::int16_t>(words[1] & 0xFFFF));
      (void)icon_processor_move_selection(p, group, item, words[2], hit, {}, warned);
      return false;
    }
    case kIconCommandCurrentGroup: {
      const auto group = std::ranges::find(p.layout.groups, words[1], &IconInputGroup::index);
      // The group must be listed in the layout and allow selection; otherwise the current group
      // stays unchanged.
      if (group == p.layout.groups.end() || group->selection_enabled == 0) return false;
      p.current_group = words[1];
      icon_processor_refresh_group(p, words[1]);
      return true;
    }
    case kIconCommandSelect: return icon_processor_select(p, words[1], words[2]);
    case kIconCommandInputChain: p.input_chain = words[1] != 0 ? 1 : 0; return false;
    case kIconCommandItemValue: {
      // Value codes 0..4 name the item's first, third, second, fourth and fifth value; the fourth is
      // reserved to extended processors.
      static constexpr std::array<std::size_t, 5> kValuePlace{0, 2, 1, 3, 4};
      const std::int32_t code = words[3];
      // The range test must precede the table lookup, where a negative code would become a huge
      // index.
      if (code < 0 || code > 4 || (code == 3 && p.extended == 0)) return false;
      if (!command_item_valid(p.layout, words[1], words[2])) return false;
      IconInputItem* item = command_find_item(p.layout, words[1], words[2]);
      if (item == nullptr) return false;
      item->values[kValuePlace[static_cast<std::size_t>(code)]] = words[4];
      return true;
    }
    case kIconCommandItemState:
      if (p.extended == 0 || !command_item_valid(p.layout, words[1], words[2])) return false;
      p.item_states.insert_or_assign(IconItemRef{words[1], words[2]}, words[3]);
      return true;
    case kIconCommandItemPair: {
      if (p.extended == 0 || !command_item_valid(p.layout, words[1], words[2])) return false;
      // The pair is stored only when an item carries the index, but the state below is recorded
      // either way and counts as a change.
      if (IconInputItem* item = command_find_item(p.layout, words[1], words[2]); item != nullptr)
        item->pair = {words[3], words[4]};
      p.item_states.insert_or_assign(IconItemRef{words[1], words[2]}, words[5]);
      return true;
    }
    default: return false;  // 0x10000006 and unknown opcodes do nothing
  }
}

}  // namespace

void run_icon_input_commands(const IconHitContext& context) {
  RuntimeState& runtime = context.runtime;
  // The handles are copied first because a command may release a processor, which would upset a
  // loop running directly over the map.
  std::vector<std::int32_t> handles;
  handles.reserve(runtime.graph.icon_inputs.size());
  for (const auto& [handle, processor] : runtime.graph.icon_inputs)
    if (!processor.pending.empty()) handles.push_back(handle);
  for (const std::int32_t handle : handles) {
    // All commands of one batch see this same hit, even if an earlier command changes the
    // selection.
    std::optional<IconItemHit> hit;
    if (const std::optional<FramePoint> pointer = runtime.input.pointer_position)
      hit = hit_test_icon_input_items(context, handle, pointer->x, pointer->y);
    bool changed = false;
    // Looked up again before every command: a command's side effects may release the processor.
    for (;;) {
      const auto record = runtime.graph.icon_inputs.find(handle);
      if (record == runtime.graph.icon_inputs.end()) break;
      IconInputProcessor& p = record->second;
      // Stopping here leaves the remaining commands queued, for instance after an active command
      // with 0 has disabled the processor.
      if (p.enabled == 0 || !p.ready || p.pending.empty()) break;
      // The words are moved out before the pop, so they outlive the queue entry while the command
      // runs.
      const std::vector<std::int32_t> words = std::move(p.pending.front());
      p.pending.pop_front();
      // A command of the wrong length is dropped before any of its words is read.
      if (words.empty()) continue;
      if (const std::optional<std::size_t> count = command_word_count(words[0]); count && words.size() != *count)
        continue;
      // The call stands to the left of the || so that it still runs once changed is true.
      changed = run_command(p, words, hit, runtime.graph.icon_event_overflow_warned) || changed;
    }
    if (changed && runtime.graph.icon_inputs.contains(handle))
      update_icon_input_visual_state(runtime, context.graph, context.hooks, handle);
  }
}

}  // namespace quillmere::app
