// The Graph92 text object calls on small windows and bitmaps: the three value calls and their window
// check, the compose into a window or bitmap with the current message window it moves, the effect compose
// that needs all six arguments, the text reset, and the current line's font height.
#include "quillmere-app/graph/src/calls/graph92_text_object.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "quillmere-app/graph/src/model/bitmap_registry.hpp"
#include "quillmere-app/graph/src/model/windows.hpp"
#include "quillmere-app/graph/tests/graph_fixture.hpp"

namespace quillmere::app {
namespace {

using vm::NativeCallResult;

constexpr std::int32_t window_handle(std::uint32_t slot) { return static_cast<std::int32_t>(0xB0000000u + slot); }
const std::string kWindowMessage = "無効なウィンドウハンドルが指定されました";
constexpr std::int32_t kSource = 5;

class Graph92TextObject : public ::testing::Test, protected testing::GraphCallFixture {
protected:
  void SetUp() override {
    for (std::uint32_t slot : {2u, 3u})
      runtime->graph.windows.emplace(window_handle(slot), new_window_record(window_handle(slot), 8, 8, true));
    image::RgbaImage red{2, 2, {}};
    for (int i = 0; i < 4; ++i) red.pixels.insert(red.pixels.end(), {255, 0, 0, 255});
    register_runtime_bitmap(runtime->graph, kSource, std::move(red), 2);
  }
  NativeCallResult text_call(std::uint16_t number, const std::vector<std::int32_t>& args) {
    return call(number, args, 0x92);
  }
  // The (value, extra) pair the object keeps under the property, or none.
  std::optional<std::pair<std::int32_t, std::int32_t>> property(std::int32_t object, std::uint32_t key) const {
    const auto display = runtime->graph.display_objects.find(object);
    if (display == runtime->graph.display_objects.end()) return std::nullopt;
    const auto it = display->second.parameters.find(key);
    return it == display->second.parameters.end() ? std::nullopt : std::optional(it->second);
  }
  bool logged(const std::string& entry) const {
    return std::find(log->calls.begin(), log->calls.end(), entry) != log->calls.end();
  }
};

TEST_F(Graph92TextObject, ValueCallsWriteTheirOwnKeysOfAnExistingWindowOnly) {
  const std::int32_t window = window_handle(3);
  ASSERT_TRUE(text_call(0x88, {window, 11}).is_done());
  ASSERT_TRUE(text_call(0x8A, {window, 22}).is_done());
  ASSERT_TRUE(text_call(0x8C, {window, 33}).is_done());
  EXPECT_EQ(property(window, kTextObjectValueProperty), std::pair(11, 0));
  EXPECT_EQ(property(window, kTextObjectAuxiliaryProperty), std::pair(22, 0));
  EXPECT_EQ(property(window, kTextObjectUpdateFlagProperty), std::pair(33, 0));
  EXPECT_TRUE(logged("clear_bitmap_text_caches " + std::to_string(window)));  // 8A drops the cached layout
  ASSERT_TRUE(text_call(0x88, {window, -4}).is_done());
  EXPECT_EQ(property(window, kTextObjectValueProperty), std::pair(-4, 0));
  EXPECT_EQ(left, 0u);

  // Outside the sixteen slots, an empty slot, a bitmap number: refused, nothing stored.
  for (std::uint16_t number : {0x88, 0x8A, 0x8C, 0x8E, 0x95})
    for (std::int32_t object : {window_handle(0x10), window_handle(7), kSource}) {
      expect_failure(text_call(number, number == 0x8E || number == 0x95 ? std::vector{object}
                                                                        : std::vector{object, 1}),
                     kWindowMessage);
      EXPECT_FALSE(runtime->graph.display_objects.contains(object)) << number << " " << object;
    }
}

TEST_F(Graph92TextObject, CompositeMakesTheWindowBelowTheDestinationCurrent) {
  // Into window 3: drawn, and window 2 shows the message from now on.
  ASSERT_TRUE(text_call(0x89, {window_handle(3), 0, 0, kSource, 0, 0}).is_done());
  EXPECT_EQ(runtime->messages.current_message_window, window_handle(2));
  EXPECT_TRUE(runtime->graph.bitmap_slots.contains(window_handle(3)));

  // Into window 2: window 1 does not exist, so the current window stays.
  ASSERT_TRUE(text_call(0x89, {window_handle(2), 0, 0, kSource, 0, 0}).is_done());
  EXPECT_EQ(runtime->messages.current_message_window, window_handle(2));

  // Into a bitmap number: the number below it is no window.
  register_runtime_bitmap(runtime->graph, 7, image::RgbaImage{4, 4, std::vector<std::uint8_t>(64)}, 2);
  runtime->messages.current_message_window.reset();
  ASSERT_TRUE(text_call(0x89, {7, 1, 1, kSource, 0, 0}).is_done());
  EXPECT_FALSE(runtime->messages.current_message_window);

  // A refusal changes nothing: an out-of-range window, then a bad level.
  expect_failure(text_call(0x89, {window_handle(0x10), 0, 0, kSource, 0, 0}), kWindowMessage);
  expect_failure(text_call(0x89, {window_handle(3), 0, 0, kSource, 0, 257}),
                 "無効なエフェクトレベル／トランスペアレンシィ／オパシティ／アディションレベル [ 257 ] が指定されました");
  EXPECT_FALSE(runtime->messages.current_message_window);
}

TEST_F(Graph92TextObject, EffectComposeNeedsAllSixArgumentsAndMovesNoWindow) {
  const auto slots = runtime->graph.bitmap_slots;
  // Five arguments: nothing is checked, nothing changes, and the five are taken.
  ASSERT_TRUE(text_call(0x8D, {window_handle(3), 0, 0, -1, 99}).is_done());
  EXPECT_EQ(left, 0u);
  EXPECT_EQ(runtime->graph.bitmap_slots, slots);
  // Six: checked as 89 is, composed, and the current window stays.
  expect_failure(text_call(0x8D, {window_handle(3), 0, 0, -1, 0, 0}), "無効なビットマップ番号 [ -1 ] が指定されました");
  ASSERT_TRUE(text_call(0x8D, {window_handle(3), 0, 0, kSource, 0, 0}).is_done());
  EXPECT_TRUE(runtime->graph.bitmap_slots.contains(window_handle(3)));
  EXPECT_FALSE(runtime->messages.current_message_window);
}

TEST_F(Graph92TextObject, ResetEmptiesTheRevealOnlyForTheCurrentMessageWindow) {
  runtime->messages.current_message_window = window_handle(2);
  ASSERT_TRUE(text_call(0x8E, {window_handle(3)}).is_done());
  EXPECT_TRUE(logged("reset_bitmap_text " + std::to_string(window_handle(3))));
  EXPECT_FALSE(logged("reset_message_reveal"));
  ASSERT_TRUE(text_call(0x8E, {window_handle(2)}).is_done());
  EXPECT_TRUE(logged("reset_message_reveal"));
}

TEST_F(Graph92TextObject, CurrentLineFontHeightIsZeroUntilTheWindowHasText) {
  const NativeCallResult none_yet = text_call(0x95, {window_handle(3)});
  ASSERT_TRUE(none_yet.is_done());
  EXPECT_EQ(none_yet.value().as_int(), 0);
  runtime->messages.windows[window_handle(3)].font_size_copy = 28;
  EXPECT_EQ(text_call(0x95, {window_handle(3)}).value().as_int(), 28);
}

}  // namespace
}  // namespace quillmere::app
