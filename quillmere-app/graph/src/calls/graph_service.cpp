#include "quillmere-app/graph/src/calls/graph_service.hpp"

#include "quillmere-app/graph/src/calls/graph90_handler.hpp"
#include "quillmere-app/graph/src/model/backgrounds.hpp"
#include "quillmere-app/graph/src/model/visibility.hpp"

namespace quillmere::app {

namespace {
constexpr std::string_view kModel = "the graph object model";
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

bool GraphCalls::poll_native_object_control(RuntimeState&, std::uint16_t, std::uint8_t, std::int32_t,
                                            std::uint64_t) {
  notice_.warn_once(kModel, "poll_native_object_control answered finished");
  return false;
}

void GraphCalls::cancel_native_graph_control(RuntimeState&, std::uint16_t, std::uint8_t, std::int32_t,
                                             std::uint64_t) {
  notice_.warn_once(kModel, "cancel_native_graph_control did nothing");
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
