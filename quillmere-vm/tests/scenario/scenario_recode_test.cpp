#include "quillmere-vm/src/scenario/scenario.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quillmere::vm {
namespace {

using script::TextEncoding;

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

struct RecodeCase {
  const char* name;
  std::string input;
  TextEncoding target;
  std::optional<std::vector<std::uint8_t>> expected;
};

TEST(RecodeUtf8Literal, Cases) {
  const RecodeCase cases[] = {
      {"utf8 target", "\xE3\x81\x82", TextEncoding::Utf8, std::nullopt},
      {"ascii only", "abc", TextEncoding::ShiftJis, std::nullopt},
      {"empty", "", TextEncoding::ShiftJis, std::nullopt},
      {"invalid utf8", "a\xE3\x81", TextEncoding::ShiftJis, std::nullopt},
      {"lone continuation", "\x80", TextEncoding::Gbk, std::nullopt},
      {"hiragana", "\xE3\x81\x82" "A", TextEncoding::ShiftJis, std::vector<std::uint8_t>{0x82, 0xA0, 0x41}},
      {"euro not in shift_jis", "x\xE2\x82\xAC", TextEncoding::ShiftJis, std::vector<std::uint8_t>{'x', '?'}},
      {"cyrillic", "\xD0\x96", TextEncoding::Windows1251, std::vector<std::uint8_t>{0xC6}},
      {"e acute not in 1251", "\xC3\xA9!", TextEncoding::Windows1251, std::vector<std::uint8_t>{'?', '!'}},
      {"hangul", "\xEA\xB0\x80", TextEncoding::EucKr, std::vector<std::uint8_t>{0xB0, 0xA1}},
      {"astral to gbk has no four-byte form", "\xF0\x9F\x98\x80", TextEncoding::Gbk, std::vector<std::uint8_t>{'?'}},
  };
  for (const RecodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(recode_utf8_literal(bytes_of(c.input), c.target), c.expected);
  }
}

}  // namespace
}  // namespace quillmere::vm
