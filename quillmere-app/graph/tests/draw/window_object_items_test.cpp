// The window background, message caret and object image passes: the dual-bitmap and masked background
// blend table, the global window transparency, the inactive background fill, the skips, mode-5 corners,
// landscapes, group members in windows and the caret.
#include "quillmere-app/graph/src/draw/window_object_items.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "quillmere-app/graph/src/model/backgrounds.hpp"
#include "quillmere-app/graph/src/model/object_table.hpp"
#include "quillmere-app/graph/src/model/windows.hpp"
#include "quillmere-app/graph/tests/draw/draw_fixture.hpp"

namespace quillmere::app {
namespace {

using testing::kBackground;
using testing::sprite_handle;

constexpr ObjectHandle kBareLayer = static_cast<ObjectHandle>(0xDB000000u);  // a layer without a display object

// Layers, windows and carets all come back through collect(), so a test that expects one item also
// shows that the other passes added nothing.
class DrawnLayers : public ::testing::Test, protected testing::DrawFixture {
protected:
  // A window of 100 x 50 at (10, 20) whose background is bitmap 7 (64 x 32).
  ObjectHandle window_with_background() {
    // Dereferenced without a check, so the tests rely on the creation succeeding.
    const ObjectHandle window = *create_window_object(*runtime, neighbours, 100, 50);
    bitmap(7, 64, 32);
    WindowObject& record = g().windows.at(window);
    // This link is what gives the window a background; the caret test resets it to be left with
    // the caret alone.
    record.bitmap_link = 7;
    record.x = 10;
    record.y = 20;
    return window;
  }
};

// One row sets up a source object, its two bitmaps and the layer entry that shows it, and names
// the three drawing values expected from them.
struct BlendCase {
  const char* what;
  GraphObjectKind background;  // Generic: the source object is a plain sprite
  // The layer being drawn, which need not be the object that owns it. With another key, the
  // background rules still come from the owner.
  ObjectHandle key;            // kBackground: the background's own layer
  // The tag says how to read the number beside it: a bitmap number, a code such as 0x7000, or
  // nothing at all.
  std::int32_t secondary_tag, secondary;
  std::int32_t mask_tag;
  std::int32_t primary_format, secondary_format;
  // Not applied for kBareLayer, which has no display object to hold it.
  std::int32_t key_transparency;  // of the key's display object (the background's own when key is it)
  std::uint32_t blend;
  float opacity;
  std::uint8_t ignore_alpha;
};

TEST(DrawBlendTable, EveryRowOfTheDualAndMaskedBackgroundRules) {
  using K = GraphObjectKind;
  constexpr std::int32_t kBitmap = BackgroundState::kBitmapTag, kCode = BackgroundState::kSentinelTag,
                         kNone = BackgroundState::kUnsetTag;
  constexpr std::int32_t kNoMask = BackgroundState::kNoMask, kMask = BackgroundState::kMaskPresent;
  // Opacity 0.75 is 1 - 64/256, while 1.0 marks rows where the transparency is left out. The last
  // column is 1 exactly where the primary format is 1. Some rows differ in one input only, such as
  // the 0x7FFF pair, where an opaque key gives 128 and a transparent one 192.
  const BlendCase cases[] = {
      {"plain object: the key's own word", K::Generic, kBackground, kNone, 0, kNone, 2, 2, 64, 3, 0.75f, 0},
      {"key without a record: the source's word", K::Generic, kBareLayer, kNone, 0, kNone, 2, 2, 64, 3, 0.75f, 0},
      {"BackB extra layer", K::BackB, kBackBSecondaryLayer, kBitmap, 2, kNone, 2, 2, 64, 128, 1.0f, 0},
      {"BackB secondary bitmap", K::BackB, kBackground, kBitmap, 2, kNone, 2, 2, 64, 240, 0.75f, 0},
      {"BackB no secondary", K::BackB, kBackground, kNone, 0, kNone, 2, 2, 64, 240, 0.75f, 0},
      {"BackB black", K::BackB, kBackground, kCode, 0x7000, kNone, 2, 2, 64, 192, 0.75f, 0},
      {"BackB white", K::BackB, kBackground, kCode, 0x7001, kNone, 2, 2, 64, 193, 0.75f, 0},
      {"BackB other code", K::BackB, kBackground, kCode, 0x7FFF, kNone, 1, 2, 64, 240, 0.75f, 1},
      {"BackF extra layer", K::BackF, kBackFSecondaryLayer, kBitmap, 2, kNoMask, 2, 2, 64, 128, 1.0f, 0},
      {"BackF with mask", K::BackF, kBackground, kBitmap, 2, kMask, 2, 2, 64, 1, 1.0f, 0},
      {"BackF code, primary format 1", K::BackF, kBackground, kCode, 0x7000, kNoMask, 1, 2, 64, 128, 1.0f, 1},
      {"BackF black", K::BackF, kBackground, kCode, 0x7000, kNoMask, 2, 2, 64, 192, 0.75f, 0},
      {"BackF white, mask unset", K::BackF, kBackground, kCode, 0x7001, kNone, 2, 2, 64, 193, 0.75f, 0},
      {"BackF 0x7FFF, opaque key", K::BackF, kBackground, kCode, 0x7FFF, kNoMask, 2, 2, 0, 128, 1.0f, 0},
      {"BackF 0x7FFF, transparent key", K::BackF, kBackground, kCode, 0x7FFF, kNoMask, 2, 2, 64, 192, 0.75f, 0},
      {"BackF -1, transparent key", K::BackF, kBackground, kCode, -1, kNoMask, 2, 2, 64, 192, 0.75f, 0},
      {"BackF -1, key without record", K::BackF, kBareLayer, kCode, -1, kNoMask, 2, 2, 64, 128, 0.75f, 0},
      {"BackF other code", K::BackF, kBackground, kCode, 5, kNoMask, 2, 2, 64, 128, 0.75f, 0},
      {"BackF pair, both format 1", K::BackF, kBackground, kBitmap, 2, kNoMask, 1, 1, 64, 240, 0.75f, 1},
      {"BackF pair, secondary format 2", K::BackF, kBackground, kBitmap, 2, kNone, 1, 2, 64, 1, 0.75f, 1},
      {"BackF no secondary", K::BackF, kBackground, kNone, 0, kNoMask, 2, 2, 64, 1, 0.75f, 0},
  };
  for (const BlendCase& c : cases) {
    // A new fixture for each row, so that no bitmap format, background or layer of one row reaches
    // the next.
    testing::DrawFixture f;
    GraphState& g = f.g();
    f.picture("pic", 4, 4);
    DisplayObject& source = display_object_entry(g, kBackground);
    source.primary_bitmap = 1;
    source.transparency = 64;
    // No background rule yields 3, so finding it in the result proves that the object's own blend
    // word was used.
    source.blend_mode = 3;
    g.bitmap_formats[1] = c.primary_format;
    g.bitmap_formats[2] = c.secondary_format;
    // Generic rows leave the background empty, which is what sends them to the plain rule.
    if (c.background != GraphObjectKind::Generic) {
      BackgroundState back;
      back.background_class = c.background;
      back.primary = BitmapReference{1, 1};
      back.secondary = {c.secondary_tag, c.secondary, 1};
      back.mask.tag = c.mask_tag;
      source.background = back;
      ensure_object_node(g, kBackground, c.background);
    }
    // An extra layer gets a display object of its own. The bare layer is left without one on
    // purpose, so its rows must fall back on the owner's values.
    if (c.key != kBackground && c.key != kBareLayer) display_object_entry(g, c.key).transparency = c.key_transparency;
    if (c.key == kBackground) source.transparency = c.key_transparency;
    ObjectImageCacheEntry& entry = g.image_cache[c.key];
    entry.image_key = "pic";
    // Ties the layer to the background whatever its key is; the drawn item reports this owner as
    // its object, not the key.
    entry.owner = kBackground;
    entry.width = entry.height = 4;

    const std::vector<DrawItem> items = f.collect();
    ASSERT_EQ(items.size(), 1u) << c.what;
    EXPECT_EQ(items[0].blend_mode, c.blend) << c.what;
    EXPECT_FLOAT_EQ(items[0].opacity, c.opacity) << c.what;
    EXPECT_EQ(items[0].ignore_source_alpha, c.ignore_alpha) << c.what;
    EXPECT_EQ(items[0].object, kBackground) << c.what;
  }
}

TEST(DrawWindowTransparency, GlobalTransparencyFoldsIntoTheWindowsOwn) {
  // Both transparencies are first clamped to 0..256. The visible parts are multiplied, so the
  // factor is 256 - global: in the third row 128 x 0 >> 8 = 0, which leaves nothing visible. The
  // result is divided by the window's own opacity, already contained in the value passed in. In
  // the fourth row that opacity is 0, so the value has to be returned before the division.
  const struct {
    std::int32_t own, global;
    float opacity, expected;
  } cases[] = {
      {0, 128, 1.0f, 0.5f},       // 256 - (256 * 128 >> 8) = 128
      {64, 128, 0.75f, 0.375f},   // 256 - (192 * 128 >> 8) = 160; (1 - 160/256) * 0.75 / 0.75
      {128, 256, 0.5f, 0.0f},     // a wholly transparent global setting hides the window
      {256, 128, 0.25f, 0.25f},   // wholly transparent by itself: unchanged
      {-5, 0, 1.0f, 1.0f},        // clamped to 0..256
  };
  for (const auto& c : cases)
    EXPECT_FLOAT_EQ(window_background_opacity(c.own, c.global, c.opacity), c.expected) << c.own << " " << c.global;
}

TEST_F(DrawnLayers, WindowBackgroundIsPlacedClippedAndHiddenWithTheFamily) {
  const ObjectHandle window = window_with_background();
  WindowObject& record = g().windows.at(window);
  // The picture is 64 wide, so an offset of 8 leaves 56 columns, fewer than the window's 100. The
  // clip still spans the whole window.
  record.source_origin_x = 8;
  record.source_origin_y = -3;
  // A bitmap number's record in the same map is a text target, never a background.
  g().windows.insert_or_assign(7, new_window_record(7, 64, 32, false));

  std::vector<DrawItem> items = collect();
  ASSERT_EQ(items.size(), 1u);
  const DrawItem& item = items[0];
  EXPECT_EQ(item.source_name, "runtime:bitmap:7");
  EXPECT_EQ(item.object, window);
  EXPECT_EQ(item.dest_rect, (FloatRect{10, 20, 56, 32})) << "the size limited to the picture past the offset";
  EXPECT_EQ(item.source_rect, (FloatRect{8, 0, 56, 32})) << "a negative offset counts as 0";
  EXPECT_EQ(item.clip_flags, kClipValid);
  EXPECT_EQ(item.clip_rect, (FloatRect{10, 20, 100, 50}));
  EXPECT_EQ(item.depth, 100);
  EXPECT_EQ(item.hit_handle, 0);
  // The low 32 bits of the key hold the window's place in the draw list. The caret and group
  // members bound to the window count on from this number.
  EXPECT_EQ(item.order_key & 0xFFFFFFFFu, DrawListPositions(g()).position(window));
  EXPECT_FLOAT_EQ(item.opacity, 1.0f);

  g().screen.window_transparency = 128;
  items = collect();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_FLOAT_EQ(items[0].opacity, 0.5f);

  // Offset 64 equals the picture's width, so no column is left to draw.
  record.source_origin_x = 64;  // starts beyond the picture's edge
  EXPECT_TRUE(collect().empty());
  // Each cause is undone before the next is set, so every empty list has a single reason.
  record.source_origin_x = 0;
  g().screen.windows_shown = 0;
  EXPECT_TRUE(collect().empty());
  g().screen.windows_shown = 1;
  record.shown = 0;
  EXPECT_TRUE(collect().empty());
}

TEST_F(DrawnLayers, InactiveBackgroundShowsOneFillAtTheFirstEntrysDepth) {
  picture("pic", 4, 4);
  DisplayObject& object = display_object_entry(g(), kBackground);
  object.background = BackgroundState{};
  object.background->background_active = 0;
  // Handles are visited in signed order: the extra layer (0xDE000000) comes first.
  for (const auto& [layer, priority] : {std::pair{kBackground, 9}, std::pair{kBackBSecondaryLayer, 4}}) {
    // The entry with priority 9 is made first, yet the fill takes depth 4: the order of visiting
    // decides, not the order of insertion. The second entry of the same background adds no second
    // fill.
    ObjectImageCacheEntry& entry = g().image_cache[layer];
    entry.image_key = "pic";
    entry.owner = kBackground;
    entry.hit_handle = 33;
    entry.width = entry.height = 4;
    entry.priority = priority;
  }
  picture("other", 2, 2);
  // An unrelated sprite shows that only the inactive background's own layers are replaced.
  sprite(sprite_handle(1), "other", 0, 0, 6);

  const std::vector<DrawItem> items = collect();
  ASSERT_EQ(items.size(), 2u);
  const DrawItem& fill = items[0];
  EXPECT_EQ(fill.source_name, kBackInactiveFillImage);
  EXPECT_EQ(fill.object, kBackground);
  EXPECT_EQ(fill.depth, 4);
  // One source pixel is stretched over the whole screen, whatever the 4 x 4 size of the entries;
  // filtering is off, as a single pixel has no neighbours to blend with.
  EXPECT_EQ(fill.dest_rect, (FloatRect{0, 0, 800, 600}));
  EXPECT_EQ(fill.source_rect, (FloatRect{0, 0, 1, 1}));
  EXPECT_EQ(fill.hit_handle, 33);
  EXPECT_EQ(fill.ignore_source_alpha, 1);
  EXPECT_EQ(fill.linear_filter, 0);
  EXPECT_EQ(items[1].source_name, "other");
}

TEST_F(DrawnLayers, EntriesThatWouldShowNothingAreSkipped) {
  picture("pic", 4, 4);
  // So close to transparent that it counts as invisible, although it is not 0.
  sprite(sprite_handle(1), "pic", 0, 0).opacity = 0.001f;
  sprite(sprite_handle(2), "pic", 0, 0).scale_y = 0;
  sprite(sprite_handle(3), "pic", 0, 0).visible = 0;
  // Column 9 of a picture 4 wide is clamped to column 3, which leaves 4 - 3 = 1 column. This
  // sprite is the one that must survive, so the list is not empty for some common reason.
  sprite(sprite_handle(4), "pic", 0, 0).source_x = 9;  // clamped to the last column: one column left
  sprite(sprite_handle(5), "pic", 0, 0).image_key = "missing";
  // 256 is full transparency, so the opacity comes out as 0 even though the sprite itself is
  // visible.
  display_object_entry(g(), sprite_handle(6)).transparency = 256;
  sprite(sprite_handle(6), "pic", 0, 0);
  const std::vector<DrawItem> items = collect();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].object, sprite_handle(4));
  EXPECT_EQ(items[0].source_rect, (FloatRect{3, 0, 1, 4}));
  EXPECT_EQ(items[0].dest_rect, (FloatRect{0, 0, 1, 4}));
}

TEST_F(DrawnLayers, LandscapesSitAtTheOriginAndModeFiveSpritesGetCorners) {
  picture("runtime:landscape:3:5", 8, 8);
  // The position of 50, 60 is ignored and the picture starts at 0, 0, but the scale still counts:
  // 8 x 2 = 16 wide.
  ObjectImageCacheEntry& land = sprite(sprite_handle(1), "runtime:landscape:3:5", 50, 60);
  land.scale_x = 2;
  display_object_entry(g(), sprite_handle(1)).transparency = 128;  // ignored: the picture is drawn whole

  picture("pic", 10, 10);
  ObjectImageCacheEntry& shaped = sprite(sprite_handle(2), "pic", 5, 6, 1);
  // The sprite covers x 5 to 15 and y 6 to 16. Cut by this clip it ends at x 8 and keeps its full
  // height, hence a clip 3 wide and 10 high.
  shaped.clip = FloatRect{0, 0, 8, 100};
  // A 10 x 10 quad with source y upwards (left-top, right-top, left-bottom, right-bottom) below a top
  // offset of 10: the corners land at the drawn position plus (0, 0), (0, 10), (10, 10), (10, 0).
  Mode5Quad quad;
  // A source y of 11 lands at 0 and a y of 1 at 10. The corners are stored row by row but come out
  // around the edge: left-top, left-bottom, right-bottom, right-top. Keeping the stored order
  // would cross the sides of the quad.
  quad.corners = {{{0.0f, 11.0f}, {10.0f, 11.0f}, {0.0f, 1.0f}, {10.0f, 1.0f}}};
  quad.offset_y = 10;
  g().mode5_records[sprite_handle(2)] = Mode5Record{quad, false};
  sprite(sprite_handle(3), "pic", 1, 1, 2);  // no mode-5 record: drawn without corners

  const std::vector<DrawItem> items = collect();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].dest_rect, (FloatRect{0, 0, 16, 8}));
  EXPECT_FLOAT_EQ(items[0].opacity, 1.0f);
  EXPECT_EQ(items[0].blend_mode, kPlainAlphaBlend);
  // The upper half of the key matches the 5 that ends the image name.
  EXPECT_EQ(items[0].order_key >> 32, 5u) << "the landscape's priority key";

  const DrawItem& corners = items[1];
  ASSERT_TRUE(corners.corners);
  EXPECT_EQ(*corners.corners,
            (std::array<DrawPoint, 4>{DrawPoint{5, 6}, DrawPoint{5, 16}, DrawPoint{15, 16}, DrawPoint{15, 6}}));
  EXPECT_EQ(corners.clip_flags, kClipValid);
  EXPECT_EQ(corners.clip_rect, (FloatRect{5, 6, 3, 10})) << "destination within the entry's clip";
  // Filtering is off for the sprite with corners and on for the plain one after it.
  EXPECT_EQ(corners.linear_filter, 0);
  EXPECT_FALSE(items[2].corners);
  EXPECT_EQ(items[2].linear_filter, 1);
  EXPECT_EQ(items[2].clip_flags, 0u);
}

TEST_F(DrawnLayers, GroupMemberInAWindowTakesTheWindowsDepthAndPlace) {
  const ObjectHandle window = *create_window_object(*runtime, neighbours, 100, 50);
  g().windows.at(window).priority = 40;
  picture("pic", 4, 4);
  const ObjectHandle member = sprite_handle(1);
  ObjectImageCacheEntry& entry = sprite(member, "pic", 0, 0, 3);
  // The binding makes the window's priority of 40 replace the sprite's own 3, and makes the
  // window's rectangle its clip.
  entry.window_binding = window;
  entry.order_offset = 3;
  g().groups[static_cast<ObjectHandle>(0xF1000000u)].members[member] = {};

  const std::vector<DrawItem> items = collect();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].depth, 40);
  // The window's own place belongs to its background, so members start one above it and add their
  // order offset, here 3.
  EXPECT_EQ(items[0].order_key & 0xFFFFFFFFu, DrawListPositions(g()).position(window) + 1 + 3);
  EXPECT_EQ(items[0].clip_rect, (FloatRect{0, 0, 100, 50}));

  g().windows.at(window).shown = 0;
  EXPECT_TRUE(collect().empty()) << "a member of a hidden window is not drawn";
}

// A window placed inside a group (and the group inside another object) draws its background, its caret
// and the group members bound to it at its priority plus the depth offsets of those ancestors.
TEST_F(DrawnLayers, AWindowsItemsTakeTheDepthOfItsAncestors) {
  const ObjectHandle window = window_with_background();
  const auto group = static_cast<ObjectHandle>(0xF1000000u);
  const ObjectHandle holder = sprite_handle(7);
  // The depths add up along the parents: 100 for the window, 7 for the group and -2 for its holder
  // give 105.
  set_node_depth(g(), holder, -2);
  set_node_depth(g(), group, 7);
  set_object_parent(g(), group, holder);
  set_object_parent(g(), window, group);
  // The bitmap for the caret. With the background and the bound sprite it makes the three items
  // that must agree on their depth.
  bitmap(9, 6, 8, 1);
  g().native_message.caret_window = window;
  g().native_message.current_caret = {1, 9};
  picture("pic", 4, 4);
  const ObjectHandle member = sprite_handle(1);
  sprite(member, "pic", 0, 0, 3).window_binding = window;
  g().groups[group].members[member] = {};

  struct Case {
    std::int32_t group_z;
    std::int32_t depth;  // of every item of the window
  };
  constexpr std::int32_t kMost = std::numeric_limits<std::int32_t>::max();
  // In the second case the sum is the largest 32-bit value - 2 + 100, which does not fit. It must
  // stop at the maximum, since a wrapped sum would turn negative and put the window behind
  // everything.
  for (const Case c : {Case{7, 105}, Case{kMost, kMost}}) {
    set_node_depth(g(), group, c.group_z);
    const std::vector<DrawItem> items = collect();
    ASSERT_EQ(items.size(), 3u) << c.group_z;
    for (const DrawItem& item : items) EXPECT_EQ(item.depth, c.depth) << item.source_name << " " << c.group_z;
  }
}

TEST_F(DrawnLayers, CaretDrawsFromItsWindowsOrigin) {
  const ObjectHandle window = window_with_background();
  // Takes the background away, so the caret is the only item that can appear.
  g().windows.at(window).bitmap_link.reset();
  bitmap(9, 6, 8, 1);
  NativeMessageSettings& message = g().native_message;
  message.caret_window = window;
  message.caret_position_x = 3;
  message.caret_position_y = 4;
  // The window and the position are set already, but without a current caret frame nothing is
  // drawn.
  EXPECT_TRUE(collect().empty()) << "no caret by default";

  message.current_caret = {1, 9};
  const std::vector<DrawItem> items = collect();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].source_name, "runtime:bitmap:9");
  EXPECT_EQ(items[0].object, window);
  // The window's origin plus the caret's position, 10 + 3 and 20 + 4, at the bitmap's own size.
  EXPECT_EQ(items[0].dest_rect, (FloatRect{13, 24, 6, 8}));
  EXPECT_EQ(items[0].source_rect, (FloatRect{0, 0, 6, 8}));
  // One above the window's place, so at equal depth the caret sorts after the background.
  EXPECT_EQ(items[0].order_key & 0xFFFFFFFFu, DrawListPositions(g()).position(window) + 1);
  EXPECT_EQ(items[0].depth, 100);
  EXPECT_EQ(items[0].blend_mode, kPlainAlphaBlend);
  EXPECT_EQ(items[0].ignore_source_alpha, 1);

  // The bitmap number is still 9; the 0 before it is enough to make the frame empty.
  message.current_caret = {0, 9};  // an empty frame
  EXPECT_TRUE(collect().empty());
}

}  // namespace
}  // namespace quillmere::app
