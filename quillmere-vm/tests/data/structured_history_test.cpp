// The structured history: the bounded newest-first ring, the field limits with the two calls' texts,
// the record image written back (cut to its slots) and read from memory.

#include "quillmere-vm/src/data/structured_history.hpp"

#include <gtest/gtest.h>

#include "quillmere-vm/tests/builtins/builtin_harness.hpp"

namespace quillmere::vm {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::Builtins;
using testing::I;
using testing::S;

// Appends through Sys80_94: the four texts, then value0..value8 = base..base+8 (call order).
void append(Builtins& b, std::string_view archive, std::string_view file, std::string_view name,
            std::string_view message, std::int32_t base = 0) {
  std::vector<VmValue> args;
  for (std::int32_t i = 0; i < 9; ++i) args.push_back(I(base + i));
  for (const std::string_view t : {archive, file, name, message}) args.push_back(S(t));
  ASSERT_TRUE(b.value(0x80, 0x94, std::move(args)).is_none());
}

TEST(StructuredHistory, RingReadsNewestFirst) {
  Builtins b;
  append(b, "a", "f", "n", "m");  // before any reset: dropped
  EXPECT_EQ(b.value(0x80, 0x91).as_int(), 0);
  ASSERT_TRUE(b.value(0x80, 0x90, {I(3)}).is_none());
  for (const char* message : {"A", "B", "C", "D"}) append(b, "arc", "file", "name", message);
  EXPECT_EQ(b.value(0x80, 0x91).as_int(), 3);
  EXPECT_EQ(b.value(0x80, 0x95, {I(0x1000), I(0)}).as_int(), 1);
  EXPECT_EQ(b.text_at(0x1000 + 256), "D");
  EXPECT_EQ(b.value(0x80, 0x95, {I(0x1000), I(2)}).as_int(), 1);
  EXPECT_EQ(b.text_at(0x1000 + 256), "B");
  EXPECT_EQ(b.error(0x80, 0x95, {I(0x1000), I(3)}), "無効なヒストリインデックス [ 3 ] が指定されました");
  EXPECT_EQ(b.error(0x80, 0x97, {I(0x1000), I(-1)}), "無効なヒストリインデックス [ -1 ] が指定されました");
  // A huge capacity is taken as 65536; a reset empties the ring.
  ASSERT_TRUE(b.value(0x80, 0x90, {I(-1)}).is_none());
  EXPECT_EQ(b.thread.system80->lock()->history_capacity, kHistoryMaxCapacity);
  EXPECT_EQ(b.value(0x80, 0x91).as_int(), 0);
  EXPECT_TRUE(b.thread.value_stack.empty());
}

TEST(StructuredHistory, FieldLimitsNameTheirColumn) {
  struct Case {
    HistoryRecord record;
    std::string fields_text;
    std::string image_text;
  };
  const auto with = [](std::string HistoryRecord::*member, std::string text) {
    HistoryRecord r;
    r.*member = std::move(text);
    return r;
  };
  const Case cases[] = {
      {with(&HistoryRecord::name, std::string(31, 'n')), "", ""},
      {with(&HistoryRecord::name, std::string(32, 'n')), "指定された名前は31文字を超えています", "名前が31文字を超えています"},
      // Sixteen kana are 32 bytes of Shift_JIS although fewer characters.
      {with(&HistoryRecord::archive_name, "あいうえおかきくけこさしすせそた"), "指定されたアーカイブ名は31文字を超えています",
       "アーカイブ名が31文字を超えています"},
      {with(&HistoryRecord::file_name, std::string(32, 'f')), "指定されたファイル名は31文字を超えています",
       "ファイル名が31文字を超えています"},
      {with(&HistoryRecord::message, std::string(255, 'm')), "", ""},
      {with(&HistoryRecord::message, std::string(256, 'm')), "指定されたメッセージは255文字を超えています",
       "メッセージが255文字を超えています"},
      {with(&HistoryRecord::reading_list, std::string(512, 'r')), "読み仮名リストが511文字を超えています",
       "読み仮名リストが511文字を超えています"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(validate_history_record(c.record, false).value_or(""), c.fields_text);
    EXPECT_EQ(validate_history_record(c.record, true).value_or(""), c.image_text);
  }
  // The first field over its limit, in field order, is the one named.
  HistoryRecord both = with(&HistoryRecord::message, std::string(300, 'm'));
  both.file_name = std::string(40, 'f');
  EXPECT_EQ(validate_history_record(both, true), "ファイル名が31文字を超えています");

  Builtins b;
  ASSERT_TRUE(b.value(0x80, 0x90, {I(5)}).is_none());
  std::vector<VmValue> args(9, I(0));
  const std::string long_name(32, 'n');
  for (const std::string_view t : {std::string_view("arc"), std::string_view("file"), std::string_view(long_name),
                                   std::string_view("m")})
    args.push_back(S(t));
  EXPECT_EQ(b.error(0x80, 0x94, std::move(args)), "指定された名前は31文字を超えています");
  EXPECT_EQ(b.value(0x80, 0x91).as_int(), 0);
}

TEST(StructuredHistory, ImagesInAndOut) {
  Builtins b;
  ASSERT_TRUE(b.value(0x80, 0x90, {I(4)}).is_none());
  // An image in memory: values, texts, a reading list.
  const std::uint32_t in = 0x2000;
  b.poke(in, {100});
  for (std::uint32_t i = 1; i < 9; ++i) b.poke(in + 60 + 4 * i, {100 + i});
  ASSERT_TRUE(write_c_string(b.thread, in + 160, "sys.arc"));
  ASSERT_TRUE(write_c_string(b.thread, in + 192, "scene01"));
  ASSERT_TRUE(write_c_string(b.thread, in + 224, "先生"));
  ASSERT_TRUE(write_c_string(b.thread, in + 256, "こんにちは"));
  ASSERT_TRUE(write_c_string(b.thread, in + 512, "せんせい"));
  ASSERT_TRUE(b.value(0x80, 0x96, {I(in)}).is_none());
  append(b, "a", "f", "n", "fields call", 7);

  // Read back over memory full of 0xEE: zeros where nothing is written, nothing past the image.
  const std::uint32_t out = 0x4000;
  b.poke_bytes(out, Bytes(1100, 0xEE));
  EXPECT_EQ(b.value(0x80, 0x97, {I(out), I(1)}).as_int(), 1);
  EXPECT_EQ(b.peek(out), 100u);
  EXPECT_EQ(b.peek(out + 4), 0u);
  EXPECT_EQ(b.peek(out + 92), 108u);
  EXPECT_EQ(b.text_at(out + 224), "先生");
  EXPECT_EQ(b.text_at(out + 256), "こんにちは");
  EXPECT_EQ(b.text_at(out + 512), "せんせい");
  EXPECT_EQ(b.bytes_at(out + 1024, 4), (Bytes{0xEE, 0xEE, 0xEE, 0xEE}));
  // The fields call has no reading list: the extended read leaves that slot empty.
  EXPECT_EQ(b.value(0x80, 0x97, {I(out), I(0)}).as_int(), 1);
  EXPECT_EQ(b.text_at(out + 512), "");
  EXPECT_EQ(b.peek(out + 64), 8u);
  // The plain read stops at 512 bytes.
  b.poke_bytes(out, Bytes(1100, 0xEE));
  EXPECT_EQ(b.value(0x80, 0x95, {I(out), I(1)}).as_int(), 1);
  EXPECT_EQ(b.bytes_at(out + 512, 4), (Bytes{0xEE, 0xEE, 0xEE, 0xEE}));

  // Engine variant 8 writes value0..value7 side by side and leaves 64..92 zero.
  b.thread.engine_variant = 8;
  EXPECT_EQ(b.value(0x80, 0x95, {I(out), I(1)}).as_int(), 1);
  EXPECT_EQ(b.peek(out + 28), 107u);
  EXPECT_EQ(b.peek(out + 64), 0u);
}

TEST(StructuredHistory, ReadBackCutsTextsToTheirSlots) {
  Builtins b;
  b.thread.engine_variant = 1;  // UTF-8 strings: Japanese text takes more bytes than in Shift_JIS
  ASSERT_TRUE(b.value(0x80, 0x90, {I(1)}).is_none());
  // Fifteen kana: 30 bytes of Shift_JIS (within the limit), 45 of UTF-8.
  const std::string name = "あいうえおかきくけこさしすせそ";
  append(b, "arc", "file", name, "after");
  const std::uint32_t out = 0x6000;
  EXPECT_EQ(b.value(0x80, 0x95, {I(out), I(0)}).as_int(), 1);
  // Ten whole characters fit 31 bytes; the message slot after it is untouched by the name.
  const auto written = read_vm_text(b.thread, out + 224, script::TextEncoding::ShiftJis);
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, "あいうえおかきくけこ");
  EXPECT_EQ(b.text_at(out + 256), "after");
}

}  // namespace
}  // namespace quillmere::vm
