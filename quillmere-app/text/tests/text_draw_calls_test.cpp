// The text-drawing calls: their argument checks in order with the script messages, what they hand the
// glyph drawer, the translation in place of the text and the redraw kept for a later one, and the
// font slots with the standard-bank fallback.
#include "quillmere-app/text/src/text_draw_calls.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "quillmere-app/raster/src/session/raster_session.hpp"
#include "quillmere-app/raster/tests/text/system_font_session.hpp"
#include "quillmere-app/state/src/native_work_rates.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"
#include "quillmere-app/text/src/font_slots.hpp"
#include "quillmere-app/text/tests/cpu_text_drawer_fixture.hpp"
#include "quillmere-vm/tests/log_capture.hpp"

namespace quillmere::app {
namespace {

using vm::VmValue;

// SetUp gives this number a picture. Number 7 is left without one and serves below as the missing
// bitmap.
constexpr std::int32_t kDrawBitmap = 5;

// The fourteen arguments of Graph91 0x9C in call order: bitmap, x, y, text, use margin, -, font slot,
// size, width percent, -, -, kinsoku, pitch percent, colour.
std::vector<VmValue> text_call(std::int32_t bitmap, VmValue text, std::int32_t slot, VmValue size,
                               std::int32_t width_percent) {
  // The place (4, 6) and the colour 0xFF8000 are fixed here, and the drawing test expects them in
  // what the drawer gets. A test that needs another value writes over it by index, such as 12 for
  // the pitch percent.
  return {VmValue::Int(bitmap), VmValue::Int(4),  VmValue::Int(6),  std::move(text), VmValue::Int(0),
          VmValue::Int(0),      VmValue::Int(slot), std::move(size), VmValue::Int(width_percent), VmValue::Int(0),
          VmValue::Int(0),      VmValue::Int(0),  VmValue::Int(0),  VmValue::Int(0xFF8000)};
}

// The calls run against a recording drawer, so the tests can read the glyph placements and colours
// without a real font.
class TextDrawCallsTest : public testing::CpuTextTest {
protected:
  void SetUp() override {
    testing::add_test_bitmap(runtime, kDrawBitmap, 100, 100);
    // 0x3FFF is the highest bitmap number accepted. It needs a picture too, or its case would end
    // at the check for a missing picture.
    testing::add_test_bitmap(runtime, 0x3FFF, 8, 8);
  }
  std::expected<std::int32_t, std::string> call(const std::vector<VmValue>& arguments) {
    return draw_text_native(context, arguments);
  }

};

TEST_F(TextDrawCallsTest, ChecksTheArgumentsInOrder) {
  // `answer` is the number of lines for a call that passes, or the message given to the script.
  struct Case {
    const char* name;
    std::vector<VmValue> arguments;
    std::expected<std::int32_t, std::string> answer;
  };
  const VmValue text = VmValue::Str("あ");
  // Some cases break two rules at once to pin the order. Number 0x4000 with slot 9 and size 2
  // reports the bitmap, slot 4 on the missing bitmap 7 reports the slot, and size 3 with width 24
  // reports the size. A string in place of the size reads as 0, and a text that is empty or no
  // string still answers 1.
  const std::vector<Case> cases = {
      {"bitmap 0x3FFF", text_call(0x3FFF, text, 0, VmValue::Int(20), 100), 1},
      {"bitmap 0x4000", text_call(0x4000, text, 0, VmValue::Int(20), 100),
       std::unexpected("無効なビットマップ番号 [ 16384 ] が指定されました")},
      {"the bitmap number before the font", text_call(0x4000, text, 9, VmValue::Int(2), 100),
       std::unexpected("無効なビットマップ番号 [ 16384 ] が指定されました")},
      {"a bitmap without a picture", text_call(7, text, 0, VmValue::Int(20), 100),
       std::unexpected("指定されたビットマップ [ 7 ] は存在しません")},
      {"font slot 4", text_call(7, text, 4, VmValue::Int(20), 100),
       std::unexpected("無効なフォント番号 [ 4 ] が指定されました")},
      {"font slot 1", text_call(kDrawBitmap, text, 1, VmValue::Int(20), 100), 1},
      {"size 4", text_call(kDrawBitmap, text, 0, VmValue::Int(4), 100), 1},
      {"size 200", text_call(kDrawBitmap, text, 0, VmValue::Int(200), 100), 1},
      {"size 3", text_call(kDrawBitmap, text, 0, VmValue::Int(3), 100),
       std::unexpected("指定されたフォントサイズ [ 3 ] は無効です")},
      {"size 201", text_call(kDrawBitmap, text, 0, VmValue::Int(201), 100),
       std::unexpected("指定されたフォントサイズ [ 201 ] は無効です")},
      {"a string as size", text_call(kDrawBitmap, text, 0, VmValue::Str("20"), 100),
       std::unexpected("指定されたフォントサイズ [ 0 ] は無効です")},
      {"the size before the width", text_call(kDrawBitmap, text, 0, VmValue::Int(3), 24),
       std::unexpected("指定されたフォントサイズ [ 3 ] は無効です")},
      {"width 25", text_call(kDrawBitmap, text, 0, VmValue::Int(20), 25), 1},
      {"width 200", text_call(kDrawBitmap, text, 0, VmValue::Int(20), 200), 1},
      {"width 24", text_call(kDrawBitmap, text, 0, VmValue::Int(20), 24),
       std::unexpected("指定されたフォント幅 [ 24 ] は無効です")},
      {"width 201", text_call(kDrawBitmap, text, 0, VmValue::Int(20), 201),
       std::unexpected("指定されたフォント幅 [ 201 ] は無効です")},
      {"two lines", text_call(kDrawBitmap, VmValue::Str("あ\nい"), 0, VmValue::Int(20), 100), 2},
      {"an empty text", text_call(kDrawBitmap, VmValue::Str(""), 0, VmValue::Int(20), 100), 1},
      {"no text", text_call(kDrawBitmap, VmValue::Int(3), 0, VmValue::Int(20), 100), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(call(c.arguments), c.answer);
  }
}

TEST_F(TextDrawCallsTest, DrawsTheTextWithTheCallsSettingsOrNothingWithoutText) {
  // The tag colours just the first letter, so the two letters need different key colours in one
  // draw.
  std::vector<VmValue> arguments = text_call(kDrawBitmap, VmValue::Str("<c0000FF>a</c>b"), 0, VmValue::Int(20), 50);
  arguments[12] = VmValue::Int(50);  // pitch percent
  ASSERT_EQ(call(arguments), 1);
  ASSERT_EQ(drawer.glyph_draws.size(), 1u);
  const testing::RecordingTextDrawer::GlyphDraw& draw = drawer.glyph_draws[0];
  EXPECT_EQ(draw.size, 20);
  EXPECT_EQ(draw.format, 2u);
  // 0xFF8000 split into its bytes: 255 gives 1, 128 gives 128 / 255 and 0 gives 0, with full
  // opacity.
  EXPECT_EQ(draw.colour, (TextColor{1, 128.0f / 255.0f, 0, 1}));
  EXPECT_FALSE(draw.shadow);
  ASSERT_EQ(draw.placements.size(), 2u);
  // At (4, 6), Latin at half the size scaled to 50 percent.
  EXPECT_EQ(draw.placements[0].x, 4);
  EXPECT_EQ(draw.placements[0].y, 6);
  // A Latin letter takes half the size, 20 / 2 = 10, and 50 percent of that is 5, so "b" stands at
  // 4 + 5 = 9.
  EXPECT_EQ(draw.placements[1].x, 9);
  EXPECT_EQ(draw.placements[1].x_scale, 0.5f);
  // The tagged letter carries its own blue. The other has no key colour, which leaves it to the
  // colour of the draw.
  EXPECT_EQ(draw.key_colours, (std::vector<std::optional<TextColor>>{TextColor{0, 0, 1, 1}, std::nullopt}));

  // The earlier draw is dropped, so the check for an empty list speaks of the next two calls
  // alone.
  drawer.glyph_draws.clear();
  EXPECT_EQ(call(text_call(kDrawBitmap, VmValue::Str(""), 0, VmValue::Int(20), 100)), 1);
  EXPECT_EQ(call(text_call(kDrawBitmap, VmValue::Int(1), 0, VmValue::Int(20), 100)), 1);
  EXPECT_TRUE(drawer.glyph_draws.empty());
}

// Every drawn text feeds the caption label a following message takes its speaker from; a call without a
// font service to reduce the text with keeps no label.
TEST_F(TextDrawCallsTest, DrawnTextsFeedTheCaptionLabel) {
  // A reference into the state, so it shows the label as it is after each call below.
  const CaptionLabel& label = runtime.messages.text_state.caption_label;
  EXPECT_EQ(call(text_call(kDrawBitmap, VmValue::Str("Aoi"), 0, VmValue::Int(20), 100)), 1);
  EXPECT_EQ(label.kind, CaptionLabel::Kind::None);

  // The context holds just a pointer, so this object has to live as long as the calls that use it.
  testing::RecordingFonts fonts{log};
  context.fonts = &fonts;
  // The label is stamped with the frame counter, and a value other than the default shows that the
  // stamp was really taken.
  runtime.graph.frame_counter = 5000;
  EXPECT_EQ(call(text_call(kDrawBitmap, VmValue::Str("<c0000FF>Aoi</c>"), 0, VmValue::Int(20), 100)), 1);
  EXPECT_EQ(label.kind, CaptionLabel::Kind::Label);
  EXPECT_EQ(label.text, "Aoi");
  EXPECT_EQ(label.stamp_frame, 5000u);
}

TEST_F(TextDrawCallsTest, TheStyleModeCallDrawsAsTheFirstWhateverItsFifteenthArgument) {
  const std::vector<VmValue> plain = text_call(kDrawBitmap, VmValue::Str("あい"), 0, VmValue::Int(20), 100);
  ASSERT_EQ(call(plain), 1);
  // The fifteenth argument may be a number or a string; neither changes the answer or the
  // placements.
  for (const VmValue& mode : {VmValue::Int(0), VmValue::Int(7), VmValue::Str("x")}) {
    std::vector<VmValue> styled = plain;
    styled.push_back(mode);
    ASSERT_EQ(call(styled), 1);
  }
  // One plain draw and three with a mode make four, and the later ones are compared with the
  // first.
  ASSERT_EQ(drawer.glyph_draws.size(), 4u);
  for (std::size_t i = 1; i < 4; ++i)
    EXPECT_EQ(testing::placement_tuples(drawer.glyph_draws[i].placements),
              testing::placement_tuples(drawer.glyph_draws[0].placements));
}

TEST_F(TextDrawCallsTest, FontSlotTwoFallsBackToTheStockFaceWithOneWarning) {
  vm::testing::LogCapture logs;
  // The missing font does not make the call fail: it draws with slot 0 and answers as usual.
  EXPECT_EQ(call(text_call(kDrawBitmap, VmValue::Str("あ"), 2, VmValue::Int(20), 100)), 1);
  EXPECT_EQ(logs.count(std::string(kStandardBankFallback)), 1u);
  for (const vm::testing::CapturedEvent& event : logs.events()) {
    // Other events may be in the log without these fields, and at() would throw for them.
    if (event.message != kStandardBankFallback) continue;
    EXPECT_EQ(event.fields.at("font"), "2");
    EXPECT_EQ(event.fields.at("fallback"), "0");
  }
  // Slots 0 and 3 have stock faces, slot 2 has no entry of its own, and numbers outside 0 to 3
  // give nothing.
  EXPECT_EQ(font_slot_face(runtime, 3), "ＭＳ 明朝");
  EXPECT_EQ(font_slot_face(runtime, 0), "ＭＳ ゴシック");
  EXPECT_EQ(find_font_slot(runtime, 2), std::nullopt);
  EXPECT_EQ(font_slot_face(runtime, -1), std::nullopt);
  EXPECT_EQ(font_slot_face(runtime, 4), std::nullopt);
}

TEST_F(TextDrawCallsTest, RenderStoresThePictureDropsTheTextLayersAndKeepsTheLinkAnchors) {
  // A text layer and a link anchor from before the draw. Both have to go, even though the first
  // draw has no text.
  BitmapText old;
  old.source_text = "old";
  runtime.messages.text_lists[kDrawBitmap] = {old};
  runtime.messages.link_anchors = {{"stale", 1, 1}};
  // Taken before the draw, because the check is that the revision grows and not which number it
  // reaches.
  const std::uint64_t revision = runtime.graph.images.revisions.at(runtime_bitmap_key(kDrawBitmap));
  CpuTextDraw draw;
  draw.bitmap = kDrawBitmap;
  draw.x = 3;
  draw.size = 20;
  draw.y = 9;
  // Without text the position does not move, so the answer is one line and the start (3, 9), but
  // the picture is still stored and counted as changed.
  EXPECT_EQ(render_text_cpu(context, draw), (CpuTextResult{1, 3, 9}));
  EXPECT_TRUE(drawer.glyph_draws.empty());
  EXPECT_FALSE(runtime.messages.text_lists.contains(kDrawBitmap));
  EXPECT_GT(runtime.graph.images.revisions.at(runtime_bitmap_key(kDrawBitmap)), revision);
  EXPECT_TRUE(runtime.messages.link_anchors.empty());

  draw.text = "ab<l>cd</l>";
  // Four Latin letters of 20 / 2 = 10 pixels end at 3 + 40 = 43. The link starts after two of
  // them, at 3 + 20 = 23; its tags take no room.
  EXPECT_EQ(render_text_cpu(context, draw), (CpuTextResult{1, 43, 9}));
  ASSERT_EQ(runtime.messages.link_anchors.size(), 1u);
  EXPECT_EQ(runtime.messages.link_anchors[0].x, 23);
  EXPECT_EQ(runtime.messages.link_anchors[0].y, 9);

  draw.bitmap = 7;  // no picture: nothing is drawn
  EXPECT_EQ(render_text_cpu(context, draw), std::nullopt);

  // A number without a slot draws in place into the picture of the slot its alias names.
  runtime.graph.bitmap_aliases[7] = kDrawBitmap;
  const std::uint64_t before = runtime.graph.images.revisions.at(runtime_bitmap_key(kDrawBitmap));
  // The same text gives the same answer through the alias, and the revision that grows is that of
  // bitmap 5.
  EXPECT_EQ(render_text_cpu(context, draw), (CpuTextResult{1, 43, 9}));
  EXPECT_GT(runtime.graph.images.revisions.at(runtime_bitmap_key(kDrawBitmap)), before);
  EXPECT_FALSE(runtime.graph.bitmap_slots.contains(7)) << "drawn in place, not stored under the alias";
}

// A drawing is charged to the pass by the characters it lays out, so a loop of text draws yields its
// pass like any other work; a draw onto no picture costs nothing.
TEST_F(TextDrawCallsTest, ADrawIsChargedByItsCharacters) {
  CpuTextDraw draw;
  draw.bitmap = kDrawBitmap;
  draw.size = 20;
  struct Case {
    const char* text;
    std::uint64_t characters;
  };
  // The tags are not counted: the last text has three characters besides its link tags.
  for (const Case& c : {Case{"", 0}, Case{"abc", 3}, Case{"あい<l>う</l>", 3}}) {
    SCOPED_TRACE(c.text);
    draw.text = c.text;
    // The charge is added to the running sum, so it is set back for each text.
    runtime.native_work_bytes = 0;
    ASSERT_TRUE(render_text_cpu(context, draw));
    // A character costs a fixed part and a part for its square of size by size pixels. For "abc"
    // at size 20 that is three times the fixed part plus three times 400 pixels.
    EXPECT_EQ(runtime.native_work_bytes, c.characters * (kGlyphWorkBytes + 20 * 20 * kGlyphPixelWorkBytes));
  }
  draw.bitmap = 7;
  runtime.native_work_bytes = 0;
  EXPECT_EQ(render_text_cpu(context, draw), std::nullopt);
  EXPECT_EQ(runtime.native_work_bytes, 0u);
}

TEST_F(TextDrawCallsTest, ATranslationIsDrawnInsteadAndAnUntranslatedLabelIsKeptForItsRedraw) {
  TranslationState& translation = runtime.translation;
  translation.enabled = true;
  translation.dynamic = true;
  // The translation is known beforehand, so the first draw can use it at once.
  translation.host_dialogue.emplace("名前", "Name");
  CpuTextDraw draw;
  draw.bitmap = kDrawBitmap;
  draw.text = "名前";
  draw.size = 20;
  ASSERT_TRUE(draw_text_into_bitmap(context, draw));
  ASSERT_EQ(drawer.glyph_draws.size(), 1u);
  // Four glyphs for "Name" where the source text has two characters.
  EXPECT_EQ(drawer.glyph_draws[0].placements.size(), 4u);  // "Name"
  EXPECT_FALSE(translation.pending_text_redraw);

  // Copied before the draw: the redraw has to keep the picture without the label, so that a
  // translation can later be drawn onto a clean ground.
  const image::RgbaImage before = graph.bitmap_image(runtime, kDrawBitmap).value();
  runtime.frame.engine_clock = 1234;
  // The spaces around the label have to survive in both the kept draw and the last text.
  draw.text = " 見出し ";
  ASSERT_TRUE(draw_text_into_bitmap(context, draw));
  ASSERT_TRUE(translation.pending_text_redraw);
  EXPECT_EQ(translation.pending_text_redraw->draw, draw);
  EXPECT_EQ(translation.pending_text_redraw->before, before);
  EXPECT_EQ(translation.pending_text_redraw->drawn_at_ms, 1234u);
  ASSERT_TRUE(translation.last_bitmap_text);
  EXPECT_EQ(translation.last_bitmap_text->source_text, " 見出し ");
  EXPECT_EQ(translation.last_bitmap_text->bitmap, kDrawBitmap);
  EXPECT_EQ(translation.last_bitmap_text->slot_revision, runtime.graph.bitmap_slots.at(kDrawBitmap).revision);

  // Two lines are no label: the redraw kept stays the earlier one.
  draw.text = "一\n二";
  // The draw itself succeeds; it just does not take the place of the label kept before.
  ASSERT_TRUE(draw_text_into_bitmap(context, draw));
  EXPECT_EQ(translation.pending_text_redraw->draw.text, " 見出し ");
}

// With FreeType and a system font: the glyphs land in the picture at their real advances, which are
// narrower than the estimate's full size.
class SystemFontTextDrawTest : public testing::SystemFontSessionTest {};

// This test builds its own runtime with the session's real drawer, because it looks at pixels and
// not at recorded placements.
TEST_F(SystemFontTextDrawTest, DrawsWithTheCpuFontsAdvances) {
  install_system_font("Noto Sans CJK JP");
  RuntimeState runtime;
  testing::add_test_bitmap(runtime, kDrawBitmap, 120, 30);
  testing::PictureGraph graph{std::make_shared<testing::CallLog>()};
  SessionTextDrawer drawer;
  CpuTextContext context{runtime, graph, drawer};
  CpuTextDraw draw;
  draw.bitmap = kDrawBitmap;
  draw.text = "あいう。";
  draw.x = 3;
  draw.size = 20;
  // The end position still goes by the estimate of a full 20 pixels for a character: 3 + 4 × 20 =
  // 83, although the glyphs drawn are narrower.
  EXPECT_EQ(render_text_cpu(context, draw), (CpuTextResult{1, 83, 0}));
  EXPECT_EQ(take_cpu_raster_error(), std::nullopt);

  const image::RgbaImage& picture = runtime.graph.images.images.at(runtime_bitmap_key(kDrawBitmap));
  // The rightmost column with any ink. It starts at 0, so a picture left blank would pass the last
  // check by itself.
  std::uint32_t right = 0;
  std::size_t inked = 0;
  for (std::uint32_t y = 0; y < picture.height; ++y)
    for (std::uint32_t x = 0; x < picture.width; ++x)
      if (picture.pixels[(std::size_t{y} * picture.width + x) * 4 + 3] != 0) {
        right = std::max(right, x);
        ++inked;
      }
  // This rules out the blank picture before the right edge is judged.
  EXPECT_GT(inked, 100u);
  // The estimate puts the full stop at 63; the font's advances (20 × 1000 / 1448 each) put it near 44.
  EXPECT_LT(right, 63u);
}

}  // namespace
}  // namespace quillmere::app
