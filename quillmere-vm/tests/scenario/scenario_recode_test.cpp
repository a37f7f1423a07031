/*
 * Checks recoding at two levels: recode_utf8_literal on single strings for several target
 * encodings, then recode_program_string_literals on a whole assembled program, where the new text
 * has to fit in the place of the old.
 */
#include "quillmere-vm/src/scenario/scenario.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tools/assembler/src/assembler.hpp"

namespace quillmere::vm {
namespace {

using script::TextEncoding;

std::vector<std::uint8_t> literal_bytes(std::string_view s) { return {s.begin(), s.end()}; }

struct RecodeCase {
  const char* name;
  // A std::string holding raw bytes, so inputs may be invalid UTF-8. The name field goes into
  // SCOPED_TRACE to identify a failing row.
  std::string input;
  TextEncoding target;
  std::optional<std::vector<std::uint8_t>> expected;
};

TEST(RecodeUtf8Literal, Cases) {
  // The hiragana input is split into two literals because A is a hex digit and would otherwise be
  // read as part of the \x82 escape.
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
    EXPECT_EQ(recode_utf8_literal(literal_bytes(c.input), c.target), c.expected);
  }
}

TEST(RecodeProgramStringLiterals, RewritesEachReferencedLiteralOnce) {
  auto image = assembler::assemble(R"(
.func main
    push_string text
    push_string text
    push_string plain
    push_string euro
    ret
text:
    .string "\xE3\x81\x82\xE3\x81\x84"
plain:
    .string "abc"
euro:
    .string "\xE2\x82\xAC"
)");
  ASSERT_TRUE(image) << image.error().text();
  // Works on a copy, so *image keeps the UTF-8 bytes for the second half of the test.
  std::vector<std::uint8_t> bytes = *image;
  const auto find = [&](std::string_view needle) {
    const std::vector<std::uint8_t> n(needle.begin(), needle.end());
    return std::search(bytes.begin(), bytes.end(), n.begin(), n.end()) - bytes.begin();
  };
  // Both positions have to be found before recoding, which overwrites the very bytes searched for.
  const auto text_at = find("\xE3\x81\x82");
  const auto euro_at = find("\xE2\x82\xAC");
  // Of four pushes, two refer to the same literal and one to plain ASCII, which leaves text and
  // euro to count. The euro sign shrinks from three bytes to '?', and zeros fill the rest up to
  // the old NUL.
  EXPECT_EQ(recode_program_string_literals(bytes, TextEncoding::ShiftJis), 2u);
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + text_at, bytes.begin() + text_at + 7),
            (std::vector<std::uint8_t>{0x82, 0xA0, 0x82, 0xA2, 0, 0, 0}));
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + euro_at, bytes.begin() + euro_at + 4),
            (std::vector<std::uint8_t>{'?', 0, 0, 0}));
  std::vector<std::uint8_t> untouched = *image;
  EXPECT_EQ(recode_program_string_literals(untouched, TextEncoding::Utf8), 0u);
  EXPECT_EQ(untouched, *image);
}

}  // namespace
}  // namespace quillmere::vm
