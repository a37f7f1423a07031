/*
 * Handles the graph calls that create, release, enable and configure filter objects and tile maps.
 * A call pops its arguments, checks them, changes the shared GraphState and records the arguments
 * on the object; configuring a filter or drawing a map is handed to the effects service. A map
 * keeps its state in a MapGrid: the uploaded tile table, the ids wanted for the visible cells, the
 * ids tracked as current, and the atlas. Order matters: the grid must be initialised before a tile
 * bitmap can be attached or ids replaced, and the viewport needs both the grid and an uploaded
 * table. Initialising the grid again drops the atlas, so the bitmap has to be configured again,
 * while the tile table stays.
 */
#include "quillmere-app/graph/src/calls/graph90_filters_maps.hpp"

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "quillmere-app/graph/src/calls/bitmap_info.hpp"
#include "quillmere-app/graph/src/calls/graph90_handler.hpp"
#include "quillmere-app/graph/src/calls/graph_call_results.hpp"
#include "quillmere-app/graph/src/calls/graph_validators.hpp"
#include "quillmere-app/graph/src/model/backgrounds.hpp"
#include "quillmere-app/graph/src/model/display_object.hpp"
#include "quillmere-app/graph/src/model/object_table.hpp"
#include "quillmere-app/graph/src/model/visibility.hpp"

namespace quillmere::app {

namespace {

constexpr std::string_view kFilterMapTarget = "quillmere_app::graph::graph90_filters_maps";

using graph_call_results::fail;
using graph_call_results::none;
using graph_call_results::pop_int;

using MapArgs = std::vector<std::int32_t>;

// The largest atlas side; 76's checks keep a grid's atlas at 1280 x 1024 pixels or less.
constexpr std::uint64_t kMaxMapAtlasSide = 16384;

constexpr std::uint32_t kMapViewWidth = 1024;
constexpr std::uint32_t kMapViewHeight = 768;
constexpr std::uint32_t kMaxMapCellSide = 256;

// Negative arguments turn into very large values here, so one upper-bound comparison rejects both
// negative and oversized input; -1 becomes 4294967295.
std::uint32_t as_unsigned(std::int32_t value) { return static_cast<std::uint32_t>(value); }

// Takes 64-bit values so that callers can pass either the signed call arguments, which print as
// given (-1 stays -1), or the grid's unsigned counts.
std::string view_size_message(std::int64_t columns, std::int64_t rows) {
  return fmt::format("無効なビューサイズ [ {} , {} ] が指定されました", columns, rows);
}

std::string map_coordinates_message(std::int32_t source_x, std::int32_t source_y, std::int32_t offset_x,
                                    std::int32_t offset_y) {
  return fmt::format("無効なマップ表示座標が指定されました\n\nマップ座標 [ {} , {} ] , チップ座標 [ {} , {} ]",
                     source_x, source_y, offset_x, offset_y);
}

// The cell arrays have one column and one row more than the view, matching the inclusive loops of
// refill_map_cells. A 32 x 24 view has 33 * 25 = 825 cells.
std::size_t map_cell_count(const MapGrid& grid) {
  return (std::size_t{grid.columns} + 1) * (std::size_t{grid.rows} + 1);
}

// The desired ids of the viewport at tile (x, y); the table is uploaded and the tile inside it.
void refill_map_cells(MapGrid& grid, std::uint32_t source_x, std::uint32_t source_y, bool wrap) {
  // The table is dereferenced without a check; set_map_viewport tests for it before it calls this.
  const std::vector<std::uint16_t>& table = *grid.tile_table;
  const std::uint64_t width = grid.table_width;
  const std::uint64_t height = grid.table_height;
  const std::size_t stride = std::size_t{grid.columns} + 1;
  // Without wrapping the loops stop at the table's edge and leave the remaining cells unwritten,
  // so the cells are emptied first or they would keep ids of the previous viewport.
  if (!wrap) std::fill(grid.desired_tiles.begin(), grid.desired_tiles.end(), kEmptyMapTile);
  for (std::uint64_t r = 0; r <= grid.rows; ++r) {
    // The sum is 64-bit, so a large source tile plus the row index cannot overflow before it is
    // compared with the table height.
    std::uint64_t ty = source_y + r;
    if (ty >= height) {
      if (!wrap) break;
      ty %= height;
    }
    for (std::uint64_t c = 0; c <= grid.columns; ++c) {
      std::uint64_t tx = source_x + c;
      if (tx >= width) {
        if (!wrap) break;
        // With a table 10 wide, source_x 9 and 2 columns, the loop visits 9, 10 and 11: wrapping
        // reads columns 9, 0 and 1, otherwise only column 9 is read and two cells stay empty. The
        // modulo needs a nonzero width, which upload_map_tile_table ensures.
        tx %= width;
      }
      grid.desired_tiles[r * stride + c] = table[tx + width * ty];
    }
  }
}

// The map's node has kind Map.
bool is_map_node(const GraphState& graph, ObjectHandle map) {
  return node_kind(graph, map) == static_cast<std::uint8_t>(GraphObjectKind::Map);
}

// The first failing check, or none.
std::optional<std::string> first_map_failure(std::initializer_list<GraphCheck> checks) {
  // The checks in the list have all been evaluated by the time this runs; their order decides only
  // which message is reported when several fail.
  for (const GraphCheck& check : checks)
    if (!check) return check.error();
  return std::nullopt;
}

vm::NativeCallResult create_filter_map(GraphCallContext& context, DisplayFamily family, GraphObjectKind kind,
                                       std::int32_t mode) {
  const ObjectHandle handle = create_display_object(context.runtime, context.neighbours, family, kind, mode);
  // A zero handle means the family had no free slot; any other value is the call's answer.
  if (handle == 0) return fail(std::string(no_free_slot_message(family)));
  return vm::NativeCallResult::done(vm::VmValue::Int(handle));
}

vm::NativeCallResult release_filter_map(GraphCallContext& context, vm::NativeCall& call, DisplayFamily family) {
  const ObjectHandle handle = pop_int(call);
  if (!release_display_object(context.runtime, context.neighbours, handle, family))
    return fail(std::string(family.target_class == kFilterFamily.target_class ? kInvalidFilterHandleMessage
                                                                              : kInvalidMapHandleMessage));
  return none();
}

vm::NativeCallResult set_family_enabled(GraphCallContext& context, vm::NativeCall& call, DisplayFamily family) {
  const MapArgs args = pop_graph90_int_args(call, 2);
  // An argument list of any other length ends the call quietly, with nothing changed or recorded.
  if (args.size() != 2) return none();
  if (auto ok = require_family_handle(context, args[0], family); !ok) return fail(ok.error());
  set_filter_map_enabled(context.runtime.graph, args[0], args[1] != 0);
  record_graph90_call_args(context.runtime, args[0], static_cast<std::uint8_t>(call.number), args);
  return none();
}

// The common frame of 75, 76, 79 and 7A once the call's own step has run: the map-filter service draws,
// the arguments are recorded on the map.
vm::NativeCallResult finish_map_call(GraphCallContext& context, const vm::NativeCall& call, const MapArgs& args) {
  // The step must have finished its changes before this, since drawing works from the runtime
  // state. args[0] has to be the map's handle, already checked by the caller.
  context.neighbours.effects->setup_map_filter(context.runtime, args[0]);
  record_graph90_call_args(context.runtime, args[0], static_cast<std::uint8_t>(call.number), args);
  return none();
}

std::expected<void, std::string> require_map_node(GraphCallContext& context, ObjectHandle map) {
  if (is_map_node(context.runtime.graph, map)) return {};
  return std::unexpected(std::string(kInvalidMapHandleMessage));
}

// The map's grid when it has a record; none otherwise (nothing is inserted).
MapGrid* find_map_grid(GraphState& graph, ObjectHandle map) {
  // Configure and the grid calls use this rather than filter_map_object_entry, so that a rejected
  // call leaves no empty record behind.
  const auto it = graph.filter_map_objects.find(map);
  return it == graph.filter_map_objects.end() ? nullptr : &it->second.grid;
}

// The grid calls 76, 79 and 7A: the list, the map check, then the call's step on the map's grid, which
// checks before it changes anything. A map without a record lends the step a fresh grid, kept only when the
// step succeeds; then the common tail.
template <typename GridStep>
vm::NativeCallResult run_map_grid_step(GraphCallContext& context, vm::NativeCall& call, GridStep step) {
  const auto popped = pop_counted_graph90_args(call);
  if (!popped) return fail(popped.error());
  // The arguments are indexed from here on without a size check, so this relies on the pop having
  // delivered as many as the call needs.
  const MapArgs& args = *popped;
  if (auto ok = require_map_node(context, args[0]); !ok) return fail(ok.error());
  GraphState& graph = context.runtime.graph;
  MapGrid fresh;
  MapGrid* existing = find_map_grid(graph, args[0]);
  // The step works directly on an existing grid, so a new step must also finish its checks before
  // its first write; nothing rolls back a partial change.
  if (auto ok = step(existing != nullptr ? *existing : fresh, args); !ok) return fail(ok.error());
  if (existing == nullptr) filter_map_object_entry(graph, args[0]).grid = std::move(fresh);
  return finish_map_call(context, call, args);
}

}  // namespace

FilterMapObject& filter_map_object_entry(GraphState& graph, ObjectHandle handle) {
  // An existing record is returned untouched and a missing one is default-constructed, so even a
  // plain lookup through this function can insert.
  return graph.filter_map_objects.try_emplace(handle).first->second;
}

void set_filter_map_enabled(GraphState& graph, ObjectHandle handle, bool enabled) {
  // The flag is held in three places, the flag table, the node and the display object entry, and
  // they are written together so that they agree.
  const std::uint8_t flag = enabled ? 1 : 0;
  graph.enabled_flags.insert_or_assign(handle, flag);
  set_node_enabled(graph, handle, flag);
  display_object_entry(graph, handle).enabled = flag;
}

// --- The grid ---

std::expected<void, std::string> initialize_map_grid(MapGrid& grid, std::int32_t columns, std::int32_t rows,
                                                     std::int32_t cell_width, std::int32_t cell_height) {
  const std::uint32_t width = as_unsigned(cell_width);
  const std::uint32_t height = as_unsigned(cell_height);
  // Subtracting one makes zero wrap to the largest value, so a single comparison accepts exactly 1
  // to 256: 256 gives 255 and passes, while 0 and negative sizes fail. It also keeps the divisions
  // below from dividing by zero.
  if (width - 1 >= kMaxMapCellSide || height - 1 >= kMaxMapCellSide)
    return std::unexpected(fmt::format("無効なチップサイズ [ {} , {} ] が指定されました", cell_width, cell_height));
  const std::uint32_t view_columns = as_unsigned(columns);
  const std::uint32_t view_rows = as_unsigned(rows);
  // The whole view must fit in 1024 x 768. The division rounds down: cells 100 wide allow 1024 /
  // 100 = 10 columns, so 11 is refused. Dividing instead of multiplying avoids overflow with huge
  // counts.
  if (view_columns == 0 || view_rows == 0 || kMapViewWidth / width < view_columns ||
      kMapViewHeight / height < view_rows)
    return std::unexpected(view_size_message(columns, rows));
  // All checks have passed, so a refused size leaves the previous grid as it was. tile_table is
  // not reset, which lets a table be uploaded before or after this call.
  grid.grid_ready = true;
  grid.columns = view_columns;
  grid.rows = view_rows;
  grid.cell_width = width;
  grid.cell_height = height;
  grid.atlas_ready = false;
  // Makes the next set_map_viewport refill the cells even when it names the same source tile as
  // before.
  grid.viewport_valid = false;
  grid.desired_tiles.assign(map_cell_count(grid), kEmptyMapTile);
  grid.current_tiles.assign(map_cell_count(grid), 0);
  grid.atlas.reset();
  grid.dirty = false;
  return {};
}

std::expected<BitmapSize, std::string> map_atlas_size(const MapGrid& grid) {
  // The atlas covers the spare column and row too. The largest case is 256-pixel cells with 4
  // columns and 3 rows: 256 * 5 = 1280 by 256 * 4 = 1024.
  const std::uint64_t width = std::uint64_t{grid.cell_width} * (std::uint64_t{grid.columns} + 1);
  const std::uint64_t height = std::uint64_t{grid.cell_height} * (std::uint64_t{grid.rows} + 1);
  if (width > kMaxMapAtlasSide || height > kMaxMapAtlasSide)
    return std::unexpected(view_size_message(grid.columns, grid.rows));
  return BitmapSize{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
}

std::expected<void, std::string> set_map_viewport(MapGrid& grid, std::int32_t source_x, std::int32_t source_y,
                                                  std::int32_t cell_offset_x, std::int32_t cell_offset_y,
                                                  std::int32_t wrap) {
  const std::uint32_t x = as_unsigned(source_x);
  const std::uint32_t y = as_unsigned(source_y);
  const std::uint32_t offset_x = as_unsigned(cell_offset_x);
  const std::uint32_t offset_y = as_unsigned(cell_offset_y);
  // Being unsigned, negative coordinates fail the same comparisons as ones that are too large. The
  // source tile must lie inside the table even when wrapping is on, and the offset must stay
  // inside one cell: with 32-pixel cells 31 is accepted and 32 is refused.
  if (!grid.grid_ready || !grid.tile_table || x >= grid.table_width || y >= grid.table_height ||
      offset_x >= grid.cell_width || offset_y >= grid.cell_height)
    return std::unexpected(map_coordinates_message(source_x, source_y, cell_offset_x, cell_offset_y));
  // The wanted ids are refilled only for a first viewport or a new source tile. A call that moves
  // only the offset inside the cell stores it below and leaves the ids and the dirty flag alone.
  if (!grid.viewport_valid || x != grid.source_x || y != grid.source_y) {
    refill_map_cells(grid, x, y, wrap != 0);
    grid.dirty = true;
  }
  grid.viewport_valid = true;
  grid.source_x = x;
  grid.source_y = y;
  grid.cell_offset_x = offset_x;
  grid.cell_offset_y = offset_y;
  return {};
}

std::expected<void, std::string> replace_map_tile_id(MapGrid& grid, std::int32_t tile_id) {
  if (!grid.grid_ready) return std::unexpected(std::string("指定されたオブジェクトは初期化が完了していません"));
  // Only the low 16 bits are compared, as table entries are 16-bit: -1 looks for 65535 and 65541
  // looks for 5.
  const auto wanted = static_cast<std::uint16_t>(tile_id);
  // The source index runs one ahead of the entry for every match before it, as the engine family's
  // redraw marking does; the complement differs from the current id, so the cell is drawn again.
  std::size_t source = 0;
  for (std::uint16_t& desired : grid.desired_tiles) {
    if (desired == wanted) {
      desired = source < grid.current_tiles.size() ? static_cast<std::uint16_t>(~grid.current_tiles[source])
                                                   : kEmptyMapTile;
      ++source;
    }
    ++source;
  }
  // Set even when no entry matched.
  grid.dirty = true;
  return {};
}

bool upload_map_tile_table(GraphState& graph, ObjectHandle map, std::int32_t width, std::int32_t height,
                           std::span<const std::uint16_t> tiles) {
  // Both sides are tested for zero here because set_map_viewport and the wrapping modulo depend on
  // a table that is not empty.
  if (!is_map_node(graph, map) || width == 0 || height == 0) return false;
  // The product of two 32-bit sides fits in 64 bits, so the comparison with the span's size is
  // exact: a 20 x 15 table needs 300 ids. A mismatch returns false before anything changes.
  const std::uint64_t count = std::uint64_t{as_unsigned(width)} * as_unsigned(height);
  if (count > 0xFFFFFFFFu || count != tiles.size()) return false;
  // Creates the map's record if there is none yet, so a table may arrive before the grid is
  // initialised.
  MapGrid& grid = filter_map_object_entry(graph, map).grid;
  grid.table_width = as_unsigned(width);
  grid.table_height = as_unsigned(height);
  grid.tile_table.emplace(tiles.begin(), tiles.end());
  // Inverting the bits makes every tracked id differ from its former value, for example 0x0005
  // becomes 0xFFFA, so a cell whose id stays the same in the new table no longer counts as already
  // current.
  for (std::uint16_t& current : grid.current_tiles) current = static_cast<std::uint16_t>(~current);
  grid.dirty = true;
  return true;
}

// --- Filters ---

vm::NativeCallResult graph90_create_filter(GraphCallContext& context, vm::NativeCall&) {
  const vm::NativeCallResult answer = create_filter_map(context, kFilterFamily, GraphObjectKind::Filter, 7);
  // Only a successful create carries a handle to look up, so the starting blend mode is set after
  // this test.
  if (answer.is_done())
    display_object_entry(context.runtime.graph, answer.value().as_int()).blend_mode = 192;
  return answer;
}

vm::NativeCallResult graph90_release_filter(GraphCallContext& context, vm::NativeCall& call) {
  return release_filter_map(context, call, kFilterFamily);
}

vm::NativeCallResult graph90_set_filter_enabled(GraphCallContext& context, vm::NativeCall& call) {
  return set_family_enabled(context, call, kFilterFamily);
}

vm::NativeCallResult graph90_configure_filter(GraphCallContext& context, vm::NativeCall& call) {
  const auto popped = pop_counted_graph90_args(call);
  if (!popped) return fail(popped.error());
  const MapArgs& args = *popped;
  // The effects service does the work and can refuse it; the arguments are recorded only once it
  // has succeeded.
  if (auto done = context.neighbours.effects->map_filter_call(context.runtime, call.number, args); !done)
    return fail(done.error());
  record_graph90_call_args(context.runtime, args[0], static_cast<std::uint8_t>(call.number), args);
  return none();
}

// --- Maps ---

vm::NativeCallResult graph90_create_map(GraphCallContext& context, vm::NativeCall&) {
  return create_filter_map(context, kMapFamily, GraphObjectKind::Map, 1);
}

vm::NativeCallResult graph90_release_map(GraphCallContext& context, vm::NativeCall& call) {
  return release_filter_map(context, call, kMapFamily);
}

vm::NativeCallResult graph90_set_map_enabled(GraphCallContext& context, vm::NativeCall& call) {
  return set_family_enabled(context, call, kMapFamily);
}

vm::NativeCallResult graph90_configure_map(GraphCallContext& context, vm::NativeCall& call) {
  const auto popped = pop_counted_graph90_args(call);
  if (!popped) return fail(popped.error());
  const MapArgs& args = *popped;
  const auto [map, x, y, resource, blend_mode, alpha, priority] =
      std::tuple{args[0], args[1], args[2], args[3], args[4], args[5], args[6]};
  // When several arguments are bad, priority is reported first, then alpha, blend mode and the
  // bitmap number.
  if (auto failure = first_map_failure({validate_priority(priority), validate_effect_level(alpha),
                                        validate_effect_mode(blend_mode), validate_bitmap_number(resource)}))
    return fail(*failure);
  if (auto ok = require_map_node(context, map); !ok) return fail(ok.error());

  RuntimeState& runtime = context.runtime;
  GraphState& graph = runtime.graph;
  const BitmapInfo info = query_bitmap_info(runtime, resource);
  const auto slot = graph.bitmap_slots.find(resource);
  const MapGrid* existing = find_map_grid(graph, map);
  // The bitmap must exist and hold at least one whole cell, and the grid must already be
  // initialised. With 32 x 32 cells a 32 x 32 bitmap fits, while one of 31 x 64 is refused.
  if (!info.valid || slot == graph.bitmap_slots.end() || existing == nullptr || !existing->grid_ready ||
      info.width < existing->cell_width || info.height < existing->cell_height)
    return fail(fmt::format("ビットマップ [ {} ] は指定されたマップオブジェクトに適合しません", resource));
  // Worked out before the first change, so a refusal here still leaves the map untouched.
  const auto atlas_size = map_atlas_size(*existing);
  if (!atlas_size) return fail(atlas_size.error());

  // The record was found above, so this inserts nothing; it only gives writable access to the same
  // grid.
  MapGrid& grid = filter_map_object_entry(graph, map).grid;
  // Starts as fully transparent black at four bytes per pixel, at most 1280 * 1024 * 4 = 5242880
  // bytes. The product is computed as size_t so that it is not cut to 32 bits on 64-bit builds.
  grid.atlas.emplace(image::RgbaImage{
      atlas_size->width, atlas_size->height,
      std::vector<std::uint8_t>(std::size_t{atlas_size->width} * atlas_size->height * 4, 0)});
  grid.atlas_ready = true;
  grid.tile_resource = resource;
  // Kept with the resource number, so the grid records which state of the slot it was configured
  // from.
  grid.tile_resource_revision = slot->second.revision;
  grid.dirty = true;

  display_object_entry(graph, map).primary_bitmap = resource;
  apply_object_display_settings(runtime, context.neighbours, map, {IntPoint{x, y}, blend_mode, alpha, priority});
  set_object_draw_enabled(graph, map, 1);
  QM_INFO(kFilterMapTarget, "GraphConfigureMapObject map={} x={} y={} resource={} blend_mode={} alpha={} priority={}",
          map, x, y, resource, blend_mode, alpha, priority);
  // Comes last because the service should see the new atlas, bitmap and display settings.
  return finish_map_call(context, call, args);
}

vm::NativeCallResult graph90_initialize_map_grid(GraphCallContext& context, vm::NativeCall& call) {
  return run_map_grid_step(context, call, [&](MapGrid& grid, const MapArgs& args) {
    auto done = initialize_map_grid(grid, args[1], args[2], args[3], args[4]);
    // The image cached under this map's handle belongs to the old grid, so it is dropped, but only
    // on success; after a refusal the old grid and its cached image both remain.
    if (done) context.runtime.graph.image_cache.erase(args[0]);
    return done;
  });
}

vm::NativeCallResult graph90_set_map_viewport(GraphCallContext& context, vm::NativeCall& call) {
  return run_map_grid_step(context, call, [](MapGrid& grid, const MapArgs& args) {
    // The last argument is the wrap switch: zero leaves cells beyond the table empty, any other
    // value repeats the table.
    return set_map_viewport(grid, args[1], args[2], args[3], args[4], args[5]);
  });
}

vm::NativeCallResult graph90_replace_map_tile_id(GraphCallContext& context, vm::NativeCall& call) {
  return run_map_grid_step(context, call,
                           [](MapGrid& grid, const MapArgs& args) { return replace_map_tile_id(grid, args[1]); });
}

}  // namespace quillmere::app
