// The sentence table: the image parser's limits (all or nothing), lookups, and the two calls that load
// and query it from VM memory (engine variants 1 and 2 only).

#include "quillmere-vm/src/data/sentence_table.hpp"

#include <gtest/gtest.h>

#include "platform/bytes/checked.hpp"
#include "quillmere-vm/tests/builtins/builtin_harness.hpp"

namespace quillmere::vm {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::Builtins;
using testing::I;
using testing::S;

// Writes sentence-table images the way a game's tools would.
class ImageWriter {
public:
  // The count is written as given and never compared with the sections added later, which lets a
  // test build images whose counts do not match their content.
  explicit ImageWriter(std::uint32_t sections) { u32(sections); }
  // Layout is the name, its 0 byte, then a 32-bit entry count. For a well-formed image the caller
  // must follow with exactly that many entries.
  ImageWriter& section(std::string_view name, std::uint32_t entries) {
    text(name);
    u32(entries);
    return *this;
  }
  ImageWriter& entry(std::string_view key, std::string_view value) {
    text(key);
    text(value);
    return *this;
  }
  // Adds bytes without terminator or count, for images that break off or run on where the other
  // methods would write complete fields.
  ImageWriter& raw(std::initializer_list<std::uint8_t> bytes) {
    bytes_.insert(bytes_.end(), bytes);
    return *this;
  }
  // Returns a reference into the writer. Callers that chain from a temporary must copy it, or
  // finish using it, within the same full expression.
  [[nodiscard]] const Bytes& bytes() const { return bytes_; }

private:
  void u32(std::uint32_t v) {
    // The old size is kept as an offset because resize may move the storage; data() is therefore
    // read only afterwards.
    const std::size_t at = bytes_.size();
    bytes_.resize(at + 4);
    platform::store_le<std::uint32_t>(bytes_.data() + at, v);
  }
  void text(std::string_view t) {
    bytes_.insert(bytes_.end(), t.begin(), t.end());
    bytes_.push_back(0);
  }
  Bytes bytes_;
};

// A section of `n` entries with keys "0", "1", ...
void numbered(ImageWriter& w, std::string_view name, std::uint32_t n) {
  // Keys are distinct so that a duplicate cannot be the reason for a refusal, and values are empty
  // to keep large images small.
  w.section(name, n);
  for (std::uint32_t i = 0; i < n; ++i) w.entry(std::to_string(i), "");
}

TEST(SentenceTableImage, LimitsAreAllOrNothing) {
  const std::string longest(65536, 'x');
  const std::string too_long(65537, 'x');
  ImageWriter counts_ok(2);
  // The entry limit applies to the sum over sections: 200000 + 62144 = 262144 loads, and one more
  // entry is refused.
  numbered(counts_ok, "a", 200000);
  numbered(counts_ok, "b", 62144);
  ImageWriter one_more(2);
  numbered(one_more, "a", 200000);
  numbered(one_more, "b", 62145);
  struct Case {
    std::string name;
    Bytes image;
    bool loads;
  };
  // The smallest valid image is a zero section count, four bytes, and anything left over after the
  // last section is refused. 0xC3 opens a two-byte UTF-8 sequence that the terminator cuts short.
  // The last row has only two of the four bytes of its entry count.
  const Case cases[] = {
      {"empty", ImageWriter(0).bytes(), true},
      {"trailing byte", ImageWriter(0).raw({0}).bytes(), false},
      {"three bytes", Bytes{0, 0, 0}, false},
      {"4097 sections", ImageWriter(4097).bytes(), false},
      {"262144 entries", counts_ok.bytes(), true},
      {"262145 entries", one_more.bytes(), false},
      {"65536-byte text", ImageWriter(1).section("s", 1).entry("k", longest).bytes(), true},
      {"65537-byte text", ImageWriter(1).section("s", 1).entry("k", too_long).bytes(), false},
      {"duplicate section", ImageWriter(2).section("s", 0).section("s", 0).bytes(), false},
      {"duplicate key", ImageWriter(1).section("s", 2).entry("k", "1").entry("k", "2").bytes(), false},
      {"invalid UTF-8", ImageWriter(1).section("s", 1).entry("k", "\xC3").bytes(), false},
      {"unterminated", ImageWriter(1).section("s", 1).raw({'k'}).bytes(), false},
      {"count cut off", ImageWriter(1).raw({'s', 0, 1, 0}).bytes(), false},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_sentence_table(c.image).has_value(), c.loads) << c.name;

  const auto table = parse_sentence_table(
      ImageWriter(2).section("名前", 2).entry("a", "あ").entry("", "empty key").section("", 1).entry("x", "y").bytes());
  ASSERT_TRUE(table);
  EXPECT_EQ(sentence_table_lookup(*table, "名前", "a"), "あ");
  EXPECT_EQ(sentence_table_lookup(*table, "名前", ""), "empty key");
  EXPECT_EQ(sentence_table_lookup(*table, "", "x"), "y");
  // Key "x" exists, but in the section with the empty name; a lookup stays within the section it
  // was given.
  EXPECT_FALSE(sentence_table_lookup(*table, "名前", "x"));
  EXPECT_FALSE(sentence_table_lookup(*table, "none", "a"));
}

TEST(SentenceTableCalls, LoadKeepsThePreviousTableOnRefusal) {
  Builtins b;
  b.thread.engine_variant = 1;
  const Bytes good = ImageWriter(1).section("menu", 2).entry("start", "はじめる").entry("blank", "").bytes();
  b.poke_bytes(0x10000, good);
  EXPECT_EQ(b.value(0x81, 0xD8, {I(0x10000), I(static_cast<std::int32_t>(good.size()))}).as_int(), 1);
  // A repeated section name makes the image invalid although both sections are empty.
  const Bytes bad = ImageWriter(2).section("s", 0).section("s", 0).bytes();
  b.poke_bytes(0x20000, bad);
  EXPECT_EQ(b.value(0x81, 0xD8, {I(0x20000), I(static_cast<std::int32_t>(bad.size()))}).as_int(), 0);
  EXPECT_EQ(b.value(0x81, 0xD8, {I(0x20000), I(0)}).as_int(), 0);            // size 0 with an address
  EXPECT_EQ(b.value(0x81, 0xD8, {I(0x20000), I(0x1000001)}).as_int(), 0);    // above 16 MiB, before any read
  EXPECT_NE(b.error(0x81, 0xD8, {I(0x7FFFFFF0), I(16)}), "");               // outside memory: the call fails

  // The lookup writes the UTF-8 bytes as stored and records the text as a string value.
  const std::string expected = "はじめる";
  // Finding this text after the refused loads shows that the first table is still in place. The
  // answer counts UTF-8 bytes without the terminator: four kana of three bytes each give 12.
  EXPECT_EQ(b.value(0x81, 0xDA, {I(0x3000), S("menu"), S("start")}).as_int(), static_cast<std::int32_t>(expected.size()));
  Bytes written(expected.begin(), expected.end());
  written.push_back(0);
  EXPECT_EQ(b.bytes_at(0x3000, written.size()), written);
  // The same address also yields a string value, besides the raw bytes checked above.
  const auto stored = load_vm_value(b.thread, 0x3000, 2);
  ASSERT_TRUE(stored && stored->is_str());
  EXPECT_EQ(stored->as_str(), expected);
  // An empty text answers 0 like a miss but still writes its 0 byte; destination 0 writes nothing.
  b.poke(0x4000, {0x41414141});
  EXPECT_EQ(b.value(0x81, 0xDA, {I(0x4000), S("menu"), S("blank")}).as_int(), 0);
  // Only the lowest byte is compared, since the terminator is the single byte written for an empty
  // text.
  EXPECT_EQ(b.peek(0x4000) & 0xFF, 0u);
  EXPECT_EQ(b.value(0x81, 0xDA, {I(0), S("menu"), S("start")}).as_int(), static_cast<std::int32_t>(expected.size()));
  b.poke(0x5000, {0x41414141});
  // A miss leaves the destination alone, which is how a script can tell it from an empty text, as
  // both answer 0.
  EXPECT_EQ(b.value(0x81, 0xDA, {I(0x5000), S("menu"), S("none")}).as_int(), 0);
  EXPECT_EQ(b.peek(0x5000), 0x41414141u);

  // Size 0 at address 0 empties the table.
  EXPECT_EQ(b.value(0x81, 0xD8, {I(0), I(0)}).as_int(), 1);
  // The same lookup succeeded earlier, so 0 now shows that the table is gone.
  EXPECT_EQ(b.value(0x81, 0xDA, {I(0), S("menu"), S("start")}).as_int(), 0);
  // No call in this test, refused or failed ones included, may leave arguments behind on the
  // stack.
  EXPECT_TRUE(b.thread.value_stack.empty());
}

TEST(SentenceTableCalls, OtherEngineVariantsDoNotServeThem) {
  for (const std::uint8_t variant : {0, 3, 8}) {
    Builtins b;
    b.thread.engine_variant = variant;
    // These arguments are valid and answer 1 under variant 1, so the variant alone decides the
    // outcome here.
    auto answer = b.call(0x81, 0xD8, {I(0), I(0)});
    ASSERT_TRUE(answer);
    // An empty answer means the call was not served, which differs both from a failure and from
    // the answer 0.
    EXPECT_FALSE(answer->has_value());
  }
}

}  // namespace
}  // namespace quillmere::vm
