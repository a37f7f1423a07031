// The effect maps as the library's services keep them: their life cycle through the bitmap calls, a
// format-4 map warping a picture, and a BackRpl background over a generated vector map rendered to the
// picture an oracle computes in doubles.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "quillmere-app/effects/src/effect_maps.hpp"
#include "quillmere-app/effects/src/engine_effects.hpp"
#include "quillmere-app/effects/tests/effect_oracles.hpp"
#include "quillmere-app/runtime/tests/library_graph_fixture.hpp"
#include "quillmere-app/graph/src/model/backgrounds.hpp"
#include "quillmere-app/graph/src/model/bitmap_registry.hpp"
#include "quillmere-app/graph/src/model/display_object.hpp"
#include "quillmere-app/graph/src/model/vm_effects.hpp"
#include "quillmere-app/runtime/src/library_services.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"

namespace quillmere::app {
namespace {

using testing::patterned_picture;
using testing::pixel_at;

using testing::LibraryGraph;

TEST(EffectMapsInTheLibrary, TheLibrarysEffectsServiceKeepsTheMaps) {
  EXPECT_NE(dynamic_cast<EngineEffects*>(library_services().effects.get()), nullptr);
}

TEST(EffectMapsInTheLibrary, MapsFollowTheirBitmapsThroughTheBitmapCalls) {
  LibraryGraph f;
  f.create_bitmap(5, 4, 3, 6);
  ASSERT_TRUE(f.graph().vector_maps.contains(5));
  EXPECT_EQ(f.graph().vector_maps.at(5).cells.size(), 12u);
  EXPECT_FALSE(f.graph().displacement_maps.contains(5));

  f.create_bitmap(6, 4, 3, 4);
  ASSERT_TRUE(f.graph().displacement_maps.contains(6));
  f.create_bitmap(6, 4, 3, 1);  // made again with a picture format: no map
  EXPECT_FALSE(f.graph().displacement_maps.contains(6));
  EXPECT_FALSE(f.graph().vector_maps.contains(6));

  // A clone copies the vector map and takes the destination's displacement map away, raising the
  // revision once.
  f.create_bitmap(7, 2, 2, 4);
  f.graph().vector_maps.at(5).cells[5] = {100, -200, 3};
  const std::uint64_t before = f.graph().effect_map_generation;
  ASSERT_TRUE(f.call(0x91, 0x1F, {7, 5}).is_done());
  EXPECT_EQ(f.graph().effect_map_generation, before + 1);
  ASSERT_TRUE(f.graph().vector_maps.contains(7));
  EXPECT_EQ(f.graph().vector_maps.at(7), f.graph().vector_maps.at(5));
  EXPECT_FALSE(f.graph().displacement_maps.contains(7));
  f.create_bitmap(8, 2, 2, 4);
  f.graph().displacement_maps.at(8).cells[1] = {5, 6};
  ASSERT_TRUE(f.call(0x91, 0x1F, {7, 8}).is_done());
  EXPECT_FALSE(f.graph().vector_maps.contains(7));
  EXPECT_EQ(f.graph().displacement_maps.at(7), f.graph().displacement_maps.at(8));

  // A region of a map-carrying bitmap carries the region's cells.
  ASSERT_TRUE(f.call(0x90, 0x1F, {9, 5, 1, 1, 2, 2}).is_done());
  ASSERT_TRUE(f.graph().vector_maps.contains(9));
  const VectorMap& region = f.graph().vector_maps.at(9);
  EXPECT_EQ(region.width, 2);
  EXPECT_EQ(region.cells[0], (VectorMapCell{100, -200, 3}));  // source cell (1, 1)
  EXPECT_EQ(region.cells[1], VectorMapCell{});

  // A fill with colour 0 zeroes the cells; a release removes the maps.
  ASSERT_TRUE(f.call(0x90, 0x13, {5, 0}).is_done());
  EXPECT_EQ(f.graph().vector_maps.at(5).cells[5], VectorMapCell{});
  for (std::int32_t number : {5, 7, 9}) ASSERT_TRUE(f.call(0x90, 0x12, {number}).is_done());
  EXPECT_FALSE(f.graph().vector_maps.contains(5));
  EXPECT_FALSE(f.graph().displacement_maps.contains(7));
  EXPECT_FALSE(f.graph().vector_maps.contains(9));
}

TEST(EffectMapsInTheLibrary, AFormatFourMapWarpsAPicture) {
  LibraryGraph f;
  f.create_bitmap(4, 4, 4, 4);
  DisplacementMap& map = f.graph().displacement_maps.at(4);
  for (std::size_t i = 0; i < map.cells.size(); ++i)
    map.cells[i] = {static_cast<std::int16_t>(i % 3 == 0   ? 16
                                              : i % 3 == 1 ? -3
                                                           : 1),
                    static_cast<std::int16_t>(i % 2 == 0 ? -16 : 5)};
  const image::RgbaImage source = patterned_picture(4, 4, 9);
  // Bilinear at full amount: half the displacement in eighths of a pixel, then the eighth-pixel mix.
  const auto warped =
      warp_with_displacement_maps(f.graph().displacement_maps, source, {4, 4}, 4, std::nullopt, 256, true);
  ASSERT_TRUE(warped);
  for (std::uint32_t y = 0; y < 4; ++y)
    for (std::uint32_t x = 0; x < 4; ++x) {
      const DisplacementCell c = map.cells[y * 4 + x];
      const double ex = std::floor(c.dx / 2.0), ey = std::floor(c.dy / 2.0);
      const double tx = x + std::floor(ex / 8), ty = y + std::floor(ey / 8);
      const auto at = [&](double a, double b) {
        return pixel_at(source, static_cast<std::int64_t>(a), static_cast<std::int64_t>(b));
      };
      const auto want = testing::bilinear(at(tx, ty), at(tx + 1, ty), at(tx, ty + 1), at(tx + 1, ty + 1),
                                          ex - 8 * std::floor(ex / 8), ey - 8 * std::floor(ey / 8), 8);
      EXPECT_EQ(pixel_at(*warped, x, y), want) << x << "," << y;
    }
}

// A BackRpl background showing bitmap 1 through vector map 2 (Graph92 0x10) with the weights of wave slot 1
// (Graph92 0x00) renders what the formulas give.
TEST(EffectMapsInTheLibrary, ABackRplBackgroundRendersTheOraclesPicture) {
  for (bool bilinear : {false, true}) {
    LibraryGraph f;
    f.runtime->display.logical_width = 8;
    f.runtime->display.logical_height = 6;
    const image::RgbaImage source = patterned_picture(8, 6, 4);
    register_runtime_bitmap(f.graph(), 1, source, 2);
    f.create_bitmap(2, 8, 6, 6);
    ASSERT_TRUE(f.call(0x92, 0x10, {2, 0, 3, 2, 3}).is_done());
    ASSERT_TRUE(f.call(0x92, 0x00, {1, 2, 3, 1, 3}).is_done());  // period 8, amplitude 3, three blocks
    const ObjectHandle object = set_current_object_class(*f.runtime, GraphObjectKind::BackRpl);
    DisplayObject& record = display_object_entry(f.graph(), object);
    record.primary_bitmap = 1;
    record.properties["target-auxiliary-resource"] = 2;
    record.properties["target-record-count"] = 2;
    record.properties["target-record-pointer"] = 1;
    record.parameters[0x100] = {256, 1};  // phase 1
    record.parameters[0xFF] = {bilinear ? 1 : 0, 0};
    record.transparency = 256;
    GraphNeighbours neighbours = graph_neighbours(f.services);
    ASSERT_EQ(render_vm_effect_object(*f.runtime, neighbours, object), true);

    // The weights: phase 1 over period 8 starts at sample 4; amplitude 256 keeps the samples.
    const WaveTable& table = f.graph().vm_wave_slots.at(1);
    std::vector<double> weights;
    for (std::size_t i = 4; i < 12; ++i) weights.push_back(static_cast<std::int16_t>(table.samples[i] & 0xFFFF));
    image::RgbaImage want = image::make_rgba_image(8, 6);
    const double total = 48;
    const auto fetch = [&](double n) -> std::array<double, 4> {
      if (n < 0 || n >= total) return {0, 0, 0, 0};
      return pixel_at(source, static_cast<std::int64_t>(std::fmod(n, 8)), static_cast<std::int64_t>(std::floor(n / 8)));
    };
    for (std::uint32_t y = 0; y < 6; ++y)
      for (std::uint32_t x = 0; x < 8; ++x) {
        const double ddx = x - 3.0, ddy = y - 2.0, d = std::sqrt(ddx * ddx + ddy * ddy);
        const double vx = d == 0 ? 0 : testing::clamp16(ddx * 32767 / d);
        const double vy = d == 0 ? 0 : testing::clamp16(ddy * 32767 / d);
        const double phase = std::fmod(std::trunc(4 * d), 12);
        const double m = phase < weights.size() ? weights[static_cast<std::size_t>(phase)] : 0;
        const double px = vx * m, py = vy * m;
        const double n = (y + std::floor(py / 65536)) * 8 + x + std::floor(px / 65536);
        if (!bilinear) {
          testing::set_pixel(want, x, y, fetch(n));
          continue;
        }
        const double fx = std::fmod(std::floor(px / 4096), 16), fy = std::fmod(std::floor(py / 4096), 16);
        testing::set_pixel(want, x, y,
                           testing::bilinear(fetch(n), fetch(n + 1), fetch(n + 8), fetch(n + 9), fx < 0 ? fx + 16 : fx,
                                             fy < 0 ? fy + 16 : fy, 16));
      }
    const std::string name = fmt::format("runtime:vm-effect:{}", object);
    ASSERT_TRUE(f.graph().images.images.contains(name));
    EXPECT_EQ(f.graph().images.images.at(name), want) << "bilinear " << bilinear;
    EXPECT_NE(want, source);  // the weights move pixels
    EXPECT_NE(want, image::make_rgba_image(8, 6));
  }
}

}  // namespace
}  // namespace quillmere::app
