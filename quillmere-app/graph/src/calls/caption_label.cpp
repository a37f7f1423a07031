#include "quillmere-app/graph/src/calls/caption_label.hpp"

#include "platform/text/utf8.hpp"
#include "platform/text/white_space.hpp"

namespace quillmere::app {

namespace {

constexpr std::uint32_t kCaptionMovieClosed = 2;  // the movie record's state word of a closed movie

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
  CaptionLabel& label = runtime.messages.caption_label;
  switch (label.state) {
    case CaptionLabel::State::Unset:
      label.state = candidate ? CaptionLabel::State::Label : CaptionLabel::State::Cleared;
      if (candidate) label.text = std::string(trimmed);
      label.stamp = runtime.graph.frame_counter;
      return;
    case CaptionLabel::State::Cleared: return;
    case CaptionLabel::State::Label:
      if (candidate && trimmed == label.text) return;
      label.state = CaptionLabel::State::Cleared;
      label.text.clear();
      return;
  }
}

std::optional<std::string> recent_caption_label(const RuntimeState& runtime) {
  const CaptionLabel& label = runtime.messages.caption_label;
  if (label.state != CaptionLabel::State::Label) return std::nullopt;
  const std::uint64_t now = runtime.graph.frame_counter;
  const std::uint64_t age = now > label.stamp ? now - label.stamp : 0;
  if (age >= kCaptionLabelMaxAge) return std::nullopt;
  return label.text;
}

std::optional<std::int32_t> movie_call_precheck(const RuntimeState& runtime, std::int32_t bitmap) {
  if (static_cast<std::uint32_t>(bitmap) > 0x3FFF || !runtime.graph.bitmap_slots.contains(bitmap)) return 4;
  const auto movie = runtime.sound.movie_table.find(bitmap);
  if (movie == runtime.sound.movie_table.end() || movie->second.state == kCaptionMovieClosed) return 1;
  return std::nullopt;
}

}  // namespace quillmere::app
