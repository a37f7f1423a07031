/*
 * Runs the timed animations of display objects: tweens, curve moves, splines and shakes, kept in
 * one list per kind and found by control id. A poll first looks for input that interrupts the
 * control, then measures the time since the previous poll and steps the controls holding the id.
 * The steps change the control records and collect actions, which are applied to the object graph
 * after all lists have been stepped. A control that finishes or is cancelled leaves its list and
 * stores a result under its id, to be taken once.
 */
#include "quillmere-app/raster/src/animation/motion_controls.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "quillmere-app/raster/src/animation/easing.hpp"
#include "quillmere-app/system/src/native_input.hpp"

namespace quillmere::app {
namespace {

constexpr std::uint64_t kControlU64Max = std::numeric_limits<std::uint64_t>::max();
// The answer when no result is stored for an id. 1000 is also what control_rate gives when the
// sample count equals the divisor, and 0 is the status of a control that ran to its end.
constexpr ControlResult kUnstoredControlResult{1000, 0};
// The interrupt classes always include the two the engine family reserves for skipping.
constexpr std::uint32_t kControlInterruptExtraClasses = 0x180;

// Comparing against the room left above `a` avoids computing a sum that wraps. A wrapped sum would
// throw the control's time back to near 0.
std::uint64_t add_control_time(std::uint64_t a, std::uint64_t b) { return b > kControlU64Max - a ? kControlU64Max : a + b; }

// Takes 128 bits so that callers can pass their full intermediate result and have it clamped here,
// after the arithmetic.
std::int32_t saturate_control_i32(__int128 v) {
  if (v < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  if (v > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(v);
}

// 256 is a valid value, so the range has 257 steps and does not fit a byte.
std::int32_t clamp_control_alpha(std::int32_t alpha) { return std::clamp(alpha, 0, 256); }

// start + ((target - start) * eased >> 16), an arithmetic shift in 64 bits, saturated.
std::int32_t eased_control_value(std::int32_t start, std::int32_t target, std::int32_t eased) {
  // The difference of two 32-bit values can need 33 bits, hence the widening before the
  // subtraction. The shift rounds downward: from 0 to -3 at 32768 (half) gives -98304 >> 16 = -2,
  // where proportional_control_value gives -1 for the same half.
  const std::int64_t delta = std::int64_t{target} - start;
  return saturate_control_i32(std::int64_t{start} + ((delta * eased) >> 16));
}

// start + (target - start) * part / whole, dividing toward zero, saturated (whole > 0).
std::int32_t proportional_control_value(std::int32_t start, std::int32_t target, std::uint64_t part,
                                        std::uint64_t whole) {
  // The difference takes up to 33 bits and `part` 64, so the product would overflow 64 bits but
  // fits 128. Multiplying before dividing keeps the fraction: from 0 to 10 at 1 of 4 gives 10 / 4
  // = 2, not 0.
  const __int128 delta = static_cast<__int128>(target) - start;
  return saturate_control_i32(start + delta * static_cast<__int128>(part) / static_cast<__int128>(whole));
}

// Animation progress (1/2^24) of `part` of `whole` (whole > 0), capped at the end.
std::int32_t control_progress(std::uint64_t part, std::uint64_t whole) {
  // The shift by 24 needs up to 88 bits. For 250 of 1000 the result is 4194304, a quarter of
  // kProgressEnd.
  const unsigned __int128 p = (static_cast<unsigned __int128>(part) << 24) / whole;
  return p >= static_cast<unsigned __int128>(kProgressEnd) ? kProgressEnd : static_cast<std::int32_t>(p);
}

// A negative curve number turns into a large unsigned one, which ease_progress treats as linear,
// like 0 and all values above 15.
std::int32_t eased(std::int32_t curve, std::int32_t progress) {
  return ease_progress(static_cast<EaseKind>(curve), progress);
}

// samples x 1000 / divisor, saturated to the i32 range; 0 without a divisor.
std::int32_t control_rate(std::uint32_t samples, std::uint64_t divisor) {
  // 60 samples over a duration of 2000 give 30. A 32-bit count times 1000 fits easily in 64 bits,
  // so only the result needs a limit.
  if (divisor == 0) return 0;
  const std::uint64_t rate = std::uint64_t{samples} * 1000 / divisor;
  return rate > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<std::int32_t>(rate);
}

// The divisor decides what the rate means. Tweens and splines divide by their duration, giving
// samples per 1000 units of time. Curve moves and shakes divide by their step count, so a move of
// 20 steps shown in 10 samples gives 500, and 1000 means that no step was skipped.
std::uint64_t rate_divisor(const TweenMotion& c) { return c.duration; }
std::uint64_t rate_divisor(const SplineControl& c) { return c.duration; }
std::uint64_t rate_divisor(const CurveMotion& c) { return c.steps; }
std::uint64_t rate_divisor(const ShakeMotion& c) { return c.total_samples; }

// Where a timed control (tween or spline) stands in one poll: the time it shows, that time capped at
// the duration, and the progress of the capped time.
struct TimedSample {
  // `shown` may lie past the duration, which is how the callers recognise the end, while `capped`
  // never does and is used for interpolation.
  std::uint64_t shown = 0;
  std::uint64_t capped = 0;
  std::uint64_t duration = 1;
  std::int32_t progress = 0;
};

// The clock step of the timed controls: elapsed time, the catch-up limit and the sample count. None when
// the control stays as it is.
template <typename Control>
std::optional<TimedSample> timed_control_sample(Control& c, std::uint64_t dt) {
  c.elapsed = add_control_time(c.elapsed, dt);
  // The first poll of an id always arrives with dt 0, so an uninterrupted control stands still in
  // it and no sample is counted. An interrupted one goes on, since it has to finish even when no
  // time has passed.
  if (dt == 0 && c.interrupted == 0) return std::nullopt;
  TimedSample sample;
  // A duration of 0 becomes 1, because control_progress and the proportional values divide by it.
  sample.duration = std::max<std::uint64_t>(c.duration, 1);
  sample.shown = c.elapsed;
  if (c.interrupted != 0) {
    // Showing the full duration puts the control at its end in this poll, whatever time has really
    // elapsed.
    sample.shown = sample.duration;
  } else if (c.update_numerator != 0) {
    // A step that computed to 0 (numerator x 1000 below the denominator, or a negative ratio) would hold
    // the control's time at 0 for ever; it moves 1 ms a poll instead, so the control still finishes.
    const std::uint64_t step = c.sample_interval == 0 ? 1 : c.sample_interval;
    // One poll shows at most the time due next, so after a long pause the animation continues from
    // where it was instead of jumping. With a step of 50, next_sample 50 and elapsed 200, this
    // poll shows 50 and the next one at most 100. When elapsed is only 30, it shows 30 and the
    // next limit is 80.
    sample.shown = std::min(c.next_sample, c.elapsed);
    c.next_sample = add_control_time(sample.shown, step);
  }
  // Counts the samples shown, not the polls made; the rate in the control's result is computed
  // from it.
  ++c.update_count;
  sample.capped = std::min(sample.duration, sample.shown);
  sample.progress = control_progress(sample.capped, sample.duration);
  return sample;
}

// The step of the stepped controls (curve moves and shakes): how far `current` moves in this poll.
// Answers none when nothing moves, else whether the sample is the final one.
std::optional<bool> stepped_control_advance(std::uint8_t interrupted, std::uint32_t& current, std::uint32_t total,
                                            std::uint64_t& accumulated, std::uint64_t dt, std::uint64_t interval,
                                            std::uint32_t most_per_poll) {
  if (interrupted != 0) {
    // An interrupt goes straight to the last step, ignoring both the accumulated time and the
    // limit per poll.
    current = total;
    return true;
  }
  if (current >= total) return std::nullopt;
  accumulated = add_control_time(accumulated, dt);
  std::uint64_t n = total - current;
  // With an interval of 0 time plays no part: all remaining steps are due at once, even in a first
  // poll with dt 0, unless most_per_poll limits them.
  if (interval != 0) n = std::min(n, accumulated / interval);
  if (n == 0) return std::nullopt;  // the accumulated time waits for the next poll
  // With 70 accumulated and an interval of 20, 3 steps are due and 10 stays for the next poll. If
  // the limit is 2, the control moves 2 steps and drops all the accumulated time, so it falls
  // behind instead of catching up later.
  if (most_per_poll != 0 && most_per_poll < n) {
    n = most_per_poll;
    accumulated = 0;
  } else {
    accumulated = interval != 0 ? accumulated % interval : 0;
  }
  current = static_cast<std::uint32_t>(std::min<std::uint64_t>(total, current + n));
  // The sample that reaches the last step is the final one.
  return current == total;
}

// Running also covers a poll in which nothing moved. Finished makes advance_controls store the
// result and remove the control.
enum class StepEnd : std::uint8_t { Running, Finished };

// Position and alpha follow their own curves, while the fixed parameter moves linearly with the
// capped time. An action is emitted only when a value differs from the last one recorded, so a
// poll that changes nothing does not touch the graph.
StepEnd step_control(TweenMotion& c, std::uint64_t dt, std::vector<ControlAction>& actions) {
  const std::optional<TimedSample> sample = timed_control_sample(c, dt);
  if (!sample) return StepEnd::Running;
  const auto [shown, m, duration, progress] = *sample;
  const std::int32_t ep = eased(c.position_curve, progress);
  const std::int32_t ea = eased(c.alpha_curve, progress);
  const std::array<std::int32_t, 4> now{
      eased_control_value(c.start_x, c.target_x, ep), eased_control_value(c.start_y, c.target_y, ep),
      clamp_control_alpha(eased_control_value(c.start_transparency, c.target_transparency, ea)),
      shown >= duration ? c.target_fixed : proportional_control_value(c.start_fixed, c.target_fixed, m, duration)};
  std::array<std::int32_t, 4> last{c.current_x, c.current_y, c.current_transparency, c.current_fixed};
  if (now != last) {
    last = now;
    c.current_x = now[0], c.current_y = now[1], c.current_transparency = now[2], c.current_fixed = now[3];
    actions.push_back({ControlAction::kTween, {c.object, now[0], now[1], now[2], now[3], 0}});
  }
  if (m < duration) return StepEnd::Running;
  const std::array<std::int32_t, 4> targets{c.target_x, c.target_y, c.target_transparency, c.target_fixed};
  // At full progress the eased values equal the targets, except for an alpha target outside
  // 0..256, which the clamp has changed. A target of 300 is shown as 256 first, and this second
  // action then passes on 300.
  if (last != targets) actions.push_back({ControlAction::kTween, {c.object, targets[0], targets[1], targets[2], targets[3], 0}});
  return StepEnd::Finished;
}

StepEnd step_control(CurveMotion& c, std::uint64_t dt, std::vector<ControlAction>& actions) {
  // At least one step, because the total divides both the progress and the alpha below.
  const std::uint32_t total = std::max<std::uint32_t>(c.steps, 1);
  const std::optional<bool> final = stepped_control_advance(c.interrupted, c.step_index, total, c.elapsed, dt,
                                                            c.step_time, static_cast<std::uint32_t>(c.catch_up_cap));
  if (!final) return StepEnd::Running;
  ++c.update_count;
  // Position and alpha start out as the end of the move, so the final sample lands exactly on it
  // without going through the curve.
  CurvePoint position = curve_point(c.path, total, total);
  std::int32_t alpha = c.target_transparency;
  if (!*final) {
    const std::uint64_t e = static_cast<std::uint64_t>(std::max(eased(c.curve, control_progress(c.step_index, total)), 0));
    // The path has total + 1 points, numbered 0 to total, and the eased fraction is spread over
    // all of them. With 10 steps, half way gives 32768 * 11 >> 16 = point 5, and the full 65536
    // would give 11, which the limit brings back to 10.
    const std::uint64_t points = total == 0xFFFFFFFFu ? total : std::uint64_t{total} + 1;
    position = curve_point(c.path, total, static_cast<std::uint32_t>(std::min<std::uint64_t>(total, (e * points) >> 16)));
    // Alpha follows the step number linearly; the curve shapes the position alone.
    alpha = clamp_control_alpha(proportional_control_value(c.start_transparency, c.target_transparency, c.step_index, total));
  }
  if (position.x != c.current_x || position.y != c.current_y || alpha != c.current_transparency) {
    c.current_x = position.x, c.current_y = position.y, c.current_transparency = alpha;
    actions.push_back({ControlAction::kPath, {c.object, position.x, position.y, alpha, 0, 0}});
  }
  return *final ? StepEnd::Finished : StepEnd::Running;
}

StepEnd step_control(SplineControl& c, std::uint64_t dt, std::vector<ControlAction>& actions) {
  const std::optional<TimedSample> sample = timed_control_sample(c, dt);
  if (!sample) return StepEnd::Running;
  const auto [shown, m, duration, progress] = *sample;
  // The end values stand unless the time shown is still short of the duration. The last sample
  // thus avoids any rounding in the splines.
  std::array<std::int32_t, 5> now{c.end_x, c.end_y, c.end_z, c.target_transparency, c.target_fixed};
  if (shown < duration) {
    const double p = eased(c.position_curve, progress) * (1.0 / 65536.0);
    // 65536 is the neutral scale and also replaces 0, which could not be divided by. A smaller
    // scale makes alpha run ahead of the movement: with 32768 a progress of half becomes full, so
    // the fade is complete half way through and the limit holds it there.
    const std::uint64_t scale = c.alpha_time_scale == 0 ? 65536 : c.alpha_time_scale;
    const std::uint64_t alpha_progress =
        std::min<std::uint64_t>(static_cast<std::uint64_t>(progress) * 65536 / scale, kProgressEnd);
    const std::int32_t ea = eased(c.alpha_curve, static_cast<std::int32_t>(alpha_progress));
    now = {sample_spline(c.x_spline, p), sample_spline(c.y_spline, p), sample_spline(c.z_spline, p),
           clamp_control_alpha(eased_control_value(c.start_transparency, c.target_transparency, ea)),
           proportional_control_value(c.start_fixed, c.target_fixed, m, duration)};
  }
  const std::array<std::int32_t, 5> last{c.current_x, c.current_y, c.current_z, c.current_transparency, c.current_fixed};
  if (now != last) {
    c.current_x = now[0], c.current_y = now[1], c.current_z = now[2], c.current_transparency = now[3];
    c.current_fixed = now[4];
    actions.push_back({ControlAction::kSpline, {c.object, now[0], now[1], now[2], now[3], now[4]}});
  }
  return shown >= duration ? StepEnd::Finished : StepEnd::Running;
}

StepEnd step_control(ShakeMotion& c, std::uint64_t dt, std::vector<ControlAction>& actions) {
  const std::optional<bool> final =
      stepped_control_advance(c.interrupted, c.sample_index, c.total_samples, c.elapsed, dt, c.step_time, 0);
  if (!final) return StepEnd::Running;
  ++c.update_count;
  // The rest position is the default, so the final or interrupted sample brings the object back to
  // where it stood.
  IntPoint position{c.rest_x, c.rest_y};
  // An empty wave would make the period 0, by which the lines below divide.
  if (!*final && !c.wave.empty() && c.envelope.cycles != 0) {
    const std::uint32_t period = static_cast<std::uint32_t>(c.wave.size());
    // The envelope changes once per whole pass through the wave, and the remainder picks the entry
    // within the pass. With 8 entries, sample 19 is entry 3 of pass 2.
    const std::int64_t amplitude = shake_amplitude(c.envelope, c.sample_index / period);
    // A wave entry of 65536 stands for the full amplitude, so amplitude 10 and entry 32768 give an
    // offset of 5.
    const std::int32_t offset = saturate_control_i32((amplitude * c.wave[c.sample_index % period]) >> 16);
    // The mode chooses the axis: 0, 1 and 4 shake vertically, 2, 3 and 5 horizontally. Any other
    // value leaves the object at rest while the samples still run out.
    switch (c.mode) {
      case 0: case 1: case 4:
        position.y = saturate_control_i32(std::int64_t{c.rest_y} + offset);
        break;
      case 2: case 3: case 5:
        position.x = saturate_control_i32(std::int64_t{c.rest_x} + offset);
        break;
      default:
        break;
    }
  }
  if (position.x != c.current_x || position.y != c.current_y) {
    c.current_x = position.x, c.current_y = position.y;
    actions.push_back({ControlAction::kShake, {c.object, position.x, position.y, 0, 0, 0}});
  }
  return *final ? StepEnd::Finished : StepEnd::Running;
}

template <typename List>
bool list_holds_control(const List& list, std::uint64_t id) {
  return std::any_of(list.begin(), list.end(), [id](const auto& c) { return c.motion_id == id; });
}

bool any_control_holds(const MotionTables& tables, std::uint64_t id) {
  bool held = false;
  // The visitor goes through the lists without a way to stop early, so `held ||` skips the search
  // once a match is found.
  for_each_control_list(tables, [&](const auto& list) { held = held || list_holds_control(list, id); });
  return held;
}

// Removes element `i` by moving the last element into its place.
template <typename List>
void swap_remove_control(List& list, std::size_t i) {
  // The test avoids moving the last element onto itself. Removal does not keep the order of the
  // list.
  if (i + 1 != list.size()) list[i] = std::move(list.back());
  list.pop_back();
}

// Advances every control of `list` holding `id`; a finished one leaves its result and goes.
template <typename List>
void advance_controls(MotionTables& tables, List& list, std::uint64_t id, std::uint64_t dt,
                      std::vector<ControlAction>& actions) {
  for (std::size_t i = 0; i < list.size();) {
    auto& c = list[i];
    // The id is compared first, so controls with another id are not stepped by this poll.
    if (c.motion_id != id || step_control(c, dt, actions) == StepEnd::Running) {
      ++i;
      continue;
    }
    actions.push_back({ControlAction::kFinished, {c.object, 0, 0, 0, 0, 0}});
    // `c` refers into the list, so everything needed from it is read before the removal below. The
    // status is 1 after an interruption and 0 after a normal end. If several controls share the
    // id, the one finishing last overwrites the result.
    tables.control_results[id] = ControlResult{control_rate(c.update_count, rate_divisor(c)), c.interrupted != 0 ? 1 : 0};
    swap_remove_control(list, i);  // the element moved into place i is examined next
  }
}

// Sets the interrupted flag of the first control holding `id` (tweens, then curve moves, splines, shakes).
void interrupt_first_control(MotionTables& tables, std::uint64_t id) {
  bool done = false;
  for_each_control_list(tables, [&](auto& list) {
    for (auto& c : list) {
      // `done` is shared by all the lists, so at most one control is flagged even when several
      // hold the id.
      if (done || c.motion_id != id) continue;
      c.interrupted = 1;
      done = true;
    }
  });
}

// Input interruption of an input-enabled control: a click on one of its scope's live items, a press of an
// interrupt class while its scope holds the input, or the configured input gate.
void check_control_input(ControlPollContext& context, std::uint64_t id, std::int32_t scope) {
  RuntimeState& runtime = context.runtime;
  InputService& input = context.input;
  const std::uint32_t key = pack_input_scope(scope);
  // The trigger values are compared with those saved in the previous poll, and only a greater one
  // counts as a new press. With 5 saved, a 6 now is a press, and a 6 again in the next poll is
  // not.
  const std::uint64_t t1 = input.input_class_triggered(runtime, 1);
  const std::uint64_t tm =
      input.input_class_triggered(runtime, input.message_input_classes(runtime) | kControlInterruptExtraClasses);
  const NativeInputState& native = runtime.system.input;
  const std::uint8_t items =
      input.collect_live_input_items(runtime, key, pointer_or_off_screen(runtime.input)) ? 1 : 0;
  const bool gate = native.enabled != 0 && !keyboard_scope_covered(runtime.input, key);
  auto& snapshots = runtime.graph.motion_interrupts;
  const auto previous = snapshots.find(id);
  const bool known = previous != snapshots.end();
  // A click counts when the scope had live items both in the previous poll and in this one.
  // Without an earlier snapshot there is no baseline, so a press made before the first poll cannot
  // end the control.
  const bool hit = known && (previous->second.live_items & items) != 0 && t1 > previous->second.primary_baseline;
  const bool open = host_query_configured_input_gate(runtime, input);
  bool interrupted = open || hit;
  bool held = gate;
  // The wider set of classes needs the gate to be open in both polls, so a press made while it was
  // closed does not interrupt once it opens.
  if (known && previous->second.gate != 0 && gate) {
    interrupted = interrupted || tm > previous->second.message_baseline;
    held = true;
  }
  // The snapshot is replaced before the early return, so each poll compares with the one directly
  // before it and a press is not counted twice.
  snapshots.insert_or_assign(id, InputInterruptRecord{t1, tm, scope, items, static_cast<std::uint8_t>(held ? 1 : 0)});
  if (!interrupted) return;
  (void)input.scope_event_bits(runtime, key, key, true);
  interrupt_first_control(runtime.graph.motion_tables, id);
}

// The optional-value form of the finished line: "Some(v)" or "None".
std::string control_debug_value(const std::optional<std::string>& value) {
  return value ? fmt::format("Some({})", *value) : std::string("None");
}

void push_finished_control_line(RuntimeState& runtime, ObjectHandle object) {
  if (!runtime.graph_calls.debug_ring_enabled) return;
  std::optional<std::string> position;
  std::optional<std::string> alpha;
  // Read when the finished action is applied, after the moves queued ahead of it, so the line
  // shows where the object ended up.
  if (const auto it = runtime.graph.display_objects.find(object); it != runtime.graph.display_objects.end()) {
    position = fmt::format("({}, {})", it->second.position.x, it->second.position.y);
    alpha = fmt::format("{}", it->second.transparency);
  }
  push_debug_log_line(runtime.graph_calls,
                      fmt::format("native object control finished object={} position={} alpha={}", object,
                                  control_debug_value(position), control_debug_value(alpha)));
}

}  // namespace

// Turns a request into a stored spline control and returns its id. The id is drawn before the
// request is checked, so a request with no points or a negative duration still gets one, but no
// control is stored and a poll of that id answers false.
std::uint64_t build_motion_record(MotionTables& tables, const SplineControlRequest& request) {
  const std::uint64_t id = next_motion_id(tables);
  const std::int32_t duration = request.duration == 0 ? 1 : request.duration;
  if (request.points.empty() || duration < 0) return id;
  std::array<std::vector<std::int32_t>, 3> keys;
  for (std::size_t axis = 0; axis < 3; ++axis) {
    keys[axis].reserve(request.points.size() + 1);
    // The start position becomes the first key of each axis, so one point gives two keys, too few
    // for a curve, and the object moves in a straight line.
    keys[axis].push_back(request.start[axis]);
    for (const SplinePoint& point : request.points) keys[axis].push_back(point[axis]);
  }
  SplineControl c;
  c.x_spline = natural_spline_coefficients(std::move(keys[0]));
  c.y_spline = natural_spline_coefficients(std::move(keys[1]));
  c.z_spline = natural_spline_coefficients(std::move(keys[2]));
  c.motion_id = id;
  c.duration = static_cast<std::uint64_t>(duration);
  c.sample_interval = motion_sample_interval(request.numerator, request.denominator);
  // The first sample is due one interval after the start; timed_control_sample moves the limit on
  // from there.
  c.next_sample = c.sample_interval;
  c.object = request.object;
  const SplinePoint& end = request.points.back();
  c.end_x = end[0], c.end_y = end[1], c.end_z = end[2];
  c.position_curve = request.position_curve;
  c.start_transparency = clamp_control_alpha(request.start_alpha);
  c.target_transparency = clamp_control_alpha(request.target_alpha);
  c.alpha_curve = request.alpha_curve;
  c.start_fixed = request.start_parameter;
  // A negative request keeps the start value. Others are whole numbers moved up by 16 bits, so 2
  // becomes 131072, and anything above 0x7FFF would overflow the shift and becomes the largest
  // value instead.
  c.target_fixed = request.target_parameter_request < 0        ? request.start_parameter
                   : request.target_parameter_request > 0x7FFF ? std::numeric_limits<std::int32_t>::max()
                                                                : request.target_parameter_request << 16;
  c.update_numerator = request.numerator;
  c.alpha_time_scale = request.alpha_time_scale == 0 ? 65536u : request.alpha_time_scale;
  c.input_descriptor = request.input_scope;
  c.input_enabled = request.input_enabled ? 1 : 0;
  tables.spline_controls.push_back(std::move(c));
  return id;
}

bool poll_native_object_control(ControlPollContext& context, std::uint16_t call, std::uint8_t group,
                                ObjectHandle object, std::uint64_t control) {
  RuntimeState& runtime = context.runtime;
  // Calls that do not start a control are answered from the state of the object or the screen, and
  // the control id is not used.
  if (!is_control_start_call(call, group)) return native_control_busy(runtime, call, group, object);
  MotionTables& tables = runtime.graph.motion_tables;
  // A control that has already finished or been cancelled is no longer in any list, so the caller
  // is told at once that it is not running.
  if (!any_control_holds(tables, control)) return false;
  // The first input-enabled control holding the id, as `collect_active_motions` lists them, without
  // building the list.
  std::optional<std::int32_t> scope;
  for_each_control_list(tables, [&](const auto& list) {
    for (const auto& c : list)
      if (!scope && c.motion_id == control && c.input_enabled != 0) scope = c.input_descriptor;
  });
  // The input check comes before the step so that an interruption takes effect in this same poll.
  if (scope) check_control_input(context, control, *scope);
  const std::uint64_t now = runtime.frame.graph_clock;
  std::uint64_t dt = 0;
  // The table holds the time of the latest poll of each id, not of the start: it is overwritten
  // every time. A first poll finds no entry and gets dt 0, and a clock that has gone back also
  // counts as 0.
  auto& poll_times = runtime.graph.motion_start_times;
  if (const auto it = poll_times.find(control); it != poll_times.end()) {
    dt = now > it->second ? now - it->second : 0;
    it->second = now;
  } else {
    poll_times.emplace(control, now);
  }
  std::vector<ControlAction> actions;
  // The actions are collected while the lists are being changed and applied afterwards, so no
  // graph call runs in the middle of a list walk.
  for_each_control_list(tables, [&](auto& list) { advance_controls(tables, list, control, dt, actions); });
  apply_control_actions(runtime, context.graph, actions);
  // Asked again after the step, so the poll in which the last control of the id finishes already
  // answers false.
  return any_control_holds(runtime.graph.motion_tables, control);
}

void cancel_native_graph_control(ControlPollContext& context, std::uint16_t call, std::uint8_t group,
                                 ObjectHandle object, std::uint64_t control) {
  if (!is_control_start_call(call, group)) return;
  RuntimeState& runtime = context.runtime;
  MotionTables& tables = runtime.graph.motion_tables;
  bool found = false;
  for_each_control_list(tables, [&](auto& list) {
    for (std::size_t i = 0; !found && i < list.size(); ++i) {
      if (list[i].motion_id != control) continue;
      // Stored before the removal, while the element is still in place. A status of -1 marks a
      // cancelled control. No action is queued, so the object stays where the last poll left it.
      tables.control_results[control] = ControlResult{control_rate(list[i].update_count, rate_divisor(list[i])), -1};
      swap_remove_control(list, i);
      found = true;
    }
  });
  if (!found) return;
  // Reached only when a control was really removed, so cancelling an unknown id changes nothing.
  unregister_object_motion(runtime, control);
  if (runtime.graph_calls.debug_ring_enabled)
    push_debug_log_line(runtime.graph_calls,
                        fmt::format("native graph control base-cancelled opcode=0x{:02X}:0x{:02X} object=#{} control_id={}",
                                    group, call, object, control));
}

bool native_control_busy(RuntimeState& runtime, std::uint16_t call, std::uint8_t group, ObjectHandle object) {
  // These calls ask about one object, and a control of any kind moving it counts as busy. The ones
  // after them ask about all pending graph work or about the screen shake alone, and neither looks
  // at the object.
  if (group == 0x90 && ((call >= 0x20 && call <= 0x23) || call == 0x28)) {
    bool busy = false;
    for_each_control_list(runtime.graph.motion_tables, [&](const auto& list) {
      busy = busy || std::any_of(list.begin(), list.end(), [object](const auto& c) { return c.object == object; });
    });
    return busy;
  }
  if (group == 0x90 && (call == 0x24 || call == 0x29 || call == 0x2C)) return graph_work_pending(runtime.graph.motion_tables, runtime.graph.screen_shake);
  if (group == 0xB0 && call == 0x08) return runtime.graph.screen_shake.active != 0;
  return false;
}

ControlResult take_native_control_result(RuntimeState& runtime, std::uint16_t call, std::uint8_t group,
                                         std::uint64_t control) {
  if (!is_control_start_call(call, group)) return kUnstoredControlResult;
  auto& results = runtime.graph.motion_tables.control_results;
  ControlResult result = kUnstoredControlResult;
  if (const auto it = results.find(control); it != results.end()) {
    result = it->second;
    // Taking a result removes it, so a second request for the same id gets the fallback value.
    results.erase(it);
  }
  // Done even when no result was stored.
  unregister_object_motion(runtime, control);
  return result;
}

std::optional<IntPoint> object_position_if_known(ObjectControlGraph& graph, ObjectHandle object) {
  // An empty answer keeps an unknown object apart from one that stands at (0, 0).
  if (!graph.is_known_handle(object)) return std::nullopt;
  return graph.object_effective_position(object);
}

void apply_control_actions(RuntimeState& runtime, ObjectControlGraph& graph, std::span<const ControlAction> actions) {
  // The order of the list matters: a control's moves come before its finished entry.
  for (const ControlAction& action : actions) {
    const auto& v = action.values;
    // The first value is the object in every kind. For a spline the next ones are x, y, z, alpha
    // and the fixed parameter. A tween has no z, so its alpha and fixed parameter sit one place
    // earlier.
    const ObjectHandle object = v[0];
    switch (action.kind) {
      case ControlAction::kTween:
        graph.set_object_position_by_class(object, v[1], v[2]);
        graph.set_object_alpha_tracked(object, v[3]);
        graph.set_object_fixed_parameter(object, v[4]);
        break;
      case ControlAction::kPath:
        graph.set_object_position_by_class(object, v[1], v[2]);
        graph.set_object_alpha_tracked(object, v[3]);
        break;
      case ControlAction::kShake:
        graph.set_object_position_by_class(object, v[1], v[2]);
        break;
      case ControlAction::kSpline: {
        // A move in z can change the object's place in the draw order.
        const std::optional<std::uint32_t> before = graph.object_order_key(object);
        graph.set_object_position(object, v[1], v[2], v[3]);
        graph.set_object_alpha_tracked(object, v[4]);
        graph.set_object_fixed_parameter(object, v[5]);
        const std::optional<std::uint32_t> after = graph.object_order_key(object);
        // The key is written back only if it changed, and a key that exists only after the move
        // counts as a change. If there is none after the move, the draw order is left alone.
        if (after && after != before) graph.set_node_order_key(object, *after);
        break;
      }
      case ControlAction::kFinished:
        push_finished_control_line(runtime, object);
        break;
      default:
        break;
    }
  }
}

}  // namespace quillmere::app
