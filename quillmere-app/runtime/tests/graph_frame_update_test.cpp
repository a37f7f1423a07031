// The per-frame graph update and its two after-VM companions: the order of the update's steps against
// recording owners, the frame-animation clock, the derived-sprite staleness walk, the motion sweep, the
// pointer events and timers, the layer and object animations, the object tree synchronisation and the
// aux-masked sprite images over the real graph model.

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "quillmere-app/graph/src/model/bitmap_registry.hpp"
#include "quillmere-app/graph/src/model/object_table.hpp"
#include "quillmere-app/raster/src/raster_service.hpp"
#include "quillmere-app/runtime/src/aux_masked_sprites.hpp"
#include "quillmere-app/runtime/src/graph_animations.hpp"
#include "quillmere-app/runtime/src/graph_frame_update.hpp"
#include "quillmere-app/runtime/src/object_tree_sync.hpp"
#include "quillmere-app/runtime/src/pointer_events.hpp"
#include "quillmere-app/runtime/tests/recording_runtime.hpp"
#include "quillmere-vm/tests/log_capture.hpp"

namespace quillmere::app {
namespace {

using testing::CallLog;
using testing::Recording;
using testing::RecordingEffects;
using testing::RecordingGraph;
using testing::RecordingInput;
using testing::RecordingRaster;

// The top digit of a handle tells its kind: 8 for sprites, B for windows. Cast to the signed
// handle type these values are negative, so they sort before small handles such as 5, and sprites
// sort before windows.
constexpr ObjectHandle kSprite = static_cast<ObjectHandle>(0x80000001u);
constexpr ObjectHandle kOtherSprite = static_cast<ObjectHandle>(0x80000002u);
constexpr ObjectHandle kWindow = static_cast<ObjectHandle>(0xB0000001u);
constexpr ObjectHandle kAnchorWindow = static_cast<ObjectHandle>(0xB0000002u);

std::string h(ObjectHandle handle) { return std::to_string(handle); }

// The update against recording owners that share one log.
struct FrameUpdate {
  // Declared first because graph, effects and input are initialised from it. The raster recorder
  // gets the same log in the constructor body, so calls to all four land in one sequence.
  std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
  RecordingGraph graph{log};
  RecordingEffects effects{log};
  RecordingInput input{log};
  RecordingRaster raster;
  RuntimeState state;

  FrameUpdate() {
    raster.log = log;
    // Some tests compare the messages in debug_ring, so the ring is switched on for every fixture.
    state.graph_calls.debug_ring_enabled = true;
  }
  void update(std::int64_t ms = 16) { update_graph_frame(state, {graph, effects, input, raster}, ms); }
  // Empties the log as it returns it, so each call yields just the calls recorded since the
  // previous one.
  std::vector<std::string> take_log() { return std::exchange(log->calls, {}); }
  GraphState& g() { return state.graph; }
};

// --- The backbone ---

TEST(GraphFrameUpdate, RunsItsStepsInOrderAndSkipsTheIdleOnes) {
  FrameUpdate f;
  // A record holds the sprites to derive and, for each source, the bitmap number, the slot
  // revision and the picture identity. With no slot 5 the record is stale, and both sprites go out
  // in a single call.
  f.g().mode_side_records[kSprite] = {{kSprite, kOtherSprite}, {{5, 9, std::nullopt}}};  // bitmap 5 is gone
  // Moves the generation away from its starting value. Without this the two display objects below
  // would not be rendered.
  f.g().bitmap_content_generation = 1;
  f.g().display_objects[2];
  f.g().display_objects[9];
  // The ids are unsorted and 0x30 appears twice; the expected log has 16 and then 48, once each,
  // so filters are set up in ascending order without duplicates.
  f.effects.frame_records = {{EffectsService::FrameRecords::MapFilters, {0x30, 0x10, 0x30}},
                             {EffectsService::FrameRecords::SpriteMasks, {kSprite}},
                             {EffectsService::FrameRecords::BackgroundEffects, {0}}};
  // Runs from 0 to 256 in one frame, so this single update already writes the final 256.
  f.g().motion_tables.alpha_animations.push_back({9, 0, 256, 1, 0, 0});
  // No active motion has id 42, so the sweep that closes the update unregisters it.
  f.g().motion_interrupts[42];
  f.update(16);
  // The whole list is compared, so this pins the order as well as the calls: derived sprites come
  // first, effects and playback precede input, and the animations and the motion sweep come last.
  EXPECT_EQ(f.take_log(), (std::vector<std::string>{
                              "update_sprite_perspective_targets " + h(kSprite) + "," + h(kOtherSprite),
                              "render_backml_layers",
                              "render_vm_effect_object 2",
                              "render_vm_effect_object 9",
                              "setup_map_filter 16",
                              "setup_map_filter 48",
                              "build_sprite_mask " + h(kSprite),
                              "render_background_effect 0",
                              "tick_flash_controls 16",
                              "tick_user_playback 16",
                              "update_particle_screens",
                              "advance_effect_movies 16",
                              "run_icon_input_commands",
                              "run_input_chain",
                              "update_icon_input_frame",
                              "set_object_alpha_tracked 9 256",
                              "raster.collect_active_motions",
                              "unregister_object_motion 42",
                          }));
  EXPECT_EQ(f.g().frame_counter, 1u);

  // No time: no Flash tick; no bitmap change: no VM-effect render.
  f.update(0);
  const std::vector<std::string> second = f.take_log();
  for (const std::string& call : second) {
    EXPECT_FALSE(call.starts_with("tick_flash_controls")) << call;
    EXPECT_FALSE(call.starts_with("render_vm_effect_object")) << call;
  }
  // User playback is still called when no time has passed, unlike the Flash tick.
  EXPECT_NE(std::find(second.begin(), second.end(), "tick_user_playback 0"), second.end());
}

TEST(GraphFrameUpdate, RendersVmEffectObjectsOnlyAfterABitmapChange) {
  FrameUpdate f;
  f.g().display_objects[4];
  // A negative handle checks the order: rendering goes by signed value, so -3 comes before 4.
  f.g().display_objects[-3];
  const auto renders = [&] {
    // Reading the renders also clears the log, so each check covers only the updates made since
    // the check before it.
    std::vector<std::string> out;
    for (const std::string& call : f.take_log())
      if (call.starts_with("render_vm_effect_object")) out.push_back(call);
    return out;
  };
  f.update();
  f.update();
  EXPECT_TRUE(renders().empty());
  // One step of the generation causes one round of rendering. The update after that is silent
  // again, because the generation already handled is remembered.
  ++f.g().bitmap_content_generation;
  f.update();
  EXPECT_EQ(renders(), (std::vector<std::string>{"render_vm_effect_object -3", "render_vm_effect_object 4"}));
  f.update();
  EXPECT_TRUE(renders().empty());
}

// Starting from 0, resetting a slot and creating one each add 1, giving 2. A path that skipped the
// increment would leave VM-effect objects showing the old bitmap content.
TEST(GraphFrameUpdate, ABitmapMadeAnewRaisesTheContentGeneration) {
  Recording rec;
  GraphNeighbours neighbours = graph_neighbours(rec.services);
  RuntimeState state;
  ASSERT_TRUE(reset_bitmap_slot(state, neighbours, 3, 4, 4, 2));
  ASSERT_EQ(create_bitmap_slot(state, neighbours, 4, 3, 0, 0, 2, 2), kSlotCreated);
  EXPECT_EQ(state.graph.bitmap_content_generation, 2u);
}

TEST(GraphFrameUpdate, RederivesADerivedSpriteOnceWhenItsSourceChanged) {
  FrameUpdate f;
  GraphState& g = f.g();
  put_named_image(g.images, "pic", image::make_rgba_image(1, 1));
  g.bitmap_slots[5] = {"pic", 100};
  g.bitmap_slots[6] = {"other", 200};  // no picture under its key
  // Source 5 is recorded with the identity of its picture, source 6 with none because no image is
  // stored under its key. A recorded absence that still holds counts as fresh.
  const ModeSideRecord fresh{{kSprite}, {{5, 100, bitmap_picture_identity(g, 5)}, {6, 200, std::nullopt}}};
  EXPECT_FALSE(mode_side_record_stale(g, fresh));

  struct Case {
    const char* what;
    void (*change)(GraphState&);
  };
  // Each case changes one thing the record depends on. In the reload case the slot keeps revision
  // 100 and the same key, so the picture identity alone gives the change away.
  const Case cases[] = {
      {"released", [](GraphState& graph) { graph.bitmap_slots.erase(5); }},
      {"slot rewritten", [](GraphState& graph) { graph.bitmap_slots[5].revision = 101; }},
      {"reloaded under the same number",
       [](GraphState& graph) { put_named_image(graph.images, "pic", image::make_rgba_image(1, 1)); }},
      {"picture appeared", [](GraphState& graph) { put_named_image(graph.images, "other", image::make_rgba_image(1, 1)); }},
  };
  for (const Case& c : cases) {
    // Every case starts from its own copy, so one change cannot make the next case stale.
    GraphState copy = g;
    c.change(copy);
    EXPECT_TRUE(mode_side_record_stale(copy, fresh)) << c.what;
  }

  g.mode_side_records[kSprite] = fresh;
  // The record claims that source 5 had no picture while one is stored, which makes it stale. The
  // record of kSprite matches the state, so the update must derive kOtherSprite and nothing else.
  g.mode_side_records[kOtherSprite] = {{kOtherSprite}, {{5, 100, std::nullopt}}};  // its picture was there after all
  f.update();
  std::vector<std::string> rederived;
  for (const std::string& call : f.take_log())
    if (call.starts_with("update_sprite_perspective_targets")) rederived.push_back(call);
  EXPECT_EQ(rederived, (std::vector<std::string>{"update_sprite_perspective_targets " + h(kOtherSprite)}));
}

TEST(GraphFrameUpdate, SweepDropsTheRegistrationsOfEndedMotionsInTheSameUpdate) {
  FrameUpdate f;
  // Registered out of order on purpose. Of 3, 5, 8 and 11 the raster reports 5 and 8 as active, 8
  // twice, so 3 and 11 are unregistered in ascending order.
  for (std::uint64_t id : {8u, 3u, 5u, 11u}) f.g().motion_interrupts[id];
  f.raster.active_motions = {{8, 0}, {5, 0}, {8, 1}};
  sweep_motion_registrations(f.state, {f.graph, f.effects, f.input, f.raster});
  EXPECT_EQ(f.take_log(), (std::vector<std::string>{"raster.collect_active_motions", "unregister_object_motion 3",
                                                    "unregister_object_motion 11"}));
}

// --- Pointer events, timers and special events ---

TEST(PointerEvents, PressedOverTheObjectReadsOneInEveryRecordOfIt) {
  FrameUpdate f;
  // The middle number is the object and the last the pressed reading. Record 2 starts at 1 for an
  // object that is not under the pointer, so the refresh has to clear it as well as set others.
  f.g().pointer_events = {{1, 7, 0}, {2, 8, 1}, {3, 7, 0}};
  f.input.objects_under_pointer = {7};
  f.state.input.pointer_position = FramePoint{10, 10};
  refresh_pointer_events(f.state, f.input);
  EXPECT_EQ(f.g().pointer_events, (std::deque<PointerEventRecord>{{1, 7, 0}, {2, 8, 0}, {3, 7, 0}}));
  // Hovering alone read 0 above. With the button down both records of object 7 turn to 1, while
  // object 8 stays at 0.
  f.state.input.left_button_down = 1;
  refresh_pointer_events(f.state, f.input);
  EXPECT_EQ(f.g().pointer_events, (std::deque<PointerEventRecord>{{1, 7, 1}, {2, 8, 0}, {3, 7, 1}}));
}

TEST(EventTimers, CountFramesAndFireOnce) {
  struct Case {
    std::int32_t countdown;
    int fires_on;
  };
  // A countdown of 3 fires in the third update. 0 and 1 both fire in the first, so a zero
  // countdown neither wraps nor waits an extra frame.
  for (const Case c : {Case{3, 3}, Case{0, 1}, Case{1, 1}}) {
    RuntimeState state;
    state.graph.special_event_registrations = {7};
    state.graph.once_timers[1] = {7, c.countdown, 1, 0};
    int fired_on = 0;
    for (int update = 1; update <= 5; ++update) {
      queue_special_graph_events(state);
      if (fired_on == 0 && !state.graph.special_events.empty()) fired_on = update;
      // The queue is emptied after each update so that an entry left from an earlier one is not
      // mistaken for a new one.
      state.graph.special_events.clear();
    }
    EXPECT_EQ(fired_on, c.fires_on) << c.countdown;
    EXPECT_EQ(state.graph.once_timers[1].fired, 1);
  }
}

TEST(EventTimers, QueueARegisteredTargetOnceAndNothingForOthers) {
  RuntimeState state;
  GraphState& g = state.graph;
  state.graph_calls.debug_ring_enabled = true;
  g.special_event_registrations = {7};
  // This timer and repeat timer 1 fall due in the same update with the same target 7. The target
  // must appear once in the queue, with one message in the debug ring.
  g.once_timers[2] = {7, 1, 1, 0};
  g.repeat_timers[1] = {7, 0, 1, 0};
  g.repeat_timers[3] = {9, 1, 1, 0};  // not registered: disarms, queues nothing
  queue_special_graph_events(state);
  EXPECT_EQ(g.special_events, std::deque<ObjectHandle>{7});
  EXPECT_EQ(g.repeat_timers[3].armed, 0);
  EXPECT_EQ(std::vector<std::string>(state.graph_calls.debug_ring.begin(), state.graph_calls.debug_ring.end()),
            std::vector<std::string>{"special graph event queued handle=#7"});

  // Still queued from the last frame: not queued again.
  g.repeat_timers[1] = {7, 0, 1, 0};
  // Handle 7 is still waiting in the queue, so it is not added a second time, yet the timer that
  // came due is disarmed all the same.
  queue_special_graph_events(state);
  EXPECT_EQ(g.special_events, std::deque<ObjectHandle>{7});
  EXPECT_EQ(g.repeat_timers[1].armed, 0);
}

// --- Animations ---

struct Animations : FrameUpdate {
  CpuRasterService cpu;
  MotionTables& tables() { return g().motion_tables; }
  // Runs the animation step alone, with a real CPU raster in place of the recorder, so the log
  // holds no calls from the other steps of an update.
  void run() { run_graph_animations(state, graph, cpu); }
};

TEST(GraphAnimations, AlphaAnimationWritesEachStepAndEndsOnTime) {
  Animations a;
  // From 0 to 256 in 4 frames is 64 a frame. The fifth run finds no animation left, so the value
  // stays at 256 and the log has four calls, not five.
  a.tables().alpha_animations.push_back({5, 0, 256, 4, 0, 0});
  std::vector<std::int32_t> written;
  for (int frame = 0; frame < 5; ++frame) {
    a.run();
    // The contains check matters because operator[] would create object 5 and record a default
    // transparency.
    if (a.g().display_objects.contains(5)) written.push_back(a.g().display_objects[5].transparency);
  }
  EXPECT_EQ(written, (std::vector<std::int32_t>{64, 128, 192, 256, 256}));
  EXPECT_EQ(a.take_log(), (std::vector<std::string>{"set_object_alpha_tracked 5 64", "set_object_alpha_tracked 5 128",
                                                    "set_object_alpha_tracked 5 192", "set_object_alpha_tracked 5 256"}));
  EXPECT_TRUE(a.tables().alpha_animations.empty());
  EXPECT_EQ(std::count(a.state.graph_calls.debug_ring.begin(), a.state.graph_calls.debug_ring.end(),
                       "object alpha animation finished object=5 alpha=256"),
            1);
}

TEST(GraphAnimations, AFinishedAnimationGivesItsPlaceToTheLastWhichStillAdvances) {
  Animations a;
  for (ObjectHandle layer : {1, 2, 3}) a.g().image_cache[layer];
  // Track 2 lasts one frame and ends in this run, and track 3 moves from the end into its place.
  // It must be advanced there in the same run: x = 100 / 4 = 25. Stepping past the refilled place
  // would leave it at 0.
  a.tables().property_tracks = {{1, 0, 50, 5, 0, 0, 0}, {2, 0, 10, 1, 0, 0, 0}, {3, 0, 100, 4, 0, 0, 0}};
  a.run();
  ASSERT_EQ(a.tables().property_tracks.size(), 2u);
  EXPECT_EQ(a.tables().property_tracks[0].object, 1);
  EXPECT_EQ(a.tables().property_tracks[1].object, 3);
  EXPECT_EQ(a.tables().property_tracks[1].elapsed, 1u);
  EXPECT_EQ(a.g().image_cache[2].x, 10.0f);
  EXPECT_EQ(a.g().image_cache[3].x, 25.0f);
  EXPECT_EQ(std::vector<std::string>(a.state.graph_calls.debug_ring.begin(), a.state.graph_calls.debug_ring.end()),
            std::vector<std::string>{"layer animation finished layer=2 property=0"});
}

TEST(GraphAnimations, PropertyTracksWriteTheirFieldWithinItsLimits) {
  struct Case {
    std::uint8_t property;
    float to;
    float ObjectImageCacheEntry::*field;
    float expected;
  };
  // Each track lasts one frame, so one run writes the end value. Properties 0 and 9 both write x,
  // opacity is held between 0 and 1, and scales do not go below 0.001, even for a negative target.
  const Case cases[] = {
      {0, 12.5f, &ObjectImageCacheEntry::x, 12.5f},       {9, 12.5f, &ObjectImageCacheEntry::x, 12.5f},
      {1, -4.0f, &ObjectImageCacheEntry::y, -4.0f},       {3, 1.5f, &ObjectImageCacheEntry::opacity, 1.0f},
      {3, -0.5f, &ObjectImageCacheEntry::opacity, 0.0f},  {4, 7.0f, &ObjectImageCacheEntry::draw_offset_x, 7.0f},
      {5, 8.0f, &ObjectImageCacheEntry::draw_offset_y, 8.0f}, {6, 0.0001f, &ObjectImageCacheEntry::scale_x, 0.001f},
      {7, -2.0f, &ObjectImageCacheEntry::scale_y, 0.001f},
  };
  for (const Case& c : cases) {
    Animations a;
    a.g().image_cache[1];
    a.tables().property_tracks = {{1, 0, c.to, 1, 0, 0, c.property}};
    a.run();
    EXPECT_EQ(a.g().image_cache[1].*c.field, c.expected) << int{c.property};
  }
  // Property 2 writes an integer, so it does not fit the table of float members. The value 2.5
  // separates the rounding rules: half to even would give 2.
  Animations depth;
  depth.g().image_cache[1];
  depth.tables().property_tracks = {{1, 0, 2.5f, 1, 0, 0, 2}};
  depth.run();
  EXPECT_EQ(depth.g().image_cache[1].priority, 3);  // half away from zero
}

TEST(GraphAnimations, TracksFallBackToAWindowAndEndOnTimeWithoutATarget) {
  Animations a;
  // kWindow has no image cache entry, so its tracks write to the window record instead, with the
  // same property numbers for x and opacity.
  a.g().windows[kWindow] = WindowObject{};
  a.g().windows[40] = new_window_record(40, 8, 8, false);  // a bitmap's record is no window
  a.tables().property_tracks = {{kWindow, 0, 30, 1, 0, 0, 0}, {kWindow, 0, 0.5f, 1, 0, 0, 3},
                                {40, 0, 30, 1, 0, 0, 0},      {77, 0, 30, 2, 0, 0, 1}};
  a.run();
  EXPECT_EQ(a.g().windows[kWindow].x, 30.0f);
  EXPECT_EQ(a.g().windows[kWindow].opacity, 0.5f);
  EXPECT_EQ(a.g().windows[40].x, 0.0f);
  // Three one-frame tracks are finished, including the one aimed at the bitmap's record. The track
  // on 77, which has no target at all, still counts its 2 frames and goes in the next run.
  ASSERT_EQ(a.tables().property_tracks.size(), 1u);
  a.run();
  EXPECT_TRUE(a.tables().property_tracks.empty());
}

TEST(GraphAnimations, CurveTimeScaleReachesTheEndEarlyAndHoldsIt) {
  Animations a;
  a.g().image_cache[1];
  CurveTrack track;
  track.first.points = {0, 100};
  track.second.points = {10, 10};
  track.third.points = {0, 6};
  track.object = 1;
  track.frames = 4;
  // At this scale the curve runs twice as fast as the track: frame 1 of 4 is half-way (x 50, depth
  // 3) and frame 2 is at the end (100 and 6). The end value is then held until the fourth frame
  // removes the track.
  track.time_scale = 32768;
  a.tables().curve_tracks.push_back(track);
  std::vector<float> xs;
  std::vector<std::int32_t> depths;
  for (int frame = 0; frame < 4; ++frame) {
    a.run();
    xs.push_back(a.g().image_cache[1].draw_offset_x);
    depths.push_back(a.g().image_cache[1].depth_term);
  }
  EXPECT_EQ(xs, (std::vector<float>{50, 100, 100, 100}));
  EXPECT_EQ(depths, (std::vector<std::int32_t>{3, 6, 6, 6}));
  EXPECT_TRUE(a.tables().curve_tracks.empty());
}

// --- Object tree ---

struct Tree {
  RuntimeState state;
  GraphState& g() { return state.graph; }
  // at() throws for a handle without a node, so a lookup cannot create the node the test is
  // looking for.
  const ObjectNode& node(ObjectHandle handle) { return g().objects.nodes.at(handle); }
  void sync() { sync_object_tree(state); }
};

TEST(ObjectTreeSync, KnownHandlesGetNodesInSignedOrder) {
  Tree t;
  // Each of the three handles is known from a different map, so this also checks that the sync
  // gathers handles from all of them.
  t.g().enabled_flags[5] = 0;
  t.g().draw_enabled_flags[kSprite] = 1;  // only in the shown-flag map
  t.g().layer_sets[kWindow];
  t.sync();
  EXPECT_LT(t.node(kSprite).serial, t.node(kWindow).serial);
  EXPECT_LT(t.node(kWindow).serial, t.node(5).serial);
  EXPECT_EQ(t.node(kSprite).kind, GraphObjectKind::Sprite);
  EXPECT_EQ(t.node(kSprite).enabled, 1);
  EXPECT_EQ(t.node(5).kind, GraphObjectKind::Generic);
  EXPECT_EQ(t.node(5).enabled, 0);
}

TEST(ObjectTreeSync, SpritesTakeVisibilityPriorityAndParent) {
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
  Tree t;
  ensure_object_node(t.g(), 7, GraphObjectKind::Generic);
  ensure_object_node(t.g(), kSprite, GraphObjectKind::Sprite);
  ensure_object_node(t.g(), kOtherSprite, GraphObjectKind::Sprite);
  // Both sprites start under parent 7, so the sync has something to keep or to clear: a sprite
  // naming itself as parent stays there, and one without a parent is detached.
  set_object_parent(t.g(), kSprite, 7);
  set_object_parent(t.g(), kOtherSprite, 7);
  // The priorities sit at the two ends of the 32-bit range and must reach the nodes unchanged,
  // since adding to or subtracting from them could overflow.
  SpriteRecord itself{"a", kSprite, 0, 0, 1, kMax, 1, 1};
  SpriteRecord free{"b", std::nullopt, 0, 0, 1, kMin, -1, 0};
  t.g().sprites = {{kSprite, itself}, {kOtherSprite, free}};
  t.sync();
  EXPECT_EQ(t.node(kSprite).priority, kMax);
  EXPECT_EQ(t.node(kSprite).parent, std::optional<ObjectHandle>(7));  // a parent of itself leaves it
  EXPECT_EQ(t.node(kOtherSprite).priority, kMin);
  EXPECT_EQ(t.node(kOtherSprite).enabled, 0);
  EXPECT_FALSE(t.node(kOtherSprite).parent);
  // Attached in the object table alone: detached again by the next frame.
  set_object_parent(t.g(), kOtherSprite, 7);
  t.sync();
  EXPECT_FALSE(t.node(kOtherSprite).parent);

  // Nothing else knows handle 0x44, so the sync has to create a generic node for the parent before
  // it can link the sprite.
  t.g().sprites[kSprite].parent = 0x44;
  t.sync();
  EXPECT_EQ(t.node(kSprite).parent, std::optional<ObjectHandle>(0x44));
  EXPECT_EQ(t.node(0x44).kind, GraphObjectKind::Generic);
}

TEST(ObjectTreeSync, WindowsFollowTheirAnchorAndMasterLinksCreateBothNodes) {
  Tree t;
  WindowObject anchored;
  anchored.anchor_kind = 1;
  anchored.anchor = kAnchorWindow;
  // An anchored window takes its node position from the anchor offsets, (5, 6), and this x of 100
  // must not show up. The free window uses its own x and y.
  anchored.x = 100;
  anchored.anchor_offset_x = 5;
  anchored.anchor_offset_y = 6;
  anchored.shown = 0;
  anchored.priority = 30;
  WindowObject free;
  free.x = 11;
  free.y = 12;
  t.g().windows = {{kWindow, anchored}, {kAnchorWindow, free}, {3, new_window_record(3, 4, 4, false)}};
  t.g().attachment_parents[kSprite] = static_cast<ObjectHandle>(0xF1000002u);  // the master has no store entry
  t.sync();
  EXPECT_EQ(t.node(kWindow).parent, std::optional<ObjectHandle>(kAnchorWindow));
  EXPECT_EQ(std::pair(t.node(kWindow).x, t.node(kWindow).y), std::pair(5.0f, 6.0f));
  EXPECT_EQ(t.node(kWindow).enabled, 0);
  EXPECT_EQ(t.node(kWindow).priority, 30);
  EXPECT_EQ(std::pair(t.node(kAnchorWindow).x, t.node(kAnchorWindow).y), std::pair(11.0f, 12.0f));
  EXPECT_FALSE(t.node(kAnchorWindow).parent);
  EXPECT_FALSE(t.g().objects.nodes.contains(3));  // the record of bitmap 3
  EXPECT_EQ(t.node(static_cast<ObjectHandle>(0xF1000002u)).kind, GraphObjectKind::Group);
  EXPECT_EQ(t.node(kSprite).parent, std::optional<ObjectHandle>(static_cast<ObjectHandle>(0xF1000002u)));

  // Anchored to itself: the cycle check refuses, the parent stays.
  t.g().windows[kAnchorWindow].anchor_kind = 1;
  // The attempt must leave the node without a parent, because a node that is its own parent would
  // make any walk up the tree endless.
  t.g().windows[kAnchorWindow].anchor = kAnchorWindow;
  t.sync();
  EXPECT_FALSE(t.node(kAnchorWindow).parent);
}

// --- Aux-masked sprites ---

image::RgbaImage solid(std::uint32_t width, std::uint32_t height, std::array<std::uint8_t, 4> pixel) {
  image::RgbaImage picture = image::make_rgba_image(width, height);
  for (std::size_t i = 0; i < picture.pixels.size(); ++i) picture.pixels[i] = pixel[i % 4];
  return picture;
}

// No slot or picture exists for this number. The sprite's pixels come from its sprite record, and
// the primary bitmap matters in these tests through its format entry alone.
constexpr std::int32_t kPrimary = 6;
constexpr std::int32_t kMask = 7;

struct AuxMasks {
  Recording rec;
  GraphNeighbours neighbours = graph_neighbours(rec.services);
  RuntimeState state;
  GraphState& g() { return state.graph; }
  const std::string aux = aux_masked_image_name(kSprite);

  // A 4 x 4 opaque white sprite at (x, y) whose aux mask is a 3 x 3 picture with red = 10 (row + 1) +
  // column + 1 and alpha 200.
  AuxMasks(float x = 0, float y = 0) {
    put_named_image(g().images, "sprite", solid(4, 4, {255, 255, 255, 255}));
    image::RgbaImage mask = solid(3, 3, {0, 0, 0, 200});
    for (std::uint32_t r = 0; r < 3; ++r)
      for (std::uint32_t c = 0; c < 3; ++c) mask.pixels[(r * 3 + c) * 4] = static_cast<std::uint8_t>(10 * (r + 1) + c + 1);
    put_named_image(g().images, "mask", std::move(mask));
    g().bitmap_slots[kMask] = {"mask", 1};
    g().sprites[kSprite] = SpriteRecord{"sprite", std::nullopt, 0, 0, 1, 0, 0, 1};
    DisplayObject& object = g().display_objects[kSprite];
    object.primary_bitmap = kPrimary;
    object.secondary_bitmap = kMask;
    move(x, y);
  }
  void move(float x, float y) { set_node_position(g(), kSprite, x, y); }
  void refresh() { refresh_aux_masked_images(state, neighbours); }
  // Collects every fourth byte starting at index 3, row by row, so index 1 is the pixel at column
  // 1 of row 0.
  std::vector<std::uint8_t> alphas() {
    std::vector<std::uint8_t> out;
    const image::RgbaImage& picture = g().images.images.at(aux);
    for (std::size_t i = 3; i < picture.pixels.size(); i += 4) out.push_back(picture.pixels[i]);
    return out;
  }
  // Tells a rebuilt image from a kept one even when the pixels are the same.
  std::uint64_t aux_revision() { return g().images.revisions.at(aux); }
};

TEST(AuxMaskedSprites, ReplaceModeTakesTheMaskUnderEachPixel) {
  // The mask stays at the origin while the sprite stands at x = -1, so sprite column 1 reads mask
  // column 0 (11, 21, 31). Column 0 and the fourth row lie outside the 3 x 3 mask and get alpha 0.
  AuxMasks m(-1, 0);
  m.g().bitmap_formats[kPrimary] = 1;  // 24-bit: the mask value replaces the alpha
  m.refresh();
  EXPECT_EQ(m.alphas(), (std::vector<std::uint8_t>{0, 11, 12, 13,  //
                                                   0, 21, 22, 23,  //
                                                   0, 31, 32, 33,  //
                                                   0, 0, 0, 0}));
  // The colour stays.
  EXPECT_EQ(m.g().images.images.at(m.aux).pixels[4], 255);
}

TEST(AuxMaskedSprites, MultiplyModeAndTheMaskChannel) {
  struct Case {
    std::optional<std::int32_t> mask_format;
    std::optional<std::int32_t> primary_format;
    const char* sprite_name;
    std::uint8_t expected;  // the alpha of the sprite's pixel (1, 0), over mask pixel (1, 0)
  };
  // Red at mask pixel (1, 0) is 12 and alpha is 200. Multiplying gives 3060 >> 8 = 11 and 51000 >>
  // 8 = 199, while replacing gives exactly 200, so the last two cases differ by a single level.
  const Case cases[] = {
      {std::nullopt, std::nullopt, "sprite", (255 * 12) >> 8},  // no format entry: red, multiplied
      {3, std::nullopt, "sprite", (255 * 12) >> 8},
      {2, std::nullopt, "sprite", (255 * 200) >> 8},  // alpha channel
      {2, 1, "sprite", 200},
      {2, 1, "runtime:sprite-mode6:1", (255 * 200) >> 8},  // a mode-6 picture always multiplies
  };
  for (const Case& c : cases) {
    AuxMasks m;
    if (c.mask_format) m.g().bitmap_formats[kMask] = *c.mask_format;
    if (c.primary_format) m.g().bitmap_formats[kPrimary] = *c.primary_format;
    put_named_image(m.g().images, c.sprite_name, solid(4, 4, {255, 255, 255, 255}));
    m.g().sprites[kSprite].image_name = c.sprite_name;
    m.refresh();
    EXPECT_EQ(m.alphas()[1], c.expected) << c.sprite_name << " " << c.mask_format.value_or(-1);
  }
  // The shift divides by 256, not 255, so a full mask over an opaque pixel gives 65025 >> 8 = 254.
  // Replacing the shift with an exact division would change this result.
  AuxMasks full;
  put_named_image(full.g().images, "mask", solid(3, 3, {255, 0, 0, 255}));
  full.refresh();
  EXPECT_EQ(full.alphas()[0], 254);
}

TEST(AuxMaskedSprites, OnlySpritesInTheAllowedModesGetAnImage) {
  for (const auto& [mode, expected] : std::vector<std::pair<std::int32_t, bool>>{{0, true}, {1, true}, {6, true}, {5, false}, {2, false}}) {
    AuxMasks m;
    // Modes 0, 1 and 6 are accepted. The other tests leave the property unset, which is accepted
    // as well.
    m.g().display_objects[kSprite].properties["target-object-mode"] = mode;
    m.refresh();
    EXPECT_EQ(m.g().images.images.contains(m.aux), expected) << mode;
  }
}

TEST(AuxMaskedSprites, CacheKeepsTheImageUntilAWholePixelMoveOrANewPicture) {
  AuxMasks m(0.5f, 0);
  m.refresh();
  const std::uint64_t first = m.aux_revision();
  // 0.5 and 0.9 both fall on whole pixel 0, so the image is kept. Rounding to the nearest pixel
  // would already have moved it here.
  m.move(0.9f, 0);
  m.refresh();
  EXPECT_EQ(m.aux_revision(), first);
  m.move(1.0f, 0);
  m.refresh();
  const std::uint64_t moved = m.aux_revision();
  EXPECT_NE(moved, first);
  // Name, slot and position are unchanged, so the cache has to notice the new picture itself.
  put_named_image(m.g().images, "mask", solid(3, 3, {9, 9, 9, 9}));
  m.refresh();
  EXPECT_NE(m.aux_revision(), moved);
}

TEST(AuxMaskedSprites, ImagesGoWithTheSpritesThatLoseTheirMaskButStayOverAMissingPicture) {
  AuxMasks m;
  m.refresh();
  ASSERT_TRUE(m.g().images.images.contains(m.aux));
  // The sprite's picture is missing for a frame (and it moved): the last image stays.
  erase_named_image(m.g().images, "sprite");
  // The move makes the kept image out of date while it cannot be rebuilt. It stays as it is until
  // the picture returns, and the next refresh then builds it for the new position.
  m.move(1, 0);
  m.refresh();
  EXPECT_TRUE(m.g().images.images.contains(m.aux));
  put_named_image(m.g().images, "sprite", solid(4, 4, {255, 255, 255, 255}));
  m.refresh();
  EXPECT_EQ(m.alphas()[0], (255 * 12) >> 8);  // column 0 stands on mask column 1 now

  // Losing the mask bitmap differs from missing a picture: both the image and its cache entry must
  // go.
  m.g().display_objects[kSprite].secondary_bitmap.reset();
  m.refresh();
  EXPECT_FALSE(m.g().images.images.contains(m.aux));
  EXPECT_TRUE(m.g().aux_mask_cache.empty());
}

TEST(AuxMaskedSprites, APictureShorterThanItsSizeIsSkippedWithOneWarning) {
  vm::testing::LogCapture logs;
  AuxMasks m;
  image::RgbaImage broken = solid(4, 4, {1, 2, 3, 4});
  // A 4 x 4 picture needs 64 bytes, and 40 are left. Such a picture is skipped before its pixels
  // are read, so no image may appear.
  broken.pixels.resize(40);
  put_named_image(m.g().images, "sprite", std::move(broken));
  m.refresh();
  // The move gives the second refresh a new position to build for, and still the warning must not
  // be repeated.
  m.move(2, 0);
  m.refresh();
  EXPECT_FALSE(m.g().images.images.contains(m.aux));
  EXPECT_EQ(logs.count_containing("does not hold its size"), 1u);
}

}  // namespace
}  // namespace quillmere::app
