/*
 * Runs collect_text_layout over a fake source and checks the blocks it builds. Each test adds text
 * records, adjusts their layout or window, collects once and compares text, role and cluster
 * boxes. Cluster starts are byte offsets into the block's final text, after lines are joined and
 * characters substituted. Boxes are in canvas pixels, with the window's origin added.
 */
#include "quillmere-app/host/src/text_layout_collect.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quillmere-app/host/tests/fixtures/fake_layout_source.hpp"

namespace {

using namespace quillmere::app;
using quillmere::app::testing::FakeLayoutSource;

std::vector<std::string> block_ids(const TextLayout& layout) {
  std::vector<std::string> ids;
  for (const TextLayoutBlock& block : layout.blocks) ids.push_back(block.block_id);
  return ids;
}

TEST(CollectTextLayout, CanvasAndOrderByDepthThenBitmap) {
  FakeLayoutSource source;
  // Out of range at both ends: -5 is raised to 1 and 20000 is lowered to 16384.
  source.width = -5;
  source.height = 20000;
  EXPECT_TRUE(collect_text_layout(source).blocks.empty());
  // 7 is added before 3 at the same depth, so the expected order 9, 3, 7 comes from the depth
  // first and then the lower number, not from the order of adding.
  source.add(7, "seven").layout.depth = 10;
  source.add(3, "three").layout.depth = 10;
  source.add(9, "nine").layout.depth = 5;
  source.add(-20050, "hidden").visible = false;
  source.add(4, " \t\xE3\x80\x80 ");  // only white space: not taken
  const TextLayout layout = collect_text_layout(source);
  EXPECT_EQ(layout.canvas_width, 1u);
  EXPECT_EQ(layout.canvas_height, 16384u);
  EXPECT_EQ(block_ids(layout), (std::vector<std::string>{"text-9", "text-3", "text-7"}));
}

TEST(CollectTextLayout, OpacityAboveOneHundredthGivesABlock) {
  struct Case {
    float window_opacity;
    float record_opacity;
    std::size_t blocks;
  };
  // The two opacities are multiplied and the product has to exceed 0.01. A window at 0.5 with a
  // record at 0.02 gives just 0.01 and no block; a record at 0.03 gives 0.015 and a block.
  const Case cases[] = {{1.0f, 0.01f, 0}, {1.0f, 0.011f, 1}, {0.5f, 0.02f, 0}, {0.5f, 0.03f, 1}};
  for (const Case& c : cases) {
    FakeLayoutSource source;
    source.windows[0xB0000001].opacity = c.window_opacity;
    auto& record = source.add(1, "text").layout;
    record.bound_to_window = true;
    // The window number is too large for a signed 32-bit value, so the record holds the same bits
    // as a negative number, and the lookup has to match the two.
    record.window = static_cast<std::int32_t>(0xB0000001);
    record.opacity = c.record_opacity;
    EXPECT_EQ(collect_text_layout(source).blocks.size(), c.blocks) << c.window_opacity << " x " << c.record_opacity;
  }
}

TEST(CollectTextLayout, SmallFontsAreLaidOutAtTwelve) {
  FakeLayoutSource source;
  // At the requested size 8 the letters would be 4 wide and the second would stand at 104; the
  // raised size makes them 6 wide.
  source.add(1, "ab", 100, 50).layout.font_size = 8;
  const TextLayout layout = collect_text_layout(source);
  ASSERT_EQ(layout.blocks.size(), 1u);
  const auto& c = layout.blocks[0].clusters;
  ASSERT_EQ(c.size(), 2u);
  EXPECT_FLOAT_EQ(c[0].x, 100);
  EXPECT_FLOAT_EQ(c[1].x, 106);  // 500 units at 12 / 1000 units
  EXPECT_FLOAT_EQ(c[0].y, 50);
  EXPECT_FLOAT_EQ(c[0].w, 6);
  EXPECT_FLOAT_EQ(c[0].h, 12);
}

TEST(CollectTextLayout, LinesJoinWithASpaceOnlyBetweenLettersOrDigits) {
  FakeLayoutSource source;
  // The line feed turns into one space, so C starts at byte 3 of the joined text. The space stands
  // for no drawn character and therefore has no box.
  source.add(1, "AB\nCD", 10, 10);
  source.add(2, "\xE6\x97\xA5\xE6\x9C\xAC\n\xE8\xAA\x9E", 0, 100);  // 日本 / 語
  source.add(3, "A B");
  source.records[3].layout.depth = 1;
  const TextLayout layout = collect_text_layout(source);
  ASSERT_EQ(layout.blocks.size(), 3u);

  const TextLayoutBlock& latin = layout.blocks[0];
  EXPECT_EQ(latin.text, "AB CD");
  ASSERT_EQ(latin.clusters.size(), 4u);
  EXPECT_EQ(latin.clusters[2].s, 3u) << "the joining space has no cluster";
  EXPECT_FLOAT_EQ(latin.clusters[2].x, 10);
  EXPECT_FLOAT_EQ(latin.clusters[2].y, 30);  // the second line, one pitch (20) down
  EXPECT_EQ(latin.role, TextRole::Ui) << "a text with a line feed";

  // Between Japanese characters the line feed disappears without a space, since one would split
  // the phrase.
  EXPECT_EQ(layout.blocks[1].text, "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E");
  EXPECT_EQ(layout.blocks[1].clusters.size(), 3u);
  EXPECT_FLOAT_EQ(layout.blocks[1].clusters[1].w, 20);

  EXPECT_EQ(layout.blocks[2].text, "A B") << "a space stays in the text";
  EXPECT_EQ(layout.blocks[2].clusters.size(), 2u) << "but gets no cluster";
}

TEST(CollectTextLayout, RightToLeftLineSitsFlushRightInLogicalOrder) {
  FakeLayoutSource source;
  source.wrap_width = 200;
  auto& record = source.add(1, "\xD7\x90\xD7\x91", 0, 0).layout;  // alef, bet
  // Marks the record as message text, which gives the block its Dialogue role.
  record.message_text = true;
  const TextLayout layout = collect_text_layout(source);
  ASSERT_EQ(layout.blocks.size(), 1u);
  const TextLayoutBlock& block = layout.blocks[0];
  EXPECT_EQ(block.writing_mode, WritingMode::Rtl);
  EXPECT_EQ(block.role, TextRole::Dialogue);
  EXPECT_EQ(block.text, "\xD7\x90\xD7\x91");
  ASSERT_EQ(block.clusters.size(), 2u);
  // Width 200 less a margin of min(1.5 x 20, 0.08 x 200) = 16: the layout is 184 wide and alef, the
  // first character, ends at its right edge.
  EXPECT_FLOAT_EQ(block.clusters[0].x, 174);
  // Bet comes second in the text but stands to the left: alef takes 174 to 184, and bet, also 10
  // wide, takes 164 to 174. Clusters follow reading order, so x falls as the offset rises.
  EXPECT_FLOAT_EQ(block.clusters[1].x, 164);
}

TEST(CollectTextLayout, ClippedLineKeepsItsTextWithoutClusters) {
  FakeLayoutSource source;
  LayoutWindow& window = source.windows[7];
  window.origin_x = 100;
  window.origin_y = 200;
  // The clip reaches from y 200 to 220. The first line fills that height and the second starts at
  // 200 + 20 = 220, so it overlaps by nothing and loses its boxes. Its text stays, which keeps the
  // block's wording whole.
  window.clip = LayoutRect{100, 200, 400, 20};
  auto& record = source.add(1, "AB\nCD").layout;
  record.bound_to_window = true;
  record.window = 7;
  const TextLayout layout = collect_text_layout(source);
  ASSERT_EQ(layout.blocks.size(), 1u);
  EXPECT_EQ(layout.blocks[0].text, "AB CD");
  ASSERT_EQ(layout.blocks[0].clusters.size(), 2u) << "the second line only touches the clip's bottom edge";
  EXPECT_FLOAT_EQ(layout.blocks[0].clusters[0].x, 100);
  EXPECT_FLOAT_EQ(layout.blocks[0].clusters[0].y, 200);
}

TEST(CollectTextLayout, RolesAndSubstitution) {
  struct Case {
    const char* text;
    bool message_text;
    TextRole role;
  };
  // Text outside a message is a speaker's name if it is one line of at most 24 characters; the
  // 25-character row and the one with a line feed fall to Ui. The message flag decides for
  // Dialogue.
  const Case cases[] = {
      {"Speaker name", false, TextRole::Speaker},
      {"Speaker\nname", false, TextRole::Ui},
      {"twenty-five characters xx", false, TextRole::Ui},
      {"twenty-four characters x", false, TextRole::Speaker},
      {"Line", true, TextRole::Dialogue},
  };
  for (const Case& c : cases) {
    FakeLayoutSource source;
    source.add(1, c.text).layout.message_text = c.message_text;
    const TextLayout layout = collect_text_layout(source);
    ASSERT_EQ(layout.blocks.size(), 1u) << c.text;
    EXPECT_EQ(layout.blocks[0].role, c.role) << c.text;
  }

  FakeLayoutSource source;
  // The substitute é takes two bytes where a took one, so b starts at byte 2. Offsets taken from
  // the source text would give 1.
  source.substitution[U'a'] = U'\u00E9';
  source.add(1, "ab");
  const TextLayout layout = collect_text_layout(source);
  ASSERT_EQ(layout.blocks.size(), 1u);
  EXPECT_EQ(layout.blocks[0].text, "\xC3\xA9" "b");
  EXPECT_EQ(layout.blocks[0].clusters[1].s, 2u);
}

}  // namespace
