// Icon-input hit tests: where the drawn layers are hit (floor) against the items' own rectangles
// (rounding), hit masks by mode and their edges, depth ranking, ineligible items and processors, and
// the knob resolution and the layers of the pointer target.

#include <gtest/gtest.h>

#include "quillmere-app/input/src/control_layers.hpp"
#include "quillmere-app/input/src/icon_hit_test.hpp"
#include "quillmere-app/input/tests/icon_input_test_support.hpp"

namespace quillmere::app {
namespace {

using testing::IconFixture;
using testing::icon_item;
using testing::icon_layout;
using testing::kIconWindow;

// Answers the stored pictures, so mask bitmaps load directly.
class HitPictureGraph : public testing::RecordingGraph {
public:
  using testing::RecordingGraph::RecordingGraph;
  // The lookup takes two steps: bitmap number to slot, then the slot's key to the stored picture.
  // When either step finds nothing the answer is nullopt, which is how a mask that does not load,
  // such as bitmap 42 further down, comes about.
  std::optional<image::RgbaImage> bitmap_image(RuntimeState& runtime, std::int32_t bitmap) override {
    const auto slot = runtime.graph.bitmap_slots.find(bitmap);
    if (slot == runtime.graph.bitmap_slots.end()) return std::nullopt;
    const auto picture = runtime.graph.images.images.find(slot->second.key);
    if (picture == runtime.graph.images.images.end()) return std::nullopt;
    return picture->second;
  }
};

// Hit tests read bitmaps through `pictures`, while the surfaces are built through the base
// fixture's `graph`. The base class is constructed before this member, so `log` exists when
// `pictures` takes it.
struct HitFixture : IconFixture {
  HitPictureGraph pictures{log};
  IconHitContext hit_context() { return {runtime, pictures, hooks, DisplayOffsets{}}; }
  std::optional<IconItemHit> hit(std::int32_t processor, float x, float y) {
    return hit_test_icon_input_items(hit_context(), processor, x, y);
  }
  // A 2 x 1 picture whose pixels are `left` and `right` (RGBA).
  void mask_picture(std::int32_t bitmap, std::array<std::uint8_t, 4> left, std::array<std::uint8_t, 4> right) {
    // picture() has to run first, because at() throws when the key, such as icon-test:7 for bitmap
    // 7, is not stored. The pixels are then overwritten in place, four bytes each, so the right
    // one starts at byte 4.
    picture(bitmap, 2, 1);
    std::vector<std::uint8_t>& pixels = g().images.images.at(fmt::format("icon-test:{}", bitmap)).pixels;
    std::copy(left.begin(), left.end(), pixels.begin());
    std::copy(right.begin(), right.end(), pixels.begin() + 4);
  }
};

// One item of picture 5 (20 x 20) at (10, 10); drawn by a control layer when `layers`.
void one_item_at_ten(HitFixture& f, bool layers) {
  f.window();
  f.picture(5, 20, 20);
  IconInputItem item = icon_item(0, 0, 0, 5, 10, 10);
  // The layout goes straight into the processor, without the configure step, so the size is set by
  // hand to match the 20 x 20 picture.
  item.width = item.height = 20;
  IconInputProcessor& p = f.processor(1);
  p.layout = icon_layout({}, {item});
  if (layers) configure_control_surfaces(f.runtime, f.graph, kProcessorOwner, 1, kIconWindow, p.layout);
}

// Both ways put x = 30 outside and x = 29.9 inside, and differ in the local point. At 29.9 the
// offset from the item is 19.9: layers floor it to 19, rectangles round it to 20, which equals the
// item's width.
TEST(IconHitTest, DrawnLayersFloorAndOwnRectanglesRound) {
  struct Case {
    const char* name;
    bool layers;
    float x, y;
    std::optional<IntPoint> local;
  };
  const std::vector<Case> cases{
      {"layer: right edge is outside", true, 30.0f, 15.0f, std::nullopt},
      {"layer: just inside, floored", true, 29.9f, 15.0f, IntPoint{19, 5}},
      {"layer: corner", true, 10.0f, 10.0f, IntPoint{0, 0}},
      {"layer: above", true, 15.0f, 9.9f, std::nullopt},
      {"rectangle: right edge is outside", false, 30.0f, 15.0f, std::nullopt},
      {"rectangle: just inside, rounded", false, 29.9f, 15.0f, IntPoint{20, 5}},
  };
  for (const Case& c : cases) {
    HitFixture f;
    one_item_at_ten(f, c.layers);
    const std::optional<IconItemHit> hit = f.hit(1, c.x, c.y);
    ASSERT_EQ(hit.has_value(), c.local.has_value()) << c.name;
    if (hit) {
      EXPECT_EQ((IntPoint{hit->local_x, hit->local_y}), *c.local) << c.name;
    }
  }
}

// Mode 2 goes by alpha: white with alpha 0 misses and black with alpha 1 hits. Mode 0 goes by
// colour instead, so opaque black misses and blue 1 hits with alpha 0. Mode 3 looks at red, so 9
// in the other three bytes still misses.
TEST(IconHitTest, MaskModesAndEdges) {
  struct Case {
    const char* name;
    std::int32_t mode;
    std::array<std::uint8_t, 4> pixel;
    bool region;  // the mask held by a hit entry rather than loaded directly
    std::int32_t local_x;
    bool hit;
  };
  const std::vector<Case> cases{
      {"mode 2, alpha 0", 2, {255, 255, 255, 0}, false, 0, false},
      {"mode 2, alpha 1", 2, {0, 0, 0, 1}, false, 0, true},
      {"mode 0, black opaque", 0, {0, 0, 0, 255}, false, 0, false},
      {"mode 0, blue 1", 0, {0, 0, 1, 0}, false, 0, true},
      {"mode 3, red only counts", 3, {0, 9, 9, 9}, false, 0, false},
      {"mode 4 loaded directly always hits", 4, {0, 0, 0, 0}, false, 0, true},
      {"mode 4 in a hit entry never hits", 4, {9, 9, 9, 9}, true, 0, false},
      {"hit entry, mode 2", 2, {0, 0, 0, 1}, true, 0, true},
      {"local x equal to the width", 2, {9, 9, 9, 9}, false, 2, false},
      {"hit entry, local x equal to the width", 2, {9, 9, 9, 9}, true, 2, false},
      {"negative local x", 2, {9, 9, 9, 9}, false, -1, false},
  };
  for (const Case& c : cases) {
    HitFixture f;
    f.mask_picture(7, c.pixel, c.pixel);
    f.processor(1);
    if (c.region) {
      RegionHitEntry entry;
      // The entry sits at position 0 but is asked for as ordinal 3, so it is matched by its
      // ordinal and not by its place. It carries its own mode, and nothing is stored in
      // bitmap_mask_modes on this path.
      entry.ordinal = 3;
      entry.hit_mask = f.g().images.images.at("icon-test:7").pixels;
      entry.mask_width = 2;
      entry.mask_height = 1;
      entry.mask_mode = static_cast<std::uint32_t>(c.mode);
      f.g().input_regions[1].areas.push_back(entry);
    } else {
      f.g().bitmap_mask_modes[7] = c.mode;
    }
    EXPECT_EQ(icon_hit_mask_test(f.hit_context(), 1, 3, 7, c.local_x, 0), c.hit) << c.name;
  }
}

// The steps build on each other, so their order matters. The first two run with no hit entry,
// where the bitmap number decides; once an entry for ordinal 0 exists it decides instead, and the
// same -2 that missed now hits.
TEST(IconHitTest, MissingMasksFailOpenInsideTheirRectangle) {
  HitFixture f;
  f.processor(1);
  EXPECT_TRUE(icon_hit_mask_test(f.hit_context(), 1, 0, 42, 0, 0)) << "a mask bitmap that does not load";
  EXPECT_FALSE(icon_hit_mask_test(f.hit_context(), 1, 0, -2, 0, 0)) << "-2 has no mask and never hits";
  f.g().input_regions[1].areas.push_back(RegionHitEntry{});
  EXPECT_TRUE(icon_hit_mask_test(f.hit_context(), 1, 0, -2, 0, 0)) << "an entry without a mask picture";
  // An inactive entry misses even though it still has no mask picture, which was enough for a hit
  // one step earlier.
  f.g().input_regions[1].areas.front().disabled = true;
  EXPECT_FALSE(icon_hit_mask_test(f.hit_context(), 1, 0, -1, 0, 0)) << "an inactive entry";
  // A mask whose rows are shorter than its size claims is read as a miss, never past its end.
  RegionHitEntry torn;
  // The size claims 64 x 64 pixels, which needs 16384 bytes, but 4 bytes are held. Pixel (63, 63)
  // would start at byte (63 * 64 + 63) * 4 = 16380 and counts as a miss, while (0, 0) uses bytes 0
  // to 3 and is still read.
  torn.ordinal = 1;
  torn.hit_mask = std::vector<std::uint8_t>(4, 0xFF);
  torn.mask_width = torn.mask_height = 64;
  f.g().input_regions[1].areas.push_back(torn);
  EXPECT_FALSE(icon_hit_mask_test(f.hit_context(), 1, 1, -1, 63, 63));
  EXPECT_TRUE(icon_hit_mask_test(f.hit_context(), 1, 1, -1, 0, 0));
}

// With flag 0x10 the depth ranks first, so depth 5 wins although its ordinal is the smaller one.
// With flags 0 and equal depths the ordinal ranks: 7 beats 2 although its item comes first in the
// layout.
TEST(IconHitTest, DepthRanking) {
  // Overlapping 10 x 10 items; `index` tells them apart.
  auto ranked = [](std::int32_t index, std::int32_t ordinal, std::int32_t depth, std::int32_t flags) {
    IconInputItem item = icon_item(0, index, ordinal, 5, 0, 0);
    item.width = item.height = 10;
    item.enabled_depth = depth;
    item.flags = flags;
    return item;
  };
  struct Case {
    const char* name;
    std::vector<IconInputItem> items;
    std::int32_t winner;
  };
  const std::vector<Case> cases{
      {"equal depths: the later wins", {ranked(0, 0, 3, 0x10), ranked(1, 1, 3, 0x10)}, 1},
      {"depth 5 beats a later depth 3", {ranked(0, 0, 5, 0x10), ranked(1, 1, 3, 0x10)}, 0},
      {"by ordinal: the greater wins", {ranked(0, 7, 1, 0), ranked(1, 2, 1, 0)}, 0},
  };
  for (const Case& c : cases) {
    HitFixture f;
    f.window();
    f.picture(5, 10, 10);
    IconInputProcessor& p = f.processor(1);
    p.layout = icon_layout({}, c.items);
    // Rectangles have to be tested first, because the surfaces built in the second pass stay in
    // this fixture. Both passes must name the same winner.
    for (const bool layers : {false, true}) {
      if (layers) configure_control_surfaces(f.runtime, f.graph, kProcessorOwner, 1, kIconWindow, p.layout);
      const std::optional<IconItemHit> hit = f.hit(1, 5.0f, 5.0f);
      ASSERT_TRUE(hit.has_value()) << c.name;
      EXPECT_EQ(hit->item.index, c.winner) << c.name << (layers ? " (layers)" : " (rectangles)");
    }
  }
}

// Each case first proves that the item is hit, then applies its change and expects a miss, so the
// miss must come from that change. A change alters the fixture for good, hence a new one for each
// case.
TEST(IconHitTest, IneligibleItemsAndProcessorsNeverHit) {
  struct Case {
    const char* name;
    std::function<void(HitFixture&, IconInputProcessor&)> change;
  };
  const std::vector<Case> cases{
      {"excluded current selection on an extended processor",
       [](HitFixture&, IconInputProcessor& p) {
         p.extended = 1;
         p.layout.items[0].current_hit_excluded = 1;
         p.selections[0] = 0;
       }},
      {"pointer disabled", [](HitFixture&, IconInputProcessor& p) { p.layout.pointer_enabled = 0; }},
      {"item state 0", [](HitFixture&, IconInputProcessor& p) { p.item_states[{0, 0}] = 0; }},
      {"window hidden", [](HitFixture& f, IconInputProcessor&) { f.g().windows.at(kIconWindow).shown = 0; }},
      {"window anchored to itself",
       [](HitFixture& f, IconInputProcessor&) {
         // The anchor leads back to the same window, so following it never reaches an end; the hit
         // test has to give a miss rather than keep walking.
         f.g().windows.at(kIconWindow).anchor_kind = 1;
         f.g().windows.at(kIconWindow).anchor = kIconWindow;
       }},
  };
  for (const bool layers : {false, true}) {
    for (const Case& c : cases) {
      HitFixture f;
      one_item_at_ten(f, layers);
      ASSERT_TRUE(f.hit(1, 15.0f, 15.0f).has_value()) << c.name;
      // The test does not build the surfaces again after the change, so with layers the hit test
      // must go by the current window and processor state, not by what was drawn earlier.
      c.change(f, f.g().icon_inputs.at(1));
      EXPECT_FALSE(f.hit(1, 15.0f, 15.0f).has_value()) << c.name << (layers ? " (layers)" : " (rectangles)");
    }
  }
  HitFixture f;
  EXPECT_FALSE(f.hit(9, 0.0f, 0.0f).has_value()) << "no processor";
}

TEST(IconHitTest, PointerTargets) {
  GraphState graph;
  const ObjectHandle window = static_cast<ObjectHandle>(0xB0000002u);
  WindowObject record = new_window_record(window, 10, 10, true);
  record.x = 100;
  graph.windows[window] = record;
  graph.knobs[static_cast<ObjectHandle>(0xF0000000u)].target = window;
  graph.knobs[static_cast<ObjectHandle>(0xF0000001u)].target = static_cast<ObjectHandle>(0xF0000001u);
  // These two knobs point at each other, so resolving either one must notice the cycle and decide
  // a miss instead of looping.
  graph.knobs[static_cast<ObjectHandle>(0xF0000002u)].target = static_cast<ObjectHandle>(0xF0000003u);
  graph.knobs[static_cast<ObjectHandle>(0xF0000003u)].target = static_cast<ObjectHandle>(0xF0000002u);
  auto decided = [&](ObjectHandle handle, std::optional<FramePoint> point) -> std::optional<bool> {
    const PointerTargetAnswer answer = resolve_pointer_target(graph, DisplayOffsets{}, handle, point);
    if (const auto* d = std::get_if<PointerTargetDecided>(&answer)) return d->hit;
    return std::nullopt;
  };
  EXPECT_EQ(decided(static_cast<ObjectHandle>(0xF0000001u), FramePoint{0, 0}), false) << "knob targets itself";
  EXPECT_EQ(decided(static_cast<ObjectHandle>(0xF0000002u), FramePoint{0, 0}), false) << "knob cycle";
  EXPECT_EQ(decided(static_cast<ObjectHandle>(0xF0000000u), FramePoint{105, 5}), true) << "knob onto its window";
  EXPECT_EQ(decided(window, FramePoint{110, 5}), false) << "right edge";
  EXPECT_EQ(decided(window, std::nullopt), std::nullopt) << "no point";
  EXPECT_EQ(decided(77, FramePoint{0, 0}), std::nullopt) << "plain object";
  // An undecided answer still carries the resolved handle: the window the knob leads to, not the
  // knob that was passed in.
  const PointerTargetAnswer resolved = resolve_pointer_target(graph, DisplayOffsets{}, static_cast<ObjectHandle>(0xF0000000u), std::nullopt);
  EXPECT_EQ(std::get<PointerTargetUndecided>(resolved).handle, window);

  // Layers: the largest handle containing the point decides through the master's mask.
  graph.layer_sets[10] = {11, 12};
  graph.image_cache[11].width = graph.image_cache[11].height = 50;
  ObjectImageCacheEntry& small = graph.image_cache[12];
  // Handle 12 covers x from 40 to 50 and y from 0 to 10, wholly within the 50 x 50 area of handle
  // 11, so a point there lies in both.
  small.x = 40;
  small.width = small.height = 10;
  // One mask pixel is set, at (0, 0), and it is read relative to the deciding layer. Point (40, 0)
  // is (0, 0) in handle 12 and hits; relative to handle 11 it would lie beyond the 1 x 1 mask and
  // miss. Point (45, 5) becomes (5, 5) and misses.
  graph.display_objects[10].hit_mask = HitMask{{0x01}, 1, 1};
  EXPECT_EQ(decided(10, FramePoint{40, 0}), true) << "handle 12 at its corner";
  EXPECT_EQ(decided(10, FramePoint{0, 0}), true) << "handle 11 at its corner";
  EXPECT_EQ(decided(10, FramePoint{45, 5}), false) << "inside 12, outside the mask";
  EXPECT_EQ(decided(10, FramePoint{60, 60}), false) << "outside both";
}

}  // namespace
}  // namespace quillmere::app
