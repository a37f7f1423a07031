// Indexed records: bounded newest-first lists of stored blocks, their statuses, trimming and removal
// runs, and the trace events.

#include "quillmere-vm/src/data/indexed_records.hpp"

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "platform/bytes/checked.hpp"
#include "quillmere-vm/src/data/records.hpp"
#include "quillmere-vm/src/memory/vm_memory.hpp"
#include "quillmere-vm/src/threads/vm_thread.hpp"
#include "quillmere-vm/tests/log_capture.hpp"

namespace quillmere::vm {
namespace {

// The helpers use fixed addresses: 0x100 receives the handle, 0x180 the count, 0x200 holds the
// block to push and 0x300 receives a loaded one. A new helper must keep clear of these.
class IndexedRecords : public ::testing::Test {
protected:
  VmThread thread = construct_root_vm_thread();

  // The call answers a status and delivers the handle through memory, so the handle is read back
  // from 0x100. The trailing false in these calls keeps trace events off.
  std::uint32_t open(std::uint32_t capacity, std::int32_t size = 4) {
    const auto result = Sys80_98_IndexedRecordOpen(thread, 0x100, capacity, size, false);
    EXPECT_TRUE(result);
    EXPECT_EQ(result->as_int(), kIndexedStatusOk);
    return platform::load_le<std::uint32_t>(thread.memory.data() + 0x100);
  }
  // Fills four bytes with the tag, which matches the default record size of `open`; a table with
  // larger records would also pick up whatever follows at 0x200.
  void push(std::uint32_t h, char tag) {
    std::memset(thread.memory.data() + 0x200, tag, 4);
    ASSERT_EQ(Sys80_9C_IndexedRecordPush(thread, h, 0x200, false)->as_int(), kIndexedStatusOk);
  }
  // Gives -1 when the status is not OK, because 0x180 may then still hold the count of an earlier
  // call.
  std::int32_t count(std::uint32_t h) {
    const auto status = Sys80_9A_IndexedRecordCount(thread, 0x180, h, false);
    EXPECT_TRUE(status);
    return status->as_int() == kIndexedStatusOk ? static_cast<std::int32_t>(read_vm_int(thread, 0x180, 2).value()) : -1;
  }
  // The tags of the records, newest first.
  std::string tags(std::uint32_t h) {
    std::string out;
    // Index 0 is the newest record. For a missing table the count is -1, so the loop does not run
    // and the result is an empty string.
    for (std::int32_t i = 0; i < count(h); ++i) {
      EXPECT_EQ(Sys80_9D_IndexedRecordLoad(thread, 0x300, h, i, false)->as_int(), kIndexedStatusOk);
      out += static_cast<char>(thread.memory.data()[0x300]);
    }
    return out;
  }
};

TEST_F(IndexedRecords, OpenRefusalsAndHandles) {
  struct Case {
    std::uint32_t capacity;
    std::int32_t size;
  };
  for (const Case c : {Case{0, 4}, Case{3, 0}, Case{3, -4}}) {
    EXPECT_EQ(Sys80_98_IndexedRecordOpen(thread, 0x100, c.capacity, c.size, false)->as_int(), kIndexedStatusBadArgument);
  }
  // The first handle of its kind is 1 even with record tables open.
  ASSERT_EQ(Sys80_D0_RecordTableOpen(thread, 0x104, 4)->as_int(), 0);
  // The three refused opens above used up no handle either, or this one would not be 1.
  EXPECT_EQ(open(3), 1u);
  EXPECT_EQ(open(3), 2u);
  // A handle store that fails is the call's error; the handle is used up.
  EXPECT_FALSE(Sys80_98_IndexedRecordOpen(thread, 0x7FFFFFFF, 3, 4, false));
  // Handle 3 went to the open whose store failed.
  EXPECT_EQ(open(3), 4u);
}

TEST_F(IndexedRecords, PushTrimsLoadAndRemove) {
  const std::uint32_t h = open(3);
  // The fourth push exceeds the capacity of 3 and drops the oldest record, A.
  for (const char tag : {'A', 'B', 'C', 'D'}) push(h, tag);
  EXPECT_EQ(count(h), 3);
  EXPECT_EQ(tags(h), "DCB");
  for (const std::int32_t bad : {3, -1})
    EXPECT_EQ(Sys80_9D_IndexedRecordLoad(thread, 0x300, h, bad, false)->as_int(), kIndexedStatusBadArgument);

  // The cases run in order on one table, so `left` depends on the removals before it and the rows
  // cannot be rearranged.
  struct Case {
    std::int32_t start;
    std::uint32_t count;
    std::int32_t status;
    std::string left;
  };
  // The list starts as D, C, B, and removing one record at index 1 takes out C. For start 1 and
  // count 0xFFFFFFFF, a 32-bit sum would wrap to 0 and remove nothing; the wide sum is
  // 0x100000000, past the end, so B goes and D stays.
  const Case cases[] = {
      {1, 1, kIndexedStatusOk, "DB"},
      {1, 0, kIndexedStatusOk, "DB"},              // count 0 removes nothing
      {2, 1, kIndexedStatusBadArgument, "DB"},     // start equal to the count
      {-1, 1, kIndexedStatusBadArgument, "DB"},
      {1, 0xFFFFFFFF, kIndexedStatusOk, "D"},      // start + count added without wrapping
      {0, 0xFFFFFFFF, kIndexedStatusOk, ""},       // a negative count reaches the end
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Sys80_9E_IndexedRecordRemove(thread, h, c.start, c.count).as_int(), c.status) << c.start << " " << c.count;
    EXPECT_EQ(tags(h), c.left) << c.start << " " << c.count;
  }
}

TEST_F(IndexedRecords, MissingTablesAndFaults) {
  const std::uint32_t h = open(0xFFFFFFFF);  // a capacity of -1 never trims
  for (int i = 0; i < 50; ++i) push(h, static_cast<char>('a' + i % 26));
  EXPECT_EQ(count(h), 50);
  // A push whose source is outside memory fails the call and leaves the list.
  EXPECT_FALSE(Sys80_9C_IndexedRecordPush(thread, h, 0x7FFFFFFF, false));
  // The source is read before the list changes, so a failed push neither adds a record nor drops
  // one.
  EXPECT_EQ(count(h), 50);
  EXPECT_EQ(Sys80_99_IndexedRecordClose(thread, h, false).as_int(), kIndexedStatusOk);
  // A closed handle is an ordinary status, not a VM error, here and in the calls below. Handle 0
  // is treated as one more missing table.
  EXPECT_EQ(Sys80_99_IndexedRecordClose(thread, h, false).as_int(), kIndexedStatusNoTable);
  EXPECT_EQ(Sys80_9A_IndexedRecordCount(thread, 0x180, h, false)->as_int(), kIndexedStatusNoTable);
  EXPECT_EQ(Sys80_9C_IndexedRecordPush(thread, h, 0x200, false)->as_int(), kIndexedStatusNoTable);
  EXPECT_EQ(Sys80_9D_IndexedRecordLoad(thread, 0x300, h, 0, false)->as_int(), kIndexedStatusNoTable);
  EXPECT_EQ(Sys80_9E_IndexedRecordRemove(thread, h, 0, 1).as_int(), kIndexedStatusNoTable);
  EXPECT_EQ(Sys80_9E_IndexedRecordRemove(thread, 0, 0, 1).as_int(), kIndexedStatusNoTable);
}

TEST_F(IndexedRecords, TraceEvents) {
  testing::LogCapture log;
  ASSERT_EQ(Sys80_98_IndexedRecordOpen(thread, 0x100, 2, 4, true)->as_int(), 0);
  // The handle is written as a plain 1 because the fixture builds a new thread for each test, and
  // the first open on it gives 1.
  ASSERT_EQ(Sys80_9C_IndexedRecordPush(thread, 1, 0x200, true)->as_int(), 0);
  ASSERT_EQ(Sys80_9A_IndexedRecordCount(thread, 0x180, 1, true)->as_int(), 0);
  // A count on a missing handle emits an event of its own, while closing a missing handle emits
  // none. The expected list below depends on this difference.
  ASSERT_EQ(Sys80_9A_IndexedRecordCount(thread, 0x180, 9, true)->as_int(), kIndexedStatusNoTable);
  // A load near the end of memory: the diagnostic reads past it show 0 and do not fail the call.
  ASSERT_EQ(Sys80_9D_IndexedRecordLoad(thread, 0x7FFFF0, 1, 0, true)->as_int(), 0);
  EXPECT_EQ(Sys80_99_IndexedRecordClose(thread, 9, true).as_int(), kIndexedStatusNoTable);  // no event
  ASSERT_EQ(Sys80_99_IndexedRecordClose(thread, 1, true).as_int(), 0);
  std::vector<std::string> messages;
  // The capture may hold events from other targets, so only those of the record services are
  // compared.
  for (const auto& e : log.events())
    if (e.target == "quillmere_vm::records") messages.push_back(e.message);
  EXPECT_EQ(messages, (std::vector<std::string>{"IndexedRecordOpen", "IndexedRecordPush", "IndexedRecordCount",
                                                "IndexedRecordCount missing handle", "IndexedRecordLoad",
                                                "IndexedRecordClose"}));
  const auto events = log.events();
  // Returns the fields of the first event with that message. When there is none the map is empty,
  // and `at` throws, which fails the test.
  const auto find = [&](const std::string& message) {
    for (const auto& e : events)
      if (e.message == message) return e.fields;
    return std::map<std::string, std::string>{};
  };
  EXPECT_EQ(find("IndexedRecordOpen").at("handle"), "0x00000001");
  EXPECT_EQ(find("IndexedRecordOpen").at("slot"), "0x00000100");
  EXPECT_EQ(find("IndexedRecordPush").at("count"), "1");
  EXPECT_EQ(find("IndexedRecordLoad").at("msg_valid"), "0");
  EXPECT_EQ(find("IndexedRecordLoad").at("msg_base"), "0x00845E34");
  // The count is the one from before the close: the single record pushed above.
  EXPECT_EQ(find("IndexedRecordClose").at("record_count"), "1");
  // Without the switch nothing is emitted.
  const std::size_t before = log.events().size();
  ASSERT_EQ(Sys80_98_IndexedRecordOpen(thread, 0x100, 2, 4, false)->as_int(), 0);
  EXPECT_EQ(log.events().size(), before);
}

TEST_F(IndexedRecords, OpenTablesAreCapped) {
  // Each open overwrites the handle at 0x100, but losing a handle does not close its table, so all
  // of them stay open and count towards the cap.
  for (std::size_t i = 0; i < kMaxOpenStoreTables; ++i)
    ASSERT_EQ(Sys80_98_IndexedRecordOpen(thread, 0x100, 1, 1, false)->as_int(), kIndexedStatusOk);
  // A full set of tables gives the same status as a bad capacity or size, so a caller cannot tell
  // the two apart.
  EXPECT_EQ(Sys80_98_IndexedRecordOpen(thread, 0x100, 1, 1, false)->as_int(), kIndexedStatusBadArgument);
}

}  // namespace
}  // namespace quillmere::vm
