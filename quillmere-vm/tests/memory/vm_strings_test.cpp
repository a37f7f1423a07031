/*
 * Checks how text and dword lists move between script values and VM memory. Both fixtures hold a
 * root thread that GoogleTest builds anew for each test, so memory, heap handles and text mode do
 * not leak from one test to the next. Tests place bytes directly or through the write functions,
 * then compare the raw bytes and the value read back. Boundary tests rewrite the first handle
 * table entry so that a heap handle points at the end of memory. The encoding tests set the shared
 * text mode byte before the call, because encoding and decoding follow it.
 */
#include "quillmere-vm/src/memory/vm_strings.hpp"

#include <cstring>

#include <gtest/gtest.h>

#include "platform/bytes/checked.hpp"
#include "quillmere-vm/src/memory/target_heap.hpp"
#include "quillmere-vm/src/memory/value_stack.hpp"
#include "quillmere-vm/src/memory/vm_memory.hpp"

namespace quillmere::vm {
namespace {

class VmStrings : public ::testing::Test {
protected:
  VmThread thread = construct_root_vm_thread();
  // Copies to a raw memory offset, with no address translation or bounds check. No terminator is
  // added, and embedded zero bytes are copied because the view carries its length.
  void put(std::uint32_t offset, std::string_view bytes) { std::memcpy(thread.memory.data() + offset, bytes.data(), bytes.size()); }
};

TEST_F(VmStrings, DescriptorArray) {
  // Fills 0x100 to 0x13B with 1 to 15. The dword at 0x13C stays unwritten and ends the list; a
  // non-zero value there would be the sixteenth entry.
  for (std::uint32_t i = 0; i < 15; ++i) platform::store_le<std::uint32_t>(thread.memory.data() + 0x100 + 4 * i, i + 1);
  auto fifteen = read_descriptor_array(thread, 0x100);
  ASSERT_TRUE(fifteen);
  EXPECT_EQ(fifteen->size(), 15u);
  EXPECT_EQ(fifteen->back(), 15u);

  platform::store_le<std::uint32_t>(thread.memory.data() + 0x100 + 60, 16);
  auto sixteen = read_descriptor_array(thread, 0x100);
  ASSERT_FALSE(sixteen);
  EXPECT_EQ(sixteen.error().message, "Sys80_1B descriptor array exceeds the target limit of 15 entries");

  const std::uint32_t h = heap_alloc(thread, 8);  // the last 8 bytes of a 16 MiB memory
  // The entry is the block's offset from kHeapBase plus one. This value redirects the handle to
  // memory offset 0xFFFFF8, whichever block heap_alloc chose.
  thread.handle_tables[0][0] = 0x1000000 - 8 - kHeapBase + 1;
  // Two non-zero dwords use up the last eight bytes, so no terminator fits and the next read falls
  // outside. The error names the start of the list, not the dword that failed.
  ASSERT_TRUE(write_vm_int(thread, h, 2, 1));
  ASSERT_TRUE(write_vm_int(thread, h + 4, 2, 2));
  auto outside = read_descriptor_array(thread, h);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().message, "Sys80_1B descriptor array 0x40000000 is outside VM memory");
  EXPECT_FALSE(read_descriptor_array(thread, 0x00800000));
}

TEST(FlagBitRange, SetsAndClearsWholeAndPartialBytes) {
  std::uint8_t table[4] = {};
  // Bits count from the low end of a byte: bits 5 to 7 give 0xE0 in byte 0, byte 1 is filled
  // whole, and bits 16 to 20 give 0x1F in byte 2.
  set_flag_bit_range(table, 32, 5, 16, true);  // bits 5..20
  EXPECT_EQ(table[0], 0xE0);
  EXPECT_EQ(table[1], 0xFF);
  EXPECT_EQ(table[2], 0x1F);
  EXPECT_EQ(table[3], 0x00);
  set_flag_bit_range(table, 32, 7, 3, false);  // bits 7..9
  EXPECT_EQ(table[0], 0x60);
  EXPECT_EQ(table[1], 0xFC);
  // The next five calls must change nothing. They ask to set bits, and the table still has clear
  // ones, so a stray write would show.
  const std::uint8_t before[4] = {table[0], table[1], table[2], table[3]};
  set_flag_bit_range(table, 32, 0, 0, true);
  set_flag_bit_range(table, 32, 32, 1, true);
  // Bits 30 to 32 pass the end by one, and the range is refused whole: bits 30 and 31 stay clear
  // too.
  set_flag_bit_range(table, 32, 30, 3, true);
  // First bit plus count wraps to 1 in 32 bits, so a check on the wrapped sum would let this range
  // through.
  set_flag_bit_range(table, 32, 0xFFFFFFFF, 2, true);
  set_flag_bit_range(table, 64, 30, 10, true);  // bit count larger than the bytes
  EXPECT_EQ(std::memcmp(table, before, 4), 0);
  // A range that ends exactly at the bit count is accepted.
  set_flag_bit_range(table, 32, 0, 32, true);
  EXPECT_EQ(table[0] & table[1] & table[2] & table[3], 0xFF);
}

TEST_F(VmStrings, ReadCStringStopsAtNulOrTheEndOfMemory) {
  put(0x10, std::string_view("ab\0c", 4));
  EXPECT_EQ(read_c_string(thread, 0x10).value().size(), 2u);
  thread.memory[thread.memory.size() - 1] = 'z';
  const std::uint32_t h = heap_alloc(thread, 4);
  // Points the handle at the last byte of memory, which holds z. No terminator follows, so the
  // string ends with the memory and has size 1.
  thread.handle_tables[0][0] = std::uint32_t(thread.memory.size()) - 1 - kHeapBase + 1;
  EXPECT_EQ(read_c_string(thread, h).value().size(), 1u);
  EXPECT_EQ(read_c_string(thread, 0x00800000).error(), VmError::out_of_bounds(0x00800000, 1));
  // One past the last byte: not even the first byte can be read, so this is an error and not an
  // empty string. The error carries the handle, not the translated offset.
  thread.handle_tables[0][0] = std::uint32_t(thread.memory.size()) - kHeapBase + 1;
  EXPECT_EQ(read_c_string(thread, h).error(), VmError::out_of_bounds(h, 1));
}

}  // namespace
}  // namespace quillmere::vm

namespace quillmere::vm {
namespace {

std::string bytes_of(std::span<const std::uint8_t> s) { return std::string(s.begin(), s.end()); }

class VmText : public ::testing::Test {
protected:
  VmThread thread = construct_root_vm_thread();
  void set_mode(std::uint8_t mode) { thread.system81->lock()->text_mode = mode; }
  // Takes a raw memory offset, not a heap handle, and keeps zero bytes in the result.
  std::string memory_at(std::uint32_t offset, std::size_t n) {
    return std::string(reinterpret_cast<const char*>(thread.memory.data() + offset), n);
  }
};

// Mode 0 gives false although the variant is 1, and mode 1 gives true although the variant is 0.
// The game encoding and the engine variant count in the automatic mode the thread starts in.
TEST_F(VmText, StringsModeFollowsTheSharedTextModeByte) {
  EXPECT_FALSE(vm_strings_are_utf8(thread));  // automatic, Shift_JIS game
  thread.game_text_encoding = script::TextEncoding::Utf8;
  EXPECT_TRUE(vm_strings_are_utf8(thread));
  thread.game_text_encoding = script::TextEncoding::Gbk;
  EXPECT_FALSE(vm_strings_are_utf8(thread));
  thread.engine_variant = 1;
  EXPECT_TRUE(vm_strings_are_utf8(thread));
  set_mode(0);
  EXPECT_FALSE(vm_strings_are_utf8(thread));
  set_mode(1);
  thread.engine_variant = 0;
  EXPECT_TRUE(vm_strings_are_utf8(thread));
}

// Writes and reads of C strings in both string encodings, one row per case.
TEST_F(VmText, WriteAndReadTable) {
  // The expected texts show the escape scheme. A byte that does not decode reads as U+F700 plus
  // the byte, so 0x81 is U+F781. With merging on, the pair 0x81 0x21 reads as the single character
  // U+F0000 plus 0x8121. On writing, U+F7FF turns back into the byte 0xFF, and U+1F600, which
  // Shift_JIS lacks, becomes its decimal reference.
  const struct {
    const char* name;
    std::uint8_t mode;
    std::optional<script::TextEncoding> game;
    bool merge;
    std::string text;      // written with write_c_string (unless `raw` is set)
    std::string raw;       // bytes placed in memory directly instead
    std::string bytes;     // expected memory bytes, terminating 0 included
    std::string read;      // expected read_vm_string_sjis text
  } cases[] = {
      {"ascii sjis", 0, {}, false, "abc", "", std::string("abc\0", 4), "abc"},
      {"empty", 0, {}, false, "", "", std::string("\0", 1), ""},
      {"kana sjis", 0, {}, false, "あ", "", std::string("\x82\xA0\0", 3), "あ"},
      {"kana utf8", 1, {}, false, "あ", "", std::string("\xE3\x81\x82\0", 4), "あ"},
      {"escape byte", 0, {}, false, "\xEF\x9F\xBF", "", std::string("\xFF\0", 2), "\xEF\x9F\xBF"},
      {"unmappable", 0, {}, false, "\xF0\x9F\x98\x80", "", std::string("&#128512;\0", 10), "&#128512;"},
      {"pair unmerged", 0, {}, false, "", std::string("\x81\x21\0", 3), std::string("\x81\x21\0", 3),
       "\xEF\x9E\x81!"},
      {"pair merged", 0, {}, true, "", std::string("\x81\x21\0", 3), std::string("\x81\x21\0", 3),
       "\xF3\xB8\x84\xA1"},
      {"0x7F normalised", 0, {}, false, "", std::string("a\x7F\0", 3), std::string("a\x7F\0", 3), "a―"},
      {"utf8 mode reads sjis", 1, {}, false, "", std::string("\x82\xA0\0", 3), std::string("\x82\xA0\0", 3), "あ"},
      {"gbk game strict", 0, script::TextEncoding::Gbk, false, "", std::string("\x82\xA0\xF0\x40\0", 5),
       std::string("\x82\xA0\xF0\x40\0", 5), "あ\xEF\x9F\xB0\xEF\x9D\x80"},  // user-defined row: both bytes escaped
  };
  std::uint32_t address = 0x1000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one thread, so each row sets all three decoding inputs instead of inheriting
    // them from the row before.
    set_mode(c.mode);
    thread.game_text_encoding = c.game;
    thread.merge_raw_escapes = c.merge;
    // Rows get separate areas of 0x100 bytes, so the bytes of an earlier row cannot pass for the
    // result of a later one.
    address += 0x100;
    if (c.raw.empty()) {
      ASSERT_TRUE(write_c_string(thread, address, c.text));
    } else {
      std::memcpy(thread.memory.data() + address, c.raw.data(), c.raw.size());
    }
    EXPECT_EQ(memory_at(address, c.bytes.size()), c.bytes);
    auto read = read_vm_string_sjis(thread, address);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, c.read);
  }
}

TEST_F(VmText, ReadingOtherEncodingsSniffsAByteOrderMark) {
  // FF FE marks little-endian UTF-16, so 41 30 is U+3041. The mark wins over the GBK that the
  // caller asked for.
  std::memcpy(thread.memory.data() + 0x100, "\xFF\xFE\x41\x30\0", 5);
  EXPECT_EQ(read_vm_text(thread, 0x100, script::TextEncoding::Gbk).value(), "ぁ");
  std::memcpy(thread.memory.data() + 0x200, "\xEF\xBB\xBF\xC3\xA9\0", 6);
  EXPECT_EQ(read_vm_text(thread, 0x200, script::TextEncoding::Windows1251).value(), "é");
  std::memcpy(thread.memory.data() + 0x300, "\xC0\0", 2);
  EXPECT_EQ(read_vm_text(thread, 0x300, script::TextEncoding::Windows1251).value(), "А");
  EXPECT_EQ(read_vm_text(thread, 0x00800000, script::TextEncoding::ShiftJis).error(),
            VmError::out_of_bounds(0x00800000, 1));
}

TEST_F(VmText, WriteFailureWritesNothing) {
  auto w = write_c_string(thread, 0x00800000, "x");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind, VmError::Kind::Message);
}

// An Int or Ptr becomes a Str when its address holds non-empty text. Empty text, an unreadable
// address, a Func and None come back unchanged; the Func is not followed even though 0x100 holds
// x.
TEST_F(VmText, ValueToStringArg) {
  std::memcpy(thread.memory.data() + 0x100, "x\0", 2);
  const struct {
    VmValue in;
    VmValue out;
  } cases[] = {
      {VmValue::Int(0), VmValue::Int(0)},
      {VmValue::Ptr(0), VmValue::Ptr(0)},        // address 0 holds an empty text
      {VmValue::Ptr(0x200), VmValue::Ptr(0x200)},  // only a 0 byte
      {VmValue::Ptr(0x100), VmValue::Str("x")},
      {VmValue::Int(0x100), VmValue::Str("x")},
      {VmValue::Int(0x00800000), VmValue::Int(0x00800000)},
      {VmValue::Func(0, 0x100), VmValue::Func(0, 0x100)},
      {VmValue::None(), VmValue::None()},
  };
  for (const auto& c : cases)
    EXPECT_EQ(vm_value_display(value_to_string_arg(thread, c.in)), vm_value_display(c.out)) << vm_value_display(c.in);
}

TEST_F(VmText, MaterializeReusesLiveBlocksAndForgetsFreedOnes) {
  // Values that are not strings give their number and use no heap: -1 as its 32-bit pattern, a
  // Func as its offset, None as 0.
  EXPECT_EQ(materialize_value(thread, VmValue::Int(-1)).value(), 0xFFFFFFFFu);
  EXPECT_EQ(materialize_value(thread, VmValue::Func(2, 0x30)).value(), 0x30u);
  EXPECT_EQ(materialize_value(thread, VmValue::None()).value(), 0u);

  const std::uint32_t a = materialize_value(thread, VmValue::Str("あい")).value();
  EXPECT_EQ(a, 0x40000000u);
  EXPECT_EQ(memory_at(0xA00000, 5), std::string("\x82\xA0\x82\xA2\0", 5));
  EXPECT_EQ(thread.heap_allocations.at(0x200000), 8u);  // 4 bytes + NUL, rounded
  EXPECT_EQ(load_vm_value(thread, a, 2).value().as_str().view(), "あい");
  // The same text again returns the live block instead of a second copy, so the allocation count
  // stays at 1.
  EXPECT_EQ(materialize_value(thread, VmValue::Str("あい")).value(), a);
  EXPECT_EQ(allocation_count(thread), 1u);

  // Freeing must also drop the record, or a later request for this text would return a handle to
  // other data.
  ASSERT_TRUE(heap_free(thread, a));
  EXPECT_TRUE(thread.materialized_strings.empty());
  // The block is reused for the game's own data; a fill over it must not bring the old text back.
  const std::uint32_t reused = heap_alloc(thread, 8);
  ASSERT_EQ(reused, a);
  ASSERT_TRUE(write_vm_int(thread, reused, 2, 0x11223344));
  ASSERT_TRUE(rematerialize_strings_in_range(thread, reused, 8));
  EXPECT_EQ(read_vm_int(thread, reused, 2).value(), 0x11223344u);
  EXPECT_TRUE(thread.shadow_values.empty());

  const std::uint32_t b = materialize_value(thread, VmValue::Str("あい")).value();
  EXPECT_NE(b, a);
}

TEST_F(VmText, FillOverAMaterializedStringRestoresItsBytesAndShadowValue) {
  const std::uint32_t h = materialize_value(thread, VmValue::Str("abc")).value();
  // A fill instruction clears the block, then reports its write.
  std::memset(thread.memory.data() + translate_vm_address(thread, h), 0, 4);
  // The memset goes around the VM's write functions, so the write is reported by hand. The report
  // drops the shadow value, which would otherwise still answer abc.
  note_vm_write(thread, h, 4);
  EXPECT_TRUE(thread.shadow_values.empty());
  ASSERT_TRUE(rematerialize_strings_in_range(thread, h, 4));
  EXPECT_EQ(memory_at(translate_vm_address(thread, h), 4), std::string("abc\0", 4));
  EXPECT_EQ(load_vm_value(thread, h, 2).value().as_str().view(), "abc");
  ASSERT_TRUE(rematerialize_strings_in_range(thread, 0x1000, 0));
  ASSERT_TRUE(rematerialize_strings_in_range(thread, 0x1000, 16));  // nothing recorded there
}

TEST_F(VmText, MaterializeFailsWhenTheHeapIsFull) {
  // The pushed entries 1, 5, 9 and so on are all non-zero. With 65536 of them in table 0, the
  // allocation for x fails.
  for (std::uint32_t i = 0; i < 65536; ++i) thread.handle_tables[0].push_back(1 + i * 4);
  auto r = materialize_value(thread, VmValue::Str("x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "failed to materialize script string");
}

TEST_F(VmText, DialogFieldsKeepWholeCharactersWithinTheLimit) {
  const struct {
    std::uint8_t mode;
    std::string text;
    // Counted in Shift_JIS bytes without the terminator, even in UTF-8 mode. For aあああああ and 10, a
    // plus four kana make 9 and a fifth would make 11, so four are kept; in UTF-8 those take 13
    // bytes.
    std::size_t limit;
    std::string bytes;  // with the terminating 0
  } cases[] = {
      {0, "abc", 10, std::string("abc\0", 4)},
      {0, "ああああああ", 10, std::string("\x82\xA0\x82\xA0\x82\xA0\x82\xA0\x82\xA0\0", 11)},
      {0, "aあああああ", 10, std::string("a\x82\xA0\x82\xA0\x82\xA0\x82\xA0\0", 10)},  // never half of あ
      {0, "aaaaaaaaaあ", 10, std::string("aaaaaaaaa\0", 10)},
      {0, "ab\xF0\x9F\x98\x80", 10, std::string("ab\0", 3)},  // the reference "&#128512;" is 9 bytes
      {0, "\xF0\x9F\x98\x80", 10, std::string("&#128512;\0", 10)},
      {1, "aあああああ", 10, std::string("a\xE3\x81\x82\xE3\x81\x82\xE3\x81\x82\xE3\x81\x82\0", 14)},
      {0, "", 10, std::string("\0", 1)},
  };
  for (const auto& c : cases) {
    set_mode(c.mode);
    auto field = encode_dialog_field(thread, 0x500, c.text, c.limit);
    ASSERT_TRUE(field) << c.text;
    EXPECT_EQ(bytes_of(field->bytes), c.bytes) << c.text;
    EXPECT_EQ(field->address, 0x500u);
  }
  auto null = encode_dialog_field(thread, 0, "x", 10);
  ASSERT_FALSE(null);
  EXPECT_EQ(null.error().message, "null writable Shift-JIS string pointer");
}

TEST_F(VmText, StrEqualsTheShiftJisStringAtAnAddress) {
  ASSERT_TRUE(write_c_string(thread, 0x100, "あい"));
  EXPECT_TRUE(vm_values_equal(thread, VmValue::Str("あい"), VmValue::Int(0x100)));
  // あ is a prefix of the stored text, so equality must cover the whole string.
  EXPECT_FALSE(vm_values_equal(thread, VmValue::Str("あ"), VmValue::Int(0x100)));
}

}  // namespace
}  // namespace quillmere::vm
