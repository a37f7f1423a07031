// Text between values and VM memory: truncation, packed lists, stored strings, encodings, path prefixes.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quillmere-vm/src/interpreter/lib.hpp"
#include "quillmere-vm/src/memory/value_stack.hpp"
#include "quillmere-vm/src/memory/vm_memory.hpp"
#include "quillmere-vm/src/memory/vm_strings.hpp"
#include "quillmere-vm/src/memory/vm_text.hpp"

namespace quillmere::vm {
namespace {

using script::TextEncoding;

VmThread fresh_thread() { return init_vm_state(0x80000, 0x40000, 4096); }

// Writes through write_vm_int with size code 0, one byte at a time. A failed ASSERT here leaves
// the helper, not the test that called it.
void put_bytes(VmThread& thread, std::uint32_t address, std::vector<std::uint8_t> bytes) {
  for (std::size_t i = 0; i < bytes.size(); ++i)
    ASSERT_TRUE(write_vm_int(thread, address + static_cast<std::uint32_t>(i), 0, bytes[i]));
}

// Reads through the VM, so value() throws on an unreadable address and the test fails there.
std::vector<std::uint8_t> bytes_at(const VmThread& thread, std::uint32_t address, std::size_t n) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(read_vm_int(thread, address + i, 0).value()));
  return out;
}

TEST(VmTextArguments, TruncationNeverSplitsACharacter) {
  struct Case {
    std::uint8_t text_mode;  // 0 Shift_JIS, 1 UTF-8
    std::string text;
    // Counts text bytes without the terminator: capacity 4 holds two kana and writes five bytes.
    // Capacity 5 gives the same result, because the spare byte cannot take half of a character.
    std::uint32_t capacity;
    std::vector<std::uint8_t> written;  // NUL included
  };
  const std::vector<Case> cases = {
      {0, "あいう", 5, {0x82, 0xA0, 0x82, 0xA2, 0}},
      {0, "あいう", 4, {0x82, 0xA0, 0x82, 0xA2, 0}},
      {0, "あいう", 3, {0x82, 0xA0, 0}},
      {0, "aあ", 2, {'a', 0}},
      {0, "あいう", 0, {0}},
      {0, "ab", 9, {'a', 'b', 0}},
      {0, "\xEF\x9E\x81" "b", 1, {0x81, 0}},  // a private-use escape is its one byte
      {1, "あいう", 5, {0xE3, 0x81, 0x82, 0}},
      {1, "aé", 2, {'a', 0}},
  };
  for (const Case& c : cases) {
    VmThread thread = fresh_thread();
    thread.system81->lock()->text_mode = c.text_mode;
    // The filler is non-zero, so a terminator found afterwards was written by the call and not
    // left over from fresh memory.
    put_bytes(thread, 0x100, std::vector<std::uint8_t>(12, 0xEE));
    const auto written = encode_text_to_vm(thread, 0x100, c.text, c.capacity);
    ASSERT_TRUE(written.has_value()) << c.text;
    // The returned count leaves the terminator out.
    EXPECT_EQ(*written, c.written.size() - 1) << c.text << " " << c.capacity;
    EXPECT_EQ(bytes_at(thread, 0x100, c.written.size()), c.written) << c.text << " " << c.capacity;
  }
  VmThread thread = fresh_thread();
  const auto null = encode_text_to_vm(thread, 0, "a", 4);
  ASSERT_FALSE(null.has_value());
  EXPECT_EQ(null.error().message, "null writable Shift-JIS string pointer");
}

TEST(VmTextArguments, PackedStringLists) {
  VmThread thread = fresh_thread();
  const std::vector<std::string> texts = {"a", "bc"};
  // Address 0 measures without writing: a and bc with their terminators take 2 + 3 = 5 bytes.
  EXPECT_EQ(write_string_list(thread, 0, 0, texts).value().as_int(), 5);
  // One byte short answers -1, yet the first string is already in memory. With room for exactly 5
  // bytes the answer is the number of strings, 2.
  EXPECT_EQ(write_string_list(thread, 0x200, 4, texts).value().as_int(), -1);
  EXPECT_EQ(bytes_at(thread, 0x200, 3), (std::vector<std::uint8_t>{'a', 0, 0}));
  EXPECT_EQ(write_string_list(thread, 0x300, 5, texts).value().as_int(), 2);
  EXPECT_EQ(bytes_at(thread, 0x300, 5), (std::vector<std::uint8_t>{'a', 0, 'b', 'c', 0}));
  const std::vector<std::string> kana = {"あ"};
  EXPECT_EQ(write_string_list(thread, 0, 0, kana).value().as_int(), 3);  // Shift_JIS: two bytes and the NUL
}

TEST(VmTextArguments, ValuesAsText) {
  VmThread thread = fresh_thread();
  put_bytes(thread, 42, {'a', 'b', 'c', 0});
  EXPECT_EQ(value_to_text(thread, VmValue::Int(0), TextEncoding::ShiftJis).value(), "0x00000000");
  EXPECT_EQ(value_to_text(thread, VmValue::Int(42), TextEncoding::ShiftJis).value(), "abc");
  EXPECT_EQ(value_to_text(thread, VmValue::Func(0, 0x1234), TextEncoding::ShiftJis).value(), "0x00001234");
  EXPECT_EQ(value_to_text(thread, VmValue::None(), TextEncoding::ShiftJis).value(), "");
  // An unreadable address is an error for a Ptr, while an Int with the same number falls back to
  // eight hex digits, since it may be a plain number.
  EXPECT_FALSE(value_to_text(thread, VmValue::Ptr(0x3000000), TextEncoding::ShiftJis).has_value());
  EXPECT_EQ(value_to_text(thread, VmValue::Int(0x3000000), TextEncoding::ShiftJis).value(), "0x03000000");

  // A Str stored into a dword variable comes back as that text, whatever the bytes there are.
  ASSERT_TRUE(store_vm_value(thread, 0x400, 2, VmValue::Str("セーブ")));
  thread.memory[0x400] = 'x';  // bytes changed underneath the stored value
  thread.memory[0x401] = 'y';
  // The stored value is found by its address and wins over the changed bytes; the readers below
  // must agree on that.
  EXPECT_EQ(value_to_text(thread, VmValue::Int(0x400), TextEncoding::ShiftJis).value(), "セーブ");
  EXPECT_EQ(string_arg_from_value(thread, VmValue::Int(0x400)).value(), "セーブ");
  EXPECT_EQ(read_trace_string(thread, 0x400), "セーブ");
  push_value(thread, VmValue::Ptr(0x400));
  // The popped argument is the text encoded in Shift_JIS, two bytes for each of the three
  // characters and no terminator.
  EXPECT_EQ(pop_text_arg(thread).value(), (std::vector<std::uint8_t>{0x83, 0x5A, 0x81, 0x5B, 0x83, 0x75}));
}

TEST(VmTextArguments, ByteOrderMarksAndUtf8Mode) {
  VmThread thread = fresh_thread();
  put_bytes(thread, 0x100, {0xEF, 0xBB, 0xBF, 'A', 'B', 0});
  put_bytes(thread, 0x200, {0xFF, 0xFE, 0x42, 0x30, 0});  // UTF-16LE "あ"
  put_bytes(thread, 0x300, {0xE3, 0x81, 0x82, 0});        // UTF-8 "あ"
  put_bytes(thread, 0x400, {0x82, 0xA0, 0});              // Shift_JIS "あ"
  EXPECT_EQ(value_to_text(thread, VmValue::Ptr(0x100), TextEncoding::Utf8).value(), "AB");
  // The UTF-16 mark overrides the requested UTF-8, and the mark itself does not appear in the
  // text.
  EXPECT_EQ(value_to_text(thread, VmValue::Ptr(0x200), TextEncoding::Utf8).value(), "あ");
  EXPECT_EQ(value_to_text(thread, VmValue::Ptr(0x400), TextEncoding::ShiftJis).value(), "あ");
  // In Shift_JIS mode UTF-8 bytes are not taken as UTF-8.
  EXPECT_NE(value_to_text(thread, VmValue::Ptr(0x300), TextEncoding::ShiftJis).value(), "あ");
  const std::vector<std::uint8_t> bom_sjis = {0xEF, 0xBB, 0xBF, 0xE3, 0x81, 0x82};
  EXPECT_EQ(decode_bytes_to_text(thread, bom_sjis), "あ");  // a UTF-8 mark selects UTF-8
  // From here the mode byte is UTF-8, and the Shift_JIS that the next call requests no longer
  // decides: the bytes at 0x300 now read as あ.
  thread.system81->lock()->text_mode = 1;
  EXPECT_EQ(value_to_text(thread, VmValue::Ptr(0x300), TextEncoding::ShiftJis).value(), "あ");
  EXPECT_EQ(encode_vm_text(thread, "あ"), "あ");
  // 0xFF cannot occur in UTF-8. It becomes the replacement character U+FFFD, and decoding resumes
  // at the next byte.
  const std::vector<std::uint8_t> bad = {0xFF, 'a'};
  EXPECT_EQ(decode_bytes_to_text(thread, bad), "\xEF\xBF\xBD" "a");
}

TEST(VmTextArguments, PlainTextKeepsBytesThatDoNotRoundTrip) {
  VmThread thread = fresh_thread();
  const std::vector<std::uint8_t> text = {0x82, 0xA0, 'x'};
  ASSERT_TRUE(write_plain_text(thread, 0x100, text));
  EXPECT_EQ(bytes_at(thread, 0x100, 4), (std::vector<std::uint8_t>{0x82, 0xA0, 'x', 0}));
  // 0x7F is not a valid trail byte, so 0x81 0x7F is no character. The bytes must arrive unchanged,
  // followed by the terminator.
  const std::vector<std::uint8_t> odd = {0x81, 0x00 + 0x7F, 0xA0};  // not valid Shift_JIS pairs
  ASSERT_TRUE(write_plain_text(thread, 0x200, odd));
  EXPECT_EQ(bytes_at(thread, 0x200, 4), (std::vector<std::uint8_t>{0x81, 0x7F, 0xA0, 0}));
}

TEST(VmTextArguments, CopiesCarryStoredStrings) {
  VmThread thread = fresh_thread();
  put_bytes(thread, 0x100, {'h', 'i', 0});
  ASSERT_TRUE(copy_value_as_text(thread, 0x200, VmValue::Int(0x100)));
  EXPECT_EQ(bytes_at(thread, 0x200, 3), (std::vector<std::uint8_t>{'h', 'i', 0}));
  // None is copied as empty text: a single terminator over the h of the earlier copy.
  ASSERT_TRUE(copy_value_as_text(thread, 0x200, VmValue::None()));
  EXPECT_EQ(bytes_at(thread, 0x200, 1), (std::vector<std::uint8_t>{0}));
  ASSERT_TRUE(store_vm_value(thread, 0x300, 2, VmValue::Str("名前")));
  // The source is a stored Str, and the copy at 0x500 must read back as the same text.
  ASSERT_TRUE(copy_c_string(thread, 0x500, 0x300));
  EXPECT_EQ(read_vm_string_sjis(thread, 0x500).value(), "名前");
  const auto program = copy_value_as_text(thread, 0x200, VmValue::Program(nullptr));
  ASSERT_FALSE(program.has_value());
  EXPECT_EQ(program.error().message, "program value cannot be copied as a C string");
  EXPECT_FALSE(copy_c_string(thread, 0x200, 0x3000000).has_value());
}

// Count 0 gives the part up to and including the first separator. A count n above 0 gives the
// first n + 1 components without a closing separator, so 1 on a\b\c is a\b. Too few components
// give no result, a negative count gives an empty prefix, and a zero byte ends the path.
TEST(VmTextArguments, ShiftJisPathPrefix) {
  const auto prefix = [](std::vector<std::uint8_t> in, std::int32_t count) { return sjis_path_prefix(in, count); };
  using Bytes = std::vector<std::uint8_t>;
  const Bytes abcd = {'a', 'b', '\\', 'c', 'd'};
  EXPECT_EQ(prefix(abcd, 0), (Bytes{'a', 'b', '\\'}));
  EXPECT_EQ(prefix(abcd, 1), abcd);
  EXPECT_EQ(prefix(abcd, 2), std::nullopt);
  EXPECT_EQ(prefix({'a', '\\', 'b', '\\', 'c'}, 1), (Bytes{'a', '\\', 'b'}));
  EXPECT_EQ(prefix(abcd, -1), Bytes{});
  EXPECT_EQ(prefix({}, 0), std::nullopt);
  // 0x95 0x5C is one character (表): its trail byte is no separator.
  EXPECT_EQ(prefix({0x95, '\\', 'x', '\\', 'y'}, 0), (Bytes{0x95, '\\', 'x', '\\'}));
  EXPECT_EQ(prefix({'a', 0, '\\', 'b'}, 0), (Bytes{'a'}));
}

}  // namespace
}  // namespace quillmere::vm
