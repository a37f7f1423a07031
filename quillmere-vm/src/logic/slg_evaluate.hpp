#pragma once
// The value of one planning candidate of a strategy state: the acting unit moves to the candidate's cell
// and acts on throw-away copies of the units; then the units whose turn comes before its next one act
// in turn order (allies finishing off its target, enemies striking it, once per facing it may end
// with). The scores per ending facing and, for a plain move, the preferred facing are written into the
// candidate. Engine thread only.

#include <cstddef>
#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "quillmere-vm/src/logic/grid.hpp"
#include "quillmere-vm/src/logic/grid_reach.hpp"
#include "quillmere-vm/src/logic/line_of_fire.hpp"
#include "quillmere-vm/src/logic/slg_score.hpp"
#include "quillmere-vm/src/logic/slg_state.hpp"
#include "quillmere-vm/src/logic/threat_maps.hpp"

namespace quillmere::vm {

struct LogicState;

// What one planning pass may spend, shared by its phases and all its evaluations.
struct PlanWork {
  std::uint64_t flood_bytes = 0;           // bytes the floods touched, charged to the VM pass at the end
  std::uint64_t fire_work = kFireWorkCap;  // line-of-fire allowance left (cells and samples)
  LogicState* holder = nullptr;            // says once when the pass stops valuing
  // Values every candidate the straightforward way: every strike value mapped with its own flood and
  // its own lines of fire. The tests hold the usual pass, which reuses them while no unit of the grid
  // clone moves, to this one.
  bool exhaustive = false;
  // The flood (height limit, no budget, no zones) of each grid unit of the state's grid from targeting,
  // one per unit id, while no unit there has moved since: candidate generation floods the acting unit
  // and its target alike, and takes these instead. Each holds the flood's costs, and what of its records
  // the unit's reach holds: those up to a cost (records_to), or those of the route to one cell
  // (route_to); neither: the reach is another flood's.
  struct TargetingFlood {
    ReachCosts costs;
    std::optional<std::int32_t> records_to;
    std::optional<GridPoint> route_to;
  };
  std::vector<TargetingFlood> targeting_floods;
  std::vector<GridPoint> struck_cells;     // targeting's scratch: a melee unit's enemies' cells
  std::vector<GridPoint> cells_to_settle;  // and the cells beside them
  // What the pass's floods keep between them (not used in the reference mode). The pass never edits
  // cells or layers, and its grid copy holds the same ones.
  FloodReuse flood_reuse;
};

// A unit's strike values at one cell as its threat map of one profile would hold them on the pass's
// grid clone. Between evaluations the clone changes only where the acting unit stands (every other unit
// is put back on the same cell, and floods and lines of fire do not look at facings), so the values hold
// for every candidate with the acting unit on that cell. Outside the exhaustive pass each value is
// only 0 or 1 (struck or not, from each side), which is all the evaluation reads of them.
struct ThreatMemo {
  std::int32_t unit_id = 0;
  std::int32_t height_limit = 0;
  std::int32_t budget = 0;
  AttackProfile profile;
  GridPoint cell;
  std::optional<ThreatCell> value;
};

// Working memory reused across the evaluations of one pass: the unit copies, the turn order with its
// spare places, the cells of a skill's splash, and the strike values worked out for the acting unit's
// present cell.
struct EvaluationScratch {
  // The copies of the units of one state (`units_of`, unchanged between the evaluations), and which
  // of them the last evaluation wrote.
  std::vector<StrategyUnit> units;
  const std::vector<StrategyUnit>* units_of = nullptr;
  std::vector<std::uint8_t> changed;
  // Bit s set where skill slot s of the state's unit is present, per unit (taken with `units`).
  std::vector<std::uint16_t> present_slots;
  // Where each copy's strike maps keep their entries (kStrikeMapCount per copy, taken with `units`),
  // null for a map that is absent or shorter than `strike_entries`: one load finds a map's entry
  // where its vector would take two.
  std::vector<const std::int32_t*> strike_data;
  std::size_t strike_entries = 0;
  // What each copy's strike maps say of the cell `answers_at` (a cell index, -1 outside the grid,
  // kNoCell none yet), one bit per map: which were looked at, and which of those strike it. The
  // candidates of one cell come one after another, and a map's entry misses the cache each time an
  // enemy's turn comes back to it after the floods between.
  struct MapAnswers {
    std::uint64_t looked = 0;
    std::uint64_t struck = 0;
  };
  static_assert(kStrikeMapCount <= 64);
  static constexpr std::ptrdiff_t kNoCell = PTRDIFF_MIN;
  std::vector<MapAnswers> answers;
  std::ptrdiff_t answers_at = kNoCell;
  // Whether each copy's basic strike map (within the budget) strikes the cell `cell` (-1 none asked).
  struct BasicAnswer {
    std::ptrdiff_t cell = -1;
    bool struck = false;
  };
  std::vector<BasicAnswer> basic_answers;
  // The parts of each copy's attack estimates (per profile, as threat_of) that depend only on its and
  // its target's blocks, on the target `target` (-1 none yet), made while both copies were as the state
  // holds them: so they are again whenever both are (taken with `units`).
  struct PartsOn {
    std::int32_t target = -1;
    AttackParts parts;
  };
  std::vector<PartsOn> attack_parts;
  // Whether a unit of the state has a present skill slot that applies a status (taken with `units`).
  bool status_strikes = false;
  // The grid unit of each copy on the grid clone (whose units stay the same for the pass), found once
  // per grid id, and the clone's units they were found in.
  struct GridUnitOf {
    bool known = false;
    std::int32_t id = 0;
    GridUnit* unit = nullptr;
  };
  std::vector<GridUnitOf> grid_units;
  const GridUnit* grid_units_at = nullptr;
  // What the last evaluation placed the clone's units for: the state's units, the clone and its units,
  // and the acting unit's cell.
  struct PlacedFor {
    const std::vector<StrategyUnit>* units_of = nullptr;
    const TacticalGrid* clone = nullptr;
    const GridUnit* units_at = nullptr;
    std::size_t unit_count = 0;
    GridPoint cell;
    friend bool operator==(const PlacedFor&, const PlacedFor&) = default;
  };
  PlacedFor placed;
  // What the turns after the acting unit's action came to for the candidates placed as `placed` (the
  // list starts anew when the units are placed again). Those turns read of a candidate no more than
  // what is kept here with them: the copies' hit points (`turns_hit_points`, one run of the copies'
  // count per entry) and the acting unit's cell, wait and next turn, while no copy was written
  // otherwise and the turn order is the state's; the approach side the candidate faces, the angle its
  // action left, its target, whether it is a plain move and what facing it already prefers; and, when
  // an ally strikes the acting unit as its target, the facing the last evaluation left the acting grid
  // unit with (0 otherwise). Candidates that agree on all of it (a heal of a unit at full health and a
  // heal of another toward the same side) find the same turns, without a strike value left to work
  // out.
  struct TurnsFor {
    GridPoint cell;
    bool move = false;
    std::int32_t preferred = -1;
    // The side the candidate faces (-1 all), or for turns worked out for all sides at once, the side
    // of the basic attack's approach row the enemies did not choose (-1 none).
    bool all_sides = false;
    std::int32_t facing_side = -1;
    std::int32_t next = 0;
    std::int32_t wait = 0;
    std::int32_t angle = 0;
    std::int32_t target = -1;
    std::int32_t acting_facing = 0;
    friend bool operator==(const TurnsFor&, const TurnsFor&) = default;
  };
  struct TurnsKept {
    TurnsFor inputs;
    std::int32_t total = 0;                // what the turns added to the candidate's score
    std::array<std::int32_t, 4> penalty{};  // per ending facing
    std::int32_t preferred = -1;           // the preferred facing after them
    std::int32_t acting_facing = 0;        // and the acting grid unit's facing
    bool struck = false;                   // whether an enemy struck the acting unit
  };
  std::vector<TurnsKept> turns;
  std::vector<std::int32_t> turns_hit_points;
  std::vector<std::int32_t> order;
  std::vector<FireCell> cells;
  std::vector<ThreatMemo> threats;
  std::optional<GridPoint> threats_for;  // the acting grid unit's cell the memos belong to
  // Where each copy's memo of each profile (0 the basic attack, 1 + s skill slot s) was last found or
  // made, plus one (0: not yet); checked against the whole key before use, so a copy whose entries
  // changed since looks its memo up in the list again. The top bit says it was found for the copy as
  // the state holds it: while the copy is so again, only the memo's cell needs checking.
  std::vector<std::uint32_t> threat_of;

  // Kept while the evaluations use the same grid clone (`clone`), with the cell each grid unit of it
  // stood on when last looked at (`placed_for`):
  // a scanner of the clone that remembers the lines of fire it tested, and which flood (height limit
  // and budget, zones projected) each grid unit's reach holds. A unit is flooded again only for
  // another flood, or when units moved where its flood would now block, enter or stop otherwise;
  // the lines of fire of units standing and aiming alike are traced once.
  struct HeldFlood {
    std::int32_t unit_id = 0;
    std::int32_t height_limit = 0;
    std::int32_t budget = 0;
  };
  std::optional<FireScanner> scanner;
  ThreatSplashCentres centres;  // what the scanner found
  const TacticalGrid* clone = nullptr;
  std::vector<GridPoint> placed_for;
  std::vector<HeldFlood> floods;
  std::vector<GridPoint> moved;  // the cells left and entered since, in pairs
  MovedCellMarks moved_marks;    // the cells around them as the held floods would see them now
};

// The candidate's direction from (x0, y0) toward (x1, y1): 0 up, 1 down, 2 left, 3 right (3 for the same
// cell), by the whole-degree angle between them.
[[nodiscard]] std::int32_t slg_direction_toward(GridPoint from, GridPoint to) noexcept;

// Scores candidate `index` of the state for its acting unit (which must be below the unit count) on the
// pass's grid clone `grid`: rewrites entries 7 and 13 to 16 of the candidate. The grid keeps the unit
// cells of this evaluation and the acting unit's facing; the state's units are not changed.
void slg_evaluate(StrategyState& state, std::size_t index, TacticalGrid& grid, EvaluationScratch& scratch, PlanWork& work);

}  // namespace quillmere::vm
