// Visibility: the enabled and draw-enabled setters over an object's subtree (slaves, knob targets,
// windows, the dragged knob), the drawn and hit tests with their cycle guards, opacity and positions.
#include "quillmere-app/graph/src/model/visibility.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "quillmere-app/graph/src/calls/graph_service.hpp"
#include "quillmere-app/graph/src/model/display_object.hpp"
#include "quillmere-app/graph/src/model/object_table.hpp"
#include "quillmere-app/graph/tests/graph_fixture.hpp"

namespace quillmere::app {
namespace {

// Checks how the state kept for an object handle decides whether the object is drawn, whether it
// can be hit, how opaque it is and where it lands on screen. The tests write straight into the
// stores of the shared GraphState (owners, nodes, flags, display records, windows, image cache),
// call a query or setter, then read the answer or the stores back. gtest builds a new fixture for
// each test, but within a test the steps build on one another, so their order matters. Loops are a
// recurring case: ownership, attachment and window anchors are each closed into a ring, and the
// walks must still end.
constexpr ObjectHandle kOwner = static_cast<ObjectHandle>(0x80000000u);
constexpr ObjectHandle kSlave = static_cast<ObjectHandle>(0x80000001u);
constexpr ObjectHandle kGrandSlave = static_cast<ObjectHandle>(0x80000002u);
constexpr ObjectHandle kKnob = static_cast<ObjectHandle>(0xF0000000u);
constexpr ObjectHandle kTarget = static_cast<ObjectHandle>(0x80000003u);
constexpr ObjectHandle kWindow = static_cast<ObjectHandle>(0xB0000000u);
// The one positive handle. The others have the top bit set, so as signed values they are negative
// and sort before it: 0x80000000 first, then 0xB0000000, 0xF0000000 and last 12.
constexpr ObjectHandle kBitmap = 12;
constexpr ObjectHandle kOutside = static_cast<ObjectHandle>(0x80000004u);

class Visibility : public ::testing::Test, protected testing::GraphFixture {
protected:
  GraphState& g() { return runtime->graph; }
  void SetUp() override {
    // The owner holds a slave (which holds its own), a knob whose target is outside the owner map, a
    // window and a bitmap record; the grand-slave owns the owner back, a cycle the walk must leave.
    g().owners = {{kSlave, kOwner}, {kGrandSlave, kSlave}, {kKnob, kOwner}, {kWindow, kOwner},
                  {kBitmap, kOwner}, {kOwner, kGrandSlave}};
    // Only the knob's record names kTarget, so a walk over the owner map alone would miss it. The
    // draw-enabled setter has to follow this link as well.
    g().knobs[kKnob].target = kTarget;
    // Indexing creates a default record, which the tests rely on as a shown window. The bitmap's
    // record starts out the same and is told apart by is_window = 0.
    g().windows[kWindow];
    g().windows[kBitmap].is_window = 0;
  }
};

// The setter writes the flag map, the display record and the node together. at() throws on a
// missing key, so the loop also proves that entries which did not exist before were created.
TEST_F(Visibility, SubtreeReachesSlavesKnobTargetsAndWindowsOnce) {
  set_subtree_draw_enabled(*runtime, kOwner, 0);
  for (ObjectHandle h : {kOwner, kSlave, kGrandSlave, kKnob, kTarget, kWindow, kBitmap}) {
    EXPECT_EQ(g().draw_enabled_flags.at(h), 0) << h;
    EXPECT_EQ(g().display_objects.at(h).draw_enabled, 0) << h;
    EXPECT_TRUE(g().objects.nodes.contains(h)) << h;
  }
  EXPECT_FALSE(g().draw_enabled_flags.contains(kOutside));
  EXPECT_EQ(g().knobs.at(kKnob).enabled, 0);
  EXPECT_EQ(g().windows.at(kWindow).shown, 0);
  EXPECT_EQ(g().windows.at(kBitmap).shown, 1);  // a bitmap's record is no window surface
  // No knob is being dragged, so hiding one posts no event.
  EXPECT_TRUE(runtime->input.graph_event_queue.empty());

  // From kSlave the walk goes down to kGrandSlave, on to kOwner, which that one owns, and from
  // there to the knob and the window. Starting lower in the ring therefore still reaches them.
  set_subtree_draw_enabled(*runtime, kSlave, 1);
  EXPECT_EQ(g().draw_enabled_flags.at(kGrandSlave), 1);
  EXPECT_EQ(g().draw_enabled_flags.at(kOwner), 1);  // through the cycle
  EXPECT_EQ(g().knobs.at(kKnob).enabled, 1);
  EXPECT_EQ(g().windows.at(kWindow).shown, 1);

  // With no object as the start nothing may change: neither a flag nor a node appears for it.
  const std::size_t flags = g().draw_enabled_flags.size();
  set_subtree_draw_enabled(*runtime, kNoObject, 0);
  EXPECT_EQ(g().draw_enabled_flags.size(), flags);
  EXPECT_FALSE(g().objects.nodes.contains(kNoObject));
}

TEST_F(Visibility, HidingTheDraggedKnobEndsTheDrag) {
  g().active_knob = kKnob;
  runtime->input.knob_change_pending = true;
  // A value of 1 leaves the drag running, so the reset further down comes from hiding the knob and
  // not from the walk merely reaching it.
  set_subtree_draw_enabled(*runtime, kKnob, 1);
  EXPECT_EQ(g().active_knob, kKnob);
  EXPECT_TRUE(runtime->input.knob_change_pending);

  set_subtree_draw_enabled(*runtime, kOwner, 0);  // the knob hangs on the owner
  EXPECT_EQ(g().active_knob, 0);
  EXPECT_FALSE(runtime->input.knob_change_pending);
  // Exactly one event is posted and it names the knob, so the end of the drag is still reported
  // although the pending change was dropped.
  EXPECT_EQ(runtime->input.graph_event_queue, (std::deque<GraphEvent>{{kKnobEventKind, kKnob, 0}}));
}

// kTarget is absent from the list: this walk follows owner links alone and leaves knob targets
// out. kOwner stands first and is not repeated when the ring leads back to it.
TEST_F(Visibility, SubtreeListsEachSlaveDepthFirstOnce) {
  // kOwner's slaves in signed handle order: kSlave (with kGrandSlave, which owns kOwner back), kWindow,
  // kKnob, kBitmap.
  EXPECT_EQ(object_subtree(g(), kOwner),
            (std::vector<ObjectHandle>{kOwner, kSlave, kGrandSlave, kWindow, kKnob, kBitmap}));
  // An object without slaves still yields itself, so the list is not empty even for an unknown
  // handle.
  EXPECT_EQ(object_subtree(g(), kOutside), std::vector<ObjectHandle>{kOutside});
}

ObjectImageCacheEntry entry_at(float x, float y) {
  ObjectImageCacheEntry entry;
  entry.x = x;
  entry.y = y;
  return entry;
}

// Leaves the anchor fields at their defaults, so the window counts as free and its own x and y end
// an anchor chain.
WindowObject free_window(float x, float y) {
  WindowObject window;
  window.x = x;
  window.y = y;
  return window;
}

// anchor_kind 1 makes the place relative: the anchor's position plus the offset. x and y keep
// their defaults because they play no part then.
WindowObject anchored_window(ObjectHandle anchor, float offset_x, float offset_y) {
  WindowObject window;
  window.anchor_kind = 1;
  window.anchor = anchor;
  window.anchor_offset_x = offset_x;
  window.anchor_offset_y = offset_y;
  return window;
}

class Drawn : public ::testing::Test, protected testing::GraphFixture {
protected:
  GraphState& g() { return runtime->graph; }
  // Built by the real creation call rather than by hand, so the tests see the flags a new sprite
  // starts with, among them draw-enabled off.
  ObjectHandle new_sprite() {
    return create_display_object(*runtime, neighbours, kSpriteFamily, GraphObjectKind::Sprite, 0);
  }
  // The downcast holds only while the fixture installs a RecordingScenario as the scenario
  // neighbour; the text layer test needs that type to set playback directly.
  testing::RecordingScenario& scenario() { return static_cast<testing::RecordingScenario&>(*neighbours.scenario); }
};

TEST_F(Drawn, NewSpriteIsNeitherDrawnNorHitUntilDrawEnabled) {
  const ObjectHandle sprite = new_sprite();
  EXPECT_FALSE(object_drawn(g(), sprite));
  EXPECT_FALSE(object_hit_eligible(g(), sprite));
  set_object_draw_enabled(g(), sprite, 1);
  EXPECT_TRUE(object_drawn(g(), sprite));
  EXPECT_TRUE(object_hit_eligible(g(), sprite));

  // A handle nothing knows is drawn and hittable; none is drawn.
  EXPECT_TRUE(object_drawn(g(), kOutside));
  EXPECT_TRUE(object_hit_eligible(g(), kOutside));
  EXPECT_TRUE(object_drawn(g(), std::nullopt));

  // The enabled flag is separate from the draw-enabled one. The latter is still 1 here, yet
  // clearing the former is enough to hide the sprite, and the value reaches both the node and the
  // display record.
  set_object_enabled(*runtime, sprite, 0);
  EXPECT_FALSE(object_drawn(g(), sprite));
  EXPECT_EQ(g().objects.nodes.at(sprite).enabled, 0);
  EXPECT_EQ(g().display_objects.at(sprite).enabled, 0);
}

TEST_F(Drawn, HitEligibilityByRecord) {
  struct Case {
    std::int32_t mask_alpha, multiplier, suppressed;
    bool hit;
  };
  // Both limits are sharp: a mask alpha of 256 shuts the object out while 255 lets it in, and a
  // multiplier of 0 shuts it out while 1 lets it in. The last case has alpha values that would
  // pass, so the suppressed field alone decides.
  for (const Case c : {Case{256, 256, 0, false}, Case{255, 256, 0, true}, Case{0, 0, 0, false}, Case{0, 1, 0, true},
                       Case{0, 256, 1, false}}) {
    // One record serves all the cases. The three fields under test are rewritten each time, so no
    // case inherits from the one before.
    DisplayObject& o = display_object_entry(g(), kOwner);
    o.mask_alpha = c.mask_alpha;
    o.alpha_multiplier = c.multiplier;
    o.suppressed = c.suppressed;
    EXPECT_EQ(object_hit_eligible(g(), kOwner), c.hit) << c.mask_alpha << " " << c.multiplier << " " << c.suppressed;
    EXPECT_EQ(object_drawn(g(), kOwner), c.hit);
  }
}

TEST_F(Drawn, ParentsAttachmentsAndOwners) {
  ensure_object_node_by_handle(g(), kOwner);
  ensure_object_node_by_handle(g(), kSlave);
  set_object_parent(g(), kSlave, kOwner);
  EXPECT_TRUE(object_drawn(g(), kSlave));
  set_node_enabled(g(), kOwner, 0);
  EXPECT_FALSE(object_drawn(g(), kSlave));  // the parent's node is disabled
  // The node is enabled again first, so the draw flag alone accounts for the next answer.
  set_node_enabled(g(), kOwner, 1);
  g().draw_enabled_flags[kOwner] = 0;
  EXPECT_FALSE(object_drawn(g(), kSlave));  // the parent is hidden

  // An owned slave is placed by its owner: the parent chain no longer counts, its own record does.
  g().owners[kSlave] = kOwner;
  // The parent's draw flag is still 0 from above, so a true answer shows that the parent chain is
  // skipped.
  EXPECT_TRUE(object_drawn(g(), kSlave));
  display_object_entry(g(), kSlave).alpha_multiplier = 0;
  EXPECT_FALSE(object_drawn(g(), kSlave));
  // The record with the zero multiplier goes away, and a missing record does not hide an object.
  g().display_objects.erase(kSlave);
  EXPECT_TRUE(object_drawn(g(), kSlave));

  // The attachment parent map continues where the node chain ends; a cycle answers not drawn.
  g().attachment_parents = {{kTarget, kKnob}, {kKnob, kWindow}};
  EXPECT_TRUE(object_drawn(g(), kTarget));
  // The window is two links up from kTarget, so the walk has to go past the knob to find it.
  g().draw_enabled_flags[kWindow] = 0;
  EXPECT_FALSE(object_drawn(g(), kTarget));
  // The flag is removed first; otherwise the hidden window, and not the ring closed on the next
  // line, could explain the answer.
  g().draw_enabled_flags.erase(kWindow);
  g().attachment_parents[kWindow] = kTarget;
  EXPECT_FALSE(object_drawn(g(), kTarget));
}

TEST(Opacity, ByModeTransparencyMaskAndMultiplier) {
  struct Case {
    std::int32_t mode, r, t, m;
    float opacity;
  };
  // Transparency counts down from 256: 64 leaves (256 - 64) / 256 = 0.75. Values outside the range
  // are held to its ends, so 300 gives 0 and -40 gives 1. A mask alpha of 128 halves the result,
  // as does a multiplier of 128, and a mask alpha of 256 leaves nothing.
  const Case cases[] = {
      {128, 0, 0, 256, 1.0f},   {128, 0, 128, 256, 0.5f}, {128, 0, 256, 256, 0.0f}, {128, 0, 300, 256, 0.0f},
      {1, 0, 0, 256, 1.0f},     {1, 0, 128, 256, 0.5f},   {1, 128, 0, 256, 0.5f},   {1, 0, 0, 128, 0.5f},
      {33, 0, 64, 256, 0.75f},  {2, 0, 256, 256, 0.0f},   {2, 0, 128, 256, 0.5f},   {193, 0, 0, 256, 1.0f},
      {128, 256, 0, 256, 0.0f}, {1, 256, 0, 256, 0.0f},   {2, 256, 0, 256, 0.0f},   {64, 0, -40, 256, 1.0f},
  };
  for (const Case& c : cases) {
    DisplayObject o;
    o.blend_mode = c.mode;
    o.mask_alpha = c.r;
    o.transparency = c.t;
    o.alpha_multiplier = c.m;
    EXPECT_FLOAT_EQ(effective_object_opacity(o), c.opacity) << c.mode << " " << c.r << " " << c.t << " " << c.m;
  }
  // A VM-effect object takes mask alpha and multiplier alone; the effects' backgrounds are opaque.
  DisplayObject vm_effect;
  vm_effect.properties["target-object-mode"] = 4;
  vm_effect.mask_alpha = 128;
  // In the table above a transparency of 256 gives 0. Here it is ignored, and the mask leaves (256
  // - 128) / 256 = 0.5.
  vm_effect.transparency = 256;
  EXPECT_FLOAT_EQ(effective_object_opacity(vm_effect), 0.5f);
  DisplayObject backd;
  backd.background = BackgroundState{};
  backd.background->background_class = GraphObjectKind::BackD;
  // The same full mask stays in place for both classes below, so the two different results come
  // from the background class alone.
  backd.mask_alpha = 256;
  EXPECT_FLOAT_EQ(effective_object_opacity(backd), 1.0f);
  backd.background->background_class = GraphObjectKind::BackMl;
  EXPECT_FLOAT_EQ(effective_object_opacity(backd), 0.0f);
}

TEST_F(Drawn, WindowOpacityAlongTheAnchorChain) {
  WindowObject& inner = g().windows[kWindow];
  inner.opacity = 0.5f;
  inner.anchor_kind = 1;
  inner.anchor = kWindow + 1;
  g().windows[kWindow + 1].opacity = 0.5f;
  // A window's opacity is multiplied by that of its anchor: 0.5 * 0.5 = 0.25.
  EXPECT_FLOAT_EQ(object_render_opacity(g(), kWindow), 0.25f);
  EXPECT_TRUE(object_visibly_drawn(g(), kWindow));
  g().windows[kWindow + 1].shown = 0;
  EXPECT_FALSE(object_visibly_drawn(g(), kWindow));  // the anchor is hidden
  g().windows[kWindow + 1].shown = 1;
  g().windows[kWindow + 1].anchor_kind = 1;
  // Closing the ring leaves the opacity as it was but makes the window count as not drawn, so the
  // two queries end a cycle in different ways.
  g().windows[kWindow + 1].anchor = kWindow;
  EXPECT_FLOAT_EQ(object_render_opacity(g(), kWindow), 0.25f);  // each window of a cycle once
  EXPECT_FALSE(object_visibly_drawn(g(), kWindow));

  // The cut-off lies between 0.001 and 0.002: a window fainter than that counts as not drawn
  // although its opacity is above 0.
  g().windows[kWindow + 2].opacity = 0.001f;
  EXPECT_FALSE(object_visibly_drawn(g(), kWindow + 2));
  g().windows[kWindow + 2].opacity = 0.002f;
  EXPECT_TRUE(object_visibly_drawn(g(), kWindow + 2));
  EXPECT_TRUE(object_visibly_drawn(g(), kOutside));  // not a window: its own opacity, 1
}

TEST_F(Drawn, TextLayers) {
  ensure_object_node_by_handle(g(), kWindow);
  g().windows[kWindow];
  // Two of the cases name kOwner as the text's owner, and this hidden owner must hide their text
  // whatever the other flags say.
  g().draw_enabled_flags[kOwner] = 0;
  // This record is visible while the message UI is active. The cases alter a copy of it, so a
  // changed answer points to the altered field or to the three flags beside it.
  const TextLayerRecord message{1, std::nullopt, 2, false, true, 0, kMessageTextLayer};
  struct Case {
    const char* name;
    TextLayerRecord layer;
    bool ui_active, title, playing, visible;
  };
  auto with = [&](auto change) {
    TextLayerRecord layer = message;
    change(layer);
    return layer;
  };
  // Message layers follow the message UI, and other layers need the title or a running scenario.
  // Text bound to a window or placed on its owner ignores those flags and follows the window or
  // owner instead, which is why such cases set the flags against the expected answer.
  const Case cases[] = {
      {"message layer with the message UI", message, true, false, false, true},
      {"message layer without it", message, false, true, true, false},
      {"second message layer", with([](auto& l) { l.layer_id = kMessageSecondTextLayer; }), true, false, false, true},
      {"not shown", with([](auto& l) { l.shown = 2; }), true, false, false, false},
      {"owner hidden", with([](auto& l) { l.owner = kOwner; }), true, false, false, false},
      {"unplaced", with([](auto& l) { l.placement = 0; }), true, false, false, false},
      {"unplaced but kept", with([](auto& l) { l.placement = 0, l.keep_unplaced = true; }), true, false, false, true},
      {"no text", with([](auto& l) { l.has_text = false; }), true, false, false, false},
      {"window-bound", with([](auto& l) { l.placement = 1, l.window = kWindow; }), false, false, false, true},
      {"bound to no window", with([](auto& l) { l.placement = 1, l.window = kOutside; }), true, true, true, false},
      {"other layer, title", with([](auto& l) { l.layer_id = 7; }), true, true, false, true},
      {"other layer, scenario", with([](auto& l) { l.layer_id = 7; }), false, false, true, true},
      {"other layer, neither", with([](auto& l) { l.layer_id = 7; }), true, false, false, false},
      {"a sprite's text child, sprite drawn",
       with([](auto& l) { l.placement = kTextPlacedOnOwner, l.owner = kOutside, l.layer_id = 7; }), false, false,
       false, true},
      {"a sprite's text child, sprite hidden",
       with([](auto& l) { l.placement = kTextPlacedOnOwner, l.owner = kOwner, l.layer_id = 7; }), true, true, true,
       false},
  };
  for (const Case& c : cases) {
    messages->ui_active = c.ui_active;
    runtime->input.title_ui_active = c.title ? 1 : 0;
    scenario().playback = c.playing;
    EXPECT_EQ(text_layer_visible(*runtime, neighbours, c.layer), c.visible) << c.name;
  }
}

TEST_F(Drawn, RenderSourceIsAScreenWorkBitmap) {
  display_object_entry(g(), kOwner).primary_bitmap = 5;
  // Format 1 together with a plain bitmap key makes the object a render source; the checks below
  // break one condition at a time.
  g().bitmap_formats[5] = 1;
  ObjectImageCacheEntry entry;
  entry.image_key = "runtime:bitmap:5";
  EXPECT_TRUE(render_source_object(g(), kOwner, entry));
  entry.owner = kSlave;  // the owner's record decides
  EXPECT_FALSE(render_source_object(g(), kOwner, entry));
  // Back to kOwner's record, which qualifies, so the refusals in the loop come from the key.
  entry.owner.reset();
  for (const char* key : {"runtime:backf:0:primary", "runtime:sprite-mask:1", "runtime:sprite-mode6:1",
                          "runtime:sprite-mode5-raster:1"}) {
    entry.image_key = key;
    EXPECT_FALSE(render_source_object(g(), kOwner, entry)) << key;
  }
  entry.image_key = "runtime:bitmap:5";
  g().bitmap_formats.erase(5);  // a number without a format counts as 2
  EXPECT_FALSE(render_source_object(g(), kOwner, entry));
}

TEST_F(Drawn, EffectivePositionAddsOffsetsAndTheRoundedDisplayOffset) {
  EXPECT_EQ(object_effective_position(g(), kOwner), std::nullopt);
  g().windows[kWindow].x = 2.5f;
  g().windows[kWindow].y = -2.5f;
  // Halves round away from zero on both sides: 2.5 becomes 3 and -2.5 becomes -3.
  EXPECT_EQ(object_effective_position(g(), kWindow), (IntPoint{3, -3}));

  DisplayObject& o = display_object_entry(g(), kOwner);
  o.position = {10, 20};
  o.primary_offset = {std::numeric_limits<std::int32_t>::max(), 1};
  o.secondary_offset = {1, 2};
  // The offset is rounded to (3, -3) before it is added. x is 10 + max + 1 + 3, that is max + 14,
  // which wraps to min + 13; y is 20 + 1 + 2 - 3 = 20.
  g().global_display_offset = {2.5f, -2.5f};
  EXPECT_EQ(object_effective_position(g(), kOwner),
            (IntPoint{std::numeric_limits<std::int32_t>::min() + 13, 20}));  // wraps around
  o.primary_offset = {0, 0};
  EXPECT_EQ(object_effective_position(g(), kOwner), (IntPoint{14, 19}));
  o.uses_display_offset = 0;
  EXPECT_EQ(object_effective_position(g(), kOwner), (IntPoint{11, 22}));
  // The plain position is the stored one, with none of the offsets that are still set on the
  // record.
  EXPECT_EQ(object_position(g(), kOwner), (IntPoint{10, 20}));
}

TEST_F(Drawn, ScreenPositionSumsEveryOffset) {
  // kSlave's node hangs under kOwner at (100, 200); its entry is bound to a window anchored at offset
  // (5, 6) to a free window at (1000, 2000).
  ensure_object_node_by_handle(g(), kOwner);
  ensure_object_node_by_handle(g(), kSlave);
  set_node_position(g(), kOwner, 100, 200);
  set_node_position(g(), kSlave, 7, 7);  // its own position is not an ancestor's
  set_object_parent(g(), kSlave, kOwner);
  display_object_entry(g(), kSlave);
  g().windows[kWindow] = anchored_window(kWindow + 1, 5, 6);
  g().windows[kWindow + 1] = free_window(1000, 2000);
  g().global_display_offset = {0.5f, 0.25f};
  const DisplayOffsets offsets{g().global_display_offset, {-1.0f, -2.0f}};
  ObjectImageCacheEntry entry = entry_at(1, 2);
  entry.owner = kSlave;
  entry.priority = 3;
  entry.draw_offset_x = 10;
  entry.draw_offset_y = 20;
  entry.window_binding = kWindow;
  entry.depth_term = 4;

  // The call names kOutside, but the entry's owner is kSlave, so kSlave's ancestors count. The
  // window chain gives 5 + 1000 across and 6 + 2000 down, the parent adds (100, 200), and the
  // depth is priority 3 plus depth term 4.
  ScreenPosition at = object_screen_position(g(), offsets, kOutside, entry);
  EXPECT_FLOAT_EQ(at.x, 1 + 10 + 1005 + 100 + 0.5f - 1);
  EXPECT_FLOAT_EQ(at.y, 2 + 20 + 2006 + 200 + 0.25f - 2);
  EXPECT_EQ(at.depth, 7);

  // Owned: neither the window nor the ancestors; and an object that does not use the display offset.
  g().owners[kSlave] = kOwner;
  display_object_entry(g(), kSlave).uses_display_offset = 0;
  // Priority 3 plus this term would overflow. The depth is held at the maximum, unlike the integer
  // position, which wraps.
  entry.depth_term = std::numeric_limits<std::int32_t>::max();
  at = object_screen_position(g(), offsets, kOutside, entry);
  // Entry position, draw offset and playback offset remain: an object that opts out of the display
  // offset loses the global part but not the playback part.
  EXPECT_FLOAT_EQ(at.x, 1 + 10 - 1);
  EXPECT_FLOAT_EQ(at.y, 2 + 20 - 2);
  EXPECT_EQ(at.depth, std::numeric_limits<std::int32_t>::max());

  effects->playback_offset = {3, 4};
  // The two parts have different sources: playback comes from the effects neighbour, the global
  // offset from the graph state.
  EXPECT_EQ(display_offsets(*runtime, neighbours).playback, (std::pair<float, float>{3, 4}));
  EXPECT_EQ(display_offsets(*runtime, neighbours).global, (std::pair<float, float>{0.5f, 0.25f}));
}

TEST_F(Drawn, AnchorChainsAndLayerOrigins) {
  g().windows[kWindow] = anchored_window(kWindow + 1, 10, 5);
  g().windows[kWindow + 1] = free_window(100, 50);
  EXPECT_EQ(window_anchor_chain(g().windows, kWindow), (std::pair<float, float>{110, 55}));
  // The free window turns into an anchored one, so no absolute position is left in the chain: 10 +
  // 1 and 5 + 2.
  g().windows[kWindow + 1] = anchored_window(kWindow, 1, 2);
  EXPECT_EQ(window_anchor_chain(g().windows, kWindow), (std::pair<float, float>{11, 7}));  // a cycle: offsets only
  EXPECT_EQ(window_anchor_chain(g().windows, kOutside), (std::pair<float, float>{0, 0}));

  EXPECT_EQ(object_layer_origin(g(), kOwner), (std::pair<float, float>{0, 0}));
  EXPECT_EQ(object_layer_origin(g(), kWindow), (std::pair<float, float>{0, 0}));  // the window's own position
  // kOwner has no cached picture yet, so its origin has to come from the entry of one of its
  // layers.
  g().layer_sets[kOwner] = {kSlave, kGrandSlave};
  g().image_cache[kSlave] = entry_at(4, 5);  // kSlave is the lower handle
  g().image_cache[kGrandSlave] = entry_at(8, 9);
  EXPECT_EQ(object_layer_origin(g(), kOwner), (std::pair<float, float>{4, 5}));
  // An entry of the object's own wins over its layers, which are still in place.
  g().image_cache[kOwner] = entry_at(-1, -2);
  EXPECT_EQ(object_layer_origin(g(), kOwner), (std::pair<float, float>{-1, -2}));
}

TEST_F(Drawn, EnabledSetterWritesTheDebugLine) {
  runtime->graph_calls.debug_ring_enabled = true;
  // The layer count in the debug line is the size of this set, here 2. kSlave has no set and reads
  // 0.
  g().layer_sets[kOwner] = {kOwner, kSlave};
  set_object_enabled(*runtime, kOwner, 0);
  set_object_enabled(*runtime, kSlave, 1);
  // A call for no object may add neither a line nor a flag; the two exact comparisons below would
  // show either.
  set_object_enabled(*runtime, kNoObject, 1);
  EXPECT_EQ(runtime->graph_calls.debug_ring,
            (std::deque<std::string>{"object #" + std::to_string(kOwner) + " enabled=false layers=2",
                                     "object #" + std::to_string(kSlave) + " enabled=true layers=0"}));
  EXPECT_EQ(g().enabled_flags, (std::map<ObjectHandle, std::uint8_t>{{kOwner, 0}, {kSlave, 1}}));
}

TEST_F(Drawn, TheGraphServiceSetsTheEnabledFlag) {
  // The frame tick hides an idle cursor object through the service.
  GraphCalls calls(neighbours);
  // The service takes a bool where the free function takes 0 or 1, and it must end in the same
  // flag that object_drawn reads.
  calls.set_object_enabled(*runtime, kSlave, false);
  EXPECT_EQ(g().enabled_flags.at(kSlave), 0);
  EXPECT_FALSE(object_drawn(g(), kSlave));
  calls.set_object_enabled(*runtime, kSlave, true);
  EXPECT_TRUE(object_drawn(g(), kSlave));
}

TEST_F(Drawn, AttachSpriteNode) {
  attach_sprite_node(g(), kSlave, kOwner);
  EXPECT_EQ(g().objects.nodes.at(kSlave).kind, GraphObjectKind::Sprite);
  EXPECT_EQ(node_parent(g(), kSlave), kOwner);
  // The root handle detaches the sprite instead of becoming its parent, so the earlier link to
  // kOwner has to be gone.
  attach_sprite_node(g(), kSlave, kRootHandle);
  EXPECT_EQ(node_parent(g(), kSlave), std::nullopt);
  // Without a parent the node must still be created.
  attach_sprite_node(g(), kGrandSlave, std::nullopt);
  EXPECT_TRUE(g().objects.nodes.contains(kGrandSlave));
}

}  // namespace
}  // namespace quillmere::app
