// The frame build: the budgets, the texture sync with the image store, the assembly of quads, text runs
// and overlay lines, and the movie frame. The renderer here only counts its texture work.
#include "quillmere-app/graph/src/draw/frame_build.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "quillmere-app/graph/tests/draw/draw_fixture.hpp"

namespace quillmere::app {
namespace {

using render::FrameItem;
using render::Quad;
using render::TextRun;
using testing::sprite_handle;

// Counts texture work; ids from 1, never reused.
class CountingFrameRenderer final : public OffscreenRenderer {
public:
  // Nothing resets these counters, so a check on a later frame compares with the total since the
  // renderer was made.
  std::size_t uploads = 0, updates = 0, releases = 0;
  std::vector<std::uint64_t> released;

  bool is_device_lost() override { return false; }
  std::expected<void, std::string> check_gpu_fault() override { return {}; }
  std::optional<FramePoint> map_host_point(float x, float y) const override { return FramePoint{x, y}; }
  void resize_offscreen_target(float, float) override {}
  void set_frame_items(std::vector<render::FrameItem>) override {}
  std::expected<void, std::string> render_frame() override { return {}; }
  std::optional<RendererReadback> readback() const override { return std::nullopt; }
  // Hands out 1, 2, 3 and so on, which makes a texture that was released and uploaded again
  // recognisable by its different id.
  std::expected<RendererTexture, std::string> upload_texture(const image::RgbaImage& image) override {
    ++uploads;
    return RendererTexture{next_id_++, image.width, image.height};
  }
  // Returns the id it was given, so the map entry keeps its id across a change of content and only
  // the counter shows that work was done.
  std::expected<RendererTexture, std::string> update_texture(std::uint64_t id, const image::RgbaImage& image) override {
    ++updates;
    return RendererTexture{id, image.width, image.height};
  }
  void release_texture(std::uint64_t id) override {
    ++releases;
    released.push_back(id);
  }

private:
  std::uint64_t next_id_ = 1;
};

// A record is visible when shown; its layout is the record's own runs, a fixed ruby room and the
// readings the test sets.
class PlainTextLayout final : public FrameTextLayout {
public:
  float ruby_room = 0;
  std::vector<FrameRubyBox> readings;
  bool record_visible(RuntimeState&, const BitmapText& record) override { return record.shown == 1; }
  FrameTextRecordLayout lay_out(RuntimeState&, const BitmapText& record, float, float) override {
    return {ruby_room, std::max({record.font_size, record.line_height, 1.0f}), record.style_runs, readings};
  }
};

// googletest builds a new fixture for each test. Within one test the counters and the texture map
// carry over from frame to frame, which the sync tests depend on: uploaded is the memory of what
// the renderer already holds.
class FrameBuild : public ::testing::Test, protected testing::DrawFixture {
protected:
  CountingFrameRenderer renderer;
  PlainTextLayout text;
  UploadedTextures uploaded;

  // The whole path: the budget checks, then the sync that fills uploaded, then the assembly.
  std::expected<std::vector<FrameItem>, std::string> frame() {
    return build_render_frame(renderer, *runtime, neighbours, text, uploaded);
  }
  // The assembly alone, without a renderer. Textures must already stand in uploaded, so a test can
  // enter sizes of its choice there without any image.
  std::expected<std::vector<FrameItem>, std::string> assemble(const std::vector<DrawItem>& list) {
    return build_frame_items(*runtime, text, list, uploaded, platform::text::Charset::ShiftJis);
  }
  // Sets shown to 1 because PlainTextLayout takes exactly that value as visible. The returned
  // reference is dead after text_records.clear().
  BitmapText& record(std::int32_t key, std::string source, float size = 20) {
    BitmapText& r = runtime->messages.text_records[key];
    r.source_text = std::move(source);
    r.font_size = size;
    r.shown = 1;
    r.standalone = 1;
    return r;
  }
  // Keeps the order of the items, so an index into the result follows the order of the frame;
  // clear colours and text runs are dropped.
  static std::vector<Quad> quads(const std::vector<FrameItem>& items) {
    std::vector<Quad> out;
    for (const FrameItem& item : items)
      if (const auto* q = std::get_if<Quad>(&item)) out.push_back(*q);
    return out;
  }
  static std::vector<TextRun> runs(const std::vector<FrameItem>& items) {
    std::vector<TextRun> out;
    for (const FrameItem& item : items)
      if (const auto* r = std::get_if<TextRun>(&item)) out.push_back(*r);
    return out;
  }
  static DrawItem draw_item(std::string name, std::int32_t depth) {
    DrawItem item;
    item.source_name = std::move(name);
    item.depth = depth;
    item.dest_rect = {0, 0, 10, 10};
    item.source_rect = {0, 0, 10, 10};
    return item;
  }
};

// --- Budgets ---

TEST_F(FrameBuild, TheBudgetsRefuseAFrameWithTheirTexts) {
  // The limits themselves still pass: 65536 items, 256 MiB of image bytes and 8 MiB of text.
  EXPECT_TRUE(check_frame_budget(65536, 268435456, 8388608));
  // Each row is one above a single limit with the other two at zero, so no limit can hide behind
  // another.
  for (const auto& [items, image, text] : {std::tuple{65537ull, 0ull, 0ull}, std::tuple{0ull, 268435457ull, 0ull},
                                           std::tuple{0ull, 0ull, 8388609ull}})
    EXPECT_EQ(check_frame_budget(items, image, text).error(), "frame presentation budget exceeded");

  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Negative zero compares equal to zero and passes. NaN fails every ordered comparison, so a
  // check that only asks whether the size is above 1024 or below 0 would let it through; the size
  // has to be shown to lie inside the range.
  const struct {
    float size;
    bool fits;
  } sizes[] = {{1024, true}, {-0.0f, true}, {0, true}, {1024.5f, false}, {-1, false}, {inf, false}, {nan, false}};
  for (const auto& c : sizes) {
    runtime->messages.text_records.clear();
    record(1, "text", c.size);
    const auto built = frame();
    EXPECT_EQ(built.has_value(), c.fits) << c.size;
    if (!c.fits) {
      EXPECT_EQ(built.error(), "frame text raster budget exceeded") << c.size;
    }
  }

  runtime->messages.text_records.clear();
  record(1, "hidden", nan).shown = 0;
  EXPECT_TRUE(frame()) << "a hidden record is not checked";
  // One byte above 262,144, the length that still passes for a single record further down. The
  // hidden NaN record is still in the map and still plays no part.
  record(2, std::string(262145, 'a'));
  EXPECT_EQ(frame().error(), "frame text raster budget exceeded");

  runtime->messages.text_records.clear();
  record(1, "spans").style_runs.resize(65537);
  EXPECT_EQ(frame().error(), "frame text span budget exceeded");
  runtime->messages.text_records.clear();
  record(1, "ruby").ruby_spans.push_back(RubySpan{std::string(262145, 'r'), 0, 1});
  EXPECT_EQ(frame().error(), "frame ruby text budget exceeded");

  // 4,194,305 bytes of visible text, doubled, pass 8388608.
  runtime->messages.text_records.clear();
  // 16 x 262,144 = 4,194,304 bytes, which doubled is exactly 8,388,608, so this frame sits on the
  // limit and passes.
  for (std::int32_t k = 0; k < 16; ++k) record(k, std::string(262144, 'a'));
  EXPECT_TRUE(frame());
  record(16, "a");
  EXPECT_EQ(frame().error(), "frame presentation budget exceeded");

  // Layers counted before anything is built.
  runtime->messages.text_records.clear();
  // Default entries with no image key are enough, since the layers are counted as entries. 65537
  // is one above the item limit.
  for (std::uint32_t i = 0; i < 65537; ++i) g().image_cache[static_cast<ObjectHandle>(i + 1)];
  EXPECT_EQ(frame().error(), "frame presentation budget exceeded");
  EXPECT_EQ(renderer.uploads, 0u);
}

TEST_F(FrameBuild, ImageBytesCountEachImageOnceUpToTheBudget) {
  for (std::uint32_t i = 0; i < 17; ++i) {
    const std::string key = "big" + std::to_string(i);
    // 2048 x 2048 x 4 bytes is 16 MiB, so sixteen of these images fill the 256 MiB budget exactly
    // and the seventeenth breaks it.
    put_named_image(g().images, key, image::RgbaImage{2048, 2048, std::vector<std::uint8_t>(2048u * 2048u * 4u)});
    sprite(sprite_handle(i + 1), key, 0, 0);
    sprite(sprite_handle(i + 100), key, 0, 0);  // a second sprite on the same image counts nothing more
    if (i == 15) {
      ASSERT_TRUE(frame()) << "16 images of 16 MiB";
      EXPECT_EQ(renderer.uploads, 16u);
    }
  }
  // The seventeenth image is in use by now but has not been through a build. The count staying at
  // 16 shows that the budget is checked before the sync starts uploading.
  const std::size_t uploads = renderer.uploads;
  EXPECT_EQ(frame().error(), "frame presentation budget exceeded");
  EXPECT_EQ(renderer.uploads, uploads) << "a refused frame touches no texture";

  g().image_cache.clear();
  // 10 x 10 pixels need 400 bytes and the buffer has 399. The size check must fail before such a
  // buffer is handed to an upload that trusts width and height.
  put_named_image(g().images, "bad", image::RgbaImage{10, 10, std::vector<std::uint8_t>(399)});
  sprite(sprite_handle(1), "bad", 0, 0);
  EXPECT_EQ(frame().error(), "invalid frame RGBA image dimensions");
}

// --- Texture sync ---

TEST_F(FrameBuild, TexturesFollowTheImageStoreByRevision) {
  picture("shared", 4, 4);
  picture("other", 8, 8);
  sprite(sprite_handle(1), "shared", 0, 0);
  sprite(sprite_handle(2), "shared", 10, 0);
  auto first = frame();
  ASSERT_TRUE(first);
  EXPECT_EQ(renderer.uploads, 1u) << "two sprites on one image share one texture";
  const auto q = quads(*first);
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0].texture_id, q[1].texture_id);
  // Copied out of the map, because the entry is gone once the image is no longer used and the id
  // is still needed for comparison.
  const std::uint64_t shared_id = uploaded.at("shared").id;
  EXPECT_EQ(uploaded.at("shared").revision, g().images.revisions.at("shared"));

  ASSERT_TRUE(frame());
  EXPECT_EQ(renderer.uploads, 1u) << "an unchanged revision uploads nothing";
  EXPECT_EQ(renderer.updates, 0u);

  picture("shared", 4, 4);  // replaced under the same name: a new revision
  // The first build sees the new revision and updates the texture; the second finds the stored
  // revision current and does nothing. One update in total shows that the revision was written
  // back.
  ASSERT_TRUE(frame());
  ASSERT_TRUE(frame());
  EXPECT_EQ(renderer.updates, 1u) << "a replaced image is updated once";
  EXPECT_EQ(uploaded.at("shared").revision, g().images.revisions.at("shared"));

  // After these two lines no layer uses the image, though it is still in the image store. Use by a
  // layer, not presence in the store, keeps a texture alive.
  g().image_cache.erase(sprite_handle(1));
  g().image_cache.at(sprite_handle(2)).image_key = "other";
  ASSERT_TRUE(frame());
  EXPECT_EQ(renderer.released, (std::vector<std::uint64_t>{shared_id})) << "released in the same build";
  EXPECT_FALSE(uploaded.contains("shared"));
  // The image's revision has not changed, but its map entry is gone, so it is uploaded anew. The
  // ids run 1 for the first upload, 2 for the other image and 3 here.
  g().image_cache.at(sprite_handle(2)).image_key = "shared";
  ASSERT_TRUE(frame());
  EXPECT_NE(uploaded.at("shared").id, shared_id) << "back under a new id";

  // A replaced renderer: the map is emptied without releases, and everything is uploaded again.
  CountingFrameRenderer replacement;
  // Ids belong to the renderer that issued them, so the old ones must not be released on its
  // replacement. An empty map makes each image in use look new.
  uploaded.clear();
  ASSERT_TRUE(build_render_frame(replacement, *runtime, neighbours, text, uploaded));
  EXPECT_EQ(replacement.uploads, 1u);
  EXPECT_EQ(replacement.releases, 0u);
}

// --- Assembly ---

TEST_F(FrameBuild, QuadsTakeTheirOrderFromTheRunningDepthMaximum) {
  // Even an empty list yields one item, the opaque black clear; the item budget has to count it
  // too.
  EXPECT_EQ(assemble({}).value(), (std::vector<FrameItem>{render::ClearColor{{0, 0, 0, 1}}}));

  for (const char* name : {"a", "b", "c", "movie"}) uploaded[name] = UploadedTexture{1, 128, 256, 0};
  // This depth plus 2 is 2147483647, the largest 32-bit signed value.
  DrawItem movie = draw_item("movie", 2147483645);
  DrawItem a = draw_item("a", 5);
  // Source pixels are divided by the texture size of 128 x 256: 16/128 and 32/256 give 0.125,
  // 64/128 gives 0.5 and 64/256 gives 0.25.
  a.source_rect = {16, 32, 64, 64};
  a.clip_flags = kClipValid;
  a.clip_rect = {1, 2, 3, 4};
  // Order is the largest depth so far plus 2: 5 gives 7, 3 leaves the maximum at 5 and gives 7
  // again, 9 gives 11. The missing image at depth 50 must be passed over before the maximum is
  // raised, or the next quads would get 52.
  const auto items = assemble({a, draw_item("missing", 50), draw_item("b", 3), draw_item("c", 9), movie});
  ASSERT_TRUE(items);
  const auto q = quads(*items);
  ASSERT_EQ(q.size(), 4u) << "an image without a texture yields nothing";
  EXPECT_EQ(q[0].order, 7);
  EXPECT_EQ(q[1].order, 7);
  EXPECT_EQ(q[2].order, 11);
  EXPECT_EQ(q[3].order, 2147483647) << "saturated";
  EXPECT_EQ(q[0].source, (render::Rect{0.125f, 0.125f, 0.5f, 0.25f}));
  EXPECT_EQ(q[0].clip, (render::Rect{1, 2, 3, 4}));
  EXPECT_FALSE(q[1].clip);
}

TEST_F(FrameBuild, TextRecordsGetTheirWindowsEffectsAndTheGlobalShadow) {
  BitmapText& plain = record(1, "small", 8);
  plain.x = 10;
  plain.y = 20;
  plain.depth = 40;
  plain.colour = {1, 0.5f, 0.25f, 0.5f};
  auto items = assemble({});
  ASSERT_TRUE(items);
  auto r = runs(*items);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].size, 12) << "at least 12";
  EXPECT_EQ(r[0].order, 42);
  EXPECT_EQ(r[0].color, (std::array<float, 4>{1, 0.5f, 0.25f, 0.5f}));
  EXPECT_EQ(r[0].x, 10);
  EXPECT_EQ(r[0].y, 20);

  // The global shadow: offsets of the rounded size, alpha from the transparency.
  plain.font_size = 24;
  // Offsets are percentages of the size with the fraction dropped: 24 x 10% = 2.4 becomes 2 and 24
  // x 20% = 4.8 becomes 4. Alpha is (1 - 64/256) times the record's own 0.5.
  runtime->messages.text_shadow = {1, 10, 20, 64};
  r = runs(assemble({}).value());
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].x, 12);
  EXPECT_EQ(r[0].y, 24);
  EXPECT_EQ(r[0].color, (std::array<float, 4>{0, 0, 0, 0.75f * 0.5f}));
  EXPECT_EQ(r[1].x, 10) << "the main run follows its shadow";
  // A transparency above 256 would make the alpha negative, so it is held at 0. The shadow run is
  // still emitted.
  runtime->messages.text_shadow = {1, 10, 10, 300};
  r = runs(assemble({}).value());
  EXPECT_EQ(r[0].x, 12);
  EXPECT_EQ(r[0].y, 22);
  EXPECT_EQ(r[0].color[3], 0.0f);

  // A window's outline replaces the global shadow.
  runtime->messages.text_records.clear();
  BitmapText& windowed = record(2, "outlined", 24);
  windowed.target = testing::window_handle_at(1);
  MessageWindow& style = runtime->messages.windows[*windowed.target];
  style.outline_state = kOutlineEnabled;
  // Mode 2 is the outline. The negative width is raised to 0, the 300 is passed on unchanged, and
  // 0x102030 splits into red 16, green 32 and blue 48. The global shadow is still set here, yet
  // only one run comes out.
  style.outline = TextShadow{2, -3, 2, 0x102030, 300};
  r = runs(assemble({}).value());
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].outline, (render::TextOutline{0, 2, 300, {16, 32, 48}}));

  // Its drop shadow (any other mode) comes first, in the shadow's colour.
  style.outline = TextShadow{1, 3, 4, 0xFF0000, 128};
  r = runs(assemble({}).value());
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].x, r[1].x + 3);
  EXPECT_EQ(r[0].color, (std::array<float, 4>{1, 0, 0, 0.5f}));
  EXPECT_FALSE(r[1].outline);

  // Ruby readings keep their sizes and get the global shadow with the record.
  style.outline_state = kOutlineNeverSet;
  runtime->messages.text_shadow = {1, 50, 50, 0};
  // The runs come as record shadow, record, reading shadow, reading. The reading's shadow lies at
  // 5 + 50% of 8 = 9; with the record's minimum size of 12 it would be 11.
  text.readings = {FrameRubyBox{"yomi", 5, 6, 8}};
  r = runs(assemble({}).value());
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[3].text, "yomi");
  EXPECT_EQ(r[3].size, 8) << "no minimum for a reading";
  EXPECT_EQ(r[2].x, 9) << "its shadow, offset by the rounded reading size";
}

TEST_F(FrameBuild, TheModelessPanelAndTheEditLineAreDrawnAboveTheGame) {
  ModelessDialog dialog;
  // The first five values are sliders, the other four are options. 200 and -5 lie outside 0..128
  // and are clamped; 64 fills 64 x 24 / 128 = 12 of the 24 cells.
  dialog.values = {0, 64, 128, 200, -5, 0, 1, 0, 7};
  const auto lines = modeless_panel_lines(3, dialog);
  ASSERT_EQ(lines.size(), 12u);
  EXPECT_EQ(lines[11], (OverlayLine{"[ Close ]", 48, 414, 22}));
  EXPECT_EQ(lines[0], (OverlayLine{"MVK modeless control #3", 48, 44, 24}));
  EXPECT_EQ(lines[1], (OverlayLine{"Five native 0..128 controls", 48, 71, 16}));
  const char* const sliders[] = {
      "Value 0: [------------------------]   0", "Value 1: [============------------]  64",
      "Value 2: [========================] 128", "Value 3: [========================] 128",
      "Value 4: [------------------------]   0"};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(lines[2 + i].text, sliders[i]);
    EXPECT_EQ(lines[2 + i].y, 98 + 34 * static_cast<float>(i));
  }
  EXPECT_EQ(lines[7].text, "Option 5: (*) 0     ( ) 1");
  EXPECT_EQ(lines[8].text, "Option 6: ( ) 0     (*) 1");
  // Options 7 and 8 list 1 before 0, the reverse of options 5 and 6. Any value other than 0
  // selects the 1, as the 7 in option 8 does.
  EXPECT_EQ(lines[9].text, "Option 7: ( ) 1     (*) 0");
  EXPECT_EQ(lines[10].text, "Option 8: (*) 1     ( ) 0");
  EXPECT_EQ(lines[10].y, 372);

  dialog.visible = 1;
  runtime->user_dialogs.modeless_dialogs[5] = ModelessDialog{};  // hidden: the next visible one is drawn
  runtime->user_dialogs.modeless_dialogs[7] = dialog;
  EditControl& edit = runtime->user_dialogs.edit_control;
  edit.active = edit.visible = 1;
  edit.text = "\xE3\x81\x82\xE3\x81\x84";  // two characters, four bytes in Shift_JIS
  edit.x = 10, edit.y = 300, edit.width = 100, edit.font_size = 20, edit.centred = 1;
  const auto r = runs(assemble({}).value());
  // Every overlay line makes two runs, a dark copy moved 2 to the right and, one order higher, the
  // light text over it. The edit line's pair therefore sits at 24 and 25.
  ASSERT_EQ(r.size(), 2u * 13u) << "twelve panel lines and the edit line";
  EXPECT_EQ(r[0].text, "MVK modeless control #7");
  EXPECT_EQ(r[0].order, 29999);
  EXPECT_EQ(r[0].x, 50);
  EXPECT_EQ(r[0].color, (std::array<float, 4>{0, 0, 0, 0.9f}));
  EXPECT_EQ(r[1].order, 30000);
  EXPECT_EQ(r[1].color, (std::array<float, 4>{0.95f, 0.95f, 0.95f, 1}));
  // Each Shift_JIS byte takes half the font size, so four bytes are 40 wide and the start is 10 +
  // 30 = 40. Counting the six UTF-8 bytes would put the text too far left.
  EXPECT_EQ(r[25].x, 10 + (100 - 10 * 4) / 2) << "centred by the Shift_JIS byte length";
  EXPECT_EQ(r[25].y, 300);
  edit.centred = 0;
  // Uncentred text starts 2 to the right of the control's edge.
  EXPECT_EQ(runs(assemble({}).value())[25].x, 12);

  // An overlay line once the list holds 65535 items.
  uploaded["a"] = UploadedTexture{1, 1, 1, 0};
  // 65534 quads and the clear colour make 65535 items. The two runs of one overlay line would
  // bring 65537, one above the limit, so the budget must also hold while lines are appended.
  const std::vector<DrawItem> crowded(65534, draw_item("a", 0));
  EXPECT_EQ(assemble(crowded).error(), "frame presentation budget exceeded");
}

// --- The movie frame ---

TEST_F(FrameBuild, ThePlayingGlobalMovieCoversTheScene) {
  constexpr ObjectHandle kMovie = 0x30000001;
  // The item needs a handle here, a record with playing set and a picture named after the handle
  // in decimal. The checks below add them one at a time.
  runtime->sound.global_movie = {kMovie, 320, 240, 128};
  EXPECT_FALSE(active_movie_bitmap(*runtime, neighbours)) << "no movie record";
  movies->records[kMovie].playing = 1;
  EXPECT_FALSE(active_movie_bitmap(*runtime, neighbours)) << "no frame image yet";
  picture("runtime:movie:" + std::to_string(kMovie), 64, 48);
  const auto item = active_movie_bitmap(*runtime, neighbours);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->dest_rect, (FloatRect{0, 0, 320, 240}));
  EXPECT_EQ(item->source_rect, (FloatRect{0, 0, 64, 48}));
  EXPECT_EQ(item->depth, 2147483645);
  EXPECT_EQ(item->blend_mode, 0u);
  EXPECT_EQ(item->ignore_source_alpha, 1);
  EXPECT_EQ(item->linear_filter, 1);
  // With no width the height of 240 is dropped as well, and the movie fills the 800 x 600 screen.
  runtime->sound.global_movie.width = 0;
  EXPECT_EQ(active_movie_bitmap(*runtime, neighbours)->dest_rect, (FloatRect{0, 0, 800, 600})) << "the screen";

  const auto frame_items = frame();
  ASSERT_TRUE(frame_items);
  EXPECT_EQ(quads(*frame_items).back().order, 2147483647);
  // The handle and the last picture are still there, so playing alone takes the movie off the
  // scene.
  movies->records[kMovie].playing = 0;
  EXPECT_FALSE(active_movie_bitmap(*runtime, neighbours));
}

}  // namespace
}  // namespace quillmere::app
