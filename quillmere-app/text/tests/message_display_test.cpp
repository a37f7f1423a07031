// The message road over a recording graph with three message windows: pages kept per window, the
// caption label as speaker, messages deferred for the host's translation, the default message record
// and the texts parked when a message moves to another window, the redisplay after a translation and
// the Graph calls' direct display. Characters are 10 pixels wide; the runtime clock is set by hand.
#include "quillmere-app/text/src/message_display.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "quillmere-app/state/src/runtime_state.hpp"
#include "quillmere-app/state/tests/recording_services.hpp"
#include "quillmere-app/text/src/graph_message_display.hpp"
#include "quillmere-app/text/src/message_reveal.hpp"
#include "quillmere-app/text/src/message_targets.hpp"

namespace quillmere::app {
namespace {

// Drives messages through their display from submission to the finished record and checks the
// runtime state left behind. Text enters by submit_message_text, show_native_message, a redisplay
// request or the direct display_message_text; the pages, the reveal, the text records and the
// translation state then change together in one RuntimeState. A reveal shows its text over later
// frames, so tests finish or acknowledge it before they read a whole record. State carries over
// between calls, which is why the tables of cases clear pages or build a fresh state.
const std::int32_t kWindow0 = static_cast<std::int32_t>(0xB0000000u);
const std::int32_t kWindow1 = static_cast<std::int32_t>(0xB0000001u);
const std::int32_t kWindow2 = static_cast<std::int32_t>(0xB0000002u);
constexpr std::int32_t kTextObject = 4000;  // an object that is no window

class MessageDisplayTest : public ::testing::Test {
protected:
  MessageDisplayTest() {
    for (const std::int32_t handle : {kWindow0, kWindow1, kWindow2}) {
      TextWindowGeometry window;
      window.handle = handle;
      window.valid_region = {100, 200, 899, 399};
      // The records made for these windows are later expected at this depth, which tells a
      // window's depth from an object's own.
      window.depth = 70;
      graph.text_windows[handle] = window;
    }
    // Both counters start well above zero because tests place stamps in the past: a label's stamp
    // is the frame counter less its age, and the drawn name's stamp is 40000.
    runtime.frame.engine_clock = 50000;
    runtime.graph.frame_counter = 50000;
  }
  void submit(std::string text, std::int32_t window = kWindow0) {
    submit_message_text(runtime, road, std::move(text), window);
  }
  const MessageTextEntry& entry(std::int32_t key) { return runtime.messages.text_state.entries.at(key); }
  const BitmapText& record(std::int32_t key) { return runtime.messages.text_records.at(key); }
  // The age must not exceed the frame counter, as the unsigned subtraction would wrap to a stamp
  // in the future.
  void set_label(std::string text, std::uint64_t age_frames, CaptionLabel::Kind kind = CaptionLabel::Kind::Label) {
    runtime.messages.text_state.caption_label =
        CaptionLabel{kind, std::move(text), runtime.graph.frame_counter - age_frames};
  }
  // With both switches on, a message that has no translation yet is held back as a translation
  // unit instead of being shown.
  void translate_dynamically() {
    runtime.translation.enabled = true;
    runtime.translation.dynamic = true;
  }

  static constexpr auto kTenPixels = [](char32_t, float) { return 10.0f; };
  RuntimeState runtime;
  std::shared_ptr<testing::CallLog> log = std::make_shared<testing::CallLog>();
  testing::RecordingGraph graph{log};
  testing::RecordingFonts fonts{log};
  // The road is built from the graph and the fonts, so it must stay declared after them.
  MessageRoad road{graph, fonts, kTenPixels};
};

TEST_F(MessageDisplayTest, APageGrowsUntilALineFeedAFormFeedOrTheDefaultArea) {
  struct Case {
    const char* what;
    // Kind 1 writes to the window passed along; kind 0 goes to the default area even though the
    // loop passes window 0 as well.
    std::vector<std::pair<std::string, std::uint32_t>> messages;  // text, kind (1: window 0)
    std::int32_t key;
    std::string text;
    std::optional<std::string> speaker;
  };
  const Case cases[] = {
      {"without a trailing line feed the second message joins the first's page and speaker",
       {{"Hello ", 1}, {"world", 1}}, kWindow0, "Hello world", "Mia"},
      {"after a trailing line feed the second message starts a page without the first's speaker",
       {{"Hello\n", 1}, {"world", 1}}, kWindow0, "world", std::nullopt},
      {"a form feed starts a page with what follows it", {{"Hello ", 1}, {"old\fnew", 1}}, kWindow0, "new",
       std::nullopt},
      {"markup is removed from the kept text", {{"<b>bold</b> text", 1}}, kWindow0, "bold text", "Mia"},
      {"the default area always starts anew", {{"Hello ", 0}, {"world", 0}}, kDefaultMessageAreaKey, "world",
       std::nullopt},
  };
  for (const Case& c : cases) {
    // A new state for each case keeps an earlier case's page from being joined by the next one's
    // first message.
    auto fresh = std::make_unique<RuntimeState>();
    fresh->graph.frame_counter = 50000;
    // The stamp is 10 frames before the counter, so the label is still valid and the first message
    // takes it. A joined page keeps that speaker; a page begun by the second message finds the
    // label used up and has none.
    fresh->messages.text_state.caption_label = CaptionLabel{CaptionLabel::Kind::Label, "Mia", 49990};
    for (const auto& [text, kind] : c.messages) (void)show_native_message(*fresh, road, text, kind, kWindow0);
    const MessageTextEntry& kept = fresh->messages.text_state.entries.at(c.key);
    EXPECT_EQ(kept.text, c.text) << c.what;
    EXPECT_EQ(kept.speaker, c.speaker) << c.what << ": the label goes to the first message only";
    EXPECT_EQ(kept.fresh, 1) << c.what;
    // The host's current line follows the entry.
    EXPECT_EQ(fresh->messages.current_line.text, c.text) << c.what;
  }
}

// The label counts frames, not time: a slow frame rate or a long pause between frames keeps it.
TEST_F(MessageDisplayTest, ACaptionLabelNamesTheSpeakerFor1000Frames) {
  struct Case {
    std::uint64_t age_frames;
    // Time and frames are set apart on purpose: 1000 frames over 16000 ms still name the speaker,
    // while 1001 frames over only 1001 ms do not.
    std::uint64_t age_ms;  // the engine clock's advance over the same frames
    CaptionLabel::Kind kind;
    std::optional<std::string> speaker;
  };
  const Case cases[] = {
      {1000, 16000, CaptionLabel::Kind::Label, "Mia"},
      {10, 5000, CaptionLabel::Kind::Label, "Mia"},
      {1001, 1001, CaptionLabel::Kind::Label, std::nullopt},
      {0, 0, CaptionLabel::Kind::Ambiguous, std::nullopt},
  };
  for (const Case& c : cases) {
    // The kept entry and the page are both cleared, so that the message starts a page and the
    // speaker can come only from this case's label.
    runtime.messages.text_state = MessageTextState{};
    runtime.messages.styled_texts.clear();
    set_label("Mia", c.age_frames, c.kind);
    const std::uint64_t clock = runtime.frame.engine_clock;
    runtime.frame.engine_clock += c.age_ms;
    submit("Good morning.");
    // The clock goes back to its earlier value, so the advances of the cases do not add up.
    runtime.frame.engine_clock = clock;
    EXPECT_EQ(entry(kWindow0).speaker, c.speaker) << c.age_frames;
    // This holds for the refused labels too: one that is too old or ambiguous is dropped by the
    // message, not left for the next.
    EXPECT_EQ(runtime.messages.text_state.caption_label.kind, CaptionLabel::Kind::None) << "the label is used once";
  }
  // A stamp later than the frame counter counts as no frame at all.
  runtime.messages.styled_texts.clear();
  // The counter is at 50000, so a plain unsigned difference would wrap to a huge age and refuse
  // the label.
  runtime.messages.text_state.caption_label = CaptionLabel{CaptionLabel::Kind::Label, "Kai", 90000};
  submit("Hi.");
  EXPECT_EQ(entry(kWindow0).speaker, "Kai");
}

TEST_F(MessageDisplayTest, CapturingTakesEachPagePartOnce) {
  // The capture trims the leading spaces, the control character and the line feed. The line feed
  // also ends the page, so "Second" is later captured by itself.
  submit("  First line\x01\n");
  // The label is set after the message was submitted, so the first capture has no speaker and the
  // label waits for "Second".
  set_label("Mia", 0);
  capture_latest_message(runtime);
  EXPECT_EQ(runtime.messages.text_state.latest, (LatestMessage{std::nullopt, "First line"}));
  EXPECT_EQ(runtime.messages.current_line.text, "First line");

  // A second capture without a new message changes nothing, even after the latest message was read.
  runtime.messages.text_state.latest = LatestMessage{"Someone", "read"};
  capture_latest_message(runtime);
  EXPECT_EQ(runtime.messages.text_state.latest, (LatestMessage{"Someone", "read"}));

  submit("Second");
  capture_latest_message(runtime);
  EXPECT_EQ(runtime.messages.text_state.latest, (LatestMessage{"Mia", "Second"}));
  EXPECT_EQ(runtime.messages.current_line.speaker, "Mia");
}

TEST_F(MessageDisplayTest, PunctuationLeavesTheTranslationUnitAloneAndJoinsThePages) {
  translate_dynamically();
  runtime.translation.current_unit = TranslationUnit{};
  runtime.translation.last_message = LastMessage{"Hello", {"Hello"}, 1, kWindow0};
  // Only control characters and punctuation: the message makes no unit of its own. It joins the
  // pages with its control bytes, while the shown entry drops them.
  submit("\x01\x02...!");
  EXPECT_TRUE(runtime.translation.current_unit.has_value());
  EXPECT_EQ(runtime.translation.last_message->pages, (std::vector<std::string>{"Hello", "\x01\x02...!"}));
  EXPECT_EQ(entry(kWindow0).text, "...!") << "shown at once";

  // Pages stop at 32, whichever way they come.
  runtime.translation.current_unit.reset();
  runtime.translation.enabled = false;
  // With 31 pages already there, "More" becomes the 32nd and the next two are not added. The
  // message's text is still replaced each time, so it ends as "Again" while the last page stays
  // "More".
  runtime.translation.last_message = LastMessage{"Hello", std::vector<std::string>(31, "p"), 1, kWindow0};
  submit("More");
  submit("...");
  submit("Again");
  EXPECT_EQ(runtime.translation.last_message->pages.size(), 32u);
  EXPECT_EQ(runtime.translation.last_message->pages.back(), "More");
  EXPECT_EQ(runtime.translation.last_message->text, "Again");

  // A form feed among punctuation drops the unit and the current message.
  runtime.translation.current_unit = TranslationUnit{};
  translate_dynamically();
  submit("\f...");
  // The condition is false only when both are empty.
  EXPECT_FALSE(runtime.translation.current_unit || runtime.translation.last_message);
}

TEST_F(MessageDisplayTest, AMessageAwaitingItsTranslationShowsOnAcknowledgement) {
  translate_dynamically();
  // A caret of another tag is planted so that the change to tag 2 on submission can be seen.
  runtime.graph.native_message.current_caret = CaretFrame{1, 7};
  submit("Good night.");
  EXPECT_FALSE(runtime.messages.text_records.contains(kDefaultMessageKey)) << "nothing is shown yet";
  // The message counts as present from its submission, before there is a record for it, so
  // presence does not mean that text is visible.
  EXPECT_EQ(runtime.messages.message_present, 1);
  EXPECT_EQ(runtime.graph.native_message.current_caret.tag, 2);
  EXPECT_TRUE(message_awaits_acknowledgement(runtime));
  ASSERT_TRUE(runtime.translation.current_unit);
  EXPECT_EQ(runtime.translation.current_unit->window, kWindow0);

  // Acknowledging gives up the wait: the source text is shown whole and the unit is dropped, which
  // is why a second acknowledgement returns false.
  EXPECT_TRUE(acknowledge_message(runtime, road));
  EXPECT_EQ(record(kDefaultMessageKey).source_text, "Good night.");
  EXPECT_FALSE(runtime.translation.current_unit);
  EXPECT_FALSE(message_awaits_acknowledgement(runtime)) << "shown whole";
  EXPECT_FALSE(acknowledge_message(runtime, road)) << "nothing left to show";

  // Skip mode, or a translation the state already holds, shows at once.
  runtime.messages.skip_mode = 1;
  submit("Good evening.");
  EXPECT_EQ(record(kDefaultMessageKey).source_text, "Good night.") << "the new part reveals from the next frame on";
  EXPECT_EQ(runtime.messages.reveal.text, "Good night.Good evening.");
  // Skip mode is switched off first, so that the held translation alone explains why the next
  // message shows at once.
  runtime.messages.skip_mode = 0;
  runtime.translation.host_dialogue["Bye."] = "Tschüss.";
  // The form feed starts a new page and is no part of the lookup: the translation is found under
  // "Bye." and replaces the whole page.
  submit("\fBye.");
  EXPECT_EQ(runtime.messages.reveal.text, "Tschüss.");
}

TEST_F(MessageDisplayTest, AcknowledgingFinishesTheRevealAndTheWaitCapturesIt) {
  runtime.graph.native_message.glyph_delay = 30;
  submit("abc<ev5>");
  EXPECT_TRUE(message_awaits_acknowledgement(runtime));
  EXPECT_EQ(message_reveal_duration(runtime.messages.reveal), 4 * 30) << "three steps, the event at 3 + 1";
  EXPECT_TRUE(acknowledge_message(runtime, road));
  EXPECT_EQ(runtime.system.events.queue.size(), 1u) << "the event fired";
  EXPECT_FALSE(message_awaits_acknowledgement(runtime));

  // Completing the display clears the presence mark and captures the text without its event tag.
  complete_message_display(runtime, road);
  EXPECT_EQ(runtime.messages.message_present, 0);
  EXPECT_EQ(runtime.messages.text_state.latest.text, "abc");

  // With speed 0 a text without tags lasts its number of steps.
  runtime.graph.native_message.glyph_delay = 0;
  // The line feed belongs to the step of the "a" before it, so a, b, c and d make four steps.
  EXPECT_EQ(show_native_message(runtime, road, "\fa\nbcd", 1, kWindow0), 4);
}

TEST_F(MessageDisplayTest, AMessageMovingToAnotherWindowParksTheOldText) {
  struct Step {
    std::uint32_t kind;
    std::int32_t window;
    // The key is -21000 less the serial, so serial 2 gives -21002. Serials count parkings, not
    // windows.
    std::vector<std::tuple<std::int32_t, std::uint64_t, std::int32_t>> parked;  // window, serial, key
  };
  // The first two messages share window 0's page. Each move then parks the window being left; the
  // second message to the default area parks nothing more, since no window is left by it.
  const std::vector<Step> steps = {
      {1, kWindow0, {}},
      {1, kWindow0, {}},
      {1, kWindow1, {{kWindow0, 0, -21000}}},
      {1, kWindow2, {{kWindow0, 0, -21000}, {kWindow1, 1, -21001}}},
      {0, 0, {{kWindow0, 0, -21000}, {kWindow1, 1, -21001}, {kWindow2, 2, -21002}}},
      {0, 0, {{kWindow0, 0, -21000}, {kWindow1, 1, -21001}, {kWindow2, 2, -21002}}},
      // A window that takes a message again loses its parked text.
      {1, kWindow1, {{kWindow0, 0, -21000}, {kWindow2, 2, -21002}}},
  };
  int n = 0;
  for (const Step& step : steps) {
    (void)show_native_message(runtime, road, "Line " + std::to_string(++n), step.kind, step.window);
    // The reveal is finished before the next message, so that the default record holds the whole
    // text when it is parked.
    finish_message_reveal(runtime, fonts);
    std::vector<std::tuple<std::int32_t, std::uint64_t, std::int32_t>> parked;
    for (const auto& [window, message] : runtime.messages.parked_messages)
      parked.emplace_back(window, message.serial, message.text_key);
    EXPECT_EQ(parked, step.parked) << "after message " << n;
  }
  // Window 1's parked record goes together with its parked entry when the window takes message 7.
  EXPECT_FALSE(runtime.messages.text_records.contains(-21001));
  EXPECT_EQ(record(-21000).source_text, "Line 1Line 2") << "window 0's page as it was shown";
  EXPECT_EQ(runtime.messages.parked_messages.at(kWindow0).reveal.text, "Line 1Line 2");
  // The default record follows the new message: window 1 at its depth.
  const BitmapText& current = record(kDefaultMessageKey);
  EXPECT_EQ(std::tuple(current.target, current.parent, current.depth, current.standalone, current.ruby),
            std::tuple(std::optional(kWindow1), std::optional(kWindow1), 70, std::uint8_t{0}, std::uint8_t{1}));
  EXPECT_EQ(current.source_text, "Line 3Line 7") << "window 1's page goes on";
}

TEST_F(MessageDisplayTest, ProcedureSettingsComeFromTheMessageSettings) {
  NativeMessageSettings& settings = runtime.graph.native_message;
  settings.auto_advance_enabled = true;
  // A negative delay comes out as 0 in the parameters.
  settings.auto_advance_delay = -5;
  settings.start_delay_enabled = true;
  settings.start_delay = 400;
  settings.reveal_steps = 3;
  settings.reveal_step_delay = 20;
  settings.settle_steps = 4;
  settings.settle_step_delay = 25;
  settings.input_forces_completion = true;
  settings.glyph_delay = 10;
  // The duration is that of the current reveal, so the text must be submitted first: four
  // characters at 10 ms each give 40.
  submit("abcd");
  // The second argument comes back as the caller's flag.
  vm::MessageProcedureParams params = message_procedure_params(runtime, 1, kWindow1);
  EXPECT_EQ(std::tuple(params.auto_advance, params.auto_advance_delay_ms, params.start_delay_ms, params.duration_ms),
            std::tuple(1u, 0, 400, 40u));
  EXPECT_EQ(params.reveal_animation, (std::array<std::int32_t, 2>{3, 20}));
  EXPECT_EQ(params.settle_animation, (std::array<std::int32_t, 2>{4, 25}));
  EXPECT_EQ(params.flags, 0x1010001u) << "start delay, hold and input completes; the control flag is the caller's";
  EXPECT_EQ(std::tuple(params.input_scope, params.caller_flag), std::tuple(2u, std::uint8_t{1}));

  const struct {
    MessageInputScope scope;
    // A plain value goes into the upper half with the lower half all ones, so 7 gives 0x0007FFFF;
    // a display object has 1 in the upper half. The special scope is a bare 2, the same as the
    // default seen above.
    std::uint32_t packed;
  } scopes[] = {
      {{MessageInputScope::Kind::DisplayObject, 0}, 0x0001FFFFu},
      {{MessageInputScope::Kind::Value, 7}, 0x0007FFFFu},
      {{MessageInputScope::Kind::Special, 0}, 2u},
  };
  for (const auto& s : scopes) {
    runtime.graph_calls.message_input_scope = s.scope;
    EXPECT_EQ(message_procedure_params(runtime, 0, kWindow1).input_scope, s.packed);
  }
  // Only the delay's value becomes 0. Its flag follows the switch, so clearing input completion
  // alone takes 0x1010001 to 0x10001.
  settings.start_delay = 0;
  settings.input_forces_completion = false;
  params = message_procedure_params(runtime, 0, kWindow1);
  EXPECT_EQ(std::tuple(params.start_delay_ms, params.flags), std::tuple(0, 0x10001u))
      << "the start-delay switch stays on";
}

// --- The redisplay after a translation ---

class RedisplayTest : public MessageDisplayTest {
protected:
  static constexpr std::int32_t kNameBitmap = 12;
  RedisplayTest() {
    runtime.graph.bitmap_slots[kNameBitmap] = BitmapSlot{"runtime:bitmap:12", 88};
    // The text, the bitmap, the clock at the draw and the slot's revision after it. The revision
    // matches the slot set above, so the redraw is allowed at first.
    runtime.translation.last_bitmap_text = LastBitmapText{"ミア", kNameBitmap, 40000, 88};
    // The hook stands in for a real draw: it notes the text and moves the slot's revision on, as
    // drawing into the bitmap would.
    hooks.redraw_translated_text = [this](RuntimeState& r, const LastBitmapText& drawn, std::string_view text) {
      redrawn.emplace_back(text);
      r.graph.bitmap_slots[drawn.bitmap].revision = 99;
      return true;
    };
  }
  TranslationRedisplay unit(std::string speaker, std::string text) {
    TranslationRedisplay request;
    // The speaker passed in is compared with the text last drawn, and "Mia" is its translation,
    // which the redraw uses.
    request.unit = UnitDisplay{text, text, std::move(speaker), "Mia", 1, kWindow0, false};
    return request;
  }
  void redisplay(const TranslationRedisplay& request) {
    redisplay_translated_message(runtime, road, hooks, request);
  }
  MessageRedisplayHooks hooks;
  std::vector<std::string> redrawn;
};

TEST_F(RedisplayTest, TheDrawnTextIsRedrawnWhileItIsStillWhatTheBitmapShows) {
  struct Case {
    const char* what;
    // The draw is stamped 40000, so a clock of 50000 is exactly at the limit, which still counts.
    std::uint64_t clock;
    std::string speaker;
    std::uint64_t revision;
    bool redrawn;
  };
  const Case cases[] = {
      {"10,000 ms after its draw", 50000, "ミア", 88, true},
      {"10,001 ms after its draw", 50001, "ミア", 88, false},
      {"a source one byte different", 50000, "ミア ", 88, false},
      {"a bitmap drawn into since", 50000, "ミア", 89, false},
  };
  for (const Case& c : cases) {
    runtime.frame.engine_clock = c.clock;
    // Planted again for each case, because a redraw changes its revision and a mismatch can drop
    // it.
    runtime.translation.last_bitmap_text = LastBitmapText{"ミア", kNameBitmap, 40000, 88};
    runtime.graph.bitmap_slots[kNameBitmap].revision = c.revision;
    redrawn.clear();
    redisplay(unit(c.speaker, "Hello there."));
    EXPECT_EQ(redrawn, c.redrawn ? std::vector<std::string>{"Mia"} : std::vector<std::string>{}) << c.what;
    EXPECT_EQ(runtime.messages.reveal.text.ends_with("Hello there."), true) << c.what << ": the message still shows";
    runtime.messages.styled_texts.clear();
  }
  // Drawn into since: the pending redraw is dropped. Redrawn: it follows its own redraw and may come again.
  EXPECT_FALSE(runtime.translation.last_bitmap_text);
  runtime.frame.engine_clock = 41000;
  runtime.translation.last_bitmap_text = LastBitmapText{"ミア", kNameBitmap, 40000, 88};
  runtime.graph.bitmap_slots[kNameBitmap].revision = 88;
  redisplay(unit("ミア", "One."));
  // The first redraw moved the slot to revision 99. The second works only because the stored
  // revision moved with it; with 88 kept, the bitmap would look drawn into by something else.
  redisplay(unit("ミア", "Two."));
  EXPECT_EQ(redrawn.size(), 2u);
  EXPECT_EQ(runtime.translation.last_bitmap_text->slot_revision, 99u);

  // Without the text drawing's hook the message still shows.
  hooks = MessageRedisplayHooks{};
  redisplay(unit("ミア", "Three."));
  EXPECT_TRUE(runtime.messages.reveal.text.ends_with("Three."));
}

TEST_F(RedisplayTest, AReplayShowsEveryPageTranslated) {
  // Only the first page has a translation, so the replay mixes "Hallo." with the untouched source
  // of the second page.
  runtime.translation.host_dialogue["Hi."] = "Hallo.";
  runtime.translation.enabled = true;
  submit("Hi.");
  submit("How are you?");
  TranslationRedisplay request;
  request.reshow_last_message = true;
  redisplay(request);
  EXPECT_EQ(runtime.messages.reveal.text, "Hallo.How are you?");
  EXPECT_EQ(record(kDefaultMessageKey).source_text, "Hallo.How are you?") << "shown whole";
  EXPECT_EQ(runtime.messages.message_present, 1);

  // Nothing while a unit waits for the host.
  runtime.translation.current_unit = TranslationUnit{};
  // This translation would change the replayed text, so an unchanged reveal proves that the
  // waiting unit held the replay back.
  runtime.translation.host_dialogue["How are you?"] = "Wie geht's?";
  redisplay(request);
  EXPECT_EQ(runtime.messages.reveal.text, "Hallo.How are you?");
}

TEST_F(RedisplayTest, ASelectionTakesItsTranslatedItems) {
  runtime.messages.windows[kWindow1].font_size = 20;
  SelectionWindow selection;
  vm::ItemSelection items;
  items.column_count = 1;
  selection.request.window = kWindow1;
  selection.request.form = items;
  // One old rectangle for two new items, so the layout has to be made again and not just kept.
  selection.item_rects = {{1, 2, 3, 4}};
  runtime.input.selections.windows[3] = selection;
  TranslationRedisplay request;
  // No selection is named, and the one open selection takes the items.
  request.options = TranslatedOptions{std::nullopt, {"Yes", "No"}};
  redisplay(request);
  const std::vector<SelectionRect>& rects = runtime.input.selections.windows.at(3).item_rects;
  ASSERT_EQ(rects.size(), 2u);
  // A half cell is 10 pixels, so "Yes" takes 30; the 1 is added because the right edge is
  // inclusive.
  EXPECT_EQ(rects[0].right - rects[0].left + 1, 30) << "three half cells of 20 pixels";

  // No such selection: nothing changes.
  request.options = TranslatedOptions{7, {"Oui"}};
  // Selection 7 does not exist. Had its single item gone to selection 3, one rectangle would be
  // left instead of two.
  redisplay(request);
  EXPECT_EQ(runtime.input.selections.windows.at(3).item_rects.size(), 2u);
}

// --- The Graph calls' display ---

TEST_F(MessageDisplayTest, AFreeWindowTakesTheMessageRoadShownWhole) {
  display_message_text(runtime, road, kWindow0, "First. ");
  display_message_text(runtime, road, kWindow0, "Second.");
  EXPECT_EQ(record(kDefaultMessageKey).source_text, "First. Second.");
  // Unlike a submitted message, this text is complete on return, with no reveal left to step.
  EXPECT_FALSE(message_reveal_pending(runtime.messages.reveal));
  EXPECT_EQ(runtime.messages.current_message_window, kWindow0);
  EXPECT_EQ(runtime.messages.source_texts.at(kWindow0), "First. Second.");
  EXPECT_EQ(entry(kWindow0).text, "First. Second.");
}

TEST_F(MessageDisplayTest, AnotherWindowsRevealGoesOnWhileTheTextIsDrawnDirectly) {
  runtime.graph.native_message.glyph_delay = 50;
  submit("Slowly.", kWindow0);
  // One frame of 50 ms reaches the first step only, so window 0's reveal is still pending when the
  // other window is drawn.
  step_message_reveal(runtime, fonts, 50);
  const std::string revealing = runtime.messages.reveal.text;
  // The second declaration is not used in the text: kept, it would stay in the registry.
  display_message_text(runtime, road, kWindow1, "<ruby仮名,かな>仮名 now<ruby漢字,かんじ>");
  EXPECT_EQ(runtime.messages.reveal.text, revealing);
  EXPECT_TRUE(message_reveal_pending(runtime.messages.reveal));
  // The direct text has a record under the window's own handle, since the default record still
  // belongs to the running reveal.
  const BitmapText& direct = record(kWindow1);
  EXPECT_EQ(direct.source_text, "仮名 now");
  ASSERT_EQ(direct.ruby_spans.size(), 1u) << "the ruby shows in this text";
  EXPECT_EQ(direct.ruby_spans[0].reading, "かな");
  EXPECT_TRUE(runtime.messages.ruby_registry.entries.empty()) << "and is not kept";
  EXPECT_EQ(std::tuple(direct.depth, direct.target, direct.standalone), std::tuple(70, std::optional(kWindow1), 0));
  EXPECT_EQ(runtime.messages.text_lists.at(kWindow1).size(), 1u);

  // An object that is no window: the direct road, at the object's own depth.
  display_message_text(runtime, road, kTextObject, "Label");
  EXPECT_EQ(record(kTextObject).depth, kTextObject);
  // An empty text adds nothing to the stored source, which stays "Label".
  display_message_text(runtime, road, kTextObject, "");
  EXPECT_EQ(runtime.messages.source_texts.at(kTextObject), "Label");
}

TEST_F(MessageDisplayTest, AStoredSourceTextKeepsItsNewestMebibyte) {
  // With M as the limit, the chunk has M - 1 bytes. The next three bytes make M + 2, so the two
  // oldest go.
  const std::string chunk(kMaxStoredSourceText - 1, 'a');
  append_stored_source_text(runtime, kTextObject, chunk);
  append_stored_source_text(runtime, kTextObject, "é!");  // two bytes, then one
  // The reference is read again after the next append, so that append must change the stored
  // string in place.
  const std::string& stored = runtime.messages.source_texts.at(kTextObject);
  EXPECT_EQ(stored.size(), kMaxStoredSourceText) << "the two oldest bytes went";
  // The text grows to 2M - 2 bytes, so M - 2 are cut: the M - 3 left of the first chunk and the
  // first byte of the two-byte character. Its second byte alone would be invalid UTF-8, so it goes
  // too and M - 1 bytes remain.
  append_stored_source_text(runtime, kTextObject, std::string(kMaxStoredSourceText - 2, 'b'));
  EXPECT_EQ(stored, "!" + std::string(kMaxStoredSourceText - 2, 'b')) << "the cut skips the rest of é";
}

}  // namespace
}  // namespace quillmere::app
