#pragma once
// The one place the plugin asks the game folder which text encoding it uses. Until the folder can be
// mounted without a session, the answer is "cp932" (the engine family's native Shift_JIS), which maps
// to the automatic setting, and a warning says once that detection is missing.

#include <expected>
#include <string>
#include <string_view>

namespace quillmere::hexaplume::plugin {

// The encoding name the mounted folder would use ("cp932", "gbk", "cp949", "cp1251" or "utf8"), or the
// mount's failure text. Host thread; the folder is not kept open.
[[nodiscard]] std::expected<std::string, std::string> game_folder_text_encoding(std::string_view resource_root);

}  // namespace quillmere::hexaplume::plugin
