#pragma once
// The library's input service: routes host input records into the input-code state, answers the
// event-bits, input-code and pointer-owner queries and the window-message log from it, drives the knobs,
// the object moves, the scripted cursor motion and the cursor idle timeout, configures the icon-input
// processors, polls the selection windows, and runs the legacy title controls and title images.
// Engine thread only.

#include <memory>
#include <vector>

#include "quillmere-app/graph/src/model/graph_state.hpp"

#include "quillmere-app/input/src/icon_hit_test.hpp"
#include "quillmere-app/input/src/input_hooks.hpp"
#include "quillmere-app/state/src/runtime_services.hpp"

namespace quillmere::app {

class RoutedInput final : public InputService {
public:
  // The selection windows' icons join the pointer layers from the start.
  RoutedInput();
  // The graph service that shows an idle-hidden cursor object again; set once the graph exists.
  void attach_graph(std::weak_ptr<GraphService> graph) { graph_ = std::move(graph); }
  // The graph's neighbours the knobs and object moves work through (this service among them, held
  // without ownership); fills the knob and object-rectangle hooks that are still empty. Set once the
  // services exist.
  void attach_graph_neighbours(GraphNeighbours neighbours);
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

  // Icon-input processors.
  void configure_icon_input_processor(RuntimeState& runtime, std::int32_t processor, IconInputLayout layout) override;
  void configure_surface_controls(RuntimeState& runtime, std::int32_t window, const IconInputLayout& layout) override;
  void update_icon_input_visual_state(RuntimeState& runtime, std::int32_t processor) override;
  bool icon_processor_select(RuntimeState& runtime, std::int32_t processor, std::int32_t group,
                             std::int32_t item) override;
  void icon_processor_refresh_group(RuntimeState& runtime, std::int32_t processor, std::int32_t group) override;
  bool icon_processor_move_selection(RuntimeState& runtime, std::int32_t processor, std::int32_t group,
                                     std::int32_t item, std::int32_t argument,
                                     const std::optional<IconItemHit>& hit) override;
  void update_icon_input_frame(RuntimeState& runtime) override;
  void run_icon_input_commands(RuntimeState& runtime) override;
  void run_input_chain(RuntimeState& runtime) override;

  // The rest of the input area.
  // The legacy title controls and title images: the object-event poll, the program-load watch, the
  // departure, the hit test of the scripted clicks, the user-control command, the title image loads
  // and the draw-item filter.
  vm::ObjectEvent poll_object_event(RuntimeState& runtime, std::int32_t filter) override;
  void record_input_route(RuntimeState& runtime, std::int32_t processor, const std::optional<IconItemHit>& hit,
                          std::uint8_t press, std::uint8_t up, std::uint8_t event6) override;
  std::uint32_t message_input_classes(RuntimeState& runtime) override { return runtime.input.message_input_classes; }
  // The scripted cursor motion and the idle timeout.
  void configure_cursor_motion(RuntimeState& runtime, const CursorMotion& motion) override;
  void step_cursor_motion(RuntimeState& runtime, std::uint32_t admitted_ms) override;
  void set_cursor_idle_timeout(RuntimeState& runtime, std::int32_t timeout_ms) override;
  void note_program_load_for_title(RuntimeState& runtime, std::string_view file) override;
  void depart_title_ui(RuntimeState& runtime, std::string_view label) override;
  std::optional<std::int32_t> hit_test_title_controls(RuntimeState& runtime, FramePoint point) override;
  void consume_user_control_event(RuntimeState& runtime, std::int32_t filter) override;
  void title_image_loaded(RuntimeState& runtime) override;
  bool draw_item_visible(RuntimeState& runtime, ObjectHandle handle, const ObjectImageCacheEntry& entry) override;
  // Ends whichever drag is in progress (the knob named is the one the caller saw).
  void end_knob_drag(RuntimeState& runtime, std::int32_t knob) override;
  std::optional<std::string> next_sweepable_image_name(RuntimeState& runtime,
                                                       const std::set<std::string, std::less<>>& keep,
                                                       std::string_view after) override;
  bool cooperating_procedure_bound(RuntimeState& runtime, std::int32_t object) override {
    return app::cooperating_procedure_bound(runtime.input, object);
  }
  // Knobs and object geometry. An object moved by the graph is moved in every record here
  // (`move_object_to`).
  void knob_base_moved(RuntimeState& runtime, std::int32_t object, float x, float y) override;
  ObjectExtent find_knob(RuntimeState& runtime, ObjectHandle object) override;
  bool knob_value_at(KnobObject& knob, std::int32_t x, std::int32_t y, float width, float height) override;
  // A knob whose placement is under way (its target's move reached the knob again) is not placed twice.
  void knob_scroll_to(RuntimeState& runtime, ObjectHandle knob) override;
  std::optional<FloatRect> knob_under_pointer(RuntimeState& runtime, ObjectHandle object) override;
  // (true, 1 or 0) when the answer is decided; (false, the handle the knobs resolved to) otherwise.
  std::pair<bool, std::int32_t> resolve_pointer_target(RuntimeState& runtime, ObjectHandle object,
                                                       const PointerState& pointer) override;
  // The value the script last gave the input configuration reset.
  std::int32_t input_configuration_flag(RuntimeState& runtime) override;

private:
  // The attached graph; a missing one is a broken invariant (throws VmPanic).
  [[nodiscard]] std::shared_ptr<GraphService> graph() const;
  // The attached neighbours; missing ones are a broken invariant (throws VmPanic).
  [[nodiscard]] GraphNeighbours& neighbours();
  // What the icon-input hit tests reach (the display offsets from the neighbours once they are attached).
  [[nodiscard]] IconHitContext icon_hit_context(RuntimeState& runtime);
  [[nodiscard]] DisplayOffsets icon_display_offsets(RuntimeState& runtime);
  // Fills the icon-input hooks and the pointer-region layer source.
  void install_icon_hooks();

  std::weak_ptr<GraphService> graph_;
  std::optional<GraphNeighbours> neighbours_;
  std::vector<ObjectHandle> placing_knobs_;  // knobs whose target is being placed, innermost last
  InputHooks hooks_;
  std::vector<vm::WindowMessage> message_view_;  // the ring as the interpreter reads it, rebuilt per read
};

}  // namespace quillmere::app
