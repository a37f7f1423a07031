/*
 * Joins the runtime's input interface to the free functions that do the work, adding the graph,
 * the neighbours and the hooks they need. Construction fills the hooks for selection windows,
 * icons and pointer regions; attaching the neighbours later fills the knob and rectangle hooks
 * still empty. Host records then enter through route_runtime_input, which reaches knobs and icons
 * through those hooks, and scripts read the resulting state through the query methods. The graph
 * and neighbours must be attached before a call that needs them, or it throws VmPanic. Most
 * methods keep no state here, as the input and graph state lives in the runtime passed in.
 */
#include "quillmere-app/input/src/input_service.hpp"

#include <algorithm>

#include "quillmere-app/graph/src/model/pointer_targets.hpp"
#include "quillmere-app/graph/src/model/visibility.hpp"
#include "quillmere-app/input/src/control_layers.hpp"
#include "quillmere-app/input/src/cursor_motion.hpp"
#include "quillmere-app/input/src/icon_frame.hpp"
#include "quillmere-app/input/src/icon_input_commands.hpp"
#include "quillmere-app/input/src/input_chain.hpp"
#include "quillmere-app/input/src/icon_input.hpp"
#include "quillmere-app/input/src/icon_pointer.hpp"
#include "quillmere-app/input/src/icon_routes.hpp"
#include "quillmere-app/input/src/icon_selection.hpp"
#include "quillmere-app/input/src/icon_visuals.hpp"
#include "quillmere-app/input/src/image_sweep_filter.hpp"
#include "quillmere-app/input/src/input_codes.hpp"
#include "quillmere-app/input/src/input_routing.hpp"
#include "quillmere-app/input/src/input_scopes.hpp"
#include "quillmere-app/input/src/knobs.hpp"
#include "quillmere-app/input/src/native_selection.hpp"
#include "quillmere-app/input/src/object_geometry.hpp"
#include "quillmere-app/input/src/pointer_owner.hpp"
#include "quillmere-app/input/src/selection_input.hpp"
#include "quillmere-app/input/src/title_controls.hpp"
#include "quillmere-app/input/src/title_images.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"
#include "quillmere-app/system/src/native_input.hpp"
#include "quillmere-vm/src/memory/vm_panic.hpp"

namespace quillmere::app {

// This is the same field that gates the event bits, so zero here also means that keyboard scopes
// are refused and pointer buttons go unreported.
std::int32_t RoutedInput::input_configuration_flag(RuntimeState& runtime) { return runtime.system.input.enabled; }

// The hooks can be installed before a graph exists because they look it up only when called. They
// capture this object's address, so the service has to stay where it was built.
RoutedInput::RoutedInput() {
  hooks_.selection_layers = [](RuntimeState& runtime, std::optional<FramePoint> pointer, std::vector<KeyedHit>& out) {
    // A missing pointer becomes a default PointerState, while a known position is marked with kind
    // 1, the value resolve_pointer_target also tests for.
    const PointerState state = pointer ? PointerState{1, pointer->x, pointer->y} : PointerState{};
    std::vector<KeyedHit> hits = app::selection_hits_at_pointer(runtime, state);
    // Hits are appended, so layers already gathered in the list by other sources are kept.
    out.insert(out.end(), hits.begin(), hits.end());
  };
  install_icon_hooks();
}

// Usable before the neighbours are attached: without them, or without their effects service, the
// global offset is used alone and the second offset is zero.
DisplayOffsets RoutedInput::icon_display_offsets(RuntimeState& runtime) {
  if (neighbours_ && neighbours_->effects) return display_offsets(runtime, *neighbours_);
  return DisplayOffsets{runtime.graph.global_display_offset, {0.0f, 0.0f}};
}

IconHitContext RoutedInput::icon_hit_context(RuntimeState& runtime) {
  return IconHitContext{runtime, *graph(), hooks_, icon_display_offsets(runtime)};
}

// Each icon hook builds a fresh hit context when it runs, so it works with the display offsets of
// that moment and not those at installation.
void RoutedInput::install_icon_hooks() {
  hooks_.advance_icon_pointer_state = [this](RuntimeState& runtime, float x, float y) {
    app::advance_icon_pointer_state(icon_hit_context(runtime), x, y);
  };
  hooks_.icon_press_route = [this](RuntimeState& runtime, float x, float y) {
    route_icon_press(icon_hit_context(runtime), x, y);
  };
  hooks_.icon_release_route = [this](RuntimeState& runtime, float x, float y) {
    return route_icon_release(icon_hit_context(runtime), x, y);
  };
  hooks_.hit_test_icon_input_items = [this](RuntimeState& runtime, std::int32_t processor, float x, float y) {
    return app::hit_test_icon_input_items(icon_hit_context(runtime), processor, x, y);
  };
  hooks_.sync_processor_surfaces = [this](RuntimeState& runtime, std::int32_t processor) {
    app::sync_processor_surfaces(runtime, *graph(), processor);
  };
  // A window on the pointer-region list catches the pointer where the window's own test decides a hit.
  hooks_.pointer_region_layers = [this](RuntimeState& runtime, FramePoint point, std::vector<KeyedHit>& out) {
    // Computed once, so that every target in this pass is tested against the same offsets.
    const DisplayOffsets offsets = icon_display_offsets(runtime);
    for (const PointerTarget& entry : runtime.graph.pointer_targets) {
      // An ineligible target adds no entry at all, unlike an eligible one that is missed, which is
      // still listed with a false hit.
      if (!object_hit_eligible(runtime.graph, entry.handle)) continue;
      const PointerTargetAnswer answer = app::resolve_pointer_target(runtime.graph, offsets, entry.handle, point);
      // An undecided answer leaves this null and is recorded as no hit, so only the window's own
      // test can make the entry catch the pointer.
      const auto* decided = std::get_if<PointerTargetDecided>(&answer);
      out.push_back(KeyedHit{entry.order_key, decided != nullptr && decided->hit});
    }
  };
}

// The first value tells how to read the second. A decided hit gives (true, 1), a decided miss
// (true, 0), and an undecided answer for handle 42 gives (false, 42), so the second value alone
// cannot be taken as a hit.
std::pair<bool, std::int32_t> RoutedInput::resolve_pointer_target(RuntimeState& runtime, ObjectHandle object,
                                                                  const PointerState& pointer) {
  // Any kind other than 1 means there is no position, and the coordinates are then ignored instead
  // of being tested as a real point.
  const std::optional<FramePoint> point =
      pointer.kind == 1 ? std::optional<FramePoint>(FramePoint{pointer.x, pointer.y}) : std::nullopt;
  const PointerTargetAnswer answer =
      app::resolve_pointer_target(runtime.graph, icon_display_offsets(runtime), object, point);
  if (const auto* decided = std::get_if<PointerTargetDecided>(&answer)) return {true, decided->hit ? 1 : 0};
  return {false, std::get<PointerTargetUndecided>(answer).handle};
}

// The service holds the graph weakly, so this fails both when none was attached and when the
// attached one has been destroyed. The returned pointer keeps the graph alive for as long as the
// caller holds it.
std::shared_ptr<GraphService> RoutedInput::graph() const {
  std::shared_ptr<GraphService> graph = graph_.lock();
  if (!graph) throw vm::VmPanic("input routing has no graph service attached");
  return graph;
}

GraphNeighbours& RoutedInput::neighbours() {
  if (!neighbours_) throw vm::VmPanic("input routing has no graph neighbours attached");
  return *neighbours_;
}

// May be called again: the new neighbours replace the old, and hooks filled earlier pick them up
// because they read the member at call time. A hook already set through hooks() is left alone.
void RoutedInput::attach_graph_neighbours(GraphNeighbours neighbours) {
  // This service is one of the neighbours; holding itself would keep it alive forever.
  neighbours.input = std::shared_ptr<InputService>(std::shared_ptr<InputService>(), this);
  // Stored before the hooks below are filled, because those dereference the neighbours directly
  // and skip the check made by neighbours().
  neighbours_ = std::move(neighbours);
  if (!hooks_.knob_at_point)
    hooks_.knob_at_point = [this](RuntimeState& runtime, float x, float y) {
      return app::knob_at_point(runtime, *neighbours_, x, y);
    };
  if (!hooks_.knob_drag_move)
    hooks_.knob_drag_move = [this](RuntimeState& runtime, float x, float y) {
      app::knob_drag_move(runtime, *neighbours_, x, y);
    };
  if (!hooks_.knob_wheel)
    hooks_.knob_wheel = [this](RuntimeState& runtime, float delta) { return app::knob_wheel(runtime, *neighbours_, delta); };
  if (!hooks_.knob_right_press)
    hooks_.knob_right_press = [this](RuntimeState& runtime, float x, float y) {
      return app::knob_right_press(runtime, *neighbours_, x, y);
    };
  if (!hooks_.input_region_layers)
    hooks_.input_region_layers = [this](RuntimeState& runtime, FramePoint point, std::vector<KeyedHit>& out) {
      // The point is wrapped with kind 1 so that the region test treats it as a real pointer
      // position.
      std::vector<KeyedHit> hits = hit_test_input_regions(runtime, *neighbours_, PointerState{1, point.x, point.y});
      out.insert(out.end(), hits.begin(), hits.end());
    };
  // The rectangle hook shares its answer with knob_under_pointer, which works for the object it is
  // given and takes no pointer position.
  if (!hooks_.object_screen_rect)
    hooks_.object_screen_rect = [this](RuntimeState& runtime, ObjectHandle object) {
      return knob_under_pointer(runtime, object);
    };
}

void RoutedInput::configure_cursor_motion(RuntimeState& runtime, const CursorMotion& motion) {
  app::configure_cursor_motion(runtime, motion);
}

void RoutedInput::step_cursor_motion(RuntimeState& runtime, std::uint32_t admitted_ms) {
  app::step_cursor_motion(runtime, admitted_ms);
}

void RoutedInput::set_cursor_idle_timeout(RuntimeState& runtime, std::int32_t timeout_ms) {
  app::set_cursor_idle_timeout(runtime, *graph(), timeout_ms);
}

void RoutedInput::end_knob_drag(RuntimeState& runtime, std::int32_t) { app::end_knob_drag(runtime); }

// The event kind is reduced to whether there was one; the caller gets the value but not which kind
// it was.
vm::ObjectEvent RoutedInput::poll_object_event(RuntimeState& runtime, std::int32_t filter) {
  const TitleObjectEvent event = app::poll_object_event(runtime, neighbours(), filter);
  return {event.kind != 0, event.value};
}

void RoutedInput::record_input_route(RuntimeState& runtime, std::int32_t processor,
                                     const std::optional<IconItemHit>& hit, std::uint8_t press, std::uint8_t up,
                                     std::uint8_t event6) {
  app::record_input_route(runtime, processor, hit, press, up, event6);
}

void RoutedInput::note_program_load_for_title(RuntimeState& runtime, std::string_view file) {
  app::note_program_load_for_title(runtime, *graph(), neighbours(), file);
}

void RoutedInput::depart_title_ui(RuntimeState& runtime, std::string_view label) {
  app::depart_title_ui(runtime, *graph(), neighbours(), label);
}

std::optional<std::int32_t> RoutedInput::hit_test_title_controls(RuntimeState& runtime, FramePoint point) {
  return app::hit_test_title_controls(runtime, point);
}

void RoutedInput::consume_user_control_event(RuntimeState& runtime, std::int32_t filter) {
  app::consume_user_control_event(runtime, filter);
}

void RoutedInput::title_image_loaded(RuntimeState& runtime) { activate_title_images(runtime, *graph()); }

bool RoutedInput::draw_item_visible(RuntimeState& runtime, ObjectHandle handle, const ObjectImageCacheEntry& entry) {
  return app::draw_item_visible(runtime, neighbours(), handle, entry);
}

std::optional<std::string> RoutedInput::next_sweepable_image_name(RuntimeState& runtime,
                                                                  const std::set<std::string, std::less<>>& keep,
                                                                  std::string_view after) {
  return app::next_sweepable_image_name(runtime, keep, after);
}

void RoutedInput::knob_base_moved(RuntimeState& runtime, std::int32_t object, float x, float y) {
  move_object_to(runtime, neighbours(), object, x, y);
}

// Returns the image size of the object as the graph holds it. No search among the knobs takes
// place.
ObjectExtent RoutedInput::find_knob(RuntimeState& runtime, ObjectHandle object) {
  return object_image_size(runtime.graph, object);
}

// The knob is passed on by mutable reference to be positioned, so this is a change to the knob and
// not just a query.
bool RoutedInput::knob_value_at(KnobObject& knob, std::int32_t x, std::int32_t y, float width, float height) {
  return set_knob_position(knob, x, y, width, height);
}

// Placing a knob can move its target, and that move can lead back here. If knob 7 is being placed
// and its target's move asks for 7 again, the inner call finds it listed and returns, which ends
// the loop. A different knob reached on the way, say 9, is still placed and is listed after 7
// until it finishes.
void RoutedInput::knob_scroll_to(RuntimeState& runtime, ObjectHandle knob) {
  if (std::ranges::find(placing_knobs_, knob) != placing_knobs_.end()) return;
  placing_knobs_.push_back(knob);
  try {
    app::knob_scroll_to(runtime, neighbours(), knob);
  } catch (...) {
    // Without this a failed placement would leave the knob listed and every later request for it
    // would be ignored. Removing the last entry is correct because nested placements take their
    // own entries off before control returns here.
    placing_knobs_.pop_back();
    throw;
  }
  placing_knobs_.pop_back();
}

// Needs the attached neighbours for the offsets and throws without them, whereas
// icon_display_offsets falls back to the global offset.
std::optional<FloatRect> RoutedInput::knob_under_pointer(RuntimeState& runtime, ObjectHandle object) {
  return object_screen_rect(runtime.graph, display_offsets(runtime, neighbours()), object);
}

// One packed scope serves as both the keyboard and the pointer scope. The cast keeps the bit
// pattern, so an open configured gate makes the result negative: 0x80000040 comes back as
// -2147483584. Callers should test bits and not the sign or size.
std::int32_t RoutedInput::input_event_bits(RuntimeState& runtime, std::uint32_t packed_scope) {
  return static_cast<std::int32_t>(app::input_event_bits(runtime, *this, hooks_, packed_scope, packed_scope));
}

void RoutedInput::unregister_exact_input_scope(RuntimeState& runtime, std::uint32_t packed_scope) {
  app::unregister_exact_input_scope(runtime, packed_scope);
}

// The interpreter pushes `second` and then `first`, so lparam ends on top as the wait's callers expect.
std::span<const vm::WindowMessage> RoutedInput::window_message_log(RuntimeState& runtime) {
  // The returned span points into this member, so it holds only until the next call rebuilds the
  // list. A caller that needs the messages longer has to copy them.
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
  // Here the keyboard and pointer scopes are given separately, so a caller can be accepted for one
  // and refused for the other.
  return app::input_event_bits(runtime, *this, hooks_, scope, item_scope);
}

std::uint64_t RoutedInput::input_class_triggered(RuntimeState& runtime, std::uint32_t class_mask) {
  return input_class_press_total(runtime, class_mask);
}

bool RoutedInput::collect_live_input_items(RuntimeState& runtime, std::uint32_t scope, FramePoint pointer) {
  return app::collect_live_input_items(runtime, hooks_, scope, pointer);
}

void RoutedInput::reset_input_configuration(RuntimeState& runtime) { app::reset_input_configuration(runtime); }

void RoutedInput::configure_icon_input_processor(RuntimeState& runtime, std::int32_t processor, IconInputLayout layout) {
  app::configure_icon_input_processor({runtime, *graph(), *this, hooks_}, processor, std::move(layout));
}

void RoutedInput::configure_surface_controls(RuntimeState& runtime, std::int32_t window, const IconInputLayout& layout) {
  app::configure_surface_controls(runtime, *graph(), window, layout);
}

void RoutedInput::update_icon_input_visual_state(RuntimeState& runtime, std::int32_t processor) {
  app::update_icon_input_visual_state(runtime, *graph(), hooks_, processor);
}

// An unknown processor gives false, the same answer as a selection that was not made, so callers
// cannot tell the two apart.
bool RoutedInput::icon_processor_select(RuntimeState& runtime, std::int32_t processor, std::int32_t group,
                                        std::int32_t item) {
  const auto record = runtime.graph.icon_inputs.find(processor);
  return record != runtime.graph.icon_inputs.end() && app::icon_processor_select(record->second, group, item);
}

// An unknown processor is ignored, and nothing is created for it because find is used in place of
// indexing.
void RoutedInput::icon_processor_refresh_group(RuntimeState& runtime, std::int32_t processor, std::int32_t group) {
  if (const auto record = runtime.graph.icon_inputs.find(processor); record != runtime.graph.icon_inputs.end())
    app::icon_processor_refresh_group(record->second, group);
}

bool RoutedInput::icon_processor_move_selection(RuntimeState& runtime, std::int32_t processor, std::int32_t group,
                                                std::int32_t item, std::int32_t argument,
                                                const std::optional<IconItemHit>& hit) {
  const auto record = runtime.graph.icon_inputs.find(processor);
  if (record == runtime.graph.icon_inputs.end()) return false;
  // The overflow-warned flag belongs to the graph state, not to the processor's record, so all
  // processors share it.
  return app::icon_processor_move_selection(record->second, group, item, argument, hit, {},
                                            runtime.graph.icon_event_overflow_warned);
}

void RoutedInput::update_icon_input_frame(RuntimeState& runtime) {
  // Leaving early also avoids building the hit context, which would throw if no graph were
  // attached.
  if (runtime.graph.icon_inputs.empty()) return;  // most frames of most games
  app::update_icon_input_frame(icon_hit_context(runtime), *this);
}
void RoutedInput::run_icon_input_commands(RuntimeState& runtime) {
  if (runtime.graph.icon_inputs.empty()) return;
  app::run_icon_input_commands(icon_hit_context(runtime));
}
void RoutedInput::run_input_chain(RuntimeState& runtime) {
  // The chain has its own list, so it can have work to do even when there are no icon inputs.
  if (runtime.graph.input_chain.empty()) return;
  app::run_input_chain(icon_hit_context(runtime), *this);
}

// The interpreter's named selection procedure polls here; callbacks carry (kind, value) window messages.
std::optional<std::vector<vm::VmValue>> RoutedInput::release_selection_hit_item(
    RuntimeState& runtime, std::uint64_t object, std::span<const vm::ProcedureCallback> callbacks, bool released) {
  // Elements 0 and 1 of each callback become the message kind and its value, in the order the
  // callbacks arrived.
  std::vector<SelectionMessage> messages;
  messages.reserve(callbacks.size());
  for (const vm::ProcedureCallback& callback : callbacks)
    messages.push_back({static_cast<std::uint32_t>(callback[0].int_view()), static_cast<std::int32_t>(callback[1].int_view())});
  // Held in a local so that the graph stays alive for the whole poll, which only gets a reference
  // to it.
  const std::shared_ptr<GraphService> graph_service = graph();
  const std::optional<SelectionResult> result =
      poll_selection_window({runtime, *graph_service, *this}, object, messages, released);
  // No result and an empty result differ: nullopt means the poll produced nothing, while a result
  // with a count of zero returns an empty list.
  if (!result) return std::nullopt;
  std::vector<vm::VmValue> values;
  // Only the first count entries are part of the result, so the rest of the values are not passed
  // to the script.
  for (std::uint8_t i = 0; i < result->count; ++i) values.push_back(vm::VmValue::Int(result->values[i]));
  return values;
}

std::vector<KeyedHit> RoutedInput::selection_hits_at_pointer(RuntimeState& runtime, const PointerState& pointer) {
  return app::selection_hits_at_pointer(runtime, pointer);
}

}  // namespace quillmere::app
