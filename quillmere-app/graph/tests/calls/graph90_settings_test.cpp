// The Graph90 message, selection and icon settings through the Graph90 handler: what each call stores in
// the graph call state, the input scope's refusals, and the glyph strip's checks.
#include "quillmere-app/graph/src/calls/graph90_settings.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "quillmere-app/graph/src/calls/graph90_handler.hpp"
#include "quillmere-app/graph/tests/graph_fixture.hpp"

namespace quillmere::app {
namespace {

using vm::NativeCallResult;
using ScopeKind = MessageInputScope::Kind;

class SettingsCalls : public ::testing::Test, protected testing::Graph90Fixture {
protected:
  GraphCallState& settings() { return runtime->graph_calls; }
};

TEST_F(SettingsCalls, TheMessageInputScopeTakesOnlyItsThreeModes) {
  EXPECT_FALSE(settings().message_input_scope);
  const struct {
    std::vector<std::int32_t> args;  // mode, scope_value
    std::optional<MessageInputScope> after;
  } steps[] = {
      {{1, 0xFFFF}, MessageInputScope{ScopeKind::Value, 0xFFFF}},
      {{1, 0x10000}, MessageInputScope{ScopeKind::Value, 0xFFFF}},  // refused: the previous scope stays
      {{1, -1}, MessageInputScope{ScopeKind::Value, 0xFFFF}},
      {{3, 5}, MessageInputScope{ScopeKind::Value, 0xFFFF}},  // an unknown mode changes nothing
      {{2, 9}, MessageInputScope{ScopeKind::DisplayObject, 0}},
      {{0, 9}, MessageInputScope{ScopeKind::Special, 0}},
      {{1}, MessageInputScope{ScopeKind::Special, 0}},  // mode 0 (missing), scope value 1
      {{9, 1, 12}, MessageInputScope{ScopeKind::Value, 12}},  // the last two are used
  };
  for (const auto& step : steps) {
    const NativeCallResult r = call(0x91, step.args);
    ASSERT_TRUE(r.is_done());
    EXPECT_TRUE(r.value().is_none());
    EXPECT_EQ(settings().message_input_scope, step.after) << step.args.size() << " " << step.args[0];
  }
  EXPECT_EQ(left, 1u);
}

TEST_F(SettingsCalls, PlainSettingsAreStoredAsGiven) {
  EXPECT_EQ(settings().selection_highlight_styles, (SelectionHighlightStyles{0xFF0000, 0xFFFF00}));
  ASSERT_TRUE(call(0x92, {4}).is_done());
  EXPECT_TRUE(settings().message_input_filter);
  ASSERT_TRUE(call(0x92).is_done());  // a missing value is false
  EXPECT_FALSE(settings().message_input_filter);
  ASSERT_TRUE(call(0xA4, {0x123456, 0x654321}).is_done());
  EXPECT_EQ(settings().selection_highlight_styles, (SelectionHighlightStyles{0x123456, 0x654321}));
  ASSERT_TRUE(call(0xA5, {-3}).is_done());
  EXPECT_EQ(settings().selection_input_mask, -3);
  ASSERT_TRUE(call(0xA6, {1, 2, 3, 4}).is_done());
  EXPECT_EQ(settings().selection_navigation, (SelectionNavigation{1, {2, 3, 4}}));
  ASSERT_TRUE(call(0xA6, {7}).is_done());  // read last first: the one value is arg3, the rest 0
  EXPECT_EQ(settings().selection_navigation, (SelectionNavigation{0, {0, 0, 7}}));
  ASSERT_TRUE(call(0xAF, {-9}).is_done());
  EXPECT_EQ(settings().interactive_poll_gate, -9);
  // A7 and BD take their two arguments off and store nothing; BD always answers 0.
  const GraphCallState before = settings();
  ASSERT_TRUE(call(0xA7, {1, 2, 3}).is_done());
  EXPECT_EQ(left, 1u);
  for (const std::vector<std::int32_t>& args : {std::vector<std::int32_t>{}, {5, 1}, {-1, 0x7FFFFFFF}}) {
    const NativeCallResult r = call(0xBD, args);
    ASSERT_TRUE(r.is_done());
    EXPECT_EQ(r.value().as_int(), 0);
  }
  EXPECT_EQ(settings().selection_navigation, before.selection_navigation);
  EXPECT_EQ(settings().interactive_poll_gate, before.interactive_poll_gate);
}

TEST_F(SettingsCalls, TheGlyphStripNeedsACountThatDividesItsWidth) {
  runtime->graph.bitmap_sizes[40] = BitmapSize{640, 32};
  const struct {
    std::int32_t count, bitmap;
    std::string error;  // empty: stored
    std::optional<std::int32_t> strip;
    std::int32_t stored_count, width;
  } steps[] = {
      {4, 40, "", 40, 4, 160},
      {-1, 40, "無効な文字数 [ -1 ] が指定されました", 40, 4, 160},
      {256, 40, "無効な文字数 [ 256 ] が指定されました", 40, 4, 160},
      {3, 40, "指定されたビットマップ [ 40 ] は適合しません", 40, 4, 160},
      {5, 41, "無効なビットマップ [ 41 ] が指定されました", 40, 4, 160},
      {255, 40, "指定されたビットマップ [ 40 ] は適合しません", 40, 4, 160},
      {0, 41, "", std::nullopt, 0, 0},  // clears whatever the bitmap
      {640, 40, "無効な文字数 [ 640 ] が指定されました", std::nullopt, 0, 0},
      {128, 40, "", 40, 128, 5},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(::testing::Message() << step.count << " " << step.bitmap);
    const NativeCallResult r = call(0x9E, {step.count, step.bitmap});
    if (step.error.empty())
      EXPECT_TRUE(r.is_done());
    else
      EXPECT_EQ(error_of(r), step.error);
    EXPECT_EQ(settings().fullwidth_glyph_strip, step.strip);
    EXPECT_EQ(settings().fullwidth_glyph_count, step.stored_count);
    EXPECT_EQ(settings().fullwidth_glyph_width, step.width);
  }
}

}  // namespace
}  // namespace quillmere::app
