// Policy roots and their verification, the thread-local slot, capped reads and the file trace.

#include "quillmere-app/files/src/file_policy.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "platform/fs/descriptor.hpp"
#include "quillmere-app/files/src/user_files.hpp"
#include "quillmere-app/files/tests/files_test_support.hpp"

namespace quillmere::app {
namespace {

using namespace quillmere::app::testing;
namespace pfs = platform::fs;

TEST(PolicyRoot, SymlinkedRootOpensItsTarget) {
  PolicyFolders folders("policy-symlink");
  stdfs::create_directory_symlink(folders.game(), folders.scratch() / "game-link");
  auto root = open_policy_root((folders.scratch() / "game-link").string(), kResourceRootStage);
  ASSERT_TRUE(root) << root.error().display();
  EXPECT_EQ(root->canonical_path, stdfs::canonical(folders.game()).string());
  EXPECT_EQ(pfs::descriptor_link(root->fd.get()).value(), root->canonical_path);
}

TEST(PolicyRoot, FailuresNameTheStageAndKeepTheKind) {
  PolicyFolders folders("policy-stages");
  write_text(folders.scratch() / "plain-file", "x");
  struct Case {
    stdfs::path path;
    int base;
    const char* text;
    IoErrorKind kind;
  };
  const Case cases[] = {
      {folders.scratch() / "missing", kResourceRootStage, "host_policy:101:2", IoErrorKind::NotFound},
      {folders.scratch() / "missing", kUserRootStage, "host_policy:111:2", IoErrorKind::NotFound},
      // The directory flag of the open refuses a regular file.
      {folders.scratch() / "plain-file", kResourceRootStage, "host_policy:104:20", IoErrorKind::NotADirectory},
      {folders.scratch() / "plain-file/x", kUserRootStage, "host_policy:111:20", IoErrorKind::NotADirectory},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto root = open_policy_root(c.path.string(), c.base);
    ASSERT_FALSE(root);
    EXPECT_EQ(root.error().message, c.text);  // never a path
    EXPECT_EQ(root.error().kind, c.kind);
  }
}

TEST(PolicyRoot, NestedOrEqualRootsAreRefused) {
  struct Case {
    const char* resource;
    const char* user;
    bool apart;
  };
  const Case cases[] = {
      {"/data/game", "/data/game/save", false}, {"/data/game/save", "/data/game", false},
      {"/data/game", "/data/game", false},      {"/data/game/", "/data//game", false},
      {"/data/game", "/data/game2", true},      {"/data/game2", "/data/game", true},
      {"/data/a/game", "/data/b/game", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.resource) + " | " + c.user);
    auto checked = check_policy_roots_apart(c.resource, c.user);
    EXPECT_EQ(checked.has_value(), c.apart);
    if (!checked) {
      EXPECT_EQ(checked.error().message, "host_policy:120:0");
      EXPECT_EQ(checked.error().kind, IoErrorKind::PermissionDenied);
    }
  }

  PolicyFolders folders("policy-nested");
  stdfs::create_directories(folders.game() / "save");
  auto nested = open_file_policy(folders.game().string(), (folders.game() / "save").string());
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().message, "host_policy:120:0");
  // A link to the game folder is the game folder.
  stdfs::create_directory_symlink(folders.game(), folders.scratch() / "alias");
  auto same = open_file_policy(folders.game().string(), (folders.scratch() / "alias").string());
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error().message, "host_policy:120:0");
  EXPECT_TRUE(open_file_policy(folders.game().string(), folders.user().string()));
}

TEST(PolicyRoot, HostPolicyErrorDropsTheTextKeepsKindAndCode) {
  const IoError from_system = pfs::io_error_from_errno(EACCES, "/secret/path");
  const IoError wrapped = host_policy_error(201, from_system);
  EXPECT_EQ(wrapped.message, "host_policy:201:13");
  EXPECT_EQ(wrapped.kind, IoErrorKind::PermissionDenied);
  const IoError budget = host_policy_error(301, pfs::io_error(IoErrorKind::InvalidData, "directory entry budget exceeded"));
  EXPECT_EQ(budget.message, "host_policy:301:0");
  EXPECT_EQ(budget.kind, IoErrorKind::InvalidData);
}

TEST(PolicySlot, ScopesRestoreWhatTheSlotHeldEvenWhenUnwinding) {
  PolicyFolders folders("policy-slot");
  const FilePolicy& policy = folders.policy();
  ASSERT_FALSE(file_policy_installed());
  {
    ScopedFilePolicy outer(policy);
    EXPECT_TRUE(file_policy_installed());
    EXPECT_THROW(
        {
          ScopedFilePolicy inner(std::nullopt);
          EXPECT_FALSE(file_policy_installed());
          throw std::runtime_error("host call failed");
        },
        std::runtime_error);
    ASSERT_TRUE(file_policy_installed());
    EXPECT_EQ(clone_thread_file_policy()->user_root, policy.user_root);
    // Another thread has a slot of its own, empty.
    bool other_thread_saw_policy = true;
    std::thread([&] { other_thread_saw_policy = file_policy_installed(); }).join();
    EXPECT_FALSE(other_thread_saw_policy);
  }
  EXPECT_FALSE(file_policy_installed());
  EXPECT_FALSE(clone_thread_file_policy());

  install_thread_file_policy(policy);
  EXPECT_TRUE(file_policy_installed());
  install_thread_file_policy(std::nullopt);
  EXPECT_FALSE(file_policy_installed());
}

TEST(ReadFdWithLimit, CapsTypesAndGrowth) {
  PolicyFolders folders("policy-read-fd");
  write_text(folders.scratch() / "ten", "0123456789");
  const auto open_file = [](const stdfs::path& path) {
    return pfs::open_at(AT_FDCWD, path.c_str(), O_RDONLY | O_NONBLOCK).value();
  };
  EXPECT_EQ(read_fd_with_limit(open_file(folders.scratch() / "ten"), 10).value().size(), 10u);
  EXPECT_EQ(outcome(read_fd_with_limit(open_file(folders.scratch() / "ten"), 9)),
            "InvalidData: resource file budget exceeded");

  // A pipe is refused before any read, so nothing blocks.
  make_fifo(folders.scratch() / "pipe");
  EXPECT_EQ(outcome(read_fd_with_limit(open_file(folders.scratch() / "pipe"), 10)), "InvalidInput");

  // A file whose size says 0 but that delivers more (it "grew"): the read stops one byte past the cap.
  UniqueFd status = open_file("/proc/self/status");
  const int observer = ::dup(status.get());
  ASSERT_EQ(pfs::stat_fd(status.get())->size, 0u);
  EXPECT_EQ(outcome(read_fd_with_limit(std::move(status), 100)), "InvalidData: resource file budget exceeded");
  EXPECT_LE(::lseek(observer, 0, SEEK_CUR), 101);
  ::close(observer);
}

TEST(FileTrace, LineFormat) {
  struct Case {
    const char* operation;
    std::string_view path;
    const char* outcome;
    std::string_view line;
  };
  const Case cases[] = {
      {"read", "mvk-user/a.bin", "Ok(1024)", "file read \"mvk-user/a.bin\" -> Ok(1024)\n"},
      {"read_user", "save\\a \"b\".dat", "Err(NotFound)", "file read_user \"save\\\\a \\\"b\\\".dat\" -> Err(NotFound)\n"},
      {"metadata", "x\n\t\x01", "Some((false, 7))", "file metadata \"x\\n\\t\\u{1}\" -> Some((false, 7))\n"},
      {"enumerate", std::string_view("a\0b", 3), "None", "file enumerate \"a\\0b\" -> None\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_file_trace_line(c.operation, c.path, c.outcome), c.line);
  EXPECT_EQ(trace_outcome(FileResult<std::uint64_t>(3)), "Ok(3)");
  EXPECT_EQ(trace_outcome(FileResult<std::uint64_t>(std::unexpected(pfs::io_error_from_errno(ELOOP)))),
            "Err(FilesystemLoop)");
}

// The switch is read once per process, so each case runs in a fresh process of its own.
TEST(FileTraceDeathTest, EmptyValueTurnsTheTraceOn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  PolicyFolders folders("policy-trace-on");
  write_text(folders.user() / "a.bin", std::string(1024, 'x'));
  EXPECT_EXIT(
      {
        ::setenv("QUILLMERE_FILE_TRACE", "", 1);
        const bool read = policy_read_file(folders.policy(), "mvk-user/a.bin").has_value();
        stdfs::remove_all(folders.scratch());  // the child's own folder; exit skips its destructor
        std::exit(read ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "file read \"mvk-user/a\\.bin\" -> Ok\\(1024\\)\n");
}

TEST(FileTraceDeathTest, UnsetWritesNothing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  PolicyFolders folders("policy-trace-off");
  write_text(folders.user() / "a.bin", std::string(1024, 'x'));
  EXPECT_EXIT(
      {
        ::unsetenv("QUILLMERE_FILE_TRACE");
        const bool read = policy_read_file(folders.policy(), "mvk-user/a.bin").has_value();
        stdfs::remove_all(folders.scratch());  // the child's own folder; exit skips its destructor
        std::exit(read ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "^$");
}

}  // namespace
}  // namespace quillmere::app
