/*
 * Walks a directory tree through open descriptors. visit_folder lists, counts and sorts the names
 * of one folder, opens and checks each entry, hands it to a step callable and, where asked,
 * recurses into subfolders. The validating, collecting and listing functions differ in the step
 * they supply, which filters entries and stores what it wants. The counter goes by reference
 * through the recursion, so one budget covers the whole tree. A descriptor given to a step closes
 * once that entry and its subtree are done, so a step that keeps a file duplicates it.
 */
#include "quillmere-app/files/src/walk.hpp"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <unordered_set>
#include <utility>

#include "platform/error.hpp"
#include "platform/fs/descriptor.hpp"
#include "platform/text/utf8.hpp"
#include "quillmere-app/files/src/wildcard.hpp"
#include "quillmere-app/files/src/game_fonts.hpp"
#include "quillmere-archive/src/archive_format.hpp"

namespace quillmere::app {
namespace {

namespace pfs = platform::fs;

// O_NONBLOCK: a pipe's open never waits; O_NOCTTY: a terminal device never becomes the process's own.
constexpr int kEntryOpenFlags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY;

std::unexpected<IoError> walk_error(IoErrorKind kind, const char* text) {
  return std::unexpected(pfs::io_error(kind, text));
}

unsigned char ascii_lower(unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; }

std::string join_relative(std::string_view prefix, std::string_view name) {
  std::string path(prefix);
  // No separator is added after an empty prefix or one that already ends in "/": "" and "a" give
  // "a", "fonts" and "a.ttf" give "fonts/a.ttf".
  if (!path.empty() && path.back() != '/') path += '/';
  path += name;
  return path;
}

// Valid only during the step call: the views point at strings local to visit_folder, so a step
// copies whatever it keeps.
struct VisitedEntry {
  std::string_view name;           // bytes as listed
  std::string_view relative_path;  // from the walk's start, "/" between components
  int fd;                          // open read-only, owned by the walk
  pfs::EntryType type;             // Regular or Directory
};

// Steps 2 to 5 of a folder: list, count, sort, and open and check each entry before handing it to
// `step`; `descend` says whether folders are entered (with depth + 1 and the same counter).
template <typename Step>
FileResult<void> visit_folder(int folder, std::string_view prefix, std::uint32_t depth, std::uint64_t& counter,
                              bool descend, Step& step) {
  // A folder at depth 64 is still read; one at 65 fails the whole walk even when it is empty,
  // because this test comes before the listing.
  if (depth > kMaxWalkDepth) return walk_error(IoErrorKind::InvalidData, "directory depth budget exceeded");

  // Names are copied out so that the listing is destroyed at the end of the block, before the
  // recursion, and does not stay open at each level.
  std::vector<std::string> names;
  {
    pfs::DirectoryListing listing = QM_TRY(pfs::DirectoryListing::open(folder));
    for (;;) {
      const std::optional<std::string_view> name = QM_TRY(listing.next());
      if (!name) break;
      if (*name == "." || *name == "..") continue;
      // Entry 100,000 passes and entry 100,001 fails. Counting while listing also bounds the
      // memory that the names of a huge folder can take.
      if (++counter > kMaxWalkEntries)
        return walk_error(IoErrorKind::InvalidData, "directory entry budget exceeded");
      names.emplace_back(*name);
    }
  }
  std::stable_sort(names.begin(), names.end(),
                   [](const std::string& a, const std::string& b) { return compare_walk_names(a, b); });

  for (const std::string& name : names) {
    if (is_engine_file_name(name)) continue;  // counted above, never opened
    const UniqueFd entry = QM_TRY(pfs::open_at(folder, name.c_str(), kEntryOpenFlags));
    // The type is asked of the open descriptor, not of the name, so the object checked is the one
    // the step receives even if the name is replaced meanwhile.
    const pfs::FileStatus status = QM_TRY(pfs::stat_fd(entry.get()));
    if (status.type == pfs::EntryType::Other) return walk_error(IoErrorKind::PermissionDenied, "special file denied");
    const std::string relative = join_relative(prefix, name);
    QM_TRY(step(VisitedEntry{name, relative, entry.get(), status.type}));
    if (descend && status.type == pfs::EntryType::Directory)
      QM_TRY(visit_folder(entry.get(), relative, depth + 1, counter, descend, step));
  }
  return {};
}

// The type of an entry asked again, as the collecting behaviours do before keeping a descriptor.
FileResult<pfs::EntryType> current_type(int fd) { return QM_TRY(pfs::stat_fd(fd)).type; }

}  // namespace

bool is_engine_file_name(std::string_view name) {
  constexpr std::string_view prefix = ".quillmere-";
  return name.size() >= prefix.size() && archive::equals_ignoring_ascii_case(name.substr(0, prefix.size()), prefix);
}

// The first differing byte decides. The unsigned casts keep UTF-8 bytes of 0x80 and above after
// ASCII where char is signed, and lowering puts "_" (95) before "A" (compared as 97). "Save" and
// "save" are equal here, so the caller needs a stable sort.
bool compare_walk_names(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char x = ascii_lower(static_cast<unsigned char>(a[i]));
    const unsigned char y = ascii_lower(static_cast<unsigned char>(b[i]));
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

FileResult<void> validate_folder_tree(WalkFolder folder) {
  // The step does nothing because the refusals and budgets are all in visit_folder; success means
  // the whole tree passed them.
  auto step = [](const VisitedEntry&) -> FileResult<void> { return {}; };
  return visit_folder(folder.fd, folder.prefix, folder.depth, folder.counter, true, step);
}

FileResult<void> collect_font_and_exe_files(WalkFolder folder, std::vector<WalkedFile>& out) {
  auto step = [&out](const VisitedEntry& entry) -> FileResult<void> {
    // The test covers the whole relative path, so a folder with an invalid name hides the files
    // beneath it from the list, although the walk still enters and checks them.
    if (!archive::is_valid_utf8(entry.relative_path)) return {};
    // Separators count the folder levels: "a/b/c/x.ttf" has 3 and is kept, "a/b/c/d/x.ttf" has 4
    // and is not.
    const auto depth = std::count(entry.relative_path.begin(), entry.relative_path.end(), '/');
    const bool candidate = (depth < 4 && is_font_file_name(entry.relative_path)) ||
                           (depth == 0 && is_exe_file_name(entry.relative_path));
    if (!candidate) return {};
    // A folder named "x.ttf" passes the name test above and is dropped here.
    if (QM_TRY(current_type(entry.fd)) != pfs::EntryType::Regular) return {};
    out.push_back(WalkedFile{std::string(entry.relative_path), QM_TRY(pfs::duplicate_fd(entry.fd))});
    return {};
  };
  return visit_folder(folder.fd, folder.prefix, folder.depth, folder.counter, true, step);
}

FileResult<void> collect_archive_descriptors(WalkFolder folder, std::vector<WalkedFile>& out,
                                             std::string_view root_path) {
  auto step = [&out, root_path](const VisitedEntry& entry) -> FileResult<void> {
    if (QM_TRY(current_type(entry.fd)) != pfs::EntryType::Regular) return {};
    // The header is read through the walk's own descriptor (closed after this step), so only the
    // archives, not every file of the game, cost a duplicate.
    std::array<std::uint8_t, 12> head{};
    const std::size_t got = QM_TRY(pfs::read_fd(entry.fd, head));
    if (!archive::sniff_archive_kind(std::span(head).first(got))) return {};
    // Whatever the caller already had in `out` counts too. Archive 513 fails the walk; files that
    // are not archives never reach this test.
    if (out.size() >= kMaxArchiveDescriptors)
      return walk_error(IoErrorKind::InvalidData, "archive descriptor budget exceeded");
    UniqueFd copy = QM_TRY(pfs::duplicate_fd(entry.fd));
    // A duplicate shares its file offset with the original, which the header read has moved by up
    // to 12 bytes, so without this seek reading would start behind the header.
    QM_TRY(pfs::seek_fd(copy.get(), 0));
    out.push_back(WalkedFile{join_relative(root_path, entry.relative_path), std::move(copy)});
    return {};
  };
  return visit_folder(folder.fd, folder.prefix, folder.depth, folder.counter, true, step);
}

std::vector<archive::ArchiveFile> walked_archive_files(std::vector<WalkedFile> files) {
  std::vector<archive::ArchiveFile> archives;
  archives.reserve(files.size());
  for (WalkedFile& file : files)
    archives.push_back({std::move(file.path), pfs::reader_over_descriptor(std::move(file.file))});
  return archives;
}

FileResult<void> enumerate_tree_matches(WalkFolder folder, EnumerationRequest& request) {
  const std::uint64_t limit =
      request.limit == 0 ? kMaxEnumerateResults : std::min(request.limit, kMaxEnumerateResults);
  // Seeded with the results already present, so a request used for several walks lists no path
  // twice; those results count towards the limit as well.
  std::unordered_set<std::string> listed(request.results.begin(), request.results.end());
  auto step = [&](const VisitedEntry& entry) -> FileResult<void> {
    if (request.results.size() >= limit) return {};
    std::string candidate = platform::text::utf8_lossy(entry.name);
    // With mapping on, files that are not overlays are left out, the pattern is tested against the
    // base name instead of the name on disk, and two overlays of one base in the same folder give
    // one result.
    if (!request.want_directories && request.map_overlay_names) {
      std::optional<archive::OverlayBase> base = archive::overlay_archive_base_name(candidate);
      if (!base) return {};
      candidate = std::move(base->base_name);
    }
    const pfs::EntryType type = QM_TRY(current_type(entry.fd));
    const bool wanted = request.want_directories ? type == pfs::EntryType::Directory : type == pfs::EntryType::Regular;
    if (!wanted || !matches_dos_wildcard(request.pattern, candidate)) return {};
    // The name is the tail of the relative path, so cutting its length leaves the folder part with
    // its separator: "saves/a.dat" gives "saves/".
    const std::string_view prefix = entry.relative_path.substr(0, entry.relative_path.size() - entry.name.size());
    std::string listed_path = platform::text::utf8_lossy(prefix) + candidate;
    std::replace(listed_path.begin(), listed_path.end(), '/', '\\');
    if (listed.insert(listed_path).second) request.results.push_back(std::move(listed_path));
    return {};
  };
  return visit_folder(folder.fd, folder.prefix, folder.depth, folder.counter, request.recursive, step);
}

FileResult<void> list_top_level_entries(int root,
                                        const std::function<FileResult<void>(const TopLevelEntry&)>& visit) {
  std::uint64_t counter = 0;
  auto step = [&visit](const VisitedEntry& entry) -> FileResult<void> {
    return visit(TopLevelEntry{entry.name, entry.fd, entry.type});
  };
  return visit_folder(root, "", 0, counter, false, step);
}

}  // namespace quillmere::app
