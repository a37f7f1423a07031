// Saves and hashing on both roads: beneath the user root with a file policy, confined to the game
// folder without one.

#include "quillmere-app/system/src/host_files.hpp"
#include "quillmere-app/system/src/host_save.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>

#include <gtest/gtest.h>

#include "quillmere-app/files/tests/files_test_support.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"
#include "quillmere-app/state/src/host_channel.hpp"
#include "quillmere-app/files/tests/save_test_support.hpp"
#include "quillmere-vm/tests/log_capture.hpp"

namespace quillmere::app {
namespace {

using namespace quillmere::app::testing;
namespace stdfs = std::filesystem;
using Texts = std::vector<std::string>;

// The script-file layer over the game folder, counting how often the caches were emptied.
class CountingFiles final : public GameFileAccess {
public:
  explicit CountingFiles(const stdfs::path& game) : state_(GameFileState::make(game.string(), nullptr)), inner_(state_) {}
  std::optional<stdfs::path> host_path_without_policy(std::string_view path) override {
    return inner_.host_path_without_policy(path);
  }
  void clear_file_caches() override { ++clears; }
  std::optional<Bytes> read_user_file_bytes(std::string_view path) override { return inner_.read_user_file_bytes(path); }
  int clears = 0;

private:
  GameFileState state_;
  ScriptFileAccess inner_;
};

// A hosted runtime over a game folder and a user folder.
class SaveRoads : public ::testing::Test {
protected:
  SaveRoads() : folders_("host-save"), files_(folders_.game()) { runtime_.game.hosted = true; }
  [[nodiscard]] const FilePolicy& policy() { return folders_.policy(); }
  [[nodiscard]] Texts notices() const {
    Texts texts;
    for (const HostEvent& event : runtime_.host_requests.events) texts.push_back(event.text);
    return texts;
  }

  PolicyFolders folders_;
  CountingFiles files_;
  RuntimeState runtime_;
};

TEST_F(SaveRoads, RestrictedSaveCreatesFoldersAndEmptiesTheCaches) {
  ScopedFilePolicy scope(policy());
  EXPECT_TRUE(host_write_file_bytes(runtime_, files_, "mvk-user\\save\\slot1.dat", bytes_of("one")));
  EXPECT_EQ(read_all(folders_.user() / "save/slot1.dat"), "one");
  struct stat status {};
  ASSERT_EQ(::stat((folders_.user() / "save").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0700u);
  EXPECT_TRUE(host_write_file_bytes(runtime_, files_, "save/SLOT1.dat", bytes_of("two")));  // the same file
  EXPECT_EQ(read_all(folders_.user() / "save/slot1.dat"), "two");
  EXPECT_EQ(files_.clears, 2);
  EXPECT_TRUE(runtime_.host_requests.events.empty());
}

TEST_F(SaveRoads, RestrictedSizeLimit) {
  write_text(folders_.user() / "big.dat", "old");
  ScopedFilePolicy scope(policy());
  Bytes data(kSaveSizeLimit, 1);
  EXPECT_TRUE(host_write_file_bytes(runtime_, files_, "big.dat", data));
  EXPECT_EQ(stdfs::file_size(folders_.user() / "big.dat"), kSaveSizeLimit);

  data.push_back(2);
  vm::testing::LogCapture log;
  EXPECT_FALSE(host_write_file_bytes(runtime_, files_, "big.dat", data));
  EXPECT_EQ(stdfs::file_size(folders_.user() / "big.dat"), kSaveSizeLimit);  // the old bytes
  EXPECT_EQ(notices(), Texts{"save path denied or atomic write failed (big.dat: save too large)"});
  EXPECT_EQ(runtime_.host_requests.events.back().kind, 1u);
  EXPECT_EQ(runtime_.host_requests.events.back().value, 0);
  ASSERT_EQ(log.count("WriteFileBytes failed"), 1u);
  for (const auto& event : log.events())
    if (event.message == "WriteFileBytes failed") {
      EXPECT_EQ(event.level, platform::log::Level::Warn);
      EXPECT_EQ(event.fields.at("path"), "big.dat");
      EXPECT_EQ(event.fields.at("error"), "save too large");
    }
  EXPECT_EQ(files_.clears, 2);  // the refused save empties them too

  // With the ring full the notice is dropped; the WARN is still logged.
  runtime_.host_requests.events.resize(kDroppableNoticeLimit);
  EXPECT_FALSE(host_write_file_bytes(runtime_, files_, "big.dat", data));
  EXPECT_EQ(runtime_.host_requests.events.size(), kDroppableNoticeLimit);
  EXPECT_EQ(log.count("WriteFileBytes failed"), 2u);
}

// A user-area name spelled below the game folder is saved below the user folder, and a failure names
// that place; folders are made at most 32 levels deep.
TEST_F(SaveRoads, RestrictedFailuresNameTheUserFolderAndFoldersStopAt32Levels) {
  ScopedFilePolicy scope(policy());
  vm::testing::LogCapture log;
  EXPECT_FALSE(host_write_file_bytes(runtime_, files_, "mvk-resource\\userdata\\big.sud", Bytes(kSaveSizeLimit + 1, 1)));
  EXPECT_EQ(notices(), Texts{"save path denied or atomic write failed (mvk-user/userdata/big.sud: save too large)"});
  for (const auto& event : log.events()) {
    if (event.message == "WriteFileBytes failed") {
      EXPECT_EQ(event.fields.at("path"), "mvk-user/userdata/big.sud");
    }
  }

  std::string deep;
  for (int i = 0; i < 32; ++i) deep += "d/";
  EXPECT_TRUE(host_write_file_bytes(runtime_, files_, deep + "ok.dat", bytes_of("x")));
  EXPECT_FALSE(host_write_file_bytes(runtime_, files_, deep + "d/too-deep.dat", bytes_of("x")));
  EXPECT_FALSE(stdfs::exists(folders_.user() / (deep + "d")));
}

TEST_F(SaveRoads, RestrictedRefusals) {
  ScopedFilePolicy scope(policy());
  for (const std::string_view path : {"mvk-resource/data.dat", "../outside.dat", "/tmp/x.dat", ""}) {
    SCOPED_TRACE(std::string(path));
    runtime_.host_requests.events.clear();
    EXPECT_FALSE(host_write_file_bytes(runtime_, files_, path, bytes_of("x")));
    ASSERT_EQ(runtime_.host_requests.events.size(), 1u);
    EXPECT_TRUE(runtime_.host_requests.events.back().text.starts_with("save path denied or atomic write failed (" +
                                                             std::string(path) + ": "));
  }
  EXPECT_FALSE(stdfs::exists(folders_.game() / "data.dat"));
}

TEST_F(SaveRoads, AFaultAtEachStepKeepsTheOldFile) {
  const PlannedFault faults[] = {{"openat", 1, EACCES}, {"write", 1, ENOSPC}, {"fsync", 1, EIO},
                                 {"renameat", 1, EIO},  {"fsync", 2, EIO}};
  for (const PlannedFault& fault : faults) {
    SCOPED_TRACE(fault.call + " #" + std::to_string(fault.occurrence));
    write_text(folders_.user() / "slot.dat", "old");
    RecordingSyscalls calls;
    calls.faults = {fault};
    runtime_.host_requests.events.clear();
    ScopedFilePolicy scope(policy());
    EXPECT_FALSE(host_write_file_bytes(runtime_, files_, "slot.dat", bytes_of("new"), calls));
    const bool committed = fault.call == "fsync" && fault.occurrence == 2;
    EXPECT_EQ(read_all(folders_.user() / "slot.dat"), committed ? "new" : "old");
    ASSERT_EQ(runtime_.host_requests.events.size(), 1u);
    if (committed) {
      EXPECT_EQ(runtime_.host_requests.events.back().text,
                "save path denied or atomic write failed (slot.dat: save committed; durability uncertain)");
    }
  }
}

TEST_F(SaveRoads, UnrestrictedSavesStayInTheGameFolder) {
  const stdfs::path outside = folders_.scratch() / "outside";
  stdfs::create_directories(outside);
  stdfs::create_symlink(outside, folders_.game() / "link");
  stdfs::create_directories(folders_.game() / "save");

  vm::testing::LogCapture log;
  EXPECT_TRUE(host_write_file_bytes(runtime_, files_, "save\\a.dat", bytes_of("a")));
  EXPECT_TRUE(host_write_file_bytes(runtime_, files_, "C:\\Game\\save\\b.dat", bytes_of("b")));
  EXPECT_TRUE(host_write_file_bytes(runtime_, files_, (folders_.game() / "c.dat").string(), bytes_of("c")));
  EXPECT_EQ(read_all(folders_.game() / "save/a.dat"), "a");
  EXPECT_EQ(read_all(folders_.game() / "save/b.dat"), "b");
  EXPECT_EQ(read_all(folders_.game() / "c.dat"), "c");
  EXPECT_EQ(files_.clears, 3);
  EXPECT_EQ(log.count("WriteFileBytes"), 3u);

  const std::string refused[] = {(outside / "x.dat").string(), "save/../../outside/x.dat", "link/x.dat",
                                 "D:\\x.dat", "\\\\server\\share\\x.dat", ""};
  for (const std::string& path : refused) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(host_write_file_bytes(runtime_, files_, path, bytes_of("x")));
  }
  EXPECT_TRUE(stdfs::is_empty(outside));
  EXPECT_EQ(files_.clears, 3);  // an unmapped path leaves the caches alone
  EXPECT_EQ(log.count("WriteFileBytes rejected path"), std::size(refused));
  EXPECT_TRUE(runtime_.host_requests.events.empty());  // no notice without a policy

  // The same limit and the same kept modes as with a policy.
  EXPECT_FALSE(host_write_file_bytes(runtime_, files_, "big.dat", Bytes(kSaveSizeLimit + 1, 0)));
  EXPECT_FALSE(stdfs::exists(folders_.game() / "big.dat"));
  ::chmod((folders_.game() / "c.dat").c_str(), 0444);
  EXPECT_FALSE(host_write_file_bytes(runtime_, files_, "c.dat", bytes_of("new")));
  EXPECT_EQ(read_all(folders_.game() / "c.dat"), "c");
  EXPECT_EQ(log.count("WriteFileBytes failed"), 2u);
}

// --- hashing ---

struct Fed {
  std::vector<std::size_t> chunks;
  std::string bytes;
  HashSink sink() {
    return [this](std::span<const std::uint8_t> chunk) {
      chunks.push_back(chunk.size());
      bytes.append(chunk.begin(), chunk.end());
    };
  }
};

TEST_F(SaveRoads, HashingStreamsChunks) {
  std::string large(kHashChunkBytes * 2 + 5, 'q');
  large[kHashChunkBytes] = 'r';
  write_text(folders_.game() / "data/large.bin", large);
  write_text(folders_.game() / "empty.bin", "");
  write_text(folders_.user() / "only-user.sav", "user bytes");

  for (const bool restricted : {false, true}) {
    SCOPED_TRACE(restricted ? "restricted" : "unrestricted");
    std::optional<ScopedFilePolicy> scope;
    if (restricted) scope.emplace(policy());

    Fed whole;
    EXPECT_TRUE(host_hash_file(files_, "data\\large.bin", whole.sink()));
    EXPECT_EQ(whole.chunks, (std::vector<std::size_t>{kHashChunkBytes, kHashChunkBytes, 5}));
    EXPECT_TRUE(whole.bytes == large);

    Fed empty;
    EXPECT_TRUE(host_hash_file(files_, "empty.bin", empty.sink()));
    EXPECT_TRUE(empty.chunks.empty());

    Fed missing;
    EXPECT_FALSE(host_hash_file(files_, "missing.bin", missing.sink()));
    EXPECT_TRUE(missing.chunks.empty());
  }
  // A save that exists only in the user folder comes whole through the user-data read.
  ScopedFilePolicy scope(policy());
  Fed user;
  EXPECT_TRUE(host_hash_file(files_, "only-user.sav", user.sink()));
  EXPECT_EQ(user.chunks, std::vector<std::size_t>{10});
  EXPECT_EQ(user.bytes, "user bytes");
}

TEST_F(SaveRoads, HashingRetriesInterruptedReadsAndStopsAtAnError) {
  write_text(folders_.game() / "a.bin", "abc");
  RecordingSyscalls interrupted;
  interrupted.faults = {{"read", 1, EINTR}};
  Fed fed;
  EXPECT_TRUE(host_hash_file(files_, "a.bin", fed.sink(), interrupted));
  EXPECT_EQ(fed.bytes, "abc");

  RecordingSyscalls failing;
  failing.faults = {{"read", 2, EIO}};
  Fed prefix;
  EXPECT_FALSE(host_hash_file(files_, "a.bin", prefix.sink(), failing));
  EXPECT_EQ(prefix.bytes, "abc");  // the first read's chunk was fed before the error
}

TEST_F(SaveRoads, UnrestrictedHashingStaysInTheGameFolder) {
  const stdfs::path outside = folders_.scratch() / "outside";
  write_text(outside / "secret.txt", "secret");
  stdfs::create_symlink(outside, folders_.game() / "link");
  stdfs::create_symlink(outside / "secret.txt", folders_.game() / "secret-link.txt");
  for (const std::string& path : {(outside / "secret.txt").string(), std::string("../outside/secret.txt"),
                                  std::string("link/secret.txt"), std::string("secret-link.txt")}) {
    SCOPED_TRACE(path);
    Fed fed;
    EXPECT_FALSE(host_hash_file(files_, path, fed.sink()));
    EXPECT_TRUE(fed.chunks.empty());
  }
}

// --- a killed saver ---

// A child process saves a 1 MiB and a 2 MiB version in turn until it is killed at a random moment; the
// target always holds one whole version afterwards. A temporary file may be left behind (removed here
// between kills). The kill falls anywhere within the time two saves took here before, so the kills
// cover every step of the cycle whatever the machine's speed.
void expect_kills_leave_one_whole_version(const std::function<bool(const Bytes&)>& save, const stdfs::path& target) {
  const Bytes first(1u << 20, 0x11);
  const Bytes second(2u << 20, 0x22);
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(save(second));
  ASSERT_TRUE(save(first));
  const auto cycle_us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
  std::mt19937 random(20261216);
  std::uniform_int_distribution<std::int64_t> delay_us(0, std::max<std::int64_t>(cycle_us.count(), 1000));
  int saw_second = 0;
  for (int kill_number = 0; kill_number < 200; ++kill_number) {
    // The child reports each finished save through a pipe. Every other kill waits for the first one, so
    // kills also land after a rename however slowly a loaded machine starts the child.
    int finished[2];
    ASSERT_EQ(::pipe(finished), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(finished[0]);
      const char done = 1;
      for (std::uint64_t i = 0;; ++i) {
        (void)save(i % 2 == 0 ? second : first);
        if (i == 0) (void)!::write(finished[1], &done, 1);
      }
      ::_exit(0);
    }
    ::close(finished[1]);
    if (kill_number % 2 == 1) {
      char done = 0;
      ssize_t got = 0;
      do got = ::read(finished[0], &done, 1);
      while (got < 0 && errno == EINTR);
      ASSERT_EQ(got, 1);
    }
    ::usleep(static_cast<useconds_t>(delay_us(random)));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    ::close(finished[0]);  // open until the child is gone, so its report never meets a closed pipe

    const std::string content = read_all(target);
    const auto holds = [&](const Bytes& version) {
      return content.size() == version.size() && std::equal(version.begin(), version.end(), content.begin(),
                                                            [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); });
    };
    const bool whole_first = holds(first);
    const bool whole_second = holds(second);
    ASSERT_TRUE(whole_first || whole_second) << "kill " << kill_number << ": " << content.size() << " bytes";
    saw_second += whole_second;
    for (const auto& entry : stdfs::directory_iterator(target.parent_path()))
      if (entry.path().filename().string().starts_with(kTemporarySavePrefix)) stdfs::remove(entry.path());
  }
  EXPECT_GT(saw_second, 0);  // some kills landed after the child's first rename
}

// Folders in memory when the machine has a memory file system: the kills then fall on every step of
// the save instead of mostly inside the disk's long fsync, and the 400 saves cost seconds, not minutes.
class KilledSaver : public ::testing::Test {
protected:
  KilledSaver() {
    const char* previous = std::getenv("QUILLMERE_TEST_TMP");
    const std::optional<std::string> kept = previous ? std::optional<std::string>(previous) : std::nullopt;
    if (stdfs::is_directory("/dev/shm")) ::setenv("QUILLMERE_TEST_TMP", "/dev/shm", 1);
    folders_.emplace("killed-saver");
    if (kept) ::setenv("QUILLMERE_TEST_TMP", kept->c_str(), 1);
    else ::unsetenv("QUILLMERE_TEST_TMP");
    runtime_.game.hosted = true;
  }
  std::optional<PolicyFolders> folders_;
  RuntimeState runtime_;
};

TEST_F(KilledSaver, RestrictedSaverLeavesOneWholeVersion) {
  CountingFiles files(folders_->game());
  expect_kills_leave_one_whole_version(
      [&](const Bytes& data) {
        ScopedFilePolicy scope(folders_->policy());
        return host_write_file_bytes(runtime_, files, "save/slot.dat", data);
      },
      folders_->user() / "save/slot.dat");
}

TEST_F(KilledSaver, UnrestrictedSaverLeavesOneWholeVersion) {
  CountingFiles files(folders_->game());
  stdfs::create_directories(folders_->game() / "save");
  expect_kills_leave_one_whole_version(
      [&](const Bytes& data) { return host_write_file_bytes(runtime_, files, "save/slot.dat", data); },
      folders_->game() / "save/slot.dat");
}

}  // namespace
}  // namespace quillmere::app
