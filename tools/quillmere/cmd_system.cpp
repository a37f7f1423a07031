// quillmere system: the system calls' file back ends from a shell, on the road without a file policy.
//   quillmere system lookup GAME_DIR ARCHIVE FILE       the archive entry a lookup by archive argument
//                                                       finds: "{archive path}\t{entry name}\t{size}"
//   quillmere system text-index GAME_DIR ARCHIVE FILE   the translatable texts a compiled scenario read
//                                                       from an archive gives, one per line
//   quillmere system mutex NAME                         holds the named mutex NAME (its lock file, the
//                                                       way a game's second copy would meet it) until
//                                                       Enter; prints the lock file, or fails when
//                                                       another holder has it
// ARCHIVE takes the scripts' forms: "" / "0" / "0x00000000" for any archive, a name, an "xxx" pattern.

#include <cstdio>
#include <iostream>
#include <string>

#include <fmt/format.h>

#include "quillmere-app/system/src/host_files.hpp"
#include "quillmere-app/system/src/host_identity.hpp"
#include "tools/quillmere/commands.hpp"

namespace quillmere::tools {
namespace {

int usage() {
  std::fprintf(stderr,
               "usage: quillmere system lookup GAME_DIR ARCHIVE FILE\n"
               "       quillmere system text-index GAME_DIR ARCHIVE FILE\n"
               "       quillmere system mutex NAME\n");
  return kExitUsage;
}

int fail(std::string_view what) {
  fmt::print(stderr, "quillmere system: {}\n", what);
  return kExitFailure;
}

// Holds the mutex until a line (or the end) arrives on standard input.
int hold_mutex(std::string_view name) {
  app::MutexTable table;
  const app::NamedMutexResult result = app::host_create_named_mutex(table, name);
  const std::string lock = app::unrestricted_mutex_folder() + "/" + app::mutex_lock_file_name(name);
  if (!result.created) return fail(fmt::format("{} is held by another holder ({})", name, lock));
  fmt::print("holding {} ({}); press Enter to release\n", name, name.empty() ? "no lock file" : lock);
  std::fflush(stdout);
  std::string line;
  std::getline(std::cin, line);
  app::host_release_named_mutex(table, result.handle);
  return kExitOk;
}

}  // namespace

int run_system(Args args) {
  if (args.size() == 2 && args[0] == "mutex") return hold_mutex(args[1]);
  if (args.size() != 4 || (args[0] != "lookup" && args[0] != "text-index")) return usage();
  auto archives = archive::open_archive_folder(std::string(args[1]), archive::kDefaultArchiveLimits);
  if (!archives) return fail(archives.error().display());
  app::GameFileState files = app::GameFileState::make(app::absolute_host_path(args[1]), std::move(*archives));
  if (args[0] == "lookup") {
    const auto entry = app::lookup_resource_by_archive(*files.archives, args[2], args[3]);
    if (!entry) return fail("no such entry");
    fmt::print("{}\t{}\t{}\n", entry->archive_path.string(), entry->entry_name, entry->size);
    return kExitOk;
  }
  app::ScenarioTextIndex index;
  app::ScenarioPlaybackState scenario;
  app::NoScenarioHandOff hand_off;  // loading "main" hands nothing over from the shell
  app::HostFileAccess access{files, index, scenario, hand_off, script::TextEncoding::ShiftJis, {}};
  if (!app::host_read_archive_entry(access, args[2], args[3])) return fail("no such entry");
  for (const std::string& text : index.texts) fmt::print("{}\n", text);
  return kExitOk;
}

}  // namespace quillmere::tools
