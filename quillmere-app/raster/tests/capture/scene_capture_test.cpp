/*
 * Composes small scenes into a raster and reads single pixels to find out what was drawn, in which
 * order, and what was left out. `SceneFixture` supplies a runtime with a screen size and four
 * plain-coloured pictures, and `entry_at` places them by name. Overlapping placements make the
 * order visible, since the last thing drawn decides the pixel. Most captures call
 * `compose_scene_cpu` directly; the last test goes through `CpuRasterService` with an attached
 * scene source.
 */
#include "quillmere-app/raster/src/capture/scene_capture.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "quillmere-app/raster/src/raster_service.hpp"
#include "quillmere-app/raster/src/session/raster_session.hpp"

namespace quillmere::app {
namespace {

using Colour = std::array<std::uint8_t, 4>;
// Bytes are in red, green, blue, alpha order, and the colours are opaque, so whichever is drawn
// last replaces what lies under it.
constexpr Colour kRed{255, 0, 0, 255}, kGreen{0, 255, 0, 255}, kBlue{0, 0, 255, 255}, kWhite{255, 255, 255, 255};
constexpr Colour kBlack{0, 0, 0, 255};

// Owns the runtime a capture reads. The width and height given become the logical display size,
// which sets the size of the capture, and the image store starts with "red", "green", "blue" and
// "white", each 2 x 2.
struct SceneFixture {
  std::unique_ptr<RuntimeState> runtime = std::make_unique<RuntimeState>();

  SceneFixture(std::int32_t width, std::int32_t height) {
    runtime->display.logical_width = width;
    runtime->display.logical_height = height;
    for (const auto& [name, colour] : {std::pair{"red", kRed}, std::pair{"green", kGreen}, std::pair{"blue", kBlue},
                                       std::pair{"white", kWhite}}) {
      image::RgbaImage picture = image::make_rgba_image(2, 2);
      for (std::size_t i = 0; i < picture.pixels.size(); i += 4)
        std::copy(colour.begin(), colour.end(), picture.pixels.begin() + static_cast<std::ptrdiff_t>(i));
      (void)put_named_image(runtime->graph.images, name, std::move(picture));
    }
  }
};

// A 2 x 2 picture at (x, 0).
DrawItem entry_at(std::string name, float x, std::int32_t priority, std::optional<ObjectHandle> object = {}) {
  DrawItem e;
  e.source_name = std::move(name);
  e.object = object;
  // The priority limit of a capture is compared with this depth.
  e.depth = priority;
  // Source and destination are the same size, so the picture is drawn unscaled over columns x and
  // x + 1.
  e.dest_rect = {x, 0, 2, 2};
  e.source_rect = {0, 0, 2, 2};
  return e;
}

Colour pixel(const image::RgbaImage& image, std::uint32_t x, std::uint32_t y) {
  const std::size_t i = (std::size_t{y} * image.width + x) * 4;
  return {image.pixels[i], image.pixels[i + 1], image.pixels[i + 2], image.pixels[i + 3]};
}

TEST(SceneCapture, AnUnsetScreenSizeCapturesOpaqueBlackAtTheDefaultSize) {
  SceneFixture f(0, 0);
  const image::RgbaImage capture = compose_scene_cpu(*f.runtime, {}, nullptr, std::nullopt, {});
  ASSERT_EQ(capture.width, 1280u);
  ASSERT_EQ(capture.height, 720u);
  // `ASSERT_EQ` leaves the test at the first wrong pixel instead of reporting up to 921,600 of
  // them.
  for (std::size_t i = 0; i < capture.pixels.size(); i += 4)
    ASSERT_EQ(pixel(capture, static_cast<std::uint32_t>(i / 4 % 1280), static_cast<std::uint32_t>(i / 4 / 1280)), kBlack);
}

TEST(SceneCapture, APriorityLimitKeepsDisplayRecordsFirstAndDropsHigherPrioritiesAndTheMovie) {
  SceneFixture f(8, 2);
  // An empty record is enough; what counts is that key 7 matches the object handle of the green
  // entry.
  f.runtime->graph.display_objects[7] = DisplayObject{};
  // In draw order: red (priority 10) at 0, blue (11) at 2, the object's green (priority 50) over red and
  // over a picture not in the store, which is skipped.
  const std::vector<DrawItem> entries = {entry_at("red", 0, 10), entry_at("blue", 2, 11), entry_at("green", 0, 50, 7),
                                           entry_at("missing", 4, 0)};
  // White covers columns 1 and 2, so it overlaps the text's pixel in column 1 and the first column
  // of blue.
  const DrawItem movie = entry_at("white", 1, 0);
  std::vector<std::string> order;
  const SceneTextDrawer text = [&](image::RgbaImage& raster) {
    order.push_back("text");
    std::copy(kBlue.begin(), kBlue.end(), raster.pixels.begin() + 4);  // pixel (1, 0), under the movie
  };

  const image::RgbaImage limited = compose_scene_cpu(*f.runtime, entries, &movie, 10, text);
  EXPECT_EQ(pixel(limited, 0, 0), kRed);    // the object's entry went first, red over it
  EXPECT_EQ(pixel(limited, 1, 0), kBlue);   // the text, and no movie
  EXPECT_EQ(pixel(limited, 2, 0), kBlack);  // priority 11 dropped
  EXPECT_EQ(pixel(limited, 4, 0), kBlack);

  const image::RgbaImage all = compose_scene_cpu(*f.runtime, entries, &movie, std::nullopt, text);
  EXPECT_EQ(pixel(all, 0, 0), kGreen);  // draw order
  EXPECT_EQ(pixel(all, 1, 0), kWhite);  // the movie over the text
  EXPECT_EQ(pixel(all, 2, 0), kWhite);
  EXPECT_EQ(pixel(all, 3, 0), kBlue);
  // The text drawer ran once in each of the two captures, with the limit and without it.
  EXPECT_EQ(order.size(), 2u);

  // Without any display record every entry is held to the limit.
  f.runtime->graph.display_objects.clear();
  // With its record gone, green's priority of 50 is over the limit of 10 and it is dropped. No
  // text drawer is passed either, so red shows in both of its columns.
  const image::RgbaImage plain = compose_scene_cpu(*f.runtime, entries, &movie, 10, {});
  EXPECT_EQ(pixel(plain, 0, 0), kRed);
  EXPECT_EQ(pixel(plain, 1, 0), kRed);
}

TEST(SceneCapture, ARasterOverTheBudgetGivesTheEmptyPictureAndRecordsWhy) {
  (void)take_cpu_raster_error();
  // At four bytes a pixel this size would take 1 GiB.
  SceneFixture f(16384, 16384);
  const image::RgbaImage capture = compose_scene_cpu(*f.runtime, {}, nullptr, std::nullopt, {});
  EXPECT_EQ(capture.width, 0u);
  EXPECT_EQ(capture.height, 0u);
  EXPECT_TRUE(capture.pixels.empty());
  EXPECT_EQ(take_cpu_raster_error(), std::string(kRasterBudgetExceeded));
}

// A scene source whose text layers paint pixel (0, 0) white and record the limit they were given.
class TextLayerScene final : public SceneSource {
public:
  std::vector<std::optional<std::int32_t>> text_limits;
  // Red has priority 10, so it passes the limit of 12 used below and shows wherever no text covers
  // it.
  SceneList current_scene(RuntimeState&) override { return {{entry_at("red", 0, 10)}, std::nullopt}; }
  void draw_text_layers(RuntimeState&, image::RgbaImage& raster, std::optional<std::int32_t> limit) override {
    text_limits.push_back(limit);
    std::copy(kWhite.begin(), kWhite.end(), raster.pixels.begin());
  }
};

TEST(SceneCapture, TextLayersFollowTheIncludeFlagAndTheHideSwitch) {
  SceneFixture f(4, 2);
  CpuRasterService service;
  // The test keeps its own share of the scene so that it can read `text_limits` after the service
  // has used it.
  const auto scene = std::make_shared<TextLayerScene>();
  service.attach_scene_source(scene);
  EXPECT_EQ(pixel(service.render_scene_cpu(*f.runtime, 12, true), 0, 0), kWhite);
  EXPECT_EQ(pixel(service.render_scene_cpu(*f.runtime, std::nullopt, false), 0, 0), kRed);
  f.runtime->switches.snapshot_hide_text = true;
  EXPECT_EQ(pixel(service.render_scene_cpu(*f.runtime, std::nullopt, true), 0, 0), kRed);
  // One entry for three captures: with the flag off or the hide switch on, the text layers are not
  // called at all, and the limit of 12 arrives unchanged.
  EXPECT_EQ(scene->text_limits, (std::vector<std::optional<std::int32_t>>{12}));
}

}  // namespace
}  // namespace quillmere::app
