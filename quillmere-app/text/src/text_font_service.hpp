#pragma once
// The runtime's font service: the translation patch's character substitution applied to the current
// line (the map the boot keeps in the runtime's translation state), and the font slots (font_slots.hpp):
// a slot is registered when it has a face. Line breaks are measured with the CPU font. Engine thread
// only.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quillmere-app/state/src/runtime_services.hpp"

namespace quillmere::app {

class TextFontService final : public FontService {
public:
  bool font_slot_registered(RuntimeState& runtime, std::int32_t slot) override;
  std::optional<std::string> find_font_slot(RuntimeState& runtime, std::int32_t slot) override;
  std::string apply_character_substitution(RuntimeState& runtime, std::string_view text) override;
  std::string markup_plain_text(std::string_view text) override;
  // The Standard line breaks measured with the CPU font of the current host call (`cpu_char_advance`).
  std::string insert_standard_line_breaks(RuntimeState& runtime, std::string_view text,
                                          std::span<const RubySpan> unbreakable, const TextState& style) override;
};

}  // namespace quillmere::app
