// The window calls through the dispatcher: creation sizes and the full map, the release refusals, the
// composition orders, the valid region read back, the configuration's checks in order, the calls taken by
// name, and what the draw list shows of windows configured by the calls.
#include "quillmere-app/graph/src/calls/window_calls.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <utility>
#include <vector>

#include "quillmere-app/graph/src/draw/draw_list.hpp"
#include "quillmere-app/graph/src/model/bitmap_registry.hpp"
#include "quillmere-app/graph/src/model/display_object.hpp"
#include "quillmere-app/graph/src/model/windows.hpp"
#include "quillmere-app/graph/tests/graph_fixture.hpp"

namespace quillmere::app {
namespace {

using vm::NativeCallResult;

// Runs windows through their whole life by call number: 0x80 creates one, 0x82 to 0x88 configure,
// capture or show it, and 0x81 releases it. A handle is 0xB0000000 plus a slot from 0 to 15, so
// the tests can name windows that do not exist. Results are read from the graph, from the log of
// calls made to the neighbours and, in the last test, from the draw list. The log gathers entries
// until it is taken, so tests empty it before the step they measure.
constexpr std::int32_t window_at(std::uint32_t slot) { return static_cast<std::int32_t>(0xB0000000u | slot); }
constexpr std::string_view kBadWindowText = "無効なウィンドウハンドルが指定されました";

// Message windows whose release takes the window out of the graph, as the real one does.
class ReleasingMessages : public testing::RecordingMessages {
public:
  // The neighbours are held by reference and must outlive this object.
  ReleasingMessages(std::shared_ptr<testing::CallLog> log, GraphNeighbours& neighbours)
      : RecordingMessages(std::move(log)), neighbours_(neighbours) {}
  // The base class logs the call, and its own answer is dropped. What counts is whether
  // `destroy_object` removed the window.
  bool release_window(RuntimeState& runtime, std::int32_t window) override {
    (void)RecordingMessages::release_window(runtime, window);
    return destroy_object(runtime, neighbours_, window);
  }

private:
  GraphNeighbours& neighbours_;
};

class WindowCalls : public ::testing::Test, protected testing::GraphCallFixture {
protected:
  // Installed before each test, so that a release by call 0x81 really takes the window out of
  // `windows` and frees its slot.
  void SetUp() override { neighbours.messages = std::make_shared<ReleasingMessages>(log, neighbours); }
  GraphState& g() { return runtime->graph; }
  // Returns 0 when creation fails. This cannot be mistaken for a window, whose handle has its high
  // bits set.
  std::int32_t create(std::int32_t width, std::int32_t height) {
    const NativeCallResult answer = call(0x80, {width, height});
    EXPECT_TRUE(answer.is_done()) << (answer.is_failed() ? answer.error() : "");
    return answer.is_done() ? answer.value().as_int() : 0;
  }
  // Hands over the log and leaves it empty, so calling it without using the result discards
  // earlier entries.
  std::vector<std::string> taken_log() { return std::exchange(log->calls, {}); }
};

TEST_F(WindowCalls, CreationScalesSmallSidesAndRefusesTheSeventeenth) {
  struct Case {
    std::int32_t width, height;
    float pixels_wide, pixels_high;
  };
  // A width below 32 or a height below 20 is multiplied by 32: 31 x 19 becomes 992 x 608 and 1 x 1
  // becomes 32 x 32. From 32 x 20 upwards the sides are pixels, up to 1920 x 32768.
  const Case cases[] = {{31, 19, 992, 608}, {32, 20, 32, 20}, {1920, 32768, 1920, 32768}, {1, 1, 32, 32}};
  for (const Case& c : cases) {
    const std::int32_t window = create(c.width, c.height);
    ASSERT_NE(window, 0);
    EXPECT_EQ(g().windows.at(window).width, c.pixels_wide) << c.width;
    EXPECT_EQ(g().windows.at(window).height, c.pixels_high) << c.height;
  }
  const struct {
    std::int32_t width, height;
    const char* text;
  } refused[] = {
      {1921, 20, "無効なウィンドウ幅 [ 1921 , 20 ] が指定されました"},
      {0, 5, "無効なウィンドウ幅 [ 0 , 5 ] が指定されました"},
      {-1, 20, "無効なウィンドウ幅 [ -1 , 20 ] が指定されました"},
      {40, 32769, "無効なウィンドウ幅 [ 40 , 32769 ] が指定されました"},
  };
  for (const auto& r : refused) expect_failure(call(0x80, {r.width, r.height}), r.text);

  while (g().windows.size() < 16) create(40, 40);
  // Sixteen windows fill slots 0 to 15. The last key in the map is therefore slot 15, and another
  // creation is refused.
  EXPECT_EQ(g().windows.rbegin()->first, window_at(15));
  expect_failure(call(0x80, {40, 40}), "これ以上、ウィンドウオブジェクトを生成することはできません");
  // A release frees its slot for the next creation.
  ASSERT_TRUE(call(0x81, {window_at(2)}).is_done());
  // The new window gets the freed slot 2 again, so an old handle can come to name a new window.
  EXPECT_EQ(create(40, 40), window_at(2));
}

TEST_F(WindowCalls, ReleaseRefusesWindowsStillInUse) {
  const std::int32_t window = create(64, 64);
  expect_failure(call(0x81, {window_at(5)}), std::string(kBadWindowText));
  // 0xB0000010 would be slot 16, one past the last.
  expect_failure(call(0x81, {static_cast<std::int32_t>(0xB0000010u)}), std::string(kBadWindowText));

  expect_failure(call(0x81, {}), std::string(kBadWindowText));

  // A configured processor holds the window; the refusal changes nothing.
  g().icon_inputs[1].window = window;
  // This field is what makes the processor count as configured. With it at 0, the same window
  // handle no longer blocks the release.
  g().icon_inputs[1].hover_tracking = 1;
  taken_log();
  expect_failure(call(0x81, {window}), "指定されたウィンドウには協調しているプロシージャが存在します");
  EXPECT_TRUE(g().windows.contains(window));
  // The refusal comes before the message windows are told, so no release is logged.
  EXPECT_EQ(std::ranges::count(taken_log(), "release_window " + std::to_string(window)), 0);
  g().icon_inputs[1].hover_tracking = 0;

  const std::int32_t group = call(0xE0, {}).value().as_int();
  // Call 0xE8 gives the window an owner, which blocks the release until 0xE9 takes the window out
  // again.
  ASSERT_TRUE(call(0xE8, {group, window, 0, 0}).is_done());
  expect_failure(call(0x81, {window}), "指定されたウィンドウにはオーナーが存在します");
  ASSERT_TRUE(call(0xE9, {group, window}).is_done());

  taken_log();
  // Saved so that the release can be shown to count as exactly one change of the object set.
  const std::uint64_t changes = g().object_set_changes;
  ASSERT_TRUE(call(0x81, {window}).is_done());
  EXPECT_EQ(std::ranges::count(taken_log(), "release_window " + std::to_string(window)), 1);
  EXPECT_EQ(g().object_set_changes, changes + 1);
  EXPECT_FALSE(g().windows.contains(window));
  expect_failure(call(0x81, {window}), std::string(kBadWindowText));
  // The processor never configured let the window go and keeps its handle.
  EXPECT_EQ(g().icon_inputs.at(1).window, window);
}

TEST_F(WindowCalls, CompositionOrdersAndTheirRefusals) {
  const std::int32_t window = create(64, 64);
  // The six orders of 0, 1 and 2 in ascending sequence, so the mode is the index into this table.
  const std::array<std::array<std::int32_t, 3>, 6> orders{{
      {0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0},
  }};
  for (std::int32_t mode = 0; mode < 6; ++mode) {
    ASSERT_TRUE(call(0x82, {window, mode}).is_done());
    EXPECT_EQ(g().windows.at(window).composition_order, orders[static_cast<std::size_t>(mode)]) << mode;
  }
  expect_failure(call(0x82, {window, 6}), "無効な描画順序 [ 6 ] が指定されました");
  expect_failure(call(0x82, {window, -1}), "無効な描画順序 [ -1 ] が指定されました");
  // The window is checked first, whatever the mode.
  expect_failure(call(0x82, {window_at(9), 6}), std::string(kBadWindowText));
  // The refused modes left the order set by mode 5, the last accepted one.
  EXPECT_EQ(g().windows.at(window).composition_order, orders[5]);
}

TEST_F(WindowCalls, ValidRegionIsCheckedAgainstTheWindowAndReadsBack) {
  const std::int32_t window = create(100, 40);
  // The region reads back as its first and last pixel, both inclusive, so a new 100 x 40 window
  // ends at (99, 39).
  EXPECT_EQ(window_valid_region(g(), window), (std::array<std::int32_t, 4>{0, 0, 99, 39}));

  // A width of 101 is one pixel more than the window has. The text repeats the origin and size as
  // they were passed.
  const std::string refusal =
      "ウィンドウの有効範囲として指定された値は無効です\n\n原点座標 [ 0 , 0 ] , 横幅 [ 101 ] , 縦幅 [ 40 ]";
  expect_failure(call(0x88, {window, 0, 0, 101, 40}), refusal);
  expect_failure(call(0x88, {window, -1, 0, 10, 10}),
                 "ウィンドウの有効範囲として指定された値は無効です\n\n原点座標 [ -1 , 0 ] , 横幅 [ 10 ] , 縦幅 [ 10 ]");
  // A width that would wrap the right edge back into the window.
  expect_failure(call(0x88, {window, 50, 0, 2147483647, 10}),
                 "ウィンドウの有効範囲として指定された値は無効です\n\n原点座標 [ 50 , 0 ] , 横幅 [ 2147483647 ] , "
                 "縦幅 [ 10 ]");
  expect_failure(call(0x88, {window_at(7), 0, 0, 1, 1}), std::string(kBadWindowText));

  taken_log();
  ASSERT_TRUE(call(0x88, {window, 0, 0, 100, 40}).is_done());
  ASSERT_TRUE(call(0x88, {window, 2, 3, 10, 5}).is_done());
  // Origin (2, 3) with size 10 x 5 ends at 2 + 10 - 1 = 11 and 3 + 5 - 1 = 7.
  EXPECT_EQ(window_valid_region(g(), window), (std::array<std::int32_t, 4>{2, 3, 11, 7}));
  // Each accepted region clears the window's text caches once, even the first one, which covers
  // the whole window as before.
  EXPECT_EQ(taken_log(), (std::vector<std::string>{"clear_bitmap_text_caches " + std::to_string(window),
                                                   "clear_bitmap_text_caches " + std::to_string(window)}));
  // Fewer than five arguments change nothing.
  ASSERT_TRUE(call(0x88, {window, 0, 0, 5}).is_done());
  EXPECT_EQ(window_valid_region(g(), window), (std::array<std::int32_t, 4>{2, 3, 11, 7}));

  ASSERT_TRUE(call(0x81, {window}).is_done());
  // A released window has no region at all, rather than an empty one.
  EXPECT_EQ(window_valid_region(g(), window), std::nullopt);
  EXPECT_EQ(window_valid_region(g(), 12), std::nullopt) << "a bitmap number's record is no window";
}

TEST_F(WindowCalls, ConfigurationChecksInOrderThenPlacesTheWindow) {
  const std::int32_t window = create(64, 64);
  const std::string level_text =
      "無効なエフェクトレベル／トランスペアレンシィ／オパシティ／アディションレベル [ 257 ] が指定されました";
  struct Case {
    std::vector<std::int32_t> args;  // window, x, y, blend, transparency, reserved, priority
    std::string text;
  };
  // Every row names a window that does not exist, yet only the last one reports it, so the window
  // is checked last. Before it come the priority, the reserved level, the transparency and the
  // blend mode. In the second row both levels are bad, and the reported 257 is the reserved one.
  const Case cases[] = {
      {{window_at(9), 0, 0, 300, 300, 300, 0x10000}, "無効なプライオリティ [ 65536 ] が指定されました"},
      {{window_at(9), 0, 0, 300, 300, 257, 5}, level_text},
      {{window_at(9), 0, 0, 300, 257, 0, 5}, level_text},
      {{window_at(9), 0, 0, 300, 0, 0, 5}, "無効なエフェクトモード [ 300 ] が指定されました"},
      {{window_at(9), 0, 0, 1, 0, 0, 5}, std::string(kBadWindowText)},
  };
  for (const Case& c : cases) expect_failure(call(0x85, c.args), c.text);
  // Six arguments: nothing happens.
  ASSERT_TRUE(call(0x85, {10, 20, 1, 0, 0, 5}).is_done());

  ASSERT_TRUE(call(0x85, {window, 10, 20, 2, 64, 0, 300}).is_done());
  const WindowObject& record = g().windows.at(window);
  EXPECT_EQ(record.x, 10.0f);
  EXPECT_EQ(record.y, 20.0f);
  EXPECT_EQ(record.blend_mode, 2);
  EXPECT_EQ(record.priority, 300);
  // The priority is kept in the window record and in the display object, and the call must set
  // both.
  const DisplayObject& object = g().display_objects.at(window);
  EXPECT_EQ(object.priority, 300);
  EXPECT_EQ(object.transparency, 64);
}

TEST_F(WindowCalls, CallsByNameCaptureAndBindPictures) {
  const std::int32_t window = create(48, 24);
  // Render: destination bitmap, then source window, by name.
  expect_failure(call(0x83, {window}), "Graph90_83_RenderWindowToBitmap (0x90:0x83) missing parameter `destination_bitmap`");
  // Parameters are taken from the end: the window, then destination 5, which leaves the 1 over. By
  // the same rule a lone argument is the window, and the destination is the one reported missing.
  expect_failure(call(0x83, {1, 5, window}), "Graph90_83_RenderWindowToBitmap (0x90:0x83) left 1 unconsumed parameters");
  expect_failure(call(0x83, {-1, window}), "無効なビットマップ番号 [ -1 ] が指定されました");
  expect_failure(call(0x83, {5, window_at(4)}), std::string(kBadWindowText));
  taken_log();
  ASSERT_TRUE(call(0x83, {5, window}).is_done());
  EXPECT_EQ(taken_log(), (std::vector<std::string>{"render_window_to_bitmap " + std::to_string(window) + " 5"}));
  // The capture gives bitmap 5 the window's size, 48 x 24, and format 2.
  EXPECT_EQ(g().bitmap_sizes.at(5), (BitmapSize{48, 24}));
  EXPECT_EQ(g().bitmap_formats.at(5), 2);

  // Background: window, decoration context, frame context, source bitmap, by name.
  expect_failure(call(0x86, {window, 11, 12, 40}),
                 "指定されたビットマップのうち、いずれかは登録されていません\n\nDecoration [ 11 ] , Frame [ 12 ] , Back [ 40 ]");
  // Registering 40 is enough for the same call to pass. Numbers 11 and 12 are not registered in
  // this test, although the refusal lists them too.
  register_runtime_bitmap(g(), 40, image::RgbaImage{48, 24, std::vector<std::uint8_t>(48 * 24 * 4, 255)}, 2);
  ASSERT_TRUE(call(0x86, {window, 11, 12, 40}).is_done());
  // The picture is stored under the window's own handle, and the link names that slot. Dropping
  // the picture has to clear both.
  EXPECT_EQ(g().windows.at(window).bitmap_link, window);
  EXPECT_TRUE(g().bitmap_slots.contains(window));
  // -1 drops the picture without looking at any bitmap.
  ASSERT_TRUE(call(0x86, {window, 0, 0, -1}).is_done());
  EXPECT_FALSE(g().bitmap_slots.contains(window));
  EXPECT_EQ(g().windows.at(window).bitmap_link, std::nullopt);
  expect_failure(call(0x86, {window_at(3), 0, 0, -1}), std::string(kBadWindowText));
  // Set directly in the record, because creation gives no side this small. Even dropping the
  // picture is refused for such a window.
  g().windows.at(window).width = 0.5f;
  expect_failure(call(0x86, {window, 0, 0, -1}), "指定されたウィンドウは必要なリソースが確保されていません");
}

TEST_F(WindowCalls, TheDrawListShowsWindowsAsTheCallsLeftThem) {
  register_runtime_bitmap(g(), 40, image::RgbaImage{32, 32, std::vector<std::uint8_t>(32 * 32 * 4, 255)}, 2);
  const std::int32_t front = create(32, 32);
  const std::int32_t back = create(32, 32);
  // Both windows get a picture before the draw list is built.
  for (std::int32_t window : {front, back}) ASSERT_TRUE(call(0x86, {window, 0, 0, 40}).is_done());
  // The later window goes below the earlier one by its priority.
  ASSERT_TRUE(call(0x85, {front, 5, 6, 128, 0, 0, 200}).is_done());
  ASSERT_TRUE(call(0x85, {back, 0, 0, 128, 0, 0, 100}).is_done());
  // Builds the list anew each time, so every use shows the state left by the latest call.
  const auto objects = [&] {
    std::vector<ObjectHandle> out;
    for (const DrawItem& item : build_draw_list(*runtime, neighbours)) out.push_back(item.object.value_or(0));
    return out;
  };
  // The list runs from bottom to top: priority 100 comes before 200, although `front` was created
  // first.
  EXPECT_EQ(objects(), (std::vector<ObjectHandle>{back, front}));
  const std::vector<DrawItem> items = build_draw_list(*runtime, neighbours);
  // Must hold before `back()` is read from the list.
  ASSERT_EQ(items.size(), 2u);
  // The position comes from call 0x85 and the size from the window.
  EXPECT_EQ(items.back().dest_rect, (FloatRect{5, 6, 32, 32}));

  // Hiding takes the window out of the draw list but keeps its record, so 1 brings it back without
  // binding the picture again.
  ASSERT_TRUE(call(0x84, {back, 0}).is_done());
  EXPECT_EQ(objects(), (std::vector<ObjectHandle>{front}));
  ASSERT_TRUE(call(0x84, {back, 1}).is_done());
  EXPECT_EQ(objects().size(), 2u);
  expect_failure(call(0x84, {window_at(8), 1}), std::string(kBadWindowText));

  ASSERT_TRUE(call(0x87, {back, 1}).is_done());
  EXPECT_EQ(g().windows.at(back).isolated, 1);
  expect_failure(call(0x87, {window_at(8), 1}), std::string(kBadWindowText));
}

}  // namespace
}  // namespace quillmere::app
