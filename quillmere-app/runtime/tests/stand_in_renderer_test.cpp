// The stand-in renderer: creation finished on another thread, frames coloured by their id, the point
// mapping of the three scale modes, and the injected losses and faults.

#include <gtest/gtest.h>

#include <thread>

#include "quillmere-app/runtime/src/stand_in_renderer.hpp"

namespace quillmere::app {
namespace {

// Drives one creation to its end: run_until_ready supplies the waker and polls until a result is
// there. A refusal is reported with its error text and returned as null. The check is an EXPECT
// because gtest's ASSERT macros cannot be used in a function that returns a value.
std::unique_ptr<OffscreenRenderer> create(StandInRendererService& service, std::uint32_t width, std::uint32_t height) {
  auto pending = service.create_offscreen_renderer(width, height, 0);
  RendererCreated created = platform::sync::run_until_ready(
      [&](const std::shared_ptr<platform::sync::WakeSignal>& waker) { return pending->poll(waker); });
  EXPECT_TRUE(created) << (created ? "" : created.error());
  return created ? std::move(*created) : nullptr;
}

TEST(StandInRenderer, CreationFinishesOnAnotherThreadAndWakesThePoller) {
  StandInRendererService service;
  auto pending = service.create_offscreen_renderer(64, 32, 0);
  auto signal = std::make_shared<platform::sync::WakeSignal>();
  EXPECT_FALSE(pending->poll(signal)) << "the first poll only starts the creation";
  signal->wait();  // returns only once the creating thread woke it
  // The answer has two layers: the optional says whether creation has finished, the
  // RendererCreated inside it whether it succeeded. Each is asserted before the next one is read.
  std::optional<RendererCreated> created = pending->poll(signal);
  ASSERT_TRUE(created);
  ASSERT_TRUE(*created);
  EXPECT_EQ(service.control()->created_sizes(), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{64, 32}}));

  // The refusal is set before the next request is made, and its text must come back word for word.
  service.control()->fail_creation("GLES: no EGL display");
  auto failing = service.create_offscreen_renderer(64, 32, 0);
  const RendererCreated refused = platform::sync::run_until_ready(
      [&](const std::shared_ptr<platform::sync::WakeSignal>& waker) { return failing->poll(waker); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "GLES: no EGL display");
}

TEST(StandInRenderer, EveryFrameIsColouredByItsId) {
  StandInRendererService service;
  auto renderer = create(service, 3, 2);
  EXPECT_FALSE(renderer->readback());
  for (std::uint64_t id = 1; id <= 2; ++id) {
    ASSERT_TRUE(renderer->render_frame());
    const auto frame = renderer->readback();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->frame_id, id);
    EXPECT_EQ(frame->width, 3u);
    EXPECT_EQ(frame->height, 2u);
    // Four bytes a pixel with no row padding: 3 * 2 * 4 = 24.
    ASSERT_EQ(frame->rgba.size(), 24u);
    for (std::size_t i = 0; i < frame->rgba.size(); i += 4) {
      EXPECT_EQ(frame->rgba[i], id);
      EXPECT_EQ(frame->rgba[i + 1], 0);
      EXPECT_EQ(frame->rgba[i + 3], 255);
    }
  }
  // Ids go on growing on the next renderer of the same service.
  auto next = create(service, 3, 2);
  // The first renderer drew frames 1 and 2, so this one's first frame is 3: the counter belongs to
  // the service, not to the renderer.
  ASSERT_TRUE(next->render_frame());
  EXPECT_EQ(next->readback()->frame_id, 3u);
}

TEST(StandInRenderer, PointsMapByTheScaleMode) {
  StandInRendererService service;
  auto renderer = create(service, 800, 600);
  renderer->resize_offscreen_target(400, 300);  // fit: scale 2, no bars
  struct Case {
    std::uint8_t mode;
    float logical_width, logical_height;
    float x, y;
    std::optional<FramePoint> expected;
  };
  // The host surface stays 800x600. Fit takes the smaller ratio: for 400x600 that is min(2, 1) =
  // 1, leaving bars of (800 - 400) / 2 = 200. The far edge still maps, as 600,600 gives 400,600.
  // Stretch scales each axis alone: x 100 * 400 / 800 = 50, y unchanged.
  const Case cases[] = {
      {kScaleFit, 400, 300, 400, 300, FramePoint{200, 150}},
      {kScaleFit, 400, 600, 100, 300, std::nullopt},  // fit: bars 200 wide on each side
      {kScaleFit, 400, 600, 200, 0, FramePoint{0, 0}},
      {kScaleFit, 400, 600, 600, 600, FramePoint{400, 600}},
      {kScaleStretch, 400, 600, 100, 300, FramePoint{50, 300}},
      {kScaleStretch, 400, 600, 801, 0, std::nullopt},
      {2, 401, 301, 200, 150, FramePoint{1, 1}},  // unscaled, centred on whole pixels: offset 199, 149
      {2, 401, 301, 198, 150, std::nullopt},
      {kScaleFit, 400, 300, std::numeric_limits<float>::quiet_NaN(), 0, std::nullopt},
  };
  // One renderer serves all cases, so mode and logical size are both set anew before each mapping.
  // The mode goes through the service's control and must reach a renderer that already exists.
  for (const Case& c : cases) {
    service.control()->set_scale_mode(c.mode);
    renderer->resize_offscreen_target(c.logical_width, c.logical_height);
    EXPECT_EQ(renderer->map_host_point(c.x, c.y), c.expected) << int(c.mode) << " " << c.x << "," << c.y;
  }
}

TEST(StandInRenderer, LossesAndFaultsReachOnlyTheRenderersMadeBefore) {
  StandInRendererService service;
  auto old_one = create(service, 8, 8);
  // The loss falls between the two creations, so only old_one may see it.
  service.control()->lose_device();
  auto new_one = create(service, 8, 8);
  EXPECT_TRUE(old_one->is_device_lost());
  EXPECT_FALSE(new_one->is_device_lost());
  EXPECT_EQ(old_one->render_frame().error(), "GLES device lost: the frame was not drawn");
  ASSERT_TRUE(new_one->render_frame());

  // A stored fault is reported by check_gpu_fault, but counts as a lost device only when its text
  // says so. That is why the first message leaves new_one usable and the second does not.
  service.control()->store_fault("GLES error: out of memory");
  EXPECT_EQ(new_one->check_gpu_fault().error(), "GLES error: out of memory");
  EXPECT_FALSE(new_one->is_device_lost()) << "a fault that does not name a lost device";
  service.control()->store_fault("GLES Device Lost (destroyed)");
  EXPECT_TRUE(new_one->is_device_lost()) << "the words are matched in any letter case";
  // Made after both faults, so it must start with neither.
  auto newest = create(service, 8, 8);
  EXPECT_TRUE(newest->check_gpu_fault());
}

}  // namespace
}  // namespace quillmere::app
