// The resolved draw list: stale background items dropped, mode-5 and mode-6 sprites lifted above the
// topmost masked or multi-layer background, the hit test of the topmost item, and the render-tree trace.
#include "quillmere-app/graph/src/draw/draw_list.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quillmere-app/graph/src/model/backgrounds.hpp"
#include "quillmere-app/graph/tests/draw/draw_fixture.hpp"

namespace quillmere::app {
namespace {

using testing::kBackground;
using testing::sprite_handle;


// Checks what happens between collecting items and having a finished draw list, then how that list
// is used for hit tests and tracing. The background tests build a graph through background(),
// change references, bitmaps or modes, and look at what build() returns. Staleness rests on
// revisions: a reference stores the revision its bitmap slot had, and registering the bitmap again
// leaves that reference behind. The hit test works on items made by hand and needs no graph.
class DrawList : public ::testing::Test, protected testing::DrawFixture {
protected:
  // A background of the class whose own layer shows "back" (800 x 600) at the priority, built from
  // bitmaps 1 (primary), 2 (secondary) and 3 (mask) as they are now.
  BackgroundState& background(GraphObjectKind kind, std::int32_t priority = 0) {
    // The bitmaps must exist before any reference is taken, since reference() reads their slots.
    // The fourth one serves the quadrant cases.
    for (std::int32_t n = 1; n <= 4; ++n) bitmap(n, 4, 4);
    picture("back", 800, 600);
    ensure_object_node(g(), kBackground, kind);
    DisplayObject& object = display_object_entry(g(), kBackground);
    BackgroundState back;
    back.background_class = kind;
    back.primary = reference(1);
    object.background = back;
    ObjectImageCacheEntry& entry = g().image_cache[kBackground];
    entry.image_key = "back";
    entry.owner = kBackground;
    entry.width = 800;
    entry.height = 600;
    entry.priority = priority;
    // Refers to the stored background and not to the local copy, so callers can go on editing the
    // state that will be drawn.
    return *object.background;
  }
  // Captures the revision as it is now. The slot must already be registered, because at() throws
  // for an unknown number.
  BitmapReference reference(std::int32_t n) { return {n, g().bitmap_slots.at(n).revision}; }
  void touch(std::int32_t n) { bitmap(n, 4, 4); }  // the slot takes a new revision
  // Resolves the whole list on each call, so it sees bitmap changes made since the last one.
  bool background_drawn() { return !of_object(build(), kBackground).empty(); }
};

// Each class depends on its own set of references. BackN needs the primary alone, BackF also a
// usable secondary and a settled mask, BackB a secondary but no mask, and BackS its quadrants.
// BackF takes 0x7FFF as a secondary code where BackB refuses it.
TEST_F(DrawList, StaleBackgroundsAreDroppedUntilRebuilt) {
  using K = GraphObjectKind;
  constexpr std::int32_t kBitmap = BackgroundState::kBitmapTag, kCode = BackgroundState::kSentinelTag,
                         kNone = BackgroundState::kUnsetTag;
  const struct {
    const char* what;
    K kind;
    std::int32_t secondary_tag, secondary, mask_tag;
    bool quadrants;
    bool drawn;            // as configured
    std::int32_t touched;  // a bitmap whose slot then moves on (0: none)
    bool drawn_after;
  } cases[] = {
      {"BackN current, primary moved", K::BackN, kNone, 0, kNone, false, true, 1, false},
      {"BackN: other bitmaps do not matter", K::BackN, kNone, 0, kNone, false, true, 2, true},
      {"BackF 0x7FFF without mask", K::BackF, kCode, 0x7FFF, BackgroundState::kNoMask, false, true, 1, false},
      {"BackF -1 without mask", K::BackF, kCode, -1, BackgroundState::kNoMask, false, true, 0, true},
      {"BackF other code", K::BackF, kCode, 5, BackgroundState::kNoMask, false, false, 0, false},
      {"BackF mask unset", K::BackF, kCode, 0x7000, kNone, false, false, 0, false},
      {"BackF secondary bitmap moved", K::BackF, kBitmap, 2, BackgroundState::kNoMask, false, true, 2, false},
      {"BackF mask moved", K::BackF, kCode, 0x7001, BackgroundState::kMaskPresent, false, true, 3, false},
      {"BackF no secondary", K::BackF, kNone, 0, BackgroundState::kNoMask, false, false, 0, false},
      {"BackB code 0x7FFF", K::BackB, kCode, 0x7FFF, kNone, false, false, 0, false},
      {"BackB white", K::BackB, kCode, 0x7001, kNone, false, true, 3, true},
      {"BackB secondary bitmap moved", K::BackB, kBitmap, 2, kNone, false, true, 2, false},
      {"BackB no secondary", K::BackB, kNone, 0, kNone, false, false, 0, false},
      {"BackS quadrant moved", K::BackS, kNone, 0, kNone, true, true, 4, false},
      {"BackS without quadrants", K::BackS, kNone, 0, kNone, false, false, 0, false},
      {"BackD is never checked", K::BackD, kNone, 0, kNone, false, true, 1, true},
  };
  for (const auto& c : cases) {
    // A fresh graph per case keeps revisions and settings of the previous case from leaking in.
    g() = GraphState{};
    BackgroundState& back = background(c.kind);
    // A revision matters for a bitmap secondary; a code or an unset tag has no slot to compare
    // with and gets 0.
    back.secondary = {c.secondary_tag, c.secondary, c.secondary_tag == kBitmap ? reference(2).revision : 0};
    // The reference to bitmap 3 is filled in whatever the tag says, so the tag alone decides
    // whether touching that bitmap matters. "BackF mask moved" is dropped by it, "BackB white" is
    // not.
    back.mask = {c.mask_tag, 3, reference(3).revision};
    if (c.quadrants) back.quadrants = std::array{reference(1), reference(2), reference(3), reference(4)};
    EXPECT_EQ(background_drawn(), c.drawn) << c.what;
    // The bitmap moves on after the references were taken and the first result was checked, which
    // is what turns a current background stale.
    if (c.touched != 0) touch(c.touched);
    EXPECT_EQ(background_drawn(), c.drawn_after) << c.what << " after bitmap " << c.touched << " changed";
  }
  // The primary test alone: no primary, or an empty slot map.
  g() = GraphState{};
  background(GraphObjectKind::BackN).primary.reset();
  EXPECT_FALSE(background_drawn());
  g() = GraphState{};
  background(GraphObjectKind::BackN);
  // The stored reference is still there, but no slot is left to confirm its revision, so the
  // background counts as stale.
  g().bitmap_slots.clear();
  EXPECT_FALSE(background_drawn());
}

TEST_F(DrawList, ModeFiveAndSixSpritesLiftAboveTheTopmostMaskedBackground) {
  BackgroundState& back = background(GraphObjectKind::BackF, 10);
  // BackF needs an accepted secondary and a settled mask to be drawn at all; otherwise it would be
  // dropped and leave nothing to lift the sprites above.
  back.secondary = {BackgroundState::kSentinelTag, 0x7000, 0};
  back.mask.tag = BackgroundState::kNoMask;
  picture("pic", 2, 2);
  const ObjectHandle plain = sprite_handle(1), five = sprite_handle(2), six = sprite_handle(3),
                     above = sprite_handle(4), deep = sprite_handle(5);
  // This sprite gets no mode, so it must stay below the background at depth 10 although it starts
  // out there together with "five" and "six".
  sprite(plain, "pic", 0, 0, 1);
  sprite(five, "pic", 0, 0, 2);
  sprite(six, "pic", 0, 0, 3);
  sprite(above, "pic", 0, 0, 20);
  sprite(deep, "pic", 0, 0, 10);  // same depth as the background: not lifted
  for (const auto& [handle, mode] : {std::pair{five, 5}, std::pair{six, 6}, std::pair{above, 5}, std::pair{deep, 5}})
    display_object_entry(g(), handle).properties["target-object-mode"] = mode;

  std::vector<ObjectHandle> before;
  // Every collected item here belongs to an object, so the optional can be dereferenced.
  for (const DrawItem& item : collect()) before.push_back(*item.object);
  // Fixes the order before lifting. The background sits between "six" and "deep", and "deep"
  // already follows it at the same depth.
  ASSERT_EQ(before, (std::vector<ObjectHandle>{plain, five, six, kBackground, deep, above}));
  std::vector<ObjectHandle> after;
  for (const DrawItem& item : build()) after.push_back(*item.object);
  // The lifted sprites land directly behind the background, ahead of "deep", and keep their order
  // among themselves. "above" has mode 5 too but is already on top and does not move.
  EXPECT_EQ(after, (std::vector<ObjectHandle>{plain, kBackground, five, six, deep, above}));

  // Without a masked or multi-layer background nothing moves.
  ensure_object_node(g(), kBackground, GraphObjectKind::BackF);
  // Changing the node's kind is enough to stop the lifting. The background is still drawn in its
  // old place, so the list equals the collected one.
  g().objects.nodes.at(kBackground).kind = GraphObjectKind::BackN;
  std::vector<ObjectHandle> unmoved;
  for (const DrawItem& item : build()) unmoved.push_back(*item.object);
  EXPECT_EQ(unmoved, before);
}

// The list is drawn front to back, so the last item that contains the point wins. Rectangles hold
// position and size: {10, 10, 20, 20} covers 10 up to but not including 30 on both axes.
TEST(DrawListHits, TopmostItemUnderThePointSkippingHandleZero) {
  const auto item_at = [](FloatRect dest, std::int32_t hit) {
    DrawItem item;
    item.dest_rect = dest;
    item.hit_handle = hit;
    return item;
  };
  std::vector<DrawItem> items = {item_at({0, 0, 100, 100}, 5), item_at({10, 10, 20, 20}, 7),
                                 item_at({0, 0, 100, 100}, 0)};
  EXPECT_EQ(topmost_hit_at(items, {15, 15}), 7) << "the top item has handle 0 and is never hit";
  EXPECT_EQ(topmost_hit_at(items, {30, 30}), 5) << "right and bottom edges are outside";
  EXPECT_EQ(topmost_hit_at(items, {9.5f, 15}), 5);
  EXPECT_EQ(topmost_hit_at(items, {100, 5}), std::nullopt);
  items[1].clip_flags = kClipValid;
  // Narrows item 7 to x from 20 to 30. The point at x = 15 is inside its rectangle but outside the
  // clip and falls through to item 5, while x = 25 still hits.
  items[1].clip_rect = {20, 10, 10, 20};
  EXPECT_EQ(topmost_hit_at(items, {15, 15}), 5) << "outside the clip";
  EXPECT_EQ(topmost_hit_at(items, {25, 15}), 7);
  // With width 0 no point can lie inside the clip, so the hit falls through as if the item were
  // absent.
  items[1].clip_rect = {0, 0, 0, 100};
  EXPECT_EQ(topmost_hit_at(items, {25, 15}), 5) << "an empty clip hides the item";
}

TEST_F(DrawList, TraceWritesOneLinePerItemWhileTheRingIsOn) {
  picture("pic", 2, 3);
  sprite(sprite_handle(1), "pic", 4, 5, 6);
  const std::vector<DrawItem> items = build();
  // The ring is still off here, and the call must leave it empty; otherwise the count of one line
  // below would not hold.
  trace_draw_list(runtime->graph_calls, items);
  EXPECT_TRUE(runtime->graph_calls.debug_ring.empty());
  runtime->graph_calls.debug_ring_enabled = true;
  trace_draw_list(runtime->graph_calls, items);
  ASSERT_EQ(runtime->graph_calls.debug_ring.size(), 1u);
  // The unscaled 2 x 3 picture at (4, 5) gives dest=(4,5,2,3), and priority 6 shows up as the
  // depth. The key is taken from the item, since its value depends on list positions.
  EXPECT_EQ(runtime->graph_calls.debug_ring[0],
            fmt::format("draw[0] pic depth=6 key={:#x} dest=(4,5,2,3)", items[0].order_key));
}

}  // namespace
}  // namespace quillmere::app
