#pragma once
// Plain listings of a host folder for the runs without a file policy: the game folder mount and the
// host capabilities. No walk budgets apply (each listing reads one folder), symbolic links are never
// followed (a link is neither a file nor a folder here), and an entry that cannot be examined is
// skipped rather than failing the listing. Runs on the calling thread; shares nothing.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/fs/file_reader.hpp"

namespace quillmere::app {

struct FolderEntry {
  std::string name;  // the name's bytes as listed
  platform::fs::EntryType type;  // as listed: a symbolic link is Other
};

// The entries of `folder` in directory order ("." and ".." left out); nothing when the folder cannot be
// opened. A read error part-way ends the listing with what was read so far.
[[nodiscard]] std::optional<std::vector<FolderEntry>> list_folder_entries(const std::filesystem::path& folder);

// The folder's subfolders and regular files with valid UTF-8 names, in directory order; empty when the
// folder cannot be listed.
[[nodiscard]] std::vector<std::string> collect_subdirectory_names(const std::filesystem::path& folder);
[[nodiscard]] std::vector<std::string> collect_file_names(const std::filesystem::path& folder);

// Appends the full paths of the folder's subfolders (links to folders left out), sorted by name bytes;
// appends nothing when the folder cannot be listed. Never fails.
void list_subfolder_paths(std::vector<std::filesystem::path>& out, const std::filesystem::path& folder);

}  // namespace quillmere::app
