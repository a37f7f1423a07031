#include "quillmere-app/raster/src/text/text_cells.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "quillmere-app/raster/src/session/raster_session.hpp"
#include "quillmere-app/raster/tests/text/raster_text_support.hpp"
#include "quillmere-app/raster/tests/text/system_font_session.hpp"
#include "quillmere-app/raster/src/text/cpu_glyphs.hpp"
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

// Noto Sans CJK JP draws kana and Latin letters alike.
class TextCellsTest : public testing::SystemFontSessionTest {
protected:
  void SetUp() override {
    testing::SystemFontSessionTest::SetUp();
    install_system_font("Noto Sans CJK JP");
  }

  static DirectCellsText direct(std::string_view bytes) {
    DirectCellsText t;
    t.text = bytes;
    t.size = 24;
    t.colour = 0xAABBCC;
    t.destination = {640, 480};
    return t;
  }
  static StyledCellsText styled(std::string_view bytes, std::int32_t height = 20) {
    StyledCellsText t;
    t.text = bytes;
    t.height = height;
    t.width_percent = 100;
    t.colour = 0xAABBCC;
    t.destination = {640, 480};
    return t;
  }
};

struct CellPlace {
  std::int32_t x, y;
  std::uint32_t width;
  friend bool operator==(const CellPlace&, const CellPlace&) = default;
};

std::vector<CellPlace> cell_places(const GlyphRun& run) {
  std::vector<CellPlace> out;
  for (const PlacedGlyph& g : run.glyphs) out.push_back({g.x, g.y, g.image.width});
  return out;
}

std::size_t ink_pixels(const image::RgbaImage& image) {
  std::size_t count = 0;
  for (std::size_t i = 3; i < image.pixels.size(); i += 4) count += image.pixels[i] != 0;
  return count;
}

// The leftmost and rightmost columns holding ink.
std::pair<std::int64_t, std::int64_t> ink_columns(const image::RgbaImage& image) {
  std::int64_t left = image.width, right = -1;
  for (std::uint32_t v = 0; v < image.height; ++v)
    for (std::uint32_t u = 0; u < image.width; ++u)
      if (image.pixels[(std::size_t{v} * image.width + u) * 4 + 3] != 0) {
        left = std::min<std::int64_t>(left, u);
        right = std::max<std::int64_t>(right, u);
      }
  return {left, right};
}

struct DirectCase {
  std::string_view name;
  std::string_view bytes;
  BitmapSize destination;
  std::int32_t measure;
  std::vector<CellPlace> cells;
};

TEST_F(TextCellsTest, DirectCellsAdvanceWrapAndFeedLines) {
  const DirectCase cases[] = {
      {"two half cells", "ab", {640, 480}, 24, {{0, 0, 12}, {12, 0, 12}}},
      {"one full cell", "\x82\xA0", {640, 480}, 24, {{0, 0, 24}}},
      {"LF at full pitch", "a\na", {640, 480}, 24, {{0, 0, 12}, {0, 24, 12}}},
      {"pitch 50 %", "\x03\x32" "a\na", {640, 480}, 24, {{0, 0, 12}, {0, 12, 12}}},
      {"no wrap past the width", "aaa", {30, 480}, 36, {{0, 0, 12}, {12, 0, 12}, {24, 0, 12}}},
      {"0x04 wraps", "\x04" "aaa", {30, 480}, 36, {{0, 0, 12}, {12, 0, 12}, {0, 24, 12}}},
      {"the first cell outside ends", "a\na\na", {640, 40}, 24, {{0, 0, 12}, {0, 24, 12}}},
      {"a 0 byte ends", std::string_view("a\0b", 3), {640, 480}, 12, {{0, 0, 12}}},
      {"other controls ignored", "\x01\x1F" "a", {640, 480}, 12, {{0, 0, 12}}},
  };
  for (const DirectCase& c : cases) {
    DirectCellsText t = direct(c.bytes);
    t.destination = c.destination;
    const GlyphRun run = draw_direct_text_cells(t);
    EXPECT_EQ(run.measure, c.measure) << c.name;
    EXPECT_EQ(cell_places(run), c.cells) << c.name;
  }
  EXPECT_EQ(take_cpu_raster_error(), std::nullopt);

  DirectCellsText below = direct("a");
  below.y = 480;
  EXPECT_TRUE(draw_direct_text_cells(below).glyphs.empty());
  DirectCellsText big = direct("a");
  big.size = 1025;
  EXPECT_EQ(draw_direct_text_cells(big).measure, 0);
  EXPECT_EQ(take_cpu_raster_error(), std::string(kCpuTextBudgetExceeded));
}

TEST_F(TextCellsTest, DirectCellsDrawDashesAndOpaqueSqueezedGlyphs) {
  const GlyphRun dash = draw_direct_text_cells(direct("\x7F"));
  ASSERT_EQ(cell_places(dash), (std::vector<CellPlace>{{0, 0, 12}}));
  EXPECT_GT(ink_pixels(dash.glyphs[0].image), 0u);

  const GlyphRun codes = draw_direct_text_cells(direct("\xEF\x40\xEF\x41"));
  ASSERT_EQ(cell_places(codes), (std::vector<CellPlace>{{0, 0, 24}, {24, 0, 24}}));
  const auto [left, right] = ink_columns(codes.glyphs[0].image);
  EXPECT_LE(left, 2) << "two dashes fill the cell";
  EXPECT_GE(right, 21);
  EXPECT_EQ(ink_pixels(codes.glyphs[1].image), 0u) << "codes above 0xEF40 draw an empty cell";

  // W (0.878 em) is wider than a half cell: squeezed in, its pixels on or off and fully opaque.
  const GlyphRun squeezed = draw_direct_text_cells(direct("W"));
  ASSERT_EQ(squeezed.glyphs.size(), 1u);
  const image::RgbaImage& image = squeezed.glyphs[0].image;
  EXPECT_EQ(image.width, 12u);
  const auto [w_left, w_right] = ink_columns(image);
  EXPECT_LE(w_left, 1);
  EXPECT_GE(w_right, 10);
  for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
    if (image.pixels[i + 3] == 0) continue;
    EXPECT_EQ(image.pixels[i + 3], 255);
    EXPECT_EQ(image.pixels[i], 0xAA);
    EXPECT_EQ(image.pixels[i + 2], 0xCC);
  }
}

TEST_F(TextCellsTest, StyledCellSizesAndCentring) {
  // e = 100, d = 20: full cells 20, half cells 10; a narrow letter is centred in its half cell.
  const GlyphRun run = draw_styled_text_cells(styled("\x82\xA0i"));
  ASSERT_EQ(cell_places(run), (std::vector<CellPlace>{{0, 0, 20}, {20, 0, 10}}));
  EXPECT_EQ(run.measure, 30);
  const auto [left, right] = ink_columns(run.glyphs[1].image);
  EXPECT_LE(std::abs(left - (9 - right)), 1) << left << " " << right;
  EXPECT_EQ(run.glyphs[0].image.height, 20u);
}

TEST_F(TextCellsTest, StyledProportionalCellsUseTheMarginTable) {
  StyledCellsText t = styled("iW\x82\xA0i", 24);
  t.proportional = true;
  const GlyphRun run = draw_styled_text_cells(t);
  ASSERT_EQ(run.glyphs.size(), 4u);
  const auto margin = [](std::int64_t ink) {
    const std::int64_t k = ink * 16 / 24;
    return k > 7 ? 1 : std::array<std::int64_t, 8>{4, 4, 4, 3, 3, 3, 3, 2}[static_cast<std::size_t>(k)];
  };
  std::int64_t pen = 0;
  for (const PlacedGlyph& g : run.glyphs) {
    const std::int64_t m = margin(g.image.width);
    EXPECT_EQ(g.x, pen + m);
    const auto [left, right] = ink_columns(g.image);
    EXPECT_EQ(left, 0) << "cut to the ink";
    EXPECT_EQ(right, static_cast<std::int64_t>(g.image.width) - 1);
    pen += g.image.width + 2 * m;
  }
  EXPECT_EQ(run.measure, pen);
  EXPECT_EQ(margin(3), 4);  // the narrow i: margin 4, advance 11
  EXPECT_EQ(margin(20), 1);
}

TEST_F(TextCellsTest, StyledWrapHangsOneClosingMarkAndCountsLines) {
  // Destination 60 wide: the wrap edge is 40. 」 crossing it stays on the line; the next cell breaks.
  StyledCellsText t = styled("\x82\xA0\x82\xA0\x81\x76\x82\xA0");
  t.wrap = true;
  t.destination = {60, 480};
  GlyphRun run = draw_styled_text_cells(t);
  EXPECT_EQ(cell_places(run), (std::vector<CellPlace>{{0, 0, 20}, {20, 0, 20}, {40, 0, 20}, {0, 20, 20}}));
  EXPECT_EQ(run.measure, 2);

  struct Count {
    std::string_view bytes;
    std::int32_t measure;
  };
  for (const Count& c : {Count{"a\n", 1}, Count{"a\na", 2}, Count{"\n\n", 0}}) {
    t.text = c.bytes;
    EXPECT_EQ(draw_styled_text_cells(t).measure, c.measure) << c.bytes;
  }

  // 20 % extra pitch at height 24 puts lines 28 apart on this path.
  StyledCellsText pitched = styled("a\na", 24);
  pitched.line_pitch = 20;
  run = draw_styled_text_cells(pitched);
  ASSERT_EQ(run.glyphs.size(), 2u);
  EXPECT_EQ(run.glyphs[1].y, 28);
  EXPECT_EQ(run.measure, 12) << "without wrap the widest line";
  pitched.text = "aaa\na";
  EXPECT_EQ(draw_styled_text_cells(pitched).measure, 36);

  StyledCellsText below = styled("aaa");
  below.y = 480;
  run = draw_styled_text_cells(below);
  EXPECT_TRUE(run.glyphs.empty());
  EXPECT_EQ(run.measure, 0);
  EXPECT_EQ(take_cpu_raster_error(), std::nullopt);
}

TEST_F(TextCellsTest, StyledCellSizesSaturateInsteadOfOverflowing) {
  StyledCellsText t = styled("a", 2'000'000'000);
  t.width_percent = 2'000'000'000;
  const GlyphRun run = draw_styled_text_cells(t);
  EXPECT_TRUE(run.glyphs.empty());
  EXPECT_EQ(run.measure, 0);
  EXPECT_TRUE(take_cpu_raster_error().has_value()) << "the raster budget refuses the canvas";
}

// Whole cell runs pinned by checksum (taken before any speed work): kana, kanji, Latin and punctuation
// in full, half and proportional cells, bold, a narrowed width, wrapping with a hanging mark, and the
// direct cells' on/off masks. A change to how glyphs are loaded or painted must keep every byte.
TEST_F(TextCellsTest, CellRunsKeepTheirImages) {
  // 吾輩は猫である。「名前」 ABC abc, Wi! and a line feed, in Shift_JIS.
  const std::string_view sjis =
      "\x8C\xE1\x94\x79\x82\xCD\x94\x4C\x82\xC5\x82\xA0\x82\xE9\x81\x42\x81\x75\x96\xBC\x91\x4F\x81\x76"
      " ABC abc, Wi!\n\x82\xA0i";
  struct Case {
    std::int32_t height, width_percent;
    bool bold, proportional, wrap;
    std::int32_t line_pitch;
    BitmapSize destination;
    std::uint64_t checksum;
  };
  const Case cases[] = {
      {24, 100, false, false, false, 0, {640, 480}, 0xad57035337322660},
      {19, 80, true, false, true, 10, {150, 480}, 0x8430509de53bafa7},
      {22, 100, false, true, true, 0, {170, 480}, 0x2e32928b8d331ed7},
      {17, 130, true, true, false, 25, {640, 480}, 0x7497fb3e0779e38c},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.height << " " << c.width_percent);
    StyledCellsText t = styled(sjis, c.height);
    t.x = 3;
    t.y = 2;
    t.width_percent = c.width_percent;
    t.bold = c.bold;
    t.proportional = c.proportional;
    t.wrap = c.wrap;
    t.line_pitch = c.line_pitch;
    t.destination = c.destination;
    const GlyphRun drawn = draw_styled_text_cells(t);
    EXPECT_FALSE(drawn.glyphs.empty());
    const std::uint64_t checksum = testing::glyph_run_checksum(drawn);
    EXPECT_EQ(checksum, c.checksum) << std::hex << "0x" << checksum;
  }
  DirectCellsText direct_text = direct(sjis);
  direct_text.style = true;
  direct_text.size = 21;
  const std::uint64_t checksum = testing::glyph_run_checksum(draw_direct_text_cells(direct_text));
  EXPECT_EQ(checksum, 0x94b2802b896e223au) << std::hex << "0x" << checksum;
}

}  // namespace
}  // namespace quillmere::app
