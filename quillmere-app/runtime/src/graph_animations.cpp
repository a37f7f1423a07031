/*
 * Moves the queued graph animations on by one frame per call. Each of the three lists goes through
 * the same loop, which steps an entry, writes its value and drops it once it has ended. Steps that
 * need the graph service or the debug log append an outcome to a shared list instead of acting at
 * once. The outcomes are carried out when the loops are over, so that work cannot disturb a list
 * being walked.
 */
#include "quillmere-app/runtime/src/graph_animations.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "quillmere-app/state/src/saturating_cast.hpp"

namespace quillmere::app {

namespace {

// What an animation step asks beyond its own record, carried out after all three lists ran.
struct AnimationOutcome {
  // ApplyTransparency is queued on each step of an alpha animation, the two finished kinds once,
  // on the last step.
  enum class Kind : std::uint8_t { LayerFinished, ApplyTransparency, AlphaFinished };
  Kind kind = Kind::LayerFinished;
  std::int32_t object = 0;
  std::int32_t value = 0;  // the property (LayerFinished) or the transparency (ApplyTransparency)
};

// Reported as the property in the finished line of a curve track, which has no property of its
// own.
constexpr std::uint8_t kCurveTrackProperty = 4;

// One frame further (saturating); the eased progress 0..65536, and whether the animation reached its end.
struct AnimationStep {
  float eased = 0;  // 0..1
  bool ended = false;
};
// Counts the frame before measuring it, so a new animation's first step already shows progress.
// With 4 frames and elapsed at 0, elapsed becomes 1, the fraction 0.25 and t 4194304; an answer of
// 32768 from ease_progress becomes 0.5. The fourth step reports the end.
AnimationStep advance_animation(RasterService& raster, std::uint32_t& elapsed, std::uint32_t frames,
                                std::int32_t ease) {
  // Stopping at the maximum keeps the counter from wrapping to 0, which would start a very long
  // animation over.
  if (elapsed != std::numeric_limits<std::uint32_t>::max()) ++elapsed;
  // A duration of 0 frames divides to infinity and completes at once.
  const float fraction = std::min(1.0f, static_cast<float>(elapsed) / static_cast<float>(frames));
  const std::int32_t t = saturating_i32(static_cast<double>(fraction * 16777216.0f));
  const std::int32_t eased = raster.ease_progress(ease, t);
  // The end is decided on the whole frame counts, not on the fraction, which float rounding can
  // bring to 1 too early for huge counts.
  return {static_cast<float>(eased) / 65536.0f, elapsed >= frames};
}

float animation_value(float from, float to, float eased) { return from + (to - from) * eased; }

// An unlisted property number is written as x. Depth is rounded to a whole number, opacity is held
// to 0..1 and scales are kept from falling below kMinimumTrackScale.
void write_entry_property(ObjectImageCacheEntry& entry, std::uint8_t property, float value) {
  switch (static_cast<TrackProperty>(property)) {
    case TrackProperty::Y: entry.y = value; break;
    case TrackProperty::Depth: entry.priority = rounded_saturating_i32(value); break;
    case TrackProperty::Opacity: entry.opacity = std::clamp(value, 0.0f, 1.0f); break;
    case TrackProperty::OffsetX: entry.draw_offset_x = value; break;
    case TrackProperty::OffsetY: entry.draw_offset_y = value; break;
    case TrackProperty::ScaleX: entry.scale_x = std::max(value, kMinimumTrackScale); break;
    case TrackProperty::ScaleY: entry.scale_y = std::max(value, kMinimumTrackScale); break;
    default: entry.x = value; break;
  }
}

void write_window_property(WindowObject& window, std::uint8_t property, float value) {
  switch (static_cast<TrackProperty>(property)) {
    case TrackProperty::X: window.x = value; break;
    case TrackProperty::Y: window.y = value; break;
    case TrackProperty::Depth: window.priority = rounded_saturating_i32(value); break;
    case TrackProperty::Opacity: window.opacity = std::clamp(value, 0.0f, 1.0f); break;
    // Windows ignore offsets and scales. The cases are spelled out because the default writes x: a
    // ScaleX of 2 would otherwise move the window to x 2.
    case TrackProperty::OffsetX:
    case TrackProperty::OffsetY:
    case TrackProperty::ScaleX:
    case TrackProperty::ScaleY: break;
    default: window.x = value; break;
  }
}

// The drawing entry wins over a window with the same handle. When neither exists the value is
// dropped, but the track still counts its frames and finishes.
void write_track(GraphState& graph, const PropertyTrack& track, float value) {
  if (const auto entry = graph.image_cache.find(track.object); entry != graph.image_cache.end()) {
    write_entry_property(entry->second, track.property, value);
    return;
  }
  const auto window = graph.windows.find(track.object);
  if (window != graph.windows.end() && window->second.is_window == 1)
    write_window_property(window->second, track.property, value);
}

// Runs `step` on every entry; an entry that ended is replaced by the last one, which is stepped next.
template <typename Entry, typename Step>
void run_animation_list(std::vector<Entry>& list, Step&& step) {
  // The index stays put after a removal. In A, B, C with A ending, C moves to slot 0 and is
  // stepped next, then B, so list order is not kept. The step holds a reference into the vector
  // and must not add to that same list.
  for (std::size_t i = 0; i < list.size();) {
    if (!step(list[i])) {
      ++i;
      continue;
    }
    // The test avoids moving the last entry onto itself.
    if (i + 1 != list.size()) list[i] = std::move(list.back());
    list.pop_back();
  }
}

void carry_out_animation_outcome(RuntimeState& runtime, GraphService& graph, const AnimationOutcome& outcome) {
  const bool debug = runtime.graph_calls.debug_ring_enabled;
  switch (outcome.kind) {
    case AnimationOutcome::Kind::ApplyTransparency:
      graph.set_object_alpha_tracked(runtime, outcome.object, outcome.value);
      break;
    case AnimationOutcome::Kind::LayerFinished:
      if (debug)
        push_debug_log_line(runtime.graph_calls, fmt::format("layer animation finished layer={} property={}",
                                                             outcome.object, outcome.value));
      break;
    case AnimationOutcome::Kind::AlphaFinished:
      if (debug) {
        const auto object = runtime.graph.display_objects.find(outcome.object);
        // Read at this point, the alpha already includes the ApplyTransparency queued just before
        // by the same animation; an object that is gone by now is logged as 0.
        const std::int32_t alpha = object == runtime.graph.display_objects.end() ? 0 : object->second.transparency;
        push_debug_log_line(runtime.graph_calls, fmt::format("object alpha animation finished object={} alpha={}",
                                                             outcome.object, alpha));
      }
      break;
  }
}

}  // namespace

void run_graph_animations(RuntimeState& runtime, GraphService& graph_service, RasterService& raster) {
  GraphState& graph = runtime.graph;
  MotionTables& tables = graph.motion_tables;
  if (tables.property_tracks.empty() && tables.alpha_animations.empty() && tables.curve_tracks.empty()) return;
  std::vector<AnimationOutcome> outcomes;

  run_animation_list(tables.property_tracks, [&](PropertyTrack& track) {
    const AnimationStep step = advance_animation(raster, track.elapsed, track.frames, track.ease);
    write_track(graph, track, animation_value(track.from, track.to, step.eased));
    if (step.ended) outcomes.push_back({AnimationOutcome::Kind::LayerFinished, track.object, track.property});
    return step.ended;
  });

  run_animation_list(tables.alpha_animations, [&](AlphaAnimation& animation) {
    const AnimationStep step =
        advance_animation(raster, animation.elapsed_ticks, animation.total_ticks, animation.curve);
    // Rounded first, then held to 0..256: going from 0 to 256 at an eased progress of 0.5 gives
    // 128, and an ease that overshoots cannot leave the range.
    const std::int32_t value =
        std::clamp(rounded_saturating_i32(animation_value(animation.from, animation.to, step.eased)), 0, 256);
    // The record takes the value at once; the outcome below passes the same value to
    // set_object_alpha_tracked after the lists.
    graph.display_objects[animation.object].transparency = value;
    outcomes.push_back({AnimationOutcome::Kind::ApplyTransparency, animation.object, value});
    if (step.ended) outcomes.push_back({AnimationOutcome::Kind::AlphaFinished, animation.object, 0});
    return step.ended;
  });

  run_animation_list(tables.curve_tracks, [&](CurveTrack& track) {
    const AnimationStep step = advance_animation(raster, track.elapsed, track.frames, track.ease);
    // A time scale of 0 counts as 65536, which also avoids a division by zero. A scale of 32768
    // runs the curves twice as fast: eased 0.25 gives 16384 / 32768 = 0.5, and from eased 0.5 on p
    // stays at 1, the curves' end.
    const float scale = track.time_scale == 0 ? 65536.0f : static_cast<float>(track.time_scale);
    const float p = std::clamp(step.eased * 65536.0f / scale, 0.0f, 1.0f);
    // The three curves drive the x offset, the y offset and the rounded depth term. Without a
    // drawing entry nothing is sampled, yet the track runs on to its end.
    if (const auto entry = graph.image_cache.find(track.object); entry != graph.image_cache.end()) {
      entry->second.draw_offset_x = raster.sample_animation_curve(track.first, p);
      entry->second.draw_offset_y = raster.sample_animation_curve(track.second, p);
      entry->second.depth_term = rounded_saturating_i32(raster.sample_animation_curve(track.third, p));
    }
    if (step.ended) outcomes.push_back({AnimationOutcome::Kind::LayerFinished, track.object, kCurveTrackProperty});
    return step.ended;
  });

  for (const AnimationOutcome& outcome : outcomes) carry_out_animation_outcome(runtime, graph_service, outcome);
}

}  // namespace quillmere::app
