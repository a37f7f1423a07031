/*
 * Covers the way of a text layout from single blocks to the JSON a host copies out.
 * push_text_layout_block cleans and limits a block as it enters the list, TextLayoutState numbers
 * each visible change, and text_layout_json writes the document within its size limit. Cluster
 * ranges are byte offsets into the block's text, so whatever cuts or repairs the text has to move
 * or drop clusters too. Some JSON tests build their blocks directly and so skip the checks made on
 * entry.
 */
#include "quillmere-app/host/src/text_layout.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/bytes/fnv1a.hpp"
#include "platform/text/utf8.hpp"

namespace {

using namespace quillmere::app;

// The fields are start, end, x, y, width and height. The end has to lie within the text on a
// character boundary, or the cluster is dropped, and with it a block that has no other.
std::vector<TextLayoutCluster> one_cluster(float x = 10, std::uint32_t e = 1) { return {{0, e, x, 20, 8, 16}}; }

TextLayout layout_with(float x) {
  TextLayout layout{{}, 800, 600};
  push_text_layout_block(layout.blocks, "text-5", TextRole::Dialogue, WritingMode::Ltr, "Hi", one_cluster(x));
  return layout;
}

// Copies with a buffer of `length` bytes; the text is what stands before the first NUL.
struct Copied {
  std::int32_t result = 0;
  // Starts at a value these tests do not expect, so a copy that failed to write the sequence would
  // be noticed.
  std::uint64_t sequence = 99;
  std::string text;
};
Copied copy_with(TextLayoutState& state, std::size_t length) {
  Copied copied;
  // The spare byte gives length 0 a real buffer to point to. Filling with X makes a missing
  // terminator visible: the search for NUL then runs to the end and the X bytes land in the text.
  std::vector<char> buffer(length + 1, 'X');
  copied.result = state.copy(&copied.sequence, buffer.data(), length);
  copied.text = std::string(buffer.data(), std::find(buffer.begin(), buffer.end(), '\0') - buffer.begin());
  // With length 0 the copy may not write even a NUL, so the X in the spare byte is no result.
  if (length == 0) copied.text.clear();
  return copied;
}

// With nothing added the value is the 64-bit FNV offset basis. FNV-1a mixes in the byte before it
// multiplies; the other order, FNV-1, would give a different digest for "a".
TEST(Fnv1a64, DigestOfNothingAndOfOneByte) {
  quillmere::platform::bytes::Fnv1a64 empty;
  EXPECT_EQ(empty.value(), 0xCBF29CE484222325ull);
  quillmere::platform::bytes::Fnv1a64 a;
  a.add("a");
  EXPECT_EQ(a.value(), 0xaf63dc4c8601ec8cull);
}

TEST(TextLayoutState, SequenceMovesOnlyWhenTheVisibleTextChanges) {
  TextLayoutState state;
  // Before the first store the sequence is 0 and the result 0, and the buffer still receives an
  // empty string.
  const Copied before = copy_with(state, 64);
  EXPECT_EQ(before.result, 0);
  EXPECT_EQ(before.sequence, 0u);
  EXPECT_EQ(before.text, "");

  state.store(layout_with(10.0f));
  EXPECT_EQ(state.sequence(), 1u);
  state.store(layout_with(10.0f));
  EXPECT_EQ(state.sequence(), 1u) << "the same layout twice";
  // 10.04 is written as 10.0, like the value before it, while 10.06 below becomes 10.1 and counts
  // as a change.
  state.store(layout_with(10.04f));
  EXPECT_EQ(state.sequence(), 1u) << "the hash sees tenths of a pixel";
  state.store(layout_with(10.06f));
  EXPECT_EQ(state.sequence(), 2u);

  state.store(TextLayout{{}, 800, 600});
  EXPECT_EQ(state.sequence(), 3u) << "the last text disappearing is a change";
  state.store(TextLayout{{}, 800, 600});
  EXPECT_EQ(state.sequence(), 3u);
  const Copied gone = copy_with(state, 64);
  EXPECT_EQ(gone.result, 0);
  EXPECT_EQ(gone.sequence, 3u);

  TextLayout canvas_changed = layout_with(10.06f);
  // This layout already had sequence 2, but the empty one came in between. Comparison is with the
  // last stored layout only, so it counts as new.
  state.store(layout_with(10.06f));
  EXPECT_EQ(state.sequence(), 4u);
  // The block is the same as in the layout just stored, so the canvas width alone moves the
  // sequence from 4 to 5.
  canvas_changed.canvas_width = 640;
  state.store(std::move(canvas_changed));
  EXPECT_EQ(state.sequence(), 5u);
}

TEST(TextLayoutState, CopyNeedsRoomForTheTerminatingNul) {
  TextLayoutState state;
  state.store(layout_with(100));
  std::uint64_t sequence = 0;
  // Asking with no buffer gives the length without the NUL and still writes the sequence. A caller
  // therefore has to allocate one byte more than the answer.
  const std::int32_t length = state.copy(&sequence, nullptr, 0);
  ASSERT_GT(length, 0);
  EXPECT_EQ(sequence, 1u);

  const Copied exact = copy_with(state, static_cast<std::size_t>(length));
  // A buffer of exactly the document's length has no room for the NUL, so the copy reports -2 and
  // does not hand over a cut document.
  EXPECT_EQ(exact.result, -2);
  EXPECT_EQ(exact.text, "") << "a buffer too small holds an empty string";
  const Copied roomy = copy_with(state, static_cast<std::size_t>(length) + 1);
  EXPECT_EQ(roomy.result, length);
  EXPECT_EQ(roomy.text,
            R"({"schema":1,"sequence":1,"canvas_width":800,"canvas_height":600,"blocks":[{"block_id":"text-5",)"
            R"("role":"dialogue","writing_mode":"ltr","utf8_text":"Hi","clusters":[{"s":0,"e":1,"x":100.0,"y":20.0,)"
            R"("w":8.0,"h":16.0}]}]})");
  EXPECT_EQ(state.copy(nullptr, nullptr, 0), length) << "the out sequence may be null";
}

TEST(TextLayoutJson, CoordinatesHaveOneDecimalRoundedAwayFromZero) {
  struct Case {
    float value;
    const char* written;
  };
  // 10.25 and -3.25 are exact in binary, so they are true ties; rounding half to even would write
  // 10.2 and -3.2. -0.04 rounds to zero and must lose its minus sign.
  const Case cases[] = {{10.25f, "10.3"}, {-3.25f, "-3.3"}, {-0.04f, "0.0"}, {12.0f, "12.0"},
                        {0.05f, "0.1"},   {-0.05f, "-0.1"}, {123456.78f, "123456.8"}};
  for (const Case& c : cases) {
    const std::vector<TextLayoutBlock> blocks = {
        {"b", TextRole::Ui, WritingMode::Rtl, "x", {{0, 1, c.value, 0, 1, 1}}}};
    const std::string document = text_layout_json(7, 1, 1, blocks);
    // The search includes the key and the start of the next one, so a longer number such as 10.30
    // would not match.
    EXPECT_NE(document.find(std::string("\"x\":") + c.written + ",\"y\""), std::string::npos)
        << c.value << " in " << document;
  }
}

TEST(TextLayoutJson, EscapesAsPythonJsonDumpsWithoutAsciiEscapes) {
  std::string all;
  // Appended byte by byte because the first one is NUL, which would end a C string.
  for (int c = 0; c < 0x80; ++c) all.push_back(static_cast<char>(c));
  all += "\xC3\xA9\xE6\x97\xA5\xE2\x80\xA8\xF0\x9F\x98\x80";  // é, 日, U+2028, U+1F600
  const std::string expected =
      std::string(R"("\u0000\u0001\u0002\u0003\u0004\u0005\u0006\u0007\b\t\n\u000b\f\r\u000e\u000f)") +
      R"(\u0010\u0011\u0012\u0013\u0014\u0015\u0016\u0017\u0018\u0019\u001a\u001b\u001c\u001d\u001e\u001f)" +
      R"( !\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`abcdefghijklmnopqrstuvwxyz{|}~)" +
      "\x7F\xC3\xA9\xE6\x97\xA5\xE2\x80\xA8\xF0\x9F\x98\x80\"";
  const std::vector<TextLayoutBlock> blocks = {{"id", TextRole::Speaker, WritingMode::VerticalRl, all, {{0, 1, 0, 0, 1, 1}}}};
  const std::string document = text_layout_json(1, 1, 1, blocks);
  EXPECT_NE(document.find("\"utf8_text\":" + expected + ",\"clusters\""), std::string::npos) << document;
  EXPECT_NE(document.find(R"("role":"speaker","writing_mode":"vertical_rl")"), std::string::npos);
}

TEST(TextLayoutJson, BlocksPastTheSizeLimitAreLeftOut) {
  std::vector<TextLayoutBlock> blocks;
  for (int i = 0; i < 64; ++i) {
    TextLayoutBlock block{"b" + std::to_string(i), TextRole::Dialogue, WritingMode::Ltr, std::string(8192, 'a'), {}};
    block.clusters.push_back({0, 1, 0, 0, 1, 1});
    blocks.push_back(std::move(block));
  }
  // 31 texts of 8192 bytes make 253,952, which leaves 8192 for everything else. The 32nd text
  // alone would use that up, before its own keys and the frames of the others.
  const std::string document = text_layout_json(1, 800, 600, blocks);
  EXPECT_LE(document.size(), kLayoutDocumentBytes);
  // The closing brackets show that blocks are left out whole and the JSON is still complete.
  EXPECT_TRUE(document.ends_with("]}]}"));
  EXPECT_NE(document.find("\"b30\""), std::string::npos);
  EXPECT_EQ(document.find("\"b31\""), std::string::npos) << "the 32nd block would pass 262,144 bytes";
}

TEST(PushTextLayoutBlock, CutsAndFiltersOnCharacterBoundaries) {
  std::vector<TextLayoutBlock> blocks;
  push_text_layout_block(blocks, "a", TextRole::Dialogue, WritingMode::Ltr, std::string(9000, 'a'), one_cluster());
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].text.size(), 8192u);

  // The text is 8193 bytes and the limit of 8192 falls inside é, so the cut moves back to 8191
  // instead of leaving half a character.
  const std::string straddling = std::string(8191, 'a') + "\xC3\xA9";  // é at bytes 8191 and 8192
  push_text_layout_block(blocks, "b", TextRole::Dialogue, WritingMode::Ltr, straddling, one_cluster());
  EXPECT_EQ(blocks[1].text.size(), 8191u);

  // The id is 65 bytes long; é goes as a whole and 63 bytes remain.
  const std::string long_id = std::string(63, 'i') + "\xC3\xA9";
  push_text_layout_block(blocks, long_id, TextRole::Dialogue, WritingMode::Ltr, "x", one_cluster());
  EXPECT_EQ(blocks[2].block_id, std::string(63, 'i'));

  // s = e, e past the text, s inside a character, a non-finite box: all dropped; so is the block.
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<TextLayoutCluster> bad = {
      {1, 1, 0, 0, 1, 1}, {0, 9, 0, 0, 1, 1}, {2, 3, 0, 0, 1, 1}, {0, 1, inf, 0, 1, 1}};
  push_text_layout_block(blocks, "c", TextRole::Dialogue, WritingMode::Ltr, "a\xC3\xA9", bad);
  EXPECT_EQ(blocks.size(), 3u);
  // In aé the second character covers bytes 1 to 3, so this range is valid. Its width of 0.5 and
  // height of 0 are raised to 1 and do not cause a drop.
  push_text_layout_block(blocks, "d", TextRole::Dialogue, WritingMode::Ltr, "a\xC3\xA9", {{1, 3, 0, 0, 0.5f, 0}});
  ASSERT_EQ(blocks.size(), 4u);
  EXPECT_EQ(blocks[3].clusters[0].w, 1.0f) << "boxes are at least one pixel";
  EXPECT_EQ(blocks[3].clusters[0].h, 1.0f);

  // Too many clusters shorten the list but keep the block. Equal ranges are not merged, so all
  // 3000 count towards the limit.
  std::vector<TextLayoutCluster> many(3000, TextLayoutCluster{0, 1, 0, 0, 1, 1});
  push_text_layout_block(blocks, "e", TextRole::Ui, WritingMode::Ltr, "x", many);
  EXPECT_EQ(blocks[4].clusters.size(), kLayoutClusters);
}

TEST(PushTextLayoutBlock, StrayBytesBecomeReplacementCharactersAndTheClustersMoveWithThem) {
  // The host reads the document as UTF-8 (a JNI host aborts on a stray byte), and each cluster still
  // names its character's bytes in the text the host receives.
  std::vector<TextLayoutBlock> blocks;
  const std::vector<TextLayoutCluster> clusters = {
      {0, 1, 0, 0, 8, 16},  // x
      {1, 2, 8, 0, 8, 16},  // inside the cut-short sequence E3 81: dropped
      {1, 3, 8, 0, 8, 16},  // E3 81, one ill-formed sequence
      {3, 4, 16, 0, 8, 16},  // a lone FF
      {4, 5, 24, 0, 8, 16},  // y
  };
  push_text_layout_block(blocks, "id\xC0", TextRole::Dialogue, WritingMode::Ltr, "x\xE3\x81\xFF" "y", clusters);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].block_id, "id\uFFFD");
  EXPECT_EQ(blocks[0].text, "x\uFFFD\uFFFDy");
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
  for (const TextLayoutCluster& c : blocks[0].clusters) ranges.emplace_back(c.s, c.e);
  // Each U+FFFD is three bytes. E3 81 grows from two bytes to three and FF from one to three, so y
  // moves from byte 4 to 4 + 1 + 2 = 7.
  EXPECT_EQ(ranges, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0, 1}, {1, 4}, {4, 7}, {7, 8}}));
  const std::string document = text_layout_json(1, 800, 600, blocks);
  EXPECT_TRUE(quillmere::platform::text::is_valid_utf8(document)) << document;

  // Replacements that lengthen the text past its 8192 bytes are cut again, with the clusters past the cut.
  push_text_layout_block(blocks, "long", TextRole::Ui, WritingMode::Ltr, std::string(3000, '\xFF'),
                         {{0, 1, 0, 0, 1, 1}, {2999, 3000, 0, 0, 1, 1}});
  // 3000 stray bytes become 9000. The largest multiple of 3 within 8192 is 8190, so 2730
  // replacements stay. The first cluster grows to 0..3, and the last, now at 8997..9000, lies past
  // the cut and goes.
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[1].text.size(), 8190u);
  ASSERT_EQ(blocks[1].clusters.size(), 1u);
  EXPECT_EQ(blocks[1].clusters[0].e, 3u);
}

TEST(PushTextLayoutBlock, SixtyFifthBlockIsDroppedAndARepeatedIdReplacedInPlace) {
  std::vector<TextLayoutBlock> blocks;
  for (int i = 0; i < 65; ++i)
    push_text_layout_block(blocks, "text-" + std::to_string(i), TextRole::Dialogue, WritingMode::Ltr, "x", one_cluster());
  ASSERT_EQ(blocks.size(), 64u);
  EXPECT_EQ(blocks.back().block_id, "text-63");

  // The list is full at this point, so the search for the same id has to come before the count
  // check; otherwise the update would be dropped like the 65th block. The block keeps its place at
  // index 3, and everything else in it is replaced.
  push_text_layout_block(blocks, "text-3", TextRole::Speaker, WritingMode::Rtl, "yz", one_cluster(5, 2));
  ASSERT_EQ(blocks.size(), 64u);
  EXPECT_EQ(blocks[3].block_id, "text-3");
  EXPECT_EQ(blocks[3].text, "yz");
  EXPECT_EQ(blocks[3].role, TextRole::Speaker);
  EXPECT_EQ(blocks[3].writing_mode, WritingMode::Rtl);
  EXPECT_EQ(blocks[3].clusters[0].e, 2u);
}

}  // namespace
