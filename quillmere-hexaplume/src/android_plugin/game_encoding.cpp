#include "quillmere-hexaplume/src/android_plugin/game_encoding.hpp"

#include <mutex>

#include "platform/log/log.hpp"

namespace quillmere::hexaplume::plugin {

std::expected<std::string, std::string> game_folder_text_encoding(std::string_view) {
  static std::once_flag warned;
  std::call_once(warned, [] {
    QM_WARN("quillmere::plugin",
            "the game folder mount is not built yet: the text encoding is not detected (cp932 assumed)");
  });
  return std::string("cp932");
}

}  // namespace quillmere::hexaplume::plugin
