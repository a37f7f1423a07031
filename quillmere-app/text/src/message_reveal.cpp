/*
 * Turns a composed message into steps, each with a delay and the character index it reveals up to,
 * and spends the milliseconds of every frame on them. begin_text_animation builds the steps and
 * resets the counters; step_message_reveal and finish_message_reveal then advance them, mark
 * events as fired, rewrite the target record and flush the fired events to the script queue. All
 * of it works on the one MessageReveal of the message state, and its speed has to be set before a
 * message begins.
 */
#include "quillmere-app/text/src/message_reveal.hpp"

#include <algorithm>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "platform/text/utf8.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"
#include "quillmere-app/system/src/queued_events.hpp"
#include "quillmere-app/text/src/bitmap_text.hpp"

namespace quillmere::app {
namespace {

constexpr std::uint32_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();

std::uint32_t saturating_mul_u32(std::uint32_t a, std::uint32_t b) {
  // The product is formed in 64 bits, where two 32-bit factors cannot wrap, and only then capped.
  const std::uint64_t product = std::uint64_t{a} * b;
  return product > kMaxU32 ? kMaxU32 : static_cast<std::uint32_t>(product);
}

// The walk over the new part of a message that turns characters and inline events into steps.
class RevealTimeline {
public:
  RevealTimeline(MessageReveal& reveal, std::span<const TextEvent> events) : reveal_(reveal), events_(events) {}

  // Processes the events placed at or before relative character `index`, in list order.
  void events_through(std::uint64_t index) {
    // next_ carries over between calls, so an event is handled once. The walk stops at the first
    // event placed past index, even if a later entry of the list has a smaller position.
    for (; next_ < events_.size() && events_[next_].position <= index; ++next_) {
      const TextEvent& event = events_[next_];
      if (event.kind == TextEvent::Kind::Timed) {
        // The new time holds for the characters and events that follow; a negative value counts as
        // 0.
        clock_ = static_cast<std::uint32_t>(std::clamp<std::int64_t>(event.value, 0, kMaxU32));
      } else {
        reveal_.events.push_back({clock_, event.index, static_cast<std::int32_t>(event.value), false});
      }
    }
  }

  // A visible character: its step takes the later of the clock and the previous step's time.
  void step(std::uint64_t end) {
    // previous_ starts at -1, so a first character at clock 0 gets delay 1, and a second at clock
    // 1 gets 1 as well. If a time tag then sets the clock to 10, the third gets 9. A tag that sets
    // the clock back gives delay 0, so that character appears together with the one before it.
    const std::int64_t time = std::max<std::int64_t>(clock_, previous_);
    reveal_.step_delays.push_back(static_cast<std::uint32_t>(time - previous_));
    reveal_.step_ends.push_back(end);
    if (clock_ < kMaxU32) ++clock_;
    previous_ = time;
  }

private:
  MessageReveal& reveal_;
  std::span<const TextEvent> events_;
  std::size_t next_ = 0;
  std::uint32_t clock_ = 0;
  std::int64_t previous_ = -1;
};

void fire(MessageReveal& reveal, TimedEvent& event) {
  // The mark keeps a later frame from queuing the event again; the event waits in pending until
  // flush_message_events.
  event.fired = true;
  reveal.pending.push_back({event.sequence, event.value});
}

// The target record shows the first `revealed` characters with their rubies and style runs.
void show_revealed(RuntimeState& runtime, FontService& fonts) {
  MessageReveal& reveal = runtime.messages.reveal;
  const std::string_view text = reveal.text;
  // revealed counts characters, so it is turned into a byte offset before the cut; used directly
  // it could split a multi-byte character.
  wrap_message_text(runtime, fonts, reveal.target, std::string(text.substr(0, message_char_offset(text, reveal.revealed))));
  apply_visible_ruby(runtime, reveal.target);
  apply_visible_style_runs(runtime, reveal.target);
}

}  // namespace

// Walks from the start on each call, because characters differ in length. For a 3-byte character
// followed by one ASCII letter, index 1 gives 3 and index 5 gives 4.
std::size_t message_char_offset(std::string_view text, std::uint64_t index) {
  std::size_t pos = 0;
  for (std::uint64_t i = 0; i < index && pos < text.size(); ++i) pos += platform::text::next_utf8(text, pos).length;
  return pos;
}

std::uint64_t message_char_count(std::string_view text) {
  std::uint64_t count = 0;
  for (std::size_t pos = 0; pos < text.size(); ++count) pos += platform::text::next_utf8(text, pos).length;
  return count;
}

void begin_text_animation(MessageReveal& reveal, StyledText composed, std::int32_t target, std::uint64_t start) {
  reveal.text = std::move(composed.text);
  const std::string_view text = reveal.text;
  const std::size_t start_byte = message_char_offset(text, start);
  // A start past the end is pulled back to the character count: with 5 characters and start 9,
  // start becomes 5 and the new part is empty.
  start = std::min(start, message_char_count(text.substr(0, start_byte)));

  std::vector<TextEvent> kept;
  for (const TextEvent& event : composed.events) {
    // Events in the part already visible are dropped. The rest are counted from the new part, as
    // the timeline expects: with start 4, an event at 6 moves to 2.
    if (event.position < start) continue;
    kept.push_back(event);
    kept.back().position -= start;
  }
  reveal.step_ends.clear();
  reveal.step_delays.clear();
  reveal.events.clear();
  RevealTimeline timeline(reveal, kept);

  const std::string_view added = text.substr(start_byte);
  std::size_t pos = 0;
  std::uint64_t index = 0;
  std::uint64_t leading = 0;
  // Opening line feeds make no step and do not advance the clock; their number goes into revealed
  // below.
  while (pos < added.size() && added[pos] == '\n') {
    timeline.events_through(index);
    ++pos, ++index, ++leading;
  }
  while (pos < added.size()) {
    timeline.events_through(index);
    pos += platform::text::next_utf8(added, pos).length;
    ++index;
    // The line feeds right after the character belong to its step.
    while (pos < added.size() && added[pos] == '\n') ++pos, ++index;
    // For "ab", a line feed and "c" from start 0, the step ends are 1, 3 and 4: the line feed
    // appears with the "b".
    timeline.step(start + index);
  }
  // Events at or after the end of the text take the clock left by the last character, so they fire
  // after the text is complete.
  timeline.events_through(std::numeric_limits<std::uint64_t>::max());

  reveal.revealed = start + leading;
  reveal.pending.clear();
  reveal.step = 0;
  reveal.elapsed = 0;
  // The first step's wait is fixed here from the current speed; later waits are computed as the
  // steps are reached.
  reveal.step_time_left = reveal.step_delays.empty() ? 0 : saturating_mul_u32(reveal.step_delays.front(), reveal.speed);
  reveal.running = true;
  reveal.target = target;
  reveal.ruby_spans = std::move(composed.rubies);
  reveal.style_runs = std::move(composed.styles);
  reveal.link_spans = std::move(composed.links);
  // The backlog gets only the new part, so text carried over from before is not listed twice. The
  // oldest entry makes room once the limit is reached.
  if (!added.empty()) {
    if (reveal.backlog.size() >= kMessageBacklogLimit) reveal.backlog.pop_front();
    reveal.backlog.emplace_back(added);
  }
}

void step_message_reveal(RuntimeState& runtime, FontService& fonts, std::uint64_t admitted_ms) {
  MessageReveal& reveal = runtime.messages.reveal;
  if (reveal.running) {
    reveal.elapsed = admitted_ms > std::numeric_limits<std::uint64_t>::max() - reveal.elapsed
                         ? std::numeric_limits<std::uint64_t>::max()
                         : reveal.elapsed + admitted_ms;
    const std::uint64_t old_step = reveal.step;
    const std::uint64_t steps = reveal.step_ends.size();
    if (reveal.step < steps) {
      // Speed 0 means no waiting: the steps are all taken in this frame.
      if (reveal.speed == 0) {
        reveal.step = steps;
        reveal.revealed = message_char_count(reveal.text);
        reveal.step_time_left = 0;
      } else {
        std::uint64_t left = admitted_ms;
        // Time left over from one step carries into the next. At speed 20 with 5 ms left on the
        // step and delays of 1, 50 ms completes three steps (5, 20 and 20 ms) and leaves 15 ms on
        // the fourth. A step with no time left completes even when no time is admitted.
        while (true) {
          if (left < reveal.step_time_left) {
            reveal.step_time_left -= static_cast<std::uint32_t>(left);
            break;
          }
          left -= reveal.step_time_left;
          reveal.revealed = reveal.step_ends[reveal.step];
          ++reveal.step;
          if (reveal.step >= steps) {
            reveal.step_time_left = 0;
            break;
          }
          const std::uint32_t delay = reveal.step < reveal.step_delays.size() ? reveal.step_delays[reveal.step] : 1;
          reveal.step_time_left = saturating_mul_u32(reveal.speed, delay);
        }
      }
    }
    for (TimedEvent& event : reveal.events) {
      if (event.fired) continue;
      // The added 1 matches the first character's delay: at speed 20 an event at time 0 fires at
      // 20 ms, just as the character of time 0 appears.
      if (reveal.speed == 0 || reveal.elapsed >= (std::uint64_t{event.time} + 1) * reveal.speed) fire(reveal, event);
    }
    // The text is wrapped again only when a step was completed, not on frames that merely wait.
    if (reveal.step != old_step) show_revealed(runtime, fonts);
  }
  flush_message_events(runtime);
}

void finish_message_reveal(RuntimeState& runtime, FontService& fonts) {
  MessageReveal& reveal = runtime.messages.reveal;
  if (reveal.running) {
    // Events fire in list order whatever their time, and also when the text is already complete.
    for (TimedEvent& event : reveal.events)
      if (!event.fired) fire(reveal, event);
    if (reveal.step < reveal.step_ends.size()) {
      reveal.step = reveal.step_ends.size();
      reveal.revealed = message_char_count(reveal.text);
      reveal.step_time_left = 0;
      show_revealed(runtime, fonts);
      if (runtime.graph_calls.debug_ring_enabled)
        push_debug_log_line(runtime.graph_calls, fmt::format("message node #{} reveal all", reveal.target));
    }
  }
  flush_message_events(runtime);
}

// Both parts are needed, since events placed after the last character outlast the steps.
bool message_reveal_pending(const MessageReveal& reveal) {
  return reveal.step < reveal.step_ends.size() ||
         std::ranges::any_of(reveal.events, [](const TimedEvent& event) { return !event.fired; });
}

void apply_visible_ruby(RuntimeState& runtime, std::int32_t target) {
  const auto record = runtime.messages.text_records.find(target);
  if (record == runtime.messages.text_records.end()) return;
  const MessageReveal& reveal = runtime.messages.reveal;
  std::vector<RubySpan>& shown = record->second.ruby_spans;
  shown.clear();
  for (const RubySpan& ruby : reveal.ruby_spans)
    if (ruby.end <= reveal.revealed) shown.push_back(ruby);
}

void apply_visible_style_runs(RuntimeState& runtime, std::int32_t target) {
  const auto record = runtime.messages.text_records.find(target);
  if (record == runtime.messages.text_records.end()) return;
  const MessageReveal& reveal = runtime.messages.reveal;
  std::vector<StyleRun>& shown = record->second.style_runs;
  shown.clear();
  // The run is copied so that clipping leaves the reveal's own list whole for later frames. A run
  // from 2 to 8 is cut to 2 to 5 when 5 characters are visible, and left out when only 2 are.
  for (StyleRun run : reveal.style_runs) {
    run.end = std::min(run.end, reveal.revealed);
    if (run.start < run.end) shown.push_back(run);
  }
}

void flush_message_events(RuntimeState& runtime) {
  std::vector<MessageEvent>& pending = runtime.messages.reveal.pending;
  // The result of the push is ignored and the list is cleared afterwards, so an event the queue
  // does not take is not tried again.
  for (const MessageEvent& event : pending)
    (void)push_queued_event(runtime, {kMessageEventSource, static_cast<std::int32_t>(event.sequence), event.value});
  pending.clear();
}

void reset_message_reveal(RuntimeState& runtime) {
  MessageReveal& reveal = runtime.messages.reveal;
  const std::int32_t target = reveal.target;
  // The fresh state drops the backlog and any events not yet flushed as well, so the history panel
  // starts empty.
  reveal = MessageReveal{};
  reveal.target = target;
  // A negative delay counts as 0, which shows messages at once.
  reveal.speed = static_cast<std::uint32_t>(std::max(0, runtime.graph.native_message.glyph_delay));
  if (const auto record = runtime.messages.text_records.find(kDefaultMessageKey);
      record != runtime.messages.text_records.end()) {
    record->second.source_text.clear();
    record->second.ruby_spans.clear();
    record->second.style_runs.clear();
  }
  // A reset message is no longer shown: the message buttons and the acknowledgement wait must see it gone.
  runtime.messages.message_present = 0;
  runtime.graph.native_message.current_caret = CaretFrame{};
}

}  // namespace quillmere::app
