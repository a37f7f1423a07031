#pragma once
// The game's own fonts: which files of a game folder may hold them. Names are compared with their ASCII
// letters lowered; other bytes compare as they are. Pure; thread-safe.

#include <string_view>

namespace quillmere::app {

// Ends in ".ttf", ".otf", ".ttc" or ".otc".
[[nodiscard]] bool is_font_file_name(std::string_view name);
// Ends in ".exe".
[[nodiscard]] bool is_exe_file_name(std::string_view name);
// Ends in ".exe", ".cpk" or ".evb": files that may carry a packed-file overlay of the game folder.
[[nodiscard]] bool is_game_package_file_name(std::string_view name);

}  // namespace quillmere::app
