// The Graph90 filter and map calls through the Graph90 handler: filter and map lifecycles, the map grid's
// checks, the viewport refill over an uploaded tile table, the tile-id replacement quirk, the tile bitmap
// configuration, and what the map-filter service is asked.
#include "quillmere-app/graph/src/calls/graph90_filters_maps.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "quillmere-app/graph/src/calls/graph90_handler.hpp"
#include "quillmere-app/graph/src/model/bitmap_registry.hpp"
#include "quillmere-app/graph/src/model/display_object.hpp"
#include "quillmere-app/graph/src/model/object_table.hpp"
#include "quillmere-app/graph/tests/graph_fixture.hpp"

namespace quillmere::app {
namespace {

using vm::NativeCallResult;
using Tiles = std::vector<std::uint16_t>;

// Both constants are the handle of slot 0 in their family, so slot n is the constant plus n. The
// top bit is set, which makes the cast values negative as signed 32-bit integers.
constexpr ObjectHandle kFirstFilter = static_cast<ObjectHandle>(0x90000000u);
constexpr ObjectHandle kFirstMap = static_cast<ObjectHandle>(0xA0000000u);
constexpr std::uint16_t kNoTile = kEmptyMapTile;

// Two rows of the grid size table expect this text: a 4 x 4 grid, and a 0 x 0 grid whose view size
// is bad as well.
const std::string kTileSizeZero = "無効なチップサイズ [ 0 , 16 ] が指定されました";

class FilterMapCalls : public ::testing::Test, protected testing::Graph90Fixture {
protected:
  GraphState& g() { return runtime->graph; }
  // Works for the creating calls 0x60 and 0x70, which take no arguments. A failed call is reported
  // here without stopping the test, so callers that build on the handle compare it themselves.
  ObjectHandle create(std::uint16_t number) {
    const NativeCallResult r = call(number);
    EXPECT_TRUE(r.is_done());
    return r.value().as_int();
  }
  // Creating a map does not make its entry in filter_map_objects, and at() throws when the entry
  // is absent. Use this after a successful 0x76 call. It returns a reference, so copy what must
  // survive a later call.
  const MapGrid& grid(ObjectHandle map) { return g().filter_map_objects.at(map).grid; }
  // A map with a grid of `columns` x `rows` cells of 32 pixels and the 10 x 6 table whose id is y * 10 + x.
  ObjectHandle map_over_table(std::int32_t columns, std::int32_t rows) {
    const ObjectHandle map = create(0x70);
    EXPECT_TRUE(call(0x76, {map, columns, rows, 32, 32}).is_done());
    // The upload is refused unless the table length equals width times height, here 10 x 6 = 60.
    Tiles table(60);
    for (std::uint16_t i = 0; i < 60; ++i) table[i] = i;
    EXPECT_TRUE(upload_map_tile_table(g(), map, 10, 6, table));
    return map;
  }
  void SetUp() override {
    // 64 x 32 pixels with four bytes each, registered as bitmap 5. The height of 32 matters: the
    // tile bitmap test uses cells of 33 pixels to exceed it and cells of 16 to fit.
    image::RgbaImage tiles{64, 32, std::vector<std::uint8_t>(64 * 32 * 4, 0x40)};
    register_runtime_bitmap(g(), 5, std::move(tiles), 2);
  }
};

TEST_F(FilterMapCalls, FiltersAreCreatedInEightSlotsWithBlendMode192) {
  for (std::uint32_t i = 0; i < 8; ++i) {
    const ObjectHandle filter = create(0x60);
    // Stops the test at once on a wrong handle, since the release of slot 3 below counts on these
    // exact values.
    ASSERT_EQ(filter, static_cast<ObjectHandle>(0x90000000u + i));
    EXPECT_EQ(g().display_objects.at(filter).blend_mode, 192);
    EXPECT_EQ(node_kind(g(), filter), static_cast<std::uint8_t>(GraphObjectKind::Filter));
  }
  // All eight slots are taken, so the ninth create fails. Releasing slot 3 leaves a single free
  // slot, and the next create must hand out that same handle again.
  EXPECT_EQ(error_of(call(0x60)), "これ以上、フィルターオブジェクトを生成する事は出来ません");
  EXPECT_TRUE(call(0x61, {kFirstFilter + 3}).is_done());
  EXPECT_EQ(create(0x60), kFirstFilter + 3);

  const std::string not_a_filter = "無効なフィルターハンドルが指定されました";
  // A live map shows that the check is about the family and not just about existence: the filter
  // calls refuse its handle with the same message they give for 0.
  const ObjectHandle map = create(0x70);
  EXPECT_EQ(error_of(call(0x61, {map})), not_a_filter);
  EXPECT_EQ(error_of(call(0x64, {map, 1})), not_a_filter);
  EXPECT_EQ(error_of(call(0x61, {0})), not_a_filter);
}

TEST_F(FilterMapCalls, MapsAreCreatedInEightSlotsAndReleaseDropsTheGrid) {
  for (std::uint32_t i = 0; i < 8; ++i) ASSERT_EQ(create(0x70), static_cast<ObjectHandle>(0xA0000000u + i));
  EXPECT_EQ(error_of(call(0x70)), "これ以上、マップオブジェクトを生成する事は出来ません");
  // No filter exists in this test, and the handle is outside the map family, so the release is
  // refused without touching the eight maps.
  EXPECT_EQ(error_of(call(0x71, {kFirstFilter})), "無効なマップハンドルが指定されました");
  // Gives slot 0 a grid first; without it the absence checked after the release would prove
  // nothing.
  ASSERT_TRUE(call(0x76, {kFirstMap, 2, 2, 16, 16}).is_done());
  EXPECT_TRUE(call(0x71, {kFirstMap}).is_done());
  EXPECT_FALSE(g().filter_map_objects.contains(kFirstMap));  // a new map in the slot starts without a grid
  EXPECT_EQ(create(0x70), kFirstMap);
  // The message is the one for an object not yet set up, not the one for a bad handle. The new map
  // is therefore valid but has no grid for 0x7A to work on.
  EXPECT_EQ(error_of(call(0x7A, {kFirstMap, 1})), "指定されたオブジェクトは初期化が完了していません");
}

TEST_F(FilterMapCalls, EnablingWritesTheFlagTheNodeAndTheDisplayObject) {
  const ObjectHandle filter = create(0x60);
  const ObjectHandle map = create(0x70);
  // Filters and maps follow the same rules here and differ in the call number, 0x64 or 0x74.
  for (const ObjectHandle handle : {filter, map}) {
    const std::uint16_t number = handle == filter ? 0x64 : 0x74;
    ASSERT_TRUE(call(number, {handle, 0}).is_done());
    // The state is held in three places, and the call has to keep them in step. The recorded
    // arguments are a fourth trace, with the handle as their first value.
    EXPECT_EQ(g().enabled_flags.at(handle), 0);
    EXPECT_EQ(g().objects.nodes.at(handle).enabled, 0);
    EXPECT_EQ(g().display_objects.at(handle).enabled, 0);
    EXPECT_EQ(collect_call_args(g().display_objects, handle, static_cast<std::uint8_t>(number), 2),
              (std::vector<std::int32_t>{handle, 0}));
    // A nonzero value is stored as 1, so 7 does not reach the flag. The one-argument call that
    // follows still reports done and leaves that 1 in place.
    ASSERT_TRUE(call(number, {handle, 7}).is_done());
    EXPECT_EQ(g().enabled_flags.at(handle), 1);
    // Another count changes nothing.
    EXPECT_TRUE(call(number, {handle}).is_done());
    EXPECT_EQ(g().enabled_flags.at(handle), 1);
  }
  EXPECT_EQ(error_of(call(0x74, {filter, 1})), "無効なマップハンドルが指定されました");
}

TEST_F(FilterMapCalls, FilterConfigurationsGoToTheMapFilterService) {
  const ObjectHandle filter = create(0x60);
  // Empties the log so that the exact comparison below sees nothing from the create call.
  log->calls.clear();
  // Five arguments are given and four are wanted, so the leading 99 is dropped and the filter
  // handle comes first. The log shows numbers in decimal: call 0x65 is 101 and 0x123456 is
  // 1193046.
  ASSERT_TRUE(call(0x65, {99, filter, 0x123456, 128, 40}).is_done());  // the last four are used
  ASSERT_TRUE(call(0x66, {filter, 1, 0xFF, -1, 3, 200, 7}).is_done());
  EXPECT_EQ(log->calls, (std::vector<std::string>{
                            "map_filter_call 101 " + std::to_string(filter) + " 1193046 128 40",
                            "map_filter_call 102 " + std::to_string(filter) + " 1 255 -1 3 200 7"}));
  EXPECT_EQ(collect_call_args(g().display_objects, filter, 0x65, 4),
            (std::vector<std::int32_t>{filter, 0x123456, 128, 40}));

  // Makes the service refuse the next request. Its text must come back unchanged as the error of
  // the call.
  effects->map_filter_error = "無効なプライオリティ [ 65536 ] が指定されました";
  EXPECT_EQ(error_of(call(0x66, {filter, 0, 0, -1, 0, 0, 65536})), *effects->map_filter_error);
  EXPECT_EQ(collect_call_args(g().display_objects, filter, 0x66, 7),
            (std::vector<std::int32_t>{filter, 1, 0xFF, -1, 3, 200, 7}));  // the refused call is not recorded
}

TEST_F(FilterMapCalls, GridSizesAreCheckedCellsFirst) {
  // One map serves all the rows, so an accepted row has to replace whatever grid an earlier row
  // left behind.
  const ObjectHandle map = create(0x70);
  // Cells may be 1 to 256 pixels on a side. The view needs at least one column and one row and
  // must fit 1024 x 768 pixels: 4 x 256 = 1024 passes while 5 x 256 = 1280 fails, and 3 x 256 =
  // 768 passes.
  const struct {
    std::int32_t columns, rows, cell_width, cell_height;
    std::string error;  // empty: accepted
  } rows[] = {
      {4, 4, 0, 16, kTileSizeZero},
      {4, 4, 257, 16, "無効なチップサイズ [ 257 , 16 ] が指定されました"},
      {4, 4, 16, -1, "無効なチップサイズ [ 16 , -1 ] が指定されました"},
      {0, 0, 0, 16, kTileSizeZero},  // the cells before the view
      {5, 3, 256, 256, "無効なビューサイズ [ 5 , 3 ] が指定されました"},
      {4, 3, 256, 256, ""},
      {4, 4, 256, 192, ""},
      {4, 5, 256, 192, "無効なビューサイズ [ 4 , 5 ] が指定されました"},  // 768 / 192 = 4 rows
      {0, 1, 16, 16, "無効なビューサイズ [ 0 , 1 ] が指定されました"},
      {-1, 1, 1, 1, "無効なビューサイズ [ -1 , 1 ] が指定されました"},
      {1024, 768, 1, 1, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.error);
    const NativeCallResult r = call(0x76, {map, row.columns, row.rows, row.cell_width, row.cell_height});
    if (!row.error.empty()) {
      EXPECT_EQ(error_of(r), row.error);
      continue;
    }
    ASSERT_TRUE(r.is_done());
    const MapGrid& fresh = grid(map);
    // The grid holds one column and one row more than the view, so 4 x 3 makes 5 x 4 = 20 cells.
    // The extra ones cover the edge that comes into sight when the view is shifted by part of a
    // cell.
    const std::size_t cells = std::size_t(row.columns + 1) * std::size_t(row.rows + 1);
    EXPECT_TRUE(fresh.grid_ready);
    EXPECT_EQ(fresh.desired_tiles, Tiles(cells, kNoTile));
    EXPECT_EQ(fresh.current_tiles, Tiles(cells, 0));
    // A fresh grid has neither picture nor position. Those come later, from 0x75 and 0x79.
    EXPECT_FALSE(fresh.atlas || fresh.atlas_ready || fresh.viewport_valid || fresh.dirty);
  }
  EXPECT_EQ(error_of(call(0x76, {kFirstFilter, 1, 1, 1, 1})), "無効なマップハンドルが指定されました");
}

TEST_F(FilterMapCalls, ConfiguringTheTileBitmapNeedsAGridThatFits) {
  const ObjectHandle map = create(0x70);
  const std::string unfit = "ビットマップ [ 5 ] は指定されたマップオブジェクトに適合しません";
  // Without a grid there is no cell size to compare the bitmap with, and the call answers with the
  // message for an unfit bitmap. The refusal must not leave a half-made entry behind.
  EXPECT_EQ(error_of(call(0x75, {map, 10, 20, 5, 128, 0, 3})), unfit);  // before 76
  EXPECT_FALSE(g().filter_map_objects.contains(map));
  // The argument checks come first, priority first.
  EXPECT_EQ(error_of(call(0x75, {map, 0, 0, 0x4000, 7, 257, 0x10000})), "無効なプライオリティ [ 65536 ] が指定されました");
  // These calls have several faults at once, to fix the order of the checks. The bitmap number,
  // 0x4000 = 16384, is reported before the wrong handle, and the handle is reported once the other
  // arguments are in range.
  EXPECT_EQ(error_of(call(0x75, {kFirstFilter, 0, 0, 0x4000, 128, 0, 0})), "無効なビットマップ番号 [ 16384 ] が指定されました");
  EXPECT_EQ(error_of(call(0x75, {kFirstFilter, 0, 0, 5, 128, 0, 0})), "無効なマップハンドルが指定されました");

  ASSERT_TRUE(call(0x76, {map, 3, 2, 32, 33}).is_done());
  EXPECT_EQ(error_of(call(0x75, {map, 10, 20, 5, 128, 0, 3})), unfit);  // 33 is higher than the 32-pixel bitmap
  EXPECT_EQ(error_of(call(0x75, {map, 10, 20, 6, 128, 0, 3})),
            "ビットマップ [ 6 ] は指定されたマップオブジェクトに適合しません");  // no such bitmap
  // Cells of 32 x 16 fit into the 64 x 32 bitmap, so the same 0x75 arguments now pass.
  ASSERT_TRUE(call(0x76, {map, 3, 2, 32, 16}).is_done());
  log->calls.clear();
  ASSERT_TRUE(call(0x75, {map, 10, 20, 5, 128, 0, 3}).is_done());

  const MapGrid& ready = grid(map);
  // Ends the test if there is no atlas, because the following lines dereference it.
  ASSERT_TRUE(ready.atlas);
  EXPECT_EQ(ready.atlas->width, 128u);  // 32 x (3 + 1)
  EXPECT_EQ(ready.atlas->height, 48u);  // 16 x (2 + 1)
  // The atlas starts as 128 x 48 pixels of four zero bytes. No tile is drawn by this call, and the
  // dirty flag marks that the drawing is still to come.
  EXPECT_EQ(ready.atlas->pixels, std::vector<std::uint8_t>(128 * 48 * 4, 0));
  EXPECT_TRUE(ready.atlas_ready && ready.dirty);
  EXPECT_EQ(ready.tile_resource, 5);
  // The map keeps the bitmap's revision along with its number, and it must equal the slot's
  // revision at the time of the call.
  EXPECT_EQ(ready.tile_resource_revision, g().bitmap_slots.at(5).revision);
  const DisplayObject& object = g().display_objects.at(map);
  EXPECT_EQ(object.primary_bitmap, 5);
  EXPECT_EQ(object.blend_mode, 128);
  EXPECT_EQ(object.priority, 3);
  EXPECT_EQ(g().draw_enabled_flags.at(map), 1);
  // Searches for the entry instead of comparing the whole log, so other logged requests do not
  // matter here.
  EXPECT_NE(std::ranges::find(log->calls, "setup_map_filter " + std::to_string(map)), log->calls.end());
  EXPECT_EQ(collect_call_args(g().display_objects, map, 0x75, 7),
            (std::vector<std::int32_t>{map, 10, 20, 5, 128, 0, 3}));

  // A new grid drops the atlas and the map's cached picture.
  g().image_cache[map] = ObjectImageCacheEntry{};
  // The sizes are the same as before. Even an unchanged grid size has to discard the atlas and the
  // cached picture.
  ASSERT_TRUE(call(0x76, {map, 3, 2, 32, 16}).is_done());
  EXPECT_FALSE(grid(map).atlas || grid(map).atlas_ready);
  EXPECT_FALSE(g().image_cache.contains(map));
}

TEST_F(FilterMapCalls, TheAtlasIsRefusedAboveTheLargestSideBeforeItIsMade) {
  // The grid is built by hand because 0x76 would refuse it: 64 columns of 256 pixels are far wider
  // than the 1024-pixel view.
  MapGrid oversized;
  oversized.cell_width = 256;
  oversized.columns = 64;  // 256 x 65 pixels
  oversized.cell_height = 1;
  oversized.rows = 1;
  // The width is 256 x (64 + 1) = 16640, above the limit of 16384. The error names the columns and
  // rows, not the pixels. With 63 columns it is 256 x 64 = 16384, which still passes, and the
  // height is 1 x (1 + 1) = 2.
  const auto size = map_atlas_size(oversized);
  ASSERT_FALSE(size);
  EXPECT_EQ(size.error(), "無効なビューサイズ [ 64 , 1 ] が指定されました");
  oversized.columns = 63;  // 16384 exactly
  EXPECT_EQ(map_atlas_size(oversized), (BitmapSize{16384, 2}));
}

TEST_F(FilterMapCalls, TheViewportRefillsItsCellsFromTheTileTable) {
  const ObjectHandle map = map_over_table(3, 2);  // 4 x 3 cells
  // The ids run row by row, four to a row. Cell (cx, cy) takes table entry (x + cx, y + cy);
  // outside the table it is empty, or with wrap both coordinates start again. For 8, 4 with wrap
  // the last cell is (11, 6), which becomes (1, 0) and so id 1.
  const struct {
    std::int32_t x, y, wrap;
    Tiles ids;
  } steps[] = {
      {0, 0, 0, {0, 1, 2, 3, 10, 11, 12, 13, 20, 21, 22, 23}},
      {7, 0, 0, {7, 8, 9, kNoTile, 17, 18, 19, kNoTile, 27, 28, 29, kNoTile}},
      {8, 4, 0, {48, 49, kNoTile, kNoTile, 58, 59, kNoTile, kNoTile, kNoTile, kNoTile, kNoTile, kNoTile}},
      {7, 0, 1, {7, 8, 9, 0, 17, 18, 19, 10, 27, 28, 29, 20}},
      {8, 4, 1, {48, 49, 40, 41, 58, 59, 50, 51, 8, 9, 0, 1}},
      {9, 5, 1, {59, 50, 51, 52, 9, 0, 1, 2, 19, 10, 11, 12}},
      {0, 5, 0, {50, 51, 52, 53, kNoTile, kNoTile, kNoTile, kNoTile, kNoTile, kNoTile, kNoTile, kNoTile}},
  };
  // Neighbouring steps must differ in x or y. A call at the position already shown keeps its ids,
  // so two steps in a row that differed in wrap alone would not refill the cells.
  for (const auto& step : steps) {
    SCOPED_TRACE(::testing::Message() << step.x << "," << step.y << " wrap " << step.wrap);
    ASSERT_TRUE(call(0x79, {map, step.x, step.y, 31, 0, step.wrap}).is_done());
    EXPECT_EQ(grid(map).desired_tiles, step.ids);
    EXPECT_TRUE(grid(map).viewport_valid && grid(map).dirty);
    // 31 is the largest offset a 32-pixel cell allows.
    EXPECT_EQ(grid(map).cell_offset_x, 31u);
  }
  // Seven calls were made, and the record holds the arguments of the last one.
  EXPECT_EQ(collect_call_args(g().display_objects, map, 0x79, 6), (std::vector<std::int32_t>{map, 0, 5, 31, 0, 0}));
}

TEST_F(FilterMapCalls, TheViewportRefusesCoordinatesOutsideTheTableOrTheCell) {
  const ObjectHandle map = create(0x70);
  const std::string outside = "無効なマップ表示座標が指定されました\n\nマップ座標 [ 0 , 0 ] , チップ座標 [ 0 , 0 ]";
  EXPECT_EQ(error_of(call(0x79, {map, 0, 0, 0, 0, 0})), outside);  // no grid
  ASSERT_TRUE(call(0x76, {map, 3, 2, 32, 32}).is_done());
  // A grid alone is not enough: until a table is uploaded, even position 0, 0 lies outside it.
  EXPECT_EQ(error_of(call(0x79, {map, 0, 0, 0, 0, 0})), outside);  // no table
  ASSERT_TRUE(upload_map_tile_table(g(), map, 10, 6, Tiles(60, 1)));
  // With a 10 x 6 table and 32-pixel cells, x may be 0 to 9, y 0 to 5 and the offsets 0 to 31.
  // Rows just past an end and negative values are both tried.
  const struct {
    std::int32_t x, y, offset_x, offset_y;
    std::string error;
  } rows[] = {
      {10, 0, 0, 0, "無効なマップ表示座標が指定されました\n\nマップ座標 [ 10 , 0 ] , チップ座標 [ 0 , 0 ]"},
      {0, 6, 0, 0, "無効なマップ表示座標が指定されました\n\nマップ座標 [ 0 , 6 ] , チップ座標 [ 0 , 0 ]"},
      {-1, 0, 0, 0, "無効なマップ表示座標が指定されました\n\nマップ座標 [ -1 , 0 ] , チップ座標 [ 0 , 0 ]"},
      {0, 0, 32, 0, "無効なマップ表示座標が指定されました\n\nマップ座標 [ 0 , 0 ] , チップ座標 [ 32 , 0 ]"},
      {0, 0, 0, -5, "無効なマップ表示座標が指定されました\n\nマップ座標 [ 0 , 0 ] , チップ座標 [ 0 , -5 ]"},
  };
  // Wrap is on for all these calls. It applies to the cells that run past the table and does not
  // excuse a starting position outside it.
  for (const auto& row : rows) EXPECT_EQ(error_of(call(0x79, {map, row.x, row.y, row.offset_x, row.offset_y, 1})), row.error);
  // A refused call must leave the grid as 0x76 made it, with no valid viewport and all 4 x 3 = 12
  // cells empty.
  EXPECT_FALSE(grid(map).viewport_valid);
  EXPECT_EQ(grid(map).desired_tiles, Tiles(12, kNoTile));
}

TEST_F(FilterMapCalls, AViewportAtTheSamePositionKeepsItsIdsAndTakesTheOffsets) {
  const ObjectHandle map = map_over_table(3, 2);
  ASSERT_TRUE(call(0x79, {map, 2, 1, 0, 0, 0}).is_done());
  // A copy, so that it still holds the old ids after the next calls.
  const Tiles first = grid(map).desired_tiles;
  // Every entry is 7, so any refill from the new table would show at once in the ids.
  Tiles other(60, 7);
  ASSERT_TRUE(upload_map_tile_table(g(), map, 10, 6, other));
  // The upload has set the flag; it is cleared by hand to show whether the next viewport call sets
  // it again.
  g().filter_map_objects.at(map).grid.dirty = false;
  // The position is unchanged while the offsets and wrap are new. Neither a new table nor a new
  // wrap value causes a refill at the same position.
  ASSERT_TRUE(call(0x79, {map, 2, 1, 5, 6, 1}).is_done());
  EXPECT_EQ(grid(map).desired_tiles, first);
  EXPECT_FALSE(grid(map).dirty);
  EXPECT_EQ(grid(map).cell_offset_x, 5u);
  EXPECT_EQ(grid(map).cell_offset_y, 6u);
  // Moving by one column is enough to refill from the new table.
  ASSERT_TRUE(call(0x79, {map, 3, 1, 0, 0, 1}).is_done());
  EXPECT_EQ(grid(map).desired_tiles, Tiles(12, 7));
}

TEST_F(FilterMapCalls, ReplacingATileIdReadsTheCurrentIdsOneFurtherPerMatch) {
  const ObjectHandle map = create(0x70);
  ASSERT_TRUE(call(0x76, {map, 2, 1, 8, 8}).is_done());  // 3 x 2 cells
  MapGrid& cells = g().filter_map_objects.at(map).grid;
  // The two arrays share no values, so each result shows which current entry it was read from.
  cells.desired_tiles = {9, 1, 2, 9, 4, 9};
  cells.current_tiles = {100, 101, 102, 103, 104, 105};
  // The entry read is the cell's own index plus the number of matches before it, and its
  // complement is stored. The matches at 0, 3 and 5 therefore read 0, 3 + 1 = 4 and 5 + 2 = 7;
  // with six cells, 7 is past the end and gives an empty cell.
  ASSERT_TRUE(call(0x7A, {map, 9}).is_done());
  const auto complement = [](std::uint16_t id) { return static_cast<std::uint16_t>(~id); };
  // Entry 0 from current[0], entry 3 from current[4], entry 5 from current[7]: past the end.
  EXPECT_EQ(grid(map).desired_tiles, (Tiles{complement(100), 1, 2, complement(104), 4, kNoTile}));
  EXPECT_TRUE(grid(map).dirty);

  // 0x10001 cut to 16 bits is 1. The matches at 1, 3, 4 and 5 read entries 1, 4, 6 and 8, and the
  // last two are past the end. The current ids are as set above, so the first call did not change
  // them.
  cells.desired_tiles = {kNoTile, 1, kNoTile, 1, 1, 1};
  ASSERT_TRUE(call(0x7A, {map, 0x10001}).is_done());  // the id as 16 bits
  EXPECT_EQ(grid(map).desired_tiles, (Tiles{kNoTile, complement(101), kNoTile, complement(104), kNoTile, kNoTile}));
}

TEST_F(FilterMapCalls, TheTileTableUploadNeedsAMapAndAMatchingCount) {
  const ObjectHandle map = create(0x70);
  const ObjectHandle filter = create(0x60);
  EXPECT_FALSE(upload_map_tile_table(g(), filter, 1, 1, Tiles{0}));
  EXPECT_FALSE(upload_map_tile_table(g(), kFirstMap + 5, 1, 1, Tiles{0}));  // no such map
  // The empty table does match a count of 0 x 1, yet a side of zero is refused all the same.
  EXPECT_FALSE(upload_map_tile_table(g(), map, 0, 1, Tiles{}));
  EXPECT_FALSE(upload_map_tile_table(g(), map, 2, 2, Tiles{1, 2, 3}));
  // The product is 0 when cut to 32 bits, which would match the empty table. The count has to be
  // worked out in a wider type for this to fail.
  EXPECT_FALSE(upload_map_tile_table(g(), map, 0x10000, 0x10000, Tiles{}));  // 2^32 entries
  EXPECT_FALSE(g().filter_map_objects.contains(map));

  ASSERT_TRUE(call(0x76, {map, 1, 1, 8, 8}).is_done());
  // Four ids for the 2 x 2 cells of a 1 x 1 view. The upload turns each into its bitwise
  // complement, for example 0x1234 into 0xEDCB, so no cell keeps the id it held.
  g().filter_map_objects.at(map).grid.current_tiles = {0, 1, 0xFFFF, 0x1234};
  ASSERT_TRUE(upload_map_tile_table(g(), map, 2, 1, Tiles{5, 6}));
  EXPECT_EQ(grid(map).tile_table, (Tiles{5, 6}));
  EXPECT_EQ(grid(map).table_width, 2u);
  EXPECT_EQ(grid(map).table_height, 1u);
  EXPECT_EQ(grid(map).current_tiles, (Tiles{0xFFFF, 0xFFFE, 0, 0xEDCB}));  // every cell redrawn
  EXPECT_TRUE(grid(map).dirty);
}

TEST_F(FilterMapCalls, ShortMapCallsFailWithTheirCountMessage) {
  const ObjectHandle map = create(0x70);
  log->calls.clear();
  EXPECT_EQ(error_of(call(0x76, {map, 1, 1, 8})), "Graph90:76 expected five arguments");
  EXPECT_EQ(error_of(call(0x7A, {map})), "Graph90:7A expected two arguments");
  // Filter slot 0 was never created, and still the message is about the count. The count is
  // checked before the handle, so a short call reaches neither the map's state nor the service.
  EXPECT_EQ(error_of(call(0x65, {kFirstFilter, 1, 2})), "Graph90:65 expected four arguments");
  EXPECT_FALSE(g().filter_map_objects.contains(map));
  EXPECT_TRUE(log->calls.empty());
}

}  // namespace
}  // namespace quillmere::app
