#pragma once
// Which cells of a tactical grid an attack from one cell can strike: a cell lies within a range that
// grows as the target lies lower, and a trajectory from the middle of the attacker to the middle of
// the target, straight or arched, passes over the terrain, the cell corners and the bodies of other
// units. The 0xD0 operation 40 lists those cells; the threat maps and the strategy game scan them
// directly. Engine thread only.
//
// Positions along a trajectory are 16.16 fixed point: cell (x, y) spans x·65536 to x·65536 + 65535,
// heights are height levels · 65536.

#include <array>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "quillmere-vm/src/logic/grid.hpp"
#include "quillmere-vm/src/logic/spline.hpp"

namespace quillmere::vm {

// A struck cell and its distance from the attacker in cells (16.16).
struct FireCell {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t distance = 0;
  friend bool operator==(const FireCell&, const FireCell&) = default;
};

// The reach for target height levels 0 to 31 (16.16 cells; a target qualifies below it), from the
// origin's height level, the range in cells and the height bonus; the games' 32-bit arithmetic wraps.
using FireRangeTable = std::array<std::int32_t, 32>;
[[nodiscard]] FireRangeTable fire_range_table(std::int32_t origin_height, std::int32_t range, std::int32_t height_bonus) noexcept;

struct FireQuery {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t range = 0;         // in cells
  std::int32_t height_bonus = 0;  // range gained per level the target lies lower, in 1/256 of the range
  std::int32_t arc = 0;           // apex height per cell of distance, in 1/256 levels; 0 or below: straight
  bool units_only = false;        // only cells a unit stands on
  bool ignore_units = false;      // bodies never stop a trajectory
  bool exclude_origin = false;
};

// A trajectory is sampled eight times per cell of distance, for every cell in range: a script can ask a
// 2048 × 2048 grid for a range of thousands of cells, trillions of samples for one instruction. Scans
// are therefore bounded by work (one unit per cell looked at, one per sample): a scanner that spends
// its allowance stops where it is, keeping the cells it listed, and says so once.
inline constexpr std::uint64_t kFireWorkCap = std::uint64_t{1} << 31;

// Scans lines of fire over one grid, reusing its working memory; the grid's units must not move
// while it is in use. Its work allowance is shared by all its scans; one given none (what an earlier
// scanner left) scans nothing and says nothing more.
class FireScanner {
public:
  explicit FireScanner(const TacticalGrid& grid, std::uint64_t work_cap = kFireWorkCap);

  // The cells struck from (x, y) in row order, appended to `out` (emptied first); kGridNoCells when the
  // grid has none. An origin outside the grid strikes nothing.
  [[nodiscard]] GridStatus scan(const FireQuery& query, std::vector<FireCell>& out);
  // The cells a scan would list if no trajectory were stopped, in the same order and with the same
  // distances, those inside `within` alone when given: a caller that wants only some of them asks
  // strikes() for those alone.
  [[nodiscard]] GridStatus in_reach(const FireQuery& query, std::vector<FireCell>& out, std::optional<GridBox> within = std::nullopt);
  // Whether a scan with the query would list the target cell: the same test for that cell alone.
  [[nodiscard]] bool strikes(const FireQuery& query, GridPoint target);
  // A query's reach when it is the same from every origin, whatever its height (no height bonus, or
  // one whose product with the range wraps to 0): a caller asking one such query from many origins
  // works it out once and asks strikes() with it. None when the reach depends on the origin's height,
  // when the query strikes nothing, or without cells.
  struct UniformReach {
    std::int32_t limit = 0;          // every entry of the range table
    std::int64_t radius = 0;         // as reach_radius()
    std::uint64_t out_across = 0;    // a target at least this far across (dx² + dy², in cells²) is out of reach
  };
  [[nodiscard]] std::optional<UniformReach> uniform_reach(const FireQuery& query) const noexcept;
  // The same answer as strikes(query, target), paying the same: a target too far across only pays
  // for looking at it, without a call (most targets a caller asks this way are such).
  [[nodiscard]] bool strikes(const FireQuery& query, GridPoint target, const UniformReach& reach) {
    // What reach_toward() and struck_distance() do, in their order of payment: nothing paid for an end
    // outside the grid, a spent allowance or a target outside the box, one cell's look for a target
    // too far across (any height: every level has the same limit).
    if (!grid_.contains(query.x, query.y) || !grid_.contains(target.x, target.y) || exhausted()) return false;
    if (grid_.height_scale != 0) {
      const std::int64_t dx = std::int64_t{target.x} - query.x, dy = std::int64_t{target.y} - query.y;
      if (dx < -reach.radius || dx > reach.radius || dy < -reach.radius || dy > reach.radius) return false;
      if (static_cast<std::uint64_t>(dx * dx + dy * dy) >= reach.out_across) {
        --work_left_;  // not spent: it holds at least this one
        return false;
      }
    }
    return strikes_within(query, target, reach.limit);
  }
  // How far across (in cells, along either axis) a struck cell may lie from the query's origin: -1 when
  // the query strikes nothing, the grid's larger side when its levels have no scale (then a level
  // difference measures no distance, so no cell lies out of reach).
  [[nodiscard]] std::int64_t reach_radius(const FireQuery& query) noexcept;
  // Whether the allowance ran out (the scans from then on are cut short or empty), and what is left.
  [[nodiscard]] bool exhausted() const noexcept { return work_left_ == 0; }
  [[nodiscard]] std::uint64_t work_left() const noexcept { return work_left_; }
  // Gives the scanner what another scanner of the same pass left (none: it scans nothing and says
  // nothing more), for a scanner kept across the other's scans.
  void allow(std::uint64_t work) noexcept;
  // From now on strikes() and scan() remember the trajectories they trace: while the grid and its units
  // stay as they are, a trajectory between two cells is traced once for every query that asks it,
  // whatever its range, height bonus and flags (only the arc and whether bodies count shape it). The
  // planning pass asks the same lines of fire for many units and attacks that stand and aim alike.
  // Such a scanner also keeps the unit on every cell in a table by cell (as large as the grid), which
  // a trajectory's many questions about bodies read in place of a search.
  void remember_strikes();
  // From now on a trajectory is first looked at cell by cell: when no cell it can cross has a wall, a
  // height, a corner or a body that could stop it, its answer comes without its samples (paid for all
  // the same), and when only a body on the target could, the samples near the target alone are traced.
  // The answers and the allowance are a tracing scanner's; the planning pass's reference mode traces.
  // The scanner keeps what it read of the cells' walls, heights and corners: those must not change
  // while it is in use (units may move, see units_moved()).
  void prove_clear_lines() noexcept { proving_ = true; }
  // The grid's units moved: the scanner goes on as a new one of the grid with this allowance would
  // (bodies taken afresh, every remembered trajectory forgotten) but keeps its range tables and what it
  // read of the terrain, which depend on no unit, and its memory. The planning pass moves a unit
  // between most evaluations and changes no cell.
  void units_moved(std::uint64_t work_cap);

private:
  // A query's range table and its largest limit, by the origin's height, range and height bonus.
  struct RangeReach {
    std::int32_t origin_height = 0;
    std::int32_t range = 0;
    std::int32_t height_bonus = 0;
    std::int32_t farthest = 0;
    FireRangeTable table{};
  };
  // The table for the query from an origin of that height: scans and strikes ask few distinct ones, and
  // working one out costs more than many a short trajectory. Each has one place, found from its three
  // numbers; one asked before is taken from there without a call.
  [[nodiscard]] const RangeReach& range_reach(std::int32_t origin_height, const FireQuery& query) noexcept {
    const std::size_t at = range_place(origin_height, query);
    const RangeReach& r = ranges_[at];
    if ((ranges_filled_ >> at & 1u) != 0 && r.origin_height == origin_height && r.range == query.range &&
        r.height_bonus == query.height_bonus)
      return r;
    return fill_range_reach(at, origin_height, query);
  }
  [[nodiscard]] static std::size_t range_place(std::int32_t origin_height, const FireQuery& query) noexcept {
    const std::uint32_t h = static_cast<std::uint32_t>(origin_height) * 0x9E3779B1u ^ static_cast<std::uint32_t>(query.range) * 0x85EBCA77u ^
                            static_cast<std::uint32_t>(query.height_bonus) * 0xC2B2AE3Du;
    return (h ^ (h >> 15)) % kRangeReachCount;
  }
  [[nodiscard]] const RangeReach& fill_range_reach(std::size_t at, std::int32_t origin_height, const FireQuery& query) noexcept;
  // The cells of a scan, their trajectories traced or not.
  [[nodiscard]] GridStatus look_over(const FireQuery& query, std::vector<FireCell>& out, bool trace, std::optional<GridBox> within);
  // The distance of cell (i, j) when the query strikes it (or would, its trajectory not traced);
  // kNotStruck when not, or when the allowance ran out. A distance is a root truncated, never below 0.
  // (An optional here had its flag byte stored and the whole read back at once, which the processor
  // cannot forward from the store: a stall on every call.)
  static constexpr std::int32_t kNotStruck = -1;
  [[nodiscard]] std::int32_t struck_distance(const FireQuery& query, std::int32_t origin_height,
                                                          const FireRangeTable& reach, std::int32_t i, std::int32_t j,
                                                          bool trace);
  // strikes() with a shared reach past its look at the distance across: the same as struck_distance()
  // with every level's limit this one.
  [[nodiscard]] bool strikes_within(const FireQuery& query, GridPoint target, std::int32_t limit);
  // The same, from the cell's index and height on, with the range table's limit for that height.
  [[nodiscard]] std::int32_t distance_within(const FireQuery& query, std::int32_t origin_height, std::size_t index, std::int32_t height,
                                             std::int32_t limit, std::int32_t i, std::int32_t j, bool trace);
  [[nodiscard]] bool visible(std::int32_t origin_height, std::int32_t i, std::int32_t j, std::int32_t target_height,
                             double dist, const FireQuery& query);
  // The index of the last unit standing on the cell, or -1.
  [[nodiscard]] std::int32_t unit_on(std::size_t cell) const noexcept {
    if ((occupied_marks_ >> occupied_mark(cell) & 1u) == 0) return -1;
    if (!unit_at_.empty()) return cell < unit_at_.size() ? unit_at_[cell] : -1;
    return find_unit_on(cell);
  }
  // The same from the sorted list of occupied cells (a scanner without the table by cell).
  [[nodiscard]] std::int32_t find_unit_on(std::size_t cell) const noexcept;
  // A cell's place among the 64 marks of occupied cells: a trajectory asks about every cell it crosses,
  // nearly all of them empty, and a clear mark answers without the search.
  [[nodiscard]] static std::uint32_t occupied_mark(std::size_t cell) noexcept {
    return static_cast<std::uint32_t>((static_cast<std::uint64_t>(cell) * 0x9E3779B97F4A7C15u) >> 58);
  }
  [[nodiscard]] bool spend(std::uint64_t work) noexcept;
  // The query's range table when the target lies inside the box a scan would look at; null when it
  // cannot be struck (no cells, an end outside the grid, the allowance spent, no reach, outside the box).
  [[nodiscard]] const RangeReach* reach_toward(const FireQuery& query, GridPoint target) noexcept;

  // Whether the trajectory to cell (i, j) is clear, from memory while remembering.
  [[nodiscard]] bool clear_line(std::int32_t origin_height, std::int32_t i, std::int32_t j, std::int32_t target_height,
                                double dist, const FireQuery& query);

  // How many of a trajectory's samples, from the first, no cell can stop (samples + 1: all), from the
  // curve's points (the apex of an arc, null for a straight line) and the unit on the target cell (-1
  // for none, or when bodies are passed through).
  [[nodiscard]] std::uint64_t clear_run(const TrajectoryPoint& first, const TrajectoryPoint& last, const TrajectoryPoint* apex,
                                        std::uint32_t samples, std::size_t origin_index, std::size_t target_index,
                                        std::int32_t target_unit, bool bodies) noexcept;
  // How far from its cell's middle (16.16, along either axis) a body of this radius stops a sample: the
  // farthest edge of a sub-cell within the radius, -1 when none is. Bodies share few radii: the last
  // one asked is kept.
  [[nodiscard]] std::int32_t body_reach(std::int32_t radius) noexcept;
  // A cell a trajectory between cell middles at most kBandReach apart along each axis can cross, from
  // the origin's cell, and the least reach of a body there that stops a sample.
  static constexpr std::int32_t kBandReach = 8;
  struct BandCell {
    std::int8_t dc = 0;
    std::int8_t dr = 0;
    std::int16_t unused = 0;
    std::int32_t stopping_reach = 0;
  };
  // Every such trajectory's cells, by the cells between its ends (dx, dy).
  struct BandTable {
    std::vector<BandCell> cells;
    std::array<std::uint32_t, (2 * kBandReach + 1) * (2 * kBandReach + 1)> spans{};  // first << 8 | count
    [[nodiscard]] std::span<const BandCell> of(std::int32_t dx, std::int32_t dy) const noexcept {
      const std::uint32_t span = spans[static_cast<std::size_t>((dy + kBandReach) * (2 * kBandReach + 1) + dx + kBandReach)];
      return std::span<const BandCell>(cells).subspan(span >> 8, span & 0xFFu);
    }
  };
  [[nodiscard]] static const BandTable& band_table();
  // The highest level of the cell's obstacle and corners (a wall: the highest of all): a line whose
  // lowest point lies at that level or above passes over the cell.
  [[nodiscard]] std::int16_t terrain_top(std::size_t index) const noexcept;
  static constexpr std::int16_t kTopUnknown = std::numeric_limits<std::int16_t>::min();

  // A trajectory: its two cells (by index), its arc (0 for every straight one) and whether bodies are
  // passed through.
  struct LineKey {
    std::uint64_t origin = 0;
    std::uint64_t target = 0;
    std::int32_t arc = 0;
    std::int32_t ignore_units = 0;
    friend bool operator==(const LineKey&, const LineKey&) = default;
  };
  // A remembered trajectory in an open-addressed table: 0 an empty place, 1 blocked, 2 clear. A place
  // written in an earlier round (before the units last moved) counts as empty.
  struct LineAnswer {
    LineKey key;
    std::uint32_t round = 0;
    std::uint8_t state = 0;
  };
  [[nodiscard]] bool held(const LineAnswer& answer) const noexcept { return answer.state != 0 && answer.round == lines_round_; }
  void take_units();
  [[nodiscard]] static std::size_t line_hash(const LineKey& key) noexcept;
  void remember(const LineKey& key, bool clear);
  // Past this many answers the memory starts again: hostile scripts may ask a large grid for millions.
  static constexpr std::size_t kMaxRememberedLines = std::size_t{1} << 18;
  static constexpr std::size_t kRangeReachCount = 16;

  const TacticalGrid& grid_;
  // (cell index, unit index) of the units inside the grid, by cell and then unit, the last unit of a
  // cell last.
  std::vector<std::pair<std::size_t, std::int32_t>> occupied_;
  // The occupied cells once each, in that order: a scan of unit cells alone takes them from here
  // rather than dividing each index by the width (most scans of the planning pass are such). Taken at
  // the first such scan after the bodies were (the evaluation's scanner never asks one).
  std::vector<GridPoint> occupied_cells_;
  bool occupied_cells_known_ = false;
  void take_occupied_cells();
  // While remembering: the index of the last unit on each cell, -1 for none (empty otherwise).
  std::vector<std::int32_t> unit_at_;
  std::uint64_t occupied_marks_ = 0;  // bit occupied_mark(cell) set for every occupied cell
  TrajectorySpline spline_;
  // The squared level difference of a distance, (k / scale)², for k from -31 to 31 (targets and the
  // origins of the range table lie at levels 0 to 31), for the grid's height scale when the table was
  // made: a division is the longest wait of a distance test.
  std::array<double, 63> level_squares_{};
  std::int32_t squares_scale_ = 0;  // 0: no table (without a height scale a level difference is NaN)
  void fill_level_squares() noexcept;
  std::uint64_t work_cap_;
  std::uint64_t work_left_;
  bool said_ = false;
  bool remembering_ = false;
  bool proving_ = false;
  bool reach_known_ = false;
  std::int32_t reach_radius_ = 0;
  std::int32_t reach_ = -1;
  // Places are a power of two, at most half of them taken.
  std::vector<LineAnswer> lines_seen_;
  std::size_t lines_count_ = 0;
  std::uint32_t lines_round_ = 0;
  // The terrain_top() of each cell, worked out when first read (kTopUnknown until then): the grid's
  // cells and corners do not change while the scanner is in use, even across unit moves.
  std::vector<std::int16_t> top_;
  const BandTable& bands_ = band_table();
  std::array<RangeReach, kRangeReachCount> ranges_{};
  std::uint32_t ranges_filled_ = 0;  // bit k: place k holds a table
};

// A scanner of the grid that remembers its strikes and answers as a new one with this allowance would:
// the one kept, started anew for the units where they stand now (its range tables kept), or a new one.
inline FireScanner& renew_remembering_scanner(std::optional<FireScanner>& kept, const TacticalGrid& grid, std::uint64_t work_cap) {
  if (kept) {
    kept->units_moved(work_cap);
  } else {
    kept.emplace(grid, work_cap);
    kept->remember_strikes();
    kept->prove_clear_lines();
  }
  return *kept;
}

// The cells struck from (x, y), with its own scanner.
[[nodiscard]] std::expected<std::vector<FireCell>, GridStatus> grid_line_of_fire(const TacticalGrid& grid,
                                                                                const FireQuery& query);

// x0, y0, x1, y1, ... and the distances alone, as operation 40 writes them.
[[nodiscard]] std::vector<std::int32_t> flatten_triple_pairs(std::span<const FireCell> cells);
[[nodiscard]] std::vector<std::int32_t> third_of_triples(std::span<const FireCell> cells);

// --- The 0xD0 operation ---
[[nodiscard]] LogicValue grid_fire_area(VmThread& thread, LogicArgs args);  // 40

}  // namespace quillmere::vm
