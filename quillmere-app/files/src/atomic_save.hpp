#pragma once
// The engine's one way of writing a file: every save, configuration slot, store file and copy the
// engine makes goes through `write_file_atomically`, so a crash, a kill or a full disk at any moment
// leaves either the old file or the new one under the target's name, never a mix or a stub.
//
// The steps, all relative to the target's folder descriptor:
//   1. refuse data above the size limit ("save too large") and a target without write permission bits;
//   2. open ".quillmere-save-{pid}-{counter}" beside the target (O_WRONLY|O_CREAT|O_EXCL|O_NOFOLLOW|
//      O_CLOEXEC); a replaced file's permission bits are put on it;
//   3. write the whole data (short writes continue, EINTR is retried, a write of 0 bytes fails);
//   4. fsync the temporary file; 5. renameat it over the target; 6. fsync the folder.
// A failure before the rename removes the temporary file and leaves the target as it was. A failed
// folder sync after the rename is still a failure ("save committed; durability uncertain"), reported
// with `committed` set: the new content is in place but may not survive a power cut.
//
// Every system call goes through `SaveSyscalls`, so tests can record the order of the calls and fail
// any one of them. Callable from any thread; the only shared state is the temporary-name counter.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quillmere-app/files/src/file_policy.hpp"

namespace quillmere::app {

// Largest file the writer accepts, bytes: a file of exactly this size is written, one byte more refused.
inline constexpr std::uint64_t kSaveSizeLimit = 0x4000000;
inline constexpr std::string_view kSaveTooLarge = "save too large";
inline constexpr std::string_view kSaveDurabilityUncertain = "save committed; durability uncertain";
inline constexpr std::string_view kWriteZeroText = "failed to write whole buffer";
inline constexpr std::string_view kTemporarySavePrefix = ".quillmere-save-";
// Mode of the temporary file, and so of a new target unless the caller asks for another.
inline constexpr mode_t kSaveFileMode = 0600;

// The system calls of one save (and the reads of file hashing). Each has the calling convention of its libc namesake (-1 and errno on
// failure). The real set is `system_save_syscalls()`; tests wrap it.
class SaveSyscalls {
public:
  virtual ~SaveSyscalls() = default;
  virtual int fstatat(int dir, const char* name, struct stat* out, int flags) = 0;
  virtual int openat(int dir, const char* name, int flags, mode_t mode) = 0;
  virtual int fchmod(int fd, mode_t mode) = 0;
  virtual ssize_t write(int fd, const void* data, std::size_t size) = 0;
  virtual ssize_t read(int fd, void* out, std::size_t size) = 0;
  virtual int fsync(int fd) = 0;
  virtual int renameat(int from_dir, const char* from, int to_dir, const char* to) = 0;
  virtual int unlinkat(int dir, const char* name, int flags) = 0;
  virtual int close(int fd) = 0;
};

// Removes the temporary files a killed writer left below `folder` (regular files whose names begin with
// ".quillmere-save-"), looking at most `max_depth` folders down and at most `max_entries` entries in all;
// links are never followed. Only for a folder no other writer uses meanwhile (the session's user root,
// once its lock is held). Returns how many were removed.
inline constexpr std::uint32_t kStaleSweepDepth = 32;
inline constexpr std::uint64_t kStaleSweepEntries = 100'000;
std::uint64_t remove_stale_save_temporaries(int folder, std::uint32_t max_depth = kStaleSweepDepth,
                                            std::uint64_t max_entries = kStaleSweepEntries);

// The process's real system calls (stateless; one shared instance).
[[nodiscard]] SaveSyscalls& system_save_syscalls();

struct AtomicWriteOptions {
  // Permission bits of a new target (the process umask applies). A replaced file keeps its own.
  mode_t create_mode = kSaveFileMode;
};

struct AtomicWriteError {
  IoError error;
  // The new content is under the target's name; only the folder sync failed.
  bool committed = false;
};

using AtomicWriteResult = std::expected<void, AtomicWriteError>;

// The name of the `counter`-th temporary file of process `pid`.
[[nodiscard]] std::string temporary_save_name(std::uint64_t pid, std::uint64_t counter);

// Replaces `name` in the folder open as `folder` (a descriptor the caller keeps) with `bytes`, as the
// header describes. `name` is one plain component: empty, ".", "..", or a name with "/" or NUL is
// invalid input. The temporary-name counter advances only for a write that got past the checks.
[[nodiscard]] AtomicWriteResult write_file_atomically(int folder, std::string_view name,
                                                      std::span<const std::uint8_t> bytes,
                                                      const AtomicWriteOptions& options = {},
                                                      SaveSyscalls& calls = system_save_syscalls());

// The same for a host path: its folder is opened (following links; the caller has confined the path)
// and the file written in it. A path without a file name is invalid input.
[[nodiscard]] AtomicWriteResult write_host_file_atomically(const std::filesystem::path& path,
                                                           std::span<const std::uint8_t> bytes,
                                                           const AtomicWriteOptions& options = {},
                                                           SaveSyscalls& calls = system_save_syscalls());

}  // namespace quillmere::app
