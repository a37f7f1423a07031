// Rain drops: the SplitMix64 output function against its published reference outputs, the drop count
// and its cap, drops that are the same for the same rain step count and fall with it, the screen shake's
// offset, and the source rectangle of a drop.
#include "quillmere-app/graph/src/draw/rain_items.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "quillmere-app/graph/tests/draw/draw_fixture.hpp"

namespace quillmere::app {
namespace {

class RainDrops : public ::testing::Test, protected testing::DrawFixture {
protected:
  // A shown screen of 200 x 100 at (10, 20) whose drops show bitmap 3 (8 x 16).
  RainScreenRecord& screen(ObjectHandle handle = 0x30000001) {
    bitmap(3, 8, 16);
    RainScreenRecord& made = g().rain_screens[handle];
    made.width = 200;
    made.height = 100;
    made.drop_count = 20;
    made.density = 0;
    made.handle = handle;
    made.texture = 3;
    made.x = 10;
    made.y = 20;
    made.priority = 7;
    made.blend_mode = 1;
    made.drop_width = 2 * 256;
    made.drop_height = -4 * 256;
    made.initialised = 1;
    made.enabled = 1;
    return made;
  }
};

TEST(SplitMix64, MatchesThePublishedOutputsForSeedsZeroAndOne) {
  // The generator adds 0x9E3779B97F4A7C15 to its state before each output.
  constexpr std::uint64_t kGamma = 0x9E3779B97F4A7C15ull;
  const struct {
    std::uint64_t seed;
    std::uint64_t outputs[3];
  } cases[] = {
      {0, {0xE220A8397B1DCDAFull, 0x6E789E6AA1B965F4ull, 0x06C45D188009454Full}},
      {1, {0x910A2DEC89025CC1ull, 0xBEEB8DA1658EEC67ull, 0xF893A2EEFB32555Eull}},
  };
  for (const auto& c : cases) {
    std::uint64_t state = c.seed;
    for (const std::uint64_t expected : c.outputs) {
      state += kGamma;
      EXPECT_EQ(splitmix64_finalize(state), expected) << "seed " << c.seed;
    }
  }
  EXPECT_EQ(splitmix64_finalize(0), 0u);
}

TEST(RainDropCount, LargerCountCappedAt512) {
  const struct {
    std::uint64_t count;
    std::int32_t minimum;
    std::uint64_t expected;
  } cases[] = {{0, 0, 0}, {0, -9, 0}, {10, 30, 30}, {40, 30, 40}, {600, 0, 512}, {10'000, 0, 512}, {0, 2'000'000'000, 512}};
  for (const auto& c : cases) {
    RainScreenRecord record;
    record.drop_count = c.count;
    record.density = c.minimum;
    EXPECT_EQ(rain_drop_count(record), c.expected) << c.count << " " << c.minimum;
  }
}

TEST_F(RainDrops, SameStepsSameDropsAndTheyFallWithTheRainSteps) {
  RainScreenRecord& made = screen();
  made.speed = 3;
  made.drop_count = 600;
  g().rain_steps = 41;
  const std::vector<DrawItem> first = collect();
  ASSERT_EQ(first.size(), 512u) << "a screen asking for 600 drops gets 512";
  EXPECT_EQ(collect(), first) << "stateless: the same step count gives the same drops";
  g().frame_counter += 5;
  EXPECT_EQ(collect(), first) << "the graph frame counter does not move them";

  for (std::size_t i = 0; i < first.size(); ++i) {
    const DrawItem& drop = first[i];
    ASSERT_FALSE(drop.object);
    EXPECT_EQ(drop.order_key, (std::uint64_t{0x30000001u} << 16) | i);
    EXPECT_GE(drop.dest_rect.x, 10.0f);
    EXPECT_LE(drop.dest_rect.x, 210.0f);
    EXPECT_GE(drop.dest_rect.y, 20.0f);
    EXPECT_LE(drop.dest_rect.y, 120.0f);
    EXPECT_EQ(drop.dest_rect.width, 2.0f);
    EXPECT_EQ(drop.dest_rect.height, 4.0f) << "the absolute size";
    EXPECT_EQ(drop.depth, 7);
    EXPECT_EQ(drop.blend_mode, 1u);
    EXPECT_EQ(drop.linear_filter, 1);
  }

  // One step later every drop is speed / 65535 of the area lower (wrapping at the bottom); x stays.
  g().rain_steps = 42;
  const std::vector<DrawItem> next = collect();
  ASSERT_EQ(next.size(), first.size());
  for (std::size_t i = 0; i < next.size(); ++i) {
    EXPECT_EQ(next[i].dest_rect.x, first[i].dest_rect.x);
    const float fell = next[i].dest_rect.y - first[i].dest_rect.y;
    if (fell >= 0) {
      EXPECT_NEAR(fell, 3.0f * 100.0f / 65535.0f, 1e-3f) << i;
    }
  }
}

TEST_F(RainDrops, ScreensThatDrawNothingAndTheirObjectsSettings) {
  RainScreenRecord& made = screen();
  made.drop_count = 0;
  EXPECT_TRUE(collect().empty());
  made.drop_count = 4;
  made.enabled = 2;
  EXPECT_TRUE(collect().empty()) << "enabled must be exactly 1";
  made.enabled = 1;
  made.initialised = 0;
  EXPECT_TRUE(collect().empty()) << "nothing before the screen is initialised";
  made.initialised = 7;
  made.texture = -1;
  EXPECT_TRUE(collect().empty());
  made.texture = 99;
  EXPECT_TRUE(collect().empty()) << "a bitmap without a picture";
  made.texture = 3;
  made.transparency = 256;
  EXPECT_TRUE(collect().empty());

  // The screen's object, when it has one, decides opacity and depth.
  display_object_entry(g(), made.handle).transparency = 64;
  ensure_object_node(g(), made.handle, GraphObjectKind::RainScreen);
  g().objects.nodes.at(made.handle).priority = 55;
  // Drops move with the screen shake, not with the objects' global display offset.
  g().screen_shake_offset = {5, 6};
  g().global_display_offset = {100, 200};
  const std::vector<DrawItem> items = collect();
  ASSERT_EQ(items.size(), 4u);
  EXPECT_FLOAT_EQ(items[0].opacity, 0.75f);
  EXPECT_EQ(items[0].depth, 55);
  const RainDrop placed = rain_drop_at(made, 0, g().rain_steps);
  EXPECT_EQ(items[0].dest_rect.x, placed.x + 5);
  EXPECT_EQ(items[0].dest_rect.y, placed.y + 6);
}

TEST_F(RainDrops, SourceIsTheRegionCutToTheDrop) {
  RainScreenRecord& made = screen();
  made.drop_count = 1;
  const struct {
    std::int32_t width, height;  // 1/256 pixel
    FloatRect source;
  } cases[] = {
      {4 * 256, 8 * 256, {0, 0, 4, 8}},    // smaller than the picture: cut to the drop
      {20 * 256, 30 * 256, {0, 0, 8, 16}},  // larger: the whole picture, stretched over the drop
      {0, 1, {0, 0, 1, 1}},                 // at least one pixel
  };
  for (const auto& c : cases) {
    made.drop_width = c.width;
    made.drop_height = c.height;
    const std::vector<DrawItem> items = collect();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].source_rect, c.source) << c.width;
  }
}

}  // namespace
}  // namespace quillmere::app
