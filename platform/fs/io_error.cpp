/*
 * Turns error numbers and kinds into IoError values and readable text. A failed system call enters
 * through io_error_from_errno, which looks its number up in a constexpr table and joins the
 * system's wording to the caller's context; a failure without a number enters through io_error,
 * which stores 0. The name table runs parallel to the enumerators of IoErrorKind, so the two must
 * change together.
 */
#include "platform/fs/io_error.hpp"

#include <array>
#include <cerrno>
#include <system_error>
#include <utility>

namespace quillmere::platform::fs {
namespace {

// Several numbers may share one kind: EACCES and EPERM both give PermissionDenied, ENOSPC and
// EDQUOT both StorageFull.
struct ErrnoKind {
  int error;
  IoErrorKind kind;
};

// Error numbers a file operation can meet; anything else is Other.
constexpr std::array kErrnoKinds{
    ErrnoKind{ENOENT, IoErrorKind::NotFound},
    ErrnoKind{EACCES, IoErrorKind::PermissionDenied},
    ErrnoKind{EPERM, IoErrorKind::PermissionDenied},
    ErrnoKind{EINVAL, IoErrorKind::InvalidInput},
    ErrnoKind{EEXIST, IoErrorKind::AlreadyExists},
    ErrnoKind{ENOTDIR, IoErrorKind::NotADirectory},
    ErrnoKind{EISDIR, IoErrorKind::IsADirectory},
    ErrnoKind{ENOTEMPTY, IoErrorKind::DirectoryNotEmpty},
    ErrnoKind{ELOOP, IoErrorKind::FilesystemLoop},
    ErrnoKind{EROFS, IoErrorKind::ReadOnlyFilesystem},
    ErrnoKind{ENOSPC, IoErrorKind::StorageFull},
    ErrnoKind{EDQUOT, IoErrorKind::StorageFull},
    ErrnoKind{EFBIG, IoErrorKind::FileTooLarge},
    ErrnoKind{EBUSY, IoErrorKind::ResourceBusy},
    ErrnoKind{ETXTBSY, IoErrorKind::ResourceBusy},
    ErrnoKind{EXDEV, IoErrorKind::CrossesDevices},
    ErrnoKind{EMLINK, IoErrorKind::TooManyLinks},
    ErrnoKind{ENAMETOOLONG, IoErrorKind::InvalidFilename},
    ErrnoKind{EAGAIN, IoErrorKind::WouldBlock},
    ErrnoKind{EINTR, IoErrorKind::Interrupted},
    ErrnoKind{ENOMEM, IoErrorKind::OutOfMemory},
    ErrnoKind{ESPIPE, IoErrorKind::NotSeekable},
    ErrnoKind{ENOSYS, IoErrorKind::Unsupported},
    ErrnoKind{EOPNOTSUPP, IoErrorKind::Unsupported},
    ErrnoKind{ETIMEDOUT, IoErrorKind::TimedOut},
};

// Indexed by IoErrorKind.
constexpr std::array<std::string_view, static_cast<std::size_t>(IoErrorKind::Other) + 1> kKindNames{
    "NotFound",          "PermissionDenied", "InvalidInput",    "InvalidData",    "AlreadyExists",
    "NotADirectory",     "IsADirectory",     "DirectoryNotEmpty", "FilesystemLoop", "ReadOnlyFilesystem",
    "StorageFull",       "FileTooLarge",     "ResourceBusy",    "CrossesDevices", "TooManyLinks",
    "InvalidFilename",   "WouldBlock",       "Interrupted",     "OutOfMemory",    "NotSeekable",
    "Unsupported",       "TimedOut",         "UnexpectedEof",   "WriteZero",      "Other",
};

}  // namespace

// Scans the table from the front, so the first entry would win if a number were listed twice. Zero
// and unlisted numbers come out as Other.
IoErrorKind io_error_kind_for_errno(int error) {
  for (const ErrnoKind& entry : kErrnoKinds)
    if (entry.error == error) return entry.kind;
  return IoErrorKind::Other;
}

std::string_view io_error_kind_name(IoErrorKind kind) {
  const auto index = static_cast<std::size_t>(kind);
  // The bound check covers a value cast from outside the enumeration: with 25 names, index 24 is
  // the last one read and 25 upwards gives "Other".
  return index < kKindNames.size() ? kKindNames[index] : "Other";
}

std::string IoError::display() const { return message.empty() ? std::string(io_error_kind_name(kind)) : message; }

IoError io_error(IoErrorKind kind, std::string message) { return IoError{std::move(message), kind, 0}; }

IoError io_error_from_errno(int error, std::string_view context) {
  std::string message(context);
  // With context "open a.txt" the text becomes "open a.txt: " plus the system's words; an empty
  // context adds no stray separator.
  if (!message.empty()) message += ": ";
  message += std::generic_category().message(error);
  return IoError{std::move(message), io_error_kind_for_errno(error), error};
}

}  // namespace quillmere::platform::fs
