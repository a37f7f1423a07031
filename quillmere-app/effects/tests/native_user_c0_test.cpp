// The UserC0 dispatcher: how every number is answered and how many arguments it takes off the call, the
// spline registry's creation and release, and the effects service answering UserC0 itself.

#include "quillmere-app/effects/src/native_user_c0.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "quillmere-app/effects/src/engine_effects.hpp"
#include "quillmere-app/effects/src/rain/rain_screens.hpp"
#include "quillmere-app/effects/tests/particle_calls_fixture.hpp"

namespace quillmere::app {
namespace {

using testing::ParticleCallsFixture;

// These tests drive the UserC0 dispatcher one call at a time and check two things: the answer, and
// how many arguments are left on the call. Calls are either built by hand or made through the
// fixture, which records the remaining count in left. Served calls consume their arguments, while
// the unregistered, unhandled, short and neighbourless calls tried here leave them in place. The
// spline tests rely on the counter and the handle table in the runtime state, so their calls must
// run in the order written.
constexpr std::size_t kGiven = 20;  // more than any call takes

// Yields 1000 to 1019, so each argument has its own value. The longest served call takes 18, which
// still leaves 2 on the call.
std::vector<std::int32_t> given_args() {
  std::vector<std::int32_t> args;
  for (std::int32_t i = 0; i < static_cast<std::int32_t>(kGiven); ++i) args.push_back(1000 + i);
  return args;
}

// The calls this dispatcher serves and the arguments each takes, as the scripts' calls are documented.
const std::map<std::uint16_t, std::size_t> kServed = {
    {0x00, 2},  {0x01, 1},  {0x04, 2},  {0x05, 6},  {0x08, 1},  {0x09, 2},  {0x0A, 2},  {0x0B, 10},
    {0x0C, 2},  {0x0D, 2},  {0x0F, 1},  {0x10, 12}, {0x18, 7},  {0x1A, 8},  {0x1B, 3},  {0x1F, 1},
    {0x20, 4},  {0x24, 2},  {0x25, 11}, {0x28, 4},  {0x29, 16}, {0x2C, 2},  {0x2D, 18}, {0xC0, 0},
    {0xC1, 1},  {0xC2, 4},  {0xC3, 3},  {0xF0, 5},
};

// Sweeps the number space through four exclusive outcomes. The order of the branches matters:
// kServed is consulted first, so that the later range test up to 0x2D covers just the gaps between
// served numbers, such as 0x02 or 0x06.
TEST(UserC0Dispatch, EveryNumberIsServedRoutedToRainUnregisteredOrNotHandled) {
  std::vector<std::uint16_t> numbers;
  for (std::uint16_t n = 0; n <= 0xFF; ++n) numbers.push_back(n);
  // Three of these have the low byte of a served or rain number (0x00, 0xC0, 0x40). A dispatcher
  // that cut the number to 8 bits would answer them; they must come back as not handled.
  for (std::uint16_t n : {0x100, 0x1C0, 0x140, 0xFFFF}) numbers.push_back(n);
  for (std::uint16_t number : numbers) {
    SCOPED_TRACE(number);
    // A new fixture for each number keeps a screen or spline made by one call from changing the
    // answer to the next.
    ParticleCallsFixture f;
    const vm::NativeCallResult answer = f.call(number, given_args());
    if (const auto served = kServed.find(number); served != kServed.end()) {
      EXPECT_FALSE(answer.is_not_handled());
      EXPECT_FALSE(ParticleCallsFixture::error_of(answer).starts_with("unregistered"));
      // For example 0x2D takes 18 of the 20 and leaves 2, while 0xC0 takes none and leaves 20.
      EXPECT_EQ(f.left, kGiven - served->second) << "the arguments it takes, taken from the end";
      EXPECT_EQ(user_c0_argument_count(number), served->second);
    } else if (number >= 0x40 && number <= 0x4F) {
      // Whatever the rain calls answer, the dispatcher hands the call to them as it came.
      ParticleCallsFixture direct;
      // The same call goes straight to the rain code on a second, untouched runtime. Outcome,
      // error text and remaining arguments must then match what came through the dispatcher.
      vm::NativeCall same = testing::graph_call(0xC0, number, testing::ints(given_args()));
      const vm::NativeCallResult expected = rain_screen_call(*direct.runtime, direct.neighbours, same);
      EXPECT_EQ(user_c0_route(number), UserC0Route::Rain);
      ASSERT_EQ(answer.is_failed(), expected.is_failed());
      ASSERT_FALSE(answer.is_not_handled());
      if (answer.is_failed()) {
        EXPECT_EQ(answer.error(), expected.error());
      }
      EXPECT_EQ(f.left, same.args.size());
    } else if (number <= 0x2D) {
      // The number is printed as two upper-case hex digits, so 0x06 ends in "C0:06".
      EXPECT_EQ(ParticleCallsFixture::error_of(answer), fmt::format("unregistered particle syscall C0:{:02X}", number));
      EXPECT_EQ(f.left, kGiven) << "an unregistered call keeps its arguments";
    } else {
      // Reached by 0x2E to 0x3F, by the numbers from 0x50 up that are not in the table, and by
      // those above 0xFF.
      EXPECT_TRUE(answer.is_not_handled());
      EXPECT_EQ(f.left, kGiven) << "the VM's fallback gets the arguments";
    }
  }
}

// The expected answers are constants, unrelated to the arguments of 1000 and up that are passed
// in.
TEST(UserC0Dispatch, TheInterpretersCallsThatReachItAnswerFixedValues) {
  struct Case {
    std::uint16_t number;
    std::int32_t answer;
  };
  for (const Case c : {Case{0xC2, 1}, Case{0xC3, 4}, Case{0xF0, static_cast<std::int32_t>(0x80000001u)}}) {
    ParticleCallsFixture f;
    const vm::NativeCallResult answer = f.call(c.number, given_args());
    ASSERT_TRUE(answer.is_done());
    EXPECT_EQ(answer.value().as_int(), c.answer) << c.number;
  }
  ParticleCallsFixture f;
  // A valid particle screen family as first argument does not make 0x06 a served call: it still
  // fails as unregistered and keeps its four arguments.
  EXPECT_EQ(ParticleCallsFixture::error_of(f.call(0x06, {static_cast<std::int32_t>(kParticleScreenFamily), 1, 0, 0})), "unregistered particle syscall C0:06");
  EXPECT_EQ(f.left, 4u);
}

TEST(UserC0Dispatch, OtherGroupsAndShortCallsAreLeftAlone) {
  ParticleCallsFixture f;
  for (std::uint8_t group : {0xB0, 0x90, 0x80}) {
    // 0x00 would create a screen, 0x40 would go to the rain calls and 0xC0 would create a spline
    // if the group were ignored.
    for (std::uint16_t number : {0x00, 0x40, 0xC0}) {
      vm::NativeCall call = testing::graph_call(group, number, testing::ints({1, 2, 3}));
      EXPECT_TRUE(user_c0_dispatch(*f.runtime, &f.neighbours, call).is_not_handled()) << int{group} << " " << number;
      EXPECT_EQ(call.args.size(), 3u);
    }
  }
  // Number 0xC0 was tried in three foreign groups, so an entry here would mean one of them had
  // reached the spline registry.
  EXPECT_TRUE(f.runtime->splines.empty());

  // The count is checked before anything is taken: with 3 of 6 arguments the call fails and the 3
  // remain.
  EXPECT_EQ(ParticleCallsFixture::error_of(f.call(0x05, {1, 2, 3})),
            "UserC0_05_ConfigureParticleScreenDisplay takes 6 arguments, the call holds 3");
  EXPECT_EQ(f.left, 3u);
  EXPECT_EQ(ParticleCallsFixture::error_of(f.call(0xC1, {})), "UserC0_C1_ReleaseSpline takes 1 arguments, the call holds 0");

  // Null neighbours fail the creation before its two arguments are taken and before a screen is
  // added.
  vm::NativeCall without = testing::graph_call(0xC0, 0x00, testing::ints({16, 16}));
  EXPECT_EQ(ParticleCallsFixture::error_of(user_c0_dispatch(*f.runtime, nullptr, without)),
            "UserC0_00_CreateParticleScreen: the particle calls have no graph neighbours attached");
  EXPECT_EQ(without.args.size(), 2u);
  EXPECT_TRUE(f.system().screens.empty());
}

// A handle is 0x80000000 plus the counter, so ids 0 and 1 give 0x80000000 and 0x80000001, both
// negative as signed words. Releasing answers 0 for a held handle and 1 for one that is unknown or
// already released.
TEST(SplineRegistry, HandlesCountUpFromTheFirstAndAReleasedOneIsGone) {
  ParticleCallsFixture f;
  const vm::NativeCallResult first = f.call(0xC0, {});
  const vm::NativeCallResult second = f.call(0xC0, {});
  ASSERT_TRUE(first.is_done() && second.is_done());
  EXPECT_EQ(static_cast<std::uint32_t>(first.value().as_int()), 0x80000000u);
  EXPECT_EQ(static_cast<std::uint32_t>(second.value().as_int()), 0x80000001u);
  EXPECT_EQ(f.runtime->next_spline_id, 2u);
  const std::int32_t handle = first.value().as_int();
  const auto release = [&](std::int32_t h) { return f.call(0xC1, {h}).value().as_int(); };
  EXPECT_EQ(release(handle), 0);
  EXPECT_EQ(release(handle), 1);
  EXPECT_EQ(release(12345), 1);
  EXPECT_EQ(f.runtime->splines.size(), 1u);
  EXPECT_TRUE(f.runtime->splines.contains(second.value().as_int()));
}

// The sum wraps in 32 bits: 0x80000000 + 0xFFFFFFFE is 0x7FFFFFFE, and the next id gives
// 0x7FFFFFFF and turns the counter to 0. The third creation therefore lands on the handle planted
// below; it is handed out again with its record cleared, not skipped.
TEST(SplineRegistry, TheCounterWrapsAndAHandleStillInUseStartsEmpty) {
  ParticleCallsFixture f;
  f.runtime->next_spline_id = 0xFFFFFFFE;
  SplineRecord& old = f.runtime->splines[static_cast<std::int32_t>(0x80000000u)];
  old.points = {{1, 2, 3}, {4, 5, 6}};
  old.duration = 50;
  EXPECT_EQ(f.call(0xC0, {}).value().as_int(), 0x7FFFFFFE);
  EXPECT_EQ(f.call(0xC0, {}).value().as_int(), 0x7FFFFFFF);
  EXPECT_EQ(f.runtime->next_spline_id, 0u);
  EXPECT_EQ(f.call(0xC0, {}).value().as_int(), static_cast<std::int32_t>(0x80000000u));
  const SplineRecord& reset = f.runtime->splines.at(static_cast<std::int32_t>(0x80000000u));
  EXPECT_TRUE(reset.points.empty());
  EXPECT_EQ(reset.duration, 0);
}

// Goes through the service's own entry points, which take no neighbours. Spline creation works
// without them, whereas creating a screen fails with the same text as a direct dispatch with null
// neighbours.
TEST(UserC0Dispatch, TheEffectsServiceAnswersUserC0AndUserB0Itself) {
  EngineEffects effects;
  RuntimeState runtime;
  vm::NativeCall create = testing::graph_call(0xC0, 0xC0);
  const vm::NativeCallResult answer = effects.user_c0_dispatch(runtime, create);
  ASSERT_TRUE(answer.is_done());
  EXPECT_EQ(static_cast<std::uint32_t>(answer.value().as_int()), 0x80000000u);
  // Without the graph's neighbours a particle call cannot place its object.
  vm::NativeCall screen = testing::graph_call(0xC0, 0x00, testing::ints({8, 8}));
  EXPECT_EQ(ParticleCallsFixture::error_of(effects.user_c0_dispatch(runtime, screen)),
            "UserC0_00_CreateParticleScreen: the particle calls have no graph neighbours attached");
  vm::NativeCall user_b0 = testing::graph_call(0xB0, 0x12);
  EXPECT_TRUE(effects.user_b0_dispatch(runtime, user_b0).is_not_handled());
}

}  // namespace
}  // namespace quillmere::app
