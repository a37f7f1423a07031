// Filter and map objects through the Graph90 calls over the library's services: the filter
// configuration's checks in order with their messages and what a configuration leaves; a map's visible
// window by viewport and offsets, its redraw rules, the usual call order drawing tile 0, and a tile bitmap
// made anew.

#include <gtest/gtest.h>

#include <array>
#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "quillmere-app/graph/src/calls/graph90_filters_maps.hpp"
#include "quillmere-app/graph/src/model/display_object.hpp"
#include "quillmere-app/runtime/tests/library_graph_fixture.hpp"

namespace quillmere::app {
namespace {

constexpr std::int32_t kFilter = static_cast<std::int32_t>(0x90000000u);
constexpr std::int32_t kMap = static_cast<std::int32_t>(0xA0000000u);

TEST(FilterCalls, ChecksComeInOrderAndAFailedCallStoresNothing) {
  const std::string level = "無効なエフェクトレベル／トランスペアレンシィ／オパシティ／アディションレベル [ 257 ] が指定されました";
  const std::string handle = "無効なフィルターハンドルが指定されました";
  struct Case {
    const char* name;
    std::uint16_t number;
    std::vector<std::int32_t> args;
    std::string message;
  };
  const std::int32_t f = kFilter;
  const std::int32_t sprite = static_cast<std::int32_t>(0x80000000u);
  const Case cases[] = {
      {"priority before strength", 0x65, {f, 0, 257, 65536}, "無効なプライオリティ [ 65536 ] が指定されました"},
      {"negative priority", 0x66, {f, 0, 0, -1, 0, 0, -1}, "無効なプライオリティ [ -1 ] が指定されました"},
      {"strength before handle", 0x65, {sprite, 0, 257, 65535}, level},
      {"a sprite is no filter", 0x65, {sprite, 0, 256, 0}, handle},
      {"a free filter slot", 0x66, {f + 1, 0, 0, -1, 0, 0, 0}, handle},
      {"unknown mask", 0x66, {f, 0, 0, 77, 0, 0, 0}, "無効なビットマップ番号 [ 77 ] が指定されました"},
      {"mask not grey", 0x66, {f, 0, 0, 31, 0, 0, 0}, "指定されたビットマップ [ 31 ] はグレイスケールではありません"},
      {"mask not screen sized", 0x66, {f, 0, 0, 32, 0, 0, 0}, "指定されたビットマップ [ 32 ] はスクリーンサイズではありません"},
      {"mask without a slot", 0x66, {f, 0, 0, 33, 0, 0, 0}, "無効なビットマップ番号 [ 33 ] が指定されました"},
  };
  for (const Case& c : cases) {
    testing::LibraryGraph g;
    g.runtime->display.logical_width = 8;
    g.runtime->display.logical_height = 8;
    ASSERT_EQ(g.call(0x90, 0x60, {}).value().as_int(), kFilter);
    GraphNeighbours neighbours = graph_neighbours(g.services);
    ASSERT_EQ(create_display_object(*g.runtime, neighbours, kSpriteFamily, GraphObjectKind::Sprite, 3), sprite);
    g.put(31, image::make_rgba_image(8, 8), 2);
    g.put(32, image::make_rgba_image(8, 7), 3);
    g.graph().bitmap_sizes[33] = {8, 8};  // known to the info query, without a slot
    g.graph().bitmap_formats[33] = 3;
    const DisplayObject before = g.graph().display_objects.at(kFilter);
    EXPECT_EQ(g.error_of(0x90, c.number, c.args), c.message) << c.name;
    EXPECT_TRUE(g.runtime->effect_layers.filters.empty()) << c.name;
    EXPECT_FALSE(g.graph().images.images.contains(fmt::format("runtime:filter:{}", kFilter))) << c.name;
    EXPECT_FALSE(g.graph().map_filter_bindings.contains(kFilter)) << c.name;
    EXPECT_EQ(g.graph().display_objects.at(kFilter).transparency, before.transparency) << c.name;
    EXPECT_EQ(g.graph().display_objects.at(kFilter).priority, before.priority) << c.name;
  }
}

TEST(FilterCalls, AConfigurationKeepsItsRecordLayerAndBindingUntilTheFilterGoes) {
  testing::LibraryGraph g;
  g.runtime->display.logical_width = 8;
  g.runtime->display.logical_height = 6;
  ASSERT_EQ(g.call(0x90, 0x60, {}).value().as_int(), kFilter);
  g.put(30, image::make_rgba_image(8, 6), 3);
  ASSERT_TRUE(g.call(0x90, 0x66, {kFilter, 2, 0x123456, 30, 37, 200, 40}).is_done());
  const FilterRecord& record = g.runtime->effect_layers.filters.at(kFilter);
  EXPECT_EQ(record, (FilterRecord{true, 30, g.graph().bitmap_slots.at(30).revision, 2, 0x123456, 37}));
  EXPECT_EQ(g.graph().display_objects.at(kFilter).transparency, 200);
  EXPECT_EQ(g.graph().display_objects.at(kFilter).priority, 40);
  const std::string name = fmt::format("runtime:filter:{}", kFilter);
  ASSERT_TRUE(g.graph().images.images.contains(name));
  EXPECT_EQ(g.graph().images.images.at(name).width, 8u);
  const ObjectImageCacheEntry& layer = g.graph().image_cache.at(kFilter);
  EXPECT_EQ(layer.image_key, name);
  EXPECT_EQ(std::vector<float>({layer.width, layer.height}), std::vector<float>({8, 6}));
  EXPECT_TRUE(g.graph().map_filter_bindings.contains(kFilter));
  // Configured again without a mask: the record is replaced.
  ASSERT_TRUE(g.call(0x90, 0x65, {kFilter, 0xFF, 10, 1}).is_done());
  EXPECT_EQ(g.runtime->effect_layers.filters.at(kFilter), (FilterRecord{false, -1, 0, 0, 0xFF, 0}));
  // Released: record and binding go with the object.
  ASSERT_TRUE(g.call(0x90, 0x61, {kFilter}).is_done());
  EXPECT_TRUE(g.runtime->effect_layers.filters.empty());
  EXPECT_FALSE(g.graph().map_filter_bindings.contains(kFilter));
}

// Tile bitmap 5: 8 x 14 pixels, 2 x 3 tiles of 4 x 4 (ids 0..5 row by row); pixel (x, y) of tile t is
// (t x 40 + 1, x, y, 255), and the 8 x 2 strip below them is never used. The map's grid is 2 x 2 cells of
// 4 x 4 over the 3 x 3 table `kTable`.
constexpr std::array<std::uint16_t, 9> kTable{0, 1, 2, 3, kEmptyMapTile, 5, 6, 4, 1};

struct MapGraph : testing::LibraryGraph {
  MapGraph() {
    image::RgbaImage tiles = image::make_rgba_image(8, 14);
    for (std::uint32_t y = 0; y < 14; ++y)
      for (std::uint32_t x = 0; x < 8; ++x) {
        const std::uint32_t t = y / 4 * 2 + x / 4;
        const std::size_t at = (std::size_t{y} * 8 + x) * 4;
        tiles.pixels[at] = static_cast<std::uint8_t>(t * 40 + 1);
        tiles.pixels[at + 1] = static_cast<std::uint8_t>(x % 4);
        tiles.pixels[at + 2] = static_cast<std::uint8_t>(y % 4);
        tiles.pixels[at + 3] = 255;
      }
    put(5, tiles, 2);
    EXPECT_EQ(call(0x90, 0x70, {}).value().as_int(), kMap);
  }
  // The usual order: grid, tile bitmap, table, viewport.
  void show(std::int32_t x, std::int32_t y, std::int32_t offset_x, std::int32_t offset_y,
            std::span<const std::uint16_t> table = kTable) {
    ASSERT_TRUE(call(0x90, 0x76, {kMap, 2, 2, 4, 4}).is_done());
    ASSERT_TRUE(call(0x90, 0x75, {kMap, 0, 0, 5, 128, 0, 3}).is_done());
    ASSERT_TRUE(upload_map_tile_table(graph(), kMap, 3, 3, table));
    ASSERT_TRUE(call(0x90, 0x79, {kMap, x, y, offset_x, offset_y, 0}).is_done());
  }
  std::string name() const { return fmt::format("runtime:map:{}", kMap); }
  const image::RgbaImage& window() { return graph().images.images.at(name()); }
  std::uint64_t revision() { return graph().images.revisions.at(name()); }
};

// The window pixel (x, y) by definition: map cell and pixel under the viewport, the table's tile there
// (none past the table), the tile's pixel; transparent for an empty or unknown tile.
std::array<std::uint8_t, 4> expected_window_pixel(std::int32_t vx, std::int32_t vy, std::int32_t ox, std::int32_t oy,
                                                  std::int32_t x, std::int32_t y) {
  const std::int32_t cx = vx + (ox + x) / 4, cy = vy + (oy + y) / 4;
  if (cx >= 3 || cy >= 3) return {0, 0, 0, 0};
  const std::uint16_t t = kTable[static_cast<std::size_t>(cy * 3 + cx)];
  if (t >= 6) return {0, 0, 0, 0};
  return {static_cast<std::uint8_t>(t * 40 + 1), static_cast<std::uint8_t>((ox + x) % 4),
          static_cast<std::uint8_t>((oy + y) % 4), 255};
}

TEST(MapObjects, TheWindowShowsTheViewportAtItsOffsets) {
  const std::array<std::array<std::int32_t, 4>, 5> viewports{{{0, 0, 0, 0}, {0, 0, 1, 2}, {1, 1, 3, 3}, {2, 1, 0, 1},
                                                              {1, 0, 2, 0}}};
  for (const auto& [vx, vy, ox, oy] : viewports) {
    MapGraph f;
    f.show(vx, vy, ox, oy);
    const image::RgbaImage& window = f.window();
    ASSERT_EQ(window.width, 8u);
    ASSERT_EQ(window.height, 8u);
    for (std::int32_t y = 0; y < 8; ++y)
      for (std::int32_t x = 0; x < 8; ++x) {
        const std::size_t at = (static_cast<std::size_t>(y) * 8 + static_cast<std::size_t>(x)) * 4;
        const std::array<std::uint8_t, 4> got{window.pixels[at], window.pixels[at + 1], window.pixels[at + 2],
                                              window.pixels[at + 3]};
        EXPECT_EQ(got, expected_window_pixel(vx, vy, ox, oy, x, y))
            << "viewport " << vx << "," << vy << " offset " << ox << "," << oy << " pixel " << x << "," << y;
      }
    const ObjectImageCacheEntry& layer = f.graph().image_cache.at(kMap);
    EXPECT_EQ(layer.image_key, f.name());
    EXPECT_EQ(std::vector<float>({layer.width, layer.height}), std::vector<float>({8, 8}));
  }
}

TEST(MapObjects, TheUsualCallOrderDrawsTileZeroCells) {
  MapGraph f;
  const std::array<std::uint16_t, 9> zeros{};
  f.show(0, 0, 0, 0, zeros);
  EXPECT_EQ(f.window().pixels[0], 1);  // tile 0's first pixel
  EXPECT_EQ(f.window().pixels[(7 * 8 + 7) * 4], 1);
  EXPECT_EQ(f.window().pixels[(7 * 8 + 7) * 4 + 1], 3);
}

TEST(MapObjects, AnUnchangedMapRedrawsNoCellButRepublishesItsWindow) {
  MapGraph f;
  f.show(0, 0, 1, 1);
  const image::RgbaImage shown = f.window();
  const std::uint64_t first = f.revision();
  // New tile pixels without a new slot revision are not drawn while no cell asks for a redraw, not even
  // when the record is marked dirty.
  const std::string key = f.graph().bitmap_slots.at(5).key;
  std::fill(f.graph().images.images.at(key).pixels.begin(), f.graph().images.images.at(key).pixels.end(), 9);
  f.services.effects->setup_map_filter(*f.runtime, kMap);
  EXPECT_EQ(f.window(), shown);
  EXPECT_GT(f.revision(), first);
  f.graph().filter_map_objects.at(kMap).grid.dirty = true;
  f.services.effects->setup_map_filter(*f.runtime, kMap);
  EXPECT_EQ(f.window(), shown);
  // Moving the viewport within the cell only shifts the window; moving a cell draws the new cells.
  ASSERT_TRUE(f.call(0x90, 0x79, {kMap, 0, 0, 0, 0, 0}).is_done());
  EXPECT_EQ(f.window().pixels[(1 * 8 + 1) * 4], shown.pixels[0]);
  ASSERT_TRUE(f.call(0x90, 0x79, {kMap, 1, 0, 0, 0, 0}).is_done());
  EXPECT_EQ(f.window().pixels[0], 9);
  // The frame refreshes every map with a grid.
  EXPECT_EQ(f.services.effects->frame_record_handles(*f.runtime, EffectsService::FrameRecords::MapFilters),
            std::vector<std::int32_t>{kMap});
}

TEST(MapObjects, ATileBitmapMadeAnewClearsTheBuffer) {
  MapGraph f;
  f.show(0, 0, 0, 0);
  ASSERT_NE(f.window(), image::make_rgba_image(8, 8));
  f.put(5, image::make_rgba_image(8, 12), 2);  // a new slot revision
  ASSERT_TRUE(f.call(0x90, 0x79, {kMap, 1, 1, 0, 0, 0}).is_done());
  EXPECT_EQ(f.window(), image::make_rgba_image(8, 8));
  EXPECT_EQ(*f.graph().filter_map_objects.at(kMap).grid.atlas, image::make_rgba_image(12, 12));
  // Without a viewport the map shows nothing at all.
  ASSERT_TRUE(f.call(0x90, 0x76, {kMap, 2, 2, 4, 4}).is_done());
  EXPECT_FALSE(f.graph().image_cache.contains(kMap));
}

}  // namespace
}  // namespace quillmere::app
