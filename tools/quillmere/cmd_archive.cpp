// quillmere archive: look inside a game folder's archives.
//   quillmere archive list GAME_DIR        every archive and entry, with sizes and DSC packing
//   quillmere archive cat GAME_DIR NAME    a resource's plain bytes (DSC unpacked) on standard output

#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "quillmere-archive/src/archive_set.hpp"
#include "tools/quillmere/commands.hpp"

namespace quillmere::tools {
namespace {

using archive::ArchiveSet;

int usage() {
  std::fprintf(stderr,
               "usage: quillmere archive list GAME_DIR\n"
               "       quillmere archive cat GAME_DIR NAME\n");
  return kExitUsage;
}

// Returns the failure status, so a command can report and leave in one statement.
int fail(std::string_view what) {
  fmt::print(stderr, "quillmere archive: {}\n", what);
  return kExitFailure;
}

archive::ArchiveResult<std::shared_ptr<ArchiveSet>> open_game(std::string_view dir) {
  return archive::open_archive_folder(std::filesystem::path(dir), archive::kDefaultArchiveLimits);
}

int list(std::string_view dir) {
  auto set = open_game(dir);
  if (!set) return fail(set.error().display());
  // One unreadable entry does not end the listing. It is shown with its size from the archive
  // record, question marks and the error, and the remaining entries still follow, but the exit
  // status stays at failure.
  int status = kExitOk;
  for (const archive::ArchiveRecord& record : (*set)->archives()) {
    fmt::print("{}  {}  {} entries\n", record.path.string(),
               record.kind == archive::ArchiveKind::PackFile ? "PackFile" : "ARC20", record.entries.size());
    for (const archive::ArchiveEntry& entry : record.entries) {
      auto info = (*set)->resource_entry_info({record.path, entry.name, entry.size});
      if (!info) {
        fmt::print("  {:>10}  {:>10}  {:3}  {}  ({})\n", entry.size, "?", "?", entry.name, info.error().display());
        status = kExitFailure;
        continue;
      }
      fmt::print("  {:>10}  {:>10}  {:3}  {}\n", info->stored_size, info->decoded_size, info->dsc ? "dsc" : "-",
                 entry.name);
    }
  }
  return status;
}

int cat(std::string_view dir, std::string_view name) {
  auto set = open_game(dir);
  if (!set) return fail(set.error().display());
  const auto entry = (*set)->find_resource_entry(name);
  if (!entry) return fail(fmt::format("no resource matches {}", name));
  auto bytes = (*set)->read_resource(*entry);
  if (!bytes) return fail(bytes.error().display());
  // The flush is checked too, because fwrite may only have filled the stdio buffer and a write
  // error would then appear only here. An empty resource passes, as 0 bytes written equals its
  // size.
  if (std::fwrite(bytes->data(), 1, bytes->size(), stdout) != bytes->size() || std::fflush(stdout) != 0)
    return fail("cannot write to standard output");
  return kExitOk;
}

}  // namespace

// The count is tested before any argument is indexed, so args[0] exists when it is compared. An
// unknown word, a missing argument or an extra one ends at the usage text.
int run_archive(Args args) {
  if (args.size() == 2 && args[0] == "list") return list(args[1]);
  if (args.size() == 3 && args[0] == "cat") return cat(args[1], args[2]);
  return usage();
}

}  // namespace quillmere::tools
