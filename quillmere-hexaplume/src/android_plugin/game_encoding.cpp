/*
 * Mounts the whole game folder to read one field, its text encoding; a failed mount becomes its
 * display text. The mount ends with the call.
 */
#include "quillmere-hexaplume/src/android_plugin/game_encoding.hpp"

#include "quillmere-app/runtime/src/game_folder_mount.hpp"

namespace quillmere::hexaplume::plugin {

std::expected<std::string, std::string> game_folder_text_encoding(std::string_view resource_root) {
  archive::ArchiveResult<app::GameFolderMount> mount = app::mount_game_folder(std::string(resource_root));
  if (!mount) return std::unexpected(mount.error().display());
  return std::move(mount->text_encoding);
}

}  // namespace quillmere::hexaplume::plugin
