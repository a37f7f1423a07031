// The error kinds of file operations: the errno table and the names diagnostics print.

#include "platform/fs/io_error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

namespace quillmere::platform::fs {
namespace {

TEST(IoErrorKinds, ErrnoTableAndNames) {
  struct Case {
    int error;
    IoErrorKind kind;
    const char* name;
  };
  // Several errno values share a kind, such as EACCES with EPERM and ENOSPC with EDQUOT, so a kind
  // cannot be turned back into its errno. The last two rows, ENXIO and 0, show that a value
  // without a kind of its own becomes Other.
  const Case cases[] = {
      {ENOENT, IoErrorKind::NotFound, "NotFound"},
      {EACCES, IoErrorKind::PermissionDenied, "PermissionDenied"},
      {EPERM, IoErrorKind::PermissionDenied, "PermissionDenied"},
      {EINVAL, IoErrorKind::InvalidInput, "InvalidInput"},
      {EEXIST, IoErrorKind::AlreadyExists, "AlreadyExists"},
      {ENOTDIR, IoErrorKind::NotADirectory, "NotADirectory"},
      {EISDIR, IoErrorKind::IsADirectory, "IsADirectory"},
      {ENOTEMPTY, IoErrorKind::DirectoryNotEmpty, "DirectoryNotEmpty"},
      {ELOOP, IoErrorKind::FilesystemLoop, "FilesystemLoop"},
      {EROFS, IoErrorKind::ReadOnlyFilesystem, "ReadOnlyFilesystem"},
      {ENOSPC, IoErrorKind::StorageFull, "StorageFull"},
      {EDQUOT, IoErrorKind::StorageFull, "StorageFull"},
      {EFBIG, IoErrorKind::FileTooLarge, "FileTooLarge"},
      {EBUSY, IoErrorKind::ResourceBusy, "ResourceBusy"},
      {EXDEV, IoErrorKind::CrossesDevices, "CrossesDevices"},
      {EMLINK, IoErrorKind::TooManyLinks, "TooManyLinks"},
      {ENAMETOOLONG, IoErrorKind::InvalidFilename, "InvalidFilename"},
      {EWOULDBLOCK, IoErrorKind::WouldBlock, "WouldBlock"},
      {EINTR, IoErrorKind::Interrupted, "Interrupted"},
      {ENOMEM, IoErrorKind::OutOfMemory, "OutOfMemory"},
      {ESPIPE, IoErrorKind::NotSeekable, "NotSeekable"},
      {ENOSYS, IoErrorKind::Unsupported, "Unsupported"},
      {ETIMEDOUT, IoErrorKind::TimedOut, "TimedOut"},
      {ENXIO, IoErrorKind::Other, "Other"},
      {0, IoErrorKind::Other, "Other"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const IoError error = io_error_from_errno(c.error, "ctx");
    EXPECT_EQ(error.kind, c.kind);
    // The raw number is kept beside the kind, which alone would not tell EPERM from EACCES.
    EXPECT_EQ(error.os_error, c.error);
    EXPECT_EQ(io_error_kind_name(error.kind), c.name);
    // Only the prefix is compared here, because the text after it differs from row to row.
    EXPECT_TRUE(error.message.starts_with("ctx: "));
  }
  // No row of the table yields these two kinds, so their names are checked directly.
  EXPECT_EQ(io_error_kind_name(IoErrorKind::InvalidData), "InvalidData");
  EXPECT_EQ(io_error_kind_name(IoErrorKind::UnexpectedEof), "UnexpectedEof");
  // Without a context the message is the system's text alone, with no leading separator.
  EXPECT_EQ(io_error_from_errno(ELOOP).message, "Too many levels of symbolic links");
  // An error without a message displays its kind name; one with a message, as in the next line,
  // displays just that message.
  EXPECT_EQ(io_error(IoErrorKind::PermissionDenied).display(), "PermissionDenied");
  EXPECT_EQ(io_error(IoErrorKind::InvalidData, "budget").display(), "budget");
}

}  // namespace
}  // namespace quillmere::platform::fs
