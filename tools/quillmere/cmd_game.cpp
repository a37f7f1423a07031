// quillmere evb: Enigma Virtual Box packages.
//   quillmere evb list FILE          the files of the package's default folder, with their sizes
//   quillmere evb cat FILE PATH      one file's unpacked bytes to standard output
// quillmere game: what a game folder's programs tell.
//   quillmere game id DIR            the game identifier and where it came from
//   quillmere game profile DIR       the native runtime profile (engine variant, channels, VM sizes)

#include <fcntl.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/fs/descriptor.hpp"
#include "quillmere-app/files/src/evb.hpp"
#include "quillmere-app/files/src/game_identity.hpp"
#include "quillmere-app/files/src/native_runtime_profile.hpp"
#include "quillmere-archive/src/archive_set.hpp"
#include "tools/quillmere/commands.hpp"

namespace quillmere::tools {
namespace {

constexpr std::string_view kVariantNames[] = {"Brenwick", "Solvanne", "Modern", "Legacy", "Legacy151",
                                              "Early",    "Pre140",   "Pre122", "Mvk100"};

int fail(std::string_view family, std::string_view what) {
  fmt::print(stderr, "quillmere {}: {}\n", family, what);
  return kExitFailure;
}

std::shared_ptr<const app::EvbPackage> open_package(std::string_view path) {
  const std::string file(path);
  auto fd = platform::fs::open_at(AT_FDCWD, file.c_str(), O_RDONLY);
  if (!fd) return nullptr;
  return app::open_evb_package(std::move(*fd), file);
}

int evb_list(std::string_view path) {
  const auto package = open_package(path);
  if (!package) return fail("evb", fmt::format("{} is not an Enigma Virtual Box package", path));
  std::vector<std::pair<std::string, app::EvbFileEntry>> files(package->files().begin(), package->files().end());
  std::ranges::sort(files, {}, &std::pair<std::string, app::EvbFileEntry>::first);
  for (const auto& [name, entry] : files)
    fmt::print("{}\t{} bytes\t{} stored{}\n", name, entry.unpacked_size, entry.stored_size,
               entry.stored_size == entry.unpacked_size ? "" : " (packed)");
  return kExitOk;
}

int evb_cat(std::string_view path, std::string_view name) {
  const auto package = open_package(path);
  if (!package) return fail("evb", fmt::format("{} is not an Enigma Virtual Box package", path));
  auto bytes = app::read_evb_file(*package, name);
  if (!bytes) return fail("evb", bytes.error().display());
  if (!*bytes) return fail("evb", fmt::format("{} is not in the package", name));
  std::fwrite((*bytes)->data(), 1, (*bytes)->size(), stdout);
  return kExitOk;
}

int game_command(std::string_view what, std::string_view dir) {
  auto archives = archive::open_archive_folder(std::string(dir), archive::kDefaultArchiveLimits);
  if (!archives) return fail("game", archives.error().display());
  if (what == "id") {
    const app::GameId id = app::detect_game_id(archives->get());
    fmt::print("{} ({})\n", id.id, id.source);
    return kExitOk;
  }
  auto boot = app::read_program_file(nullptr, archives->get(), "system.arc", "ipl._tp");
  if (!boot) return fail("game", fmt::format("no boot program: {}", boot.error().display()));
  const vm::RuntimeProfile profile = app::detect_native_runtime_profile(archives->get(), *boot);
  fmt::print("engine variant: {} ({})\nsound-effect channels: {}\ncode area: {:#x} bytes\ndata area: {:#x} bytes\n",
             profile.abi, profile.abi < std::size(kVariantNames) ? kVariantNames[profile.abi] : "unknown",
             profile.se_channel_count, profile.code_area_size, profile.data_area_size);
  return kExitOk;
}

}  // namespace

int run_evb(Args args) {
  if (args.size() == 2 && args[0] == "list") return evb_list(args[1]);
  if (args.size() == 3 && args[0] == "cat") return evb_cat(args[1], args[2]);
  std::fprintf(stderr, "usage: quillmere evb list FILE | quillmere evb cat FILE PATH\n");
  return kExitUsage;
}

int run_game(Args args) {
  if (args.size() == 2 && (args[0] == "id" || args[0] == "profile")) return game_command(args[0], args[1]);
  std::fprintf(stderr, "usage: quillmere game id|profile DIR\n");
  return kExitUsage;
}

}  // namespace quillmere::tools
