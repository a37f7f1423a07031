// The atomic writer: the order of its system calls, a fault at each step, the size limit, permission
// bits and temporary names. Savers killed at random moments are in host_save_test.cpp, on both roads.

#include "quillmere-app/files/src/atomic_save.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quillmere-app/files/tests/files_test_support.hpp"
#include "quillmere-app/files/tests/save_test_support.hpp"

namespace quillmere::app {
namespace {

using namespace quillmere::app::testing;
namespace stdfs = std::filesystem;
using Calls = std::vector<std::string>;

// Looks at this folder only, not below it. The tests expect an empty list after a save, whether it
// succeeded or failed.
std::vector<std::string> temporaries_in(const stdfs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : stdfs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(kTemporarySavePrefix)) names.push_back(name);
  }
  return names;
}

mode_t mode_of(const stdfs::path& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0);
  // The mask drops the file type bits, so the result compares directly with octal modes such as
  // 0640. If stat failed, the zeroed struct gives 0 besides the recorded failure.
  return status.st_mode & 07777;
}

// A scratch folder held open as a descriptor, as the writer's callers hold theirs.
class SaveFolder {
public:
  explicit SaveFolder(std::string_view name) : scratch_(name), fd_(::open(scratch_.path().c_str(), O_RDONLY | O_DIRECTORY)) {}
  ~SaveFolder() { ::close(fd_); }
  [[nodiscard]] int fd() const { return fd_; }
  [[nodiscard]] stdfs::path path() const { return scratch_.path(); }
  [[nodiscard]] stdfs::path operator/(std::string_view name) const { return scratch_ / name; }

private:
  // Declared before fd_, because members are initialised in declaration order and the open needs
  // this folder's path. At the end the destructor body closes fd_ before the scratch folder goes.
  ScratchDir scratch_;
  int fd_;
};

TEST(AtomicSave, CallsComeInTheirOrder) {
  SaveFolder folder("atomic-order");
  RecordingSyscalls calls;
  ASSERT_TRUE(write_file_atomically(folder.fd(), "save.dat", bytes_of("new"), {}, calls));
  // The fsync before renameat puts the content on storage before the name points at it; the one
  // after it makes the rename itself last. There is no fchmod, as no old file exists whose bits
  // could be carried over.
  EXPECT_EQ(calls.log, (Calls{"fstatat", "openat", "write", "fsync", "close", "renameat", "fsync"}));
  EXPECT_EQ(read_all(folder / "save.dat"), "new");
  EXPECT_EQ(mode_of(folder / "save.dat"), kSaveFileMode);

  // Replacing a file carries its permission bits over before any byte is written.
  ::chmod((folder / "save.dat").c_str(), 0640);
  // Cleared so that the next comparison sees the calls of the second save alone.
  calls.log.clear();
  ASSERT_TRUE(write_file_atomically(folder.fd(), "save.dat", bytes_of("newer"), {}, calls));
  EXPECT_EQ(calls.log, (Calls{"fstatat", "openat", "fchmod", "write", "fsync", "close", "renameat", "fsync"}));
  EXPECT_EQ(read_all(folder / "save.dat"), "newer");
  EXPECT_EQ(mode_of(folder / "save.dat"), 0640u);
  EXPECT_TRUE(temporaries_in(folder.path()).empty());
}

TEST(AtomicSave, AFaultAtEachStepKeepsTheOldFile) {
  struct Case {
    PlannedFault fault;
    IoErrorKind kind;
    std::string_view text;   // the error's text when it is fixed
    bool committed = false;  // the new content is in place
  };
  // Cases follow the order of the calls, each naming the call, which occurrence of it fails, and
  // the error number. The second fsync comes after the rename, so that case alone reports an error
  // with the new content already in place.
  const Case cases[] = {
      {{"fstatat", 1, EIO}, IoErrorKind::Other, ""},
      {{"openat", 1, EACCES}, IoErrorKind::PermissionDenied, ""},
      {{"fchmod", 1, EPERM}, IoErrorKind::PermissionDenied, ""},
      {{"write", 1, ENOSPC}, IoErrorKind::StorageFull, ""},
      {{"write", 1, 0}, IoErrorKind::WriteZero, kWriteZeroText},
      {{"fsync", 1, EIO}, IoErrorKind::Other, ""},
      {{"renameat", 1, EXDEV}, IoErrorKind::CrossesDevices, ""},
      {{"fsync", 2, EIO}, IoErrorKind::Other, kSaveDurabilityUncertain, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault.call + " #" + std::to_string(c.fault.occurrence));
    SaveFolder folder("atomic-fault");
    // The old file is needed for more than the content check: fchmod is called only when a file is
    // replaced, so without it that fault would never strike.
    write_text(folder / "save.dat", "old");
    RecordingSyscalls calls;
    calls.faults = {c.fault};
    const AtomicWriteResult result = write_file_atomically(folder.fd(), "save.dat", bytes_of("new"), {}, calls);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().error.kind, c.kind);
    if (!c.text.empty()) {
      EXPECT_EQ(result.error().error.message, c.text);
    }
    EXPECT_EQ(result.error().committed, c.committed);
    EXPECT_EQ(read_all(folder / "save.dat"), c.committed ? "new" : "old");
    EXPECT_TRUE(temporaries_in(folder.path()).empty());
    // Every descriptor opened was closed.
    const auto count = [&](std::string_view name) { return std::count(calls.log.begin(), calls.log.end(), name); };
    // Faults in fstatat and openat strike before the writer has a descriptor, so no close is due.
    // Otherwise exactly one is expected, for the temporary; the folder's descriptor belongs to the
    // caller and stays open.
    const bool opened = c.fault.call != "fstatat" && c.fault.call != "openat";
    EXPECT_EQ(count("close"), opened ? 1 : 0);
  }
}

TEST(AtomicSave, InterruptedAndShortWritesGoOn) {
  SaveFolder folder("atomic-retry");
  RecordingSyscalls calls;
  // 100 bytes at 7 a call take 14 full writes and a last one of 2 bytes.
  calls.max_write = 7;
  // Retries count as occurrences: fsync 1 is interrupted and 2 succeeds before the rename, then 3
  // is interrupted and 4 succeeds after it.
  calls.faults = {{"write", 2, EINTR}, {"fsync", 1, EINTR}, {"fsync", 3, EINTR}};
  const std::string text(100, 'x');
  ASSERT_TRUE(write_file_atomically(folder.fd(), "save.dat", bytes_of(text), {}, calls));
  EXPECT_EQ(read_all(folder / "save.dat"), text);
  // 15 writes of at most 7 bytes, one of them retried; each sync retried once.
  EXPECT_EQ(std::count(calls.log.begin(), calls.log.end(), "write"), 16);
  EXPECT_EQ(std::count(calls.log.begin(), calls.log.end(), "fsync"), 4);
}

TEST(AtomicSave, SizeLimit) {
  SaveFolder folder("atomic-limit");
  write_text(folder / "save.dat", "old");
  Bytes data(kSaveSizeLimit + 1, 0x5A);
  RecordingSyscalls calls;
  const AtomicWriteResult refused = write_file_atomically(folder.fd(), "save.dat", data, {}, calls);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().error.kind, IoErrorKind::InvalidData);
  EXPECT_EQ(refused.error().error.message, kSaveTooLarge);
  EXPECT_TRUE(calls.log.empty());  // refused before any system call
  EXPECT_EQ(read_all(folder / "save.dat"), "old");

  // One byte less is exactly kSaveSizeLimit, which is still accepted: the limit is inclusive.
  data.pop_back();
  ASSERT_TRUE(write_file_atomically(folder.fd(), "save.dat", data, {}, calls));
  EXPECT_EQ(stdfs::file_size(folder / "save.dat"), kSaveSizeLimit);
}

TEST(AtomicSave, EmptyDataReplacesTheFile) {
  SaveFolder folder("atomic-empty");
  write_text(folder / "save.dat", "old");
  // Having nothing to write is not the WriteZero error: the save succeeds and leaves a file of 0
  // bytes.
  ASSERT_TRUE(write_file_atomically(folder.fd(), "save.dat", {}));
  EXPECT_EQ(stdfs::file_size(folder / "save.dat"), 0u);
}

TEST(AtomicSave, TargetsItRefuses) {
  SaveFolder folder("atomic-refuse");
  write_text(folder / "locked.dat", "old");
  ::chmod((folder / "locked.dat").c_str(), 0444);
  // A rename needs write permission on the folder, not on the file it replaces, so the system
  // alone would let a 0444 file be replaced. The refusal has to come from the writer's own look at
  // the target.
  const AtomicWriteResult locked = write_file_atomically(folder.fd(), "locked.dat", bytes_of("new"));
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().error.kind, IoErrorKind::PermissionDenied);
  EXPECT_EQ(read_all(folder / "locked.dat"), "old");
  EXPECT_EQ(mode_of(folder / "locked.dat"), 0444u);

  // A target must be a single plain name within the folder. The last case passes its length of 3,
  // since a view made from the bare literal would stop at the null byte and become the valid name
  // "a".
  for (const std::string_view name : {std::string_view(""), std::string_view("."), std::string_view(".."),
                                     std::string_view("a/b"), std::string_view("a\0b", 3)}) {
    const AtomicWriteResult bad = write_file_atomically(folder.fd(), name, bytes_of("x"));
    ASSERT_FALSE(bad) << name;
    EXPECT_EQ(bad.error().error.kind, IoErrorKind::InvalidInput) << name;
  }
  EXPECT_TRUE(temporaries_in(folder.path()).empty());
}

// What a killed writer left is removed from the whole tree, down to the depth limit; other files, links
// and what lies behind a link stay.
TEST(AtomicSave, StaleTemporariesAreSweptFromTheTree) {
  SaveFolder folder("atomic-sweep");
  SaveFolder outside("atomic-sweep-outside");
  write_text(folder / ".quillmere-save-41-1", "a");
  write_text(folder / "save/.quillmere-save-41-2", "b");
  write_text(folder / "save/slot.dat", "keep");
  write_text(folder / "save/.quillmere-saved", "keep: another name");
  write_text(outside / ".quillmere-save-41-3", "behind a link");
  stdfs::create_directory_symlink(outside.path(), folder / "link");
  // Builds "d/d/d/d", four levels below the start: out of reach for a depth of 2, within the
  // default depth.
  std::string deep = "d";
  for (int i = 0; i < 3; ++i) deep += "/d";
  write_text(folder / deep / ".quillmere-save-41-4", "too deep for a depth of 2");
  // The return value counts removed files: one in the start folder and one in "save".
  EXPECT_EQ(remove_stale_save_temporaries(folder.fd(), 2), 2u);
  EXPECT_FALSE(stdfs::exists(folder / ".quillmere-save-41-1"));
  EXPECT_FALSE(stdfs::exists(folder / "save/.quillmere-save-41-2"));
  EXPECT_TRUE(stdfs::exists(folder / "save/slot.dat"));
  EXPECT_TRUE(stdfs::exists(folder / "save/.quillmere-saved"));
  EXPECT_TRUE(stdfs::exists(outside / ".quillmere-save-41-3"));
  EXPECT_TRUE(stdfs::exists(folder / deep / ".quillmere-save-41-4"));
  // The first two are already gone, so only the deep one is counted; following the link would have
  // made it 2.
  EXPECT_EQ(remove_stale_save_temporaries(folder.fd()), 1u) << "the default depth reaches it";
}

TEST(AtomicSave, ALeftoverTemporaryNameIsNeverReused) {
  SaveFolder folder("atomic-names");
  RecordingSyscalls calls;
  ASSERT_TRUE(write_file_atomically(folder.fd(), "a", bytes_of("1"), {}, calls));
  ASSERT_TRUE(write_file_atomically(folder.fd(), "b", bytes_of("2"), {}, calls));
  ASSERT_EQ(calls.opened_names.size(), 2u);
  // The process id in the name keeps two running processes apart, and the counter behind it keeps
  // the saves of one process apart.
  const std::string prefix = std::string(kTemporarySavePrefix) + std::to_string(::getpid()) + "-";
  // The prefix has to be confirmed before the lambda below cuts it off, as substr throws when the
  // name is shorter than the prefix.
  for (const std::string& name : calls.opened_names) ASSERT_TRUE(name.starts_with(prefix)) << name;
  const auto counter = [&](const std::string& name) { return std::stoull(name.substr(prefix.size())); };
  // Saves to different targets draw from the same counter.
  EXPECT_EQ(counter(calls.opened_names[1]), counter(calls.opened_names[0]) + 1);
  EXPECT_EQ(temporary_save_name(12, 34), ".quillmere-save-12-34");

  // O_EXCL: a stray file under the next name fails that save instead of writing through it.
  const std::string next = prefix + std::to_string(counter(calls.opened_names[1]) + 1);
  write_text(folder / next, "stray");
  // This save runs without the recorder and still takes the next number, so the counter does not
  // depend on the system calls object. The clash is reported, not retried under a further number.
  const AtomicWriteResult clash = write_file_atomically(folder.fd(), "c", bytes_of("3"));
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().error.kind, IoErrorKind::AlreadyExists);
  EXPECT_EQ(read_all(folder / next), "stray");
}

TEST(AtomicSave, HostPaths) {
  ScratchDir scratch("atomic-host");
  ASSERT_TRUE(write_host_file_atomically(scratch / "store.txt", bytes_of("a=b\n")));
  EXPECT_EQ(read_all(scratch / "store.txt"), "a=b\n");
  // Appending an empty component leaves a path that ends in a separator, so it has no file name to
  // save under.
  const AtomicWriteResult no_name = write_host_file_atomically(scratch.path() / "", bytes_of("x"));
  ASSERT_FALSE(no_name);
  EXPECT_EQ(no_name.error().error.kind, IoErrorKind::InvalidInput);
  // Missing parent folders are not created; the save fails with NotFound.
  const AtomicWriteResult no_folder = write_host_file_atomically(scratch / "missing/x", bytes_of("x"));
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error().error.kind, IoErrorKind::NotFound);
}

}  // namespace
}  // namespace quillmere::app
