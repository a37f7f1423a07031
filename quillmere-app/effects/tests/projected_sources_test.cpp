// Projected sources: the level table, the halving chains and their refresh, the row wave, and the
// prepared source of a sprite with its refusals.

#include "quillmere-app/effects/src/projected_sources.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "quillmere-app/effects/tests/effect_oracles.hpp"
#include "quillmere-app/graph/src/model/bitmap_registry.hpp"
#include "quillmere-app/graph/src/model/display_object.hpp"
#include "quillmere-app/graph/tests/graph_fixture.hpp"

namespace quillmere::app {
namespace {

using testing::patterned_picture;
using testing::pixel_at;

// Checks how a sprite's bitmaps become the picture that is finally projected. A 16.16 scale picks
// a level, the level picks one of the successive halvings cached per sprite in source_chains, and
// an optional row wave then widens the result. The first tests call these steps directly; the
// SpriteSources tests run them together through render_projected_source. The cache outlives a
// call, so tests that need fresh chains clear it or change the sources first.
TEST(ProjectedSources, LevelTable) {
  struct Case {
    std::uint32_t scale, level;
  };
  // Each threshold belongs to the smaller picture: 0x8001 still gives level 0 and 0x8000 gives 1.
  // Level 4 is the last, down to a scale of 0, and 0xFFFFFFFF counts as a huge unsigned scale, not
  // as -1.
  for (const Case c : {Case{0x10000, 0}, Case{0x8001, 0}, Case{0x8000, 1}, Case{0x4001, 1}, Case{0x4000, 2},
                       Case{0x2001, 2}, Case{0x2000, 3}, Case{0x1001, 3}, Case{0x1000, 4}, Case{1, 4}, Case{0, 4},
                       Case{0xFFFFFFFF, 0}})
    EXPECT_EQ(projected_source_level(c.scale), c.level) << std::hex << c.scale;
}

TEST(ProjectedSources, HalvingAveragesTheCoveredPixels) {
  // Both sides are odd, so the halved size rounds up: 5 x 3 becomes 3 x 2.
  const image::RgbaImage source = patterned_picture(5, 3);
  const image::RgbaImage half = halve_image(source);
  ASSERT_EQ(std::pair(half.width, half.height), std::pair(3u, 2u));
  for (std::uint32_t y = 0; y < 2; ++y) {
    for (std::uint32_t x = 0; x < 3; ++x) {
      std::array<double, 4> sum{};
      // Counts the source pixels that exist under this output pixel: 4 inside, 2 along the odd
      // edge, and 1 for output (2, 1), which covers only source (4, 2).
      double count = 0;
      for (std::uint32_t dy = 0; dy < 2; ++dy)
        for (std::uint32_t dx = 0; dx < 2; ++dx)
          if (2 * x + dx < 5 && 2 * y + dy < 3) {
            const auto p = pixel_at(source, 2 * x + dx, 2 * y + dy);
            for (int c = 0; c < 4; ++c) sum[c] += p[c];
            ++count;
          }
      for (int c = 0; c < 4; ++c) EXPECT_EQ(pixel_at(half, x, y)[c], std::floor(sum[c] / count)) << x << "," << y;
    }
  }
}

TEST(ProjectedSources, WaveShiftsEachRowBySineAroundTheWidenedCentre) {
  // One bright column at x = 2 of an 8-pixel-wide picture; amplitude 1.0 doubles the width.
  image::RgbaImage source = image::make_rgba_image(8, 4);
  // Sets the four channel bytes of pixel (2, y); a row is 8 pixels of 4 bytes.
  for (std::uint32_t y = 0; y < 4; ++y) std::fill_n(source.pixels.begin() + (y * 8 + 2) * 4, 4, std::uint8_t{200});
  const std::optional<image::RgbaImage> waved = wave_rows(source, 4, 0, 0x10000);
  ASSERT_TRUE(waved);
  EXPECT_EQ(waved->width, 16u);
  // Row i moves by 4 - 4 sin(i pi / 2): 4, 0, 4, 8.
  const std::array<std::uint32_t, 4> shifts{4, 0, 4, 8};
  // The bright pixel ends at column 2 + shift, for example 2 + 8 = 10 in row 3, and the rest of
  // the widened row must be 0.
  for (std::uint32_t y = 0; y < 4; ++y)
    for (std::uint32_t x = 0; x < 16; ++x)
      EXPECT_EQ(pixel_at(*waved, x, y)[0], x == 2 + shifts[y] ? 200 : 0) << x << "," << y;
  // A phase of one period is the same wave; a period of 0 makes none.
  EXPECT_EQ(wave_rows(source, 4, 4, 0x10000), waved);
  EXPECT_FALSE(wave_rows(source, 0, 0, 0x10000));
  EXPECT_FALSE(wave_rows(image::make_rgba_image(4096, 4096), 4, 0, 0x10000));  // past the limit
}

// Renders one sprite against the graph fixture's runtime, so bitmaps, object parameters and cached
// chains persist between calls within a test.
class SpriteSources : public ::testing::Test, protected testing::GraphFixture {
protected:
  static constexpr ObjectHandle kSprite = static_cast<ObjectHandle>(0x80000002u);
  GraphState& g() { return runtime->graph; }
  ProjectedSource render(std::int32_t primary, std::int32_t secondary, std::uint32_t scale, bool mode5 = false,
                         std::int32_t transition = 0) {
    // The transition comes before the scale here, although the helper takes it last so that it can
    // default to 0.
    return render_projected_source(*runtime, neighbours, kSprite, primary, secondary, transition, scale, mode5);
  }
  // Needs an earlier render or call that built chains for the sprite, because at() throws when
  // there is no entry.
  const std::vector<SourceChain>& chains() { return runtime->sprite_effects.source_chains.at(kSprite); }
};

TEST_F(SpriteSources, ChainsHoldUpToFourHalvingsAndTheScalePicksOne) {
  register_runtime_bitmap(g(), 5, patterned_picture(3, 3), 2);
  ProjectedSource source = render(5, -1, 0);  // level 4 asked for, two levels exist
  ASSERT_EQ(source.kind, ProjectedSource::Kind::Image);
  EXPECT_EQ(source.level, 2u);
  EXPECT_EQ(std::pair(source.image.width, source.image.height), std::pair(1u, 1u));
  ASSERT_EQ(chains().size(), 1u);
  // 3 x 3 halves to 2 x 2 and then 1 x 1, where the chain ends, so the level asked for is lowered
  // to the last one.
  EXPECT_EQ(chains()[0].levels.size(), 2u);

  register_runtime_bitmap(g(), 6, patterned_picture(40, 24), 2);
  runtime->sprite_effects.source_chains.clear();
  source = render(6, -1, 0x8000);
  EXPECT_EQ(source.level, 1u);
  EXPECT_EQ(source.image, halve_image(patterned_picture(40, 24)));
  EXPECT_EQ(chains()[0].levels.size(), 4u);  // 20x12, 10x6, 5x3, 3x2
  // The chain holds halvings only: level 1 is levels[0], and level 0 is the bitmap itself.
  source = render(6, -1, 0x10000);
  EXPECT_EQ(source.level, 0u);
  EXPECT_EQ(source.image, patterned_picture(40, 24));
}

TEST_F(SpriteSources, OpaqueSourcesBecomeFullyOpaqueAndMixWithTheSecondary) {
  register_runtime_bitmap(g(), 5, patterned_picture(6, 4), 1);
  register_runtime_bitmap(g(), 6, patterned_picture(6, 4, 9), 1);
  const ProjectedSource alone = render(5, -1, 0x10000);
  ASSERT_EQ(alone.kind, ProjectedSource::Kind::Image);
  for (std::size_t i = 3; i < alone.image.pixels.size(); i += 4) EXPECT_EQ(alone.image.pixels[i], 255);
  runtime->sprite_effects.source_chains.clear();
  // Transition 256 is the full weight of the secondary, so nothing of bitmap 5 may remain.
  const ProjectedSource mixed = render(5, 6, 0x10000, false, 256);
  ASSERT_EQ(mixed.kind, ProjectedSource::Kind::Image);
  image::RgbaImage second = patterned_picture(6, 4, 9);
  // The expected picture gets alpha 255 too, since format 1 sources come out opaque.
  for (std::size_t i = 3; i < second.pixels.size(); i += 4) second.pixels[i] = 255;
  EXPECT_EQ(mixed.image, second);  // the whole transition shows the secondary
}

TEST_F(SpriteSources, RefusalsAreUnsupported) {
  register_runtime_bitmap(g(), 5, patterned_picture(6, 4), 2);
  register_runtime_bitmap(g(), 6, patterned_picture(6, 5), 2);  // another size
  register_runtime_bitmap(g(), 7, patterned_picture(6, 4), 1);  // another format
  register_runtime_bitmap(g(), 8, patterned_picture(6, 4), 3);  // a format that is not drawn
  struct Case {
    std::int32_t primary, secondary;
  };
  // Bitmap 9 is never registered, so it is tried both as primary and as secondary; -1 means no
  // secondary.
  for (const Case c : {Case{5, 6}, Case{5, 7}, Case{8, -1}, Case{9, -1}, Case{5, 9}}) {
    // Without this a case could meet the chains left by the one before it.
    runtime->sprite_effects.source_chains.clear();
    EXPECT_EQ(render(c.primary, c.secondary, 0x10000).kind, ProjectedSource::Kind::Unsupported)
        << c.primary << " " << c.secondary;
  }
  // A wave period that the level's shift turns into 0.
  runtime->sprite_effects.source_chains.clear();
  // The period is 16.16, here 1. Scale 0x8000 picks level 1, and 1 >> 1 = 0 leaves no period to
  // wave with.
  display_object_entry(g(), kSprite).parameters[0x60] = {0x10000, 0x8000};
  EXPECT_EQ(render(5, -1, 0x8000).kind, ProjectedSource::Kind::Unsupported);
}

TEST_F(SpriteSources, WaveWidensThePictureAndReportsTheOffset) {
  register_runtime_bitmap(g(), 5, patterned_picture(100, 4), 2);
  display_object_entry(g(), kSprite).parameters[0x60] = {0x200000, 0x8000};  // period 32, amplitude 0.5
  const ProjectedSource source = render(5, -1, 0x10000);
  ASSERT_EQ(source.kind, ProjectedSource::Kind::Image);
  // Amplitude 0.5 adds half the width: 100 + 50 = 150. The offset is half of the added 50 pixels,
  // 25 in 16.16.
  EXPECT_EQ(source.image.width, 150u);
  EXPECT_EQ(source.x_offset, 25 * 65536);
  EXPECT_EQ(source.waved, 1);
}

TEST_F(SpriteSources, ModeFiveDrawsItsBitmapsAsTheyAreOnceItsChainsExist) {
  register_runtime_bitmap(g(), 5, patterned_picture(6, 4), 2);
  register_runtime_bitmap(g(), 6, patterned_picture(6, 4, 3), 2);
  EXPECT_EQ(render(5, 6, 0x10000, true).kind, ProjectedSource::Kind::Image);  // builds the chains
  EXPECT_EQ(render(5, 6, 0x10000, true).kind, ProjectedSource::Kind::NotNeeded);
  EXPECT_EQ(render(5, 6, 0x8000, true).kind, ProjectedSource::Kind::Image);   // reduced: drawn from a level
  EXPECT_EQ(render(5, -1, 0x10000, true).kind, ProjectedSource::Kind::Image);  // other sources: chains anew
  // The secondary's chain went away when the sources changed, leaving the one for bitmap 5.
  EXPECT_EQ(chains().size(), 1u);
  // A source bitmap made anew makes the cached chain stale: nothing can be drawn.
  register_runtime_bitmap(g(), 5, patterned_picture(6, 4), 2);
  // The new bitmap has the same number and the same pixels, yet the chain is refused: what counts
  // is the registration, not the content.
  EXPECT_EQ(render(5, -1, 0x10000, true).kind, ProjectedSource::Kind::Unsupported);
}

TEST_F(SpriteSources, RefreshUpdatesTheRectangleInEveryLevelAndNothingElse) {
  const image::RgbaImage before = patterned_picture(12, 12);
  register_runtime_bitmap(g(), 5, before, 2);
  ASSERT_EQ(render(5, -1, 0).kind, ProjectedSource::Kind::Image);
  // A copy, because the refresh below changes the cached chains in place.
  const std::vector<SourceChain> old = chains();
  ASSERT_EQ(old[0].levels.size(), 4u);

  // Pixels (5, 5) and (11, 11) redrawn in place (same slot); only (5, 5) is refreshed.
  image::RgbaImage after = before;
  for (const std::uint32_t at : {5u, 11u}) std::fill_n(after.pixels.begin() + (at * 12 + at) * 4, 4, std::uint8_t{0});
  ASSERT_TRUE(store_bitmap_image(g(), 5, after));
  // The rectangle covers the single pixel (5, 5). The change at (11, 11) is left out on purpose,
  // to show that pixels outside the rectangle are not picked up.
  projected_source_call(*runtime, neighbours, kSprite, {5, 5, 1, 1});
  const std::vector<image::RgbaImage>& levels = chains()[0].levels;
  // The halvings of the redrawn picture, for comparison.
  std::vector<image::RgbaImage> rebuilt{halve_image(after)};
  while (rebuilt.size() < 4) rebuilt.push_back(halve_image(rebuilt.back()));
  // Level 1: the widened columns and rows 4..5 halve to pixel (2, 2); (5, 5) keeps its old value.
  EXPECT_EQ(pixel_at(levels[0], 2, 2), pixel_at(rebuilt[0], 2, 2));
  // Makes sure the redrawing changes this pixel at all; otherwise the check above would also pass
  // without a refresh.
  EXPECT_NE(pixel_at(rebuilt[0], 2, 2), pixel_at(old[0].levels[0], 2, 2));
  EXPECT_EQ(pixel_at(levels[0], 5, 5), pixel_at(old[0].levels[0], 5, 5));
  EXPECT_NE(pixel_at(levels[0], 5, 5), pixel_at(rebuilt[0], 5, 5));
  for (std::uint32_t y = 0; y < 6; ++y)
    for (std::uint32_t x = 0; x < 6; ++x)
      if (x != 2 || y != 2) {
        EXPECT_EQ(pixel_at(levels[0], x, y), pixel_at(old[0].levels[0], x, y)) << x << "," << y;
      }
  // Level 2: bounds 1..2 widened from 2..2, halved to 0..1.
  for (std::uint32_t y = 0; y < 2; ++y)
    for (std::uint32_t x = 0; x < 2; ++x) {
      // The expected value is averaged from the cached level 1, since each level is refreshed from
      // the one before it. Dividing by 4 is right because pixels 0..1 cover columns and rows 0..3
      // of a 6 x 6 level.
      std::array<double, 4> want{};
      for (int c = 0; c < 4; ++c) {
        double sum = 0;
        for (std::uint32_t dy = 0; dy < 2; ++dy)
          for (std::uint32_t dx = 0; dx < 2; ++dx) sum += pixel_at(levels[0], 2 * x + dx, 2 * y + dy)[c];
        want[c] = std::floor(sum / 4);
      }
      EXPECT_EQ(pixel_at(levels[1], x, y), want) << x << "," << y;
    }
  // Pixel (2, 2) covers level 1 pixels 4..5, outside the refreshed bounds, so it keeps its old
  // value.
  EXPECT_EQ(pixel_at(levels[1], 2, 2), pixel_at(old[0].levels[1], 2, 2));
}

}  // namespace
}  // namespace quillmere::app
