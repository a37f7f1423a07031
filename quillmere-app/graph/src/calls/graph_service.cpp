/*
 * Puts one service object in front of the graph model. Graph calls enter through the two dispatch
 * methods, which bundle the runtime, the neighbours and the service itself into a context and pass
 * it to the dispatcher with its three first-line handlers. The other methods let the rest of the
 * program poll, cancel and query controls, windows, objects and bitmaps; most of them add the
 * stored neighbours or convert a value and leave the work to a free function of the same name. The
 * graph state itself is kept in the runtime passed to each call.
 */
#include "quillmere-app/graph/src/calls/graph_service.hpp"

#include <algorithm>
#include <tuple>
#include <utility>

#include "quillmere-app/graph/src/calls/graph90_handler.hpp"
#include "quillmere-app/graph/src/calls/graph91_effectors_landscapes.hpp"
#include "quillmere-app/graph/src/calls/graph91_handler.hpp"
#include "quillmere-app/graph/src/calls/graph92_handler.hpp"
#include "quillmere-app/graph/src/calls/icon_input.hpp"
#include "quillmere-app/graph/src/calls/object_control_calls.hpp"
#include "quillmere-app/graph/src/model/alpha.hpp"
#include "quillmere-app/graph/src/model/backgrounds.hpp"
#include "quillmere-app/graph/src/model/bitmap_ops.hpp"
#include "quillmere-app/graph/src/model/bitmap_registry.hpp"
#include "quillmere-app/graph/src/model/object_controls.hpp"
#include "quillmere-app/graph/src/model/object_table.hpp"
#include "quillmere-app/graph/src/model/visibility.hpp"
#include "quillmere-app/graph/src/model/vm_effects.hpp"
#include "quillmere-app/graph/src/model/windows.hpp"
#include "platform/log/log.hpp"

namespace quillmere::app {

namespace {

constexpr std::string_view kGraphServiceTarget = "quillmere_app::graph::graph_service";

// Procedures carry objects as 64-bit values while the graph tables use narrower handles. Just the
// low 32 bits count, so 0x1B0000001 and 0xB0000001 name the same object.
ObjectHandle procedure_object(std::uint64_t object) { return static_cast<ObjectHandle>(static_cast<std::uint32_t>(object)); }
}  // namespace

// The order of registration is the order in which the handlers are tried. The first two are
// offered calls of every group and have to decline those of the others; the Graph92 handler comes
// with a test that limits what it is offered.
GraphCalls::GraphCalls(GraphNeighbours neighbours) : neighbours_(std::move(neighbours)) {
  dispatcher_.add_pre_handler({dispatch_graph90});
  dispatcher_.add_pre_handler({dispatch_graph91});
  dispatcher_.add_pre_handler({dispatch_graph92, offered_to_graph92_handler});
}

// The entry without a host: the context's host is null, so an arm that needs one has to test for
// it. The context lives for this one call and borrows what it points to, so an arm must not keep
// it.
vm::NativeCallResult GraphCalls::dispatch_graph_call(RuntimeState& runtime, vm::NativeCall& call,
                                                     bool& unhandled_call) {
  GraphCallContext context{runtime, neighbours_, unhandled_call, nullptr, this, landscapes_.get()};
  return dispatcher_.dispatch_graph_call(context, call);
}

// Differs from the plain entry just in passing the host along, which is what gives an arm access
// to saving.
vm::NativeCallResult GraphCalls::dispatch_hosted_graph_call(vm::RuntimeHost& host, RuntimeState& runtime,
                                                            vm::NativeCall& call, bool& unhandled_call) {
  GraphCallContext context{runtime, neighbours_, unhandled_call, &host, this, landscapes_.get()};
  return dispatcher_.dispatch_graph_call(context, call);
}

bool GraphCalls::graph_control_active(RuntimeState& runtime, std::uint16_t id, std::uint8_t group) {
  return graph_call_wait_pending(runtime, id, group);
}

// The procedure poll ends the shake of a UserB0_08 call it stops: the picture is still again at once.
void GraphCalls::stop_screen_shake(RuntimeState& runtime) {
  stop_screen_shake_motion(runtime.graph.screen_shake);
  // The offset is a field apart from the motion, so it is zeroed here as well; a leftover value
  // would keep the picture displaced.
  runtime.graph.screen_shake_offset = {0.0f, 0.0f};
}

// The callback's value goes to every native control that runs on the object (an object has at most one
// of each kind); an object with none has no control to take it, and the value is dropped.
void GraphCalls::forward_object_callback(RuntimeState& runtime, std::uint64_t object, std::int32_t value) {
  const ObjectHandle handle = procedure_object(object);
  MotionTables& tables = runtime.graph.motion_tables;
  bool handed = false;
  // The parameter is generic because the four lists are separate containers. The scan does not
  // stop at a match, so a tween and a shake on the same object both receive the value.
  const auto hand = [&](auto& controls) {
    for (auto& control : controls)
      if (control.object == handle) {
        control.callback_value = value;
        handed = true;
      }
  };
  hand(tables.tween_motions);
  hand(tables.curve_motions);
  hand(tables.spline_controls);
  hand(tables.shake_motions);
  if (!handed) QM_DEBUG(kGraphServiceTarget, "GraphObjectCallbackDropped object={} value={}", handle, value);
}

bool GraphCalls::poll_native_object_control(RuntimeState& runtime, std::uint16_t id, std::uint8_t group,
                                            std::uint64_t control, std::uint64_t object) {
  // The context is obtained from this local object, which is declared first and so outlives it.
  // Both are built anew for each poll.
  GraphObjectControls graph(runtime, neighbours_);
  ControlPollContext context = graph.poll_context();
  // The model function takes the object before the control, the reverse of this method's
  // parameters. Both arrive here as plain 64-bit integers, so a mix-up would be easy to miss.
  return app::poll_native_object_control(context, id, group, procedure_object(object), control);
}

void GraphCalls::cancel_native_graph_control(RuntimeState& runtime, std::uint16_t id, std::uint8_t group,
                                             std::uint64_t control, std::uint64_t object) {
  GraphObjectControls graph(runtime, neighbours_);
  ControlPollContext context = graph.poll_context();
  // Object and control change places here too, as in the poll.
  app::cancel_native_graph_control(context, id, group, procedure_object(object), control);
}

std::pair<std::int32_t, std::int32_t> GraphCalls::native_object_control_results(RuntimeState& runtime,
                                                                                std::uint16_t id, std::uint8_t group,
                                                                                std::uint64_t control, std::uint64_t) {
  // The result is looked up by call and control alone; the object parameter is unnamed because it
  // plays no part. The pair holds the rate first and the end flag second.
  const ControlResult result = take_native_control_result(runtime, id, group, control);
  return {result.rate, result.end_flag};
}

vm::GraphControlState GraphCalls::graph_control_state(RuntimeState& runtime, std::uint16_t id, std::uint8_t group,
                                                      std::uint64_t control) {
  // A call that does not start a control gets the default state without a scan of the lists.
  if (!is_control_start_call(id, group)) return {};
  // For these calls the control value is the motion's id, and it is compared at its full 64 bits,
  // unlike object handles.
  const std::uint64_t motion = control;
  bool running = false;
  for_each_control_list(runtime.graph.motion_tables, [&](const auto& list) {
    for (const auto& c : list) running = running || c.motion_id == motion;
  });
  // Running means that some control list still holds an entry with this id; an id found in none of
  // them reports not running. The second value is 0 in either case.
  return {running, 0};
}

std::optional<std::pair<std::int32_t, std::int32_t>> GraphCalls::object_position_if_known(RuntimeState& runtime,
                                                                                          std::int32_t object) {
  GraphObjectControls graph(runtime, neighbours_);
  const std::optional<IntPoint> position = app::object_position_if_known(graph, object);
  // An unknown object stays distinct from one that stands at 0, 0.
  if (!position) return std::nullopt;
  return std::pair{position->x, position->y};
}

// The app:: prefix is essential: without it the name would find this method itself, which takes
// the same argument, and the call would recurse without end.
void GraphCalls::refresh_all_quad_backgrounds(RuntimeState& runtime) { app::refresh_all_quad_backgrounds(runtime); }

void GraphCalls::set_object_enabled(RuntimeState& runtime, std::int32_t handle, bool enabled) {
  app::set_object_enabled(runtime, handle, enabled ? 1 : 0);
}

// Gathers what text layout needs to know about a window into a fresh geometry on each call, so a
// caller that holds on to one does not see later moves or resizes. A handle without a window
// record gives nothing.
std::optional<TextWindowGeometry> GraphCalls::text_window(RuntimeState& runtime, std::int32_t handle) {
  const GraphState& graph = runtime.graph;
  const auto it = graph.windows.find(handle);
  if (it == graph.windows.end()) return std::nullopt;
  const WindowObject& window = it->second;
  TextWindowGeometry geometry;
  geometry.handle = handle;
  geometry.valid_region = window.valid_region;
  geometry.line_spacing_percent = window.line_spacing_percent;
  geometry.message_variant = window.message_variant;
  // The window's priority serves as the depth of its text.
  geometry.depth = window.priority;
  geometry.width = window.width;
  // Origin, opacity and clip are worked out from the graph by handle instead of being read from
  // this window's record, so they can depend on other objects.
  std::tie(geometry.origin_x, geometry.origin_y) = window_anchor_chain(graph.windows, handle);
  geometry.opacity = object_render_opacity(graph, handle);
  geometry.clip = window_clip_rect(graph, handle);
  return geometry;
}

bool GraphCalls::text_layer_visible(RuntimeState& runtime, const TextLayerRecord& layer) {
  return app::text_layer_visible(runtime, neighbours_, layer);
}

// The model keeps no bitmap node derived from another, so there is nothing to re-derive.
void GraphCalls::refresh_bitmap_node(RuntimeState&, std::int32_t) {}

void GraphCalls::attach_sprite_node(RuntimeState& runtime, std::int32_t handle, std::int32_t parent_tag,
                                    std::int32_t parent) {
  // The parent counts just when the tag is 1. With tag 0 and parent 5 the node is attached without
  // a parent, and the 5 is ignored.
  app::attach_sprite_node(runtime.graph, handle, parent_tag == 1 ? std::optional<ObjectHandle>(parent) : std::nullopt);
}

void GraphCalls::remove_object_node(RuntimeState& runtime, std::int32_t handle) {
  app::remove_object_node(runtime.graph, handle);
}

void GraphCalls::release_items_using_bitmap(RuntimeState& runtime, std::int32_t bitmap) {
  app::release_items_using_bitmap(runtime, neighbours_, bitmap);
}

void GraphCalls::unbind_bitmap_from_objects(RuntimeState& runtime, std::int32_t bitmap) {
  app::unbind_bitmap_from_objects(runtime, neighbours_, bitmap);
}

// A VM-effect render that fails (a missing bitmap or wave) leaves the object's last picture; the frame
// tries again at the next bitmap change.
void GraphCalls::render_vm_effect_object(RuntimeState& runtime, std::int32_t handle) {
  (void)app::render_vm_effect_object(runtime, neighbours_, handle);
}

void GraphCalls::unregister_object_motion(RuntimeState& runtime, std::uint64_t motion) {
  app::unregister_object_motion(runtime, motion);
}

void GraphCalls::set_object_alpha_tracked(RuntimeState& runtime, std::int32_t handle, std::int32_t transparency) {
  app::set_object_alpha_tracked(runtime, neighbours_, handle, transparency);
}

std::optional<image::RgbaImage> GraphCalls::bitmap_image(RuntimeState& runtime, std::int32_t bitmap) {
  return app::bitmap_image(runtime, neighbours_, bitmap);
}

bool GraphCalls::draw_icon_batch(RuntimeState& runtime, std::int32_t window,
                                 std::span<const std::array<std::int32_t, 4>> icons) {
  return app::draw_icon_batch(runtime, neighbours_, window, icons);
}

bool GraphCalls::blit_bitmap(RuntimeState& runtime, std::int32_t destination, std::int32_t source, std::int32_t x,
                             std::int32_t y, std::int32_t mode, std::int32_t parameter) {
  const std::expected<bool, BitmapOpCode> drawn =
      app::blit_bitmap(runtime, neighbours_, destination, source, x, y, mode, parameter);
  // Folds three outcomes into two: an error code and a plain false both come back as false, so the
  // caller cannot learn why nothing was drawn.
  return drawn.value_or(false);
}

}  // namespace quillmere::app
