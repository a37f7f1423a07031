// The global config and data block, the global data file (both layouts), configuration slots and read
// flags, through the built-in calls as scripts make them.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/bytes/checked.hpp"
#include "quillmere-vm/src/data/read_flags.hpp"
#include "quillmere-vm/src/data/sdc.hpp"
#include "quillmere-vm/src/data/user_data.hpp"
#include "quillmere-vm/src/memory/vm_strings.hpp"
#include "quillmere-vm/tests/data/data_calls.hpp"
#include "quillmere-vm/tests/log_capture.hpp"
#include "quillmere-vm/tests/fixtures/legacy_gdb.hpp"

namespace quillmere::vm {
namespace {

using testing::Bytes;
using testing::DataCalls;
using testing::I;
using testing::S;
using platform::load_le;
using platform::store_le;

// Key of the global data file in the test runtime's file map: call 0x81 stores under it and call
// 0x80 loads from it. Configuration slots sit beside it under names such as MVK0003.cad.
constexpr char kGdbPath[] = "C:/game/MVK.gdb";

// --- Global config and data block ---

TEST(GlobalConfig, AllocationSizesAndRefusals) {
  // Call 0x70 takes a shift and sizes the config as 4096 << shift, so 12 gives 16 MiB, 1 gives
  // 8192 bytes and 0 gives 4096. The accepted shifts run from 0 to 12.
  DataCalls c;
  EXPECT_EQ(c.status(0x70, {I(12)}), 1);
  EXPECT_EQ(c.thread.global_config_size, 16u << 20);
  EXPECT_GE(c.thread.memory.size(), 16u << 20);
  EXPECT_EQ(c.thread.window1_mark, 0x100000u);
  EXPECT_EQ(c.thread.window2_mark, 0x100000u);
  // The nearest values outside the range on either side. A refusal must leave the earlier size in
  // force.
  for (const std::int32_t shift : {13, -1}) {
    EXPECT_EQ(c.error(0x70, {I(shift)}), "無効なサイズ番号 [ " + std::to_string(shift) + " ] が指定されました");
    EXPECT_EQ(c.thread.global_config_size, 16u << 20);
  }
  // A smaller shift shrinks the config; the bytes past it keep their contents, the config is zeroed.
  c.put(0, Bytes{1, 2});
  // Byte 5000 lies past the 4096 bytes left after the shrink, so it shows that zeroing stops at
  // the new size and that memory itself is not cut.
  c.put(5000, Bytes{7});
  EXPECT_EQ(c.status(0x70, {I(0)}), 1);
  EXPECT_EQ(c.thread.global_config_size, 4096u);
  EXPECT_EQ(c.get(0, 2), (Bytes{0, 0}));
  EXPECT_EQ(c.get(5000, 1), Bytes{7});
  c.put(10, Bytes{9});
  // Call 0x71 zeroes the config at its current size and pushes no result; byte 10 is inside those
  // 4096 bytes and byte 5000 is not.
  EXPECT_TRUE(c.value(0x71).is_none());
  EXPECT_EQ(c.get(10, 1), Bytes{0});
  EXPECT_EQ(c.get(5000, 1), Bytes{7});
}

// Both copy directions share one range rule: the offset must be below 0x100000, the length at
// least 1, and offset plus length at most 0x100000. So 0xFFFFF with length 1 ends exactly at the
// limit and length 2 goes one byte over. With offset 0x10 and length 0xFFFFFFFF a 32-bit sum would
// wrap to 0xF and look valid, hence that case; its message shows the length as signed. A bad
// offset has its own message.
TEST(GlobalConfig, DataBlockRanges) {
  struct Case {
    std::uint32_t offset;
    std::uint32_t length;
    std::string error;  // empty: the copy succeeds
  };
  const Case cases[] = {
      {0xFFFFF, 1, ""},
      {0xFFFFF, 2, "オフセット [ 000FFFFF ] から無効なデータサイズ [ 2 ] が指定されました"},
      {0, 0, "オフセット [ 00000000 ] から無効なデータサイズ [ 0 ] が指定されました"},
      {0, 0x100001, "オフセット [ 00000000 ] から無効なデータサイズ [ 1048577 ] が指定されました"},
      {0x10, 0xFFFFFFFF, "オフセット [ 00000010 ] から無効なデータサイズ [ -1 ] が指定されました"},
      {0x100000, 1, "無効なオフセット [ 00100000 ] が指定されました"},
  };
  for (const Case& k : cases) {
    DataCalls c;
    c.put(0x4000, Bytes{0xAB});
    // Write pushes (offset, buffer, length); read pushes (buffer, offset, length).
    const auto write = c.call(0x82, {I(k.offset), I(0x4000), I(k.length)});
    // Reading into a different buffer than the write came from means the 0xAB found at 0x5000 must
    // have passed through the data block.
    const auto read = c.call(0x83, {I(0x5000), I(k.offset), I(k.length)});
    if (k.error.empty()) {
      ASSERT_TRUE(write && read);
      EXPECT_EQ(global_data_block(c.thread)[k.offset], 0xAB);
      EXPECT_EQ(c.get(0x5000, 1), Bytes{0xAB});
    } else {
      ASSERT_FALSE(write);
      ASSERT_FALSE(read);
      EXPECT_EQ(vm_error_display(write.error()), k.error);
      EXPECT_EQ(vm_error_display(read.error()), k.error);
    }
  }
  // A read into a buffer past the end of memory grows memory.
  DataCalls c;
  // Starts with 64 KiB, so a buffer at 0x20000 lies wholly outside memory. The eight-byte read
  // needs memory up to 0x20008, and block byte 3 has to land at 0x20003.
  c.thread.memory = MemoryBuffer::zeroed(0x10000);
  global_data_block(c.thread)[3] = 0x5A;
  ASSERT_TRUE(c.call(0x83, {I(0x20000), I(0), I(8)}));
  EXPECT_GE(c.thread.memory.size(), 0x20008u);
  EXPECT_EQ(c.get(0x20000, 4), (Bytes{0, 0, 0, 0x5A}));
}

// --- The global data file ---

// Loads MVK.gdb: {x, y, status} as the script finds them on its stack.
std::vector<std::int32_t> load(DataCalls& c) {
  // The call leaves x and y on the value stack itself and returns the status, which is pushed last
  // to give the order a script sees. The stack is cleared afterwards so that a second load in the
  // same test starts empty.
  push_value(c.thread, c.value(0x80));
  std::vector<std::int32_t> out = testing::stack_ints(c.thread);
  c.thread.value_stack.clear();
  return out;
}

// Removes the container layer, so the offsets used in the tests count from the start of the image
// and not of the stored file.
Bytes decoded_file(const DataCalls& c) { return decode_sdc_container(c.runtime.files.at(kGdbPath)).value(); }

// Pins the image layout byte by byte. After the 16-byte magic come the total size at 16, the
// window position at 20 and 24, and the length of the kept config prefix at 28. The prefix fills
// 32 to 1055, the block length sits at 1056, and the block runs from 1060 to 1049635. The words
// for names and tables follow at 1049636 and 1049640, both zero in a fresh image. Moving any field
// would make saved files unreadable.
TEST(GlobalDataFile, FreshImageSavesAndLoads) {
  DataCalls c;
  c.runtime.window = {12, 34};
  EXPECT_EQ(c.status(0x81), 1);
  const Bytes image = decoded_file(c);
  ASSERT_EQ(image.size(), kFreshGlobalDataImage);
  EXPECT_TRUE(std::equal(kGlobalDataMagic.begin(), kGlobalDataMagic.end(), image.begin()));
  EXPECT_EQ(load_le<std::uint32_t>(image.data() + 16), kFreshGlobalDataImage);
  EXPECT_EQ(load_le<std::uint32_t>(image.data() + 20), 12u);
  EXPECT_EQ(load_le<std::uint32_t>(image.data() + 24), 34u);
  EXPECT_EQ(load_le<std::uint32_t>(image.data() + 28), 1024u);
  EXPECT_EQ(load_le<std::uint32_t>(image.data() + 1056), 0x100000u);
  EXPECT_EQ(load_le<std::uint32_t>(image.data() + 1049636), 0u);  // names
  EXPECT_EQ(load_le<std::uint32_t>(image.data() + 1049640), 0u);  // tables

  // The runtime may put the window somewhere other than asked. The script gets the position
  // reported back, {5, 6}, while the request still carries the saved {12, 34}.
  c.runtime.restored_window = std::pair{5, 6};
  EXPECT_EQ(load(c), (std::vector<std::int32_t>{5, 6, 0}));
  EXPECT_EQ(c.runtime.window_restores, (std::vector<std::pair<std::int32_t, std::int32_t>>{{12, 34}}));

  // A refused write answers 0.
  c.runtime.refuse_writes = "refused";
  EXPECT_EQ(c.status(0x81), 0);
  // A missing file: status 1, position 0.
  DataCalls fresh;
  EXPECT_EQ(load(fresh), (std::vector<std::int32_t>{0, 0, 1}));
  // A file of zero bytes counts as missing, status 1, and not as damaged, status 2.
  fresh.runtime.files[kGdbPath] = {};
  EXPECT_EQ(load(fresh), (std::vector<std::int32_t>{0, 0, 1}));
}

// Saves one thread's state and loads it into another that already holds different data, to show
// which parts are replaced and which are left alone.
TEST(GlobalDataFile, StateSurvivesSaveAndLoad) {
  DataCalls c;
  c.put(0, Bytes{1, 2, 3});
  c.put(1023, Bytes{4, 5});  // byte 1024 is past the kept prefix
  EXPECT_EQ(c.status(0x88, {S("seen"), I(9)}), 1);
  // Bit 8 is the lowest bit of the table's second byte, which is why the loaded bytes are {0x00,
  // 0x01} further down.
  EXPECT_EQ(c.status(0x89, {S("seen"), I(8), I(1)}), 0);
  EXPECT_EQ(c.status(0x88, {S("alpha"), I(3)}), 1);
  EXPECT_EQ(c.status(0x84, {S("bgm01")}), 1);
  EXPECT_EQ(c.status(0x84, {S("se02")}), 1);
  // The last byte of the block, so a save or load that stopped short would lose it.
  global_data_block(c.thread)[0xFFFFF] = 0x77;
  ASSERT_EQ(c.status(0x81), 1);

  const Bytes image = decoded_file(c);
  // Each name takes its bytes plus a closing zero: 6 for "bgm01" and 5 for "se02". A table adds
  // its name, a four-byte bit count and its flag bytes rounded up: 3 bits of "alpha" need one byte
  // and 9 bits of "seen" need two. That is 33 bytes on top of a fresh image.
  EXPECT_EQ(image.size(), kFreshGlobalDataImage + 6 + 5 + (6 + 4 + 1) + (5 + 4 + 2));
  // Tables in byte order of their names: "alpha" before "seen".
  const std::size_t tables_at = 1049636 + 4 + 6 + 5 + 4;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(image.data() + tables_at)), "alpha");

  DataCalls d;
  d.runtime.files = c.runtime.files;
  // Fills past the kept prefix on purpose. After the load byte 1023 comes from the file while byte
  // 1024 still holds 0xEE, since only 1024 config bytes are stored.
  d.put(0, Bytes(2000, 0xEE));
  // A table absent from the file must disappear, because a load replaces the tables instead of
  // merging them.
  d.thread.read_flag_tables["old"] = ReadFlagTable{8, {0xFF}};
  EXPECT_EQ(load(d), (std::vector<std::int32_t>{0, 0, 0}));
  EXPECT_EQ(d.get(0, 3), (Bytes{1, 2, 3}));
  EXPECT_EQ(d.get(1023, 2), (Bytes{4, 0xEE}));
  EXPECT_EQ(global_data_block(d.thread)[0xFFFFF], 0x77);
  EXPECT_EQ(resource_names(d.thread), (std::vector<std::string>{"bgm01", "se02"}));
  EXPECT_FALSE(d.thread.read_flag_tables.contains("old"));
  EXPECT_EQ(d.thread.read_flag_tables.at("seen").bytes, (Bytes{0x00, 0x01}));
  // Querying pushes the output address first, then the name and the bit.
  EXPECT_EQ(d.status(0x8B, {I(0x6000), S("seen"), I(8)}), 0);
  EXPECT_EQ(d.get(0x6000, 4), (Bytes{1, 0, 0, 0}));
  // The table has 9 bits, so bit 9 is out of range even though its second byte has room for it.
  // The limit is the bit count, not the byte count.
  EXPECT_EQ(d.status(0x8B, {I(0x6000), S("seen"), I(9)}), 2);
  EXPECT_EQ(d.status(0x85, {S("se02")}), 1);
}

// Loading must parse the whole image before it applies any of it. Several of these images are
// sound up to their last part, so a load that applied fields as it read them would leave the
// thread half changed.
TEST(GlobalDataFile, DamagedFilesChangeNothing) {
  DataCalls c;
  EXPECT_EQ(c.status(0x88, {S("t"), I(4)}), 1);
  ASSERT_EQ(c.status(0x81), 1);
  const Bytes good = c.runtime.files.at(kGdbPath);
  Bytes image = decode_sdc_container(good).value();

  Bytes flipped = good;
  // Changes one bit of the stored container without encoding it again, so the damage is caught
  // before an image exists. Most other cases are encoded afresh to get past the container and
  // reach the image parser.
  flipped[40] ^= 1;
  Bytes short_length = image;
  // The image itself is whole; just its size field disagrees, by one byte.
  store_le<std::uint32_t>(short_length.data() + 16, static_cast<std::uint32_t>(image.size() - 1));
  Bytes cut_table = image;
  // Drops the one flag byte of the 4-bit table "t". The size field is corrected afterwards, so the
  // failure has to come from reading the table and not from the size comparison.
  cut_table.pop_back();
  store_le<std::uint32_t>(cut_table.data() + 16, static_cast<std::uint32_t>(cut_table.size()));
  // Keeps the image up to the end of the names word and adds two letters with no zero byte after
  // them, so the search for the name's end runs off the image.
  Bytes unterminated = Bytes(image.begin(), image.begin() + 1049640);
  store_le<std::uint32_t>(unterminated.data() + 1049636, 1);
  unterminated.push_back('a');
  unterminated.push_back('b');
  store_le<std::uint32_t>(unterminated.data() + 16, static_cast<std::uint32_t>(unterminated.size()));
  Bytes huge_k = image;
  // The prefix starts at 32, and 32 + 0xFFFFFFF0 wraps to 0x10 in 32 bits. The bounds test must
  // not be fooled by such a sum.
  store_le<std::uint32_t>(huge_k.data() + 28, 0xFFFFFFF0u);
  Bytes claims_too_much = encode_sdc_container(Bytes(10, 0), 0);
  // This offset is in the container, not in the image: ten real bytes now claim a size of
  // 0x7FFFFFFF.
  store_le<std::uint32_t>(claims_too_much.data() + 24, 0x7FFFFFFF);
  const std::pair<const char*, Bytes> files[] = {
      {"checksum", flipped},
      {"length one short", encode_sdc_container(short_length, 1)},
      {"table cut", encode_sdc_container(cut_table, 1)},
      {"name unterminated", encode_sdc_container(unterminated, 1)},
      {"config past the end", encode_sdc_container(huge_k, 1)},
      {"short image", encode_sdc_container(Bytes(15, 1), 1)},
      {"unknown image", encode_sdc_container(Bytes(5000, 1), 1)},
      {"claims 2 GiB", claims_too_much},
      {"not a container", Bytes(100, 7)},
  };
  // Each round first gives the thread a value of every kind the file can replace: config bytes, a
  // flag table, a resource name and a block byte. All four must be unchanged after status 2.
  for (const auto& [name, bytes] : files) {
    DataCalls d;
    d.runtime.files[kGdbPath] = bytes;
    d.put(0, Bytes{9, 9});
    d.thread.read_flag_tables["mine"] = ReadFlagTable{8, {0x0F}};
    intern_resource_name(d.thread, "keep");
    global_data_block(d.thread)[0] = 0x42;
    EXPECT_EQ(load(d), (std::vector<std::int32_t>{0, 0, 2})) << name;
    EXPECT_EQ(d.get(0, 2), (Bytes{9, 9})) << name;
    EXPECT_TRUE(d.thread.read_flag_tables.contains("mine")) << name;
    EXPECT_EQ(resource_names(d.thread), std::vector<std::string>{"keep"}) << name;
    EXPECT_EQ(global_data_block(d.thread)[0], 0x42) << name;
  }
}

// The name list is bounded: names past 65,536 are not kept (one warning), so the saved global data
// stays within its limit; names already kept still answer.
TEST(GlobalDataFile, TheResourceNameListIsBounded) {
  DataCalls d;
  vm::testing::LogCapture log;
  std::vector<std::string> names;
  // The loop bound leaves one place free: it makes the names "0" to "65534". Setting them as a
  // table fills the list in one step, and the next loop then interns eleven more, of which "65535"
  // fits and ten do not.
  for (std::size_t i = 0; i + 1 < kMaxResourceNames; ++i) names.push_back(std::to_string(i));
  set_resource_name_table(d.thread, std::move(names));
  for (std::size_t i = kMaxResourceNames - 1; i < kMaxResourceNames + 10; ++i)
    intern_resource_name(d.thread, std::to_string(i));
  EXPECT_EQ(resource_names(d.thread).size(), kMaxResourceNames);
  EXPECT_TRUE(resource_name_exists(d.thread, "65535"));
  EXPECT_FALSE(resource_name_exists(d.thread, "65536"));
  // Interning a name already in a full list must neither add an entry nor fail.
  intern_resource_name(d.thread, "0");
  EXPECT_EQ(resource_names(d.thread).size(), kMaxResourceNames);
  // Ten refusals may produce one warning at the most; none at all also passes.
  EXPECT_LE(log.count("the resource-name list holds 65536 names; more are not kept"), 1u);
}

TEST(GlobalDataFile, NamesKeepTheScriptsBytes) {
  // A Shift_JIS thread stores a Japanese name as its Shift_JIS bytes.
  DataCalls sjis;
  intern_resource_name(sjis.thread, "既読");
  const Bytes image = serialize_global_data_image(sjis.thread);
  // Names start right after the word at 1049636, so these five bytes are the first name and its
  // closing zero.
  EXPECT_EQ(Bytes(image.begin() + 1049640, image.begin() + 1049645), (Bytes{0x8A, 0xF9, 0x93, 0xC7, 0}));

  // A UTF-8 thread: Shift_JIS where it can, else a byte-order mark and UTF-8; both read back.
  DataCalls utf8;
  utf8.thread.game_text_encoding = script::TextEncoding::Utf8;
  ASSERT_TRUE(vm_strings_are_utf8(utf8.thread));
  EXPECT_EQ(stored_name_bytes(utf8.thread, "既読"), "\x8A\xF9\x93\xC7");
  // Hangul has no Shift_JIS form. The byte-order mark in front tells the reader to decode as
  // UTF-8; without it the bytes would be taken for Shift_JIS.
  EXPECT_EQ(stored_name_bytes(utf8.thread, "한국어"), "\xEF\xBB\xBF한국어");
  for (const std::string name : {"既読", "한국어", "plain"}) {
    const std::string stored = stored_name_bytes(utf8.thread, name);
    EXPECT_EQ(text_of_stored_name(utf8.thread, std::span(reinterpret_cast<const std::uint8_t*>(stored.data()), stored.size())),
              name);
  }
  // UTF-16 names are cut at their first zero byte.
  const Bytes utf16 = {0xFF, 0xFE, 'A', 0, 'B', 0};
  // The zero after 'A' ends the name, leaving FF FE 41. Past the mark there is half a UTF-16 unit,
  // which decodes to the replacement character U+FFFD.
  EXPECT_EQ(text_of_stored_name(utf8.thread, utf16), "\xEF\xBF\xBD");  // one odd byte left
}

// --- The headerless layout ---

using testing::LegacyRecord;
constexpr auto legacy_image = testing::legacy_gdb_image;

// Older images have no magic, and their flag bytes start at 459784 when there are 4096 name slots.
// Status 2 does not by itself mean that nothing was loaded: an image longer than expected is
// applied and still answers 2, while a truncated or inconsistent one answers 2 and leaves the
// thread alone. That is why each case carries a separate applied flag.
TEST(GlobalDataFile, LegacyImages) {
  struct Case {
    std::string name;
    Bytes image;
    std::int32_t status;
    bool applied;
  };
  const std::vector<LegacyRecord> record_a = {{"A", 10, 0}};
  // A record holds a name, a bit count and an offset into the flag bytes. "A" has 10 bits at
  // offset 0, which need two bytes, so the exact image ends at 459786. The bytes 0xFF and 0x03 set
  // all ten bits.
  Bytes exact = legacy_image(459784 + 2, 4096, {"bgm", "bgm", "se"}, record_a);
  exact[459784] = 0xFF;
  exact[459785] = 0x03;
  // In the refused cases "B" starts at flag byte 5 where two exist, and a 24-letter record name
  // leaves no room for its zero. Both come after a valid record "A", which must not be applied
  // either.
  const Case cases[] = {
      {"4096 slots, exact", exact, 0, true},
      {"4096 slots, longer", legacy_image(459784 + 7, 4096, {"bgm", "bgm", "se"}, record_a), 2, true},
      {"16384 slots, truncated", legacy_image(500000, 16384, {"bgm"}, {}), 2, false},
      {"flags past the end", legacy_image(459784 + 2, 4096, {}, {{"A", 10, 0}, {"B", 8, 5}}), 2, false},
      {"unterminated record name", legacy_image(459784 + 2, 4096, {}, {{"A", 10, 0}, {std::string(24, 'x'), 1, 0}}), 2,
       false},
  };
  for (const Case& k : cases) {
    DataCalls c;
    c.runtime.files[kGdbPath] = encode_sdc_container(k.image, 5);
    c.thread.read_flag_tables["mine"] = ReadFlagTable{8, {0x0F}};
    // Lies beyond the 262144 block bytes an older image supplies, so it tells a replaced block
    // from an untouched one.
    global_data_block(c.thread)[0x50000] = 0x42;
    const std::vector<std::int32_t> answer = load(c);
    EXPECT_EQ(answer[2], k.status) << k.name;
    if (!k.applied) {
      EXPECT_EQ(answer[0], 0) << k.name;
      EXPECT_TRUE(c.thread.read_flag_tables.contains("mine")) << k.name;
      EXPECT_EQ(global_data_block(c.thread)[0x50000], 0x42) << k.name;
      EXPECT_EQ(c.get(0, 1), Bytes{0}) << k.name;
      continue;
    }
    EXPECT_EQ(answer[0], 3) << k.name;
    EXPECT_EQ(answer[1], 4) << k.name;
    EXPECT_EQ(c.get(0, 1), Bytes{0x11}) << k.name;
    // The last of the 262144 bytes taken from the image.
    EXPECT_EQ(global_data_block(c.thread)[262143], 0x22) << k.name;
    EXPECT_EQ(global_data_block(c.thread)[0x50000], 0) << k.name;  // the rest of the block is zeroed
    // The image lists "bgm" twice; the load keeps one entry and the order of first appearance.
    EXPECT_EQ(resource_names(c.thread), (std::vector<std::string>{"bgm", "se"})) << k.name;
    ASSERT_TRUE(c.thread.read_flag_tables.contains("A")) << k.name;
    EXPECT_FALSE(c.thread.read_flag_tables.contains("mine")) << k.name;
    EXPECT_EQ(c.thread.read_flag_tables.at("A").bit_count, 10u) << k.name;
  }
  DataCalls c;
  c.runtime.files[kGdbPath] = encode_sdc_container(exact, 5);
  load(c);
  EXPECT_EQ(c.thread.read_flag_tables.at("A").bytes, (Bytes{0xFF, 0x03}));
}

// --- Configuration slots ---

TEST(ConfigSlots, SaveAndLoadKeepTheFirstKilobyte) {
  DataCalls c;
  ASSERT_EQ(c.status(0x70, {I(0)}), 1);
  Bytes config(4096);
  // Varying bytes make a shifted or partly copied payload visible.
  for (std::size_t i = 0; i < config.size(); ++i) config[i] = static_cast<std::uint8_t>(i * 7);
  c.put(0, config);
  EXPECT_TRUE(c.value(0x78, {I(3), S("セーブ")}).is_none());
  EXPECT_TRUE(c.thread.value_stack.empty());
  const Bytes& file = c.runtime.files.at("C:/game/MVK0003.cad");
  // A slot is a 64-byte header followed by the config: 64 + 4096 = 4160.
  ASSERT_EQ(file.size(), 4160u);
  // The label sits at header byte 16, in Shift_JIS and closed by a zero. The eight bytes from 56
  // stay zero while integrity is off.
  EXPECT_EQ(Bytes(file.begin() + 16, file.begin() + 23), (Bytes{0x83, 0x5A, 0x81, 0x5B, 0x83, 0x75, 0}));
  EXPECT_EQ(Bytes(file.begin() + 56, file.begin() + 64), Bytes(8, 0));
  EXPECT_EQ(Bytes(file.begin() + 64, file.end()), config);

  c.put(0, Bytes(4096, 0xEE));
  EXPECT_EQ(c.status(0x79, {I(3)}), 0);
  // A load leaves the first 1024 config bytes as they are in memory, the same bytes the global
  // data file keeps. A slot therefore stores the full config but restores just what follows them.
  EXPECT_EQ(c.get(0, 1024), Bytes(1024, 0xEE));
  EXPECT_EQ(c.get(1024, 3072), Bytes(config.begin() + 1024, config.end()));

  // The header read copies the 64 bytes; a missing slot answers 1; another config size 2.
  EXPECT_EQ(c.status(0x7A, {I(0x7000), I(3)}), 0);
  EXPECT_EQ(c.get(0x7000, 64), Bytes(file.begin(), file.begin() + 64));
  EXPECT_EQ(c.status(0x79, {I(4)}), 1);
  EXPECT_EQ(c.status(0x7A, {I(0x7000), I(4)}), 1);
  // Shift 1 makes the config 8192 bytes while the slot holds 4096, so loading and validating both
  // refuse it.
  ASSERT_EQ(c.status(0x70, {I(1)}), 1);
  EXPECT_EQ(c.status(0x79, {I(3)}), 2);
  EXPECT_EQ(c.status(0x7B, {I(3)}), 2);
  // Negative slot numbers keep their sign in the name.
  EXPECT_TRUE(c.value(0x78, {I(-1), S("")}).is_none());
  // The sign takes one of the four number places, giving -001.
  EXPECT_TRUE(c.runtime.files.contains("C:/game/MVK-001.cad"));
}

TEST(ConfigSlots, IntegrityScramblesAndVerifies) {
  DataCalls c;
  ASSERT_EQ(c.status(0x70, {I(0)}), 1);
  Bytes config(4096, 0);
  // Any byte used as a marker here must lie past the first 1024, since a load does not restore
  // those.
  config[2000] = 0x5A;
  c.put(0, config);
  c.value(0x74, {I(1)});
  c.value(0x78, {I(1), S("x")});
  Bytes& file = c.runtime.files.at("C:/game/MVK0001.cad");
  // Header byte 60 records that the payload is scrambled. Loading goes by this mark in the slot,
  // so the slot stays readable after the thread's setting changes.
  EXPECT_EQ(file[60], 1);
  EXPECT_NE(Bytes(file.begin() + 64, file.end()), config);
  c.put(0, Bytes(4096, 0xEE));
  EXPECT_EQ(c.status(0x7B, {I(1)}), 0);
  EXPECT_EQ(c.status(0x79, {I(1)}), 0);
  EXPECT_EQ(c.get(2000, 1), Bytes{0x5A});

  // Integrity 0: the scrambled payload is still unscrambled on load.
  c.value(0x74, {I(0)});
  // Clears the marker so that 0x5A can reappear only from the slot.
  c.put(2000, Bytes{0});
  EXPECT_EQ(c.status(0x79, {I(1)}), 0);
  EXPECT_EQ(c.get(2000, 1), Bytes{0x5A});

  // A changed payload byte: load and validate answer 3 and change nothing; the header still reads.
  c.value(0x74, {I(1)});
  // The reference points into the runtime's file map, so this alters the stored slot: payload byte
  // 3000 after the 64-byte header.
  file[64 + 3000] ^= 0x40;
  c.put(2000, Bytes{0x33});
  EXPECT_EQ(c.status(0x79, {I(1)}), 3);
  EXPECT_EQ(c.status(0x7B, {I(1)}), 3);
  EXPECT_EQ(c.get(2000, 1), Bytes{0x33});
  // Reading the header does not verify the payload, so a script can still show the label of a
  // damaged slot.
  EXPECT_EQ(c.status(0x7A, {I(0x7000), I(1)}), 0);

  // A plain slot whose sums happen to match is not unscrambled.
  c.value(0x74, {I(0)});
  c.put(0, Bytes(4096, 0));
  c.value(0x78, {I(2), S("")});
  c.value(0x74, {I(1)});
  c.put(2000, Bytes{0x33});
  EXPECT_EQ(c.status(0x79, {I(2)}), 0);
  // A zero here replaces the 0x33 and shows that the plain payload was copied as stored.
  EXPECT_EQ(c.get(2000, 1), Bytes{0});
}

TEST(ConfigSlots, LabelLimit) {
  DataCalls c;
  c.value(0x78, {I(5), S(std::string(39, 'L'))});
  const Bytes& file = c.runtime.files.at("C:/game/MVK0005.cad");
  // The label field is 40 bytes, 16 to 55. A 39-byte label ends at 54 and leaves 55 for the zero;
  // a 40-byte one is refused before a file is created.
  EXPECT_EQ(file[54], 'L');
  EXPECT_EQ(file[55], 0);
  EXPECT_EQ(c.error(0x78, {I(6), S(std::string(40, 'L'))}),
            "付加情報文字列が長すぎます\n\n文字列は39文字以内である必要があります");
  EXPECT_FALSE(c.runtime.files.contains("C:/game/MVK0006.cad"));
}

// --- Read flags and resource names ---

TEST(ReadFlags, ResizeKeepsLowBitsAndClearsTheRest) {
  DataCalls c;
  EXPECT_EQ(c.status(0x88, {S("t"), I(10)}), 1);
  // Arguments are the name, the first bit, the value and the count, so this sets all ten bits.
  EXPECT_EQ(c.status(0x8A, {S("t"), I(0), I(1), I(10)}), 0);
  // Ten and nine bits both take two bytes, so no byte is dropped when shrinking. Bit 9 has to be
  // cleared explicitly, or it would come back as set when the table grows to 16.
  EXPECT_EQ(c.status(0x88, {S("t"), I(9)}), 1);
  EXPECT_EQ(c.status(0x88, {S("t"), I(16)}), 1);
  for (std::int32_t bit = 0; bit < 16; ++bit) {
    ASSERT_EQ(c.status(0x8B, {I(0x6000), S("t"), I(bit)}), 0);
    EXPECT_EQ(c.get(0x6000, 1)[0], bit < 9 ? 1 : 0) << bit;
  }
}

TEST(ReadFlags, StatusTables) {
  DataCalls c;
  ASSERT_EQ(c.status(0x88, {S("big"), I(200000)}), 1);
  ASSERT_EQ(c.status(0x88, {S("t"), I(10)}), 1);
  struct Case {
    std::string name;
    std::int64_t start;
    std::int64_t count;
    std::int32_t status;
  };
  // Status 1 means no such table, 2 a start outside the table, and 3 a bad count: zero, negative,
  // running past the end or above 65536. For the 10-bit "t", start 5 with count 5 ends at the
  // limit and count 6 passes it. "big" has 200000 bits, so its refusal at 65537 comes from the
  // limit per call.
  const Case ranges[] = {
      {"t", 0, 0, 3},         {"big", 0, 65537, 3}, {"big", 0, 65536, 0}, {"t", 10, 1, 2}, {"t", -1, 1, 2},
      {"t", 5, 6, 3},         {"t", 5, 5, 0},       {"none", 0, 1, 1},    {"t", 9, 1, 0},  {"t", 0, -1, 3},
  };
  for (const Case& k : ranges)
    EXPECT_EQ(c.status(0x8A, {S(k.name), I(k.start), I(1), I(k.count)}), k.status) << k.name << " " << k.start;
  // A failed query must leave the output address untouched, which these bytes reveal.
  c.put(0x6000, Bytes{0xCC, 0xCC, 0xCC, 0xCC});
  EXPECT_EQ(c.status(0x8B, {I(0x6000), S("t"), I(-1)}), 2);
  EXPECT_EQ(c.status(0x8B, {I(0x6000), S("none"), I(0)}), 1);
  EXPECT_EQ(c.get(0x6000, 4), Bytes(4, 0xCC));
  EXPECT_FALSE(c.call(0x8B, {I(0x30000000), S("t"), I(0)}));  // an unwritable output fails
  EXPECT_EQ(c.status(0x88, {S("z"), I(0)}), 0);
  EXPECT_EQ(c.status(0x88, {S("z"), I(-5)}), 0);
  EXPECT_FALSE(c.thread.read_flag_tables.contains("z"));
}

TEST(ReadFlags, CapsOnTablesAndBytes) {
  DataCalls c;
  // The cap covers the bytes of all tables together. This table takes one byte less than the cap,
  // so an 8-bit "b" fits exactly; after that "a" cannot grow by even one byte.
  ASSERT_EQ(c.status(0x88, {S("a"), I(kMaxReadFlagBytes * 8 - 8)}), 1);
  EXPECT_EQ(c.status(0x88, {S("b"), I(9)}), 0);   // two more bytes would pass the cap
  EXPECT_EQ(c.status(0x88, {S("b"), I(8)}), 1);   // one fits
  EXPECT_EQ(c.status(0x88, {S("a"), I(kMaxReadFlagBytes * 8)}), 0);
  EXPECT_EQ(c.status(0x88, {S("a"), I(16)}), 1);  // shrinking is always allowed
  EXPECT_EQ(c.thread.read_flag_tables.at("a").bytes.size(), 2u);
}

TEST(ResourceNames, InternOnceAndLookUp) {
  DataCalls c;
  EXPECT_EQ(c.status(0x85, {S("bgm")}), 0);
  // A lookup must not create the namespace, or merely asking would change the thread's state.
  // Setting an empty table removes it again.
  EXPECT_FALSE(c.thread.string_namespaces.contains(kResourceNameNamespace));
  EXPECT_EQ(c.status(0x84, {S("bgm")}), 1);
  EXPECT_EQ(c.status(0x84, {S("bgm")}), 1);
  EXPECT_EQ(c.status(0x85, {S("bgm")}), 1);
  // Lookup is case-sensitive.
  EXPECT_EQ(c.status(0x85, {S("BGM")}), 0);
  EXPECT_EQ(resource_names(c.thread), std::vector<std::string>{"bgm"});
  set_resource_name_table(c.thread, {});
  EXPECT_FALSE(c.thread.string_namespaces.contains(kResourceNameNamespace));
}

}  // namespace
}  // namespace quillmere::vm
