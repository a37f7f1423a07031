#include "quillmere-app/text/src/text_font_service.hpp"

#include <algorithm>

#include "quillmere-app/files/src/game_fonts.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"

namespace quillmere::app {

bool TextFontService::font_slot_registered(RuntimeState& runtime, std::int32_t slot) {
  if (std::ranges::any_of(runtime.graph.font_registrations,
                          [slot](const FontRegistration& entry) { return entry.face == slot; }))
    return true;
  return slots_->font_slot_registered(runtime, slot);
}

std::string TextFontService::apply_character_substitution(RuntimeState& runtime, std::string_view text) {
  const CharSubstitution& map = runtime.translation.character_substitution;
  if (map.empty()) return std::string(text);
  return app::apply_character_substitution(text, map);
}

}  // namespace quillmere::app
