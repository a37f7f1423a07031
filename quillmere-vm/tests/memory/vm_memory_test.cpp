/*
 * Exercises how VM addresses become offsets into one memory buffer, and what reads, writes and
 * copies do there. An address translates to the plain area, one of two windows or a heap block;
 * the range is then checked, and a write may grow the buffer where a read fails. Beside the bytes
 * the thread keeps shadow values, keyed by memory offset, for what four bytes cannot hold, such as
 * text, and a write that touches such a word drops its entry. Writes also raise the window marks,
 * and accesses to watched offsets are logged. Many tests set the thread's fields directly to reach
 * a given state.
 */
#include "quillmere-vm/src/memory/vm_memory.hpp"
#include "quillmere-vm/src/diagnostics/trace_switches.hpp"

#include <cstring>

#include <gtest/gtest.h>

#include "platform/bytes/checked.hpp"
#include "quillmere-vm/src/memory/vm_panic.hpp"
#include "quillmere-vm/tests/log_capture.hpp"

namespace quillmere::vm {
namespace {

// The check that uses this appends the address as eight upper-case hex digits and the rest of the
// sentence.
constexpr char kInvalidPointerPrefix[] = "無効なポインタ [ $";

// A class-0 handle (0x40000000) whose block starts at memory offset `offset`, set up directly in the
// handle table so that a test can reach any memory offset.
std::uint32_t handle_at_offset(VmThread& thread, std::uint32_t offset) {
  // An entry is the heap offset plus 1, which leaves 0 to mean a free slot: memory offset 0xA00000
  // is stored as 0x200001. The assignment replaces the whole class 0 table and records no
  // allocation, so a second call points the same handle elsewhere.
  thread.handle_tables[0] = {offset - kHeapBase + 1};
  return 0x40000000;
}

class VmMemory : public ::testing::Test {
protected:
  VmThread thread = construct_root_vm_thread();
};

TEST_F(VmMemory, RootThreadDefaults) {
  EXPECT_EQ(thread.memory.size(), 0x1000000u);
  EXPECT_EQ(thread.global_region.size(), 0x100000u);
  // Each window is 0x100000 bytes long, so on a root thread both marks already stand at the end.
  // Tests that watch a mark rise must lower it first.
  EXPECT_EQ(thread.window1_mark, 0x100000u);
  EXPECT_EQ(thread.window2_mark, 0x100000u);
  EXPECT_EQ(thread.heap_top, 0x200000u);
  EXPECT_EQ(thread.stack_ring.size(), 4096u);
  EXPECT_EQ(thread.stack_window, 4096u);
  EXPECT_EQ(thread.thread_id, 1u);
  const VmThread second = construct_root_vm_thread();
  EXPECT_GT(second.construction_serial, thread.construction_serial);
}

TEST_F(VmMemory, TranslationTable) {
  // Slots 0 and 2 are in use and slot 1 is free. Address 0x40002010 splits into slot 2 and 0x10,
  // giving 0x300000 + kHeapBase + 0x10 = 0xB00010. No allocation is recorded, so 0x40000FFF
  // resolves without regard to a block size.
  thread.handle_tables[0] = {0x200000 + 1, 0, 0x300000 + 1};
  thread.handle_tables[4] = {0x2000000 + 1, 0xFFFFFFFF};
  const struct {
    std::uint32_t address, offset;
  } cases[] = {
      {0x00000000, 0x000000},   {0x007FFFFF, 0x7FFFFF},   {0x00800000, kInvalidOffset},
      {0x03FFFFFF, kInvalidOffset},
      {0x04000000, 0x900000},   {0x040FFFFF, 0x9FFFFF},   {0x04100000, kInvalidOffset},
      {0x08000000, 0x800000},   {0x080FFFFF, 0x8FFFFF},   {0x08100000, kInvalidOffset},
      {0x0C000000, kInvalidOffset}, {0x3C000000, kInvalidOffset},
      {0x40000000, 0xA00000},   {0x40000FFF, 0xA00FFF},   {0x40001000, kInvalidOffset},  // slot 1 free
      {0x40002010, 0xB00010},   {0x40003000, kInvalidOffset},                             // past the table
      {0x50000000, kInvalidOffset},                                                       // class 1 empty
      {0x80000000, 0x2800000},  {0x83FFFFFF, 0x2800000 + 0x3FFFFFF},
      {0x84000000, kInvalidOffset},                                                       // entry overflows
  };
  for (const auto& c : cases)
    EXPECT_EQ(translate_vm_address(thread, c.address), c.offset) << std::hex << c.address;
}

TEST_F(VmMemory, InvalidAddressesFailWithTheInvalidPointerMessage) {
  // One address for each way to fail: a plain one past 0x7FFFFF, one past the end of a window, and
  // a handle whose table is empty.
  for (std::uint32_t address : {0x00800000u, 0x04100000u, 0x40000000u}) {
    auto r = read_vm_int(thread, address, 2);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, VmError::Kind::Message);
    EXPECT_EQ(r.error().message, fmt::format("{}{:08X} ] にアクセスしようとしました", kInvalidPointerPrefix, address));
    auto w = write_vm_int(thread, address, 0, 1);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error(), r.error());
  }
}

TEST_F(VmMemory, OnlyTheStartAddressIsCheckedAgainstThePlainLimit) {
  // The word starts two bytes below the limit and runs on to 0x800001, into the window that lies
  // behind the plain area.
  ASSERT_TRUE(write_vm_int(thread, 0x007FFFFE, 2, 0x44332211));
  EXPECT_EQ(thread.memory[0x7FFFFE], 0x11);
  EXPECT_EQ(thread.memory[0x800001], 0x44);
  EXPECT_EQ(read_vm_int(thread, 0x007FFFFE, 2).value(), 0x44332211u);
}

TEST_F(VmMemory, IntegerWidthsAreLittleEndianAndZeroExtended) {
  ASSERT_TRUE(write_vm_int(thread, 0x100, 2, 0xA1B2C3D4));
  // Width codes 0, 1 and 2 mean one, two and four bytes, and 7 acts like 2.
  EXPECT_EQ(read_vm_int(thread, 0x100, 0).value(), 0xD4u);
  EXPECT_EQ(read_vm_int(thread, 0x100, 1).value(), 0xC3D4u);
  EXPECT_EQ(read_vm_int(thread, 0x100, 2).value(), 0xA1B2C3D4u);
  EXPECT_EQ(read_vm_int(thread, 0x100, 7).value(), 0xA1B2C3D4u);
  ASSERT_TRUE(write_vm_int(thread, 0x200, 1, 0xFFFF1234));
  // Two bytes were written, so the upper half of 0xFFFF1234 is cut off and the next two bytes are
  // still 0.
  EXPECT_EQ(read_vm_int(thread, 0x200, 2).value(), 0x1234u);
  ASSERT_TRUE(write_vm_int(thread, 0x300, 0, 0xFF));
  EXPECT_EQ(read_vm_int(thread, 0x300, 0).value(), 255u);
  // load_vm_value sign-extends narrow widths where read_vm_int zero-extends, so the byte 0xFF is
  // -1 here and 255 above.
  EXPECT_EQ(load_vm_value(thread, 0x300, 0).value().as_int(), -1);
  ASSERT_TRUE(write_vm_int(thread, 0x400, 1, 0x8000));
  EXPECT_EQ(load_vm_value(thread, 0x400, 1).value().as_int(), -32768);
}

// Growth is one test on one thread: the largest step maps 288 MiB.
TEST_F(VmMemory, GrowthFollowsTheSizeRuleAndStopsAt512MiB) {
  // A read past the end fails although a write there would succeed.
  const std::uint32_t h = handle_at_offset(thread, 0x1000000 - 3);
  auto past = read_vm_int(thread, h, 2);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error(), VmError::out_of_bounds(0x1000000 - 3, 4));
  EXPECT_EQ(thread.memory.size(), 0x1000000u);

  ASSERT_TRUE(write_vm_int(thread, h, 2, 0x01020304));
  EXPECT_EQ(thread.memory.size(), 0x2000000u);
  EXPECT_EQ(read_vm_int(thread, h, 2).value(), 0x01020304u);

  thread.memory[0x10] = 0x5A;  // survives growth
  // Same handle, new target: the write now ends at 0x10000001. The buffer becomes 0x12000000,
  // which is 32 MiB more than 0x10000000 and not twice as much.
  handle_at_offset(thread, 0x10000001 - 4);
  ASSERT_TRUE(write_vm_int(thread, h, 2, 7));
  EXPECT_EQ(thread.memory.size(), 0x12000000u);
  EXPECT_EQ(thread.memory[0x10], 0x5A);
  EXPECT_EQ(thread.memory[0x1000000 - 3], 0x04);
  // The last byte of the grown buffer, to show that the added part is zeroed.
  EXPECT_EQ(thread.memory[0x11FFFFFF], 0);

  // This word would end at 0x20000001, one byte over 512 MiB, so the write is refused and the size
  // stays.
  handle_at_offset(thread, 0x20000000 - 3);
  auto w = write_vm_int(thread, h, 2, 1);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), VmError::out_of_bounds(0x20000000 - 3, 4));
  EXPECT_EQ(vm_error_display(w.error()), "memory access out of bounds addr=0x1ffffffd size=4");
  EXPECT_EQ(thread.memory.size(), 0x12000000u);
  // Three bytes from the same start end exactly at the limit, which is allowed because the end is
  // exclusive. Resolving the range is enough to grow the buffer; no byte has to be written.
  auto end_exact = resolve_memory_range(thread, h, 3);
  ASSERT_TRUE(end_exact);
  EXPECT_EQ(*end_exact, (MemoryRange{0x20000000 - 3, 0x20000000}));
  EXPECT_EQ(thread.memory.size(), 0x20000000u);
}

TEST_F(VmMemory, ALoweredGrowthLimitCapsTheVectorAndLeavesItUnchanged) {
  thread.memory_growth_limit = 0x2000000;
  const std::uint32_t h = handle_at_offset(thread, 0x2000000 - 4);
  ASSERT_TRUE(write_vm_int(thread, h, 2, 9));  // the last word below the limit
  EXPECT_EQ(thread.memory.size(), 0x2000000u);
  handle_at_offset(thread, 0x2000000 - 3);
  auto past = write_vm_int(thread, h, 2, 1);
  ASSERT_FALSE(past);
  // The text names 33554432, the limit 0x2000000 itself, and not the 0x2000001 bytes this write
  // needs. It differs from the out-of-bounds error given at 512 MiB.
  EXPECT_EQ(vm_error_display(past.error()), "VM memory cannot grow to 33554432 bytes");
  EXPECT_EQ(thread.memory.size(), 0x2000000u);
}

TEST(VmMemorySmall, GrowthFromASmallVectorResetsTheWindowMarks) {
  VmThread thread = construct_vm_thread(MemoryBuffer::zeroed(0x1000), {});
  // Values that no default has, so that the reset shows.
  thread.window1_mark = 5;
  thread.window2_mark = 6;
  // Fails for the byte just past the 0x1000-byte buffer, where the write below succeeds by growing
  // it to 16 MiB and setting both marks to 0x100000.
  auto r = resolve_vm_range(thread, 0x1000, 1);
  EXPECT_FALSE(r);
  ASSERT_TRUE(write_vm_int(thread, 0x1000, 0, 1));
  EXPECT_EQ(thread.memory.size(), 0x1000000u);
  EXPECT_EQ(thread.window1_mark, 0x100000u);
  EXPECT_EQ(thread.window2_mark, 0x100000u);
}

TEST_F(VmMemory, WindowMarksRiseToTheWrittenEnd) {
  thread.window1_mark = 0;
  thread.window2_mark = 0;
  ASSERT_TRUE(write_vm_int(thread, 0x08000010, 2, 1));
  // The mark is the end of the write, counted within the window: 0x10 + 4 = 0x14.
  EXPECT_EQ(thread.window2_mark, 0x14u);
  EXPECT_EQ(thread.window1_mark, 0u);
  // Window 2 lies directly below window 1 in memory, so the word at 0x8FFFFE puts two bytes in
  // each and raises both marks.
  ASSERT_TRUE(write_vm_int(thread, 0x080FFFFE, 2, 1));  // straddles into window 1
  EXPECT_EQ(thread.window2_mark, 0x100000u);
  EXPECT_EQ(thread.window1_mark, 2u);
  ASSERT_TRUE(write_vm_int(thread, 0x04000000, 0, 1));
  EXPECT_EQ(thread.window1_mark, 2u);  // marks never fall
}

TEST_F(VmMemory, StrShadowValuesRoundTripAndAByteWriteDropsThem) {
  // Stored as a word, a Str leaves 0 in the bytes and the text in shadow_values. A word load
  // returns the text, while the narrower loads below see the bytes.
  ASSERT_TRUE(store_vm_value(thread, 0x2000, 2, VmValue::Str("x")));
  EXPECT_EQ(read_vm_int(thread, 0x2000, 2).value(), 0u);
  auto loaded = load_vm_value(thread, 0x2000, 2);
  ASSERT_TRUE(loaded && loaded->is_str());
  EXPECT_EQ(loaded->as_str().view(), "x");
  EXPECT_EQ(load_vm_value(thread, 0x2000, 0).value().as_int(), 0);
  EXPECT_EQ(load_vm_value(thread, 0x2000, 1).value().as_int(), 0);

  ASSERT_TRUE(write_vm_int(thread, 0x2004, 0, 9));  // next to the word
  ASSERT_TRUE(write_vm_int(thread, 0x1FFC, 2, 9));  // just before it
  EXPECT_EQ(thread.shadow_values.size(), 1u);
  ASSERT_TRUE(write_vm_int(thread, 0x2003, 0, 9));  // its last byte
  EXPECT_TRUE(thread.shadow_values.empty());
  EXPECT_TRUE(load_vm_value(thread, 0x2000, 2).value().is_int());

  // Stores of other kinds, and narrow stores, replace the shadow value.
  ASSERT_TRUE(store_vm_value(thread, 0x2000, 2, VmValue::Program(nullptr)));
  EXPECT_TRUE(load_vm_value(thread, 0x2000, 2).value().is_program());
  // A one-byte store drops the old shadow value and adds none, even for a Str.
  ASSERT_TRUE(store_vm_value(thread, 0x2000, 0, VmValue::Str("y")));
  EXPECT_TRUE(thread.shadow_values.empty());
  ASSERT_TRUE(store_vm_value(thread, 0x2000, 2, VmValue::Str("y")));
  ASSERT_TRUE(store_vm_value(thread, 0x2000, 2, VmValue::Ptr(0x77)));
  EXPECT_TRUE(thread.shadow_values.empty());
  EXPECT_EQ(load_vm_value(thread, 0x2000, 2).value().as_int(), 0x77);
}

TEST_F(VmMemory, FuncAndPtrLoadBackAsInt) {
  ASSERT_TRUE(store_vm_value(thread, 0x10, 2, VmValue::Func(2, 0x10)));
  auto v = load_vm_value(thread, 0x10, 2);
  ASSERT_TRUE(v && v->is_int());
  // The four bytes hold the offset 0x10, so the program index 2 is lost and the load gives
  // Int(16).
  EXPECT_EQ(v->as_int(), 16);
}

TEST_F(VmMemory, FailedStoreLeavesShadowValuesAlone) {
  ASSERT_TRUE(store_vm_value(thread, 0x20, 2, VmValue::Str("keep")));
  // An invalid address must make the store fail without adding or dropping a shadow value.
  EXPECT_FALSE(store_vm_value(thread, 0x00800000, 2, VmValue::Str("no")));
  EXPECT_EQ(thread.shadow_values.size(), 1u);
}

TEST_F(VmMemory, NoteVmWriteDropsExactlyTheRange) {
  for (std::uint32_t a : {0x100u, 0x104u, 0x108u, 0x10Cu}) ASSERT_TRUE(store_vm_value(thread, a, 2, VmValue::Str("s")));
  note_vm_write(thread, 0x106, 2);  // overlaps the word at 0x104 only
  EXPECT_EQ(thread.shadow_values.size(), 3u);
  ASSERT_TRUE(store_vm_value(thread, 0x104, 2, VmValue::Str("s")));
  // The eight bytes end at 0x10C, so the entry there stays.
  note_vm_write(thread, 0x104, 8);  // 0x104 and 0x108
  EXPECT_EQ(std::vector<std::uint32_t>(thread.shadow_values.offsets().begin(), thread.shadow_values.offsets().end()),
            (std::vector<std::uint32_t>{0x100, 0x10C}));
  // A zero length drops nothing, even at an offset that has an entry.
  note_vm_write(thread, 0x100, 0);
  note_vm_write(thread, 0x00800000, 0x1000);  // invalid: nothing
  EXPECT_EQ(thread.shadow_values.size(), 2u);
}

TEST_F(VmMemory, CopyCarriesShadowValuesAndClearsTheOverlapFirst) {
  ASSERT_TRUE(store_vm_value(thread, 0x100, 2, VmValue::Str("a")));
  ASSERT_TRUE(store_vm_value(thread, 0x104, 2, VmValue::Str("b")));
  ASSERT_TRUE(store_vm_value(thread, 0x10C, 2, VmValue::Str("c")));
  // Copy [0x100, 0x108) to [0x104, 0x10C): the destination clears 0x104 ("b") before copying, so the
  // source's 0x104 is gone and only "a" arrives at 0x104.
  copy_typed_overlay_range(thread, 0x100, 0x104, 8);
  ASSERT_EQ(thread.shadow_values.size(), 3u);
  EXPECT_EQ(thread.shadow_values.find(0x100)->as_str().view(), "a");
  EXPECT_EQ(thread.shadow_values.find(0x104)->as_str().view(), "a");
  EXPECT_EQ(thread.shadow_values.find(0x108), nullptr);
  // 0x10C is the first offset after the destination, so its value is not cleared.
  EXPECT_EQ(thread.shadow_values.find(0x10C)->as_str().view(), "c");
  // Into a window.
  copy_typed_overlay_range(thread, 0x100, 0x04000000, 4);
  // Entries are keyed by memory offset, so the value copied to address 0x04000000 is found under
  // 0x900000.
  EXPECT_EQ(thread.shadow_values.find(0x900000)->as_str().view(), "a");
}

TEST_F(VmMemory, WindowSliceRaisesMarksAndRefusesBadRanges) {
  thread.window2_mark = 0;
  // The bounds are memory offsets, not VM addresses. Handing out [0x800000, 0x800010) raises the
  // mark of window 2 to 0x10, as a write there would.
  auto slice = vm_memory_window_slice(thread, 0x800000, 0x800010);
  EXPECT_EQ(slice.size(), 0x10u);
  EXPECT_EQ(thread.window2_mark, 0x10u);
  // A reversed range, or one that ends past the buffer, throws VmPanic instead of returning an
  // error value.
  EXPECT_THROW((void)vm_memory_window_slice(thread, 10, 5), VmPanic);
  EXPECT_THROW((void)vm_memory_window_slice(thread, 0, thread.memory.size() + 1), VmPanic);
}

// Entries that do not parse are dropped: an empty one, a negative, a bare 0x, trailing letters, or
// 4294967296, which is one over the 32-bit maximum. A number that translates to no offset stays in
// the list as 0xFFFFFFFF, and window addresses are stored translated.
TEST(WatchAddresses, ParseTable) {
  const struct {
    const char* text;
    std::vector<std::uint32_t> offsets;
  } cases[] = {
      {"", {}},
      {"0x1000", {0x1000}},
      {" 16 , 0X20,+3", {16, 0x20, 3}},
      {"0x04000010", {0x900010}},
      {"0x08000010", {0x800010}},
      {"0x04100000", {0xFFFFFFFF}},
      {"0x00900000", {0xFFFFFFFF}},
      {"x,,-1,0x,4294967296,12a, 7", {7}},
      // Unicode white space is trimmed too: ideographic space, no-break space, line separator.
      {"\u3000" "16\u00A0,\u2028" "0x20\t", {16, 0x20}},
      {"16\u200B", {}},  // a zero-width space is no white space
  };
  for (const auto& c : cases) EXPECT_EQ(parse_watch_addresses(c.text), c.offsets) << c.text;
}

TEST_F(VmMemory, WatchTraceReportsAccessesToWatchedOffsets) {
  const std::vector<std::uint32_t> watched{0x900004};
  thread.watched_offsets = watched;
  testing::LogCapture log;
  // One write yields two events: the first from clearing the shadow values of its range, the
  // second from writing the bytes.
  ASSERT_TRUE(write_vm_int(thread, 0x04000004, 2, 0xCAFE));
  ASSERT_TRUE(read_vm_int(thread, 0x04000002, 1));  // covers 0x900002..3: not watched
  ASSERT_TRUE(read_vm_int(thread, 0x04000004, 0));
  const auto events = log.events();
  ASSERT_EQ(events.size(), 3u);  // clear_shadow_values, write_int, read_int
  EXPECT_EQ(events[0].fields.at("source"), "clear_shadow_values");
  EXPECT_EQ(events[1].message, "VM watched memory write");
  EXPECT_EQ(events[1].fields.at("source"), "write_int");
  EXPECT_EQ(events[1].fields.at("write_value"), "0x0000CAFE");
  EXPECT_EQ(events[1].fields.at("ptr"), "0x04000004");
  EXPECT_EQ(events[1].fields.at("addr"), "0x00900004");
  EXPECT_EQ(events[1].fields.at("watch"), "0x00900004");
  EXPECT_EQ(events[1].fields.at("watch_value"), "0x0000CAFE");
  EXPECT_EQ(events[1].fields.at("program"), "<anonymous>");
  EXPECT_EQ(events[1].fields.count("offset"), 0u);
  EXPECT_EQ(events[2].message, "VM watched memory read");
  // The low byte of 0x0000CAFE is 0xFE, reported zero-extended as 254.
  EXPECT_EQ(events[2].fields.at("read_value"), "Int(254)");
  EXPECT_EQ(events[2].fields.count("write_value"), 0u);
}

TEST_F(VmMemory, ScenarioGuardAnswersTheReturnOpcodePastTheScenarioCode) {
  // The scenario interpreter's code base 0x10000 and current offset 0x200 point at 0x10200; the image's
  // code is [0x10000, 0x10100) of a 0x400-byte image.
  platform::store_le<std::uint32_t>(thread.memory.data() + 0x4CA78, 0x10000);
  platform::store_le<std::uint32_t>(thread.memory.data() + 0x4CC70, 0x200);
  platform::store_le<std::uint32_t>(thread.memory.data() + 0x10200, 0x55);
  platform::store_le<std::uint32_t>(thread.memory.data() + 0x10080, 0x66);
  EXPECT_EQ(read_vm_int(thread, 0x10200, 2).value(), 0x55u);  // no images: no guard
  thread.scenario_images.push_back({"s001", 0x10000, 0, 0x100, 0x400});
  // 0x10200 is inside the 0x400-byte image but past its code, and it is the current position, so
  // the word read gives 27 in place of the stored 0x55.
  EXPECT_EQ(read_vm_int(thread, 0x10200, 2).value(), 27u);
  EXPECT_EQ(read_vm_int(thread, 0x10200, 0).value(), 0x55u);  // only word reads
  EXPECT_EQ(read_vm_int(thread, 0x10204, 2).value(), 0u);     // only the current position
  // Moves the current position to 0x10080, below the end of the code at 0x10100, so the stored
  // word comes through.
  platform::store_le<std::uint32_t>(thread.memory.data() + 0x4CC70, 0x80);
  EXPECT_EQ(read_vm_int(thread, 0x10080, 2).value(), 0x66u);  // inside the code
  platform::store_le<std::uint32_t>(thread.memory.data() + 0x4CA78, 0x20000);
  platform::store_le<std::uint32_t>(thread.memory.data() + 0x4CC70, 0);
  EXPECT_EQ(read_vm_int(thread, 0x20000, 2).value(), 0u);  // code base outside every image
}

}  // namespace
}  // namespace quillmere::vm
