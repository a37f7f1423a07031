/*
 * Answers the scripts' questions about places: the root their paths start from, folders for a
 * removable medium, whether a folder can be written to, and which executable is the game's. These
 * answers split on whether a file policy is installed: with one, paths stay virtual names beneath
 * the policy's roots; without one, they become host paths. Writability is found by creating and
 * removing a real file, and both roads meet in probe_folder. The search setters change the shared
 * archive set first and then drop the file caches.
 */
#include "quillmere-app/system/src/file_roots.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include <fmt/format.h>

#include "platform/fs/descriptor.hpp"
#include "platform/fs/file_reader.hpp"
#include "platform/log/log.hpp"
#include "platform/text/utf8.hpp"
#include "quillmere-app/files/src/user_files.hpp"
#include "quillmere-app/state/src/host_channel.hpp"

namespace quillmere::app {

namespace {

namespace pfs = platform::fs;
constexpr const char* kLogTarget = "quillmere_app";

// One count for every probe of the process, so that two sessions never pick the same name.
std::atomic<std::uint64_t> g_probe_counter{0};

// fetch_add returns the old value, so the first probe of the process gets 1. Relaxed order is
// enough because the number has to be unique but guards no other data.
std::uint64_t next_probe_count() { return g_probe_counter.fetch_add(1, std::memory_order_relaxed) + 1; }

// Folds just the text side: 'G' (71) becomes 'g' (103), while the suffix is compared as given and
// so has to be passed in lower case.
bool ends_with_nocase(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  return std::ranges::equal(text.substr(text.size() - suffix.size()), suffix, [](char a, char b) {
    return (a >= 'A' && a <= 'Z' ? a + 32 : a) == b;
  });
}

// The calling thread's name as the unrestricted probe carries it.
std::string probe_thread_name() {
  char name[32] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) == 0 && name[0] != '\0') {
    // An unnamed thread reports the program's name; only the main thread has the process's id.
    if (gettid() != getpid()) return name;
  }
  // Reached by the main thread, and by other threads whose name is empty or can't be read; those
  // are called "runtime".
  return gettid() == getpid() ? "main" : "runtime";
}

// Creates the probe in the folder open as `folder` and removes it again.
bool probe_folder(int folder, const std::string& name, mode_t mode) {
  // O_EXCL makes an existing file of that name a failure instead of opening it, and O_NOFOLLOW
  // keeps a symbolic link from being followed.
  auto created = pfs::open_at(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
  if (!created) return false;
  created->reset();
  // A probe that was created but can't be removed again counts as not writable.
  return pfs::unlink_at(folder, name.c_str()).has_value();
}

bool test_writable_restricted(const FilePolicy& policy, std::string_view path) {
  std::string slashed(path);
  std::ranges::replace(slashed, '\\', '/');
  std::string mapped = to_user_virtual_path(path);
  if (slashed.starts_with(kResourcePrefix) && mapped.starts_with(kUserPrefix)) {
    while (mapped.ends_with('/')) mapped.pop_back();
    // The last segment is a placeholder: its parent is the mapped folder itself, which is what has
    // to exist before the probe.
    if (!open_user_parent_dir(*policy.user_root, mapped + "/.probe-parent", true)) return false;
  }
  if (mapped.starts_with(kResourcePrefix)) return false;
  // The folder is opened relative to the user root's descriptor, so the prefix has to go; a name
  // without it is used as it is.
  if (mapped.starts_with(kUserPrefix)) mapped.erase(0, kUserPrefix.size());
  auto folder = open_beneath_root(policy.user_root->fd(), mapped, true);
  if (!folder) return false;
  return probe_folder(folder->get(), restricted_probe_name(static_cast<std::uint64_t>(getpid()), next_probe_count()),
                      0600);
}

bool test_writable_unrestricted(const GameFileState& files, std::string_view path) {
  const auto host = host_path_without_policy(*files.archives, files.roots, path);
  if (!host) return false;
  std::filesystem::path folder(*host);
  const auto status = pfs::stat_path(host->c_str());
  // Anything but an existing folder is taken for a file name and its parent is tested:
  // "save/new.dat" tests "save". Just one level is climbed, so a missing parent gives false.
  if (!status || status->type != pfs::EntryType::Directory) {
    if (folder.has_parent_path()) folder = folder.parent_path();
    const auto parent = pfs::stat_path(folder.c_str());
    if (!parent || parent->type != pfs::EntryType::Directory) return false;
  }
  auto opened = pfs::open_at(AT_FDCWD, folder.c_str(), O_RDONLY | O_DIRECTORY);
  if (!opened) return false;
  return probe_folder(opened->get(),
                      unrestricted_probe_name(static_cast<std::uint64_t>(getpid()), probe_thread_name(), next_probe_count()),
                      0666);
}

}  // namespace

std::string default_primary_root() {
  return std::string(file_policy_installed() ? kRestrictedPrimaryRoot : kUnrestrictedPrimaryRoot);
}

std::vector<std::string> find_removable_media_roots(RuntimeState& runtime, const std::optional<std::string>& secondary_root) {
  if (file_policy_installed()) {
    (void)queue_host_notice(runtime, std::string(kRestrictedMediaNotice));
    return {};
  }
  std::vector<std::string> roots;
  if (secondary_root && !secondary_root->empty()) {
    const auto status = pfs::stat_path(secondary_root->c_str());
    if (status && status->type == pfs::EntryType::Directory) {
      std::string root = *secondary_root;
      if (!root.ends_with('/') && !root.ends_with('\\')) root += '/';
      roots.push_back(std::move(root));
    }
  }
  return roots;
}

std::string restricted_probe_name(std::uint64_t pid, std::uint64_t count) {
  return fmt::format(".quillmere-probe-{}-{}", pid, count);
}

std::string unrestricted_probe_name(std::uint64_t pid, std::string_view thread, std::uint64_t count) {
  return fmt::format(".quillmere-write-probe-{}-{}-{}", pid, thread, count);
}

bool host_test_path_writable(const GameFileState& files, std::string_view path) {
  if (const std::optional<FilePolicy> policy = clone_thread_file_policy()) return test_writable_restricted(*policy, path);
  return test_writable_unrestricted(files, path);
}

void host_prepend_resource_search_path(GameFileState& files, std::string_view path) {
  files.archives->prepend_resource_search_path(path);
  // Cached existence and size answers were found under the old search order and may no longer
  // hold.
  files.clear_file_caches();
}

void host_set_additional_resource_search(GameFileState& files, std::int32_t flag) {
  files.archives->set_additional_resource_search(flag != 0);
  files.clear_file_caches();
}

bool host_register_composite_archive(GameFileState& files, std::string_view name, const std::vector<std::string>& members) {
  const bool registered = files.archives->register_composite_archive(name, members);
  files.clear_file_caches();
  QM_LOG_FIELDS(platform::log::Level::Info, kLogTarget,
                ({"name", std::string(name)}, {"members", fmt::format("{}", members.size())},
                 {"registered", registered ? "true" : "false"}),
                "RegisterCompositeArchive");
  return registered;
}

std::optional<std::pair<std::uint64_t, std::string>> exe_dir_entry_name(std::string_view name, std::uint64_t size) {
  if (!platform::text::is_valid_utf8(name) || !ends_with_nocase(name, ".exe")) return std::nullopt;
  return std::pair{size, std::string(name)};
}

std::optional<std::string> host_find_game_executable(const GameFileState& files) {
  const std::string root = default_primary_root();
  std::optional<std::pair<std::uint64_t, std::string>> best;
  if (const std::optional<FilePolicy> policy = clone_thread_file_policy()) {
    auto names = policy_enumerate_dir(*policy->resource_root, *policy->user_root, "mvk-resource/*",
                                      EnumerateOptions{false, 4096, false});
    if (!names) return std::nullopt;
    for (const std::string& name : *names) {
      if (!ends_with_nocase(name, ".exe")) continue;
      const auto metadata = policy_metadata(*policy, std::string(kResourcePrefix) + name);
      // An executable whose metadata can't be read stays in the running with size 0.
      const std::uint64_t size = metadata ? metadata->size : 0;
      if (!best || size >= best->first) best = std::pair{size, name};  // the later name wins a tie
    }
  } else {
    auto entries = pfs::list_directory(files.roots.game_folder);
    if (!entries) return std::nullopt;
    for (const pfs::DirectoryEntry& entry : *entries) {
      const auto status = pfs::stat_path(entry.path.c_str());
      auto candidate = exe_dir_entry_name(entry.path.filename().native(), status ? status->size : 0);
      // Pairs compare by size and then by name: 900 bytes beats 800 whatever the names, and of
      // a.exe and b.exe at 900 bytes each, b.exe wins.
      if (candidate && (!best || *candidate > *best)) best = std::move(candidate);
    }
  }
  if (!best) return std::nullopt;
  // The result is a script path, not a host path: without a policy, game.exe becomes
  // "C:\Game\game.exe".
  return root + best->second;
}

}  // namespace quillmere::app
