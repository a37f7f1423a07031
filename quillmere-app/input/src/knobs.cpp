/*
 * Turns pointer and wheel input into quantised positions of slider thumbs and moves the thumb
 * pictures to match. Wheel and drag both measure the target, work out a new logical position,
 * store it through set_knob_position and then have the target placed through the input service's
 * knob_scroll_to. A drag lives in the graph's active_knob handle: knob_drag_move reads it at each
 * pointer move and end_knob_drag clears it. Placing a target can alter the knob map, so whatever
 * is needed afterwards is copied or looked up again.
 */
#include "quillmere-app/input/src/knobs.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "quillmere-app/graph/src/model/display_object.hpp"
#include "quillmere-app/graph/src/model/knobs_groups.hpp"
#include "quillmere-app/graph/src/model/placement.hpp"
#include "quillmere-app/graph/src/model/pointer_targets.hpp"
#include "quillmere-app/input/src/input_routing.hpp"
#include "quillmere-app/input/src/object_geometry.hpp"
#include "quillmere-app/state/src/saturating_cast.hpp"
#include "quillmere-app/system/src/queued_events.hpp"

namespace quillmere::app {
namespace {

constexpr const char* kKnobTarget = "graph_input";

// Holds the same size twice: set_knob_position takes the measured floats and rounds them itself,
// while the offset, limit and step arithmetic needs the whole-pixel sides.
struct KnobThumb {
  float width = 1.0f, height = 1.0f;    // the target's picture as measured
  std::int32_t side_x = 1, side_y = 1;  // as the axes count it: rounded, at least 1
};

// The picture is measured anew on each call, so after a picture change the same logical position
// can give another pixel offset and meet another limit.
KnobThumb knob_thumb(const GraphState& graph, const KnobObject& knob) {
  const ObjectExtent size = object_image_size(graph, knob.target);
  return {size.width, size.height, knob_axis_size(size.width), knob_axis_size(size.height)};
}

// Both ends count as valid. A value outside is refused, not clamped, so the caller keeps its old
// position.
bool knob_axis_accepts(std::int64_t value, std::int32_t range, std::int32_t side, std::int32_t steps) {
  return value >= 0 && value <= knob_axis_limit(range, side, steps);
}

// The logical position of one axis nearest to a pointer at `pointer` on a track starting at `origin`.
std::int32_t knob_drag_axis(float pointer, float grab, float origin, std::int32_t range, std::int32_t side,
                            std::int32_t steps) {
  // A thumb as large as its track has nowhere to go; leaving here also keeps travel at 1 or more.
  if (range <= side) return 0;
  const std::int64_t travel = std::min<std::int64_t>(std::int64_t{range} - side, std::numeric_limits<std::int32_t>::max());
  const float wanted = std::round(pointer - grab - origin);
  // The largest travel, 2147483647, becomes 2147483648 as a float, which no longer fits 32 bits,
  // hence the saturating conversion after the clamp.
  const std::int64_t d = saturating_i32(std::clamp(wanted, 0.0f, static_cast<float>(travel)));
  if (steps < 1) return static_cast<std::int32_t>(d);
  // A single position leaves nothing to choose, and the divisor of the half step below would be 0.
  if (steps == 1) return 0;
  // Half a step ahead, so the thumb snaps to the nearest position rather than the one below.
  const std::int64_t half = travel / (2 * std::int64_t{steps} - 2);
  const auto step = static_cast<std::int64_t>(knob_axis_step(range, side, steps));
  // The step counts in 1/65536 pixel, so the distance is shifted by 16 before dividing. With a
  // travel of 100, 5 steps and a step of 25 pixels, half is 100 / 8 = 12: a distance of 40 gives
  // 52 / 25 = 2, and one of 37 gives 49 / 25 = 1.
  const std::int64_t value = ((d + half) << 16) / step;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, 0, knob_axis_limit(range, side, steps)));
}

}  // namespace

bool set_knob_position(KnobObject& knob, std::int32_t x, std::int32_t y, float thumb_width, float thumb_height) {
  const bool x_stored = knob_axis_accepts(x, knob.range_x, knob_axis_size(thumb_width), knob.steps_x);
  if (x_stored) knob.logical_x = x;
  const bool y_stored = knob_axis_accepts(y, knob.range_y, knob_axis_size(thumb_height), knob.steps_y);
  if (y_stored) knob.logical_y = y;
  return x_stored && y_stored;
}

void knob_scroll_to(RuntimeState& runtime, GraphNeighbours& neighbours, ObjectHandle knob) {
  const auto record = runtime.graph.knobs.find(knob);
  if (record == runtime.graph.knobs.end()) return;
  const KnobObject k = record->second;  // the move below may reach the knob map
  // A target that no store knows stays unknown: placing it would create records for it.
  if (!is_known_handle(runtime, neighbours, k.target)) return;
  const KnobThumb thumb = knob_thumb(runtime.graph, k);
  // Base plus offset is computed afresh from the logical position, so repeated moves do not add up
  // rounding errors.
  const float x = k.base_x + static_cast<float>(knob_axis_offset(k.range_x, thumb.side_x, k.steps_x, k.logical_x));
  const float y = k.base_y + static_cast<float>(knob_axis_offset(k.range_y, thumb.side_y, k.steps_y, k.logical_y));
  if (runtime.graph_calls.debug_ring_enabled)
    push_debug_log_line(
        runtime.graph_calls,
        fmt::format("scroll #{} target=#{} logical=({}, {}) limits=({}, {}) display=({:.0f}, {:.0f}) target={}x{} "
                    "bounds={}x{} extent={}x{}",
                    knob, k.target, k.logical_x, k.logical_y, knob_axis_limit(k.range_x, thumb.side_x, k.steps_x),
                    knob_axis_limit(k.range_y, thumb.side_y, k.steps_y), x, y, thumb.width, thumb.height, k.range_x,
                    k.range_y, k.steps_x, k.steps_y));
  set_object_position_by_class(runtime, neighbours, k.target, rounded_saturating_i32(x), rounded_saturating_i32(y));
}

bool knob_wheel(RuntimeState& runtime, GraphNeighbours& neighbours, float delta) {
  GraphState& graph = runtime.graph;
  if (graph.knob_watch_list.empty()) return false;
  const ObjectHandle handle = graph.knob_watch_list.front();
  const auto record = graph.knobs.find(handle);
  if (record == graph.knobs.end()) {
    // A stale front handle is dropped, but its successor has to wait for the next wheel call.
    graph.knob_watch_list.pop_front();
    return false;
  }
  // A zero delta still counts as taken by the knob, yet it records no event.
  if (delta == 0.0f) return true;
  KnobObject& knob = record->second;
  const std::int32_t logical_delta = delta < 0.0f ? 1 : -1;  // NaN steps away from the user
  const KnobThumb thumb = knob_thumb(graph, knob);
  // Widened to 64 bits, since adding 1 to the largest 32-bit position would overflow; the bounds
  // test below runs before the narrowing cast. The unchanged x is checked along with y, so the
  // step is accepted only when both lie within their limits.
  const std::int64_t y = std::int64_t{knob.logical_y} + logical_delta;
  const bool accepted = y >= std::numeric_limits<std::int32_t>::min() && y <= std::numeric_limits<std::int32_t>::max() &&
                        set_knob_position(knob, knob.logical_x, static_cast<std::int32_t>(y), thumb.width, thumb.height);
  // Recorded for a refused step too: at position 0, a positive delta gives event_dy -1 and
  // event_blocked 1 while the thumb stays put.
  knob.event_pending = true;
  knob.event_dx = 0;
  knob.event_dy = logical_delta;
  knob.event_blocked = accepted ? 0 : 1;
  const ObjectHandle target = knob.target;
  // An accepted step is a change the script asks for with Graph90_DB.
  if (accepted) knob.changed = true;
  // All writes through the knob reference are done by now, because placing the target may remove
  // the record. The lookup afterwards falls back to zeros for the log.
  if (accepted) neighbours.input->knob_scroll_to(runtime, handle);
  const auto after = graph.knobs.find(handle);
  const std::int32_t logical_x = after == graph.knobs.end() ? 0 : after->second.logical_x;
  const std::int32_t logical_y = after == graph.knobs.end() ? 0 : after->second.logical_y;
  QM_LOG_FIELDS(platform::log::Level::Info, kKnobTarget,
                ({"handle", std::to_string(handle)}, {"target", std::to_string(target)},
                 {"wheel_delta", fmt::format("{}", delta)}, {"logical_delta", std::to_string(logical_delta)},
                 {"accepted", accepted ? "true" : "false"}, {"logical_x", std::to_string(logical_x)},
                 {"logical_y", std::to_string(logical_y)}),
                "GraphKnobWheel");
  return true;
}

bool knob_right_press(RuntimeState& runtime, GraphNeighbours& neighbours, float x, float y) {
  const std::optional<ObjectHandle> handle = knob_at_point(runtime, neighbours, x, y);
  if (!handle) return false;
  runtime.graph.knobs.at(*handle).right_pressed = true;
  QM_LOG_FIELDS(platform::log::Level::Info, kKnobTarget,
                ({"handle", std::to_string(*handle)}, {"mouse_x", fmt::format("{}", x)}, {"mouse_y", fmt::format("{}", y)}),
                "GraphKnobRightPress");
  return true;
}

void knob_drag_move(RuntimeState& runtime, GraphNeighbours& neighbours, float x, float y) {
  GraphState& graph = runtime.graph;
  const ObjectHandle handle = graph.active_knob;
  if (handle == 0) return;
  const auto record = graph.knobs.find(handle);
  // Losing the record or the enabled flag in mid-drag ends the drag by the normal path, so the end
  // event is still queued.
  if (record == graph.knobs.end() || !record->second.enabled) {
    end_knob_drag(runtime);
    return;
  }
  KnobObject& knob = record->second;
  const std::optional<FloatRect> rect = object_screen_rect(graph, display_offsets(runtime, neighbours), knob.target);
  // Without a screen rectangle this move is skipped, but the drag stays active and the next move
  // tries again.
  if (!rect) return;
  const KnobThumb thumb = knob_thumb(graph, knob);
  // Taking the current offset off the thumb's screen position gives the start of the track on
  // screen. A thumb seen at 350 with an offset of 50 has its origin at 300; a pointer at 365 with
  // a grab of 15 then asks for 365 - 15 - 300 = 50, the place it already has.
  const auto offset_x = static_cast<float>(knob_axis_offset(knob.range_x, thumb.side_x, knob.steps_x, knob.logical_x));
  const auto offset_y = static_cast<float>(knob_axis_offset(knob.range_y, thumb.side_y, knob.steps_y, knob.logical_y));
  // Grouped as the base-relative offset the target was placed with, so the float origin matches it.
  const float origin_x = rect->x - ((offset_x + knob.base_x) - knob.base_x);
  const float origin_y = rect->y - ((offset_y + knob.base_y) - knob.base_y);
  const std::int32_t new_x = knob_drag_axis(x, knob.grab_x, origin_x, knob.range_x, thumb.side_x, knob.steps_x);
  const std::int32_t new_y = knob_drag_axis(y, knob.grab_y, origin_y, knob.range_y, thumb.side_y, knob.steps_y);
  // Pointer moves within one step end here, so the changed flag and the placement come only with a
  // new position.
  if (new_x == knob.logical_x && new_y == knob.logical_y) return;
  if (!set_knob_position(knob, new_x, new_y, thumb.width, thumb.height)) return;
  knob.changed = true;
  const ObjectHandle target = knob.target;
  neighbours.input->knob_scroll_to(runtime, handle);
  QM_LOG_FIELDS(platform::log::Level::Info, kKnobTarget,
                ({"handle", std::to_string(handle)}, {"target", std::to_string(target)},
                 {"logical_x", std::to_string(new_x)}, {"logical_y", std::to_string(new_y)}),
                "GraphKnobDragChanged");
}

void end_knob_drag(RuntimeState& runtime) {
  // The handle is swapped for 0 before the event is queued, so a second call finds no drag and
  // queues nothing. The release byte is cleared even then.
  const ObjectHandle handle = std::exchange(runtime.graph.active_knob, 0);
  runtime.input.knob_release_pending = 0;
  if (handle != 0) (void)push_queued_event(runtime, {kKnobDragEndEvent, handle, 0});
}

std::optional<ObjectHandle> knob_at_point(RuntimeState& runtime, GraphNeighbours& neighbours, float x, float y) {
  std::optional<KnobHit> best;
  for (const auto& [handle, knob] : runtime.graph.knobs) {
    const std::optional<KnobHit> hit = object_under_pointer(runtime, neighbours, x, y, handle, knob.target, knob.enabled);
    if (!hit) continue;
    // Ascending handles: a later knob of an equal key is the greater handle and wins.
    if (!best || hit->order_key >= best->order_key) best = hit;
  }
  if (!best) return std::nullopt;
  return best->knob;
}

}  // namespace quillmere::app
