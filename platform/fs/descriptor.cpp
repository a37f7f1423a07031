/*
 * Wraps Linux file calls in functions that return a value or an IoError built from errno, many of
 * them relative to a folder descriptor. New descriptors leave open_at and duplicate_fd inside a
 * UniqueFd, while calls that take a plain number borrow it and leave its ownership alone.
 * read_regular_file_capped takes its descriptor over and chains stat_fd and read_fd to load a
 * bounded file. Reads and seeks act on the position of the open file, so their order matters.
 */
#include "platform/fs/descriptor.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "platform/error.hpp"

namespace quillmere::platform::fs {
namespace {

// Must run straight after the failing call, because a later library or system call may overwrite
// errno.
std::unexpected<IoError> last_error() { return std::unexpected(io_error_from_errno(errno)); }

FileStatus status_of(const struct stat& st) {
  EntryType type = EntryType::Other;
  if (S_ISREG(st.st_mode)) type = EntryType::Regular;
  else if (S_ISDIR(st.st_mode)) type = EntryType::Directory;
  // A negative size becomes 0 before the cast; -1 would otherwise turn into a huge unsigned size
  // and exceed a caller's limit.
  return FileStatus{type, st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0,
                    static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                    static_cast<std::uint32_t>(st.st_mode)};
}

}  // namespace

// The member becomes -1 before close runs, so a second reset finds nothing to close and cannot hit
// a number the system has since given to another file.
void UniqueFd::reset() {
  // close(2) is not retried: on Linux the descriptor is gone even when it reports EINTR.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

FdResult open_at(int dir, const char* name, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::openat(dir, name, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return last_error();
  return UniqueFd(fd);
}

// The copy shares its read position with the original, so a seek or read through one moves the
// other; DirectoryListing::open needs a separate position and therefore opens the folder anew.
FdResult duplicate_fd(int fd) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) return last_error();
  return UniqueFd(copy);
}

std::expected<void, IoError> make_dir_at(int dir, const char* name, mode_t mode) {
  if (::mkdirat(dir, name, mode) != 0) return last_error();
  return {};
}

std::expected<void, IoError> rename_at(int from_dir, const char* from, int to_dir, const char* to) {
  if (::renameat(from_dir, from, to_dir, to) != 0) return last_error();
  return {};
}

// Flushes the file itself; for a new or renamed entry to survive a crash, the folder holding it
// needs its own sync.
std::expected<void, IoError> sync_fd(int fd) {
  int result;
  do {
    result = ::fsync(fd);
  } while (result != 0 && errno == EINTR);
  if (result != 0) return last_error();
  return {};
}

std::expected<FileStatus, IoError> stat_fd(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return last_error();
  return status_of(st);
}

bool is_symlink_at(int dir, const char* name) {
  struct stat st {};
  return ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

std::expected<FileStatus, IoError> stat_path(const char* path) {
  struct stat st {};
  if (::stat(path, &st) != 0) return last_error();
  return status_of(st);
}

std::expected<FileStatus, IoError> stat_at(int dir, const char* name, bool follow) {
  struct stat st {};
  if (::fstatat(dir, name, &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0) return last_error();
  return status_of(st);
}

bool is_symlink_path(const char* path) { return is_symlink_at(AT_FDCWD, path); }

std::expected<void, IoError> unlink_at(int dir, const char* name) {
  if (::unlinkat(dir, name, 0) != 0) return last_error();
  return {};
}

std::expected<std::string, IoError> canonical_path(const char* path) {
  // Given a null buffer, realpath allocates the result with malloc, so the deleter has to hand it
  // back through free.
  const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path, nullptr), &std::free);
  if (!resolved) return last_error();
  return std::string(resolved.get());
}

std::expected<std::string, IoError> descriptor_link(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string target(PATH_MAX, '\0');
  // readlink truncates silently: a result that fills the buffer may be cut, so grow and ask again.
  for (;;) {
    const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
    if (n < 0) return last_error();
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return target;
    }
    // The buffer doubles from PATH_MAX, 4096 on Linux, up to 1048576 bytes; a target that fills
    // even that is reported as too long instead of being returned cut.
    if (target.size() >= (std::size_t{1} << 20)) return std::unexpected(io_error_from_errno(ENAMETOOLONG));
    target.resize(target.size() * 2);
  }
}

// A short count is normal and does not mean the end. An empty span also gives 0, so a caller
// looping until 0 must pass room for at least one byte.
std::expected<std::size_t, IoError> read_fd(int fd, std::span<std::uint8_t> out) {
  ssize_t n;
  do {
    n = ::read(fd, out.data(), out.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return last_error();
  return static_cast<std::size_t>(n);
}

std::expected<void, IoError> seek_fd(int fd, std::uint64_t offset) {
  // off_t is signed, so an offset of 2^63 or more would turn negative in the cast.
  if (offset > static_cast<std::uint64_t>(INT64_MAX)) return std::unexpected(io_error_from_errno(EINVAL));
  if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) return last_error();
  return {};
}

std::expected<std::optional<std::string>, IoError> get_xattr_fd(int fd, const char* name) {
  // Asked for its size first; an attribute that changes size in between is asked again.
  for (int attempt = 0; attempt < 4; ++attempt) {
    const ssize_t size = ::fgetxattr(fd, name, nullptr, 0);
    if (size < 0) {
      if (errno == ENODATA || errno == ENOTSUP) return std::nullopt;
      return last_error();
    }
    std::string value(static_cast<std::size_t>(size), '\0');
    const ssize_t got = ::fgetxattr(fd, name, value.data(), value.size());
    if (got >= 0) {
      value.resize(static_cast<std::size_t>(got));
      return value;
    }
    if (errno == ENODATA || errno == ENOTSUP) return std::nullopt;
    // ERANGE means the value outgrew the buffer after its size was asked, so the next round
    // measures again, four rounds at most.
    if (errno != ERANGE) return last_error();
  }
  return std::unexpected(io_error_from_errno(ERANGE));
}

std::expected<void, IoError> set_xattr_fd(int fd, const char* name, std::string_view value) {
  if (::fsetxattr(fd, name, value.data(), value.size(), 0) != 0) return last_error();
  return {};
}

std::expected<DirectoryListing, IoError> DirectoryListing::open(int folder) {
  FdResult listing = open_at(folder, ".", O_RDONLY | O_DIRECTORY);
  if (!listing) return std::unexpected(std::move(listing).error());
  DIR* stream = ::fdopendir(listing->get());
  if (!stream) return last_error();  // the descriptor is still ours and closes with `listing`
  (void)listing->release();           // now owned by the stream
  return DirectoryListing(stream);
}

DirectoryListing::~DirectoryListing() {
  if (stream_) ::closedir(stream_);
}

std::expected<std::optional<std::string_view>, IoError> DirectoryListing::next() {
  errno = 0;
  const struct dirent* entry = ::readdir(stream_);
  if (!entry) {
    if (errno != 0) return last_error();
    return std::nullopt;
  }
  return std::string_view(entry->d_name);
}

std::expected<std::vector<std::uint8_t>, IoError> read_regular_file_capped(UniqueFd fd, std::uint64_t limit,
                                                                        std::string_view refusal,
                                                                        const IoError& not_regular) {
  const FileStatus status = QM_TRY(stat_fd(fd.get()));
  if (status.type != EntryType::Regular) return std::unexpected(not_regular);
  const auto refuse = [&] { return std::unexpected(io_error(IoErrorKind::InvalidData, std::string(refusal))); };
  if (status.size > limit) return refuse();
  // Room for what the status promised plus one byte, so growth shows without a second pass; the buffer
  // grows further only while the file keeps delivering and never past limit + 1.
  const std::uint64_t ceiling = limit + 1;
  // With limit 100 and a reported size of 40, the buffer starts at 41 bytes: 40 arrive, the next
  // read gives 0 and the result is cut to 40. If the file has meanwhile grown to 300, the full
  // buffer is enlarged to 101, reading stops there, and 101 > 100 refuses it.
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(std::min(status.size + 1, ceiling)));
  std::size_t total = 0;
  for (;;) {
    // Growing before the read keeps the span non-empty, so a count of 0 can only mean the end of
    // the file.
    if (total == bytes.size()) {
      if (total >= ceiling) break;
      bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(ceiling, std::max<std::uint64_t>(total * 2, 65'536))));
    }
    const std::size_t got = QM_TRY(read_fd(fd.get(), std::span(bytes).subspan(total)));
    if (got == 0) break;
    total += got;
  }
  if (total > limit) return refuse();
  bytes.resize(total);
  return bytes;
}

}  // namespace quillmere::platform::fs
