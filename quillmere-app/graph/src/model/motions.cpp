/*
 * Turns requests for tweens, curve moves and shakes into records in the graph's motion tables. A
 * starter refuses bad arguments first, takes the object's present position (and, for tweens and
 * curve moves, its transparency) as the start of the motion, and appends one record under a fresh
 * id. It then registers that id, which stores the start time and, when input is enabled, an
 * interrupt record under the same id. The id therefore links the motion record, the start time and
 * the interrupt record. A refused start appends and registers nothing.
 */
#include "quillmere-app/graph/src/model/motions.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "quillmere-app/graph/src/calls/graph_validators.hpp"
#include "quillmere-app/graph/src/model/alpha.hpp"
#include "quillmere-app/graph/src/model/display_object.hpp"
#include "quillmere-app/graph/src/model/visibility.hpp"
#include "quillmere-app/raster/src/animation/motion_tables.hpp"
#include "quillmere-app/state/src/saturating_cast.hpp"
#include "quillmere-app/system/src/call_args.hpp"
#include "quillmere-app/system/src/native_input.hpp"

namespace quillmere::app {

namespace {

constexpr std::string_view kCurveCallName = "Graph90:24";
constexpr std::string_view kShakeCallName = "Graph90:2C";
constexpr std::uint32_t kMessageClassExtra = 0x180;

std::string frame_rate_refusal(std::int32_t rate) { return fmt::format("無効なフレームレート [ {} ] が指定されました", rate); }

// Both ends belong to the range: -5 gives 0, 256 stays and 300 gives 256.
std::int32_t clamp_transparency(std::int32_t value) { return std::clamp(value, 0, 256); }

// Where a motion starts: the display object's position, else where the object's layers start.
IntPoint motion_start_position(const GraphState& graph, ObjectHandle object) {
  if (const auto record = graph.display_objects.find(object); record != graph.display_objects.end())
    return record->second.position;
  const auto [x, y] = object_layer_origin(graph, object);
  return {rounded_saturating_i32(x), rounded_saturating_i32(y)};
}

// A mode-1 sprite whose alpha drives its transition starts from the transition value.
std::int32_t motion_start_transparency(GraphState& graph, ObjectHandle object) {
  // Only selector value 1 takes this path; a mode-1 sprite with another selector, like an object
  // without a mode-1 record, uses the transparency of its display object.
  if (const auto mode1 = graph.mode1_records.find(object);
      mode1 != graph.mode1_records.end() && mode1->second.transition_selector == 1)
    return clamp_transparency(mode1->second.transition_value);
  return display_object_transparency(graph.display_objects, object);
}

// Keeps the bits, so a negative value becomes a very large one. One unsigned comparison can then
// refuse negatives together with values that are too high.
std::uint32_t as_u32(std::int32_t value) { return static_cast<std::uint32_t>(value); }

const char* yes_no(bool value) { return value ? "true" : "false"; }

}  // namespace

MotionStart start_object_tween(RuntimeState& runtime, GraphNeighbours& neighbours, const TweenRequest& request) {
  if (auto ok = validate_priority(request.input_descriptor); !ok) return std::unexpected(ok.error());
  if (auto ok = validate_effect_level(request.target_transparency); !ok) return std::unexpected(ok.error());
  if (request.denominator == 0) return std::unexpected(frame_rate_refusal(request.denominator));
  if (!is_known_handle(runtime, neighbours, request.object))
    return std::unexpected(std::string(kInvalidObjectHandleMessage));

  GraphState& graph = runtime.graph;
  const ObjectHandle object = request.object;
  const IntPoint start = motion_start_position(graph, object);
  // Without a requested target the motion runs from the start position to itself, so a
  // transparency-only tween goes through the same record without moving the object.
  const IntPoint target = request.target.value_or(start);
  const std::int32_t start_transparency = clamp_transparency(motion_start_transparency(graph, object));
  // The fraction of the fixed parameter is dropped: motions move it in whole units.
  DisplayObject& record = display_object_entry(graph, object);
  // The right shift rounds down, also below zero: 0x00018000 becomes 0x00010000, and -0x8000
  // becomes -0x10000. The shift back is done unsigned so that a negative value does not go through
  // a signed left shift.
  const std::int32_t start_fixed = static_cast<std::int32_t>(static_cast<std::uint32_t>(record.fixed_parameter >> 16) << 16);
  std::int32_t target_fixed = start_fixed;
  // 0x7FFF is the largest whole unit that still fits after the shift (0x7FFF0000); from 0x8000 on
  // the shift would leave the i32 range, so the maximum is stored instead. A target of 3 becomes
  // 0x00030000. When the parameter is disabled or the target negative, start and target stay
  // equal.
  if (request.fixed_enabled && request.fixed_target >= 0)
    target_fixed = request.fixed_target >= 0x8000 ? std::numeric_limits<std::int32_t>::max() : request.fixed_target << 16;
  // The test comes before the cast because a negative duration cast to unsigned would become an
  // enormous one.
  const std::uint64_t duration = request.duration >= 2 ? static_cast<std::uint64_t>(request.duration) : 1;

  set_subtree_draw_enabled(runtime, object, 1);
  // The start transparency was read above, so the tween begins at the value the object had before
  // its alpha animations were dropped.
  remove_alpha_animations(graph, object);
  const std::uint64_t id = next_motion_id(graph.motion_tables);
  const std::uint64_t interval = motion_sample_interval(request.numerator, request.denominator);
  TweenMotion motion;
  motion.motion_id = id;
  motion.duration = duration;
  motion.sample_interval = interval;
  // The first sample is due one full interval after the start, not at the start itself.
  motion.next_sample = interval;
  motion.object = object;
  motion.start_x = start.x;
  motion.start_y = start.y;
  motion.target_x = target.x;
  motion.target_y = target.y;
  motion.position_curve = request.position_curve;
  motion.start_transparency = start_transparency;
  motion.target_transparency = request.target_transparency;
  motion.alpha_curve = request.alpha_curve;
  motion.start_fixed = start_fixed;
  motion.target_fixed = target_fixed;
  motion.update_numerator = request.numerator;
  motion.input_descriptor = request.input_descriptor;
  // The current values begin equal to the start values, so the record describes the object
  // correctly before it is first advanced.
  motion.current_x = start.x;
  motion.current_y = start.y;
  motion.current_transparency = start_transparency;
  motion.current_fixed = start_fixed;
  motion.input_enabled = request.input_enabled ? 1 : 0;
  graph.motion_tables.tween_motions.push_back(motion);
  // The input service is dereferenced here even when input is disabled, so neighbours.input must
  // be set for every tween that gets this far.
  register_object_motion(runtime, *neighbours.input, id, request.input_enabled, request.input_descriptor);

  if (runtime.graph_calls.debug_ring_enabled)
    push_debug_log_line(runtime.graph_calls,
                        fmt::format("{}\t object=#{} position=({},{}) -> ({},{}) position_curve={} transparency={}->{} "
                                    "alpha_curve={} fixed=0x{:08X}->0x{:08X} duration_ms={} update={}/{} input={}:{}",
                                    request.call_name, object, start.x, start.y, target.x, target.y,
                                    request.position_curve, start_transparency, request.target_transparency,
                                    request.alpha_curve, as_u32(start_fixed), as_u32(target_fixed), duration,
                                    request.numerator, request.denominator, yes_no(request.input_enabled),
                                    request.input_descriptor));
  return id;
}

// Builds a tween that changes only the transparency: the target position and the fixed parameter
// keep their defaults, which hold both where they are, and both curves stay 0. The denominator
// comes before the numerator in the values.
MotionStart start_alpha_control_ex(RuntimeState& runtime, GraphNeighbours& neighbours,
                                   std::span<const std::int32_t> values) {
  if (values.size() != 7) return std::unexpected(std::string("Graph90:22 expected seven arguments"));
  TweenRequest request;
  request.object = values[0];
  request.target_transparency = values[1];
  request.duration = values[2];
  request.denominator = values[3];
  request.numerator = values[4];
  request.input_enabled = values[5] != 0;
  request.input_descriptor = values[6];
  request.call_name = "Graph90:22";
  return start_object_tween(runtime, neighbours, request);
}

std::optional<MotionControlArgs> decode_motion_control_args(std::span<const vm::VmValue> values) {
  constexpr std::size_t kFields = 12;
  if (values.size() < kFields) return std::nullopt;
  std::int32_t a[kFields];
  for (std::size_t i = 0; i < kFields; ++i) {
    // With exactly twelve values, field 0 is values[11] and field 11 is values[0]. With fourteen,
    // field 0 is values[13], field 11 is values[2], and the two values at the front are not read.
    const vm::VmValue& value = values[values.size() - 1 - i];  // call order from the bottom of the list
    if (!value.is_int() && !value.is_ptr() && !value.is_func()) return std::nullopt;
    a[i] = call_arg_as_int(value);
  }
  // The fields are filled by position, so this order must follow the declaration of
  // MotionControlArgs. Any non-zero a[10] enables input.
  return MotionControlArgs{a[0], a[1], a[2], a[3], a[4], a[5], a[6], std::max(a[7], 0), a[8], a[9], a[10] != 0, a[11]};
}

MotionStart start_curve_move_control(RuntimeState& runtime, GraphNeighbours& neighbours,
                                     const CurveMoveRequest& request) {
  if (auto ok = validate_priority(request.input_descriptor); !ok) return std::unexpected(ok.error());
  if (auto ok = validate_effect_level(request.target_transparency); !ok) return std::unexpected(ok.error());
  if (!is_known_handle(runtime, neighbours, request.object))
    return std::unexpected(std::string(kInvalidObjectHandleMessage));
  if (request.sample_rate == 0) return std::unexpected(frame_rate_refusal(request.sample_rate));

  GraphState& graph = runtime.graph;
  const ObjectHandle object = request.object;
  const IntPoint start = motion_start_position(graph, object);
  const std::int32_t start_transparency = clamp_transparency(motion_start_transparency(graph, object));
  const std::uint64_t duration = request.duration > 0 ? static_cast<std::uint64_t>(request.duration) : 0;
  const std::uint64_t rate = as_u32(request.sample_rate);
  // 500 ms at 60 steps per second gives 500 * 60 / 1000 = 30 steps; 10 ms gives 0, which is raised
  // to 1. Duration and rate each fit in 32 bits, so the product cannot wrap in 64.
  const std::uint64_t steps = std::clamp<std::uint64_t>(duration * rate / 1000, 1, 0xFFFFFFFF);

  const std::int64_t x0 = start.x, xm = request.middle_x, x1 = request.target_x;
  // The middle must lie strictly between start and target: from 0 to 100, 40 is accepted while 0,
  // 100 and 120 are refused. This keeps h1 and h2 above zero, which the slope divisions below
  // depend on. A negative sample rate is refused by the same test.
  const bool consistent = request.sample_rate > 0 && x0 != x1 && (x0 < x1 ? x0 < xm && xm < x1 : x1 < xm && xm < x0);
  if (!consistent)
    return std::unexpected(fmt::format("指定された経由Ｘ座標 [ {} ] / 目標Ｘ座標 [ {} ] ではＸ方向のベクトルの一貫性がとれません",
                                       request.middle_x, request.target_x));

  CurvePath path;
  path.start_x = start.x;
  path.start_y = start.y;
  // The path is measured as a distance from the start, with lengths that are positive either way;
  // the direction alone tells a move to the left from one to the right.
  path.direction = x1 < x0 ? -1 : 1;
  const double h1 = static_cast<double>(std::llabs(xm - x0));
  const double span = static_cast<double>(std::llabs(x1 - x0));
  const double h2 = span - h1;
  // Y is taken relative to the start, and the conversion to double comes before the subtraction so
  // that distant coordinates cannot overflow an i32.
  const double ym = static_cast<double>(request.middle_y) - start.y;
  const double y1 = static_cast<double>(request.target_y) - start.y;
  path.first_length = h1;
  path.span = span;
  path.middle_offset = ym;
  path.first_slope = ym / h1;
  path.second_slope = (y1 - ym) / h2;
  // This is half the second derivative at the middle point of a natural cubic spline through the
  // three points. For (0,0), (40,40), (100,40) the lengths are 40 and 60 and the slopes 1 and 0,
  // giving 3 * (0 - 1) / 200 = -0.015. Three points on a line give 0.
  path.curvature = 3.0 * (path.second_slope - path.first_slope) / (2.0 * (h1 + h2));

  // A product of 2000 or more means at least two steps, each 1000 / rate milliseconds long: 16 at
  // 60 steps per second. Below that there is a single step, which lasts the whole duration.
  const std::uint64_t step_time = duration * rate >= 2000 ? 1000 / rate : duration;
  const std::uint64_t id = next_motion_id(graph.motion_tables);
  CurveMotion motion;
  motion.path = path;
  motion.motion_id = id;
  motion.step_time = step_time;
  motion.object = object;
  motion.curve = request.curve;
  motion.start_transparency = start_transparency;
  motion.target_transparency = clamp_transparency(request.target_transparency);
  motion.steps = static_cast<std::uint32_t>(steps);
  motion.catch_up_cap = std::max(request.catch_up_cap, 0);
  motion.input_descriptor = request.input_descriptor;
  motion.input_enabled = request.input_enabled ? 1 : 0;
  graph.motion_tables.curve_motions.push_back(motion);
  set_subtree_draw_enabled(runtime, object, 1);
  register_object_motion(runtime, *neighbours.input, id, request.input_enabled, request.input_descriptor);

  if (runtime.graph_calls.debug_ring_enabled)
    push_debug_log_line(runtime.graph_calls,
                        fmt::format("{}\t object=#{} start=({},{}) middle=({},{}) target=({},{}) curve={} "
                                    "transparency={}->{} duration_ms={} sample_rate={} catchup_cap={} input={}:{}",
                                    kCurveCallName, object, start.x, start.y, request.middle_x, request.middle_y,
                                    request.target_x, request.target_y, request.curve, start_transparency,
                                    request.target_transparency, duration, request.sample_rate, request.catch_up_cap,
                                    yes_no(request.input_enabled), request.input_descriptor));
  return id;
}

MotionStart start_shake_object_control(RuntimeState& runtime, GraphNeighbours& neighbours,
                                       const ShakeRequest& request) {
  // This test comes first and answers success with id 0, so a call for an unknown object reports
  // no error even when its other arguments are bad.
  if (!is_known_handle(runtime, neighbours, request.object)) return 0;
  // The unsigned comparison accepts modes 0 to 5 and refuses negative ones too, since -1 becomes
  // 4294967295.
  if (as_u32(request.mode) > 5) return std::unexpected(fmt::format("無効な振動パターン [ {} ] が指定されました", request.mode));
  if (request.frequency == 0) return std::unexpected(fmt::format("無効な周波数 [ {} ] が指定されました", request.frequency));
  if (request.cycles == 0) return std::unexpected(fmt::format("無効な繰り返し回数 [ {} ] が指定されました", request.cycles));
  if (request.sample_rate == 0) return std::unexpected(frame_rate_refusal(request.sample_rate));
  if (as_u32(request.sample_rate) < as_u32(request.frequency))
    return std::unexpected(frame_rate_refusal(request.sample_rate) + "\n\nフレームレートは周波数と等しいか高くなければなりません");

  GraphState& graph = runtime.graph;
  const IntPoint rest = motion_start_position(graph, request.object);
  const auto rejected = [] { return std::unexpected(fmt::format("{} rejected mode/frequency/cycle/sample-rate arguments", kShakeCallName)); };
  // Zeros were refused above with messages of their own; this catches negative values and rates
  // above 1000, for which the whole-millisecond step below would be 0.
  if (request.frequency <= 0 || request.cycles <= 0 || request.sample_rate < 1 || request.sample_rate > 1000)
    return rejected();
  const std::int64_t step_time = 1000 / request.sample_rate;
  const std::int64_t cycle_time = std::min<std::int64_t>(std::int64_t{request.frequency} * step_time,
                                                         std::numeric_limits<std::int32_t>::max());
  // Samples in one cycle, roughly sample_rate / frequency. At 60 samples and 10 cycles per second
  // the step is 16 ms, cycle_time is 10 * 16 = 160, and 1000 / 160 gives 6.
  const std::int64_t per_cycle = cycle_time > 0 ? 1000 / cycle_time : 0;
  if (per_cycle < 1) return rejected();

  ShakeMotion motion;
  // The amplitude is held in 16.16 pixels; widening it before the multiplication lets any i32
  // amplitude fit.
  motion.envelope.first = std::int64_t{request.amplitude} * 65536;
  motion.envelope.decay_percent = request.decay_percent;
  motion.envelope.cycles = static_cast<std::uint32_t>(request.cycles);
  motion.envelope.value = motion.envelope.first;
  motion.wave = shake_wave(request.mode, static_cast<std::uint32_t>(per_cycle));
  motion.step_time = static_cast<std::uint64_t>(step_time);
  motion.object = request.object;
  motion.mode = request.mode;
  motion.rest_x = rest.x;
  motion.rest_y = rest.y;
  // 5 cycles of 6 samples make 30. The product is formed in 64 bits and capped, so a huge cycle
  // count saturates instead of wrapping to a short shake.
  motion.total_samples = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(std::uint64_t(request.cycles) * std::uint64_t(per_cycle), 0xFFFFFFFF));
  motion.input_descriptor = request.input_descriptor;
  motion.input_enabled = request.input_enabled ? 1 : 0;
  const std::uint64_t id = next_motion_id(graph.motion_tables);
  motion.motion_id = id;
  // The record is moved from here, so the code below uses the local id and the request, not the
  // motion.
  graph.motion_tables.shake_motions.push_back(std::move(motion));
  register_object_motion(runtime, *neighbours.input, id, request.input_enabled, request.input_descriptor);

  if (runtime.graph_calls.debug_ring_enabled)
    push_debug_log_line(runtime.graph_calls,
                        fmt::format("{}\t object=#{} mode={} amplitude={} frequency_hz={} cycles={} decay_percent={} "
                                    "sample_rate_hz={} input={}:{}",
                                    kShakeCallName, request.object, request.mode, request.amplitude,
                                    request.frequency, request.cycles, request.decay_percent, request.sample_rate,
                                    yes_no(request.input_enabled), request.input_descriptor));
  return id;
}

void register_object_motion(RuntimeState& runtime, InputService& input, std::uint64_t motion, bool input_enabled,
                            std::int32_t input_descriptor) {
  GraphState& graph = runtime.graph;
  // The start time is stored for every motion, including those that input cannot interrupt; only
  // the steps after the next test depend on input.
  graph.motion_start_times.insert_or_assign(motion, runtime.frame.graph_clock);
  if (!input_enabled) return;
  const std::uint32_t key = pack_input_scope(input_descriptor);
  acquire_input_scopes(runtime.input, key);
  InputInterruptRecord record;
  // Both baselines are taken at registration, so that input from before the start can be told
  // apart from input that comes later.
  record.primary_baseline = input.input_class_triggered(runtime, 1);
  record.message_baseline = input.input_class_triggered(runtime, input.message_input_classes(runtime) | kMessageClassExtra);
  record.input_descriptor = input_descriptor;
  graph.motion_interrupts.insert_or_assign(motion, record);
}

// Touches only the alpha animation list: tweens, curve moves and shakes of the same object stay.
// An object without alpha animations is left as it is.
void remove_alpha_animations(GraphState& graph, ObjectHandle object) {
  std::erase_if(graph.motion_tables.alpha_animations, [object](const AlphaAnimation& a) { return a.object == object; });
}

}  // namespace quillmere::app
