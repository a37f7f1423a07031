// The bitmap info query: where a number's size comes from, its format and bytes per pixel, and the stride.
#include "quillmere-app/graph/src/calls/bitmap_info.hpp"

#include <gtest/gtest.h>

#include "quillmere-app/graph/src/model/bitmap_registry.hpp"
#include "quillmere-app/graph/tests/graph_fixture.hpp"

namespace quillmere::app {
namespace {

TEST(BitmapInfoQuery, SizeSourcesInOrderFormatsAndStride) {
  testing::GraphFixture f;
  GraphState& g = f.runtime->graph;
  f.runtime->display.logical_width = 0;  // unset: 1280 x 720
  f.runtime->display.logical_height = 0;
  g.bitmap_sizes[1] = {30, 20};
  g.bitmap_formats[1] = 3;
  g.windows[1].width = 99;  // the size table comes first
  g.windows[2].width = 12.5f;
  g.windows[2].height = 0.4f;
  g.bitmap_formats[2] = 6;
  g.bitmap_slots[3].key = "pack.arc:a.png";
  put_named_image(g.images, "pack.arc:a.png", {7, 5, std::vector<std::uint8_t>(7 * 5 * 4)});
  g.bitmap_slots[4].key = "pack.arc:missing.png";
  g.bitmap_sizes[5] = {0x7FFFFFFF, 1};
  g.bitmap_sizes[6] = {0x40000001, 1};  // 0x80000002 bytes: past a signed row
  g.bitmap_formats[6] = 0;
  g.bitmap_sizes[7] = {0x1FFFFFFF, 1};  // 0x7FFFFFFC bytes: still one
  g.current_bitmap = 8;

  struct Case {
    std::int32_t number;
    BitmapInfo info;
  };
  const Case cases[] = {
      {1, {true, 30, 30, 20, 3, 1}},
      {2, {true, 78, 13, 0, 6, 6}},  // 12.5 rounds to 13, 0.4 to 0
      {3, {true, 28, 7, 5, 2, 4}},
      {4, {}},  // a slot without a stored picture
      {5, {true, 0xFFFFFFFFu, 0x7FFFFFFF, 1, 2, 4}},
      {6, {true, 0xFFFFFFFFu, 0x40000001, 1, 0, 2}},
      {7, {true, 0x7FFFFFFCu, 0x1FFFFFFF, 1, 2, 4}},
      {8, {true, 5120, 1280, 720, 2, 4}},
      {9, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(query_bitmap_info(*f.runtime, c.number), c.info) << c.number;
    EXPECT_EQ(query_bitmap_info(*f.runtime, c.number).valid, bitmap_info_valid(g, c.number)) << c.number;
  }
  EXPECT_EQ(format_bytes_per_pixel(0), 2u);
  EXPECT_EQ(format_bytes_per_pixel(7), 4u);
  EXPECT_EQ(format_bytes_per_pixel(-1), 0u);
  EXPECT_EQ(format_bytes_per_pixel(8), 0u);
}

}  // namespace
}  // namespace quillmere::app
