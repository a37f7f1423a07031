#pragma once
// The UserB0 calls: what a desktop game asked of its main window, the mouse cursor, child debug
// windows, a text edit control, message boxes and dialogs, fonts and the wallpaper, turned into what a
// host without a desktop can use: placement records, a cursor-following object, debug-window records
// that nothing draws, one edit control the host step turns into a text-input request, a message box
// that pauses the game until the player acknowledges it, the font tables, and refusals.
//
// Every listed call pops exactly its own arguments, last argument first (a missing one reads as 0 or as
// the empty text), runs all its checks after the pops and before any change, and fails with the first
// failing check's message; a call of another group or a number not listed here answers not handled
// and pops nothing, so the next dispatcher can take it. Engine thread only.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere-app/graph/src/model/graph_state.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"
#include "quillmere-vm/src/native/runtime_host.hpp"

namespace quillmere::app {

// --- Debug windows: records only, never shown ---
inline constexpr std::size_t kDebugWindowSlots = 8;
inline constexpr std::uint32_t kDebugWindowHandleBase = 0xFF000000u;  // slot s has the handle base | s

struct DebugBitmapCommand {
  std::int32_t x = 0, y = 0, bitmap = 0, blend_mode = 0, alpha = 0;
  friend bool operator==(const DebugBitmapCommand&, const DebugBitmapCommand&) = default;
};
struct DebugTextCommand {
  std::string text;
  std::int32_t x = 0, y = 0, font_id = 0, font_size = 0, style = 0, color = 0, blend_mode = 0, alpha = 0;
  std::int32_t extent = 0;  // pixels: half the font size per character
  friend bool operator==(const DebugTextCommand&, const DebugTextCommand&) = default;
};
struct DebugWindow {
  std::string title;
  std::vector<DebugBitmapCommand> bitmap_commands;
  std::vector<DebugTextCommand> text_commands;
  std::string close_message;
  std::int32_t x = 0, y = 0, width = 0, height = 0;  // pixels
  std::int32_t clear_color = 0;
  std::uint8_t visible = 1;
  friend bool operator==(const DebugWindow&, const DebugWindow&) = default;
};

// --- The tables a bootstrap restart carries into the new runtime state ---
struct FontNameEntry {
  std::int32_t id = 0;
  std::int32_t option = -1;  // the character-set choice, 0 or 1; -1 while none was recorded
  friend bool operator==(const FontNameEntry&, const FontNameEntry&) = default;
};
class UserB0Tables final : public UserCallMaps {
public:
  [[nodiscard]] std::unique_ptr<UserCallMaps> clone() const override { return std::make_unique<UserB0Tables>(*this); }

  std::map<std::string, FontNameEntry> font_names;  // ids from 1, stable
  std::int32_t next_font_id = 1;
  std::set<std::string> font_resources;             // the registered font resources
  std::map<std::string, std::string> font_aliases;  // alias -> face
  std::array<std::optional<DebugWindow>, kDebugWindowSlots> debug_windows;  // none: a free slot
};

// The runtime's tables, made empty on first use. A carry-over of another kind is a broken invariant.
[[nodiscard]] UserB0Tables& user_b0_tables(RuntimeState& runtime);
// The tables when any call made them.
[[nodiscard]] const UserB0Tables* find_user_b0_tables(const RuntimeState& runtime);

// The id of a font name; a new name takes the next id. Option 0 or 1 records the name's character-set
// choice; any other option leaves it.
std::int32_t intern_font_name(RuntimeState& runtime, std::string_view name, std::int32_t option);

// Whether the handler serves a UserB0 number (the others answer not handled).
[[nodiscard]] bool user_b0_serves(std::uint16_t number);
// The UserB0 handler. `neighbours` answers which handles and font slots exist and resets the input
// configuration.
[[nodiscard]] vm::NativeCallResult user_b0_dispatch(RuntimeState& runtime, GraphNeighbours& neighbours,
                                                    vm::NativeCall& call);

}  // namespace quillmere::app
