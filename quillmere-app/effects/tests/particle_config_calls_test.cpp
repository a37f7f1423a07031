// The particle screen configuration calls through the UserC0 dispatcher: camera and projection, the
// simulation tick, the wind and its draws, emission limits within the slot count, firefly emitters, and
// the pre-run with its bound.

#include "quillmere-app/effects/src/particles/particle_config_calls.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "quillmere-app/effects/src/particles/particle_simulation.hpp"
#include "quillmere-app/effects/tests/particle_calls_fixture.hpp"
#include "quillmere-app/state/src/native_work_rates.hpp"
#include "quillmere-vm/src/native/random_sequence.hpp"

namespace quillmere::app {
namespace {

using testing::ParticleCallsFixture;

constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();

// Creates its screen in a member initializer, so the handle exists before a test body runs. The
// base part is constructed first, which gives create() a runtime to work on. If creation fails,
// the test is marked failed and the handle is 0.
struct ScreenFixture : ParticleCallsFixture {
  std::int32_t handle = create(8, 8);
  // Hides the base overload that takes a handle, hence the qualified call to reach it.
  ParticleScreen& screen() { return ParticleCallsFixture::screen(handle); }
  // Fails the test unless the call answers None.
  void expect_none(std::uint16_t number, std::vector<std::int32_t> rest) {
    // The calls take the screen handle as their first argument, so the tests list just what
    // follows it.
    rest.insert(rest.begin(), handle);
    const vm::NativeCallResult answer = call(number, rest);
    EXPECT_TRUE(is_none(answer)) << number << ": " << error_of(answer);
  }
  // A call that did not fail yields "(not failed)", so comparing with the expected text also
  // catches a call that was wrongly accepted.
  std::string failure(std::uint16_t number, std::vector<std::int32_t> rest) {
    rest.insert(rest.begin(), handle);
    return error_of(call(number, rest));
  }
};

TEST(ParticleConfigCalls, TheTransformTakesTheCameraIn24Point8AndTheAnglesInRadians) {
  ScreenFixture f;
  for (std::int32_t focal : {0, -3}) {
    // A whole copy of the system, compared after the refusal, shows that the argument is checked
    // before anything is written.
    const ParticleSystem before = f.system();
    EXPECT_EQ(f.failure(0x0B, {1, 2, 3, 4, 5, 6, focal, 7, 9}), fmt::format("無効な縮尺 [ {} ] が指定されました", focal));
    EXPECT_TRUE(f.system() == before);
  }
  // The camera is divided by 256: -256 gives -1, 255 gives 0 and 0x10000 gives 256. The angles
  // arrive as degrees in 16.16, so 90 << 16 becomes pi / 2. A focal distance of 1 is the smallest
  // accepted, and the centre is stored as given.
  f.expect_none(0x0B, {-256, 255, 0x10000, 90 << 16, -(180 << 16), 0, 1, 7, 9});
  const ParticleScreen& s = f.screen();
  EXPECT_EQ(std::vector<std::int32_t>({s.camera_x, s.camera_y, s.camera_z, s.focal_distance, s.center_x, s.center_y}),
            std::vector<std::int32_t>({-1, 0, 256, 1, 7, 9}));
  EXPECT_NEAR(s.angle_x, std::numbers::pi / 2, 1e-12);
  EXPECT_NEAR(s.angle_y, -std::numbers::pi, 1e-12);
  EXPECT_EQ(s.angle_z, 0.0);
  // The raw arguments are kept beside the converted values, without the handle.
  EXPECT_EQ(s.transform_args, (std::vector<std::int32_t>{-256, 255, 0x10000, 90 << 16, -(180 << 16), 0, 1, 7, 9}));
}

TEST(ParticleConfigCalls, TheTickIntervalIsAtMost100AndTheWindTicksFollowIt) {
  ScreenFixture f;
  // After the enable flag come three pairs of base and spread, one for each axis, then hold, hold
  // spread, transition and transition spread in milliseconds.
  f.expect_none(0x10, {1, 0, 0, 0, 0, 0, 0, 100, 0, 0, 0});  // hold 100 ms: 10 ticks of 10 ms
  EXPECT_EQ(f.screen().wind.hold_ticks, 10u);
  for (std::int32_t refused : {101, -1}) {
    const ParticleSystem before = f.system();
    EXPECT_EQ(f.failure(0x0C, {refused}), fmt::format("無効な処理間隔 [ {} ] が指定されました", refused));
    EXPECT_TRUE(f.system() == before);
  }
  // A new interval recomputes the tick counts from the stored milliseconds: 100 / 50 is 2 here,
  // and 100 / 100 is 1 below. Deriving them from the old tick counts would lose what earlier
  // divisions rounded away.
  f.expect_none(0x0C, {50});
  EXPECT_EQ(f.screen().wind.hold_ticks, 2u);
  f.expect_none(0x0C, {100});
  EXPECT_EQ(f.screen().wind.hold_ticks, 1u);
  // An interval of 0 is accepted and means no tick. It cannot divide the 100 ms hold, so the count
  // of 1 from the previous call stays.
  f.expect_none(0x0C, {0});
  EXPECT_EQ(f.screen().tick_interval_ms, 0u);
  EXPECT_EQ(f.screen().requested_tick_interval_ms, 0u);
  EXPECT_EQ(f.screen().wind.interval_ms, 0u);
  EXPECT_EQ(f.screen().wind.hold_ticks, 1u) << "with no interval the tick counts keep what they were";
}

TEST(ParticleConfigCalls, TheWindStartsAHoldSegmentAndAlwaysTakesItsSevenDraws) {
  struct Case {
    std::int32_t interval;
    std::uint32_t enabled;
  };
  for (const Case c : {Case{10, 1}, Case{0, 0}}) {
    ScreenFixture f;
    f.expect_none(0x0C, {c.interval});
    // Seeded after the interval call, with a local copy of the same seed, so that the draws can be
    // replayed below and the final states compared.
    f.runtime->random_state = 777;
    std::uint32_t random = 777;
    // Base and spread alternate by axis and are divided by 256: x is 0x1000 and 0x200, giving 16
    // and 2; y is -0x300 and 0, giving -3 and 0; z is 0x7F and -0x200, giving 0 and -2.
    f.expect_none(0x10, {1, 0x1000, 0x200, -0x300, 0, 0x7F, -0x200, 5, 0, 100, 30});
    const ParticleWind& wind = f.screen().wind;
    EXPECT_EQ(wind.enabled, c.enabled) << "no wind without a tick";
    EXPECT_EQ(wind.base, (ParticleVector{16, -3, 0}));
    EXPECT_EQ(wind.spread, (ParticleVector{2, 0, -2}));
    EXPECT_EQ(f.screen().wind_args, (std::vector<std::int32_t>{1, 0x1000, 0x200, -0x300, 0, 0x7F, -0x200, 5, 0, 100, 30}));
    EXPECT_EQ(std::vector<std::uint32_t>({wind.hold_ms, wind.hold_spread_ms, wind.transition_ms, wind.transition_spread_ms}),
              std::vector<std::uint32_t>({5, 0, 100, 30}));
    // Without an interval the milliseconds are stored but no tick counts are derived from them, so
    // these are checked for the 10 ms case alone: 5 / 10 is 0, 100 / 10 is 10 and 30 / 10 is 3.
    if (c.interval != 0) {
      EXPECT_EQ(std::vector<std::uint32_t>({wind.hold_ticks, wind.transition_ticks, wind.transition_spread_ticks}),
                std::vector<std::uint32_t>({0, 10, 3}))
          << "a hold shorter than the tick is 0 ticks";
    }
    // The replay has to follow the call's own order: segment length, then the three axes of the
    // start, then the three of the end. Another order would hand the same random numbers to
    // different values.
    const std::int32_t length = draw_one_sided(random, static_cast<std::int32_t>(wind.hold_ticks),
                                               static_cast<std::int32_t>(wind.hold_spread_ticks));
    ParticleVector from{}, to{};
    for (std::size_t axis = 0; axis < 3; ++axis) from[axis] = draw_centred(random, wind.base[axis], wind.spread[axis]);
    for (std::size_t axis = 0; axis < 3; ++axis) to[axis] = draw_centred(random, wind.base[axis], wind.spread[axis]);
    EXPECT_EQ(f.runtime->random_state, random) << "seven draws of two steps";
    EXPECT_EQ(wind.from, from);
    EXPECT_EQ(wind.to, to);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(wind.segment_length, 1u) << "a drawn length of 0 counts as 1";
    EXPECT_EQ(std::vector<std::uint32_t>({wind.transitioning, wind.segment_done}), std::vector<std::uint32_t>({0, 0}));
  }
}

TEST(ParticleConfigCalls, EmissionLimitsStayWithinTheSlotCountWithoutCountingABankTwice) {
  ScreenFixture f;
  const ParticleSystem empty = f.system();
  struct Refusal {
    std::uint16_t number;
    std::int32_t bank, count;
    std::string error;
  };
  // Each row goes one past a bound: banks run from 0 to 63 and counts from 0 to 32768.
  for (const Refusal& r : {Refusal{0x20, 64, 1, "無効なパターン番号 [ 64 ] が指定されました"},
                           Refusal{0x28, -1, 1, "無効なパターン番号 [ -1 ] が指定されました"},
                           Refusal{0x20, 0, -1, "無効な最大オブジェクト数 [ -1 ] が指定されました"},
                           Refusal{0x28, 0, 32769, "無効な最大オブジェクト数 [ 32769 ] が指定されました"}})
    EXPECT_EQ(f.failure(r.number, {r.bank, r.count, 0}), r.error);
  EXPECT_TRUE(f.system() == empty);

  // One bank may take the whole slot count. The spacing is not range checked, so -5 is stored as
  // it is.
  f.expect_none(0x20, {63, 32768, -5});
  EXPECT_EQ(f.screen().emit_limits[0][63], 32768);
  EXPECT_EQ(f.screen().emit_spacing_ms[0][63], -5);
  EXPECT_EQ(f.failure(0x28, {63, 1, 0}), "無効な最大オブジェクト数 [ 1 ] が指定されました") << "the other kind counts";
  f.expect_none(0x20, {63, 32768, 7});  // its own old limit is replaced, not added
  f.expect_none(0x20, {63, 30000, 7});
  // 30000 + 2768 is exactly 32768, which is still allowed; one more object in another bank is then
  // refused.
  f.expect_none(0x28, {63, 2768, 9});
  EXPECT_EQ(f.screen().emit_limits[1][63], 2768);
  EXPECT_EQ(f.screen().emit_spacing_ms[1][63], 9);
  EXPECT_EQ(f.failure(0x28, {0, 1, 0}), "無効な最大オブジェクト数 [ 1 ] が指定されました");
}

TEST(ParticleConfigCalls, AFireflyEmitterRowIsReplacedWithItsConversions) {
  ScreenFixture f;
  const ParticleSystem before = f.system();
  EXPECT_EQ(f.failure(0x29, {64, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), "無効なパターン番号 [ 64 ] が指定されました");
  EXPECT_TRUE(f.system() == before);
  // Origins and the angle keep their sign, while spreads, speed and axes lose it. So -0x180 is
  // rounded down to -2 as the angle but becomes 384 / 256 = 1 as its spread. The lowest integer
  // has no positive counterpart: as an axis it stays itself, as the speed spread it gives
  // 0x800000.
  f.expect_none(0x29, {63, 0x1234, -0x500, -0x100, 7, -0x800, kMin, -3, 4, kMin, 1, 0, 2, -0x180, -0x180});
  const FireflyEmitter expected{.origin_x = 0x12,
                                .origin_y_spread = 5,
                                .origin_z = -1,
                                .normalize_velocity = 7,
                                .speed = 8,
                                .speed_spread = 0x800000,
                                .axis_x = 3,
                                .axis_y = 4,
                                .axis_z = kMin,
                                .adjust_lifetime = 1,
                                .interpolate_velocity = 0,
                                .rotate_velocity = 2,
                                .angle = -2,
                                .angle_spread = 1};
  EXPECT_TRUE(f.screen().firefly_emitters[63] == expected);
  for (std::size_t bank = 0; bank < 63; ++bank)
    EXPECT_TRUE(f.screen().firefly_emitters[bank] == FireflyEmitter{}) << "row " << bank << " untouched";
}

// A screen with one snow particle of bank 0 to emit that falls one 24.8 unit per tick.
struct PreRunFixture : ScreenFixture {
  // The screen already exists when the clock is set to 1000, so its last tick lies behind the
  // clock. The limit of 1 keeps the pre-run to a single particle, whose height then counts the
  // ticks that moved it.
  explicit PreRunFixture(std::int32_t interval) {
    expect_none(0x0C, {interval});
    SnowMotion motion;
    motion.velocity_y = -1;
    system().snow_motions[0] = motion;
    screen().emit_limits[0][0] = 1;
    runtime->frame.graph_clock = 1000;
  }
};

TEST(ParticleConfigCalls, APreRunSimulatesWithoutMovingTheScreensClock) {
  PreRunFixture f(10);
  const std::uint32_t last_tick = f.screen().last_tick_ms;
  // A marker on a bank with no emission limit, to show that a pre-run leaves the emission times as
  // they were.
  f.screen().next_emit_ms[1][5] = 4242;
  f.expect_none(0x0D, {0});
  EXPECT_TRUE(f.screen().particles.empty()) << "a step of 0 runs nothing";

  f.expect_none(0x0D, {1000});
  const ParticleScreen& s = f.screen();
  ASSERT_EQ(s.particles.size(), 1u);
  EXPECT_EQ(s.live_counts[0][0], 1);
  // The screen is far behind the clock: the first millisecond runs one tick from the present (1001)
  // and emits the particle; then a tick falls due every 10 ms, at 1011 .. 1991.
  EXPECT_EQ(s.particles[0].position[1], -99);
  // The simulated time reached 1991 while the frame clock stands at 1000. Kept, such times would
  // lie ahead of the clock, so the last tick and the emission times read as before, also for the
  // bank that emitted.
  EXPECT_EQ(s.last_tick_ms, last_tick);
  EXPECT_EQ(s.next_emit_ms[1][5], 4242u);
  EXPECT_EQ(s.next_emit_ms[0][0], 0u);
  EXPECT_EQ(s.advanced_ms, 1000u);
}

TEST(ParticleConfigCalls, APreRunWithoutATickOnlyCountsItsMilliseconds) {
  PreRunFixture f(0);
  const ParticleSystem before = f.system();
  const std::uint32_t random = f.runtime->random_state;
  f.expect_none(0x0D, {500});
  // The step is read as unsigned, so -1 adds 0xFFFFFFFF milliseconds. With the 500 before it the
  // sum no longer fits 32 bits, so the counter must be wider.
  f.expect_none(0x0D, {-1});
  ParticleSystem expected = before;
  expected.screens.at(f.handle).advanced_ms = 500 + 0xFFFFFFFFull;
  EXPECT_TRUE(f.system() == expected);
  EXPECT_EQ(f.runtime->random_state, random);
}

// A pre-run is bounded by its work, not by the time it simulates: it stops at the millisecond whose work
// reaches kMaxParticlePreRunWork, and the work it did is charged to the calling pass. On this screen the
// first millisecond costs an emission pass and a tick of no slots, every later one a pass and a tick of
// its one slot.
TEST(ParticleConfigCalls, ANegativeOrHugePreRunIsCutWhereItsWorkRunsOut) {
  // Holds copies, because the fixture that owns the screen is gone when the lambda returns.
  struct After {
    ParticleScreen screen;
    std::uint32_t random;
    std::uint64_t charged;
  };
  const auto after = [](std::int32_t step) {
    PreRunFixture f(1);
    // Cleared after the set-up calls, so that the charge read below is the pre-run's alone.
    f.runtime->native_work_bytes = 0;
    f.expect_none(0x0D, {step});
    return After{f.screen(), f.runtime->random_state, f.runtime->native_work_bytes};
  };
  const std::uint64_t first = kEmissionPassWork + 1, later = kEmissionPassWork + 2;
  // The first millisecond plus the rest of the bound divided by the later cost, rounded up. With a
  // bound of 100 and costs of 11 and 12 it would be 1 + (89 + 11) / 12 = 9: eight milliseconds do
  // 95, the ninth reaches 107.
  const auto cut = static_cast<std::int32_t>(1 + (kMaxParticlePreRunWork - first + later - 1) / later);
  const After bounded = after(-1), exact = after(cut), longer = after(cut + 1), shorter = after(cut - 1);
  ASSERT_EQ(bounded.screen.particles.size(), 1u);
  // Emitted at the first millisecond, then one tick a millisecond.
  EXPECT_EQ(exact.screen.particles[0].position[1], -(cut - 1));
  EXPECT_EQ(shorter.screen.particles[0].position[1], -(cut - 2)) << "a pre-run within the bound runs whole";
  EXPECT_TRUE(bounded.screen.particles == exact.screen.particles);
  EXPECT_EQ(bounded.random, exact.random);
  // Asking for one millisecond more changes nothing, while one less above leaves the particle a
  // tick higher; together they fix the cut to the exact millisecond.
  EXPECT_TRUE(longer.screen.particles == exact.screen.particles);
  EXPECT_EQ(longer.random, exact.random);
  EXPECT_EQ(bounded.screen.advanced_ms, 0xFFFFFFFFu) << "the count is what the script asked";
  EXPECT_EQ(exact.screen.advanced_ms, static_cast<std::uint64_t>(cut));
  // The millisecond that reaches the bound is charged in full, so the charge may exceed the bound
  // by part of one millisecond's work.
  EXPECT_EQ(exact.charged, (first + later * static_cast<std::uint64_t>(cut - 1)) * kParticleTickWorkBytes);
  EXPECT_EQ(bounded.charged, exact.charged);
}

}  // namespace
}  // namespace quillmere::app
