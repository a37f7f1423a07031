// The input is a path a script names (and, after its first NUL, a wildcard pattern): it is parsed,
// rewritten for the user area, read, queried and listed through a file policy over a small game folder
// and user folder made once in a temporary folder, and mapped to a host path the confined way used
// without a policy. Beside the two roots lies a file that no path may reach; links inside the game
// folder point at it and at the folder around the roots. A read that returns its bytes, a listing that
// names it, or a confined host path that leads out of the game folder is a finding.

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_target.hpp"
#include "quillmere-app/files/src/file_policy.hpp"
#include "quillmere-app/files/src/user_files.hpp"
#include "quillmere-app/files/src/wildcard.hpp"
#include "quillmere-app/files/src/game_files.hpp"
#include "quillmere-app/files/src/script_paths.hpp"

using namespace quillmere::app;
namespace stdfs = std::filesystem;

namespace {

constexpr std::string_view kOutsideText = "outside the roots";

void write_file(const stdfs::path& path, std::string_view text) {
  stdfs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

struct Folders {
  stdfs::path scratch;
  FilePolicy policy;
  GameFileState files;  // the road without a policy over the same game folder

  ~Folders() {
    std::error_code ignored;
    stdfs::remove_all(scratch, ignored);
  }
};

const Folders& folders() {
  static const Folders made = [] {
    std::string name = (stdfs::temp_directory_path() / "quillmere-fuzz-files-XXXXXX").string();
    if (::mkdtemp(name.data()) == nullptr) {
      std::perror("fuzz_files: mkdtemp");
      std::abort();
    }
    const stdfs::path scratch = name;
    write_file(scratch / "outside.txt", kOutsideText);
    write_file(scratch / "game/Data/a.txt", "game a");
    write_file(scratch / "game/DATA/A.TXT", "game A");  // two names that differ in case only
    write_file(scratch / "game/sub/deeper/b.bin", "game b");
    write_file(scratch / "game/save001.sud", "game save");
    write_file(scratch / "user/save001.sud", "user save");
    write_file(scratch / "user/UserData/c.dat", "user c");
    // The links get a folder of their own: a listing that meets one fails as a whole.
    stdfs::create_directories(scratch / "game/links");
    stdfs::create_symlink(scratch / "outside.txt", scratch / "game/links/outside.txt");
    stdfs::create_directory_symlink(scratch, scratch / "game/links/up");
    auto policy = open_file_policy((scratch / "game").string(), (scratch / "user").string());
    if (!policy) {
      std::fprintf(stderr, "fuzz_files: no policy over %s: %s\n", scratch.c_str(), policy.error().display().c_str());
      std::abort();
    }
    return Folders{scratch, std::move(*policy), GameFileState::make((scratch / "game").string(), nullptr)};
  }();
  return made;
}

[[noreturn]] void escaped(std::string_view what, std::string_view path) {
  std::fprintf(stderr, "fuzz_files: %.*s reached outside the roots: \"%.*s\"\n", static_cast<int>(what.size()),
               what.data(), static_cast<int>(path.size()), path.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quillmere::fuzz::quiet_log();
  const Folders& f = folders();
  const auto bytes = quillmere::fuzz::input(data, size);
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const std::size_t split = text.find('\0');
  const std::string_view path = text.substr(0, split);
  const std::string_view pattern = split == std::string_view::npos ? std::string_view("*") : text.substr(split + 1);

  (void)parse_relative_path(path);
  (void)resource_path_maps_to_user(path);
  (void)matches_dos_wildcard(pattern, path);
  for (const std::string& candidate : {std::string(path), to_user_virtual_path(path)}) {
    if (auto read = policy_read_file(f.policy, candidate);
        read && std::string_view(reinterpret_cast<const char*>(read->data()), read->size()) == kOutsideText)
      escaped("a read", candidate);
    (void)policy_metadata(f.policy, candidate);
    (void)policy_metadata_for_script_path(f.policy, candidate);
  }
  if (const auto host = host_path_without_policy(*f.files.archives, f.files.roots, path)) {
    std::error_code error;
    const stdfs::path resolved = stdfs::weakly_canonical(*host, error);
    const stdfs::path game = stdfs::canonical(f.scratch / "game");
    if (!error) {
      const auto [left, right] = std::mismatch(game.begin(), game.end(), resolved.begin(), resolved.end());
      (void)right;
      if (left != game.end()) escaped("a confined host path", path);
    }
  }
  EnumerateOptions options;
  options.recursive = !pattern.empty() && (pattern.front() & 1);
  options.limit = 64;
  options.want_folders = !pattern.empty() && (pattern.front() & 2);
  const std::string listed = std::string(path) + (split == std::string_view::npos ? "" : "/" + std::string(pattern));
  if (auto names = policy_enumerate_dir(*f.policy.resource_root, *f.policy.user_root, listed, options)) {
    for (const std::string& name : *names)
      if (name.find("outside") != std::string::npos) escaped("a listing", listed);
  }
  return 0;
}
