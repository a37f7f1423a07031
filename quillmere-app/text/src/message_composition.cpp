/*
 * Turns marked-up text into wrapped, styled text and keeps the unwrapped page of each window, so
 * that a later message can be appended and the whole page wrapped afresh. Positions in the page
 * count characters of the unwrapped text, and the wrap's character map carries the start of the
 * new part over to the wrapped text. Text for the default area takes the same parse and wrap but
 * leaves pages and cursors alone.
 */
#include "quillmere-app/text/src/message_composition.hpp"

#include <algorithm>

#include "quillmere-app/state/src/runtime_state.hpp"
#include "quillmere-app/state/src/saturating_cast.hpp"
#include "quillmere-app/text/src/bitmap_text.hpp"
#include "quillmere-app/text/src/message_reveal.hpp"
#include "quillmere-app/text/src/text_markup.hpp"
#include "quillmere-app/text/src/text_style.hpp"

namespace quillmere::app {
namespace {

StyledText parse_for_messages(RuntimeState& runtime, std::string_view text) {
  MessageState& messages = runtime.messages;
  // The colour is masked to its low 24 bits, so the test for no link colour has to be made on the
  // full value.
  return parse_text_markup(text, messages.ruby_registry, messages.link_colour != kNoLinkColour,
                           static_cast<std::uint32_t>(messages.link_colour) & 0xFFFFFFu);
}

void replace_link_anchors(RuntimeState& runtime, const WrappedText& wrapped, const TextState& style) {
  std::vector<LinkAnchor>& anchors = runtime.messages.link_anchors;
  // The anchors are rebuilt from the whole wrapped text; without the clear, links of a continued
  // page would be listed twice.
  anchors.clear();
  for (LinkPosition& link : estimate_offset_positions(wrapped, style))
    anchors.push_back({std::move(link.text), static_cast<float>(link.x), static_cast<float>(link.y)});
}

// `page` followed by `added`, whose positions move past the page's `offset` characters.
void append_styled(StyledText& page, StyledText added, std::uint64_t offset) {
  // The text grows by bytes while the spans count characters, so the offset must be the page's
  // character count from before this line. A ruby over 0 to 2 added to a page of 5 characters
  // covers 5 to 7.
  page.text += added.text;
  for (RubySpan& ruby : added.rubies) {
    ruby.start += offset;
    ruby.end += offset;
    page.rubies.push_back(std::move(ruby));
  }
  for (StyleRun& run : added.styles) {
    run.start += offset;
    run.end += offset;
    page.styles.push_back(run);
  }
  for (LinkSpan& link : added.links) {
    link.start += offset;
    link.end += offset;
    page.links.push_back(std::move(link));
  }
  for (TextEvent& event : added.events) {
    event.position += offset;
    page.events.push_back(event);
  }
}

// The window's text cursor goes where the wrapped text ends; the larger font of a line is kept.
void move_text_cursor(RuntimeState& runtime, CharAdvanceFn advance, std::int32_t window, const StyledText& wrapped,
                      const TextState& style) {
  const std::string_view text = wrapped.text;
  const std::size_t last_break = text.rfind('\n');
  const std::string_view last_line = last_break == std::string_view::npos ? text : text.substr(last_break + 1);
  const auto lines = static_cast<float>(std::ranges::count(text, '\n'));
  const float size = std::max(style.font_size, 1.0f);
  const float width = measure_line_width(last_line, size, advance);
  const std::int32_t x = rounded_saturating_i32(style.x + width);
  const std::int32_t y = rounded_saturating_i32(style.y + lines * style.line_height);
  const std::int32_t h = rounded_saturating_i32(style.font_size);
  MessageWindow& record = runtime.messages.windows[window];
  // Read before the cursor moves, since the font size below depends on whether the line changed.
  const std::int32_t previous_y = record.cursor_y;
  record.cursor_x = x;
  record.cursor_y = y;
  // Size 18 after 24 on the same line keeps 24; on a new line it becomes 18. A size that rounds to
  // zero or less leaves the old value.
  if (h > 0) record.font_size_copy = y == previous_y ? std::max(h, record.font_size_copy) : h;
}

}  // namespace

ComposedMessage compose_message_text(RuntimeState& runtime, GraphService& graph, CharAdvanceFn advance,
                                     std::int32_t window, std::string_view text) {
  // Only what follows the last form feed is composed: "a\fb\fc" gives "c". The reset comes first,
  // so the style and the page lookup below see the state it leaves.
  if (const std::size_t feed = text.rfind('\f'); feed != std::string_view::npos) {
    reset_bitmap_text(runtime, graph, window);
    text = text.substr(feed + 1);
  }
  TextState style = resolve_message_text_style(runtime, graph, kWindowTargetKind, window);
  StyledText parsed = parse_for_messages(runtime, text);

  StyledText composed;
  std::uint64_t start = 0;
  auto& pages = runtime.messages.styled_texts;
  if (const auto page = pages.find(window); page != pages.end()) {
    // The page continues from where it began: the box keeps its right and bottom edges.
    style.width += style.x - page->second.origin_x;
    // Each extent is adjusted before its coordinate is overwritten. A box at y 140 with height 200
    // ends at 340; on a page that began at 100 it becomes 240 high and still ends at 340.
    style.height += style.y - page->second.origin_y;
    style.x = page->second.origin_x;
    style.y = page->second.origin_y;
    composed = page->second.text;
    start = message_char_count(composed.text);
    append_styled(composed, std::move(parsed), start);
  } else {
    composed = std::move(parsed);
  }

  WrappedText wrapped = wrap_styled_text(composed, style, advance);
  replace_link_anchors(runtime, wrapped, style);
  // The clamp matters when the new message adds no characters, as its start then lies just past
  // the page's last one.
  const std::uint64_t mapped_start =
      wrapped.char_map.empty() ? 0 : wrapped.char_map[std::min<std::size_t>(start, wrapped.char_map.size() - 1)];
  move_text_cursor(runtime, advance, window, wrapped.styled, style);
  // The page is stored without the wrap's line feeds; storing the wrapped text would turn them
  // into fixed breaks for the next message.
  pages[window] = WindowStyledText{std::move(composed), style.x, style.y};
  return {std::move(wrapped.styled), style, mapped_start};
}

StyledText compose_message_markup(RuntimeState& runtime, CharAdvanceFn advance, std::string_view text,
                                  const TextState& style) {
  WrappedText wrapped = wrap_styled_text(parse_for_messages(runtime, text), style, advance);
  replace_link_anchors(runtime, wrapped, style);
  // A member of a local is not moved implicitly on return, so the move is spelled out to avoid a
  // copy.
  return std::move(wrapped.styled);
}

}  // namespace quillmere::app
