/*
 * Keeps the tactical grids of a VM thread and carries out the script operations on them. Each grid
 * lives in a slot of `thread.logic.grids` and owns its cells, cost layers and units; operations
 * find grids and units by the ids in their arguments, check the remaining values and then change
 * the grid or write a result to VM memory. Cells have to be loaded before a layer or unit can be
 * added, and loading them again drops both. Refusals come back as ordinary status values, while
 * failed VM memory accesses come back as errors. Pointers to grids and units point into vectors,
 * so they must not be kept across an insertion or removal.
 */
#include "quillmere-vm/src/logic/grid.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

#include "quillmere-vm/src/logic/logic_dispatch.hpp"
#include "quillmere-vm/src/logic/logic_state.hpp"
#include "quillmere-vm/src/threads/vm_thread.hpp"

namespace quillmere::vm {
namespace {

// Angles are degrees in 16.16 fixed point; even 360 degrees, 0x1680000, leaves ample room in 32
// bits for the sums below.
constexpr std::int32_t kDegree = 0x10000;
constexpr std::int32_t k90 = 90 * kDegree;
constexpr std::int32_t k180 = 180 * kDegree;
constexpr std::int32_t k270 = 270 * kDegree;
constexpr std::int32_t k360 = 360 * kDegree;

// Distance of row or column r of a cell's 16 sub-cells from the cell's middle, in sub-cells.
constexpr std::int32_t sub_cell_offset(std::int32_t r) { return r < 8 ? 8 - r : r - 7; }

// Rounds down by counting up, which is cheap for the inputs used here: the largest is 8 * 8 + 8 *
// 8 = 128, giving 11.
constexpr std::int32_t integer_sqrt(std::int32_t v) {
  std::int32_t r = 0;
  while ((r + 1) * (r + 1) <= v) ++r;
  return r;
}

// The corners where three cells meet around a lower bottom-left cell: that point takes the lower of the
// other two's effective heights in all four cells around it.
void compute_corners(TacticalGrid& grid) {
  const std::size_t p = static_cast<std::size_t>(grid.width);
  const auto at = [p](std::size_t x, std::size_t y) { return x + p * y; };
  grid.corners.assign(grid.cells.size(), CellCorners{});
  // (x, y) is the bottom-left cell of a two-by-two block, so the loops leave out the top row and
  // the last column, where the block would reach outside. A grid one cell wide or high gets no
  // raised corners.
  for (std::size_t y = 1; y < static_cast<std::size_t>(grid.height); ++y) {
    for (std::size_t x = 0; x + 1 < p; ++x) {
      const std::int32_t top_left = effective_height(grid.cells[at(x, y - 1)]);
      const std::int32_t bottom_right = effective_height(grid.cells[at(x + 1, y)]);
      // The cell's plain height must be strictly below both diagonal neighbours' effective
      // heights. Height 2 between 5 and 4 sets the shared point to 4; height 4 between them
      // changes nothing.
      if (grid.cells[at(x, y)].height >= top_left || grid.cells[at(x, y)].height >= bottom_right) continue;
      const std::int32_t h = std::min(top_left, bottom_right);
      // Corner indices run top-left 0, top-right 1, bottom-left 2, bottom-right 3, so these four
      // entries are the same point seen from each cell. Each entry belongs to one block only, so
      // the order of the loops does not matter.
      grid.corners[at(x, y - 1)][3] = h;
      grid.corners[at(x + 1, y - 1)][2] = h;
      grid.corners[at(x, y)][1] = h;
      grid.corners[at(x + 1, y)][0] = h;
    }
  }
}

LogicValue status_value(GridStatus status) { return logic_status_value(status); }

}  // namespace

TacticalGrid grid_new(std::int32_t height_scale) {
  TacticalGrid grid;
  grid.height_scale = height_scale;
  for (std::int32_t r = 0; r < 16; ++r) {
    for (std::int32_t c = 0; c < 16; ++c) {
      const std::int32_t dr = sub_cell_offset(r);
      const std::int32_t dc = sub_cell_offset(c);
      // The offsets run from 1 to 8 on either side of the middle, so the distances range from 32
      // (root of 2 rounded to 1) to 352 (root of 128 rounded to 11).
      grid.sub_cell_distance[r][c] = 32 * integer_sqrt(dr * dr + dc * dc);
    }
  }
  return grid;
}

GridStatus grid_set_cells(TacticalGrid& grid, std::int32_t width, std::int32_t height, std::vector<GridCell> cells) {
  // Negative sides are refused with the zero ones: two of them would give a positive count and index
  // cells with a negative width.
  if (width < 1 || height < 1) return kGridSizeRefused;
  // The product is taken in 64 bits because sides such as 65536 by 65536 would overflow 32. Both
  // size checks come before the first change, so a refused call leaves the grid as it was.
  if (std::int64_t{width} * height != static_cast<std::int64_t>(cells.size())) return kGridSizeRefused;
  // Layer costs are stored per cell and unit positions refer to the old sides, so neither can
  // outlive the cells. The id counters keep running, so ids are not reused after a reload.
  grid.units.clear();
  grid.layers.clear();
  grid.width = width;
  grid.height = height;
  grid.cells = std::move(cells);
  // Must come last: it reads the new sides and cells.
  compute_corners(grid);
  return kGridOk;
}

std::optional<TacticalGrid> grid_clone(const TacticalGrid& grid, CloneUnitResults results) {
  if (!grid.has_cells()) return std::nullopt;
  TacticalGrid copy = grid_new(grid.height_scale);
  (void)grid_set_cells(copy, grid.width, grid.height, grid.cells);
  copy.layers = grid.layers;
  // Ids are compared as unsigned because the counter can wrap into negative values. Layers 1 and 3
  // make the copy continue at 4; a layer with id -1 counts as the largest, and the next id is then
  // 0.
  std::uint32_t largest = 0;
  for (const GridLayer& layer : grid.layers) largest = std::max(largest, static_cast<std::uint32_t>(layer.id));
  copy.next_layer_id = grid.layers.empty() ? 1 : static_cast<std::int32_t>(largest + 1);
  // Keeping results copies the units whole. Otherwise each unit is rebuilt from its ten plain
  // words, and its threat maps and reach result stay empty.
  if (results == CloneUnitResults::kKeep) {
    copy.units = grid.units;
    return copy;
  }
  copy.units.reserve(grid.units.size());
  for (const GridUnit& unit : grid.units) {
    GridUnit& bare = copy.units.emplace_back();
    bare.id = unit.id;
    bare.x = unit.x;
    bare.y = unit.y;
    bare.facing = unit.facing;
    bare.body_height = unit.body_height;
    bare.body_radius = unit.body_radius;
    bare.movement = unit.movement;
    bare.zone_mask = unit.zone_mask;
    bare.layer_id = unit.layer_id;
    bare.zone_height = unit.zone_height;
  }
  // A field added to GridUnit must be copied above too.
  constexpr std::size_t kListed = sizeof(std::vector<ThreatMap>) + sizeof(std::optional<ReachResult>) + 10 * sizeof(std::int32_t);
  // Adds up the listed members, rounds the sum up to the struct's alignment and compares it with
  // the real size, so a field that makes the struct larger stops the build until the copy above is
  // extended.
  static_assert(sizeof(GridUnit) == (kListed + alignof(GridUnit) - 1) / alignof(GridUnit) * alignof(GridUnit));
  return copy;
}

// The length of the costs is not checked here; the caller has to supply one per cell, as
// `grid_add_layer` does.
std::expected<std::int32_t, GridStatus> grid_push_layer(TacticalGrid& grid, std::vector<std::int32_t> costs) {
  if (!grid.has_cells()) return std::unexpected(kGridNoCells);
  const std::int32_t id = grid.next_layer_id;
  grid.next_layer_id = wrapping_add(id, 1);
  grid.layers.push_back(GridLayer{std::move(costs), id});
  return id;
}

GridStatus grid_set_unit_rule_words(std::span<const VmValue> arguments, std::int32_t flags, std::int32_t mask,
                                    std::vector<GridUnit>& units) {
  // The unit id is taken from argument 1, so the full argument list of the operation must be
  // passed on unchanged.
  GridUnit* unit = find_grid_unit(units, argument_int(arguments, 1));
  if (unit == nullptr) return kGridNoUnit;
  unit->movement = flags;
  unit->zone_mask = mask;
  return kGridOk;
}

// Searches from the back, so the most recently added unit wins if an id occurs twice.
GridUnit* find_grid_unit(std::vector<GridUnit>& units, std::int32_t id) noexcept {
  for (std::size_t i = units.size(); i-- > 0;)
    if (units[i].id == id) return &units[i];
  return nullptr;
}

const GridUnit* find_grid_unit(const std::vector<GridUnit>& units, std::int32_t id) noexcept {
  // Casting const away is sound because the search changes nothing and the result is const again.
  return find_grid_unit(const_cast<std::vector<GridUnit>&>(units), id);
}

namespace {
// The angle depends on the two cells' differences alone (each exact as a double).
std::int32_t direction_angle(GridPoint from, GridPoint to) noexcept {
  // Handles a vertical direction apart, since the slope below would divide by zero. Rows grow
  // downwards, so a larger y is 270 degrees; two equal points give 0.
  if (from.x == to.x) return to.y > from.y ? k270 : to.y < from.y ? k90 : 0;
  const double r = (double(from.y) - double(to.y)) / (double(to.x) - double(from.x));
  // 11796480 is 180 * 65536, which turns radians into fixed-point degrees once divided by pi. The
  // result is cut towards zero.
  const std::int32_t theta = logic_trunc_i32(std::atan(r) * 11796480.0 / std::numbers::pi);
  // The arctangent covers only -90 to 90 degrees, so directions to the left are turned by half a
  // circle and those to the lower right by a full one. From (0, 0), the cell (-1, -1) has slope -1
  // and comes to about 135 degrees; (1, 1) also has slope -1 and comes to about 315.
  if (to.x < from.x) return k180 + theta;
  if (to.y > from.y) return k360 + theta;
  return theta;
}
}  // namespace

std::int32_t grid_direction_angle(GridPoint from, GridPoint to) noexcept {
  // The usual question is where a strike from a neighbouring cell comes from: those nine angles are
  // worked out once.
  static const std::array<std::int32_t, 9> near = [] {
    std::array<std::int32_t, 9> out{};
    for (std::int32_t dy = -1; dy <= 1; ++dy)
      for (std::int32_t dx = -1; dx <= 1; ++dx)
        out[static_cast<std::size_t>(3 * (dy + 1) + dx + 1)] = direction_angle({0, 0}, {dx, dy});
    return out;
  }();
  // The differences are taken in 64 bits because script coordinates can lie far enough apart to
  // overflow 32. The offset (1, -1) then selects entry 3 * 0 + 1 + 1 = 2.
  const std::int64_t dx = std::int64_t{to.x} - from.x, dy = std::int64_t{to.y} - from.y;
  if (dx >= -1 && dx <= 1 && dy >= -1 && dy <= 1) return near[static_cast<std::size_t>(3 * (dy + 1) + dx + 1)];
  return direction_angle(from, to);
}

// --- Operations ---

std::expected<TacticalGrid*, GridStatus> grid_of_arg(VmThread& thread, LogicArgs args, std::size_t grid_arg) {
  GridSlot* slot = find_grid_slot(thread.logic.grids, argument_int(args, grid_arg));
  if (slot == nullptr) return std::unexpected(kGridNoGrid);
  return &slot->grid;
}

std::expected<GridUnitRef, GridStatus> grid_unit_of_args(VmThread& thread, LogicArgs args, std::size_t grid_arg,
                                                         std::size_t unit_arg) {
  // The grid is looked up first, so its status is the one reported when both ids are wrong.
  const auto grid = grid_of_arg(thread, args, grid_arg);
  if (!grid) return std::unexpected(grid.error());
  GridUnit* unit = find_grid_unit((*grid)->units, argument_int(args, unit_arg));
  if (unit == nullptr) return std::unexpected(kGridNoUnit);
  return GridUnitRef{*grid, unit};
}

LogicValue grid_create(VmThread& thread, LogicArgs args) {
  // This operation and `grid_delete` return 1 when done and 0 when refused, unlike `grid_add_unit`
  // and its neighbours, where 0 means done.
  if (argument_int(args, 1) != 0) return 0;
  LogicState& state = thread.logic;
  const auto id = static_cast<std::int32_t>(state.next_grid_id++);
  state.grids.push_back(GridSlot{id, grid_new(argument_int(args, 2))});
  if (auto written = logic_write_vm_i32(thread, logic_address(args, 0), id); !written)
    return std::unexpected(written.error());
  return 1;
}

LogicValue grid_delete(VmThread& thread, LogicArgs args) {
  std::vector<GridSlot>& grids = thread.logic.grids;
  GridSlot* slot = find_grid_slot(grids, argument_int(args, 0));
  if (slot == nullptr) return 0;
  // The pointer becomes an index for the erase; later slots move down, and their grids keep their
  // ids.
  grids.erase(grids.begin() + (slot - grids.data()));
  return 1;
}

LogicValue grid_load_cells(VmThread& thread, LogicArgs args) {
  const auto grid = grid_of_arg(thread, args, 0);
  if (!grid) return status_value(grid.error());
  const std::int32_t width = argument_int(args, 1);
  const std::int32_t height = argument_int(args, 2);
  // Checked before the read, so a negative side cannot turn into a huge element count and the cap
  // bounds how much is read.
  if (width < 1 || height < 1 || std::int64_t{width} * height > kGridCellCap) return status_value(kGridSizeRefused);
  // Reads into a separate list, so an unreadable address leaves the old cells, layers and units in
  // place.
  auto cells = logic_read_vm_list<GridCell>(thread, logic_address(args, 3),
                                            static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
  if (!cells) return std::unexpected(cells.error());
  return status_value(grid_set_cells(**grid, width, height, std::move(*cells)));
}

LogicValue grid_add_layer(VmThread& thread, LogicArgs args) {
  const auto grid = grid_of_arg(thread, args, 1);
  if (!grid) return status_value(grid.error());
  TacticalGrid& g = **grid;
  auto costs = logic_read_vm_i32s(thread, logic_address(args, 2), g.cells.size());
  if (!costs) return std::unexpected(costs.error());
  const auto id = grid_push_layer(g, std::move(*costs));
  if (!id) return status_value(id.error());
  if (auto written = logic_write_vm_i32(thread, logic_address(args, 0), *id); !written)
    return std::unexpected(written.error());
  return 0;
}

LogicValue grid_add_unit(VmThread& thread, LogicArgs args) {
  const auto grid = grid_of_arg(thread, args, 1);
  if (!grid) return status_value(grid.error());
  TacticalGrid& g = **grid;
  if (!g.has_cells()) return status_value(kGridNoCells);
  GridUnit unit;
  unit.id = g.next_unit_id;
  g.next_unit_id = wrapping_add(unit.id, 1);
  // A new unit has only its id set here; position, body, rules, layer and facing keep their
  // defaults until the operations below set them.
  g.units.push_back(std::move(unit));
  if (auto written = logic_write_vm_i32(thread, logic_address(args, 0), g.units.back().id); !written)
    return std::unexpected(written.error());
  return 0;
}

LogicValue grid_remove_unit(VmThread& thread, LogicArgs args) {
  const auto found = grid_unit_of_args(thread, args, 0, 1);
  if (!found) return status_value(found.error());
  std::vector<GridUnit>& units = found->grid->units;
  units.erase(units.begin() + (found->unit - units.data()));
  return 0;
}

LogicValue grid_clear_unit_reach(VmThread& thread, LogicArgs args) {
  const auto found = grid_unit_of_args(thread, args, 0, 1);
  if (!found) return status_value(found.error());
  found->unit->reach.reset();
  return 0;
}

LogicValue grid_place_unit(VmThread& thread, LogicArgs args) {
  const auto found = grid_unit_of_args(thread, args, 0, 1);
  if (!found) return status_value(found.error());
  const std::int32_t x = argument_int(args, 2);
  const std::int32_t y = argument_int(args, 3);
  // Tested before either coordinate is stored, so a refused move leaves the unit where it stood.
  if (!found->grid->contains(x, y)) return status_value(kGridOutside);
  found->unit->x = x;
  found->unit->y = y;
  return 0;
}

LogicValue grid_set_unit_body(VmThread& thread, LogicArgs args) {
  const auto found = grid_unit_of_args(thread, args, 0, 1);
  if (!found) return status_value(found.error());
  const std::int32_t height = argument_int(args, 2);
  const std::int32_t radius = argument_int(args, 3);
  if (height < 0) return status_value(kGridNegativeHeight);
  if (radius < 0) return status_value(kGridNegativeRadius);
  found->unit->body_height = height;
  found->unit->body_radius = radius;
  return 0;
}

LogicValue grid_set_unit_rules(VmThread& thread, LogicArgs args) {
  const auto grid = grid_of_arg(thread, args, 0);
  if (!grid) return status_value(grid.error());
  const auto words = logic_read_vm_i32s(thread, logic_address(args, 2), 2);
  if (!words) return std::unexpected(words.error());
  // The first word becomes the movement flags, the second the zone mask. They are read before the
  // unit is looked up, so an unreadable address is reported even if the unit does not exist.
  return status_value(grid_set_unit_rule_words(args, (*words)[0], (*words)[1], (*grid)->units));
}

LogicValue grid_set_unit_layer(VmThread& thread, LogicArgs args) {
  const auto found = grid_unit_of_args(thread, args, 0, 1);
  if (!found) return status_value(found.error());
  const std::int32_t layer = argument_int(args, 2);
  const auto& layers = found->grid->layers;
  // The layer must belong to the unit's own grid. `grid_set_cells` clears units together with
  // layers, so a reload leaves no unit with a dropped layer.
  if (std::ranges::none_of(layers, [layer](const GridLayer& l) { return l.id == layer; }))
    return status_value(kGridNoLayer);
  found->unit->layer_id = layer;
  return 0;
}

namespace {
// Facing 0 means no direction. The range test relies on the direction codes being consecutive.
bool valid_facing(std::int32_t facing) noexcept { return facing == 0 || (facing >= kDirectionUp && facing <= kDirectionRight); }
}  // namespace

LogicValue grid_set_unit_facing(VmThread& thread, LogicArgs args) {
  const auto found = grid_unit_of_args(thread, args, 0, 1);
  if (!found) return status_value(found.error());
  const std::int32_t facing = argument_int(args, 2);
  if (!valid_facing(facing)) return status_value(kGridBadFacing);
  found->unit->facing = facing;
  return 0;
}

LogicValue grid_facing_angle(VmThread& thread, LogicArgs args) {
  const auto found = grid_unit_of_args(thread, args, 3, 4);
  if (!found) return status_value(found.error());
  const GridUnit& unit = *found->unit;
  // Has to precede the table lookup, which is indexed by the facing; a unit without a direction
  // gets the angle 0.
  if (!valid_facing(unit.facing)) return status_value(kGridBadFacing);
  std::int32_t angle = 0;
  if (unit.facing != 0) {
    constexpr std::int32_t kBase[] = {0, 0, -k90, -k270, -k180, 0};  // by facing code
    // Subtracts the facing's own angle from the direction towards the given cell, leaving the turn
    // between them.
    const std::int32_t w = kBase[unit.facing] +
                           grid_direction_angle({unit.x, unit.y}, {argument_int(args, 1), argument_int(args, 2)});
    const std::int32_t magnitude = w < 0 ? -w : w;
    // Folds the turn into 0 to 180 degrees, whichever side it lies on: with a base of -270 and a
    // cell straight to the right, w is -270, the magnitude 270 and the result 90.
    angle = magnitude <= k180 ? magnitude : k360 - magnitude;
  }
  if (auto written = logic_write_vm_i32(thread, logic_address(args, 0), angle); !written)
    return std::unexpected(written.error());
  return 0;
}

LogicValue grid_direction_between(VmThread& thread, LogicArgs args) {
  const auto grid = grid_of_arg(thread, args, 1);
  if (!grid) return status_value(grid.error());
  const GridPoint toward{argument_int(args, 2), argument_int(args, 3)};
  const GridPoint from{argument_int(args, 4), argument_int(args, 5)};
  // Right is the starting value because its quarter straddles 0 degrees: it covers 315 and above,
  // below 45, and also two equal points.
  std::int32_t code = kDirectionRight;
  if (toward != from) {
    // The shift drops the fraction, and each quarter includes its lower bound only. From (0, 0)
    // towards (1, -3) is about 71 degrees, so up; towards (-3, 1) is about 198, so left.
    const std::int32_t degrees = grid_direction_angle(from, toward) >> 16;
    if (degrees >= 45 && degrees < 135) code = kDirectionUp;
    else if (degrees >= 225 && degrees < 315) code = kDirectionDown;
    else if (degrees >= 135 && degrees < 225) code = kDirectionLeft;
  }
  if (auto written = logic_write_vm_i32(thread, logic_address(args, 0), code); !written)
    return std::unexpected(written.error());
  return 0;
}

}  // namespace quillmere::vm
