/*
 * Keeps the pending caption label in step with the texts drawn and tells movie calls whether a
 * bitmap has a movie to act on. The label moves from None to Label or Ambiguous, and from Label to
 * Ambiguous; nothing here returns it to None.
 */
#include "quillmere-app/graph/src/calls/caption_label.hpp"

#include "platform/text/utf8.hpp"
#include "platform/text/white_space.hpp"

namespace quillmere::app {

namespace {

// Counts code points, not bytes: three kana take nine bytes but count as 3.
std::size_t caption_characters(std::string_view text) {
  std::size_t characters = 0;
  for (std::size_t pos = 0; pos < text.size(); ++characters) pos += platform::text::next_utf8(text, pos).length;
  return characters;
}

}  // namespace

void update_caption_label(RuntimeState& runtime, FontService& fonts, std::optional<std::string_view> text) {
  const std::string plain = fonts.markup_plain_text(text.value_or(std::string_view()));
  const std::string_view trimmed = platform::text::trim_white_space(plain);
  if (trimmed.empty()) return;
  const bool candidate =
      caption_characters(trimmed) <= kCaptionLabelMaxChars && trimmed.find('\n') == std::string_view::npos;
  CaptionLabel& label = runtime.messages.text_state.caption_label;
  switch (label.kind) {
    case CaptionLabel::Kind::None:
      label.kind = candidate ? CaptionLabel::Kind::Label : CaptionLabel::Kind::Ambiguous;
      // Copied because `trimmed` only views `plain`, which ends with this call.
      if (candidate) label.text = std::string(trimmed);
      // Stamped on leaving None only, so later agreeing texts keep the first frame.
      label.stamp_frame = runtime.graph.frame_counter;
      return;
    case CaptionLabel::Kind::Ambiguous: return;
    case CaptionLabel::Kind::Label:
      if (candidate && trimmed == label.text) return;
      label.kind = CaptionLabel::Kind::Ambiguous;
      label.text.clear();
      return;
  }
}

std::optional<std::int32_t> movie_call_precheck(RuntimeState& runtime, MovieService& movies, std::int32_t bitmap) {
  // The cast also refuses negative numbers.
  if (static_cast<std::uint32_t>(bitmap) > 0x3FFF || !runtime.graph.bitmap_slots.contains(bitmap)) return 4;
  if (movies.bitmap_movie_record(runtime, bitmap) == nullptr) return 1;
  return std::nullopt;
}

}  // namespace quillmere::app
