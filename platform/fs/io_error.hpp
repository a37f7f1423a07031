#pragma once
// The error of every file operation: a kind that callers branch on, the operating system's error number
// when a system call failed, and a text for people. The kind decides control flow (not found lets a
// lookup go on to its next place); the text is only shown.

#include <cstdint>
#include <string>
#include <string_view>

namespace quillmere::platform::fs {

// One kind per class of failure. Failed system calls map their error number through one table
// (io_error_kind_for_errno); the names (io_error_kind_name) are what diagnostics print.
enum class IoErrorKind : std::uint8_t {
  NotFound,
  PermissionDenied,
  InvalidInput,
  InvalidData,
  AlreadyExists,
  NotADirectory,
  IsADirectory,
  DirectoryNotEmpty,
  FilesystemLoop,
  ReadOnlyFilesystem,
  StorageFull,
  FileTooLarge,
  ResourceBusy,
  CrossesDevices,
  TooManyLinks,
  InvalidFilename,
  WouldBlock,
  Interrupted,
  OutOfMemory,
  NotSeekable,
  Unsupported,
  TimedOut,
  UnexpectedEof,
  WriteZero,  // a write accepted no bytes
  Other,
};

struct IoError {
  std::string message;  // the system's text or a fixed English one; may be empty (the kind says it all)
  IoErrorKind kind = IoErrorKind::Other;
  int os_error = 0;  // errno of the failed system call, 0 when no system call failed

  // The message, or the kind's name when there is none.
  [[nodiscard]] std::string display() const;
};

[[nodiscard]] IoErrorKind io_error_kind_for_errno(int error);
[[nodiscard]] std::string_view io_error_kind_name(IoErrorKind kind);

// An error of `kind` carrying a fixed text (or none) and no error number.
[[nodiscard]] IoError io_error(IoErrorKind kind, std::string message = {});
// The error of a failed system call: its kind by the table, the error number and the system's text,
// after `context` and ": " when a context is given.
[[nodiscard]] IoError io_error_from_errno(int error, std::string_view context = {});

}  // namespace quillmere::platform::fs
