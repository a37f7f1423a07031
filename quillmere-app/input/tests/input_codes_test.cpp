// The input-code state: holds, latches and counts, the deferred release of a one-tick press, the
// double-click memory, the message ring and its serials, and the drains of plain and composite codes.

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "quillmere-app/input/src/input_codes.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"

namespace quillmere::app {
namespace {

// Copies the queue so that it can be compared with a literal list; the queue itself is not
// drained.
std::vector<QueuedEventWords> queued(const RuntimeState& runtime) {
  return {runtime.system.events.queue.begin(), runtime.system.events.queue.end()};
}

// The return value says whether the press made a new latch, not whether it was counted. The second
// press of 65 leaves its count at 1, while the second left-button press raises both its count and
// its total to 2 and still returns false.
TEST(InputCodes, KeysLatchOnceWhileButtonsCountEveryPress) {
  RuntimeState runtime;
  InputState& input = runtime.input;
  EXPECT_TRUE(press_input_code(runtime, 65));
  EXPECT_FALSE(press_input_code(runtime, 65)) << "a second key-down without a release is no new press";
  EXPECT_EQ(input.press_counts.at(65), 1u);
  EXPECT_EQ(input.toggle_bits[65], 1) << "a held key's repeated key-downs do not flip its toggle bit";

  EXPECT_TRUE(press_input_code(runtime, kLeftButtonCode));
  EXPECT_FALSE(press_input_code(runtime, kLeftButtonCode)) << "counted, but not a new latch";
  EXPECT_EQ(input.press_counts.at(1), 2u);
  EXPECT_EQ(input.press_totals.at(1), 2);

  // This path raises the total alone. Leaving press_counts without an entry keeps the press from
  // being drained later as input for something else.
  count_input_code_press(input, 2);  // a knob took it
  EXPECT_EQ(input.press_totals.at(2), 1);
  EXPECT_FALSE(input.press_counts.contains(2));

  // Ten below the maximum, adding the repeat delay would wrap to a small number, a deadline
  // already long past. The sum is held at the maximum instead.
  runtime.frame.engine_clock = std::numeric_limits<std::uint64_t>::max() - 10;
  (void)press_input_code(runtime, 66);
  EXPECT_EQ(input.repeat_deadlines.at(66), std::numeric_limits<std::uint64_t>::max()) << "the deadline saturates";
}

TEST(InputCodes, APressReleasedInItsTickStaysHeldUntilTheNextTickStarts) {
  RuntimeState runtime;
  InputState& input = runtime.input;
  begin_input_tick(input);
  (void)press_input_code(runtime, 65);
  // The release drops the latch at once but leaves the code in held_codes, so a reader later in
  // the same tick still sees it down. The next begin_input_tick carries the release out.
  release_input_code(input, 65);
  EXPECT_TRUE(input.held_codes.contains(65));
  EXPECT_FALSE(input.latched_codes.contains(65));
  EXPECT_EQ(input.press_counts.at(65), 1u) << "the count stays until drained";
  begin_input_tick(input);
  EXPECT_FALSE(input.held_codes.contains(65));

  // Pressed in an earlier tick, released in a later one: gone at once.
  (void)press_input_code(runtime, 66);
  // Starting a tick makes the press an old one, so the release that follows has nothing to defer.
  begin_input_tick(input);
  release_input_code(input, 66);
  EXPECT_FALSE(input.held_codes.contains(66));

  // A press after a deferred release in the same tick keeps the code held over the tick start.
  (void)press_input_code(runtime, 67);
  release_input_code(input, 67);
  (void)press_input_code(runtime, 67);
  // The second press cancels the pending release, so the tick start must not let go of the code.
  // It was a new latch, but the code never left held_codes, which is why the toggle bit flipped
  // once and not twice.
  begin_input_tick(input);
  EXPECT_TRUE(input.held_codes.contains(67));
  EXPECT_EQ(input.toggle_bits[67], 1) << "a code held all along flips once";
}

TEST(InputCodes, DoubleClicksNeedOneButtonWithin500MsAnd2Pixels) {
  struct Case {
    const char* name;
    std::int32_t second_button;
    std::uint64_t second_ms;
    float second_x;
    std::size_t events;
  };
  // The first press is button 1 at time 0 and point (100, 50). Both limits are inclusive: 500 ms
  // passes and 501 fails, 102.0 is 2.0 pixels away and passes. A NaN distance compares false with
  // the limit and so makes no double click.
  const Case cases[] = {
      {"500 ms and 2.0 px", 1, 500, 102.0f, 1},
      {"501 ms", 1, 501, 100.0f, 0},
      {"2.1 px", 1, 0, 102.1f, 0},
      {"another button", 2, 10, 100.0f, 0},
      {"NaN point", 1, 10, std::nanf(""), 0},
  };
  for (const Case& c : cases) {
    RuntimeState runtime;
    detect_double_click(runtime, 1, 100.0f, 50.0f);
    runtime.frame.engine_clock = c.second_ms;
    detect_double_click(runtime, c.second_button, c.second_x, 50.0f);
    EXPECT_EQ(runtime.system.events.queue.size(), c.events) << c.name;
  }
  RuntimeState runtime;
  // The first press is remembered, and the second matches it, queues 0x81 and uses the memory up.
  // The third has nothing to match, so one event remains and last_click describes the third press.
  detect_double_click(runtime, 2, 0, 0);
  detect_double_click(runtime, 2, 0, 0);
  detect_double_click(runtime, 2, 0, 0);
  EXPECT_EQ(queued(runtime), (std::vector<QueuedEventWords>{{0x81, 0, 0}})) << "the third press starts a new memory";
  EXPECT_EQ(runtime.input.last_click, (LastClick{0, 2, 0, 0}));
}

TEST(InputCodes, TheRingKeepsTheLast256AndSerialsWrap) {
  InputState input;
  // The serial starts at 0xFFFFFF00 and is raised before it is stamped. Message 255 gets
  // 0xFFFFFFFF, message 256 gets 0 and message 257 gets 1.
  input.input_message_serial = 0xFFFFFFFFu - 255;
  for (std::uint32_t i = 0; i < 257; ++i) push_input_message(input, 0x100, 0, i);
  ASSERT_EQ(input.input_messages.size(), kInputMessageRingLimit);
  EXPECT_EQ(input.input_messages.front().wparam, 1u) << "the 257th message dropped the first";
  EXPECT_EQ(input.input_messages.back().serial, 1u) << "the serial wrapped from 0xFFFFFFFF to 0";
  EXPECT_EQ(input.input_messages[input.input_messages.size() - 2].serial, 0u);
}

TEST(InputCodes, PositionWordsRoundHalfAwayAndClamp) {
  struct Case {
    float x, y;
    std::uint32_t word;
  };
  // The low 16 bits hold x and the high 16 hold y. (-0.5, 2.5) rounds to -1 and 3, giving
  // 0x0003FFFF; 40000 is held at 32767 (7FFF) and -40000 at -32768 (8000). NaN reads as 0.
  const Case cases[] = {
      {0.5f, 0.49f, 0x00000001},    {-0.5f, 2.5f, 0x0003FFFF},  {std::nanf(""), 7.0f, 0x00070000},
      {40000.0f, -40000.0f, 0x80007FFF}, {-1.0f, -1.0f, 0xFFFFFFFF},
  };
  for (const Case& c : cases) EXPECT_EQ(input_position_word(c.x, c.y), c.word) << c.x << "," << c.y;
  // Unlike the position word, a press axis cuts toward zero: -2.9 gives -2, not -3. NaN and too
  // large values need their own answers, since converting them to an int is undefined in C++.
  EXPECT_EQ(input_press_axis(-2.9f), -2);
  EXPECT_EQ(input_press_axis(std::nanf("")), 0);
  EXPECT_EQ(input_press_axis(3e10f), std::numeric_limits<std::int32_t>::max());
}

TEST(InputCodeActive, DrainsCountsAndReportsTheFirstDownOncePerLatch) {
  RuntimeState runtime;
  InputState& input = runtime.input;
  (void)press_input_code(runtime, 65);
  release_input_code(input, 65);
  (void)press_input_code(runtime, 65);
  // The low bits are the presses since the last read, here 2, and reading clears them. The code is
  // still down and latched, so the next read gives 0 only because the flag has been spent.
  EXPECT_EQ(input_code_active(runtime, 65), kFirstDownFlag | 2u);
  EXPECT_EQ(input_code_active(runtime, 65), 0u) << "bit 31 only once per latch";

  // A latched key whose release record was lost unlatches without a flag.
  (void)press_input_code(runtime, 66);
  // Erasing the held record by hand leaves a latch with nothing behind it. The read still returns
  // the count, then drops the latch so that a later press can latch again.
  input.held_codes.erase(66);
  EXPECT_EQ(input_code_active(runtime, 66), 1u);
  EXPECT_FALSE(input.latched_codes.contains(66));

  EXPECT_EQ(input_code_active(runtime, 200), 0u);
  EXPECT_EQ(input_code_active(runtime, 12345), 0u);
}

TEST(InputCodeActive, CompositesDrainTheirWholeList) {
  RuntimeState runtime;
  InputState& input = runtime.input;
  // One wheel-forward step (pressed and released) and an up arrow.
  (void)press_input_code(runtime, 14);
  release_input_code(input, 14);
  (void)press_input_code(runtime, 38);
  // Code 195 adds up its members: one press of 14 and one of 38 make 2. The latch of 14 went with
  // its release, so the flag comes from 38. Both counts are drained, so neither code can report
  // the same press again.
  EXPECT_EQ(input_code_active(runtime, 195), kFirstDownFlag | 2u);
  EXPECT_FALSE(input.press_counts.contains(14));
  EXPECT_FALSE(input.press_counts.contains(38));
  EXPECT_EQ(input_code_active(runtime, 195), 0u);

  // The list for code 193 contains 193 itself. That member adds 0 rather than being expanded
  // again, so the result is the two presses of 13 and 32.
  input.input_class_descriptors[0x100] = {13, 193, 32};  // a composite inside a class reads 0
  (void)press_input_code(runtime, 32);
  (void)press_input_code(runtime, 13);
  EXPECT_EQ(input_code_active(runtime, 193), kFirstDownFlag | 2u);
  // A composite whose descriptor is missing reads 0 instead of failing.
  input.input_class_descriptors.erase(0x200);
  EXPECT_EQ(input_code_active(runtime, 194), 0u);
  for (std::int32_t code = 197; code <= 215; ++code) EXPECT_EQ(input_code_active(runtime, code), 0u) << code;
}

TEST(InputCodes, ResetsClearTheirOwnSides) {
  RuntimeState runtime;
  InputState& input = runtime.input;
  (void)press_input_code(runtime, 65);
  // Queueing the event raises input_serial to 1 and the message raises input_message_serial to 1.
  // The final checks need both to have moved from 0.
  queue_input_code_event(runtime, 65);
  push_input_message(input, 0x100, 0, 65);
  // This clears what the drains read, namely counts, latches and repeat deadlines. Held codes and
  // totals stay until clear_held_input_codes, so a key still down is not taken for released.
  clear_input_code_latches(input);
  EXPECT_TRUE(input.held_codes.contains(65));
  EXPECT_EQ(input.press_totals.at(65), 1);
  EXPECT_TRUE(input.press_counts.empty());
  EXPECT_TRUE(input.latched_codes.empty());
  EXPECT_TRUE(input.repeat_deadlines.empty());

  clear_held_input_codes(input);
  EXPECT_TRUE(input.held_codes.empty());
  EXPECT_TRUE(input.press_totals.empty());
  EXPECT_TRUE(input.input_messages.empty());
  EXPECT_EQ(input.input_serial, 1u) << "the serials keep their values";
  EXPECT_EQ(input.input_message_serial, 1u);
}

}  // namespace
}  // namespace quillmere::app
