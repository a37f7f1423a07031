/*
 * Hands font slot, markup, substitution and line break requests to free functions, adding the
 * runtime's substitution map and the CPU font's advances where they are needed. It keeps no state
 * between calls.
 */
#include "quillmere-app/text/src/text_font_service.hpp"

#include <algorithm>

#include "quillmere-app/files/src/game_fonts.hpp"
#include "quillmere-app/raster/src/text/cpu_glyphs.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"
#include "quillmere-app/text/src/font_slots.hpp"
#include "quillmere-app/text/src/line_breaking.hpp"
#include "quillmere-app/text/src/text_markup.hpp"

namespace quillmere::app {

bool TextFontService::font_slot_registered(RuntimeState& runtime, std::int32_t slot) {
  return app::find_font_slot(runtime, slot).has_value();
}

std::optional<std::string> TextFontService::find_font_slot(RuntimeState& runtime, std::int32_t slot) {
  // The app:: prefix is needed: inside the class the bare name finds this member first.
  return app::find_font_slot(runtime, slot);
}

std::string TextFontService::markup_plain_text(std::string_view text) { return app::markup_plain_text(text); }

std::string TextFontService::apply_character_substitution(RuntimeState& runtime, std::string_view text) {
  const CharSubstitution& map = runtime.translation.character_substitution;
  if (map.empty()) return std::string(text);
  return app::apply_character_substitution(text, map);
}

std::string TextFontService::insert_standard_line_breaks(RuntimeState&, std::string_view text,
                                                         std::span<const RubySpan> unbreakable,
                                                         const TextState& style) {
  // Works on a copy with the wrap rule reset to its default, so the caller's own rule does not
  // count while the rest of its style does.
  TextState standard = style;
  standard.wrap_rule = {};
  const auto advance = [](char32_t c, float size) { return cpu_char_advance(c, size); };
  return insert_line_breaks(text, unbreakable, standard, advance).text;
}

}  // namespace quillmere::app
