#pragma once
// The sort of the Microsoft C runtime's qsort, step for step, so that elements of equal key come out
// in exactly that runtime's order (the games' planners depend on it): insertion by maximum for spans of
// at most 8, otherwise a median-of-three partition that sets the larger part aside on a stack and goes
// on with the smaller one. And the reachable cells of a unit ordered by move cost with it.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "quillmere-vm/src/logic/grid.hpp"
#include "quillmere-vm/src/logic/grid_reach.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#define QUILLMERE_COST_KEY_SSE2 1
#endif

namespace quillmere::vm {

// A listed cell packed in 8 bytes: its cost in the high half, its x and y in the low half (16 bits
// each, so on grids of at most 65,536 a side). The sort's comparison reads only the cost, so sorting
// these makes the very comparisons and swaps sorting the cells' CellCost items does, moving half the
// memory.
inline constexpr std::int32_t kCostKeySideCap = 65536;
[[nodiscard]] inline std::uint64_t cost_key(std::int32_t cost, GridPoint at) noexcept {
  return (std::uint64_t{static_cast<std::uint32_t>(cost)} << 32) | (std::uint64_t{static_cast<std::uint16_t>(at.y)} << 16) |
         static_cast<std::uint16_t>(at.x);
}
[[nodiscard]] inline std::int32_t cost_of_key(std::uint64_t key) noexcept { return static_cast<std::int32_t>(key >> 32); }
[[nodiscard]] inline GridPoint cell_of_key(std::uint64_t key) noexcept {
  return {static_cast<std::int32_t>(key & 0xFFFFu), static_cast<std::int32_t>((key >> 16) & 0xFFFFu)};
}
// The sign of a's cost less b's, taken as a wrapping 32-bit difference (compare_cell_cost on packed
// cells).
[[nodiscard]] inline int compare_cost_key(std::uint64_t a, std::uint64_t b) noexcept {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a >> 32) - static_cast<std::uint32_t>(b >> 32));
}
// The same as a type of its own, so that a partition of packed cells can tell it apart from any other
// order and classify four of them at once.
struct CostKeyOrder {
  int operator()(std::uint64_t a, std::uint64_t b) const noexcept { return compare_cost_key(a, b); }
};

namespace detail {

// Short sort of [lo, hi]: the first maximum found goes to the end, then the span shrinks by one.
template <typename T, typename Compare>
void msvc_short_sort(std::span<T> items, std::ptrdiff_t lo, std::ptrdiff_t hi, Compare& compare) {
  while (hi > lo) {
    std::ptrdiff_t max = lo;
    for (std::ptrdiff_t p = lo + 1; p <= hi; ++p)
      if (compare(items[p], items[max]) > 0) max = p;
    std::swap(items[max], items[hi]);
    --hi;
  }
}

}  // namespace detail

namespace detail {

template <typename Index>
struct MsvcParts {
  Index lo_end;  // [lo, lo_end] is left to sort (nothing when lo_end <= lo)
  Index hi_start;  // and [hi_start, hi]; what lies between is in place
};

// The middle of [lo, hi] made the median of its first, middle and last item; gives the middle.
template <typename T, typename Compare>
std::ptrdiff_t msvc_median_of_three(std::span<T> items, std::ptrdiff_t lo, std::ptrdiff_t hi, Compare& compare) {
  const std::ptrdiff_t mid = lo + (hi - lo + 1) / 2;
  if (compare(items[lo], items[mid]) > 0) std::swap(items[lo], items[mid]);
  if (compare(items[lo], items[hi]) > 0) std::swap(items[lo], items[hi]);
  if (compare(items[mid], items[hi]) > 0) std::swap(items[mid], items[hi]);
  return mid;
}

// The partition's scans and swaps from `loguy` and `higuy` on (the last pair swapped, or lo and hi, or
// any items nearer the crossing up to which the scans would pass over everything), with the pivot at
// `mid`; then the items equal to the pivot below the crossing are passed over.
template <typename T, typename Compare>
MsvcParts<std::ptrdiff_t> msvc_partition_from(std::span<T> items, std::ptrdiff_t lo, std::ptrdiff_t hi, std::ptrdiff_t loguy,
                                              std::ptrdiff_t higuy, std::ptrdiff_t mid, Compare& compare) {
  using Index = std::ptrdiff_t;
  const auto cmp = [&](Index a, Index b) { return compare(items[a], items[b]); };
  for (;;) {
    if (mid > loguy) {
      do ++loguy;
      while (loguy < mid && cmp(loguy, mid) <= 0);
    }
    if (mid <= loguy) {
      do ++loguy;
      while (loguy <= hi && cmp(loguy, mid) <= 0);
    }
    do --higuy;
    while (higuy > mid && cmp(higuy, mid) > 0);
    if (higuy < loguy) break;
    std::swap(items[loguy], items[higuy]);
    if (mid == higuy) mid = loguy;
  }
  ++higuy;
  if (mid < higuy) {
    do --higuy;
    while (higuy > mid && cmp(higuy, mid) == 0);
  }
  if (mid >= higuy) {
    do --higuy;
    while (higuy > lo && cmp(higuy, mid) == 0);
  }
  return {higuy, loguy};
}

// One partition of [lo, hi] (more than 8 items) around the median of its first, middle and last.
template <typename T, typename Compare>
MsvcParts<std::ptrdiff_t> msvc_partition(std::span<T> items, std::ptrdiff_t lo, std::ptrdiff_t hi, Compare& compare) {
  const std::ptrdiff_t mid = msvc_median_of_three(items, lo, hi, compare);
  return msvc_partition_from(items, lo, hi, lo, hi, mid, compare);
}

#if QUILLMERE_COST_KEY_SSE2
// The offsets, in a block of `count` (a multiple of 4) packed cells from `from` on (`forward`) or from
// `from` down, of those whose cost lies above the pivot's (`above`) or not, in the order a scan that
// way meets them; gives how many. `offsets` takes up to 3 bytes past the last one written. Four cells
// at a time: the wrapping difference of their costs to the pivot's, its sign, and a table of the
// offsets each four-bit outcome lists.
inline std::ptrdiff_t classify_cost_keys(const std::uint64_t* items, std::ptrdiff_t from, std::ptrdiff_t count, bool forward,
                                         std::uint64_t pivot, bool above, std::uint8_t* offsets) noexcept {
  // The set bits of each nibble as bytes, lowest first, and how many there are.
  static constexpr auto kListed = [] {
    std::array<std::uint32_t, 16> listed{};
    for (std::uint32_t v = 0; v < 16; ++v) {
      std::uint32_t word = 0, n = 0;
      for (std::uint32_t b = 0; b < 4; ++b)
        if ((v >> b) & 1u) word |= b << (8 * n++);
      listed[v] = word;
    }
    return listed;
  }();
  static constexpr std::array<std::uint8_t, 16> kCount = {0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4};
  const __m128i pivot_cost = _mm_set1_epi32(static_cast<std::int32_t>(pivot >> 32));
  const __m128i zero = _mm_setzero_si128();
  const int flip = above ? 0 : 0xF;
  std::ptrdiff_t listed = 0;
#pragma GCC unroll 16
  for (std::ptrdiff_t j = 0; j < count; j += 4) {
    // The four cells a scan meets at offsets j to j + 3.
    const std::uint64_t* const four = forward ? items + from + j : items + from - j - 3;
    const __m128 a = _mm_castsi128_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(four)));
    const __m128 b = _mm_castsi128_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(four + 2)));
    // The high halves (the costs) in the order met.
    const __m128i costs = _mm_castps_si128(forward ? _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)) : _mm_shuffle_ps(b, a, _MM_SHUFFLE(1, 3, 1, 3)));
    const __m128i over = _mm_cmpgt_epi32(_mm_sub_epi32(costs, pivot_cost), zero);
    const auto picked = static_cast<std::uint32_t>(_mm_movemask_ps(_mm_castsi128_ps(over)) ^ flip);
    const std::uint32_t word = kListed[picked] + 0x01010101u * static_cast<std::uint32_t>(j);
    std::memcpy(offsets + listed, &word, sizeof word);
    listed += kCount[picked];
  }
  return listed;
}
#endif

// msvc_partition with the same comparisons' outcomes and the same swaps, found a block at a time. The
// partition swaps the k-th item above the pivot from the left with the k-th one not above it from the
// right while the first lies left of the second; the items between the two fronts are untouched until
// a scan reaches them, so those pairs can be found by classifying whole blocks of the untouched middle
// without a branch per item (which mispredicts on every stop of the plain scans), and swapped a block's
// worth at once. Near the crossing, where a scan would meet swapped items, the plain loops go on from
// the state the swaps leave (the pivot where the swaps moved it), each scan from where it would come
// to its next stop.
template <typename T, typename Compare>
MsvcParts<std::ptrdiff_t> msvc_partition_blocks(std::span<T> items, std::ptrdiff_t lo, std::ptrdiff_t hi, Compare& compare) {
  using Index = std::ptrdiff_t;
  constexpr Index kBlock = 32;
  Index mid = msvc_median_of_three(items, lo, hi, compare);
  const T pivot = items[mid];
  Index loguy = lo;
  Index higuy = hi;
  // Offsets of the items above the pivot in the block from `above_at` on, and of those not above it
  // in the block from `below_at` down; the ones before `*_taken` are swapped. [left, right] is untouched
  // and unclassified.
  std::array<std::uint8_t, kBlock + 4> above;  // and room for what a vector classification writes past
  std::array<std::uint8_t, kBlock + 4> below;
  Index above_at = 0, below_at = 0;
  Index above_count = 0, above_taken = 0, below_count = 0, below_taken = 0;
  Index left = lo + 1, right = hi - 1;
  // The offsets of a block's items that `picks` (from `from` on, `way` +1 or -1), and how many.
  const auto classify = [&](std::array<std::uint8_t, kBlock + 4>& offsets, Index from, Index way, auto picks) {
#if QUILLMERE_COST_KEY_SSE2
    if constexpr (std::is_same_v<std::remove_const_t<T>, std::uint64_t> && std::is_same_v<Compare, CostKeyOrder>)
      return classify_cost_keys(items.data(), from, kBlock, way > 0, pivot, picks(1), offsets.data());
#endif
    Index count = 0;
#pragma GCC unroll 8
    for (Index k = 0; k < kBlock; ++k) {
      offsets[static_cast<std::size_t>(count)] = static_cast<std::uint8_t>(k);
      count += picks(compare(items[from + way * k], pivot)) ? 1 : 0;
    }
    return count;
  };
  for (;;) {
    if (above_taken == above_count) {
      if (right - left + 1 < kBlock) break;
      above_at = left;
      above_taken = 0;
      above_count = classify(above, left, 1, [](int order) { return order > 0; });
      left += kBlock;
    }
    if (below_taken == below_count) {
      if (right - left + 1 < kBlock) break;
      below_at = right;
      below_taken = 0;
      below_count = classify(below, right, -1, [](int order) { return order <= 0; });
      right -= kBlock;
    }
    const Index pairs = std::min(above_count - above_taken, below_count - below_taken);
    for (Index k = 0; k < pairs; ++k) {
      loguy = above_at + above[static_cast<std::size_t>(above_taken + k)];
      higuy = below_at - below[static_cast<std::size_t>(below_taken + k)];
      std::swap(items[loguy], items[higuy]);
      mid = mid == higuy ? loguy : mid;
    }
    above_taken += pairs;
    below_taken += pairs;
  }
  // The plain scans would next stop at the first item above the pivot not yet swapped and at the last
  // one not above it: those left in the blocks, or else past the classified items, which they would
  // only pass over (the pivot among them, which they pass over too).
  const Index next_above = above_taken < above_count ? above_at + above[static_cast<std::size_t>(above_taken)] : left;
  const Index next_below = below_taken < below_count ? below_at - below[static_cast<std::size_t>(below_taken)] : right;
  return msvc_partition_from(items, lo, hi, next_above - 1, next_below + 1, mid, compare);
}

}  // namespace detail

// Sorts by `compare(a, b)`, an int whose sign orders a before (below 0) or after (above 0) b. The
// pending parts are at most one per halving, so a fixed stack serves every length.
template <typename T, typename Compare>
void msvc_qsort(std::span<T> items, Compare compare) {
  if (items.size() < 2) return;
  using Index = std::ptrdiff_t;
  std::array<std::pair<Index, Index>, 8 * sizeof(void*)> pending;
  std::size_t depth = 0;
  Index lo = 0;
  Index hi = static_cast<Index>(items.size()) - 1;
  for (;;) {
    bool go_on = false;
    if (hi - lo + 1 <= 8) {
      detail::msvc_short_sort(items, lo, hi, compare);
    } else {
      const auto [higuy, loguy] = detail::msvc_partition(items, lo, hi, compare);
      if (higuy - lo >= hi - loguy) {
        if (lo < higuy) pending[depth++] = {lo, higuy};
        if (loguy < hi) {
          lo = loguy;
          go_on = true;
        }
      } else {
        if (loguy < hi) pending[depth++] = {loguy, hi};
        if (lo < higuy) {
          hi = higuy;
          go_on = true;
        }
      }
    }
    if (go_on) continue;
    if (depth == 0) return;
    std::tie(lo, hi) = pending[--depth];
  }
}

// The same sort taken only as far as it is read, front first: each part is partitioned as the whole
// sort partitions it, and a part's outcome depends on nothing outside it, so every item read holds what
// the whole sort leaves there. A reader that stops early leaves the parts past it unsorted.
template <typename T, typename Compare>
class MsvcSortedFront {
public:
  MsvcSortedFront(std::span<T> items, Compare compare) : items_(items), compare_(std::move(compare)) {
    if (items.size() > 1) pending_.push_back({0, static_cast<Index>(items.size()) - 1});
  }
  [[nodiscard]] std::size_t size() const noexcept { return items_.size(); }
  // Item i of the sorted order (i below size()).
  [[nodiscard]] const T& operator[](std::size_t i) {
    if (static_cast<Index>(i) >= ready_) sort_through(static_cast<Index>(i));
    return items_[i];
  }
  // Sorts as far as item i (below size()) and gives how far the items from there on are in place: a
  // reader takes them from the span without asking again.
  [[nodiscard]] std::size_t in_place_from(std::size_t i) {
    if (static_cast<Index>(i) >= ready_) sort_through(static_cast<Index>(i));
    return static_cast<std::size_t>(ready_);
  }

private:
  using Index = std::ptrdiff_t;
  void sort_through(Index at) {
    while (at >= ready_ && !pending_.empty()) {
      // The front part: every item before it is in place, and so are those between parts (equal to a
      // partition's middle, or a part of one item).
      const auto [lo, hi] = pending_.back();
      if (lo > ready_) {
        ready_ = lo;
        continue;
      }
      pending_.pop_back();
      if (hi - lo + 1 <= 8) {
        detail::msvc_short_sort(items_, lo, hi, compare_);
        ready_ = hi + 1;
        continue;
      }
      const auto [higuy, loguy] = detail::msvc_partition_blocks(items_, lo, hi, compare_);
      if (loguy < hi) pending_.push_back({loguy, hi});
      if (lo < higuy) pending_.push_back({lo, higuy});
      else ready_ = loguy;  // nothing left of the middle to sort
    }
    if (pending_.empty()) ready_ = static_cast<Index>(items_.size());
  }

  std::span<T> items_;
  Compare compare_;
  std::vector<std::pair<Index, Index>> pending_;  // parts left to sort, the front one last
  Index ready_ = 0;                               // items before this are in place
};

// A reachable cell and its move cost.
struct CellCost {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t cost = 0;
  friend bool operator==(const CellCost&, const CellCost&) = default;
};

// The sign of a.cost − b.cost taken as a wrapping 32-bit difference, as the games' comparison did: costs
// further apart than 2^31 order the other way round.
[[nodiscard]] inline int compare_cell_cost(const CellCost& a, const CellCost& b) noexcept {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a.cost) - static_cast<std::uint32_t>(b.cost));
}

// Sorts a list of cells by cost (compare_cell_cost) in that runtime's order.
void msvc_qsort_cells(std::span<CellCost> listed);

// The unit's reachable cells (row order, cost above 0, free) sorted by cost: kGridNoUnit, kGridNoReach,
// or kGridEmpty for an empty reach table.
[[nodiscard]] std::expected<std::vector<CellCost>, GridStatus> msvc_qsort_cell_costs(const std::vector<GridUnit>& units,
                                                                                   std::int32_t unit_id);
// The same cells without their costs.
[[nodiscard]] std::expected<std::vector<GridPoint>, GridStatus> msvc_qsort_cells(const std::vector<GridUnit>& units,
                                                                               std::int32_t unit_id);
// The cells a flood's costs list, in row order: kGridNoReach when they hold no flood.
[[nodiscard]] std::expected<std::vector<CellCost>, GridStatus> listed_cell_costs(const ReachCosts& costs);
// The cells listed_cell_costs lists, packed (cost_key), in `keys` in the same order: false, with `keys`
// empty, when the costs hold no flood, lie on a grid too wide or tall to pack, or hold tables of
// another size.
bool listed_cost_keys(const ReachCosts& costs, std::vector<std::uint64_t>& keys);
// The same cells in cost order, as msvc_qsort_cell_costs orders a reach's.
[[nodiscard]] std::expected<std::vector<CellCost>, GridStatus> msvc_qsort_cell_costs(const ReachCosts& costs);

}  // namespace quillmere::vm
