#include "quillmere-app/input/src/icon_frame.hpp"

#include <array>
#include <vector>

#include "quillmere-app/input/src/icon_visuals.hpp"
#include "quillmere-app/input/src/input_scopes.hpp"
#include "quillmere-app/input/src/native_selection.hpp"

namespace quillmere::app {
namespace {

// The event bits that carry an action.
constexpr std::array<std::uint8_t, 24> kFrameActionBits{0, 1, 2, 4, 5, 6, 7, 8, 9, 12, 13, 14, 15,
                                                        16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 30};
// The pointer-button bits of an event-bits answer (buttons 1, 2, 4, 5, 6).
constexpr std::uint32_t kFramePointerBits = 0x1u | 0x2u | 0x4u | 0x10u | 0x20u;

bool frame_moves_selection(IconKeyAction action) {
  return action >= IconKeyAction::PreviousItem && action <= IconKeyAction::CycleGroup;
}

// Navigation bits whose class has a code still latched and held past its repeat deadline.
std::uint32_t frame_repeat_bits(const RuntimeState& runtime, std::int32_t slot) {
  const InputState& input = runtime.input;
  std::uint32_t bits = 0;
  for (const std::uint8_t bit : kFrameActionBits) {
    if (!frame_moves_selection(icon_slot_action(runtime, slot, std::uint32_t{1} << bit))) continue;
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

// The key input of one processor, when it owns the keyboard through its scope.
void frame_key_input(const IconHitContext& context, InputService& input, std::int32_t handle) {
  RuntimeState& runtime = context.runtime;
  const auto region = runtime.graph.input_regions.find(handle);
  if (region == runtime.graph.input_regions.end() || !region->second.holds_scope) return;
  const std::uint32_t scope = region->second.scope_key;
  if (!selection_input_topmost(runtime, scope)) return;
  const IconInputLayout& layout = runtime.graph.icon_inputs.at(handle).layout;
  const std::int32_t slot = layout.action_map_mode & 7;
  const bool suppressed = (layout.suppress_physical_actions & 1) != 0;
  // A script slot whose table was never registered names no action for any bit, so nothing is read: the
  // scope's presses stay for the script's own polls instead of being drained for nothing.
  if (slot >= 4 && runtime.graph.input_slot_tables[static_cast<std::size_t>(slot)].valid == 0) return;
  std::uint32_t bits = input_event_bits(runtime, input, context.hooks, scope, scope);
  // Left presses are the router's; suppressed physical actions drop every pointer button.
  bits &= suppressed ? ~kFramePointerBits : ~std::uint32_t{1};
  bits |= frame_repeat_bits(runtime, slot);
  apply_icon_key_action(context, handle, icon_slot_action(runtime, slot, bits));
}

}  // namespace

void update_icon_input_frame(const IconHitContext& context, InputService& input) {
  RuntimeState& runtime = context.runtime;
  std::vector<std::int32_t> handles;
  for (const auto& [handle, p] : runtime.graph.icon_inputs)
    if (p.enabled != 0 && !p.layout.items.empty()) handles.push_back(handle);
  for (const std::int32_t handle : handles) {
    const auto record = runtime.graph.icon_inputs.find(handle);
    if (record == runtime.graph.icon_inputs.end()) continue;
    const IconInputProcessor& p = record->second;
    // A processor the input chain serves took its input there.
    if (p.running != 0 && p.hover_tracking == 1 && p.activation_queued == 0 && !runtime.graph.input_chain.contains(handle))
      frame_key_input(context, input, handle);
    if (runtime.graph.icon_inputs.contains(handle))
      update_icon_input_visual_state(runtime, context.graph, context.hooks, handle);
  }
}

}  // namespace quillmere::app
