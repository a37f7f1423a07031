#pragma once
// A unit's movement range on a tactical grid: the flood fill from its cell under a move budget and a
// height-difference limit, with terrain costs, cost layers, walls, occupied cells and the zones of
// other units; the reach result it leaves in the unit; routes and neighbourhoods read from that
// result; and the 0xD0 operations 32 to 35. Engine thread only.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "quillmere-vm/src/logic/grid.hpp"

namespace quillmere::vm {

// One work item of a flood: the cell, where it was entered from, and the move so far.
struct FloodItem {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t direction = 0;    // toward the cell it comes from; kDirectionStart for the start
  std::int32_t from_height = 0;  // height of the cell it comes from
  std::int32_t steps = 0;
  std::int32_t cost = 0;
  std::int32_t climb = 0;
  std::int32_t turns = 0;
  std::int32_t budget = 0;       // what remains of the move budget
};
static_assert(sizeof(FloodItem) == 36);

// The flood takes its items in first-in first-out order, so a cell is improved again and again as
// cheaper routes with more steps arrive: on open terrain of mixed costs the items per cell grow with
// the map's side (about 6,000 a cell on 256 × 256). Move costs below zero can make a loop of cells
// cheaper on every round, and so queue items forever. The work is therefore bounded: at most
// kFloodItemsPerCell items a cell are taken (kFloodItemCap in all) and kFloodWaitingPerCell a cell
// wait (kFloodWaitingCap in all), each at least kFloodItemFloor; a flood that reaches a bound stops
// there, keeping what it recorded, with a warning.
inline constexpr std::size_t kFloodItemsPerCell = 8192;
inline constexpr std::size_t kFloodItemCap = std::size_t{1} << 29;
inline constexpr std::size_t kFloodWaitingPerCell = 64;
inline constexpr std::size_t kFloodWaitingCap = std::size_t{1} << 22;  // 144 MiB of items
inline constexpr std::size_t kFloodItemFloor = 4096;

// Whether every move of a flood over these cells (the flood's own copy) costs at least 1 and no cost or
// climb sum can wrap: a ground unit, move costs of 0 or more, heights and costs within 2^24 and a
// dearest path below 2^31. Such a flood that does not stop at its target queues only the items that
// decide a record (the same records, without the repeated improvements); any other flood takes every
// item in the queue's order.
[[nodiscard]] bool flood_costs_are_monotone(const std::vector<GridCell>& cells, std::int32_t movement,
                                            std::int32_t height_limit);

// What a caller making many floods of one grid keeps between them, so that a small flood on a large
// map spends on the cells it comes to rather than on the whole grid: the dearest move of each kind of
// flood (it depends only on the cells, the layer costs, the height limit and whether the unit flies),
// and the working arrays of the cheapest-first pass and the queue, kept as a fresh flood would start
// them. Only for grids whose cells and layers do not change while it is kept (a planning pass's grid
// and its copy); it notices another grid by its size and its cells' storage and starts over.
struct FloodReuse {
  // What the dearest move of a ground flood takes from the cells seen with one layer's costs.
  struct CellSpan {
    std::int32_t layer_id = 0;
    std::int32_t dearest_cost = 0;  // the highest move cost of a cell
    std::int64_t height_span = 0;   // the highest effective height less the lowest
    bool outside = false;           // a cost or height past what the cheapest-first pass takes
  };
  // The grid the spans belong to.
  const GridCell* cells_of = nullptr;
  const GridLayer* layers_of = nullptr;
  std::size_t cell_count = 0;
  std::size_t layer_count = 0;
  std::int32_t width = 0;
  std::vector<CellSpan> spans;
  // A cell as a ground unit's cheapest-first pass sees it (see grid_reach.cpp).
  struct GroundCell {
    std::int32_t height = 0;
    std::int32_t cost = 0;
    std::int32_t zones = 0;
  };
  // The cells floods without zones see with one layer's costs: the same for every unit of that layer,
  // so the floods of a pass share one copy, and its bordered ground table and move tables once a pass
  // needs them.
  // A ground unit's moves out of each cell of the bordered table, for one height limit and kind of
  // step cost (see grid_reach.cpp).
  struct GroundMoves {
    std::int32_t height_limit = 0;
    bool flat_cost = false;
    std::vector<std::uint64_t> moves;
    // When every move the table lets a unit make costs the same, that cost and each cell's four moves
    // again as one byte each (see grid_reach.cpp); else 0 and none.
    std::int32_t uniform_step = 0;
    std::vector<std::uint32_t> climbs;
  };
  // What the cells of a ground table span: the effective heights of them all, the move costs of those
  // a ground move enters (free cells), and how many are free.
  struct GroundSpan {
    std::int64_t height_low = 0;
    std::int64_t height_high = 0;
    std::int32_t cost_low = 0;
    std::int32_t cost_high = 0;
    std::size_t free = 0;
  };
  struct LayerCells {
    std::int32_t layer_id = 0;
    std::shared_ptr<const std::vector<GridCell>> cells;
    std::vector<GroundCell> ground;
    std::int32_t zones = 0;  // every zone bit a cell of `ground` holds
    // Where in `ground` the cells no ground move enters lie, their span, and whether those and `zones`
    // are worked out (`ground` itself is made when a pass first reads it).
    std::vector<std::uint32_t> blocked;
    GroundSpan span;
    bool spanned = false;
    std::vector<GroundMoves> moves;
  };
  std::vector<LayerCells> layer_cells;
  // Working arrays: outside a flood every entry holds what a fresh flood starts with.
  std::vector<std::uint64_t> best;
  std::vector<std::uint8_t> moves_in;
  std::vector<std::int32_t> fewest_turns;
  std::vector<FloodItem> ring;
  // The queue of a pass of costs alone (see grid_flood_costs), which writes each entry before reading
  // it: nothing to put back.
  std::vector<std::uint32_t> depth_queue;
};

// Floods the grid from the unit's cell and stores the result in the unit (replacing the earlier one).
// A budget of 0 or below is unlimited; the flood stops once the target cell is recorded. Project
// zones marks every placed unit's cell occupied and spreads its zone bits. Status 0, kGridNoUnit, or
// kGridEmpty when the grid has no cells (the unit then gets an empty result). `work_bytes`, when
// given, receives the bytes the flood touched (its copies of cells and records, the cheapest-first
// pass, every item taken with the cells and records it looked at), for the pass budget. `reuse`, when
// given, is what the caller keeps between its floods of this grid; the records are the same either way.
[[nodiscard]] GridStatus grid_flood_fill(TacticalGrid& grid, std::int32_t unit_id, std::int32_t height_limit,
                                         std::int32_t budget, std::int32_t target_x, std::int32_t target_y,
                                         bool project_zones, std::uint64_t* work_bytes = nullptr,
                                         FloodReuse* reuse = nullptr);

// What a flood with no target cell leaves in each cell, without the directions, steps and turns of its
// routes: whether it came to the cell, whether it entered it, and the least cost and climb it records
// there. A flood whose moves all cost at least 1 (flood_costs_are_monotone) finds these cheapest first
// without its queue, and grid_flood_records then takes the queue's items only as far as a route needs;
// any other flood is made whole, its records giving these.
inline constexpr std::uint8_t kReachCameTo = 0x0F;   // in marks: came to (a cell only came to has all four bits)
inline constexpr std::uint8_t kReachEntered = 0x10;  // in marks: entered
struct ReachCosts {
  // The cells as the flood sees them, shared by the floods that see the same; none or empty: no flood
  // (no unit, or no cells).
  std::shared_ptr<const std::vector<GridCell>> cells;
  std::vector<std::uint64_t> keys;  // (cost << 32) | climb of each entered cell
  // kReachEntered for an entered cell, with the moves that enter it at its least key in bits 0 to 3
  // (in kNeighbours order: up, down, left, right); kReachCameTo for a cell only came to; 0 otherwise.
  std::vector<std::uint8_t> marks;
  std::int32_t width = 0;
  std::int32_t height = 0;
  // The flood these come from.
  std::int32_t unit_id = 0;
  std::int32_t height_limit = 0;
  std::int32_t budget = 0;
  bool zones = false;
  bool whole_records = false;  // made whole: the unit's reach holds every record already
  // False for costs alone: each entered cell's key holds its cost with climb 0 and its marks say only
  // that it is entered (or came to). A route is still taken from them (grid_route_records works out the
  // moves it reads), the records up to a cost are not.
  bool moves_known = true;
  // Set for a pass stopped once the cells it was asked to wait for were settled: only the cells of at
  // most this cost are known (each entered, with its least key and moves), and nothing else is to be
  // read of the others than that they are not among those. None: every cell is known.
  std::optional<std::int32_t> settled_to;

  [[nodiscard]] bool holds_flood() const noexcept { return cells != nullptr && !cells->empty(); }
  [[nodiscard]] bool reached(std::size_t index) const noexcept { return marks[index] != 0; }
  [[nodiscard]] bool entered(std::size_t index) const noexcept { return (marks[index] & kReachEntered) != 0; }
  // The cost the flood records at the cell (0 where it does not enter).
  [[nodiscard]] std::int32_t cost(std::size_t index) const noexcept {
    return entered(index) ? static_cast<std::int32_t>(keys[index] >> 32) : 0;
  }
  [[nodiscard]] std::int32_t climb(std::size_t index) const noexcept {
    return entered(index) ? static_cast<std::int32_t>(keys[index] & 0xFFFFFFFFu) : 0;
  }
  // As reach_lists_cell: entered at a cost above 0 and free.
  [[nodiscard]] bool lists(std::size_t index) const noexcept {
    return cost(index) > 0 && ((*cells)[index].flags & (kCellOccupied | kCellClosed)) == 0;
  }
};

// The costs of the unit's flood from its cell with no target (the flood grid_flood_fill makes with
// target (-1, -1)). Leaves the unit's reach as it was, unless the flood's moves may cost below 1: then
// the unit gets the whole flood. Given cells to wait for, a flood whose moves all cost at least 1 may
// stop once those of them a unit can enter are settled (see ReachCosts::settled_to). Asked for costs
// only, a ground flood with no budget and no zone that stops the unit, whose moves all cost the same,
// leaves them without climbs and moves (see moves_known): a breadth-first pass finds them. Status and
// work bytes as grid_flood_fill, the same either way.
[[nodiscard]] GridStatus grid_flood_costs(TacticalGrid& grid, std::int32_t unit_id, std::int32_t height_limit,
                                          std::int32_t budget, bool project_zones, ReachCosts& costs,
                                          std::uint64_t* work_bytes = nullptr, FloodReuse* reuse = nullptr,
                                          std::optional<std::span<const GridPoint>> wait_for = std::nullopt,
                                          bool costs_only = false);

// Gives the unit of `costs` (made on this grid, nothing changed since) the reach of that flood, with
// the records of every cell of cost up to `exact_to_cost` exactly as the whole flood's (a route to
// such a cell passes only through them); the result says so in exact_to_cost, and records past it
// are not to be read. A flood made whole keeps its reach. kGridNotReached, the reach left as it was,
// for a bound past a stopped pass's settled_to; kGridNoReach for costs alone (moves_known false).
// Status and work bytes as grid_flood_fill.
[[nodiscard]] GridStatus grid_flood_records(TacticalGrid& grid, const ReachCosts& costs, std::int32_t exact_to_cost,
                                            std::uint64_t* work_bytes = nullptr, FloodReuse* reuse = nullptr);
// The same for one route: gives the unit of `costs` the records the route to `to` walks back through,
// each exactly as the whole flood's, and only those (the result says so in route_only_to: no other
// route is read). A flood made whole keeps its reach. kGridNotReached, the reach left as it was, for a
// cell outside the grid or one the costs do not enter (a stopped pass's unsettled cells included).
// Costs alone give the same: the moves the route reads are worked out from them.
[[nodiscard]] GridStatus grid_route_records(TacticalGrid& grid, const ReachCosts& costs, GridPoint to,
                                            std::uint64_t* work_bytes = nullptr, FloodReuse* reuse = nullptr);

// Whether the unit's reach, left by a flood with zones projected and no target cell, is the one the same
// flood would leave now that units moved only from and to the cells in `moved` (each moved unit's
// earlier and present cell; cells outside the grid are passed over). A flood looks at no cell beyond
// those it came to and their neighbours (elsewhere only at heights and costs), and a unit marks only its
// cell and the neighbours, so the flood holds while every cell whose marks changed lies apart from
// those. Of those it reads only whether a cell blocks an item that comes to it and whether the zones of
// a cell it entered stop its moves: a reach that says what rules its flood moved by (ReachResult::run)
// also holds while every changed cell answers both as before. When it holds, the reach's copy of the
// cells takes the marks of the units where they stand now, as a new flood's would.
// A caller checking several floods against the same moves passes one MovedCellMarks, empty when the
// units moved last (or holding other moves): the cells around the moves as a new flood would see them
// are worked out once per layer for all of them.
struct MovedCellMarks {
  std::vector<GridPoint> moved;   // the moves they are for
  std::vector<std::size_t> cells;  // the cells whose marks the moves may have changed, a cell maybe twice
  std::vector<GridPoint> points;   // the same cells by column and row
  struct Seen {
    std::int32_t layer_id = 0;
    std::vector<GridCell> cells;  // each of `cells` as a flood of a unit on that layer would copy it now
  };
  // The first `seen_count` are for these moves; the ones after keep their tables' memory for the next
  // moves (an evaluation asks after every candidate whose units moved).
  std::vector<Seen> seen;
  std::size_t seen_count = 0;
  void clear() noexcept {
    moved.clear();
    cells.clear();
    points.clear();
    seen_count = 0;
  }
};
[[nodiscard]] bool grid_reach_outlasts_moves(TacticalGrid& grid, std::int32_t unit_id, std::span<const GridPoint> moved,
                                             MovedCellMarks* marks = nullptr);

struct RouteSteps {
  std::int32_t count = 0;
  std::vector<std::int32_t> steps;  // direction codes of the moves from the start, when asked for
};
// The route to (x, y) from the unit's reach result: kGridNoUnit, kGridNoReach (none or an empty table),
// kGridNotReached (outside the result or never entered), kGridBrokenRoute (the walk back met a cell
// without a direction).
[[nodiscard]] std::expected<RouteSteps, GridStatus> route_steps_to_cell(const std::vector<GridUnit>& units,
                                                                       std::int32_t unit_id, std::int32_t x,
                                                                       std::int32_t y, bool want_list);
// The cells entered along that route, starting from the unit's present cell.
[[nodiscard]] std::expected<std::vector<GridPoint>, GridStatus> route_cells_to_cell(const std::vector<GridUnit>& units,
                                                                                  std::int32_t unit_id, std::int32_t x,
                                                                                  std::int32_t y);

// The part of a reach result's table its flood came to (the whole table when the result does not say).
[[nodiscard]] GridBox reach_box(const ReachResult& reach) noexcept;

// Whether a reach result lists the cell: entered at a cost above 0 and free (no occupied or closed bit).
[[nodiscard]] inline bool reach_lists_cell(const ReachResult& reach, std::size_t index) noexcept {
  return reach.records[index].cost > 0 && ((*reach.cells)[index].flags & (kCellOccupied | kCellClosed)) == 0;
}
// The listed cells in row order (the start, at cost 0, never is).
[[nodiscard]] std::vector<GridPoint> reachable_cells(const ReachResult& reach);

// Status 0; the steps of the up, down, left and right neighbours (-1 for those that do not qualify);
// -1, -1; their (x, y) ((0, 0) for those that do not); four zeros.
using ReachNeighbours = std::array<std::int32_t, 19>;
[[nodiscard]] std::expected<ReachNeighbours, GridStatus> reach_neighbours(const std::vector<GridUnit>& units,
                                                                         std::int32_t unit_id, std::int32_t x,
                                                                         std::int32_t y);

// The up, down, left and right neighbours of (x, y) a unit of the flood stands on to strike it, as
// reach_neighbours finds them (entered, free, and within one height level of the cell); none for the
// others. kGridNoReach when the costs hold no flood.
using StrikeNeighbours = std::array<std::optional<GridPoint>, 4>;
[[nodiscard]] std::expected<StrikeNeighbours, GridStatus> strike_neighbours(const ReachCosts& costs, std::int32_t x,
                                                                           std::int32_t y);

// The unit's reach result (its table may be empty): kGridNoUnit, or kGridNoReach when it has none.
[[nodiscard]] std::expected<const ReachResult*, GridStatus> unit_reach(const std::vector<GridUnit>& units,
                                                                      std::int32_t unit_id);

// --- The 0xD0 operations ---
[[nodiscard]] LogicValue grid_flood_unit(VmThread& thread, LogicArgs args);        // 32
[[nodiscard]] LogicValue grid_route_steps(VmThread& thread, LogicArgs args);       // 33
[[nodiscard]] LogicValue grid_read_reach_table(VmThread& thread, LogicArgs args);  // 34
[[nodiscard]] LogicValue grid_list_reachable(VmThread& thread, LogicArgs args);    // 35

}  // namespace quillmere::vm
