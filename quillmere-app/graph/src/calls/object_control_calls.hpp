#pragma once
// The object-control calls the dispatcher answers itself (Graph90 20, 22, 23 and 28) and the spline
// control the interpreter hands over with its points read from VM memory (Graph90 29). Each starts one
// native object control (quillmere-app/graph/src/model/motions.hpp, the spline record of
// quillmere-app/raster/src/animation/motion_controls.hpp) and, once it started, asks the interpreter to
// make the calling thread wait on it (request kind 2 with the control and the object); the procedure
// poll then advances the control until it ends. A refused call starts nothing and asks for no wait.
//
// Count texts come before every validator; the validators run in each call's order and the first
// refusal wins. Engine thread only.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "quillmere-app/graph/src/calls/graph_dispatch.hpp"
#include "quillmere-app/graph/src/model/motions.hpp"

namespace quillmere::app {

// Graph90_20_StartAlphaControl (object, transparency, duration, denominator, input enabled, descriptor).
[[nodiscard]] vm::NativeCallResult graph90_start_alpha_control(GraphCallContext& context, vm::NativeCall& call);
// Graph90_22_StartAlphaControlEx: the same with an update numerator after the denominator.
[[nodiscard]] vm::NativeCallResult graph90_start_alpha_control_ex(GraphCallContext& context, vm::NativeCall& call);
// Graph90_23_StartMoveControlEx (object, x, y, position curve, transparency, duration, denominator,
// numerator, input enabled, descriptor).
[[nodiscard]] vm::NativeCallResult graph90_start_move_control_ex(GraphCallContext& context, vm::NativeCall& call);
// Graph90_28_StartObjectMotionControl (twelve integers; a value that is no integer counts as 0). Fewer
// than twelve arguments start nothing and answer done.
[[nodiscard]] vm::NativeCallResult graph90_start_object_motion_control(GraphCallContext& context,
                                                                       vm::NativeCall& call);

// The tween of a move control from its values in call order: Graph90_21's nine (object, x, y, position
// curve, transparency, duration, denominator, input enabled, descriptor) or Graph90_23's ten (an update
// numerator after the denominator). `values` holds at least nine.
[[nodiscard]] TweenRequest move_control_request(std::span<const std::int32_t> values, std::string_view call_name);

// The motion-control starter of Graph90_28: the decoded fields as a tween with the fixed parameter on,
// label "Graph90:28".
[[nodiscard]] MotionStart start_motion_control(RuntimeState& runtime, GraphNeighbours& neighbours,
                                               const MotionControlArgs& args);
// Graph90_28's control start from its argument values, top of stack first: each value is read as an
// integer (one that is not counts as 0) and the twelve in call order decoded; the input descriptor must
// pass the priority check and the fixed target the addition-level check, then the control starts. The
// started control's id, 0 when fewer than twelve values came (nothing starts), or the refusal text. With
// the debug ring on it records the started control ("object control target=#...") and every call that
// did not fail ("transition start destination=...").
[[nodiscard]] MotionStart start_motion_control_call(RuntimeState& runtime, GraphNeighbours& neighbours,
                                                    std::span<const vm::VmValue> values);

// Graph90_29_StartSplineObjectControl: `call` still holds its twelve arguments in call order (object,
// point count, points address, position curve, target alpha, alpha curve | time scale << 16, fixed
// target, duration, denominator, numerator, input enabled, descriptor); `points` are the records the
// interpreter read (x, y, z in 16.16, one unused word). Empties the argument list once the checks pass.
[[nodiscard]] vm::NativeCallResult start_spline_object_control(RuntimeState& runtime, GraphNeighbours& neighbours,
                                                               vm::NativeCall& call,
                                                               std::span<const std::array<std::int32_t, 4>> points);

// Whether a thread waiting on the graph call (group, number) without a control of its own still waits:
// the screen shake of UserB0 08 while it runs, the object-control calls while any graph work runs.
[[nodiscard]] bool graph_call_wait_pending(const RuntimeState& runtime, std::uint16_t number, std::uint8_t group);

}  // namespace quillmere::app
