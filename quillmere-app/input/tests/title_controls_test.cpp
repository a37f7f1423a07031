// The legacy title controls: hit tests, the object-event poll, the user-control event, the program-load
// watch and the departure from the title.

#include <algorithm>

#include <gtest/gtest.h>

#include "quillmere-app/graph/tests/graph_fixture.hpp"
#include "quillmere-app/input/src/title_controls.hpp"

namespace quillmere::app {
namespace {

// Puts a recording graph on the same call log as the inherited fixture, so that a test can count
// calls by name, and offers helpers to place controls and to set up a click.
struct TitleFixture : testing::GraphFixture {
  testing::RecordingGraph graph{log};
  RuntimeState& rt() { return *runtime; }
  InputState& input() { return runtime->input; }
  // debug_has searches this ring, so it has to be switched on before a test acts.
  TitleFixture() { runtime->graph_calls.debug_ring_enabled = true; }
  // By default a control covers 10 x 10 pixels at the origin and belongs to owner 7. Using an id
  // again replaces the earlier control.
  void control(std::int32_t id, std::int32_t code, std::uint8_t title_layer, float x = 0, float y = 0, float w = 10,
               float h = 10, std::int32_t owner = 7) {
    TitleControl c;
    c.id = id;
    c.owner = owner;
    c.payload = code;
    c.x = x;
    c.y = y;
    c.width = w;
    c.height = h;
    c.title = title_layer;
    input().title_controls.insert_or_assign(id, c);
  }
  // Fills all four places that hold a click: the object click, the press position, the release
  // event and the held button. A delivery has to clear each of them, or the same click could fire
  // again.
  void click(float x, float y) {
    input().object_click = FramePoint{x, y};
    input().left_press_position = FramePoint{x, y};
    input().input_event_slot = {kInputEventRelease, 1};
    input().left_button_down = 1;
  }
  // Looks for a part of a line, so text around the wanted words does not matter.
  bool debug_has(std::string_view text) const {
    return std::ranges::any_of(runtime->graph_calls.debug_ring,
                               [&](const std::string& line) { return line.find(text) != std::string::npos; });
  }
  void title_mode() { input().title_ui_active = 1; }
};

// Left and top edges belong to a control, right and bottom edges do not: control 2 starts at 5
// with width 10, so 14 would hit and 15 misses. Title mode swaps which controls can be hit, plain
// ones outside it and title-layer ones inside it.
TEST(TitleControls, HitTestTable) {
  struct Case {
    const char* what;
    bool title_mode;
    float x, y;
    std::optional<std::int32_t> hit;
  };
  // Plain controls 1 (0..10) and 2 (5..15) overlap; title-layer control 9 lies at 100..110.
  const Case cases[] = {
      {"overlap: the higher id wins", false, 7, 7, 2},
      {"only the lower one", false, 2, 2, 1},
      {"left and top edges hit", false, 0, 0, 1},
      {"right edge misses", false, 15, 7, std::nullopt},
      {"bottom edge misses", false, 7, 15, std::nullopt},
      {"a title-layer control outside title mode", false, 105, 105, std::nullopt},
      {"a plain control in title mode", true, 2, 2, std::nullopt},
      {"a title-layer control in title mode", true, 105, 105, 9},
  };
  for (const Case& c : cases) {
    TitleFixture f;
    f.control(1, 0, 0);
    f.control(2, 0, 0, 5, 5);
    f.control(9, 0, 1, 100, 100);
    if (c.title_mode) f.title_mode();
    EXPECT_EQ(hit_test_title_controls(f.rt(), {c.x, c.y}), c.hit) << c.what;
  }
}

TEST(TitleControls, FilterDisabledAndChildWindow) {
  TitleFixture f;
  // Id 3, code 44 and owner 500 all differ, so each lookup below can match through one of them
  // only.
  f.control(3, 44, 0, 0, 0, 10, 10, 500);
  EXPECT_EQ(hit_test_title_control_of(f.rt(), 3, {1, 1}), 3);
  EXPECT_EQ(hit_test_title_control_of(f.rt(), 500, {1, 1}), 3) << "the owner";
  EXPECT_EQ(hit_test_title_control_of(f.rt(), 44, {1, 1}), 3) << "the item code";
  EXPECT_EQ(hit_test_title_control_of(f.rt(), 45, {1, 1}), std::nullopt);
  f.title_mode();
  f.input().title_child_window_open = 1;
  // Title mode alone would hide this plain control; the open child window makes it reachable
  // again.
  EXPECT_EQ(hit_test_title_controls(f.rt(), {1, 1}), 3) << "a child window's controls are plain";
  f.input().title_controls.at(3).enabled = 0;
  EXPECT_EQ(hit_test_title_controls(f.rt(), {1, 1}), std::nullopt);
}

TEST(TitleObjectEvents, APlainControlDeliversAndConsumesTheClick) {
  TitleFixture f;
  f.control(3, 0x22, 0);
  f.click(4, 4);
  // The filter 0 accepts any control. The value packs the id into the high 16 bits and the code
  // into the low ones: id 3 with code 0x22 gives 0x00030022.
  EXPECT_EQ(poll_object_event(f.rt(), f.neighbours, 0), (TitleObjectEvent{0x10000006, (3 << 16) | 0x22}));
  EXPECT_EQ(f.input().title_last_control, (TitleControlHit{3, 0x22}));
  EXPECT_FALSE(f.input().object_click);
  EXPECT_FALSE(f.input().left_press_position);
  EXPECT_FALSE(f.input().input_event_slot.code);
  EXPECT_EQ(f.input().left_button_down, 0);
  EXPECT_TRUE(f.debug_has("poll object event #0 hit=#3 -> 0x10000006 payload=0x00030022"));
  // The control is still there, so the empty answer comes from the consumed click.
  EXPECT_EQ(poll_object_event(f.rt(), f.neighbours, 0), TitleObjectEvent{}) << "the click is gone";
}

// A poll that delivers nothing must leave the click in place, whether the point hits no control or
// the filter rejects the one it hits, so that a later poll can still use it.
TEST(TitleObjectEvents, AMissKeepsTheClick) {
  TitleFixture f;
  f.control(3, 0x22, 0);
  f.click(50, 50);
  EXPECT_EQ(poll_object_event(f.rt(), f.neighbours, 0), TitleObjectEvent{});
  EXPECT_EQ(f.input().object_click, (FramePoint{50, 50}));
  f.click(4, 4);
  // 99 is neither the id (3), the owner (7) nor the code (0x22) of the control under the click.
  EXPECT_EQ(poll_object_event(f.rt(), f.neighbours, 99), TitleObjectEvent{}) << "filtered out";
  EXPECT_TRUE(f.input().object_click);
}

TEST(TitleObjectEvents, TheTitleLayerHidesTheControlsOutsideTheTitle) {
  TitleFixture f;
  f.control(3, 1, 0);
  // Title mode is off here; the visible layer sprite alone is enough to hide the plain control.
  f.rt().graph.sprites[kTitleLayerHandle].visible = 1;
  f.click(4, 4);
  EXPECT_EQ(poll_object_event(f.rt(), f.neighbours, 0), TitleObjectEvent{});
  f.messages->ui_active = true;
  // No new click is needed, because the miss above kept the first one.
  EXPECT_EQ(poll_object_event(f.rt(), f.neighbours, 0).kind, kObjectEventKind) << "the message UI shows them";

  TitleFixture cached;  // the layer's cached picture hides them the same way, unless all but transparent
  cached.control(3, 1, 0);
  // An opacity of 0.0005 counts as transparent and hides nothing, while 0.5 below does.
  cached.rt().graph.image_cache[kTitleLayerHandle].opacity = 0.0005f;
  cached.click(4, 4);
  EXPECT_EQ(poll_object_event(cached.rt(), cached.neighbours, 0).kind, kObjectEventKind);
  // The poll above consumed the click, so without a new one the next answer would be empty for the
  // wrong reason.
  cached.click(4, 4);
  cached.rt().graph.image_cache[kTitleLayerHandle].opacity = 0.5f;
  EXPECT_EQ(poll_object_event(cached.rt(), cached.neighbours, 0), TitleObjectEvent{});
}

// Departing takes two steps in order: a control with code 5 sets the flag, and loading the main
// program then carries the departure out, closing the title UI and removing its controls.
TEST(TitleDeparture, ACode5ControlThenTheMainProgramDeparts) {
  TitleFixture f;
  f.title_mode();
  f.control(6154, 5, 1);
  f.click(4, 4);
  EXPECT_EQ(poll_object_event(f.rt(), f.neighbours, 0), (TitleObjectEvent{kObjectEventKind, (6154 << 16) | 5}));
  EXPECT_EQ(f.input().title_depart_on_main, 1);
  EXPECT_TRUE(f.debug_has("title control event delivered to script source=poll id=6154 code=5"));
  // The program name is matched without regard to case, while the debug line below repeats it as
  // it was given.
  note_program_load_for_title(f.rt(), f.graph, f.neighbours, "SCRMAIN._TP");
  EXPECT_EQ(f.input().title_departed, 1);
  EXPECT_EQ(f.input().title_ui_active, 0);
  EXPECT_TRUE(f.input().title_controls.empty());
  EXPECT_TRUE(f.debug_has("title ui departed after control #6154 loaded SCRMAIN._TP"));
  EXPECT_EQ(std::ranges::count(f.log->calls, std::string("start_deferred_scenario_playback")), 1);
  // Calling the departure directly after it has already happened still starts the playback, so the
  // count goes from 1 to 2.
  depart_title_ui(f.rt(), f.graph, f.neighbours, "scrdrv._tp");
  EXPECT_EQ(std::ranges::count(f.log->calls, std::string("start_deferred_scenario_playback")), 2)
      << "a second departure only starts the parked playback";
}

// Code 3 is delivered like any other but does not set the departure flag, so the same program load
// leaves the title active and only writes a debug line.
TEST(TitleDeparture, ACode3ControlOnlyObservesTheMainProgram) {
  TitleFixture f;
  f.title_mode();
  f.control(6154, 3, 1);
  f.click(4, 4);
  (void)poll_object_event(f.rt(), f.neighbours, 0);
  EXPECT_EQ(f.input().title_depart_on_main, 0);
  note_program_load_for_title(f.rt(), f.graph, f.neighbours, "scrmain._tp");
  EXPECT_EQ(f.input().title_departed, 0);
  EXPECT_TRUE(f.debug_has("scrmain preload observed while title ui remains active"));
}

TEST(TitleDeparture, AnAutomaticTitleClickCarriesItsPayload) {
  TitleFixture f;
  f.title_mode();
  f.control(6154, 3, 1);
  f.click(4, 4);
  f.rt().scripted_click_state.release_pending = 1;
  // The pending payload stands in for the control's own code 3, both in the delivered value and in
  // the choice to depart, which code 3 would not trigger.
  f.rt().scripted_click_state.pending_title_payload = 8;
  EXPECT_EQ(poll_object_event(f.rt(), f.neighbours, 0).value, (6154 << 16) | 8);
  EXPECT_EQ(f.input().title_depart_on_main, 1);
  // Both fields are cleared with the delivery; a payload left over would replace the code of the
  // next click.
  EXPECT_EQ(f.rt().scripted_click_state.release_pending, 0);
  EXPECT_FALSE(f.rt().scripted_click_state.pending_title_payload);
  EXPECT_TRUE(f.debug_has("auto title click released after mouse event poll"));
}

TEST(TitleDeparture, AChildWindowProgramClearsTheControlsOnce) {
  TitleFixture f;
  f.title_mode();
  f.control(1, 0, 1);
  note_program_load_for_title(f.rt(), f.graph, f.neighbours, "SysWnd._tp");
  EXPECT_EQ(f.input().title_child_window_open, 1);
  EXPECT_TRUE(f.input().title_controls.empty());
  // The name is stored in lower case, so the differently written second load below counts as the
  // same child.
  EXPECT_EQ(f.input().title_last_child_program, "syswnd._tp");
  // Added after the clearing, this control shows whether a repeated load clears again.
  f.control(2, 0, 0);
  note_program_load_for_title(f.rt(), f.graph, f.neighbours, "syswnd._tp");
  EXPECT_EQ(f.input().title_controls.size(), 1u) << "the same child again clears nothing";
  // With the title UI off, a new child program is not even remembered.
  f.input().title_ui_active = 0;
  note_program_load_for_title(f.rt(), f.graph, f.neighbours, "omake._tp");
  EXPECT_EQ(f.input().title_last_child_program, "syswnd._tp") << "ignored outside the title UI";
}

// A departure removes title controls, text records and title pictures selectively. Each group
// below mixes entries that must go with entries that must stay.
TEST(TitleDeparture, KeepsTheMessageControlAndTheMessageRecords) {
  TitleFixture f;
  f.title_mode();
  f.control(1, 0, 1);
  f.control(2, 0, 0, 0, 0, 10, 10, kMessageControlOwner);
  auto& records = f.rt().messages.text_records;
  // All five are standalone, yet only -30 and 40 are removed; the three from -20050 to -20000
  // stay.
  for (const std::int32_t key : {-20050, -20001, -20000, -30, 40}) records[key].standalone = 1;
  records[41] = {};  // not standalone: kept
  records[12] = {};
  records[-100001] = {};
  // Records 12 and 41 start out alike apart from this entry. After the departure 12 and its
  // dependent -100001 are both gone, while 41 remains.
  f.rt().messages.dependent_text_keys[12] = {-100001};
  // The image key decides which layer goes: the SGTitle picture is removed and the SGMsgWnd
  // picture from the same archive is kept.
  f.rt().graph.graph_layer_images[77].image_key = "sysgrp.arc:SGTitle000000";
  f.rt().graph.graph_layer_images[78].image_key = "sysgrp.arc:SGMsgWnd800000";
  // The auxiliary entries go with the removed records; the kept records keep theirs.
  for (const std::int32_t key : {12, -30, 40, 41, -20000}) f.rt().graph.object_position_records[key] = {1, 1};
  depart_title_ui(f.rt(), f.graph, f.neighbours, "scrdrv._tp");
  std::vector<std::int32_t> kept;
  for (const auto& [key, record] : records) kept.push_back(key);
  EXPECT_EQ(kept, (std::vector<std::int32_t>{-20050, -20001, -20000, 41}));
  std::vector<std::int32_t> kept_entries;
  for (const auto& [key, record] : f.rt().graph.object_position_records) kept_entries.push_back(key);
  // Of the five entries, those of 12, -30 and 40 disappear together with their records.
  EXPECT_EQ(kept_entries, (std::vector<std::int32_t>{-20000, 41}));
  EXPECT_EQ(f.input().title_controls.size(), 1u);
  EXPECT_TRUE(f.input().title_controls.contains(2));
  EXPECT_FALSE(f.rt().graph.graph_layer_images.contains(77));
  EXPECT_TRUE(f.rt().graph.graph_layer_images.contains(78));
  EXPECT_TRUE(f.debug_has("cleared 1 title graph layers"));
}

// This path takes a click for plain controls only. A title control must leave it untouched, so
// that the object-event poll can still deliver it.
TEST(TitleUserControl, APlainControlTakesTheClickATitleControlNot) {
  TitleFixture f;
  f.control(3, 0x11, 0);
  // Only the press position is set, without an object click, and that is enough for this event.
  f.input().left_press_position = FramePoint{2, 2};
  consume_user_control_event(f.rt(), 0);
  EXPECT_EQ(f.input().title_last_control, (TitleControlHit{3, 0x11}));
  EXPECT_FALSE(f.input().left_press_position);
  EXPECT_TRUE(f.debug_has("user control event consumed source=user2-duration"));

  TitleFixture t;
  t.title_mode();
  t.control(3, 0x11, 1);
  t.click(2, 2);
  consume_user_control_event(t.rt(), 0);
  // The default value shows that nothing was delivered, although the point lies inside the
  // control.
  EXPECT_EQ(t.input().title_last_control, TitleControlHit{});
  EXPECT_TRUE(t.input().object_click);
}

}  // namespace
}  // namespace quillmere::app
