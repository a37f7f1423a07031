#pragma once
// Scratch game and user folders on the real file system, and the small makers the file tests share.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere-app/files/src/file_policy.hpp"
#include "quillmere-archive/tests/fixtures/archive_writer.hpp"

namespace quillmere::app::testing {

namespace stdfs = std::filesystem;
using archive::fixtures::ScratchDir;

inline std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

inline void write_text(const stdfs::path& path, std::string_view text) {
  if (path.has_parent_path()) stdfs::create_directories(path.parent_path());
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << text;
  if (!file) throw std::runtime_error("cannot write " + path.string());
}

// A file of `size` bytes that takes no disk space.
inline void write_sparse(const stdfs::path& path, std::uint64_t size) {
  write_text(path, "");
  stdfs::resize_file(path, size);
}

inline void make_fifo(const stdfs::path& path) {
  if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed for " + path.string());
}

// `count` empty files named {stem}{index} in `folder`.
inline void fill_folder(const stdfs::path& folder, std::size_t count, std::string_view stem = "f") {
  stdfs::create_directories(folder);
  for (std::size_t i = 0; i < count; ++i) std::ofstream(folder / (std::string(stem) + std::to_string(i)));
}

// "{kind name}" or "{kind name}: {text}" of a failed result, "ok" of a good one.
template <typename T>
std::string outcome(const FileResult<T>& result) {
  if (result) return "ok";
  std::string text(platform::fs::io_error_kind_name(result.error().kind));
  if (!result.error().message.empty()) text += ": " + result.error().message;
  return text;
}

// A game folder and a user folder side by side, with the policy over them.
class PolicyFolders {
public:
  explicit PolicyFolders(std::string_view name) : scratch_(name) {
    stdfs::create_directories(game());
    stdfs::create_directories(user());
  }

  [[nodiscard]] stdfs::path game() const { return scratch_ / "game"; }
  [[nodiscard]] stdfs::path user() const { return scratch_ / "user"; }
  [[nodiscard]] stdfs::path scratch() const { return scratch_.path(); }

  // Opened on first use, after the test has laid out its files.
  [[nodiscard]] const FilePolicy& policy() {
    if (!policy_) {
      auto opened = open_file_policy(game().string(), user().string());
      if (!opened) throw std::runtime_error("policy: " + opened.error().display());
      policy_ = std::move(*opened);
    }
    return *policy_;
  }
  [[nodiscard]] const PolicyRoot& game_root() { return *policy().resource_root; }
  [[nodiscard]] const PolicyRoot& user_root() { return *policy().user_root; }

private:
  ScratchDir scratch_;
  std::optional<FilePolicy> policy_;
};

}  // namespace quillmere::app::testing
