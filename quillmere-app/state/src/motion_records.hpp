#pragma once
// The records of the object motions scripts start and wait on, all held in one `MotionTables`: the native
// object controls (tweens for the alpha and move controls, curve moves through a middle point, spline
// controls, shakes) with their results, and the frame-counted entries the per-frame graph update advances
// (property tracks, alpha animations, curve tracks). The graph model starts the controls
// (quillmere-app/graph/src/model/motions.hpp); the poll of the waiting procedure advances them
// (quillmere-app/raster/src/animation/motion_controls.hpp). All times
// are milliseconds of the graph clock (`FrameLoopState::graph_clock`), transparencies 0 (opaque) .. 256
// (transparent), positions whole pixels and fixed values signed 16.16.
//
// Engine thread only.

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <vector>

#include "quillmere-app/state/src/screen_shake.hpp"

namespace quillmere::app {

struct RuntimeState;

inline constexpr std::int32_t kNoMotionValue = std::numeric_limits<std::int32_t>::min();

struct TweenMotion {
  std::uint64_t motion_id = 0;
  std::uint64_t duration = 1;         // at least 1
  std::uint64_t elapsed = 0;          // motion time advanced so far
  std::uint64_t sample_interval = 0;  // numerator x 1000 / denominator; 0: sampling off
  std::uint64_t next_sample = 0;      // with sampling on, how far the next poll may advance
  std::int32_t object = 0;
  std::int32_t start_x = 0, start_y = 0;
  std::int32_t target_x = 0, target_y = 0;
  std::int32_t position_curve = 0;  // easing curve id
  std::int32_t start_transparency = 0;
  std::int32_t target_transparency = 0;
  std::int32_t alpha_curve = 0;
  std::int32_t start_fixed = 0;
  std::int32_t target_fixed = 0;
  std::int32_t update_numerator = 0;  // non-zero turns sampling on
  std::int32_t input_descriptor = 0;  // 0..0xFFFF
  std::uint32_t update_count = 0;     // advances performed
  // The values last applied; they start as the start values.
  std::int32_t current_x = 0, current_y = 0, current_transparency = 0, current_fixed = 0;
  std::uint8_t input_enabled = 0;
  std::uint8_t interrupted = 0;
  std::optional<std::int32_t> callback_value = std::nullopt;  // the last value a procedure callback handed the control
};

// The path of a curve move: y follows a natural cubic spline of the distance u walked along x from the
// start through (0, 0), (h1, ym - y0) and (H, y1 - y0). Point i of `steps` lies at u = i x H / steps;
// the points are computed as the poll reaches them (raster/src/animation/motion_tables.hpp, `curve_point`), so a
// long move holds no list of them.
struct CurvePath {
  std::int32_t start_x = 0, start_y = 0;
  std::int32_t direction = 1;  // -1 when the target lies left of the start
  double first_length = 0;     // h1 = |xm - x0|
  double span = 0;             // H = |x1 - x0|
  double middle_offset = 0;    // ym - y0
  double first_slope = 0;      // (ym - y0) / h1
  double second_slope = 0;     // (y1 - ym) / (H - h1)
  double curvature = 0;        // the second derivative at the middle point, halved
};

struct CurveMotion {
  CurvePath path;  // steps + 1 points
  std::uint64_t motion_id = 0;
  std::uint64_t step_time = 0;  // milliseconds per step
  std::uint64_t elapsed = 0;    // time not yet turned into steps
  std::int32_t object = 0;
  std::int32_t curve = 0;  // easing curve id mapping step progress to a point index
  std::int32_t start_transparency = 0, target_transparency = 0;  // each 0..256
  std::uint32_t steps = 1;
  std::uint32_t step_index = 0;
  std::int32_t catch_up_cap = 0;  // most steps one poll may advance; 0: no limit
  std::int32_t input_descriptor = 0;
  std::uint32_t update_count = 0;
  // Start at kNoMotionValue so that the first step always applies.
  std::int32_t current_x = kNoMotionValue, current_y = kNoMotionValue, current_transparency = kNoMotionValue;
  std::uint8_t input_enabled = 0;
  std::uint8_t interrupted = 0;
  std::optional<std::int32_t> callback_value = std::nullopt;  // the last value a procedure callback handed the control
};

// The amplitude of each cycle of a shake: the first cycle's amplitude, then each cycle's value times
// (100 - decay) / 100. Only the amplitude of the cycle reached is kept (`shake_amplitude` in
// raster/src/animation/motion_tables.hpp moves it on), so a shake of 2^31 cycles holds no list of them.
struct ShakeEnvelope {
  std::int64_t first = 0;  // amplitude x 65536 of cycle 0
  std::int32_t decay_percent = 0;
  std::uint32_t cycles = 1;
  std::uint32_t cycle = 0;  // the cycle `value` belongs to
  std::int64_t value = 0;   // amplitude x 65536 of that cycle
};

struct ShakeMotion {
  ShakeEnvelope envelope;
  std::vector<std::int32_t> wave;  // one cycle of samples, 16.16 fractions of the amplitude
  std::uint64_t motion_id = 0;
  std::uint64_t step_time = 0;  // milliseconds per sample
  std::uint64_t elapsed = 0;    // time not yet turned into samples
  std::int32_t object = 0;
  std::int32_t mode = 0;  // 0..5: 0 and 1 vertical, 2 and 3 horizontal (one-sided); 4 vertical, 5 horizontal
  std::int32_t rest_x = 0, rest_y = 0;  // where the object was and returns to
  std::uint32_t total_samples = 0;      // cycles x samples per cycle, at most 0xFFFFFFFF
  std::uint32_t sample_index = 0;
  std::int32_t input_descriptor = 0;
  std::uint32_t update_count = 0;
  std::int32_t current_x = kNoMotionValue, current_y = kNoMotionValue;
  std::uint8_t input_enabled = 0;
  std::uint8_t interrupted = 0;
  std::optional<std::int32_t> callback_value = std::nullopt;  // the last value a procedure callback handed the control
};

// A fade the frame update advances once a frame.
struct AlphaAnimation {
  std::int32_t object = 0;
  float from = 0, to = 0;  // transparencies
  std::uint32_t total_ticks = 0;
  std::uint32_t elapsed_ticks = 0;
  std::int32_t curve = 0;
};

// What input had done at the last look (the start, then every poll) for a motion that input may
// interrupt; later input is compared with it.
struct InputInterruptRecord {
  std::uint64_t primary_baseline = 0;  // presses of input class 1
  std::uint64_t message_baseline = 0;  // presses of the message-input classes (with 0x180)
  std::int32_t input_descriptor = 0;
  std::uint8_t live_items = 0;  // the scope's items under the pointer (bit 0)
  std::uint8_t gate = 0;        // the scope held the input (gating on, no larger scope registered)
};

// A natural cubic spline with unit knot spacing over integer keys: knot i holds keys[i]; coefficient i is
// half the spline's second derivative there (the first and last are 0). Made by
// `natural_spline_coefficients` (raster/src/animation/easing.hpp), which keeps one coefficient per key.
struct IntSpline {
  std::vector<std::int32_t> keys;
  std::vector<double> coefficients;
};

// A single-precision curve: the linear form interpolates `points` piecewise; the spline form holds keys
// (in `points`) and coefficients with the meaning of `IntSpline`'s.
struct AnimationCurve {
  enum class Form : std::uint8_t { Linear, Spline };
  Form form = Form::Linear;
  std::vector<float> points;        // the linear form's points, or the spline form's keys
  std::vector<float> coefficients;  // spline form only
};

// A spline control (`Graph90_29_StartSplineObjectControl`): the object walks the splines through its
// start and the call's points in the object's three-axis units (16.16) while its transparency eases.
struct SplineControl {
  IntSpline x_spline, y_spline, z_spline;
  std::uint64_t motion_id = 0;
  std::uint64_t duration = 1;         // milliseconds, at least 1
  std::uint64_t elapsed = 0;
  std::uint64_t sample_interval = 0;  // catch-up step: numerator x 1000 / denominator, 0..0xFFFFFFFF
  std::uint64_t next_sample = 0;      // catch-up limit
  std::int32_t object = 0;
  std::int32_t end_x = 0, end_y = 0, end_z = 0;  // the last point
  std::int32_t position_curve = 0;
  std::int32_t start_transparency = 0, target_transparency = 0;  // each 0..256
  std::int32_t alpha_curve = 0;
  std::int32_t start_fixed = 0, target_fixed = 0;  // 16.16
  std::int32_t update_numerator = 0;               // non-zero turns catch-up limiting on
  std::uint32_t alpha_time_scale = 65536;          // the transparency runs its course in scale/65536 of the duration
  std::int32_t input_descriptor = 0;
  std::uint32_t update_count = 0;
  std::int32_t current_x = kNoMotionValue, current_y = kNoMotionValue, current_z = kNoMotionValue;
  std::int32_t current_transparency = kNoMotionValue, current_fixed = kNoMotionValue;
  std::uint8_t input_enabled = 0;
  std::uint8_t interrupted = 0;
  std::optional<std::int32_t> callback_value = std::nullopt;  // the last value a procedure callback handed the control
};

// What a property track writes (codes above 7 write x, like 0). On a drawing entry: 0 x, 1 y, 2 priority
// (rounded half away from zero, saturating), 3 opacity (0..1), 4 and 5 the draw offset, 6 and 7 the
// scale (at least 0.001). On a window: 0 x, 1 y, 2 priority, 3 opacity; the others write nothing.
enum class TrackProperty : std::uint8_t { X = 0, Y, Depth, Opacity, OffsetX, OffsetY, ScaleX, ScaleY };
inline constexpr float kMinimumTrackScale = 0.001f;

// A frame-counted change of one property (a `TrackProperty`) of an object's prepared-image entry,
// advanced by the per-frame graph update.
struct PropertyTrack {
  std::int32_t object = 0;
  float from = 0, to = 0;
  std::uint32_t frames = 0;   // length
  std::uint32_t elapsed = 0;  // frames done, saturating
  std::int32_t ease = 0;      // easing curve id
  std::uint8_t property = 0;
};

// A frame-counted motion along three curves that drive two single-precision properties and one integer
// property of the object's prepared-image entry, advanced by the per-frame graph update.
struct CurveTrack {
  AnimationCurve first, second, third;
  std::int32_t object = 0;
  std::uint32_t frames = 0;
  std::uint32_t elapsed = 0;  // frames done, saturating
  std::int32_t ease = 0;
  std::uint16_t time_scale = 0;  // 0 stands for 65536
};

// What a finished, interrupted or cancelled control gives its waiting thread.
struct ControlResult {
  std::int32_t rate = 1000;  // samples x 1000 / duration (or / steps), saturated
  std::int32_t end_flag = 0;  // 0 ran to its end, 1 interrupted by input, -1 cancelled
  friend bool operator==(const ControlResult&, const ControlResult&) = default;
  // The rate in the low 32 bits, the end flag in the high 32 bits.
  [[nodiscard]] std::uint64_t packed() const {
    return (std::uint64_t{static_cast<std::uint32_t>(end_flag)} << 32) | static_cast<std::uint32_t>(rate);
  }
};

// All animation state of display objects. A control's list entry is removed by moving the last entry
// into its place; the frame-counted lists keep their order.
// One record of the pending-flag map.
struct PendingGraphWork {
  bool flag = false;  // set: the work is still to be done
};

struct MotionTables {
  std::vector<PropertyTrack> property_tracks;
  std::vector<AlphaAnimation> alpha_animations;
  std::vector<TweenMotion> tween_motions;
  std::vector<CurveMotion> curve_motions;
  std::vector<SplineControl> spline_controls;
  std::vector<ShakeMotion> shake_motions;
  std::vector<CurveTrack> curve_tracks;
  std::map<std::uint64_t, ControlResult> control_results;  // by motion id, until the waiting thread takes it
  std::uint64_t motion_counter = 0;  // the last motion id given out; ids are never 0
  // Graph work that holds a waiting thread besides the lists above: records whose flag is set, and the
  // graph as a whole being busy. Nothing in this runtime raises either yet; a waiting thread reads both.
  std::map<std::uint64_t, PendingGraphWork> pending_flags;
  bool graph_busy = false;
};

// The counter plus one, skipping 0; the counter keeps it.
[[nodiscard]] std::uint64_t next_motion_id(MotionTables& tables);
// Whether a control, a motion or a frame-counted animation is running, or the screen shake; else whether
// a pending-work record has its flag set; else whether the graph is busy.
[[nodiscard]] bool graph_work_pending(const MotionTables& tables, const ScreenShake& shake);
// Point `index` (0..steps) of the path split into `steps`: the distance walked, rounded half away from
// zero and saturated, from the start toward the target, and the spline's height there.
struct CurvePoint {
  std::int32_t x = 0, y = 0;
  friend bool operator==(const CurvePoint&, const CurvePoint&) = default;
};
[[nodiscard]] CurvePoint curve_point(const CurvePath& path, std::uint32_t steps, std::uint32_t index);
// One cycle of `samples` wave values for the mode, 16.16 fractions of the amplitude.
[[nodiscard]] std::vector<std::int32_t> shake_wave(std::int32_t mode, std::uint32_t samples);
// The amplitude in pixels of the cycle (held at the last cycle), moving the envelope there. Moving forward
// costs one step a cycle until the amplitude settles (at most a few thousand steps), then nothing.
[[nodiscard]] std::int32_t shake_amplitude(ShakeEnvelope& envelope, std::uint32_t cycle);
// Drops the motion's start time and its interrupt record, letting go of the record's scope key in both
// input-scope sets.
void unregister_object_motion(RuntimeState& runtime, std::uint64_t motion);

}  // namespace quillmere::app
