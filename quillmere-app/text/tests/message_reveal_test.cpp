// The message reveal as the frame step drives it: steps and inline events timed by the message speed,
// time and event tags, the events reaching the queued-event queue, the visible text with its rubies
// and style runs on the target record, finishing, resetting and the backlog. Messages are written in
// the game's markup and parsed by the markup parser.
#include "quillmere-app/text/src/message_reveal.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <limits>
#include <memory>
#include <tuple>
#include <string>
#include <vector>

#include "quillmere-app/state/src/runtime_state.hpp"
#include "quillmere-app/state/tests/recording_services.hpp"
#include "quillmere-app/text/src/text_markup.hpp"

namespace quillmere::app {
namespace {

using Words = std::vector<QueuedEventWords>;

class MessageRevealTest : public ::testing::Test {
protected:
  MessageReveal& reveal() { return runtime.messages.reveal; }
  void begin(std::string_view markup, std::uint32_t speed, std::uint64_t start = 0, std::string_view page = "") {
    reveal().speed = speed;
    const std::string text = std::string(page) + std::string(markup);
    begin_text_animation(reveal(), parse_text_markup(text, runtime.messages.ruby_registry, false, 0),
                         kDefaultMessageKey, start);
  }
  void frame(std::uint64_t ms) { step_message_reveal(runtime, fonts, ms); }
  Words take_events() {
    Words out(runtime.system.events.queue.begin(), runtime.system.events.queue.end());
    runtime.system.events.queue.clear();
    return out;
  }
  const BitmapText& shown() { return runtime.messages.text_records.at(kDefaultMessageKey); }

  RuntimeState runtime;
  testing::RecordingFonts fonts{std::make_shared<testing::CallLog>()};
};

TEST_F(MessageRevealTest, StepsAndEventsFollowTheSpeedAndTheTags) {
  struct Case {
    const char* what;
    const char* markup;
    std::uint32_t speed;
    std::vector<std::uint64_t> frames;
    std::vector<std::uint64_t> revealed;  // after each frame
    std::vector<std::size_t> events;      // events queued by each frame
  };
  const Case cases[] = {
      {"two characters at speed 30: at 30 and 60 ms", "ab", 30, {29, 1, 29, 1}, {0, 1, 1, 2}, {0, 0, 0, 0}},
      {"one 100 ms frame reveals both", "ab", 30, {100}, {2}, {0}},
      {"a time tag 10 between two characters: the second at 11 units", "a<t10>b", 10, {10, 99, 1}, {1, 1, 2},
       {0, 0, 0}},
      {"time tags 5 before the first and 1 after the second: steps 3 and 4 come with step 2", "<t5>ab<t1>cd", 10,
       {59, 1, 9, 1}, {0, 1, 1, 4}, {0, 0, 0, 0}},
      {"an event tag after two characters fires one unit after the last", "ab<ev7>", 10, {10, 10, 9, 1},
       {1, 2, 2, 2}, {0, 0, 0, 1}},
      {"an event before a character fires with it", "a<ev1>b", 10, {10, 9, 1}, {1, 1, 2}, {0, 0, 1}},
      {"speed 0 reveals all and fires every event on the next frame", "a<ev3>b<ev4>", 0, {0}, {2}, {2}},
      {"a frame past the clock-jump threshold is admitted as 0 ms: nothing at speed 10", "ab<ev1>", 10, {0, 0},
       {0, 0}, {0, 0}},
      {"line feeds after a character belong to its step", "a\n\nb", 10, {10, 10}, {3, 4}, {0, 0}},
  };
  for (const Case& c : cases) {
    reveal() = MessageReveal{};
    begin(c.markup, c.speed);
    for (std::size_t i = 0; i < c.frames.size(); ++i) {
      frame(c.frames[i]);
      EXPECT_EQ(reveal().revealed, c.revealed[i]) << c.what << ", frame " << i;
      EXPECT_EQ(take_events().size(), c.events[i]) << c.what << ", frame " << i;
    }
  }
}

TEST_F(MessageRevealTest, EventsReachTheQueueAsMessageEventsInTextOrder) {
  begin("a<ev7>b<ev>c<t1><ev9>", 10);
  frame(1000);
  // The tag without a number carries -1; the sequence counts the event tags of the message.
  EXPECT_EQ(take_events(), (Words{{0x30000001, 0, 7}, {0x30000001, 1, -1}, {0x30000001, 2, 9}}));
  EXPECT_TRUE(reveal().pending.empty());
  EXPECT_FALSE(message_reveal_pending(reveal()));

  // The queue's limit holds for message events as for every other post.
  runtime.system.events.queue.assign(kQueuedEventLimit, QueuedEventWords{});
  begin("a<ev1>", 0);
  frame(16);
  EXPECT_EQ(runtime.system.events.queue.size(), kQueuedEventLimit);
  EXPECT_TRUE(reveal().pending.empty());
}

TEST_F(MessageRevealTest, LeadingLineFeedsAndTheEarlierPageAreVisibleAtOnce) {
  begin("\n\nab", 10);
  EXPECT_EQ(reveal().revealed, 2u);
  EXPECT_EQ(reveal().step_ends, (std::vector<std::uint64_t>{3, 4}));

  // A second message on the page: only its part is revealed, and the backlog takes only that part.
  begin("cd", 10, 3, "ab\n");
  EXPECT_EQ(reveal().revealed, 3u);
  EXPECT_EQ(reveal().step_ends, (std::vector<std::uint64_t>{4, 5}));
  frame(10);
  EXPECT_EQ(shown().source_text, "ab\nc");
  EXPECT_EQ(reveal().backlog, (std::deque<std::string>{"\n\nab", "cd"}));

  // A start past the text is held at its end: nothing to reveal, nothing for the backlog.
  begin("", 10, 99, "xy");
  EXPECT_EQ(reveal().revealed, 2u);
  EXPECT_TRUE(reveal().step_ends.empty());
  EXPECT_EQ(reveal().backlog.size(), 2u);
}

TEST_F(MessageRevealTest, TheRecordShowsRubiesOfWhollyVisibleBasesAndClippedStyleRuns) {
  begin("<ruby漢字,かんじ>x漢字<b>yz</b>", 10);
  frame(20);  // "x漢"
  EXPECT_EQ(shown().source_text, "x漢");
  EXPECT_TRUE(shown().ruby_spans.empty()) << "a half-revealed base shows no reading";
  EXPECT_TRUE(shown().style_runs.empty());
  frame(10);
  EXPECT_EQ(shown().ruby_spans, (std::vector<RubySpan>{{"かんじ", 1, 3}}));
  frame(10);
  EXPECT_EQ(shown().style_runs, (std::vector<StyleRun>{{3, 4, std::nullopt, true, false}}));
  frame(10);
  EXPECT_EQ(shown().style_runs, (std::vector<StyleRun>{{3, 5, std::nullopt, true, false}}));
}

TEST_F(MessageRevealTest, FinishShowsEverythingFiresTheRestAndSaysSo) {
  runtime.graph_calls.debug_ring_enabled = true;
  begin("ab<ev7>", 10);
  EXPECT_TRUE(message_reveal_pending(reveal()));
  finish_message_reveal(runtime, fonts);
  EXPECT_EQ(std::tuple(reveal().revealed, reveal().step, reveal().step_time_left), std::tuple(2u, 2u, 0u));
  EXPECT_EQ(shown().source_text, "ab");
  EXPECT_EQ(take_events(), (Words{{0x30000001, 0, 7}}));
  EXPECT_FALSE(message_reveal_pending(reveal()));
  EXPECT_EQ(std::vector<std::string>(runtime.graph_calls.debug_ring.begin(), runtime.graph_calls.debug_ring.end()),
            (std::vector<std::string>{"message node #-20000 reveal all"}));
  // Nothing is left: a second finish changes nothing.
  finish_message_reveal(runtime, fonts);
  EXPECT_EQ(runtime.graph_calls.debug_ring.size(), 1u);
  EXPECT_TRUE(take_events().empty());
}

TEST_F(MessageRevealTest, CountersSaturate) {
  // A delay of 2147483647 units at the largest speed: the time left is held at the u32 maximum.
  begin("a<t2147483647>b<ev5>", 4294967295u);
  frame(4294967295u);
  EXPECT_EQ(reveal().revealed, 1u);
  EXPECT_EQ(reveal().step_time_left, 4294967295u);
  reveal().elapsed = std::numeric_limits<std::uint64_t>::max() - 1;
  frame(10);
  EXPECT_EQ(reveal().elapsed, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(take_events().size(), 1u) << "due at (2147483648 + 1) x 4294967295 ms, within the held elapsed";
}

TEST_F(MessageRevealTest, TheBacklogKeepsTheLast200Messages) {
  for (int i = 1; i <= 201; ++i) begin(std::to_string(i), 10);
  ASSERT_EQ(reveal().backlog.size(), 200u);
  EXPECT_EQ(reveal().backlog.front(), "2");
  EXPECT_EQ(reveal().backlog.back(), "201");
}

TEST_F(MessageRevealTest, ResetEmptiesTheRevealAndTheDefaultRecord) {
  begin("<ruby漢,かん>漢<b>b</b><ev1>", 10);
  finish_message_reveal(runtime, fonts);
  runtime.graph.native_message.glyph_delay = -5;
  runtime.graph.native_message.current_caret = CaretFrame{1, 3};
  runtime.messages.message_present = 1;
  reset_message_reveal(runtime);
  EXPECT_FALSE(reveal().running);
  EXPECT_EQ(runtime.messages.message_present, 0);
  EXPECT_EQ(reveal().target, kDefaultMessageKey);
  EXPECT_EQ(std::tuple(reveal().text, reveal().backlog.size(), reveal().events.size(), reveal().speed),
            std::tuple(std::string(), 0u, 0u, 0u));
  EXPECT_EQ(std::tuple(shown().source_text, shown().ruby_spans.size(), shown().style_runs.size()),
            std::tuple(std::string(), 0u, 0u));
  EXPECT_EQ(runtime.graph.native_message.current_caret.tag, 2);
  runtime.graph.native_message.glyph_delay = 40;
  reset_message_reveal(runtime);
  EXPECT_EQ(reveal().speed, 40u);
  // A reset reveal does nothing in a frame.
  frame(1000);
  EXPECT_EQ(reveal().revealed, 0u);
}

}  // namespace
}  // namespace quillmere::app
