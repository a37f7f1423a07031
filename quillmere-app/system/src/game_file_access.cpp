/*
 * Maps script paths to host paths that stay inside the game folder, and reads user files through
 * that mapping when no file policy is installed. confined_game_path works in stages: trim and turn
 * the slashes, choose the base by the path's form, refuse "..", then resolve links and compare
 * with the resolved root. With a policy, reads go to the policy's user root and no host path is
 * given out.
 */
#include "quillmere-app/system/src/game_file_access.hpp"

#include <fcntl.h>

#include <system_error>

#include "platform/fs/descriptor.hpp"
#include "quillmere-app/files/src/user_files.hpp"
#include "quillmere-archive/src/archive_format.hpp"

namespace quillmere::app {
namespace {

namespace stdfs = std::filesystem;

std::string_view trim_ascii_space(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  const std::size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// Compares whole components, not characters, so /games/ab does not lie within /games/a.
bool lies_within(const stdfs::path& path, const stdfs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator of the root
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

}  // namespace

std::optional<stdfs::path> confined_game_path(const stdfs::path& game_root, std::string_view script_path) {
  if (game_root.empty()) return std::nullopt;
  std::string path(trim_ascii_space(script_path));
  for (char& c : path)
    if (c == '\\') c = '/';
  if (path.empty()) return std::nullopt;

  constexpr std::string_view kGameDrive = "c:/game";
  stdfs::path mapped;
  const std::string lowered = archive::ascii_lowered(path);
  if (lowered == kGameDrive || lowered.starts_with(std::string(kGameDrive) + "/")) {
    // "C:\Game\save\a.dat" is cut to "/save/a.dat"; relative_path then drops the leading slash,
    // since joining an absolute path would replace game_root.
    mapped = game_root / stdfs::path(path.substr(kGameDrive.size())).relative_path();
  } else if (path.starts_with("//") || (path.size() >= 2 && path[1] == ':')) {
    return std::nullopt;  // a network share or another drive
  } else if (path.front() == '/') {
    // An absolute host path is taken as it stands and has to pass the root check below.
    mapped = path;
  } else {
    mapped = game_root / path;
  }
  for (const stdfs::path& component : mapped)
    if (component == "..") return std::nullopt;

  std::error_code ec;
  // Both sides are resolved before comparing, or a game folder reached through a link would not
  // match its own files.
  const stdfs::path root = stdfs::canonical(game_root, ec);
  if (ec) return std::nullopt;
  // Links resolved as far as the path exists, so a link inside the folder cannot lead out of it.
  const stdfs::path resolved = stdfs::weakly_canonical(mapped, ec);
  if (ec || !lies_within(resolved, root)) return std::nullopt;
  return resolved;
}

std::optional<stdfs::path> ConfinedGameFiles::host_path_without_policy(std::string_view script_path) {
  if (file_policy_installed()) return std::nullopt;
  return confined_game_path(game_root_, script_path);
}

std::optional<Bytes> ConfinedGameFiles::read_user_file_bytes(std::string_view path) {
  if (const std::optional<FilePolicy> policy = clone_thread_file_policy()) {
    FileResult<Bytes> bytes = policy_read_user_file(*policy->user_root, path);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
  }
  const std::optional<stdfs::path> host_path = confined_game_path(game_root_, path);
  if (!host_path) return std::nullopt;
  // O_NONBLOCK keeps the open from waiting for a writer if the path names a pipe.
  FileResult<UniqueFd> fd = platform::fs::open_at(AT_FDCWD, host_path->c_str(), O_RDONLY | O_NONBLOCK);
  if (!fd) return std::nullopt;
  FileResult<Bytes> bytes = read_regular_file_capped(std::move(*fd), kUserFileCap, "user file budget exceeded",
                                                     platform::fs::io_error(IoErrorKind::InvalidInput));
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace quillmere::app
