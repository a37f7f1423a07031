#include "quillmere-app/graph/src/calls/graph_service.hpp"

#include <algorithm>
#include <utility>

#include "quillmere-app/graph/src/calls/graph90_handler.hpp"
#include "quillmere-app/graph/src/model/alpha.hpp"
#include "quillmere-app/graph/src/model/backgrounds.hpp"
#include "quillmere-app/graph/src/model/fixed_position.hpp"
#include "quillmere-app/graph/src/model/visibility.hpp"

namespace quillmere::app {

namespace {

constexpr std::string_view kModel = "the graph object model";

// The procedure carries the low 32 bits of the motion id.
template <typename Motion>
bool holds_control(const Motion& motion, std::int32_t control) {
  return static_cast<std::uint32_t>(motion.motion_id) == static_cast<std::uint32_t>(control);
}

// Removes the motion of the control from its list (the last record takes its place) and hands it to
// `finish`; false when no list holds it.
template <typename Finish>
bool take_motion(MotionTables& tables, std::int32_t control, Finish&& finish) {
  const auto take = [&](auto& list) {
    const auto it = std::ranges::find_if(list, [control](const auto& m) { return holds_control(m, control); });
    if (it == list.end()) return false;
    auto motion = std::move(*it);
    *it = std::move(list.back());
    list.pop_back();
    finish(motion);
    return true;
  };
  return take(tables.tween_motions) || take(tables.curve_motions) || take(tables.shake_motions);
}

// Each motion ends where it would after its last step.
struct MotionEnd {
  RuntimeState& runtime;
  GraphNeighbours& neighbours;
  void operator()(const TweenMotion& m) const {
    move_object_to(runtime, neighbours, m.object, m.target_x, m.target_y);
    set_object_alpha_tracked(runtime, neighbours, m.object, m.target_transparency);
    set_object_fixed_parameter(runtime, neighbours, m.object, m.target_fixed);
  }
  void operator()(const CurveMotion& m) const {
    const CurvePoint end = curve_point(m.path, m.steps, m.steps);
    move_object_to(runtime, neighbours, m.object, end.x, end.y);
    set_object_alpha_tracked(runtime, neighbours, m.object, m.target_transparency);
  }
  void operator()(const ShakeMotion& m) const { move_object_to(runtime, neighbours, m.object, m.rest_x, m.rest_y); }
};

}  // namespace

GraphCalls::GraphCalls(GraphNeighbours neighbours) : neighbours_(std::move(neighbours)) {
  dispatcher_.add_pre_handler({dispatch_graph90});
}

vm::NativeCallResult GraphCalls::dispatch_graph_call(RuntimeState& runtime, vm::NativeCall& call,
                                                     bool& unhandled_call) {
  GraphCallContext context{runtime, neighbours_, notice_, unhandled_call, nullptr, this};
  return dispatcher_.dispatch_graph_call(context, call);
}

vm::NativeCallResult GraphCalls::dispatch_hosted_graph_call(vm::RuntimeHost& host, RuntimeState& runtime,
                                                            vm::NativeCall& call, bool& unhandled_call) {
  GraphCallContext context{runtime, neighbours_, notice_, unhandled_call, &host, this};
  return dispatcher_.dispatch_graph_call(context, call);
}

bool GraphCalls::graph_control_active(RuntimeState&, std::uint16_t, std::uint8_t) {
  notice_.warn_once(kModel, "graph_control_active answered false");
  return false;
}

void GraphCalls::stop_screen_shake(RuntimeState&) { notice_.warn_once(kModel, "stop_screen_shake did nothing"); }

void GraphCalls::forward_object_callback(RuntimeState&, std::uint64_t, std::int32_t) {
  notice_.warn_once(kModel, "forward_object_callback dropped the value");
}

bool GraphCalls::poll_native_object_control(RuntimeState& runtime, std::uint16_t, std::uint8_t, std::int32_t control,
                                            std::uint64_t) {
  const bool found = take_motion(runtime.graph.motion_tables, control, [&](const auto& motion) {
    notice_.warn_once(kModel, "object motions are not advanced step by step yet: each jumps to its end");
    MotionEnd{runtime, neighbours_}(motion);
    unregister_object_motion(runtime, motion.motion_id);
  });
  if (!found) notice_.warn_once(kModel, "poll_native_object_control found no motion and answered finished");
  return false;
}

void GraphCalls::cancel_native_graph_control(RuntimeState& runtime, std::uint16_t, std::uint8_t, std::int32_t control,
                                             std::uint64_t) {
  (void)take_motion(runtime.graph.motion_tables, control,
                    [&](const auto& motion) { unregister_object_motion(runtime, motion.motion_id); });
}

std::pair<std::int32_t, std::int32_t> GraphCalls::native_object_control_results(RuntimeState&, std::uint16_t,
                                                                                std::uint8_t, std::uint64_t) {
  notice_.warn_once(kModel, "native_object_control_results answered 0, 0");
  return {0, 0};
}

vm::GraphControlState GraphCalls::graph_control_state(RuntimeState&, std::uint16_t, std::uint8_t, std::int32_t) {
  notice_.warn_once(kModel, "graph_control_state answered not running");
  return {};
}

void GraphCalls::refresh_all_quad_backgrounds(RuntimeState& runtime) { app::refresh_all_quad_backgrounds(runtime); }

void GraphCalls::set_object_enabled(RuntimeState& runtime, std::int32_t handle, bool enabled) {
  app::set_object_enabled(runtime, handle, enabled ? 1 : 0);
}

}  // namespace quillmere::app
