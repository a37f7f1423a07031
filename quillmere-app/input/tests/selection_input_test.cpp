// Selection input: scripted polls with the event bits of a recording input: cancelling, number keys,
// arrow moves with their wrap-around, forced ends, the confirm blink, pointer hover events, icon choices
// by message, input code and click.

#include <gtest/gtest.h>

#include "quillmere-app/input/tests/selection_fixture.hpp"

namespace quillmere::app {
namespace {

using testing::kSelectionWindow;
using testing::SelectionFixture;
using testing::selection_picture;

// A cancel bit in these tests, not to be confused with kPollRightKeyBit, which moves along a row.
constexpr std::uint32_t kPollRightBit = 0x2;
constexpr std::uint32_t kPollDownBit = 0x2000;
constexpr std::uint32_t kPollRightKeyBit = 0x8000;

// Item selections finish with two counted words and a third of 0; the icon tests pass the third
// word and a count of 3.
std::optional<SelectionResult> finished_selection(std::int32_t a, std::int32_t b, std::int32_t c = 0, std::uint8_t count = 2) {
  return SelectionResult{count, {a, b, c}};
}

// The same bit ends an item selection with -1, -1 when the request allows cancelling and changes
// nothing otherwise. The second half cancels an icon selection, whose result also carries a hit
// point.
TEST(SelectionPoll, TheCancelBitsCountOnlyWithTheCancelFlag) {
  for (const bool cancel : {false, true}) {
    SelectionFixture f;
    const std::uint64_t id = f.start(f.items(2, 1, 1, cancel));
    const std::optional<SelectionResult> result = f.poll(id, kPollRightBit);
    if (cancel) {
      EXPECT_EQ(result, finished_selection(-1, -1));
      // A finished selection must take its window and both input scopes with it, or later input
      // would still be routed to it.
      EXPECT_TRUE(f.runtime.input.selections.windows.empty());
      EXPECT_TRUE(f.runtime.input.pointer_scopes.empty());
      EXPECT_TRUE(f.runtime.input.keyboard_scopes.empty());
    } else {
      EXPECT_EQ(result, std::nullopt);
      EXPECT_EQ(f.selection(id).current, 1);
    }
  }
  SelectionFixture f;
  f.graph.bitmaps[4] = selection_picture(8, 8, {1, 1, 1, 255});
  std::array<std::int32_t, 16> icon{};
  icon[2] = 4;
  const std::uint64_t id = f.start(f.icons({icon}, 3, false, false, true));
  // The window's region starts at (100, 200) and the icon sits at its origin, so this point is (3,
  // 5) within the icon.
  f.point_at(103, 205);
  EXPECT_EQ(f.poll(id, 0), std::nullopt);
  EXPECT_EQ(f.selection(id).current, 0) << "the pointer made the icon current";
  // 0x200 cancels as well. The index becomes -1, but the hit point of the earlier poll is still
  // reported.
  EXPECT_EQ(f.poll(id, 0x200), finished_selection(3, 5, -1, 3)) << "the last hit point stays";
}

// Item n answers to bit 0x10000 << n: 0x20000 picks item 1 and 0x2000000 item 9, which exists only
// with ten items. When two bits are set, the lower item wins.
TEST(SelectionPoll, NumberKeysPickExistingItemsOnly) {
  struct Case {
    std::int32_t items;
    std::uint32_t bits;
    std::optional<std::int32_t> picked;
  };
  for (const Case c : {Case{2, 0x40000, std::nullopt}, Case{2, 0x20000, 1}, Case{3, 0x40000 | 0x20000, 1},
                       Case{9, 0x2000000, std::nullopt}, Case{10, 0x2000000, 9}}) {
    SelectionFixture f;
    const std::uint64_t id = f.start(f.items(c.items, 1));
    const std::optional<SelectionResult> result = f.poll(id, c.bits);
    const std::optional<SelectionResult> expected =
        c.picked ? finished_selection(*c.picked, *c.picked) : std::optional<SelectionResult>{};
    EXPECT_EQ(result, expected) << c.items << " " << c.bits;
  }
}

// Down from 3 would reach the empty cell beside 4, so it wraps to 1. Right from 4 finds no other
// item in its row and comes back to 4. Up from 0 wraps to 4 and left from 0 to 1.
TEST(SelectionPoll, ArrowsWrapAroundSkippingEmptyCells) {
  struct Case {
    std::int32_t from;
    std::uint32_t key;
    std::int32_t to;
  };
  // Five items in two columns: rows (0 1) (2 3) (4 -).
  for (const Case c : {Case{3, kPollDownBit, 1}, Case{4, kPollDownBit, 0}, Case{1, kPollRightKeyBit, 0}, Case{4, kPollRightKeyBit, 4},
                       Case{0, 0x1000, 4}, Case{0, 0x4000, 1}}) {
    SelectionFixture f;
    const std::uint64_t id = f.start(f.items(5, 2, c.from));
    EXPECT_EQ(f.poll(id, c.key), std::nullopt);
    EXPECT_EQ(f.selection(id).current, c.to) << c.from << " " << c.key;
    // The last event is compared because starting the selection may already have queued others.
    EXPECT_EQ(f.events().back(), (QueuedEventWords{0x10000001, 7, c.to}));
  }
}

TEST(SelectionPoll, TheWheelMovesThePointerInAlternateKeyMode) {
  SelectionFixture f;
  f.runtime.graph_calls.selection_navigation = {1, {1, 200, 60}};
  const std::uint64_t id = f.start(f.items(3, 1));
  EXPECT_EQ(f.poll(id, 0x80), std::nullopt);
  EXPECT_EQ(f.selection(id).current, 0) << "the wheel moves the pointer, not the item";
  // The target is item 1: 240 is 200 plus one row of 30 (a 20-pixel font with 50 % spacing) plus
  // half the font. The 1, 200 and 60 come from the navigation setting above.
  EXPECT_EQ(f.input.motions, (std::vector<CursorMotion>{{110, 240, 1, 200, 60, 0}}));
}

TEST(SelectionPoll, ForceEndsAtOnceWithTheCurrentIndexFirst) {
  SelectionFixture f;
  const std::uint64_t id = f.start(f.items(3, 1, 2));
  EXPECT_EQ(f.poll(id, 0, true), finished_selection(2, -1));
  // The forced end has already removed the window, so the id is unknown here and the poll must
  // cope with that.
  EXPECT_EQ(f.poll(id, 0, true), std::nullopt) << "an unknown id stays unfinished";
}

// Redraws fall 50 clock units apart, and a poll 49 units after one must not count. No input bit is
// ever set, so the redraw count alone ends the selection.
TEST(SelectionPoll, ABlinkSelectionFinishesAfterItsTwentiethRedraw) {
  SelectionFixture f;
  const std::uint64_t id = f.start(f.items(3, 1, 2, false, 0xA3));
  std::uint64_t redraws = 0;
  for (; redraws < 20; ++redraws) {
    f.runtime.frame.engine_clock = redraws * 50;
    ASSERT_EQ(f.poll(id, 0), std::nullopt) << redraws;
    EXPECT_EQ(f.selection(id).blink_count, redraws + 1);
    // Stops with the count at 20, because one more poll would already finish the selection and
    // fail the assertion below.
    if (redraws == 19) break;
    f.runtime.frame.engine_clock += 49;
    ASSERT_EQ(f.poll(id, 0), std::nullopt) << "between redraws";
    EXPECT_EQ(f.selection(id).blink_count, redraws + 1);
  }
  f.runtime.frame.engine_clock = 951;
  EXPECT_EQ(f.poll(id, 0), finished_selection(2, 2));
}

TEST(SelectionPoll, ThePointerHoversMovesAndClicksItems) {
  SelectionFixture f;
  const std::uint64_t id = f.start(f.items(2, 2));
  // Two columns share a region 400 pixels wide, so item 1 starts at x = 300.
  f.point_at(305, 205);  // over item 1
  EXPECT_EQ(f.poll(id, 0), std::nullopt);
  f.point_at(50, 50);  // over nothing
  EXPECT_EQ(f.poll(id, 0), std::nullopt);
  // Entering item 1 queues a hover event and a move event; leaving it queues only a hover event
  // with -1.
  EXPECT_EQ(f.events(), (std::vector<QueuedEventWords>{{0x10000002, 7, 1}, {0x10000001, 7, 1}, {0x10000002, 7, -1}}));
  EXPECT_EQ(f.poll(id, 0x1), std::nullopt) << "a click outside every item";
  f.point_at(102, 219);
  EXPECT_EQ(f.poll(id, 0x1), finished_selection(0, 0));
}

TEST(SelectionPoll, ASelectionUnderAnOpenWindowIgnoresClicks) {
  SelectionFixture f;
  const std::uint64_t id = f.start(f.items(2, 2));
  // Both selections start with the same order key, so lowering this one by 1 puts it below the
  // second.
  f.selection(id).order_key -= 1;  // another open selection lies above it
  (void)f.start(f.items(1, 1));
  f.point_at(305, 205);
  EXPECT_EQ(f.poll(id, 0x1), std::nullopt);
  EXPECT_EQ(f.selection(id).focused, 0);
}

TEST(SelectionPoll, IconsAreChosenByMessageByInputCodeAndByClick) {
  SelectionFixture f;
  f.graph.bitmaps[4] = selection_picture(8, 8, {1, 1, 1, 255});
  std::array<std::int32_t, 16> icon{};
  icon[2] = 4;
  icon[3] = -1;
  std::array<std::int32_t, 16> second = icon;
  second[0] = 40;
  second[3] = 4;
  // Builds a new request for each start, since every choice below ends its selection. Icons 0 and
  // 2 share a position and icon 1 stands 40 pixels to the right.
  const auto three = [&] { return f.icons({icon, second, icon}, 3, false, false); };

  std::uint64_t id = f.start(three());
  // Message index 5 has no icon among the three, yet it ends the selection, with -1 as the chosen
  // index.
  EXPECT_EQ(f.poll(id, 0, false, {{0x200, 5}}), finished_selection(0, 0, -1, 3)) << "an index past the icons";
  id = f.start(three());
  EXPECT_EQ(f.poll(id, 0, false, {{0x200, 1}}), finished_selection(0, 0, 1, 3));

  vm::SelectionRequest coded = three();
  // One input code per icon, by position: 50 belongs to icon 1 and 40 to icon 2.
  std::get<vm::IconSelection>(coded.form).input_table = std::vector<std::int32_t>{49, 50, 40};
  id = f.start(coded);
  EXPECT_EQ(f.poll(id, 0x20000), finished_selection(0, 0, 1, 3)) << "key 2 stands behind bit 0x20000";
  id = f.start(coded);
  // Code 40 has no event bit in this test; it is reported as active instead, and that alone
  // chooses icon 2.
  f.input.active_codes[40] = 1;
  EXPECT_EQ(f.poll(id, 0), finished_selection(0, 0, 2, 3));
  f.input.active_codes.clear();

  // Drops the events of the earlier selections, because the queue is compared as a whole below.
  f.runtime.system.events.queue.clear();
  id = f.start(three());
  f.point_at(142, 203);
  EXPECT_EQ(f.poll(id, 0), std::nullopt);
  EXPECT_EQ(f.events(), (std::vector<QueuedEventWords>{{0x20000001, 7, 0x10001}}));
  // The point is (42, 3) in the region and icon 1 starts at x = 40, so the hit point is (2, 3).
  EXPECT_EQ(f.poll(id, 0x1), finished_selection(2, 3, 1, 3));
}

}  // namespace
}  // namespace quillmere::app
