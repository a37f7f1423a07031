// A window drawn into a bitmap: the canvas size, the backing picture cut to the window, the object images
// in the frame's draw order, which text records are drawn, and what the install leaves; and the draw
// items of the window's images (opacity floor, source offsets, hidden owners, the message control
// pictures, perspective corners).
#include "quillmere-app/text/src/window_capture.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quillmere-app/graph/src/model/bitmap_registry.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"
#include "quillmere-app/state/tests/recording_services.hpp"
#include "quillmere-app/text/src/window_draw_items.hpp"

namespace quillmere::app {
namespace {

// Renders a window into bitmap 40 against recording services, then reads back the logged calls,
// the draws and the runtime maps. A test fills the fixture's RuntimeState through add_window,
// add_image or add_text, calls the capture, and compares the requested canvas, the draw lists and
// the installed bitmap slot. The draw item tests share the fixture but need no canvas: they hand
// one cache entry to a WindowDrawItems walk and pull items from it directly. Recorders keep what
// earlier renders logged, so a test that compares draws or canvas calls of a second render clears
// that list first.
constexpr std::int32_t kCaptureWindow = static_cast<std::int32_t>(0xB0000003u);
constexpr std::int32_t kCaptureBitmap = 40;

// The width becomes a size_t before the multiplication, so the byte count is not computed in
// 32-bit arithmetic. At four bytes a pixel, 8 x 8 gives 256 bytes, and all of them are 200, alpha
// included.
image::RgbaImage capture_picture(std::uint32_t width, std::uint32_t height) {
  return {width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4, 200)};
}

class WindowCaptureTest : public ::testing::Test {
protected:
  RuntimeState runtime;
  // Members are initialised in declaration order: the log must exist before the graph, effects and
  // message recorders take it, and the four recorders before services is built from them. The
  // raster recorder is not handed this log; its calls are read from raster.log.
  std::shared_ptr<testing::CallLog> log = std::make_shared<testing::CallLog>();
  testing::RecordingGraph graph{log};
  testing::RecordingRaster raster;
  testing::RecordingEffects effects{log};
  testing::RecordingMessages messages{log};
  WindowCaptureServices services{graph, raster, effects, messages};

  // A second call finds the same record and changes just its two sides, so other fields set
  // earlier stay as they were.
  WindowObject& add_window(float width, float height) {
    WindowObject& window = runtime.graph.windows[kCaptureWindow];
    window.width = width;
    window.height = height;
    return window;
  }
  // An image of the window under `handle` with its own picture "pic:{handle}".
  ObjectImageCacheEntry& add_image(ObjectHandle handle, float width = 4, float height = 4) {
    // The handle is part of the picture's name, which lets drawn_names tell which image was drawn.
    // The picture is 8 x 8 while the entry defaults to 4 x 4, so a source rectangle taken from the
    // entry differs from one covering the whole picture.
    const std::string name = "pic:" + std::to_string(handle);
    put_named_image(runtime.graph.images, name, capture_picture(8, 8));
    ObjectImageCacheEntry& entry = runtime.graph.image_cache[handle];
    entry.image_key = name;
    entry.owner = kCaptureWindow;
    entry.width = width;
    entry.height = height;
    return entry;
  }
  // Sets what a record needs to be drawn with this window; a test then spoils one field through
  // the returned reference to see the record left out.
  BitmapText& add_text(std::int32_t key, std::string text) {
    BitmapText& record = runtime.messages.text_records[key];
    record.source_text = std::move(text);
    record.target = kCaptureWindow;
    record.shown = 1;
    record.font_size = 10;
    return record;
  }
  bool render() { return render_window_to_bitmap(runtime, services, kCaptureWindow, kCaptureBitmap); }
  // Names come in the order the raster received the draws, over all renders since the list was
  // last cleared.
  std::vector<std::string> drawn_names() const {
    std::vector<std::string> names;
    for (const auto& draw : raster.transformed_draws) names.push_back(draw.item.source_name);
    return names;
  }
};

// With no size recorded beforehand, 1.5 x 0.2 asks for a 2 x 1 canvas. Once 1 x 1 is recorded for
// the bitmap, the same window gets 1 x 1.
TEST_F(WindowCaptureTest, TheCanvasHasTheWindowsSizeOrTheBitmapsRecordedOne) {
  // Sides are rounded up; the call first records the window's truncated size, which wins.
  add_window(1.5f, 0.2f);
  ASSERT_TRUE(render());
  EXPECT_EQ(raster.log->calls.front(), "raster.new_rgba_raster 2x1");
  runtime.graph.bitmap_sizes[kCaptureBitmap] = BitmapSize{1, 1};
  // Without this, front() would still be the canvas call of the first render.
  raster.log->calls.clear();
  ASSERT_TRUE(render());
  EXPECT_EQ(raster.log->calls.front(), "raster.new_rgba_raster 1x1");

  // So a larger view does not widen the canvas; the backing picture is cut to the view.
  WindowObject& window = add_window(20, 10);
  window.view_width = 30;
  window.view_height = 12;
  window.source_origin_x = 2;
  window.bitmap_link = 7;
  // The number 7 matches the window's bitmap_link, which is how the window finds its backing
  // picture.
  register_runtime_bitmap(runtime.graph, 7, capture_picture(16, 16), 2);
  runtime.graph.bitmap_sizes[kCaptureBitmap] = BitmapSize{20, 10};
  raster.log->calls.clear();
  ASSERT_TRUE(render());
  EXPECT_EQ(raster.log->calls.front(), "raster.new_rgba_raster 20x10");
  ASSERT_EQ(raster.kernel_blits.size(), 1u);
  const auto& blit = raster.kernel_blits[0];
  // Rectangles are x, y, width, height. From column 2 the 16-pixel picture has 14 columns left,
  // fewer than the view's 30; of its 16 rows the view takes 12. The destination has the same size,
  // so nothing is scaled, and it is not cut to the 10 rows of the canvas.
  EXPECT_EQ(blit.source_rect, (FloatRect{2, 0, 14, 12}));
  EXPECT_EQ(blit.dest_rect, (FloatRect{0, 0, 14, 12}));
  EXPECT_EQ(blit.blend_kind, kPlainAlphaBlend);
  EXPECT_EQ(runtime.graph.bitmap_sizes.at(kCaptureBitmap), (BitmapSize{20, 10}));
}

TEST_F(WindowCaptureTest, EqualDepthsDrawInOrderPositionReversedByTheSwitch) {
  add_window(32, 32);
  // The draw order list puts 12 before 11; both images have the same depth.
  add_image(11);
  add_image(12);
  // The images were added as 11, 12, so neither insertion order nor handle order could give the
  // expected result; only the list position can.
  runtime.graph.objects.draw_order = {0, 12, 11};
  ASSERT_TRUE(render());
  EXPECT_EQ(drawn_names(), (std::vector<std::string>{"pic:12", "pic:11"}));

  runtime.switches.legacy_reverse_equal_depth = true;
  raster.transformed_draws.clear();
  ASSERT_TRUE(render());
  EXPECT_EQ(drawn_names(), (std::vector<std::string>{"pic:11", "pic:12"}));
}

// Handle 21 has no enabled flag and its text is drawn, so a missing flag counts as enabled; the
// explicit 0 for 22 hides the text below it. The third record fails on its own shown field.
TEST_F(WindowCaptureTest, TextUnderAHiddenParentIsNotDrawnAndTheRestFollowTheImages) {
  add_window(32, 32);
  add_image(11);
  add_text(-100001, "shown").parent = 21;
  add_text(-100002, "hidden parent").parent = 22;
  add_text(-100003, "not shown").shown = 0;
  runtime.graph.enabled_flags[22] = 0;
  ASSERT_TRUE(render());
  std::vector<std::string> draws;
  // Dropping the canvas call leaves the draws alone, still in call order, which shows the text
  // coming after the image.
  for (const std::string& call : raster.log->calls)
    if (!call.starts_with("raster.new_rgba_raster")) draws.push_back(call);
  EXPECT_EQ(draws, (std::vector<std::string>{"raster.draw_bitmap_transformed pic:11",
                                             "raster.draw_text_block_cpu shown"}));
  ASSERT_EQ(raster.text_blocks.size(), 1u);
  EXPECT_EQ(raster.text_blocks[0].destination_format, 2u);
}

TEST_F(WindowCaptureTest, RenderingAgainReplacesThePictureUnderTheSameNameWithANewSlot) {
  add_window(8, 8);
  // One record sits under the bitmap's own number and one under the next, to show that the install
  // removes the text of exactly the bitmap it replaces.
  runtime.messages.text_records[kCaptureBitmap] = BitmapText{};
  runtime.messages.text_records[kCaptureBitmap + 1] = BitmapText{};
  runtime.graph.bitmap_aliases[kCaptureBitmap] = 3;  // the capture's own slot replaces the alias
  const std::uint64_t generation = runtime.graph.bitmap_content_generation;
  ASSERT_TRUE(render());
  EXPECT_FALSE(runtime.graph.bitmap_aliases.contains(kCaptureBitmap));
  EXPECT_EQ(runtime.graph.bitmap_content_generation, generation + 1);
  const std::string key = "runtime:bitmap:40:object-capture";
  // This is a copy, so the second render cannot change it and the two revisions can be compared.
  const BitmapSlot first = runtime.graph.bitmap_slots.at(kCaptureBitmap);
  EXPECT_EQ(first.key, key);
  EXPECT_FALSE(runtime.messages.text_records.contains(kCaptureBitmap));
  EXPECT_TRUE(runtime.messages.text_records.contains(kCaptureBitmap + 1));
  // The capture leaves a record under the bitmap's number in the windows map, marked as not being
  // a window; at() would throw if there were none.
  EXPECT_FALSE(runtime.graph.windows.at(kCaptureBitmap).is_window);
  const std::uint64_t first_revision = runtime.graph.images.revisions.at(key);

  ASSERT_TRUE(render());
  EXPECT_EQ(runtime.graph.bitmap_slots.at(kCaptureBitmap).key, key);
  EXPECT_NE(runtime.graph.bitmap_slots.at(kCaptureBitmap).revision, first.revision);
  EXPECT_NE(runtime.graph.images.revisions.at(key), first_revision);
}

// When the raster gives no canvas, the call fails before any draw and before the slot, the window
// record or the content generation changes, so a failed capture can't pass for new content.
TEST_F(WindowCaptureTest, ARefusedCanvasInstallsNothing) {
  add_window(8, 8);
  add_image(11);
  raster.refuse_rasters = true;
  const std::uint64_t generation = runtime.graph.bitmap_content_generation;
  EXPECT_FALSE(render());
  EXPECT_FALSE(runtime.graph.bitmap_slots.contains(kCaptureBitmap));
  EXPECT_FALSE(runtime.graph.windows.contains(kCaptureBitmap));
  EXPECT_EQ(runtime.graph.bitmap_content_generation, generation);
  EXPECT_TRUE(raster.transformed_draws.empty());
}

TEST_F(WindowCaptureTest, AHandleWithoutARecordIsDrawnFromWhatBelongsToIt) {
  const std::int32_t loose = 77;
  // Nothing refers to handle 77 yet, so there is no size to derive and the call fails.
  EXPECT_FALSE(render_window_to_bitmap(runtime, services, loose, kCaptureBitmap));
  BitmapText& text = runtime.messages.text_records[-100001];
  text.source_text = "ab\r\nabc\n";
  text.parent = loose;
  text.x = 5;
  text.y = 6;
  text.font_size = 10;
  ASSERT_TRUE(render_window_to_bitmap(runtime, services, loose, kCaptureBitmap));
  // Three characters by 0.6 of the size, two lines by 1.35 of it.
  EXPECT_EQ(raster.log->calls.back(), "raster.new_rgba_raster 18x27");
}

// --- Draw items ---
class WindowDrawItemsTest : public WindowCaptureTest {
protected:
  float origin_x = 100, origin_y = 50;
  // Pulls twice from a walk over one entry: the first result is the item, if any, and the second
  // shows the end. Elements of a braced list are evaluated left to right, so the order is fixed.
  // The handle must already be in the image cache, or at() throws.
  std::vector<std::optional<DrawItem>> items_of(ObjectHandle handle) {
    const std::vector<WindowImageEntry> entries{{handle, &runtime.graph.image_cache.at(handle)}};
    WindowDrawItems walk(runtime, effects, messages, entries, origin_x, origin_y);
    return {next_window_draw_item(walk), next_window_draw_item(walk)};
  }
  std::optional<DrawItem> item_of(ObjectHandle handle) { return items_of(handle)[0]; }
};

TEST_F(WindowDrawItemsTest, NearlyTransparentOrHiddenEntriesYieldNothing) {
  // The two low alphas enclose the opacity floor. The last case is fully opaque, so only the
  // hidden owner can suppress it.
  const struct {
    float alpha;
    bool owner_hidden;
    bool drawn;
  } cases[] = {{0.0005f, false, false}, {0.002f, false, true}, {1.0f, true, false}};
  for (const auto& c : cases) {
    // The same runtime serves all cases, so a flag left from one would hide the next.
    runtime.graph.enabled_flags.clear();
    add_image(11).opacity = c.alpha;
    if (c.owner_hidden) runtime.graph.enabled_flags[kCaptureWindow] = 0;
    const auto items = items_of(11);
    EXPECT_EQ(items[0].has_value(), c.drawn) << c.alpha;
    EXPECT_FALSE(items[1].has_value());  // the end, and it stays the end
  }
}

TEST_F(WindowDrawItemsTest, ASourceOffsetBeyondThePictureMovesToItsLastPixel) {
  ObjectImageCacheEntry& entry = add_image(11, 4, 4);  // an 8 x 8 picture
  entry.source_x = 20;
  entry.source_y = -3;
  entry.x = 130;
  entry.y = 60;
  entry.scale_x = -2;
  const std::optional<DrawItem> item = item_of(11);
  ASSERT_TRUE(item);
  // Column 20 is moved to 7, the last of 8, leaving a width of 1; row -3 becomes 0. Subtracting
  // the origin (100, 50) from (130, 60) gives (30, 10). The scale of -2 enters the size without
  // its sign: 1 * 2 = 2.
  EXPECT_EQ(item->source_rect, (FloatRect{7, 0, 1, 4}));
  EXPECT_EQ(item->dest_rect, (FloatRect{30, 10, 2, 4}));
  EXPECT_EQ(item->clip_flags, 0u);
}

TEST_F(WindowDrawItemsTest, AMessageControlIsDrawnWithItsSkinPicture) {
  // The image keeps its own picture "pic:11", so the name in the item proves that the skin found
  // under hit handle 9 replaced it.
  add_image(11).hit_handle = 9;
  put_named_image(runtime.graph.images, "skin:pressed", capture_picture(8, 8));
  messages.control_skins[9] = "skin:pressed";
  const std::optional<DrawItem> item = item_of(11);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->source_name, "skin:pressed");
  EXPECT_EQ(item->hit_handle, 9);
}

TEST_F(WindowDrawItemsTest, PerspectiveCornersFollowThePositionUnlessTheModeSaysNoQuad) {
  ObjectImageCacheEntry& entry = add_image(11, 4, 4);
  entry.x = 110;
  entry.y = 60;
  const SpritePerspectiveQuad quad{{FramePoint{0, 0}, FramePoint{0, 4}, FramePoint{5, 4}, FramePoint{5, 0}}, 0};
  effects.perspective_quads[11] = quad;
  std::optional<DrawItem> item = item_of(11);
  ASSERT_TRUE(item && item->corners);
  // The position relative to the origin is (110 - 100, 60 - 50) = (10, 10); added to the quad's
  // corner (5, 4) it gives (15, 14).
  EXPECT_EQ((*item->corners)[2], (DrawPoint{15, 14}));
  EXPECT_EQ(item->clip_flags, kClipValid);
  EXPECT_EQ(item->clip_rect, item->dest_rect);

  // The four points stay in place, so the mode alone removes the corners and the clip with them.
  effects.perspective_quads[11].mode = kPerspectiveModeNoQuad;
  item = item_of(11);
  ASSERT_TRUE(item);
  EXPECT_FALSE(item->corners);
  EXPECT_EQ(item->clip_flags, 0u);
}

}  // namespace
}  // namespace quillmere::app
