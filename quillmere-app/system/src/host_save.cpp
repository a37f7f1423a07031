#include "quillmere-app/system/src/host_save.hpp"

#include <fcntl.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "platform/fs/descriptor.hpp"
#include "platform/log/log.hpp"
#include "quillmere-app/files/src/user_files.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"
#include "quillmere-app/state/src/host_channel.hpp"

namespace quillmere::app {
namespace {

namespace log = platform::log;
namespace pfs = platform::fs;

// The host can only create a file it may later read and replace; the process umask still applies.
constexpr mode_t kUnrestrictedCreateMode = 0666;

AtomicWriteResult save_beneath_user_root(const FilePolicy& policy, std::string_view path,
                                         std::span<const std::uint8_t> data, SaveSyscalls& calls) {
  // Checked first so that an oversized save reports its size whatever its path.
  if (data.size() > kSaveSizeLimit)
    return std::unexpected(AtomicWriteError{pfs::io_error(IoErrorKind::InvalidData, std::string(kSaveTooLarge))});
  FileResult<UserParent> parent = open_user_parent_dir(*policy.user_root, path, true);
  if (!parent) return std::unexpected(AtomicWriteError{std::move(parent).error()});
  return write_file_atomically(parent->folder.get(), parent->name, data, {}, calls);
}

bool save_restricted(RuntimeState& runtime, GameFileAccess& files, const FilePolicy& policy, std::string_view path,
                     std::span<const std::uint8_t> data, SaveSyscalls& calls) {
  const AtomicWriteResult saved = save_beneath_user_root(policy, path, data, calls);
  if (file_trace_enabled())
    trace_file_operation("write", path,
                         saved ? "Ok(())" : fmt::format("Err({})", pfs::io_error_kind_name(saved.error().error.kind)));
  files.clear_file_caches();
  if (saved) return true;
  const std::string error = saved.error().error.display();
  // A user-area name the script spelled below the game folder is written below the user folder: the
  // failure names the place it was written to.
  const std::string shown = resource_path_maps_to_user(path) ? to_user_virtual_path(path) : std::string(path);
  QM_LOG_FIELDS(log::Level::Warn, "quillmere_app", ({"path", shown}, {"error", error}), "WriteFileBytes failed");
  (void)queue_host_notice(runtime, fmt::format("save path denied or atomic write failed ({}: {})", shown, error));
  return false;
}

bool save_unrestricted(GameFileAccess& files, std::string_view path, std::span<const std::uint8_t> data,
                       SaveSyscalls& calls) {
  const std::optional<std::filesystem::path> host_path = files.host_path_without_policy(path);
  if (!host_path) {
    QM_LOG_FIELDS(log::Level::Warn, "quillmere_app", ({"path", std::string(path)}), "WriteFileBytes rejected path");
    return false;
  }
  const AtomicWriteResult saved =
      write_host_file_atomically(*host_path, data, {.create_mode = kUnrestrictedCreateMode}, calls);
  files.clear_file_caches();
  if (!saved) {
    QM_LOG_FIELDS(log::Level::Warn, "quillmere_app",
                  ({"path", host_path->string()}, {"size", std::to_string(data.size())},
                   {"err", saved.error().error.display()}),
                  "WriteFileBytes failed");
    return false;
  }
  QM_LOG_FIELDS(log::Level::Info, "quillmere_app", ({"path", host_path->string()}, {"size", std::to_string(data.size())}),
                "WriteFileBytes");
  return true;
}

// A regular file to hash: a game file beneath the resource root with a policy, the confined host path
// without one. Anything else (a folder, a pipe) counts as not found, so hashing never blocks on it.
std::optional<UniqueFd> open_for_hashing(GameFileAccess& files, std::string_view path) {
  if (const std::optional<FilePolicy> policy = clone_thread_file_policy()) {
    FileResult<UniqueFd> fd = open_game_file(*policy->resource_root, path);
    if (!fd) return std::nullopt;
    return std::move(*fd);
  }
  const std::optional<std::filesystem::path> host_path = files.host_path_without_policy(path);
  if (!host_path) return std::nullopt;
  FileResult<UniqueFd> fd = pfs::open_at(AT_FDCWD, host_path->c_str(), O_RDONLY | O_NONBLOCK);
  if (!fd) return std::nullopt;
  const auto status = pfs::stat_fd(fd->get());
  if (!status || status->type != pfs::EntryType::Regular) return std::nullopt;
  return std::move(*fd);
}

}  // namespace

bool host_write_file_bytes(RuntimeState& runtime, GameFileAccess& files, std::string_view path,
                           std::span<const std::uint8_t> data, SaveSyscalls& calls) {
  if (const std::optional<FilePolicy> policy = clone_thread_file_policy())
    return save_restricted(runtime, files, *policy, path, data, calls);
  return save_unrestricted(files, path, data, calls);
}

bool host_hash_file(GameFileAccess& files, std::string_view path, const HashSink& sink, SaveSyscalls& calls) {
  const std::optional<UniqueFd> fd = open_for_hashing(files, path);
  if (!fd) {
    const std::optional<Bytes> whole = files.read_user_file_bytes(path);
    if (!whole) return false;
    sink(*whole);
    return true;
  }
  std::vector<std::uint8_t> chunk(kHashChunkBytes);
  for (;;) {
    const ssize_t got = calls.read(fd->get(), chunk.data(), chunk.size());
    if (got < 0) {
      if (errno == EINTR) continue;  // a signal is no read error
      return false;
    }
    if (got == 0) return true;
    sink(std::span<const std::uint8_t>(chunk.data(), static_cast<std::size_t>(got)));
  }
}

}  // namespace quillmere::app
