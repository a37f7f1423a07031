#include "quillmere-vm/src/logic/line_of_fire.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "platform/log/log.hpp"
#include "quillmere-vm/src/logic/logic_dispatch.hpp"
#include "quillmere-vm/src/threads/vm_thread.hpp"

namespace quillmere::vm {
namespace {

constexpr std::int32_t kHalfCell = 0x8000;
constexpr std::int32_t kDefaultHalfHeight = 0x18000;  // 1.5 levels, a body middle where no unit stands

// The middle of a cell along one axis, 16.16.
std::int32_t cell_middle(std::int32_t v) noexcept { return wrapping_add(wrapping_mul(v, 0x10000), kHalfCell); }

// Truncates toward zero into 64 bits, saturating, NaN giving 0.
std::int64_t trunc_i64(double v) noexcept {
  if (std::isnan(v)) return 0;
  if (v >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

// Whether cells dx and dy apart (inside one grid: each below 2^31 in size) lie at least `limit` (16.16,
// above 0) apart along the ground: dx² + dy² ≥ limit² / 2^32.
// The least dx² + dy² at or past a limit (16.16, above 0): limit² / 2^32, rounded up.
std::uint64_t across_limit(std::int32_t limit) noexcept {
  const auto l = static_cast<std::uint64_t>(limit);
  return (l * l + 0xFFFFFFFFu) >> 32;
}
bool out_across(std::int64_t dx, std::int64_t dy, std::int32_t limit) noexcept {
  const auto ux = static_cast<std::uint64_t>(dx < 0 ? -dx : dx);
  const auto uy = static_cast<std::uint64_t>(dy < 0 ? -dy : dy);
  return ux * ux + uy * uy >= across_limit(limit);
}

// The range table's entry `below` levels under the origin's (above it when negative), each level
// adding `per_level` to the range: 0 for a range that wraps below 0, else a quarter cell more.
std::int32_t range_limit(std::int32_t range, std::int32_t below, std::int32_t per_level) noexcept {
  const std::int32_t raw = wrapping_add(wrapping_mul(range, 0x10000), wrapping_mul(below, per_level));
  return raw < 0 ? 0 : wrapping_add(raw, 0x4000);
}

// How far across a cell at most `farthest` (16.16, above 0) away may lie, in whole cells.
std::int64_t box_radius(std::int32_t farthest) noexcept { return farthest / 0x10000 + 1; }

// The cells a sample of a trajectory from `from_x`, `from_y` across `sx`, `sy` (16.16) can lie in, in row
// order, with each one's cross product below: those of the box of the two end cells whose squares,
// widened by two units, the segment between the two ends crosses. In doubled units a square's middle
// lies off the segment's line by |cross| / |(sx, sy)|, and the line crosses a square when that is at
// most the square's half side times (|sx| + |sy|) / |(sx, sy)|. Inside the box the line leaves the
// segment only within the end cells. `visit` answers false to stop.
template <typename Visit>
void band_cells(std::int32_t from_x, std::int32_t from_y, std::int64_t sx, std::int64_t sy, Visit&& visit) {
  const std::int64_t to_x = from_x + sx, to_y = from_y + sy;
  const auto box_x0 = static_cast<std::int32_t>(std::min<std::int64_t>(from_x, to_x) >> 16);
  const auto box_x1 = static_cast<std::int32_t>(std::max<std::int64_t>(from_x, to_x) >> 16);
  const auto box_y0 = static_cast<std::int32_t>(std::min<std::int64_t>(from_y, to_y) >> 16);
  const auto box_y1 = static_cast<std::int32_t>(std::max<std::int64_t>(from_y, to_y) >> 16);
  const std::int64_t widest = (std::abs(sx) + std::abs(sy)) * (0x10000 + 3);
  std::int64_t row_cross = (2 * (std::int64_t{box_x0} * 0x10000) + 0xFFFF - 2 * std::int64_t{from_x}) * sy -
                           (2 * (std::int64_t{box_y0} * 0x10000) + 0xFFFF - 2 * std::int64_t{from_y}) * sx;
  for (std::int32_t r = box_y0; r <= box_y1; ++r, row_cross -= sx * 0x20000) {
    std::int64_t cross = row_cross;
    for (std::int32_t c = box_x0; c <= box_x1; ++c, cross += sy * 0x20000)
      if (cross <= widest && cross >= -widest && !visit(c, r, cross)) return;
  }
}

}  // namespace

FireRangeTable fire_range_table(std::int32_t origin_height, std::int32_t range, std::int32_t height_bonus) noexcept {
  FireRangeTable table{};
  const std::int32_t per_level = wrapping_mul(wrapping_mul(range, height_bonus), 256);
  for (std::int32_t k = 0; k < 32; ++k) table[static_cast<std::size_t>(k)] = range_limit(range, wrapping_sub(origin_height, k), per_level);
  return table;
}

FireScanner::FireScanner(const TacticalGrid& grid, std::uint64_t work_cap) : grid_(grid), work_cap_(work_cap), work_left_(work_cap), said_(work_cap == 0) {
  take_units();
}

void FireScanner::remember_strikes() {
  remembering_ = true;
  take_units();
}

void FireScanner::take_units() {
  for (const auto& [cell, unit] : occupied_)
    if (cell < unit_at_.size()) unit_at_[cell] = -1;
  occupied_.clear();
  occupied_marks_ = 0;
  for (std::size_t u = 0; u < grid_.units.size(); ++u) {
    const GridUnit& unit = grid_.units[u];
    if (!grid_.contains(unit.x, unit.y)) continue;
    occupied_.emplace_back(static_cast<std::size_t>(unit.x) + static_cast<std::size_t>(grid_.width) * static_cast<std::size_t>(unit.y),
                           static_cast<std::int32_t>(u));
  }
  std::ranges::sort(occupied_);
  occupied_cells_known_ = false;
  for (const auto& [cell, unit] : occupied_) occupied_marks_ |= std::uint64_t{1} << occupied_mark(cell);
  if (!remembering_) return;
  if (unit_at_.size() != grid_.cells.size()) unit_at_.assign(grid_.cells.size(), -1);
  for (const auto& [cell, unit] : occupied_) unit_at_[cell] = unit;  // a cell's last unit comes last
}

void FireScanner::take_occupied_cells() {
  occupied_cells_.clear();
  std::size_t last = std::numeric_limits<std::size_t>::max();
  for (const auto& [cell, unit] : occupied_) {
    if (cell == last) continue;
    last = cell;
    const GridUnit& body = grid_.units[static_cast<std::size_t>(unit)];
    occupied_cells_.push_back({body.x, body.y});
  }
  occupied_cells_known_ = true;
}

void FireScanner::units_moved(std::uint64_t work_cap) {
  work_cap_ = work_cap;
  work_left_ = work_cap;
  said_ = work_cap == 0;
  take_units();
  lines_count_ = 0;
  if (++lines_round_ == 0) std::ranges::fill(lines_seen_, LineAnswer{});  // a round number comes back
}

std::int32_t FireScanner::find_unit_on(std::size_t cell) const noexcept {
  const auto after = std::upper_bound(occupied_.begin(), occupied_.end(),
                                      std::pair(cell, std::numeric_limits<std::int32_t>::max()));
  if (after == occupied_.begin() || std::prev(after)->first != cell) return -1;
  return std::prev(after)->second;
}

bool FireScanner::spend(std::uint64_t work) noexcept {
  if (work_left_ >= work) {
    work_left_ -= work;
    return true;
  }
  work_left_ = 0;
  if (!said_) {
    said_ = true;
    QM_WARN("quillmere_vm", "line of fire stopped: its allowance of {} cells and trajectory samples is spent ({}x{} grid)",
            work_cap_, grid_.width, grid_.height);
  }
  return false;
}

GridStatus FireScanner::scan(const FireQuery& q, std::vector<FireCell>& out) { return look_over(q, out, true, std::nullopt); }

GridStatus FireScanner::in_reach(const FireQuery& q, std::vector<FireCell>& out, std::optional<GridBox> within) {
  return look_over(q, out, false, within);
}

GridStatus FireScanner::look_over(const FireQuery& q, std::vector<FireCell>& out, bool trace, std::optional<GridBox> within) {
  out.clear();
  if (!grid_.has_cells()) return kGridNoCells;
  if (!grid_.contains(q.x, q.y) || exhausted()) return kGridOk;
  const auto p = static_cast<std::size_t>(grid_.width);
  const std::int32_t h0 = grid_.cells[static_cast<std::size_t>(q.x) + p * static_cast<std::size_t>(q.y)].height;
  const RangeReach& ranged = range_reach(h0, q);
  const FireRangeTable& reach = ranged.table;
  const std::int32_t farthest = ranged.farthest;
  if (farthest <= 0) return kGridOk;  // no distance is below a limit of 0 or less
  const double scale = static_cast<double>(grid_.height_scale);

  // Cells farther across than the largest limit can never qualify, whatever their height: only the box
  // around the origin is looked at. A height scale of 0 makes a level difference of 0 a NaN distance,
  // which reads as 0, so then every cell is looked at.
  std::int64_t x0 = 0, x1 = grid_.width - 1, y0 = 0, y1 = grid_.height - 1;
  if (scale != 0) {
    const std::int64_t radius = box_radius(farthest);
    x0 = std::max<std::int64_t>(x0, q.x - radius);
    x1 = std::min<std::int64_t>(x1, q.x + radius);
    y0 = std::max<std::int64_t>(y0, q.y - radius);
    y1 = std::min<std::int64_t>(y1, q.y + radius);
  }
  if (within) {
    x0 = std::max<std::int64_t>(x0, within->x0);
    x1 = std::min<std::int64_t>(x1, within->x1);
    y0 = std::max<std::int64_t>(y0, within->y0);
    y1 = std::min<std::int64_t>(y1, within->y1);
  }
  const auto look_at = [&](std::int32_t i, std::int32_t j) {
    if (const std::int32_t d = struck_distance(q, h0, reach, i, j, trace); d != kNotStruck) out.push_back({i, j, d});
    return !exhausted();
  };
  if (q.units_only) {
    // Only a cell a unit stands on can be listed: those inside the box, in the same row order.
    if (!occupied_cells_known_) take_occupied_cells();
    for (const GridPoint& at : occupied_cells_) {
      if (at.x < x0 || at.x > x1 || at.y < y0 || at.y > y1) continue;
      if (!look_at(at.x, at.y)) return kGridOk;
    }
    return kGridOk;
  }
  const auto looks = static_cast<std::uint64_t>(std::max<std::int64_t>(x1 - x0 + 1, 0)) * static_cast<std::uint64_t>(std::max<std::int64_t>(y1 - y0 + 1, 0));
  if (!trace && work_left_ > looks) {
    // Untraced, a cell's look is all it pays: with more allowance left than the box has cells none
    // finds it spent, so the looks are paid for at once and each cell is the distance test alone.
    work_left_ -= looks;
    for (auto j = static_cast<std::int32_t>(y0); j <= y1; ++j)
      for (auto i = static_cast<std::int32_t>(x0); i <= x1; ++i) {
        const std::size_t index = static_cast<std::size_t>(i) + p * static_cast<std::size_t>(j);
        const std::int32_t height = grid_.cells[index].height;
        if (height < 0 || height > 31) continue;
        if (const std::int32_t d = distance_within(q, h0, index, height, reach[static_cast<std::size_t>(height)], i, j, false); d != kNotStruck)
          out.push_back({i, j, d});
      }
    return kGridOk;
  }
  for (auto j = static_cast<std::int32_t>(y0); j <= y1; ++j)
    for (auto i = static_cast<std::int32_t>(x0); i <= x1; ++i)
      if (!look_at(i, j)) return kGridOk;
  return kGridOk;
}

void FireScanner::allow(std::uint64_t work) noexcept {
  work_left_ = work;
  if (work == 0) said_ = true;
}

const FireScanner::RangeReach& FireScanner::fill_range_reach(std::size_t at, std::int32_t origin_height, const FireQuery& q) noexcept {
  RangeReach& r = ranges_[at];
  ranges_filled_ |= 1u << at;
  r.origin_height = origin_height;
  r.range = q.range;
  r.height_bonus = q.height_bonus;
  r.table = fire_range_table(origin_height, q.range, q.height_bonus);
  r.farthest = *std::ranges::max_element(r.table);
  return r;
}

std::size_t FireScanner::line_hash(const LineKey& key) noexcept {
  std::uint64_t h = key.origin * 0x9E3779B97F4A7C15u;
  h ^= key.target + (h >> 29);
  h *= 0xBF58476D1CE4E5B9u;
  h ^= (static_cast<std::uint64_t>(static_cast<std::uint32_t>(key.arc)) << 1 | static_cast<std::uint64_t>(key.ignore_units)) + (h >> 31);
  h *= 0x94D049BB133111EBu;
  return static_cast<std::size_t>(h ^ (h >> 32));
}

void FireScanner::remember(const LineKey& key, bool clear) {
  if (lines_count_ >= kMaxRememberedLines) {
    std::ranges::fill(lines_seen_, LineAnswer{});
    lines_count_ = 0;
  }
  if (2 * (lines_count_ + 1) > lines_seen_.size()) {
    std::vector<LineAnswer> older(std::max<std::size_t>(256, 2 * lines_seen_.size()));
    older.swap(lines_seen_);
    lines_count_ = 0;
    for (const LineAnswer& a : older)
      if (held(a)) remember(a.key, a.state == 2);
  }
  const std::size_t mask = lines_seen_.size() - 1;
  std::size_t at = line_hash(key) & mask;
  while (held(lines_seen_[at])) at = (at + 1) & mask;
  lines_seen_[at] = {key, lines_round_, static_cast<std::uint8_t>(clear ? 2 : 1)};
  ++lines_count_;
}

bool FireScanner::strikes(const FireQuery& q, GridPoint target) {
  const RangeReach* ranged = reach_toward(q, target);
  return ranged != nullptr && struck_distance(q, ranged->origin_height, ranged->table, target.x, target.y, true) != kNotStruck;
}

std::optional<FireScanner::UniformReach> FireScanner::uniform_reach(const FireQuery& q) const noexcept {
  if (!grid_.has_cells() || wrapping_mul(wrapping_mul(q.range, q.height_bonus), 256) != 0) return std::nullopt;
  // Every entry of the range table is the one for the origin's own level.
  const std::int32_t limit = range_limit(q.range, 0, 0);
  if (limit <= 0) return std::nullopt;
  UniformReach out;
  out.limit = limit;
  if (grid_.height_scale == 0) {
    // Without a height scale a level difference measures no distance: no cell lies out of reach.
    out.radius = std::max(grid_.width, grid_.height);
    out.out_across = std::numeric_limits<std::uint64_t>::max();
    return out;
  }
  out.radius = box_radius(limit);
  out.out_across = across_limit(limit);
  return out;
}

// Inlined into both callers: struck_distance() is the inner step of every scan.
[[gnu::always_inline]] inline std::int32_t FireScanner::distance_within(const FireQuery& q, std::int32_t h0, std::size_t index,
                                                                      std::int32_t height, std::int32_t limit, std::int32_t i,
                                                                      std::int32_t j, bool trace) {
  // The distance below counts at least the cells across (a level difference adds to it, and the
  // rounding of its sum and root cannot take it below that whole number), so a cell at least as far
  // across as the limit is out of reach whatever its height; no distance is below a limit of 0 or
  // less. Without a height scale a level difference can make the distance NaN, which reads as 0.
  if (limit <= 0) return kNotStruck;
  if (grid_.height_scale != 0 && out_across(std::int64_t{i} - q.x, std::int64_t{j} - q.y, limit)) return kNotStruck;
  const double dx = static_cast<double>(i) - static_cast<double>(q.x);
  const double dy = static_cast<double>(j) - static_cast<double>(q.y);
  double dz_squared = 0;
  if (grid_.height_scale != 0 && h0 >= 0 && h0 <= 31) {
    if (squares_scale_ != grid_.height_scale) fill_level_squares();
    dz_squared = level_squares_[static_cast<std::size_t>(height - h0 + 31)];
  } else {
    const double dz = (static_cast<double>(height) - static_cast<double>(h0)) / static_cast<double>(grid_.height_scale);
    dz_squared = dz * dz;
  }
  const double dist = std::sqrt(dz_squared + dx * dx + dy * dy);
  const std::int32_t d = logic_trunc_i32(dist * 65536.0);
  if (d >= limit) return kNotStruck;
  if (q.units_only && unit_on(index) < 0) return kNotStruck;
  if (i == q.x && j == q.y) return q.exclude_origin ? kNotStruck : d;
  if (!trace || clear_line(h0, i, j, height, dist, q)) return d;
  return kNotStruck;
}

bool FireScanner::strikes_within(const FireQuery& q, GridPoint target, std::int32_t limit) {
  if (!spend(1)) return false;
  const auto p = static_cast<std::size_t>(grid_.width);
  const std::size_t index = static_cast<std::size_t>(target.x) + p * static_cast<std::size_t>(target.y);
  const std::int32_t height = grid_.cells[index].height;
  if (height < 0 || height > 31) return false;
  const std::int32_t h0 = grid_.cells[static_cast<std::size_t>(q.x) + p * static_cast<std::size_t>(q.y)].height;
  return distance_within(q, h0, index, height, limit, target.x, target.y, true) != kNotStruck;
}

const FireScanner::RangeReach* FireScanner::reach_toward(const FireQuery& q, GridPoint target) noexcept {
  if (!grid_.has_cells() || !grid_.contains(q.x, q.y) || !grid_.contains(target.x, target.y) || exhausted()) return nullptr;
  const auto p = static_cast<std::size_t>(grid_.width);
  const RangeReach& ranged = range_reach(grid_.cells[static_cast<std::size_t>(q.x) + p * static_cast<std::size_t>(q.y)].height, q);
  if (ranged.farthest <= 0) return nullptr;
  // The same box as a scan looks at.
  if (grid_.height_scale != 0) {
    const std::int64_t radius = box_radius(ranged.farthest);
    if (std::abs(std::int64_t{target.x} - q.x) > radius || std::abs(std::int64_t{target.y} - q.y) > radius) return nullptr;
  }
  return &ranged;
}

std::int64_t FireScanner::reach_radius(const FireQuery& q) noexcept {
  if (!grid_.has_cells() || !grid_.contains(q.x, q.y) || exhausted()) return -1;
  const auto p = static_cast<std::size_t>(grid_.width);
  const RangeReach& ranged = range_reach(grid_.cells[static_cast<std::size_t>(q.x) + p * static_cast<std::size_t>(q.y)].height, q);
  if (ranged.farthest <= 0) return -1;
  if (grid_.height_scale == 0) return std::max(grid_.width, grid_.height);
  return box_radius(ranged.farthest);
}

std::int32_t FireScanner::struck_distance(const FireQuery& q, std::int32_t h0, const FireRangeTable& reach, std::int32_t i,
                                          std::int32_t j, bool trace) {
  if (!spend(1)) return kNotStruck;
  const auto p = static_cast<std::size_t>(grid_.width);
  const std::size_t index = static_cast<std::size_t>(i) + p * static_cast<std::size_t>(j);
  const std::int32_t height = grid_.cells[index].height;
  if (height < 0 || height > 31) return kNotStruck;
  return distance_within(q, h0, index, height, reach[static_cast<std::size_t>(height)], i, j, trace);
}

void FireScanner::fill_level_squares() noexcept {
  squares_scale_ = grid_.height_scale;
  for (std::int32_t k = -31; k <= 31; ++k) {
    const double dz = static_cast<double>(k) / static_cast<double>(squares_scale_);  // as a distance test divides
    level_squares_[static_cast<std::size_t>(k + 31)] = dz * dz;
  }
}

bool FireScanner::clear_line(std::int32_t h0, std::int32_t i, std::int32_t j, std::int32_t target_height, double dist,
                             const FireQuery& q) {
  if (!remembering_) return visible(h0, i, j, target_height, dist, q);
  // The trajectory depends on nothing else of the query: the range, the height bonus and the flags
  // only decide which cells are asked, and every arc of 0 or below is the same straight line. The
  // heights and the distance follow from the two cells.
  const auto p = static_cast<std::uint64_t>(grid_.width);
  const LineKey key{static_cast<std::uint64_t>(q.x) + p * static_cast<std::uint64_t>(q.y),
                    static_cast<std::uint64_t>(i) + p * static_cast<std::uint64_t>(j), std::max(q.arc, 0), q.ignore_units ? 1 : 0};
  if (!lines_seen_.empty()) {
    const std::size_t mask = lines_seen_.size() - 1;
    for (std::size_t at = line_hash(key) & mask; held(lines_seen_[at]); at = (at + 1) & mask)
      if (lines_seen_[at].key == key) return lines_seen_[at].state == 2;
  }
  const bool clear = visible(h0, i, j, target_height, dist, q);
  if (exhausted()) return clear;  // an answer the allowance cut short is not kept
  remember(key, clear);
  return clear;
}

bool FireScanner::visible(std::int32_t h0, std::int32_t i, std::int32_t j, std::int32_t target_height, double dist,
                          const FireQuery& q) {
  const auto p = static_cast<std::size_t>(grid_.width);
  const std::size_t origin_index = static_cast<std::size_t>(q.x) + p * static_cast<std::size_t>(q.y);
  const std::size_t target_index = static_cast<std::size_t>(i) + p * static_cast<std::size_t>(j);
  // Half the body of the unit standing there (a level is 65536, so half of it is a shift by 15).
  const auto half_height = [this](std::int32_t u) {
    if (u < 0) return kDefaultHalfHeight;
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(grid_.units[static_cast<std::size_t>(u)].body_height) << 15);
  };
  const std::int32_t target_unit = unit_on(target_index);
  const std::int32_t origin_half = half_height(unit_on(origin_index));
  const std::int32_t target_half = half_height(target_unit);

  const TrajectoryPoint first{cell_middle(q.x), cell_middle(q.y), wrapping_add(wrapping_mul(h0, 0x10000), origin_half)};
  const TrajectoryPoint last{cell_middle(i), cell_middle(j), wrapping_add(wrapping_mul(target_height, 0x10000), target_half)};
  const bool target_barred = (grid_.cells[target_index].flags & 4) != 0;
  const auto samples = static_cast<std::uint32_t>(trunc_i64(dist * 8.0));
  // With more allowance left than the samples, none can find it spent: the samples looked at are taken
  // from it at the end.
  const bool ample = work_left_ > samples;
  const bool bodies = !q.ignore_units && !occupied_.empty();
  const bool arched = q.arc > 0;
  TrajectoryPoint apex{};
  if (arched) {
    // The apex rises dist · arc / 256 levels above the mean of the two ends.
    const std::int32_t rise = logic_trunc_i32(dist * static_cast<double>(q.arc) * (-1.0 / 256.0) * 65536.0);
    apex = {wrapping_add(wrapping_mul(wrapping_add(i, q.x), kHalfCell), kHalfCell), wrapping_add(wrapping_mul(wrapping_add(j, q.y), kHalfCell), kHalfCell),
            wrapping_sub(wrapping_add(wrapping_mul(wrapping_add(target_height, h0), kHalfCell), wrapping_add(origin_half, target_half) >> 1), rise)};
    spline_.clear();
    spline_.add_point(first);
    spline_.add_point(apex);
    spline_.add_point(last);
  }
  // The samples a look at the cells they can lie in shows to pass: all of them answer the trajectory
  // (paid for as if traced), and the rest are traced from there.
  std::uint64_t start = 0;
  if (proving_ && ample && samples != 0) {
    start = clear_run(first, last, arched ? &apex : nullptr, samples, origin_index, target_index, bodies ? target_unit : -1, bodies);
    if (start == std::uint64_t{samples} + 1) {
      work_left_ -= start;
      return !target_barred;
    }
  }
  // Whether a body standing on a cell at level `ground` stops the sample `at`: below its top, and within
  // its reach of the cell's middle.
  const auto body_stops = [this](const GridUnit& body, std::int32_t ground, const TrajectoryPoint& at) {
    const std::int32_t fx = at.x & 0xFFFF, fy = at.y & 0xFFFF;
    return (at.z >> 16) < wrapping_add(ground, body.body_height) &&
           body.body_radius >= grid_.sub_cell_distance[static_cast<std::size_t>(fy >> 12)][static_cast<std::size_t>(fx >> 12)];
  };
  // Runs `trace` over the trajectory's curve: a straight line, or the arc through the apex.
  const auto along = [&](auto&& trace) {
    if (!arched) {
      const StraightTrajectory line(first, last);
      return trace([&line](double t) { return line.evaluate(t); });
    }
    return trace([this](double t) { return spline_.evaluate(t); });
  };
  std::uint64_t looked_at = start;
  if (start != 0) {
    // Past the samples the look passed, only the target's body can stop the line, and where it does
    // the line strikes as its end would: the samples left are traced only to find where it stops (what
    // they cost), each tested against that body alone.
    const GridUnit& body = grid_.units[static_cast<std::size_t>(target_unit)];
    const std::int32_t ground = grid_.cells[target_index].height;
    along([&](auto&& point_at) {
      for (std::uint64_t k = start; k <= samples; ++k) {
        ++looked_at;
        const TrajectoryPoint at = k < samples ? point_at(static_cast<double>(k) / static_cast<double>(samples)) : last;
        if ((at.x >> 16) == i && (at.y >> 16) == j && body_stops(body, ground, at)) return;
      }
    });
    work_left_ -= looked_at;
    return !target_barred;
  }
  // Follows the curve `point_at` sample by sample until something stops it.
  const auto follow = [&](auto&& point_at) {
    // Most trajectories end on a unit.
    std::size_t looked_up = target_index;
    std::int32_t unit = target_unit;
    for (std::uint64_t k = start; samples != 0 && k <= samples; ++k) {
      if (ample) ++looked_at;
      else if (!spend(1)) return false;
      const TrajectoryPoint at = k < samples ? point_at(static_cast<double>(k) / static_cast<double>(samples)) : last;
      const std::int32_t cx = at.x >> 16;
      const std::int32_t cy = at.y >> 16;
      if (!grid_.contains(cx, cy)) return false;
      const std::size_t index = static_cast<std::size_t>(cx) + p * static_cast<std::size_t>(cy);
      const GridCell& cell = grid_.cells[index];
      const std::int32_t z = at.z >> 16;
      const std::int32_t fx = at.x & 0xFFFF;
      const std::int32_t fy = at.y & 0xFFFF;
      if ((cell.flags & kCellWall) != 0 || z < effective_height(cell)) return false;
      const CellCorners& corner = grid_.corners[index];
      const bool left = fx <= 0x1FFF, right = fx >= 0xE000, top = fy < 0x2000, bottom = fy > 0xDFFF;
      if ((top && ((left && z < corner[0]) || (right && z < corner[1]))) ||
          (bottom && ((left && z < corner[2]) || (right && z < corner[3]))))
        return false;
      if (!bodies || index == origin_index) continue;
      if (index != looked_up) {
        looked_up = index;
        unit = unit_on(index);
      }
      if (unit < 0) continue;
      if (body_stops(grid_.units[static_cast<std::size_t>(unit)], cell.height, at))
        // A body stops the trajectory: it strikes that body, which is the target's only on the target cell.
        // A target cell barred as a target stays barred with a body on it.
        return index == target_index && !target_barred;
    }
    return !target_barred;
  };
  const bool clear = along(follow);
  work_left_ -= looked_at;
  return clear;
}

std::uint64_t FireScanner::clear_run(const TrajectoryPoint& first, const TrajectoryPoint& last, const TrajectoryPoint* apex,
                                     std::uint32_t samples, std::size_t origin_index, std::size_t target_index,
                                     std::int32_t target_unit, bool bodies) noexcept {
  // Cell middles of a grid this size, and heights this far from the 32-bit limits, make every sum
  // below exact: no coordinate of a sample wraps.
  constexpr std::int32_t kFar = 1 << 29;
  if (grid_.width > 0x7FFF || grid_.height > 0x7FFF) return 0;
  const auto near = [](std::int32_t z) { return z > -kFar && z < kFar; };
  if (!near(first.z) || !near(last.z)) return 0;
  // A straight sample's coordinates are truncated steps from the first point toward the last, so each
  // lies between the two: its height is at least the lower end's. An arc's ground coordinates run along
  // the same segment (its apex stands over the segment's exact middle, so each axis is straight), within
  // a unit and a rounding of the segment at the sample's own t; its height is a natural spline through
  // the three points, and with the apex at or above the ends' mean both of its pieces are concave,
  // staying above the lower end (less a rounding and a unit for the truncation).
  std::int64_t lowest = std::min(first.z, last.z);
  if (apex != nullptr) {
    if (!near(apex->z) || 2 * std::int64_t{apex->x} != std::int64_t{first.x} + last.x ||
        2 * std::int64_t{apex->y} != std::int64_t{first.y} + last.y ||
        std::int64_t{first.z} - 2 * std::int64_t{apex->z} + last.z > 0)
      return 0;
    lowest -= 8;
  }
  const std::int64_t level = lowest >> 16;
  const auto p = static_cast<std::size_t>(grid_.width);
  const std::int64_t sx = std::int64_t{last.x} - first.x;
  const std::int64_t sy = std::int64_t{last.y} - first.y;
  // A body on the target cell stops the trajectory there with the answer of its end, but after fewer
  // samples: the samples that may lie within its reach are traced. Those at least `back` before the
  // last lie farther from the target's middle along the longer axis than a body there reaches (and the
  // rounding; the quotient is raised past its own), so that body is left to them.
  std::uint64_t run = std::uint64_t{samples} + 1;
  if (target_unit >= 0) {
    if (const std::int32_t reach = body_reach(grid_.units[static_cast<std::size_t>(target_unit)].body_radius); reach >= 0) {
      const auto longer = static_cast<double>(std::max(std::abs(sx), std::abs(sy)));
      const auto back = static_cast<std::uint64_t>(static_cast<double>(samples) * (static_cast<double>(reach + 3) / longer) * (1.0 + 1e-9)) + 1;
      if (back > samples) return 0;
      run = samples - back + 1;
    }
  }
  // Any cell a sample can lie in stops it when its terrain stands above the lowest point, or when a
  // body there (other than the ends') stands above it and reaches as far from the cell's middle as the
  // line passes. Ends at cell middles near each other cross the same cells around the origin wherever
  // they lie: those cells come from a table, each with the least reach of a body there that stops.
  const std::int32_t dx = static_cast<std::int32_t>(sx >> 16), dy = static_cast<std::int32_t>(sy >> 16);
  if ((first.x & 0xFFFF) == kHalfCell && (first.y & 0xFFFF) == kHalfCell && (sx & 0xFFFF) == 0 && (sy & 0xFFFF) == 0 &&
      dx >= -kBandReach && dx <= kBandReach && dy >= -kBandReach && dy <= kBandReach) {
    if (top_.size() != grid_.cells.size()) top_.assign(grid_.cells.size(), kTopUnknown);
    const std::int32_t origin_x = first.x >> 16, origin_y = first.y >> 16;
    for (const BandCell& b : bands_.of(dx, dy)) {
      const std::size_t index = static_cast<std::size_t>(origin_x + b.dc) + p * static_cast<std::size_t>(origin_y + b.dr);
      std::int16_t top = top_[index];
      if (top == kTopUnknown) [[unlikely]]
        top = top_[index] = terrain_top(index);
      if (top > level) return 0;
      if (!bodies || index == origin_index || index == target_index) continue;
      const std::int32_t u = unit_on(index);
      if (u < 0) continue;
      const GridUnit& body = grid_.units[static_cast<std::size_t>(u)];
      if (wrapping_add(grid_.cells[index].height, body.body_height) <= level) continue;
      if (body_reach(body.body_radius) >= b.stopping_reach) return 0;
    }
    return run;
  }
  const std::int64_t across = std::abs(sx) + std::abs(sy);
  bool stopped = false;
  band_cells(first.x, first.y, sx, sy, [&](std::int32_t c, std::int32_t r, std::int64_t cross) {
    const std::size_t index = static_cast<std::size_t>(c) + p * static_cast<std::size_t>(r);
    const GridCell& cell = grid_.cells[index];
    if ((cell.flags & kCellWall) != 0 || effective_height(cell) > level) return !(stopped = true);
    const CellCorners& corner = grid_.corners[index];
    if (std::max(std::max(corner[0], corner[1]), std::max(corner[2], corner[3])) > level) return !(stopped = true);
    if (!bodies || index == origin_index || index == target_index) return true;
    const std::int32_t u = unit_on(index);
    if (u < 0) return true;
    const GridUnit& body = grid_.units[static_cast<std::size_t>(u)];
    if (wrapping_add(cell.height, body.body_height) <= level) return true;
    const std::int32_t reach = body_reach(body.body_radius);
    const std::int64_t off_middle = cross + sy - sx;  // the cell's middle lies one doubled unit past the square's
    stopped = reach >= 0 && off_middle <= across * (2 * std::int64_t{reach} + 4) && off_middle >= -across * (2 * std::int64_t{reach} + 4);
    return !stopped;
  });
  return stopped ? 0 : run;
}

std::int16_t FireScanner::terrain_top(std::size_t index) const noexcept {
  const GridCell& cell = grid_.cells[index];
  if ((cell.flags & kCellWall) != 0) return std::numeric_limits<std::int16_t>::max();
  const CellCorners& corner = grid_.corners[index];
  const std::int32_t top = std::max({effective_height(cell), corner[0], corner[1], corner[2], corner[3]});
  // A level lies inside ±2^13, so a top past either limit compares as the limit does.
  return static_cast<std::int16_t>(std::clamp<std::int32_t>(top, std::numeric_limits<std::int16_t>::min() + 1,
                                                            std::numeric_limits<std::int16_t>::max()));
}

const FireScanner::BandTable& FireScanner::band_table() {
  // Geometry alone: made once and never changed.
  static const BandTable table = [] {
    BandTable t;
    for (std::int32_t dy = -kBandReach; dy <= kBandReach; ++dy)
      for (std::int32_t dx = -kBandReach; dx <= kBandReach; ++dx) {
        const std::size_t begin = t.cells.size();
        const std::int64_t sx = std::int64_t{dx} << 16, sy = std::int64_t{dy} << 16;
        const std::int64_t across = std::abs(sx) + std::abs(sy);
        band_cells(kHalfCell, kHalfCell, sx, sy, [&](std::int32_t c, std::int32_t r, std::int64_t cross) {
          // A body of reach r stops a sample here when |off middle| <= across · (2r + 4): the least such r.
          const std::int64_t off_middle = cross + sy - sx;  // the cell's middle lies one doubled unit past the square's
          const std::int64_t over = std::abs(off_middle) - 4 * across;
          const std::int64_t least = over <= 0 || across == 0 ? 0 : (over + 2 * across - 1) / (2 * across);
          t.cells.push_back({static_cast<std::int8_t>(c), static_cast<std::int8_t>(r), 0,
                             static_cast<std::int32_t>(std::min<std::int64_t>(least, std::numeric_limits<std::int32_t>::max()))});
          return true;
        });
        t.spans[static_cast<std::size_t>((dy + kBandReach) * (2 * kBandReach + 1) + dx + kBandReach)] =
            static_cast<std::uint32_t>(begin << 8 | (t.cells.size() - begin));  // a box of 9 × 9 cells at most
      }
    return t;
  }();
  return table;
}

std::int32_t FireScanner::body_reach(std::int32_t radius) noexcept {
  if (reach_known_ && radius == reach_radius_) return reach_;
  // Sub-cell k spans k·4096 to k·4096 + 4095 along its axis; the middle is 32768.
  std::int32_t reach = -1;
  for (std::int32_t r = 0; r < 16; ++r)
    for (std::int32_t c = 0; c < 16; ++c)
      if (radius >= grid_.sub_cell_distance[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)])
        reach = std::max({reach, std::abs(r * 4096 - 32768), std::abs(r * 4096 + 4095 - 32768), std::abs(c * 4096 - 32768),
                          std::abs(c * 4096 + 4095 - 32768)});
  reach_known_ = true;
  reach_radius_ = radius;
  reach_ = reach;
  return reach;
}

std::expected<std::vector<FireCell>, GridStatus> grid_line_of_fire(const TacticalGrid& grid, const FireQuery& query) {
  FireScanner scanner(grid);
  std::vector<FireCell> cells;
  if (const GridStatus status = scanner.scan(query, cells); status != kGridOk) return std::unexpected(status);
  return cells;
}

std::vector<std::int32_t> flatten_triple_pairs(std::span<const FireCell> cells) {
  std::vector<std::int32_t> out;
  out.reserve(2 * cells.size());
  for (const FireCell& c : cells) {
    out.push_back(c.x);
    out.push_back(c.y);
  }
  return out;
}

std::vector<std::int32_t> third_of_triples(std::span<const FireCell> cells) {
  std::vector<std::int32_t> out;
  out.reserve(cells.size());
  for (const FireCell& c : cells) out.push_back(c.distance);
  return out;
}

LogicValue grid_fire_area(VmThread& thread, LogicArgs args) {
  const auto grid = grid_of_arg(thread, args, 3);
  if (!grid) return logic_status_value(grid.error());
  const FireQuery query{argument_int(args, 4), argument_int(args, 5), argument_int(args, 6), argument_int(args, 7),
                        argument_int(args, 8), argument_int(args, 9) != 0,  argument_int(args, 10) != 0, true};
  const auto cells = grid_line_of_fire(**grid, query);
  if (!cells) return logic_status_value(cells.error());
  if (auto written = logic_write_vm_i32s(thread, logic_address(args, 0), flatten_triple_pairs(*cells)); !written)
    return std::unexpected(written.error());
  if (auto written = logic_write_vm_i32s(thread, logic_address(args, 1), third_of_triples(*cells)); !written)
    return std::unexpected(written.error());
  if (auto written = logic_write_vm_i32(thread, logic_address(args, 2), static_cast<std::int32_t>(cells->size())); !written)
    return std::unexpected(written.error());
  return 0;
}

}  // namespace quillmere::vm
