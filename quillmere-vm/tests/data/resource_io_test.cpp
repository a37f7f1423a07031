// The file natives over the fake runtime's files: the search order over roots, search directories and
// composite archives, the statuses of ranged loads, whole-file loads and their failures, writes,
// deletes, the required-resource rewrite, the removable-medium search and the decoded-resource cache.

#include <gtest/gtest.h>

#include "quillmere-archive/tests/fixtures/dsc_encoder.hpp"
#include "quillmere-image/src/cbg_encode.hpp"
#include "quillmere-script/src/game_text.hpp"
#include "quillmere-vm/src/data/resource_io.hpp"
#include "quillmere-vm/src/data/resource_search.hpp"
#include "quillmere-vm/src/memory/value_stack.hpp"
#include "quillmere-vm/src/memory/vm_memory.hpp"
#include "quillmere-vm/tests/vm_harness.hpp"

namespace quillmere::vm {
namespace {

using testing::FakeRuntime;
using Bytes = std::vector<std::uint8_t>;

// Copies the text's bytes without a terminator, so a file made from "hello" is exactly five bytes
// long.
Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// The address in VM memory where the tests have loads put their bytes. They share it, so a check
// of the bytes must come before the next load that overwrites them.
constexpr std::uint32_t kDest = 0x10000;

// A fresh thread and fake runtime for each test. Loose files are keyed by full path, so a name
// such as "ten.bin" is found when the key is the root "C:\Game\" followed by that name.
struct Files {
  VmThread thread = testing::thread_running("ret");
  FakeRuntime runtime;
  Files() { runtime.root = "C:\\Game\\"; }

  // Calls native 0x31 directly, without the value stack. A VM error is recorded with its text and
  // turned into -999, a value that no case expects as a status, so the caller's comparison fails
  // as well.
  std::int32_t range(std::optional<std::string> archive, const std::string& file, std::uint32_t offset,
                     std::uint32_t length) {
    auto answer = Sys80_31_ReadFileRange(thread, runtime, kDest, archive, file, offset, length);
    if (!answer) {
      ADD_FAILURE() << vm_error_display(answer.error());
      return -999;
    }
    return answer->as_int();
  }
  // Reads one byte per step with width code 0. Width code 2, used by the tests to write, covers
  // four bytes.
  Bytes memory(std::uint32_t address, std::size_t n) {
    Bytes out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(read_vm_int(thread, address + i, 0).value()));
    return out;
  }
  std::string text(std::uint32_t address, std::size_t n) {
    const Bytes b = memory(address, n);
    return std::string(b.begin(), b.end());
  }
};

// Since 7 is odd, the pattern i * 7 + 1 runs through all 256 byte values before it repeats, so a
// copy from a slightly wrong offset shows. It starts 1, 8, 15, 22, and index 290 holds 2031 mod
// 256 = 239.
Bytes counting(std::size_t n) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return out;
}

// A DSC payload whose header word at byte 20 says `declared`.
Bytes dsc_declaring(const Bytes& plain, std::uint32_t declared) {
  Bytes payload = archive::fixtures::encode_dsc(plain);
  // Overwrites bytes 20 to 23 in little-endian order and leaves the packed data alone: 299 becomes
  // 2B 01 00 00. The header then disagrees with what the payload unpacks to.
  for (int i = 0; i < 4; ++i) payload[20 + i] = static_cast<std::uint8_t>(declared >> (8 * i));
  return payload;
}

TEST(ResourceNatives, RangedLoadStatuses) {
  Files f;
  f.runtime.loose_files["C:\\Game\\ten.bin"] = counting(10);
  f.runtime.loose_files["C:\\Game\\empty.bin"] = {};
  f.runtime.loose_files["C:\\Game\\packed.dsc"] = archive::fixtures::encode_dsc(counting(300));
  // The payload unpacks to 300 bytes but its header declares 299, so the load has to answer 5 and
  // not cut the result short.
  f.runtime.loose_files["C:\\Game\\short.dsc"] = dsc_declaring(counting(300), 299);
  // 0x4000001 is 64 MiB plus one byte. The table expects 6 for it, apart from the 5 of a length
  // that merely does not match.
  f.runtime.loose_files["C:\\Game\\huge.dsc"] = dsc_declaring(counting(300), 0x4000001);
  f.runtime.loose_files["C:\\Game\\broken.cbg"] = bytes_of("CompressedBG___\0 not a picture");
  struct Case {
    const char* file;
    std::uint32_t offset, length;
    std::int32_t status;
  };
  // For the ten bytes of ten.bin, 4+6 ends exactly at the end and loads, while 5+6 = 11 runs past
  // it and gives 2. A length above the file size gives 3, as does a zero length at offset 4.
  // 0xFFFFFFFF+2 would wrap round to 1 in 32 bits, so the bounds check must not rely on a 32-bit
  // sum. Offsets into packed.dsc count unpacked bytes: 290+10 = 300.
  const Case cases[] = {
      {"ten.bin", 0, 0, 0},  {"ten.bin", 4, 0, 3},  {"ten.bin", 4, 6, 0},      {"ten.bin", 5, 6, 2},
      {"ten.bin", 0, 11, 3}, {"ten.bin", 0xFFFFFFFF, 2, 2}, {"empty.bin", 0, 0, 3}, {"packed.dsc", 290, 10, 0},
      {"short.dsc", 0, 0, 5}, {"huge.dsc", 0, 0, 6}, {"broken.cbg", 0, 0, 5},   {"absent.bin", 0, 0, 1},
  };
  for (const Case& c : cases) {
    // The cases share one assertion, so the trace is what tells which file and range failed.
    SCOPED_TRACE(std::string(c.file) + " " + std::to_string(c.offset) + "+" + std::to_string(c.length));
    EXPECT_EQ(f.range(std::nullopt, c.file, c.offset, c.length), c.status);
  }
  // What the successful loads copied: the whole file, a middle range, the end of the unpacked payload.
  EXPECT_EQ(f.range(std::nullopt, "ten.bin", 0, 0), 0);
  EXPECT_EQ(f.memory(kDest, 10), counting(10));
  EXPECT_EQ(f.range(std::nullopt, "packed.dsc", 290, 10), 0);
  const Bytes plain = counting(300);
  // The last ten of the 300 unpacked bytes, indexes 290 to 299.
  EXPECT_EQ(f.memory(kDest, 10), Bytes(plain.begin() + 290, plain.end()));
}

TEST(ResourceNatives, ArchiveStatusesAsRangedLoadResults) {
  Files f;
  // Archive entries are keyed by archive name and entry name, with no root in front, unlike the
  // loose files.
  f.runtime.archive_entries[{"data.arc", "ten.bin"}] = counting(10);
  f.runtime.archive_entries[{"data.arc", "bad.dsc"}] = dsc_declaring(counting(50), 49);
  f.runtime.archive_entries[{"data.arc", "huge.dsc"}] = dsc_declaring(counting(50), 0x4000001);
  struct Case {
    const char* archive;
    const char* file;
    std::uint32_t offset, length;
    std::int32_t status;
  };
  // The statuses match those of loose files: 9+2 = 11 passes the end of ten bytes and gives 2, and
  // 2+8 = 10 just fits. An empty archive name is still a name, not a null archive, and is answered
  // as not found.
  const Case cases[] = {
      {"", "ten.bin", 0, 0, 1},         {"data.arc", "none.bin", 0, 0, 1}, {"data.arc", "ten.bin", 9, 2, 2},
      {"data.arc", "ten.bin", 3, 0, 3}, {"data.arc", "bad.dsc", 0, 0, 5},  {"data.arc", "huge.dsc", 0, 0, 6},
      {"data.arc", "ten.bin", 2, 8, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.archive) + ":" + c.file);
    EXPECT_EQ(f.range(std::string(c.archive), c.file, c.offset, c.length), c.status);
  }
}

TEST(ResourceNatives, LooseFilesWinAndSearchDirectoriesGoNewestFirst) {
  Files f;
  // Both copies are five bytes long, so the status alone cannot tell them apart; the text read
  // back shows which one was served.
  f.runtime.loose_files["C:\\Game\\a.txt"] = bytes_of("loose");
  f.runtime.archive_entries[{"data.arc", "a.txt"}] = bytes_of("entry");
  EXPECT_EQ(f.range(std::string("data.arc"), "a.txt", 0, 0), 0);
  EXPECT_EQ(f.text(kDest, 5), "loose");

  // Search directories x then y (y added last): root + y\ is tried first, and only with the flag on.
  f.thread.resource_search_paths = {"y", "x"};
  f.runtime.loose_files["C:\\Game\\x\\b.txt"] = bytes_of("in x");
  f.runtime.loose_files["C:\\Game\\y\\b.txt"] = bytes_of("in y");
  // Both directories hold b.txt at this point, yet the answer is 1 because the flag is still off
  // and the root itself has no such file.
  EXPECT_EQ(f.range(std::nullopt, "b.txt", 0, 0), 1);
  f.thread.additional_resource_search = true;
  EXPECT_EQ(f.range(std::nullopt, "b.txt", 0, 0), 0);
  EXPECT_EQ(f.text(kDest, 4), "in y");
  // The erase goes straight to the map, past the runtime, so the generation has to be raised by
  // hand. With the old number, the cached "in y" would still count as current.
  f.runtime.loose_files.erase("C:\\Game\\y\\b.txt");
  ++f.runtime.generation;  // as the runtime does whenever files change
  EXPECT_EQ(f.range(std::nullopt, "b.txt", 0, 0), 0);
  EXPECT_EQ(f.text(kDest, 4), "in x");

  // Absolute and virtual names are read as they are, never below a root.
  f.runtime.loose_files["D:\\other\\c.txt"] = bytes_of("abs");
  f.runtime.loose_files["mvk-user/c.txt"] = bytes_of("usr");
  // Had the root been put in front, the lookup would be for "C:\Game\D:\other\c.txt", which does
  // not exist, and the status would be 1.
  EXPECT_EQ(f.range(std::nullopt, "D:\\other\\c.txt", 0, 0), 0);
  EXPECT_EQ(f.text(kDest, 3), "abs");
  EXPECT_EQ(f.range(std::nullopt, "mvk-user/c.txt", 0, 0), 0);
  EXPECT_EQ(f.text(kDest, 3), "usr");

  // The secondary root serves loose files of a null archive only.
  f.thread.secondary_root = "E:\\disc\\";
  f.runtime.loose_files["E:\\disc\\d.txt"] = bytes_of("disc");
  EXPECT_EQ(f.range(std::nullopt, "d.txt", 0, 0), 0);
  // The same file that was just served is reported missing once an archive is named, which shows
  // that the secondary root was not consulted.
  EXPECT_EQ(f.range(std::string("data.arc"), "d.txt", 0, 0), 1);
}

TEST(ResourceNatives, CompositeArchivesAndTheNameLimit) {
  Files f;
  f.thread.composite_archives["all.arc"] = {"one.arc", "two.arc"};
  f.runtime.archive_entries[{"two.arc", "only2.bin"}] = counting(4);
  // The composite name tries its members in turn, so the entry in the second member is found.
  // Asking for one.arc by itself must not spill over into two.arc.
  EXPECT_EQ(Sys80_34_FileExists(f.thread, f.runtime, std::string("all.arc"), "only2.bin")->as_int(), 1);
  EXPECT_EQ(Sys80_34_FileExists(f.thread, f.runtime, std::string("one.arc"), "only2.bin")->as_int(), 0);
  EXPECT_EQ(f.range(std::string("all.arc"), "only2.bin", 0, 0), 0);
  EXPECT_EQ(Sys80_35_FileSize(f.thread, f.runtime, std::string("all.arc"), "only2.bin")->as_int(), 4);

  const std::string name95(95, 'n');
  const std::string name96(96, 'n');
  // The 95-character name is stored, so its status 0 shows that the limit includes 95. The
  // 96-character name is not stored, but the calls below have to fail with the length message
  // before a missing entry could be reported.
  f.runtime.archive_entries[{"one.arc", name95}] = counting(3);
  EXPECT_EQ(f.range(std::string("one.arc"), name95, 0, 0), 0);
  const std::string message = "指定されたファイル名 [ " + name96 + " ] は95文字を超えています";
  // Arguments in call order, as the script pushes them.
  const std::vector<std::pair<std::uint16_t, std::vector<VmValue>>> calls = {
      {0x30, {VmValue::Int(kDest), VmValue::Str("one.arc"), VmValue::Str(name96)}},
      {0x31, {VmValue::Int(kDest), VmValue::Str("one.arc"), VmValue::Str(name96), VmValue::Int(0), VmValue::Int(0)}},
      {0x34, {VmValue::Str("one.arc"), VmValue::Str(name96)}},
      {0x35, {VmValue::Str("one.arc"), VmValue::Str(name96)}},
  };
  // Goes through the value stack here, as a script call would: the arguments are pushed in order
  // and the native pops them by its number.
  for (const auto& [number, args] : calls) {
    SCOPED_TRACE(number);
    for (const VmValue& v : args) push_value(f.thread, v);
    auto answer = pop_resource_native(f.thread, f.runtime, number);
    ASSERT_FALSE(answer);
    EXPECT_EQ(vm_error_display(answer.error()), message);
    // A failing native must still have taken all its arguments. Leftovers would shift the stack
    // under whatever runs next, the following case included.
    EXPECT_TRUE(f.thread.value_stack.empty());
  }
}

TEST(ResourceNatives, WholeFileLoadsAndTheirFailures) {
  Files f;
  f.runtime.archive_entries[{"data.arc", "corrupt.dsc"}] = dsc_declaring(counting(40), 39);
  f.runtime.loose_files["C:\\Game\\hello.txt"] = bytes_of("hello");
  // Puts nonzero bytes at both ends of the sixteen-byte span. The zeros read back after the failed
  // load then show that the native cleared the destination, not that it was empty before.
  ASSERT_TRUE(write_vm_int(f.thread, kDest, 2, 0x11111111));
  ASSERT_TRUE(write_vm_int(f.thread, kDest + 12, 2, 0x22222222));

  auto missing = Sys80_30_ReadFileBytes(f.thread, f.runtime, kDest, std::nullopt, "nothing.bin");
  ASSERT_FALSE(missing);
  EXPECT_EQ(vm_error_display(missing.error()), "指定されたファイル [ nothing.bin ] は存在しません");
  EXPECT_EQ(f.memory(kDest, 16), Bytes(16, 0));
  auto missing_entry = Sys80_30_ReadFileBytes(f.thread, f.runtime, kDest, std::string("data.arc"), "nothing.bin");
  ASSERT_FALSE(missing_entry);
  // With an archive the message names both parts, as "archive : file"; without one it names the
  // file alone.
  EXPECT_EQ(vm_error_display(missing_entry.error()), "指定されたファイル [ data.arc : nothing.bin ] は存在しません");
  // A corrupt entry is an answer, not a failure.
  EXPECT_EQ(Sys80_30_ReadFileBytes(f.thread, f.runtime, kDest, std::string("data.arc"), "corrupt.dsc")->as_int(), 0);
  EXPECT_EQ(Sys80_35_FileSize(f.thread, f.runtime, std::string("data.arc"), "corrupt.dsc")->as_int(), 0);
  // No secondary root is set yet, so the failures so far must not have asked the game to exit. The
  // last part of the test depends on this flag starting out false.
  EXPECT_FALSE(f.runtime.exit_requested);

  // The answer of a whole-file load is the number of bytes copied, 5 for "hello".
  EXPECT_EQ(Sys80_30_ReadFileBytes(f.thread, f.runtime, kDest, std::nullopt, "hello.txt")->as_int(), 5);
  EXPECT_EQ(f.text(kDest, 5), "hello");

  // With a removable medium configured, a missing file ends the game instead.
  f.thread.secondary_root = "E:\\";
  auto at_prompt = Sys80_30_ReadFileBytes(f.thread, f.runtime, kDest, std::nullopt, "nothing.bin");
  ASSERT_FALSE(at_prompt);
  EXPECT_EQ(vm_error_display(at_prompt.error()), "application exit requested at the media prompt");
  EXPECT_TRUE(f.runtime.exit_requested);
}

TEST(ResourceNatives, CbgPicturesLoadAsRawImages) {
  Files f;
  // Two pixels by one at 32 bits each, so the raw picture takes 2 * 1 * 4 = 8 bytes.
  const image::CbgImageRecord record{2, 1, 32, 0, 0, 0};
  const Bytes pixels = {1, 2, 3, 255, 4, 5, 6, 255};
  auto cbg = image::encode_cbg_v1(record, pixels, 0x1234);
  ASSERT_TRUE(cbg);
  f.runtime.loose_files["C:\\Game\\pic.cbg"] = *cbg;
  const std::int32_t size = Sys80_35_FileSize(f.thread, f.runtime, std::nullopt, "pic.cbg")->as_int();
  // The size reported is that of the decoded image, a 16-byte header plus 8 pixel bytes, not that
  // of the CBG file. A script can therefore size its buffer from it, and the load must return the
  // same number.
  EXPECT_EQ(size, 16 + 8);
  EXPECT_EQ(Sys80_30_ReadFileBytes(f.thread, f.runtime, kDest, std::nullopt, "pic.cbg")->as_int(), size);
  EXPECT_EQ(f.memory(kDest + 16, 8), pixels);
}

TEST(ResourceNatives, RangedReadsOfOneEntryDecodeItOnce) {
  Files f;
  f.runtime.archive_entries[{"data.arc", "big.dsc"}] = archive::fixtures::encode_dsc(counting(100000));
  EXPECT_EQ(f.range(std::string("data.arc"), "big.dsc", 0, 4096), 0);
  // Taken after the first load, which has to read and unpack the entry. The 21 loads in the loop
  // must leave the count as it is.
  const int reads = f.runtime.file_reads;
  for (std::uint32_t at = 4096; at < 90000; at += 4096) EXPECT_EQ(f.range(std::string("data.arc"), "big.dsc", at, 4096), 0);
  EXPECT_EQ(f.runtime.file_reads, reads);
  const Bytes plain = counting(100000);
  // The loop's last offset is 21 * 4096 = 86016, because the next one, 90112, is past 90000. The
  // destination therefore holds the block that starts there.
  EXPECT_EQ(f.memory(kDest, 16), Bytes(plain.begin() + 86016, plain.begin() + 86032));

  // A change of the files or of the search configuration reads afresh.
  f.runtime.loose_files["C:\\Game\\big.dsc"] = counting(10);
  ASSERT_TRUE(f.runtime.write_file_bytes("C:\\Game\\other", {}));
  EXPECT_EQ(f.range(std::string("data.arc"), "big.dsc", 0, 10), 0);
  EXPECT_EQ(f.memory(kDest, 10), counting(10));
  f.runtime.loose_files.erase("C:\\Game\\big.dsc");
  f.thread.primary_root = "D:\\";
  EXPECT_EQ(f.range(std::string("data.arc"), "big.dsc", 0, 10), 0);
  EXPECT_EQ(f.memory(kDest, 10), Bytes(plain.begin(), plain.begin() + 10));

  // A runtime without a file generation keeps nothing between calls.
  f.runtime.keeps_generation = false;
  const int before = f.runtime.file_reads;
  EXPECT_EQ(f.range(std::string("data.arc"), "big.dsc", 0, 10), 0);
  // Neither the file nor the configuration has changed since the previous call, so with a
  // generation this would be a cache hit. Without one there is no way to tell that cached bytes
  // are still current, and the file is read again.
  EXPECT_GT(f.runtime.file_reads, before);
}

TEST(ResourceNatives, WritesAndDeletesJoinTheConfiguredRoot) {
  Files f;
  // Stored in little-endian order, 0x64636261 is the text "abcd", the source of the writes below.
  ASSERT_TRUE(write_vm_int(f.thread, kDest, 2, 0x64636261));
  struct Case {
    const char* path;
    std::uint32_t length;
    const char* written;
  };
  // Each case expects the first `length` characters of "abcd": four, two and none. The zero-length
  // write still succeeds and is looked up under its joined path, and the virtual name gets no root
  // in front.
  for (const Case& c : {Case{"save.dat", 4, "C:\\Game\\save.dat"}, Case{"mvk-user/s.dat", 2, "mvk-user/s.dat"},
                        Case{"zero.dat", 0, "C:\\Game\\zero.dat"}}) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(Sys80_32_WriteFileBytes(f.thread, f.runtime, c.path, kDest, c.length)->as_int(), 1);
    EXPECT_EQ(f.runtime.file_text(c.written), std::string("abcd").substr(0, c.length));
  }
  // A failed save answers 0, the zero-length one included.
  f.runtime.refuse_writes = "disk full";
  // Zero bytes leave nothing to copy, but the runtime's refusal still has to reach the script.
  EXPECT_EQ(Sys80_32_WriteFileBytes(f.thread, f.runtime, "zero.dat", kDest, 0)->as_int(), 0);
  EXPECT_EQ(Sys80_32_WriteFileBytes(f.thread, f.runtime, "save.dat", kDest, 4)->as_int(), 0);
  // An unreadable source fails the call.
  EXPECT_FALSE(Sys80_32_WriteFileBytes(f.thread, f.runtime, "save.dat", 0x7FFFFFF0, 64));

  // The refusal of writes is still set here and does not affect deletes. The save.dat removed is
  // the one written in the loop, as the refused writes left it in place.
  EXPECT_EQ(Sys80_33_DeleteFile(f.thread, f.runtime, std::nullopt, "save.dat").as_int(), 1);
  EXPECT_EQ(Sys80_33_DeleteFile(f.thread, f.runtime, std::string("D:\\x"), "file").as_int(), 0);
  // The two deletes are the last two log entries. In the second, the archive argument is used as a
  // directory and joined to the file name with a "\".
  EXPECT_EQ(f.runtime.log[f.runtime.log.size() - 2], "delete_file |C:\\Game\\save.dat");
  EXPECT_EQ(f.runtime.log.back(), "delete_file |D:\\x\\file");
}

TEST(ResourceNatives, RequiredResourceRewritesTheDeepestArgumentInPlace) {
  Files f;
  // The file name is pushed first, so it lies deepest of the three. The call must replace it with
  // the full path while the two values above it keep their place and content.
  push_value(f.thread, VmValue::Str("data\\need.bin"));
  push_value(f.thread, VmValue::Int(7));
  push_value(f.thread, VmValue::Str("insert the disc"));
  ASSERT_TRUE(prepare_require_resource_file(f.thread, f.runtime));
  EXPECT_EQ(testing::displays(f.thread.value_stack),
            testing::displays(std::vector{VmValue::Str("C:\\Game\\data\\need.bin"), VmValue::Int(7),
                                          VmValue::Str("insert the disc")}));
  // Fewer than three values: the file's slot is in the ring, and nothing live moves.
  f.thread.value_stack.clear();
  push_value(f.thread, VmValue::Int(1));
  // With one live value, the third slot from the top is outside the live part of the stack. The
  // call still succeeds, and the 1 must stay as it was.
  ASSERT_TRUE(prepare_require_resource_file(f.thread, f.runtime));
  EXPECT_EQ(testing::stack_ints(f.thread), std::vector<std::int32_t>{1});
}

TEST(ResourceNatives, RemovableMediumSearch) {
  Files f;
  // The marker below the configured root: the secondary root is the root plus the marker's folder.
  f.runtime.loose_files["C:\\Game\\DATA\\marker.dat"] = {};
  // The marker is found at root + "DATA\marker.dat", and the part up to its last "\" is added to
  // the root. The next two arguments are kept on the thread for later prompts.
  EXPECT_EQ(Sys80_3F_ConfigureRemovableArchive(f.thread, f.runtime, "DATA\\marker.dat", "sub", "prompt", 1).as_int(), 1);
  EXPECT_EQ(f.thread.secondary_root, "C:\\Game\\DATA\\");
  EXPECT_EQ(f.thread.media_subdirectory, "sub");
  EXPECT_EQ(f.thread.media_prompt, "prompt");

  // Only the marker's last part below the root: the root itself.
  f.runtime.loose_files.clear();
  // The marker is entered as a directory this time, which is accepted as well. It lies directly
  // below the root and not under "DISC\", so the full marker path misses and its last part alone
  // matches.
  f.runtime.directories.insert("C:\\Game\\flag.dat");
  EXPECT_EQ(Sys80_3F_ConfigureRemovableArchive(f.thread, f.runtime, "DISC\\flag.dat", "s", "p", 0).as_int(), 1);
  EXPECT_EQ(f.thread.secondary_root, "C:\\Game\\");

  // A marker without "\" found on the second candidate: that candidate unchanged.
  f.runtime.media_roots = {"/media/a/", "/media/b/"};
  // Nothing is entered for /media/a/, so the search has to go on to the second candidate.
  f.runtime.plain_files.insert("/media/b/disc.id");
  EXPECT_EQ(Sys80_3F_ConfigureRemovableArchive(f.thread, f.runtime, "disc.id", "s", "p", 0).as_int(), 1);
  EXPECT_EQ(f.thread.secondary_root, "/media/b/");

  // Found nowhere: 0 at once, the secondary root kept, the prompt shown only when asked for.
  f.runtime.media_roots.clear();
  f.runtime.log.clear();
  EXPECT_EQ(Sys80_3F_ConfigureRemovableArchive(f.thread, f.runtime, "gone.id", "s", "p", 0).as_int(), 0);
  EXPECT_EQ(Sys80_3F_ConfigureRemovableArchive(f.thread, f.runtime, "gone.id", "dir", "insert", 1).as_int(), 0);
  EXPECT_EQ(f.thread.secondary_root, "/media/b/");
  // Each of the two calls asks for the candidate roots once. The prompt appears for the second
  // alone, whose last argument is 1, and it gets that call's own folder and text.
  EXPECT_EQ(f.runtime.log, (std::vector<std::string>{"removable_media_roots", "removable_media_roots",
                                                      "retry_quit_prompt dir insert"}));
}

TEST(ResourceNatives, RootsAndPathForms) {
  Files f;
  EXPECT_EQ(vm_configured_root(f.thread, f.runtime), "C:\\Game\\");
  f.runtime.root = "";
  EXPECT_EQ(vm_configured_root(f.thread, f.runtime), "");
  // The thread's own root takes precedence over the runtime's. It has no trailing separator, so a
  // "/" is added, even though the path uses "\"; an empty root, as above, gets none.
  f.thread.primary_root = "D:\\games";
  EXPECT_EQ(vm_configured_root(f.thread, f.runtime), "D:\\games/");
  // A leading "/" or "\" or a drive prefix makes a path absolute. The empty path must answer false
  // without its first character being read.
  for (const auto& [path, absolute] : std::vector<std::pair<std::string, bool>>{
           {"/data/a.dat", true}, {"\\a", true}, {"C:\\Game\\a.dat", true}, {"a.dat", false}, {"", false}})
    EXPECT_EQ(is_absolute_game_path(path), absolute) << path;
  // The prefix is matched without regard to case and must be followed by "/" or "\". That is why
  // "mvk-user" alone and "mvk-userx/a" are ordinary names.
  for (const auto& [path, is_virtual] : std::vector<std::pair<std::string, bool>>{
           {"mvk-resource/a", true}, {"MVK-USER\\a", true}, {"mvk-user", false}, {"mvk-userx/a", false}})
    EXPECT_EQ(has_virtual_root_prefix(path), is_virtual) << path;
  EXPECT_EQ(marker_parent_directory("DATA\\sub\\m.dat"), (std::pair<std::string, std::string>{"DATA\\sub\\", "m.dat"}));
  EXPECT_EQ(marker_parent_directory("m.dat"), (std::pair<std::string, std::string>{"", "m.dat"}));
  // 表 and ソ end in the byte 0x5C in Shift_JIS; the marker reaches the split decoded, so only a real "\"
  // separates.
  const std::uint8_t sjis[] = {0x95, 0x5C, 0x83, 0x5C, '\\', 0x83, 0x5C, '.', 'd', 'a', 't'};
  // The byte 0x5C occurs four times here, and the third is the real separator. Splitting the raw
  // bytes at the last one would cut the second ソ in half and leave ".dat" as the file name.
  EXPECT_EQ(marker_parent_directory(script::sjis_to_utf8_preserving(sjis)),
            (std::pair<std::string, std::string>{"表ソ\\", "ソ.dat"}));
}

TEST(ResourceSearch, ThreadNamesInOrder) {
  Files f;
  // Only the second member holds the entry, so the lookup has to pass the name "N" itself and
  // A.arc before it succeeds.
  f.thread.composite_archives["N"] = {"A.arc", "B.arc"};
  f.runtime.archive_entries[{"B.arc", "x.bin"}] = bytes_of("b");
  auto found = find_thread_resource(f.thread, f.runtime, "N", "x.bin");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->bytes, bytes_of("b"));
  EXPECT_EQ(found->origin, ResourceOrigin::NamedArchive);

  f.runtime.log.clear();
  // One root ends in a separator and the other does not, and the name looked up starts with one.
  // Both joins must give a single "\": "P\z.bin" and "S\z.bin". The archive lookups keep the name
  // unchanged.
  f.thread.primary_root = "P\\";
  f.thread.secondary_root = "S";
  f.thread.resource_search_paths = {"Y", "X"};
  EXPECT_FALSE(find_thread_resource(f.thread, f.runtime, "N", "\\z.bin"));
  // The full order of a search that finds nothing: the name itself, the composite's members, the
  // primary root, then the secondary root. X and Y are absent because the flag is still off.
  EXPECT_EQ(f.runtime.log, (std::vector<std::string>{"load_file_bytes N \\z.bin", "load_file_bytes A.arc \\z.bin",
                                                      "load_file_bytes B.arc \\z.bin", "load_file_bytes  P\\z.bin",
                                                      "load_file_bytes  S\\z.bin"}));
  f.thread.additional_resource_search = true;
  // The key has no root in front: in this search the directory is joined directly to the name,
  // unlike in the ranged loads above.
  f.runtime.loose_files["X\\z.bin"] = bytes_of("x");
  found = find_thread_resource(f.thread, f.runtime, "N", "z.bin");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->bytes, bytes_of("x"));
  EXPECT_EQ(found->origin, ResourceOrigin::LooseFile);  // the first candidate, "N", is no archive file name
}

}  // namespace
}  // namespace quillmere::vm
