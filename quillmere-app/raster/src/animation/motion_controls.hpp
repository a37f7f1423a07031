#pragma once
// The native object controls: the timed animations that the control-start graph calls create and whose
// calling thread waits on a `CProcCtrlDspObj`-family procedure. A control moves only when the procedure
// poll polls it (between polls it stands still, whatever the frame rate); each poll advances it by the
// graph clock's time since its last poll, collects what changed as `ControlAction`s and applies them
// through the graph model afterwards. A finished, interrupted or cancelled control leaves a
// `ControlResult` that the waiting thread takes: the rate (samples x 1000 over the duration or the steps)
// and the end flag (0 ran to its end, 1 interrupted by input, -1 cancelled).
//
// The records live in `GraphState::motion_tables` (quillmere-app/state/src/motion_records.hpp); the
// graph model's setters are reached through `ObjectControlGraph`, which the graph area implements.
// Engine thread only.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "quillmere-app/state/src/graph_records.hpp"
#include "quillmere-app/raster/src/animation/motion_tables.hpp"
#include "quillmere-app/state/src/motion_records.hpp"
#include "quillmere-app/state/src/runtime_services.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"

namespace quillmere::app {

// The calls whose procedures the controls answer: group 0x90, calls 0x20-0x24, 0x28, 0x29 and 0x2C.
[[nodiscard]] constexpr bool is_control_start_call(std::uint16_t call, std::uint8_t group) {
  return group == 0x90 && ((call >= 0x20 && call <= 0x24) || call == 0x28 || call == 0x29 || call == 0x2C);
}

// What a poll asks of the graph model, collected while the controls advance and applied afterwards.
struct ControlAction {
  enum Kind : std::uint8_t {
    kTween = 3,     // object, x, y, alpha, parameter
    kFinished = 4,  // object
    kPath = 5,      // object, x, y, alpha
    kShake = 6,     // object, x, y
    kSpline = 7,    // object, x, y, z (16.16), alpha, parameter
  };
  std::uint8_t kind = 0;
  std::array<std::int32_t, 6> values{};
  friend bool operator==(const ControlAction&, const ControlAction&) = default;
};

// The graph model's operations the controls use (unknown handles are ignored by every setter).
class ObjectControlGraph {
public:
  virtual ~ObjectControlGraph() = default;
  // Pixels; refreshes the layout of the object's background class.
  virtual void set_object_position_by_class(ObjectHandle object, std::int32_t x, std::int32_t y) = 0;
  // 0..256; also the object's subtree and an active alpha fade of it.
  virtual void set_object_alpha_tracked(ObjectHandle object, std::int32_t alpha) = 0;
  virtual void set_object_fixed_parameter(ObjectHandle object, std::int32_t parameter) = 0;
  [[nodiscard]] virtual std::optional<std::uint32_t> object_order_key(ObjectHandle object) = 0;
  // x, y, z signed 16.16; moves the attached children too.
  virtual void set_object_position(ObjectHandle object, std::int32_t x, std::int32_t y, std::int32_t z) = 0;
  virtual void set_node_order_key(ObjectHandle object, std::uint32_t key) = 0;
  [[nodiscard]] virtual bool is_known_handle(ObjectHandle object) = 0;
  // The drawn position: display-object position plus its offsets, else its window's position.
  [[nodiscard]] virtual std::optional<IntPoint> object_effective_position(ObjectHandle object) = 0;
};

// Everything a poll touches.
struct ControlPollContext {
  RuntimeState& runtime;
  ObjectControlGraph& graph;
  InputService& input;
};

// One point of a spline control: x, y, z (16.16) and a fourth value nobody reads.
using SplinePoint = std::array<std::int32_t, 4>;

// The arguments of `build_motion_record`, as `Graph90_29_StartSplineObjectControl` gives them.
struct SplineControlRequest {
  ObjectHandle object = 0;
  std::array<std::int32_t, 3> start{};  // the object's current x, y, z (16.16)
  std::span<const SplinePoint> points;
  std::int32_t position_curve = 0;
  std::int32_t start_alpha = 0, target_alpha = 0;
  std::int32_t alpha_curve = 0;
  std::int32_t start_parameter = 0;           // 16.16
  std::int32_t target_parameter_request = 0;  // whole units; negative keeps the start parameter
  std::int32_t duration = 0;                  // milliseconds
  std::int32_t denominator = 1;               // the caller refuses 0
  std::int32_t numerator = 0;                 // nonzero turns catch-up limiting on
  std::uint16_t alpha_time_scale = 0;         // 0 stands for 65536
  bool input_enabled = false;
  std::int32_t input_scope = 0;
};

// Takes the next motion id and appends a spline control; no control for no points or a negative
// duration (the id is taken all the same). The caller registers the id's bookkeeping.
[[nodiscard]] std::uint64_t build_motion_record(MotionTables& tables, const SplineControlRequest& request);

// --- What the procedure poll and the interpreter call ---
// Advances the control `control` of the starting call (call, group) by the graph clock, applies what
// changed and answers whether it still runs. Calls outside the control-start set answer
// `native_control_busy`.
[[nodiscard]] bool poll_native_object_control(ControlPollContext& context, std::uint16_t call, std::uint8_t group,
                                              ObjectHandle object, std::uint64_t control);
// The waiting procedure went away: removes the control with result (rate, -1) and its bookkeeping.
void cancel_native_graph_control(ControlPollContext& context, std::uint16_t call, std::uint8_t group,
                                 ObjectHandle object, std::uint64_t control);
// For a procedure without a control id: whether the call's work still runs.
[[nodiscard]] bool native_control_busy(RuntimeState& runtime, std::uint16_t call, std::uint8_t group,
                                       ObjectHandle object);
// Takes the control's result ((1000, 0) when none is stored) and drops its bookkeeping.
[[nodiscard]] ControlResult take_native_control_result(RuntimeState& runtime, std::uint16_t call, std::uint8_t group,
                                                       std::uint64_t control);
// The object's drawn position when the handle is known anywhere in the graph state.
[[nodiscard]] std::optional<IntPoint> object_position_if_known(ObjectControlGraph& graph, ObjectHandle object);

// Applies collected actions in order (exposed for the frame update and the tests).
void apply_control_actions(RuntimeState& runtime, ObjectControlGraph& graph, std::span<const ControlAction> actions);

}  // namespace quillmere::app
