// The platform store (keys, loading with its warnings, paths, atomic saves) and the copy and move that
// carry Win32 attributes.

#include "quillmere-app/files/src/platform_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "platform/fs/descriptor.hpp"
#include "quillmere-app/files/tests/files_test_support.hpp"
#include "quillmere-app/files/tests/save_test_support.hpp"
#include "quillmere-vm/tests/log_capture.hpp"

namespace quillmere::app {
namespace {

using namespace quillmere::app::testing;
namespace pfs = platform::fs;
using Entries = std::map<std::string, std::string>;

// A file that cannot be opened reads as an empty string here, so comparing with non-empty text
// also catches a missing file. Binary mode keeps the line ends as they were stored.
std::string read_text(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The first row drops the empty piece between two backslashes, while "a/ /b" keeps its middle
// piece. Empty pieces must therefore be dropped before blanks are trimmed: in the other order "a/
// /b" would become "a/b".
TEST(PlatformStore, KeysAreNormalised) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {" Software\\Vendor\\\\Game", "software/vendor/game"},
      {"software/vendor/game", "software/vendor/game"},
      {"  Key\\Sub  ", "key/sub"},
      {"a/ /b", "a//b"},  // a piece of blanks stays, empty
      {"/A//", "a"},
      {"\xC3\x84pfel", "\xC3\x84pfel"},  // only ASCII letters are lowered
  };
  for (const auto& [key, normalised] : cases) EXPECT_EQ(normalize_store_key(key), normalised) << key;
}

TEST(PlatformStore, LoadingReadsLinesAndWarnsOnce) {
  ScratchDir scratch("platform-store-load");
  const stdfs::path file = scratch / "store.txt";
  write_text(file, "a=b=c\r\n  Key\\Sub  =  v  \n\n   \n# note\n ; note\nno equals\nA = later\n");
  // The capture has to exist before the load, or the warnings would be gone by the time they are
  // counted.
  vm::testing::LogCapture log;
  const PlatformStore store = load_platform_store(file.string());
  EXPECT_EQ(store.entries, (Entries{{"a", "later"}, {"key/sub", "v"}}));
  EXPECT_EQ(store.path, file.string());
  const auto events = log.events();
  // An assertion rather than an expectation: with no such event the loop below would check nothing
  // and still pass.
  ASSERT_EQ(log.count("ignored platform-store line without '='"), 1u);
  for (const auto& event : events)
    if (event.message == "ignored platform-store line without '='") {
      EXPECT_EQ(event.target, "quillmere_app::platform");
      EXPECT_EQ(event.fields.at("line"), "7");
      EXPECT_EQ(event.fields.at("path"), file.string());
    }
  // a=b=c, before the later "A = later" replaced it
  write_text(file, "a=b=c\n");
  // Only the first "=" separates key from value, so the second one stays in the value "b=c".
  EXPECT_EQ(load_platform_store(file.string()).entries, (Entries{{"a", "b=c"}}));
}

// The unset path matters as much as the empty entries: a store without a path writes nothing on a
// put, so a file that could not be read is not replaced by an almost empty one.
TEST(PlatformStore, AFileThatCannotBeLoadedLeavesAnEmptyStoreWithoutAPath) {
  ScratchDir scratch("platform-store-bad");
  // The byte E9 followed by a line feed is not valid UTF-8, so this file exists and opens but its
  // text is refused.
  write_text(scratch / "latin1.txt", "k=\xE9\n");
  for (const stdfs::path& path : {scratch / "missing.txt", scratch / "latin1.txt"}) {
    // A new capture for each path keeps the count at one per failed load instead of adding up over
    // the loop.
    vm::testing::LogCapture log;
    const PlatformStore store = load_platform_store(path.string());
    EXPECT_TRUE(store.entries.empty());
    EXPECT_FALSE(store.path);
    EXPECT_EQ(log.count("failed to load portable platform store"), 1u) << path;
  }
}

TEST(PlatformStore, SavingAndPaths) {
  ScratchDir scratch("platform-store-save");
  PlatformStore store;
  EXPECT_TRUE(platform_store_put(store, "Only\\Memory", "1"));  // no path: true, nothing written
  const stdfs::path file = scratch / "sub/dir/store.txt";
  {
    // The policy is in force only inside this block, and a path set meanwhile is not taken. The
    // folders are declared before the scope, so they outlive it when both are destroyed in reverse
    // order.
    PolicyFolders folders("platform-store-policy");
    ScopedFilePolicy scope(folders.policy());
    platform_store_set_path(store, file.string());
    EXPECT_FALSE(store.path);
  }
  platform_store_set_path(store, file.string());
  // The first accepted path wins; this second one is ignored without an error.
  platform_store_set_path(store, (scratch / "other.txt").string());
  EXPECT_EQ(store.path, file.string());
  // This put creates the missing folders sub/dir and writes the whole store, so the entry put
  // while there was no path reaches the disk as well. The map's order puts "b" before
  // "only/memory".
  EXPECT_TRUE(platform_store_put(store, "B", "2"));
  EXPECT_EQ(read_text(file), "b=2\nonly/memory=1\n");
  EXPECT_EQ(platform_store_get(store, " ONLY\\memory"), "1");
  EXPECT_TRUE(platform_store_remove(store, "b"));
  // The result tells whether the key was there, so a second removal of the same key is false.
  EXPECT_FALSE(platform_store_remove(store, "b"));
  EXPECT_EQ(stdfs::directory_iterator(file.parent_path())->path(), file);  // no temporary left behind
}

// The three faults hit the save at filling the temporary file, flushing it and putting it in
// place. The old text must survive each, which also means that the first fsync comes before the
// rename.
TEST(PlatformStore, AFailedSaveLeavesTheOldFileWhole) {
  ScratchDir scratch("platform-store-fail");
  PlatformStore store;
  store.path = (scratch / "store.txt").string();
  store.entries = {{"a", "1"}};
  ASSERT_TRUE(platform_store_save(store));
  store.entries["b"] = "2";
  for (const char* step : {"write", "fsync", "renameat"}) {
    RecordingSyscalls calls;
    // Only the first call of the name fails. A fresh recorder in each turn restarts the count,
    // since occurrences are counted from its own log.
    calls.faults.push_back({step, 1, EIO});
    EXPECT_FALSE(platform_store_save(store, calls)) << step;
    EXPECT_EQ(read_text(scratch / "store.txt"), "a=1\n") << step;
  }
}

class FileAttributes : public ::testing::Test {
protected:
  void SetUp() override {
    write_text(game() / "src.dat", "content");
    ::chmod((game() / "src.dat").c_str(), 0640);
    auto fd = pfs::open_at(AT_FDCWD, (game() / "src.dat").c_str(), O_RDONLY);
    // The value is a 32-bit number with its lowest byte first: 0x21 is read-only (0x01) plus
    // archive (0x20).
    const char value[4] = {0x21, 0, 0, 0};
    // The length is given because the value holds zero bytes, at which a plain C string would end.
    const auto stored = pfs::set_xattr_fd(fd->get(), kWin32AttributesXattr, std::string_view(value, 4));
    // Some file systems refuse extended attributes. The flag lets a test skip just the checks that
    // need them.
    xattrs_ = stored.has_value();
  }

  [[nodiscard]] stdfs::path game() const { return scratch_ / "game"; }
  [[nodiscard]] HostRoots roots() const { return HostRoots{game().string(), std::nullopt}; }
  [[nodiscard]] std::optional<std::uint32_t> attributes(const stdfs::path& path) const {
    auto fd = pfs::open_at(AT_FDCWD, path.c_str(), O_RDONLY);
    return fd ? read_win32_attributes(fd->get()) : std::nullopt;
  }

  ScratchDir scratch_{"file-attributes"};
  bool xattrs_ = false;
};

TEST_F(FileAttributes, CopyCarriesContentModeTimeAndAttributes) {
  const stdfs::path target = game() / "copy.dat";
  ASSERT_TRUE(copy_file_with_attributes(roots(), (game() / "src.dat").string(), target.string()));
  EXPECT_EQ(read_text(target), "content");
  EXPECT_EQ(stdfs::status(target).permissions(), stdfs::status(game() / "src.dat").permissions());
  EXPECT_EQ(stdfs::last_write_time(target), stdfs::last_write_time(game() / "src.dat"));
  // The skip comes after the checks on content, mode and time, so those still run on every file
  // system.
  if (!xattrs_) GTEST_SKIP() << "the test folder's file system keeps no extended attributes";
  EXPECT_EQ(attributes(target), kFileAttributeArchive);  // 0x21: read-only cleared, archive kept
  write_text(game() / "plain.dat", "p");
  // This source has no attributes stored, and the target already exists: a copy replaces a
  // writable target and still leaves it with the archive bit alone.
  ASSERT_TRUE(copy_file_with_attributes(roots(), (game() / "plain.dat").string(), target.string()));
  EXPECT_EQ(attributes(target), kFileAttributeArchive);
}

TEST_F(FileAttributes, CopyRefusals) {
  write_text(game() / "ro.dat", "old");
  ::chmod((game() / "ro.dat").c_str(), 0444);
  // The target's mode 0444 is enough for a refusal, and the old content must not have been touched
  // by then.
  EXPECT_FALSE(copy_file_with_attributes(roots(), (game() / "src.dat").string(), (game() / "ro.dat").string()));
  EXPECT_EQ(read_text(game() / "ro.dat"), "old");
  EXPECT_FALSE(copy_file_with_attributes(roots(), game().string(), (game() / "x.dat").string()));  // a folder
  write_text(scratch_ / "outside.dat", "o");
  // Both ends are held to the roots: here the source lies outside the game folder, in the next
  // call the target does.
  EXPECT_FALSE(copy_file_with_attributes(roots(), (scratch_ / "outside.dat").string(), (game() / "o.dat").string()));
  EXPECT_FALSE(copy_file_with_attributes(roots(), (game() / "src.dat").string(), (scratch_ / "out.dat").string()));
  EXPECT_FALSE(stdfs::exists(scratch_ / "out.dat"));
}

TEST_F(FileAttributes, Move) {
  write_text(game() / "other.dat", "other");
  // Unlike a copy, a move does not replace an existing target.
  EXPECT_FALSE(move_file_checked(roots(), (game() / "src.dat").string(), (game() / "other.dat").string()));
  EXPECT_EQ(read_text(game() / "other.dat"), "other");
  // Moving a file onto itself succeeds although the target exists, so this case has to be told
  // apart from the refusal above.
  EXPECT_TRUE(move_file_checked(roots(), (game() / "src.dat").string(), (game() / "src.dat").string()));
  EXPECT_TRUE(move_file_checked(roots(), (game() / "src.dat").string(), (game() / "moved.dat").string()));
  EXPECT_EQ(read_text(game() / "moved.dat"), "content");
  EXPECT_FALSE(stdfs::exists(game() / "src.dat"));
  EXPECT_FALSE(move_file_checked(roots(), (game() / "moved.dat").string(), (scratch_ / "away.dat").string()));
  EXPECT_FALSE(move_file_checked(roots(), (game() / "missing.dat").string(), (game() / "m.dat").string()));
}

TEST_F(FileAttributes, MoveAcrossFileSystemsCopiesAndDeletes) {
  // The process id keeps test runs going on at the same time from sharing a folder.
  const stdfs::path other = stdfs::path("/dev/shm") / ("quillmere-move-" + std::to_string(::getpid()));
  std::error_code error;
  if (!stdfs::create_directory(other, error) || error) GTEST_SKIP() << "no second file system at /dev/shm";
  HostRoots both = roots();
  // Naming the folder as the user folder makes it an allowed root; otherwise the move would be
  // refused for leaving the game folder.
  both.user_folder = other.string();
  EXPECT_TRUE(move_file_checked(both, (game() / "src.dat").string(), (other / "moved.dat").string()));
  EXPECT_EQ(read_text(other / "moved.dat"), "content");
  EXPECT_FALSE(stdfs::exists(game() / "src.dat"));
  // This folder lies outside the fixture's scratch folder, so the test has to remove it itself.
  stdfs::remove_all(other);
}

}  // namespace
}  // namespace quillmere::app
