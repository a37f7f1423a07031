// The Graph92 bitmap text calls: their check order and messages, the translation asked first (1E) or
// after the checks (1C, 1D), which renderer gets which arguments, and the composite of the glyphs, over a
// recording raster whose renderers answer a fixed glyph list.
#include "quillmere-app/graph/src/calls/graph92_text.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "quillmere-app/graph/src/calls/graph92_handler.hpp"
#include "quillmere-app/graph/src/model/bitmap_registry.hpp"
#include "quillmere-app/graph/tests/graph_fixture.hpp"

namespace quillmere::app {
namespace {

using vm::NativeCallResult;
using vm::VmValue;

// Number 71, one above, is left unregistered, so the tests use it for a bitmap that does not
// exist.
constexpr std::int32_t kTextBitmap = 70;
constexpr std::int32_t kTextFont = 1;

// Each test starts with a transparent 4 x 2 bitmap under number 70, a face in font slot 1 and a
// raster that answers the same two glyphs and the measure 42 whatever text it is given. The tests
// therefore check what reaches the renderers and what becomes of their answer, not real glyph
// shapes. Drawing calls go through dispatch_graph92 by number; the setters further down are called
// directly.
class Graph92Text : public ::testing::Test, protected testing::GraphHandlerFixture {
protected:
  Graph92Text() {
    // The drawing calls find their face through messages->slot_faces; the tests of 97 and 9D fill
    // fonts->faces instead, so a slot set in one place is not thereby set in the other.
    messages->slot_faces[kTextFont] = "Face";
    register_runtime_bitmap(runtime->graph, kTextBitmap, image::make_rgba_image(4, 2), 2);
    // One red glyph of 2 x 1 at (1, 1), one that lies wholly outside the picture.
    raster->glyphs = GlyphRun{{{image::RgbaImage{2, 1, {255, 0, 0, 255, 255, 0, 0, 255}}, 1, 1},
                               {image::RgbaImage{1, 1, {0, 255, 0, 255}}, 9, 9}},
                              42};
  }
  // 1C and 1D: bitmap, x, y, text, font, height, width percent, bold, proportional, colour[, pitch].
  NativeCallResult measured(std::uint16_t number, std::int32_t bitmap, std::int32_t height, std::int32_t width,
                            std::int32_t bold = 0, std::int32_t proportional = 0, std::int32_t font = kTextFont) {
    std::vector<VmValue> args{VmValue::Int(bitmap), VmValue::Int(3), VmValue::Int(4), VmValue::Str("a label"),
                              VmValue::Int(font), VmValue::Int(height), VmValue::Int(width), VmValue::Int(bold),
                              VmValue::Int(proportional), VmValue::Int(0x123456)};
    // The pitch goes last because 1D takes one argument more than 1C; the same ten values before
    // it serve both calls.
    if (number == 0x1D) args.push_back(VmValue::Int(25));
    return handle(dispatch_graph92, 0x92, number, std::move(args));
  }
  // 1E: bitmap, x, y, text, font, size, style, character spacing, colour.
  NativeCallResult direct(std::int32_t bitmap, std::int32_t size, std::int32_t font = kTextFont,
                          std::string text = "a label") {
    return handle(dispatch_graph92, 0x92, 0x1E,
                  {VmValue::Int(bitmap), VmValue::Int(5), VmValue::Int(6), VmValue::Str(std::move(text)),
                   VmValue::Int(font), VmValue::Int(size), VmValue::Int(2), VmValue::Int(-3), VmValue::Int(0xABCDEF)});
  }
  const image::RgbaImage& shown() {
    // The key is looked up at each use, so the picture read is the one registered under number 70
    // at that moment. The constructor's registration is what lets the optional be dereferenced
    // here.
    return runtime->graph.images.images.at(*bitmap_resource_key(runtime->graph, kTextBitmap));
  }
  // Sums the records of all three renderers, so a check that nothing was drawn holds whichever
  // path the call would have taken.
  std::size_t drawn() const {
    return raster->glyph_runs.size() + raster->styled_cells.size() + raster->direct_cells.size();
  }
  // Looks for the script's own text, since requests are kept under the source line and not under a
  // translation.
  bool queued(const std::string& text) const { return runtime->translation.requested.contains(text); }
  std::size_t queued_count() const { return runtime->translation.requested.size(); }
  void enable_prefetch() {
    runtime->translation.enabled = true;
    runtime->translation.dynamic = true;
  }
};

// Each refused row carries further bad arguments behind the one under test where it can, so the
// message shows which check ran first. Row one has a bad bitmap number, font, height and width at
// once and must name the bitmap.
TEST_F(Graph92Text, ChecksComeInTheirOrder) {
  const std::string bitmap_message = "無効なビットマップ番号 [ 16384 ] が指定されました";
  const std::string size_message = "指定されたフォントサイズ [ {} ] は無効です";
  const auto size_error = [&](std::int32_t v) {
    std::string text = size_message;
    // The copy is needed because replace changes the string in place; with v = 3 the braces give
    // way to "3" and the template stays whole for the next call.
    return text.replace(text.find("{}"), 2, std::to_string(v));
  };
  const struct {
    std::uint16_t number;
    std::int32_t bitmap, height, width, font;
    std::string message;  // empty: drawn
  } cases[] = {
      // The bitmap number before the font, the font before the picture, the picture before the sizes.
      {0x1C, 0x4000, 3, 10, 99, bitmap_message},
      {0x1C, kTextBitmap, 3, 10, 99, "無効なフォント番号 [ 99 ] が指定されました"},
      {0x1D, 71, 3, 10, kTextFont, "指定されたビットマップ [ 71 ] は存在しません"},
      {0x1C, kTextBitmap, 3, 100, kTextFont, size_error(3)},
      {0x1C, kTextBitmap, 201, 100, kTextFont, size_error(201)},
      {0x1C, kTextBitmap, -4, 100, kTextFont, size_error(-4)},
      {0x1C, kTextBitmap, 4, 24, kTextFont, "指定されたフォント幅 [ 24 ] は無効です"},
      {0x1D, kTextBitmap, 4, 201, kTextFont, "指定されたフォント幅 [ 201 ] は無効です"},
      {0x1C, kTextBitmap, 4, 25, kTextFont, ""},
      {0x1C, kTextBitmap, 200, 200, kTextFont, ""},
      {0x1C, kTextBitmap, 7, 100, kTextFont, ""},
  };
  for (const auto& c : cases) {
    // The raster's records pile up over the rows, so each row compares with the count taken just
    // before it: one more for a drawn text, the same for a refused one.
    const std::size_t before = drawn();
    const NativeCallResult answer = measured(c.number, c.bitmap, c.height, c.width, 0, 0, c.font);
    if (c.message.empty()) {
      // 42 is the measure stored with the fixture's glyph run, so the call hands on the renderer's
      // own number. The accepted rows sit on the limits: height 4 and 200, width 25 and 200.
      // Height 7 passes here, though 1E refuses it.
      EXPECT_EQ(int_answer(answer), 42) << c.height;
      EXPECT_EQ(drawn(), before + 1);
    } else {
      EXPECT_EQ(error_of(answer), c.message);
      EXPECT_EQ(drawn(), before) << c.message;
    }
  }
  // 1E has a size check of its own (8..200) and no width check.
  EXPECT_EQ(error_of(direct(kTextBitmap, 7)), size_error(7));
  EXPECT_EQ(error_of(direct(kTextBitmap, 201)), size_error(201));
  EXPECT_EQ(error_of(direct(0x4000, 8)), bitmap_message);
  EXPECT_EQ(error_of(direct(71, 8)), "指定されたビットマップ [ 71 ] は存在しません");
  EXPECT_EQ(int_answer(direct(kTextBitmap, 8)), 42);
  // 1E has no width argument, so its glyph run gets the full 100 percent.
  EXPECT_EQ(raster->glyph_runs.back().settings.width_percent, 100);
}

TEST_F(Graph92Text, BitmapNumberComesBeforeTheFontLookup) {
  // Cleared so that only entries made by the refused call are searched for a face lookup.
  log->calls.clear();
  EXPECT_TRUE(measured(0x1C, 0x4000, 10, 100).is_failed());
  EXPECT_TRUE(std::none_of(log->calls.begin(), log->calls.end(),
                           [](const std::string& e) { return e.starts_with("font_slot_face"); }));
}

TEST_F(Graph92Text, TranslationIsAskedFirstOnlyBy1E) {
  enable_prefetch();
  // Font 99 makes the call fail, yet the text must already be in the queue; a unique line keeps it
  // apart from the default label used by 1C.
  EXPECT_EQ(error_of(direct(kTextBitmap, 10, 99, "first line")), "無効なフォント番号 [ 99 ] が指定されました");
  EXPECT_TRUE(queued("first line")) << "1E queues its text before its checks";
  EXPECT_TRUE(measured(0x1C, kTextBitmap, 10, 100, 0, 0, 99).is_failed());
  // The one entry is still "first line" from the 1E call, so a count of 1 proves that the failed
  // 1C call added none.
  EXPECT_EQ(queued_count(), 1u) << "1C queues nothing when a check fails";
  ASSERT_TRUE(measured(0x1C, kTextBitmap, 10, 100).is_done());
  EXPECT_TRUE(queued("a label"));
  // Queuing does not hold the drawing back: with no translation at hand the script's text is drawn
  // at once.
  EXPECT_EQ(raster->glyph_runs.back().text, "a label");

  // A translated text is drawn in place of the script's and not queued.
  runtime->translation.host_dialogue["the caption"] = "Etiquette";
  ASSERT_TRUE(direct(kTextBitmap, 10, kTextFont, "the caption").is_done());
  EXPECT_EQ(raster->glyph_runs.back().text, "Etiquette");
  EXPECT_FALSE(queued("the caption"));
}

// The raster's renderable switch picks the path: while it is on, 1C, 1D and 1E share the glyph-run
// renderer; once it is off, 1C and 1D use the styled cells and 1E the direct cells.
TEST_F(Graph92Text, RenderersGetTheArgumentsOfTheirPath) {
  // Glyph-run path: the proportional argument is the bold flag; 1C never wraps, 1D wraps with its pitch.
  ASSERT_TRUE(measured(0x1C, kTextBitmap, 10, 80, /*bold=*/1, /*proportional=*/0).is_done());
  ASSERT_TRUE(measured(0x1D, kTextBitmap, 12, 90, /*bold=*/0, /*proportional=*/1).is_done());
  ASSERT_EQ(raster->glyph_runs.size(), 2u);
  const GlyphRunText& run_1c = raster->glyph_runs[0].settings;
  EXPECT_EQ(raster->glyph_runs[0].text, "a label");
  EXPECT_FALSE(run_1c.bold) << "the bold argument is not passed on this path";
  EXPECT_EQ((std::array{run_1c.x, run_1c.y, run_1c.height, run_1c.width_percent, run_1c.spacing, run_1c.line_pitch}),
            (std::array{3, 4, 10, 80, 0, 0}));
  EXPECT_FALSE(run_1c.wrap);
  EXPECT_EQ(run_1c.colour, 0x123456u);
  // The renderer is told the size of the target bitmap, 4 x 2 as registered by the fixture.
  EXPECT_EQ(run_1c.destination, (BitmapSize{4, 2}));
  const GlyphRunText& run_1d = raster->glyph_runs[1].settings;
  EXPECT_TRUE(run_1d.bold) << "the proportional argument is";
  EXPECT_TRUE(run_1d.wrap);
  EXPECT_EQ(run_1d.line_pitch, 25);

  // Cell paths: the decoded text, both flags in place, and 1E's style, spacing and colour.
  raster->renderable = false;
  runtime->game.text_encoding = script::TextEncoding::Gbk;
  ASSERT_TRUE(measured(0x1D, kTextBitmap, 12, 90, /*bold=*/1, /*proportional=*/0).is_done());
  ASSERT_EQ(raster->styled_cells.size(), 1u);
  const StyledCellsText& cells = raster->styled_cells[0].settings;
  // The prefix marks a text that went through decoding; the glyph-run path above received the same
  // label without it.
  EXPECT_EQ(raster->styled_cells[0].text, "decoded:a label");
  EXPECT_TRUE(cells.bold);
  EXPECT_FALSE(cells.proportional);
  EXPECT_TRUE(cells.wrap);
  EXPECT_EQ(cells.line_pitch, 25);
  EXPECT_EQ(cells.encoding, script::TextEncoding::Gbk);
  ASSERT_TRUE(direct(kTextBitmap, 16).is_done());
  ASSERT_EQ(raster->direct_cells.size(), 1u);
  const DirectCellsText& direct_cells = raster->direct_cells[0].settings;
  EXPECT_EQ((std::array{direct_cells.x, direct_cells.y, direct_cells.size, direct_cells.spacing}),
            (std::array{5, 6, 16, -3}));
  // The style argument is 2 and arrives as a plain true, while the negative spacing of -3 is
  // passed on with its sign.
  EXPECT_TRUE(direct_cells.style);
  EXPECT_EQ(direct_cells.colour, 0xABCDEFu);
  EXPECT_EQ(direct_cells.destination, (BitmapSize{4, 2}));
}

TEST_F(Graph92Text, GlyphsAreCompositedAndTheCachesCleared) {
  log->calls.clear();
  ASSERT_EQ(int_answer(direct(kTextBitmap, 10)), 42);
  // The first glyph lands at (1, 1) and (2, 1); the second is clipped away.
  std::vector<std::uint8_t> want(4 * 2 * 4, 0);
  // Pixels lie row by row, four bytes each, in a picture four wide: (1, 1) is pixel 1 * 4 + 1 = 5
  // and (2, 1) is pixel 6. Only the red and alpha bytes of these two become 255.
  for (std::size_t at : {std::size_t{5} * 4, std::size_t{6} * 4}) {
    want[at] = 255;
    want[at + 3] = 255;
  }
  EXPECT_EQ(shown().pixels, want);
  // Exactly one clear for two glyphs: the caches are dropped per call, not per glyph.
  EXPECT_EQ(std::count(log->calls.begin(), log->calls.end(), "clear_bitmap_text_caches 70"), 1);

  // No glyph: the bitmap and its caches stay as they were, and the measure is still answered.
  register_runtime_bitmap(runtime->graph, kTextBitmap, image::make_rgba_image(4, 2), 2);
  // Read after the fresh registration, so that a later difference could come only from the drawing
  // call.
  const std::uint64_t revision = runtime->graph.images.revisions.at("runtime:bitmap:70");
  raster->glyphs = GlyphRun{{}, 3};
  log->calls.clear();
  EXPECT_EQ(int_answer(measured(0x1D, kTextBitmap, 10, 100)), 3);
  EXPECT_EQ(runtime->graph.images.revisions.at("runtime:bitmap:70"), revision);
  EXPECT_EQ(std::count(log->calls.begin(), log->calls.end(), "clear_bitmap_text_caches 70"), 0);
}

TEST_F(Graph92Text, AGreyBitmapTakesNoGlyphsButAnswers) {
  // Registering number 70 again replaces the fixture's bitmap; only the last argument differs, 3
  // in place of 2. The glyphs are still rendered and measured, but all 32 bytes must stay zero.
  register_runtime_bitmap(runtime->graph, kTextBitmap, image::make_rgba_image(4, 2), 3);
  EXPECT_EQ(int_answer(measured(0x1C, kTextBitmap, 10, 100)), 42);
  EXPECT_EQ(shown().pixels, std::vector<std::uint8_t>(32, 0));
}

TEST_F(Graph92Text, PersistentTextStyleFieldsAreTakenByName) {
  fonts->faces[4] = "Ruby Face";
  fonts->faces[0] = "Slot Zero";
  // The font is passed as a VmValue and not as a number, so that a call can also give a text in
  // its place.
  const auto style_call = [this](VmValue font, std::vector<std::int32_t> values) {
    std::vector<VmValue> args{std::move(font)};
    for (const std::int32_t v : values) args.push_back(VmValue::Int(v));
    return handle(graph92_set_persistent_text_style_fields, 0x92, 0x97, std::move(args));
  };
  EXPECT_TRUE(style_call(VmValue::Int(4), {12, 1, -2, 3, 5, 6}).is_done());
  EXPECT_TRUE(style_call(VmValue::Int(9), {0, 0, 0, 0, 0, 0}).is_done());  // a slot without a face
  EXPECT_TRUE(style_call(VmValue::Str("named"), {1, 2, 3, 4, 5, 6}).is_done());  // a text reads slot 0
  // A surplus argument and a missing one fail before anything is stored.
  std::vector<VmValue> surplus{VmValue::Int(7), VmValue::Int(4)};
  for (const std::int32_t v : {1, 2, 3, 4, 5, 6}) surplus.push_back(VmValue::Int(v));
  EXPECT_EQ(error_of(handle(graph92_set_persistent_text_style_fields, 0x92, 0x97, std::move(surplus))),
            "Graph92_97_SetPersistentTextStyleFields (0x92:0x97) left 1 unconsumed parameters");
  EXPECT_EQ(error_of(handle(graph92_set_persistent_text_style_fields, 0x92, 0x97,
                            {VmValue::Int(1), VmValue::Int(2), VmValue::Int(3), VmValue::Int(4), VmValue::Int(5),
                             VmValue::Int(6)})),
            "Graph92_97_SetPersistentTextStyleFields (0x92:0x97) missing parameter `font_name`");
  // The whole log is compared: three entries for five calls show that neither failing call reached
  // the ruby options.
  EXPECT_EQ(log->calls, (std::vector<std::string>{"set_ruby_options Ruby Face [12,1,-2,3,5,6]",
                                                  "set_ruby_options (none) [0,0,0,0,0,0]",
                                                  "set_ruby_options Slot Zero [1,2,3,4,5,6]"}));
}

// Accepted codes run from 0xF001 to 0xFFFF, with the neighbours on both sides refused. A source of
// -1 removes an entry, needs no valid size and is no error when there is nothing to remove.
TEST_F(Graph92Text, GlyphImagesTakeTheSourceKeyForPrivateCharacterCodes) {
  const std::string key = bitmap_resource_key(runtime->graph, kTextBitmap).value();
  struct Case {
    std::int32_t code, source, width, height;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {0xF000, kTextBitmap, 4, 2, "無効な文字コード [ 61440 ] が指定されました"},
      {0x10000, kTextBitmap, 4, 2, "無効な文字コード [ 65536 ] が指定されました"},
      {0xF001, kTextBitmap, 4, 2, ""},
      {0xFFFF, kTextBitmap, 1, 1, ""},
      {0xF002, kTextBitmap + 1, 4, 2, "無効なビットマップ [ 71 ] が指定されました"},
      {0xF002, kTextBitmap, 0, 5, "無効なイメージサイズ [ 0 , 5 ] が指定されました"},
      {0xF002, kTextBitmap, 5, 0, "無効なイメージサイズ [ 5 , 0 ] が指定されました"},
      {0xF100, -1, 0, 0, ""},  // no picture to remove
  };
  for (const Case& c : cases) {
    const NativeCallResult answer = handle(graph92_configure_glyph_image, 0x92, 0x98,
                                           testing::ints({c.code, c.source, 3, 4, c.width, c.height}));
    EXPECT_EQ(error_of(answer), c.error.empty() ? "(not failed)" : c.error) << c.code;
  }
  // Five arguments change nothing and do not fail.
  EXPECT_TRUE(handle(graph92_configure_glyph_image, 0x92, 0x98, testing::ints({0xF001, -1, 0, 0, 0})).is_done());
  // 0xF001 is still there, so the five-argument call removed nothing. Both codes hold the same key
  // although their sizes differ: the map keeps the source picture's key alone, and the refused
  // 0xF002 left no entry.
  EXPECT_EQ(runtime->messages.glyph_images,
            (std::map<std::uint32_t, std::string>{{0xF001, key}, {0xFFFF, key}}));
  // The same removal with its sixth argument takes effect and touches only its own code.
  EXPECT_TRUE(handle(graph92_configure_glyph_image, 0x92, 0x98, testing::ints({0xF001, -1, 0, 0, 0, 0})).is_done());
  EXPECT_EQ(runtime->messages.glyph_images, (std::map<std::uint32_t, std::string>{{0xFFFF, key}}));
}

TEST_F(Graph92Text, FontOverrideAnswersItsStatusAndRenderOverrideStoresItsValue) {
  fonts->faces[4] = "Ruby Face";
  const float default_size = runtime->messages.default_style.font_size;
  const auto font_override = [this](std::vector<std::int32_t> args) {
    return int_answer(handle(graph92_configure_font_override, 0x92, 0x9D, testing::ints(args)));
  };
  // Refusals come back as a status in a finished call, not as a failure: 2 for the height, 3 for
  // the width. Zero passes as either, which is why height 0 with width 24 answers 3.
  EXPECT_EQ(font_override({4, 3, 0, 0, 0}), 2);
  EXPECT_EQ(font_override({4, 201, 100, 0, 0}), 2);
  EXPECT_EQ(font_override({4, 0, 24, 0, 0}), 3);
  // Checked before the first accepted call, so it shows that the three refusals stored nothing.
  EXPECT_FALSE(runtime->messages.font_override.has_value());
  EXPECT_EQ(font_override({4, 0, 0, 7, 1}), 0);
  EXPECT_EQ(runtime->messages.font_override, (FontOverride{"Ruby Face", 0, 0, 7, true}));
  EXPECT_EQ(runtime->messages.default_style.font_size, default_size);  // height 0 leaves it
  EXPECT_EQ(font_override({9, 30, 200, 0, 0}), 0);  // a slot that does not exist is no error
  EXPECT_EQ(runtime->messages.font_override, (FontOverride{std::nullopt, 30, 200, 0, false}));
  EXPECT_EQ(runtime->messages.default_style.font_size, 30.0f);
  // A short list misses its first arguments: (quality, italic) only.
  EXPECT_EQ(font_override({40, 1}), 0);
  EXPECT_EQ(runtime->messages.font_override, (FontOverride{std::nullopt, 0, 0, 40, true}));

  EXPECT_TRUE(handle(graph92_set_text_render_override, 0x92, 0x9F, testing::ints({5})).is_done());
  EXPECT_EQ(runtime->messages.text_render_override, 5);
  // A missing argument is stored as 0 and overwrites the 5; an empty call does not keep the old
  // value.
  EXPECT_TRUE(handle(graph92_set_text_render_override, 0x92, 0x9F, {}).is_done());
  EXPECT_EQ(runtime->messages.text_render_override, 0);
}

}  // namespace
}  // namespace quillmere::app
