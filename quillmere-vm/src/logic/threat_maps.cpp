#include "quillmere-vm/src/logic/threat_maps.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>

#include "platform/log/log.hpp"
#include "quillmere-vm/src/logic/grid_reach.hpp"
#include "quillmere-vm/src/logic/line_of_fire.hpp"
#include "quillmere-vm/src/logic/logic_state.hpp"

namespace quillmere::vm {
namespace {

using MapList = std::vector<std::int32_t>;

void collect_cache_lists(const TacticalGrid& grid, std::vector<const MapList*>& lists) {
  for (const GridUnit& unit : grid.units) {
    for (const ThreatMap& entry : unit.threat_maps) {
      if (entry.near) lists.push_back(entry.near.get());
      if (entry.far) lists.push_back(entry.far.get());
    }
  }
}

// Slot 0 set, and the count of side s raised.
void mark(MapList& map, std::size_t width, const FireCell& cell, std::int32_t side) {
  std::int32_t* slots = map.data() + kThreatSlots * (static_cast<std::size_t>(cell.x) + width * static_cast<std::size_t>(cell.y));
  slots[0] = 1;
  slots[side] = wrapping_add(slots[side], 1);
}

[[gnu::cold]] void refuse_maps(LogicState& holder, std::size_t held, std::size_t wanted) {
  if (holder.map_cap_said) return;
  holder.map_cap_said = true;
  QM_WARN("quillmere_vm", "threat map not built: {} bytes more would take the thread's threat and strike maps from {} "
          "past {} bytes (the profile strikes nothing)", wanted, held, holder.map_byte_cap);
}

// How far across (in cells, along either axis) the lines of fire of a query may reach: none when they
// reach nothing, -1 when any cell may be reached (a grid without a height scale). These are the
// bounds a scanner answers false outside of without tracing anything.
std::optional<std::int64_t> threat_fire_box(const TacticalGrid& grid, const FireQuery& q) {
  if (!grid.has_cells() || !grid.contains(q.x, q.y)) return std::nullopt;
  const std::int32_t h0 =
      grid.cells[static_cast<std::size_t>(q.x) + static_cast<std::size_t>(grid.width) * static_cast<std::size_t>(q.y)].height;
  const FireRangeTable reach = fire_range_table(h0, q.range, q.height_bonus);
  const std::int32_t farthest = *std::ranges::max_element(reach);
  if (farthest <= 0) return std::nullopt;
  if (grid.height_scale == 0) return -1;
  return farthest / 0x10000 + 1;
}

// The boxes of one profile's queries, by the origin's height: a map has few heights, and working a box
// out takes the query's whole range table. Its places are written before they are read (a call that
// brings its own box never clears them).
class ThreatFireBoxes {
public:
  std::optional<std::int64_t> of(const TacticalGrid& grid, const FireQuery& q) {
    if (!grid.has_cells() || !grid.contains(q.x, q.y)) return std::nullopt;
    const std::int32_t h0 =
        grid.cells[static_cast<std::size_t>(q.x) + static_cast<std::size_t>(grid.width) * static_cast<std::size_t>(q.y)].height;
    for (std::size_t k = 0; k < count_; ++k)
      if (heights_[k] == h0) return boxes_[k] == kNone ? std::nullopt : std::optional<std::int64_t>(boxes_[k]);
    const std::optional<std::int64_t> box = threat_fire_box(grid, q);
    if (count_ < heights_.size()) {
      heights_[count_] = h0;
      boxes_[count_] = box.value_or(kNone);
      ++count_;
    }
    return box;
  }

private:
  static constexpr std::int64_t kNone = std::numeric_limits<std::int64_t>::min();  // no box is below -1
  std::array<std::int32_t, 16> heights_;
  std::array<std::int64_t, 16> boxes_;
  std::size_t count_ = 0;
};

// The box of the cells a reach may list: none without records.
GridBox listed_box(const ReachResult* reach) noexcept {
  return reach != nullptr && !reach->records.empty() ? reach_box(*reach) : GridBox{0, 0, -1, -1};
}

// Calls visit(cell) for the unit's own cell and every cell its reach lists, inside `window`, until a
// visit answers false: the own cell first and then the others in row order, or, given `nearest_to`, by
// rings of growing distance from that cell. `listed_in` is listed_box(reach). Taken by rings, a cell
// that wanted(cell) answers false for is passed over before the reach is read there: its visit would
// do nothing, and so would those of every cell past ring `last_ring`, which are not walked.
template <typename Visit, typename Wanted>
void for_each_threat_position(const GridUnit& unit, const ReachResult* reach, const GridBox& listed_in, const GridBox& window,
                              const GridPoint* nearest_to, Visit&& visit, Wanted&& wanted,
                              std::int64_t last_ring = std::numeric_limits<std::int64_t>::max()) {
  const auto inside = [](const GridBox& b, std::int64_t x, std::int64_t y) { return x >= b.x0 && x <= b.x1 && y >= b.y0 && y <= b.y1; };
  GridBox box{0, 0, -1, -1};
  if (listed_in.x1 >= listed_in.x0) {
    box = {std::max(listed_in.x0, window.x0), std::max(listed_in.y0, window.y0), std::min(listed_in.x1, window.x1),
           std::min(listed_in.y1, window.y1)};
  }
  const bool own_inside = inside(window, unit.x, unit.y);
  const auto listed = [&](std::int32_t x, std::int32_t y) {
    return reach_lists_cell(*reach, static_cast<std::size_t>(x) + static_cast<std::size_t>(reach->width) * static_cast<std::size_t>(y));
  };
  if (nearest_to == nullptr) {
    if (own_inside && !visit(GridPoint{unit.x, unit.y})) return;
    for (std::int32_t y = box.y0; y <= box.y1; ++y)
      for (std::int32_t x = box.x0; x <= box.x1; ++x)
        if (listed(x, y) && !visit(GridPoint{x, y})) return;
    return;
  }
  // The rings cover the listed cells' box and the own cell.
  GridBox all = box;
  if (own_inside) {
    all = box.x1 < box.x0 ? GridBox{unit.x, unit.y, unit.x, unit.y}
                          : GridBox{std::min(box.x0, unit.x), std::min(box.y0, unit.y), std::max(box.x1, unit.x), std::max(box.y1, unit.y)};
  }
  if (all.x1 < all.x0) return;
  const std::int64_t cx = nearest_to->x, cy = nearest_to->y;
  const std::int64_t far =
      std::min(last_ring, std::max({std::abs(cx - all.x0), std::abs(cx - all.x1), std::abs(cy - all.y0), std::abs(cy - all.y1)}));
  // Offered only cells of `all`: the parts of a ring outside it are not walked. Unless the own cell
  // widened it, `all` is the box.
  const bool all_is_box = all.x0 == box.x0 && all.y0 == box.y0 && all.x1 == box.x1 && all.y1 == box.y1;
  const auto offer = [&](std::int64_t x, std::int64_t y) {
    const GridPoint at{static_cast<std::int32_t>(x), static_cast<std::int32_t>(y)};
    if (!wanted(at)) return true;
    if (own_inside && at == GridPoint{unit.x, unit.y}) return visit(at);
    return !(all_is_box || inside(box, x, y)) || !listed(at.x, at.y) || visit(at);
  };
  if (inside(all, cx, cy) && !offer(cx, cy)) return;
  const auto within = [](std::int64_t v, std::int64_t lo, std::int64_t hi) { return v >= lo && v <= hi; };
  for (std::int64_t d = 1; d <= far; ++d) {
    const bool top = within(cy - d, all.y0, all.y1), bottom = within(cy + d, all.y0, all.y1);
    if (top || bottom) {
      const std::int64_t x0 = std::max<std::int64_t>(all.x0, cx - d), x1 = std::min<std::int64_t>(all.x1, cx + d);
      for (std::int64_t x = x0; x <= x1; ++x)
        if ((top && !offer(x, cy - d)) || (bottom && !offer(x, cy + d))) return;
    }
    const bool left = within(cx - d, all.x0, all.x1), right = within(cx + d, all.x0, all.x1);
    if (left || right) {
      const std::int64_t y0 = std::max<std::int64_t>(all.y0, cy - d + 1), y1 = std::min<std::int64_t>(all.y1, cy + d - 1);
      for (std::int64_t y = y0; y <= y1; ++y)
        if ((left && !offer(cx - d, y)) || (right && !offer(cx + d, y))) return;
    }
  }
}

// Whether counting every strike on one cell could wrap a side's count back to 0: each position marks
// one side at most once directly and once per splash centre, and the positions are the unit's cell and
// the cells of its reach's box (listed_box).
bool threat_counts_may_wrap(const TacticalGrid& grid, const GridBox& box, std::int64_t splash_radius, bool splash) {
  const auto cells = static_cast<std::uint64_t>(grid.cells.size());
  std::uint64_t positions = 1;
  if (box.x1 >= box.x0 && box.y1 >= box.y0)
    positions += static_cast<std::uint64_t>(box.x1 - box.x0 + 1) * static_cast<std::uint64_t>(box.y1 - box.y0 + 1);
  const auto across = static_cast<std::uint64_t>(2 * splash_radius + 1);
  const std::uint64_t centres = splash ? std::min(cells, across * across) : 0;
  return positions * (1 + centres) >= (std::uint64_t{1} << 32);
}

[[gnu::noinline]] std::int32_t threat_side_by_angle(GridPoint from, GridPoint to) noexcept {
  const std::int32_t degrees = grid_direction_angle(from, to) >> 16;
  if (degrees >= 45 && degrees < 135) return 1;
  if (degrees >= 225 && degrees < 315) return 2;
  if (degrees >= 135 && degrees < 225) return 3;
  return 4;
}

// The angle is worked out from the exact differences of the two cells, so the side depends on the
// offset alone: the offsets of nearby cells, where nearly every strike comes from, are looked up. The
// table is made at start-up rather than on first use, so that a lookup (threat_at makes one for nearly
// every position and splash centre) is small enough to be inlined.
constexpr std::int64_t kNearSide = 15;
constexpr std::size_t kNearSideAcross = 2 * kNearSide + 1;
const std::array<std::int8_t, kNearSideAcross * kNearSideAcross> near_sides = [] {
  std::array<std::int8_t, kNearSideAcross * kNearSideAcross> sides{};
  for (std::int32_t dy = -kNearSide; dy <= kNearSide; ++dy)
    for (std::int32_t dx = -kNearSide; dx <= kNearSide; ++dx)
      sides[static_cast<std::size_t>(dx + kNearSide) + kNearSideAcross * static_cast<std::size_t>(dy + kNearSide)] =
          static_cast<std::int8_t>(threat_side_by_angle({0, 0}, {dx, dy}));
  return sides;
}();

// threat_side, inlined: threat_at asks it for nearly every position and splash centre.
[[gnu::always_inline]] inline std::int32_t side_seen(std::int32_t from_x, std::int32_t from_y, std::int32_t to_x, std::int32_t to_y) noexcept {
  const std::int64_t dx = std::int64_t{to_x} - from_x, dy = std::int64_t{to_y} - from_y;
  if (dx < -kNearSide || dx > kNearSide || dy < -kNearSide || dy > kNearSide) return threat_side_by_angle({from_x, from_y}, {to_x, to_y});
  return near_sides[static_cast<std::size_t>(dx + kNearSide) + kNearSideAcross * static_cast<std::size_t>(dy + kNearSide)];
}

bool inside_threat_box(std::int64_t radius, GridPoint from, GridPoint to) noexcept {
  return radius < 0 || (std::abs(std::int64_t{to.x} - from.x) <= radius && std::abs(std::int64_t{to.y} - from.y) <= radius);
}

}  // namespace

std::vector<GridPoint> threat_positions_nearest_first(const GridUnit& unit, const GridBox& window, GridPoint cell) {
  std::vector<GridPoint> out;
  const ReachResult* reach = unit.reach ? &*unit.reach : nullptr;
  for_each_threat_position(
      unit, reach, listed_box(reach), window, &cell,
      [&out](GridPoint at) {
        out.push_back(at);
        return true;
      },
      [](GridPoint) { return true; });
  return out;
}

std::int32_t threat_side(std::int32_t from_x, std::int32_t from_y, std::int32_t to_x, std::int32_t to_y) noexcept {
  return side_seen(from_x, from_y, to_x, to_y);
}

std::size_t logic_map_bytes(const LogicState& logic) {
  std::vector<const MapList*> lists;
  for (const GridSlot& slot : logic.grids) collect_cache_lists(slot.grid, lists);
  for (const StrategyState& state : logic.strategies) {
    if (state.grid) collect_cache_lists(*state.grid, lists);
    for (const StrategyUnit& unit : state.units)
      for (const StrikeMap& map : unit.maps)
        if (map) lists.push_back(map.get());
  }
  std::ranges::sort(lists);
  const auto [first, last] = std::ranges::unique(lists);
  lists.erase(first, last);
  std::size_t bytes = 0;
  for (const MapList* list : lists) bytes += list->size() * sizeof(std::int32_t);
  return bytes;
}

void unit_threat_maps(TacticalGrid& grid, std::int32_t unit_id, std::int32_t height_limit, std::int32_t budget,
                      std::span<const AttackProfile> profiles, bool zones, bool far, ThreatMapLimits& limits) {
  GridUnit* unit = find_grid_unit(grid.units, unit_id);
  if (unit == nullptr) return;
  unit->threat_maps.clear();
  const std::int32_t doubled = wrapping_mul(budget, 2);
  std::uint64_t touched = 0;
  (void)grid_flood_fill(grid, unit_id, height_limit, far ? doubled : budget, -1, -1, zones, &touched);
  limits.flood_bytes += touched;

  std::vector<GridPoint> positions{{unit->x, unit->y}};
  const ReachResult* reach = unit->reach ? &*unit->reach : nullptr;
  if (reach != nullptr && !reach->records.empty()) std::ranges::copy(reachable_cells(*reach), std::back_inserter(positions));

  const auto width = static_cast<std::size_t>(grid.width);
  const std::size_t map_size = grid.cells.size() * kThreatSlots;
  FireScanner scanner(grid, limits.fire_work);
  std::vector<FireCell> struck;
  std::vector<FireCell> area;
  for (const AttackProfile& profile : profiles) {
    if (std::ranges::any_of(unit->threat_maps, [&profile](const ThreatMap& e) { return e.profile == profile; })) continue;
    const bool with_far = far && profile.kind == 0;
    if (LogicState* holder = limits.holder) {
      const std::size_t wanted = map_size * sizeof(std::int32_t) * (with_far ? 2 : 1);
      const std::size_t held = logic_map_bytes(*holder);
      if (held > holder->map_byte_cap || wanted > holder->map_byte_cap - held) {
        refuse_maps(*holder, held, wanted);
        continue;
      }
    }
    MapList near(map_size);
    MapList far_map(with_far ? map_size : 0);
    for (const GridPoint& at : positions) {
      if (reach == nullptr || at.x < 0 || at.y < 0 || at.x >= reach->width || at.y >= reach->height) continue;
      const ReachRecord& record =
          reach->records[static_cast<std::size_t>(at.x) + static_cast<std::size_t>(reach->width) * static_cast<std::size_t>(at.y)];
      if (record.direction == 0) continue;
      MapList* map = nullptr;
      if (record.cost <= budget) map = &near;
      else if (with_far && record.cost <= doubled) map = &far_map;
      if (map == nullptr || profile.splash < 0) continue;
      if (scanner.scan({at.x, at.y, profile.range, profile.height_bonus, profile.arc, false, !zones, true}, struck) != kGridOk)
        continue;
      for (const FireCell& hit : struck) {
        mark(*map, width, hit, threat_side(hit.x, hit.y, at.x, at.y));
        if (profile.splash == 0) continue;
        if (scanner.scan({hit.x, hit.y, profile.splash, 0, 0, false, false, false}, area) != kGridOk) continue;
        for (const FireCell& splashed : area)
          if (splashed.x != hit.x || splashed.y != hit.y) mark(*map, width, splashed, threat_side(splashed.x, splashed.y, hit.x, hit.y));
      }
    }
    ThreatMap entry;
    entry.near = std::make_shared<const MapList>(std::move(near));
    if (with_far) entry.far = std::make_shared<const MapList>(std::move(far_map));
    entry.profile = profile;
    unit->threat_maps.push_back(std::move(entry));
  }
  limits.fire_work = scanner.work_left();
}

std::optional<ThreatCell> threat_at(TacticalGrid& grid, std::int32_t unit_id, std::int32_t height_limit, std::int32_t budget,
                                    const AttackProfile& profile, bool zones, GridPoint cell, ThreatMapLimits& limits,
                                    const ThreatAtReuse& reuse) {
  GridUnit* unit = find_grid_unit(grid.units, unit_id);
  if (unit == nullptr) return std::nullopt;
  unit->threat_maps.clear();
  if (!reuse.flooded) {
    std::uint64_t touched = 0;
    (void)grid_flood_fill(grid, unit_id, height_limit, budget, -1, -1, zones, &touched, reuse.floods);
    limits.flood_bytes += touched;
  }
  ThreatCell out{};
  if (!grid.contains(cell.x, cell.y) || profile.splash < 0) return out;
  const ReachResult* reach = unit->reach ? &*unit->reach : nullptr;
  // A splash reaches the cell only from struck cells within its radius (its range table adds a quarter
  // cell at any height); a grid without a height scale measures no distance across levels, so any cell
  // may be such a centre there.
  const bool near_only = grid.height_scale != 0 && profile.splash < 0x4000;
  const std::int32_t radius = near_only ? profile.splash : std::max(grid.width, grid.height);
  // Sides alone: a count is non-zero exactly when one strike of its side was found (unless it could
  // wrap, then every strike is counted), so once a side is marked the strikes from it that are left
  // change nothing, and once all four are, nothing can.
  const GridBox listed = listed_box(reach);
  const bool sides_only = reuse.sides_only && !threat_counts_may_wrap(grid, listed, radius, profile.splash > 0);
  const auto marked = [&out, sides_only](std::int32_t side) { return sides_only && out[static_cast<std::size_t>(side)] != 0; };
  const auto mark_side = [&out, sides_only](std::int32_t side) {
    out[0] = 1;
    std::int32_t& count = out[static_cast<std::size_t>(side)];
    count = sides_only ? 1 : wrapping_add(count, 1);
  };
  // A strike on the cell from `from` when struck() says so; the side is worked out first only when a
  // marked side spares the test.
  const auto strike_from = [&](GridPoint from, auto&& struck) {
    if (!sides_only) {
      if (struck()) mark_side(side_seen(cell.x, cell.y, from.x, from.y));
      return;
    }
    const std::int32_t side = side_seen(cell.x, cell.y, from.x, from.y);
    if (!marked(side) && struck()) mark_side(side);
  };
  const auto more_to_mark = [&out, sides_only] {
    return !sides_only || out[1] == 0 || out[2] == 0 || out[3] == 0 || out[4] == 0;
  };
  // Without a height bonus every origin has the same range table, whatever its height, and so the
  // same box its lines of fire stay in: a position farther from the cell than that box and the splash
  // radius strikes neither the cell nor a centre (a line is traced only inside its box), and is not
  // visited; the others take that box without looking it up. When that box is empty nothing strikes
  // anything. (Without a caller's scanner every position is still looked at, as the plain way.)
  GridBox window{0, 0, grid.width - 1, grid.height - 1};
  const bool one_box = reuse.scanner != nullptr && wrapping_mul(wrapping_mul(profile.range, profile.height_bonus), 256) == 0;
  std::optional<std::int64_t> same_box;
  // With one box: the reach every position shares, made in place (a copy of the returned one read it
  // back whole before its parts' stores had landed).
  const std::optional<FireScanner::UniformReach> uniform =
      one_box ? reuse.scanner->uniform_reach({cell.x, cell.y, profile.range, profile.height_bonus, profile.arc, false, !zones, true})
              : std::nullopt;
  if (one_box) {
    // The reach every origin shares gives that box (a grid without a height scale: any cell).
    if (!uniform) return out;
    same_box = grid.height_scale == 0 ? -1 : uniform->radius;
    if (const std::int64_t box = *same_box; box >= 0) {
      const std::int64_t across = box + (profile.splash > 0 ? std::int64_t{radius} : 0);
      window = {static_cast<std::int32_t>(std::max<std::int64_t>(0, cell.x - across)),
                static_cast<std::int32_t>(std::max<std::int64_t>(0, cell.y - across)),
                static_cast<std::int32_t>(std::min<std::int64_t>(grid.width - 1, cell.x + across)),
                static_cast<std::int32_t>(std::min<std::int64_t>(grid.height - 1, cell.y + across))};
    }
  }
  // On the heap: an empty optional scanner on the stack would still be cleared, all 8 KiB of it,
  // on every call of a caller that brings its own.
  std::unique_ptr<FireScanner> own;
  if (reuse.scanner == nullptr) own = std::make_unique<FireScanner>(grid, limits.fire_work);
  FireScanner& scanner = reuse.scanner != nullptr ? *reuse.scanner : *own;
  // With a scanner kept by the caller: the splash centres that reach the cell are the same from every
  // position (and so is the side each strikes the cell from), and a position is only traced toward the
  // cells inside its box.
  using Centre = ThreatSplashCentres::Centre;
  std::vector<Centre> own_centres;
  const std::vector<Centre>* centres = nullptr;
  // The centres around the cell for this radius: those the caller's scanner found before, or found now.
  const auto find_centres = [&]() -> const std::vector<Centre>* {
    std::vector<Centre>* list = &own_centres;
    if (reuse.centres != nullptr) {
      for (const ThreatSplashCentres::Entry& entry : reuse.centres->entries)
        if (entry.cell == cell && entry.splash == profile.splash) return &entry.centres;
      list = &reuse.centres->entries.emplace_back(ThreatSplashCentres::Entry{cell, profile.splash, {}}).centres;
    }
    // A splash's query has no height bonus: every centre shares its reach.
    const std::optional<FireScanner::UniformReach> splash_reach = scanner.uniform_reach({cell.x, cell.y, profile.splash, 0, 0, false, false, false});
    for (std::int64_t y = std::max<std::int64_t>(0, std::int64_t{cell.y} - radius);
         y <= std::min<std::int64_t>(grid.height - 1, std::int64_t{cell.y} + radius); ++y)
      for (std::int64_t x = std::max<std::int64_t>(0, std::int64_t{cell.x} - radius);
           x <= std::min<std::int64_t>(grid.width - 1, std::int64_t{cell.x} + radius); ++x) {
        const GridPoint hit{static_cast<std::int32_t>(x), static_cast<std::int32_t>(y)};
        const FireQuery splash{hit.x, hit.y, profile.splash, 0, 0, false, false, false};
        if (hit != cell && (splash_reach ? scanner.strikes(splash, cell, *splash_reach) : scanner.strikes(splash, cell)))
          list->push_back({hit, side_seen(cell.x, cell.y, hit.x, hit.y)});
      }
    return list;
  };
  ThreatFireBoxes boxes;
  // Sides alone take the positions nearest the cell first: their lines are the likeliest to strike,
  // and a side struck early spares the other lines of that side.
  const bool nearest_first = sides_only && one_box && *same_box >= 0;
  // Taken nearest first, a position asks the cell when the cell lies within its reach and its side is
  // not struck yet, and each centre of a side not struck yet within that reach. Nothing is asked of a
  // target too far across: the answer is no, and it is known from the offset alone (every position has
  // the same reach), so not even the look at it is paid for; on a battle most positions are such for
  // every target. Once a side is struck, most positions left lie on its side of the cell. A position
  // that asks nothing is passed over before the reach is read there. Before the centres are found (at
  // the first position that asks them) every position may ask.
  const auto reaches = [&](std::int64_t box, GridPoint at, GridPoint to) {
    if (!inside_threat_box(box, at, to)) return false;
    if (!nearest_first) return true;
    const std::int64_t dx = std::int64_t{to.x} - at.x, dy = std::int64_t{to.y} - at.y;
    return static_cast<std::uint64_t>(dx * dx + dy * dy) < uniform->out_across;
  };
  const auto asks = [&](GridPoint at, GridPoint to, std::int32_t side) { return !marked(side) && reaches(*same_box, at, to); };
  const auto wanted = [&](GridPoint at) {
    if (asks(at, cell, side_seen(cell.x, cell.y, at.x, at.y))) return true;
    if (profile.splash == 0) return false;
    return centres == nullptr || std::ranges::any_of(*centres, [&](const Centre& c) { return asks(at, c.at, c.side); });
  };
  // A position on ring d around the cell lies at least d - s cells from every target, s the splash
  // radius (0 without a splash): past the last ring for which that is still short of the reach, none
  // asks anything.
  std::int64_t last_ring = std::numeric_limits<std::int64_t>::max();
  if (nearest_first) {
    // The most cells across that a target can lie and still be within reach (-1: none can), no more
    // than the grid's sides make sense of.
    const std::uint64_t across = uniform->out_across;
    const auto within = [across](std::int64_t d) { return static_cast<std::uint64_t>(d) * static_cast<std::uint64_t>(d) < across; };
    const std::int64_t most = std::int64_t{grid.width} + grid.height;
    std::int64_t short_of = std::min(most, static_cast<std::int64_t>(std::sqrt(static_cast<double>(across))));
    while (short_of >= 0 && !within(short_of)) --short_of;
    while (short_of < most && within(short_of + 1)) ++short_of;
    last_ring = short_of + (profile.splash > 0 ? std::int64_t{radius} : 0);
  }
  for_each_threat_position(*unit, reach, listed, window, nearest_first ? &cell : nullptr, [&](const GridPoint at) {
    if (reach == nullptr || at.x < 0 || at.y < 0 || at.x >= reach->width || at.y >= reach->height) return true;
    const ReachRecord& record =
        reach->records[static_cast<std::size_t>(at.x) + static_cast<std::size_t>(reach->width) * static_cast<std::size_t>(at.y)];
    if (record.direction == 0 || record.cost > budget) return true;
    const FireQuery query{at.x, at.y, profile.range, profile.height_bonus, profile.arc, false, !zones, true};
    if (reuse.scanner != nullptr) {
      const std::optional<std::int64_t> box = one_box ? same_box : boxes.of(grid, query);
      if (!box) return true;
      const auto strikes = [&](GridPoint target) { return uniform ? scanner.strikes(query, target, *uniform) : scanner.strikes(query, target); };
      if (reaches(*box, at, cell)) strike_from(at, [&] { return strikes(cell); });
      if (profile.splash == 0) return more_to_mark();
      if (centres == nullptr) centres = find_centres();
      for (const Centre& centre : *centres)
        if (!marked(centre.side) && reaches(*box, at, centre.at) && strikes(centre.at)) mark_side(centre.side);
      return more_to_mark();
    }
    strike_from(at, [&] { return scanner.strikes(query, cell); });
    if (profile.splash == 0) return more_to_mark();
    const std::int64_t y0 = std::max<std::int64_t>(0, std::int64_t{cell.y} - radius);
    const std::int64_t y1 = std::min<std::int64_t>(grid.height - 1, std::int64_t{cell.y} + radius);
    const std::int64_t x0 = std::max<std::int64_t>(0, std::int64_t{cell.x} - radius);
    const std::int64_t x1 = std::min<std::int64_t>(grid.width - 1, std::int64_t{cell.x} + radius);
    for (auto y = static_cast<std::int32_t>(y0); y <= y1; ++y) {
      for (auto x = static_cast<std::int32_t>(x0); x <= x1; ++x) {
        const GridPoint hit{x, y};
        if (hit == cell) continue;
        strike_from(hit, [&] {
          return scanner.strikes({x, y, profile.splash, 0, 0, false, false, false}, cell) && scanner.strikes(query, hit);
        });
      }
    }
    return more_to_mark();
  }, wanted, last_ring);
  if (own) limits.fire_work = own->work_left();
  return out;
}

}  // namespace quillmere::vm
