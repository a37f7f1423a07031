#pragma once
// A unit's threat maps: for each attack profile, every cell the unit could strike from any cell it can
// reach within its move budget (and, for profiles of kind 0, within twice that), with the side each
// strike comes from as seen from the struck cell. The maps are the cache of the unit (GridUnit::threat_maps)
// until the next call for it; the strategy game shares them as its units' strike maps. Engine thread only.

#include <array>
#include <cstddef>
#include <optional>
#include <cstdint>
#include <span>
#include <vector>

#include "quillmere-vm/src/logic/grid.hpp"
#include "quillmere-vm/src/logic/line_of_fire.hpp"

namespace quillmere::vm {

struct LogicState;
struct FloodReuse;

// The side of `to` as seen from `from`: 1 above, 2 below, 3 left, 4 right (the same cell: 4).
[[nodiscard]] std::int32_t threat_side(std::int32_t from_x, std::int32_t from_y, std::int32_t to_x, std::int32_t to_y) noexcept;

// What one thread's threat maps and strike maps may hold together. A map is P·Q·7 i32, 117 MB on the
// largest grid, and every profile of every unit has one or two.
inline constexpr std::size_t kLogicMapByteCap = std::size_t{512} << 20;

// The bytes of the distinct map lists the thread's grids, strategy grids and strategy units hold.
[[nodiscard]] std::size_t logic_map_bytes(const LogicState& logic);

// What the maps built for one instruction may take: line-of-fire work (shared by all its scans), and,
// with a holder, memory within the holder's cap on the maps it holds.
// The floods' work is added up for the caller to charge to the pass.
struct ThreatMapLimits {
  LogicState* holder = nullptr;
  std::uint64_t fire_work = kFireWorkCap;
  std::uint64_t flood_bytes = 0;  // bytes the floods touched, added to
};

// Rebuilds the cache of the unit (nothing when there is no such unit): floods it with the height limit
// and the budget (doubled when `far`; zones projected when `zones`), then maps every profile once. A
// profile whose maps would take the holder's maps past its cap is not built (no entry), and the holder
// says so once.
void unit_threat_maps(TacticalGrid& grid, std::int32_t unit_id, std::int32_t height_limit, std::int32_t budget,
                      std::span<const AttackProfile> profiles, bool zones, bool far, ThreatMapLimits& limits);
// What the map of one profile would hold at one cell (struck, then the strikes from above, below, the
// left and the right), worked out for that cell alone: the same flood (which stays in the unit, as the
// maps' does) and the same lines of fire, only those that can reach the cell. No cache entry is made or
// kept (the unit's cache is emptied). None when there is no such unit.
using ThreatCell = std::array<std::int32_t, 5>;
// The splash centres found around cells by a caller's scanner while its units stay where they are:
// the cells a splash of that radius from which reaches the cell, and the side each strikes it from.
// They depend on the cell, the radius and the bodies alone, not on the unit or the attack.
struct ThreatSplashCentres {
  struct Centre {
    GridPoint at;
    std::int32_t side = 0;
  };
  struct Entry {
    GridPoint cell;
    std::int32_t splash = 0;
    std::vector<Centre> centres;
  };
  std::vector<Entry> entries;
};
// What a caller asking for many cells and units on one grid, while its units stay where they are, lets
// threat_at reuse: its scanner of that grid (which then spends its own allowance, not the limits'),
// whether the unit's reach already holds this very flood (then it is not flooded again), and what its
// floods of that grid keep between them.
// A caller that reads each value only as zero or not sets `sides_only`: each side is then 1 when
// struck from it at least once, as its count would be non-zero, and the lines of fire of a side
// already struck are not traced.
struct ThreatAtReuse {
  FireScanner* scanner = nullptr;
  bool flooded = false;
  FloodReuse* floods = nullptr;
  bool sides_only = false;
  // With the scanner: the centres it found before (emptied by the caller whenever a unit moves).
  ThreatSplashCentres* centres = nullptr;
};
[[nodiscard]] std::optional<ThreatCell> threat_at(TacticalGrid& grid, std::int32_t unit_id, std::int32_t height_limit,
                                                  std::int32_t budget, const AttackProfile& profile, bool zones, GridPoint cell,
                                                  ThreatMapLimits& limits, const ThreatAtReuse& reuse = {});

// The positions threat_at looks at, in the order it takes them when it asks for sides alone with a
// caller's scanner, nearest the cell first: the unit's own cell and the cells its reach lists, those
// inside `window`, by rings of growing distance from `cell`, each ring's top and bottom rows from the
// left (the top cell of a column first) and then its left and right columns from the top (the left
// cell of a row first). The order decides which lines of fire a limited allowance pays for.
[[nodiscard]] std::vector<GridPoint> threat_positions_nearest_first(const GridUnit& unit, const GridBox& window, GridPoint cell);

inline void unit_threat_maps(TacticalGrid& grid, std::int32_t unit_id, std::int32_t height_limit, std::int32_t budget,
                             std::span<const AttackProfile> profiles, bool zones, bool far) {
  ThreatMapLimits limits;
  unit_threat_maps(grid, unit_id, height_limit, budget, profiles, zones, far, limits);
}

}  // namespace quillmere::vm
