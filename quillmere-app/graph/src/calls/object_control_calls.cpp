/*
 * Turns script calls that change a display object's transparency, position or fixed parameter over
 * time into running motions. The graph90 handlers pop their arguments as integers or raw values,
 * shape them into a request and hand it to a starter; the resulting motion id, or an error text,
 * then becomes the call's answer. The spline path differs: it reads the arguments in place, builds
 * its motion record itself and registers it for input. The motions live in the motion tables of
 * the graph state, which the last function consults to tell whether a call still has to wait.
 */
#include "quillmere-app/graph/src/calls/object_control_calls.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/log/log.hpp"
#include "quillmere-app/graph/src/calls/graph90_handler.hpp"
#include "quillmere-app/graph/src/calls/graph_call_results.hpp"
#include "quillmere-app/graph/src/calls/graph_validators.hpp"
#include "quillmere-app/graph/src/model/alpha.hpp"
#include "quillmere-app/graph/src/model/display_object.hpp"
#include "quillmere-app/graph/src/model/visibility.hpp"
#include "quillmere-app/raster/src/animation/motion_controls.hpp"
#include "quillmere-app/system/src/call_args.hpp"

namespace quillmere::app {

namespace {

constexpr std::string_view kObjectControlTarget = "quillmere_app::graph::object_control_calls";
// One more than the highest index the spline call reads, 11 for the input descriptor.
constexpr std::size_t kSplineControlArgs = 12;

using graph_call_results::fail;
using graph_call_results::none;

// The call's last `count` arguments as integers in call order, or `message` when it holds fewer (the
// arguments it held are popped all the same).
std::expected<std::vector<std::int32_t>, std::string> pop_control_ints(vm::NativeCall& call, std::size_t count,
                                                                       std::string_view message) {
  std::vector<std::int32_t> values = pop_graph90_int_args(call, count);
  // A short list is refused whole, so callers can index up to count - 1 without further checks.
  if (values.size() < count) return std::unexpected(std::string(message));
  return values;
}

// Pointer and function values pass as well as integers, since call_arg_as_int reads the value
// afterwards; a value of another kind makes the spline call fail instead of being converted.
bool integer_like(const vm::VmValue& value) { return value.is_int() || value.is_ptr() || value.is_func(); }

// Where a spline starts in transparency: the value a running tween of the object last applied, else the
// object's own.
std::int32_t spline_start_transparency(GraphState& graph, ObjectHandle object) {
  // The first tween found for the object decides. Starting from its current value rather than the
  // object's own lets a spline that interrupts a fade carry on from the level the fade had
  // reached. The clamp holds the result in 0..256, so 300 becomes 256 and -5 becomes 0.
  for (const TweenMotion& tween : graph.motion_tables.tween_motions)
    if (tween.object == object) return std::clamp(tween.current_transparency, 0, 256);
  return std::clamp(display_object_transparency(graph.display_objects, object), 0, 256);
}

}  // namespace

// Starts a change of transparency alone. The arguments are object, transparency, duration,
// denominator, input flag and input descriptor, in that order.
vm::NativeCallResult graph90_start_alpha_control(GraphCallContext& context, vm::NativeCall& call) {
  const auto popped = pop_control_ints(call, 6, "Graph90:20 expected six arguments");
  if (!popped) return fail(popped.error());
  const std::vector<std::int32_t>& a = *popped;
  // The empty target keeps a position out of the request, and the fields not named here, such as
  // the curve and the numerator, keep the defaults of TweenRequest.
  const TweenRequest request{.object = a[0],
                             .target = std::nullopt,
                             .target_transparency = a[1],
                             .duration = a[2],
                             .denominator = a[3],
                             .input_enabled = a[4] != 0,
                             .input_descriptor = a[5],
                             .call_name = "Graph90:20"};
  QM_DEBUG(kObjectControlTarget, "GraphObjectTransition object={} transparency={} duration={} rate={}", a[0], a[1],
           a[2], a[3]);
  // The start result is passed on unchecked, error included, so answer_motion_start has to deal
  // with both outcomes.
  return answer_motion_start(call, start_object_tween(context.runtime, context.neighbours, request), a[0]);
}

vm::NativeCallResult graph90_start_alpha_control_ex(GraphCallContext& context, vm::NativeCall& call) {
  // The starter itself refuses fewer than seven values with its count text.
  const std::vector<std::int32_t> a = pop_graph90_int_args(call, 7);
  const MotionStart started = start_alpha_control_ex(context.runtime, context.neighbours, a);
  QM_DEBUG(kObjectControlTarget, "GraphObjectTransitionEx arguments={} started={}", a.size(), started.has_value());
  if (!started) return fail(started.error());
  // The emptiness test keeps a[0] in range here without relying on what the starter accepts.
  if (!a.empty()) request_object_control(call, *started, a[0]);
  return none();
}

vm::NativeCallResult graph90_start_move_control_ex(GraphCallContext& context, vm::NativeCall& call) {
  const auto popped = pop_control_ints(call, 10, "Graph90:23 expected ten arguments");
  if (!popped) return fail(popped.error());
  // Ten values are certain at this point, so the request takes the layout with a numerator: a[7]
  // is the numerator, a[8] the input flag and a[9] the descriptor. The target is set in either
  // layout, which is why the log line below may dereference it.
  const TweenRequest request = move_control_request(*popped, "Graph90:23");
  QM_DEBUG(kObjectControlTarget, "GraphNodeTransitionEx object={} target=({},{}) transparency={} duration={}",
           request.object, request.target->x, request.target->y, request.target_transparency, request.duration);
  return answer_motion_start(call, start_object_tween(context.runtime, context.neighbours, request), request.object);
}

// Builds a tween request from a move call's integers in call order. The span must hold at least
// nine values, because the indexes are used without a check.
TweenRequest move_control_request(std::span<const std::int32_t> a, std::string_view call_name) {
  // Ten values carry an update numerator after the denominator; nine do not.
  const bool numerator = a.size() >= 10;
  // Index of the input flag, with the descriptor right after it. Nine values give flag a[7] and
  // descriptor a[8], with numerator 0; ten values shift both up by one to make room for the
  // numerator at a[7].
  const std::size_t tail = numerator ? 8 : 7;
  return TweenRequest{.object = a[0],
                      .target = IntPoint{a[1], a[2]},
                      .position_curve = a[3],
                      .target_transparency = a[4],
                      .duration = a[5],
                      .denominator = a[6],
                      .numerator = numerator ? a[7] : 0,
                      .input_enabled = a[tail] != 0,
                      .input_descriptor = a[tail + 1],
                      .call_name = call_name};
}

// Starts a tween that drives position, transparency and the fixed parameter together;
// fixed_enabled is set regardless of the arguments. The descriptor and fixed target are not
// checked here: start_motion_control_call does that before it calls.
MotionStart start_motion_control(RuntimeState& runtime, GraphNeighbours& neighbours, const MotionControlArgs& args) {
  const TweenRequest request{.object = args.object,
                             .target = IntPoint{args.target_x, args.target_y},
                             .position_curve = args.position_curve,
                             .target_transparency = args.target_transparency,
                             .alpha_curve = args.alpha_curve,
                             .fixed_enabled = true,
                             .fixed_target = args.fixed_target,
                             .duration = args.duration,
                             .denominator = args.denominator,
                             .numerator = args.numerator,
                             .input_enabled = args.input_enabled,
                             .input_descriptor = args.input_descriptor,
                             .call_name = "Graph90:28"};
  return start_object_tween(runtime, neighbours, request);
}

// Takes the values top of stack first and returns the motion id, an error text, or 0 when the list
// does not decode into a full set of arguments. Callers must tell that 0 apart from a started
// motion.
MotionStart start_motion_control_call(RuntimeState& runtime, GraphNeighbours& neighbours,
                                      std::span<const vm::VmValue> values) {
  // In call order; the decoder takes the list top of stack first, as the values came.
  std::vector<std::int32_t> raw;
  std::vector<vm::VmValue> as_ints;
  raw.reserve(values.size());
  as_ints.reserve(values.size());
  // Reversed for the log only: a call (7, 100, 50, ...) arrives with 7 last, and raw puts it back
  // first, so at(1) and at(2) below read 100 and 50.
  for (auto it = values.rbegin(); it != values.rend(); ++it) raw.push_back(call_arg_as_int(*it));
  for (const vm::VmValue& value : values) as_ints.push_back(vm::VmValue::Int(call_arg_as_int(value)));

  std::uint64_t id = 0;
  if (const std::optional<MotionControlArgs> args = decode_motion_control_args(as_ints)) {
    // Both checks come before the start, so a refused value leaves no motion behind.
    if (auto ok = validate_priority(args->input_descriptor); !ok) return std::unexpected(ok.error());
    if (auto ok = validate_addition_level(args->fixed_target); !ok) return std::unexpected(ok.error());
    const MotionStart started = start_motion_control(runtime, neighbours, *args);
    if (!started) return started;
    id = *started;
    if (runtime.graph_calls.debug_ring_enabled)
      push_debug_log_line(runtime.graph_calls,
                          fmt::format("object control target=#{} position=({},{}) curve={} alpha={} alpha_curve={} "
                                      "fixed={} duration_ms={} update={}/{} input={}:{}",
                                      args->object, args->target_x, args->target_y, args->position_curve,
                                      args->target_transparency, args->alpha_curve, args->fixed_target,
                                      args->duration, args->numerator, args->denominator,
                                      args->input_enabled ? 1 : 0, args->input_descriptor));
  }
  // Written even when nothing was decoded, which is why a missing value reads as 0 here. A refused
  // call has already returned and writes neither line.
  if (runtime.graph_calls.debug_ring_enabled) {
    const auto at = [&raw](std::size_t i) { return i < raw.size() ? raw[i] : 0; };
    push_debug_log_line(runtime.graph_calls,
                        fmt::format("transition start destination=({},{}) schedule={} args={}", at(1), at(2),
                                    runtime.graph.screen.presentation_gate ? 1 : 0, raw));
  }
  return id;
}

vm::NativeCallResult graph90_start_object_motion_control(GraphCallContext& context, vm::NativeCall& call) {
  const CallArgs popped = pop_call_args(call.args, 12);  // top of stack first
  const MotionStart started = start_motion_control_call(context.runtime, context.neighbours, popped);
  QM_DEBUG(kObjectControlTarget, "GraphScheduleObjectControl arguments={} started={}", popped.size(),
           started ? *started : 0);
  if (!started) return fail(started.error());
  if (*started == 0) return none();  // too few values: nothing to start, and nothing to refuse
  // The list is top of stack first, so its last entry is the call's first argument, the object.
  // The return for id 0 above has to come first, as it covers the lists too short to decode.
  return answer_motion_start(call, started, call_arg_as_int(popped.back()));
}

// Starts a motion along the given points, which the caller has already read. Every check comes
// before the arguments are cleared, so a refused call still holds them and no motion, input
// registration or draw state has changed.
vm::NativeCallResult start_spline_object_control(RuntimeState& runtime, GraphNeighbours& neighbours,
                                                 vm::NativeCall& call,
                                                 std::span<const std::array<std::int32_t, 4>> points) {
  // Indexes in call order; 1 and 2 (the point count and address) were the interpreter's.
  enum : std::size_t { kObject = 0, kCurve = 3, kAlpha = 4, kPackedCurve = 5, kFixed = 6, kDuration = 7,
                       kDenominator = 8, kNumerator = 9, kInputEnabled = 10, kDescriptor = 11 };
  // Indexes 1 and 2 are left out, so values of whatever kind may stand there.
  constexpr std::size_t kUsed[] = {kObject, kCurve, kAlpha, kPackedCurve, kFixed, kDuration,
                                   kDenominator, kNumerator, kInputEnabled, kDescriptor};
  const std::vector<vm::VmValue>& args = call.args;
  // The size test must come first, as it keeps args[i] in range for the type test. Surplus
  // arguments are accepted and ignored.
  if (args.size() < kSplineControlArgs ||
      !std::all_of(std::begin(kUsed), std::end(kUsed), [&](std::size_t i) { return integer_like(args[i]); }))
    return fail("Graph90:29 missing recovered spline-control arguments");
  const auto arg = [&](std::size_t i) { return call_arg_as_int(args[i]); };
  const ObjectHandle object = arg(kObject);
  const std::int32_t curve = arg(kCurve), target_alpha = arg(kAlpha), packed = arg(kPackedCurve);
  const std::int32_t fixed_target = arg(kFixed), duration = arg(kDuration);
  const std::int32_t denominator = arg(kDenominator), numerator = arg(kNumerator);
  const bool input_enabled = arg(kInputEnabled) != 0;
  const std::int32_t descriptor = arg(kDescriptor);

  // The order of these checks decides which text a call with several bad values gets: descriptor,
  // fixed target, transparency, denominator, handle, then point count.
  if (auto ok = validate_priority(descriptor); !ok) return fail(ok.error());
  if (auto ok = validate_addition_level(fixed_target); !ok) return fail(ok.error());
  if (auto ok = validate_effect_level(target_alpha); !ok) return fail(ok.error());
  // Only zero is refused; a negative denominator goes on into the request.
  if (denominator == 0) return fail(fmt::format("無効なフレームレート [ {} ] が指定されました", denominator));
  if (!is_known_handle(runtime, neighbours, object)) return fail(std::string(kInvalidObjectHandleMessage));
  if (points.empty()) return fail(fmt::format("無効な座標数 [ {} ] が指定されました", points.size()));
  call.args.clear();

  GraphState& graph = runtime.graph;
  std::array<std::int32_t, 3> start{};
  std::int32_t start_fixed = 0;
  // A handle can pass the check above and still have no record here; its motion then starts from
  // position 0, 0, 0 and fixed parameter 0. For a record, the shifts clear the low 16 bits, so
  // 0x00028000 (2.5) starts from 0x00020000 (2).
  if (const auto record = graph.display_objects.find(object); record != graph.display_objects.end()) {
    start = record->second.fixed_position;
    // Motions move the fixed parameter in whole units.
    start_fixed = static_cast<std::int32_t>(static_cast<std::uint32_t>(record->second.fixed_parameter >> 16) << 16);
  }
  const std::int32_t start_alpha = spline_start_transparency(graph, object);
  // One argument carries two values: the curve in its low 16 bits and the time scale in its high
  // 16. 0x00640002 gives curve 2 and time scale 100. The unsigned cast makes the right shift fill
  // with zeros, so a negative argument does not smear its sign.
  const auto alpha_curve = static_cast<std::int32_t>(static_cast<std::uint32_t>(packed) & 0xFFFF);
  const auto time_scale = static_cast<std::uint16_t>(static_cast<std::uint32_t>(packed) >> 16);
  // Zero, one and negative durations all become 1 ms, so the record never gets an empty run.
  const std::int32_t run_ms = duration < 2 ? 1 : duration;

  SplineControlRequest request;
  request.object = object;
  request.start = start;
  request.points = points;
  request.position_curve = curve;
  request.start_alpha = start_alpha;
  request.target_alpha = target_alpha;
  request.alpha_curve = alpha_curve;
  request.start_parameter = start_fixed;
  // Passed as the script gave it, while start_parameter above is in 16.16 form; the debug line
  // shows the same difference by printing the start in hex and the target in decimal.
  request.target_parameter_request = fixed_target;
  request.duration = run_ms;
  request.denominator = denominator;
  request.numerator = numerator;
  request.alpha_time_scale = time_scale;
  request.input_enabled = input_enabled;
  request.input_scope = descriptor;
  // The record comes first because its id ties together the input registration and the control
  // request that follow.
  const std::uint64_t id = build_motion_record(graph.motion_tables, request);
  register_object_motion(runtime, *neighbours.input, id, input_enabled, descriptor);
  // Turns drawing on for the object and what hangs below it, so an object hidden until now is
  // shown as its motion begins.
  set_subtree_draw_enabled(runtime, object, 1);
  request_object_control(call, id, object);

  QM_DEBUG(kObjectControlTarget, "GraphStartSplineObjectControl id={} object={} points={} duration={}", id, object,
           points.size(), run_ms);
  if (runtime.graph_calls.debug_ring_enabled)
    push_debug_log_line(runtime.graph_calls,
                        fmt::format("native spline control id={} target=#{} curve={} alpha={}->{} alpha_curve={} "
                                    "time_scale={} fixed=0x{:08X}->{} duration_ms={} update={}/{} input={}:{} points={}",
                                    id, object, curve, start_alpha, target_alpha, alpha_curve, time_scale,
                                    static_cast<std::uint32_t>(start_fixed), fixed_target, run_ms, numerator,
                                    denominator, input_enabled, descriptor, points.size()));
  return none();
}

// Tells whether a call still has work to wait for. Call 0x08 of group 0xB0 looks at the screen
// shake alone. The control starts look at the motion tables as a whole together with the shake,
// not at the one motion they started, and other calls do not wait.
bool graph_call_wait_pending(const RuntimeState& runtime, std::uint16_t number, std::uint8_t group) {
  if (group == 0xB0 && number == 0x08) return runtime.graph.screen_shake.active != 0;
  if (is_control_start_call(number, group)) return graph_work_pending(runtime.graph.motion_tables, runtime.graph.screen_shake);
  return false;
}

}  // namespace quillmere::app
