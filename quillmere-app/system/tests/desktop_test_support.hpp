#pragma once
// A scratch game folder (beside a user folder and whatever a test puts around them) for the installer,
// registry and shortcut tests, with a hosted runtime over it and a snapshot of the whole scratch tree.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>

#include "quillmere-app/files/src/game_files.hpp"
#include "quillmere-app/files/tests/files_test_support.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"

namespace quillmere::app::testing {

inline std::string read_file(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline mode_t permission_bits(const stdfs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Every entry below `folder` by relative path: "dir", "link -> target" or the file's bytes.
inline std::map<std::string, std::string> tree_of(const stdfs::path& folder) {
  std::map<std::string, std::string> tree;
  for (const auto& entry : stdfs::recursive_directory_iterator(folder)) {
    const std::string name = stdfs::relative(entry.path(), folder).string();
    if (entry.is_symlink())
      tree[name] = "link -> " + stdfs::read_symlink(entry.path()).string();
    else if (entry.is_directory())
      tree[name] = "dir";
    else
      tree[name] = read_file(entry.path());
  }
  return tree;
}

struct DesktopFolders {
  PolicyFolders folders;
  GameFileState files;
  RuntimeState runtime;

  explicit DesktopFolders(std::string_view name)
      : folders(name), files(GameFileState::make(folders.game().string(), nullptr)) {
    runtime.game.hosted = true;
    runtime.game.resource_root = folders.game();
  }
  [[nodiscard]] stdfs::path game() const { return folders.game(); }
  [[nodiscard]] stdfs::path scratch() const { return folders.scratch(); }
  [[nodiscard]] std::map<std::string, std::string> tree() const { return tree_of(scratch()); }
};

}  // namespace quillmere::app::testing
