/*
 * Lists a single host folder by opening it and examining each name relative to that descriptor.
 * list_folder_entries does the reading, and the other functions filter its result by type, turning
 * a folder that cannot be opened into no names at all. Nothing is kept between calls.
 */
#include "quillmere-app/files/src/folder_listing.hpp"

#include <fcntl.h>

#include <algorithm>

#include "platform/fs/descriptor.hpp"
#include "platform/text/utf8.hpp"

namespace quillmere::app {
namespace {

namespace pfs = platform::fs;

std::vector<std::string> names_of_type(const std::filesystem::path& folder, pfs::EntryType type) {
  std::vector<std::string> names;
  std::optional<std::vector<FolderEntry>> entries = list_folder_entries(folder);
  if (!entries) return names;
  for (FolderEntry& entry : *entries)
    if (entry.type == type && platform::text::is_valid_utf8(entry.name)) names.push_back(std::move(entry.name));
  return names;
}

}  // namespace

std::optional<std::vector<FolderEntry>> list_folder_entries(const std::filesystem::path& folder) {
  // Without O_NOFOLLOW a link given as the folder itself is opened; links are left unfollowed only
  // among the entries.
  auto fd = pfs::open_at(AT_FDCWD, folder.c_str(), O_RDONLY | O_DIRECTORY);
  if (!fd) return std::nullopt;
  auto listing = pfs::DirectoryListing::open(fd->get());
  if (!listing) return std::nullopt;
  std::vector<FolderEntry> entries;
  while (true) {
    auto name = listing->next();
    if (!name || !*name) break;
    if (**name == "." || **name == "..") continue;
    const std::string owned(**name);
    // Looked up beneath the open descriptor, so renaming the folder meanwhile does not matter. An
    // entry deleted since it was listed fails here and is skipped.
    auto status = pfs::stat_at(fd->get(), owned.c_str(), false);
    if (!status) continue;
    entries.push_back({owned, status->type});
  }
  return entries;
}

std::vector<std::string> collect_subdirectory_names(const std::filesystem::path& folder) {
  return names_of_type(folder, pfs::EntryType::Directory);
}

std::vector<std::string> collect_file_names(const std::filesystem::path& folder) {
  return names_of_type(folder, pfs::EntryType::Regular);
}

// Filters by itself instead of using names_of_type, which would drop names that are not valid
// UTF-8.
void list_subfolder_paths(std::vector<std::filesystem::path>& out, const std::filesystem::path& folder) {
  std::vector<std::string> names;
  std::optional<std::vector<FolderEntry>> entries = list_folder_entries(folder);
  if (!entries) return;
  for (FolderEntry& entry : *entries)
    if (entry.type == pfs::EntryType::Directory) names.push_back(std::move(entry.name));
  // Directory order is arbitrary, so sorting makes the result repeatable; by bytes, B comes before
  // a. Paths already in out keep their places.
  std::ranges::sort(names);
  for (const std::string& name : names) out.push_back(folder / name);
}

}  // namespace quillmere::app
