// The scenario message window: its skin, name plate and control buttons made from a system archive
// (our archive writer, pictures made by ImageMagick or our CBG encoder), the message UI test, the
// button pictures for their states, and the panels the buttons open over the window.
#include "quillmere-app/text/src/scenario_message_window.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "quillmere-app/graph/src/model/windows.hpp"
#include "quillmere-app/graph/tests/images/image_fixture.hpp"
#include "quillmere-app/text/src/message_overlays.hpp"
#include "quillmere-app/text/src/message_reveal.hpp"

namespace quillmere::app {
namespace {

// These are the control ids the picture cases press; the item code beside each is what the control
// carries as its payload. The test of the eleven buttons spells the ids out again as plain
// numbers, so a changed id has to change there too.
constexpr std::int32_t kAutoButton = 1052;   // item code 9
constexpr std::int32_t kSkipButton = 1048;   // item code 10
// The pointer cases below rest on this rectangle: 731 + 65 = 796 is the first x outside the button
// and 549 + 55 = 604 the first y.
constexpr std::int32_t kSaveButton = 1024;   // item code 13, x 731, width 65

// A game with a recording scenario player and a message road of fixed glyph widths. A test writes
// the archive, shows a message through show() and then reads the layers, text records and controls
// out of the runtime state; the archive has to come first, because the layers are made when the
// message is shown.
struct ScenarioWindowGame : testing::ImageGame {
  // The ring has to be on before the first message, since take_debug() reads the lines that
  // showing a message leaves in it.
  ScenarioWindowGame() { runtime->graph_calls.debug_ring_enabled = true; }

  // A picture of one colour: a PNG from ImageMagick, or our CBG encoder's where ImageMagick is missing.
  // Made once per size and colour for all the tests.
  std::vector<std::uint8_t> picture(std::uint16_t width, std::uint16_t height, const char* colour) {
    // The cache outlives the single test, keyed by the argument string: "-size 300x60 xc:teal" is
    // made once and found again by later games.
    static std::map<std::string, std::vector<std::uint8_t>> made;
    const std::string args = fmt::format("-size {}x{} xc:{}", width, height, colour);
    // For a new key try_emplace puts in an empty picture and reports it as fresh, so one lookup
    // serves both finding and adding; the empty value is filled in before it is handed out.
    auto [it, fresh] = made.try_emplace(args);
    if (fresh) {
      auto png = testing::make_png(game(), args);
      // The fallback encoder is not told the colour, so the tests compare image keys and sizes and
      // leave the pixels alone.
      it->second = png ? std::move(*png) : testing::make_cbg(width, height, 32);
    }
    // The caller gets a copy, so moving it into an archive entry leaves the cached picture whole.
    return it->second;
  }
  // The system archive with a skin of the size given, the name plate and the four button pictures (laid
  // out like the screen) unless left out.
  void write_window_archive(std::uint16_t skin_width = 1280, std::uint16_t skin_height = 190, bool plate = true,
                            bool buttons = true) {
    // The entry names matter: the image keys the tests expect are the archive name and one of
    // these, as in "sysgrp.arc:SGMsgWnd800000".
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> entries;
    entries.emplace_back("SGMsgWnd800000", picture(skin_width, skin_height, "navy"));
    if (plate) entries.emplace_back("SGMsgWnd700000", picture(300, 60, "teal"));
    if (buttons)
      for (const char* name : {"SGMsgWnd000000", "SGMsgWnd000001", "SGMsgWnd000002", "SGMsgWnd000003"})
        entries.emplace_back(name, picture(1280, 720, "gray"));
    write("sysgrp.arc", entries);
    mount();
  }
  // No speaker and an empty speaker are both accepted, and either leaves the name unseen. An empty
  // text makes the whole call do nothing, even with a speaker given.
  void show(std::optional<std::string> speaker, std::string text) {
    show_scenario_message(*runtime, road, *scenario, std::move(speaker), std::move(text));
  }
  bool ui_active() { return message_ui_active(*runtime, *scenario); }
  // Gives the image key of the picture a button should have now, or nothing when the id is not a
  // message button that is drawn on its own.
  std::optional<std::string> skin(std::int32_t id) { return message_control_skin(*runtime, *scenario, id); }
  // Null means the layer was not made or has been erased. A hidden layer is still found, so a test
  // for hiding has to look at `visible`.
  const ObjectImageCacheEntry* layer(std::int32_t handle) {
    const auto it = runtime->graph.image_cache.find(handle);
    return it == runtime->graph.image_cache.end() ? nullptr : &it->second;
  }
  // Null means there is no record under the key. A record that is hidden or has an empty text is
  // still found.
  BitmapText* record(std::int32_t key) {
    const auto it = runtime->messages.text_records.find(key);
    return it == runtime->messages.text_records.end() ? nullptr : &it->second;
  }
  // The debug lines but the image loader's own.
  std::vector<std::string> take_debug() {
    // The ring is emptied together with the loader's lines left out here, so the next call gives
    // just what was written since.
    std::vector<std::string> lines;
    for (const std::string& line : runtime->graph_calls.debug_ring)
      if (!line.starts_with("load image ")) lines.push_back(line);
    runtime->graph_calls.debug_ring.clear();
    return lines;
  }

  // A character is 10 pixels wide whatever its size, so the layout does not depend on the fonts of
  // the machine.
  static constexpr auto kTenPixels = [](char32_t, float) { return 10.0f; };
  // The player writes to the game's own call log instead of a separate one. The base is built
  // before these members, so its log, graph and fonts are ready to be used here.
  std::shared_ptr<testing::RecordingScenario> scenario = std::make_shared<testing::RecordingScenario>(log);
  MessageRoad road{*graph, *fonts, kTenPixels};
};

// The skin is 190 high on a screen of 720, so its top is at 720 - 190 = 530. The hit region takes
// over the same rectangle, but is registered just when a scenario player is there to receive the
// click.
TEST(ScenarioMessageWindow, TheSkinSitsOnTheBottomAndTakesClicksOnlyForAScenarioPlayer) {
  for (const bool player : {true, false}) {
    ScenarioWindowGame game;
    game.write_window_archive(1280, 190);
    // This has to be set before the message, because showing it is what registers the region.
    game.scenario->present = player;
    game.show(std::nullopt, "Hello.");

    const ObjectImageCacheEntry* skin = game.layer(kMessageSkinLayer);
    ASSERT_NE(skin, nullptr) << player;
    EXPECT_EQ(skin->image_key, "sysgrp.arc:SGMsgWnd800000");
    EXPECT_EQ(std::tuple(skin->x, skin->y, skin->width, skin->height), std::tuple(0.0f, 530.0f, 1280.0f, 190.0f));
    // The hit handle is 0, where a button layer carries its own id: clicks on the skin are taken
    // by the separate region checked below.
    EXPECT_EQ(std::tuple(skin->priority, skin->hit_handle, skin->visible, skin->opacity), std::tuple(900, 0, 1, 1.0f));
    EXPECT_EQ(game.runtime->graph.objects.nodes.at(kMessageSkinLayer).kind, GraphObjectKind::Sprite);

    const auto& controls = game.runtime->input.title_controls;
    const auto region = controls.find(kMessageHitRegion);
    if (player) {
      ASSERT_NE(region, controls.end());
      const TitleControl& hit = region->second;
      EXPECT_EQ(std::tuple(hit.owner, hit.payload, hit.enabled, hit.title), std::tuple(50000, 50000, 1, 0));
      EXPECT_EQ(std::tuple(hit.x, hit.y, hit.width, hit.height), std::tuple(0.0f, 530.0f, 1280.0f, 190.0f));
    } else {
      EXPECT_EQ(region, controls.end());
    }
    EXPECT_EQ(std::ranges::count(game.log->calls, std::string("forget_scene_sprite -20010")), 1)
        << "the skin is no scene sprite";
    // The whole list is compared, so an additional line or another order fails too: first the
    // skin, then the controls, then the text node and last the start of the message. The count
    // stays 11 with a player, since it leaves out the hit region.
    EXPECT_EQ(game.take_debug(),
              (std::vector<std::string>{"ensure message window layer #-20010 sysgrp.arc:SGMsgWnd800000 y=530",
                                        "ensure message controls count=11", "create message text node #-20000",
                                        "scenario message node #-20000 start Hello."}));
  }
}

TEST(ScenarioMessageWindow, ElevenButtonsShowTheirOwnPieceOfTheButtonPictures) {
  ScenarioWindowGame game;
  game.write_window_archive();
  game.show(std::nullopt, "Hello.");
  // A row holds the id, the item code, then x, y, width and height. The codes run from 8 to 18
  // from left to right while the ids follow no such order, so neither can be worked out from the
  // other.
  const std::vector<std::tuple<std::int32_t, std::int32_t, float, float, float, float>> table{
      {1036, 8, 6, 553, 380, 60},    {1052, 9, 413, 549, 65, 55},  {1048, 10, 488, 549, 55, 55},
      {1056, 11, 554, 549, 55, 55},  {1060, 12, 620, 549, 81, 55}, {1024, 13, 731, 549, 65, 55},
      {1040, 14, 803, 549, 76, 55},  {1028, 15, 890, 549, 67, 55}, {1044, 16, 963, 549, 79, 55},
      {1032, 17, 1075, 549, 75, 55}, {1072, 18, 1168, 549, 67, 55},
  };
  for (const auto& [id, code, x, y, w, h] : table) {
    const TitleControl& control = game.runtime->input.title_controls.at(id);
    EXPECT_EQ(std::tuple(control.owner, control.payload, control.enabled, control.title),
              std::tuple(kMessageControlOwner, code, 1, 0))
        << id;
    EXPECT_EQ(std::tuple(control.x, control.y, control.width, control.height), std::tuple(x, y, w, h)) << id;
    // The control has no bitmaps of its own; its look comes from the image layer with the same id.
    EXPECT_EQ(std::tuple(control.normal_bitmap, control.hover_bitmap), std::tuple(-1, -1)) << id;
    const ObjectImageCacheEntry* layer = game.layer(id);
    ASSERT_NE(layer, nullptr) << id;
    EXPECT_EQ(layer->image_key, "sysgrp.arc:SGMsgWnd000000");
    // The button pictures are laid out like the screen, so the source corner equals the place on
    // the screen: save stands at (731, 549) and shows the 65 by 55 piece that starts at (731, 549)
    // of the picture.
    EXPECT_EQ(std::tuple(layer->x, layer->y, layer->width, layer->height, layer->source_x, layer->source_y),
              std::tuple(x, y, w, h, x, y))
        << id;
    // The id doubles as hit handle and priority. The smallest, 1024, is still higher than the
    // skin's 900 and the name plate's 901.
    EXPECT_EQ(std::tuple(layer->hit_handle, layer->priority), std::tuple(id, id)) << id;
  }
  EXPECT_EQ(game.runtime->input.title_controls.size(), 11u) << "no scenario player: no hit region";
}

TEST(ScenarioMessageWindow, MissingPicturesLeaveTheirLayersOutAndAnEmptyTextChangesNothing) {
  ScenarioWindowGame game;
  game.write_window_archive(1280, 190, false, false);
  // The empty text comes first, while nothing has been made yet, so a layer, record or debug line
  // left behind by it would be seen.
  game.show("Mia", "");
  EXPECT_TRUE(game.runtime->graph.image_cache.empty());
  EXPECT_TRUE(game.runtime->messages.text_records.empty());
  EXPECT_TRUE(game.take_debug().empty());

  // The same speaker with a real text: the skin is in the archive and appears, while the plate and
  // buttons are skipped one by one without stopping the message.
  game.show("Mia", "Hello.");
  EXPECT_NE(game.layer(kMessageSkinLayer), nullptr);
  EXPECT_EQ(game.layer(kNamePlateLayer), nullptr);
  EXPECT_EQ(game.layer(1052), nullptr);
  // A button without its picture gets no control either, so no unseen area takes clicks. The
  // skin's hit region is missing as well because there is no scenario player.
  EXPECT_TRUE(game.runtime->input.title_controls.empty());
  ASSERT_NE(game.record(kSpeakerNameKey), nullptr) << "the name shows without its plate";
  EXPECT_EQ(game.record(kSpeakerNameKey)->source_text, "Mia");
}

TEST(ScenarioMessageWindow, TheSpeakerPlateFollowsTheLatestMessage) {
  ScenarioWindowGame game;
  game.write_window_archive();
  game.show("<b>Mia</b>", "Hello.");
  const ObjectImageCacheEntry* plate = game.layer(kNamePlateLayer);
  ASSERT_NE(plate, nullptr);
  // The plate is 60 high and ends at 466 + 60 = 526, four pixels above the skin's top at 530. Its
  // priority is one more than the skin's.
  EXPECT_EQ(std::tuple(plate->x, plate->y, plate->width, plate->height, plate->priority, plate->visible),
            std::tuple(0.0f, 466.0f, 300.0f, 60.0f, 901, 1));
  BitmapText* name = game.record(kSpeakerNameKey);
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(name->source_text, "Mia") << "the plain text of the speaker";
  EXPECT_EQ(std::tuple(name->x, name->y, name->font_size, name->line_height, name->depth, name->shown, name->standalone),
            std::tuple(72.0f, 525.0f, 24.0f, 32.0f, 3001, 1, 1));
  EXPECT_FALSE(name->target);

  // Changed by hand from 32, so that the last check can tell a record that was kept from one built
  // anew with the default height.
  name->line_height = 40;
  game.show("", "Good night.");
  EXPECT_EQ(game.layer(kNamePlateLayer)->visible, 0) << "an empty speaker hides the plate";
  name = game.record(kSpeakerNameKey);
  ASSERT_NE(name, nullptr) << "the name record stays";
  EXPECT_EQ(std::tuple(name->shown, name->source_text), std::tuple(0, std::string()));

  // `name` is not looked up again after this call. The check below reads through the old pointer,
  // so it needs the record to be changed in place and not erased and made again.
  game.show("Kai", "Morning.");
  EXPECT_EQ(game.layer(kNamePlateLayer)->visible, 1);
  EXPECT_EQ(std::tuple(name->shown, name->source_text, name->line_height), std::tuple(1, std::string("Kai"), 40.0f))
      << "an existing name record keeps its line height";
}

TEST(ScenarioMessageWindow, TheMessageIsRevealedInTheDefaultRecordInTheDefaultStyle) {
  ScenarioWindowGame game;
  game.write_window_archive();
  // Both values are put out of order on purpose: the message has to bring back the default style,
  // and a negative glyph delay has to end as speed 0 and not as a huge unsigned number.
  game.runtime->messages.default_style.x = 5;
  game.runtime->graph.native_message.glyph_delay = -3;
  game.show(std::nullopt, "Hi <b>there</b>");

  EXPECT_EQ(game.runtime->messages.default_style, kDefaultMessageTextState);
  const MessageReveal& reveal = game.runtime->messages.reveal;
  EXPECT_EQ(std::tuple(reveal.running, reveal.target, reveal.text, reveal.speed),
            std::tuple(true, kDefaultMessageKey, std::string("Hi there"), 0u));
  BitmapText* message = game.record(kDefaultMessageKey);
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(message->source_text, "") << "the reveal fills the record in from the next frame";
  EXPECT_EQ(std::tuple(message->line_height, message->ruby), std::tuple(32.0f, 1));
  // A message that is still being revealed does not count as present; it keeps the message UI
  // active through its running reveal instead.
  EXPECT_EQ(game.runtime->messages.message_present, 0);

  // Finishing writes the whole text into the record at once, without any frame having passed.
  finish_message_reveal(*game.runtime, *game.fonts);
  EXPECT_EQ(game.record(kDefaultMessageKey)->source_text, "Hi there");
}

// The message UI: a present message in a visible window; otherwise the shown skin with an overlay or a
// message that is present, still revealing or, until playback has started, complete.
TEST(ScenarioMessageWindow, MessageUiActive) {
  // The setup runs after "Hello." was shown and is still being revealed, so a case describes just
  // what it changes from there.
  struct Case {
    const char* what;
    std::function<void(ScenarioWindowGame&)> setup;
    bool active;
  };
  // The window has to be in the map and also be the current message window. The handle is larger
  // than a signed 32-bit number can hold, hence the cast.
  const auto window = [](ScenarioWindowGame& g) {
    constexpr auto kWindow = static_cast<std::int32_t>(0xB0000003u);
    g.runtime->graph.windows.insert_or_assign(kWindow, new_window_record(kWindow, 100, 100, true));
    g.runtime->messages.current_message_window = kWindow;
  };
  const auto overlay = [](ScenarioWindowGame& g) { show_message_overlay(*g.runtime, "LOG", "(no history)"); };
  const auto done = [](ScenarioWindowGame& g) { finish_message_reveal(*g.runtime, *g.fonts); };
  // This erases the layer, where the case of the hidden skin keeps it with `visible` at 0; both
  // have to turn the UI off.
  const auto no_skin = [](ScenarioWindowGame& g) { g.runtime->graph.image_cache.erase(kMessageSkinLayer); };
  const auto started = [](ScenarioWindowGame& g) { g.runtime->scenario.playback_started = 1; };
  // Where a setup takes several steps, the comma runs them from left to right. The order matters
  // where one step uses what another made, as when the overlay's record is looked up to clear its
  // text.
  const Case cases[] = {
      {"a revealing message", {}, true},
      {"a complete message on the skin", done, true},
      {"a complete message once playback has started", [&](auto& g) { done(g), started(g); }, false},
      {"... and the scenario VM waits for input",
       [&](auto& g) { done(g), started(g), g.scenario->present = g.scenario->awaits_input = true; }, true},
      {"a present message once playback has started",
       [&](auto& g) { done(g), started(g), g.runtime->messages.message_present = 1; }, true},
      {"the skin hidden", [](auto& g) { g.runtime->graph.image_cache.at(kMessageSkinLayer).visible = 0; }, false},
      {"no skin", no_skin, false},
      {"no skin but a present message in a visible window",
       [&](auto& g) { no_skin(g), window(g), g.runtime->messages.message_present = 1; }, true},
      {"a visible window without a present message", [&](auto& g) { no_skin(g), window(g); }, false},
      {"an empty message after a reset", [](auto& g) { reset_message_reveal(*g.runtime); }, false},
      {"an overlay with text and no message", [&](auto& g) { reset_message_reveal(*g.runtime), overlay(g); }, true},
      {"an overlay without text", [&](auto& g) {
         // The record stays and loses its text, which shows that an overlay record alone does not
         // keep the UI active.
         reset_message_reveal(*g.runtime), overlay(g), g.record(kMessageOverlayKey)->source_text.clear();
       }, false},
      {"an overlay without the skin", [&](auto& g) { reset_message_reveal(*g.runtime), overlay(g), no_skin(g); },
       false},
      {"the message record removed", [](auto& g) { g.runtime->messages.text_records.erase(kDefaultMessageKey); },
       false},
  };
  for (const Case& c : cases) {
    ScenarioWindowGame game;
    game.write_window_archive();
    game.show(std::nullopt, "Hello.");
    // The first case has no setup, and calling an empty std::function throws.
    if (c.setup) c.setup(game);
    EXPECT_EQ(game.ui_active(), c.active) << c.what;
    // The save button's control is itself enabled in these cases, so its answer has to follow the
    // message UI.
    EXPECT_EQ(message_control_enabled(*game.runtime, *game.scenario, kSaveButton), c.active) << c.what;
  }
}

TEST(ScenarioMessageWindow, ButtonPictures) {
  // `picture` is the expected image key, or nothing where the id has no button picture to choose.
  struct Case {
    const char* what;
    std::int32_t id;
    std::function<void(ScenarioWindowGame&)> setup;
    std::optional<std::string> picture;
  };
  // The position is captured by value, because the returned function runs long after this call has
  // ended.
  const auto pointer = [](float x, float y) {
    return [=](ScenarioWindowGame& g) { g.runtime->input.pointer_position = FramePoint{x, y}; };
  };
  // Resetting the reveal leaves no message to show, which turns the message UI off while skin and
  // buttons stay in place.
  const auto inactive = [](ScenarioWindowGame& g) { reset_message_reveal(*g.runtime); };
  // The last digit of the key tells the state: 0 at rest, 1 under the pointer, 2 held down or its
  // mode switched on, 3 not usable. State 3 wins over the pointer and over auto mode. The left
  // edge belongs to the button, while x + w and y + h lie outside.
  const Case cases[] = {
      {"the pointer elsewhere", kSaveButton, pointer(10, 10), "sysgrp.arc:SGMsgWnd000000"},
      {"no known pointer", kSaveButton, {}, "sysgrp.arc:SGMsgWnd000000"},
      {"the pointer on the left edge", kSaveButton, pointer(731, 549), "sysgrp.arc:SGMsgWnd000001"},
      {"the pointer at x + w", kSaveButton, pointer(796, 560), "sysgrp.arc:SGMsgWnd000000"},
      {"the pointer at y + h", kSaveButton, pointer(740, 604), "sysgrp.arc:SGMsgWnd000000"},
      {"held over it", kSaveButton, [&](auto& g) { pointer(740, 560)(g), g.runtime->input.left_button_down = 1; },
       "sysgrp.arc:SGMsgWnd000002"},
      {"held elsewhere", kSaveButton, [&](auto& g) { pointer(10, 10)(g), g.runtime->input.left_button_down = 1; },
       "sysgrp.arc:SGMsgWnd000000"},
      {"under the pointer while the message UI is off", kSaveButton, [&](auto& g) { pointer(740, 560)(g), inactive(g); },
       "sysgrp.arc:SGMsgWnd000003"},
      {"auto while the message UI is off", kAutoButton,
       [&](auto& g) { g.runtime->messages.auto_mode = 1, inactive(g); }, "sysgrp.arc:SGMsgWnd000003"},
      {"a disabled control", kSaveButton,
       [&](auto& g) { pointer(740, 560)(g), g.runtime->input.title_controls.at(kSaveButton).enabled = 0; },
       "sysgrp.arc:SGMsgWnd000003"},
      {"a control of the title layer is never under the pointer", kSaveButton,
       [&](auto& g) { pointer(740, 560)(g), g.runtime->input.title_controls.at(kSaveButton).title = 1; },
       "sysgrp.arc:SGMsgWnd000000"},
      {"auto with auto mode on", kAutoButton, [&](auto& g) { pointer(10, 10)(g), g.runtime->messages.auto_mode = 1; },
       "sysgrp.arc:SGMsgWnd000002"},
      {"skip with auto mode on", kSkipButton, [](auto& g) { g.runtime->messages.auto_mode = 1; },
       "sysgrp.arc:SGMsgWnd000000"},
      {"skip with skip mode on", kSkipButton, [](auto& g) { g.runtime->messages.skip_mode = 1; },
       "sysgrp.arc:SGMsgWnd000002"},
      {"another owner's control", kSaveButton,
       [](auto& g) { g.runtime->input.title_controls.at(kSaveButton).owner = 7; }, std::nullopt},
      {"no control", 4242, {}, std::nullopt},
      {"a group member", kSaveButton,
       [](auto& g) { g.runtime->graph.groups[900].members[kSaveButton] = {}; }, std::nullopt},
  };
  for (const Case& c : cases) {
    ScenarioWindowGame game;
    game.write_window_archive();
    game.show(std::nullopt, "Hello.");
    // The setup has to follow the message: the controls exist from then on, and at() would throw
    // for a button not yet made.
    if (c.setup) c.setup(game);
    EXPECT_EQ(game.skin(c.id), c.picture) << c.what;
  }
}

TEST(MessageOverlays, AReplacedPanelIsBuiltWhole) {
  RuntimeState runtime;
  show_message_overlay(runtime, "SAVE", "first");
  // The first panel gets a ruby span that the second does not have. Replacing just the text would
  // leave it behind and fail the comparison.
  runtime.messages.text_records.at(kMessageOverlayKey).ruby_spans.push_back({"r", 0, 1});
  show_message_overlay(runtime, "SYSTEM", "Auto: ON\nSkip: OFF");
  // Fields not set here keep their defaults and are compared as well, so whatever
  // show_message_overlay sets in addition has to be added here.
  BitmapText expected;
  // The title is the first line of the text, joined to the body by a line feed.
  expected.source_text = "SYSTEM\nAuto: ON\nSkip: OFF";
  expected.x = 64;
  expected.y = 80;
  expected.font_size = 24;
  expected.line_height = 32;
  // Far higher than the speaker name's depth of 3001.
  expected.depth = 20000;
  expected.shown = 1;
  expected.standalone = 1;
  EXPECT_EQ(runtime.messages.text_records.at(kMessageOverlayKey), expected);

  clear_message_overlay(runtime);
  EXPECT_FALSE(runtime.messages.text_records.contains(kMessageOverlayKey));
  const auto before = runtime.messages.text_records;
  clear_message_overlay(runtime);
  EXPECT_EQ(runtime.messages.text_records, before) << "clearing without a panel changes nothing";
}

// With 12 messages the first 12 - 8 = 4 are left out, so the list starts at message 5. Fewer than
// eight are shown in full, and an empty history gets a line of its own under the title.
TEST(MessageOverlays, TheHistoryShowsTheNewestEightMessagesOldestFirst) {
  struct Case {
    std::size_t messages;
    std::string text;
  };
  const Case cases[] = {
      {12, "LOG\nmessage 5\nmessage 6\nmessage 7\nmessage 8\nmessage 9\nmessage 10\nmessage 11\nmessage 12"},
      {2, "LOG\nmessage 1\nmessage 2"},
      {0, "LOG\n(no history)"},
  };
  for (const Case& c : cases) {
    RuntimeState runtime;
    runtime.graph_calls.debug_ring_enabled = true;
    // The newest message is at the end of the backlog, so the numbers rise in the order of time.
    for (std::size_t i = 1; i <= c.messages; ++i) runtime.messages.reveal.backlog.push_back(fmt::format("message {}", i));
    show_history_overlay(runtime);
    EXPECT_EQ(runtime.messages.text_records.at(kMessageOverlayKey).source_text, c.text) << c.messages;
    // A single debug line is written, also when there is no history.
    EXPECT_EQ(std::vector<std::string>(runtime.graph_calls.debug_ring.begin(), runtime.graph_calls.debug_ring.end()),
              std::vector<std::string>{"message control history overlay"});
  }
  // A message of several lines keeps them.
  RuntimeState runtime;
  // Two entries give three lines under the title: the line feed within an entry is kept as it is.
  runtime.messages.reveal.backlog = {"one\ntwo", "three"};
  show_history_overlay(runtime);
  EXPECT_EQ(runtime.messages.text_records.at(kMessageOverlayKey).source_text, "LOG\none\ntwo\nthree");
}

}  // namespace
}  // namespace quillmere::app
