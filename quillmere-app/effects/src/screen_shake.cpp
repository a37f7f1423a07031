/*
 * Moves the screen by a decaying shake and keeps the cursor's object on the pointer. A start fills
 * the shake record; the tick then turns elapsed milliseconds into fixed steps, and each step
 * updates the wave or leg, writes a whole-pixel output and closes the cycle when its steps are
 * used up. The tick copies the last output into the graph as the frame's offset. Positions and
 * amplitudes are integers in 1/4096 pixel, and the helpers clamp on overflow.
 */
#include "quillmere-app/effects/src/screen_shake.hpp"

#include <algorithm>
#include <limits>

#include "quillmere-app/effects/src/particles/particle_simulation.hpp"
#include "quillmere-app/graph/src/model/display_object.hpp"
#include "quillmere-app/graph/src/model/object_table.hpp"
#include "quillmere-app/state/src/saturating_cast.hpp"

namespace quillmere::app {

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
// An amplitude argument of 8 becomes 16384, which is 4 pixels to either side.
constexpr std::int64_t kAmplitudeScale = 2048;  // half a pixel of amplitude argument in 1/4096 pixel
constexpr int kSubpixelBits = 12;

// A sum overflows only when both operands have the same sign, so the sign of b tells which end was
// passed.
std::int64_t add(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? kMax : kMin;
}
// A difference overflows only when the signs differ, so a negative b means the result was too
// large.
std::int64_t sub(std::int64_t a, std::int64_t b) {
  std::int64_t difference = 0;
  if (!__builtin_sub_overflow(a, b, &difference)) return difference;
  return b < 0 ? kMax : kMin;
}
std::int64_t mul(std::int64_t a, std::int64_t b) {
  std::int64_t product = 0;
  if (!__builtin_mul_overflow(a, b, &product)) return product;
  return (a < 0) == (b < 0) ? kMax : kMin;
}
std::int64_t neg(std::int64_t a) { return a == kMin ? kMax : -a; }

std::int64_t cycle_divisor(const ScreenShake& shake) { return std::max<std::int64_t>(shake.steps_per_cycle, 1); }

// The start of a cycle: the wave's speed for the cycle's amplitude and, in mode 3, the next leg.
void begin_cycle(ScreenShake& shake, std::uint32_t& random_state) {
  // A full wave travels four amplitudes: out, back, out the other way and back. With amplitude
  // 16384 and 6 steps the speed is 10922 per step.
  shake.velocity = mul(shake.amplitude, 4) / cycle_divisor(shake);
  // The old target becomes the new start, so consecutive legs join without a jump.
  shake.start_x = shake.target_x;
  shake.start_y = shake.target_y;
  if (shake.direction_mode == 3) {
    if (shake.amplitude > 0) {
      // The x size is drawn before the y size; swapping the two lines would change which draws
      // each axis gets from the shared random state.
      const std::int64_t m = msvc_rand_mean_of_eight(random_state, shake.amplitude);
      const std::int64_t o = msvc_rand_mean_of_eight(random_state, shake.amplitude);
      // The signs send successive legs to the top-left, bottom-right, bottom-left and top-right
      // corners.
      switch (shake.cycle % 4) {
        case 0: shake.target_x = neg(m), shake.target_y = neg(o); break;
        case 1: shake.target_x = m, shake.target_y = o; break;
        case 2: shake.target_x = neg(m), shake.target_y = o; break;
        default: shake.target_x = m, shake.target_y = neg(o); break;
      }
    } else {
      shake.target_x = shake.target_y = 0;
    }
  }
  shake.delta_x = sub(shake.target_x, shake.start_x);
  shake.delta_y = sub(shake.target_y, shake.start_y);
  shake.position = shake.velocity;
}

// The wave bounces off plus and minus the amplitude.
void reflect(ScreenShake& shake) {
  const std::int64_t a = shake.amplitude;
  // The speed is turned round first, because the folds below change the position this test reads.
  // With amplitude 16384, position 21844 folds to 10924 and the wave heads back.
  if (shake.position > a || shake.position < neg(a)) shake.velocity = neg(shake.velocity);
  if (shake.position > a) shake.position = sub(mul(2, a), shake.position);
  // This runs on the result of the first fold: a single-step cycle starts at 4a, folds to -2a and
  // then to 0.
  if (shake.position < neg(a)) shake.position = sub(neg(shake.position), mul(2, a));
}

}  // namespace

bool start_screen_shake(ScreenShake& shake, std::int32_t direction_mode, std::int32_t amplitude,
                        std::int32_t oscillation_ticks, std::int32_t cycle_count, std::int32_t damping_percent,
                        std::int32_t updates_per_second, std::int32_t lock_renderer) {
  // The unsigned cast also rejects negative modes, and the last test guarantees at least one step
  // per cycle.
  if (static_cast<std::uint32_t>(direction_mode) >= 4 || oscillation_ticks <= 0 || cycle_count <= 0 ||
      updates_per_second <= 0 || updates_per_second < oscillation_ticks)
    return false;
  shake = ScreenShake{};
  shake.active = shake.restart = 1;
  shake.direction_mode = direction_mode;
  shake.amplitude = std::int64_t{amplitude} * kAmplitudeScale;
  shake.cycle_count = cycle_count;
  shake.damping_percent = damping_percent;
  shake.updates_per_second = updates_per_second;
  shake.steps_per_cycle = static_cast<std::uint32_t>(updates_per_second / oscillation_ticks);
  // Integer division: 60 updates give 16 ms, and more than 1000 give 0, which the tick treats as
  // one step per call.
  shake.ms_per_step = static_cast<std::uint64_t>(1000 / updates_per_second);
  shake.lock_renderer = lock_renderer != 0 ? 1 : 0;
  return true;
}

void step_screen_shake(ScreenShake& shake, std::uint32_t& random_state) {
  if (shake.active != 1) return;
  if (shake.step == 0)
    begin_cycle(shake, random_state);
  else
    shake.position = add(shake.position, shake.velocity);
  reflect(shake);

  std::int64_t x = 0, y = 0;
  switch (shake.direction_mode) {
    case 0: x = shake.position; break;
    case 1: y = shake.position; break;
    case 2: x = y = shake.position; break;
    case 3:
      // Step 0 sits on the start and the last step stops one share short of the target, which the
      // next cycle's step 0 then reaches.
      x = add(shake.start_x, mul(shake.delta_x, shake.step) / cycle_divisor(shake));
      y = add(shake.start_y, mul(shake.delta_y, shake.step) / cycle_divisor(shake));
      break;
    default: break;
  }
  // The shift rounds towards minus infinity: 10922 gives 2 pixels and -10920 gives -3.
  shake.output_x = static_cast<float>(x >> kSubpixelBits);
  shake.output_y = static_cast<float>(y >> kSubpixelBits);

  if (shake.step != std::numeric_limits<std::uint32_t>::max()) ++shake.step;
  if (shake.step < shake.steps_per_cycle) return;
  if (shake.cycle != std::numeric_limits<std::uint32_t>::max()) ++shake.cycle;
  // Damping compounds per cycle: at 20 percent, 16384 becomes 13107.
  shake.amplitude = mul(shake.amplitude, 100 - std::int64_t{shake.damping_percent}) / 100;
  shake.step = 0;
  if (shake.cycle >= static_cast<std::uint32_t>(shake.cycle_count)) stop_screen_shake_motion(shake);
}

std::int64_t msvc_rand_mean_of_eight(std::uint32_t& random_state, std::int64_t n) {
  if (n < 1) return 0;
  // The extra one makes n itself a possible draw.
  const std::int64_t m = std::min<std::int64_t>(add(n, 1), std::numeric_limits<std::int32_t>::max());
  std::int64_t sum = 0;
  for (int i = 0; i < 8; ++i) sum += rand30(random_state) % m;
  // Averaging pulls results towards the middle: for n = 1 the answer is 1 only when all eight
  // draws are 1.
  return sum / 8;
}

void tick_screen_shake_and_cursor(RuntimeState& runtime, std::uint64_t elapsed_ms) {
  GraphState& graph = runtime.graph;
  ScreenShake& shake = graph.screen_shake;
  if (shake.active == 0) {
    shake.output_x = shake.output_y = 0;
  } else {
    shake.accumulator_ms =
        elapsed_ms > UINT64_MAX - shake.accumulator_ms ? UINT64_MAX : shake.accumulator_ms + elapsed_ms;
    // The first step is not charged to the accumulator: 40 ms at 16 ms per step gives a new shake
    // three steps and leaves 8 ms.
    if (shake.restart == 1) {
      shake.restart = 0;
      step_screen_shake(shake, runtime.random_state);
    }
    if (shake.ms_per_step != 0) {
      // A long frame runs every step that fell due, so the shake keeps its speed when frames are slow.
      while (shake.active == 1 && shake.accumulator_ms >= shake.ms_per_step) {
        shake.accumulator_ms -= shake.ms_per_step;
        step_screen_shake(shake, runtime.random_state);
      }
    } else if (shake.active == 1) {
      step_screen_shake(shake, runtime.random_state);
    }
  }
  graph.screen_shake_offset = {shake.output_x, shake.output_y};

  const CursorIdleState& cursor = runtime.input.cursor;
  if (!cursor.object || !runtime.input.pointer_position) return;
  const FramePoint pointer = *runtime.input.pointer_position;
  const std::int32_t x = wrapping_add_i32(rounded_saturating_i32(pointer.x), cursor.x_offset);
  const std::int32_t y = wrapping_add_i32(rounded_saturating_i32(pointer.y), cursor.y_offset);
  // The record and the scene node are both written, so the two positions agree.
  display_object_entry(graph, *cursor.object).position = {x, y};
  set_node_position(graph, *cursor.object, static_cast<float>(x), static_cast<float>(y));
}

}  // namespace quillmere::app
