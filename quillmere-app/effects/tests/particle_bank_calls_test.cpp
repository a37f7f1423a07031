// The pattern bank and style calls through the UserC0 dispatcher: the order of their checks (the
// bitmaps fetched before kind, bank and count), the animation steps by interpolation mode, the banks
// they build, the refresh of live fireflies by a secondary bank, and the snow and firefly style tables.

#include "quillmere-app/effects/src/particles/particle_bank_calls.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "quillmere-app/effects/src/particles/particle_drawing.hpp"
#include "quillmere-app/effects/src/particles/particle_simulation.hpp"
#include "quillmere-app/effects/tests/particle_calls_fixture.hpp"
#include "quillmere-app/graph/src/model/bitmap_registry.hpp"

namespace quillmere::app {
namespace {

// The tests send pattern bank and style calls through the dispatcher and then read the particle
// system's tables. Bank calls turn a run of consecutive bitmap numbers into frames plus a
// fixed-point animation step; the interpolation mode set by an earlier call decides how the spread
// of that step is computed. Secondary banks also reach into particles that are already alive, and
// style calls fill their own tables. Most cases start from a new fixture because mode, banks,
// random state and image budget persist between calls.
constexpr std::int32_t kSmallestWord = std::numeric_limits<std::int32_t>::min();

// Colour channels get the shade and each fourth byte, the alpha, gets 255. Bitmaps of one size
// with different shades compare unequal, so a test can tell which picture a frame was copied from.
image::RgbaImage solid(std::uint32_t width, std::uint32_t height, std::uint8_t shade) {
  image::RgbaImage image = image::make_rgba_image(width, height);
  for (std::size_t i = 0; i < image.pixels.size(); ++i) image.pixels[i] = i % 4 == 3 ? 255 : shade;
  return image;
}

// Bitmaps: 10 and 11 (8 x 8, with alpha), 12 (4 x 4), 15 (8 x 8 opaque) and 16 (8 x 8 with alpha), 20
// (grey, format 3), 30 (3000 x 2), 40..72 (33 of 2 x 2), 100..163 (64 of 1 x 1); 200 and 164 are none.
struct BankFixture : testing::ParticleCallsFixture {
  // The numbers are laid out in runs because a bank call names a first bitmap and a count. 10 and
  // 11 match; 10 to 12 breaks on size, 15 to 16 on format. 40 to 72 holds one bitmap more than the
  // 32 a bank accepts.
  BankFixture() {
    const auto add = [&](std::int32_t number, image::RgbaImage image, std::int32_t format) {
      register_runtime_bitmap(runtime->graph, number, std::move(image), format);
    };
    add(10, solid(8, 8, 10), 2);
    add(11, solid(8, 8, 11), 2);
    add(12, solid(4, 4, 12), 2);
    add(15, solid(8, 8, 15), 1);
    add(16, solid(8, 8, 16), 2);
    add(20, solid(8, 8, 20), 3);
    add(30, solid(3000, 2, 30), 2);
    for (std::int32_t n = 40; n <= 72; ++n) add(n, solid(2, 2, 40), 2);
    for (std::int32_t n = 100; n <= 163; ++n) add(n, solid(1, 1, 100), 2);
  }
  // Expects the call to succeed without a value, and prints its error text if it failed instead.
  void expect_none(std::uint16_t number, const std::vector<std::int32_t>& args) {
    const vm::NativeCallResult answer = call(number, args);
    EXPECT_TRUE(is_none(answer)) << number << ": " << error_of(answer);
  }
};

// Most rows isolate one check, and several carry a second bad argument to pin the order. Kind 5
// with bank 70 and bitmap 200 reports the missing bitmap, while a mix of 257 is reported even
// before bitmap 200 is looked up.
TEST(ParticleBankCalls, ChecksComeInTheirOrderTheBitmapsFirstAndAFailureChangesNoTable) {
  struct Case {
    std::uint16_t number;
    std::vector<std::int32_t> args;
    std::string error;
  };
  const std::string missing_200 = "指定されたビットマップ [ 200 ] は存在しません";
  // Limits shown by the rows: banks stop at 63, bitmap counts at 32, mixes at 256 and control
  // modes at 2. 0x18 refuses kind 2, and 0x1A and 0x1B refuse kind 0. The range messages name the
  // first and last bitmap, so 3 from 10 reads 10 to 12.
  const Case cases[] = {
      {0x18, {5, 70, 2, 200, 0, 0, 0}, missing_200},
      {0x2C, {-1, 200}, missing_200},
      {0x18, {2, 0, 2, 10, 0, 0, 0}, "無効なパーティクルタイプ [ 2 ] が指定されました"},
      {0x1A, {0, 0, 2, 10, 0, 0, 0, 0}, "無効なパーティクルタイプ [ 0 ] が指定されました"},
      {0x1A, {1, 0, 2, 200, 0, 0, 0, 257}, "無効な混合比 [ 257 ] が指定されました"},
      {0x18, {0, 64, 2, 10, 0, 0, 0}, "無効なオブジェクトパターン [ 64 ] が指定されました"},
      {0x1A, {1, -1, 2, 10, 0, 0, 0, 0}, "無効なオブジェクトパターン [ -1 ] が指定されました"},
      {0x24, {64, 10}, "無効なパターン番号 [ 64 ] が指定されました"},
      {0x18, {0, 0, 33, 40, 0, 0, 0}, "無効なビットマップ数 [ 33 ] が指定されました"},
      // Only 64 bitmaps are looked for: 100..163 exist, so 70 fails on its count; from 101 the 64th is
      // missing.
      {0x18, {0, 0, 70, 100, 0, 0, 0}, "無効なビットマップ数 [ 70 ] が指定されました"},
      {0x18, {0, 0, 70, 101, 0, 0, 0}, "指定されたビットマップ [ 101 ] は存在しません"},
      {0x18, {0, 0, -2, 10, 0, 0, 0}, "無効なビットマップ数 [ -2 ] が指定されました"},
      {0x18, {0, 0, 3, 10, 0, 0, 0}, "指定されたビットマップ [ 10 ～12 ] の中に適合しないものが含まれています"},
      {0x18, {0, 0, 2, 15, 0, 0, 0}, "指定されたビットマップ [ 15 ～16 ] の中に適合しないものが含まれています"},
      {0x1A, {1, 0, 1, 30, 0, 0, 0, 0}, "指定されたビットマップ [ 30 ～30 ] の中に適合しないものが含まれています"},
      {0x24, {0, 20}, "指定されたビットマップ [ 20 ] はパーティクルには使用できません"},
      {0x2C, {0, 30}, "指定されたビットマップ [ 30 ] はパーティクルには使用できません"},
      {0x1B, {1, 5, 300}, "無効な混合比 [ 300 ] が指定されました"},
      {0x1B, {0, 5, 0}, "無効なパーティクルタイプ [ 0 ] が指定されました"},
      {0x1B, {1, 64, 0}, "無効なオブジェクトパターン [ 64 ] が指定されました"},
      {0x1B, {1, 5, 0}, "パーティクルタイプ [ 1 ] のオブジェクトパターン [ 5 ] には別イメージが設定されていません"},
      {0x1F, {3}, "無効な制御モード [ 3 ] が指定されました"},
      {0x1F, {-1}, "無効な制御モード [ -1 ] が指定されました"},
      {0x25, {64, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "無効なパターン番号 [ 64 ] が指定されました"},
      {0x2D, {-1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "無効なパターン番号 [ -1 ] が指定されました"},
  };
  for (const Case& c : cases) {
    BankFixture f;
    // A full copy, not a reference, so the comparison after the call covers the whole particle
    // system and would catch a table written before the failing check.
    const ParticleSystem before = f.system();
    EXPECT_EQ(BankFixture::error_of(f.call(c.number, c.args)), c.error) << c.number << " " << c.args[0];
    EXPECT_TRUE(f.system() == before) << c.number;
  }
}

// The mix passed to 0x1A is stored even when the bank has no frames, yet 0x1B refuses to change it
// until the bank has at least one. A bank entry existing is thus not enough for 0x1B.
TEST(ParticleBankCalls, ASecondaryBankWithoutFramesTakesNoMix) {
  BankFixture f;
  f.expect_none(0x1A, {1, 5, 0, 10, 0, 0, 0, 30});
  EXPECT_EQ(f.system().secondary_mix.at(5), 30);
  EXPECT_EQ(BankFixture::error_of(f.call(0x1B, {1, 5, 40})),
            "パーティクルタイプ [ 1 ] のオブジェクトパターン [ 5 ] には別イメージが設定されていません");
  f.expect_none(0x1A, {1, 5, 1, 10, 0, 0, 0, 30});
  f.expect_none(0x1B, {1, 5, 40});
  EXPECT_EQ(f.system().secondary_mix.at(5), 40);
}

// The step is the numerator shifted left 16 bits and divided by the period: 1 over 4 gives 0x4000.
// Mode 0 divides the same shifted value by the spread, so 8 gives 0x2000. Mode 1 divides by period
// plus spread and subtracts the step: 0x2000 - 0x4000 is 0xFFFFE000. Mode 2 scales the step by
// spread over period: 0x4000 * 2 / 4 is 0x2000. A zero divisor gives 0 instead of a division
// fault.
TEST(ParticleBankCalls, TheStepAndItsSpreadByInterpolationMode) {
  struct Case {
    std::int32_t mode, period, spread, numerator;
    std::uint32_t step, step_spread;
  };
  // In the third row 65536 shifted by 16 leaves nothing in 32 bits, so both results are 0. In the
  // fourth, 0x10001 loses its upper 1 and acts as 0x10000: divided by 3 it is 0x5555, by 1 it
  // stays 0x10000.
  const Case cases[] = {
      {0, 4, 8, 1, 0x4000, 0x2000},
      {0, 0, 0, 1, 0, 0},
      {0, 4, 8, 65536, 0, 0},  // the numerator is shifted in 32 bits
      {0, 3, 1, 0x10001, 0x5555, 0x10000},
      {1, 4, 4, 1, 0x4000, 0xFFFFE000},  // the spread step minus the step, wrapping
      {1, 1, -1, 1, 0x10000, 0},         // period + spread wraps to 0
      {1, 0, 4, 1, 0, 0},
      {2, 4, 2, 1, 0x4000, 0x2000},
      {2, 1, -1, 1, 0x10000, 0xFFFF0000},  // 64-bit product kept to 32 bits
      {2, 0, 2, 1, 0, 0},
  };
  for (const Case& c : cases) {
    BankFixture f;
    // The mode has to be set before the bank is made, since the spread is computed at creation.
    f.expect_none(0x1F, {c.mode});
    f.expect_none(0x18, {0, 9, 0, 10, c.period, c.spread, c.numerator});  // no frames: no bitmap needed
    // A bank without frames is still stored with its steps; its format stays 0 because no bitmap
    // supplied one.
    const PatternBank& bank = f.system().primary_banks.at({0, 9});
    EXPECT_EQ(std::vector<std::uint32_t>({bank.step, bank.step_spread}), std::vector<std::uint32_t>({c.step, c.step_spread}))
        << c.mode << " " << c.period << " " << c.spread << " " << c.numerator;
    EXPECT_TRUE(bank.frames.empty());
    EXPECT_EQ(bank.format, 0);
  }
  // No mode is set on this fixture, and the spread of 0x2000 from period 4 and spread 8 is the
  // mode 0 result. Changing the mode afterwards does not recompute it.
  BankFixture f;
  f.expect_none(0x18, {0, 9, 2, -1, 4, 8, 1});  // first bitmap -1: no frames either
  f.expect_none(0x1F, {1});
  EXPECT_EQ(f.system().primary_banks.at({0, 9}).step_spread, 0x2000u) << "a bank keeps the spread it was made with";
}

// Primary banks are keyed by kind and bank number together, so snow (0) and firefly (1) can both
// hold a bank 5. Making a bank under a key already in use replaces frames, format and steps as a
// whole.
TEST(ParticleBankCalls, BanksAreBuiltFromTheirBitmapsAndReplaceEarlierOnes) {
  BankFixture f;
  f.expect_none(0x18, {1, 3, 2, 10, 4, 8, 1});
  // Format 2 with steps 0x4000 and 0x2000 is what period 4, spread 8 and numerator 1 give in mode
  // 0, so the stored bank must equal one built directly from the same two pictures.
  const auto expected = build_particle_pattern_scales({solid(8, 8, 10), solid(8, 8, 11)}, 2, 0x4000, 0x2000);
  ASSERT_TRUE(expected);
  EXPECT_TRUE(f.system().primary_banks.at({1, 3}) == *expected);
  f.expect_none(0x18, {1, 3, 1, 15, 0, 0, 0});
  EXPECT_EQ(f.system().primary_banks.at({1, 3}).format, 1);
  EXPECT_EQ(f.system().primary_banks.at({1, 3}).frames.size(), 1u);

  // Mode 2 is set first to show that the single-bitmap calls do not depend on it: 0x24 files a
  // snow bank and 0x2C a firefly bank, both with a step of 0.
  f.expect_none(0x1F, {2});
  f.expect_none(0x24, {5, 16});
  f.expect_none(0x2C, {5, 10});
  const PatternBank& snow = f.system().primary_banks.at({0, 5});
  const PatternBank& firefly = f.system().primary_banks.at({1, 5});
  EXPECT_EQ(std::vector<std::uint32_t>({snow.step, snow.step_spread, firefly.step}), std::vector<std::uint32_t>({0, 0, 0}));
  EXPECT_EQ(snow.frames, std::vector<image::RgbaImage>{solid(8, 8, 16)});
  EXPECT_EQ(firefly.frames, std::vector<image::RgbaImage>{solid(8, 8, 10)});
  // Both limits at once: bank 63 is the last one and 32 the largest count, using bitmaps 40 to 71.
  f.expect_none(0x18, {0, 63, 32, 40, 1, 0, 1});
  EXPECT_EQ(f.system().primary_banks.at({0, 63}).frames.size(), 32u);
  EXPECT_TRUE(f.system().secondary_banks.empty());
}

// Creating a secondary bank walks the particles that exist already and gives matching ones a new
// second step and frame count. A match needs a live particle of kind 1 in the same bank.
TEST(ParticleBankCalls, ASecondaryBankGivesTheLiveFirefliesOfItsBankTheirSecondAnimation) {
  BankFixture f;
  const std::int32_t handle = f.create(8, 8);
  std::vector<Particle>& particles = f.screen(handle).particles;
  // Starting values of 5, 6 and 9 differ from what the call writes, so an untouched particle is
  // easy to tell from an updated one.
  const auto particle = [](std::uint32_t alive, std::int32_t kind, std::int32_t bank) {
    Particle p;
    p.alive = alive;
    p.kind = kind;
    p.bank = bank;
    p.anim_step = {5, 6};
    p.secondary_frame_count = 9;
    return p;
  };
  // Entries 0 and 4 match. Entry 1 has an alive word of 0x100, which does not count as live
  // although it is not zero, while 3 in entry 4 does. Entry 2 fails on kind and entry 3 on bank.
  particles = {particle(1, 1, 3), particle(0x100, 1, 3), particle(1, 0, 3), particle(1, 1, 4), particle(3, 1, 3)};
  const std::vector<Particle> before = particles;
  // The same seed goes into the runtime and into a local copy, so the test can replay the draws
  // the call makes.
  f.runtime->random_state = 4321;
  std::uint32_t random = 4321;
  f.expect_none(0x1A, {1, 3, 2, 10, 4, 8, 1, 100});
  // The replay must follow particle order, because each draw advances the random state: the first
  // value belongs to entry 0, the second to entry 4. An extra draw for a skipped particle would
  // shift the second value and the final state.
  const std::int32_t first = draw_one_sided(random, 0x4000, 0x2000);
  const std::int32_t second = draw_one_sided(random, 0x4000, 0x2000);
  EXPECT_EQ(f.runtime->random_state, random) << "one draw for each live firefly of the bank";
  const std::vector<Particle>& after = f.screen(handle).particles;
  EXPECT_EQ(std::vector<std::int32_t>({after[0].anim_step[1], after[0].secondary_frame_count}),
            std::vector<std::int32_t>({first, 2}));
  EXPECT_EQ(std::vector<std::int32_t>({after[4].anim_step[1], after[4].secondary_frame_count}),
            std::vector<std::int32_t>({second, 2}));
  for (std::size_t i : {1u, 2u, 3u}) EXPECT_TRUE(after[i] == before[i]) << "particle " << i;
  EXPECT_EQ(after[0].anim_step[0], 5) << "the first animation is the primary bank's";
  EXPECT_EQ(f.system().secondary_mix.at(3), 100);
  EXPECT_EQ(f.system().secondary_banks.at(3).frames.size(), 2u);
  EXPECT_TRUE(f.system().primary_banks.empty());
  // 256 is the highest mix accepted; 257 is refused elsewhere in these tests.
  f.expect_none(0x1B, {1, 3, 256});
  EXPECT_EQ(f.system().secondary_mix.at(3), 256);
}

// Positions, velocities and wind arrive multiplied by 256, so -0x200 is stored as -2. Spreads of
// positions and velocities lose their sign, so -0x300 becomes 3, while starts, velocities and wind
// keep theirs.
TEST(ParticleBankCalls, TheStyleTablesTakeTheirValuesIn24Point8) {
  BankFixture f;
  // The smallest word has no positive counterpart in 32 bits, yet its spread must come out as
  // 0x80000000 / 256 = 0x800000. 0xFF is less than one whole unit and drops to 0.
  f.expect_none(0x25, {7, -0x300, 0x500, 0x100, -0x200, -0x400, 0x600, kSmallestWord, -0x100, 0xFF, 512});
  EXPECT_TRUE(f.system().snow_motions.at(7) == (SnowMotion{.configured = 1,
                                                           .x_spread = 3,
                                                           .start_y = 5,
                                                           .z_spread = 1,
                                                           .velocity_x = -2,
                                                           .velocity_x_spread = 4,
                                                           .velocity_y = 6,
                                                           .velocity_y_spread = 0x800000,
                                                           .velocity_z = -1,
                                                           .velocity_z_spread = 0,
                                                           .wind_coefficient = 2}));
  // A second call for bank 7 with zeros must leave a record equal to a default one, with nothing
  // kept from the first.
  f.expect_none(0x25, {7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_TRUE(f.system().snow_motions.at(7) == SnowMotion{}) << "replaced";

  // Lifetime, segment and blend values are taken as they are, without the division by 256, and the
  // lifetime spread keeps its sign: -3 stays -3. The two zeros before the blend mode are the
  // fades, which are raised to 1.
  f.expect_none(0x2D, {63, 40, -3, -0x200, 0x300, 0x400, 0x500, -0x600, -0x700, 0x800, 0x900, -0xA00, 11, 12,
                       -0x100, 0, 0, 33});
  EXPECT_TRUE(f.system().firefly_styles.at(63) == (FireflyStyle{.configured = 1,
                                                                .lifetime = 40,
                                                                .lifetime_spread = -3,
                                                                .x_spread = 2,
                                                                .start_y = 3,
                                                                .z_spread = 4,
                                                                .velocity_x = 5,
                                                                .velocity_x_spread = 6,
                                                                .velocity_y = -7,
                                                                .velocity_y_spread = 8,
                                                                .velocity_z = 9,
                                                                .velocity_z_spread = 10,
                                                                .segment_duration = 11,
                                                                .segment_spread = 12,
                                                                .wind_coefficient = -1,
                                                                .fade_in = 1,
                                                                .fade_out = 1,
                                                                .blend_mode = 33}));
  // Fades that are not zero are stored unchanged.
  f.expect_none(0x2D, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 6, 0});
  EXPECT_EQ(std::vector<std::int32_t>({f.system().firefly_styles.at(0).fade_in, f.system().firefly_styles.at(0).fade_out}),
            std::vector<std::int32_t>({5, 6}));
}

// A bank keeps a copy of its frames: it asks the image budget before it is made (the refusal is the
// call's failure, the banks held stay), the bank holds it against the budget while it lives, and making
// it is charged to the pass. Its scaled copies are made, and asked for, only when particles draw them.
TEST(ParticleBankCalls, BanksAskTheImageBudgetForTheirCopiesAndHoldThem) {
  // The plain fixture is used here because the bitmaps registered by BankFixture would blur the
  // byte counts.
  testing::ParticleCallsFixture f;
  ImageStore& store = f.runtime->graph.images;
  // One frame of 256 x 256 at 4 bytes a pixel is 262144 bytes.
  const std::uint64_t bank_bytes = pattern_bank_bytes(256, 256, 1);
  ASSERT_EQ(bank_bytes, 256u * 256 * 4);
  const std::uint64_t pictures = bank_bytes + pattern_bank_bytes(4, 4, 1);
  // The budget is put in place before the bitmaps are registered, so they count against it: 262208
  // bytes for the pictures plus room for two and a half bank copies. Two banks fit and the third
  // does not.
  store.budget = image::ImageBudget(pictures + bank_bytes * 5 / 2);
  register_runtime_bitmap(f.runtime->graph, 300, solid(256, 256, 30), 2);
  register_runtime_bitmap(f.runtime->graph, 301, solid(4, 4, 31), 2);
  ASSERT_EQ(store.budget.held(), pictures);

  ASSERT_TRUE(f.is_none(f.call(0x24, {0, 300})));
  EXPECT_EQ(store.budget.held(), pictures + bank_bytes);
  // Compared as a lower bound, so other work charged to the same pass does not upset the check.
  EXPECT_GE(f.runtime->native_work_bytes, bank_bytes) << "the copy is charged to the pass";
  EXPECT_FALSE(f.system().primary_banks.at({0, 0}).scaled_frames[0][0].made) << "no scale is made before it is drawn";
  ASSERT_TRUE(f.is_none(f.call(0x24, {1, 300})));
  // The third copy would bring the total to 262208 + 3 * 262144 = 1048640 bytes, above the budget
  // of 917568.
  EXPECT_NE(testing::ParticleCallsFixture::error_of(f.call(0x24, {2, 300})).find("does not fit the image memory budget"),
            std::string::npos);
  // The refused call leaves neither a table entry nor a reservation behind: two banks and their
  // bytes remain.
  EXPECT_EQ(f.system().primary_banks.size(), 2u);
  EXPECT_EQ(store.budget.held(), pictures + 2 * bank_bytes);

  // A bank replaced by a smaller one gives its bytes back.
  ASSERT_TRUE(f.is_none(f.call(0x24, {1, 301})));
  // Bank 1 now holds a 4 x 4 frame of 64 bytes, so its earlier 262144 bytes must have been
  // released when it was replaced.
  EXPECT_EQ(store.budget.held(), pictures + bank_bytes + pattern_bank_bytes(4, 4, 1));
}

}  // namespace
}  // namespace quillmere::app
