#pragma once
// What the save and hash back ends ask of the game folder's script-file layer: the host path of a
// script path when no file policy is installed, the runtime's file caches, and the whole-file read of
// user data. The script-file layer implements it (`ScriptFileAccess`, host_files.hpp) over the runtime's
// game files; tests count through it.
//
// Engine thread only.

#include <filesystem>
#include <optional>
#include <string_view>

#include "quillmere-app/files/src/file_policy.hpp"

namespace quillmere::app {

class GameFileAccess {
public:
  virtual ~GameFileAccess() = default;
  // The host path of a script path without a file policy; none when it cannot be mapped or leads out of
  // the game folder.
  [[nodiscard]] virtual std::optional<std::filesystem::path> host_path_without_policy(std::string_view script_path) = 0;
  // Empties the file-existence and file-size caches.
  virtual void clear_file_caches() = 0;
  // A whole user file (saves, configuration slots), or nothing when it is refused, missing or unreadable.
  [[nodiscard]] virtual std::optional<Bytes> read_user_file_bytes(std::string_view path) = 0;
};

}  // namespace quillmere::app
