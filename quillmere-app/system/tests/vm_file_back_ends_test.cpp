// The VM's file natives end to end on the host file back ends, over temporary game and user folders
// made with our archive writer and DSC encoder, with a file policy and without one. Also the roots,
// removable media, writable test and executable search of the back ends.

#include "quillmere-app/system/src/vm_file_back_ends.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "quillmere-app/files/tests/game_files_test_support.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"
#include "quillmere-app/system/src/file_roots.hpp"
#include "quillmere-archive/tests/fixtures/dsc_encoder.hpp"
#include "quillmere-vm/src/data/resource_io.hpp"
#include "quillmere-vm/src/data/stream_io.hpp"
#include "quillmere-vm/src/memory/vm_memory.hpp"
#include "quillmere-vm/src/interpreter/lib.hpp"
#include "quillmere-vm/tests/fake_runtime.hpp"

namespace quillmere::app {
namespace {

using namespace quillmere::app::testing;
using vm::VmValue;

// The fake runtime with its files section forwarded to the real back ends.
class FilesRuntime final : public vm::testing::FakeRuntime {
public:
  // Only a reference is kept, so the back ends must outlive this runtime. The fixture ensures that
  // by declaring back_ends_ before vm_runtime_, since members are destroyed in reverse order.
  explicit FilesRuntime(VmFileBackEnds& files) : files_(files) {}
  std::optional<Bytes> read_loose_file(std::string_view p) override { return files_.read_loose_file(p); }
  std::optional<Bytes> read_archive_entry(std::string_view a, std::string_view f) override {
    return files_.read_archive_entry(a, f);
  }
  bool archive_entry_exists(std::string_view a, std::string_view f) override { return files_.archive_entry_exists(a, f); }
  bool file_exists(std::string_view p) override { return files_.file_exists(p); }
  bool directory_exists(std::string_view p) override { return files_.directory_exists(p); }
  bool path_exists(std::string_view p) override { return files_.path_exists(p); }
  std::optional<Bytes> read_user_file(std::string_view p) override { return files_.read_user_file(p); }
  std::optional<Bytes> load_file_bytes(std::string_view a, std::string_view f) override {
    return files_.load_file_bytes(a, f);
  }
  std::optional<Bytes> read_host_file(std::string_view p) override { return files_.read_host_file(p); }
  std::expected<void, std::string> write_file_bytes(std::string_view p, std::span<const std::uint8_t> b) override {
    return files_.write_file_bytes(p, b);
  }
  bool delete_file(std::string_view d, std::string_view f) override { return files_.delete_file(d, f); }
  std::string configured_root() override { return files_.configured_root(); }
  std::vector<std::string> removable_media_roots() override { return files_.removable_media_roots(); }
  void retry_quit_prompt(std::string_view s, std::string_view p) override { files_.retry_quit_prompt(s, p); }
  void request_exit() override { files_.request_exit(); }
  std::optional<std::uint64_t> file_generation() override { return files_.file_generation(); }

private:
  VmFileBackEnds& files_;
};

// Opened in binary mode so the bytes are compared as stored. A file that can't be opened gives an
// empty string, not an error.
std::string read_text(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The pattern repeats only after 256 bytes because 13 is odd, so a read at a slightly wrong offset
// gives different bytes. Byte 4000 is 4000 * 13 + 5 = 52005, which is 37 modulo 256, and the next
// ones are 50, 63 and 76.
std::vector<std::uint8_t> counting(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 13 + 5);
  return out;
}

// VM address where the natives put loaded bytes and from which they take bytes to write. The
// stream steps use kDest + 64 for the handle and kDest + 68 for the count, clear of the four bytes
// saved from kDest.
constexpr std::uint32_t kDest = 0x20000;

class VmFiles : public ::testing::Test {
protected:
  // The order matters: the archive has to be on disk before open_game_archives looks at the
  // folder, and files_ has to be filled before the back ends are built from it. The optionals
  // exist so that both objects can be built this late.
  void SetUp() override {
    const auto packed = archive::fixtures::encode_dsc(counting(5000));
    // The name a.txt exists both here and as a loose file, with different contents, so the text
    // that arrives in memory tells which source answered.
    write_archive(game() / "data.arc", {{"a.txt", "entry"}, {"big.dsc", std::string(packed.begin(), packed.end())}});
    write_text(game() / "a.txt", "loose");
    write_text(game() / "DATA/marker.dat", "m");
    files_ = GameFileState::make(game().string(), open_game_archives(game()));
    runtime_.game.hosted = true;
    back_ends_.emplace(runtime_, HostFileAccess{files_, index_, scenario_, hand_off_, script::TextEncoding::ShiftJis, {}}, std::nullopt);
    vm_runtime_.emplace(*back_ends_);
  }

  [[nodiscard]] stdfs::path game() const { return folders_.game(); }
  // Reads one byte per address, using width code 0. A failed read makes value() throw, which fails
  // the test instead of returning a shortened text.
  std::string memory_text(std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<char>(vm::read_vm_int(thread_, kDest + i, 0).value()));
    return out;
  }
  // A native that gives no answer is turned into -999, so a comparison with an expected code fails
  // plainly instead of reading an empty result.
  std::int32_t range(std::optional<std::string> archive, const std::string& file, std::uint32_t offset, std::uint32_t length) {
    auto answer = vm::Sys80_31_ReadFileRange(thread_, *vm_runtime_, kDest, archive, file, offset, length);
    return answer ? answer->as_int() : -999;
  }

  PolicyFolders folders_{"vm-files"};
  GameFileState files_;
  ScenarioTextIndex index_;
  ScenarioPlaybackState scenario_;
  NoScenarioHandOff hand_off_;
  RuntimeState runtime_;
  std::optional<VmFileBackEnds> back_ends_;
  std::optional<FilesRuntime> vm_runtime_;
  vm::VmThread thread_ = vm::init_vm_state(0x80000, 0x40000, 4096);
};

// Both passes use the same folders and the same expectations; only the roots and the place of the
// save differ. Each pass deletes its own save, so nothing written in the first can satisfy the
// second.
TEST_F(VmFiles, LoadsWritesAndStreamsOnBothRoads) {
  for (const bool restricted : {false, true}) {
    SCOPED_TRACE(restricted ? "with a policy" : "without a policy");
    // Declared inside the loop body so that the policy is in place for the whole second pass and
    // the first pass has none.
    std::optional<ScopedFilePolicy> scope;
    if (restricted) scope.emplace(folders_.policy());
    // A new thread for each pass, so memory contents and open streams of the first pass can't
    // carry over into the second.
    thread_ = vm::init_vm_state(0x80000, 0x40000, 4096);
    EXPECT_EQ(vm::vm_configured_root(thread_, *vm_runtime_), restricted ? "mvk-resource\\" : "C:\\Game\\");

    // The loose file wins over the entry; a range of the DSC entry is unpacked.
    EXPECT_EQ(range(std::string("data.arc"), "a.txt", 0, 0), 0);
    // Offset 0 with length 0 asks for the whole file, so all five letters must have arrived.
    EXPECT_EQ(memory_text(5), "loose");
    // The range ends exactly on the last unpacked byte: 4000 + 1000 = 5000.
    EXPECT_EQ(range(std::string("data.arc"), "big.dsc", 4000, 1000), 0);
    const auto plain = counting(5000);
    EXPECT_EQ(memory_text(4), std::string(plain.begin() + 4000, plain.begin() + 4004));
    // One byte more, 4000 + 1001 = 5001, passes the end. The call must report that with its own
    // code and not quietly deliver a shorter range.
    EXPECT_EQ(range(std::string("data.arc"), "big.dsc", 4000, 1001), vm::kLooseRangeEnd);
    EXPECT_EQ(range(std::string("data.arc"), "none.bin", 0, 0), vm::kLooseMissing);
    // The size is that of the unpacked data, 5000, not of the packed entry in the archive.
    EXPECT_EQ(vm::Sys80_35_FileSize(thread_, *vm_runtime_, std::string("data.arc"), "big.dsc")->as_int(), 5000);
    EXPECT_EQ(vm::Sys80_34_FileExists(thread_, *vm_runtime_, std::nullopt, "a.txt")->as_int(), 1);
    EXPECT_EQ(vm::Sys80_34_FileExists(thread_, *vm_runtime_, std::string("data.arc"), "big.dsc")->as_int(), 1);

    // A save through the atomic writer, read back as a stream, then deleted.
    ASSERT_TRUE(vm::write_vm_int(thread_, kDest, 2, 0x44434241));
    const std::string save = restricted ? "mvk-user/s.dat" : "s.dat";
    EXPECT_EQ(vm::Sys80_32_WriteFileBytes(thread_, *vm_runtime_, save, kDest, 4)->as_int(), 1);
    const stdfs::path saved = restricted ? folders_.user() / "s.dat" : game() / "s.dat";
    // The integer 0x44434241 is stored low byte first, as 0x41, 0x42, 0x43, 0x44, so the four
    // bytes written from kDest spell ABCD.
    EXPECT_EQ(read_text(saved), "ABCD");
    EXPECT_EQ(vm::Sys81_28_OpenResourceStream(thread_, *vm_runtime_, kDest + 64, save, 2)->as_int(), 0);
    const std::uint32_t handle = vm::read_vm_int(thread_, kDest + 64, 2).value();
    // Position 0xFFFFFFFF stands for the end of the stream here: the bytes moved by the next call
    // land after the existing four.
    EXPECT_EQ(vm::Sys81_2B_QueueResourceSeek(thread_, kDest + 68, handle, 0xFFFFFFFF)->as_int(), 0);
    // Whatever its name suggests, with this stream the call takes 2 bytes from kDest and puts them
    // into the file. The count goes to kDest + 68 and the file grows from ABCD to ABCDAB.
    EXPECT_EQ(vm::Sys81_2A_QueueResourceRead(thread_, *vm_runtime_, kDest + 68, handle, kDest, 2)->as_int(), 0);
    EXPECT_EQ(vm::read_vm_int(thread_, kDest + 68, 2).value(), 2u);
    // Checked before the close, so the stream must have passed its bytes on to the file by now.
    EXPECT_EQ(read_text(saved), "ABCDAB");
    EXPECT_EQ(vm::Sys81_29_QueueResourceClose(thread_, 0, handle)->as_int(), 0);
    const std::string root_of_save = restricted ? "mvk-user" : "C:\\Game";
    EXPECT_EQ(vm::Sys80_33_DeleteFile(thread_, *vm_runtime_, root_of_save, "s.dat").as_int(), 1);
    EXPECT_FALSE(stdfs::exists(saved));
    // The game folder is never written under a policy.
    if (restricted) {
      EXPECT_EQ(vm::Sys80_32_WriteFileBytes(thread_, *vm_runtime_, "mvk-resource/x.dat", kDest, 4)->as_int(), 0);
    }
  }
}

TEST_F(VmFiles, RemovableMediumAndRoots) {
  {
    ScopedFilePolicy scope(folders_.policy());
    EXPECT_EQ(vm::Sys80_3F_ConfigureRemovableArchive(thread_, *vm_runtime_, "DATA\\marker.dat", "s", "p", 0).as_int(), 1);
    // The secondary root becomes the folder of the marker file, with a trailing separator, under
    // the policy's name for the game folder.
    EXPECT_EQ(thread_.secondary_root, "mvk-resource\\DATA\\");
    // Nothing found: a restricted host answers 0 at once with the removable-drives notice.
    const std::size_t before = runtime_.host_requests.events.size();
    EXPECT_EQ(vm::Sys80_3F_ConfigureRemovableArchive(thread_, *vm_runtime_, "gone\\x.id", "s", "p", 0).as_int(), 0);
    // An ASSERT, because the next line calls back(), which needs at least one event. The count
    // also shows that exactly one notice was raised.
    ASSERT_EQ(runtime_.host_requests.events.size(), before + 1);
    EXPECT_EQ(runtime_.host_requests.events.back().text, kRestrictedMediaNotice);
  }
  // Without a policy the secondary-root switch is the only candidate, with a separator added.
  write_text(game() / "disc/id.txt", "d");
  // The folder is passed without a trailing separator, and the expected root below has one added.
  const auto candidates = find_removable_media_roots(runtime_, (game() / "disc").string());
  EXPECT_EQ(candidates, std::vector<std::string>{(game() / "disc").string() + "/"});
  // A switch that names a missing folder gives no candidate, just like no switch at all.
  EXPECT_TRUE(find_removable_media_roots(runtime_, (game() / "absent").string()).empty());
  EXPECT_TRUE(find_removable_media_roots(runtime_, std::nullopt).empty());
}

TEST_F(VmFiles, ExecutableSearchAndWritableTest) {
  write_text(game() / "small.exe", std::string(1000, 's'));
  write_text(game() / "Big.EXE", std::string(5000, 'b'));
  write_text(game() / "readme.txt", std::string(9000, 'r'));
  // The largest file with the extension wins, whatever its letter case: Big.EXE has 5000 bytes
  // against 1000 for small.exe. The text file is larger still, at 9000, and must not count.
  EXPECT_EQ(host_find_game_executable(files_), "C:\\Game\\Big.EXE");
  {
    ScopedFilePolicy scope(folders_.policy());
    EXPECT_EQ(host_find_game_executable(files_), "mvk-resource\\Big.EXE");
    EXPECT_FALSE(host_test_path_writable(files_, "save"));  // no such folder in the user area: none is made
    // This folder exists, but it lies in the game area, which can't be written under a policy.
    EXPECT_FALSE(host_test_path_writable(files_, "mvk-resource\\DATA"));
    EXPECT_TRUE(host_test_path_writable(files_, "mvk-user/"));
    // A resource path redirected into the user area gets its folders first.
    EXPECT_TRUE(host_test_path_writable(files_, "mvk-resource\\userdata\\slot"));
    EXPECT_TRUE(stdfs::is_directory(folders_.user() / "userdata/slot"));
  }
  EXPECT_TRUE(host_test_path_writable(files_, "DATA"));
  EXPECT_TRUE(host_test_path_writable(files_, "DATA\\marker.dat"));  // a file's folder
  EXPECT_FALSE(host_test_path_writable(files_, "nowhere\\x"));
  // A path on another drive lies outside the game root and is refused.
  EXPECT_FALSE(host_test_path_writable(files_, "D:\\elsewhere"));
  if (::geteuid() != 0) {  // root writes into read-only folders
    // Mode 0555 allows listing and entering the folder but not creating files in it, so no probe
    // can be made there.
    stdfs::create_directories(game() / "ro");
    ::chmod((game() / "ro").c_str(), 0555);
    EXPECT_FALSE(host_test_path_writable(files_, "ro"));
    ::chmod((game() / "ro").c_str(), 0755);
  }
  // No probe file is left behind.
  for (const auto& entry : stdfs::recursive_directory_iterator(folders_.scratch()))
    EXPECT_EQ(entry.path().filename().string().find(".quillmere-"), std::string::npos) << entry.path();
  // Both names begin with .quillmere-, the text that the scan above searches for. If a prefix
  // changed, that scan would pass without finding anything, and this check would fail instead.
  for (const auto& [name, pattern] : std::vector<std::pair<std::string, std::string>>{
           {restricted_probe_name(12, 3), ".quillmere-probe-12-3"},
           {unrestricted_probe_name(12, "main", 4), ".quillmere-write-probe-12-main-4"}})
    EXPECT_EQ(name, pattern);
  // The size comes first in the pair, so comparing two pairs ranks by size before name. The name
  // keeps its own letter case.
  EXPECT_EQ(exe_dir_entry_name("a.ExE", 3), (std::pair<std::uint64_t, std::string>{3, "a.ExE"}));
  // Only the last extension counts, so a name that merely contains .exe gives no entry.
  EXPECT_EQ(exe_dir_entry_name("a.exe.txt", 3), std::nullopt);
  // The byte 0xFF can't occur in valid UTF-8, and such a name is left out.
  EXPECT_EQ(exe_dir_entry_name("\xFF.exe", 3), std::nullopt);
}

}  // namespace
}  // namespace quillmere::app
