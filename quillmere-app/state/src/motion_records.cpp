/*
 * Computes the numbers behind object motions and keeps their shared bookkeeping. Curve points are
 * derived from the path alone, so they can be asked for in any order. Shake amplitudes instead
 * depend on the cycle before, so the envelope remembers where it stands and is changed by each
 * query that moves it. The remaining functions hand out motion ids, tell whether graph work is
 * outstanding and remove a motion's entries from the runtime.
 */
#include "quillmere-app/state/src/motion_records.hpp"

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "quillmere-app/state/src/runtime_state.hpp"
#include "quillmere-app/state/src/saturating_cast.hpp"

namespace quillmere::app {

namespace {

std::int64_t saturating_motion_i64(__int128 value) {
  if (value > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
  if (value < std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

std::int64_t decayed_amplitude(std::int64_t amplitude, std::int32_t decay_percent) {
  // The 128-bit product cannot overflow before the division truncates it toward zero: 65536 at 10
  // percent gives 58982. A negative decay makes the amplitude grow, which is where the clamp
  // matters.
  return saturating_motion_i64(static_cast<__int128>(amplitude) * (100 - std::int64_t{decay_percent}) / 100);
}

// The low 32 bits of the whole part.
std::int32_t amplitude_pixels(std::int64_t amplitude) {
  // The shift rounds toward negative infinity, not zero: 0x18000 gives 1 but -0x18000 gives -2.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(amplitude >> 16)));
}

}  // namespace

std::uint64_t next_motion_id(MotionTables& tables) {
  std::uint64_t id = tables.motion_counter + 1;
  if (id == 0) id = 1;
  tables.motion_counter = id;
  return id;
}

bool graph_work_pending(const MotionTables& tables, const ScreenShake& shake) {
  if (shake.active != 0) return true;
  if (!tables.alpha_animations.empty() || !tables.tween_motions.empty() || !tables.curve_motions.empty() ||
      !tables.spline_controls.empty() || !tables.shake_motions.empty() || !tables.property_tracks.empty() ||
      !tables.curve_tracks.empty())
    return true;
  // A record's presence alone does not count; one whose flag is clear holds nobody up.
  if (std::ranges::any_of(tables.pending_flags, [](const auto& entry) { return entry.second.flag; })) return true;
  return tables.graph_busy;
}

CurvePoint curve_point(const CurvePath& path, std::uint32_t steps, std::uint32_t index) {
  // Zero steps would divide by zero, so such a path yields its end point.
  const double u = steps == 0 ? path.span : static_cast<double>(index) * path.span / static_cast<double>(steps);
  // The comparison is strict, so the middle point itself belongs to the second segment, where t is
  // 0 and the offset starts from `middle_offset`.
  const bool first = u < path.first_length;
  const double origin = first ? 0.0 : path.first_length;
  const double base = first ? 0.0 : path.middle_offset;
  const double slope = first ? path.first_slope : path.second_slope;
  const double length = first ? path.first_length : path.span - path.first_length;
  const double c0 = first ? 0.0 : path.curvature;
  const double c1 = first ? path.curvature : 0.0;
  const double t = u - origin;
  // c0 and c1 are the halved second derivatives at the segment's two ends. This linear term makes
  // the cubic reach base + slope x length at t = length, so the segment meets its far knot.
  const double b = slope - (2.0 * c0 + c1) * length / 3.0;
  const double e = (c1 - c0) / (3.0 * length);
  const double offset = ((e * t + c0) * t + b) * t + base;
  const std::int32_t dx = rounded_saturating_i32(u);
  const std::int32_t dy = rounded_saturating_i32(offset);
  return {path.direction < 0 ? wrapping_sub_i32(path.start_x, dx) : wrapping_add_i32(path.start_x, dx),
          wrapping_add_i32(path.start_y, dy)};
}

std::vector<std::int32_t> shake_wave(std::int32_t mode, std::uint32_t samples) {
  std::vector<std::int32_t> wave;
  if (samples == 0) return wave;
  wave.reserve(samples);
  const bool centred = mode == 4 || mode == 5;
  std::int32_t d = centred ? 0x8000 : 0;
  // A cycle travels 0x20000 in all, up and back down. With 4 samples the step is 0x8000, and mode
  // 1 yields 0x8000, 0x10000, 0x8000, 0.
  std::int32_t f = static_cast<std::int32_t>(0x20000u / samples);
  for (std::uint32_t i = 0; i < samples; ++i) {
    d += f;
    const bool rising = d < 0x10000;
    const std::int32_t direction = rising ? f : -f;
    // Past the peak of 0x10000 the value is mirrored back and the step changes sign; at or below 0
    // it is reflected again, so `d` stays a triangle wave even when the samples don't divide the
    // cycle evenly.
    const std::int32_t r = rising ? d : 0x20000 - d;
    f = r > 0 ? direction : -direction;
    d = std::abs(r);
    wave.push_back(mode == 1 || mode == 3 ? d : centred ? d - 0x8000 : -d);
  }
  return wave;
}

std::int32_t shake_amplitude(ShakeEnvelope& envelope, std::uint32_t cycle) {
  const std::uint32_t last = envelope.cycles == 0 ? 0 : envelope.cycles - 1;
  cycle = std::min(cycle, last);
  // Truncation makes a decay step irreversible, so going back to an earlier cycle restarts from
  // the first amplitude.
  if (cycle < envelope.cycle) {
    envelope.cycle = 0;
    envelope.value = envelope.first;
  }
  // Each step multiplies by (100 - decay) / 100 with truncation and saturation, so within a few thousand
  // steps the amplitude stands still (0, a small value, a saturated one) or flips between two values.
  std::optional<std::int64_t> before;
  while (envelope.cycle < cycle) {
    const std::int64_t next = decayed_amplitude(envelope.value, envelope.decay_percent);
    if (next == envelope.value) {
      envelope.cycle = cycle;
      break;
    }
    // The next value equals the one before the current, so the two alternate and only the parity
    // of the remaining steps matters. With a decay of 200 and a first value of 100, cycle 1 holds
    // -100; reaching cycle 4 leaves 3 steps, which is odd, so the value becomes 100.
    if (before && next == *before) {
      if ((cycle - envelope.cycle) % 2 == 1) envelope.value = next;
      envelope.cycle = cycle;
      break;
    }
    before = envelope.value;
    envelope.value = next;
    ++envelope.cycle;
  }
  return amplitude_pixels(envelope.value);
}

void unregister_object_motion(RuntimeState& runtime, std::uint64_t motion) {
  GraphState& graph = runtime.graph;
  graph.motion_start_times.erase(motion);
  const auto interrupt = graph.motion_interrupts.find(motion);
  if (interrupt == graph.motion_interrupts.end()) return;
  // The key is taken from the record while it still exists; erasing first would leave the iterator
  // dangling.
  const std::uint32_t key = pack_input_scope(interrupt->second.input_descriptor);
  release_input_scopes(runtime.input, key);
  graph.motion_interrupts.erase(interrupt);
}

}  // namespace quillmere::app
