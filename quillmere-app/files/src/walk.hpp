#pragma once
// The one walk every tree beneath a policy root is read with. It lists each folder through a descriptor
// of its own, opens each entry relative to its parent's descriptor (never by a path from the root),
// refuses symbolic links and anything that is neither a regular file nor a folder, and stops at fixed
// depth and entry budgets. Five behaviours differ only in what they collect.
//
// Order of visits: the names of a folder sorted by compare_walk_names (ties keep listing order), each
// subfolder entered at its place, depth first. The first error ends the walk; records appended before
// it stay in the caller's list. Runs on the calling thread, shares nothing but its arguments.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs/file_reader.hpp"
#include "quillmere-app/files/src/file_policy.hpp"
#include "quillmere-archive/src/archive_set.hpp"

namespace quillmere::app {

inline constexpr std::uint32_t kMaxWalkDepth = 64;           // deepest folder level entered (start = 0)
inline constexpr std::uint64_t kMaxWalkEntries = 100'000;    // entries of one whole walk, "." and ".." not counted
inline constexpr std::size_t kMaxArchiveDescriptors = 512;   // archives one collection may hold
inline constexpr std::uint64_t kMaxEnumerateResults = 10'000;  // names one enumeration returns

// Names of the engine's own files (session lock, save temporaries, platform store) begin with
// ".quillmere-", ASCII case ignored: every walk skips them and no script path may name them.
[[nodiscard]] bool is_engine_file_name(std::string_view name);

// One collected file: its path and an open read-only descriptor of it, owned.
struct WalkedFile {
  std::string path;
  UniqueFd file;
};

// A folder to walk: its descriptor (a policy root or a folder opened beneath one), the relative path of
// its entries' prefix (empty at the start), its depth (0 at the start) and the walk's entry counter
// (0 at the start; shared by every folder of the walk).
struct WalkFolder {
  int fd;
  std::string_view prefix;
  std::uint32_t depth;
  std::uint64_t& counter;
};

// ASCII letters lowered, then bytewise unsigned, a prefix before the longer name.
[[nodiscard]] bool compare_walk_names(std::string_view a, std::string_view b);

// Checks a whole tree; collects nothing.
[[nodiscard]] FileResult<void> validate_folder_tree(WalkFolder folder);

// Font files (".ttf", ".otf", ".ttc", ".otc") at most three folder levels below the start and
// executables (".exe") at the start, as regular files with duplicated descriptors; paths relative to
// the start ("fonts/a.ttf"). Entries whose relative path is not UTF-8 are passed over.
[[nodiscard]] FileResult<void> collect_font_and_exe_files(WalkFolder folder, std::vector<WalkedFile>& out);

// Every regular file whose first bytes are an archive header, whatever its name, with a duplicated
// descriptor rewound to the start; path = `root_path` joined with the relative path. More than
// kMaxArchiveDescriptors in `out` fails with "archive descriptor budget exceeded".
[[nodiscard]] FileResult<void> collect_archive_descriptors(WalkFolder folder, std::vector<WalkedFile>& out,
                                                           std::string_view root_path);

// The walked archives as the archive set takes them; each reader owns its descriptor.
[[nodiscard]] std::vector<archive::ArchiveFile> walked_archive_files(std::vector<WalkedFile> files);

struct EnumerationRequest {
  std::string pattern;             // Windows wildcard matched against each entry's name
  bool want_directories = false;   // list folders instead of files
  bool map_overlay_names = false;  // list language-overlay archives under their base archive's name
  bool recursive = false;
  std::uint64_t limit = 0;         // 0: kMaxEnumerateResults; larger values are cut to it
  std::vector<std::string> results{};  // relative paths with "\" separators, without repeats
};

// Appends to request.results the entries matching the pattern, up to the limit; past the limit the walk
// still reads, counts, checks and descends, it only stops adding names.
[[nodiscard]] FileResult<void> enumerate_tree_matches(WalkFolder folder, EnumerationRequest& request);

// One entry of the top folder as list_top_level_entries hands it over: the name's bytes, an open
// read-only descriptor (the callback may duplicate it; it is closed afterwards) and its type.
struct TopLevelEntry {
  std::string_view name;
  int fd;
  platform::fs::EntryType type;  // Regular or Directory; anything else has failed the listing
};

// Lists the top folder of `root` under the walk's rules (its own counter, the same skipping, opening
// and type checks), handing each entry in walk order to `visit`; an error of `visit` ends the listing.
[[nodiscard]] FileResult<void> list_top_level_entries(int root,
                                                      const std::function<FileResult<void>(const TopLevelEntry&)>& visit);

}  // namespace quillmere::app
