// quillmere files: the session's file sandbox from a shell. Paths are the engine's virtual paths
// ("mvk-resource/...", "mvk-user/...", or plain: the user folder first, then the game folder).
//   quillmere files read --game DIR --user DIR PATH     the file's bytes on standard output
//   quillmere files stat --game DIR --user DIR PATH     "file|folder SIZE [read-only]"
//   quillmere files ls   --game DIR --user DIR PATH [--recursive] [--dirs] [--limit N]
//                                                       the names matching PATH's last component
// QUILLMERE_FILE_TRACE traces each operation on standard error.

#include <charconv>
#include <cstdio>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "quillmere-app/files/src/user_files.hpp"
#include "tools/quillmere/commands.hpp"

namespace quillmere::tools {
namespace {

int usage() {
  std::fprintf(stderr,
               "usage: quillmere files read --game DIR --user DIR PATH\n"
               "       quillmere files stat --game DIR --user DIR PATH\n"
               "       quillmere files ls --game DIR --user DIR PATH [--recursive] [--dirs] [--limit N]\n");
  return kExitUsage;
}

int fail(std::string_view what) {
  fmt::print(stderr, "quillmere files: {}\n", what);
  return kExitFailure;
}

struct FilesArgs {
  std::string_view action;
  std::string_view game;
  std::string_view user;
  std::optional<std::string_view> path;
  app::EnumerateOptions listing;
};

std::optional<FilesArgs> parse(Args args) {
  if (args.empty()) return std::nullopt;
  FilesArgs parsed{args[0], {}, {}, std::nullopt, {}};
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    const bool has_value = i + 1 < args.size();
    if (arg == "--game" && has_value) parsed.game = args[++i];
    else if (arg == "--user" && has_value) parsed.user = args[++i];
    else if (arg == "--limit" && has_value) {
      const std::string_view text = args[++i];
      const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed.listing.limit);
      if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    } else if (arg == "--recursive") parsed.listing.recursive = true;
    else if (arg == "--dirs") parsed.listing.want_folders = true;
    else if (!arg.starts_with("--") && !parsed.path) parsed.path = arg;
    else return std::nullopt;
  }
  if (parsed.game.empty() || parsed.user.empty() || !parsed.path) return std::nullopt;
  const bool listing_flags = parsed.listing.recursive || parsed.listing.want_folders || parsed.listing.limit != 0;
  if (parsed.action != "ls" && listing_flags) return std::nullopt;
  return parsed;
}

}  // namespace

int run_files(Args args) {
  const std::optional<FilesArgs> parsed = parse(args);
  if (!parsed || (parsed->action != "read" && parsed->action != "stat" && parsed->action != "ls")) return usage();
  auto policy = app::open_file_policy(parsed->game, parsed->user);
  if (!policy) return fail(policy.error().display());
  const std::string_view path = *parsed->path;

  if (parsed->action == "read") {
    auto bytes = app::policy_read_file(*policy, path);
    if (!bytes) return fail(bytes.error().display());
    if (std::fwrite(bytes->data(), 1, bytes->size(), stdout) != bytes->size() || std::fflush(stdout) != 0)
      return fail("cannot write to standard output");
    return kExitOk;
  }
  if (parsed->action == "stat") {
    const auto metadata = app::policy_metadata(*policy, path);
    if (!metadata) return fail("no such file or folder");
    fmt::print("{} {}{}\n", metadata->is_folder ? "folder" : "file", metadata->size,
               metadata->read_only ? " read-only" : "");
    return kExitOk;
  }
  auto names = app::policy_enumerate_dir(*policy->resource_root, *policy->user_root, path, parsed->listing);
  if (!names) return fail(names.error().display());
  for (const std::string& name : *names) fmt::print("{}\n", name);
  return kExitOk;
}

}  // namespace quillmere::tools
