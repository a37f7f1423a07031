#include "quillmere-app/raster/src/text/text_blocks.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quillmere-app/raster/src/session/raster_session.hpp"
#include "quillmere-app/raster/src/text/glyph_cache.hpp"
#include "quillmere-app/raster/tests/session/clean_session.hpp"
#include "quillmere-app/raster/tests/text/box_font.hpp"
#include "quillmere-app/raster/tests/text/raster_text_support.hpp"
#include "quillmere-app/raster/tests/text/system_font_session.hpp"

namespace quillmere::app {
namespace {

using testing::FontBox;

// The box font with left side bearings (the box's left edge), so that marks can hang left of their pen.
class BearingBoxFont final : public render::testing::GlyphOnlyFont {
public:
  explicit BearingBoxFont(std::vector<FontBox> boxes) : boxes_(std::move(boxes)), font_(boxes_) {}
  render::GlyphId glyph_id(char32_t c) const override { return font_.glyph_id(c); }
  float h_advance_unscaled(render::GlyphId id) const override { return font_.h_advance_unscaled(id); }
  float h_side_bearing_unscaled(render::GlyphId id) const override {
    return id != 0 && id <= boxes_.size() ? boxes_[id - 1].min_x : 0.0f;
  }
  std::optional<render::Outline> outline(render::GlyphId id) const override { return font_.outline(id); }

private:
  std::vector<FontBox> boxes_;
  testing::BoxFont font_;
};

// An em of 1000 units (ascent 800): at size 100 one unit is 0.1 pixel; 'B' fills its whole em box, 'A'
// is half an em wide, あ a full em, ◌́ a mark drawn right of its pen, ◌̀ one hanging left of it, א a
// right-to-left letter 200 pixels wide at size 24.
std::vector<FontBox> text_block_boxes() {
  return {{U'A', 0, 0, 500, 700},          {U'B', 0, -200, 500, 800},       {U'あ', 0, -200, 1000, 800, 1000},
          {U' ', 0, 0, 0, 0, 300},        {U'\u0301', 100, 750, 200, 800, 0}, {U'\u0300', -300, 750, -100, 800, 0},
          {U'\u05D0', 0, 0, 8333.333f, 500, 8333.333f}};
}

// Opaque grey, so that black shadows and colours both show.
image::RgbaImage grey_raster(std::uint32_t w, std::uint32_t h) {
  image::RgbaImage raster = testing::blank_raster(w, h);
  for (std::size_t i = 0; i < raster.pixels.size(); ++i) raster.pixels[i] = i % 4 == 3 ? 255 : 200;
  return raster;
}

// The bounding box of the pixels that differ from `background` (none when nothing was drawn).
struct Ink {
  std::int64_t left = 0, top = 0, right = 0, bottom = 0;  // right and bottom exclusive
  friend bool operator==(const Ink&, const Ink&) = default;
};
std::optional<Ink> ink(const image::RgbaImage& raster, const image::RgbaImage& background, std::int64_t x0 = 0,
                       std::int64_t y0 = 0, std::int64_t x1 = -1, std::int64_t y1 = -1) {
  if (x1 < 0) x1 = raster.width;
  if (y1 < 0) y1 = raster.height;
  std::optional<Ink> box;
  for (std::int64_t y = y0; y < y1; ++y)
    for (std::int64_t x = x0; x < x1; ++x) {
      const std::size_t at = (static_cast<std::size_t>(y) * raster.width + static_cast<std::size_t>(x)) * 4;
      if (std::equal(raster.pixels.begin() + at, raster.pixels.begin() + at + 4, background.pixels.begin() + at))
        continue;
      if (!box) box = Ink{x, y, x + 1, y + 1};
      box->left = std::min(box->left, x);
      box->top = std::min(box->top, y);
      box->right = std::max(box->right, x + 1);
      box->bottom = std::max(box->bottom, y + 1);
    }
  return box;
}

BitmapText text_block(std::string text, float size, float x, float y) {
  BitmapText block;
  block.source_text = std::move(text);
  block.font_size = size;
  block.x = x;
  block.y = y;
  block.colour = {1.0f, 1.0f, 1.0f, 1.0f};
  return block;
}

TextBlockLayout pitch(float line_height) {
  TextBlockLayout layout;
  layout.line_height = line_height;
  return layout;
}

class TextBlockTest : public testing::CleanSessionTest {
protected:
  void SetUp() override {
    testing::CleanSessionTest::SetUp();
    guard_.emplace(install_cpu_font_session(std::make_shared<const BearingBoxFont>(text_block_boxes()),
                                            std::make_shared<CpuGlyphCache>()));
  }
  void TearDown() override {
    guard_.reset();
    testing::CleanSessionTest::TearDown();
  }

  // Draws into a grey raster of `w` × `h` and gives it.
  static image::RgbaImage draw(const BitmapText& block, const TextBlockLayout& layout = pitch(100),
                               const BlockShadow& shadow = {}, const ClipRect& clip = {}, std::uint32_t w = 640,
                               std::uint32_t h = 400, std::span<const SpanBox> ruby = {}) {
    image::RgbaImage raster = grey_raster(w, h);
    draw_text_block_cpu(raster, kFormatRgb, block, layout, shadow, clip, ruby);
    return raster;
  }

  std::optional<CpuFontSessionGuard> guard_;
};

TEST_F(TextBlockTest, BlocksOutsideTheBudgetsDrawNothing) {
  struct Case {
    const char* what;
    BitmapText block;
    std::string_view error;
  };
  const Case cases[] = {
      {"x not finite", text_block("A", 20, NAN, 0), kCpuTextPositionOutOfRange},
      {"y past a million", text_block("A", 20, 0, 1'000'001), kCpuTextPositionOutOfRange},
      {"size past 1024", text_block("A", 1025, 0, 0), kCpuTextBudgetExceeded},
      {"negative size", text_block("A", -1, 0, 0), kCpuTextBudgetExceeded},
      {"65,537 characters", text_block(std::string(65'537, 'A'), 20, 0, 0), kCpuTextBudgetExceeded},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(draw(c.block), grey_raster(640, 400)) << c.what;
    EXPECT_EQ(take_cpu_raster_error(), std::string(c.error)) << c.what;
  }
  image::RgbaImage broken{4, 4, std::vector<std::uint8_t>(8)};
  draw_text_block_cpu(broken, kFormatRgb, text_block("A", 20, 0, 0), pitch(20), {}, {}, {});
  EXPECT_EQ(take_cpu_raster_error(), std::string("invalid CPU raster RGBA image"));

  (void)draw(text_block(std::string(65'536, ' '), 20, 0, 0));
  EXPECT_EQ(take_cpu_raster_error(), std::nullopt) << "65,536 characters are drawn";
}

TEST_F(TextBlockTest, SmallSizesAreDrawnAtTwelveWithPercentOffsetsFromTheirOwnSize) {
  // 'B' fills its em: at size 8 it is still 12 pixels tall and 6 wide, from the block's top.
  const image::RgbaImage plain = draw(text_block("B", 8, 10, 10));
  EXPECT_EQ(ink(plain, grey_raster(640, 400)), (Ink{10, 10, 16, 22}));

  // A percent shadow of 50 % lies round(8) × 50 / 100 = 4 pixels off, not 6.
  const BlockShadow percent = TextShadowSettings{1, 50, 50, 0};
  const image::RgbaImage shadowed = draw(text_block("B", 8, 10, 10), pitch(100), percent);
  EXPECT_EQ(ink(shadowed, grey_raster(640, 400)), (Ink{10, 10, 20, 26}));
}

TEST_F(TextBlockTest, ShadowsOffsetsAndOpacities) {
  // 'B' at size 24 at (10, 10) covers columns 10..21 and rows 10..33.
  const BitmapText b = text_block("B", 24, 10, 10);
  struct Case {
    const char* what;
    BlockShadow shadow;
    float alpha;
    Ink expected;
    std::uint32_t x, y;            // a pixel of the shadow alone
    std::vector<int> shadow_pixel;  // its colour
  };
  const Case cases[] = {
      // 10 % of 24 is 2 pixels; the weight is (256 − 64) / 256 = 0.75 of the block's alpha 1: 200 → 50.
      {"percent", TextShadowSettings{1, 10, 10, 64}, 1.0f, {10, 10, 24, 36}, 23, 35, {50, 50, 50, 255}},
      // At alpha 0.5 the weight is 0.375: 200 → 125.
      {"percent at half alpha", TextShadowSettings{1, 10, 10, 64}, 0.5f, {10, 10, 24, 36}, 23, 35, {125, 125, 125, 255}},
      // A style shadow takes its offsets as they are, negative ones too, at concentration / 256.
      {"style to the left", TextShadow{1, -3, 0, 0xFF0000, 256}, 1.0f, {7, 10, 22, 34}, 8, 20, {255, 0, 0, 255}},
      {"percent switched off", TextShadowSettings{0, 10, 10, 64}, 1.0f, {10, 10, 22, 34}, 0, 0, {200, 200, 200, 255}},
  };
  for (const Case& c : cases) {
    BitmapText block = b;
    block.colour[3] = c.alpha;
    const image::RgbaImage raster = draw(block, pitch(100), c.shadow);
    EXPECT_EQ(ink(raster, grey_raster(640, 400)), c.expected) << c.what;
    const std::vector<int> got = testing::rgba_at(raster, c.x, c.y);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(got[i], c.shadow_pixel[i], 1) << c.what << " channel " << i;
  }
}

TEST_F(TextBlockTest, StyleRunsColourAndWidenTheirCharacters) {
  // "AAA": the second is blue and bold 2 (two more columns), the third italic; runs are half-open
  // character ranges and the first run that holds a character wins.
  BitmapText block = text_block("AAA", 24, 10, 10);
  block.style_runs = {{1, 2, 0x0000FF, 2, false}, {1, 3, 0x00FF00, 0, true}};
  const image::RgbaImage raster = draw(block);
  const image::RgbaImage grey = grey_raster(640, 400);
  EXPECT_EQ(ink(raster, grey, 0, 0, 22, 400), (Ink{10, 12, 22, 30})) << "the first A, 12 wide";
  EXPECT_EQ(ink(raster, grey, 22, 0, 34 + 2, 400), (Ink{22, 12, 36, 30})) << "the bold A, 14 wide";
  EXPECT_EQ(testing::rgba_at(raster, 25, 25), (std::vector<int>{0, 0, 255, 255}));
  EXPECT_EQ(testing::rgba_at(raster, 12, 25), (std::vector<int>{255, 255, 255, 255}));
  const std::optional<Ink> italic = ink(raster, grey, 36, 0, 640, 400);
  ASSERT_TRUE(italic);
  EXPECT_GT(italic->right, 46) << "the italic A leans to the right";
  EXPECT_EQ(testing::rgba_at(raster, 40, 28), (std::vector<int>{0, 255, 0, 255}));
}

TEST_F(TextBlockTest, LinesWrapAtTheBlockEdgeButNeverBeforeTheirFirstCharacter) {
  // Size 100: あ is 100 pixels wide. At X = 100 on a 640-wide raster the edge is 640 − 36 = 604, so five
  // fit and the sixth starts the next line (the line pitch, 120, below); a line feed does the same.
  const image::RgbaImage raster = draw(text_block("ああああああ\nA", 100, 100, 0), pitch(120), {}, {}, 640, 400);
  const image::RgbaImage grey = grey_raster(640, 400);
  EXPECT_EQ(ink(raster, grey, 0, 0, 640, 100), (Ink{100, 0, 600, 100}));
  EXPECT_EQ(ink(raster, grey, 0, 120, 640, 220), (Ink{100, 120, 200, 220}));
  EXPECT_EQ(ink(raster, grey, 0, 240, 640, 400), (Ink{100, 250, 150, 320}));

  // A fixed width of 50 (raised to 64): the first あ overflows but stays, the second wraps.
  TextBlockLayout narrow = pitch(120);
  narrow.has_wrap_width = true;
  narrow.wrap_width = 50;
  const image::RgbaImage stacked = draw(text_block("ああ", 100, 100, 0), narrow, {}, {}, 640, 400);
  EXPECT_EQ(ink(stacked, grey), (Ink{100, 0, 200, 220}));

  // A clip ending at 250 also ends the line there.
  const ClipRect clip{true, 0, 0, 250, 400};
  const image::RgbaImage clipped = draw(text_block("ああ", 100, 100, 0), pitch(120), {}, clip, 640, 400);
  EXPECT_EQ(ink(clipped, grey, 0, 0, 640, 100), (Ink{100, 0, 200, 100}));
  EXPECT_EQ(ink(clipped, grey, 0, 120, 640, 220), (Ink{100, 120, 200, 220}));
}

TEST_F(TextBlockTest, RightToLeftLinesAlignRightAndNeverWrap) {
  // A 600-wide block at size 24 keeps a margin of min(24, 0.06 × 600) = 24: a line 200 wide starts at
  // X + 600 − 24 − 200 = X + 376.
  TextBlockLayout block_width = pitch(30);
  block_width.has_wrap_width = true;
  block_width.wrap_width = 600;
  const image::RgbaImage grey = grey_raster(800, 100);
  const image::RgbaImage one = draw(text_block("\u05D0", 24, 100, 0), block_width, {}, {}, 800, 100);
  const std::optional<Ink> line = ink(one, grey);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->left, 476);
  EXPECT_EQ(line->right, 676);

  // Four letters (800 pixels) are wider than the block: they start at X and stay on one line.
  const image::RgbaImage four = draw(text_block("\u05D0\u05D0\u05D0\u05D0", 24, 0, 0), block_width, {}, {}, 800, 100);
  EXPECT_EQ(ink(four, grey), (Ink{0, 7, 800, 20}));
}

TEST_F(TextBlockTest, MarksSitOverTheirBaseWithoutMovingThePen) {
  // Size 100: 'A' is 50 pixels wide. ◌́ (bearing 10) is centred on the A: its pen at 10 + 25, its ink
  // 10 further; ◌̀ (bearing −30) stays at the pen after the A, its ink 30 to the left.
  const image::RgbaImage grey = grey_raster(400, 200);
  const image::RgbaImage acute = draw(text_block("A\u0301A", 100, 10, 0), pitch(100), {}, {}, 400, 200);
  EXPECT_EQ(ink(acute, grey, 0, 0, 400, 10), (Ink{45, 0, 55, 5}));
  EXPECT_EQ(ink(acute, grey, 0, 10, 400, 100), (Ink{10, 10, 110, 80})) << "the second A follows the first";
  const image::RgbaImage grave = draw(text_block("A\u0300A", 100, 10, 0), pitch(100), {}, {}, 400, 200);
  EXPECT_EQ(ink(grave, grey, 0, 0, 400, 10), (Ink{30, 0, 50, 5}));
}

TEST_F(TextBlockTest, RubyBoxesAreDrawnAfterTheTextAndSkippedWhenOutOfBudget) {
  const image::RgbaImage grey = grey_raster(640, 400);
  const SpanBox ruby[] = {{"B", 200, 0, 20}, {"B", 300, 0, 1100}, {"B", NAN, 0, 20}, {"B", 400, 0, 10}};
  const image::RgbaImage raster = draw(text_block("A", 100, 10, 100), pitch(100), {}, {}, 640, 400, ruby);
  EXPECT_EQ(take_cpu_raster_error(), std::string(kCpuTextBudgetExceeded)) << "the first failure is kept";
  EXPECT_EQ(ink(raster, grey, 0, 100, 640, 400), (Ink{10, 110, 60, 180})) << "the main text";
  EXPECT_EQ(ink(raster, grey, 0, 0, 640, 100), (Ink{200, 0, 405, 20})) << "ruby at its own size, no minimum";
  EXPECT_EQ(ink(raster, grey, 0, 0, 300, 100), (Ink{200, 0, 210, 20}));
}

class TextBlockPlaceholderTest : public testing::CleanSessionTest {};

TEST_F(TextBlockPlaceholderTest, BoxesShowTheExtentWithoutAFont) {
  // Size 20: advance 11, boxes 9 × 17 (11 with bold 2), lines 27 apart.
  BitmapText block = text_block("ab\ncd", 20, 10, 10);
  block.style_runs = {{3, 4, 0xFF0000, 2, false}};
  image::RgbaImage raster = grey_raster(200, 100);
  draw_text_block_cpu(raster, kFormatRgb, block, pitch(20), {}, {}, {});
  EXPECT_EQ(take_cpu_raster_error(), std::string("CPU font session not initialized"));
  const image::RgbaImage grey = grey_raster(200, 100);
  EXPECT_EQ(ink(raster, grey, 0, 0, 21, 30), (Ink{10, 10, 19, 27}));
  EXPECT_EQ(ink(raster, grey, 21, 0, 32, 30), (Ink{21, 10, 30, 27}));
  EXPECT_EQ(ink(raster, grey, 0, 30, 21, 100), (Ink{10, 37, 21, 54})) << "c: red and bold 2";
  EXPECT_EQ(testing::rgba_at(raster, 20, 40), (std::vector<int>{255, 0, 0, 255}));
  EXPECT_EQ(ink(raster, grey, 21, 30, 200, 100), (Ink{21, 37, 30, 54}));

  // A box that would reach the raster's edge less 36 starts a new line.
  image::RgbaImage narrow = grey_raster(60, 100);
  draw_text_block_cpu(narrow, kFormatRgb, text_block("abc", 20, 0, 0), pitch(20), {}, {}, {});
  EXPECT_EQ(ink(narrow, grey_raster(60, 100), 0, 27, 60, 100), (Ink{0, 27, 9, 44})) << "b wraps at 11 + 11 ≥ 24";
}

// Glow through the glyph images on DejaVu Sans.
class TextBlockGlowTest : public testing::SystemFontSessionTest {
protected:
  void SetUp() override {
    testing::SystemFontSessionTest::SetUp();
    install_system_font("DejaVu Sans");
  }
};

TEST_F(TextBlockGlowTest, GlowStaysVisibleOnTransparentCanvases) {
  const BitmapText block = text_block("H", 24, 10, 10);
  const BlockShadow glow = TextShadow{2, 2, 2, 0x00FF00, 256};
  // On the opaque capture raster the glow changes colours and keeps the alpha bytes.
  image::RgbaImage opaque = grey_raster(64, 64);
  draw_text_block_cpu(opaque, kFormatRgb, block, pitch(30), glow, {}, {});
  const std::optional<Ink> drawn = ink(opaque, grey_raster(64, 64));
  ASSERT_TRUE(drawn);
  bool green = false;
  for (std::size_t i = 0; i < opaque.pixels.size(); i += 4) {
    EXPECT_EQ(opaque.pixels[i + 3], 255);
    green = green || (opaque.pixels[i + 1] > 200 && opaque.pixels[i] < 150);
  }
  EXPECT_TRUE(green);

  // On a transparent canvas the same pixels become visible.
  image::RgbaImage canvas = testing::blank_raster(64, 64);
  draw_text_block_cpu(canvas, kFormatRgba, block, pitch(30), glow, {}, {});
  EXPECT_EQ(ink(canvas, testing::blank_raster(64, 64)), drawn);
  EXPECT_GT(testing::alpha_at(canvas, static_cast<std::uint32_t>(drawn->left), static_cast<std::uint32_t>(drawn->top + drawn->bottom) / 2), 0);
  EXPECT_EQ(take_cpu_raster_error(), std::nullopt);
}

}  // namespace
}  // namespace quillmere::app
