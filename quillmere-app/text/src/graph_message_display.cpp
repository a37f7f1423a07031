/*
 * Shows a text on a graph object by one of two roads. An object whose text window is free takes
 * the message road, which composes the text, makes it the current reveal and wraps it; any other
 * object gets a record of its own while the running reveal goes on. Both roads look for a
 * translation first, and both append what they show to the object's stored source text. They share
 * the message state in the runtime, so the order of steps on the message road matters.
 */
#include "quillmere-app/text/src/graph_message_display.hpp"

#include <optional>
#include <string>
#include <utility>

#include "quillmere-app/host/src/translation.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"
#include "quillmere-app/text/src/bitmap_text.hpp"
#include "quillmere-app/text/src/message_composition.hpp"
#include "quillmere-app/text/src/message_reveal.hpp"
#include "quillmere-app/text/src/message_targets.hpp"
#include "quillmere-app/text/src/text_markup.hpp"
#include "quillmere-app/text/src/text_style.hpp"

namespace quillmere::app {
namespace {

// Other text on screen is looked up as such first, then as a line of dialogue.
std::optional<std::string> translate_graph_text(const TranslationState& translation, std::string_view text) {
  // The order decides which translation wins when both lookups know the text.
  if (std::optional<std::string> translated = translate_display_text(translation, text)) return translated;
  return translate_message_text(translation, text);
}

bool dynamic_translation(const TranslationState& translation) { return translation.enabled && translation.dynamic; }

// The text goes into the object's own record at once; the running reveal is left alone.
void display_directly(RuntimeState& runtime, const MessageRoad& road, std::int32_t object, std::string_view text,
                      const TextState& style, std::optional<TextWindowGeometry> window) {
  std::optional<std::string> translated = translate_graph_text(runtime.translation, text);
  if (!translated && dynamic_translation(runtime.translation))
    queue_translation_prefetch(runtime.translation, split_leading_control_chars(text).second, kEntryKindDisplayed);
  // From here on `text` is a view into `translated`, which therefore has to live until the end of
  // the function.
  if (translated) text = *translated;

  // Rubies its own tags register show in this text only: the registry is a scratch one.
  RubyRegistry scratch;
  WrappedText wrapped = wrap_styled_text(parse_text_markup(text, scratch, false, 0), style, road.advance);
  // Must come before the record is filled, because the text is moved out of `wrapped` there.
  append_stored_source_text(runtime, object, wrapped.styled.text);

  BitmapText record;
  record.source_text = std::move(wrapped.styled.text);
  record.ruby_spans = std::move(wrapped.styled.rubies);
  record.style_runs = std::move(wrapped.styled.styles);
  record.parent = object;
  record.target = object;
  record.colour = style.color;
  record.x = style.x;
  record.y = style.y;
  record.font_size = style.font_size;
  record.line_height = style.line_height;
  // An object without a text window uses its own number as the depth.
  record.depth = window ? window->depth : object;
  record.shown = 1;
  record.standalone = 0;
  record.ruby = 1;
  MessageState& messages = runtime.messages;
  // The list receives a copy, so the record can still be moved into the map on the next line. The
  // node is refreshed last, when the new record is in place.
  append_to_text_list(messages, messages.text_lists[object], {record});
  messages.text_records.insert_or_assign(object, std::move(record));
  road.graph.refresh_bitmap_node(runtime, object);
}

// What the translation service hears of a text shown on the message road.
void tell_translation(RuntimeState& runtime, std::int32_t window, std::string_view text, bool translated,
                      bool new_window) {
  TranslationState& translation = runtime.translation;
  const std::string_view body = split_leading_control_chars(text).second;
  const bool visible = has_visible_letter(body);
  const std::optional<std::int32_t> current = runtime.messages.current_message_window;
  // While another window is current, this text is at most queued for translation; the tracked
  // pages and the last message are left as they are.
  if (current && *current != window) {
    if (!translated && dynamic_translation(translation) && visible)
      queue_translation_prefetch(translation, body, kEntryKindQueuedMessage);
    return;
  }
  if (!visible) {
    // A text without visible letters starts no message of its own. A form feed in it clears the
    // last message; otherwise it joins that message as a further page, if the window is the same
    // and the page limit is not reached.
    std::optional<LastMessage>& last = translation.last_message;
    if (text.find('\f') != std::string_view::npos)
      last.reset();
    else if (last && last->kind == 1 && last->window == window && last->pages.size() < kMaxLastMessagePages)
      last->pages.emplace_back(text);
    return;
  }
  track_message_pages(translation, std::string(text), window, new_window);
  if (translated || !dynamic_translation(translation)) return;
  // During skipping, or while a unit is already set, the text is just queued, so the present unit
  // is not replaced from here.
  if (runtime.messages.skip_mode != 0 || translation.current_unit) {
    queue_translation_prefetch(translation, body, kEntryKindQueuedMessage);
    return;
  }
  // The text shows anyway; the unit lets the host's answer replay it translated.
  const std::optional<std::string> speaker =
      recent_caption_label(runtime.messages.text_state.caption_label, runtime.graph.frame_counter);
  (void)set_translation_unit(translation, text, speaker, 1, window, true);
}

// A free message window: the message road, shown complete at once.
void display_on_message_road(RuntimeState& runtime, const MessageRoad& road, std::int32_t window, std::string_view text) {
  std::optional<std::string> translated = translate_graph_text(runtime.translation, text);
  const bool new_window = !runtime.messages.styled_texts.contains(window);
  // Called before the current window is set below, because it compares `window` with the one that
  // was current until now. It also needs the untranslated text, which the next line replaces.
  tell_translation(runtime, window, text, translated.has_value(), new_window);
  if (translated) text = *translated;

  update_message_text_state(runtime.messages.text_state, 1, window, new_window, text, std::nullopt);
  ComposedMessage composed = compose_message_text(runtime, road.graph, road.advance, window, text);
  // `composed.start` counts characters, so it is converted to a position in the string first. The
  // new part is copied because the composed text is moved into the reveal before the part is
  // stored.
  const std::string new_part(
      std::string_view(composed.text.text).substr(message_char_offset(composed.text.text, composed.start)));
  runtime.messages.current_message_window = window;
  const std::int32_t target = place_message_target(runtime, road.graph, 1, window, composed.style);
  // Counted before the text is moved away. Passing the full count to the animation is what shows
  // the message complete at once.
  const std::uint64_t everything = message_char_count(composed.text.text);
  MessageReveal& reveal = runtime.messages.reveal;
  begin_text_animation(reveal, std::move(composed.text), target, everything);
  wrap_message_text(runtime, road.fonts, target, reveal.text.substr(0, message_char_offset(reveal.text, reveal.revealed)));
  apply_visible_ruby(runtime, target);
  apply_visible_style_runs(runtime, target);
  append_stored_source_text(runtime, window, new_part);
}

}  // namespace

void append_stored_source_text(RuntimeState& runtime, std::int32_t object, std::string_view text) {
  std::string& stored = runtime.messages.source_texts[object];
  stored.append(text);
  if (stored.size() <= kMaxStoredSourceText) return;
  // Drops the oldest text. If the store is 5 bytes over and a three-byte character fills bytes 4
  // to 6, the cut moves from 5 to 7, so the result can be slightly shorter than the limit.
  std::size_t cut = stored.size() - kMaxStoredSourceText;
  // Never begin in the middle of a character: skip its continuation bytes.
  while (cut < stored.size() && (static_cast<unsigned char>(stored[cut]) & 0xC0u) == 0x80u) ++cut;
  stored.erase(0, cut);
}

void display_message_text(RuntimeState& runtime, const MessageRoad& road, std::int32_t object, std::string_view text) {
  // An empty text changes nothing, not even the current window.
  if (text.empty()) return;
  const TextState style = resolve_message_text_style(runtime, road.graph, kWindowTargetKind, object);
  const std::optional<TextWindowGeometry> window = road.graph.text_window(runtime, object);
  const MessageState& messages = runtime.messages;
  const MessageReveal& reveal = messages.reveal;
  bool free_window = false;
  if (window) {
    const auto target = messages.text_records.find(reveal.target);
    // A window is free when no reveal is running, or when the reveal's record is missing, belongs
    // to this object or has no text. While a message is being revealed in window 5, a text for
    // window 7 is therefore displayed directly, and one for window 5 takes the message road.
    free_window = !reveal.running || messages.text_records.empty() || target == messages.text_records.end() ||
                  target->second.target == object || target->second.source_text.empty();
  }
  if (free_window)
    display_on_message_road(runtime, road, object, text);
  else
    display_directly(runtime, road, object, text, style, window);
}

}  // namespace quillmere::app
