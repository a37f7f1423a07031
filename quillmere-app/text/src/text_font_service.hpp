#pragma once
// The runtime's font service: the translation patch's character substitution applied to the current
// line (the map the boot keeps in the runtime's translation state), and the font slots of the graph
// calls, which pass on to the service given (not built yet). Engine thread only.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quillmere-app/state/src/runtime_services.hpp"

namespace quillmere::app {

class TextFontService final : public FontService {
public:
  explicit TextFontService(std::shared_ptr<FontService> slots) : slots_(std::move(slots)) {}

  bool font_slot_registered(RuntimeState& runtime, std::int32_t slot) override {
    return slots_->font_slot_registered(runtime, slot);
  }
  std::optional<std::string> find_font_slot(RuntimeState& runtime, std::int32_t slot) override {
    return slots_->find_font_slot(runtime, slot);
  }
  std::string apply_character_substitution(RuntimeState& runtime, std::string_view text) override;

private:
  std::shared_ptr<FontService> slots_;
};

}  // namespace quillmere::app
