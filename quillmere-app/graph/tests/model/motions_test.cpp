// Object motions: the tween, curve-move and shake starters with their checks and start values, the curve's
// points against a reference natural spline, the shake's wave and envelope, motion ids, the registration
// for timing and input interruption, and the decoding of the twelve-field motion call.
#include "quillmere-app/graph/src/model/motions.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "quillmere-app/graph/src/model/display_object.hpp"
#include "quillmere-app/graph/tests/graph_fixture.hpp"
#include "quillmere-app/system/src/native_input.hpp"

namespace quillmere::app {
namespace {

using vm::VmValue;

// The runtime form of the format call leaves the placeholder unchecked at compile time, so a text
// that no longer fits its argument would only fail when a test runs.
constexpr std::string_view kPriorityText = "無効なプライオリティ [ {} ] が指定されました";
std::string priority_text(std::int32_t v) { return fmt::format(fmt::runtime(kPriorityText), v); }
// One text serves every level refusal here, so the tween's 257 and the curve's 300 are both
// compared with it.
std::string level_text(std::int32_t v) {
  return fmt::format("無効なエフェクトレベル／トランスペアレンシィ／オパシティ／アディションレベル [ {} ] が指定されました", v);
}
std::string rate_text(std::int32_t v) { return fmt::format("無効なフレームレート [ {} ] が指定されました", v); }
// The middle comes first and the target second, in the order the message quotes them; swapped
// arguments would still compile.
std::string x_text(std::int32_t middle, std::int32_t target) {
  return fmt::format("指定された経由Ｘ座標 [ {} ] / 目標Ｘ座標 [ {} ] ではＸ方向のベクトルの一貫性がとれません", middle,
                     target);
}

// GoogleTest builds a new fixture object for every test, so the motion lists, the id counter and
// the clock don't carry over from one test to the next.
class Motions : public ::testing::Test, protected testing::GraphFixture {
protected:
  GraphState& g() { return runtime->graph; }
  MotionTables& tables() { return g().motion_tables; }
  // The downcast is unchecked: it relies on the fixture having put a RecordingInput behind the
  // neighbours' input pointer.
  testing::RecordingInput& input() { return static_cast<testing::RecordingInput&>(*neighbours.input); }
  ObjectHandle sprite() {
    return create_display_object(*runtime, neighbours, kSpriteFamily, GraphObjectKind::Sprite, 0);
  }
  // A request that passes all the checks, so a test can change one field and put the outcome down
  // to that field. The numerator, the fixed parameter and the input fields keep their struct
  // defaults.
  TweenRequest tween(ObjectHandle object) {
    TweenRequest r;
    r.object = object;
    r.target = IntPoint{100, 50};
    r.target_transparency = 128;
    r.duration = 1000;
    r.denominator = 60;
    r.call_name = "Graph90:21";
    return r;
  }
  // With a sprite at X 0 the run is 0, 40, 100, which satisfies the direction check. The fields
  // are filled by position, so a reordered struct would silently change what these numbers mean.
  CurveMoveRequest curve(ObjectHandle object) {
    return CurveMoveRequest{object, 40, -30, 100, 20, 0, 0, 1000, 30, 0, false, 0};
  }
  // Pattern 4, amplitude 100, frequency 10, 3 cycles, damping 20 and 60 samples a second, again
  // filled by position.
  ShakeRequest shake(ObjectHandle object) { return ShakeRequest{object, 4, 100, 10, 3, 20, 60, false, 0}; }
};

// The duration is raised to at least 1, and the sampling interval is numerator * 1000 /
// denominator in whole milliseconds, held between 0 and 0xFFFFFFFF.
TEST_F(Motions, TweenStartValuesAndSampling) {
  const ObjectHandle s = sprite();
  struct Case {
    const char* name;
    std::int32_t duration, numerator, denominator;
    std::uint64_t want_duration, want_interval;
  };
  // For 1 per 30 the interval is 1000 / 30 = 33. The huge case gives 2147483647000, which must
  // stop at 0xFFFFFFFF; plain truncation to 32 bits would leave 0xFFFFFC18 instead.
  const Case cases[] = {
      {"duration 0", 0, 0, 60, 1, 0},           {"duration -5", -5, 0, 60, 1, 0},
      {"duration 1", 1, 0, 60, 1, 0},           {"duration 2", 2, 0, 60, 2, 0},
      {"1 per 30", 1000, 1, 30, 1000, 33},      {"numerator 0", 1000, 0, 30, 1000, 0},
      {"negative interval", 1000, -1, 30, 1000, 0}, {"huge interval", 1000, 0x7FFFFFFF, 1, 1000, 0xFFFFFFFF},
  };
  for (const Case& c : cases) {
    TweenRequest r = tween(s);
    r.duration = c.duration;
    r.numerator = c.numerator;
    r.denominator = c.denominator;
    ASSERT_TRUE(start_object_tween(*runtime, neighbours, r)) << c.name;
    // A start appends its motion, so the newest one is at the back, and it is looked up afresh
    // after each start.
    const TweenMotion& m = tables().tween_motions.back();
    EXPECT_EQ(m.duration, c.want_duration) << c.name;
    EXPECT_EQ(m.sample_interval, c.want_interval) << c.name;
    // The first sample falls due one whole interval after the start, not at time 0.
    EXPECT_EQ(m.next_sample, c.want_interval) << c.name;
  }
  // Start at the display object's position, target as given; without a target the position stays.
  g().display_objects.at(s).position = {7, 8};
  // The start values 7, 8 and 40 differ from the targets 100, 50 and 128, so fields mixed up
  // between start and target would show.
  g().display_objects.at(s).transparency = 40;
  TweenRequest r = tween(s);
  ASSERT_TRUE(start_object_tween(*runtime, neighbours, r));
  const TweenMotion moved = tables().tween_motions.back();
  // The current values begin at the start values. Comparing all nine in one vector prints the
  // whole set when one is off.
  EXPECT_EQ((std::vector<std::int32_t>{moved.start_x, moved.start_y, moved.target_x, moved.target_y,
                                       moved.start_transparency, moved.target_transparency, moved.current_x,
                                       moved.current_y, moved.current_transparency}),
            (std::vector<std::int32_t>{7, 8, 100, 50, 40, 128, 7, 8, 40}));
  r.target.reset();
  ASSERT_TRUE(start_object_tween(*runtime, neighbours, r));
  EXPECT_EQ(tables().tween_motions.back().target_x, 7);
  EXPECT_EQ(g().draw_enabled_flags.at(s), 1) << "a tween shows its object";
}

// Every refusal has to come before anything is recorded: a failed start may leave no motion, no
// used id and no start time.
TEST_F(Motions, TweenRefusalsQuoteTheValueAndStartNothing) {
  const ObjectHandle s = sprite();
  struct Case {
    // Captureless lambdas convert to a plain function pointer, so each row carries only the change
    // it makes to an otherwise valid request.
    void (*change)(TweenRequest&);
    std::string error;
  };
  // The values sit just outside the limits: 0x10000 and -1 for the descriptor, 257 and -1 for the
  // transparency.
  const Case cases[] = {
      {[](TweenRequest& r) { r.input_descriptor = 0x10000; }, priority_text(65536)},
      {[](TweenRequest& r) { r.input_descriptor = -1; }, priority_text(-1)},
      {[](TweenRequest& r) { r.target_transparency = 257; }, level_text(257)},
      {[](TweenRequest& r) { r.target_transparency = -1; }, level_text(-1)},
      {[](TweenRequest& r) { r.denominator = 0; }, rate_text(0)},
      {[](TweenRequest& r) { r.object = 0x12345; }, std::string(kInvalidObjectHandleMessage)},
      // The descriptor is checked first.
      {[](TweenRequest& r) { r.input_descriptor = 0x10000, r.denominator = 0, r.object = 0x12345; },
       priority_text(65536)},
  };
  for (const Case& c : cases) {
    TweenRequest r = tween(s);
    c.change(r);
    const MotionStart started = start_object_tween(*runtime, neighbours, r);
    // The assertion ends the test before error() is read from a start that succeeded.
    ASSERT_FALSE(started) << c.error;
    EXPECT_EQ(started.error(), c.error);
  }
  EXPECT_TRUE(tables().tween_motions.empty());
  // The counter still being 0 shows that refused starts take no id, so the next motion would get
  // 1.
  EXPECT_EQ(tables().motion_counter, 0u);
  EXPECT_TRUE(g().motion_start_times.empty());
}

TEST_F(Motions, TweenTransparencyAndFixedStartValues) {
  const ObjectHandle s = sprite();
  // A mode-1 sprite whose alpha drives its transition starts from the transition value (clamped).
  g().display_objects.at(s).transparency = 30;
  // The third value, 300, is the transition value and the last, 1, the selector. The start is
  // expected at 256, the top of the range, and not at the sprite's own 30.
  g().mode1_records[s] = SpriteMode1Record{1, 2, 300, 0, 0, 1};
  ASSERT_TRUE(start_object_tween(*runtime, neighbours, tween(s)));
  EXPECT_EQ(tables().tween_motions.back().start_transparency, 256);
  // With selector 2 the alpha no longer drives the transition, so the same record is passed over
  // and the sprite's own transparency of 30 counts again.
  g().mode1_records[s].transition_selector = 2;
  ASSERT_TRUE(start_object_tween(*runtime, neighbours, tween(s)));
  EXPECT_EQ(tables().tween_motions.back().start_transparency, 30);

  // The fixed parameter starts without its fraction; its target by the twelve-field call's rule.
  g().display_objects.at(s).fixed_parameter = 0x28000;
  // The fixed parameter is 16.16: 0x28000 is 2.5, and dropping the fraction gives a start of
  // 0x20000.
  struct Case {
    bool enabled;
    std::int32_t target;
    std::int32_t want;
  };
  // An enabled target is shifted up sixteen bits, so 5 becomes 0x50000. 0x7FFF is the largest that
  // still fits a signed 32-bit value, and 0x8000 is held at 0x7FFFFFFF. A target of -1, or a
  // disabled one, keeps the start value.
  for (const Case& c : {Case{true, -1, 0x20000}, Case{true, 0x8000, 0x7FFFFFFF}, Case{true, 0x7FFF, 0x7FFF0000},
                        Case{true, 5, 0x50000}, Case{false, 5, 0x20000}}) {
    TweenRequest r = tween(s);
    r.fixed_enabled = c.enabled;
    r.fixed_target = c.target;
    ASSERT_TRUE(start_object_tween(*runtime, neighbours, r));
    EXPECT_EQ(tables().tween_motions.back().start_fixed, 0x20000);
    EXPECT_EQ(tables().tween_motions.back().target_fixed, c.want) << c.target;
  }
}

TEST_F(Motions, TweenRemovesOnlyItsObjectsAlphaAnimations) {
  const ObjectHandle s = sprite();
  // The sprite's two entries stand first and third, between those of other objects, so removal has
  // to reach all of them and keep the order of the rest.
  tables().alpha_animations = {{s, 0, 1, 10, 0, 0}, {7, 0, 1, 10, 0, 0}, {s, 1, 0, 5, 0, 0}, {8, 0, 1, 10, 0, 0}};
  ASSERT_TRUE(start_object_tween(*runtime, neighbours, tween(s)));
  ASSERT_EQ(tables().alpha_animations.size(), 2u);
  EXPECT_EQ(tables().alpha_animations[0].object, 7);
  EXPECT_EQ(tables().alpha_animations[1].object, 8);
}

TEST_F(Motions, AlphaControlExTakesSevenValues) {
  const ObjectHandle s = sprite();
  // Six values are one too few. The count is refused with a text of its own before a tween is
  // built.
  const std::vector<std::int32_t> six{s, 10, 500, 30, 1, 0};
  EXPECT_EQ(start_alpha_control_ex(*runtime, neighbours, six).error(), "Graph90:22 expected seven arguments");
  // After the object come transparency 10, duration 500, denominator 30 and numerator 1, hence the
  // interval of 33; the closing 3 is the input descriptor.
  const std::vector<std::int32_t> seven{s, 10, 500, 30, 1, 0, 3};
  ASSERT_TRUE(start_alpha_control_ex(*runtime, neighbours, seven));
  const TweenMotion& m = tables().tween_motions.back();
  EXPECT_EQ(m.target_transparency, 10);
  EXPECT_EQ(m.duration, 500u);
  EXPECT_EQ(m.sample_interval, 33u);
  // This call carries no position, so the tween gets none either and the target falls back to
  // where the object already is.
  EXPECT_EQ(m.target_x, m.start_x);
  EXPECT_EQ(m.input_descriptor, 3);
}

// Tweens, curves and shakes draw on one counter, so an id names a single motion across the three
// lists. Id 0 stays free because a shake on an unknown object returns it to say that nothing
// started.
TEST_F(Motions, IdsRiseAcrossTheListsAndSkipZero) {
  const ObjectHandle s = sprite();
  EXPECT_EQ(*start_object_tween(*runtime, neighbours, tween(s)), 1u);
  EXPECT_EQ(*start_curve_move_control(*runtime, neighbours, curve(s)), 2u);
  EXPECT_EQ(*start_shake_object_control(*runtime, neighbours, shake(s)), 3u);
  // Two steps from the end of the range: the next id is the largest 64-bit value, the one after
  // would wrap to 0, and that is passed over in favour of 1.
  tables().motion_counter = std::numeric_limits<std::uint64_t>::max() - 1;
  EXPECT_EQ(next_motion_id(tables()), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(*start_object_tween(*runtime, neighbours, tween(s)), 1u);
  EXPECT_EQ(tables().motion_counter, 1u);
}

TEST_F(Motions, RegistrationNotesTimeScopesAndInputBaselines) {
  const ObjectHandle s = sprite();
  // A clock value other than 0 proves that the start time is read from the graph clock and not
  // merely left at its default.
  runtime->frame.graph_clock = 1234;
  // The two press counts differ, so the record shows which baseline took which: 3 goes to the
  // primary one and 5 to the message one.
  input().class_presses = {{1, 3}, {0x182, 5}};
  input().message_classes = 0x2;
  TweenRequest r = tween(s);
  r.input_enabled = true;
  r.input_descriptor = 7;
  const std::uint64_t id = *start_object_tween(*runtime, neighbours, r);
  // This tween leaves input disabled. It gets a start time like the other, but no interrupt
  // record, which is why only one is expected below.
  const std::uint64_t quiet = *start_object_tween(*runtime, neighbours, tween(s));
  EXPECT_EQ(g().motion_start_times, (std::map<std::uint64_t, std::uint64_t>{{id, 1234}, {quiet, 1234}}));
  ASSERT_EQ(g().motion_interrupts.size(), 1u);
  const InputInterruptRecord& record = g().motion_interrupts.at(id);
  EXPECT_EQ(record.primary_baseline, 3u);
  EXPECT_EQ(record.message_baseline, 5u);
  EXPECT_EQ(record.input_descriptor, 7);
  // Descriptor 7 is held under 0x7FFFF, which has 7 in the upper half and the lower sixteen bits
  // set, in the keyboard and the pointer scopes alike.
  EXPECT_TRUE(runtime->input.keyboard_scopes.contains(0x7FFFF) && runtime->input.pointer_scopes.contains(0x7FFFF));

  // A second hold of the same key keeps it until both let go.
  register_object_motion(*runtime, input(), 99, true, 7);
  // Motion 99 was registered with the same descriptor, so this takes away one of two holds. A
  // scope kept as a plain set entry would vanish here, while 99 still needs it.
  unregister_object_motion(*runtime, id);
  EXPECT_TRUE(runtime->input.keyboard_scopes.contains(0x7FFFF) && runtime->input.pointer_scopes.contains(0x7FFFF));
  unregister_object_motion(*runtime, 99);
  EXPECT_TRUE(runtime->input.keyboard_scopes.empty() && runtime->input.pointer_scopes.empty());
  // The quiet tween never held a scope, so ending it only has to clear its start time.
  unregister_object_motion(*runtime, quiet);
  EXPECT_TRUE(g().motion_start_times.empty());
  EXPECT_TRUE(g().motion_interrupts.empty());
}

// Steps are duration * rate / 1000 rounded down but at least 1, and the step time is the duration
// divided by the steps. A negative duration counts as 0.
TEST_F(Motions, CurveStepsAndStepTime) {
  const ObjectHandle s = sprite();
  struct Case {
    std::int32_t duration, rate;
    std::uint32_t steps;
    std::uint64_t step_time;
  };
  // The edge lies between 66 and 67: 66 * 30 / 1000 is 1.98, so one step of 66, while 67 gives
  // 2.01, so two steps of 33. Dividing 66 by a rounded 33 ms interval would wrongly give two.
  for (const Case& c : {Case{1000, 30, 30, 33}, Case{50, 30, 1, 50}, Case{0, 30, 1, 0}, Case{-5, 30, 1, 0},
                        Case{66, 30, 1, 66}, Case{67, 30, 2, 33}}) {
    CurveMoveRequest r = curve(s);
    r.duration = c.duration;
    r.sample_rate = c.rate;
    ASSERT_TRUE(start_curve_move_control(*runtime, neighbours, r)) << c.duration;
    const CurveMotion& m = tables().curve_motions.back();
    EXPECT_EQ(m.steps, c.steps) << c.duration;
    EXPECT_EQ(m.step_time, c.step_time) << c.duration;
  }
  // The loop leaves its motions in the list, so the front one is still the first case, with 1000
  // ms at 30 a second.
  const CurveMotion& m = tables().curve_motions.front();
  EXPECT_EQ(curve_point(m.path, m.steps, m.steps), (CurvePoint{100, 20})) << "point 30 of 31 is the target";
  // Unlike a tween, a curve doesn't begin with its start values as current. The lowest 32-bit
  // integer lies outside the transparency range, so it can't pass for a sampled level.
  EXPECT_EQ((std::vector<std::int32_t>{m.current_x, m.current_y, m.current_transparency}),
            (std::vector<std::int32_t>(3, std::numeric_limits<std::int32_t>::min())));
  EXPECT_EQ(g().draw_enabled_flags.at(s), 1);
}

TEST_F(Motions, CurveRefusals) {
  const ObjectHandle s = sprite();
  struct Case {
    const char* name;
    void (*change)(CurveMoveRequest&);
    std::string error;
  };
  // X has to run strictly one way from the start over the middle to the target, here 0, 40, 100.
  // Equal values are refused as well as reversed ones. A rate of 0 gets the rate text, but -30
  // gets the X text although the coordinates themselves are in order.
  const Case cases[] = {
      {"descriptor", [](CurveMoveRequest& r) { r.input_descriptor = 0x10000; }, priority_text(65536)},
      {"transparency", [](CurveMoveRequest& r) { r.target_transparency = 300; }, level_text(300)},
      {"object", [](CurveMoveRequest& r) { r.object = 0x12345; }, std::string(kInvalidObjectHandleMessage)},
      {"rate 0", [](CurveMoveRequest& r) { r.sample_rate = 0; }, rate_text(0)},
      {"negative rate", [](CurveMoveRequest& r) { r.sample_rate = -30; }, x_text(40, 100)},
      {"middle at the start", [](CurveMoveRequest& r) { r.middle_x = 0; }, x_text(0, 100)},
      {"middle beyond", [](CurveMoveRequest& r) { r.middle_x = 101; }, x_text(101, 100)},
      {"middle at the target", [](CurveMoveRequest& r) { r.middle_x = 100; }, x_text(100, 100)},
      {"target at the start", [](CurveMoveRequest& r) { r.target_x = 0; }, x_text(40, 0)},
      {"leftward, middle right", [](CurveMoveRequest& r) { r.target_x = -100; }, x_text(40, -100)},
  };
  for (const Case& c : cases) {
    CurveMoveRequest r = curve(s);
    c.change(r);
    const MotionStart started = start_curve_move_control(*runtime, neighbours, r);
    ASSERT_FALSE(started) << c.name;
    EXPECT_EQ(started.error(), c.error) << c.name;
  }
  EXPECT_TRUE(tables().curve_motions.empty());

  // The start values are read before the X check: an object known only by its flag keeps the default
  // display object that reading them made.
  const ObjectHandle flagged = 0x4000;
  // Setting the enabled flag is enough for the handle to count as a known object, even though no
  // display object exists for it yet.
  g().enabled_flags[flagged] = 1;
  CurveMoveRequest r = curve(flagged);
  // The default start X is 0 and the target 100, so a middle of -3 lies on the wrong side and the
  // start fails only after the start values were read.
  r.middle_x = -3;
  EXPECT_FALSE(start_curve_move_control(*runtime, neighbours, r));
  EXPECT_TRUE(g().display_objects.contains(flagged));
}

// Reference points: scipy.interpolate.CubicSpline(bc_type='natural') through (0, 0), (h1, ym - y0) and
// (H, y1 - y0), sampled at u = i H / steps, both offsets rounded half away from zero.
TEST_F(Motions, CurvePointsMatchAReferenceNaturalSpline) {
  struct Case {
    IntPoint start, middle, target;
    std::int32_t steps;
    std::vector<CurvePoint> points;
  };
  // The first path runs right and samples its middle exactly at step 4. The second runs left in
  // steps of -20 and passes X 150 between samples. In the third the middle is one pixel from the
  // start, and the steep rise carries the curve to 27480, far above its own 500.
  const Case cases[] = {
      {{0, 0}, {40, -30}, {100, 20}, 10,
       {{0, 0}, {10, -10}, {20, -20}, {30, -27}, {40, -30}, {50, -29}, {60, -24}, {70, -16}, {80, -5}, {90, 7},
        {100, 20}}},
      {{200, 50}, {150, 90}, {60, 10}, 7,
       {{200, 50}, {180, 71}, {160, 86}, {140, 90}, {120, 81}, {100, 63}, {80, 38}, {60, 10}}},
      {{10, 10}, {11, 500}, {300, 0}, 5, {{10, 10}, {68, 20613}, {126, 27480}, {184, 24044}, {242, 13739}, {300, 0}}},
  };
  for (const Case& c : cases) {
    const ObjectHandle s = sprite();
    g().display_objects.at(s).position = c.start;
    // With a duration of 1000 the rate equals the number of steps, so c.steps can be handed over
    // as the rate.
    CurveMoveRequest r{s, c.middle.x, c.middle.y, c.target.x, c.target.y, 0, 0, 1000, c.steps, 0, false, 0};
    ASSERT_TRUE(start_curve_move_control(*runtime, neighbours, r));
    const CurveMotion& m = tables().curve_motions.back();
    ASSERT_EQ(m.steps, static_cast<std::uint32_t>(c.steps));
    std::vector<CurvePoint> points;
    // Both ends are included, which makes steps + 1 points; point 0 is the start and the last one
    // the target.
    for (std::uint32_t i = 0; i <= m.steps; ++i) points.push_back(curve_point(m.path, m.steps, i));
    EXPECT_EQ(points, c.points) << c.start.x;
  }
}

TEST_F(Motions, ShakeSamplingWaveAndEnvelope) {
  const ObjectHandle s = sprite();
  g().display_objects.at(s).position = {5, 6};
  ASSERT_TRUE(start_shake_object_control(*runtime, neighbours, ShakeRequest{s, 4, 100, 10, 3, 20, 60, false, 0}));
  ShakeMotion& m = tables().shake_motions.back();
  // 1000 / 60 gives 16 ms. One cycle has 60 / 10 = 6 samples, and three cycles make 18.
  EXPECT_EQ(m.step_time, 16u);
  EXPECT_EQ(m.wave.size(), 6u);
  EXPECT_EQ(m.total_samples, 18u);
  EXPECT_EQ((std::pair{m.rest_x, m.rest_y}), (std::pair{5, 6}));
  EXPECT_EQ(g().draw_enabled_flags.at(s), 0) << "a shake leaves drawing alone";

  // Amplitudes are 16.16, so 100 is written as 100 * 65536; the 20 is the percentage lost per
  // cycle and the 10 the number of cycles.
  ShakeEnvelope envelope{100 * 65536, 20, 10, 0, 100 * 65536};
  std::vector<std::int32_t> amplitudes;
  // Each cycle keeps 80 percent: 100, 80, 64, then 51.2 cut to 51. Cycle 50 is answered with cycle
  // 9, about 13.4. Asking for cycle 1 last checks that the same envelope can go back and still
  // give 80.
  for (std::uint32_t cycle : {0u, 1u, 2u, 3u, 50u, 1u}) amplitudes.push_back(shake_amplitude(envelope, cycle));
  EXPECT_EQ(amplitudes, (std::vector<std::int32_t>{100, 80, 64, 51, 13, 80})) << "held at the last cycle, 9";

  // A billion cycles cost a few thousand steps: the amplitude settles at 0, or flips between two values.
  ShakeEnvelope fading{100 * 65536, 1, 0xFFFFFFFF, 0, 100 * 65536};
  EXPECT_EQ(shake_amplitude(fading, 1000000000), 0);
  ShakeEnvelope flipping{100 * 65536, 200, 0xFFFFFFFF, 0, 100 * 65536};
  // A loss of 200 percent multiplies by -1 each cycle, so an odd cycle gives -100 and an even one
  // 100.
  EXPECT_EQ(shake_amplitude(flipping, 1000000001), -100);
  EXPECT_EQ(shake_amplitude(flipping, 1000000002), 100);

  using Wave = std::vector<std::int32_t>;
  // In these waves 0x10000 stands for 1.0. Patterns 4 and 5 swing half out to both sides, 1 and 3
  // go to one side only, and 0 mirrors 1. Each cycle ends on 0, back at the rest position.
  EXPECT_EQ(shake_wave(4, 4), (Wave{0x8000, 0, -0x8000, 0}));
  EXPECT_EQ(shake_wave(5, 4), (Wave{0x8000, 0, -0x8000, 0}));
  EXPECT_EQ(shake_wave(1, 4), (Wave{0x8000, 0x10000, 0x8000, 0}));
  EXPECT_EQ(shake_wave(3, 4), (Wave{0x8000, 0x10000, 0x8000, 0}));
  EXPECT_EQ(shake_wave(0, 4), (Wave{-0x8000, -0x10000, -0x8000, 0}));
}

TEST_F(Motions, ShakeRefusals) {
  const ObjectHandle s = sprite();
  const std::string range = "Graph90:2C rejected mode/frequency/cycle/sample-rate arguments";
  struct Case {
    ShakeRequest request;
    std::string error;
  };
  // Frequency and rate are compared unsigned: -10 becomes 4294967286, so a rate of 60 lies below
  // it, while -1 becomes 4294967295 and passes on to the range check. At a rate of 1001 the
  // whole-millisecond step would come to 0.
  const Case cases[] = {
      {{s, 6, 10, 10, 3, 0, 60, false, 0}, "無効な振動パターン [ 6 ] が指定されました"},
      {{s, -1, 10, 10, 3, 0, 60, false, 0}, "無効な振動パターン [ -1 ] が指定されました"},
      {{s, 0, 10, 0, 3, 0, 60, false, 0}, "無効な周波数 [ 0 ] が指定されました"},
      {{s, 0, 10, 10, 0, 0, 60, false, 0}, "無効な繰り返し回数 [ 0 ] が指定されました"},
      {{s, 0, 10, 10, 3, 0, 0, false, 0}, rate_text(0)},
      {{s, 0, 10, 70, 3, 0, 60, false, 0}, rate_text(60) + "\n\nフレームレートは周波数と等しいか高くなければなりません"},
      {{s, 0, 10, 10, 3, 0, 1001, false, 0}, range},
      {{s, 0, 10, 10, -3, 0, 60, false, 0}, range},
      {{s, 0, 10, -10, 3, 0, 60, false, 0}, rate_text(60) + "\n\nフレームレートは周波数と等しいか高くなければなりません"},
      {{s, 0, 10, -10, 3, 0, -1, false, 0}, range},  // unsigned the rate is not below the frequency
  };
  for (const Case& c : cases) {
    const MotionStart started = start_shake_object_control(*runtime, neighbours, c.request);
    ASSERT_FALSE(started) << c.error;
    EXPECT_EQ(started.error(), c.error);
  }
  // An object nobody knows starts nothing and is no error.
  EXPECT_EQ(start_shake_object_control(*runtime, neighbours, ShakeRequest{0x12345, 9, 0, 0, 0, 0, 0, false, 0}), 0u);
  // The request for the unknown object also had a bad pattern and zero counts, so the result of 0
  // shows that the object is looked up before the other arguments are checked.
  EXPECT_TRUE(tables().shake_motions.empty());
  EXPECT_EQ(tables().motion_counter, 0u);
  EXPECT_FALSE(graph_work_pending(tables(), ScreenShake{}));
  // Even a default entry counts as work: an alpha animation being in the list is what matters, not
  // its contents.
  tables().alpha_animations.push_back({});
  EXPECT_TRUE(graph_work_pending(tables(), ScreenShake{}));
}

// A waiting thread also holds for graph work outside the motion lists: a pending-work record whose flag
// is set, or the graph being busy; a record whose flag is clear holds nothing.
TEST(GraphWorkPending, ListsThenPendingFlagsThenTheBusyFlag) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::uint64_t, bool>> flags;
    bool busy;
    bool pending;
  };
  const Case cases[] = {
      {"nothing", {}, false, false},
      {"a cleared flag", {{3, false}}, false, false},
      {"a set flag among cleared ones", {{1, false}, {9, true}}, false, true},
      {"the graph busy", {}, true, true},
      {"busy with only cleared flags", {{1, false}}, true, true},
  };
  for (const Case& c : cases) {
    MotionTables tables;
    // Indexing creates the record, so a cleared flag is tested as a record that exists and not as
    // a missing one. The tables are new for each case, so no flag reaches the next.
    for (const auto& [key, flag] : c.flags) tables.pending_flags[key].flag = flag;
    tables.graph_busy = c.busy;
    EXPECT_EQ(graph_work_pending(tables, ScreenShake{}), c.pending) << c.what;
  }
  // A running screen shake holds the waiting thread like a motion.
  ScreenShake running;
  running.active = 1;
  EXPECT_TRUE(graph_work_pending(MotionTables{}, running));
}

TEST(MotionControlArgs, DecodesTwelveIntegerLikeValues) {
  // Top of stack first: the last argument leads.
  std::vector<VmValue> values;
  // The list is the call reversed, so the object stands last. Its handle has the top bit set and
  // goes in as a negative integer, yet must come out as the same handle. The -5 comes back as 0,
  // and the 1 in second place as true.
  for (std::int32_t v : {9, 1, 60, 1, -5, 0x8000, 3, 200, 2, 20, 10, static_cast<std::int32_t>(0x80000001u)})
    values.push_back(VmValue::Int(v));
  values[0] = VmValue::Ptr(9);  // the descriptor as an address still counts
  const std::optional<MotionControlArgs> decoded = decode_motion_control_args(values);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, (MotionControlArgs{static_cast<ObjectHandle>(0x80000001), 10, 20, 2, 200, 3, 0x8000, 0, 1, 60,
                                         true, 9}));
  // Taking the first eleven from the top drops the deepest value, the object.
  std::vector<VmValue> short_list(values.begin(), values.begin() + 11);
  EXPECT_FALSE(decode_motion_control_args(short_list));
  std::vector<VmValue> with_text = values;
  // Index 5 is the seventh argument in call order; a value there that isn't integer-like refuses
  // the whole call.
  with_text[5] = VmValue::None();
  EXPECT_FALSE(decode_motion_control_args(with_text));
  // Only the first twelve in call order count: a thirteenth on top is not looked at, one below them is.
  std::vector<VmValue> longer = values;
  longer.insert(longer.begin(), VmValue::None());
  EXPECT_EQ(decode_motion_control_args(longer), decoded);
  longer.erase(longer.begin());
  // At the back the empty value becomes the first argument in call order, so it falls within the
  // twelve that are decoded, and the descriptor on top drops out of them.
  longer.push_back(VmValue::None());
  EXPECT_FALSE(decode_motion_control_args(longer));
}

}  // namespace
}  // namespace quillmere::app
