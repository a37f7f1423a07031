#include "quillmere-hexaplume/src/android_plugin/folder_report.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "platform/text/utf8.hpp"
#include "quillmere-hexaplume/include/quillmere_engine.h"
#include "quillmere-hexaplume/src/android_plugin/plugin_instance.hpp"
#include "quillmere-hexaplume/src/status.hpp"

namespace quillmere::hexaplume::plugin {

std::int32_t inspect_game_folder(const char* game_root, char* dst, std::size_t dst_len, const GameFolderMounter& mount) {
  if (!game_root || !*game_root || !platform::text::is_valid_utf8(game_root)) {
    set_last_error(kMissingGameRoot);
    return HXMVK_BAD_ARGUMENT;
  }
  // The record holds no open archive: the folder is closed again once it is described.
  const archive::ArchiveResult<app::GameFolderMount> mounted = mount(game_root);
  if (!mounted) {
    const std::string message = mounted.error().display();
    set_last_error(message);
    return classify_engine_error(message);
  }
  const std::string document = app::game_folder_json(*mounted);
  // A buffer too small for the document and its NUL is left untouched: the host asks again.
  if (dst && dst_len > document.size()) {
    std::memcpy(dst, document.data(), document.size());
    dst[document.size()] = '\0';
  }
  constexpr std::size_t kMaxResult = std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(std::min(document.size(), kMaxResult - 1) + 1);
}

std::int32_t plugin_inspect_game_with(const char* game_root, char* dst, std::size_t dst_len,
                                      const GameFolderMounter& mount) noexcept {
  try {
    // The export's body, not the export: a failure inside the mount is this slot's to report.
    const std::int32_t result = inspect_game_folder(game_root, dst, dst_len, mount);
    if (result < 0)
      if (const std::string reason = take_thread_last_error(); !reason.empty()) set_plugin_error(reason);
    return result;
  } catch (...) {
    try {
      set_plugin_error(kInspectGamePanic);
    } catch (...) {
    }
    return -1;
  }
}

std::int32_t plugin_inspect_game(const char* game_root, std::uintptr_t, char* dst, std::size_t dst_len) noexcept {
  return plugin_inspect_game_with(game_root, dst, dst_len, app::mount_game_folder);
}

}  // namespace quillmere::hexaplume::plugin

extern "C" {

HXMVK_EXPORT int32_t hxmvk_inspect(const char* game_root, char* dst, size_t dst_len) noexcept {
  using namespace quillmere::hexaplume;
  try {
    return plugin::inspect_game_folder(game_root, dst, dst_len, quillmere::app::mount_game_folder);
  } catch (...) {
    try {
      set_last_error(kExportPanic);
    } catch (...) {
    }
    return HXMVK_PANIC;
  }
}

}  // extern "C"
