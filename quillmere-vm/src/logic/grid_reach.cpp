#include "quillmere-vm/src/logic/grid_reach.hpp"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <queue>
#include <span>
#include <tuple>
#include <utility>

#include "platform/log/log.hpp"
#include "quillmere-vm/src/logic/logic_dispatch.hpp"
#include "quillmere-vm/src/threads/vm_thread.hpp"

namespace quillmere::vm {
namespace {

// The flood's sums wrap (wrapping_add) as the games' 32-bit arithmetic does; script-given heights and
// costs can be anything.
std::int32_t abs_diff32(std::int32_t a, std::int32_t b) noexcept {
  const std::uint32_t d = static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b);
  return static_cast<std::int32_t>(static_cast<std::int32_t>(d) < 0 ? 0u - d : d);
}

constexpr std::int32_t kZoneBits = 0xFF;

// The neighbours in visiting order: up, down, left, right, each with the direction code that points
// back from it to the cell left.
struct Neighbour {
  std::int32_t dx;
  std::int32_t dy;
  std::int32_t back;  // direction code of an item entering the neighbour
  std::int32_t code;  // the direction of the neighbour itself, as an item's direction names it
};
constexpr Neighbour kNeighbours[] = {
    {0, -1, kDirectionDown, kDirectionUp},
    {0, 1, kDirectionUp, kDirectionDown},
    {-1, 0, kDirectionRight, kDirectionLeft},
    {1, 0, kDirectionLeft, kDirectionRight},
};

// Calls mark(index, flags, zones) for the marks a placed unit leaves: its cell occupied, and its zone
// bits on its cell and on the neighbours whose height differs by at most its zone height.
template <typename Mark>
void unit_marks(const TacticalGrid& grid, const GridUnit& unit, Mark&& mark) {
  if (!grid.contains(unit.x, unit.y)) return;
  const auto p = static_cast<std::size_t>(grid.width);
  const std::size_t at = static_cast<std::size_t>(unit.x) + p * static_cast<std::size_t>(unit.y);
  if (unit.zone_height < 0) {
    mark(at, kCellOccupied, 0);
    return;
  }
  const std::int32_t bits = unit.zone_mask & kZoneBits;
  mark(at, kCellOccupied, bits);
  for (const Neighbour& n : kNeighbours) {
    const std::int32_t nx = unit.x + n.dx;
    const std::int32_t ny = unit.y + n.dy;
    if (!grid.contains(nx, ny)) continue;
    const std::size_t next = static_cast<std::size_t>(nx) + p * static_cast<std::size_t>(ny);
    if (abs_diff32(grid.cells[at].height, grid.cells[next].height) <= unit.zone_height) mark(next, 0, bits);
  }
}

// Marks every placed unit's cell occupied and spreads its zone bits. The last unit goes first, though
// the marks are only ORed.
void project_unit_zones(const TacticalGrid& grid, std::vector<GridCell>& cells) {
  for (std::size_t i = grid.units.size(); i-- > 0;)
    unit_marks(grid, grid.units[i], [&cells](std::size_t index, std::int32_t flags, std::int32_t zones) {
      cells[index].flags |= flags;
      cells[index].zones |= zones;
    });
}

const GridLayer* find_layer(const std::vector<GridLayer>& layers, std::int32_t id) {
  for (std::size_t i = layers.size(); i-- > 0;)
    if (layers[i].id == id) return &layers[i];
  return nullptr;
}

// The cost of a move of height difference d into a cell of move cost w1.
std::int32_t step_cost(std::int32_t movement, std::int32_t w1, std::int32_t d) noexcept {
  if ((movement & kMoveFlatCost) != 0) return wrapping_add(w1, 1);
  if ((movement & kMoveFlying) != 0) return d < 4 ? wrapping_add(w1, 1) : wrapping_add(w1, wrapping_sub(d, 2));
  return d < 2 ? wrapping_add(w1, 1) : wrapping_add(w1, d);
}

[[gnu::cold]] void note_flood_cut(std::size_t items, std::int32_t width, std::int32_t height) {
  QM_WARN("quillmere_vm", "grid flood stopped after {} work items on a {}x{} grid (move costs below zero loop)", items,
          width, height);
}

// The flood's first-in first-out list: a ring that doubles up to `limit` items, so that memory follows
// the items waiting, not all the items a flood ever queued. The ring's storage may be one an earlier
// flood left, at any size up to the limit: only a full ring at the limit refuses an item, so where it
// starts changes no item taken, and no place is read before it is written.
class FloodQueue {
public:
  FloodQueue(std::vector<FloodItem>& ring, std::size_t initial, std::size_t limit) : ring_(ring), limit_(limit) {
    if (ring_.size() > limit_ || ring_.size() < std::min(initial, limit_)) ring_.resize(std::min(std::max(initial, ring_.size()), limit_));
  }
  [[nodiscard]] bool empty() const noexcept { return count_ == 0; }
  // False, queuing nothing, when the ring is full at its limit.
  [[nodiscard]] bool push(const FloodItem& item) {
    if (count_ == ring_.size()) {
      if (ring_.size() == limit_) return false;
      grow();
    }
    std::size_t at = head_ + count_;
    if (at >= ring_.size()) at -= ring_.size();
    ring_[at] = item;
    ++count_;
    return true;
  }
  FloodItem pop() noexcept {
    const FloodItem item = ring_[head_];
    if (++head_ == ring_.size()) head_ = 0;
    --count_;
    return item;
  }

private:
  void grow() {
    std::vector<FloodItem> larger(std::min(std::max<std::size_t>(2 * ring_.size(), 64), limit_));
    for (std::size_t i = 0; i < count_; ++i) larger[i] = ring_[(head_ + i) % ring_.size()];
    ring_ = std::move(larger);
    head_ = 0;
  }
  std::vector<FloodItem>& ring_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  std::size_t limit_;
};

// A cell a ground unit's item never enters (a non-start item, for occupied cells): the flood only marks
// it reached.
bool blocks_ground(const GridCell& cell) noexcept {
  return (cell.flags & (kCellWall | kCellClosed | kCellOccupied)) != 0;
}

// Whether a unit that entered `beside` may strike a unit standing on the neighbouring `at` from there:
// the cell is free and the heights differ by at most one level.
bool strikes_from(const GridCell& beside, const GridCell& at) noexcept {
  return (beside.flags & (kCellOccupied | kCellClosed)) == 0 && abs_diff32(beside.height, at.height) <= 1;
}

constexpr std::uint64_t kNoOptimum = std::numeric_limits<std::uint64_t>::max();

// What the flood touches, for the pass budget: each item taken reads itself, its cell and record and
// the records and cells of its four neighbours, and may queue four items; the cheapest-first pass
// reads, for each cell, its cell, key and flag and those of its four neighbours.
constexpr std::uint64_t kFloodItemBytes =
    sizeof(FloodItem) + 5 * (sizeof(GridCell) + sizeof(ReachRecord)) + 4 * sizeof(FloodItem);
constexpr std::uint64_t kSettleBytes = 5 * (sizeof(GridCell) + sizeof(std::uint64_t) + 1);

std::uint64_t cost_climb_key(std::int32_t cost, std::int32_t climb) noexcept {
  return (std::uint64_t{static_cast<std::uint32_t>(cost)} << 32) | static_cast<std::uint32_t>(climb);
}

// What the dearest move takes from the cells (see FloodReuse::CellSpan). One pass without early exits
// over the whole grid: the bounds are checked on the unsigned distance from the bound's low end, which
// catches both sides at once.
constexpr std::int32_t kMonotoneBound = std::int32_t{1} << 24;
FloodReuse::CellSpan cell_span(const std::vector<GridCell>& cells) noexcept {
  std::int32_t low = std::numeric_limits<std::int32_t>::max(), high = std::numeric_limits<std::int32_t>::min();
  std::int32_t dearest = 0;
  std::uint32_t outside = 0;
  for (const GridCell& cell : cells) {
    const std::int32_t e = effective_height(cell);
    outside |= static_cast<std::uint32_t>(static_cast<std::uint32_t>(cell.cost) > static_cast<std::uint32_t>(kMonotoneBound));
    outside |= static_cast<std::uint32_t>(static_cast<std::uint32_t>(e) + static_cast<std::uint32_t>(kMonotoneBound) >
                                          2 * static_cast<std::uint32_t>(kMonotoneBound));
    low = std::min(low, e);
    high = std::max(high, e);
    dearest = std::max(dearest, cell.cost);
  }
  return {0, dearest, std::int64_t{high} - low, outside != 0};
}

// The dearest single move of a ground flood over `count` cells of this span when every move costs at
// least 1 and no cost or climb sum can wrap; 0 otherwise.
std::int64_t dearest_move_of(const FloodReuse::CellSpan& span, std::size_t count, std::int32_t height_limit) noexcept {
  if (span.outside || count == 0) return 0;
  const std::int64_t climb = height_limit < 0 ? 0 : std::min<std::int64_t>(span.height_span, height_limit);
  const std::int64_t step = span.dearest_cost + std::max<std::int64_t>(1, climb);
  const auto n = static_cast<std::int64_t>(count);
  if (step * n >= std::numeric_limits<std::int32_t>::max() || climb * n >= std::numeric_limits<std::int32_t>::max())
    return 0;
  return step;
}

// The dearest single move of a flood over these cells when every move costs at least 1 and no cost or
// climb sum can wrap; 0 otherwise (see flood_costs_are_monotone).
std::int64_t dearest_monotone_move(const std::vector<GridCell>& cells, std::int32_t movement, std::int32_t height_limit) {
  if ((movement & kMoveFlying) != 0 || cells.empty()) return 0;
  return dearest_move_of(cell_span(cells), cells.size(), height_limit);
}

// Makes what the caller keeps belong to `grid`, starting over when it belonged to another.
void keep_for(FloodReuse& kept, const TacticalGrid& grid) {
  if (kept.cells_of == grid.cells.data() && kept.cell_count == grid.cells.size() && kept.width == grid.width &&
      kept.layers_of == grid.layers.data() && kept.layer_count == grid.layers.size())
    return;
  kept.spans.clear();
  kept.layer_cells.clear();
  kept.cells_of = grid.cells.data();
  kept.cell_count = grid.cells.size();
  kept.width = grid.width;
  kept.layers_of = grid.layers.data();
  kept.layer_count = grid.layers.size();
}

// The same, for a flood of `grid` with the layer `layer_id` over its copy of the cells, from what the
// caller keeps when it has seen that layer on this grid. The span reads only the move costs (the grid's
// plus the layer's) and the effective heights, and projecting zones changes neither: it sets the
// occupied flag and zone bits 0 to 7, while the obstacle height is bits 28 to 31. So every flood of the
// grid with that layer shares it, whatever its unit, limit or zones.
std::int64_t kept_dearest_move(FloodReuse& kept, const TacticalGrid& grid, const std::vector<GridCell>& cells,
                               std::int32_t layer_id, std::int32_t movement, std::int32_t height_limit) {
  if ((movement & kMoveFlying) != 0 || cells.empty()) return 0;
  keep_for(kept, grid);
  const auto found = std::ranges::find(kept.spans, layer_id, &FloodReuse::CellSpan::layer_id);
  if (found != kept.spans.end()) return dearest_move_of(*found, cells.size(), height_limit);
  FloodReuse::CellSpan span = cell_span(cells);
  span.layer_id = layer_id;
  kept.spans.push_back(span);
  return dearest_move_of(span, cells.size(), height_limit);
}

// Cells waiting by cost, for finding least costs cheapest first. Costs rise by 1 to `dearest` a move,
// so `dearest` + 1 lists in a ring hold every cost still waiting; within one cost no order is needed,
// since no move keeps the cost. Entries are linked through one array that grows as the pass pushes:
// a cell is pushed when a neighbour settling improves it, and each of its four neighbours settles
// once, so at most four times a cell and once for the start. It starts at that size for a small grid
// and at kFirstEntries for a larger one: a flood with a move budget pushes a few hundred, and an array
// for a whole 32 × 32 grid (32 KiB) comes from the top of the heap, which hands it back to the system
// when it is freed, and the next flood's takes the pages again, paying page faults each time.
class CostBuckets {
public:
  static constexpr std::size_t kFirstEntries = 512;
  // Any ring of more lists serves as well; a power of two finds a cost's list without a division.
  CostBuckets(std::int64_t dearest, std::size_t cells)
      : heads_(std::bit_ceil(static_cast<std::size_t>(dearest) + 1), kNone), mask_(heads_.size() - 1),
        capacity_(std::min(4 * cells + 1, kFirstEntries)), entries_(std::make_unique_for_overwrite<Entry[]>(capacity_)) {}
  [[gnu::always_inline]] void push(std::int32_t cost, std::uint32_t cell) {
    if (count_ == capacity_) [[unlikely]] grow();
    std::uint32_t& head = heads_[static_cast<std::size_t>(cost) & mask_];
    entries_[count_] = {cell, head};
    head = static_cast<std::uint32_t>(count_++);
    ++waiting_;
  }
  [[nodiscard]] bool empty() const noexcept { return waiting_ == 0; }
  // Takes every cell waiting at `cost` (in no particular order), calling visit(cell) for each.
  template <typename Visit>
  void take(std::int32_t cost, Visit&& visit) {
    std::uint32_t& head = heads_[static_cast<std::size_t>(cost) & mask_];
    std::uint32_t at = head;
    head = kNone;
    while (at != kNone) {
      const Entry entry = entries_[at];
      --waiting_;
      visit(entry.cell);
      at = entry.next;
    }
  }

private:
  static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
  struct Entry {
    std::uint32_t cell;
    std::uint32_t next;
  };
  [[gnu::cold]] void grow() {
    auto larger = std::make_unique_for_overwrite<Entry[]>(2 * capacity_);
    std::copy(entries_.get(), entries_.get() + count_, larger.get());
    entries_ = std::move(larger);
    capacity_ *= 2;
  }
  std::vector<std::uint32_t> heads_;
  std::size_t mask_;
  std::size_t capacity_;
  std::unique_ptr<Entry[]> entries_;
  std::size_t count_ = 0;
  std::size_t waiting_ = 0;
};

// Bucket lists past this many costs a move are left to a heap.
constexpr std::int64_t kMaxBucketSpan = 4096;

// Bit k of a cell's entry in the cheapest-first pass's moves_in: a move in the direction of
// kNeighbours[k] enters the cell with its least (cost, climb); all four for a cell a ground item only
// marks reached.
constexpr std::uint8_t kAllMovesIn = 0xF;
constexpr std::uint8_t kSettledCell = 0x10;
// ReachCosts keeps the pass's marks as they are.
static_assert(kAllMovesIn == kReachCameTo && kSettledCell == kReachEntered);

// The box of the cells a cheapest-first pass moved on from (the start always is one). It writes keys
// and moves only on the cells it settles and their neighbours, and every cell it settles is the start
// or a neighbour of one it moved on from, so within a cell of this box.
struct SettledBox {
  std::int32_t x0 = std::numeric_limits<std::int32_t>::max();
  std::int32_t y0 = std::numeric_limits<std::int32_t>::max();
  std::int32_t x1 = std::numeric_limits<std::int32_t>::min();
  std::int32_t y1 = std::numeric_limits<std::int32_t>::min();
};

// The working arrays of one flood: the caller's kept ones (FloodReuse), or fresh ones of its own. Kept
// arrays are put back on leaving as a fresh flood starts them, over the part of the grid this flood
// wrote: keys and moves within a cell of the cells the cheapest-first pass settled (which may reach
// past the cells the queue records, when it stops at a target), fewest turns within a cell of the
// box the queue came to (it writes them only on the neighbours of cells it records).
class FloodScratch {
public:
  FloodScratch(FloodReuse* kept, std::size_t cells, std::size_t width) noexcept
      : arrays_(kept != nullptr ? *kept : own_), kept_(kept != nullptr), cells_(cells), width_(width) {}
  FloodScratch(const FloodScratch&) = delete;
  FloodScratch& operator=(const FloodScratch&) = delete;
  ~FloodScratch() {
    if (kept_) put_back();
  }
  // Keys and moves, every entry as a fresh flood starts them (kNoOptimum, 0).
  std::span<std::uint64_t> best() {
    if (arrays_.best.size() != cells_) arrays_.best.assign(cells_, kNoOptimum);
    return arrays_.best;
  }
  std::span<std::uint8_t> moves_in() {
    if (arrays_.moves_in.size() != cells_) arrays_.moves_in.assign(cells_, 0);
    return arrays_.moves_in;
  }
  // Fewest turns, INT32_MAX for every cell.
  std::span<std::int32_t> fewest_turns() {
    if (arrays_.fewest_turns.size() != cells_) arrays_.fewest_turns.assign(cells_, std::numeric_limits<std::int32_t>::max());
    return arrays_.fewest_turns;
  }
  std::vector<FloodItem>& ring() noexcept { return arrays_.ring; }
  // What the flood wrote: the cheapest-first pass's settled cells, the queue's box.
  SettledBox settled;
  GridBox queued{0, 0, -1, -1};

private:
  template <typename T>
  static void refill(std::vector<T>& array, std::size_t from, std::size_t to, T value) noexcept {
    if (to > array.size()) to = array.size();
    if (from < to) std::fill(array.begin() + static_cast<std::ptrdiff_t>(from), array.begin() + static_cast<std::ptrdiff_t>(to), value);
  }
  void put_back() noexcept {
    if (settled.x0 <= settled.x1 && width_ != 0) {
      const auto w = static_cast<std::int32_t>(width_), h = static_cast<std::int32_t>(cells_ / width_);
      const auto x0 = static_cast<std::size_t>(std::max(settled.x0 - 1, 0)), x1 = static_cast<std::size_t>(std::min(settled.x1 + 1, w - 1));
      for (std::int32_t y = std::max(settled.y0 - 1, 0); y <= std::min(settled.y1 + 1, h - 1); ++y) {
        const std::size_t row = static_cast<std::size_t>(y) * width_;
        refill(arrays_.best, row + x0, row + x1 + 1, kNoOptimum);
        refill(arrays_.moves_in, row + x0, row + x1 + 1, std::uint8_t{0});
      }
    }
    if (queued.x0 <= queued.x1 && queued.y0 <= queued.y1) {
      const auto row = [this](std::int32_t y) { return static_cast<std::size_t>(std::max(y, 0)) * width_; };
      refill(arrays_.fewest_turns, row(queued.y0 - 1), row(queued.y1 + 2), std::numeric_limits<std::int32_t>::max());
    }
  }
  FloodReuse own_;
  FloodReuse& arrays_;
  bool kept_;
  std::size_t cells_;
  std::size_t width_;
};

// Settles cells cheapest first from `start` (key 0) through settle(index, offer), which offers each
// neighbour it improves as offer(cost, key, index); `best` holds each cell's key so far and `moves_in`
// the settled flag. Given cells to wait for, stops once every one of them is settled and gives the cost
// up to which it went: cells are settled a cost at a time, and a move costs at least 1, so by then every
// cell of that cost or less is settled with its key and moves final.
template <typename Settle>
std::optional<std::int32_t> settle_cheapest_first(std::size_t start, std::size_t cells, std::int64_t dearest,
                                                  std::span<std::uint64_t> best, std::span<std::uint8_t> moves_in,
                                                  std::span<const std::size_t> wait_for, bool stop_early, Settle&& settle) {
  best[start] = 0;
  if (dearest <= kMaxBucketSpan) {
    CostBuckets buckets(dearest, cells);
    buckets.push(0, static_cast<std::uint32_t>(start));
    const auto offer = [&buckets](std::int32_t cost, std::uint64_t, std::size_t next) {
      buckets.push(cost, static_cast<std::uint32_t>(next));
    };
    std::size_t waiting = 0;  // wait_for[waiting] is the first that may not be settled yet
    for (std::int32_t cost = 0; !buckets.empty(); ++cost) {
      buckets.take(cost, [&](std::uint32_t cell) {
        if (static_cast<std::int32_t>(best[cell] >> 32) == cost) settle(cell, offer);
      });
      if (!stop_early || buckets.empty()) continue;
      while (waiting < wait_for.size() && (moves_in[wait_for[waiting]] & kSettledCell) != 0) ++waiting;
      if (waiting == wait_for.size()) return cost;
    }
    return std::nullopt;
  }
  using Entry = std::pair<std::uint64_t, std::size_t>;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> open;
  open.push({0, start});
  const auto offer = [&open](std::int32_t, std::uint64_t key, std::size_t next) { open.push({key, next}); };
  while (!open.empty()) {
    const auto [key, index] = open.top();
    open.pop();
    if (key == best[index]) settle(index, offer);
  }
  return std::nullopt;
}

// The least (cost, climb) in that order with which the first-in first-out flood can record each cell
// (kNoOptimum where it records none), found cheapest first, and the moves that reach it, written into
// `best` and `moves_in`, which the caller gives as a fresh flood starts them (kNoOptimum and 0 for every
// cell). Only for floods whose dearest move (dearest_monotone_move) is not 0: every move costs at least
// 1 and no sum wraps. A cell's key is final when it is settled, and every cell that can move on offers
// each neighbour a move once, so a neighbour's moves are those offered at its final key.
//
// Given cells to wait for, the pass may stop once every one of them is settled (settle_cheapest_first).
// `settled`, when given, is grown over the cells it moved on from.
std::optional<std::int32_t> optimal_cost_climb(const std::vector<GridCell>& cells, std::int32_t width, std::int32_t height,
                                               std::size_t start, std::int32_t movement, std::int32_t height_limit,
                                               std::int32_t budget, std::int32_t foreign, std::int64_t dearest,
                                               std::span<std::uint64_t> best, std::span<std::uint8_t> moves_in,
                                               std::span<const std::size_t> wait_for = {}, bool stop_early = false,
                                               SettledBox* settled = nullptr) {
  const GridCell& first = cells[start];
  if ((first.flags & (kCellWall | kCellClosed)) != 0) return std::nullopt;
  const auto w = static_cast<std::size_t>(width);
  SettledBox moved_on;
  // Settles `index` at its least key and offers its neighbours theirs through `offer`.
  const auto settle = [&](std::size_t index, auto&& offer) {
    if ((moves_in[index] & kSettledCell) != 0) return;
    moves_in[index] |= kSettledCell;
    const std::uint64_t key = best[index];
    const auto cost = static_cast<std::int32_t>(key >> 32);
    const auto climb = static_cast<std::int32_t>(key & 0xFFFFFFFFu);
    const GridCell& cell = cells[index];
    if (index != start && (budget - cost == 0 || (cell.zones & foreign) != 0)) return;
    const std::int32_t e = effective_height(cell);
    const std::size_t row = index / w;
    const auto x = static_cast<std::int32_t>(index - row * w), y = static_cast<std::int32_t>(row);
    moved_on = {std::min(moved_on.x0, x), std::min(moved_on.y0, y), std::max(moved_on.x1, x), std::max(moved_on.y1, y)};
#pragma GCC unroll 4
    for (std::size_t k = 0; k < 4; ++k) {
      const Neighbour& n = kNeighbours[k];
      const std::int32_t nx = x + n.dx, ny = y + n.dy;
      if (nx < 0 || ny < 0 || nx >= width || ny >= height) continue;
      const std::size_t next = static_cast<std::size_t>(nx) + w * static_cast<std::size_t>(ny);
      const GridCell& target = cells[next];
      if (blocks_ground(target)) {
        moves_in[next] |= kAllMovesIn;
        continue;
      }
      // A settled neighbour holds a key of this cost or less, and every move costs at least 1: no move
      // from here improves or equals it.
      if ((moves_in[next] & kSettledCell) != 0) continue;
      const std::int32_t d = abs_diff32(effective_height(target), e);
      if (d > height_limit) continue;
      const std::int32_t step = step_cost(movement, target.cost, d);
      if (step > budget - cost) continue;
      const std::uint64_t next_key = cost_climb_key(cost + step, climb + d);
      const auto move = static_cast<std::uint8_t>(1u << k);
      if (next_key < best[next]) {
        best[next] = next_key;
        moves_in[next] = static_cast<std::uint8_t>((moves_in[next] & kSettledCell) | move);
        offer(cost + step, next_key, next);
      } else if (next_key == best[next]) {
        moves_in[next] |= move;
      }
    }
  };
  const std::optional<std::int32_t> settled_to =
      settle_cheapest_first(start, cells.size(), dearest, best, moves_in, wait_for, stop_early, settle);
  if (settled != nullptr) {
    *settled = {std::min(settled->x0, moved_on.x0), std::min(settled->y0, moved_on.y0), std::max(settled->x1, moved_on.x1),
                std::max(settled->y1, moved_on.y1)};
  }
  return settled_to;
}

// A cell as a ground unit's cheapest-first pass sees it, in a table with a border of cells no move
// enters all round, so that the pass looks at neighbours without bounds tests: the effective height,
// the move cost (kNoGroundMove for a cell no ground item enters: walled, closed, occupied, or the border)
// and the zone bits. Only for floods whose dearest move is not 0, where every cost is 0 or more and no
// height or sum comes near wrapping.
using GroundCell = FloodReuse::GroundCell;
constexpr std::int32_t kNoGroundMove = -1;

// The bordered index of the cell at `index` of a table `width` cells wide.
std::size_t bordered_index(std::size_t index, std::size_t width) noexcept {
  return index + width + 3 + 2 * (index / width);
}

// Fills the bordered table of the cells.
void ground_cells(const std::vector<GridCell>& cells, std::size_t width, std::size_t height, std::vector<GroundCell>& ground) {
  const std::size_t stride = width + 2;
  ground.assign(stride * (height + 2), GroundCell{0, kNoGroundMove, 0});
  for (std::size_t y = 0; y < height; ++y) {
    const GridCell* row = cells.data() + y * width;
    GroundCell* out = ground.data() + (y + 1) * stride + 1;
    for (std::size_t x = 0; x < width; ++x)
      out[x] = {effective_height(row[x]), blocks_ground(row[x]) ? kNoGroundMove : row[x].cost, row[x].zones};
  }
}

// Of the cells of ground_cells' table: gives every zone bit some cell holds, lists in `blocked` where
// in the table the cells no ground move enters lie, and gives their span in `span`.
using GroundSpan = FloodReuse::GroundSpan;
std::int32_t ground_span(const std::vector<GridCell>& cells, std::size_t width, std::size_t height, std::vector<std::uint32_t>& blocked,
                         GroundSpan& span) {
  const std::size_t stride = width + 2;
  blocked.clear();
  std::int32_t zones = 0;
  std::int32_t height_low = std::numeric_limits<std::int32_t>::max(), height_high = std::numeric_limits<std::int32_t>::min();
  std::int32_t cost_low = std::numeric_limits<std::int32_t>::max(), cost_high = std::numeric_limits<std::int32_t>::min();
  for (std::size_t y = 0; y < height; ++y) {
    const GridCell* row = cells.data() + y * width;
    for (std::size_t x = 0; x < width; ++x) {
      const bool free = !blocks_ground(row[x]);
      const std::int32_t e = effective_height(row[x]);
      zones |= row[x].zones;
      height_low = std::min(height_low, e);
      height_high = std::max(height_high, e);
      cost_low = std::min(cost_low, free ? row[x].cost : std::numeric_limits<std::int32_t>::max());
      cost_high = std::max(cost_high, free ? row[x].cost : std::numeric_limits<std::int32_t>::min());
      if (!free) blocked.push_back(static_cast<std::uint32_t>((y + 1) * stride + 1 + x));
    }
  }
  span = {height_low, height_high, cost_low, cost_high, width * height - blocked.size()};
  return zones & kZoneBits;
}

// A ground unit's moves out of each cell of a bordered ground table, four a cell in kNeighbours order,
// for one height limit and kind of step cost: what the move adds to the key, kNoMove where the height
// limit forbids it, kBlockedMove into a cell no ground move enters (the move only marks it reached).
// With no cost or climb sum wrapping, a move's key is the key it comes from plus the step's cost and
// height difference, and a ground step costs the cell's cost plus 1 on level ground or a step of one
// level (flat-cost units: always 1), plus the difference on a steeper one. Every cell inside the border
// has its moves, blocked ones too: a start moves on from whatever it holds.
//
// When every move a unit makes by the table costs the same (uniform terrain, a common case) and every
// climb fits below kSpecialClimb, the table is kept as that cost and each cell's four moves as one byte
// each (move k in byte k): the climb, kNoClimbMove or kBlockedClimb. That is an eighth of the memory
// for the pass to walk, and one test finds the cells whose moves are all plain ones. A move onto the
// border is a plain one of climb 0 there: the pass gives the border keys no move improves, so that the
// cells along the edge take the plain way too (the border's marks are dropped anyway).
using GroundMoves = FloodReuse::GroundMoves;
constexpr std::uint64_t kBlockedMove = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kNoMove = kBlockedMove - 1;
constexpr std::uint32_t kSpecialClimb = 0x80;
constexpr std::uint32_t kNoClimbMove = 0x80;
constexpr std::uint32_t kBlockedClimb = 0xC0;
constexpr std::uint32_t kAnySpecialClimb = 0x80808080u;

// Whether some move of a cell's four (ground_moves' bytes) is one the height limit forbids: a byte of
// kNoClimbMove, the high bit without the next (plain climbs lack the high bit, blocked moves have both).
[[nodiscard]] constexpr bool has_steep_move(std::uint32_t around) noexcept {
  return (around & ~(around << 1) & kAnySpecialClimb) != 0;
}
static_assert(!has_steep_move(0x7F7F7F7Fu) && !has_steep_move(kBlockedClimb * 0x01010101u) && has_steep_move(kNoClimbMove << 16) &&
              has_steep_move((kNoClimbMove << 24) | (kBlockedClimb << 16) | 0x7F40u));

// The step every move of ground_moves' table costs, read from the cells' span alone, when that table
// would say that each of them costs the same and none is too steep: all free cells cost the same, no
// two cells of the table differ by more than the height limit, nor by more than one level unless every
// step costs the same anyway (flat-cost units), and some free cell has another cell beside it (so that
// there is a move). 0 when the span does not tell (the table may still be uniform).
std::int32_t plain_step_of(const GroundSpan& span, std::size_t width, std::size_t height, bool flat_cost,
                           std::int32_t height_limit) noexcept {
  if (span.free == 0 || width * height < 2 || span.cost_low != span.cost_high || span.cost_low < 0) return 0;
  const std::int64_t rise = span.height_high - span.height_low;
  if (rise > height_limit || (!flat_cost && rise > 1)) return 0;
  const std::int64_t step = std::int64_t{span.cost_low} + 1;
  return step <= std::numeric_limits<std::int32_t>::max() ? static_cast<std::int32_t>(step) : 0;
}

void ground_moves(std::span<const GroundCell> ground, std::size_t width, std::size_t height, bool flat_cost,
                  std::int32_t height_limit, GroundMoves& table) {
  const std::size_t stride = width + 2;
  const std::ptrdiff_t step_to[4] = {-static_cast<std::ptrdiff_t>(stride), static_cast<std::ptrdiff_t>(stride), -1, 1};
  // The move out of `index` in direction k: into a blocked cell or not, within the height limit or
  // not, and the step's cost and climb. Worked out without a branch, for moves not taken too, so in
  // sums that may wrap; a move taken wraps none.
  struct Move {
    bool blocked;
    bool within;
    std::int32_t step;
    std::int32_t climb;
  };
  const auto move_rule = [&](std::size_t index, std::size_t k) {
    const GroundCell target = ground[index + static_cast<std::size_t>(step_to[k])];
    const std::int32_t d = abs_diff32(target.height, ground[index].height);
    return Move{target.cost == kNoGroundMove, d <= height_limit,
                static_cast<std::int32_t>(static_cast<std::uint32_t>(target.cost) + static_cast<std::uint32_t>(flat_cost ? 1 : std::max(d, 1))),
                d};
  };
  // The same as a step's cost and climb; a cost of -1 into a blocked cell, nothing where the height
  // limit forbids it.
  const auto move_of = [&](std::size_t index, std::size_t k) -> std::optional<std::pair<std::int32_t, std::int32_t>> {
    const Move move = move_rule(index, k);
    if (move.blocked) return std::pair{-1, 0};
    if (!move.within) return std::nullopt;
    return std::pair{move.step, move.climb};
  };
  table.moves.clear();
  table.climbs.assign(ground.size(), kNoClimbMove * 0x01010101u);
  // The least and dearest step of a move a unit makes, and the highest climb. Every move is worked out
  // the same way, without a branch on what it finds (walls and steep steps lie about at random).
  std::int32_t least = std::numeric_limits<std::int32_t>::max(), dearest = 0, highest = 0;
  for (std::size_t y = 1; y <= height; ++y) {
    for (std::size_t index = y * stride + 1; index <= y * stride + width; ++index) {
      const std::size_t x = index - y * stride;
      // The moves onto the border: up from the first row, down from the last, left and right at the ends.
      const bool edge[4] = {y == 1, y == height, x == 1, x == width};
      std::uint32_t around = 0;
#pragma GCC unroll 4
      for (std::size_t k = 0; k < 4; ++k) {
        const Move move = move_rule(index, k);
        const bool plain = !edge[k] & !move.blocked & move.within;
        least = std::min(least, plain ? move.step : std::numeric_limits<std::int32_t>::max());
        dearest = std::max(dearest, plain ? move.step : 0);
        highest = std::max(highest, plain ? move.climb : 0);
        const std::uint32_t special = move.blocked ? kBlockedClimb : kNoClimbMove;
        const std::uint32_t climb = edge[k] ? 0 : plain ? static_cast<std::uint32_t>(move.climb) & 0xFFu : special;
        around |= climb << (8 * k);
      }
      table.climbs[index] = around;
    }
  }
  table.uniform_step = least == dearest && static_cast<std::uint32_t>(highest) < kSpecialClimb ? least : 0;
  if (table.uniform_step > 0) return;
  table.climbs.clear();
  table.moves.assign(4 * ground.size(), kNoMove);
  for (std::size_t y = 1; y <= height; ++y) {
    for (std::size_t index = y * stride + 1; index <= y * stride + width; ++index) {
      for (std::size_t k = 0; k < 4; ++k) {
        const auto move = move_of(index, k);
        if (!move) continue;
        table.moves[4 * index + k] =
            move->first < 0 ? kBlockedMove
                            : (std::uint64_t{static_cast<std::uint32_t>(move->first)} << 32) | static_cast<std::uint32_t>(move->second);
      }
    }
  }
}

// Settles one cell of ground_cost_climb's pass and offers its neighbours their moves.
// A free pass is one with no budget and no cell whose zones stop the unit: every cell it enters moves on
// and no move is too dear (the sums stay below 2^31 - 1, see dearest_move_of), so it tests neither.
template <bool kFree, typename Offer>
[[gnu::always_inline]] inline void settle_ground_cell(const GroundCell* __restrict cells, const std::uint64_t* __restrict out,
                                                      std::uint64_t* __restrict keys, std::uint8_t* __restrict moves,
                                                      std::size_t index, std::size_t start, const std::ptrdiff_t (&step_to)[4],
                                                      std::int32_t budget, std::int32_t foreign, Offer& offer) {
  if ((moves[index] & kSettledCell) != 0) return;
  moves[index] |= kSettledCell;
  const std::uint64_t key = keys[index];
  const auto cost = static_cast<std::int32_t>(key >> 32);
  const std::int32_t left = budget - cost;
  if (!kFree && index != start && (left == 0 || (cells[index].zones & foreign) != 0)) return;
  const std::uint64_t* const from = out + 4 * index;
#pragma GCC unroll 4
  for (std::size_t k = 0; k < 4; ++k) {
    const std::size_t next = index + static_cast<std::size_t>(step_to[k]);
    const std::uint64_t add = from[k];
    if (add >= kNoMove) [[unlikely]] {
      if (add == kBlockedMove) moves[next] |= kAllMovesIn;
      continue;
    }
    const auto step = static_cast<std::int32_t>(add >> 32);
    if (!kFree && step > left) continue;
    // A settled neighbour holds a key of this cost or less, and every move costs at least 1: neither
    // test below holds for it.
    const std::uint64_t next_key = key + add;
    const auto move = static_cast<std::uint8_t>(1u << k);
    const std::uint64_t seen = keys[next];
    if (next_key < seen) {
      keys[next] = next_key;
      moves[next] = move;  // not settled, as above
      offer(cost + step, next_key, next);
    } else if (next_key == seen) {
      moves[next] |= move;
    }
  }
}

// ground_cost_climb's pass when every move costs `step`: the cells of one cost are then exactly those
// the cells of the cost before first reach, so one queue holds the costs in turn and a neighbour's key
// falls only by its climb. Its keys and moves, what it settles and where it stops are the bucket pass's:
// each cost's cells offer moves only to dearer cells, so the order within a cost changes nothing. The
// offers are written whatever they find (a key kept, a move bit added or the moves started over), so
// that a cell whose moves are all plain ones takes no branch. Kept out of line: within the bucket
// pass's function its loop lost its registers to the stack.
template <bool kFree>
[[gnu::noinline]] std::optional<std::int32_t> ground_cost_layers(const GroundCell* __restrict cells, const std::uint32_t* __restrict climbs,
                                                                 std::uint64_t* __restrict keys, std::uint8_t* __restrict moves,
                                                                 std::size_t count, std::size_t start, std::size_t stride,
                                                                 std::int32_t step, std::int32_t budget, std::int32_t foreign,
                                                                 std::span<const std::size_t> wait_for, bool stop_early) {
  // Every cell is queued once, on its first reach; the border is never reached, so the queue stays
  // shorter than the table.
  const auto queue_table = std::make_unique_for_overwrite<std::uint32_t[]>(count);
  std::uint32_t* const queue = queue_table.get();
  queue[0] = static_cast<std::uint32_t>(start);
  keys[start] = 0;
  // The border's keys below every move's (see ground_moves); the caller drops them.
  const std::size_t rows = count / stride;
  std::fill(keys, keys + stride, 0);
  std::fill(keys + (rows - 1) * stride, keys + count, 0);
  for (std::size_t row = 1; row + 1 < rows; ++row) keys[row * stride] = keys[row * stride + stride - 1] = 0;
  std::size_t at = 0, layer_end = 1, queued = 1;
  // The move in direction k out of `index` to its neighbour `to` away (a constant where the compiler
  // sees one), offered at `next_key`.
  const auto offer = [&](std::size_t index, std::uint64_t next_key, std::size_t k, std::ptrdiff_t to) {
    const std::size_t next = index + static_cast<std::size_t>(to);
    // A settled neighbour holds a key of this cost or less: the key and moves it finds are kept. Masks
    // rather than the least of the two: the compiler turns that into a branch on the comparison.
    const std::uint64_t seen = keys[next];
    const std::uint8_t kept = moves[next];
    const std::uint64_t fell = 0 - static_cast<std::uint64_t>(next_key < seen);
    keys[next] = seen ^ ((seen ^ next_key) & fell);
    moves[next] = static_cast<std::uint8_t>((kept & ~static_cast<std::uint8_t>(fell)) | (static_cast<std::uint8_t>(next_key <= seen) << k));
    queue[queued] = static_cast<std::uint32_t>(next);
    queued += static_cast<std::size_t>(seen >> 63);  // no key but kNoOptimum reaches 2^63
  };
  // The same for a cell with a move that is not a plain one, and the marks of its blocked neighbours.
  const auto offer_special = [&](std::size_t index, std::uint64_t key_on, std::uint32_t around, bool dear, std::size_t k,
                                 std::ptrdiff_t to) {
    const std::uint32_t climb = (around >> (8 * k)) & 0xFFu;
    if (climb == kBlockedClimb) {
      moves[index + static_cast<std::size_t>(to)] |= kAllMovesIn;
    } else if (climb != kNoClimbMove && !dear) {
      offer(index, key_on + climb, k, to);
    }
  };
  const auto up = -static_cast<std::ptrdiff_t>(stride), down = static_cast<std::ptrdiff_t>(stride);
  const std::uint64_t step_key = std::uint64_t{static_cast<std::uint32_t>(step)} << 32;
  std::size_t waiting = 0;  // wait_for[waiting] is the first that may not be settled yet
  for (std::int32_t cost = 0;; cost += step) {
    const std::int32_t left = budget - cost;
    // Past the budget every move is too dear; blocked neighbours are still marked reached.
    const bool dear = !kFree && step > left;
    for (; at != layer_end; ++at) {
      const std::size_t index = queue[at];
      moves[index] |= kSettledCell;
      if (!kFree && index != start && (left == 0 || (cells[index].zones & foreign) != 0)) continue;
      const std::uint32_t around = climbs[index];
      const std::uint64_t key_on = keys[index] + step_key;
      if ((around & kAnySpecialClimb) != 0 || dear) [[unlikely]] {
        offer_special(index, key_on, around, dear, 0, up);
        offer_special(index, key_on, around, dear, 1, down);
        offer_special(index, key_on, around, dear, 2, -1);
        offer_special(index, key_on, around, dear, 3, 1);
        continue;
      }
      offer(index, key_on + (around & 0xFFu), 0, up);
      offer(index, key_on + ((around >> 8) & 0xFFu), 1, down);
      offer(index, key_on + ((around >> 16) & 0xFFu), 2, -1);
      offer(index, key_on + (around >> 24), 3, 1);
    }
    if (queued == layer_end) return std::nullopt;
    layer_end = queued;
    if (!stop_early) continue;
    while (waiting < wait_for.size() && (moves[wait_for[waiting]] & kSettledCell) != 0) ++waiting;
    if (waiting == wait_for.size()) return cost;
  }
}

// The costs alone of ground_cost_layers' free pass (no budget, no zone that stops the unit) when every
// move costs `step`: a cell's cost is step times the fewest moves to it (the climb only orders the cells
// of one cost), so a plain breadth-first pass finds every cost, settles the same cells and stops where
// that pass stops. It marks the cells entered and came to as that pass does, without the moves that
// enter them, and leaves each entered cell's key at its cost with climb 0. `marks` and `keys` are
// bordered, the marks 0 inside the border and every key kNoOptimum, the border's too (a blocked cell's
// marks are read from its neighbours' keys); `blocked` lists where the cells no ground move enters lie.
// `queue` holds `count` entries, of any value. Without steps too high (kSteep false, as the cells'
// span may tell: see plain_step_of) no table of moves is read.
template <bool kSteep>
[[gnu::noinline]] std::optional<std::int32_t> ground_cost_depths(const std::uint32_t* __restrict climbs, std::uint64_t* __restrict keys,
                                                                 std::uint8_t* __restrict marks, std::uint32_t* __restrict queue,
                                                                 std::size_t count, std::size_t start, std::size_t stride,
                                                                 std::int32_t step, std::span<const std::uint32_t> blocked,
                                                                 std::span<const std::size_t> wait_for, bool stop_early) {
  // Every cell is queued once, on its first reach; the border is never queued.
  // Border marks that no move queues: the moves onto the border are plain ones (see ground_moves), and
  // the caller drops the border. The blocked cells take the same marks while the pass runs, so that a
  // move into one is a plain one too (walls lie about at random, and a branch on them mispredicted);
  // they are given their own marks at the end.
  const std::size_t rows = count / stride;
  std::fill(marks, marks + stride, kSettledCell);
  std::fill(marks + (rows - 1) * stride, marks + count, kSettledCell);
  for (std::size_t row = 1; row + 1 < rows; ++row) marks[row * stride] = marks[row * stride + stride - 1] = kSettledCell;
  for (const std::uint32_t cell : blocked) marks[cell] = kSettledCell;
  // A blocked cell is came to when a neighbour is settled (every settled cell moves on, and a move into
  // a blocked cell only marks it), else not reached.
  const auto mark_blocked = [&] {
    for (const std::uint32_t cell : blocked) {
      const bool came_to = (keys[cell - stride] & keys[cell + stride] & keys[cell - 1] & keys[cell + 1]) != kNoOptimum;
      marks[cell] = came_to ? kAllMovesIn : 0;
    }
  };
  queue[0] = static_cast<std::uint32_t>(start);
  marks[start] = kSettledCell;
  std::size_t at = 0, layer_end = 1, queued = 1;
  // A plain move queues its cell only when nothing marked it before: the cells only came to are
  // blocked ones, which no plain move enters. Written whatever it finds, so that it takes no branch.
  const auto offer = [&](std::size_t next) {
    const std::uint8_t seen = marks[next];
    marks[next] = kSettledCell;  // what it holds already when not 0
    queue[queued] = static_cast<std::uint32_t>(next);
    queued += static_cast<std::size_t>(seen == 0);
  };
  const std::ptrdiff_t to[4] = {-static_cast<std::ptrdiff_t>(stride), static_cast<std::ptrdiff_t>(stride), -1, 1};
  std::size_t waiting = 0;  // wait_for[waiting] is the first that may not be settled yet
  for (std::int32_t cost = 0;; cost += step) {
    // A cell is settled once its key is written.
    const std::uint64_t key = std::uint64_t{static_cast<std::uint32_t>(cost)} << 32;
    for (; at != layer_end; ++at) {
      const std::size_t index = queue[at];
      keys[index] = key;
      const std::uint32_t around = kSteep ? climbs[index] : 0;
      if (kSteep && has_steep_move(around)) [[unlikely]] {
        // Steps too high lie about at random: the moves are written without a branch too. A blocked
        // cell's marks are set at the end.
#pragma GCC unroll 4
        for (std::size_t k = 0; k < 4; ++k) {
          const std::uint32_t climb = (around >> (8 * k)) & 0xFFu;
          const std::size_t next = index + static_cast<std::size_t>(to[k]);
          const std::uint8_t seen = marks[next];
          const bool plain = climb < kSpecialClimb;
          marks[next] = static_cast<std::uint8_t>(seen | (plain ? kSettledCell : 0));
          queue[queued] = static_cast<std::uint32_t>(next);
          queued += static_cast<std::size_t>(plain & (seen == 0));
        }
        continue;
      }
      offer(index + static_cast<std::size_t>(to[0]));
      offer(index + static_cast<std::size_t>(to[1]));
      offer(index - 1);
      offer(index + 1);
    }
    if (queued == layer_end) {
      mark_blocked();
      return std::nullopt;
    }
    layer_end = queued;
    if (!stop_early) continue;
    while (waiting < wait_for.size() && keys[wait_for[waiting]] != kNoOptimum) ++waiting;
    if (waiting == wait_for.size()) {
      // The cells of the next cost are not settled: they are only came to, as there.
      for (std::size_t q = at; q != queued; ++q) marks[queue[q]] = kAllMovesIn;
      mark_blocked();
      return cost;
    }
  }
}

// optimal_cost_climb for a ground flood over bordered cells, with `best` and `moves_in` bordered too,
// moving by a table of ground_moves: the same keys and moves. `zones`: every zone bit a cell of the
// table holds.
[[gnu::noinline]] std::optional<std::int32_t> ground_cost_climb(std::span<const GroundCell> ground, const GroundMoves& table,
                                                                std::int32_t zones, std::size_t stride, std::size_t start,
                                                                std::int32_t budget, std::int32_t foreign, std::int64_t dearest,
                                                                std::span<std::uint64_t> best, std::span<std::uint8_t> moves_in,
                                                                std::span<const std::size_t> wait_for, bool stop_early) {
  const std::span<const std::uint64_t> moves_out = table.moves;
  const std::ptrdiff_t step_to[4] = {-static_cast<std::ptrdiff_t>(stride), static_cast<std::ptrdiff_t>(stride), -1, 1};
  // The tables as unaliased pointers: a store to the moves (bytes) could otherwise be anything.
  const auto pass = [&]<bool kFree>() -> std::optional<std::int32_t> {
    const auto cells = ground.data();
    const auto out = moves_out.data();
    const auto keys = best.data();
    const auto moves = moves_in.data();
    if (table.uniform_step > 0) {
      return ground_cost_layers<kFree>(cells, table.climbs.data(), keys, moves, ground.size(), start, stride, table.uniform_step, budget,
                                       foreign, wait_for, stop_early);
    }
    if (dearest > kMaxBucketSpan) {
      const auto settle = [&](std::size_t index, auto&& offer) {
        settle_ground_cell<kFree>(cells, out, keys, moves, index, start, step_to, budget, foreign, offer);
      };
      return settle_cheapest_first(start, ground.size(), dearest, best, moves_in, wait_for, stop_early, settle);
    }
    // CostBuckets' lists, held in locals: the byte stores to the moves may alias anything in memory, so
    // a bucket's count or table pointer kept in an object would be read again after each of them.
    struct Entry {
      std::uint32_t cell;
      std::uint32_t next;
    };
    constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
    std::vector<std::uint32_t> head_table(std::bit_ceil(static_cast<std::size_t>(dearest) + 1), kNone);
    // Every cell is settled once and offers at most four moves: the start's entry and four a cell.
    const auto entry_table = std::make_unique_for_overwrite<Entry[]>(4 * ground.size() + 1);
    std::uint32_t* const heads = head_table.data();
    Entry* const entries = entry_table.get();
    const std::size_t mask = head_table.size() - 1;
    std::size_t count = 0, taken = 0;
    const auto offer = [&](std::int32_t cost, std::uint64_t, std::size_t next) {
      std::uint32_t& head = heads[static_cast<std::size_t>(cost) & mask];
      entries[count] = {static_cast<std::uint32_t>(next), head};
      head = static_cast<std::uint32_t>(count++);
    };
    keys[start] = 0;
    offer(0, 0, start);
    std::size_t waiting = 0;  // wait_for[waiting] is the first that may not be settled yet
    for (std::int32_t cost = 0; taken != count; ++cost) {
      std::uint32_t& head = heads[static_cast<std::size_t>(cost) & mask];
      std::uint32_t at = head;
      head = kNone;
      while (at != kNone) {
        const Entry entry = entries[at];
        ++taken;
        // An entry left behind when its cell's cost fell finds the cell settled at that cost already.
        settle_ground_cell<kFree>(cells, out, keys, moves, entry.cell, start, step_to, budget, foreign, offer);
        at = entry.next;
      }
      if (!stop_early || taken == count) continue;
      while (waiting < wait_for.size() && (moves[wait_for[waiting]] & kSettledCell) != 0) ++waiting;
      if (waiting == wait_for.size()) return cost;
    }
    return std::nullopt;
  };
  if (budget == std::numeric_limits<std::int32_t>::max() && (zones & foreign) == 0) return pass.template operator()<true>();
  return pass.template operator()<false>();
}

// Keeps the cells of a bordered table, in place: each row moves down to where it lies without the border.
template <typename T>
void drop_border(std::vector<T>& table, std::size_t width, std::size_t height) {
  const std::size_t stride = width + 2;
  for (std::size_t y = 0; y < height; ++y) {
    const auto from = table.begin() + static_cast<std::ptrdiff_t>((y + 1) * stride + 1);
    std::copy(from, from + static_cast<std::ptrdiff_t>(width), table.begin() + static_cast<std::ptrdiff_t>(y * width));
  }
  table.resize(width * height);
}

// The table of cells a result holds, to write in place: its own when no other result shares it, else
// a copy it then holds. Every table is made as a vector of its own (readers see it const), so the one
// holder may write it.
std::vector<GridCell>& own_cells(ReachResult& reach) {
  if (reach.cells.use_count() != 1) reach.cells = std::make_shared<std::vector<GridCell>>(*reach.cells);
  return const_cast<std::vector<GridCell>&>(*reach.cells);
}

// The unit's earlier result is replaced: its buffers are reused (its cells when `cells` is given and no
// other result shares them), which spares a large flood the fresh pages of new ones. Gives, for a caller
// keeping its floods' memory, the part of the records that may be set: every record a flood leaves set
// lies in the box of the cells it came to (the box grows on a cell's first reach, blocked cells
// included), so only that box's rows need clearing while the table keeps its size.
std::optional<GridBox> take_reach_buffers(const TacticalGrid& grid, GridUnit& unit, const FloodReuse* reuse,
                                          std::shared_ptr<std::vector<GridCell>>* cells, std::vector<ReachRecord>& records) {
  if (!unit.reach) return std::nullopt;
  std::optional<GridBox> stale;
  if (reuse != nullptr && unit.reach->came_to && unit.reach->width == grid.width && unit.reach->height == grid.height &&
      unit.reach->records.size() == grid.cells.size())
    stale = reach_box(*unit.reach);
  if (cells != nullptr && unit.reach->cells != nullptr && unit.reach->cells.use_count() == 1)
    *cells = std::const_pointer_cast<std::vector<GridCell>>(std::move(unit.reach->cells));
  records = std::move(unit.reach->records);
  unit.reach.reset();
  return stale;
}

// Records as a fresh flood starts them: all clear, `count` of them.
void clear_records(std::vector<ReachRecord>& records, std::size_t count, std::size_t width, const std::optional<GridBox>& stale) {
  if (!stale || records.size() != count) {
    records.assign(count, ReachRecord{});
    return;
  }
  for (std::int32_t y = stale->y0; y <= stale->y1; ++y) {
    const auto row = records.begin() + static_cast<std::ptrdiff_t>(width * static_cast<std::size_t>(y));
    std::fill(row + stale->x0, row + stale->x1 + 1, ReachRecord{});
  }
}

// The flood's own copy of the cells: the unit's layer costs added and, when asked, every placed unit's
// marks.
void copy_flood_cells(const TacticalGrid& grid, const GridUnit& unit, bool project_zones, std::vector<GridCell>& cells) {
  cells.assign(grid.cells.begin(), grid.cells.end());
  if (const GridLayer* layer = find_layer(grid.layers, unit.layer_id)) {
    const std::size_t n = std::min(layer->costs.size(), cells.size());
    for (std::size_t k = 0; k < n; ++k) cells[k].cost = wrapping_add(cells[k].cost, layer->costs[k]);
  }
  if (project_zones) project_unit_zones(grid, cells);
}

// The cells floods of the unit's layer without zones see, kept for `grid` (copy_flood_cells with no
// zones reads nothing of the unit but its layer).
FloodReuse::LayerCells& kept_layer_cells(FloodReuse& kept, const TacticalGrid& grid, const GridUnit& unit) {
  keep_for(kept, grid);
  const auto found = std::ranges::find(kept.layer_cells, unit.layer_id, &FloodReuse::LayerCells::layer_id);
  if (found != kept.layer_cells.end()) return *found;
  auto cells = std::make_shared<std::vector<GridCell>>();
  copy_flood_cells(grid, unit, false, *cells);
  FloodReuse::LayerCells& layer = kept.layer_cells.emplace_back();
  layer.layer_id = unit.layer_id;
  layer.cells = std::move(cells);
  return layer;
}

// What remains of a move budget at the start: all of it, or everything for a budget of 0 or below.
std::int32_t budget_left_of(std::int32_t budget) noexcept {
  return budget > 0 ? budget : std::numeric_limits<std::int32_t>::max();
}

// The zone bits that stop the unit's moves.
std::int32_t foreign_zones(const GridUnit& unit) noexcept {
  return (unit.movement & kMoveIgnoresZones) != 0 ? 0 : (~unit.zone_mask & kZoneBits);
}

std::size_t flood_bound(std::size_t cells, std::size_t per_cell, std::size_t cap) noexcept {
  return std::min(std::max(per_cell * cells, kFloodItemFloor), cap);
}

// Work items are bounded twice: those waiting (memory) and those ever taken (time). The ring starts at
// a front's size, not the map's: a small flood on a large map fills only that.
FloodQueue flood_queue(std::vector<FloodItem>& ring, std::size_t cells) {
  return FloodQueue(ring, std::min<std::size_t>(cells, 256) + 1, flood_bound(cells, kFloodWaitingPerCell, kFloodWaitingCap));
}

// What the queue pass of one flood works from.
struct QueuePass {
  const TacticalGrid& grid;
  const GridUnit& unit;
  const std::vector<GridCell>& cells;  // the flood's copy
  std::int32_t height_limit;
  std::int32_t budget_left;            // the budget, INT32_MAX for none
  GridPoint target;                    // (-1, -1) or outside for none
  // The cheapest-first pass's moves into each cell, when every move costs at least 1: only the items
  // that decide a record are queued. Empty: every item is.
  std::span<const std::uint8_t> moves_in;
  // With moves_in: the cost up to which the records must be final (INT32_MAX: all of them).
  std::int32_t exact_to_cost;
  // With moves_in, when not empty: the cells a route to one cell may walk back through (nonzero);
  // items go only there.
  std::span<const std::uint8_t> route_cells = {};
};

// Takes the flood's items first in, first out from the unit's cell (which the grid contains), writing
// `records` (fresh) and growing `box` over the cells it comes to; `fewest_turns` is fresh (INT32_MAX
// every cell) when moves_in is given. Gives the items taken, for the pass budget.
std::size_t take_flood_items(const QueuePass& pass, std::vector<ReachRecord>& records, GridBox& box,
                             std::span<std::int32_t> fewest_turns, FloodQueue& queue) {
  const TacticalGrid& grid = pass.grid;
  const std::vector<GridCell>& cells = pass.cells;
  const std::span<const std::uint8_t> moves_in = pass.moves_in;
  const auto p = static_cast<std::size_t>(grid.width);
  const std::int32_t foreign = foreign_zones(pass.unit);
  const std::int32_t movement = pass.unit.movement;
  const bool flying = (movement & kMoveFlying) != 0;
  const std::int32_t height_limit = pass.height_limit;
  const std::int32_t target_x = pass.target.x, target_y = pass.target.y;
  const std::size_t item_cap = flood_bound(cells.size(), kFloodItemsPerCell, kFloodItemCap);
  std::size_t taken = 0;
  const auto came_to = [&box](std::int32_t x, std::int32_t y) {
    box.x0 = std::min(box.x0, x);
    box.x1 = std::max(box.x1, x);
    box.y0 = std::min(box.y0, y);
    box.y1 = std::max(box.y1, y);
  };
  (void)queue.push({pass.unit.x, pass.unit.y, kDirectionStart, 0, 0, 0, 0, 0, pass.budget_left});
  while (!queue.empty()) {
    if (++taken > item_cap) [[unlikely]] {
      note_flood_cut(item_cap, grid.width, grid.height);
      break;
    }
    const FloodItem item = queue.pop();
    // Each queued item is pushed by one with a step fewer, so the queue holds items in order of steps,
    // and with every move costing at least 1 an item of s steps records only costs of s or more. Once
    // an item of more steps than the bound comes to the front, every record of a cost within the bound
    // is final, and the route to such a cell walks back only through cheaper ones: the full flood takes
    // the same items up to here and only records costs past the bound after.
    if (!moves_in.empty() && item.steps > pass.exact_to_cost) break;
    const std::size_t index = static_cast<std::size_t>(item.x) + p * static_cast<std::size_t>(item.y);
    ReachRecord& record = records[index];
    const auto better = [&record](std::int32_t cost, std::int32_t climb, std::int32_t turns) {
      return std::tie(cost, climb, turns) < std::tie(record.cost, record.climb, record.turns);
    };
    if (record.reached != 0 && !better(wrapping_add(item.cost, 1), item.climb, item.turns)) continue;

    const GridCell& cell = cells[index];
    const bool start = item.direction == kDirectionStart;
    if ((cell.flags & kCellWall) != 0 ||
        (!flying && ((cell.flags & kCellClosed) != 0 || (!start && (cell.flags & kCellOccupied) != 0)))) {
      if (record.reached == 0) came_to(item.x, item.y);  // a cell reached before is in the box
      record.reached = 1;
      continue;
    }
    const std::int32_t e = effective_height(cell);
    const std::int32_t from_height = start ? e : item.from_height;
    const std::int32_t height = flying ? std::max(from_height, e) : e;
    const std::int32_t d = abs_diff32(height, from_height);
    if (!start && d > height_limit) continue;
    const std::int32_t s = start ? 0 : step_cost(movement, cell.cost, d);
    const std::int32_t cost = wrapping_add(item.cost, s);
    const std::int32_t climb = wrapping_add(item.climb, d);
    if (record.reached != 0 && !better(cost, climb, item.turns)) continue;
    const std::int32_t remaining = wrapping_sub(item.budget, s);
    if (remaining < 0) continue;
    if (record.reached == 0) came_to(item.x, item.y);
    record = {1, item.direction, item.steps, cost, climb, item.turns};

    bool full = false;
    if (start || (remaining != 0 && (cell.zones & foreign) == 0)) {
#pragma GCC unroll 4
      for (std::size_t k = 0; k < 4; ++k) {
        const Neighbour& n = kNeighbours[k];
        if (item.direction == n.code) continue;
        const std::int32_t nx = item.x + n.dx;
        const std::int32_t ny = item.y + n.dy;
        if (!grid.contains(nx, ny)) continue;
        const std::size_t next = static_cast<std::size_t>(nx) + p * static_cast<std::size_t>(ny);
        if (!pass.route_cells.empty() && pass.route_cells[next] == 0) continue;
        const ReachRecord& seen = records[next];
        if (seen.reached != 0 && !(std::tuple(wrapping_add(cost, 1), climb) < std::tie(seen.cost, seen.climb))) continue;
        const std::int32_t turns = n.back != item.direction ? wrapping_add(item.turns, 1) : item.turns;
        if (!moves_in.empty()) {
          // A deciding item, or one that only marks a blocked cell reached.
          if (((moves_in[next] >> k) & 1u) == 0 || turns >= fewest_turns[next]) continue;
          fewest_turns[next] = turns;
        }
        full = !queue.push({nx, ny, n.back, height, wrapping_add(item.steps, 1), cost, climb, turns, remaining});
        if (full) [[unlikely]] break;
      }
    }
    if (item.x == target_x && item.y == target_y) break;
    if (full) [[unlikely]] {
      note_flood_cut(taken, grid.width, grid.height);
      break;
    }
  }
  return std::min(taken, item_cap);
}

}  // namespace

bool flood_costs_are_monotone(const std::vector<GridCell>& cells, std::int32_t movement, std::int32_t height_limit) {
  return dearest_monotone_move(cells, movement, height_limit) != 0;
}

GridStatus grid_flood_fill(TacticalGrid& grid, std::int32_t unit_id, std::int32_t height_limit, std::int32_t budget,
                           std::int32_t target_x, std::int32_t target_y, bool project_zones, std::uint64_t* work_bytes,
                           FloodReuse* reuse) {
  if (work_bytes != nullptr) *work_bytes = 0;
  GridUnit* const unit = find_grid_unit(grid.units, unit_id);
  if (unit == nullptr) return kGridNoUnit;
  if (!grid.has_cells()) {
    unit->reach = ReachResult{};
    return kGridEmpty;
  }

  const auto p = static_cast<std::size_t>(grid.width);
  std::shared_ptr<std::vector<GridCell>> own;
  std::vector<ReachRecord> records;
  const std::optional<GridBox> stale = take_reach_buffers(grid, *unit, reuse, &own, records);
  if (own == nullptr) own = std::make_shared<std::vector<GridCell>>();
  std::vector<GridCell>& cells = *own;
  copy_flood_cells(grid, *unit, project_zones, cells);
  clear_records(records, cells.size(), p, stale);
  // The copies of the cells and the fresh records; the rest is added as the flood goes.
  std::uint64_t touched = cells.size() * (sizeof(GridCell) + sizeof(ReachRecord));
  const std::int32_t foreign = foreign_zones(*unit);
  const std::int32_t movement = unit->movement;

  GridBox box{grid.width, grid.height, -1, -1};
  if (grid.contains(unit->x, unit->y)) {
    const std::int32_t budget_left = budget_left_of(budget);
    const std::size_t start = static_cast<std::size_t>(unit->x) + p * static_cast<std::size_t>(unit->y);
    // Taken first in, first out, items meet a cell again and again as cheaper routes of more steps
    // arrive. When every move costs at least 1 and no sum wraps, only the items that carry a cell's
    // least (cost, climb) can decide what it finally records: the others are beaten by those in cost
    // or climb whenever they come, and they change nothing the deciding items see (a record they
    // leave is one such an item passes as if the cell were new). Their relative order in the queue
    // does not depend on the others either, so queuing only them gives the same records. A flood that
    // stops at its target keeps every item: it stops part way, with whatever records it holds then.
    // Every such item carries its cell's least cost and climb, so whether it decides the neighbour it
    // queues depends only on the move: the cheapest-first pass lists those moves per cell.
    FloodScratch scratch(reuse, cells.size(), p);
    std::span<const std::uint8_t> moves_in;
    const std::int64_t dearest = reuse != nullptr ? kept_dearest_move(*reuse, grid, cells, unit->layer_id, movement, height_limit)
                                                  : dearest_monotone_move(cells, movement, height_limit);
    if (dearest != 0) {
      const std::span<std::uint64_t> best = scratch.best();
      const std::span<std::uint8_t> moves = scratch.moves_in();
      (void)optimal_cost_climb(cells, grid.width, grid.height, start, movement, height_limit, budget_left, foreign, dearest,
                               best, moves, {}, false, &scratch.settled);
      touched += cells.size() * kSettleBytes;
      if (!grid.contains(target_x, target_y) ||
          best[static_cast<std::size_t>(target_x) + p * static_cast<std::size_t>(target_y)] == kNoOptimum)
        moves_in = moves;
    }
    // Among the deciding items for one cell (all of its least cost and climb, or all only marking it
    // reached), one queued after another with as few turns or fewer changes nothing: whatever record
    // the earlier one leaves, the later one does not beat it. Only those with fewer turns than every
    // earlier one are queued.
    std::span<std::int32_t> fewest_turns;
    if (!moves_in.empty()) fewest_turns = scratch.fewest_turns();
    FloodQueue queue = flood_queue(scratch.ring(), cells.size());
    const std::size_t taken = take_flood_items({grid, *unit, cells, height_limit, budget_left, {target_x, target_y}, moves_in,
                                                std::numeric_limits<std::int32_t>::max()},
                                               records, box, fewest_turns, queue);
    scratch.queued = box;
    touched += taken * kFloodItemBytes;
  }
  if (work_bytes != nullptr) *work_bytes = touched;
  std::optional<ReachResult::Run> run;
  if (project_zones && !grid.contains(target_x, target_y)) run = ReachResult::Run{budget_left_of(budget), foreign, (movement & kMoveFlying) != 0};
  unit->reach = ReachResult{std::move(own), std::move(records), grid.width, grid.height, box, std::nullopt, std::nullopt, run};
  return kGridOk;
}

GridStatus grid_flood_costs(TacticalGrid& grid, std::int32_t unit_id, std::int32_t height_limit, std::int32_t budget,
                            bool project_zones, ReachCosts& costs, std::uint64_t* work_bytes, FloodReuse* reuse,
                            std::optional<std::span<const GridPoint>> wait_for, bool costs_only) {
  if (work_bytes != nullptr) *work_bytes = 0;
  costs.moves_known = true;
  costs.unit_id = unit_id;
  costs.height_limit = height_limit;
  costs.budget = budget;
  costs.zones = project_zones;
  costs.whole_records = false;
  costs.settled_to.reset();
  costs.width = grid.width;
  costs.height = grid.height;
  costs.cells.reset();
  costs.keys.clear();
  costs.marks.clear();
  GridUnit* const unit = find_grid_unit(grid.units, unit_id);
  if (unit == nullptr) return kGridNoUnit;
  FloodReuse::LayerCells* const shared = reuse != nullptr && !project_zones && grid.has_cells() ? &kept_layer_cells(*reuse, grid, *unit) : nullptr;
  if (shared != nullptr) {
    costs.cells = shared->cells;
  } else {
    auto cells = std::make_shared<std::vector<GridCell>>();
    if (grid.has_cells()) copy_flood_cells(grid, *unit, project_zones, *cells);
    costs.cells = std::move(cells);
  }
  const std::vector<GridCell>& cells = *costs.cells;
  const std::int64_t dearest =
      cells.empty()      ? 0
      : reuse != nullptr ? kept_dearest_move(*reuse, grid, cells, unit->layer_id, unit->movement, height_limit)
                         : dearest_monotone_move(cells, unit->movement, height_limit);
  if (dearest == 0) {
    // Moves that may cost nothing or wrap: only the whole flood says what each cell records.
    const GridStatus status = grid_flood_fill(grid, unit_id, height_limit, budget, -1, -1, project_zones, work_bytes, reuse);
    const ReachResult& reach = *unit->reach;  // its cells are those copied above
    costs.keys.resize(reach.records.size());
    costs.marks.resize(reach.records.size());
    for (std::size_t i = 0; i < reach.records.size(); ++i) {
      const ReachRecord& record = reach.records[i];
      costs.keys[i] = cost_climb_key(record.cost, record.climb);
      costs.marks[i] = record.direction != 0 ? kReachEntered : record.reached != 0 ? kReachCameTo : 0;
    }
    costs.whole_records = true;
    return status;
  }
  const auto w = static_cast<std::size_t>(grid.width), h = static_cast<std::size_t>(grid.height);
  // The bordered tables of a narrow grid would be several times its size: such a grid takes the plain
  // pass, which needs no border.
  const bool border = (w + 2) * (h + 2) <= 2 * cells.size();
  const auto index_of = [border, w](std::size_t index) { return border ? bordered_index(index, w) : index; };
  costs.keys.assign(border ? (w + 2) * (h + 2) : cells.size(), kNoOptimum);
  costs.marks.assign(costs.keys.size(), 0);
  if (grid.contains(unit->x, unit->y)) {
    const std::size_t start = static_cast<std::size_t>(unit->x) + w * static_cast<std::size_t>(unit->y);
    const std::int32_t budget_left = budget_left_of(budget);
    // A cell no ground unit enters is never settled: waiting for it would take the whole pass.
    std::vector<std::size_t> cells_to_settle;
    cells_to_settle.reserve(wait_for ? wait_for->size() : 0);
    for (const GridPoint& at : wait_for.value_or(std::span<const GridPoint>{})) {
      if (!grid.contains(at.x, at.y)) continue;
      const std::size_t index = static_cast<std::size_t>(at.x) + w * static_cast<std::size_t>(at.y);
      if (!blocks_ground(cells[index])) cells_to_settle.push_back(index_of(index));
    }
    const std::int32_t foreign = foreign_zones(*unit);
    if (!border) {
      costs.settled_to = optimal_cost_climb(cells, grid.width, grid.height, start, unit->movement, height_limit, budget_left, foreign,
                                            dearest, costs.keys, costs.marks, cells_to_settle, wait_for.has_value());
    } else if ((cells[start].flags & (kCellWall | kCellClosed)) == 0) {  // such a start settles nothing
      FloodReuse::LayerCells own;
      FloodReuse::LayerCells& layer = shared != nullptr ? *shared : own;
      if (!layer.spanned) layer.zones = ground_span(cells, w, h, layer.blocked, layer.span);
      layer.spanned = true;
      const std::int32_t zones = layer.zones;
      const std::vector<std::uint32_t>& blocked = layer.blocked;
      const std::size_t bordered = (w + 2) * (h + 2);
      // The bordered table, made when a pass first reads it: a pass of costs alone over moves the span
      // tells of reads none.
      const auto ground = [&]() -> const std::vector<GroundCell>& {
        if (layer.ground.empty()) ground_cells(cells, w, h, layer.ground);
        return layer.ground;
      };
      const bool flat_cost = (unit->movement & kMoveFlatCost) != 0;
      // A start no other move enters is came to by its neighbours' moves, which a route walking back
      // from it would follow: such a pass keeps its moves.
      const bool depths = costs_only && budget_left == std::numeric_limits<std::int32_t>::max() && (zones & foreign) == 0 &&
                          !blocks_ground(cells[start]);
      // The moves depend on the layer's cells, the height limit and the kind of step cost only: the
      // floods of a pass share one table of each, made when a pass first reads it.
      GroundMoves own_moves;
      const auto moves_table = [&]() -> GroundMoves& {
        GroundMoves* moves = &own_moves;
        if (shared != nullptr) {
          const auto found = std::ranges::find_if(shared->moves, [&](const GroundMoves& m) {
            return m.height_limit == height_limit && m.flat_cost == flat_cost;
          });
          moves = found != shared->moves.end() ? &*found : &shared->moves.emplace_back(GroundMoves{height_limit, flat_cost, {}, 0, {}});
        }
        if (moves->moves.empty() && moves->climbs.empty()) ground_moves(ground(), w, h, flat_cost, height_limit, *moves);
        return *moves;
      };
      // Its queue is written before it is read: a caller's kept one serves every pass.
      std::vector<std::uint32_t> own_queue;
      std::vector<std::uint32_t>& queue = reuse != nullptr ? reuse->depth_queue : own_queue;
      if (const std::int32_t plain_step = depths ? plain_step_of(layer.span, w, h, flat_cost, height_limit) : 0; plain_step > 0) {
        // Every move between free cells costs the same and none is too steep, as the table would say.
        if (queue.size() < bordered) queue.resize(bordered);
        costs.settled_to = ground_cost_depths<false>(nullptr, costs.keys.data(), costs.marks.data(), queue.data(), bordered,
                                                     bordered_index(start, w), w + 2, plain_step, blocked, cells_to_settle,
                                                     wait_for.has_value());
        costs.moves_known = false;
      } else if (GroundMoves& moves = moves_table(); depths && moves.uniform_step > 0) {
        if (queue.size() < bordered) queue.resize(bordered);
        costs.settled_to = ground_cost_depths<true>(moves.climbs.data(), costs.keys.data(), costs.marks.data(), queue.data(), bordered,
                                                    bordered_index(start, w), w + 2, moves.uniform_step, blocked, cells_to_settle,
                                                    wait_for.has_value());
        costs.moves_known = false;
      } else {
        costs.settled_to = ground_cost_climb(ground(), moves, zones, w + 2, bordered_index(start, w), budget_left, foreign, dearest,
                                             costs.keys, costs.marks, cells_to_settle, wait_for.has_value());
      }
    }
    if (border) {
      drop_border(costs.keys, w, h);
      drop_border(costs.marks, w, h);
    }
    // The flood comes to its start whatever the cell holds (it enters it unless walled or closed);
    // no move enters a start it cannot leave, so the queue pass reads no move of it.
    if (costs.marks[start] == 0) costs.marks[start] = kAllMovesIn;
  } else if (border) {
    drop_border(costs.keys, w, h);
    drop_border(costs.marks, w, h);
  }
  if (work_bytes != nullptr) *work_bytes = cells.size() * (sizeof(GridCell) + kSettleBytes);
  return kGridOk;
}

namespace {

// The cells a route of the flood to `to` (entered, its moves final) may walk back through: `to`, and
// every cell one of the least moves into a cell of the set comes from. The queue pass carries only the
// items of those moves, each from an item of the cell it leaves, so the items reaching these cells come
// only from these cells, in the order the whole pass takes them.
void route_cells_of(const ReachCosts& costs, std::size_t to, std::vector<std::uint8_t>& on, std::vector<std::size_t>& open) {
  const auto w = static_cast<std::size_t>(costs.width), h = static_cast<std::size_t>(costs.height);
  on.assign(costs.marks.size(), 0);
  open.clear();
  on[to] = 1;
  open.push_back(to);
  while (!open.empty()) {
    const std::size_t at = open.back();
    open.pop_back();
    const std::uint8_t marks = costs.marks[at];
    if ((marks & kReachEntered) == 0) continue;
    const std::size_t y = at / w, x = at - y * w;
    for (std::size_t k = 0; k < 4; ++k) {
      if (((marks >> k) & 1u) == 0) continue;
      // A move in direction k comes from the cell the other way.
      const std::size_t fx = x - static_cast<std::size_t>(kNeighbours[k].dx), fy = y - static_cast<std::size_t>(kNeighbours[k].dy);
      if (fx >= w || fy >= h) continue;  // wrapped below 0, or past the side
      const std::size_t from = fx + w * fy;
      if (on[from] != 0) continue;
      on[from] = 1;
      open.push_back(from);
    }
  }
}

// The moves of a pass of costs alone (moves_known false) as far as a route to `to` (entered) reads
// them, in `route`: the marks the pass with climbs leaves on every cell a least-cost route to `to` may
// pass through, marks 0 elsewhere. The route's keys are left empty: the climbs they would hold are
// worked out here and read by nothing after, and the route's costs are those of `costs`. Every move of
// such a pass costs the same, so the moves that may enter a cell at its least key come from the entered
// neighbours of the cost below, every one of which moves on; a cell's climb is the least of theirs plus
// the move's, and its moves those that give it. Those neighbours are the same cells for the neighbours
// in turn, so working back from `to` finds all of them, and working forward again their climbs.
void route_moves_of(const ReachCosts& costs, std::size_t to, ReachCosts& route) {
  const std::vector<GridCell>& cells = *costs.cells;
  const auto w = static_cast<std::size_t>(costs.width), h = static_cast<std::size_t>(costs.height);
  route.cells = costs.cells;
  route.width = costs.width;
  route.height = costs.height;
  route.unit_id = costs.unit_id;
  route.height_limit = costs.height_limit;
  route.budget = costs.budget;
  route.zones = costs.zones;
  route.whole_records = false;
  route.moves_known = true;
  route.settled_to = costs.cost(to);
  route.keys.clear();
  route.marks.assign(costs.marks.size(), 0);
  // The keys of the cells worked out below, each written before it is read.
  const auto key_table = std::make_unique_for_overwrite<std::uint64_t[]>(cells.size());
  std::uint64_t* const keys = key_table.get();
  // The neighbours the moves into a cell come from (the move in direction k from the one the other
  // way) and whether the move enters it at its least cost: from an entered cell of a lower cost, within
  // the height limit. A neighbour off the grid is given as the cell itself, which none enters from.
  // Worked out without a branch: the answers lie about at random.
  struct From {
    std::array<std::size_t, 4> at;
    std::array<bool, 4> enters;
  };
  const auto froms_of = [&](std::size_t at) {
    From froms{};
    const auto y = static_cast<std::size_t>(static_cast<std::uint32_t>(at) / static_cast<std::uint32_t>(w)), x = at - y * w;
    const std::int32_t cost = costs.cost(at), height = effective_height(cells[at]);
    for (std::size_t k = 0; k < 4; ++k) {
      const std::size_t fx = x - static_cast<std::size_t>(kNeighbours[k].dx), fy = y - static_cast<std::size_t>(kNeighbours[k].dy);
      const bool inside = fx < w && fy < h;  // else wrapped below 0, or past the side
      const std::size_t from = inside ? fx + w * fy : at;
      froms.at[k] = from;
      froms.enters[k] = inside & costs.entered(from) & (costs.cost(from) < cost) &
                        (abs_diff32(height, effective_height(cells[from])) <= costs.height_limit);
    }
    return froms;
  };
  // Back from `to`: each cell is listed after every cell of a dearer cost it is a step toward.
  // Every cell once, and a slot written past the last; each written before it is read.
  const auto order_table = std::make_unique_for_overwrite<std::uint32_t[]>(cells.size() + 1);
  std::uint32_t* const order = order_table.get();
  // Which of the moves into order[i] enter it at its least cost (bit k for direction k), kept for the
  // way forward; each written before it is read.
  const auto entering_table = std::make_unique_for_overwrite<std::uint8_t[]>(cells.size());
  std::uint8_t* const entering = entering_table.get();
  order[0] = static_cast<std::uint32_t>(to);
  std::size_t listed = 1;
  route.marks[to] = kReachEntered;
  for (std::size_t i = 0; i < listed; ++i) {
    const From froms = froms_of(order[i]);
    entering[i] = static_cast<std::uint8_t>(froms.enters[0] | (froms.enters[1] << 1) | (froms.enters[2] << 2) | (froms.enters[3] << 3));
    for (std::size_t k = 0; k < 4; ++k) {
      const std::size_t from = froms.at[k];
      const bool fresh = froms.enters[k] & (route.marks[from] == 0);
      route.marks[from] = static_cast<std::uint8_t>(route.marks[from] | (fresh ? kReachEntered : 0));
      order[listed] = static_cast<std::uint32_t>(from);
      listed += fresh ? 1 : 0;
    }
  }
  // Forward: the start (the one cell of cost 0) keeps its marks, and every cell a move may enter a
  // cell from comes before it.
  for (std::size_t i = listed; i-- > 0;) {
    const std::size_t at = order[i];
    if (costs.cost(at) == 0) {
      keys[at] = 0;
      route.marks[at] = costs.marks[at];
      continue;
    }
    const std::int32_t height = effective_height(cells[at]);
    std::uint64_t best = kNoOptimum;
    std::uint8_t moves = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      // A move that enters the cell comes from a neighbour on the grid, the one the other way.
      const bool enters = ((entering[i] >> k) & 1u) != 0;
      const std::size_t from = at - static_cast<std::size_t>(kNeighbours[k].dx) - w * static_cast<std::size_t>(kNeighbours[k].dy);
      const std::uint64_t key = enters ? keys[from] + abs_diff32(height, effective_height(cells[from])) : kNoOptimum;
      const bool fell = key < best;
      best = fell ? key : best;
      moves = static_cast<std::uint8_t>((fell ? 0 : moves) | (enters & (key == best) ? 1u << k : 0u));
    }
    // The climbs only: every move adds the same cost.
    keys[at] = cost_climb_key(costs.cost(at), static_cast<std::int32_t>(best & 0xFFFFFFFFu));
    route.marks[at] = static_cast<std::uint8_t>(kReachEntered | moves);
  }
}

// The queue pass of grid_flood_records and grid_route_records over `costs` (a flood with moves), for a
// unit the grid holds.
GridStatus take_records(TacticalGrid& grid, GridUnit& unit, const ReachCosts& costs, std::int32_t exact_to_cost,
                        std::span<const std::uint8_t> route_cells, std::optional<std::size_t> route_to,
                        std::uint64_t* work_bytes, FloodReuse* reuse) {
  // The reach shares the cells of the costs: neither changes them while the other holds them.
  const std::vector<GridCell>& cells = *costs.cells;
  std::vector<ReachRecord> records;
  const std::optional<GridBox> stale = take_reach_buffers(grid, unit, reuse, nullptr, records);
  clear_records(records, cells.size(), static_cast<std::size_t>(grid.width), stale);
  std::uint64_t touched = cells.size() * (sizeof(GridCell) + sizeof(ReachRecord));
  GridBox box{grid.width, grid.height, -1, -1};
  if (grid.contains(unit.x, unit.y)) {
    FloodScratch scratch(reuse, cells.size(), static_cast<std::size_t>(grid.width));
    FloodQueue queue = flood_queue(scratch.ring(), cells.size());
    const std::int32_t budget_left = budget_left_of(costs.budget);
    const std::size_t taken = take_flood_items({grid, unit, cells, costs.height_limit, budget_left, {-1, -1}, costs.marks,
                                                exact_to_cost, route_cells},
                                               records, box, scratch.fewest_turns(), queue);
    scratch.queued = box;
    touched += taken * kFloodItemBytes;
  }
  if (work_bytes != nullptr) *work_bytes = touched;
  unit.reach = ReachResult{costs.cells, std::move(records), grid.width, grid.height, box,
                           route_to ? std::nullopt : std::optional(exact_to_cost), route_to};
  return kGridOk;
}

}  // namespace

GridStatus grid_flood_records(TacticalGrid& grid, const ReachCosts& costs, std::int32_t exact_to_cost,
                              std::uint64_t* work_bytes, FloodReuse* reuse) {
  if (work_bytes != nullptr) *work_bytes = 0;
  GridUnit* const unit = find_grid_unit(grid.units, costs.unit_id);
  if (unit == nullptr) return kGridNoUnit;
  if (costs.whole_records) return kGridOk;  // the unit holds them already
  if (!costs.moves_known) return kGridNoReach;
  if (costs.settled_to && exact_to_cost > *costs.settled_to) return kGridNotReached;
  if (!costs.holds_flood()) {
    unit->reach = ReachResult{};
    return kGridEmpty;
  }
  return take_records(grid, *unit, costs, std::max(exact_to_cost, 0), {}, std::nullopt, work_bytes, reuse);
}

GridStatus grid_route_records(TacticalGrid& grid, const ReachCosts& costs, GridPoint to, std::uint64_t* work_bytes,
                              FloodReuse* reuse) {
  if (work_bytes != nullptr) *work_bytes = 0;
  GridUnit* const unit = find_grid_unit(grid.units, costs.unit_id);
  if (unit == nullptr) return kGridNoUnit;
  if (costs.whole_records) return kGridOk;
  if (!costs.holds_flood()) {
    unit->reach = ReachResult{};
    return kGridEmpty;
  }
  if (to.x < 0 || to.y < 0 || to.x >= costs.width || to.y >= costs.height) return kGridNotReached;
  const std::size_t index = static_cast<std::size_t>(to.x) + static_cast<std::size_t>(costs.width) * static_cast<std::size_t>(to.y);
  // A stopped pass marks entered only the cells it settled, whose moves and those of every cheaper
  // cell are final.
  if (!costs.entered(index)) return kGridNotReached;
  ReachCosts route;
  if (!costs.moves_known) route_moves_of(costs, index, route);
  const ReachCosts& moves = costs.moves_known ? costs : route;
  std::vector<std::uint8_t> on;
  std::vector<std::size_t> open;
  route_cells_of(moves, index, on, open);
  // Every cell of the route costs at most the cell's cost, and an item of more steps than that costs more.
  return take_records(grid, *unit, moves, costs.cost(index), on, index, work_bytes, reuse);
}

bool grid_reach_outlasts_moves(TacticalGrid& grid, std::int32_t unit_id, std::span<const GridPoint> moved, MovedCellMarks* marks) {
  // Marks of its own for a caller without: the evaluation's callers pass theirs, and starting a set of
  // empty tables on every call took a string store's start-up time.
  if (marks == nullptr) {
    MovedCellMarks own;
    return grid_reach_outlasts_moves(grid, unit_id, moved, &own);
  }
  GridUnit* const unit = find_grid_unit(grid.units, unit_id);
  if (unit == nullptr || !unit->reach || !grid.has_cells()) return false;
  ReachResult& reach = *unit->reach;
  if (reach.width != grid.width || reach.height != grid.height || reach.records.size() != grid.cells.size() ||
      reach.cells == nullptr || reach.cells->size() != grid.cells.size())
    return false;
  const auto p = static_cast<std::size_t>(grid.width);
  const auto index_of = [p](std::int32_t x, std::int32_t y) {
    return static_cast<std::size_t>(x) + p * static_cast<std::size_t>(y);
  };
  // A flood from another cell (its unit moved, or a unit moved onto it) is not this one.
  for (const GridPoint& m : moved)
    if (m == GridPoint{unit->x, unit->y}) return false;
  MovedCellMarks& known = *marks;
  if (!std::ranges::equal(known.moved, moved)) {
    known.clear();
    known.moved.assign(moved.begin(), moved.end());
    // The cells whose marks a move may have changed: the moved cells and their neighbours.
    const auto add = [&](std::int32_t x, std::int32_t y) {
      known.cells.push_back(index_of(x, y));
      known.points.push_back({x, y});
    };
    for (const GridPoint& m : moved) {
      if (!grid.contains(m.x, m.y)) continue;
      add(m.x, m.y);
      for (const Neighbour& n : kNeighbours)
        if (grid.contains(m.x + n.dx, m.y + n.dy)) add(m.x + n.dx, m.y + n.dy);
    }
  }
  // Each of those cells as a flood made now would see it: layer cost added, the units' marks. They are
  // the same for every unit on the layer, whatever its flood.
  const auto seen_of_layer = [&]() -> const std::vector<GridCell>& {
    for (std::size_t s = 0; s < known.seen_count; ++s)
      if (known.seen[s].layer_id == unit->layer_id) return known.seen[s].cells;
    if (known.seen_count == known.seen.size()) known.seen.emplace_back();
    MovedCellMarks::Seen& seen = known.seen[known.seen_count++];
    seen.layer_id = unit->layer_id;
    seen.cells.clear();
    // Only units standing beside a moved cell can mark the cells around it.
    constexpr std::int32_t kBeside = 2;
    const GridLayer* layer = find_layer(grid.layers, unit->layer_id);
    std::array<const GridUnit*, 16> near{};
    std::size_t near_count = 0;
    bool crowded = false;
    for (const GridUnit& other : grid.units) {
      if (!grid.contains(other.x, other.y)) continue;
      const bool beside = std::ranges::any_of(moved, [&other](const GridPoint& m) {
        return std::abs(std::int64_t{m.x} - other.x) + std::abs(std::int64_t{m.y} - other.y) <= kBeside;
      });
      if (!beside) continue;
      if (near_count == near.size()) crowded = true;
      else near[near_count++] = &other;
    }
    for (const std::size_t index : known.cells) {
      GridCell cell = grid.cells[index];
      if (layer != nullptr && index < layer->costs.size()) cell.cost = wrapping_add(cell.cost, layer->costs[index]);
      const std::size_t row = index / p;
      const auto cx = static_cast<std::int64_t>(index - row * p), cy = static_cast<std::int64_t>(row);
      // The marks unit_marks leaves on this one cell: occupied and zone bits on the unit's own cell, zone
      // bits on a neighbour within its zone height.
      const auto mark_from = [&](const GridUnit& other) {
        if (!grid.contains(other.x, other.y)) return;
        const std::size_t at = static_cast<std::size_t>(other.x) + p * static_cast<std::size_t>(other.y);
        const std::int32_t bits = other.zone_height < 0 ? 0 : other.zone_mask & kZoneBits;
        if (at == index) {
          cell.flags |= kCellOccupied;
          cell.zones |= bits;
          return;
        }
        if (other.zone_height < 0 || std::abs(cx - other.x) + std::abs(cy - other.y) != 1) return;
        if (abs_diff32(grid.cells[at].height, grid.cells[index].height) <= other.zone_height) cell.zones |= bits;
      };
      if (crowded) {
        for (const GridUnit& other : grid.units) mark_from(other);
      } else {
        for (std::size_t k = 0; k < near_count; ++k) mark_from(*near[k]);
      }
      seen.cells.push_back(cell);
    }
    return seen.cells;
  };
  // The flood read the cells it came to (entered or found closed; the start is one) and their
  // neighbours, and of every other cell only the height and cost, which no unit changes. It holds when
  // every cell whose marks differ from what it saw lies apart from the cells it came to.
  const GridBox box = reach_box(reach);
  // Looked at first, before the flood's tables (which a flood of a unit far from the moves leaves
  // unread in the cache): a cell beyond the box's border is beside no cell the flood came to.
  const auto near_box = [&box](GridPoint at) {
    return at.x >= box.x0 - 1 && at.x <= box.x1 + 1 && at.y >= box.y0 - 1 && at.y <= box.y1 + 1;
  };
  const auto came_beside = [&](std::size_t index, GridPoint at) {
    const std::int32_t x = at.x, y = at.y;
    if (reach.records[index].reached != 0) return true;
    return std::ranges::any_of(kNeighbours, [&](const Neighbour& n) {
      return grid.contains(x + n.dx, y + n.dy) && reach.records[index_of(x + n.dx, y + n.dy)].reached != 0;
    });
  };
  // What the flood read of a cell, besides heights and costs: whether it blocks an item (walls, and for
  // a ground unit closed and occupied cells), for an item that came to it; and whether its zones stop
  // the moves on, for a cell entered on the way (not the start, not at the budget's end, where no move
  // goes on anyway). Given the flood's rules, a change of marks that answers both as before (zone bits
  // of cells it never entered, or not foreign to it; occupancy of cells no item came to) leaves it
  // taking the same items, and so the same records.
  const std::size_t start = grid.contains(unit->x, unit->y) ? index_of(unit->x, unit->y) : grid.cells.size();
  const auto moves_on = [&](std::size_t index) {
    const ReachRecord& record = reach.records[index];
    if (record.direction == 0) return false;
    if (index == start) return true;  // its start item goes on whatever its zones
    return record.cost != reach.run->budget_left && ((*reach.cells)[index].zones & reach.run->foreign) == 0;
  };
  const auto changes_flood = [&](std::size_t index, const GridCell& now) {
    const GridCell& was = (*reach.cells)[index];
    if (!reach.run || reach.exact_to_cost || index == start) return true;
    if (was.height != now.height || was.cost != now.cost || ((was.flags ^ now.flags) & ~kCellOccupied) != 0 ||
        ((was.zones ^ now.zones) & ~kZoneBits) != 0)
      return true;
    const ReachRecord& record = reach.records[index];
    if (!reach.run->flying && ((was.flags ^ now.flags) & kCellOccupied) != 0) {
      if (record.reached != 0) return true;
      const auto x = static_cast<std::int32_t>(index % p), y = static_cast<std::int32_t>(index / p);
      return std::ranges::any_of(kNeighbours, [&](const Neighbour& n) {
        return grid.contains(x + n.dx, y + n.dy) && moves_on(index_of(x + n.dx, y + n.dy));
      });
    }
    const std::int32_t foreign = reach.run->foreign;
    return record.direction > kDirectionStart && record.cost != reach.run->budget_left &&
           ((was.zones & foreign) == 0) != ((now.zones & foreign) == 0);
  };
  const std::vector<GridCell>& seen = seen_of_layer();
  for (std::size_t i = 0; i < known.cells.size(); ++i)
    if (near_box(known.points[i]) && seen[i] != (*reach.cells)[known.cells[i]] && came_beside(known.cells[i], known.points[i]) &&
        changes_flood(known.cells[i], seen[i]))
      return false;
  // The flood's copy of the cells takes the marks the units leave now, as a new flood's would (a copy
  // of its own when another result shares it).
  if (!known.cells.empty()) {
    std::vector<GridCell>& cells = own_cells(reach);
    for (std::size_t i = 0; i < known.cells.size(); ++i) cells[known.cells[i]] = seen[i];
  }
  return true;
}

std::expected<const ReachResult*, GridStatus> unit_reach(const std::vector<GridUnit>& units, std::int32_t unit_id) {
  const GridUnit* unit = find_grid_unit(units, unit_id);
  if (unit == nullptr) return std::unexpected(kGridNoUnit);
  if (!unit->reach) return std::unexpected(kGridNoReach);
  return &*unit->reach;
}

std::expected<RouteSteps, GridStatus> route_steps_to_cell(const std::vector<GridUnit>& units, std::int32_t unit_id,
                                                         std::int32_t x, std::int32_t y, bool want_list) {
  const auto reach = unit_reach(units, unit_id);
  if (!reach) return std::unexpected(reach.error());
  const ReachResult& r = **reach;
  if (r.records.empty()) return std::unexpected(kGridNoReach);
  const auto inside = [&r](std::int32_t cx, std::int32_t cy) { return cx >= 0 && cy >= 0 && cx < r.width && cy < r.height; };
  const auto record_at = [&r](std::int32_t cx, std::int32_t cy) -> const ReachRecord& {
    return r.records[static_cast<std::size_t>(cx) + static_cast<std::size_t>(r.width) * static_cast<std::size_t>(cy)];
  };
  if (!inside(x, y) || record_at(x, y).direction == 0) return std::unexpected(kGridNotReached);
  // A record past a stopped flood's bound may not be the least; one within it is final.
  if (r.exact_to_cost && record_at(x, y).cost > *r.exact_to_cost) return std::unexpected(kGridNotReached);
  // Records taken for one route hold only that route.
  if (r.route_only_to && *r.route_only_to != static_cast<std::size_t>(x) + static_cast<std::size_t>(r.width) * static_cast<std::size_t>(y))
    return std::unexpected(kGridNotReached);
  RouteSteps route;
  route.count = record_at(x, y).steps;
  if (!want_list || route.count <= 0) return route;
  route.steps.resize(static_cast<std::size_t>(route.count));
  for (std::size_t i = route.steps.size(); i-- > 0;) {
    // Each record points back to the cell it was entered from; the step into it is the opposite code.
    std::int32_t code = 0;
    switch (record_at(x, y).direction) {
      case kDirectionUp: code = kDirectionDown; --y; break;
      case kDirectionDown: code = kDirectionUp; ++y; break;
      case kDirectionLeft: code = kDirectionRight; --x; break;
      case kDirectionRight: code = kDirectionLeft; ++x; break;
      default: return std::unexpected(kGridBrokenRoute);
    }
    route.steps[i] = code;
    // Every direction points at a cell the flood came from; a walk out of the table would read past it.
    if (i != 0 && !inside(x, y)) return std::unexpected(kGridBrokenRoute);
  }
  return route;
}

std::expected<std::vector<GridPoint>, GridStatus> route_cells_to_cell(const std::vector<GridUnit>& units,
                                                                    std::int32_t unit_id, std::int32_t x, std::int32_t y) {
  const auto route = route_steps_to_cell(units, unit_id, x, y, true);
  if (!route) return std::unexpected(route.error());
  const GridUnit& unit = *find_grid_unit(units, unit_id);
  GridPoint at{unit.x, unit.y};
  std::vector<GridPoint> cells;
  cells.reserve(route->steps.size());
  for (const std::int32_t code : route->steps) {
    for (const Neighbour& n : kNeighbours) {
      if (n.code != code) continue;
      at = {wrapping_add(at.x, n.dx), wrapping_add(at.y, n.dy)};
    }
    cells.push_back(at);
  }
  return cells;
}

GridBox reach_box(const ReachResult& reach) noexcept {
  const GridBox whole{0, 0, reach.width - 1, reach.height - 1};
  if (!reach.came_to) return whole;
  return {std::max(whole.x0, reach.came_to->x0), std::max(whole.y0, reach.came_to->y0), std::min(whole.x1, reach.came_to->x1),
          std::min(whole.y1, reach.came_to->y1)};
}

std::vector<GridPoint> reachable_cells(const ReachResult& reach) {
  std::vector<GridPoint> out;
  const GridBox box = reach_box(reach);
  for (std::int32_t y = box.y0; y <= box.y1; ++y)
    for (std::int32_t x = box.x0; x <= box.x1; ++x)
      if (reach_lists_cell(reach, static_cast<std::size_t>(x) + static_cast<std::size_t>(reach.width) * static_cast<std::size_t>(y)))
        out.push_back({x, y});
  return out;
}

std::expected<ReachNeighbours, GridStatus> reach_neighbours(const std::vector<GridUnit>& units, std::int32_t unit_id,
                                                           std::int32_t x, std::int32_t y) {
  const auto reach = unit_reach(units, unit_id);
  if (!reach) return std::unexpected(reach.error());
  const ReachResult& r = **reach;
  if (r.records.empty()) return std::unexpected(kGridNoReach);
  ReachNeighbours out{};
  const auto inside = [&r](std::int32_t cx, std::int32_t cy) { return cx >= 0 && cy >= 0 && cx < r.width && cy < r.height; };
  const auto index = [&r](std::int32_t cx, std::int32_t cy) {
    return static_cast<std::size_t>(cx) + static_cast<std::size_t>(r.width) * static_cast<std::size_t>(cy);
  };
  for (std::size_t k = 1; k < 7; ++k) out[k] = -1;
  if (!inside(x, y)) return out;
  for (std::size_t k = 0; k < 4; ++k) {
    const std::int32_t nx = x + kNeighbours[k].dx;
    const std::int32_t ny = y + kNeighbours[k].dy;
    if (!inside(nx, ny)) continue;
    const ReachRecord& record = r.records[index(nx, ny)];
    const GridCell& cell = (*r.cells)[index(nx, ny)];
    if (record.direction == 0 || !strikes_from(cell, (*r.cells)[index(x, y)])) continue;
    out[1 + k] = record.steps;
    out[7 + 2 * k] = nx;
    out[8 + 2 * k] = ny;
  }
  return out;
}

std::expected<StrikeNeighbours, GridStatus> strike_neighbours(const ReachCosts& costs, std::int32_t x, std::int32_t y) {
  if (!costs.holds_flood()) return std::unexpected(kGridNoReach);
  const std::vector<GridCell>& cells = *costs.cells;
  StrikeNeighbours out{};
  const auto inside = [&costs](std::int32_t cx, std::int32_t cy) {
    return cx >= 0 && cy >= 0 && cx < costs.width && cy < costs.height;
  };
  const auto index = [&costs](std::int32_t cx, std::int32_t cy) {
    return static_cast<std::size_t>(cx) + static_cast<std::size_t>(costs.width) * static_cast<std::size_t>(cy);
  };
  if (!inside(x, y)) return out;
  for (std::size_t k = 0; k < 4; ++k) {
    const std::int32_t nx = x + kNeighbours[k].dx;
    const std::int32_t ny = y + kNeighbours[k].dy;
    if (!inside(nx, ny) || !costs.entered(index(nx, ny)) || !strikes_from(cells[index(nx, ny)], cells[index(x, y)]))
      continue;
    out[k] = GridPoint{nx, ny};
  }
  return out;
}

// --- Operations ---

LogicValue grid_flood_unit(VmThread& thread, LogicArgs args) {
  const auto grid = grid_of_arg(thread, args, 0);
  if (!grid) return logic_status_value(grid.error());
  // One instruction may flood a large map: its work counts toward the pass budget as a text or memory
  // instruction's bytes do, so that a script flooding in a loop ends its pass like any long work.
  std::uint64_t touched = 0;
  const GridStatus status = grid_flood_fill(**grid, argument_int(args, 1), argument_int(args, 2), argument_int(args, 3),
                                            argument_int(args, 4), argument_int(args, 5), true, &touched);
  note_vm_work(thread, touched);
  return logic_status_value(status);
}

LogicValue grid_route_steps(VmThread& thread, LogicArgs args) {
  const auto grid = grid_of_arg(thread, args, 2);
  if (!grid) return logic_status_value(grid.error());
  const std::uint32_t steps_address = logic_address(args, 0);
  const auto route = route_steps_to_cell((*grid)->units, argument_int(args, 3), argument_int(args, 4),
                                         argument_int(args, 5), steps_address != 0);
  if (!route) return logic_status_value(route.error());
  if (auto written = logic_write_vm_i32(thread, logic_address(args, 1), route->count); !written)
    return std::unexpected(written.error());
  if (auto written = logic_write_vm_i32s(thread, steps_address, route->steps); !written)
    return std::unexpected(written.error());
  return 0;
}

LogicValue grid_read_reach_table(VmThread& thread, LogicArgs args) {
  const auto grid = grid_of_arg(thread, args, 1);
  if (!grid) return logic_status_value(grid.error());
  const auto reach = unit_reach((*grid)->units, argument_int(args, 2));
  if (!reach) return logic_status_value(reach.error());
  if ((*reach)->records.empty()) return logic_status_value(kGridNoReach);
  if (auto written = logic_write_vm_list<ReachRecord>(thread, logic_address(args, 0), (*reach)->records); !written)
    return std::unexpected(written.error());
  return 0;
}

LogicValue grid_list_reachable(VmThread& thread, LogicArgs args) {
  const auto grid = grid_of_arg(thread, args, 2);
  if (!grid) return logic_status_value(grid.error());
  const auto reach = unit_reach((*grid)->units, argument_int(args, 3));
  if (!reach) return logic_status_value(reach.error());
  if ((*reach)->records.empty()) return logic_status_value(kGridEmpty);
  const std::vector<GridPoint> cells = reachable_cells(**reach);
  if (auto written = logic_write_vm_list<GridPoint>(thread, logic_address(args, 0), cells); !written)
    return std::unexpected(written.error());
  if (auto written = logic_write_vm_i32(thread, logic_address(args, 1), static_cast<std::int32_t>(cells.size())); !written)
    return std::unexpected(written.error());
  return 0;
}

}  // namespace quillmere::vm
