#include "quillmere-vm/src/logic/slg_plan.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <optional>
#include <utility>

#include "platform/log/log.hpp"
#include "quillmere-vm/src/logic/grid_reach.hpp"
#include "quillmere-vm/src/logic/line_of_fire.hpp"
#include "quillmere-vm/src/logic/logic_state.hpp"
#include "quillmere-vm/src/logic/msvc_qsort.hpp"

namespace quillmere::vm {
namespace {

bool allies(const UnitBlock& a, const UnitBlock& b) noexcept { return (a[kUnitSides] & b[kUnitSides]) != 0; }

void flood(TacticalGrid& grid, std::int32_t unit_id, std::int32_t height_limit, std::int32_t budget, bool zones, PlanWork& work) {
  std::uint64_t touched = 0;
  (void)grid_flood_fill(grid, unit_id, height_limit, budget, -1, -1, zones, &touched, work.exhaustive ? nullptr : &work.flood_reuse);
  work.flood_bytes += touched;
}

// What a reader of a targeting flood's costs needs: every cell; whatever part is held (routes, and
// readers that make the whole pass where they read past it); or the cells from which the given ones
// are struck in melee.
enum class CostsRead : std::uint8_t { kEveryCell, kHeldPart, kStrikeNeighbours };

// The unlimited flood without zones that targeting and candidate generation make, held for the unit
// in `work` and not made again while the unit holds it. Its costs answer every question but the
// routes; targeting_route takes the records a route needs. For kStrikeNeighbours the costs stop once
// every cell beside those in `beside_of` is settled. The reference mode floods the plain way every time
// and holds nothing (null).
PlanWork::TargetingFlood* targeting_flood(TacticalGrid& grid, std::int32_t unit_id, std::int32_t height_limit, PlanWork& work,
                                          CostsRead read = CostsRead::kEveryCell, std::span<const GridPoint> beside_of = {}) {
  if (work.exhaustive) {
    flood(grid, unit_id, height_limit, 0, false, work);
    return nullptr;
  }
  std::optional<std::span<const GridPoint>> wait_for;
  if (read == CostsRead::kStrikeNeighbours) {
    work.cells_to_settle.clear();
    for (const GridPoint& at : beside_of)
      for (const GridPoint step : {GridPoint{0, -1}, GridPoint{0, 1}, GridPoint{-1, 0}, GridPoint{1, 0}})
        work.cells_to_settle.push_back({wrapping_add(at.x, step.x), wrapping_add(at.y, step.y)});
    wait_for = work.cells_to_settle;
  }
  auto& held = work.targeting_floods;
  auto found = std::ranges::find_if(held, [unit_id](const PlanWork::TargetingFlood& f) { return f.costs.unit_id == unit_id; });
  const bool same = found != held.end() && found->costs.height_limit == height_limit;
  if (same && (!found->costs.settled_to || read == CostsRead::kHeldPart)) return &*found;
  if (found == held.end()) found = held.emplace(held.end());
  std::uint64_t touched = 0;
  // Every reader reads costs alone; a route takes the moves it walks back through from them.
  (void)grid_flood_costs(grid, unit_id, height_limit, 0, false, found->costs, &touched, &work.flood_reuse, wait_for, true);
  work.flood_bytes += touched;
  // A flood made whole left every record in the unit's reach, and more of the same flood keeps the
  // records taken so far; any other left the reach as it was.
  if (found->costs.whole_records) {
    found->records_to = std::numeric_limits<std::int32_t>::max();
  } else if (!same) {
    found->records_to.reset();
    found->route_to.reset();
  }
  return &*found;
}

// Where a cell lies in a flood's costs; none outside them, or when they hold no flood.
std::optional<std::size_t> cost_index(const ReachCosts& costs, GridPoint at) noexcept {
  if (!costs.holds_flood() || at.x < 0 || at.y < 0 || at.x >= costs.width || at.y >= costs.height) return std::nullopt;
  return static_cast<std::size_t>(at.x) + static_cast<std::size_t>(costs.width) * static_cast<std::size_t>(at.y);
}

// The cells of the route to `to` in the unit's reach. A held targeting flood first takes the records
// that route walks back through (none when its records already hold it); a cell it does not enter has
// no route, as the whole flood's records would say.
std::expected<std::vector<GridPoint>, GridStatus> targeting_route(TacticalGrid& grid, PlanWork::TargetingFlood* held,
                                                                  std::int32_t unit_id, GridPoint to, PlanWork& work) {
  if (held != nullptr) {
    const auto at = cost_index(held->costs, to);
    if (!at) return std::unexpected(kGridNotReached);
    // A stopped pass knows only the cells it settled; a cell past them may still be entered.
    if (held->costs.settled_to && !held->costs.entered(*at))
      held = targeting_flood(grid, held->costs.unit_id, held->costs.height_limit, work);
    if (!held->costs.entered(*at)) return std::unexpected(kGridNotReached);
    const bool held_records = held->records_to && *held->records_to >= held->costs.cost(*at);
    if (!held_records && held->route_to != to) {
      std::uint64_t touched = 0;
      const GridStatus status = grid_route_records(grid, held->costs, to, &touched, &work.flood_reuse);
      work.flood_bytes += touched;
      if (status != kGridOk) return std::unexpected(status);
      held->records_to.reset();
      held->route_to = to;
    }
  }
  return route_cells_to_cell(grid.units, unit_id, to.x, to.y);
}

// The unit's reach record at a cell, or null (no unit, no reach result, the cell outside it).
const ReachRecord* record_at(const GridUnit* unit, GridPoint at) noexcept {
  if (unit == nullptr || !unit->reach) return nullptr;
  const ReachResult& reach = *unit->reach;
  if (at.x < 0 || at.y < 0 || at.x >= reach.width || at.y >= reach.height || reach.records.empty()) return nullptr;
  return &reach.records[static_cast<std::size_t>(at.x) + static_cast<std::size_t>(reach.width) * static_cast<std::size_t>(at.y)];
}
const ReachRecord* record_at(const TacticalGrid& grid, std::int32_t unit_id, GridPoint at) noexcept {
  return record_at(find_grid_unit(grid.units, unit_id), at);
}

// How far apart two cells lie along the axis where they lie farther apart: a line of fire reaches no
// farther than a box of its reach radius.
std::int64_t cells_apart(GridPoint a, GridPoint b) noexcept {
  return std::max(std::abs(std::int64_t{a.x} - b.x), std::abs(std::int64_t{a.y} - b.y));
}

GridPoint grid_cell_of(const TacticalGrid& grid, std::int32_t unit_id) noexcept {
  const GridUnit* unit = find_grid_unit(grid.units, unit_id);
  return unit != nullptr ? GridPoint{unit->x, unit->y} : GridPoint{0, 0};
}

// The first of the units standing on the cell (by entries 525 and 526), or -1.
std::ptrdiff_t unit_on(const std::vector<StrategyUnit>& units, GridPoint at) noexcept {
  for (std::size_t u = 0; u < units.size(); ++u)
    if (units[u].block[kUnitCellX] == at.x && units[u].block[kUnitCellY] == at.y) return static_cast<std::ptrdiff_t>(u);
  return -1;
}

// --- Targeting ---

enum class Affinity : std::uint8_t { Neutral, Advantaged, Disadvantaged };

// The class of a unit of class `other` for a unit of class `own`: the next class in the cycle is
// advantaged, the one before disadvantaged. Without a cycle every unit is neutral.
Affinity affinity_of(std::int32_t cycle, std::int32_t own, std::int32_t other) noexcept {
  if (cycle == 0) return Affinity::Neutral;
  const std::int64_t n = cycle;
  if (other == (own + std::int64_t{1}) % n) return Affinity::Advantaged;
  if (other == (own + n - 1) % n) return Affinity::Disadvantaged;
  return Affinity::Neutral;
}

// Melee: the cheapest free neighbour of j's cell that unit i reaches (the first on equal cost).
void melee_distance(const TacticalGrid& grid, const PlanWork::TargetingFlood* held, const UnitBlock& attacker, GridPoint at,
                    std::int32_t& dist, GridPoint& cell) {
  dist = -1;
  std::optional<std::int32_t> best;
  const auto take = [&](GridPoint beside, std::int32_t cost) {
    if (best && cost >= *best) return;
    best = cost;
    cell = beside;
  };
  if (held != nullptr) {
    const auto beside = strike_neighbours(held->costs, at.x, at.y);
    if (!beside) return;
    for (const std::optional<GridPoint>& p : *beside)
      if (p) take(*p, held->costs.cost(*cost_index(held->costs, *p)));
  } else {
    const auto neighbours = reach_neighbours(grid.units, attacker[kUnitGridId], at.x, at.y);
    if (!neighbours) return;
    for (std::size_t k = 0; k < 4; ++k) {
      if ((*neighbours)[1 + k] < 0) continue;
      const GridPoint beside{(*neighbours)[7 + 2 * k], (*neighbours)[8 + 2 * k]};
      const ReachRecord* record = record_at(grid, attacker[kUnitGridId], beside);
      if (record != nullptr && record->reached != 0) take(beside, record->cost);
    }
  }
  if (best) dist = *best;
}

std::vector<std::size_t> cells_of_each_height(const TacticalGrid& grid);

// Ranged: for every unit still unplaced, the cost of the first cell (in cost order) from which it can be
// struck, and that cell.
void ranged_distances(const TacticalGrid& grid, const PlanWork::TargetingFlood* held, const UnitBlock& attacker,
                      const std::vector<StrategyUnit>& units, std::vector<std::int32_t>& dist, std::vector<GridPoint>& cell,
                      FireScanner& scanner, std::vector<FireCell>& struck, std::vector<std::uint64_t>& keys,
                      std::vector<std::uint32_t>& boxed, bool exhaustive, std::optional<std::vector<std::size_t>>& height_cells) {
  const auto none_left = [&dist] { return std::ranges::none_of(dist, [](std::int32_t d) { return d < 0; }); };
  if (none_left()) return;
  std::vector<GridPoint> asked;
  // For one attacker a cell's reach radius depends on nothing of the cell but its height (the cells
  // read lie on the grid): it is worked out once a height, and asked again once the scanner's
  // allowance runs out, which makes it -1.
  std::vector<std::pair<std::int32_t, std::int64_t>> radius_at_height;
  std::pair<std::int32_t, std::int64_t> last_radius{0, -1};  // of the last height asked, once one is
  const auto query_from = [&](GridPoint from) {
    return FireQuery{from.x, from.y, attacker[kUnitAttackRange], attacker[kUnitAttackHeightBonus], attacker[kUnitAttackArc],
                     true, true, true};
  };
  // An attack without a height bonus reaches as far from every cell (its reach depends on no origin):
  // then no cell's height is read for its radius, and a target too far across is answered without a
  // call.
  const std::optional<FireScanner::UniformReach> uniform = exhaustive ? std::nullopt : scanner.uniform_reach(query_from({0, 0}));
  const auto radius_of = [&](const FireQuery& query) {
    if (scanner.exhausted()) return scanner.reach_radius(query);
    if (uniform) return uniform->radius;
    const std::int32_t height =
        grid.cells[static_cast<std::size_t>(query.x) + static_cast<std::size_t>(grid.width) * static_cast<std::size_t>(query.y)].height;
    if (height == last_radius.first && !radius_at_height.empty()) return last_radius.second;
    auto known = std::ranges::find(radius_at_height, height, &std::pair<std::int32_t, std::int64_t>::first);
    if (known == radius_at_height.end()) known = radius_at_height.emplace(known, height, scanner.reach_radius(query));
    last_radius = *known;
    return known->second;
  };
  // The units still unplaced, in unit order, their cells, and the box of those.
  std::vector<std::size_t> unplaced;
  std::vector<GridPoint> unplaced_at;
  unplaced.reserve(units.size());
  unplaced_at.reserve(units.size());
  asked.reserve(units.size());
  for (std::size_t j = 0; j < units.size(); ++j) {
    if (dist[j] >= 0) continue;
    unplaced.push_back(j);
    unplaced_at.push_back(cell[j]);
  }
  std::int64_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  const auto box_unplaced = [&] {
    x0 = y0 = std::numeric_limits<std::int64_t>::max();
    x1 = y1 = std::numeric_limits<std::int64_t>::min();
    for (const GridPoint& at : unplaced_at) {
      x0 = std::min<std::int64_t>(x0, at.x);
      x1 = std::max<std::int64_t>(x1, at.x);
      y0 = std::min<std::int64_t>(y0, at.y);
      y1 = std::max<std::int64_t>(y1, at.y);
    }
  };
  box_unplaced();
  // Whether a unit still unplaced lies within `radius` (the query's reach radius: no cell farther
  // across is struck) of the cell. Most cells read lie too far from every one: those are passed over
  // at once, by the box of the units' cells and then without a branch per unit.
  const auto near_unplaced = [&](GridPoint from, std::int64_t radius) {
    if (from.x < x0 - radius || from.x > x1 + radius || from.y < y0 - radius || from.y > y1 + radius) return false;
    bool near = false;
    for (const GridPoint& at : unplaced_at) near |= cells_apart(at, from) <= radius;
    return near;
  };
  // Places the units still unplaced near the cell that can be struck from it; true once none is left.
  // A struck cell places the first unit still unplaced there, so only those units' cells need a line of
  // fire: each asked alone, once, in unit order (which gives the same first unit).
  const auto strike_near = [&](const FireQuery& query, GridPoint from, std::int32_t cost, std::int64_t radius) {
    asked.clear();
    std::size_t left = 0;
    for (const std::size_t j : unplaced) {
      if (cells_apart(cell[j], {from.x, from.y}) <= radius && std::ranges::find(asked, cell[j]) == asked.end()) {
        asked.push_back(cell[j]);
        if (uniform ? scanner.strikes(query, cell[j], *uniform) : scanner.strikes(query, cell[j])) {
          dist[j] = cost;
          cell[j] = {from.x, from.y};
          continue;
        }
      }
      unplaced_at[left] = cell[j];
      unplaced[left++] = j;
    }
    if (left == unplaced.size()) return false;
    unplaced.resize(left);
    unplaced_at.resize(left);
    box_unplaced();
    return unplaced.empty();
  };
  // Places the units still unplaced that can be struck from the cell; true once none is left.
  const auto strike_from = [&](GridPoint from, std::int32_t cost) {
    const FireQuery query = query_from(from);
    if (!exhaustive) {
      const std::int64_t radius = radius_of(query);
      return near_unplaced(from, radius) && strike_near(query, from, cost, radius);
    }
    (void)scanner.scan(query, struck);
    for (const FireCell& hit : struck) {
      for (std::size_t j = 0; j < units.size(); ++j) {
        if (dist[j] >= 0 || cell[j] != GridPoint{hit.x, hit.y}) continue;
        dist[j] = cost;
        cell[j] = {from.x, from.y};
        break;
      }
    }
    return none_left();
  };
  // Every listed cell is entered, so the cost it is listed with is its record's. The loop mostly ends
  // long before the last cell, so outside the reference mode the cells are sorted only as far as read,
  // packed with their costs, and those far from every unit still unplaced are passed over in the loop.
  if (held == nullptr || exhaustive || !listed_cost_keys(held->costs, keys)) {
    const auto cells = held != nullptr ? msvc_qsort_cell_costs(held->costs) : msvc_qsort_cell_costs(grid.units, attacker[kUnitGridId]);
    if (!cells) return;
    for (const CellCost& from : *cells)
      if (strike_from({from.x, from.y}, from.cost)) return;
    return;
  }
  // The widest reach radius from any height the grid has (one cell of each in `height_cells`, found when
  // a unit first needs them): a cell farther than that from the box of the units still unplaced is
  // passed over without reading its height. None (-1) when the heights are not known or the scanner's
  // allowance has run out.
  std::int64_t widest = -1;
  if (!scanner.exhausted() && uniform) {
    widest = uniform->radius;
  } else if (!scanner.exhausted()) {
    if (!height_cells) height_cells = cells_of_each_height(grid);
    const auto width = static_cast<std::size_t>(grid.width);
    for (const std::size_t at : *height_cells)
      widest = std::max(widest, radius_of(query_from({static_cast<std::int32_t>(at % width), static_cast<std::int32_t>(at / width)})));
  }
  // The box of the units still unplaced widened by that reach, as offsets a cell's coordinates must not
  // pass (one unsigned comparison an axis), kept as the box shrinks.
  const auto widened = [&] {
    return std::array<std::int64_t, 4>{x0 - widest, x1 - x0 + 2 * widest, y0 - widest, y1 - y0 + 2 * widest};
  };
  std::array<std::int64_t, 4> near_box = widened();
  std::size_t placed = unplaced.size();
  MsvcSortedFront sorted(std::span<std::uint64_t>(keys), CostKeyOrder{});
  const std::uint64_t* const items = keys.data();
  const auto in_box = [&](GridPoint from) {
    return widest < 0 || ((static_cast<std::uint64_t>(from.x - near_box[0]) <= static_cast<std::uint64_t>(near_box[1])) &
                          (static_cast<std::uint64_t>(from.y - near_box[2]) <= static_cast<std::uint64_t>(near_box[3])));
  };
  // Never shrunk, and written before it is read: a table kept for the next unit needs no clearing.
  if (boxed.size() < keys.size()) boxed.resize(keys.size());
  // Most cells read lie outside the box, in no order a branch predicts: a run's cells inside it are
  // listed first without a branch per cell, then read (the box may shrink between, so each is looked
  // at again).
  for (std::size_t k = 0; k < sorted.size();) {
    const std::size_t end = sorted.in_place_from(k);
    std::size_t count = 0;
    for (; k < end; ++k) {
      boxed[count] = static_cast<std::uint32_t>(k);
      count += in_box(cell_of_key(items[k])) ? 1 : 0;
    }
    for (std::size_t b = 0; b < count; ++b) {
      const std::uint64_t key = items[boxed[b]];
      const GridPoint from = cell_of_key(key);
      if (!in_box(from)) continue;
      const FireQuery query = query_from(from);
      const std::int64_t radius = radius_of(query);
      if (near_unplaced(from, radius) && strike_near(query, from, cost_of_key(key), radius)) return;
      if (unplaced.size() != placed) {
        placed = unplaced.size();
        near_box = widened();
      }
    }
  }
}

// Whether unit j (class cj, distance d) replaces the current choice (class current, distance D): a
// nearer unit of a better class, or one of a better class not much further; among neutral units only
// one at most half as far.
bool replaces(std::int64_t d, Affinity cj, std::int64_t D, Affinity current, std::int64_t margin) noexcept {
  using enum Affinity;
  if (D == 0) return true;
  if (d < D)
    return (cj == Advantaged && !(current == Advantaged && 2 * d > D)) || (cj == Neutral && current == Disadvantaged) ||
           (cj == Neutral && current != Advantaged && 2 * d <= D);
  if (d < D + margin) return (cj == Advantaged && current != Advantaged) || (cj == Neutral && current == Disadvantaged);
  return false;
}

// `grid_cells`: where each unit's grid unit stands (empty in the reference mode, which finds each).
void target_unit(StrategyState& state, std::size_t i, PlanWork& work, FireScanner& scanner, std::vector<FireCell>& struck,
                 std::vector<std::int32_t>& dist, std::vector<GridPoint>& cell, std::vector<std::uint64_t>& keys,
                 std::vector<std::uint32_t>& boxed, std::optional<std::vector<std::size_t>>& height_cells,
                 std::span<const GridPoint> grid_cells) {
  TacticalGrid& grid = *state.grid;
  std::vector<StrategyUnit>& units = state.units;
  const std::size_t n = units.size();
  UnitBlock& b = units[i].block;
  const auto cell_of_unit = [&](std::size_t j) {
    return grid_cells.empty() ? grid_cell_of(grid, units[j].block[kUnitGridId]) : grid_cells[j];
  };
  const bool melee = b[kUnitAttackRange] == 1;
  // A melee unit reads only the cells beside its enemies (and a route): its costs stop once those are
  // settled. A ranged unit orders every cell it reaches.
  std::vector<GridPoint>& enemies = work.struck_cells;
  enemies.clear();
  if (melee)
    for (std::size_t j = 0; j < n; ++j)
      if (!allies(b, units[j].block) && units[j].block[kUnitGridId] != 0) enemies.push_back(cell_of_unit(j));
  PlanWork::TargetingFlood* const held = targeting_flood(grid, b[kUnitGridId], b[kUnitHeightLimit], work,
                                                         melee ? CostsRead::kStrikeNeighbours : CostsRead::kEveryCell, enemies);
  dist.assign(n, 0);
  cell.assign(n, GridPoint{0, 0});
  for (std::size_t j = 0; j < n; ++j) {
    const UnitBlock& other = units[j].block;
    if (allies(b, other) || other[kUnitGridId] == 0) continue;
    if (melee) {
      melee_distance(grid, held, b, cell_of_unit(j), dist[j], cell[j]);
    } else {
      dist[j] = -1;
      cell[j] = cell_of_unit(j);
    }
  }
  if (!melee) ranged_distances(grid, held, b, units, dist, cell, scanner, struck, keys, boxed, work.exhaustive, height_cells);

  const std::int32_t cycle = state.cycle_length;
  std::int32_t chosen = b[kUnitTarget];
  std::int64_t chosen_dist = 0;
  Affinity chosen_class = Affinity::Neutral;
  GridPoint destination{b[kUnitDestinationX], b[kUnitDestinationY]};
  if (const std::int32_t t = slg_target_of(b, n); t >= 0 && dist[static_cast<std::size_t>(t)] > 0) {
    chosen_dist = dist[static_cast<std::size_t>(t)];
    chosen_class = affinity_of(cycle, b[kUnitClass], units[static_cast<std::size_t>(t)].block[kUnitClass]);
  }
  for (std::size_t j = 0; j < n; ++j) {
    if (dist[j] <= 0) continue;
    const Affinity cj = affinity_of(cycle, b[kUnitClass], units[j].block[kUnitClass]);
    if (!replaces(dist[j], cj, chosen_dist, chosen_class, b[kUnitMoveBudget])) continue;
    chosen = static_cast<std::int32_t>(j);
    chosen_dist = dist[j];
    chosen_class = cj;
    destination = cell[j];
  }
  b[kUnitTarget] = chosen;
  b[kUnitDestinationX] = destination.x;
  b[kUnitDestinationY] = destination.y;

  // This turn's step: the last cell of the route there within the move budget.
  if (slg_target_of(b, n) < 0) return;
  const auto route = targeting_route(grid, held, b[kUnitGridId], destination, work);
  if (!route) return;
  const GridUnit* const unit = find_grid_unit(grid.units, b[kUnitGridId]);
  for (const GridPoint& step : *route) {
    const ReachRecord* record = record_at(unit, step);
    if (record == nullptr || record->reached == 0 || record->cost > b[kUnitMoveBudget]) continue;
    b[kUnitStepX] = step.x;
    b[kUnitStepY] = step.y;
  }
}

// --- Candidates ---

// The facing the unit arrives with at a cell: the opposite of the direction its record points back
// along; the start cell keeps its own code (1), a cell never entered keeps the facing carried so far.
std::int32_t arrival_facing(const ReachRecord* record, std::int32_t carried) noexcept {
  const std::int32_t r = record != nullptr ? record->direction : 0;
  switch (r) {
    case 0: return carried;
    case kDirectionUp: return kDirectionDown;
    case kDirectionDown: return kDirectionUp;
    case kDirectionLeft: return kDirectionRight;
    case kDirectionRight: return kDirectionLeft;
    default: return r;
  }
}

// Whether a skill aimed at a cell is worth listing: damage and mode 4 against enemies, healing and
// modes 2 and 3 for allies, any other mode always.
bool skill_suits(std::int32_t mode, bool enemy, bool ally) noexcept {
  if (mode == 0 || mode == 4) return enemy;
  if (mode >= 1 && mode <= 3) return ally;
  return true;
}

// The attacks and skill uses from the move's cell, in scan order. `trace_all` scans every cell in reach
// (the reference mode); otherwise a cell's trajectory is traced only when the cell would give an action:
// the same cells in the same order, since strikes() answers for one cell what a scan lists.
void append_actions(std::vector<PlanCandidate>& out, const PlanCandidate& move, const std::vector<StrategyUnit>& units,
                    const UnitBlock& acting, FireScanner& scanner, std::vector<FireCell>& struck, std::vector<FireCell>& area,
                    bool trace_all) {
  const GridPoint at{move[kCandidateX], move[kCandidateY]};
  const auto action = [&](std::int32_t kind, std::int32_t slot, GridPoint target) {
    PlanCandidate c = move;
    c[kCandidateAction] = kind;
    c[kCandidateSlot] = slot;
    c[kCandidateTargetX] = target.x;
    c[kCandidateTargetY] = target.y;
    out.push_back(c);
  };
  // Every struck cell `gives` an action for, in scan order; outside the reference mode only cells inside
  // `within` may give one.
  const auto for_each_giving = [&](const FireQuery& query, std::optional<GridBox> within, auto&& gives, auto&& act) {
    if (trace_all) {
      (void)scanner.scan(query, struck);
      for (const FireCell& hit : struck)
        if (gives(hit)) act(hit);
      return;
    }
    (void)scanner.in_reach(query, struck, within);
    for (const FireCell& hit : struck)
      if (gives(hit) && scanner.strikes(query, {hit.x, hit.y})) act(hit);
  };
  for_each_giving(
      {at.x, at.y, acting[kUnitAttackRange], acting[kUnitAttackHeightBonus], acting[kUnitAttackArc], true, false, true}, std::nullopt,
      [&](const FireCell& hit) {
        const std::ptrdiff_t u = unit_on(units, {hit.x, hit.y});
        return u >= 0 && !allies(units[static_cast<std::size_t>(u)].block, acting);
      },
      [&](const FireCell& hit) { action(kActionAttack, -1, {hit.x, hit.y}); });
  for (std::size_t s = 0; s < kSkillSlotCount; ++s) {
    const SkillSlot slot = skill_slot(acting, s);
    if (slot[kSlotPresent] == 0) continue;
    const auto slot_index = static_cast<std::int32_t>(s);
    const std::int32_t splash = slot[kSlotSplash];
    if (splash < 0) {
      action(kActionSkill, slot_index, {-1, -1});
      continue;
    }
    const std::int32_t mode = slot[kSlotEffect];
    // A splash marks a side only for a unit on a cell it lists, and it lists no cell beyond its reach
    // radius: an aim with no unit of the side the skill wants that near does not suit, scan or not. The
    // radius is the same for every aim (a splash has no height bonus, so its reach does not depend on
    // the aim's height).
    const bool sided = !trace_all && splash > 0 && mode >= 0 && mode <= 4;
    const bool wants_enemy = mode == 0 || mode == 4;
    const std::int64_t splash_radius = sided ? scanner.reach_radius({at.x, at.y, splash, 0, 0, true, false, false}) : -1;
    const auto wanted_near = [&](const StrategyUnit& u, GridPoint aim) {
      return allies(u.block, acting) != wants_enemy && cells_apart({u.block[kUnitCellX], u.block[kUnitCellY]}, aim) <= splash_radius;
    };
    std::optional<GridBox> aims;
    if (sided) {
      // The box of the cells that near a unit of that side: only aims inside it are looked at.
      std::int64_t x0 = std::numeric_limits<std::int64_t>::max(), y0 = x0, x1 = std::numeric_limits<std::int64_t>::min(), y1 = x1;
      for (const StrategyUnit& u : units) {
        if (allies(u.block, acting) == wants_enemy || splash_radius < 0) continue;
        x0 = std::min(x0, std::int64_t{u.block[kUnitCellX]} - splash_radius);
        x1 = std::max(x1, std::int64_t{u.block[kUnitCellX]} + splash_radius);
        y0 = std::min(y0, std::int64_t{u.block[kUnitCellY]} - splash_radius);
        y1 = std::max(y1, std::int64_t{u.block[kUnitCellY]} + splash_radius);
      }
      if (x0 > x1) continue;  // no aim suits
      const auto to_i32 = [](std::int64_t v) {
        return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
      };
      aims = GridBox{to_i32(x0), to_i32(y0), to_i32(x1), to_i32(y1)};
    }
    const auto suits = [&](const FireCell& aim) {
      bool enemy = false;
      bool ally = false;
      if (splash > 0) {
        if (sided && std::ranges::none_of(units, [&](const StrategyUnit& u) { return wanted_near(u, {aim.x, aim.y}); })) return false;
        (void)scanner.scan({aim.x, aim.y, splash, 0, 0, true, false, false}, area);
        if (area.empty()) return false;
        for (const FireCell& hit : area) {
          const std::ptrdiff_t u = unit_on(units, {hit.x, hit.y});
          if (u < 0) continue;
          (allies(units[static_cast<std::size_t>(u)].block, acting) ? ally : enemy) = true;
        }
      } else {
        const std::ptrdiff_t u = unit_on(units, {aim.x, aim.y});
        if (u < 0) return false;
        (allies(units[static_cast<std::size_t>(u)].block, acting) ? ally : enemy) = true;
      }
      return skill_suits(mode, enemy, ally);
    };
    for_each_giving({at.x, at.y, slot[kSlotRange], slot[kSlotHeightBonus], slot[kSlotArc], splash == 0, false, false}, aims, suits,
                    [&](const FireCell& aim) { action(kActionSkill, slot_index, {aim.x, aim.y}); });
  }
}

// Moves the reach results of one grid's units to the units at the same places of its clone.
void lend_reach_tables(TacticalGrid& from, TacticalGrid& to) noexcept {
  const std::size_t n = std::min(from.units.size(), to.units.size());
  for (std::size_t u = 0; u < n; ++u) std::swap(from.units[u].reach, to.units[u].reach);
}

// The first cell of each height the grid's cells have, in row order; none when they have more than
// 16 (as many range tables as a scanner keeps: a reach radius for each would then cost more than it
// saves).
std::vector<std::size_t> cells_of_each_height(const TacticalGrid& grid) {
  constexpr std::size_t kMostHeights = 16;
  std::vector<std::size_t> firsts;
  std::vector<std::int32_t> heights;
  std::uint32_t low_heights = 0;  // of the heights 0 to 31, those seen
  if (grid.width <= 0 || grid.height <= 0) return firsts;
  const std::size_t cells = std::min(grid.cells.size(), static_cast<std::size_t>(grid.width) * static_cast<std::size_t>(grid.height));
  for (std::size_t at = 0; at < cells; ++at) {
    const std::int32_t height = grid.cells[at].height;
    const bool low = height >= 0 && height < 32;
    if (low ? (low_heights >> height & 1u) != 0 : std::ranges::find(heights, height) != heights.end()) continue;
    if (heights.size() == kMostHeights) return {};
    if (low) low_heights |= 1u << height;
    heights.push_back(height);
    firsts.push_back(at);
  }
  return firsts;
}

[[gnu::cold]] void say_stopped(LogicState* holder, std::size_t left, std::size_t total) {
  if (holder == nullptr || holder->plan_stop_said) return;
  holder->plan_stop_said = true;
  QM_WARN("quillmere_vm", "strategy planning pass stopped valuing: its floods touched over {} bytes; {} of {} candidates "
          "stay unscored", kPlanFloodByteCap, left, total);
}

}  // namespace

void slg_target_units(StrategyState& state, PlanWork& work) {
  if (!state.grid) return;
  work.targeting_floods.clear();
  // Nothing moves while the units choose their targets: one scanner serves them all.
  FireScanner scanner(*state.grid, work.fire_work);
  if (!work.exhaustive) scanner.prove_clear_lines();
  std::vector<FireCell> struck;
  std::vector<std::int32_t> dist;
  std::vector<GridPoint> cell;
  std::vector<std::uint64_t> keys;   // a ranged unit's listed cells, kept for the next one's
  std::vector<std::uint32_t> boxed;  // and which of a run of them lie near the units still unplaced
  std::optional<std::vector<std::size_t>> height_cells;  // one cell of each height, once a ranged unit needs them
  // No grid unit moves while the units choose their targets.
  std::vector<GridPoint> grid_cells;
  if (!work.exhaustive)
    for (const StrategyUnit& u : state.units) grid_cells.push_back(grid_cell_of(*state.grid, u.block[kUnitGridId]));
  for (std::size_t i = 0; i < state.units.size(); ++i)
    if (state.units[i].block[kUnitGridId] != 0) target_unit(state, i, work, scanner, struck, dist, cell, keys, boxed, height_cells, grid_cells);
  work.fire_work = scanner.work_left();
}

std::vector<PlanCandidate> slg_generate_candidates(StrategyState& state, std::vector<StrategyUnit>& units, PlanWork& work) {
  std::vector<PlanCandidate> out;
  if (!state.grid || state.acting_unit >= state.units.size()) return out;
  TacticalGrid& grid = *state.grid;
  state.grid_width = grid.has_cells() ? grid.width : 0;
  state.grid_height = grid.has_cells() ? grid.height : 0;
  units = clone_slg_states(state.units);
  const auto a = static_cast<std::size_t>(state.acting_unit);
  const UnitBlock acting = units[a].block;
  const std::int32_t id = acting[kUnitGridId];
  const std::int32_t target = slg_target_of(acting, units.size());

  std::vector<GridPoint> route;
  std::int32_t target_id = 0;
  // The target's flood, read at every candidate cell. The acting unit's own reach is the flood below,
  // so when the target is the acting unit's grid unit that flood is read instead.
  std::optional<ReachCosts> theirs;
  if (target >= 0) {
    PlanWork::TargetingFlood* const mine = targeting_flood(grid, id, acting[kUnitHeightLimit], work, CostsRead::kHeldPart);
    if (auto cells = targeting_route(grid, mine, id, {acting[kUnitDestinationX], acting[kUnitDestinationY]}, work))
      route = std::move(*cells);
    const UnitBlock& t = state.units[static_cast<std::size_t>(target)].block;
    target_id = t[kUnitGridId];
    PlanWork::TargetingFlood* const held = targeting_flood(grid, target_id, t[kUnitHeightLimit], work, CostsRead::kHeldPart);
    if (held != nullptr && target_id != id) theirs = std::move(held->costs);
  }
  // From here the acting unit's reach is another flood, and the unit moves.
  work.targeting_floods.clear();
  flood(grid, id, acting[kUnitHeightLimit], acting[kUnitMoveBudget], true, work);
  std::vector<GridPoint> cells = msvc_qsort_cells(grid.units, id).value_or(std::vector<GridPoint>{});
  cells.push_back(grid_cell_of(grid, id));
  // A stopped pass of the target's (a melee unit's) knows the candidate cells only where it settled
  // them; otherwise the whole pass is made (it reads no unit's place but the target's own).
  if (theirs && theirs->settled_to && std::ranges::any_of(cells, [&theirs](GridPoint at) {
        const auto index = cost_index(*theirs, at);
        return index && !theirs->entered(*index);
      })) {
    std::uint64_t touched = 0;
    (void)grid_flood_costs(grid, target_id, theirs->height_limit, 0, false, *theirs, &touched, &work.flood_reuse, std::nullopt, true);
    work.flood_bytes += touched;
  }

  std::vector<FireCell> struck;
  std::vector<FireCell> area;
  std::optional<FireScanner> kept;
  std::int32_t facing = 6;
  for (const GridPoint& at : cells) {
    GridUnit* placed = find_grid_unit(grid.units, id);
    if (placed != nullptr && grid.contains(at.x, at.y)) {
      placed->x = at.x;
      placed->y = at.y;
    }
    units[a].block[kUnitCellX] = at.x;
    units[a].block[kUnitCellY] = at.y;
    const ReachRecord* record = record_at(grid, id, at);
    facing = arrival_facing(record, facing);
    const std::int32_t cost = record != nullptr && record->reached != 0 ? record->cost : 0;
    std::int32_t target_cost = 0;
    if (theirs) {
      const auto index = cost_index(*theirs, at);
      target_cost = index && theirs->reached(*index) ? theirs->cost(*index) : -1;
    } else if (target >= 0) {
      const ReachRecord* record = record_at(grid, target_id, at);
      target_cost = record != nullptr && record->reached != 0 ? record->cost : -1;
    }
    PlanCandidate move;
    move.fill(kUnscored);
    move[kCandidateX] = at.x;
    move[kCandidateY] = at.y;
    move[kCandidateAction] = kActionMove;
    move[kCandidateSlot] = -1;
    move[kCandidateTargetX] = -1;
    move[kCandidateTargetY] = -1;
    move[kCandidatePreferred] = -1;
    move[kCandidateArrival] = wrapping_sub(facing, 2);
    move[kCandidateMoveCost] = cost;
    move[kCandidateTargetCost] = target_cost;
    move[kCandidateMoveTime] =
        cost != 0 ? wrapping_add(wrapping_mul(cost, acting[kUnitMoveTimeFactor]), acting[kUnitMoveTime]) : 0;
    move[kCandidateOnRoute] = std::ranges::find(route, at) != route.end() ? 1 : 0;
    out.push_back(move);
    // The lines of fire see the acting unit's body on this cell: a new scanner for each cell, or outside
    // the reference mode one that starts anew at each (keeping only its range tables).
    if (work.exhaustive) {
      FireScanner scanner(grid, work.fire_work);
      append_actions(out, move, units, acting, scanner, struck, area, true);
      work.fire_work = scanner.work_left();
      continue;
    }
    append_actions(out, move, units, acting, renew_remembering_scanner(kept, grid, work.fire_work), struck, area, false);
    work.fire_work = kept->work_left();
  }
  return out;
}

std::vector<std::int32_t> slg_turn_order(const std::vector<StrategyUnit>& units, std::size_t acting) {
  std::vector<bool> open(units.size(), true);
  if (acting < open.size()) open[acting] = false;
  std::vector<std::int32_t> order;
  for (std::size_t round = 0; round < units.size(); ++round) {
    std::int32_t next = -1;
    std::int32_t next_time = 0;
    for (std::size_t u = 0; u < units.size(); ++u) {
      if (!open[u]) continue;
      const UnitBlock& b = units[u].block;
      if (b[kUnitGridId] == 0) {
        open[u] = false;
        continue;
      }
      const std::int32_t time = wrapping_add(b[kUnitInterval], b[kUnitWait]);
      if (next < 0 || time < next_time) {
        next = static_cast<std::int32_t>(u);
        next_time = time;
      }
    }
    order.push_back(next);
    if (next < 0) break;
    open[static_cast<std::size_t>(next)] = false;
  }
  return order;
}

std::vector<PlanResult> slg_rank_results(std::span<const PlanCandidate> candidates) {
  std::vector<PlanResult> results;
  std::size_t scored = 0;
  for (const PlanCandidate& c : candidates)
    for (std::size_t k = 0; k < 6; ++k) scored += c[kCandidateScores + k] != kUnscored ? 1 : 0;
  results.reserve(scored);
  for (const PlanCandidate& c : candidates) {
    for (std::int32_t k = 0; k < 6; ++k) {
      const std::int32_t score = c[kCandidateScores + static_cast<std::size_t>(k)];
      if (score == kUnscored) continue;
      const bool move = c[kCandidateAction] == kActionMove;
      const std::int32_t bonus = !move ? 0 : c[kCandidateArrival] == k ? 1 : c[kCandidatePreferred] == k ? 2 : 0;
      results.push_back({c[kCandidateX], c[kCandidateY], move ? k : c[kCandidateAction], c[kCandidateSlot], c[kCandidateTargetX],
                         c[kCandidateTargetY], wrapping_add(score, bonus)});
    }
  }
  msvc_qsort(std::span<PlanResult>(results),
             [](const PlanResult& x, const PlanResult& y) { return static_cast<int>(wrapping_sub(y.score, x.score)); });
  return results;
}

std::vector<PlanResult> slg_plan(StrategyState& state, PlanWork& work) {
  if (!state.grid || state.acting_unit >= state.units.size()) return {};
  slg_target_units(state, work);
  std::vector<StrategyUnit> units;
  std::vector<PlanCandidate> candidates = slg_generate_candidates(state, units, work);
  state.turn_order = slg_turn_order(units, static_cast<std::size_t>(state.acting_unit));
  state.candidates = std::move(candidates);
  // Every evaluation floods a unit before it reads the unit's reach, and works strike values out
  // without the units' caches: the clone leaves both behind.
  if (std::optional<TacticalGrid> grid = grid_clone(*state.grid, CloneUnitResults::kDrop)) {
    // Its floods take over the tables of the state's grid units instead of new ones: a table is
    // grid-sized, and fresh pages cost more than the flood that fills them. Nothing reads a unit's
    // reach on either grid before flooding the unit again, so the state's units take back whatever
    // the evaluations left.
    lend_reach_tables(*state.grid, *grid);
    EvaluationScratch scratch;
    scratch.units.reserve(state.units.size());
    scratch.order.reserve(state.turn_order.size() + 2 * state.units.size() + 4);
    for (std::size_t i = 0; i < state.candidates.size(); ++i) {
      if (work.flood_bytes > kPlanFloodByteCap) {
        say_stopped(work.holder, state.candidates.size() - i, state.candidates.size());
        break;
      }
      slg_evaluate(state, i, *grid, scratch, work);
    }
    lend_reach_tables(*grid, *state.grid);
  }
  return slg_rank_results(state.candidates);
}

}  // namespace quillmere::vm
