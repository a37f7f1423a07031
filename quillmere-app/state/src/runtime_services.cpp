/*
 * Turns script-chosen paths into relative ones by a purely lexical check, and answers font slots
 * from the stock faces.
 */
#include "quillmere-app/state/src/runtime_services.hpp"

#include "quillmere-app/state/src/runtime_state.hpp"

namespace quillmere::app {

std::optional<std::filesystem::path> path_inside_folder(std::string_view script_path) {
  std::string generic(script_path);
  // Outside Windows a backslash is an ordinary name character, so without this step "..\x" would
  // be one component and pass the ".." test below.
  for (char& c : generic)
    if (c == '\\') c = '/';
  std::filesystem::path path(generic);
  if (path.empty() || path.has_root_name() || path.has_root_directory() || !path.has_filename()) return std::nullopt;
  for (const auto& part : path) {
    const std::string piece = part.string();
    if (piece == ".." || (piece.size() >= 2 && piece[1] == ':')) return std::nullopt;  // "C:" is a drive
  }
  return path;
}

std::optional<std::string> MessageService::font_slot_face(RuntimeState& runtime, std::int32_t slot) {
  return stock_font_slot_face(runtime, slot);
}

std::optional<std::string> stock_font_slot_face(const RuntimeState& runtime, std::int32_t slot) {
  if (slot < 0 || slot > 3) return std::nullopt;
  // Slots 2 and 3 share the faces of 0 and 1: slot 3 looks for index 1.
  for (const auto& [face, stock] : runtime.user_calls.stock_faces)
    if (stock.index == (slot & 1)) return face;
  return std::nullopt;
}

}  // namespace quillmere::app
