// Releasing a window: which parked message comes back into the default message record (and when none
// does), the pictures named after the window, and every record kept under its handle.
#include "quillmere-app/text/src/window_release.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quillmere-app/state/src/runtime_state.hpp"
#include "quillmere-app/state/tests/recording_services.hpp"

namespace quillmere::app {
namespace {

// Releases a window through release_window and checks what is left in the runtime state. A
// window's message can be parked: an entry under the window holds a serial, a reveal and the key
// of a text record stored elsewhere, and the release may move one such message back to the default
// key. The tests set up those linked records with show_message and park, release one window, then
// read the state and the two call logs. Handles are built by putting a slot number into
// 0xB0000000, which makes them negative as signed integers: slot 0 is -1342177280, and a higher
// slot is a larger handle.
constexpr std::int32_t release_handle(std::uint32_t slot) { return static_cast<std::int32_t>(0xB0000000u | slot); }

// The helpers are static and take the state as an argument because the table test uses a new
// RuntimeState for each case instead of the fixture's.
class WindowReleaseTest : public ::testing::Test {
protected:
  RuntimeState runtime;
  std::shared_ptr<testing::CallLog> log = std::make_shared<testing::CallLog>();
  testing::RecordingGraph graph{log};
  testing::RecordingRaster raster;

  static void add_window(RuntimeState& runtime, std::int32_t handle) {
    runtime.graph.windows[handle] = WindowObject{};
  }
  // The current message shown in `window`, with a reveal that names it.
  static void show_message(RuntimeState& runtime, std::int32_t window, std::string text) {
    // The record, the reveal and current_message_window have to describe the same message. The
    // reveal's text "live" differs from the record's text and from what park writes, so a test can
    // tell whether the reveal was kept or replaced.
    BitmapText record;
    record.source_text = std::move(text);
    record.target = window;
    runtime.messages.text_records[kDefaultMessageKey] = record;
    runtime.messages.reveal.text = "live";
    runtime.messages.current_message_window = window;
  }
  // A message parked for `window` under `key`, with a reveal naming its text; no record when `text` is none.
  static void park(RuntimeState& runtime, std::int32_t window, std::uint64_t serial, std::int32_t key,
                   std::optional<std::string> text) {
    // The parked entry is found by window, its text by text_key; the two maps are linked by that
    // key alone. The window number in the reveal's text shows later whose message was restored.
    ParkedMessage parked;
    parked.serial = serial;
    parked.text_key = key;
    parked.reveal.text = "reveal of " + std::to_string(window);
    runtime.messages.parked_messages[window] = parked;
    // Without a text the entry's key leads to no record, the state that the dropped-message test
    // needs.
    if (text) {
      BitmapText record;
      record.source_text = *text;
      record.target = window;
      runtime.messages.text_records[key] = record;
    }
  }
  // Uses at(), so a release that removed the default record would make the test fail with an
  // exception instead of comparing an empty text.
  static const BitmapText& current(const RuntimeState& runtime) {
    return runtime.messages.text_records.at(kDefaultMessageKey);
  }
};

TEST_F(WindowReleaseTest, TheWindowParkedLastTakesTheMessageBack) {
  const std::int32_t released = release_handle(5);
  // In the second case both serials are 4, so slot 2 wins over slot 1 by its handle. In the third,
  // serial 9 is the highest, but slot 3 has no window record, so slot 1 with serial 2 is chosen.
  const struct Case {
    const char* name;
    std::vector<std::int32_t> windows;  // existing besides the released one
    std::vector<std::pair<std::int32_t, std::uint64_t>> parked;  // window, serial
    std::optional<std::int32_t> restored;
  } cases[] = {
      {"the larger serial", {release_handle(1), release_handle(2)}, {{release_handle(1), 3}, {release_handle(2), 7}},
       release_handle(2)},
      {"equal serials: the larger handle", {release_handle(1), release_handle(2)},
       {{release_handle(1), 4}, {release_handle(2), 4}}, release_handle(2)},
      {"a window that is gone never", {release_handle(1)}, {{release_handle(1), 2}, {release_handle(3), 9}},
       release_handle(1)},
      {"none when every window is gone", {}, {{release_handle(3), 9}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new state for each case keeps windows and parked messages of the previous one from taking
    // part in the choice.
    const auto fresh = std::make_unique<RuntimeState>();
    RuntimeState& runtime = *fresh;
    add_window(runtime, released);
    for (std::int32_t window : c.windows) add_window(runtime, window);
    // Keys count down from the first parked key, so each parked message of a case has a text
    // record of its own.
    std::int32_t key = kFirstParkedMessageKey;
    for (const auto& [window, serial] : c.parked)
      park(runtime, window, serial, key--, "text of " + std::to_string(window));
    show_message(runtime, released, "released text");

    EXPECT_TRUE(release_window(runtime, graph, raster, released));
    // With no window to return to, the message of the released window stays current, both its text
    // and its reveal.
    if (!c.restored) {
      EXPECT_EQ(current(runtime).source_text, "released text");
      EXPECT_EQ(runtime.messages.reveal.text, "live");
      continue;
    }
    EXPECT_EQ(current(runtime).source_text, "text of " + std::to_string(*c.restored));
    EXPECT_EQ(runtime.messages.reveal.text, "reveal of " + std::to_string(*c.restored));
    // park sets neither running nor target, so these two lines check the values the reveal must
    // have once it drives the default record again.
    EXPECT_TRUE(runtime.messages.reveal.running);
    EXPECT_EQ(runtime.messages.reveal.target, kDefaultMessageKey);
    EXPECT_EQ(runtime.messages.current_message_window, c.restored);
    EXPECT_FALSE(runtime.messages.parked_messages.contains(*c.restored));
    // The others stay parked with their records.
    EXPECT_EQ(runtime.messages.parked_messages.size() + 1, c.parked.size());
    for (const auto& [window, parked] : runtime.messages.parked_messages)
      EXPECT_EQ(runtime.messages.text_records.at(parked.text_key).source_text, "text of " + std::to_string(window));
  }
}

TEST_F(WindowReleaseTest, AParkedMessageWithoutItsRecordIsDroppedAndTheMessageStays) {
  const std::int32_t released = release_handle(5);
  add_window(runtime, released);
  add_window(runtime, release_handle(1));
  // The window exists and is the only candidate, so it is chosen; the failure comes afterwards,
  // when its text record can't be found.
  park(runtime, release_handle(1), 3, kFirstParkedMessageKey, std::nullopt);
  show_message(runtime, released, "released text");

  EXPECT_TRUE(release_window(runtime, graph, raster, released));
  EXPECT_TRUE(runtime.messages.parked_messages.empty());
  EXPECT_EQ(current(runtime).source_text, "released text");
  EXPECT_EQ(runtime.messages.reveal.text, "live");
  // The current window still names the released handle, as there is no other message to switch to.
  EXPECT_EQ(runtime.messages.current_message_window, released);
}

TEST_F(WindowReleaseTest, PicturesNamedAfterTheWindowGoButANameContinuingWithADigitStays) {
  const std::int32_t released = release_handle(0);  // -1342177280
  add_window(runtime, released);
  // The first two names and the surface name carry the handle either at the end or before a colon.
  // The third begins with the same characters, but its last digit makes it another number, so a
  // plain prefix comparison would remove too much.
  for (const char* name : {"runtime:bitmap:-1342177280", "runtime:bitmap:-1342177280:object-capture",
                           "runtime:bitmap:-13421772801", "runtime:surface:-1342177280:backing", "other"})
    put_named_image(runtime.graph.images, name, image::RgbaImage{1, 1, {0, 0, 0, 0}});

  EXPECT_TRUE(release_window(runtime, graph, raster, released));
  // Pictures and revisions are separate maps under the same names; both must lose the same
  // entries, or a revision would outlive its picture.
  std::vector<std::string> left, revised;
  for (const auto& [name, picture] : runtime.graph.images.images) left.push_back(name);
  for (const auto& [name, revision] : runtime.graph.images.revisions) revised.push_back(name);
  EXPECT_EQ(left, (std::vector<std::string>{"other", "runtime:bitmap:-13421772801"}));
  EXPECT_EQ(revised, left);
}

TEST_F(WindowReleaseTest, EveryRecordUnderTheHandleGoesAndASecondReleaseFindsNone) {
  const std::int32_t released = release_handle(4);
  const std::int32_t kept = release_handle(6);
  add_window(runtime, released);
  add_window(runtime, kept);
  MessageState& messages = runtime.messages;
  GraphState& model = runtime.graph;
  // Both windows get the same set of records, so a clean-up that empties a whole map instead of
  // erasing one handle shows up in the checks on the kept window.
  for (std::int32_t handle : {released, kept}) {
    messages.windows[handle] = MessageWindow{};
    messages.source_texts[handle] = "source";
    messages.styled_texts[handle] = WindowStyledText{};
    messages.text_state.entries[handle] = MessageTextEntry{};
    messages.text_records[handle] = BitmapText{};
    model.bitmap_slots[handle] = BitmapSlot{"slot", 1};
    model.bitmap_aliases[handle] = 9;
    model.enabled_flags[handle] = 1;
    model.draw_enabled_flags[handle] = 1;
    model.display_objects[handle] = DisplayObject{};
    model.layer_sets[handle] = {handle};
    // Tracks form a list and carry their handle inside, so the release has to search them; two go
    // in and the one for the kept window must remain.
    model.motion_tables.property_tracks.push_back(PropertyTrack{handle});
  }
  messages.text_state.shown = 1;
  // The shown state refers to the released window through last_key, which is why shown is expected
  // to fall back to 0.
  messages.text_state.last_key = released;
  // Here the handle is the value and not the key, so erasing by key would miss this entry.
  model.attachment_parents[7] = released;
  model.native_message.current_caret.tag = 1;
  // The caret belongs to the released window; its tag is expected to go from 1 to 2.
  model.native_message.caret_window = released;

  EXPECT_TRUE(release_window(runtime, graph, raster, released));
  EXPECT_FALSE(model.windows.contains(released));
  EXPECT_FALSE(model.bitmap_slots.contains(released));
  EXPECT_FALSE(model.bitmap_aliases.contains(released));
  EXPECT_TRUE(model.bitmap_aliases.contains(kept));
  EXPECT_FALSE(messages.windows.contains(released));
  EXPECT_FALSE(messages.source_texts.contains(released));
  EXPECT_FALSE(messages.styled_texts.contains(released));
  EXPECT_FALSE(messages.text_state.entries.contains(released));
  EXPECT_FALSE(messages.text_records.contains(released));
  EXPECT_FALSE(model.enabled_flags.contains(released));
  EXPECT_FALSE(model.draw_enabled_flags.contains(released));
  EXPECT_FALSE(model.display_objects.contains(released));
  EXPECT_FALSE(model.layer_sets.contains(released));
  EXPECT_TRUE(model.attachment_parents.empty());
  EXPECT_EQ(messages.text_state.shown, 0u);
  EXPECT_EQ(model.native_message.current_caret.tag, 2);
  ASSERT_EQ(model.motion_tables.property_tracks.size(), 1u);
  EXPECT_EQ(model.motion_tables.property_tracks[0].object, kept);
  // The other window keeps all of its own.
  EXPECT_TRUE(model.windows.contains(kept) && messages.windows.contains(kept) && messages.text_records.contains(kept) &&
              model.bitmap_slots.contains(kept) && model.display_objects.contains(kept));
  // The graph's own clean-up runs in its order, the animations last.
  const std::string h = std::to_string(released);
  // The whole list is compared, so an added, missing or reordered graph call fails. The raster has
  // its own log, so its order relative to these calls is not checked.
  EXPECT_EQ(log->calls, (std::vector<std::string>{"remove_object_node " + h, "release_items_using_bitmap " + h,
                                                  "unbind_bitmap_from_objects " + h, "refresh_bitmap_node " + h}));
  EXPECT_EQ(raster.log->calls, (std::vector<std::string>{"raster.forget_object " + h}));

  // The window record is gone by now, and the call reports that by returning false. It comes after
  // the log comparisons, so whatever it logs can't disturb them.
  EXPECT_FALSE(release_window(runtime, graph, raster, released));
}

}  // namespace
}  // namespace quillmere::app
