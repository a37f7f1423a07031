/*
 * Lists host folders for wildcard queries, either by handing the query to the installed file
 * policy or by walking the disk. Without a policy, enumerate_game_dir splits the pattern path,
 * confines the folder part to the allowed roots and starts the walk. One HostWalk carries the
 * output, the entry count and the over-budget flag through every folder level. The walk opens its
 * start folder as given, so confining it is the caller's duty. HostFolderEntries is a separate
 * one-pass reader: both of its searches use up the same listing.
 */
#include "quillmere-app/files/src/script_enumeration.hpp"

#include <fcntl.h>

#include <algorithm>

#include "platform/text/utf8.hpp"
#include "quillmere-app/files/src/host_paths.hpp"
#include "quillmere-app/files/src/user_files.hpp"
#include "quillmere-app/files/src/walk.hpp"
#include "quillmere-app/files/src/wildcard.hpp"
#include "quillmere-archive/src/archive_format.hpp"

namespace quillmere::app {
namespace {

namespace pfs = platform::fs;

// O_NOFOLLOW makes the open fail on a link, even when an entry became one after visit looked at
// its type.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW;

struct HostWalk {
  std::string_view pattern;
  bool recursive;
  bool want_folders;
  std::uint64_t limit;  // never 0: the result budget stands in for "no limit"
  std::vector<std::string>& out;
  std::uint64_t entries = 0;
  bool over_budget = false;

  // Counts what the caller already had in the vector: with 3 texts in it and a limit of 5, the
  // walk adds at most 2.
  [[nodiscard]] bool full() const { return out.size() >= limit; }

  // Bad UTF-8 is replaced in the output text only; visit goes on using the raw bytes to open and
  // stat entries.
  void append(std::string_view relative) {
    std::string text = platform::text::utf8_lossy(relative);
    std::replace(text.begin(), text.end(), '/', '\\');
    out.push_back(std::move(text));
  }

  // Lists one folder (its descriptor), `prefix` being its path relative to the walk root.
  void visit(int folder, const std::string& prefix, std::uint32_t depth) {
    // The start folder has depth 0, so a folder at exactly kMaxWalkDepth is still listed.
    if (depth > kMaxWalkDepth) {
      over_budget = true;
      return;
    }
    std::vector<std::string> names;
    {
      // The block ends the listing's life before the recursion below starts.
      auto listing = pfs::DirectoryListing::open(folder);
      if (!listing) return;
      for (;;) {
        auto name = listing->next();
        if (!name || !*name) break;
        if (**name == "." || **name == "..") continue;
        // The count runs over all folders of the walk and includes entries that later fail the
        // pattern or are skipped as engine files.
        if (++entries > kMaxWalkEntries) {
          over_budget = true;
          return;
        }
        names.emplace_back(**name);
      }
    }
    // Sorting before the limit applies makes a limited result the first names in walk order, not
    // whichever the disk gave first.
    std::stable_sort(names.begin(), names.end(),
                     [](const std::string& a, const std::string& b) { return compare_walk_names(a, b); });
    for (const std::string& name : names) {
      // Tested again after each recursion, so a full result or a passed budget unwinds all levels.
      if (full() || over_budget) return;
      if (is_engine_file_name(name)) continue;
      // The entry itself is examined, not a link's target; one that vanished since the listing is
      // skipped.
      const auto status = pfs::stat_at(folder, name.c_str(), false);
      if (!status) continue;
      const std::string relative = prefix.empty() ? name : prefix + "/" + name;
      const bool matches = matches_dos_wildcard(pattern, platform::text::utf8_lossy(name));
      if (status->type != pfs::EntryType::Directory) {
        if (!want_folders && matches) append(relative);
        continue;
      }
      if (want_folders && matches) append(relative);
      // A folder is entered whether or not its own name matches: "*.sav" finds "a\x.sav" although
      // "a" does not match.
      if (!recursive) continue;
      // Opened relative to its parent without following a link, so the walk never leaves the tree.
      if (auto child = pfs::open_at(folder, name.c_str(), kFolderFlags)) visit(child->get(), relative, depth + 1);
    }
  }
};

bool walk_host_folder(std::string_view walk_root, std::string_view folder, std::string_view pattern, bool recursive,
                      std::uint64_t limit, bool want_folders, std::vector<std::string>& out) {
  const std::size_t before = out.size();
  // A limit above the result budget is cut down to it.
  const std::uint64_t cap = limit == 0 ? kMaxEnumerateResults : std::min(limit, kMaxEnumerateResults);
  HostWalk walk{pattern, recursive, want_folders, cap, out};
  if (walk.full()) return true;
  const std::string folder_text(folder);
  auto fd = pfs::open_at(AT_FDCWD, folder_text.c_str(), O_RDONLY | O_DIRECTORY);
  if (!fd) return true;
  // The prefix is what remains of the folder below the walk root; for a folder outside that root
  // the names carry its full path.
  const std::optional<std::string> below = path_below(folder, walk_root);
  walk.visit(fd->get(), below ? *below : folder_text, 0);
  if (!walk.over_budget) return true;
  // Removes only what this walk appended; reaching the result limit is no failure and keeps
  // everything.
  out.resize(before);
  return false;
}


}  // namespace

PatternPath split_pattern_path(std::string_view path) {
  const bool absolute = path.starts_with('/');
  std::vector<std::string_view> parts;
  for (std::string_view part : path_components(path))
    if (part != ".") parts.push_back(part);
  PatternPath out{absolute ? "/" : "", "*"};
  if (!parts.empty() && parts.back() != "..") {
    if (archive::is_valid_utf8(parts.back())) out.pattern = std::string(parts.back());
    parts.pop_back();
  } else if (!parts.empty()) {
    parts.pop_back();
  }
  for (std::string_view part : parts) out.folder = out.folder.empty() ? std::string(part) : join_host_path(out.folder, part);
  return out;
}

std::vector<std::string> enumerate_game_dir(const GameFileState& state, std::string_view pattern_path, bool recursive,
                                            std::uint64_t limit, bool want_folders) {
  if (const std::optional<FilePolicy> policy = clone_thread_file_policy()) {
    auto names = policy_enumerate_dir(*policy->resource_root, *policy->user_root, to_user_virtual_path(pattern_path),
                                      EnumerateOptions{recursive, limit, want_folders});
    return names ? std::move(*names) : std::vector<std::string>{};
  }
  std::string path(pattern_path);
  std::replace(path.begin(), path.end(), '\\', '/');
  const PatternPath split = split_pattern_path(path);
  std::optional<std::string> folder;
  // A bare pattern such as "*.sav" means the game folder; it needs its own branch because
  // host_path_without_policy refuses blank text.
  if (!split.folder.empty())
    folder = host_path_without_policy(*state.archives, state.roots, platform::text::utf8_lossy(split.folder));
  else
    folder = confine_host_path(state.roots, state.roots.game_folder);
  std::vector<std::string> out;
  // The answer can be ignored: over budget, the walk has already emptied the vector again.
  if (folder) enumerate_entries_recursive(*folder, *folder, split.pattern, recursive, limit, want_folders, out);
  return out;
}

bool enumerate_entries_recursive(std::string_view walk_root, std::string_view folder, std::string_view pattern,
                                 bool recursive, std::uint64_t limit, bool want_folders, std::vector<std::string>& out) {
  return walk_host_folder(walk_root, folder, pattern, recursive, limit, want_folders, out);
}

bool enumerate_files_recursive(std::string_view walk_root, std::string_view folder, std::string_view pattern,
                               bool recursive, std::uint64_t limit, std::vector<std::string>& out) {
  return walk_host_folder(walk_root, folder, pattern, recursive, limit, false, out);
}

std::optional<HostFolderEntries> HostFolderEntries::open(std::string folder) {
  auto fd = pfs::open_at(AT_FDCWD, folder.c_str(), O_RDONLY | O_DIRECTORY);
  if (!fd) return std::nullopt;
  auto listing = pfs::DirectoryListing::open(fd->get());
  if (!listing) return std::nullopt;
  // The descriptor is kept beside the listing because the searches stat names relative to it.
  return HostFolderEntries(std::move(folder), std::move(*fd), std::move(*listing));
}

std::optional<std::string> HostFolderEntries::next_name() {
  while (!ended_) {
    auto name = listing_.next();
    if (!name || !*name) {
      // Kept for good, so a failed or finished listing is not read again.
      ended_ = true;
      break;
    }
    if (**name != "." && **name != "..") return std::string(**name);
  }
  return std::nullopt;
}

std::optional<std::string> HostFolderEntries::next_subdirectory_entry() {
  while (auto name = next_name()) {
    const auto status = pfs::stat_at(fd_.get(), name->c_str(), false);
    if (status && status->type == pfs::EntryType::Directory) return join_host_path(folder_, *name);
  }
  return std::nullopt;
}

// Applies no name pattern; a dangling link fails the stat and is passed over.
std::optional<std::string> HostFolderEntries::next_matching_dir_entry() {
  while (auto name = next_name()) {
    const auto status = pfs::stat_at(fd_.get(), name->c_str(), true);
    if (status && status->type == pfs::EntryType::Regular) return join_host_path(folder_, *name);
  }
  return std::nullopt;
}

}  // namespace quillmere::app
