#pragma once
// The one place the plugin asks the game folder which text encoding it uses: the folder is mounted
// without a session and its scenario scripts are probed.

#include <expected>
#include <string>
#include <string_view>

namespace quillmere::hexaplume::plugin {

// The encoding name the mounted folder uses ("cp932", "gbk", "cp949", "cp1251" or "utf8"), or the
// mount's failure text. Host thread; the folder is not kept open.
[[nodiscard]] std::expected<std::string, std::string> game_folder_text_encoding(std::string_view resource_root);

}  // namespace quillmere::hexaplume::plugin
