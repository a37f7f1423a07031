/*
 * These tests exercise small helpers of the interpreter: reading integers from frame and stack
 * slots, padding formatted fields, judging a record stride, searching a thread tree, decoding
 * marked text, indexing a sliding window of bytes, and looking up records by an argument. Each
 * test builds its own threads, records or byte arrays, so none depends on another having run. Most
 * expected values are literal, placed just inside and just outside a limit. The window index is
 * also held to a slow model recomputed from the input.
 */
#include "quillmere-vm/src/interpreter/support_routines.hpp"

#include <gtest/gtest.h>

#include <random>

#include "quillmere-vm/src/data/lz_window.hpp"
#include "quillmere-vm/src/memory/vm_memory.hpp"
#include "quillmere-vm/src/memory/vm_panic.hpp"

namespace quillmere::vm {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The memory is exactly `size` bytes, which lets a test place data right against its end.
VmThread thread_with_memory(std::size_t size) { return construct_vm_thread(MemoryBuffer::zeroed(size), {}); }

TEST(SlotReads, FrameAndStackSlots) {
  VmThread thread = construct_root_vm_thread();
  // Slots are four bytes apart, so slots 2, 3 and 4 of the frame at 0x1000 are the addresses +8,
  // +12 and +16 written here.
  ASSERT_TRUE(write_vm_int(thread, 0x1000 + 8, 2, static_cast<std::uint32_t>(-5)).has_value());
  ASSERT_TRUE(store_vm_value(thread, 0x1000 + 12, 2, VmValue::Str("text")).has_value());
  ASSERT_TRUE(store_vm_value(thread, 0x1000 + 16, 2, VmValue::Func(1, 0x44)).has_value());
  EXPECT_EQ(read_frame_slot_int(thread, 0x1000, 2), -5);
  EXPECT_EQ(read_frame_slot_int(thread, 0x1000, 3), 0);  // a Str reads as 0
  EXPECT_EQ(read_frame_slot_int(thread, 0x1000, 4), 0x44);
  EXPECT_FALSE(read_frame_slot_int(thread, 0x7FFFFC, 1).has_value());  // past the plain area

  // Stack slot i lives at window-2 offset frame_base - i.
  thread.frame_base = 0x100;
  // With frame_base 0x100, slot 8 is offset 0x100 - 8 = 0xF8 of the window. The check on raw
  // memory below shows that this offset is backed at 0x800000 + 0xF8, low byte first: 1234 is
  // 0x4D2, so 0xD2 is stored there.
  ASSERT_TRUE(write_vm_int(thread, 0x8000000 | 0xF8, 2, 1234).has_value());
  EXPECT_EQ(read_stack_slot_int(thread, 8), 1234);
  EXPECT_EQ(thread.memory.data()[0x800000 + 0xF8], 1234 & 0xFF);
  thread.frame_base = 0;
  EXPECT_FALSE(read_stack_slot_int(thread, 1).has_value());  // wraps to an address that does not translate
}

TEST(PadFormatField, Cases) {
  // The cases fix how the three flags after the width interact. The second asks for zeros, which
  // go between prefix and body: width 5 less "-" and "42" leaves two, giving "-0042". The first
  // flag pads on the right and overrides zeros, and the third turns zeros back into spaces. A text
  // wider than the field is never cut.
  const struct {
    FormatFieldSpec field_spec;
    std::string prefix, body, out;
  } cases[] = {
      {{5, false, false, false}, "-", "42", "  -42"},
      {{5, false, true, false}, "-", "42", "-0042"},
      {{5, false, true, true}, "-", "42", "  -42"},
      {{5, true, false, false}, "-", "42", "-42  "},
      {{5, true, true, false}, "-", "42", "-42  "},
      {{4, false, false, false}, "", "\xE3\x81\x82\xE3\x81\x84", "  \xE3\x81\x82\xE3\x81\x84"},  // characters, not bytes
      {{2, false, false, false}, "", "long", "long"},
      {{0, false, true, false}, "+", "1", "+1"},
  };
  for (const auto& c : cases) {
    // Starting from a non-empty string shows that the field is appended and earlier output is
    // kept.
    std::string out = "x";
    pad_format_field(c.field_spec, out, c.prefix, c.body);
    EXPECT_EQ(out, "x" + c.out) << c.prefix << c.body << " width " << c.field_spec.width;
  }
}

// Lays out `count` descriptor records of `stride` bytes at 0x1000, each naming a block of `entries`
// 60-byte entries at 0x4000 + 0x1000 × k.
VmThread probe_fixture(std::uint32_t count, std::uint32_t stride, std::uint32_t entries) {
  VmThread thread = thread_with_memory(0x20000);
  for (std::uint32_t k = 0; k < count; ++k) {
    // A record starts with its entry count, and the address of its entries follows at offset 4.
    // The rest stays zero, which is what a probe with a wrong stride runs into.
    EXPECT_TRUE(write_vm_int(thread, 0x1000 + k * stride, 2, entries).has_value());
    EXPECT_TRUE(write_vm_int(thread, 0x1000 + k * stride + 4, 2, 0x4000 + 0x1000 * k).has_value());
  }
  return thread;
}

TEST(ProbeRecordStride, Cases) {
  {
    const VmThread thread = probe_fixture(3, 52, 2);
    EXPECT_EQ(probe_record_stride(thread, 0x1000, 3, 52), true);
    // A stride of 48 looks for the second record at 0x1030, in the unwritten last four bytes of
    // the first 52-byte record.
    EXPECT_EQ(probe_record_stride(thread, 0x1000, 3, 48), false);  // the second record's count word is 0
    EXPECT_EQ(probe_record_stride(thread, 0x1000, 0, 52), true);
    EXPECT_EQ(probe_record_stride(thread, 0x1FFF0, 1, 52), false);  // the array passes the memory end
    // 0x10000000 × 0x10 is 0x100000000, whose low 32 bits are 0; a wrapped product would look like
    // an empty array.
    EXPECT_EQ(probe_record_stride(thread, 0, 0x10000000, 0x10), false);  // a size past 32 bits
  }
  {
    // 257 entries of 60 bytes end at 0x7C3C, well inside memory, so it is the count limit that
    // rejects them. The 256 tried below are still accepted.
    const VmThread thread = probe_fixture(1, 52, 257);
    EXPECT_EQ(probe_record_stride(thread, 0x1000, 1, 52), false);
  }
  {
    const VmThread thread = probe_fixture(1, 52, 0x10001);  // only the low 16 bits count
    EXPECT_EQ(probe_record_stride(thread, 0x1000, 1, 52), true);
  }
  {
    VmThread thread = probe_fixture(1, 52, 256);
    EXPECT_EQ(probe_record_stride(thread, 0x1000, 1, 52), true);
    ASSERT_TRUE(write_vm_int(thread, 0x1004, 2, 0x1FFF0).has_value());  // the entries pass the memory end
    EXPECT_EQ(probe_record_stride(thread, 0x1000, 1, 52), false);
    // The count is still valid here, so the probe fails only because the address word holds a
    // string.
    ASSERT_TRUE(store_vm_value(thread, 0x1004, 2, VmValue::Str("not a pointer")).has_value());
    EXPECT_EQ(probe_record_stride(thread, 0x1000, 1, 52), false);
  }
}

std::unique_ptr<VmThread> thread_numbered(std::uint32_t id) {
  auto thread = std::make_unique<VmThread>(construct_vm_thread(MemoryBuffer::zeroed(16), {}));
  thread->thread_id = id;
  return thread;
}

// The tree is 1 → (2 → 3, 4 → 5), with 4 marked as excluded. Thread 5 carries no mark of its own
// and is hidden only by its parent.
TEST(ThreadTreeContains, SearchesDepthFirstAndSkipsExcludedSubtrees) {
  TaskEntry root{"t", thread_numbered(1), 1, 0};
  TaskEntry child{"t", thread_numbered(2), 1, 0};
  child.thread->task_list.push_back(TaskEntry{"t", thread_numbered(3), 1, 0});
  // The grandchild is attached before this move, because `child` no longer holds its thread
  // afterwards.
  root.thread->task_list.push_back(std::move(child));
  TaskEntry hidden{"t", thread_numbered(4), 1, 1};
  hidden.thread->task_list.push_back(TaskEntry{"t", thread_numbered(5), 1, 0});
  root.thread->task_list.push_back(std::move(hidden));
  EXPECT_TRUE(thread_tree_contains(root, 1));
  EXPECT_TRUE(thread_tree_contains(root, 3));
  EXPECT_FALSE(thread_tree_contains(root, 4));
  EXPECT_FALSE(thread_tree_contains(root, 5));
  EXPECT_FALSE(thread_tree_contains(root, 9));
  // Id 0 never matches, even when a thread in the tree has it.
  TaskEntry zero{"t", thread_numbered(0), 1, 0};
  EXPECT_FALSE(thread_tree_contains(zero, 0));
  root.finished = 1;
  EXPECT_FALSE(thread_tree_contains(root, 1));
}

TEST(DecodeTextWithBom, Cases) {
  const struct {
    const char* name;
    Bytes in;
    // Empty and absent differ: a lone 0 byte gives an empty string, while input without a 0 byte
    // gives nothing. A leading mark selects the encoding and is dropped once; without one the
    // bytes are read as Shift_JIS, so 82 A0 becomes U+3042.
    std::optional<std::string> out;
  } cases[] = {
      {"no 0 byte", {0x41, 0x42}, std::nullopt},
      {"utf-8 mark", {0xEF, 0xBB, 0xBF, 0x41, 0x42, 0x00}, "AB"},
      {"only 0", {0x00}, ""},
      {"utf-16le", {0xFF, 0xFE, 0x42, 0x30, 0x00, 0x00}, "\xE3\x81\x82"},
      // The text stops at the first 0 byte, even inside a UTF-16 unit: the odd byte left is malformed.
      {"utf-16le cut", {0xFF, 0xFE, 0x42, 0x30, 0x41, 0x00, 0x00}, std::string("\xE3\x81\x82") + "\xEF\xBF\xBD"},
      {"utf-16be", {0xFE, 0xFF, 0x30, 0x42, 0x00}, "\xE3\x81\x82"},
      {"shift_jis", {0x82, 0xA0, 0x41, 0x00, 0x42}, "\xE3\x81\x82" "A"},
      {"shift_jis malformed", {0x82, 0x00}, "\xEF\xBF\xBD"},
      {"a second mark stays text", {0xEF, 0xBB, 0xBF, 0xEF, 0xBB, 0xBF, 0x00}, "\xEF\xBB\xBF"},
      {"utf-8 mark then utf-16 mark bytes", {0xEF, 0xBB, 0xBF, 0xFF, 0xFE, 0x00}, "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_text_with_bom(c.in), c.out);
  }
}

TEST(HexPrefixAndFixedTexts, Cases) {
  const Bytes bytes{0x0A, 0xFF, 0x10};
  EXPECT_EQ(hex_prefix(bytes, 2), "0AFF");
  EXPECT_EQ(hex_prefix(bytes, 0), "");
  // A length beyond the input is cut to the bytes there are.
  EXPECT_EQ(hex_prefix(bytes, 9), "0AFF10");
  EXPECT_EQ(hex_prefix({}, 4), "");
  EXPECT_EQ(sdc_length_mismatch_error(), "SDC packed length mismatch");
  std::mutex lock;
  EXPECT_EQ(poisoned_state_error(std::unique_lock(lock)), "system80 shared state poisoned");
  EXPECT_TRUE(lock.try_lock());  // the guard was released
  // The successful try_lock left the mutex held, and it must not be destroyed in that state.
  lock.unlock();
}

TEST(LzWindow, PositionLeavesAfter2049) {
  // The byte 0x22 occurs only at position 0, so its list shows exactly when that position leaves.
  // The window holds the current position and the 2048 before it: after 2048 it still reaches 0,
  // after 2049 it starts at 1.
  Bytes input(2050, 0x11);
  input[0] = 0x22;
  input[2049] = 0x33;
  LzWindowIndex index = make_lz_window_index();
  for (std::uint64_t p = 0; p < 2049; ++p) lz_window_update(input, p, index);
  EXPECT_EQ(lz_window_positions(index, 0x22), std::vector<std::uint32_t>{0});
  lz_window_update(input, 2049, index);
  EXPECT_TRUE(lz_window_positions(index, 0x22).empty());
  EXPECT_EQ(index.position[256], 2049u);
  EXPECT_EQ(lz_window_positions(index, 0x33), std::vector<std::uint32_t>{2049});
  // A position equal to the input size has no byte to index and panics.
  EXPECT_THROW(lz_window_update(input, 2050, index), VmPanic);
}

TEST(LzWindow, MatchesABruteForceModelOnRandomData) {
  std::mt19937 rng(1234);
  // Three byte values give long lists of several hundred positions, 256 values give lists of about
  // eight. The 9000 bytes pass through the window more than four times.
  for (const unsigned alphabet : {3u, 256u}) {
    Bytes input(9000);
    for (auto& b : input) b = static_cast<std::uint8_t>(rng() % alphabet);
    LzWindowIndex index = make_lz_window_index();
    for (std::uint64_t p = 0; p < input.size(); ++p) {
      lz_window_update(input, p, index);
      // Check a few lists each step and every list now and then.
      const bool all = p % 997 == 0 || p + 1 == input.size();
      for (unsigned b = 0; b < 256; ++b) {
        if (!all && b != input[p] && b != input[p / 2]) continue;
        std::vector<std::uint32_t> model;
        // The test on p keeps the unsigned subtraction from wrapping during the first 2048 steps.
        // The model collects positions in ascending order, so the index must list them that way
        // too.
        for (std::uint64_t q = p >= 2048 ? p - 2048 : 0; q <= p; ++q)
          if (input[q] == b) model.push_back(static_cast<std::uint32_t>(q));
        ASSERT_EQ(lz_window_positions(index, static_cast<std::uint8_t>(b)), model) << "p=" << p << " b=" << b;
      }
    }
  }
}

TEST(GameLogicRecords, FindLastWithId) {
  struct Small {
    std::int32_t id;
    int tag;
  };
  const std::vector<Small> records{{5, 1}, {7, 2}, {5, 3}};
  const std::vector<VmValue> args{VmValue::Int(99), VmValue::Int(5)};
  const auto id = [](const Small& r) { return r.id; };
  // Argument 1 is 5, which the first and third records both carry; the later one, tag 3, wins.
  const Small* hit = find_last_with_id(std::span<const Small>(records), std::span<const VmValue>(args), 1, id);
  ASSERT_NE(hit, nullptr);
  EXPECT_EQ(hit->tag, 3);
  EXPECT_EQ(find_last_with_id(std::span<const Small>(records), std::span<const VmValue>(args), 0, id), nullptr);
  // A pointer argument is compared by its number, so Ptr(7) finds id 7.
  const std::vector<VmValue> ptr_args{VmValue::Ptr(7)};
  EXPECT_EQ(find_last_with_id(std::span<const Small>(records), std::span<const VmValue>(ptr_args), 0, id)->tag, 2);
  // A missing argument reads as 0.
  const std::vector<Small> zero{{0, 4}};
  EXPECT_EQ(find_last_with_id(std::span<const Small>(zero), std::span<const VmValue>(), 1, id)->tag, 4);
}

TEST(GameLogicRecords, RegisterBlob) {
  BlobRegistry registry;
  // An inactive registry refuses the blob and stores nothing.
  EXPECT_EQ(register_blob(registry, {1, 2}), kStatusInactive);
  EXPECT_TRUE(registry.blobs.empty());
  registry.active = true;
  registry.next_id = 10;
  // The id returned is next_id before it advances, so two blobs starting at 10 get 10 and 11 and
  // leave 12.
  EXPECT_EQ(register_blob(registry, {1}), 10u);
  EXPECT_EQ(register_blob(registry, {2}), 11u);
  ASSERT_EQ(registry.blobs.size(), 2u);
  EXPECT_EQ(registry.blobs[1], (std::pair<std::uint32_t, Bytes>{11, {2}}));
  EXPECT_EQ(registry.next_id, 12u);
}

TEST(GameLogicRecords, SetRecordPairById) {
  std::vector<LogicPairRecord> records(3, LogicPairRecord{});
  // Element 20 is the id compared, and elements 26 and 27 receive the pair. All three records
  // share id 8, so the one written reveals the search order and the effect of the count.
  records[0][20] = 8;
  records[1][20] = 8;
  records[2][20] = 8;  // beyond the count
  const std::vector<VmValue> args{VmValue::Int(0), VmValue::Int(8)};
  // With a count of 2 the last match is records[1]; the earlier match and the one beyond the count
  // stay untouched.
  EXPECT_EQ(set_record_pair_by_id(records, 2, args, 30, 40), 0u);
  EXPECT_EQ(records[1][26], 30);
  EXPECT_EQ(records[1][27], 40);
  EXPECT_EQ(records[0][26], 0);
  EXPECT_EQ(records[2][26], 0);
  const std::vector<VmValue> other{VmValue::Int(0), VmValue::Int(9)};
  EXPECT_EQ(set_record_pair_by_id(records, 2, other, 1, 1), kStatusNotFound);
  EXPECT_EQ(set_record_pair_by_id(records, 0, args, 1, 1), kStatusNotFound);
  EXPECT_EQ(set_record_pair_by_id(records, 99, args, 1, 2), 0u);  // a count past the records is cut
  EXPECT_EQ(records[2][26], 1);
}

}  // namespace
}  // namespace quillmere::vm
