#pragma once
// Folder listings for the scripts' EnumerateFiles and EnumerateDirectories calls: a Windows path whose
// last component is a wildcard (save\*.sav), optionally recursive, optionally limited. Under a file
// policy the policy's enumeration answers; without one the host folders below the game folder are
// walked here. Both give names relative to the listed folder with "\" separators, each folder's entries
// sorted by compare_walk_names (ASCII case ignored, listing order kept for names equal but for case),
// a matching folder before its contents.
//
// The walk without a policy keeps the policy walk's budgets: at most 64 folder levels and 100,000
// entries (the whole walk empties its result when it passes either), at most 10,000 results. It never
// follows a symbolic link into a folder (a link is listed as a file) and skips the engine's own
// ".quillmere-" files. Engine thread only.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs/descriptor.hpp"
#include "quillmere-app/files/src/game_files.hpp"

namespace quillmere::app {

// A pattern path ("/" separators) split into its folder part and its last component, the name pattern;
// ".", empty pieces and a trailing separator do not count, and a last component that is ".." or not
// UTF-8 leaves the pattern "*".
struct PatternPath {
  std::string folder;
  std::string pattern;
};
[[nodiscard]] PatternPath split_pattern_path(std::string_view path);

// The listing of a pattern path; empty on any failure.
[[nodiscard]] std::vector<std::string> enumerate_game_dir(const GameFileState& state, std::string_view pattern_path,
                                                          bool recursive, std::uint64_t limit, bool want_folders);

// Appends the entries of `folder` (and, when recursive, of its folders) whose name matches `pattern`,
// as paths relative to `walk_root`, until `out` holds `limit` texts (0: no limit beyond the result
// budget). A folder that cannot be listed adds nothing. Over the depth or entry budget: `out` is put
// back as it was and the answer is false.
bool enumerate_entries_recursive(std::string_view walk_root, std::string_view folder, std::string_view pattern,
                                 bool recursive, std::uint64_t limit, bool want_folders, std::vector<std::string>& out);
// The same walk for files only: folders are never appended, only entered when recursive.
bool enumerate_files_recursive(std::string_view walk_root, std::string_view folder, std::string_view pattern,
                               bool recursive, std::uint64_t limit, std::vector<std::string>& out);

// An open host folder read entry by entry, for the listing steps that look for one kind of entry.
class HostFolderEntries {
public:
  // Nothing when the folder cannot be opened.
  [[nodiscard]] static std::optional<HostFolderEntries> open(std::string folder);

  // The full path of the next entry that is itself a folder (a link to one does not count); nothing at
  // the end, and from then on.
  [[nodiscard]] std::optional<std::string> next_subdirectory_entry();
  // The full path of the next entry that is a regular file once links are followed; nothing at the end.
  [[nodiscard]] std::optional<std::string> next_matching_dir_entry();

private:
  HostFolderEntries(std::string folder, platform::fs::UniqueFd fd, platform::fs::DirectoryListing listing)
      : folder_(std::move(folder)), fd_(std::move(fd)), listing_(std::move(listing)) {}
  // The next name other than "." and "..", or nothing at the end or after a failed read.
  [[nodiscard]] std::optional<std::string> next_name();

  std::string folder_;
  platform::fs::UniqueFd fd_;
  platform::fs::DirectoryListing listing_;
  bool ended_ = false;
};

}  // namespace quillmere::app
