/*
 * Takes a message from submission through translation, composition and reveal to the end of the
 * wait on it. Submission either shows the text at once or parks it in a translation unit;
 * acknowledging or replaying shows it later through the same display function. That function
 * updates the plain text entry, composes, places the record and starts the reveal, in an order
 * where later steps use the results of earlier ones. The message-present flag, the pending
 * translation unit and the reveal together tell whether a click still has something to finish.
 */
#include "quillmere-app/text/src/message_display.hpp"

#include <algorithm>
#include <limits>
#include <numeric>
#include <utility>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "platform/text/utf8.hpp"
#include "quillmere-app/host/src/translation.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"
#include "quillmere-app/text/src/message_composition.hpp"
#include "quillmere-app/text/src/message_reveal.hpp"
#include "quillmere-app/text/src/message_targets.hpp"
#include "quillmere-app/text/src/text_markup.hpp"
#include "quillmere-app/text/src/bitmap_text.hpp"

namespace quillmere::app {
namespace {

constexpr std::string_view kDisplayTarget = "message_display";

// The next caret tick finds no caret and so starts at the first frame without waiting for a delay.
void remove_message_caret(RuntimeState& runtime) { runtime.graph.native_message.current_caret = CaretFrame{}; }

// A message's plain text as the interpreter and the host read it: control characters dropped (line feeds
// kept), then trimmed.
std::string message_line_text(std::string_view plain) {
  std::string kept;
  kept.reserve(plain.size());
  for (std::size_t pos = 0; pos < plain.size();) {
    const platform::text::Utf8Char c = platform::text::next_utf8(plain, pos);
    // Covers the ASCII controls, delete and the range 0x80 to 0x9F. Tabs and carriage returns go
    // too. Testing code points rather than bytes keeps the continuation bytes of other characters
    // intact.
    const bool control = (c.code_point < 0x20 && c.code_point != U'\n') || (c.code_point >= 0x7F && c.code_point <= 0x9F);
    if (!control) kept.append(plain.substr(pos, c.length));
    pos += c.length;
  }
  return std::string(trim_white_space(kept));
}

// The host's current line follows the entry the last message went to.
void follow_current_line(MessageState& messages, const MessageTextEntry& entry) {
  messages.current_line = CurrentLine{entry.speaker, message_line_text(entry.text)};
}

// Also true for empty text, which therefore counts as nothing new to show.
bool only_line_feeds(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return c == '\n'; });
}

}  // namespace

std::optional<std::string> recent_caption_label(const CaptionLabel& label, std::uint64_t frame) {
  if (label.kind != CaptionLabel::Kind::Label) return std::nullopt;
  // The values are unsigned: subtracting a later stamp would wrap to a huge age and drop the
  // label.
  const std::uint64_t age = frame > label.stamp_frame ? frame - label.stamp_frame : 0;
  if (age > kCaptionLabelRecentFrames) return std::nullopt;
  return label.text;
}

std::int32_t message_reveal_duration(const MessageReveal& reveal) {
  // Step delays of 3, 3 and 4 sum to 10; an event at time 12 needs 13 units, so at speed 5 the
  // reveal lasts 65 ms. A reveal without steps or events lasts 0.
  const std::uint64_t steps = std::accumulate(reveal.step_delays.begin(), reveal.step_delays.end(), std::uint64_t{0});
  std::uint64_t events = 0;
  for (const TimedEvent& event : reveal.events) events = std::max(events, std::uint64_t{event.time} + 1);
  const std::uint64_t units = std::max(steps, events);
  const std::uint64_t speed = std::max<std::uint32_t>(reveal.speed, 1);
  constexpr std::uint64_t kMax = std::numeric_limits<std::int32_t>::max();
  // Both factors stay below 2^33 and 2^32, so the product cannot wrap.
  return static_cast<std::int32_t>(std::min(units * speed, kMax));
}

void update_message_text_state(MessageTextState& state, std::uint32_t kind, std::int32_t window, bool reset,
                               std::string_view text, std::optional<std::string> speaker) {
  const std::int32_t key = (kind & 1u) != 0 ? window : kDefaultMessageAreaKey;
  bool form_feed = false;
  // Text before the last form feed never reaches the entry, just as composition drops it.
  if (const std::size_t feed = text.rfind('\f'); feed != std::string_view::npos) {
    text = text.substr(feed + 1);
    form_feed = true;
  }
  const std::string plain = markup_plain_text(text);
  MessageTextEntry& entry = state.entries[key];
  // Kind 0 starts over with each message. A window's entry goes on until a reset, a form feed or a
  // closing line feed: after "Hello\n" the next message begins a new page.
  if (reset || form_feed || kind == 0 || entry.ends_with_newline == 1) {
    entry = MessageTextEntry{};
    entry.speaker = std::move(speaker);
  } else if (!entry.speaker && trim_white_space(entry.text).empty()) {
    // A page that is still blank and unnamed can take the speaker of the message that brings its
    // first text.
    entry.speaker = std::move(speaker);
  }
  entry.text += plain;
  // Marks the entry for the next capture, which clears the mark again.
  entry.fresh = 1;
  // A message without plain text, such as pure markup, leaves the flag of the text before it.
  if (!plain.empty()) entry.ends_with_newline = plain.back() == '\n' ? 1 : 0;
}

void track_message_pages(TranslationState& translation, std::string text, std::int32_t window, bool new_window) {
  std::optional<LastMessage>& last = translation.last_message;
  // A message joins the current one only within the same window and page; anything else starts a
  // new record whose first page is this text.
  if (!new_window && text.find('\f') == std::string::npos && last && last->kind == 1 && last->window == window) {
    // Once the list is full, further pages are not kept for replay, but the text below still
    // becomes the newest page.
    if (last->pages.size() < kMaxLastMessagePages) last->pages.push_back(text);
    last->text = std::move(text);
    return;
  }
  last = LastMessage{text, {text}, 1, window};
}

std::int32_t show_native_message(RuntimeState& runtime, const MessageRoad& road, std::string text, std::uint32_t kind,
                                 std::int32_t window) {
  MessageState& messages = runtime.messages;
  MessageTextState& state = messages.text_state;
  const bool window_kind = kind == 1;
  const std::int32_t key = window_kind ? window : kDefaultMessageAreaKey;
  // Has to be read before composing, which stores a page for the window and would make it look
  // continued.
  const bool reset = !(window_kind && messages.styled_texts.contains(window));
  state.shown = 1;
  state.last_key = key;

  // The label is used once: a stale one is dropped as well.
  const CaptionLabel label = std::exchange(state.caption_label, CaptionLabel{});
  update_message_text_state(state, kind, window, reset, text, recent_caption_label(label, runtime.graph.frame_counter));
  // The current line changes as soon as the message is shown, while the latest message waits for
  // the capture.
  if (const auto entry = state.entries.find(key); entry != state.entries.end())
    follow_current_line(messages, entry->second);

  StyledText composed;
  TextState style;
  std::uint64_t start = 0;
  if ((kind & 1u) != 0) {
    ComposedMessage message = compose_message_text(runtime, road.graph, road.advance, window, text);
    composed = std::move(message.text);
    style = message.style;
    start = message.start;
  } else {
    style = messages.default_style;
    composed = compose_message_markup(runtime, road.advance, text, style);
  }
  // A script message takes the screen from the scenario message window's hit region.
  runtime.input.title_controls.erase(kMessageHitRegion);

  remove_message_caret(runtime);
  // Comes after composition because it needs the resolved style. The result is the key of the text
  // record looked up below.
  const std::int32_t target = place_message_target(runtime, road.graph, kind, window, style);
  MessageReveal& reveal = messages.reveal;
  // A negative delay becomes 0, which the duration counts as 1.
  reveal.speed = static_cast<std::uint32_t>(std::max(0, runtime.graph.native_message.glyph_delay));
  // Copied rather than viewed, because the composed text is moved into the reveal next and the log
  // lines still need this part. The start is a character index, so it is first turned into a byte
  // offset.
  const std::string new_part(std::string_view(composed.text).substr(message_char_offset(composed.text, start)));
  begin_text_animation(reveal, std::move(composed), target, start);

  // A default-area message of nothing but line feeds leaves the record's text standing.
  const bool replace = kind != 0 || !only_line_feeds(new_part);
  if (const auto record = messages.text_records.find(target); record != messages.text_records.end()) {
    // The record gets only the part the reveal counts as shown, so a continued page stays visible
    // while the new part appears.
    if (replace) record->second.source_text = reveal.text.substr(0, message_char_offset(reveal.text, reveal.revealed));
    record->second.shown = 1;
  }
  messages.message_present = 1;

  const std::int32_t duration = message_reveal_duration(reveal);
  QM_INFO(kDisplayTarget, "NativeMessage target={} duration_ms={} text={}", target, duration, new_part);
  if (runtime.graph_calls.debug_ring_enabled)
    push_debug_log_line(runtime.graph_calls, fmt::format("native message node #{} duration={}ms {}", target, duration,
                                                         new_part));
  return duration;
}

void submit_message_text(RuntimeState& runtime, const MessageRoad& road, std::string text, std::int32_t window) {
  TranslationState& translation = runtime.translation;
  const bool visible = has_visible_letter(split_leading_control_chars(text).second);
  if (!visible) {
    // Punctuation and control characters leave the translation unit alone; they join the current pages.
    if (text.find('\f') == std::string::npos) {
      std::optional<LastMessage>& last = translation.last_message;
      // Only pages already tracked for this window take the text; it never starts a message of its
      // own.
      if (last && last->kind == 1 && last->window == window && last->pages.size() < kMaxLastMessagePages)
        last->pages.push_back(text);
    } else {
      (void)take_translation_unit(translation);
      // A form feed ends the page, so the tracked message no longer matches what the window shows
      // and a replay must not bring it back.
      translation.last_message.reset();
    }
    (void)show_native_message(runtime, road, std::move(text), 1, window);
    return;
  }
  (void)take_translation_unit(translation);
  // The window counts as new when it has no composed page yet. This is asked before any showing,
  // which would create one.
  track_message_pages(translation, text, window, !runtime.messages.styled_texts.contains(window));
  if (std::optional<std::string> translated = translate_message_text(translation, text)) {
    (void)show_native_message(runtime, road, std::move(*translated), 1, window);
    return;
  }
  // Without dynamic translation there is no host to wait for, and while skipping the message must
  // not stop for one.
  if (!(translation.enabled && translation.dynamic) || runtime.messages.skip_mode != 0) {
    (void)show_native_message(runtime, road, std::move(text), 1, window);
    return;
  }
  // The label is only read here; showing the message takes it, so it is still in place when a
  // deferred message is finally shown.
  const std::optional<std::string> speaker =
      recent_caption_label(runtime.messages.text_state.caption_label, runtime.graph.frame_counter);
  // If no unit could be set, nothing would bring the text back later, so it is shown untranslated
  // now.
  if (!set_translation_unit(translation, text, speaker, 1, window, false)) {
    (void)show_native_message(runtime, road, std::move(text), 1, window);
    return;
  }
  // Deferred: nothing shows until the message is acknowledged or the host's translation replays it.
  runtime.messages.message_present = 1;
  remove_message_caret(runtime);
}

void capture_latest_message(RuntimeState& runtime) {
  MessageTextState& state = runtime.messages.text_state;
  if (state.shown != 1) return;
  const auto entry = state.entries.find(state.last_key);
  if (entry == state.entries.end()) return;
  // The caret tick calls this repeatedly, so the mark is cleared on reading and later calls do
  // nothing until new text arrives. It is cleared even when the line turns out empty.
  if (std::exchange(entry->second.fresh, std::uint8_t{0}) != 1) return;
  std::string line = message_line_text(entry->second.text);
  if (line.empty()) return;
  state.latest = LatestMessage{entry->second.speaker, line};
  runtime.messages.current_line = CurrentLine{entry->second.speaker, std::move(line)};
}

void replay_message_pages(RuntimeState& runtime, const MessageRoad& road) {
  const TranslationState& translation = runtime.translation;
  if (translation.current_unit || !translation.last_message) return;
  // Copied so that the pages walked below stay valid whatever the calls in the loop do to the
  // translation state.
  const LastMessage last = *translation.last_message;
  MessageState& messages = runtime.messages;
  // Showing a page sets the flag to 1; the saved value is put back at the end, so a replay does
  // not make a finished message present again.
  const std::uint8_t present = messages.message_present;
  const bool window_kind = last.kind == 1;
  if (window_kind) {
    // A deferred message has no composed page but is present, so it passes this test and can be
    // replayed.
    if (!messages.styled_texts.contains(last.window) && present != 1) return;
    // Without the reset the first page would be appended to the text already in the window. The
    // pages after it do continue one another.
    reset_bitmap_text(runtime, road.graph, last.window);
  } else if (present == 0) {
    return;
  }
  const auto show_page = [&](const std::string& page) {
    std::optional<std::string> translated = translate_message_text(runtime.translation, page);
    (void)show_native_message(runtime, road, translated ? std::move(*translated) : page, window_kind ? 1 : 0,
                              last.window);
  };
  if (last.pages.empty()) show_page(last.text);
  for (const std::string& page : last.pages) show_page(page);
  // The replayed text stands complete at once instead of being revealed a second time.
  finish_message_reveal(runtime, road.fonts);
  messages.message_present = present;
}

bool acknowledge_message(RuntimeState& runtime, const MessageRoad& road) {
  // Taking the unit ends the deferral. The translation is looked up again because it may have
  // arrived since; without one the original text is shown.
  if (std::optional<TranslationUnit> unit = take_translation_unit(runtime.translation)) {
    std::optional<std::string> translated = translate_message_text(runtime.translation, unit->full_text);
    (void)show_native_message(runtime, road, translated ? std::move(*translated) : std::move(unit->full_text),
                              static_cast<std::uint32_t>(unit->message_kind), unit->window);
    finish_message_reveal(runtime, road.fonts);
    return true;
  }
  const bool pending = message_reveal_pending(runtime.messages.reveal);
  finish_message_reveal(runtime, road.fonts);
  // True only when this call finished something; a click on a message already complete gives
  // false, which lets the caller treat it differently.
  return pending && !message_reveal_pending(runtime.messages.reveal);
}

bool message_awaits_acknowledgement(const RuntimeState& runtime) {
  // A deferred message has no reveal of its own running, so the waiting unit has to count as well.
  return runtime.messages.message_present == 1 &&
         (message_reveal_pending(runtime.messages.reveal) || runtime.translation.current_unit.has_value());
}

void complete_message_display(RuntimeState& runtime, const MessageRoad& road) {
  (void)acknowledge_message(runtime, road);
  (void)take_translation_unit(runtime.translation);
  // Captured after acknowledging, since a deferred message enters its entry only when shown there.
  // The flag is cleared after that too, because showing sets it to 1.
  capture_latest_message(runtime);
  runtime.messages.message_present = 0;
  remove_message_caret(runtime);
}

vm::MessageProcedureParams message_procedure_params(const RuntimeState& runtime, std::uint8_t flag,
                                                    std::int32_t window) {
  const NativeMessageSettings& settings = runtime.graph.native_message;
  vm::MessageProcedureParams out;
  out.auto_advance = settings.auto_advance_enabled ? 1 : 0;
  out.auto_advance_delay_ms = std::max(0, settings.auto_advance_delay);
  out.start_delay_ms = settings.start_delay_enabled && settings.start_delay > 0 ? settings.start_delay : 0;
  // Measures the reveal as it stands, so the message must have been shown before this is called; a
  // deferred one has not replaced the earlier reveal.
  out.duration_ms = static_cast<std::uint32_t>(message_reveal_duration(runtime.messages.reveal));
  out.reveal_animation = {settings.reveal_steps, settings.reveal_step_delay};
  out.settle_animation = {settings.settle_steps, settings.settle_step_delay};
  // Stays in force when no scope is set or its kind is neither of the two below.
  out.input_scope = 2;
  if (const std::optional<MessageInputScope>& scope = runtime.graph_calls.message_input_scope) {
    // The number goes into the high 16 bits above a low half of all ones: window 3 gives
    // 0x0003FFFF. Only the low 16 bits of the number survive the shift.
    if (scope->kind == MessageInputScope::Kind::DisplayObject)
      out.input_scope = (static_cast<std::uint32_t>(window) << 16) | 0xFFFFu;
    else if (scope->kind == MessageInputScope::Kind::Value)
      out.input_scope = (static_cast<std::uint32_t>(scope->value) << 16) | 0xFFFFu;
  }
  // The control flag is the calling call's own: the window message call sets it, the styled message takes
  // it from an argument, the extended message calls leave it clear.
  out.flags = (settings.start_delay_enabled ? vm::kMessageStartDelayFlag : 0u) | vm::kMessageHoldFlag |
              (settings.input_forces_completion ? vm::kMessageInputCompletesFlag : 0u);
  out.caller_flag = flag;
  return out;
}

}  // namespace quillmere::app
