// Turned mode-5 sprites over the library's services: whether the picture is drawn from the bitmap itself
// or from the projected source the effects rasterised (the first configuration, a far depth), the frame
// covers the quad the sprite was configured with, the sampling follows the interpolation argument, and a
// capture of the sprite shows the frame's pixels of it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "quillmere-app/graph/src/draw/draw_list.hpp"
#include "quillmere-app/graph/src/model/visibility.hpp"
#include "quillmere-app/runtime/tests/library_graph_fixture.hpp"
#include "quillmere-app/text/src/window_capture.hpp"

namespace quillmere::app {
namespace {

using testing::LibraryGraph;

constexpr std::int32_t kSource = 1;
constexpr std::int32_t kCapture = 9;
constexpr std::int32_t kDistance = 100;
constexpr std::uint32_t kFill = 0xFF20C040;  // opaque (0x20, 0xC0, 0x40)

struct Box {
  std::int64_t left = 0, top = 0, width = 0, height = 0;
  friend bool operator==(const Box&, const Box&) = default;
};

void PrintTo(const Box& box, std::ostream* out) {
  *out << fmt::format("{} x {} at ({}, {})", box.width, box.height, box.left, box.top);
}

// The box of the pixels that are not the black of the scene.
Box drawn_box(const image::RgbaImage& scene) {
  std::int64_t left = scene.width, top = scene.height, right = -1, bottom = -1;
  for (std::uint32_t y = 0; y < scene.height; ++y)
    for (std::uint32_t x = 0; x < scene.width; ++x) {
      const std::uint8_t* p = &scene.pixels[(std::size_t{y} * scene.width + x) * 4];
      if (p[0] == 0 && p[1] == 0 && p[2] == 0) continue;
      left = std::min<std::int64_t>(left, x);
      right = std::max<std::int64_t>(right, x);
      top = std::min<std::int64_t>(top, y);
      bottom = std::max<std::int64_t>(bottom, y);
    }
  return right < 0 ? Box{} : Box{left, top, right - left + 1, bottom - top + 1};
}

// A 720 x 140 opaque bitmap on the first sprite, configured through Graph90_5C at a depth and an angle.
struct TurnedSprite : LibraryGraph {
  std::int32_t sprite = 0;
  TurnedSprite() {
    runtime->display.logical_width = 1280;
    runtime->display.logical_height = 720;
    create_bitmap(kSource, 720, 140, 2);
    EXPECT_TRUE(call(0x90, 0x13, {kSource, static_cast<std::int32_t>(kFill)}).is_done());
    sprite = call(0x90, 0x50, {}).value().as_int();
    EXPECT_TRUE(call(0x90, 0x54, {sprite, 1}).is_done());
  }
  void configure(std::int32_t depth, std::int32_t degrees, bool interpolation) {
    std::vector<std::int32_t> args(17, 0);
    args[0] = sprite;
    args[1] = 640 << 16;  // anchored at the middle of the screen
    args[2] = 360 << 16;
    args[3] = depth;
    args[4] = kSource;
    args[5] = -1;
    args[8] = 360;  // turned about the picture's middle
    args[9] = 70;
    args[10] = degrees << 16;
    args[11] = kDistance;
    args[13] = interpolation ? 1 : 0;
    args[14] = 128;
    ASSERT_TRUE(call(0x90, 0x5C, args).is_done());
  }
  void refresh() { ASSERT_TRUE(call(0x90, 0x35, {sprite, 0}).is_done()); }
  // The quad's box on the screen, whole pixels.
  Box quad_box() {
    const Mode5Quad& quad = graph().mode5_records.at(sprite).quad;
    return {static_cast<std::int64_t>(std::lround(quad.left)), static_cast<std::int64_t>(std::lround(quad.top)),
            static_cast<std::int64_t>(quad.width), static_cast<std::int64_t>(quad.height)};
  }
  image::RgbaImage scene() { return services.raster->render_scene_cpu(*runtime, std::nullopt, false); }
  const DrawItem& sprite_item(std::vector<DrawItem>& items) {
    const auto it = std::find_if(items.begin(), items.end(), [&](const DrawItem& item) { return item.object == sprite; });
    EXPECT_NE(it, items.end());
    return *it;
  }
};

// Within three pixels on each side: the quad's box counts every pixel it touches, the drawn box only those
// the sampling covers enough to leave the black.
bool near_box(const Box& drawn, const Box& quad) {
  return std::abs(drawn.left - quad.left) <= 3 && std::abs(drawn.top - quad.top) <= 3 &&
         std::abs(drawn.width - quad.width) <= 3 && std::abs(drawn.height - quad.height) <= 3;
}

TEST(TurnedMode5Sprite, TheFrameCoversTheQuadOnEveryPath) {
  struct Case {
    const char* what;
    std::int32_t depth;  // 16.16
    std::int32_t degrees;
    bool refreshed;
    bool interpolation;
  };
  constexpr std::int32_t kFar = 2 * kDistance * 65536;  // a third of the size: a smaller source level
  const Case cases[] = {
      {"first configuration, 90 degrees", 0, 90, false, true},
      {"after a refresh, 90 degrees", 0, 90, true, false},
      {"far depth, 90 degrees", kFar, 90, false, false},
      {"far depth after a refresh, 90 degrees", kFar, 90, true, true},
      {"first configuration, 0 degrees", 0, 0, false, false},
      {"far depth, 0 degrees", kFar, 0, true, true},
      {"first configuration, 45 degrees", 0, 45, false, true},
      {"far depth, 45 degrees", kFar, 45, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TurnedSprite f;
    f.configure(c.depth, c.degrees, c.interpolation);
    if (c.refreshed) f.refresh();
    const Box quad = f.quad_box();
    if (c.degrees == 90) {
      EXPECT_LE(quad.width, quad.height) << "a wide picture turned upright";
    }
    const Box drawn = drawn_box(f.scene());
    EXPECT_TRUE(near_box(drawn, quad)) << ::testing::PrintToString(drawn) << " drawn for the quad's "
                                       << ::testing::PrintToString(quad);
    std::vector<DrawItem> items = build_draw_list(*f.runtime, graph_neighbours(f.services));
    const DrawItem& item = f.sprite_item(items);
    EXPECT_TRUE(item.corners.has_value()) << item.source_name;
    EXPECT_EQ(item.linear_filter, c.interpolation ? 1 : 0) << item.source_name;
  }
}

// The sprite captured into a bitmap (a handle without a window record: the canvas is the sprite's box)
// shows what the frame shows there, within the rasteriser's rounding.
TEST(TurnedMode5Sprite, ACaptureOfTheSpriteShowsTheFramesPixels) {
  for (const std::int32_t degrees : {90, 45}) {
    SCOPED_TRACE(fmt::format("{} degrees", degrees));
    TurnedSprite f;
    f.configure(0, degrees, false);
    f.refresh();
    const image::RgbaImage frame = f.scene();
    ASSERT_TRUE(f.services.messages->render_window_to_bitmap(*f.runtime, f.sprite, kCapture));
    const image::RgbaImage& capture = f.graph().images.images.at(window_capture_key(kCapture));
    const ScreenPosition at = object_screen_position(f.graph(), DisplayOffsets{f.graph().global_display_offset, {}},
                                                     f.sprite, f.graph().image_cache.at(f.sprite));
    const auto left = static_cast<std::int64_t>(std::floor(at.x));
    const auto top = static_cast<std::int64_t>(std::floor(at.y));
    std::size_t off = 0, covered = 0;
    for (std::uint32_t y = 0; y < capture.height; ++y)
      for (std::uint32_t x = 0; x < capture.width; ++x) {
        const std::int64_t fx = left + x, fy = top + y;
        if (fx < 0 || fy < 0 || fx >= frame.width || fy >= frame.height) continue;
        const std::uint8_t* c = &capture.pixels[(std::size_t{y} * capture.width + x) * 4];
        const std::uint8_t* s = &frame.pixels[(static_cast<std::size_t>(fy) * frame.width + fx) * 4];
        // The capture's canvas is transparent where the frame shows the scene's black under the sprite.
        if (c[3] == 255) ++covered;
        for (int k = 0; k < 3; ++k)
          if (std::abs(int{c[k]} * c[3] / 255 - int{s[k]}) > 2) {
            ++off;
            break;
          }
      }
    EXPECT_GT(covered, capture.width * capture.height / 4) << "the sprite is in the capture";
    EXPECT_EQ(off, 0u) << "pixels that differ from the frame by more than 2 in " << capture.width << " x "
                       << capture.height;
  }
}

}  // namespace
}  // namespace quillmere::app
