/*
 * Saves bytes by writing a temporary file in the target's own folder, syncing it and renaming it
 * over the target. write_host_file_atomically opens the parent folder of a path and hands over to
 * write_file_atomically, which runs the steps in their fixed order. Once the temporary file is
 * open, a TemporaryFile object owns its descriptor and name, so each early return closes and
 * unlinks it. File calls of a save go through SaveSyscalls, and errno is read straight after the
 * call that failed. The sweep at the end looks for leftover temporaries and uses the platform
 * helpers directly instead.
 */
#include "quillmere-app/files/src/atomic_save.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/fs/descriptor.hpp"

namespace quillmere::app {
namespace {

namespace pfs = platform::fs;

// Forwards each call unchanged and leaves errno as libc set it, which the callers below depend on.
class RealSaveSyscalls final : public SaveSyscalls {
public:
  int fstatat(int dir, const char* name, struct stat* out, int flags) override {
    return ::fstatat(dir, name, out, flags);
  }
  int openat(int dir, const char* name, int flags, mode_t mode) override { return ::openat(dir, name, flags, mode); }
  int fchmod(int fd, mode_t mode) override { return ::fchmod(fd, mode); }
  ssize_t write(int fd, const void* data, std::size_t size) override { return ::write(fd, data, size); }
  ssize_t read(int fd, void* out, std::size_t size) override { return ::read(fd, out, size); }
  int fsync(int fd) override { return ::fsync(fd); }
  int renameat(int from_dir, const char* from, int to_dir, const char* to) override {
    return ::renameat(from_dir, from, to_dir, to);
  }
  int unlinkat(int dir, const char* name, int flags) override { return ::unlinkat(dir, name, flags); }
  int close(int fd) override { return ::close(fd); }
};

// Process-wide: two sessions saving into one folder at once must never pick the same temporary name.
std::atomic<std::uint64_t> g_temporary_counter{1};

// O_EXCL makes the open fail when the name is already taken, so a file left under that name is not
// overwritten.
constexpr int kTemporaryFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;

// `committed` stays false for every failure up to the rename; the folder sync is the one caller
// that passes true.
std::unexpected<AtomicWriteError> failure(IoError error, bool committed = false) {
  return std::unexpected(AtomicWriteError{std::move(error), committed});
}
std::unexpected<AtomicWriteError> errno_failure(int error) { return failure(pfs::io_error_from_errno(error)); }

// The name is later passed on as a C string relative to the folder, so a slash would lead
// elsewhere and a NUL would cut it short.
bool is_plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// Writes everything, continuing after short writes and retrying interrupted ones.
std::expected<void, IoError> write_all(SaveSyscalls& calls, int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t written = calls.write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(pfs::io_error_from_errno(errno));
    }
    // A write of 0 bytes leaves the span as it was, so trying again could loop forever.
    if (written == 0) return std::unexpected(pfs::io_error(IoErrorKind::WriteZero, std::string(kWriteZeroText)));
    // With 10 bytes to write and a first result of 4, the next call gets the last 6.
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  return {};
}

// Repeats only for EINTR; after any other failure errno still holds the cause for the caller to
// report.
int sync_retrying(SaveSyscalls& calls, int fd) {
  int result;
  do result = calls.fsync(fd);
  while (result != 0 && errno == EINTR);
  return result;
}

// The open temporary file: closed once, and removed unless the rename took it.
class TemporaryFile {
public:
  // Takes over `fd`, while `folder` and `calls` are borrowed and must outlive this object.
  TemporaryFile(SaveSyscalls& calls, int folder, std::string name, int fd)
      : calls_(calls), folder_(folder), name_(std::move(name)), fd_(fd) {}
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() {
    close();
    if (!renamed_) (void)calls_.unlinkat(folder_, name_.c_str(), 0);  // nothing to do if it fails
  }
  [[nodiscard]] int fd() const { return fd_; }
  [[nodiscard]] const std::string& name() const { return name_; }
  // After a successful fsync nothing the close could report matters for the data.
  void close() {
    // Setting fd_ to -1 makes a second call do nothing. The destructor calls this again after the
    // explicit close, when the same number could already belong to a file opened by another
    // thread.
    if (fd_ >= 0) (void)calls_.close(std::exchange(fd_, -1));
  }
  void mark_renamed() { renamed_ = true; }

private:
  SaveSyscalls& calls_;
  int folder_;
  std::string name_;
  int fd_;
  bool renamed_ = false;
};

}  // namespace

SaveSyscalls& system_save_syscalls() {
  static RealSaveSyscalls calls;
  return calls;
}

std::string temporary_save_name(std::uint64_t pid, std::uint64_t counter) {
  return fmt::format("{}{}-{}", kTemporarySavePrefix, pid, counter);
}

AtomicWriteResult write_file_atomically(int folder, std::string_view name, std::span<const std::uint8_t> bytes,
                                        const AtomicWriteOptions& options, SaveSyscalls& calls) {
  if (bytes.size() > kSaveSizeLimit) return failure(pfs::io_error(IoErrorKind::InvalidData, std::string(kSaveTooLarge)));
  if (!is_plain_name(name)) return failure(pfs::io_error(IoErrorKind::InvalidInput));
  // A string_view need not end in NUL, so the system calls get an owned copy.
  const std::string target(name);

  // A replaced file keeps its permission bits, and one without any write bit is refused as truncating
  // it would be (for every user: the writer's own privileges do not make a read-only file writable).
  std::optional<mode_t> kept_mode;
  struct stat existing {};
  // The entry itself is examined, not what a link points to. A link is no regular file, so no mode
  // is kept, and the rename then replaces the link and leaves its destination alone.
  if (calls.fstatat(folder, target.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISREG(existing.st_mode)) {
      // Mode 0444 has no bit in common with 0222 and is refused; 0644 leaves 0200 and passes.
      if ((existing.st_mode & 0222) == 0) return failure(pfs::io_error_from_errno(EACCES));
      kept_mode = existing.st_mode & 07777;
    }
  } else if (errno != ENOENT) {
    return errno_failure(errno);
  }

  // Relaxed order is enough: the counter only has to give each caller a different number and
  // guards no other data.
  const std::uint64_t counter = g_temporary_counter.fetch_add(1, std::memory_order_relaxed);
  std::string temporary = temporary_save_name(static_cast<std::uint64_t>(::getpid()), counter);
  const int fd = calls.openat(folder, temporary.c_str(), kTemporaryFlags, options.create_mode);
  if (fd < 0) return errno_failure(errno);
  TemporaryFile file(calls, folder, std::move(temporary), fd);

  // The mode given to openat is cut by the umask, but fchmod sets the bits exactly, so a replaced
  // file keeps its mode in full.
  if (kept_mode && calls.fchmod(file.fd(), *kept_mode) != 0) return errno_failure(errno);
  if (auto written = write_all(calls, file.fd(), bytes); !written) return failure(std::move(written).error());
  // The data must reach the disk before the rename; otherwise a power cut could leave the new name
  // on a file whose contents were not stored.
  if (sync_retrying(calls, file.fd()) != 0) return errno_failure(errno);
  file.close();
  // Both names are in one folder. On failure the return value is built from errno before the
  // destructor of `file` makes further calls that could change it.
  if (calls.renameat(folder, file.name().c_str(), folder, target.c_str()) != 0) return errno_failure(errno);
  file.mark_renamed();
  // The rename is an entry in the folder, so the folder needs its own sync. The error keeps the
  // kind and number of the failed sync but carries the durability text.
  if (sync_retrying(calls, folder) != 0) {
    const IoError synced = pfs::io_error_from_errno(errno);
    return failure(IoError{std::string(kSaveDurabilityUncertain), synced.kind, synced.os_error}, true);
  }
  return {};
}

AtomicWriteResult write_host_file_atomically(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                                             const AtomicWriteOptions& options, SaveSyscalls& calls) {
  const std::string name = path.filename().string();
  if (name.empty()) return failure(pfs::io_error(IoErrorKind::InvalidInput));
  // A bare name such as "a.txt" has no parent, and opening an empty path would fail, so the
  // current folder is used.
  const std::filesystem::path parent = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  const int folder = calls.openat(AT_FDCWD, parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (folder < 0) return errno_failure(errno);
  AtomicWriteResult result = write_file_atomically(folder, name, bytes, options, calls);
  (void)calls.close(folder);
  return result;
}

namespace {

// `entries_left` and `removed` are shared by reference through the whole recursion, so the entry
// limit covers the tree and not each folder. `depth_left` is passed by value: at 0 a folder's
// files are still examined but its subfolders are not entered.
void sweep_folder(int folder, std::uint32_t depth_left, std::uint64_t& entries_left, std::uint64_t& removed) {
  auto listing = platform::fs::DirectoryListing::open(folder);
  if (!listing) return;
  // Names are gathered first and acted on after the listing ends, so the folder does not change
  // while it is being read.
  std::vector<std::string> temporaries;
  std::vector<std::string> subfolders;
  for (;;) {
    auto entry = listing->next();
    if (!entry || !*entry) break;
    if (entries_left == 0) return;
    --entries_left;
    const std::string_view name = **entry;
    if (name == "." || name == "..") continue;
    const std::string owned(name);
    auto status = platform::fs::stat_at(folder, owned.c_str(), false);
    if (!status) continue;
    if (status->type == platform::fs::EntryType::Regular && name.starts_with(kTemporarySavePrefix))
      temporaries.push_back(owned);
    else if (status->type == platform::fs::EntryType::Directory && depth_left > 0)
      subfolders.push_back(owned);
  }
  for (const std::string& name : temporaries)
    if (platform::fs::unlink_at(folder, name.c_str())) ++removed;
  for (const std::string& name : subfolders) {
    // O_NOFOLLOW also covers a folder replaced by a link after it was examined above.
    auto sub = platform::fs::open_at(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (sub) sweep_folder(sub->get(), depth_left - 1, entries_left, removed);
  }
}

}  // namespace

std::uint64_t remove_stale_save_temporaries(int folder, std::uint32_t max_depth, std::uint64_t max_entries) {
  std::uint64_t removed = 0;
  sweep_folder(folder, max_depth, max_entries, removed);
  return removed;
}

}  // namespace quillmere::app
