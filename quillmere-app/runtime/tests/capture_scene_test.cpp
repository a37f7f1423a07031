// The CPU scene capture as the library wires it: the frame build's draw list, the text layers and the
// playing movie's frame; and the capture of the sample game's frame against the GLES frame of the same
// moment.

#include "quillmere-app/runtime/src/capture_scene.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quillmere-app/raster/src/session/raster_session.hpp"
#include "quillmere-app/runtime/src/engine_boot.hpp"
#include "quillmere-app/runtime/src/host_runtime.hpp"
#include "quillmere-app/runtime/src/library_services.hpp"
#include "quillmere-app/runtime/tests/recording_runtime.hpp"
#include "quillmere-archive/tests/fixtures/archive_writer.hpp"

namespace quillmere::app {
namespace {

using Colour = std::array<std::uint8_t, 4>;

Colour capture_pixel(const image::RgbaImage& image, std::uint32_t x, std::uint32_t y) {
  const std::size_t i = (std::size_t{y} * image.width + x) * 4;
  return {image.pixels[i], image.pixels[i + 1], image.pixels[i + 2], image.pixels[i + 3]};
}

// A 64 x 20 screen with one text record at the origin (a placeholder box without a CPU font) and the
// global movie 5, whose frame is in the image store.
struct MovieScene {
  testing::Recording rec;
  std::shared_ptr<CpuRasterService> raster = std::make_shared<CpuRasterService>();
  std::unique_ptr<RuntimeState> runtime = std::make_unique<RuntimeState>();
  static constexpr Colour kMovieColour{200, 0, 100, 255};

  MovieScene() {
    raster->attach_scene_source(
        std::make_shared<DrawListScene>(graph_neighbours(rec.services), raster, rec.services.graph));
    runtime->display.logical_width = 64;
    runtime->display.logical_height = 20;
    BitmapText text;
    text.source_text = "a";
    text.font_size = 20;
    text.shown = 1;
    text.standalone = 1;
    text.depth = 10;
    runtime->messages.text_records[1] = text;
    runtime->sound.global_movie.current = 5;
    rec.movies->records[5].playing = 1;
    image::RgbaImage frame = image::make_rgba_image(2, 2);
    for (std::size_t i = 0; i < frame.pixels.size(); ++i) frame.pixels[i] = kMovieColour[i % 4];
    (void)put_named_image(runtime->graph.images, "runtime:movie:5", std::move(frame));
  }
  image::RgbaImage capture(std::optional<std::uint32_t> limit) {
    image::RgbaImage picture = raster->render_scene_cpu(*runtime, limit, true);
    (void)take_cpu_raster_error();
    return picture;
  }
};

// The capture source is held by the raster and reads services that hold the raster: the library's
// whole set still goes with its session.
TEST(CaptureScene, TheLibrarysServicesGoWithTheirSession) {
  std::vector<std::pair<const char*, std::weak_ptr<const void>>> held;
  {
    const RuntimeServices s = library_services();
    held = {{"messages", s.messages}, {"input", s.input},       {"raster", s.raster},       {"graph", s.graph},
            {"fonts", s.fonts},       {"sound", s.sound},       {"effects", s.effects},     {"scenario", s.scenario},
            {"movies", s.movies},     {"game folder", s.game_folder}, {"system", s.system}, {"renderer", s.renderer},
            {"frame steps", s.frame_steps}};
  }
  for (const auto& [name, service] : held) EXPECT_TRUE(service.expired()) << name << " outlives its session";
}

TEST(CaptureScene, TheMovieFrameIsDrawnLastOverTheTextOnlyWithoutAPriorityLimit) {
  MovieScene scene;
  constexpr Colour kBlack{0, 0, 0, 255};
  const image::RgbaImage unlimited = scene.capture(std::nullopt);
  ASSERT_EQ(unlimited.width, 64u);
  EXPECT_EQ(capture_pixel(unlimited, 2, 2), MovieScene::kMovieColour) << "over the text";
  EXPECT_EQ(capture_pixel(unlimited, 63, 19), MovieScene::kMovieColour) << "stretched over the screen";

  const image::RgbaImage limited = scene.capture(10);
  EXPECT_NE(capture_pixel(limited, 2, 2), MovieScene::kMovieColour);
  EXPECT_NE(capture_pixel(limited, 2, 2), kBlack) << "the text is drawn";
  EXPECT_EQ(capture_pixel(limited, 63, 19), kBlack) << "no movie under a limit";

  scene.rec.movies->records[5].playing = 0;
  const image::RgbaImage stopped = scene.capture(std::nullopt);
  EXPECT_EQ(capture_pixel(stopped, 2, 2), capture_pixel(limited, 2, 2)) << "a stopped movie is not drawn";
  EXPECT_EQ(capture_pixel(stopped, 63, 19), kBlack);
}

// The largest difference of one channel between the CPU capture and the GLES frame, away from the
// picture's outer two pixels, and where it is.
struct FrameDifference {
  std::uint32_t worst = 0;
  std::uint64_t over_two = 0;  // channels that differ by more than 2
  std::string where;
};
FrameDifference compare_frames(const image::RgbaImage& cpu, const FrameReadback& gles) {
  constexpr std::uint32_t kEdge = 2;
  FrameDifference diff;
  for (std::uint32_t y = kEdge; y + kEdge < cpu.height; ++y)
    for (std::uint32_t x = kEdge; x + kEdge < cpu.width; ++x)
      for (std::uint32_t c = 0; c < 4; ++c) {
        const std::size_t i = (std::size_t{y} * cpu.width + x) * 4 + c;
        const auto d = static_cast<std::uint32_t>(std::abs(int{cpu.pixels[i]} - int{gles.pixels[i]}));
        if (d > 2) ++diff.over_two;
        if (d > diff.worst) {
          diff.worst = d;
          diff.where = "(" + std::to_string(x) + ", " + std::to_string(y) + ") channel " + std::to_string(c) +
                       ": CPU " + std::to_string(cpu.pixels[i]) + ", GLES " + std::to_string(gles.pixels[i]);
        }
      }
  return diff;
}

// The sample game run headless in the process, as `quillmere play` runs it: while its sprite moves over
// the background picture under the falling snow (frame 263, after the opening film and the wipe) and
// after it has come to rest (frame 313: the game then waits for the host to answer its dialog, while the
// snow goes on falling), the CPU capture and the GLES frame of the same moment agree within 2 per channel
// away from the picture's edges.
TEST(CaptureScene, TheSampleFramesCaptureMatchesTheGlesFrame) {
  const archive::fixtures::ScratchDir user("capture-sample");
  BootRequest request;
  request.config_resource_root = std::string(QUILLMERE_SOURCE_DIR) + "/samples/hello";
  request.config_user_root = user.path().string();
  request.silent_audio = true;
  const std::unique_ptr<FontServices> fonts = system_font_services();
  BootServices services = engine_boot_services(*fonts);
  auto booted = boot_engine_from_create(request, services);
  ASSERT_TRUE(booted) << booted.error().display();
  EngineRuntime& runtime = **booted;
  const HostResult attached = attach_offscreen_renderer(runtime, 1);
  ASSERT_TRUE(attached) << attached.error();

  std::uint64_t clock = 1'000'000'000;
  ASSERT_TRUE(host_step(runtime, clock));
  int frame = 0;
  constexpr int kMoving = 263, kAtRest = 313;
  for (const int until : {kMoving, kAtRest}) {
    for (; frame < until; ++frame) {
      clock += 16'000'000;
      const HostResult stepped = host_step(runtime, clock);
      ASSERT_TRUE(stepped) << "frame " << frame << ": " << stepped.error();
    }
    SCOPED_TRACE("frame " + std::to_string(until));
    const std::optional<FrameReadback> gles = frame_readback(runtime);
    ASSERT_TRUE(gles);
    const ScopedFilePolicy policy(runtime.file_policy);
    const CpuFontSessionGuard font = install_cpu_font_session(runtime.cpu_font_session);
    const image::RgbaImage cpu = runtime.services().raster->render_scene_cpu(runtime.state(), std::nullopt, true);
    EXPECT_EQ(take_cpu_raster_error(), std::nullopt);
    ASSERT_EQ(cpu.width, gles->width);
    ASSERT_EQ(cpu.height, gles->height);
    ASSERT_EQ(gles->pixels.size(), cpu.pixels.size());
    const FrameDifference diff = compare_frames(cpu, *gles);
    EXPECT_LE(diff.worst, 2u) << diff.where << "; " << diff.over_two << " channels differ by more than 2";
    // Where the sprite's fill starts on row 432: it walks from column 104 to 604.
    std::uint32_t fill_column = 0;
    while (fill_column < cpu.width && capture_pixel(cpu, fill_column, 432) != Colour{255, 0, 255, 255}) ++fill_column;
    if (until == kMoving) {
      EXPECT_GT(fill_column, 104u) << "the sprite is on its way";
      EXPECT_LT(fill_column, 604u);
    }
    if (until == kAtRest) {
      EXPECT_EQ(fill_column, 604u);
      // The picture is there, and the sprite at rest with its magenta fill inside a white border.
      EXPECT_EQ(capture_pixel(cpu, 632, 432), (Colour{255, 0, 255, 255}));
      EXPECT_EQ(capture_pixel(cpu, 602, 402), (Colour{255, 255, 255, 255}));
      EXPECT_NE(capture_pixel(cpu, 400, 300), (Colour{0, 0, 0, 255}));
    }
  }
}

}  // namespace
}  // namespace quillmere::app
