/*
 * Works out the catch-up interval and erases or lists entries in the caller's `MotionTables`,
 * going through `for_each_control_list` where the four kinds of control are treated alike.
 */
#include "quillmere-app/raster/src/animation/motion_tables.hpp"

#include <algorithm>

namespace quillmere::app {

namespace {

template <typename List>
void erase_object_entries(List& list, ObjectHandle object) {
  std::erase_if(list, [object](const auto& entry) { return entry.object == object; });
}

}  // namespace

std::uint64_t motion_sample_interval(std::int32_t numerator, std::int32_t denominator) {
  if (numerator == 0 || denominator == 0) return 0;
  // Widened to 64 bits first, as the product can overflow 32. The division truncates: 1 over 60
  // gives 16, and 1 over 2000 gives 0, the same as sampling off. A negative ratio also clamps to
  // 0.
  const std::int64_t interval = std::int64_t{numerator} * 1000 / denominator;
  return static_cast<std::uint64_t>(std::clamp<std::int64_t>(interval, 0, 0xFFFFFFFF));
}

void remove_object_tracks(MotionTables& tables, ObjectHandle object) {
  erase_object_entries(tables.property_tracks, object);
  erase_object_entries(tables.curve_tracks, object);
}

void remove_object_property_tracks(MotionTables& tables, ObjectHandle object, TrackProperty property) {
  std::erase_if(tables.property_tracks, [object, property](const PropertyTrack& track) {
    return track.object == object && track.property == static_cast<std::uint8_t>(property);
  });
}

void remove_object_controls(MotionTables& tables, ObjectHandle object) {
  // `for_each_control_list` does not visit the alpha animations, so they need an erase of their
  // own.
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
