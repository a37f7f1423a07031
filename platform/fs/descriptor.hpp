#pragma once
// Thin wrappers over the descriptor-relative file calls the sandboxed file operations are built from:
// an owned descriptor, opens relative to a folder descriptor, folder creation, rename, sync, status,
// duplication, the canonical form of a path, the /proc link of a descriptor and the listing of a folder
// through a descriptor. Every descriptor is opened close-on-exec and every call is retried on EINTR.
// Errors carry the system's own text and never a path.

#include <dirent.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/fs/file_reader.hpp"
#include "platform/fs/io_error.hpp"
#include "platform/fs/unique_fd.hpp"

namespace quillmere::platform::fs {

using FdResult = std::expected<UniqueFd, IoError>;

struct FileStatus {
  EntryType type;
  std::uint64_t size;  // bytes; 0 when the system reports a negative size
  std::uint64_t device;
  std::uint64_t inode;
  std::uint32_t mode;  // st_mode, permission bits included
};

// openat(dir, name, flags | O_CLOEXEC, mode). `dir` may be AT_FDCWD for a path of the process.
[[nodiscard]] FdResult open_at(int dir, const char* name, int flags, mode_t mode = 0);
// fcntl(F_DUPFD_CLOEXEC, 3): a new descriptor of the same open file, never 0, 1 or 2.
[[nodiscard]] FdResult duplicate_fd(int fd);
[[nodiscard]] std::expected<void, IoError> make_dir_at(int dir, const char* name, mode_t mode);
[[nodiscard]] std::expected<void, IoError> rename_at(int from_dir, const char* from, int to_dir, const char* to);
[[nodiscard]] std::expected<void, IoError> sync_fd(int fd);
[[nodiscard]] std::expected<FileStatus, IoError> stat_fd(int fd);
// Whether `name` in `dir` is a symbolic link itself (fstatat without following it); false when it
// cannot be asked.
[[nodiscard]] bool is_symlink_at(int dir, const char* name);
// stat of a path of the process, symbolic links followed.
[[nodiscard]] std::expected<FileStatus, IoError> stat_path(const char* path);
// fstatat of `name` in `dir` (AT_FDCWD for a path of the process); with `follow` false a symbolic link
// is reported as itself (type Other).
[[nodiscard]] std::expected<FileStatus, IoError> stat_at(int dir, const char* name, bool follow);
// Whether `path` names a symbolic link itself.
[[nodiscard]] bool is_symlink_path(const char* path);
// unlinkat of a file (not a folder).
[[nodiscard]] std::expected<void, IoError> unlink_at(int dir, const char* name);
// The absolute path free of symbolic links, "." and "..", of an existing entry (realpath).
[[nodiscard]] std::expected<std::string, IoError> canonical_path(const char* path);
// The target of /proc/self/fd/N: the path the kernel has for the open descriptor.
[[nodiscard]] std::expected<std::string, IoError> descriptor_link(int fd);
// One read(2) of at most out.size() bytes at the descriptor's position; 0 at the end of the file.
[[nodiscard]] std::expected<std::size_t, IoError> read_fd(int fd, std::span<std::uint8_t> out);
// Reads a whole regular file from a descriptor it now owns, refusing more than `limit` bytes with
// invalid data `refusal`. The size is checked before reading and the read stops one byte past the
// limit, so a file that grows meanwhile is caught without being read to its end. A descriptor that is
// not a regular file is refused with `not_regular` before any read, so a pipe or device never blocks it.
// The descriptor is closed on every path; a refusal returns no partial bytes.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, IoError> read_regular_file_capped(UniqueFd fd,
                                                                                        std::uint64_t limit,
                                                                                        std::string_view refusal,
                                                                                        const IoError& not_regular);
[[nodiscard]] std::expected<void, IoError> seek_fd(int fd, std::uint64_t offset);

// Extended attributes of an open file. A file system without them (ENOTSUP, as tmpfs and overlayfs may
// answer) and a missing attribute (ENODATA) both read as nothing; setting one on such a file system
// fails with the kind Unsupported.
[[nodiscard]] std::expected<std::optional<std::string>, IoError> get_xattr_fd(int fd, const char* name);
[[nodiscard]] std::expected<void, IoError> set_xattr_fd(int fd, const char* name, std::string_view value);

// The names of one folder, read through a listing descriptor of its own: "." opened relative to the
// folder's descriptor (O_RDONLY | O_DIRECTORY | O_CLOEXEC), so the folder descriptor's own position is
// never moved. Names come in the order the file system gives them, "." and ".." included.
class DirectoryListing {
public:
  [[nodiscard]] static std::expected<DirectoryListing, IoError> open(int folder);
  ~DirectoryListing();
  DirectoryListing(DirectoryListing&& other) noexcept : stream_(std::exchange(other.stream_, nullptr)) {}
  DirectoryListing& operator=(DirectoryListing&&) = delete;
  DirectoryListing(const DirectoryListing&) = delete;
  DirectoryListing& operator=(const DirectoryListing&) = delete;

  // The next name (valid until the next call), nothing at the end, or the error that ended the listing.
  // errno is cleared before every read, so the end and a failure are told apart.
  [[nodiscard]] std::expected<std::optional<std::string_view>, IoError> next();

private:
  explicit DirectoryListing(DIR* stream) : stream_(stream) {}
  DIR* stream_;
};

}  // namespace quillmere::platform::fs
