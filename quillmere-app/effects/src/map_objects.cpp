/*
 * Turns map grids and filter settings into named pictures with runtime layers. For a map,
 * render_map_object brings a lasting cell buffer up to date from the tile bitmap, cuts the
 * viewport out of it and publishes the cut. The buffer and the list of ids drawn into it carry
 * over between calls, so only cells whose id changed are copied again. For a filter,
 * map_filter_call finishes its checks before its first write, stores the record, a picture and a
 * layer under the handle, and leaves the pixels to the effects service.
 */
#include "quillmere-app/effects/src/map_objects.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "quillmere-app/effects/src/runtime_layers.hpp"
#include "quillmere-app/graph/src/calls/bitmap_info.hpp"
#include "quillmere-app/graph/src/calls/graph90_handler.hpp"
#include "quillmere-app/graph/src/calls/graph_validators.hpp"
#include "quillmere-app/graph/src/model/backgrounds.hpp"
#include "quillmere-app/graph/src/model/bitmap_registry.hpp"
#include "quillmere-app/graph/src/model/object_table.hpp"
#include "quillmere-app/graph/src/model/visibility.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"

namespace quillmere::app {
namespace {

using FilterResult = std::expected<void, std::string>;

constexpr std::uint16_t kConfigureFilter = 0x65;
constexpr std::uint16_t kConfigureFilterWithMask = 0x66;
constexpr std::int32_t kNoMask = -1;
constexpr std::uint32_t kGreyFormat = 3;

FilterResult filter_refusal(std::string text) { return std::unexpected(std::move(text)); }

// Copies the rectangle (sx, sy, width, height) of `source` to (dx, dy) of `destination`, both clipped;
// a cell never reads or writes past either picture, whatever sizes the records claim.
void copy_map_cell(image::RgbaImage& destination, std::int64_t dx, std::int64_t dy, const image::RgbaImage* source,
               std::int64_t sx, std::int64_t sy, std::int64_t width, std::int64_t height) {
  for (std::int64_t row = 0; row < height; ++row) {
    const std::int64_t ty = dy + row;
    if (ty < 0 || ty >= destination.height) continue;
    std::int64_t from = 0, to = width;
    // Both bounds count columns inside the cell, so each limit is shifted by the cell's own
    // origin. A 16 wide cell at dx 96 of a 100 wide destination gets to = min(16, 100 - 96) = 4,
    // and four columns are written.
    from = std::max(from, -dx);
    to = std::min(to, std::int64_t{destination.width} - dx);
    if (source != nullptr) {
      const std::int64_t fy = sy + row;
      // Emptying the range is enough to drop the row: the two lines below can only raise from and
      // lower to. Destination pixels without a source pixel keep what they held; only a null
      // source clears.
      if (fy < 0 || fy >= source->height) to = from;
      from = std::max(from, -sx);
      to = std::min(to, std::int64_t{source->width} - sx);
    }
    if (from >= to) continue;
    // The clipping above makes ty and dx + from non-negative and inside the picture, which the
    // casts to size_t rely on.
    std::uint8_t* out = destination.pixels.data() + (static_cast<std::size_t>(ty) * destination.width +
                                                     static_cast<std::size_t>(dx + from)) * 4;
    const auto bytes = static_cast<std::size_t>(to - from) * 4;
    if (source == nullptr) {
      std::memset(out, 0, bytes);
    } else {
      const std::uint8_t* in = source->pixels.data() + (static_cast<std::size_t>(sy + row) * source->width +
                                                        static_cast<std::size_t>(sx + from)) * 4;
      std::memcpy(out, in, bytes);
    }
  }
}

// Every cell whose current id differs from its desired one, drawn from the tile bitmap or cleared.
void draw_changed_cells(MapGrid& grid, const image::RgbaImage& tiles) {
  image::RgbaImage& buffer = *grid.atlas;
  const std::uint64_t cw = grid.cell_width, ch = grid.cell_height;
  // Only whole tiles count. A 100 x 64 bitmap with 32 x 32 cells has 3 tiles per row and 2 rows,
  // so ids 0 to 5 exist. A zero cell size gives a count of zero, which sends every id to the
  // clearing branch and keeps the division by tiles_per_row from being reached.
  const std::uint64_t tiles_per_row = cw == 0 ? 0 : tiles.width / cw;
  const std::uint64_t tile_count = ch == 0 ? 0 : tiles.height / ch * tiles_per_row;
  // The id lists are row by row and include the spare column: with 20 columns the stride is 21 and
  // the second row starts at index 21. The loops run to rows and columns inclusive for the same
  // reason.
  const std::size_t stride = std::size_t{grid.columns} + 1;
  const std::size_t cells = std::min(grid.current_tiles.size(), grid.desired_tiles.size());
  for (std::size_t r = 0; r <= grid.rows; ++r) {
    for (std::size_t c = 0; c <= grid.columns; ++c) {
      const std::size_t i = r * stride + c;
      // The lists may be shorter than the grid claims; cells past the shorter one are skipped.
      if (i >= cells || grid.current_tiles[i] == grid.desired_tiles[i]) continue;
      const std::uint16_t d = grid.desired_tiles[i];
      const auto dx = static_cast<std::int64_t>(c * cw), dy = static_cast<std::int64_t>(r * ch);
      if (d == kEmptyMapTile || d >= tile_count) {
        copy_map_cell(buffer, dx, dy, nullptr, 0, 0, static_cast<std::int64_t>(cw), static_cast<std::int64_t>(ch));
      } else {
        // With 3 tiles per row and 32 x 32 cells, id 4 is column 4 % 3 = 1 and row 4 / 3 = 1, so
        // it is read from (32, 32).
        copy_map_cell(buffer, dx, dy, &tiles, static_cast<std::int64_t>(d % tiles_per_row * cw),
                  static_cast<std::int64_t>(d / tiles_per_row * ch), static_cast<std::int64_t>(cw),
                  static_cast<std::int64_t>(ch));
      }
      // Cleared cells are recorded too, under the id that was asked for, so an id past the last
      // tile is not cleared again on each pass.
      grid.current_tiles[i] = d;
    }
  }
}

// The columns x rows cells of the buffer from the viewport's pixel offset on.
image::RgbaImage visible_map_window(const MapGrid& grid) {
  const std::uint64_t width = std::uint64_t{grid.columns} * grid.cell_width;
  const std::uint64_t height = std::uint64_t{grid.rows} * grid.cell_height;
  image::RgbaImage window = image::make_rgba_image(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height));
  // The spare column and row supply the pixels a shifted viewport needs. With 20 columns of 32
  // pixels and an offset of 10, the 640 wide window takes buffer columns 10 to 649.
  copy_map_cell(window, 0, 0, &*grid.atlas, grid.cell_offset_x, grid.cell_offset_y, static_cast<std::int64_t>(width),
            static_cast<std::int64_t>(height));
  return window;
}

}  // namespace

void render_map_object(RuntimeState& runtime, GraphNeighbours& neighbours, std::int32_t handle) {
  GraphState& graph = runtime.graph;
  const auto found = graph.filter_map_objects.find(handle);
  if (found == graph.filter_map_objects.end()) return;
  // The record is changed in place: nothing this reaches (the tile picture, a scene capture for the
  // screen bitmap) removes records.
  MapGrid& grid = found->second.grid;
  // Leaving here keeps the dirty flag, so pending cell changes are still drawn once the grid,
  // viewport and tile bitmap are ready.
  if (!grid.grid_ready || !grid.viewport_valid || !grid.atlas_ready) {
    graph.image_cache.erase(handle);
    return;
  }
  if (grid.dirty) {
    const auto slot = graph.bitmap_slots.find(grid.tile_resource);
    if (slot == graph.bitmap_slots.end() || slot->second.revision != grid.tile_resource_revision) {
      // The tile bitmap went or was made anew since the map was configured: its tiles are not these.
      if (grid.atlas) std::fill(grid.atlas->pixels.begin(), grid.atlas->pixels.end(), std::uint8_t{0});
    } else {
      const std::optional<image::RgbaImage> tiles = bitmap_image(runtime, neighbours, grid.tile_resource);
      // No picture could be had this time: the layer goes, but dirty stays set and the next call
      // tries again.
      if (!tiles || !grid.atlas) {
        graph.image_cache.erase(handle);
        return;
      }
      draw_changed_cells(grid, *tiles);
    }
    grid.dirty = false;
  }
  if (!grid.atlas) {
    graph.image_cache.erase(handle);
    return;
  }
  image::RgbaImage window = visible_map_window(grid);
  // Read before the window is moved into the image store, since the layer needs the size
  // afterwards.
  const std::uint32_t width = window.width, height = window.height;
  std::string name = fmt::format("runtime:map:{}", handle);
  (void)put_named_image(graph.images, name, std::move(window));
  register_runtime_layer(graph, handle, std::move(name), width, height);
}

std::expected<void, std::string> map_filter_call(RuntimeState& runtime, GraphNeighbours& neighbours,
                                                 std::uint16_t number, std::span<const std::int32_t> a) {
  const std::size_t count = number == kConfigureFilter ? 4 : number == kConfigureFilterWithMask ? 7 : 0;
  if (count == 0) return filter_refusal(fmt::format("90:{:02X}: not a filter configuration", number));
  if (a.size() < count) return filter_refusal(fmt::format("90:{:02X}: takes {} arguments, {} given", number, count, a.size()));
  // Strength and priority close both argument lists, so they are found from the end: a[2] and a[3]
  // for 0x65, a[5] and a[6] for 0x66. Arguments beyond the count are ignored.
  const std::int32_t handle = a[0], strength = a[count - 2], priority = a[count - 1];
  if (auto checked = validate_priority(priority); !checked) return checked;
  if (auto checked = validate_effect_level(strength); !checked) return checked;
  GraphState& graph = runtime.graph;
  if (node_kind(graph, handle) != static_cast<std::uint8_t>(GraphObjectKind::Filter))
    return filter_refusal(std::string(kInvalidFilterHandleMessage));
  const BitmapSize screen = runtime.display.screen_size();

  // Starts from the record's defaults, so 0x65, which sets only the colour, carries over no mode
  // or mask from an earlier configuration of the same filter.
  FilterRecord record;
  if (number == kConfigureFilter) {
    record.colour = static_cast<std::uint32_t>(a[1]);
  } else {
    record.mode = a[1];
    record.colour = static_cast<std::uint32_t>(a[2]);
    record.mask_bitmap = a[3];
    record.mask_shift = a[4];
  }
  if (record.mask_bitmap != kNoMask) {
    const std::int32_t mask = record.mask_bitmap;
    const std::string invalid = fmt::format("無効なビットマップ番号 [ {} ] が指定されました", mask);
    const BitmapInfo info = query_bitmap_info(runtime, mask);
    if (!info.valid) return filter_refusal(invalid);
    if (info.format != kGreyFormat)
      return filter_refusal(fmt::format("指定されたビットマップ [ {} ] はグレイスケールではありません", mask));
    if (info.width != screen.width || info.height != screen.height)
      return filter_refusal(fmt::format("指定されたビットマップ [ {} ] はスクリーンサイズではありません", mask));
    const auto slot = graph.bitmap_slots.find(bitmap_slot_number(graph, mask));
    if (slot == graph.bitmap_slots.end()) return filter_refusal(invalid);
    record.mask_present = true;
    // Ties the record to the mask bitmap as it is now; a later change of the slot's revision can
    // be told from this number.
    record.mask_revision = slot->second.revision;
  }
  std::string name = fmt::format("runtime:filter:{}", handle);
  // The last check that can refuse. It has to come before the display settings are applied, or a
  // refused call would leave the filter half changed.
  if (auto fits = admit_named_image(graph.images, name, screen.width, screen.height, "a filter picture"); !fits)
    return fits;

  // Every check passed: the records change from here on.
  apply_object_display_settings(runtime, neighbours, handle,
                                {.position = std::nullopt, .effect_mode = std::nullopt, .transparency = strength,
                                 .priority = priority});
  runtime.effect_layers.filters.insert_or_assign(handle, record);
  (void)put_named_image(graph.images, name, image::make_rgba_image(screen.width, screen.height));
  register_runtime_layer(graph, handle, std::move(name), screen.width, screen.height);
  set_object_draw_enabled(graph, handle, 1);
  graph.map_filter_bindings.insert(handle);
  // Must come last: the picture stored above is only a placeholder, and the pass works from the
  // record, layer and binding just written.
  neighbours.effects->render_map_filters(runtime);
  return {};
}

}  // namespace quillmere::app
