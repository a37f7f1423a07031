#pragma once
// What the save and hash back ends ask of the game folder's script-file layer: the host path of a
// script path when no file policy is installed, the runtime's file caches, and the whole-file read of
// user data. The script-file layer implements it; until it lands, `ConfinedGameFiles` stands in: it
// maps paths the confined way below and has no caches to empty (none exist yet).
//
// Host paths without a policy are confined to the game folder: a path is mapped (a "C:\Game\" prefix
// onto the game folder, other absolute paths kept, relative ones joined to the game folder) and then
// refused when it has a ".." component, names another drive or a network share, or, with symbolic
// links resolved as far as the path exists, lies outside the game folder.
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

// The confined mapping of the header, for a game folder.
[[nodiscard]] std::optional<std::filesystem::path> confined_game_path(const std::filesystem::path& game_root,
                                                                      std::string_view script_path);

class ConfinedGameFiles final : public GameFileAccess {
public:
  explicit ConfinedGameFiles(std::filesystem::path game_root) : game_root_(std::move(game_root)) {}
  std::optional<std::filesystem::path> host_path_without_policy(std::string_view script_path) override;
  void clear_file_caches() override {}
  // With a policy, the user file beneath the user root; without, the confined host path's file, at
  // most kUserFileCap bytes.
  std::optional<Bytes> read_user_file_bytes(std::string_view path) override;

private:
  std::filesystem::path game_root_;
};

}  // namespace quillmere::app
