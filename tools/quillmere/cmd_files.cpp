// quillmere files: the session's file sandbox from a shell. Paths are the engine's virtual paths
// ("mvk-resource/...", "mvk-user/...", or plain: the user folder first, then the game folder).
//   quillmere files read --game DIR --user DIR PATH     the file's bytes on standard output
//   quillmere files stat --game DIR --user DIR PATH     "file|folder SIZE [read-only]"
//   quillmere files ls   --game DIR --user DIR PATH [--recursive] [--dirs] [--limit N]
//                                                       the names matching PATH's last component
// The script-file queries, on the road without a policy, or under one with --user:
//   quillmere files get    --game DIR [--user DIR] [--archive A] PATH   a resource's bytes
//   quillmere files size   --game DIR [--user DIR] [--archive A] PATH   its size, -1 when missing
//   quillmere files exists --game DIR [--user DIR] [--archive A] PATH   "true" or "false"
//   quillmere files enum   --game DIR [--user DIR] PATTERN [--recursive] [--dirs] [--limit N]
// QUILLMERE_FILE_TRACE traces each policy operation on standard error.

#include <charconv>
#include <cstdio>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "quillmere-app/files/src/game_files.hpp"
#include "quillmere-app/files/src/script_enumeration.hpp"
#include "quillmere-app/files/src/user_files.hpp"
#include "quillmere-app/files/src/walk.hpp"
#include "tools/quillmere/commands.hpp"

namespace quillmere::tools {
namespace {

int usage() {
  std::fprintf(stderr,
               "usage: quillmere files read --game DIR --user DIR PATH\n"
               "       quillmere files stat --game DIR --user DIR PATH\n"
               "       quillmere files ls --game DIR --user DIR PATH [--recursive] [--dirs] [--limit N]\n"
               "       quillmere files get|size|exists --game DIR [--user DIR] [--archive A] PATH\n"
               "       quillmere files enum --game DIR [--user DIR] PATTERN [--recursive] [--dirs] [--limit N]\n");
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
  std::optional<std::string_view> archive;
  std::optional<std::string_view> path;
  app::EnumerateOptions listing;
};

std::optional<FilesArgs> parse(Args args) {
  if (args.empty()) return std::nullopt;
  FilesArgs parsed{args[0], {}, {}, std::nullopt, std::nullopt, {}};
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    const bool has_value = i + 1 < args.size();
    if (arg == "--game" && has_value) parsed.game = args[++i];
    else if (arg == "--user" && has_value) parsed.user = args[++i];
    else if (arg == "--archive" && has_value) parsed.archive = args[++i];
    else if (arg == "--limit" && has_value) {
      const std::string_view text = args[++i];
      const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed.listing.limit);
      if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    } else if (arg == "--recursive") parsed.listing.recursive = true;
    else if (arg == "--dirs") parsed.listing.want_folders = true;
    else if (!arg.starts_with("--") && !parsed.path) parsed.path = arg;
    else return std::nullopt;
  }
  const bool sandbox_action = parsed.action == "read" || parsed.action == "stat" || parsed.action == "ls";
  if (parsed.game.empty() || !parsed.path || (sandbox_action && parsed.user.empty())) return std::nullopt;
  const bool listing_flags = parsed.listing.recursive || parsed.listing.want_folders || parsed.listing.limit != 0;
  const bool listing = parsed.action == "ls" || parsed.action == "enum";
  if ((!listing && listing_flags) || (parsed.archive && (sandbox_action || parsed.action == "enum")))
    return std::nullopt;
  return parsed;
}

int write_bytes(const app::Bytes& bytes) {
  if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size() || std::fflush(stdout) != 0)
    return fail("cannot write to standard output");
  return kExitOk;
}

// The archive set a session would have: under a policy the game folder's archives found by the
// budgeted walk within the session's budgets, else every archive below the folder.
std::expected<std::shared_ptr<archive::ArchiveSet>, std::string> open_archives(
    std::string_view game, const std::optional<app::FilePolicy>& policy) {
  if (!policy) {
    auto set = archive::open_archive_folder(std::string(game), archive::kDefaultArchiveLimits);
    if (!set) return std::unexpected(set.error().display());
    return std::move(*set);
  }
  std::vector<app::WalkedFile> walked;
  std::uint64_t counter = 0;
  auto collected = app::collect_archive_descriptors(app::WalkFolder{policy->resource_root->fd(), "", 0, counter},
                                                    walked, policy->resource_root_path);
  if (!collected) return std::unexpected(collected.error().display());
  auto set = archive::open_archive_set(policy->resource_root_path, app::walked_archive_files(std::move(walked)),
                                       archive::kSandboxedArchiveLimits);
  if (!set) return std::unexpected(set.error().display());
  return std::move(*set);
}

int run_script_query(const FilesArgs& parsed) {
  std::optional<app::FilePolicy> policy;
  if (!parsed.user.empty()) {
    auto opened = app::open_file_policy(parsed.game, parsed.user);
    if (!opened) return fail(opened.error().display());
    policy = std::move(*opened);
  }
  auto archives = open_archives(parsed.game, policy);
  if (!archives) return fail(archives.error());
  app::GameFileState state = app::GameFileState::make(
      policy ? policy->resource_root_path : app::absolute_host_path(parsed.game), std::move(*archives));
  app::ScopedFilePolicy scope(std::move(policy));
  const std::string_view archive_arg = parsed.archive.value_or("");
  const std::string_view path = *parsed.path;
  if (parsed.action == "get") {
    const auto bytes = app::load_resource_bytes(*state.archives, archive_arg, path);
    if (!bytes) return fail("no such resource");
    return write_bytes(*bytes);
  }
  if (parsed.action == "size") fmt::print("{}\n", app::game_file_size(state, archive_arg, path));
  else if (parsed.action == "exists") fmt::print("{}\n", app::game_file_exists(state, archive_arg, path));
  else
    for (const std::string& name : app::enumerate_game_dir(state, path, parsed.listing.recursive, parsed.listing.limit,
                                                          parsed.listing.want_folders))
      fmt::print("{}\n", name);
  return kExitOk;
}

}  // namespace

int run_files(Args args) {
  const std::optional<FilesArgs> parsed = parse(args);
  if (!parsed) return usage();
  const std::string_view action = parsed->action;
  if (action == "get" || action == "size" || action == "exists" || action == "enum") return run_script_query(*parsed);
  if (action != "read" && action != "stat" && action != "ls") return usage();
  auto policy = app::open_file_policy(parsed->game, parsed->user);
  if (!policy) return fail(policy.error().display());
  const std::string_view path = *parsed->path;

  if (parsed->action == "read") {
    auto bytes = app::policy_read_file(*policy, path);
    if (!bytes) return fail(bytes.error().display());
    return write_bytes(*bytes);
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
