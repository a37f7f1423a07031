#include "quillmere-app/text/src/font_slots.hpp"

#include "platform/log/log.hpp"
#include "quillmere-app/state/src/runtime_services.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"

namespace quillmere::app {
namespace {

// The slot-face table. Until scripts can bind other slots, it holds the stock faces of slots 0 and 1.
std::optional<std::string> font_slot_table_face(const RuntimeState& runtime, std::int32_t slot) {
  if (slot != 0 && slot != 1) return std::nullopt;
  return stock_font_slot_face(runtime, slot);
}

}  // namespace

std::optional<std::string> find_font_slot(const RuntimeState& runtime, std::int32_t slot) {
  // The registration call accepts only a slot that has a face, and a registration keeps no face of its
  // own: a registered slot's face is the one the slot faces give.
  return font_slot_table_face(runtime, slot);
}

std::optional<std::string> font_slot_face(const RuntimeState& runtime, std::int32_t slot) {
  if (std::optional<std::string> face = find_font_slot(runtime, slot)) return face;
  if (slot < 0 || slot > 3) return std::nullopt;
  QM_LOG_FIELDS(platform::log::Level::Warn, "quillmere_app::text",
                ({"font", std::to_string(slot)}, {"fallback", std::to_string(slot & 1)}), "{}", kStandardBankFallback);
  return find_font_slot(runtime, slot & 1);
}

}  // namespace quillmere::app
