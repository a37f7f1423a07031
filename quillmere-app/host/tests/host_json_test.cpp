/*
 * Pins down how host JSON is read and written. Reading has a nesting limit and a size cap, and its
 * errors name a byte offset in valid UTF-8; parsed objects come back sorted by key. Written
 * documents keep the order in which keys were added instead, and ill-formed text is repaired on
 * the way out.
 */
#include "quillmere-app/host/src/host_json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/text/utf8.hpp"

namespace quillmere::app {
namespace {

std::string arrays(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// Each level opens with the five bytes {"a": and so level n starts at byte 5 * (n - 1), which
// gives the offset 320 expected for the 65th.
std::string objects(std::size_t levels) {
  std::string text;
  for (std::size_t i = 0; i < levels; ++i) text += R"({"a":)";
  text += "1";
  return text + std::string(levels, '}');
}

TEST(HostJson, NestingPastSixtyFourLevelsIsRefusedWhereItBegins) {
  struct Case {
    std::string text;
    const char* error;  // null: parses
  };
  // The mixed case shows that closed siblings do not count. The outer bracket is level 1,
  // objects(63) takes bytes 1 to 379 and closes again, and the comma is byte 380. The inner arrays
  // start at 381 on level 2, so their 64th bracket, at 381 + 63 = 444, is the 65th level.
  const Case cases[] = {
      {arrays(64), nullptr},
      {objects(64), nullptr},
      {arrays(65), "nesting deeper than 64 levels at byte offset 64"},
      {objects(65), "nesting deeper than 64 levels at byte offset 320"},
      {"[" + objects(63) + "," + arrays(64) + "]", "nesting deeper than 64 levels at byte offset 444"},
      // Brackets inside strings are text, not nesting.
      {R"(["[[[[)" + std::string(100, '[') + R"(\"]"])", nullptr},
      // The limit stops the parser at the 65th level, however deep the rest would go.
      {arrays(100'000), "nesting deeper than 64 levels at byte offset 64"},
  };
  for (const Case& c : cases) {
    const auto parsed = parse_host_json(c.text);
    if (c.error == nullptr) {
      EXPECT_TRUE(parsed) << c.text.substr(0, 80) << ": " << parsed.error();
    } else {
      ASSERT_FALSE(parsed) << c.text.substr(0, 80);
      EXPECT_EQ(parsed.error(), c.error);
    }
  }
}

TEST(HostJson, DocumentsOverTheirCapAreRefusedUnread) {
  EXPECT_EQ(parse_host_json(R"({"a":"12345"})", 12).error(), "document of 13 bytes is larger than 12 bytes");
  EXPECT_TRUE(parse_host_json(R"({"a":"12345"})", 13));
  // The frame {"t":""} is 8 bytes, so this document is exactly as long as the default cap allows.
  // The space added below is legal JSON, which leaves the size as the only ground for refusal.
  const std::string answer = R"({"t":")" + std::string(kMaxHostAnswerBytes - 8, 'x') + R"("})";
  EXPECT_TRUE(parse_host_json(answer));
  EXPECT_FALSE(parse_host_json(answer + " "));
  EXPECT_TRUE(parse_host_json(answer + " ", kMaxHostAnswerBytes + 1));
}

TEST(HostJson, ParserMessagesAreValidUtf8AndNameTheByteOffset) {
  // Offsets count bytes from 0: in {"a":1,} the closing brace that should have been a key is byte
  // 7. The inputs with stray bytes matter for the UTF-8 check, since a message quoting them raw
  // would fail it.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"\xFF\xC0\x80", "at byte offset 0"},
      {"{\"a\":\xC0\x80}", "at byte offset 5"},
      {"{\"a\":\"\xE3\x81\"", "at byte offset "},
      {"{\"a\":1,}", "at byte offset 7"},
      {"", "at byte offset 0"},
      {"{} x", "at byte offset 3"},
  };
  for (const auto& [text, offset] : cases) {
    const auto parsed = parse_host_json(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_TRUE(platform::text::is_valid_utf8(parsed.error())) << parsed.error();
    EXPECT_NE(parsed.error().find(offset), std::string::npos) << parsed.error();
  }
}

TEST(HostJson, InputObjectsAreSortedAndADuplicateKeepsItsLastValue) {
  const auto parsed = parse_host_json(R"({"b":1,"a":{"y":2,"x":3},"b":4})");
  ASSERT_TRUE(parsed);
  std::vector<std::string> keys;
  for (const auto& [key, value] : parsed->items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(json_value_to_u64(*json_member(*parsed, "b")), 4u);
  EXPECT_EQ(json_member(*parsed, "a")->begin().key(), "x");
}

TEST(HostJson, WrittenDocumentsKeepTheirOrderAndAreValidUtf8) {
  // Here z stays ahead of a, unlike in a parsed object, and the lone FF byte is written as U+FFFD,
  // which is EF BF BD.
  HostDocument document;
  document["z"] = 1;
  document["a"] = std::string("\xFF" "ok");
  EXPECT_EQ(dump_compact(document), "{\"z\":1,\"a\":\"\xEF\xBF\xBDok\"}");
}

}  // namespace
}  // namespace quillmere::app
