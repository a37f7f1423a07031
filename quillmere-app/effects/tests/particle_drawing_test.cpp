// Particle drawing: the 32 pre-scaled pattern copies, the projection with its depth order, layers and
// scale choice, the firefly fades, and what a drawn screen publishes (layer images, runtime layers,
// attachment numbers) and drops when its layer table shrinks; and the frame's drawing of every screen within
// its work.

#include "quillmere-app/effects/src/particles/particle_drawing.hpp"

#include <gtest/gtest.h>

#include <array>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "quillmere-app/graph/src/model/display_object.hpp"
#include "quillmere-app/graph/src/model/object_table.hpp"
#include "quillmere-app/state/src/native_work_rates.hpp"

namespace quillmere::app {
namespace {

constexpr auto kDrawnScreen = static_cast<std::int32_t>(kParticleScreenFamily);
using Rgba = std::array<std::uint8_t, 4>;

image::RgbaImage filled(std::uint32_t width, std::uint32_t height, Rgba colour) {
  image::RgbaImage image = image::make_rgba_image(width, height);
  for (std::size_t i = 0; i < image.pixels.size(); i += 4)
    for (std::size_t c = 0; c < 4; ++c) image.pixels[i + c] = colour[c];
  return image;
}

Rgba pixel(const image::RgbaImage& image, std::uint32_t x, std::uint32_t y) {
  const std::size_t at = (std::size_t{y} * image.width + x) * 4;
  return {image.pixels[at], image.pixels[at + 1], image.pixels[at + 2], image.pixels[at + 3]};
}

// A bank of the frames with every scaled copy made.
std::expected<PatternBank, std::string> fully_scaled(std::vector<image::RgbaImage> frames, std::int32_t format,
                                                     std::uint32_t step = 0, std::uint32_t step_spread = 0) {
  auto bank = build_particle_pattern_scales(std::move(frames), format, step, step_spread);
  if (bank) make_every_pattern_scale(*bank, image::ImageBudget());
  return bank;
}

TEST(ParticlePatternScales, EveryScaleKeepsAUniformFrameAndShrinksItTo32ndsUntilNothingIsLeft) {
  const Rgba colour{200, 100, 50, 255};
  const auto bank = fully_scaled({filled(20, 20, colour), filled(64, 8, colour)}, 2, 0x8000, 3);
  ASSERT_TRUE(bank) << bank.error();
  EXPECT_EQ(std::vector<std::uint32_t>({bank->step, bank->step_spread}), std::vector<std::uint32_t>({0x8000, 3}));
  EXPECT_EQ(bank->format, 2);
  ASSERT_EQ(bank->frames.size(), 2u);
  for (std::uint32_t k = 0; k < kPatternScaleCount; ++k) {
    ASSERT_EQ(bank->scaled_frames[k].size(), 2u);
    const std::uint32_t factor = 65536 - 2048 * k;
    const std::array<std::array<std::uint32_t, 2>, 2> sizes{{{20, 20}, {64, 8}}};
    for (std::size_t f = 0; f < 2; ++f) {
      const std::uint32_t w = (sizes[f][0] * factor) >> 16, h = (sizes[f][1] * factor) >> 16;
      ASSERT_TRUE(bank->scaled_frames[k][f].made);
      const std::optional<image::RgbaImage>& scaled = bank->scaled_frames[k][f].image;
      if (w == 0 || h == 0) {
        EXPECT_FALSE(scaled) << "scale " << k << " frame " << f;
        continue;
      }
      ASSERT_TRUE(scaled) << "scale " << k << " frame " << f;
      ASSERT_EQ(std::vector<std::uint32_t>({scaled->width, scaled->height}), std::vector<std::uint32_t>({w, h}));
      for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) ASSERT_EQ(pixel(*scaled, x, y), colour) << k << " " << f << " " << x;
    }
  }
  EXPECT_FALSE(bank->scaled_frames[31][0].image) << "20 x 20 has no image at scale 31";
  ASSERT_TRUE(bank->scaled_frames[30][0].image);
  EXPECT_EQ(bank->scaled_frames[30][0].image->width, 1u);
}

TEST(ParticlePatternScales, BoxesAverageColourOverVisiblePixelsOnlyWhenTheFrameHasAlpha) {
  // A checkerboard of opaque red and transparent blue, shrunk to a quarter: four by four source pixels a box.
  image::RgbaImage board = image::make_rgba_image(40, 40);
  for (std::uint32_t y = 0; y < 40; ++y)
    for (std::uint32_t x = 0; x < 40; ++x) {
      const Rgba p = (x + y) % 2 == 0 ? Rgba{255, 0, 0, 255} : Rgba{0, 0, 255, 0};
      std::copy(p.begin(), p.end(), board.pixels.begin() + (std::size_t{y} * 40 + x) * 4);
    }
  const auto with_alpha = fully_scaled({board}, 2);
  const auto opaque = fully_scaled({board}, 1);
  ASSERT_TRUE(with_alpha && opaque);
  const image::RgbaImage& a = *with_alpha->scaled_frames[24][0].image;
  const image::RgbaImage& o = *opaque->scaled_frames[24][0].image;
  ASSERT_EQ(a.width, 10u);
  EXPECT_EQ(pixel(a, 4, 4), (Rgba{255, 0, 0, 127}));
  EXPECT_EQ(pixel(o, 4, 4), (Rgba{127, 0, 127, 255}));
}

// A frame of noise, so that every kernel's rounding shows in the digest below.
image::RgbaImage noise(std::uint32_t width, std::uint32_t height, std::uint32_t seed) {
  image::RgbaImage image = image::make_rgba_image(width, height);
  for (std::uint8_t& byte : image.pixels) {
    seed = seed * 214013 + 2531011;
    byte = static_cast<std::uint8_t>(seed >> 16);
  }
  return image;
}

// FNV-1a over the sizes and pixels of every scaled copy of the bank, scale by scale.
std::uint64_t scales_digest(const PatternBank& bank) {
  std::uint64_t h = 14695981039346656037ull;
  const auto mix = [&](std::uint32_t byte) { h = (h ^ byte) * 1099511628211ull; };
  for (const auto& scale : bank.scaled_frames)
    for (const auto& copy : scale) {
      const std::optional<image::RgbaImage>& image = copy.image;
      if (!image) {
        mix(0xFFu);
        continue;
      }
      mix(image->width);
      mix(image->height);
      for (std::uint8_t byte : image->pixels) mix(byte);
    }
  return h;
}

// The scaled copies of two noise frames, opaque and with alpha, as the kernels have always made them
// (the digests of copies made all at once when the bank was defined).
TEST(ParticlePatternScales, TheScaledCopiesOfNoiseKeepTheirPixels) {
  for (const auto& [format, digest] : {std::pair{1, 0x49a9917eb37cbe46ull}, std::pair{2, 0x5c3e4fff8dbce598ull}}) {
    auto bank = fully_scaled({noise(67, 45, 5), noise(67, 45, 9)}, format);
    ASSERT_TRUE(bank);
    EXPECT_EQ(scales_digest(*bank), digest) << "format " << format;
  }
}

// A new bank makes no scaled copy: each is made the first time a particle of its scale is drawn, row by
// row within one redraw's share of work, and a particle whose copy is not made yet is drawn from the
// nearest scale that is. Once every copy is made the screen shows what it shows with copies made at
// once, and the copies are those, each held against the image budget.
TEST(ParticlePatternScales, CopiesAreMadeWhenFirstDrawnOverRedrawsAndEndAsIfMadeAtOnce) {
  const image::RgbaImage frame = noise(600, 600, 3);
  auto lazy = build_particle_pattern_scales({frame}, 2, 0, 0);
  auto eager = fully_scaled({frame}, 2);
  ASSERT_TRUE(lazy && eager);
  for (const auto& scale : lazy->scaled_frames) EXPECT_FALSE(scale[0].made || scale[0].image);

  const auto screen_with = [](ParticleSystem& system, PatternBank bank) -> ParticleScreen& {
    ParticleScreen& screen = system.screens[kDrawnScreen] = new_particle_screen(kDrawnScreen, 640, 640, 0);
    screen.focal_distance = 32;
    for (std::int32_t scale = 0; scale < 32; scale += 3) {  // every third scale, spread along x
      std::int32_t z = 0;
      while (1024 / (32 + z) > 32 - scale) ++z;
      Particle p;
      p.alive = p.active = 1;
      p.blend_mode = 32;
      p.position = {(scale - 16) * 256 * 8, 0, z * 256};
      screen.particles.push_back(p);
    }
    system.primary_banks[{0, 0}] = std::move(bank);
    return screen;
  };
  RuntimeState lazy_runtime, eager_runtime;
  lazy_runtime.graph.images.budget = image::ImageBudget(64u << 20);
  ParticleSystem lazy_system, eager_system;
  screen_with(lazy_system, std::move(*lazy));
  screen_with(eager_system, std::move(*eager));
  update_particle_screen(eager_runtime, eager_system, kDrawnScreen);
  const image::RgbaImage& expected = eager_runtime.graph.images.images.at(particle_layer_image_name(kDrawnScreen, 0));

  const std::uint64_t held = lazy_runtime.graph.images.budget.held();
  update_particle_screen(lazy_runtime, lazy_system, kDrawnScreen);
  const PatternBank& bank = lazy_system.primary_banks.at({0, 0});
  const auto made = [&] {
    std::size_t n = 0;
    for (const auto& scale : bank.scaled_frames) n += scale[0].made ? 1 : 0;
    return n;
  };
  const std::size_t first = made();
  EXPECT_GE(first, 1u);
  EXPECT_LT(first, 11u) << "one redraw makes only its share";
  int redraws = 1;
  for (; redraws < 100 && made() < 11; ++redraws) update_particle_screen(lazy_runtime, lazy_system, kDrawnScreen);
  ASSERT_EQ(made(), 11u);
  EXPECT_FALSE(bank.scaled_frames[1][0].made) << "a scale no particle drew is not made";
  update_particle_screen(lazy_runtime, lazy_system, kDrawnScreen);
  EXPECT_EQ(lazy_runtime.graph.images.images.at(particle_layer_image_name(kDrawnScreen, 0)), expected);

  std::uint64_t copies = 0;
  for (std::uint32_t k = 0; k < kPatternScaleCount; k += 3) {
    EXPECT_EQ(bank.scaled_frames[k][0], eager_system.primary_banks.at({0, 0}).scaled_frames[k][0]) << k;
    copies += bank.scaled_frames[k][0].image->pixels.size();
  }
  EXPECT_EQ(lazy_runtime.graph.images.budget.held() - held, copies + 640 * 640 * 4) << "the copies and the layer";
}

// A scaled copy the image budget refuses is not begun; the particle is drawn from a made scale or not at
// all, and the copy is made once the budget has room.
TEST(ParticlePatternScales, ACopyTheBudgetRefusesWaitsForRoom) {
  RuntimeState runtime;
  runtime.graph.images.budget = image::ImageBudget(16 * 16 * 4 + 20 * 20 * 4 / 2);
  ParticleSystem system;
  ParticleScreen& screen = system.screens[kDrawnScreen] = new_particle_screen(kDrawnScreen, 16, 16, 0);
  screen.focal_distance = 256;
  Particle p;
  p.alive = p.active = 1;
  p.blend_mode = 32;
  screen.particles.push_back(p);
  system.primary_banks[{0, 0}] = *build_particle_pattern_scales({filled(20, 20, {0, 255, 0, 255})}, 2, 0, 0);
  update_particle_screen(runtime, system, kDrawnScreen);
  const PatternBank& bank = system.primary_banks.at({0, 0});
  EXPECT_FALSE(bank.scaled_frames[0][0].made || bank.scaled_frames[0][0].image);
  EXPECT_LE(runtime.graph.images.budget.held(), runtime.graph.images.budget.limit());
  EXPECT_EQ(runtime.graph.images.images.at(particle_layer_image_name(kDrawnScreen, 0)), image::make_rgba_image(16, 16));

  runtime.graph.images.budget = image::ImageBudget(1u << 20);
  runtime.graph.images.images.clear();
  update_particle_screen(runtime, system, kDrawnScreen);
  EXPECT_TRUE(bank.scaled_frames[0][0].made);
  EXPECT_EQ(pixel(runtime.graph.images.images.at(particle_layer_image_name(kDrawnScreen, 0)), 0, 0),
            (Rgba{0, 255, 0, 255}));
}

TEST(ParticlePatternScales, BanksThatWouldTakeTooMuchAreRefused) {
  EXPECT_FALSE(build_particle_pattern_scales({}, 2, 0, 0));
  EXPECT_FALSE(build_particle_pattern_scales({image::make_rgba_image(2049, 1)}, 2, 0, 0));
  EXPECT_FALSE(build_particle_pattern_scales({image::make_rgba_image(1, 2049)}, 2, 0, 0));
  EXPECT_TRUE(build_particle_pattern_scales({image::make_rgba_image(2048, 1)}, 2, 0, 0));
  EXPECT_FALSE(build_particle_pattern_scales(std::vector<image::RgbaImage>(33, image::make_rgba_image(1, 1)), 2, 0, 0));
  image::RgbaImage short_buffer = image::make_rgba_image(4, 4);
  short_buffer.pixels.resize(10);
  EXPECT_FALSE(build_particle_pattern_scales({short_buffer}, 2, 0, 0));
}

TEST(ParticleDrawing, AFireflyFadesInAndOutOverItsLife) {
  Particle firefly;
  firefly.kind = 1;
  firefly.lifetime = 100;
  firefly.fade_in = 5;
  firefly.fade_out = 4;
  const std::vector<std::pair<std::uint32_t, std::int32_t>> by_age{
      {0, 256}, {1, 205}, {2, 154}, {3, 103}, {4, 52}, {5, 0}, {96, 0}, {97, 64}, {99, 192}};
  for (const auto& [age, transparency] : by_age) {
    firefly.age = age;
    EXPECT_EQ(particle_transparency(firefly), transparency) << "age " << age;
  }
  Particle snow = firefly;
  snow.kind = 0;
  EXPECT_EQ(particle_transparency(snow), 0);
}

class DrawnScreen : public ::testing::Test {
protected:
  RuntimeState runtime;
  ParticleSystem system;
  ParticleScreen& screen = system.screens[kDrawnScreen] = new_particle_screen(kDrawnScreen, 16, 16, 0);

  void SetUp() override {
    screen.focal_distance = 256;
    // Bank 0 white, bank 1 red, 2 x 2 opaque; bank 2 a 20 x 20 frame.
    system.primary_banks[{0, 0}] = *build_particle_pattern_scales({filled(2, 2, {255, 255, 255, 255})}, 2, 0, 0);
    system.primary_banks[{0, 1}] = *build_particle_pattern_scales({filled(2, 2, {255, 0, 0, 255})}, 2, 0, 0);
    system.primary_banks[{0, 2}] = *build_particle_pattern_scales({filled(20, 20, {0, 255, 0, 255})}, 2, 0, 0);
  }
  void add(std::int32_t bank, ParticleVector position) {
    Particle p;
    p.alive = 1;
    p.active = 1;
    p.bank = bank;
    p.blend_mode = 32;
    p.position = position;
    screen.particles.push_back(p);
  }
  const image::RgbaImage& layer_image(std::size_t j) {
    return runtime.graph.images.images.at(particle_layer_image_name(kDrawnScreen, j));
  }
};

TEST_F(DrawnScreen, ItPublishesOneImageAndRuntimeLayerPerLayerInItsPlace) {
  DisplayObject& object = display_object_entry(runtime.graph, kDrawnScreen);
  object.position = {30, 40};
  object.priority = 500;
  screen.layer_depth_limits = {1, 1};
  screen.layer_priority_offsets = {0, 7};
  update_particle_screen(runtime, system, kDrawnScreen);
  update_particle_screen(runtime, system, kDrawnScreen + 5);  // no such screen: nothing

  EXPECT_EQ(particle_layer_image_name(kDrawnScreen, 0), "runtime:particle:-1073741824:0");
  ASSERT_EQ(screen.layer_bitmaps.size(), 2u);
  EXPECT_EQ(std::vector<std::int32_t>({screen.x, screen.y, screen.priority}),
            std::vector<std::int32_t>({30, 40, 500}));
  for (std::size_t j = 0; j < 2; ++j) {
    const std::int32_t number = screen.layer_bitmaps[j];
    const ObjectNode* node = ensure_object_node(runtime.graph, number, GraphObjectKind::Generic);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->kind, GraphObjectKind::Sprite);
    const ObjectImageCacheEntry& layer = runtime.graph.image_cache.at(number);
    EXPECT_EQ(layer.image_key, particle_layer_image_name(kDrawnScreen, j));
    EXPECT_EQ(layer.owner, kDrawnScreen);
    EXPECT_EQ(layer.hit_handle, kDrawnScreen);
    EXPECT_EQ(std::vector<float>({layer.x, layer.y, layer.width, layer.height, layer.opacity, layer.scale_x}),
              std::vector<float>({30, 40, 16, 16, 1, 1}));
    EXPECT_EQ(layer.priority, j == 0 ? 500 : 507);
    EXPECT_EQ(layer.visible, 1);
    EXPECT_EQ(layer_image(j), image::make_rgba_image(16, 16)) << "nothing to draw: transparent";
  }
  EXPECT_EQ(runtime.graph.layer_sets.at(kDrawnScreen),
            (std::set<ObjectHandle>{screen.layer_bitmaps[0], screen.layer_bitmaps[1]}));

  // Drawn again, the layers keep their numbers; with one layer left the second goes with its image.
  const std::vector<std::int32_t> numbers = screen.layer_bitmaps;
  update_particle_screen(runtime, system, kDrawnScreen);
  EXPECT_EQ(screen.layer_bitmaps, numbers);
  screen.layer_depth_limits = {0x7FFF};
  update_particle_screen(runtime, system, kDrawnScreen);
  EXPECT_EQ(screen.layer_bitmaps, std::vector<std::int32_t>{numbers[0]});
  EXPECT_FALSE(runtime.graph.image_cache.contains(numbers[1]));
  EXPECT_EQ(runtime.graph.layer_sets.at(kDrawnScreen), std::set<ObjectHandle>{numbers[0]});
  EXPECT_FALSE(runtime.graph.images.images.contains(particle_layer_image_name(kDrawnScreen, 1)));
}

// A redraw draws into the layers' own pictures again, cleared, instead of making a screen-sized canvas
// per layer: the pixels stay where they were, the store holds no more, and each picture takes a new name
// revision so that the frame takes its new pixels.
TEST_F(DrawnScreen, RedrawsDrawIntoTheLayerPicturesTheyMadeBefore) {
  screen.layer_depth_limits = {2, 0x7FFF};
  add(0, {0, 0, 0});
  update_particle_screen(runtime, system, kDrawnScreen);
  ASSERT_NE(layer_image(0), image::make_rgba_image(16, 16)) << "the particle was drawn";
  const std::uint8_t* pixels[2] = {layer_image(0).pixels.data(), layer_image(1).pixels.data()};
  const std::uint64_t held = runtime.graph.images.budget.held();
  const std::uint64_t revision = runtime.graph.images.revisions.at(particle_layer_image_name(kDrawnScreen, 0));
  screen.particles.clear();
  update_particle_screen(runtime, system, kDrawnScreen);
  for (std::size_t j = 0; j < 2; ++j) {
    EXPECT_EQ(layer_image(j).pixels.data(), pixels[j]) << j;
    EXPECT_EQ(layer_image(j), image::make_rgba_image(16, 16)) << j;
  }
  EXPECT_EQ(runtime.graph.images.budget.held(), held);
  EXPECT_GT(runtime.graph.images.revisions.at(particle_layer_image_name(kDrawnScreen, 0)), revision);
}

// A screen whose layer pictures do not all fit the image budget is not drawn: it shows what it showed
// (here nothing), and the store stays within the budget.
TEST(ParticleDrawing, LayersPastTheImageBudgetLeaveTheScreenAsItWas) {
  RuntimeState runtime;
  runtime.graph.images.budget = image::ImageBudget(2 * 16 * 16 * 4 + 100);
  ParticleSystem system;
  ParticleScreen& screen = system.screens[kDrawnScreen] = new_particle_screen(kDrawnScreen, 16, 16, 0);
  screen.layer_depth_limits = {1, 1, 0x7FFF};
  update_particle_screen(runtime, system, kDrawnScreen);
  EXPECT_TRUE(screen.layer_bitmaps.empty());
  EXPECT_LE(runtime.graph.images.budget.held(), runtime.graph.images.budget.limit());
  screen.layer_depth_limits = {0x7FFF};
  update_particle_screen(runtime, system, kDrawnScreen);
  EXPECT_EQ(screen.layer_bitmaps.size(), 1u) << "one layer fits";
}

TEST_F(DrawnScreen, ParticlesAreDrawnFarToNearIntoTheLayerOfTheirDepth) {
  screen.layer_depth_limits = {2, 0x7FFF};  // layer 0 up to depth 512
  add(0, {0, 0, 0});        // white at the centre, nearest
  add(1, {0, 0, 0});        // red at the same depth: drawn after white, in vector order
  add(1, {-256 * 4, 0, 256});  // red, deeper, to the left
  add(0, {-256 * 4, 0, 0});    // white in front of it
  add(0, {0, 256 * 5, 600});  // a second layer's particle, above the centre
  add(0, {0, 0, -1});       // behind the camera: dropped
  update_particle_screen(runtime, system, kDrawnScreen);
  const image::RgbaImage& near = layer_image(0);
  EXPECT_EQ(pixel(near, 7, 7), (Rgba{255, 0, 0, 255})) << "equal depths keep vector order";
  EXPECT_EQ(pixel(near, 3, 7), (Rgba{255, 255, 255, 255})) << "the nearer particle is drawn last";
  EXPECT_EQ(pixel(near, 7, 2), (Rgba{0, 0, 0, 0}));
  const image::RgbaImage& far = layer_image(1);
  // Depth 600: s = 32 x 256 / 258 = 31, scale 1, where the 2 x 2 frame is 1 x 1; D = 256 x 256 + 600, so
  // y = 256 x 5 is 1280 x 256 / 66136 = 4 pixels up.
  EXPECT_EQ(pixel(far, 8, 4), (Rgba{255, 255, 255, 255}));
  EXPECT_EQ(pixel(far, 7, 7), (Rgba{0, 0, 0, 0}));
}

TEST_F(DrawnScreen, AFireflyWithASecondaryMixIsDrawnAsBothFramesCombined) {
  system.primary_banks[{1, 3}] = *build_particle_pattern_scales({filled(2, 2, {255, 255, 255, 255})}, 2, 0, 0);
  system.secondary_mix[3] = 256;  // all of the second frame
  add(3, {0, 0, 0});
  screen.particles[0].kind = 1;
  screen.particles[0].lifetime = 100;
  update_particle_screen(runtime, system, kDrawnScreen);
  EXPECT_EQ(layer_image(0), image::make_rgba_image(16, 16)) << "no secondary bank: not drawn";

  system.secondary_banks[3] = *build_particle_pattern_scales({filled(4, 4, {255, 0, 0, 255})}, 2, 0, 0);
  update_particle_screen(runtime, system, kDrawnScreen);
  EXPECT_EQ(pixel(layer_image(0), 6, 6), (Rgba{255, 0, 0, 255})) << "the larger frame's size, centred";
  EXPECT_EQ(pixel(layer_image(0), 9, 9), (Rgba{255, 0, 0, 255}));
  EXPECT_EQ(pixel(layer_image(0), 5, 5), (Rgba{0, 0, 0, 0}));
}

TEST_F(DrawnScreen, DistanceChoosesTheScaleAndATooDistantOrTooSmallParticleIsNotDrawn) {
  screen.layer_depth_limits = {0x7FFFFFFF / 256};
  screen.focal_distance = 1;
  const std::int32_t deepest = 256 * 31;  // s = 32 x 1 / (1 + 31) = 1: scale 31
  add(2, {0, 0, deepest});  // 20 x 20 has no image at scale 31
  update_particle_screen(runtime, system, kDrawnScreen);
  EXPECT_EQ(layer_image(0), image::make_rgba_image(16, 16));

  screen.particles.clear();
  add(2, {0, 0, 256 * 30});  // s = 32 / 31 = 1 as well
  add(2, {0, 0, 256 * 15});  // s = 2: scale 30, 1 x 1 at the centre
  screen.particles[0].alive = 0;
  update_particle_screen(runtime, system, kDrawnScreen);
  const image::RgbaImage& drawn = layer_image(0);
  EXPECT_EQ(pixel(drawn, 8, 8), (Rgba{0, 255, 0, 255}));
  EXPECT_EQ(pixel(drawn, 7, 8), (Rgba{0, 0, 0, 0}));

  screen.particles.clear();
  add(2, {0, 0, 0});  // depth 0: full size, scale 0
  update_particle_screen(runtime, system, kDrawnScreen);
  EXPECT_EQ(pixel(layer_image(0), 0, 0), (Rgba{0, 255, 0, 255}));
  EXPECT_EQ(pixel(layer_image(0), 15, 15), (Rgba{0, 255, 0, 255}));

  screen.particles.clear();
  screen.layer_depth_limits = {0x7FFF};
  screen.focal_distance = 4096;
  add(2, {256 * 36, 0, 0x7FFF00 + 1});  // just past the default layer
  update_particle_screen(runtime, system, kDrawnScreen);
  EXPECT_EQ(layer_image(0), image::make_rgba_image(16, 16));
  screen.particles[0].position[2] = 0x7FFF00;  // the deepest it draws: s = 3, scale 29 (1 x 1), 4 pixels right
  update_particle_screen(runtime, system, kDrawnScreen);
  EXPECT_EQ(pixel(layer_image(0), 12, 8), (Rgba{0, 255, 0, 255}));
}

// Screens of 256 x 256 whose particles each cover the whole screen with a 256 x 256 half-transparent
// frame at full size: a particle is 1/64 of what one frame may draw.
class ParticleFrameDrawing : public ::testing::Test {
protected:
  static constexpr std::uint64_t kParticleWork = (256 * 256 + kParticleDrawOverheadPixels) * kParticleDrawWorkPerPixel;
  RuntimeState runtime;
  ParticleSystem system;

  void SetUp() override {
    ASSERT_EQ(kMaxFrameParticleDrawWork / kParticleWork, 63u) << "the particle counts below assume it";
    system.primary_banks[{0, 0}] = *fully_scaled({filled(256, 256, {255, 255, 255, 128})}, 2);
  }
  // Screen `slot` with `count` particles, drawn once by a call (empty) so that its layer picture is there.
  ParticleScreen& add_screen(std::uint32_t slot, std::size_t count) {
    const auto handle = static_cast<std::int32_t>(kParticleScreenFamily | slot);
    ParticleScreen& screen = system.screens[handle] = new_particle_screen(handle, 256, 256, 0);
    screen.focal_distance = 256;
    update_particle_screen(runtime, system, handle);
    crowd(screen, count);
    return screen;
  }
  // `count` particles at the screen's centre.
  static void crowd(ParticleScreen& screen, std::size_t count) {
    Particle p;
    p.alive = p.active = 1;
    p.blend_mode = 32;
    screen.particles.assign(count, p);
  }
  const image::RgbaImage& layer_image(std::int32_t handle) {
    return runtime.graph.images.images.at(particle_layer_image_name(handle, 0));
  }
  std::uint64_t revision(std::int32_t handle) {
    return runtime.graph.images.revisions.at(particle_layer_image_name(handle, 0));
  }
  // The picture a call draws of the screen as it is now, in a copy of the store.
  image::RgbaImage drawn_by_a_call(std::int32_t handle) {
    RuntimeState other;
    ParticleSystem copy = system;
    copy.screens.at(handle).redraw.reset();
    update_particle_screen(other, copy, handle);
    return other.graph.images.images.at(particle_layer_image_name(handle, 0));
  }
};

// Ordinary screens all fit one frame and are drawn as a call draws them; screens that do not all fit are
// drawn as far as the frame's work goes, and the ones left wait, showing what they showed, until a later
// frame draws them first, before screens that fell due since.
TEST_F(ParticleFrameDrawing, DueScreensAreDrawnWithinTheFramesWorkAndTheOthersWaitTheirTurn) {
  const std::int32_t a = add_screen(0, 2).handle, b = add_screen(1, 2).handle;
  const image::RgbaImage expected = drawn_by_a_call(a);
  ASSERT_NE(expected, layer_image(a));
  draw_due_particle_screens(runtime, system, std::vector{a, b});
  EXPECT_EQ(layer_image(a), expected);
  EXPECT_EQ(layer_image(b), expected);
  EXPECT_FALSE(system.screens.at(a).redraw_due || system.screens.at(b).redraw_due);
  EXPECT_FALSE(system.draw_budget_warned);
  EXPECT_EQ(system.last_frame_draw_work, 2 * (256 * 256 * kParticleClearWorkPerPixel + 2 * kParticleWork));

  crowd(system.screens.at(a), 40);  // more than half a frame each
  crowd(system.screens.at(b), 40);
  const image::RgbaImage crowded = drawn_by_a_call(a);
  const std::uint64_t before_b = revision(b);
  draw_due_particle_screens(runtime, system, std::vector{a, b});
  EXPECT_EQ(layer_image(a), crowded);
  EXPECT_EQ(layer_image(b), expected) << "b waits and shows what it showed";
  EXPECT_EQ(revision(b), before_b);
  EXPECT_TRUE(system.screens.at(b).redraw_due);
  EXPECT_TRUE(system.draw_budget_warned);
  EXPECT_LE(system.last_frame_draw_work, kMaxFrameParticleDrawWork);

  const std::uint64_t before_a = revision(a);
  draw_due_particle_screens(runtime, system, std::vector{a, b});
  EXPECT_EQ(layer_image(b), crowded) << "b waited longest: it goes first";
  EXPECT_EQ(revision(a), before_a) << "and a waits now";
  EXPECT_TRUE(system.screens.at(a).redraw_due);
  draw_due_particle_screens(runtime, system, std::vector<std::int32_t>{});
  EXPECT_GT(revision(a), before_a) << "a waiting screen is drawn without falling due again";
  EXPECT_FALSE(system.screens.at(a).redraw_due);
}

// A redraw larger than a frame is drawn over frames into canvases of its own, each frame within its work,
// and shown once whole, as the particles stood when it began; a screen that falls due meanwhile waits.
// The canvases go back to the image budget.
TEST_F(ParticleFrameDrawing, ARedrawLargerThanAFrameIsDrawnOverFramesAndShownOnlyWhenWhole) {
  ParticleScreen& big = add_screen(0, 150);
  const std::int32_t small = add_screen(1, 1).handle;
  const image::RgbaImage empty = layer_image(big.handle);
  const image::RgbaImage expected = drawn_by_a_call(big.handle);
  const std::uint64_t held = runtime.graph.images.budget.held();
  draw_due_particle_screens(runtime, system, std::vector{big.handle});
  ASSERT_TRUE(big.redraw.has_value());
  EXPECT_EQ(runtime.graph.images.budget.held(), held + 256 * 256 * 4) << "its own canvas";
  for (Particle& p : big.particles) p.position = {256 * 100, 0, 0};  // moved off the screen meanwhile
  int frames = 1;
  for (; frames < 10 && big.redraw; ++frames) {
    SCOPED_TRACE(frames);
    EXPECT_EQ(layer_image(big.handle), empty) << "not shown while it is drawn";
    EXPECT_LE(system.last_frame_draw_work, kMaxFrameParticleDrawWork + kParticleWork);
    draw_due_particle_screens(runtime, system, std::vector{small});
    if (big.redraw) {
      EXPECT_TRUE(system.screens.at(small).redraw_due) << "the small screen waits";
    }
  }
  EXPECT_EQ(frames, 3) << "150 particles at 63 a frame";
  EXPECT_EQ(layer_image(big.handle), expected);
  EXPECT_FALSE(system.screens.at(small).redraw_due) << "drawn with what the last frame had left";
  EXPECT_EQ(runtime.graph.images.budget.held(), held);
}

// A redraw a call asks for that may take more than a call may hold is only begun there, charged no more
// than its start, and the frames draw it to its end.
TEST_F(ParticleFrameDrawing, ACallsRedrawTooLargeToDrawAtOnceIsLeftToTheFrames) {
  ParticleScreen& big = add_screen(0, 300);
  ASSERT_GT(300 * kParticleWork, kMaxCallParticleRedrawWork);
  const image::RgbaImage empty = layer_image(big.handle);
  const std::uint64_t before = revision(big.handle);
  runtime.native_work_bytes = 0;
  update_particle_screen(runtime, system, big.handle);
  EXPECT_EQ(layer_image(big.handle), empty);
  EXPECT_EQ(revision(big.handle), before);
  ASSERT_TRUE(big.redraw.has_value());
  EXPECT_EQ(big.redraw->next, 0u);
  EXPECT_LT(runtime.native_work_bytes, kParticleWork);
  for (int frames = 0; frames < 10 && big.redraw; ++frames)
    draw_due_particle_screens(runtime, system, std::vector<std::int32_t>{});
  EXPECT_FALSE(big.redraw.has_value());
  EXPECT_GT(revision(big.handle), before);
  EXPECT_NE(layer_image(big.handle), empty);
  big.particles.resize(2);
  update_particle_screen(runtime, system, big.handle);
  EXPECT_EQ(layer_image(big.handle), drawn_by_a_call(big.handle)) << "a small one is drawn at once";
}

// One allowance for making scaled copies serves the whole frame: a second screen whose bank's copy is
// still to be made gets only what the first left, where each of them would have made its copy whole.
TEST_F(ParticleFrameDrawing, TheScaledCopiesMadeInAFrameShareOneAllowance) {
  // Scale 0 of a 600 x 600 frame reads four source pixels a pixel: 1.44 Mi of the 2 Mi allowance.
  system.primary_banks[{0, 0}] = *build_particle_pattern_scales({noise(600, 600, 5)}, 2, 0, 0);
  system.primary_banks[{0, 1}] = *build_particle_pattern_scales({noise(600, 600, 6)}, 2, 0, 0);
  ParticleScreen& first = add_screen(0, 1);
  ParticleScreen& second = add_screen(1, 1);
  second.particles[0].bank = 1;
  const auto copy = [&](std::int32_t bank) -> const ScaledPattern& {
    return system.primary_banks.at({0, bank}).scaled_frames[0][0];
  };
  draw_due_particle_screens(runtime, system, std::vector{first.handle, second.handle});
  EXPECT_TRUE(copy(0).made);
  EXPECT_FALSE(copy(1).made);
  EXPECT_GT(copy(1).rows, 0u) << "begun with what was left";
  EXPECT_LE(copy(1).rows * 600 * 4, kPatternScaleReadsPerRedraw - 600 * 600 * 4 + 600 * 4) << "a row past it at most";
  EXPECT_FALSE(second.redraw_due) << "both screens were drawn";
}

}  // namespace
}  // namespace quillmere::app
