#include "quillmere-app/input/src/input_service.hpp"

#include "quillmere-app/input/src/input_codes.hpp"
#include "quillmere-app/input/src/input_routing.hpp"
#include "quillmere-app/input/src/input_scopes.hpp"
#include "quillmere-app/input/src/native_selection.hpp"
#include "quillmere-app/input/src/selection_input.hpp"
#include "quillmere-app/input/src/pointer_owner.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"
#include "quillmere-app/system/src/native_input.hpp"
#include "quillmere-vm/src/memory/vm_panic.hpp"

namespace quillmere::app {

RoutedInput::RoutedInput(std::shared_ptr<InputService> rest) : rest_(std::move(rest)) {
  hooks_.selection_layers = [](RuntimeState& runtime, std::optional<FramePoint> pointer, std::vector<KeyedHit>& out) {
    const PointerState state = pointer ? PointerState{1, pointer->x, pointer->y} : PointerState{};
    std::vector<KeyedHit> hits = app::selection_hits_at_pointer(runtime, state);
    out.insert(out.end(), hits.begin(), hits.end());
  };
}

std::shared_ptr<GraphService> RoutedInput::graph() const {
  std::shared_ptr<GraphService> graph = graph_.lock();
  if (!graph) throw vm::VmPanic("input routing has no graph service attached");
  return graph;
}

std::int32_t RoutedInput::input_event_bits(RuntimeState& runtime, std::uint32_t packed_scope) {
  return static_cast<std::int32_t>(app::input_event_bits(runtime, *this, hooks_, packed_scope, packed_scope));
}

void RoutedInput::unregister_exact_input_scope(RuntimeState& runtime, std::uint32_t packed_scope) {
  app::unregister_exact_input_scope(runtime, packed_scope);
}

// The interpreter pushes `second` and then `first`, so lparam ends on top as the wait's callers expect.
std::span<const vm::WindowMessage> RoutedInput::window_message_log(RuntimeState& runtime) {
  message_view_.clear();
  for (const InputMessage& message : runtime.input.input_messages)
    message_view_.push_back(vm::WindowMessage{static_cast<std::int32_t>(message.serial),
                                              static_cast<std::int32_t>(message.message),
                                              static_cast<std::int32_t>(message.lparam),
                                              static_cast<std::int32_t>(message.wparam)});
  return message_view_;
}

void RoutedInput::route_runtime_input(RuntimeState& runtime, const RuntimeInputRecord& record) {
  app::route_runtime_input(runtime, *graph(), hooks_, record);
}

void RoutedInput::reset_held_input(RuntimeState& runtime) { app::reset_held_input(runtime); }

std::int32_t RoutedInput::input_code_active(RuntimeState& runtime, std::int32_t code) {
  return static_cast<std::int32_t>(app::input_code_active(runtime, code));
}

// Every query drains what it finds, so a marked query and an unmarked one act alike.
std::uint32_t RoutedInput::scope_event_bits(RuntimeState& runtime, std::uint32_t scope, std::uint32_t item_scope,
                                            bool) {
  return app::input_event_bits(runtime, *this, hooks_, scope, item_scope);
}

std::uint64_t RoutedInput::input_class_triggered(RuntimeState& runtime, std::uint32_t class_mask) {
  return input_class_press_total(runtime, class_mask);
}

bool RoutedInput::collect_live_input_items(RuntimeState& runtime, std::uint32_t scope, FramePoint pointer) {
  return app::collect_live_input_items(runtime, hooks_, scope, pointer);
}

void RoutedInput::reset_input_configuration(RuntimeState& runtime) { app::reset_input_configuration(runtime); }

// The interpreter's named selection procedure polls here; callbacks carry (kind, value) window messages.
std::optional<std::vector<vm::VmValue>> RoutedInput::release_selection_hit_item(
    RuntimeState& runtime, std::uint64_t object, std::span<const vm::ProcedureCallback> callbacks, bool released) {
  std::vector<SelectionMessage> messages;
  messages.reserve(callbacks.size());
  for (const vm::ProcedureCallback& callback : callbacks)
    messages.push_back({static_cast<std::uint32_t>(callback[0].int_view()), static_cast<std::int32_t>(callback[1].int_view())});
  const std::shared_ptr<GraphService> graph_service = graph();
  const std::optional<SelectionResult> result =
      poll_selection_window({runtime, *graph_service, *this}, object, messages, released);
  if (!result) return std::nullopt;
  std::vector<vm::VmValue> values;
  for (std::uint8_t i = 0; i < result->count; ++i) values.push_back(vm::VmValue::Int(result->values[i]));
  return values;
}

std::vector<KeyedHit> RoutedInput::selection_hits_at_pointer(RuntimeState& runtime, const PointerState& pointer) {
  return app::selection_hits_at_pointer(runtime, pointer);
}

}  // namespace quillmere::app
