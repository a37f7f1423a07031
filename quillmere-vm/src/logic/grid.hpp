#pragma once
// Tactical grids: a P × Q map of cells with terrain heights, move costs and flag bits, cost layers, and
// the units that stand on it with their last flood fill. Scripts build and edit grids through the 0xD0
// operations declared here; the flood fill and routes (grid_reach.hpp) and the cost-ordered cells
// (msvc_qsort.hpp) read them. Engine thread only.
//
// Every operation takes its arguments in call order (a1 first) and gives the value the dispatcher
// pushes: a status turned into its pushed value (logic_status_value), or a value of its own. Only a
// failed VM memory access is an error.

#include <array>
#include <cmath>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "quillmere-vm/src/memory/vm_value.hpp"
#include "quillmere-vm/src/memory/wrapping_int.hpp"

namespace quillmere::vm {

struct VmThread;

// --- Status codes of the grid operations ---

using GridStatus = std::uint32_t;
inline constexpr GridStatus kGridOk = 0;
inline constexpr GridStatus kGridNoGrid = 0x80000000;
inline constexpr GridStatus kGridSizeRefused = 0x80000001;
inline constexpr GridStatus kGridNoCells = 0x80000002;
inline constexpr GridStatus kGridNoUnit = 0x80000003;
inline constexpr GridStatus kGridOutside = 0x80000004;
inline constexpr GridStatus kGridNoLayer = 0x80000005;
inline constexpr GridStatus kGridNoReach = 0x80000006;
inline constexpr GridStatus kGridNotReached = 0x80000007;
inline constexpr GridStatus kGridNegativeHeight = 0x80000009;
inline constexpr GridStatus kGridNegativeRadius = 0x8000000A;
inline constexpr GridStatus kGridBadFacing = 0x8000000B;
inline constexpr GridStatus kGridEmpty = 0xFFFFFFFF;        // -1: no cells to flood, or an empty reach table
inline constexpr GridStatus kGridBrokenRoute = 0xFFFFFFFE;  // -2: a route met a cell without a direction

// The most cells a grid may have (each 16 bytes in VM memory, 64 MiB in all).
inline constexpr std::int64_t kGridCellCap = 4194304;

// Truncates toward zero, saturating at the 32-bit limits, NaN giving 0: how the library turns every
// double it computes into an i32.
[[nodiscard]] inline std::int32_t logic_trunc_i32(double v) noexcept {
  if (std::isnan(v)) return 0;
  if (v >= 2147483647.0) return 2147483647;
  if (v <= -2147483648.0) return -2147483647 - 1;
  return static_cast<std::int32_t>(v);
}

// --- The model ---

// One cell, the same four words in VM memory (little-endian).
struct GridCell {
  std::int32_t height = 0;  // height level
  std::int32_t cost = 0;    // move cost added to every step into the cell
  std::int32_t flags = 0;   // bit 0 occupied, bit 1 wall, bits 2 and 3 closed to ground movement
  std::int32_t zones = 0;   // bits 0..7 zone bits, bits 28..31 obstacle height
  friend bool operator==(const GridCell&, const GridCell&) = default;
};
inline constexpr std::int32_t kCellOccupied = 1;
inline constexpr std::int32_t kCellWall = 2;
inline constexpr std::int32_t kCellClosed = 0xC;

// Word 0 plus the obstacle height (wrapping, as the 32-bit sums of the games' maps do).
[[nodiscard]] inline std::int32_t effective_height(const GridCell& cell) noexcept {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(cell.height) + (static_cast<std::uint32_t>(cell.zones) >> 28));
}

struct GridLayer {
  std::vector<std::int32_t> costs;  // cost addition of cell k at index k
  std::int32_t id = 0;
};

// One cell of a flood's reach table: 24 bytes, six words, also in VM memory.
struct ReachRecord {
  std::int32_t reached = 0;    // 1 when the flood came to the cell (walls and closed cells included)
  std::int32_t direction = 0;  // toward the cell it was entered from; 1 the start; 0 not entered
  std::int32_t steps = 0;
  std::int32_t cost = 0;
  std::int32_t climb = 0;      // sum of the height differences of the moves
  std::int32_t turns = 0;      // moves whose direction differs from the previous one's
  friend bool operator==(const ReachRecord&, const ReachRecord&) = default;
};

// A unit's last flood fill.
// Columns x0 to x1 and rows y0 to y1 of a table; none when x0 > x1.
struct GridBox {
  std::int32_t x0 = 0;
  std::int32_t y0 = 0;
  std::int32_t x1 = -1;
  std::int32_t y1 = -1;
};

struct ReachResult {
  // The cells as the flood saw them (layer costs, occupancy, zones), shared by reaches of floods that
  // saw the same cells, so never changed while another result holds them; null without records.
  std::shared_ptr<const std::vector<GridCell>> cells;
  std::vector<ReachRecord> records;  // index x + width·y
  std::int32_t width = 0;
  std::int32_t height = 0;
  // The box of the cells the flood came to, which readers of a small flood on a large map keep to; a
  // result made without it may have them anywhere in the table.
  std::optional<GridBox> came_to;
  // Set for a flood stopped once the records of every cell of at most this cost were final: past it a
  // record may be missing or not yet the least, and no route there is read.
  std::optional<std::int32_t> exact_to_cost = std::nullopt;
  // Set for a flood that took only the records the route to this cell (index x + width·y) walks back
  // through: that route is the whole flood's, and no other record or route is read.
  std::optional<std::size_t> route_only_to = std::nullopt;
  // Set by a flood that projected zones and had no target cell: the rules it moved by, which tell a
  // change of the cells it would have followed from one it never looked at.
  struct Run {
    std::int32_t budget_left = 0;  // the budget, INT32_MAX for none
    std::int32_t foreign = 0;      // the zone bits that stop its moves
    bool flying = false;
  };
  std::optional<Run> run = std::nullopt;
};

// Facings and steps: 2 up (y − 1), 3 down (y + 1), 4 left (x − 1), 5 right (x + 1); 1 starts a reach.
inline constexpr std::int32_t kDirectionStart = 1;
inline constexpr std::int32_t kDirectionUp = 2;
inline constexpr std::int32_t kDirectionDown = 3;
inline constexpr std::int32_t kDirectionLeft = 4;
inline constexpr std::int32_t kDirectionRight = 5;

// Movement flag bits.
inline constexpr std::int32_t kMoveFlying = 1;
inline constexpr std::int32_t kMoveIgnoresZones = 2;
inline constexpr std::int32_t kMoveFlatCost = 4;

// --- Threat maps (unit_threat_maps, threat_maps.hpp) ---

// Kind (0 allows the map for twice the budget), range, height bonus, arc, splash radius; compared as
// their 20 bytes.
struct AttackProfile {
  std::int32_t kind = 0;
  std::int32_t range = 0;
  std::int32_t height_bonus = 0;
  std::int32_t arc = 0;
  std::int32_t splash = 0;  // 0 the struck cell only; negative: nothing is marked
  friend bool operator==(const AttackProfile&, const AttackProfile&) = default;
};

// Seven i32 per cell (x, y) at 7·(x + P·y): slot 0 is 1 when the cell is struck, slots 1 to 4 count
// strikes from above, below, the left and the right (seen from the struck cell), 5 and 6 stay 0.
// Never changed once built, so a unit's cache, its grid's clones and the strategy game's units share
// one list.
using StrikeMap = std::shared_ptr<const std::vector<std::int32_t>>;
inline constexpr std::size_t kThreatSlots = 7;

struct ThreatMap {
  StrikeMap near;     // strikes from cells reachable within the budget
  StrikeMap far;      // within twice the budget; only where the call allowed it and the kind is 0
  AttackProfile profile;
};

struct GridUnit {
  std::vector<ThreatMap> threat_maps;  // one entry per profile of the last unit_threat_maps
  std::optional<ReachResult> reach;
  std::int32_t id = 0;
  std::int32_t x = -1;
  std::int32_t y = -1;
  std::int32_t facing = 0;
  std::int32_t body_height = 3;    // height levels
  std::int32_t body_radius = 128;  // against the sub-cell distance table
  std::int32_t movement = 0;       // kMove* bits
  std::int32_t zone_mask = 0;      // low 8 bits: the unit's side bits
  std::int32_t layer_id = 0;       // the cost layer of its floods; 0 none
  std::int32_t zone_height = 1;    // largest height difference its zone reaches across; negative: none
};

// Four corner heights of a cell: 0 top-left, 1 top-right, 2 bottom-left, 3 bottom-right.
using CellCorners = std::array<std::int32_t, 4>;

inline constexpr std::int32_t kFirstLayerId = 0x10000000;
inline constexpr std::int32_t kFirstUnitId = 0x20000000;

struct TacticalGrid {
  std::vector<GridCell> cells;  // index x + width·y; empty until cells are loaded
  std::vector<GridLayer> layers;
  std::vector<GridUnit> units;
  std::vector<CellCorners> corners;
  std::array<std::array<std::int32_t, 16>, 16> sub_cell_distance{};
  std::int32_t height_scale = 0;  // height levels per cell width
  std::int32_t width = 0;         // P
  std::int32_t height = 0;        // Q
  std::int32_t next_layer_id = kFirstLayerId;
  std::int32_t next_unit_id = kFirstUnitId;

  [[nodiscard]] bool has_cells() const noexcept { return !cells.empty(); }
  [[nodiscard]] bool contains(std::int32_t x, std::int32_t y) const noexcept {
    return x >= 0 && y >= 0 && x < width && y < height;
  }
};

// --- Functions over grids ---

// An empty grid (0 × 0) with its sub-cell distance table filled.
[[nodiscard]] TacticalGrid grid_new(std::int32_t height_scale);

// Gives the grid its cells, removing its units, layers and corners and recomputing the corners.
// kGridSizeRefused, the grid unchanged, for a side below 1 or a cell list that is not P·Q long.
[[nodiscard]] GridStatus grid_set_cells(TacticalGrid& grid, std::int32_t width, std::int32_t height,
                                        std::vector<GridCell> cells);

// A deep copy with recomputed corners; none for a grid without cells. The copy's next unit id starts
// again at kFirstUnitId while its units keep theirs. With kDropUnitResults its units come without
// their reach results and threat-map caches, for a caller that floods and maps every unit it reads
// them of (a full table per unit is most of a grid's bytes).
enum class CloneUnitResults : bool { kKeep, kDrop };
[[nodiscard]] std::optional<TacticalGrid> grid_clone(const TacticalGrid& grid,
                                                     CloneUnitResults results = CloneUnitResults::kKeep);

// Appends a layer under the next layer id and gives that id; kGridNoCells (the values dropped) when
// the grid has no cells.
[[nodiscard]] std::expected<std::int32_t, GridStatus> grid_push_layer(TacticalGrid& grid,
                                                                      std::vector<std::int32_t> costs);

// The unit named by the call's second argument gets movement flags and zone mask; kGridNoUnit when
// there is none.
[[nodiscard]] GridStatus grid_set_unit_rule_words(std::span<const VmValue> arguments, std::int32_t flags,
                                                  std::int32_t mask, std::vector<GridUnit>& units);

// The last unit with the id, or null.
[[nodiscard]] GridUnit* find_grid_unit(std::vector<GridUnit>& units, std::int32_t id) noexcept;
[[nodiscard]] const GridUnit* find_grid_unit(const std::vector<GridUnit>& units, std::int32_t id) noexcept;

struct GridPoint {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const GridPoint&, const GridPoint&) = default;
};

// The angle from one cell toward another: 16.16 degrees counter-clockwise from right, up (y
// decreasing) at 90°, in [0°, 360°).
[[nodiscard]] std::int32_t grid_direction_angle(GridPoint from, GridPoint to) noexcept;

// --- The 0xD0 operations (arguments in call order) ---

using LogicArgs = std::span<const VmValue>;
using LogicValue = std::expected<std::int32_t, VmError>;

// The grid named by argument `grid_arg` (the last of that id); kGridNoGrid when there is none.
[[nodiscard]] std::expected<TacticalGrid*, GridStatus> grid_of_arg(VmThread& thread, LogicArgs args, std::size_t grid_arg);
// That grid, then the unit named by argument `unit_arg` in it; kGridNoGrid or kGridNoUnit.
struct GridUnitRef {
  TacticalGrid* grid = nullptr;
  GridUnit* unit = nullptr;
};
[[nodiscard]] std::expected<GridUnitRef, GridStatus> grid_unit_of_args(VmThread& thread, LogicArgs args,
                                                                       std::size_t grid_arg, std::size_t unit_arg);

[[nodiscard]] LogicValue grid_create(VmThread& thread, LogicArgs args);              // 0
[[nodiscard]] LogicValue grid_delete(VmThread& thread, LogicArgs args);              // 1
[[nodiscard]] LogicValue grid_load_cells(VmThread& thread, LogicArgs args);          // 4
[[nodiscard]] LogicValue grid_add_layer(VmThread& thread, LogicArgs args);           // 5
[[nodiscard]] LogicValue grid_add_unit(VmThread& thread, LogicArgs args);            // 16
[[nodiscard]] LogicValue grid_remove_unit(VmThread& thread, LogicArgs args);         // 17
[[nodiscard]] LogicValue grid_clear_unit_reach(VmThread& thread, LogicArgs args);    // 18
[[nodiscard]] LogicValue grid_place_unit(VmThread& thread, LogicArgs args);          // 20
[[nodiscard]] LogicValue grid_set_unit_body(VmThread& thread, LogicArgs args);       // 21
[[nodiscard]] LogicValue grid_set_unit_rules(VmThread& thread, LogicArgs args);      // 22
[[nodiscard]] LogicValue grid_set_unit_layer(VmThread& thread, LogicArgs args);      // 23
[[nodiscard]] LogicValue grid_set_unit_facing(VmThread& thread, LogicArgs args);     // 24
[[nodiscard]] LogicValue grid_facing_angle(VmThread& thread, LogicArgs args);        // 44
[[nodiscard]] LogicValue grid_direction_between(VmThread& thread, LogicArgs args);   // 45

}  // namespace quillmere::vm
