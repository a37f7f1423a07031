// The screen shake: its start checks, the triangle wave of modes 0 to 2 and its damping, the straight legs
// of mode 3 towards corners drawn from the rand() word the game's Rand shares, the frame tick's step
// count for the elapsed time, the offset the frame build reads, and the cursor follow.

#include "quillmere-app/effects/src/screen_shake.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <vector>

#include "quillmere-app/effects/src/engine_effects.hpp"
#include "quillmere-app/state/src/runtime_services.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"
#include "quillmere-vm/src/native/random_sequence.hpp"

namespace quillmere::app {
namespace {

using Offset = std::pair<float, float>;

struct ShakeArgs {
  std::int32_t mode = 0, amplitude = 8, ticks = 1, cycles = 1, damping = 0, rate = 4, lock = 0;
};

bool start(ScreenShake& shake, const ShakeArgs& a) {
  return start_screen_shake(shake, a.mode, a.amplitude, a.ticks, a.cycles, a.damping, a.rate, a.lock);
}

// The outputs of `count` steps.
std::vector<Offset> steps(ScreenShake& shake, std::uint32_t& random_state, int count) {
  std::vector<Offset> out;
  for (int i = 0; i < count; ++i) {
    step_screen_shake(shake, random_state);
    out.emplace_back(shake.output_x, shake.output_y);
  }
  return out;
}

TEST(ScreenShake, StartChecksEachParameterAndARefusalChangesNothing) {
  struct Case {
    ShakeArgs args;
    bool accepted;
  };
  const std::vector<Case> cases{
      {{.mode = 3}, true},
      {{.mode = 4}, false},
      {{.mode = -1}, false},  // unsigned, so past 3
      {{.ticks = 0}, false},
      {{.cycles = 0}, false},
      {{.ticks = 1, .rate = 0}, false},
      {{.ticks = 5, .rate = 5}, true},  // one step per cycle
      {{.ticks = 5, .rate = 4}, false},
  };
  for (const Case& c : cases) {
    ScreenShake shake;
    shake.amplitude = 77;
    EXPECT_EQ(start(shake, c.args), c.accepted) << c.args.mode << " " << c.args.ticks << " " << c.args.rate;
    EXPECT_EQ(shake.active, c.accepted ? 1 : 0);
    EXPECT_EQ(shake.amplitude, c.accepted ? 8 * 2048 : 77);
  }
  ScreenShake shake;
  ASSERT_TRUE(start(shake, {.amplitude = -3, .ticks = 3, .rate = 2000, .lock = 9}));
  EXPECT_EQ(shake.amplitude, -3 * 2048);
  EXPECT_EQ(shake.steps_per_cycle, 666u);
  EXPECT_EQ(shake.ms_per_step, 0u);
  EXPECT_EQ(shake.restart, 1);
  EXPECT_EQ(shake.lock_renderer, 1);
}

TEST(ScreenShake, ModesZeroToTwoTraceOneTriangleWavePerCycle) {
  struct Case {
    std::int32_t mode;
    std::vector<Offset> outputs;
  };
  const std::vector<Case> cases{
      {0, {{4, 0}, {0, 0}, {-4, 0}, {0, 0}}},
      {1, {{0, 4}, {0, 0}, {0, -4}, {0, 0}}},
      {2, {{4, 4}, {0, 0}, {-4, -4}, {0, 0}}},
  };
  for (const Case& c : cases) {
    ScreenShake shake;
    std::uint32_t random_state = 5;
    ASSERT_TRUE(start(shake, {.mode = c.mode, .cycles = 2}));
    EXPECT_EQ(steps(shake, random_state, 4), c.outputs) << c.mode;
    EXPECT_EQ(shake.cycle, 1u);
    EXPECT_EQ(shake.active, 1);
    EXPECT_EQ(steps(shake, random_state, 4), c.outputs) << "no damping: the second cycle is the first again";
    EXPECT_EQ(shake.active, 0);
    EXPECT_EQ(random_state, 5u) << "only mode 3 draws";
  }
  // The velocity of the first cycle and the reflection at the top.
  ScreenShake shake;
  std::uint32_t random_state = 1;
  ASSERT_TRUE(start(shake, {}));
  step_screen_shake(shake, random_state);
  EXPECT_EQ(shake.velocity, 16384);
  EXPECT_EQ(shake.position, 16384);
  step_screen_shake(shake, random_state);
  EXPECT_EQ(shake.velocity, -16384);
  EXPECT_EQ(shake.position, 0);
}

TEST(ScreenShake, FullDampingStillsTheWaveButTheShakeRunsItsCycles) {
  ScreenShake shake;
  std::uint32_t random_state = 1;
  ASSERT_TRUE(start(shake, {.cycles = 3, .damping = 100}));
  (void)steps(shake, random_state, 4);
  EXPECT_EQ(shake.amplitude, 0);
  EXPECT_EQ(steps(shake, random_state, 4), (std::vector<Offset>(4, Offset{0, 0})));
  EXPECT_EQ(shake.active, 1);
  (void)steps(shake, random_state, 4);
  EXPECT_EQ(shake.active, 0);
  // Half damping halves the swing of the next cycle.
  ASSERT_TRUE(start(shake, {.amplitude = 16, .cycles = 2, .damping = 50}));
  EXPECT_EQ(steps(shake, random_state, 4), (std::vector<Offset>{{8, 0}, {0, 0}, {-8, 0}, {0, 0}}));
  EXPECT_EQ(steps(shake, random_state, 4), (std::vector<Offset>{{4, 0}, {0, 0}, {-4, 0}, {0, 0}}));
}

TEST(ScreenShake, HugeAmplitudesSaturateInsteadOfOverflowing) {
  ScreenShake shake;
  std::uint32_t random_state = 1;
  ASSERT_TRUE(start(shake, {.amplitude = 2147483647, .cycles = 2, .rate = 1}));
  shake.amplitude = std::numeric_limits<std::int64_t>::max();
  step_screen_shake(shake, random_state);
  EXPECT_EQ(shake.velocity, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(shake.output_x, static_cast<float>(std::numeric_limits<std::int64_t>::max() >> 12));
}

TEST(ScreenShake, ModeThreeWalksToCornersDrawnFromTheSharedSequence) {
  ScreenShake shake;
  std::uint32_t random_state = 1;
  std::uint32_t expected_state = 1;
  ASSERT_TRUE(start(shake, {.mode = 3, .amplitude = 8, .cycles = 2}));
  const std::int64_t m = msvc_rand_mean_of_eight(expected_state, 16384);
  const std::int64_t o = msvc_rand_mean_of_eight(expected_state, 16384);
  ASSERT_GT(m, 0);
  step_screen_shake(shake, random_state);
  EXPECT_EQ(random_state, expected_state) << "two means of eight at the start of the cycle";
  EXPECT_EQ(shake.target_x, -m);
  EXPECT_EQ(shake.target_y, -o);
  EXPECT_EQ(shake.output_x, 0.0f) << "the leg starts where the last one ended";
  step_screen_shake(shake, random_state);
  EXPECT_EQ(shake.output_x, static_cast<float>((-m * 1 / 4) >> 12));
  EXPECT_EQ(shake.output_y, static_cast<float>((-o * 1 / 4) >> 12));
  (void)steps(shake, random_state, 2);
  // The next cycle starts at the first corner and heads for the opposite one.
  const std::int64_t m2 = msvc_rand_mean_of_eight(expected_state, 16384);
  const std::int64_t o2 = msvc_rand_mean_of_eight(expected_state, 16384);
  step_screen_shake(shake, random_state);
  EXPECT_EQ(shake.output_x, static_cast<float>(-m >> 12));
  EXPECT_EQ(shake.output_y, static_cast<float>(-o >> 12));
  EXPECT_EQ(shake.target_x, m2);
  EXPECT_EQ(shake.target_y, o2);
  // A shake whose amplitude is not positive heads for the centre without drawing.
  ASSERT_TRUE(start(shake, {.mode = 3, .amplitude = -2}));
  const std::uint32_t before = random_state;
  step_screen_shake(shake, random_state);
  EXPECT_EQ(random_state, before);
  EXPECT_EQ(shake.target_x, 0);
}

TEST(ScreenShake, TheMeanOfEightContinuesTheSequenceOfTheGamesRand) {
  std::uint32_t state = 7;
  EXPECT_EQ(msvc_rand_mean_of_eight(state, 0), 0);
  EXPECT_EQ(msvc_rand_mean_of_eight(state, -4), 0);
  EXPECT_EQ(state, 7u) << "no draw below 1";
  // Modulo 2 per draw, from two rand() results each.
  std::uint32_t reference = 1;
  std::uint32_t sum = 0;
  for (int i = 0; i < 8; ++i) {
    const std::uint32_t high = vm::rand_step(reference);
    const std::uint32_t low = vm::rand_step(reference);
    sum += ((high << 15) | low) % 2;
  }
  state = 1;
  EXPECT_EQ(msvc_rand_mean_of_eight(state, 1), sum / 8);
  EXPECT_EQ(state, reference) << "sixteen steps of the sequence";
  EXPECT_EQ(vm::rand_step(state), vm::rand_step(reference)) << "the game's next Rand goes on after them";
  // The modulus stops at the largest 31-bit value, so every draw stays a remainder.
  state = 1;
  EXPECT_LT(msvc_rand_mean_of_eight(state, std::numeric_limits<std::int64_t>::max()), 1ll << 31);
}

TEST(ScreenShakeTick, ElapsedTimeRunsTheStepsThatFellDue) {
  struct Case {
    ShakeArgs args;
    std::vector<std::uint64_t> frames;
    std::uint32_t steps_run;  // counted over the whole wave
  };
  // 4 updates a second is 250 ms a step; a new shake steps once at once.
  const std::vector<Case> cases{
      {{.cycles = 9}, {0}, 1},
      {{.cycles = 9}, {0, 0}, 1},
      {{.cycles = 9}, {249}, 1},
      {{.cycles = 9}, {250}, 2},
      {{.cycles = 9}, {1000}, 5},           // a slow frame catches up
      {{.cycles = 9}, {100, 100, 100}, 2},  // the accumulator carries the rest
      {{.cycles = 1}, {5000}, 4},           // the shake ends inside the frame
      {{.ticks = 1, .cycles = 9, .rate = 2000}, {0}, 2},  // under a millisecond a step: one a tick
      {{.ticks = 1, .cycles = 9, .rate = 2000}, {0, 50}, 3},
  };
  for (const Case& c : cases) {
    RuntimeState runtime;
    ASSERT_TRUE(start(runtime.graph.screen_shake, c.args));
    for (std::uint64_t ms : c.frames) tick_screen_shake_and_cursor(runtime, ms);
    const ScreenShake& shake = runtime.graph.screen_shake;
    const std::uint32_t run = shake.active ? shake.cycle * shake.steps_per_cycle + shake.step : 4;
    EXPECT_EQ(run, c.steps_run) << c.frames.size() << " frames, first " << c.frames[0];
    EXPECT_EQ(runtime.graph.screen_shake_offset, (Offset{shake.output_x, shake.output_y}));
  }
}

TEST(ScreenShakeTick, TheOffsetFollowsTheShakeAndIsZeroOnceItEnds) {
  RuntimeState runtime;
  EngineEffects effects;
  ASSERT_TRUE(start(runtime.graph.screen_shake, {.cycles = 1}));
  std::vector<FramePoint> seen;
  for (int frame = 0; frame < 5; ++frame) {
    effects.tick_user_playback(runtime, frame == 0 ? 0 : 250);
    seen.push_back(effects.playback_display_offset(runtime));
  }
  EXPECT_EQ(seen, (std::vector<FramePoint>{{4, 0}, {0, 0}, {-4, 0}, {0, 0}, {0, 0}}));
  EXPECT_EQ(runtime.graph.screen_shake.active, 0);
  // Negative frame time counts as none.
  ASSERT_TRUE(start(runtime.graph.screen_shake, {.cycles = 1}));
  effects.tick_user_playback(runtime, -1000);
  EXPECT_EQ(runtime.graph.screen_shake.step, 1u);
}

TEST(CursorFollow, TheBoundObjectGoesToTheRoundedPointerPlusItsOffsets) {
  struct Case {
    FramePoint pointer;
    std::int32_t x_offset, y_offset;
    IntPoint placed;
  };
  const std::vector<Case> cases{
      {{10.5f, -2.5f}, 0, 0, {11, -3}},  // half away from zero
      {{100.4f, 20.6f}, -4, 3, {96, 24}},
      {{3e10f, -3e10f}, 0, 0, {2147483647, -2147483647 - 1}},  // saturated
      {{3e10f, 0}, 1, 0, {-2147483647 - 1, 0}},                // then the sum wraps
  };
  for (const Case& c : cases) {
    RuntimeState runtime;
    runtime.input.cursor.object = 0x80000005;
    runtime.input.cursor.x_offset = c.x_offset;
    runtime.input.cursor.y_offset = c.y_offset;
    runtime.input.pointer_position = c.pointer;
    tick_screen_shake_and_cursor(runtime, 0);
    EXPECT_EQ(runtime.graph.display_objects.at(0x80000005).position, c.placed) << c.pointer.x;
    const ObjectNode& node = runtime.graph.objects.nodes.at(0x80000005);
    EXPECT_EQ(node.x, static_cast<float>(c.placed.x));
    EXPECT_EQ(node.y, static_cast<float>(c.placed.y));
  }
  // Without a pointer, or without a binding, nothing moves.
  RuntimeState runtime;
  runtime.input.cursor.object = 0x80000005;
  tick_screen_shake_and_cursor(runtime, 16);
  runtime.input.cursor.object.reset();
  runtime.input.pointer_position = FramePoint{5, 5};
  tick_screen_shake_and_cursor(runtime, 16);
  EXPECT_TRUE(runtime.graph.display_objects.empty());
  EXPECT_EQ(runtime.graph.objects.nodes.count(0x80000005), 0u);
}

}  // namespace
}  // namespace quillmere::app
