// The shared Sys81 state: settings with their ranges, the key binding swap, blob tables with their caps,
// named mutexes, the strings mode and registered text.

#include <gtest/gtest.h>

#include "quillmere-vm/src/builtins/builtin_call.hpp"
#include "quillmere-vm/src/data/blob_tables.hpp"
#include "quillmere-vm/src/data/records.hpp"
#include "quillmere-vm/tests/builtins/builtin_harness.hpp"

namespace quillmere::vm {
namespace {

using testing::Builtins;
using testing::I;
using testing::S;

using testing::kSys81;
// The codes have the top bit set, so they are cast to signed to compare with as_int(): 0x80000001
// reads as -2147483647. Success is 0.
constexpr std::int32_t kRefused = static_cast<std::int32_t>(0x80000001u);
constexpr std::int32_t kNoTable = static_cast<std::int32_t>(0x80000002u);
constexpr std::int32_t kEmptyBlob = static_cast<std::int32_t>(0x80000003u);
constexpr std::int32_t kNoBlob = static_cast<std::int32_t>(0x80000004u);

TEST(VmSystemStateBuiltins, SettingRanges) {
  struct Case {
    std::uint16_t number;
    std::int32_t value;
    std::int32_t answer;
  };
  // Rows sit on both sides of each limit: 0x04 takes 50 to 60000, 0x62 and 0x00 take 0 or 1, 0x63
  // takes 0 to 2. An answer of 1 means accepted and 0 refused.
  const Case cases[] = {
      {0x04, 49, 0}, {0x04, 50, 1}, {0x04, 60000, 1}, {0x04, 60001, 0}, {0x04, -1, 0},
      {0x62, 0, 1},  {0x62, 1, 1},  {0x62, 2, 0},     {0x63, 2, 1},     {0x63, 3, 0},
      {0x63, -1, 0}, {0x6F, 0, 1},  {0x6F, 1, 0},     {0x00, 0, 1},     {0x00, 1, 1},
      {0x00, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::hex32(c.number) + " " + std::to_string(c.value));
    // A fresh harness per row keeps a setting accepted in one row from affecting the next.
    Builtins b;
    b.thread.engine_variant = 1;
    EXPECT_EQ(b.value(kSys81, c.number, {I(c.value)}).as_int(), c.answer);
  }
  Builtins b;
  b.thread.engine_variant = 2;
  // A refused value must leave the earlier one in place: 50 is stored, 49 is turned down, and the
  // threshold still reads 50. The mode below is checked the same way with 1 and then 5.
  b.value(kSys81, 0x04, {I(50)});
  b.value(kSys81, 0x04, {I(49)});
  EXPECT_EQ(b.thread.system81->lock()->clock_jump_threshold_ms, 50);
  b.value(kSys81, 0x00, {I(1)});
  EXPECT_EQ(b.thread.system81->lock()->text_mode, 1);
  b.value(kSys81, 0x00, {I(5)});
  EXPECT_EQ(b.thread.system81->lock()->text_mode, 1);
  b.value(kSys81, 0x6F, {I(0)});
  EXPECT_FALSE(b.runtime.runtime_state.bicubic_shader);

  // Copies the runtime acts on and the shared record both change.
  b.value(kSys81, 0x1F, {I(0x40)});
  EXPECT_EQ(b.thread.system81->lock()->message_input_mask, 0x40u);
  EXPECT_EQ(b.runtime.runtime_state.aux_input_mask, 0x40);
  // This call answers the value it replaces, so storing 3 gives back the initial 0, and storing 0
  // gives back 3 and leaves the flag false.
  EXPECT_EQ(b.value(kSys81, 0x68, {I(3)}).as_int(), 0);
  EXPECT_EQ(b.value(kSys81, 0x68, {I(0)}).as_int(), 3);
  EXPECT_FALSE(b.runtime.runtime_state.pause_on_deactivate);
  // The first argument is limited to 512 and the second is the distance that gets stored. For 0x1B
  // below, 35 is accepted and 36 refused.
  EXPECT_EQ(b.value(kSys81, 0x16, {I(513), I(4)}).as_int(), 0);
  EXPECT_EQ(b.value(kSys81, 0x16, {I(512), I(4)}).as_int(), 1);
  EXPECT_EQ(b.thread.system81->lock()->pointer_min_distance, 4.0);
  EXPECT_EQ(b.value(kSys81, 0x1B, {I(36), I(7)}).as_int(), 0);
  EXPECT_EQ(b.value(kSys81, 0x1B, {I(35), I(7)}).as_int(), 1);
  EXPECT_EQ(b.value(kSys81, 0x17, {I(1), I(2), I(3), I(4)}).as_int(), 0);
  // Every call, refused ones included, must consume all its arguments and push no more than its
  // one answer; anything left over would show up here.
  EXPECT_TRUE(b.thread.value_stack.empty());
}

TEST(VmSystemStateBuiltins, KeyBindingsScreenModesAndCoordinates) {
  Builtins b;
  // A negative key code raises a script error with a message instead of giving an answer.
  EXPECT_EQ(b.error(kSys81, 0x10, {I(-1), I(5)}), "不正な仮想キーコードが指定されています");
  // Binding a key answers its previous binding: 0 while unbound, then the 7 stored by the first
  // call.
  EXPECT_EQ(b.value(kSys81, 0x10, {I(65), I(7)}).as_int(), 0);
  EXPECT_EQ(b.value(kSys81, 0x10, {I(65), I(9)}).as_int(), 7);
  EXPECT_EQ(b.runtime.runtime_state.key_bindings[65], 9);

  // With two modes the valid indexes are 0 and 1, so -1 and 2 both answer 1. A valid index with a
  // zero width answers 2, and 0 means the entry was stored.
  b.runtime.runtime_state.display_mode_count = 2;
  EXPECT_EQ(b.value(kSys81, 0x60, {I(-1), I(640), I(480)}).as_int(), 1);
  EXPECT_EQ(b.value(kSys81, 0x60, {I(2), I(640), I(480)}).as_int(), 1);
  EXPECT_EQ(b.value(kSys81, 0x60, {I(1), I(0), I(480)}).as_int(), 2);
  EXPECT_EQ(b.value(kSys81, 0x60, {I(1), I(640), I(480)}).as_int(), 0);
  EXPECT_EQ(b.runtime.runtime_state.display_modes[1], (DisplayModeEntry{1, 640, 480}));
  b.runtime.runtime_state.display_mode_count = 40;
  EXPECT_EQ(b.value(kSys81, 0x60, {I(16), I(640), I(480)}).as_int(), 0);  // past the table: nothing stored

  // The pair is written as two consecutive dwords, so -3 reads back in two's complement as
  // 0xFFFFFFFD.
  b.runtime.runtime_state.pointer_slots[4] = {12, -3};
  EXPECT_EQ(b.value(kSys81, 0x07, {I(0x1000), I(4)}).as_int(), 1);
  EXPECT_EQ(b.peek(0x1000), 12u);
  EXPECT_EQ(b.peek(0x1004), 0xFFFFFFFDu);
  EXPECT_EQ(b.value(kSys81, 0x07, {I(0x1000), I(5)}).as_int(), 0);
}

TEST(VmSystemStateBuiltins, CapturedError) {
  Builtins b;
  EXPECT_EQ(b.value(kSys81, 0x6B, {I(0x1000)}).as_int(), 0);
  b.value(kSys81, 0x6A, {I(1)});
  b.thread.system81->lock()->captured_error = "エラー x";
  // Three katakana of two bytes each, a space and an x make 8 bytes, and the terminator makes 9.
  // Address 0 asks for the size alone, so a script can learn it before supplying a buffer.
  EXPECT_EQ(b.value(kSys81, 0x6B, {I(0)}).as_int(), 9);  // Shift_JIS bytes + 1
  EXPECT_EQ(b.value(kSys81, 0x6B, {I(0x1000)}).as_int(), 9);
  EXPECT_EQ(b.text_at(0x1000), "エラー x");
}

TEST(VmBlobTables, OpenStoreFetchEnumerate) {
  Builtins b;
  // The marker shows that a refused open leaves the handle word untouched. A capacity of 1 is too
  // small; 2 is the least accepted here.
  b.poke(0x100, {0xAAAAAAAA});
  EXPECT_EQ(b.value(kSys81, 0xD0, {I(0x100), I(1)}).as_int(), kRefused);
  EXPECT_EQ(b.peek(0x100), 0xAAAAAAAAu);
  EXPECT_EQ(b.value(kSys81, 0xD0, {I(0x100), I(2)}).as_int(), 0);
  EXPECT_EQ(b.value(kSys81, 0xD0, {I(0x104), I(2)}).as_int(), 0);
  const auto handle = static_cast<std::int32_t>(b.peek(0x100));
  EXPECT_EQ(b.peek(0x104), b.peek(0x100) + 1);

  const std::uint8_t blob[] = {1, 2, 3};
  b.poke_bytes(0x2000, blob);
  // Stores with a key address take the first empty slot; a full table of 2 grows to 4 at key 2.
  for (const std::uint32_t expected_key : {0u, 1u, 2u}) {
    // Since the key address 0x300 is not 0, the requested key 99 is ignored and the chosen slot is
    // written back there.
    EXPECT_EQ(b.value(kSys81, 0xD2, {I(0x300), I(handle), I(99), I(0x2000), I(3)}).as_int(), 0);
    EXPECT_EQ(b.peek(0x300), expected_key);
  }
  EXPECT_EQ(b.thread.system81->lock()->blob_tables.at(handle).slot_count, 4u);
  // Without a key address the requested key is used, growing by doubling.
  EXPECT_EQ(b.value(kSys81, 0xD2, {I(0), I(handle), I(9), I(0x2001), I(2)}).as_int(), 0);
  // Key 9 does not fit in 4 slots, so the table goes to 8 and then 16.
  EXPECT_EQ(b.thread.system81->lock()->blob_tables.at(handle).slot_count, 16u);
  // An empty store is refused without clearing slot 1: the delete of key 1 further down still
  // finds its blob.
  EXPECT_EQ(b.value(kSys81, 0xD2, {I(0), I(handle), I(1), I(0x2000), I(0)}).as_int(), kEmptyBlob);
  EXPECT_EQ(b.value(kSys81, 0xD2, {I(0), I(handle + 5), I(1), I(0x2000), I(3)}).as_int(), kNoTable);

  // Fetch with destination 0 writes only the length.
  b.poke(0x400, {0xAAAAAAAA});
  EXPECT_EQ(b.value(kSys81, 0xD4, {I(0), I(0x400), I(handle), I(9)}).as_int(), 0);
  EXPECT_EQ(b.peek(0x400), 2u);
  EXPECT_EQ(b.value(kSys81, 0xD4, {I(0x500), I(0x400), I(handle), I(9)}).as_int(), 0);
  EXPECT_EQ(b.bytes_at(0x500, 2), (std::vector<std::uint8_t>{2, 3}));
  // Key 5 is an empty slot inside the table and key 100 lies past its end; both give the same
  // answer.
  EXPECT_EQ(b.value(kSys81, 0xD4, {I(0x500), I(0x400), I(handle), I(5)}).as_int(), kNoBlob);
  EXPECT_EQ(b.value(kSys81, 0xD4, {I(0x500), I(0x400), I(handle), I(100)}).as_int(), kNoBlob);

  EXPECT_EQ(b.value(kSys81, 0xD3, {I(handle), I(1)}).as_int(), 0);
  EXPECT_EQ(b.value(kSys81, 0xD3, {I(handle), I(1)}).as_int(), kNoBlob);
  // The count goes to the second address and (key, length) pairs to the first, in key order.
  // Deleted key 1 is skipped, leaving keys 0 and 2 with 3 bytes and key 9 with 2.
  EXPECT_EQ(b.value(kSys81, 0xD5, {I(0x600), I(0x700), I(handle)}).as_int(), 0);
  EXPECT_EQ(b.peek(0x700), 3u);
  std::vector<std::uint32_t> pairs;
  for (std::uint32_t i = 0; i < 6; ++i) pairs.push_back(b.peek(0x600 + 4 * i));
  EXPECT_EQ(pairs, (std::vector<std::uint32_t>{0, 3, 2, 3, 9, 2}));

  EXPECT_EQ(b.value(kSys81, 0xD1, {I(handle)}).as_int(), 0);
  EXPECT_EQ(b.value(kSys81, 0xD1, {I(handle)}).as_int(), kNoTable);
  EXPECT_EQ(b.value(kSys81, 0xD5, {I(0x600), I(0x700), I(handle)}).as_int(), kNoTable);
}

TEST(VmBlobTables, GrowthByDoublingWithinTheCap) {
  Builtins b;
  b.poke(0x2000, {0x01020304});
  // A 2-slot table stored at index 9 grows 2, 4, 8, 16; the slots between stay empty.
  EXPECT_EQ(b.value(kSys81, 0xD0, {I(0x100), I(2)}).as_int(), 0);
  const auto small = static_cast<std::int32_t>(b.peek(0x100));
  EXPECT_EQ(b.value(kSys81, 0xD2, {I(0), I(small), I(9), I(0x2000), I(4)}).as_int(), 0);
  EXPECT_EQ(b.thread.system81->lock()->blob_tables.at(small).slot_count, 16u);
  EXPECT_EQ(b.value(kSys81, 0xD5, {I(0x600), I(0x700), I(small)}).as_int(), 0);
  EXPECT_EQ(b.peek(0x700), 1u);

  EXPECT_EQ(b.value(kSys81, 0xD0, {I(0x100), I(-1)}).as_int(), kRefused);
  EXPECT_EQ(b.value(kSys81, 0xD0, {I(0x100), I((1 << 20) + 1)}).as_int(), kRefused);
  // The cap is inclusive: exactly 2^20 slots can be opened, which makes 2^20 - 1 the last usable
  // index.
  EXPECT_EQ(b.value(kSys81, 0xD0, {I(0x100), I(1 << 20)}).as_int(), 0);
  const auto handle = static_cast<std::int32_t>(b.peek(0x100));
  // An index whose doubling would pass 2^20 slots answers "no slot" instead of growing the table.
  EXPECT_EQ(b.value(kSys81, 0xD2, {I(0), I(handle), I(-1), I(0x2000), I(4)}).as_int(), kNoBlob);
  EXPECT_EQ(b.value(kSys81, 0xD2, {I(0), I(handle), I(1 << 20), I(0x2000), I(4)}).as_int(), kNoBlob);
  EXPECT_EQ(b.value(kSys81, 0xD2, {I(0), I(handle), I((1 << 20) - 1), I(0x2000), I(4)}).as_int(), 0);
  // Capacity 3 doubles past the cap for an index the cap itself would hold.
  EXPECT_EQ(b.value(kSys81, 0xD0, {I(0x104), I(3)}).as_int(), 0);
  const auto odd = static_cast<std::int32_t>(b.peek(0x104));
  // Doubling from 3 reaches 786432, which is still too small for index 1048575, and the next step,
  // 1572864, passes the cap of 1048576.
  EXPECT_EQ(b.value(kSys81, 0xD2, {I(0), I(odd), I((1 << 20) - 1), I(0x2000), I(4)}).as_int(), kNoBlob);
  // A size read as unsigned past the end of memory is the memory error.
  EXPECT_NE(b.error(kSys81, 0xD2, {I(0), I(handle), I(0), I(0x2000), I(-4)}), "");
  // All tables together hold at most 256 MiB of blobs; replacing a blob counts only the difference.
  b.thread.system81->lock()->blob_table_bytes = kBlobTablesTotalByteCap - 8 + 8;  // the 8 bytes stored above
  // The total now stands exactly at the cap, so even one new byte is refused.
  EXPECT_EQ(b.value(kSys81, 0xD2, {I(0), I(handle), I(7), I(0x2000), I(1)}).as_int(), kRefused);
  // Replacing 4 bytes with 3 is allowed at the cap because the total falls by 1. Closing the table
  // then takes off those 3 bytes, which gives the cap minus 4 checked below.
  EXPECT_EQ(b.value(kSys81, 0xD2, {I(0), I(handle), I((1 << 20) - 1), I(0x2000), I(3)}).as_int(), 0);
  EXPECT_EQ(b.value(kSys81, 0xD1, {I(handle)}).as_int(), 0);
  EXPECT_EQ(b.thread.system81->lock()->blob_table_bytes, kBlobTablesTotalByteCap - 4);
}

TEST(VmBlobTables, OpenTablesAreCapped) {
  Builtins b;
  for (std::size_t i = 0; i < kMaxOpenStoreTables; ++i) ASSERT_EQ(b.value(kSys81, 0xD0, {I(0x100), I(2)}).as_int(), 0);
  EXPECT_EQ(b.value(kSys81, 0xD0, {I(0x100), I(2)}).as_int(), kRefused);
  // Closing one table makes room for another, but its number is not reused: the next open
  // continues the count.
  EXPECT_EQ(b.value(kSys81, 0xD1, {I(7)}).as_int(), 0);
  EXPECT_EQ(b.value(kSys81, 0xD0, {I(0x100), I(2)}).as_int(), 0);
  EXPECT_EQ(b.peek(0x100), static_cast<std::uint32_t>(kMaxOpenStoreTables) + 1);  // the refusal used no handle
}

TEST(VmSystemStateBuiltins, NamedMutexes) {
  Builtins b;
  // A name already held elsewhere answers 0, is not recorded and uses up no number, so the first
  // success below is still 1.
  b.runtime.held_mutexes.insert("taken");
  EXPECT_EQ(b.value(kSys81, 0xEC, {S("taken")}).as_int(), 0);
  EXPECT_TRUE(b.thread.system81->lock()->named_mutexes.empty());
  EXPECT_EQ(b.value(kSys81, 0xEC, {S("game")}).as_int(), 1);
  EXPECT_EQ(b.value(kSys81, 0xEC, {S("other")}).as_int(), 2);
  EXPECT_EQ(b.value(kSys81, 0xED, {I(1)}).as_int(), 1);
  EXPECT_EQ(b.value(kSys81, 0xED, {I(1)}).as_int(), 0);
  // The script's number 1 is translated to the runtime's own handle, 100, before the release is
  // passed on.
  EXPECT_EQ(b.runtime.log.back(), "release_named_mutex 100");
  EXPECT_FALSE(b.runtime.held_mutexes.contains("game"));
}

TEST(VmSystemStateBuiltins, RegisteredText) {
  Builtins b;
  b.thread.engine_variant = 1;
  b.value(kSys81, 0x21, {I(0x1000), S("abc")});
  EXPECT_EQ(b.text_at(0x1000), "abc");
  // The same address must also load as a string value, not just as raw bytes that happen to spell
  // the text.
  const auto stored = load_vm_value(b.thread, 0x1000, 2);
  ASSERT_TRUE(stored.has_value());
  EXPECT_TRUE(stored->is_str());
}

}  // namespace
}  // namespace quillmere::vm
