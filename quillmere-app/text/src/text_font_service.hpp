#pragma once
// The runtime's font service: the translation patch's character substitution applied to the current
// line (the map the boot keeps in the runtime's translation state), and the font slots. A slot is
// registered when the registered font list (the graph state's `font_registrations`, written by the
// font registration call) holds an entry of that face; other slots, and the face names of slots, pass
// on to the service given (the slot-face table is not built yet); line breaks are measured with the CPU
// font. Engine thread only.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quillmere-app/state/src/runtime_services.hpp"

namespace quillmere::app {

class TextFontService final : public FontService {
public:
  explicit TextFontService(std::shared_ptr<FontService> slots) : slots_(std::move(slots)) {}

  bool font_slot_registered(RuntimeState& runtime, std::int32_t slot) override;
  std::optional<std::string> find_font_slot(RuntimeState& runtime, std::int32_t slot) override {
    return slots_->find_font_slot(runtime, slot);
  }
  std::string apply_character_substitution(RuntimeState& runtime, std::string_view text) override;
  std::string markup_plain_text(std::string_view text) override;
  // The Standard line breaks measured with the CPU font of the current host call (`cpu_char_advance`).
  std::string insert_standard_line_breaks(RuntimeState& runtime, std::string_view text,
                                          std::span<const RubySpan> unbreakable, const TextState& style) override;

private:
  std::shared_ptr<FontService> slots_;
};

}  // namespace quillmere::app
