#include "quillmere-app/raster/src/text/text_cells.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "quillmere-app/raster/src/text/graph_text.hpp"

namespace quillmere::app {
namespace {

using script::TextEncoding;

struct EncodeCase {
  TextEncoding encoding;
  std::string_view text;
  std::string_view bytes;
};

// The expected bytes are glibc iconv's, made once with
//   printf '%s' TEXT | iconv -f UTF-8 -t CP932|GBK|CP949 | xxd -p
// so the table-based encoder is held to an independent implementation. (glibc's CP932 also takes
// U+301C for 0x8160; the game encoding's tables only take U+FF5E, which is what game bytes decode to.)
TEST(EncodeGameTextTest, MatchesTheCodePagesOfAnIndependentEncoder) {
  const EncodeCase cases[] = {
      {TextEncoding::ShiftJis, "A漢字かな、。ー～①Ⅱ＄ｶﾞ\n",
       "\x41\x8a\xbf\x8e\x9a\x82\xa9\x82\xc8\x81\x41\x81\x42\x81\x5b\x81\x60\x87\x40\x87\x55\x81\x90\xb6\xde\x0a"},
      {TextEncoding::Gbk, "A汉字中文，。—", "\x41\xba\xba\xd7\xd6\xd6\xd0\xce\xc4\xa3\xac\xa1\xa3\xa1\xaa"},
      {TextEncoding::EucKr, "A한국어，。", "\x41\xc7\xd1\xb1\xb9\xbe\xee\xa3\xac\xa1\xa3"},
      {TextEncoding::ShiftJis, "", ""},
  };
  for (const EncodeCase& c : cases)
    EXPECT_EQ(encode_game_text(c.text, c.encoding), std::string(c.bytes)) << c.text;
}

TEST(EncodeGameTextTest, ShiftJisEscapesBecomeTheirGameBytesAgain) {
  // U+F7FF carries the lone byte 0xFF; U+F8101 carries the pair 0x81 0x01.
  EXPECT_EQ(encode_game_text("a\xEF\x9F\xBF" "b", TextEncoding::ShiftJis), std::string("a\xFF" "b"));
  EXPECT_EQ(encode_game_text("\xF3\xB8\x84\x81", TextEncoding::ShiftJis), std::string("\x81\x01"));
}

struct PathCase {
  std::string_view text;
  TextEncoding encoding;
  bool glyph_path;
};

TEST(NeedsCpuTextPathTest, OnlyTextsTheCellsCannotHoldTakeTheGlyphPath) {
  const PathCase cases[] = {
      {"\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D", TextEncoding::ShiftJis, true},  // Hebrew: right to left
      {"e\xCC\x81", TextEncoding::ShiftJis, true},                         // e + combining acute
      {"a\xE2\x80\x8B" "b", TextEncoding::ShiftJis, true},                 // U+200B
      {"a\xC2\xAD" "b", TextEncoding::ShiftJis, true},                     // U+00AD
      {"x\xEF\x9F\xBF", TextEncoding::ShiftJis, true},  // the escape of an undecodable byte
      {"한", TextEncoding::ShiftJis, true},              // Shift_JIS has no hangul
      {"한", TextEncoding::EucKr, false},
      {"かなカナ漢字", TextEncoding::ShiftJis, false},
      {"plain ASCII 123", TextEncoding::ShiftJis, false},
      {"", TextEncoding::ShiftJis, false},
  };
  for (const PathCase& c : cases) EXPECT_EQ(needs_cpu_text_path(c.text, c.encoding), c.glyph_path) << c.text;
}

}  // namespace
}  // namespace quillmere::app
