/*
 * Checks stored records from the bottom up: the byte-run packing, the handle counter, tables that
 * are opened, filled, fetched from and closed, and single captures restored at another address.
 * The table tests place source bytes in thread memory, run the service, then look at memory again
 * or straight into the tables kept in the thread. A stored record consists of packed bytes plus
 * the typed values that plain bytes cannot carry, so its bytes are unpacked before they are
 * compared. The fixture's thread is new for each test, which is why handles start again at 1.
 */
#include "quillmere-vm/src/data/records.hpp"

#include <cstring>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/bytes/checked.hpp"
#include "quillmere-vm/src/memory/vm_memory.hpp"
#include "quillmere-vm/src/threads/vm_thread.hpp"

namespace quillmere::vm {
namespace {

using Bytes = std::vector<std::uint8_t>;
using ::testing::ElementsAre;

TEST(ByteRuns, PackingAndUnpacking) {
  struct Case {
    Bytes input;
    Bytes packed;
  };
  // A control byte from 0x80 up repeats the next byte (control - 0x80 + 3) times, so ten sevens
  // give 0x87 and the longest run is 130 at 0xFF. Below 0x80 it announces control + 1 literal
  // bytes. That makes 131 nines a run of 130 and one literal, and leaves two equal bytes inside a
  // literal. For 1000 zeros, seven full runs cover 910, and the last 90 give 0x80 + 87 = 0xD7.
  const Case cases[] = {
      {{}, {}},
      {Bytes(10, 7), {0x87, 7}},
      {Bytes(131, 9), {0xFF, 9, 0x00, 9}},
      {{'A', 'A', 'B'}, {0x02, 'A', 'A', 'B'}},
      {Bytes(1000, 0), {0xFF, 0, 0xFF, 0, 0xFF, 0, 0xFF, 0, 0xFF, 0, 0xFF, 0, 0xFF, 0, 0xD7, 0}},
      {{1, 2, 5, 5, 5, 5, 3}, {0x01, 1, 2, 0x81, 5, 0x00, 3}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pack_byte_runs(c.input), c.packed);
    // The unpacker writes into a window the caller has sized, since the packed form does not hold
    // the total length. The 0xAA fill exposes bytes it failed to write.
    Bytes window(c.input.size(), 0xAA);
    unpack_byte_runs(c.packed, window);
    EXPECT_EQ(window, c.input);
  }
  // A literal run longer than 128 bytes is split.
  Bytes counting(300);
  for (std::size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<std::uint8_t>(i);
  const Bytes packed = pack_byte_runs(counting);
  // 300 bytes split into literals of 128, 128 and 44, with one control byte for each. Neighbours
  // always differ in the counting pattern, so no repeat run appears.
  EXPECT_EQ(packed.size(), 300u + 3);
  Bytes back(300);
  unpack_byte_runs(packed, back);
  EXPECT_EQ(back, counting);
}

TEST(ByteRuns, DamagedInputStopsEarly) {
  Bytes window(6, 0xAA);
  unpack_byte_runs(Bytes{0x01, 1, 2, 0x80}, window);  // ends right after a repeat control byte
  // The literal run before the damage is kept, and the rest of the window is left as it was.
  EXPECT_THAT(window, ElementsAre(1, 2, 0xAA, 0xAA, 0xAA, 0xAA));
  Bytes small(4, 0xAA);
  unpack_byte_runs(Bytes{0x82, 5}, small);  // five bytes do not fit four
  // A run that does not fit is dropped whole, not cut down to the space left.
  EXPECT_THAT(small, ElementsAre(0xAA, 0xAA, 0xAA, 0xAA));
  unpack_byte_runs(Bytes{0x05, 1, 2}, small);  // a literal cut short
  EXPECT_THAT(small, ElementsAre(0xAA, 0xAA, 0xAA, 0xAA));
}

// The counter holds the next handle to give out, and 0 is read as 1. Handle 0 is therefore skipped
// both at the start and after 0xFFFFFFFF, and can stand for no table.
TEST(StoreHandles, IssuedFromOneAndWrapping) {
  std::uint32_t counter = 0;
  EXPECT_EQ(issue_store_handle(counter), 1u);
  EXPECT_EQ(issue_store_handle(counter), 2u);
  counter = 0xFFFFFFFF;
  EXPECT_EQ(issue_store_handle(counter), 0xFFFFFFFFu);
  EXPECT_EQ(issue_store_handle(counter), 1u);
}

// Besides calling the services, the helpers look directly into the thread's tables, so they see
// order and packed content that the services do not report.
class RecordTables : public ::testing::Test {
protected:
  VmThread thread = construct_root_vm_thread();

  // The slot is the address that receives the handle. It can be moved when a test wants to keep an
  // earlier handle in memory.
  std::uint32_t open(std::int32_t size, std::uint32_t slot = 0x100) {
    const auto result = Sys80_D0_RecordTableOpen(thread, slot, size);
    EXPECT_TRUE(result);
    EXPECT_EQ(result->as_int(), 0);
    return platform::load_le<std::uint32_t>(thread.memory.data() + slot);
  }
  void put(std::uint32_t offset, Bytes bytes) { std::memcpy(thread.memory.data() + offset, bytes.data(), bytes.size()); }
  // A lookup takes two steps: the key leads to a sequence number, and that number to the record.
  // An unknown key gives an empty vector, while an unknown handle makes `at` throw.
  Bytes stored(std::uint32_t handle, std::string_view key) {
    const RecordTable& table = thread.record_tables.at(store_map_key(thread, handle));
    const auto seq = find_record_key(table, key);
    if (!seq) return {};
    const StoredRecord& record = table.records.at(*seq);
    // The buffer must have the record's full length first, because its size is what bounds the
    // unpacking.
    Bytes out(record.length);
    unpack_byte_runs(record.packed, out);
    return out;
  }
  // Walks the keys by sequence number, so the result shows insertion order, not alphabetical
  // order.
  std::vector<std::string> keys(std::uint32_t handle) {
    std::vector<std::string> out;
    for (const auto& [seq, key] : thread.record_tables.at(store_map_key(thread, handle)).keys) out.push_back(key);
    return out;
  }
};

TEST_F(RecordTables, OpenIssuesHandlesAndRejectsSmallRecords) {
  // The smallest record accepted is 2 bytes, as the first open after the loop shows. Its handle of
  // 1 also shows that refused sizes use none up.
  for (const std::int32_t size : {1, 0, -5}) {
    const auto bad = Sys80_D0_RecordTableOpen(thread, 0x100, size);
    ASSERT_TRUE(bad);
    EXPECT_EQ(static_cast<std::uint32_t>(bad->as_int()), kRecordStatusBadSize);
  }
  EXPECT_EQ(open(2), 1u);
  EXPECT_EQ(open(4), 2u);
  EXPECT_EQ(thread.record_tables.size(), 2u);
  EXPECT_EQ(thread.record_tables.at(2).record_size, 4u);
  // A handle address that does not translate fails the call; the handle is consumed.
  EXPECT_FALSE(Sys80_D0_RecordTableOpen(thread, 0x7FFFFFFF, 4));
  // Handle 3 was spent on the open that could not store it.
  EXPECT_EQ(open(4), 4u);
}

TEST_F(RecordTables, InsertKeepsKeyOrderAndReplacesInPlace) {
  const std::uint32_t h = open(4);
  put(0x200, {1, 2, 3, 4});
  put(0x210, {5, 6, 7, 8});
  for (const char* key : {"a", "b", "c"})
    ASSERT_EQ(Sys80_D2_RecordTableInsert(thread, h, VmValue::Str(key), 0x200)->as_int(), 0);
  // Inserting an existing key swaps its record but keeps its sequence number, so "a" stays first
  // instead of moving to the end.
  ASSERT_EQ(Sys80_D2_RecordTableInsert(thread, h, VmValue::Str("a"), 0x210)->as_int(), 0);
  EXPECT_THAT(keys(h), ElementsAre("a", "b", "c"));
  EXPECT_EQ(stored(h, "a"), (Bytes{5, 6, 7, 8}));
  EXPECT_EQ(stored(h, "b"), (Bytes{1, 2, 3, 4}));
}

TEST_F(RecordTables, InsertFailuresAndKeys) {
  // No table: the status, and memory is not touched even for a source that does not translate.
  const auto missing = Sys80_D2_RecordTableInsert(thread, 9, VmValue::Str("k"), 0x7FFFFFFF);
  ASSERT_TRUE(missing);
  EXPECT_EQ(static_cast<std::uint32_t>(missing->as_int()), kRecordStatusNoTable);

  const std::uint32_t h = open(8);
  const auto unreadable = Sys80_D2_RecordTableInsert(thread, h, VmValue::Str("k"), 0x7FFFFFFF);
  ASSERT_FALSE(unreadable);
  // The source is captured before the key is entered, so a failed insert leaves no key without a
  // record.
  EXPECT_TRUE(keys(h).empty());

  // Keys from other values: Int 7 over a NUL byte is the text "7"; Int 0 and None the empty key; a
  // function its code offset.
  put(0x300, {'n', 'a', 'm', 'e', 0});
  ASSERT_TRUE(Sys80_D2_RecordTableInsert(thread, h, VmValue::Int(7), 0x200));
  ASSERT_TRUE(Sys80_D2_RecordTableInsert(thread, h, VmValue::Int(-3), 0x200));
  ASSERT_TRUE(Sys80_D2_RecordTableInsert(thread, h, VmValue::None(), 0x200));
  ASSERT_TRUE(Sys80_D2_RecordTableInsert(thread, h, VmValue::Ptr(0x300), 0x200));
  ASSERT_TRUE(Sys80_D2_RecordTableInsert(thread, h, VmValue::Func(2, 0x40), 0x200));
  // The keys stand in the order of the inserts above. Only the offset of the function counts: 0x40
  // becomes "64", and its first number, 2, does not appear.
  EXPECT_THAT(keys(h), ElementsAre("7", "-3", "", "name", "64"));
}

TEST_F(RecordTables, CaptureCarriesTypedValues) {
  const std::uint32_t h = open(20);
  // 0x40C is offset 12 in the record that starts at 0x400, and 0x410 is offset 16; the 20-byte
  // record ends right after the integer.
  ASSERT_TRUE(store_vm_value(thread, 0x40C, 2, VmValue::Str("abc")));
  ASSERT_TRUE(write_vm_int(thread, 0x410, 2, 5));
  ASSERT_TRUE(Sys80_D2_RecordTableInsert(thread, h, VmValue::Str("k"), 0x400));
  const RecordTable& table = thread.record_tables.at(h);
  const StoredRecord& record = table.records.at(*find_record_key(table, "k"));
  // Only the string needs an entry beside the bytes. The integer is complete in its four bytes, so
  // it is not listed.
  ASSERT_EQ(record.values.size(), 1u);
  EXPECT_EQ(record.values.begin()->first, 12u);
  EXPECT_EQ(record.values.begin()->second.as_str(), "abc");
  // The bytes are the memory's: the string's word holds 0, the integer its bytes.
  const Bytes bytes = stored(h, "k");
  EXPECT_EQ(Bytes(bytes.begin() + 12, bytes.end()), (Bytes{0, 0, 0, 0, 5, 0, 0, 0}));
}

TEST_F(RecordTables, FetchRemoveAndOrder) {
  const std::uint32_t h = open(4);
  const auto insert = [&](const char* key, Bytes bytes) {
    put(0x200, std::move(bytes));
    ASSERT_EQ(Sys80_D2_RecordTableInsert(thread, h, VmValue::Str(key), 0x200)->as_int(), 0);
  };
  // The destination is filled with 0xEE before each fetch, so a status without a write can be told
  // from a stale record.
  const auto fetch = [&](const VmValue& key, std::int32_t index) -> std::pair<std::uint32_t, Bytes> {
    put(0x300, {0xEE, 0xEE, 0xEE, 0xEE});
    const auto status = Sys80_D4_RecordTableFetch(thread, 0x300, h, key, index);
    EXPECT_TRUE(status);
    return {static_cast<std::uint32_t>(status->as_int()),
            Bytes(thread.memory.data() + 0x300, thread.memory.data() + 0x304)};
  };
  // A null pointer as the key is what selects by index; with a string key the index is not used.
  const auto by_index = [&](std::int32_t i) { return fetch(VmValue::Ptr(0), i); };
  insert("a", {1, 1, 1, 1});
  insert("b", {2, 2, 2, 2});
  insert("c", {3, 3, 3, 3});
  insert("a", {4, 4, 4, 4});
  EXPECT_EQ(by_index(0), std::make_pair(kRecordStatusOk, Bytes{4, 4, 4, 4}));
  EXPECT_EQ(by_index(1), std::make_pair(kRecordStatusOk, Bytes{2, 2, 2, 2}));
  EXPECT_EQ(by_index(2), std::make_pair(kRecordStatusOk, Bytes{3, 3, 3, 3}));
  EXPECT_EQ(by_index(3).first, kRecordStatusNoKey);
  EXPECT_EQ(by_index(-1).first, kRecordStatusNoKey);
  EXPECT_EQ(by_index(3).second, (Bytes{0xEE, 0xEE, 0xEE, 0xEE}));  // nothing written

  ASSERT_EQ(Sys80_D3_RecordTableRemove(thread, h, VmValue::Str("b"))->as_int(), 0);
  // Removal closes the gap, so "c" moves from index 2 to index 1. A caller must not keep an index
  // across a removal.
  EXPECT_EQ(by_index(1), std::make_pair(kRecordStatusOk, Bytes{3, 3, 3, 3}));
  insert("b", {5, 5, 5, 5});
  // A key inserted again after its removal counts as new and goes to the end, unlike the
  // replacement of "a" above.
  EXPECT_EQ(by_index(2), std::make_pair(kRecordStatusOk, Bytes{5, 5, 5, 5}));
  // Index 0 would have given the record of "a", so this answer can only come from the key.
  EXPECT_EQ(fetch(VmValue::Str("c"), 0), std::make_pair(kRecordStatusOk, Bytes{3, 3, 3, 3}));
  // The empty key is a key, not a selection by index.
  EXPECT_EQ(fetch(VmValue::Str(""), 0).first, kRecordStatusNoKey);

  const auto status_of = [](const std::expected<VmValue, VmError>& r) { return static_cast<std::uint32_t>(r->as_int()); };
  EXPECT_EQ(status_of(Sys80_D3_RecordTableRemove(thread, h, VmValue::Str("never"))), kRecordStatusNoKey);
  EXPECT_EQ(static_cast<std::uint32_t>(Sys80_D1_RecordTableClose(thread, h).as_int()), kRecordStatusOk);
  // The same call gave the missing-key status while the table was open; once it is closed, the
  // missing table is reported first.
  EXPECT_EQ(status_of(Sys80_D3_RecordTableRemove(thread, h, VmValue::Str("never"))), kRecordStatusNoTable);
  EXPECT_EQ(status_of(Sys80_D4_RecordTableFetch(thread, 0x300, h, VmValue::Ptr(0), 0)), kRecordStatusNoTable);
  EXPECT_EQ(static_cast<std::uint32_t>(Sys80_D1_RecordTableClose(thread, h).as_int()), kRecordStatusNoTable);
  EXPECT_EQ(static_cast<std::uint32_t>(Sys80_D1_RecordTableClose(thread, 0).as_int()), kRecordStatusNoTable);
}

TEST_F(RecordTables, HandlesPastTheWindowBitsKeepTheirOwnTables) {
  // Handles that would share an address translation stay apart: each is its own key.
  thread.next_record_table_handle = 0x4000000;
  const std::uint32_t first = open(4);
  thread.next_record_table_handle = 0x5000000;
  const std::uint32_t second = open(4, 0x104);
  // The counter's value is given out unchanged, so setting it picks the next handle.
  EXPECT_EQ(first, 0x4000000u);
  EXPECT_EQ(second, 0x5000000u);
  EXPECT_EQ(thread.record_tables.size(), 2u);
  EXPECT_TRUE(thread.record_tables.contains(first));
  EXPECT_TRUE(thread.record_tables.contains(second));
}

TEST_F(RecordTables, OpenTablesAreCapped) {
  for (std::size_t i = 0; i < kMaxOpenStoreTables; ++i) ASSERT_EQ(Sys80_D0_RecordTableOpen(thread, 0x100, 2)->as_int(), 0);
  // Remembered to show that an open refused by the cap returns before a handle is taken, unlike an
  // open whose store fails.
  const std::uint32_t counter = thread.next_record_table_handle;
  EXPECT_EQ(static_cast<std::uint32_t>(Sys80_D0_RecordTableOpen(thread, 0x100, 2)->as_int()), kRecordStatusBadSize);
  EXPECT_EQ(thread.next_record_table_handle, counter);
  // Handle 5 is one of those issued in the loop. Closing any one table makes room for exactly one
  // more open.
  EXPECT_EQ(static_cast<std::uint32_t>(Sys80_D1_RecordTableClose(thread, 5).as_int()), kRecordStatusOk);
  EXPECT_EQ(Sys80_D0_RecordTableOpen(thread, 0x100, 2)->as_int(), 0);
}

TEST_F(RecordTables, ManyKeysStayFoundByKey) {
  const std::uint32_t h = open(4);
  for (std::uint32_t i = 0; i < 2000; ++i) {
    // Two bytes are enough for the numbers up to 1999, and the zeros above them let the check read
    // the record back as one 32-bit integer.
    put(0x200, {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8), 0, 0});
    ASSERT_EQ(Sys80_D2_RecordTableInsert(thread, h, VmValue::Str("k" + std::to_string(i)), 0x200)->as_int(), 0);
  }
  // The step of 199 samples eleven keys from 0 to 1990, spread over the whole table.
  for (std::uint32_t i = 0; i < 2000; i += 199) {
    ASSERT_EQ(Sys80_D4_RecordTableFetch(thread, 0x300, h, VmValue::Str("k" + std::to_string(i)), 0)->as_int(), 0);
    EXPECT_EQ(platform::load_le<std::uint32_t>(thread.memory.data() + 0x300), i);
  }
}

TEST(StoredRecords, CaptureAndRestoreElsewhere) {
  VmThread thread = construct_root_vm_thread();
  // A string at offset 12 and Int 5 at 16 come back at another address.
  ASSERT_TRUE(store_vm_value(thread, 0x40C, 2, VmValue::Str("abc")));
  ASSERT_TRUE(write_vm_int(thread, 0x410, 2, 5));
  // The 20 bytes run from 0x400 to 0x413 and so include both the string at offset 12 and the
  // integer at 16.
  const auto record = capture_stored_record(thread, 0x400, 20);
  ASSERT_TRUE(record);
  // The destination held a string of its own at offset 8: the restore drops it.
  ASSERT_TRUE(store_vm_value(thread, 0x2008, 2, VmValue::Str("old")));
  ASSERT_TRUE(restore_stored_record(thread, *record, 0x2000, record->length));
  const auto text = load_vm_value(thread, 0x200C, 2);
  ASSERT_TRUE(text && text->is_str());
  EXPECT_EQ(text->as_str(), "abc");
  const auto number = load_vm_value(thread, 0x2010, 2);
  ASSERT_TRUE(number && number->is_int());
  EXPECT_EQ(number->as_int(), 5);
  const auto dropped = load_vm_value(thread, 0x2008, 2);
  ASSERT_TRUE(dropped);
  // The word at offset 8 was plain bytes in the capture, so the restore must also clear the typed
  // value at that address, not just overwrite its bytes.
  EXPECT_FALSE(dropped->is_str());

  // 1000 zero bytes pack to 16 bytes and restore over 0xAA as zeros.
  std::memset(thread.memory.data() + 0x3000, 0, 1000);
  const auto zeros = capture_stored_record(thread, 0x3000, 1000);
  ASSERT_TRUE(zeros);
  // Seven runs of 130 and one of 90 make eight pairs of control byte and value.
  EXPECT_EQ(zeros->packed.size(), 16u);
  // The fill goes ten bytes past the record, so the check at offset 1000 would notice a restore
  // that writes too far.
  std::memset(thread.memory.data() + 0x5000, 0xAA, 1010);
  ASSERT_TRUE(restore_stored_record(thread, *zeros, 0x5000, 1000));
  EXPECT_EQ(Bytes(thread.memory.data() + 0x5000, thread.memory.data() + 0x5000 + 1000), Bytes(1000, 0));
  EXPECT_EQ(thread.memory.data()[0x5000 + 1000], 0xAA);

  // A capture past the end of memory fails; a restore past it grows memory first.
  VmThread small = construct_vm_thread(MemoryBuffer::zeroed(0x1000), {});
  // 0xFFC + 8 is 0x1004, four bytes past the end of this 0x1000-byte memory.
  EXPECT_FALSE(capture_stored_record(small, 0xFFC, 8));
  ASSERT_TRUE(restore_stored_record(small, *zeros, 0x1800, 1000));
  // The restore ends at 6144 + 1000 = 7144, well past the 4096 bytes the thread began with.
  EXPECT_GE(small.memory.size(), std::size_t{0x1800} + 1000);
}

}  // namespace
}  // namespace quillmere::vm
