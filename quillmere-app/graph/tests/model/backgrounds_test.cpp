// Background classes: BackN and BackB layers, the BackS seam layout and its refusals, BackF
// configuration and its composed picture byte for byte, and the display settings of an object call.
#include "quillmere-app/graph/src/model/backgrounds.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "quillmere-app/graph/src/calls/graph_service.hpp"
#include "quillmere-app/graph/src/model/backf_picture.hpp"
#include "quillmere-app/graph/src/model/bitmap_registry.hpp"
#include "quillmere-app/graph/src/model/display_object.hpp"
#include "quillmere-app/graph/src/model/object_table.hpp"
#include "quillmere-app/graph/src/model/placement.hpp"
#include "quillmere-app/graph/tests/graph_fixture.hpp"

namespace quillmere::app {
namespace {

// Tests configure the background classes on a tiny screen and compare the resulting image cache
// entries as text and the composed pictures as bytes. Bitmaps are registered first, then an object
// gets its class, then a configure call fills its background state and its layers. Later changes
// to position or level go through that state, and a refresh or a position call rebuilds the layers
// from it. The derived fixtures add the bitmaps and the object that the four-part and the masked
// background need. Failed calls are checked for what they leave behind as well as for their
// result.
constexpr std::int32_t kWidth = 8;
// The two sizes differ so that swapped axes would show up in the expected strings.
constexpr std::int32_t kHeight = 6;

// A picture whose every pixel is the colour.
image::RgbaImage filled(std::uint32_t width, std::uint32_t height, std::array<std::uint8_t, 4> rgba) {
  image::RgbaImage picture{width, height, {}};
  // Widening the width before the multiplication keeps the pixel count from wrapping at 32 bits.
  for (std::size_t i = 0; i < std::size_t{width} * height; ++i)
    picture.pixels.insert(picture.pixels.end(), rgba.begin(), rgba.end());
  return picture;
}

// A picture from its pixels, row by row.
image::RgbaImage pixels(std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t> bytes) {
  return {width, height, std::move(bytes)};
}

std::vector<std::uint8_t> alphas(const image::RgbaImage& picture) {
  std::vector<std::uint8_t> out;
  // Alpha is the fourth byte of a pixel. An incomplete pixel at the end adds nothing, because its
  // alpha byte is past the end.
  for (std::size_t i = 3; i < picture.pixels.size(); i += 4) out.push_back(picture.pixels[i]);
  return out;
}

// An entry as one comparable line: key, destination, source origin.
std::string describe(const ObjectImageCacheEntry& entry) {
  return fmt::format("{} at ({},{} {}x{}) from ({},{})", entry.image_key, entry.x, entry.y, entry.width, entry.height,
                     entry.source_x, entry.source_y);
}

class Backgrounds : public ::testing::Test, protected testing::GraphFixture {
protected:
  GraphState& g() { return runtime->graph; }
  // The screen size has to be set before any configuration, since the four-part layout and the
  // solid sentinel picture are measured from it.
  void SetUp() override {
    runtime->display.logical_width = kWidth;
    runtime->display.logical_height = kHeight;
  }
  ObjectHandle classed(GraphObjectKind kind) { return set_current_object_class(*runtime, kind); }
  // A handle without an entry reads as "none", so a missing layer shows up as a text difference
  // and not as an exception.
  std::string layer(ObjectHandle handle) {
    const auto it = g().image_cache.find(handle);
    return it == g().image_cache.end() ? "none" : describe(it->second);
  }
  std::vector<std::string> layers_of(ObjectHandle object) {
    std::vector<std::string> out;
    for (ObjectHandle handle : object_layers(g(), object)) out.push_back(layer(handle));
    return out;
  }
  // Reads the root handle whatever object a test holds, which works because the classed
  // backgrounds here are the root object. A class must have been set first, as the background is
  // dereferenced without a check.
  const BackgroundState& state() { return *g().display_objects.at(kRootHandle).background; }
  // The key must exist, because the result of find is used directly. The reference shows the
  // picture as stored now, so fetch it again after a refresh.
  const image::RgbaImage& stored(std::string_view key) { return g().images.images.find(key)->second; }
};

TEST_F(Backgrounds, SingleBitmapShowsItsImage) {
  // The picture is far larger than the 8 x 6 screen: the entry keeps the full 800 x 600 and is not
  // cut to the screen.
  register_runtime_bitmap(g(), 7, filled(800, 600, {1, 2, 3, 255}), 2);
  const ObjectHandle object = classed(GraphObjectKind::BackN);
  // Bitmap 8 is not registered, so the call is refused and no entry appears for the object.
  EXPECT_FALSE(configure_single_background(*runtime, object, 8));
  EXPECT_FALSE(g().image_cache.contains(object));

  // The priority is set before the configuration because the call copies it from the display
  // record into the cache entry; the node has to agree with both.
  g().display_objects.at(object).priority = 40;
  ASSERT_TRUE(configure_single_background(*runtime, object, 7));
  const ObjectImageCacheEntry& entry = g().image_cache.at(object);
  EXPECT_EQ(entry.image_key, g().bitmap_slots.at(7).key);
  EXPECT_EQ(describe(entry), "runtime:bitmap:7 at (0,0 800x600) from (0,0)");
  EXPECT_EQ(entry.owner, object);
  EXPECT_EQ(entry.hit_handle, object);
  EXPECT_EQ(entry.priority, 40);
  EXPECT_EQ(g().objects.nodes.at(object).priority, 40);
  EXPECT_EQ(state().primary, (BitmapReference{7, g().bitmap_slots.at(7).revision}));
  EXPECT_EQ(g().display_objects.at(object).primary_bitmap, 7);
  EXPECT_TRUE(g().layer_sets.at(object).contains(object));
}

TEST_F(Backgrounds, DualBitmapLayersAndSentinel) {
  register_runtime_bitmap(g(), 1, filled(4, 3, {0, 0, 0, 255}), 2);
  register_runtime_bitmap(g(), 2, filled(5, 2, {9, 9, 9, 255}), 2);
  const ObjectHandle object = classed(GraphObjectKind::BackB);
  ASSERT_TRUE(configure_dual_background(*runtime, object, 1, 2));
  // The secondary comes first in the layer order and the primary second, each at its own bitmap's
  // size.
  EXPECT_EQ(layers_of(object), (std::vector<std::string>{"runtime:bitmap:2 at (0,0 5x2) from (0,0)",
                                                          "runtime:bitmap:1 at (0,0 4x3) from (0,0)"}));
  EXPECT_EQ(g().image_cache.at(kBackBSecondaryLayer).owner, object);

  // Refusals change nothing: an unregistered secondary, an unregistered primary.
  EXPECT_FALSE(configure_dual_background(*runtime, object, 1, 99));
  // This call pairs a bad primary with a valid sentinel. If the secondary were stored before the
  // primary is checked, the state below would already hold the sentinel.
  EXPECT_FALSE(configure_dual_background(*runtime, object, 99, kBlackSentinel));
  EXPECT_EQ(state().secondary, (BackgroundState::Secondary{0, 2, g().bitmap_slots.at(2).revision}));

  // The black sentinel has no picture of its own: the earlier secondary layer is removed, and the
  // state keeps tag 1, the sentinel and revision 0.
  ASSERT_TRUE(configure_dual_background(*runtime, object, 1, kBlackSentinel));
  EXPECT_EQ(layers_of(object), (std::vector<std::string>{"runtime:bitmap:1 at (0,0 4x3) from (0,0)"}));
  EXPECT_FALSE(g().image_cache.contains(kBackBSecondaryLayer));
  EXPECT_EQ(state().secondary, (BackgroundState::Secondary{1, kBlackSentinel, 0}));
}

class QuadBackground : public Backgrounds {
protected:
  void SetUp() override {
    Backgrounds::SetUp();
    // All four bitmaps have the screen's size and the same format, which a four-part background
    // demands. They have to be registered before a test configures the object.
    for (std::int32_t n = 1; n <= 4; ++n)
      register_runtime_bitmap(g(), n, filled(kWidth, kHeight, {static_cast<std::uint8_t>(n), 0, 0, 255}), 2);
    object = classed(GraphObjectKind::BackS);
  }
  // The top-left part is the object's own layer; the other three follow in the order of the layer
  // table: top-right, bottom-left, bottom-right.
  std::vector<std::string> quadrants() {
    std::vector<std::string> out{layer(object)};
    for (ObjectHandle handle : kBackSQuadrantLayers) out.push_back(layer(handle));
    return out;
  }
  ObjectHandle object = 0;
};

// The position is the point of the top-left bitmap shown at the screen's corner. At (3,2) that
// bitmap keeps 8 - 3 = 5 columns and 6 - 2 = 4 rows, so the seams lie at column 5 and row 4 and
// the other bitmaps fill the remaining 3 columns and 2 rows.
TEST_F(QuadBackground, SeamTable) {
  struct Case {
    std::int32_t x, y;
    std::array<const char*, 4> layers;  // top-left, top-right, bottom-left, bottom-right
  };
  const Case cases[] = {
      {0, 0, {"runtime:bitmap:1 at (0,0 8x6) from (0,0)", "runtime:bitmap:2 at (8,0 0x6) from (0,0)",
              "runtime:bitmap:3 at (0,6 8x0) from (0,0)", "runtime:bitmap:4 at (8,6 0x0) from (0,0)"}},
      {kWidth, kHeight, {"runtime:bitmap:1 at (0,0 0x0) from (8,6)", "runtime:bitmap:2 at (0,0 8x0) from (0,6)",
                         "runtime:bitmap:3 at (0,0 0x6) from (8,0)", "runtime:bitmap:4 at (0,0 8x6) from (0,0)"}},
      {3, 2, {"runtime:bitmap:1 at (0,0 5x4) from (3,2)", "runtime:bitmap:2 at (5,0 3x4) from (0,2)",
              "runtime:bitmap:3 at (0,4 5x2) from (3,0)", "runtime:bitmap:4 at (5,4 3x2) from (0,0)"}},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(configure_quad_background(*runtime, object, {1, 2, 3, 4}, c.x, c.y));
    EXPECT_EQ(quadrants(), std::vector<std::string>(c.layers.begin(), c.layers.end())) << c.x << "," << c.y;
  }
  // Parts with zero width or height keep their entries, so the layer set has four members at the
  // extreme positions too.
  EXPECT_EQ(g().layer_sets.at(object).size(), 4u);
  EXPECT_EQ(state().quadrants->at(3).bitmap, 4);
}

TEST_F(QuadBackground, MovesInsideTheScreenOnly) {
  ASSERT_TRUE(configure_quad_background(*runtime, object, {1, 2, 3, 4}, 3, 2));
  const std::vector<std::string> before = quadrants();
  // One step past the right edge and one above the top are ignored without a render call. The far
  // corner itself is still in range, as the move below shows.
  set_object_position_by_class(*runtime, neighbours, object, kWidth + 1, 0);
  set_object_position_by_class(*runtime, neighbours, object, 0, -1);
  EXPECT_EQ(quadrants(), before);
  EXPECT_TRUE(log->calls.empty());

  set_object_position_by_class(*runtime, neighbours, object, kWidth, kHeight);
  EXPECT_EQ(layer(kBackSQuadrantLayers[2]), "runtime:bitmap:4 at (0,0 8x6) from (0,0)");
  // Tag 1 goes with a position held in whole pixels.
  EXPECT_EQ(state().class_position, (BackgroundState::ClassPosition{1, {kWidth, kHeight}}));
  EXPECT_EQ(log->calls, (std::vector<std::string>{"render_background_effect 0"}));
}

TEST_F(QuadBackground, RefusalsKeepTheEarlierLayers) {
  ASSERT_TRUE(configure_quad_background(*runtime, object, {1, 2, 3, 4}, 3, 2));
  const std::vector<std::string> before = quadrants();
  register_runtime_bitmap(g(), 5, filled(kWidth, kHeight - 1, {0, 0, 0, 255}), 2);  // one pixel short
  register_runtime_bitmap(g(), 6, filled(kWidth, kHeight, {0, 0, 0, 255}), 1);      // another format
  register_runtime_bitmap(g(), kQuadFormatReference, filled(1, 1, {0, 0, 0, 255}), 2);
  // The refused calls ask for (0,0) while the layers stand at (3,2), so even a partly applied
  // layout would change the strings compared below. The bad bitmap is the last one in two of the
  // calls, after three valid ones.
  EXPECT_FALSE(configure_quad_background(*runtime, object, {1, 2, 3, 5}, 0, 0));
  EXPECT_FALSE(configure_quad_background(*runtime, object, {1, 6, 3, 4}, 0, 0));
  EXPECT_FALSE(configure_quad_background(*runtime, object, {1, 2, 3, 99}, 0, 0));
  EXPECT_EQ(quadrants(), before);
  EXPECT_EQ(state().quadrants->at(3).bitmap, 4);
}

TEST_F(QuadBackground, RefreshAllRebuildsFromTheClassPosition) {
  ASSERT_TRUE(configure_quad_background(*runtime, object, {1, 2, 3, 4}, 0, 0));
  // The object is configured at (0,0) and then moved, so a rebuild from the configuration's
  // position would differ from the layers saved here.
  set_object_position_by_class(*runtime, neighbours, object, 3, 2);
  const std::vector<std::string> placed = quadrants();
  // Emptying the cache makes sure that the compared layers come from the refresh and are not left
  // over.
  g().image_cache.clear();
  GraphCalls service(neighbours);
  service.refresh_all_quad_backgrounds(*runtime);
  EXPECT_EQ(quadrants(), placed);

  // Tags other than 1..4 hold 16.16 values.
  g().display_objects.at(object).background->class_position = {7, {5 << 16, 1 << 16}};
  refresh_all_quad_backgrounds(*runtime);
  EXPECT_EQ(layer(object), "runtime:bitmap:1 at (0,0 3x5) from (5,1)");
  // Without a class position nothing is rebuilt.
  g().display_objects.at(object).background->class_position = {0, {1, 1}};
  refresh_all_quad_backgrounds(*runtime);
  EXPECT_EQ(layer(object), "runtime:bitmap:1 at (0,0 3x5) from (5,1)");
}

// At level 100 with softness 0 and mode level 0 the listed alphas fit the mask value plus 56,
// capped at 255: 0 gives 56, 50 gives 106 and 255 gives 255. A mode level of 64 takes about a
// quarter off, so 255 falls to 191. With softness 9 the alpha does not simply rise with the mask
// value: 30 gives 253 but 150 gives 106.
TEST(BackfAlphaTable, CoverageByLevelSoftnessAndModeLevel) {
  struct Case {
    std::int32_t level, softness, mode_level;
    std::vector<std::pair<int, int>> values;  // mask value, alpha
  };
  const Case cases[] = {
      {0, 0, 0, {{0, 255}, {255, 255}}},
      {256, 0, 0, {{255, 0}}},
      {256, 9, 0, {{255, 0}}},
      {100, 0, 0, {{0, 56}, {50, 106}, {255, 255}}},
      {100, 2, 0, {{50, 0}, {120, 235}}},
      {100, 0, 64, {{50, 78}, {255, 191}}},
      {100, 9, 0, {{0, 167}, {30, 253}, {50, 193}, {150, 106}, {250, 255}}},
      {100, 8, 128, {{150, 103}, {250, 128}}},
      {100, -1, 0, {{150, 18}}},  // a negative softness counts as large: slope 15
  };
  for (const Case& c : cases) {
    const BackfAlphaTable table = backf_mask_alpha_table(c.level, c.softness, c.mode_level);
    for (const auto& [v, alpha] : c.values)
      EXPECT_EQ(table[static_cast<std::size_t>(v)], alpha) << c.level << " " << c.softness << " " << c.mode_level
                                                            << " v=" << v;
  }
}

class MaskedBackground : public Backgrounds {
protected:
  void SetUp() override {
    Backgrounds::SetUp();
    // A 4 x 2 opaque-source primary, a 2 x 2 mask, a translucent opaque-source secondary.
    register_runtime_bitmap(g(), 1,
                            pixels(4, 2, {10, 20, 30, 255, 200, 100, 50, 255, 255, 0, 1, 255, 0, 0, 0, 255,  //
                                          1, 2, 3, 255, 4, 5, 6, 255, 7, 8, 9, 255, 128, 64, 32, 255}),
                            1);
    // The mask value is the alpha byte, here 255 and 0 in the upper row and 128 and 7 in the
    // lower. The mask is narrower than the primary, so columns 2 and 3 lie outside it at position
    // (0,0).
    register_runtime_bitmap(g(), 2, pixels(2, 2, {0, 0, 0, 255, 0, 0, 0, 0, 0, 0, 0, 128, 0, 0, 0, 7}), 3);
    register_runtime_bitmap(g(), 3, filled(2, 1, {50, 60, 70, 100}), 1);
    object = classed(GraphObjectKind::BackF);
  }
  // The primary is always bitmap 1. A secondary or mask of -1 stands for none, and the mask
  // softness stays 0 unless a test changes the state afterwards.
  std::expected<void, std::string> configure(std::int32_t secondary, std::int32_t mask, IntPoint at = {}) {
    return configure_masked_background(*runtime, neighbours, object, {at, 1, {}, secondary, mask, 0});
  }
  // This only writes the record, so the picture stays as it was until refresh() runs.
  void set_level(std::int32_t transparency) { g().display_objects.at(object).transparency = transparency; }
  std::expected<void, std::string> refresh() { return refresh_object_image(*runtime, neighbours, object); }
  ObjectHandle object = 0;
};

// Level 0 shows the inside of the mask in full, even where the mask value is 0. Level 256 hides
// the whole picture, even where the value is 255. The primary's colours pass through unchanged at
// level 0.
TEST_F(MaskedBackground, MaskAtLevelZeroAndFull) {
  ASSERT_TRUE(configure(-1, 2));
  ASSERT_TRUE(refresh());
  const image::RgbaImage& picture = stored("runtime:backf:0:primary");
  // Inside the mask every pixel is opaque (whatever the mask value), outside it transparent.
  EXPECT_EQ(alphas(picture), (std::vector<std::uint8_t>{255, 255, 0, 0, 255, 255, 0, 0}));
  EXPECT_EQ(std::vector<std::uint8_t>(picture.pixels.begin(), picture.pixels.begin() + 3),
            (std::vector<std::uint8_t>{10, 20, 30}));
  EXPECT_EQ(layer(object), "runtime:backf:0:primary at (0,0 4x2) from (0,0)");

  set_level(256);
  ASSERT_TRUE(refresh());
  EXPECT_EQ(alphas(stored("runtime:backf:0:primary")), std::vector<std::uint8_t>(8, 0));
}

TEST_F(MaskedBackground, MaskFollowsTheClassPosition) {
  ASSERT_TRUE(configure(-1, 2));
  g().display_objects.at(object).transparency = 100;  // blend mode 1: level 100
  // The mask parameter is the softness. It is set before the move, because the position call
  // composes the picture itself and no refresh follows.
  g().display_objects.at(object).background->mask_parameter = 9;
  // Moving by (1,0) draws the picture at x = -1 while the mask stays with the screen. Picture
  // column 1 therefore meets mask column 0, and columns 0 and 3 fall outside.
  set_object_position_by_class(*runtime, neighbours, object, 1, 0);
  EXPECT_EQ(layer(object), "runtime:backf:0:primary at (-1,0 4x2) from (0,0)");
  // Mask values 255, 0 / 128, 7 one column to the right; softness 9 at level 100.
  EXPECT_EQ(alphas(stored("runtime:backf:0:primary")), (std::vector<std::uint8_t>{0, 255, 167, 0, 0, 40, 188, 0}));
}

// A mask takes effect on a format 1 primary. This one has format 2, so the composed picture gets
// alpha 0 throughout, inside the mask as well.
TEST_F(MaskedBackground, MaskOverAnotherFormatHidesEverything) {
  register_runtime_bitmap(g(), 4, filled(4, 2, {1, 2, 3, 255}), 2);
  ASSERT_TRUE(configure_masked_background(*runtime, neighbours, object, {{}, 4, {}, -1, 2, 0}));
  ASSERT_TRUE(refresh());
  EXPECT_EQ(alphas(stored("runtime:backf:0:primary")), std::vector<std::uint8_t>(8, 0));
}

TEST_F(MaskedBackground, WhiteSentinelFadesTowardWhite) {
  // The sentinel gets a solid picture of the screen's size under its own key, so it is shown as an
  // ordinary layer behind the primary.
  ASSERT_TRUE(configure(kWhiteSentinel, -1));
  EXPECT_EQ(layer(kBackFSecondaryLayer), "runtime:backf:0:sentinel:28673 at (0,0 8x6) from (0,0)");
  EXPECT_EQ(stored("runtime:backf:0:sentinel:28673"), filled(kWidth, kHeight, {255, 255, 255, 255}));
  // The primary's share is halved and the constant white share is added: 10 gives 5 + 127 = 132,
  // and 255 gives 127 + 127 = 254.
  set_level(128);
  ASSERT_TRUE(refresh());
  const image::RgbaImage& picture = stored("runtime:backf:0:primary");
  // (c * 128 >> 8) + 127, alpha 255.
  EXPECT_EQ(std::vector<std::uint8_t>(picture.pixels.begin(), picture.pixels.begin() + 16),
            (std::vector<std::uint8_t>{132, 137, 142, 255, 227, 177, 152, 255, 254, 127, 127, 255, 127, 127, 127, 255}));
}

TEST_F(MaskedBackground, NoPictureSentinelAtLevelZeroShowsThePrimary) {
  // With no secondary, no mask and level 0 there is nothing to blend, so the entry points straight
  // at the registered bitmap. Position (2,1) places it at (-2,-1), and the state keeps the
  // position under tag 2.
  ASSERT_TRUE(configure(-1, -1, {2, 1}));
  ASSERT_TRUE(refresh());
  EXPECT_EQ(layer(object), "runtime:bitmap:1 at (-2,-1 4x2) from (0,0)");
  EXPECT_FALSE(g().images.images.contains("runtime:backf:0:primary"));
  EXPECT_FALSE(g().image_cache.contains(kBackFSecondaryLayer));
  EXPECT_EQ(state().class_position, (BackgroundState::ClassPosition{2, {2, 1}}));
  // A level fades toward black.
  set_level(128);
  ASSERT_TRUE(refresh());
  EXPECT_EQ(std::vector<std::uint8_t>(stored("runtime:backf:0:primary").pixels.begin(),
                                      stored("runtime:backf:0:primary").pixels.begin() + 4),
            (std::vector<std::uint8_t>{5, 10, 15, 255}));
}

TEST_F(MaskedBackground, TranslucentOpaqueSourceSecondaryIsShownOpaque) {
  // The registered secondary has alpha 100. A copy with alpha 255 is stored under a key of the
  // object and shown in its place, while the state still refers to bitmap 3 and its revision.
  ASSERT_TRUE(configure(3, -1));
  EXPECT_EQ(layer(kBackFSecondaryLayer), "runtime:backf:0:secondary at (0,0 2x1) from (0,0)");
  EXPECT_EQ(stored("runtime:backf:0:secondary"), filled(2, 1, {50, 60, 70, 255}));
  EXPECT_EQ(state().secondary, (BackgroundState::Secondary{0, 3, g().bitmap_slots.at(3).revision}));
  // A format-1 secondary leaves the primary as it is.
  ASSERT_TRUE(refresh());
  EXPECT_EQ(layer(object), "runtime:bitmap:1 at (0,0 4x2) from (0,0)");
}

TEST_F(MaskedBackground, ConfigurationFailures) {
  // Bitmap 5 exists but has format 2, which separates the format error from the error for an
  // unregistered mask.
  register_runtime_bitmap(g(), 5, filled(1, 1, {0, 0, 0, 0}), 2);
  struct Case {
    MaskedBackgroundArgs args;
    const char* error;
  };
  const Case cases[] = {
      {{{}, 99, {}, -1, -1, 0}, "primary bitmap #99 is not registered"},
      {{{}, 1, {}, 98, -1, 0}, "secondary bitmap #98 is not registered"},
      {{{}, 1, {}, -1, 97, 0}, "mask bitmap #97 is not registered"},
      {{{}, 1, {}, -1, 5, 0}, "mask bitmap #5 has target format 2, expected format 3"},
  };
  for (const Case& c : cases) {
    const auto result = configure_masked_background(*runtime, neighbours, object, c.args);
    ASSERT_FALSE(result) << c.error;
    EXPECT_EQ(result.error(), c.error);
  }
  // The mask failures rebuilt the picture before failing.
  EXPECT_EQ(layer(object), "runtime:bitmap:1 at (0,0 4x2) from (0,0)");

  // A sprite has no background state, so the call fails even though its bitmap arguments are
  // valid.
  const ObjectHandle sprite = create_display_object(*runtime, neighbours, kSpriteFamily, GraphObjectKind::Sprite, 0);
  EXPECT_EQ(configure_masked_background(*runtime, neighbours, sprite, {{}, 1, {}, -1, -1, 0}).error(),
            "BackF object has no native background state");
  // Clearing the tag leaves the background state present but unusable, which is a different error
  // from having none. It comes last because later calls on this object fail as well.
  g().display_objects.at(object).background->mask.tag = BackgroundState::kUnsetTag;
  EXPECT_EQ(configure(-1, -1).error(), "BackF object lost its subclass state");
  EXPECT_EQ(refresh().error(), "BackF object lost its subclass state");
}

TEST_F(MaskedBackground, ShortPicturesComposeOverWhatTheyHold) {
  // The mask's size table says 2 x 2, its stored picture is 1 x 1; the primary claims a row it lacks.
  register_runtime_bitmap(g(), 6, pixels(1, 1, {0, 0, 0, 255}), 3);
  // Written after the registration so that the 2 x 2 claim stands whatever size the registration
  // recorded.
  g().bitmap_sizes.insert_or_assign(6, BitmapSize{2, 2});
  ASSERT_TRUE(configure(-1, 6));
  ASSERT_TRUE(refresh());
  // Only the one mask pixel that is really stored counts as inside. The three that the size table
  // promises are treated like the area outside, with alpha 0.
  EXPECT_EQ(alphas(stored("runtime:backf:0:primary")), (std::vector<std::uint8_t>{255, 0, 0, 0, 0, 0, 0, 0}));

  // Nineteen bytes hold four whole pixels and three bytes of a fifth. The composed picture keeps
  // the four and drops the incomplete one, so four alphas remain.
  g().images.images.at("runtime:bitmap:1").pixels.resize(4 * 4 + 3);
  ASSERT_TRUE(refresh());
  EXPECT_EQ(alphas(stored("runtime:backf:0:primary")), (std::vector<std::uint8_t>{255, 0, 0, 0}));
}

TEST_F(MaskedBackground, OtherObjectsAreLeftAlone) {
  register_runtime_bitmap(g(), 7, filled(2, 2, {1, 1, 1, 255}), 2);
  const ObjectHandle sprite = create_display_object(*runtime, neighbours, kSpriteFamily, GraphObjectKind::Sprite, 0);
  EXPECT_TRUE(refresh_object_image(*runtime, neighbours, sprite));
  const ObjectHandle back = classed(GraphObjectKind::BackN);
  ASSERT_TRUE(configure_single_background(*runtime, back, 7));
  // Taken after the configuration, so an unchanged counter shows that the refresh stored no new
  // picture.
  const std::uint64_t revision = g().images.next_revision;
  EXPECT_TRUE(refresh_object_image(*runtime, neighbours, back));
  EXPECT_EQ(layer(back), "runtime:bitmap:7 at (0,0 2x2) from (0,0)");
  EXPECT_EQ(g().images.next_revision, revision);
}

// With level 64 and a fixed parameter of 40 in 16.16 form, kind 1 gives 256 - 64 = 192, kind 2
// gives 40, kind 3 gives 256 - 40 = 216 and kind 0 gives the level itself. A second argument of 0
// gives 0 before the kind matters.
TEST_F(MaskedBackground, MaskModeLevelByKind) {
  DisplayObject& record = g().display_objects.at(object);
  record.transparency = 64;  // blend mode 1: level 64
  record.fixed_parameter = 40 << 16;
  EXPECT_EQ(mask_mode_level(record, 0, 1), 0);
  EXPECT_EQ(mask_mode_level(record, 1, 1), 192);
  EXPECT_EQ(mask_mode_level(record, 1, 2), 40);
  EXPECT_EQ(mask_mode_level(record, 1, 3), 216);
  EXPECT_EQ(mask_mode_level(record, 1, 0), 64);
  record.mask_alpha = 256;
  EXPECT_EQ(mask_mode_level(record, 1, 7), 256);
}

TEST_F(Backgrounds, DisplaySettingsInOrder) {
  const ObjectHandle sprite = create_display_object(*runtime, neighbours, kSpriteFamily, GraphObjectKind::Sprite, 0);
  // Creating the sprite may log calls of its own, and the check on the first log entry below needs
  // the position call to be the first one.
  log->calls.clear();
  // 0x10000 is one more than 16 bits can hold, so the priority is skipped while the other settings
  // of the same call still apply.
  apply_object_display_settings(*runtime, neighbours, sprite, {IntPoint{4, 5}, 3, 300, 0x10000});
  const DisplayObject& record = g().display_objects.at(sprite);
  EXPECT_EQ(record.blend_mode, 3);
  EXPECT_EQ(record.effect_mode_copy, 3);
  EXPECT_EQ(record.transparency, 256);  // tracked
  EXPECT_EQ(record.priority, 0);        // 0x10000 is not a priority
  EXPECT_EQ(log->calls.front(), fmt::format("knob_base_moved {} 4 5", sprite));

  // Settings without a value are left alone, so only the priority changes here.
  apply_object_display_settings(*runtime, neighbours, sprite, {std::nullopt, std::nullopt, std::nullopt, 0x1234});
  EXPECT_EQ(record.priority, 0x1234);
  EXPECT_EQ(g().objects.nodes.at(sprite).priority, 0x1234);
  // The priority is kept in three places that must agree: the display record, the node, and the
  // bits of the order key from bit 16 up.
  EXPECT_EQ(g().objects.nodes.at(sprite).order_key.value() >> 16, 0x1234u);
}

}  // namespace
}  // namespace quillmere::app
