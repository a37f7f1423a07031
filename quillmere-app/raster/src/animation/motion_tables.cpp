#include "quillmere-app/raster/src/animation/motion_tables.hpp"

#include <algorithm>
#include <limits>
#include <optional>

#include "quillmere-app/state/src/saturating_cast.hpp"
#include "quillmere-app/system/src/native_input.hpp"

namespace quillmere::app {

namespace {

std::int64_t saturating_i64(__int128 value) {
  if (value > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
  if (value < std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

std::int64_t decayed_amplitude(std::int64_t amplitude, std::int32_t decay_percent) {
  return saturating_i64(static_cast<__int128>(amplitude) * (100 - std::int64_t{decay_percent}) / 100);
}

std::int32_t amplitude_pixels(std::int64_t amplitude) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(amplitude >> 16)));
}

template <typename List>
void erase_object_entries(List& list, ObjectHandle object) {
  std::erase_if(list, [object](const auto& entry) { return entry.object == object; });
}

}  // namespace

std::uint64_t next_motion_id(MotionTables& tables) {
  std::uint64_t id = tables.motion_counter + 1;
  if (id == 0) id = 1;
  tables.motion_counter = id;
  return id;
}

std::uint64_t motion_sample_interval(std::int32_t numerator, std::int32_t denominator) {
  if (numerator == 0 || denominator == 0) return 0;
  const std::int64_t interval = std::int64_t{numerator} * 1000 / denominator;
  return static_cast<std::uint64_t>(std::clamp<std::int64_t>(interval, 0, 0xFFFFFFFF));
}

IntPoint curve_point(const CurvePath& path, std::uint32_t steps, std::uint32_t index) {
  const double u = steps == 0 ? path.span : static_cast<double>(index) * path.span / static_cast<double>(steps);
  const bool first = u < path.first_length;
  const double origin = first ? 0.0 : path.first_length;
  const double base = first ? 0.0 : path.middle_offset;
  const double slope = first ? path.first_slope : path.second_slope;
  const double length = first ? path.first_length : path.span - path.first_length;
  const double c0 = first ? 0.0 : path.curvature;
  const double c1 = first ? path.curvature : 0.0;
  const double t = u - origin;
  const double b = slope - (2.0 * c0 + c1) * length / 3.0;
  const double e = (c1 - c0) / (3.0 * length);
  const double offset = ((e * t + c0) * t + b) * t + base;
  const std::int32_t dx = rounded_saturating_i32(u);
  const std::int32_t dy = rounded_saturating_i32(offset);
  return {path.direction < 0 ? wrapping_sub_i32(path.start_x, dx) : wrapping_add_i32(path.start_x, dx),
          wrapping_add_i32(path.start_y, dy)};
}

std::int32_t shake_amplitude(ShakeEnvelope& envelope, std::uint32_t cycle) {
  const std::uint32_t last = envelope.cycles == 0 ? 0 : envelope.cycles - 1;
  cycle = std::min(cycle, last);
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
  const std::uint32_t key = pack_input_scope(interrupt->second.input_descriptor);
  for (InputScopeRegistry& scopes : runtime.system.input.scopes) scopes.release(key);
  graph.motion_interrupts.erase(interrupt);
}

bool graph_work_pending(const GraphState& graph) {
  const MotionTables& t = graph.motion_tables;
  return !t.alpha_animations.empty() || !t.tween_motions.empty() || !t.curve_motions.empty() ||
         !t.spline_controls.empty() || !t.shake_motions.empty() || !t.property_tracks.empty() ||
         !t.curve_tracks.empty();
}

void remove_object_tracks(MotionTables& tables, ObjectHandle object) {
  erase_object_entries(tables.property_tracks, object);
  erase_object_entries(tables.curve_tracks, object);
}

void remove_object_controls(MotionTables& tables, ObjectHandle object) {
  erase_object_entries(tables.alpha_animations, object);
  for_each_control_list(tables, [object](auto& list) { erase_object_entries(list, object); });
}

std::vector<std::pair<std::uint64_t, std::int32_t>> collect_active_motions(const MotionTables& tables) {
  std::vector<std::pair<std::uint64_t, std::int32_t>> active;
  for_each_control_list(tables, [&active](const auto& list) {
    for (const auto& c : list)
      if (c.input_enabled != 0) active.emplace_back(c.motion_id, c.input_descriptor);
  });
  return active;
}

}  // namespace quillmere::app
