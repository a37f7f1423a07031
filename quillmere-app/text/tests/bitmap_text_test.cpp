// Text records: made for messages, carried by blits and cuts, duplicated as drawn layers, retargeted and
// removed, with the object nodes and bitmap nodes of a recording graph.
#include "quillmere-app/text/src/bitmap_text.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "quillmere-app/state/src/runtime_state.hpp"
#include "quillmere-app/state/tests/recording_services.hpp"
#include "quillmere-app/text/src/text_record_service.hpp"
#include "quillmere-vm/tests/log_capture.hpp"

namespace quillmere::app {
namespace {

// The cast makes this handle negative (-1342177278), unlike the small positive bitmap numbers used
// beside it.
const std::int32_t kRecordWindow = static_cast<std::int32_t>(0xB0000002);

// A record with neither target nor parent set, whose line height equals its size; tests add what
// they need on top.
BitmapText text_record(std::string text, float x, float y, float size = 10) {
  BitmapText record;
  record.source_text = std::move(text);
  record.x = x;
  record.y = y;
  record.font_size = size;
  record.line_height = size;
  record.shown = 1;
  return record;
}

// Gives a test a fresh runtime and recording services. The graph and the fonts write into one
// shared log, which is why the log is declared before them: members are built in the order of
// declaration.
class BitmapTextTest : public ::testing::Test {
protected:
  // Looks for an exact entry anywhere in the log, so it proves that a call was made but not when
  // or how often.
  bool logged(const std::string& entry) const {
    return std::find(log->calls.begin(), log->calls.end(), entry) != log->calls.end();
  }
  MessageState& messages() { return runtime.messages; }

  RuntimeState runtime;
  std::shared_ptr<testing::CallLog> log = std::make_shared<testing::CallLog>();
  testing::RecordingGraph graph{log};
  testing::RecordingFonts fonts{log};
};

// Wraps text into a new record, into an existing record with a window, and into a new one after
// the default size has become NaN.
TEST_F(BitmapTextTest, WrapMessageTextPlacesANewRecordWithTheDefaultStyle) {
  messages().default_style.x = 0;
  messages().default_style.y = 0;
  messages().default_style.font_size = 12;
  messages().default_style.line_height = 14;
  // The recording fonts put a break after every third character, which makes a wrapped text easy
  // to tell from an untouched one.
  fonts.break_every = 3;
  wrap_message_text(runtime, fonts, 7, "abcdef");
  const BitmapText& record = messages().text_records.at(7);
  EXPECT_EQ(record.source_text, "abc\ndef");  // the Standard line breaks of the default style
  EXPECT_TRUE(logged("insert_standard_line_breaks 1160"));
  // The zero place gives way to (36, 520), and both the size of 12 and the line height of 14 come
  // out as 18.
  EXPECT_EQ(std::tuple(record.x, record.y, record.font_size, record.line_height), std::tuple(36.0f, 520.0f, 18.0f, 18.0f));
  EXPECT_EQ(std::tuple(record.depth, record.shown, record.standalone, record.ruby), std::tuple(3000, 1, 1, 0));

  // A record with a window keeps its place and style and takes the text as it is.
  BitmapText& windowed = messages().text_records[8];
  windowed = text_record("old", 5, 6, 40);
  windowed.target = kRecordWindow;
  // Starts hidden, so that the 1 expected below must come from the call.
  windowed.shown = 0;
  wrap_message_text(runtime, fonts, 8, "abcdef");
  // The fonts would still break after three characters; the unbroken text shows that the wrapping
  // was skipped.
  EXPECT_EQ(windowed.source_text, "abcdef");
  EXPECT_EQ(std::tuple(windowed.x, windowed.y, windowed.font_size, windowed.shown), std::tuple(5.0f, 6.0f, 40.0f, 1));

  // A NaN size takes 18; positive places are kept.
  messages().default_style.font_size = std::numeric_limits<float>::quiet_NaN();
  // Y is still 0 here, but X is now positive and has to survive.
  messages().default_style.x = 54;
  wrap_message_text(runtime, fonts, 9, "x");
  EXPECT_EQ(std::tuple(messages().text_records.at(9).x, messages().text_records.at(9).font_size),
            std::tuple(54.0f, 18.0f));
}

// Checks the copied alpha for several opacities, then how repeated copies pile up, then the
// arguments that must do nothing.
TEST_F(BitmapTextTest, CopyCarriesTheSourcesTextWithItsOpacityScaled) {
  struct Case {
    std::int32_t opacity;
    float alpha;
  };
  // The scale is out of 128: 64 gives 0.5, while 128 and 256 give full alpha. A 1 means unchanged
  // instead of 1/128, and a negative number gives 0.
  for (const Case c : {Case{1, 1.0f}, Case{64, 0.5f}, Case{256, 1.0f}, Case{-5, 0.0f}, Case{128, 1.0f}}) {
    // Cleared on each round, since a copy appends to the destination's list and the size of 1
    // below would not hold otherwise.
    messages().text_records.clear();
    messages().text_lists.clear();
    BitmapText source = text_record("hi", 1, 2);
    // Target and standalone are set on the source to show that the copy drops both.
    source.target = kRecordWindow;
    source.standalone = 1;
    messages().text_records[3] = source;
    copy_bitmap_text(runtime, graph, 4, 3, 10, 20, c.opacity);
    const BitmapText& copied = messages().text_records.at(4);
    EXPECT_EQ(copied.colour[3], c.alpha) << c.opacity;
    // The offset is added to the source's place: 1 + 10 = 11 and 2 + 20 = 22.
    EXPECT_EQ(std::tuple(copied.x, copied.y, copied.target.has_value(), copied.standalone),
              std::tuple(11.0f, 22.0f, false, 0))
        << c.opacity;
    EXPECT_EQ(messages().text_lists.at(4).size(), 1u);
  }
  EXPECT_TRUE(logged("refresh_bitmap_node 4"));

  // A second copy joins the list; the record under the destination is the last copy.
  messages().text_lists[3] = {text_record("a", 0, 0), text_record("b", 0, 0)};
  copy_bitmap_text(runtime, graph, 4, 3, 0, 0, 1);
  // One record is left from the last round of the loop, and the two new ones make three.
  ASSERT_EQ(messages().text_lists.at(4).size(), 3u);
  EXPECT_EQ(messages().text_records.at(4).source_text, "b");

  // Equal, zero or negative numbers and an empty source list change nothing.
  const auto before = messages().text_lists;
  copy_bitmap_text(runtime, graph, 3, 3, 0, 0, 1);
  copy_bitmap_text(runtime, graph, 0, 3, 0, 0, 1);
  copy_bitmap_text(runtime, graph, 4, -3, 0, 0, 1);
  messages().text_lists[5] = {};
  copy_bitmap_text(runtime, graph, 4, 5, 0, 0, 1);
  // The empty list was put in by the test itself, so it has to go before the comparison with the
  // earlier state.
  messages().text_lists.erase(5);
  EXPECT_EQ(messages().text_lists, before);
}

// Copies a list of 1000 records five times into one destination, as a script does that repeats a
// copy every frame, and checks which records remain at the limit.
TEST_F(BitmapTextTest, ARepeatedCopyKeepsTheNewestRecordsOfAFullListAndWarnsOnce) {
  vm::testing::LogCapture capture;
  messages().text_lists[3] = std::vector<BitmapText>(1000, text_record("x", 0, 0));
  for (int frame = 0; frame < 5; ++frame) {
    // Marks the last record of a round with its number, so that the kept records show which copy
    // they came from.
    messages().text_lists[3].back().source_text = std::to_string(frame);
    copy_bitmap_text(runtime, graph, 4, 3, 0, 0, 1);
  }
  const std::vector<BitmapText>& list = messages().text_lists.at(4);
  ASSERT_EQ(list.size(), kMaxBitmapTextList);
  EXPECT_EQ(list.back().source_text, "4");
  // The fifth copy fills the last 1000 places, so the place before them holds the last record of
  // the fourth, marked 3.
  EXPECT_EQ(list[kMaxBitmapTextList - 1001].source_text, "3");  // the fourth copy's last record survives
  // One warning covers all five copies, so a copy repeated every frame does not flood the log.
  EXPECT_EQ(capture.count_containing("the oldest are dropped"), 1u);
}

// Cuts rectangles out of a bitmap and checks which records go along, where they land, and what
// becomes of the destination when none does.
TEST_F(BitmapTextTest, TransferKeepsTheRecordsInTheRectangleOrClearsTheDestination) {
  // "abc" at size 10: 16.5 wide (0.55 em each), one line.
  messages().text_lists[3] = {text_record("abc", 0, 0), text_record("far", 100, 100)};
  BitmapText parented = text_record("x\nyy", 40, 0);
  parented.parent = 9;
  parented.target = kRecordWindow;
  messages().text_lists[3].push_back(parented);
  // The rectangle spans x 10 to 60 and y 0 to 50. "abc" reaches into it from the left, the record
  // at (100, 100) lies outside, and the one at x 40 lies within.
  transfer_bitmap_text(runtime, graph, 3, 4, 10, 0, 50, 50);
  const std::vector<BitmapText>& kept = messages().text_lists.at(4);
  ASSERT_EQ(kept.size(), 2u);
  // Places become relative to the rectangle's corner, so a record that starts left of it gets a
  // negative x: 0 - 10 = -10.
  EXPECT_EQ(std::tuple(kept[0].source_text, kept[0].x), std::tuple(std::string("abc"), -10.0f));
  // The cut record loses its parent and its target, and its x becomes 40 - 10 = 30.
  EXPECT_EQ(std::tuple(kept[1].parent.has_value(), kept[1].target.has_value(), kept[1].x), std::tuple(false, false, 30.0f));
  EXPECT_EQ(messages().text_records.at(4).source_text, "x\nyy");
  EXPECT_TRUE(logged("refresh_bitmap_node 4"));

  // A box that only touches the rectangle's edge is not met.
  transfer_bitmap_text(runtime, graph, 3, 5, 17, 0, 5, 5);  // "abc" ends at x 16.5
  // The rectangle starts at x 17, past the end of "abc" at 16.5, and no list is made for a cut
  // that meets nothing.
  EXPECT_FALSE(messages().text_lists.contains(5));
  // A transfer that misses every record clears the destination's text.
  messages().text_records[6] = text_record("old", 0, 0);
  // Both the list and the single record are filled, because clearing has to take both.
  messages().text_lists[6] = {text_record("old", 0, 0)};
  transfer_bitmap_text(runtime, graph, 3, 6, 500, 500, 5, 5);
  EXPECT_FALSE(messages().text_lists.contains(6) || messages().text_records.contains(6));
  // The source's own record alone when it has no list.
  messages().text_records[7] = text_record("own", 0, 0);
  transfer_bitmap_text(runtime, graph, 7, 8, 0, 0, 5, 5);
  EXPECT_EQ(messages().text_lists.at(8).size(), 1u);
  // Equal or non-positive numbers change nothing.
  transfer_bitmap_text(runtime, graph, 3, 3, 0, 0, 50, 50);
  transfer_bitmap_text(runtime, graph, 0, 6, 0, 0, 50, 50);
  // The destination was emptied by the missed transfer above, so a list here could come just from
  // the call with source 0.
  EXPECT_FALSE(messages().text_lists.contains(6));
}

// Follows duplicated layers from their making through retargeting to removal, using the list of
// dependent keys that ties them to the first.
TEST_F(BitmapTextTest, DuplicateMakesDrawnLayersUnderFreshKeysAndRemovalTakesThemAll) {
  messages().text_lists[3] = {text_record("a", 0, 0), text_record("b", 1, 1), text_record("c", 2, 2)};
  ASSERT_TRUE(duplicate_bitmap_text(runtime, graph, 5, 3, 700, 1, 42, 10.0f, 0.5f));
  // The first layer takes the destination's own number, and the further ones take keys from a
  // counter running downwards.
  EXPECT_EQ(messages().dependent_text_keys.at(5), (std::vector<std::int32_t>{5, -100000, -100001}));
  EXPECT_EQ(messages().next_text_key, -100002);
  const BitmapText& second = messages().text_records.at(-100000);
  EXPECT_EQ(second.source_text, "b");
  // The second record moves from (1, 1) by (10, 0.5) to (11, 1.5), and the tag of 1 makes 42 its
  // parent.
  EXPECT_EQ(std::tuple(second.x, second.y, second.depth, second.standalone, second.parent),
            std::tuple(11.0f, 1.5f, 700, 1, std::optional<std::int32_t>(42)));
  for (const char* node : {"attach_sprite_node 5 1 42", "attach_sprite_node -100000 1 42", "attach_sprite_node -100001 1 42"})
    EXPECT_TRUE(logged(node)) << node;

  // Naming the first key is enough: the target reaches the dependent layers as well.
  set_bitmap_text_target(runtime, 5, kRecordWindow);
  EXPECT_EQ(messages().text_records.at(-100001).target, kRecordWindow);

  // A used key is skipped; a tag of 0 gives no parent.
  messages().text_records[-100002] = text_record("taken", 0, 0);
  ASSERT_TRUE(duplicate_bitmap_text(runtime, graph, 6, 3, 1, 0, 42, 0, 0));
  EXPECT_EQ(messages().dependent_text_keys.at(6), (std::vector<std::int32_t>{6, -100003, -100004}));
  EXPECT_FALSE(messages().text_records.at(6).parent.has_value());

  EXPECT_TRUE(remove_bitmap_text_record(runtime, graph, 5));
  // Removing the first key takes its dependents too, from the records and from the graph's nodes.
  for (std::int32_t key : {5, -100000, -100001}) {
    EXPECT_FALSE(messages().text_records.contains(key)) << key;
    EXPECT_TRUE(logged("remove_object_node " + std::to_string(key))) << key;
  }
  EXPECT_FALSE(messages().dependent_text_keys.contains(5));
  // A second removal finds nothing left and says so.
  EXPECT_FALSE(remove_bitmap_text_record(runtime, graph, 5));
  // Nothing to duplicate answers false.
  EXPECT_FALSE(duplicate_bitmap_text(runtime, graph, 9, 99, 1, 0, 0, 0, 0));
}

// Runs the downward key counter to the end of its range, where one more step would overflow.
TEST_F(BitmapTextTest, TheKeyCounterStopsAtTheI32Minimum) {
  constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
  // Leaves two fresh keys, exactly enough for the second and third layers of the first call.
  messages().next_text_key = kMin + 1;
  messages().text_lists[3] = {text_record("a", 0, 0), text_record("b", 0, 0), text_record("c", 0, 0)};
  ASSERT_TRUE(duplicate_bitmap_text(runtime, graph, 5, 3, 1, 0, 0, 0, 0));
  EXPECT_EQ(messages().dependent_text_keys.at(5), (std::vector<std::int32_t>{5, kMin + 1, kMin}));
  // The counter rests on the minimum although that key is now used, so the next call must notice
  // that it is taken.
  EXPECT_EQ(messages().next_text_key, kMin);
  // Every key below the counter is used: the layers beyond are dropped, none replaces another.
  vm::testing::LogCapture capture;
  // Still succeeds, because the first layer uses the number 6 and needs no fresh key.
  ASSERT_TRUE(duplicate_bitmap_text(runtime, graph, 6, 3, 1, 0, 0, 0, 0));
  EXPECT_EQ(messages().dependent_text_keys.at(6), (std::vector<std::int32_t>{6}));
  // The earlier layer keeps its text, so a used-up counter does not overwrite a record.
  EXPECT_EQ(messages().text_records.at(kMin).source_text, "c");
  // Two layers are dropped, yet a single warning is logged.
  EXPECT_EQ(capture.count_containing("no text record key is left"), 1u);
}

// Fills the tables that hold a window's text and checks that one reset empties them and puts the
// cursor back at its start.
TEST_F(BitmapTextTest, ResetClearsAWindowsTextAndLeavesAnEmptySourceText) {
  TextWindowGeometry window;
  // The third number is the right edge and not a width: the cursor expected below stands at x 300,
  // not at 310.
  window.valid_region = {10, 20, 300, 200};
  window.message_variant = 1;
  graph.text_windows[kRecordWindow] = window;
  messages().text_records[kRecordWindow] = text_record("shown", 0, 0);
  messages().text_lists[kRecordWindow] = {text_record("baked", 0, 0)};
  messages().styled_texts[kRecordWindow] = WindowStyledText{};
  // The parked entry refers to its text by the key -21000, so the reset has to remove that record
  // along with the entry.
  messages().parked_messages[kRecordWindow] = ParkedMessage{{}, 1, -21000};
  messages().text_records[-21000] = text_record("parked", 0, 0);
  messages().source_texts[kRecordWindow] = "source";

  reset_bitmap_text(runtime, graph, kRecordWindow);
  EXPECT_FALSE(messages().text_records.contains(kRecordWindow) || messages().text_lists.contains(kRecordWindow));
  EXPECT_FALSE(messages().styled_texts.contains(kRecordWindow) || messages().parked_messages.contains(kRecordWindow));
  EXPECT_FALSE(messages().text_records.contains(-21000));
  // The source text is emptied and not erased, which at() would reveal by throwing.
  EXPECT_EQ(messages().source_texts.at(kRecordWindow), "");
  const MessageWindow& settings = messages().windows.at(kRecordWindow);
  EXPECT_EQ(std::tuple(settings.cursor_x, settings.cursor_y), std::tuple(300, 20));  // variant 1: the right edge

  // Without a window record no settings are made; the stored text is still present and empty.
  reset_bitmap_text(runtime, graph, 77);
  EXPECT_FALSE(messages().windows.contains(77));
  EXPECT_EQ(messages().source_texts.at(77), "");
}

// Goes through the message service instead of the free functions, with one bitmap, 12, carrying a
// record, a list, settings and a source text.
TEST_F(BitmapTextTest, TheMessageServiceAnswersTheGraphsQuestionsFromTheRecords) {
  auto shared_graph = std::make_shared<testing::RecordingGraph>(log);
  TextRecordMessages service(std::make_shared<testing::RecordingFonts>(log));
  service.attach_graph(shared_graph);
  BitmapText anchored = text_record("a", 1, 2);
  // Record 13 is kept under its own number but is anchored to bitmap 12.
  anchored.target = 12;
  messages().text_records[12] = text_record("own", 0, 0);
  messages().text_records[13] = anchored;
  messages().text_lists[12] = {anchored};
  messages().windows[12] = MessageWindow{};
  messages().source_texts[12] = "s";

  EXPECT_TRUE(service.has_bitmap_text_record(runtime, 13));
  // Letting go of the anchor adds the given point to the record's place, so x becomes 1 + 100 =
  // 101.
  service.unanchor_bitmap_text(runtime, 12, FramePoint{100, 200});
  EXPECT_EQ(std::tuple(messages().text_records.at(13).target.has_value(), messages().text_records.at(13).x),
            std::tuple(false, 101.0f));
  service.copy_bitmap_text_records(runtime, 12, 14);
  EXPECT_EQ(messages().text_lists.at(14).size(), 1u);
  // The destination receives the source's own record, "own"; the earlier copy_bitmap_text test
  // found the list's last record there instead.
  EXPECT_EQ(messages().text_records.at(14).source_text, "own");
  service.copy_bitmap_text_records(runtime, 99, 14);  // a source without text removes the destination's
  EXPECT_FALSE(messages().text_lists.contains(14) || messages().text_records.contains(14));

  // Dropping the caches keeps the records; a number made anew loses its settings and source text.
  service.clear_bitmap_text_caches(runtime, 12);
  EXPECT_TRUE(messages().text_records.contains(12) && messages().text_lists.contains(12));
  service.forget_bitmap(runtime, 12);
  EXPECT_FALSE(messages().windows.contains(12) || messages().source_texts.contains(12));
  // Works after the number was forgotten, which shows that forgetting leaves the text itself in
  // place.
  service.copy_bitmap_text(runtime, 15, 12, 0, 0, 1);
  EXPECT_EQ(messages().text_lists.at(15).size(), 1u);
  service.remove_bitmap_text_record(runtime, 15);
  EXPECT_TRUE(logged("remove_object_node 15"));

  // The text calls' ruby records go to the registry; the first malformed one stops them.
  EXPECT_FALSE(service.split_ruby_pair(runtime, "a\\x\nb"));
  // The first line holds a pair and is kept; the second has none, which makes the answer false
  // without undoing the first.
  ASSERT_EQ(messages().ruby_registry.entries.size(), 1u);
  EXPECT_EQ(messages().ruby_registry.entries[0].reading, "x");
}

// A dual-bitmap sprite's text layers are the records its bitmaps carry; its children are records of their
// own under keys of the shared counter, drawn with the sprite and removed with the sprite's record.
TEST_F(BitmapTextTest, SpriteTextChildrenAreRecordsOfTheSharedCounterGoneWithTheSprite) {
  // The service needs a graph attached before it is used, and this one writes into the fixture's
  // log so that node removals can be checked.
  auto shared_graph = std::make_shared<testing::RecordingGraph>(log);
  TextRecordMessages service(std::make_shared<testing::RecordingFonts>(log));
  service.attach_graph(shared_graph);
  BitmapText drawn = text_record("word", 1, 2);
  drawn.target = 3;  // drawn into bitmap 3 by a text call
  messages().text_lists[3] = {drawn, text_record("more", 0, 9)};
  messages().text_records[4] = text_record("own", 0, 0);
  // Bitmap 3 answers with its list, bitmap 4 with its single record, and bitmap 5 with nothing.
  EXPECT_EQ(service.bitmap_text_layers(runtime, 3).size(), 2u) << "the list when there is one";
  EXPECT_EQ(service.bitmap_text_layers(runtime, 4), (std::vector<BitmapText>{text_record("own", 0, 0)}));
  EXPECT_TRUE(service.bitmap_text_layers(runtime, 5).empty());

  constexpr ObjectHandle kSprite = static_cast<ObjectHandle>(0x80000001u);
  // Occupies the first fresh key to force a skip: the child gets the next one down and the counter
  // ends one below that.
  messages().text_records[kFirstFreshTextKey] = text_record("in use", 0, 0);
  const std::optional<std::int32_t> child = service.take_text_child_handle(runtime);
  ASSERT_EQ(child, kFirstFreshTextKey - 1) << "a key with a record is skipped";
  EXPECT_EQ(messages().next_text_key, kFirstFreshTextKey - 2) << "the text records' own counter moved on";
  service.add_text_child(runtime, kSprite, *child, drawn);
  const BitmapText& shown = messages().text_records.at(*child);
  // The copy trades its target for the sprite as parent, and being standalone it is drawn by
  // itself.
  EXPECT_EQ(std::tuple(shown.parent, shown.target, shown.standalone, shown.source_text),
            std::tuple(std::optional(kSprite), std::optional<std::int32_t>(), std::uint8_t{1}, std::string("word")));
  EXPECT_EQ(text_layer_of(shown).placement, kTextPlacedOnOwner);

  service.remove_text_layer_entry(runtime, kFirstFreshTextKey);
  EXPECT_FALSE(messages().text_records.contains(kFirstFreshTextKey));
  // No text record was made under the sprite's own handle here, yet removing it takes the child
  // and the child's node.
  service.remove_bitmap_text_record(runtime, kSprite);
  EXPECT_FALSE(messages().text_records.contains(*child));
  EXPECT_TRUE(logged("remove_object_node " + std::to_string(*child)));
}

// Checks the edges of the message key range: -99999 still belongs to it, while -100000, where the
// duplicated layers' keys begin, does not. The gap just below -20000 is outside as well.
TEST(BitmapTextLayers, MessageKeysAndTheLayerOfARecord) {
  for (const auto& [key, message] : std::vector<std::pair<std::int32_t, bool>>{
           {-20000, true}, {-21000, true}, {-99999, true}, {-100000, false}, {-20001, false}, {5, false}})
    EXPECT_EQ(is_message_text_key(key), message) << key;
  BitmapText record = text_record("t", 0, 0);
  record.parent = 4;
  record.target = kRecordWindow;
  record.standalone = 1;
  record.depth = 3001;
  // Parent, target and standalone are all set at once, so the layer has to carry each of them over
  // without one hiding another.
  const TextLayerRecord layer = text_layer_of(record);
  EXPECT_EQ(layer, (TextLayerRecord{1, 4, 1, true, true, kRecordWindow, 3001}));
}

}  // namespace
}  // namespace quillmere::app
