#pragma once
// Object motions: the starters of tweens (alpha and move controls), curve moves through a middle point and
// shakes, their registration for timing and input interruption, and the graph-work-pending test. Each
// starter checks its arguments, takes its start values from the object as it is, appends one record
// (quillmere-app/state/src/motion_records.hpp) and answers the new motion id, which the call puts into its
// procedure request; the poll of the waiting procedure advances the record until it ends.
//
// Motion ids come from one counter for every motion list and are never 0; the records and the parts the
// poll shares (ids, curve points, shake amplitudes, unregistering) sit with them in state/. The clock is the graph clock
// (`FrameLoopState::graph_clock`, milliseconds of admitted frame time).
// Engine thread only.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere-app/graph/src/model/graph_state.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"
#include "quillmere-vm/src/memory/vm_value.hpp"

namespace quillmere::app {

// A motion id, or the script error of a refused start.
using MotionStart = std::expected<std::uint64_t, std::string>;

// --- Tweens ---
struct TweenRequest {
  ObjectHandle object = 0;
  std::optional<IntPoint> target;  // none: the position stays
  std::int32_t position_curve = 0;
  std::int32_t target_transparency = 0;
  std::int32_t alpha_curve = 0;
  bool fixed_enabled = false;
  std::int32_t fixed_target = -1;  // whole units; negative keeps the fixed parameter, 0x8000 and up the largest
  std::int32_t duration = 0;       // milliseconds; below 2 gives 1
  std::int32_t denominator = 0;    // 0 is refused
  std::int32_t numerator = 0;      // with the denominator, the sample interval; 0: sampling off
  bool input_enabled = false;
  std::int32_t input_descriptor = 0;
  std::string_view call_name;  // "Graph90:21"
};
// Checks (descriptor, transparency, denominator, object, first failure wins) before reading anything; then
// enables the object's drawing, removes its alpha animations and appends the tween.
[[nodiscard]] MotionStart start_object_tween(RuntimeState& runtime, GraphNeighbours& neighbours,
                                             const TweenRequest& request);
// Graph90_22's seven values in call order (object, target transparency, duration, denominator, numerator,
// input enabled, input descriptor); any other count answers "Graph90:22 expected seven arguments".
[[nodiscard]] MotionStart start_alpha_control_ex(RuntimeState& runtime, GraphNeighbours& neighbours,
                                                 std::span<const std::int32_t> values);

// Graph90_28's twelve fields.
struct MotionControlArgs {
  ObjectHandle object = 0;
  std::int32_t target_x = 0, target_y = 0;
  std::int32_t position_curve = 0;
  std::int32_t target_transparency = 0;
  std::int32_t alpha_curve = 0;
  std::int32_t fixed_target = 0;
  std::int32_t duration = 0;  // negative given as 0
  std::int32_t denominator = 0;
  std::int32_t numerator = 0;
  bool input_enabled = false;
  std::int32_t input_descriptor = 0;
  friend bool operator==(const MotionControlArgs&, const MotionControlArgs&) = default;
};
// `values` top of stack first; none unless at least twelve and the first twelve in call order are
// integer-like (`Int`, `Ptr`, `Func`).
[[nodiscard]] std::optional<MotionControlArgs> decode_motion_control_args(std::span<const vm::VmValue> values);

// --- Curve moves ---
struct CurveMoveRequest {
  ObjectHandle object = 0;
  std::int32_t middle_x = 0, middle_y = 0;
  std::int32_t target_x = 0, target_y = 0;
  std::int32_t curve = 0;
  std::int32_t target_transparency = 0;
  std::int32_t duration = 0;     // milliseconds
  std::int32_t sample_rate = 0;  // steps per second
  std::int32_t catch_up_cap = 0;
  bool input_enabled = false;
  std::int32_t input_descriptor = 0;
};
// Reads the start values (which may give the object a default display object) before the rate and
// X-consistency checks. Call name "Graph90:24".
[[nodiscard]] MotionStart start_curve_move_control(RuntimeState& runtime, GraphNeighbours& neighbours,
                                                   const CurveMoveRequest& request);
// --- Shakes ---
struct ShakeRequest {
  ObjectHandle object = 0;
  std::int32_t mode = 0;
  std::int32_t amplitude = 0;  // pixels
  std::int32_t frequency = 0;  // cycles per second
  std::int32_t cycles = 0;
  std::int32_t decay_percent = 0;
  std::int32_t sample_rate = 0;  // samples per second, 1..1000
  bool input_enabled = false;
  std::int32_t input_descriptor = 0;
};
// An object nobody knows answers motion id 0 and changes nothing. Call name "Graph90:2C".
[[nodiscard]] MotionStart start_shake_object_control(RuntimeState& runtime, GraphNeighbours& neighbours,
                                                     const ShakeRequest& request);

// --- Registration ---
// Notes the start time and, with input enabled, holds the descriptor's scope key in both input-scope sets
// and notes what input had done so far.
void register_object_motion(RuntimeState& runtime, InputService& input, std::uint64_t motion, bool input_enabled,
                            std::int32_t input_descriptor);
// Removes every alpha animation of the object; the others keep their order.
void remove_alpha_animations(GraphState& graph, ObjectHandle object);

}  // namespace quillmere::app
