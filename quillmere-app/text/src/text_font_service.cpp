#include "quillmere-app/text/src/text_font_service.hpp"

#include "quillmere-app/files/src/game_fonts.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"

namespace quillmere::app {

std::string TextFontService::apply_character_substitution(RuntimeState& runtime, std::string_view text) {
  const CharSubstitution& map = runtime.translation.character_substitution;
  if (map.empty()) return std::string(text);
  return app::apply_character_substitution(text, map);
}

}  // namespace quillmere::app
