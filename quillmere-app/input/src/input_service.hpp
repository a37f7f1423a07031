#pragma once
// The library's input service: routes host input records into the input-code state, answers the
// event-bits, input-code and pointer-owner queries and the window-message log from it, polls the selection
// windows, and leaves the title controls, cursor motion and knobs to the rest (stand-ins until they are
// built).
// Engine thread only.

#include <memory>
#include <vector>

#include "quillmere-app/input/src/input_hooks.hpp"
#include "quillmere-app/state/src/runtime_services.hpp"

namespace quillmere::app {

class RoutedInput final : public InputService {
public:
  // The selection windows' icons join the pointer layers from the start.
  explicit RoutedInput(std::shared_ptr<InputService> rest);
  // The graph service that shows an idle-hidden cursor object again; set once the graph exists.
  void attach_graph(std::weak_ptr<GraphService> graph) { graph_ = std::move(graph); }
  // The calls into knobs, icon input and the other pointer layers; empty hooks do nothing.
  InputHooks& hooks() { return hooks_; }

  // The input-code state, scopes and the message ring.
  std::int32_t input_event_bits(RuntimeState& runtime, std::uint32_t packed_scope) override;
  void unregister_exact_input_scope(RuntimeState& runtime, std::uint32_t packed_scope) override;
  std::span<const vm::WindowMessage> window_message_log(RuntimeState& runtime) override;
  void route_runtime_input(RuntimeState& runtime, const RuntimeInputRecord& record) override;
  void reset_held_input(RuntimeState& runtime) override;
  std::int32_t input_code_active(RuntimeState& runtime, std::int32_t code) override;
  std::uint32_t scope_event_bits(RuntimeState& runtime, std::uint32_t scope, std::uint32_t item_scope,
                                 bool mark) override;
  std::uint64_t input_class_triggered(RuntimeState& runtime, std::uint32_t class_mask) override;
  bool collect_live_input_items(RuntimeState& runtime, std::uint32_t scope, FramePoint pointer) override;
  void reset_input_configuration(RuntimeState& runtime) override;
  // The selection windows: one poll of selection `object` (the window messages among the callbacks,
  // forced when `released`), and the icons under the pointer.
  std::optional<std::vector<vm::VmValue>> release_selection_hit_item(RuntimeState& runtime, std::uint64_t object,
                                                                     std::span<const vm::ProcedureCallback> callbacks,
                                                                     bool released) override;
  std::vector<KeyedHit> selection_hits_at_pointer(RuntimeState& runtime, const PointerState& pointer) override;

  // The rest of the input area.
  vm::ObjectEvent poll_object_event(RuntimeState& runtime) override { return rest_->poll_object_event(runtime); }
  std::uint32_t message_input_classes(RuntimeState& runtime) override { return rest_->message_input_classes(runtime); }
  void configure_cursor_motion(RuntimeState& runtime, const CursorMotion& motion) override {
    rest_->configure_cursor_motion(runtime, motion);
  }
  void note_program_load_for_title(RuntimeState& runtime, std::string_view file) override {
    rest_->note_program_load_for_title(runtime, file);
  }
  void depart_title_ui(RuntimeState& runtime, std::string_view label) override { rest_->depart_title_ui(runtime, label); }
  void step_cursor_motion(RuntimeState& runtime, std::uint32_t admitted_ms) override {
    rest_->step_cursor_motion(runtime, admitted_ms);
  }
  std::optional<std::int32_t> hit_test_title_controls(RuntimeState& runtime, FramePoint point) override {
    return rest_->hit_test_title_controls(runtime, point);
  }
  void end_knob_drag(RuntimeState& runtime, std::int32_t knob) override { rest_->end_knob_drag(runtime, knob); }
  std::optional<std::string> next_sweepable_image_name(RuntimeState& runtime,
                                                       const std::set<std::string, std::less<>>& keep,
                                                       std::string_view after) override {
    return rest_->next_sweepable_image_name(runtime, keep, after);
  }
  bool cooperating_procedure_bound(RuntimeState& runtime, std::int32_t object) override {
    return rest_->cooperating_procedure_bound(runtime, object);
  }
  void knob_base_moved(RuntimeState& runtime, std::int32_t object, float x, float y) override {
    rest_->knob_base_moved(runtime, object, x, y);
  }
  ObjectExtent find_knob(RuntimeState& runtime, ObjectHandle object) override { return rest_->find_knob(runtime, object); }
  bool knob_value_at(KnobObject& knob, std::int32_t x, std::int32_t y, float width, float height) override {
    return rest_->knob_value_at(knob, x, y, width, height);
  }
  void knob_scroll_to(RuntimeState& runtime, ObjectHandle knob) override { rest_->knob_scroll_to(runtime, knob); }
  std::optional<FloatRect> knob_under_pointer(RuntimeState& runtime, ObjectHandle object) override {
    return rest_->knob_under_pointer(runtime, object);
  }
  std::pair<bool, std::int32_t> resolve_pointer_target(RuntimeState& runtime, ObjectHandle object,
                                                       const PointerState& pointer) override {
    return rest_->resolve_pointer_target(runtime, object, pointer);
  }
  std::int32_t input_configuration_flag(RuntimeState& runtime) override {
    return rest_->input_configuration_flag(runtime);
  }

private:
  // The attached graph; a missing one is a broken invariant (throws VmPanic).
  [[nodiscard]] std::shared_ptr<GraphService> graph() const;

  std::shared_ptr<InputService> rest_;
  std::weak_ptr<GraphService> graph_;
  InputHooks hooks_;
  std::vector<vm::WindowMessage> message_view_;  // the ring as the interpreter reads it, rebuilt per read
};

}  // namespace quillmere::app
