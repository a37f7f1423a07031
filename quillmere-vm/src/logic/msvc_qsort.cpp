#include "quillmere-vm/src/logic/msvc_qsort.hpp"

namespace quillmere::vm {

void msvc_qsort_cells(std::span<CellCost> listed) {
  // A function object, not the function's address: the sort's every comparison is then inlined.
  msvc_qsort(listed, [](const CellCost& a, const CellCost& b) { return compare_cell_cost(a, b); });
}

std::expected<std::vector<CellCost>, GridStatus> msvc_qsort_cell_costs(const std::vector<GridUnit>& units,
                                                                     std::int32_t unit_id) {
  const auto reach = unit_reach(units, unit_id);
  if (!reach) return std::unexpected(reach.error());
  const ReachResult& r = **reach;
  if (r.records.empty()) return std::unexpected(kGridEmpty);
  std::vector<CellCost> listed;
  const GridBox box = reach_box(r);
  for (std::int32_t y = box.y0; y <= box.y1; ++y) {
    for (std::int32_t x = box.x0; x <= box.x1; ++x) {
      const std::size_t index = static_cast<std::size_t>(x) + static_cast<std::size_t>(r.width) * static_cast<std::size_t>(y);
      if (reach_lists_cell(r, index)) listed.push_back({x, y, r.records[index].cost});
    }
  }
  msvc_qsort_cells(listed);
  return listed;
}

std::expected<std::vector<GridPoint>, GridStatus> msvc_qsort_cells(const std::vector<GridUnit>& units,
                                                                 std::int32_t unit_id) {
  const auto listed = msvc_qsort_cell_costs(units, unit_id);
  if (!listed) return std::unexpected(listed.error());
  std::vector<GridPoint> cells;
  cells.reserve(listed->size());
  for (const CellCost& t : *listed) cells.push_back({t.x, t.y});
  return cells;
}

std::expected<std::vector<CellCost>, GridStatus> msvc_qsort_cell_costs(const ReachCosts& costs) {
  auto listed = listed_cell_costs(costs);
  if (listed) msvc_qsort_cells(*listed);
  return listed;
}

std::expected<std::vector<CellCost>, GridStatus> listed_cell_costs(const ReachCosts& costs) {
  if (!costs.holds_flood()) return std::unexpected(kGridNoReach);
  // Cells outside the flood's reach list nothing, so the whole table in row order lists what its
  // reach box would.
  std::vector<CellCost> listed;
  listed.reserve(costs.cells->size());
  std::size_t index = 0;
  for (std::int32_t y = 0; y < costs.height; ++y)
    for (std::int32_t x = 0; x < costs.width; ++x, ++index)
      if (costs.lists(index)) listed.push_back({x, y, costs.cost(index)});
  return listed;
}

bool listed_cost_keys(const ReachCosts& costs, std::vector<std::uint64_t>& keys) {
  const std::size_t n = costs.holds_flood() ? costs.cells->size() : 0;
  if (n == 0 || costs.width > kCostKeySideCap || costs.height > kCostKeySideCap ||
      n != static_cast<std::size_t>(costs.width) * static_cast<std::size_t>(costs.height) || costs.keys.size() != n ||
      costs.marks.size() != n) {
    keys.clear();
    return false;
  }
  const std::uint64_t* const cost_climb = costs.keys.data();
  const std::uint8_t* const marks = costs.marks.data();
  // Every cell is written and the count moves only past a listed one, each test read whatever the
  // others say: no branch on the flood's shape. What the table held before is written over (a caller
  // listing many floods keeps one, and its entries need no clearing).
  keys.resize(n);
  std::uint64_t* const out = keys.data();
  std::size_t count = 0, index = 0;
  // Row y from column x on.
  const auto list_row = [&](std::int32_t y, std::int32_t x, auto&& free) {
    for (; x < costs.width; ++x, ++index) {
      const auto cost = static_cast<std::int32_t>(cost_climb[index] >> 32);
      const bool listed = ((marks[index] & kReachEntered) != 0) & (cost > 0) & free(index);
      out[count] = cost_key(cost, {x, y});
      count += listed ? 1 : 0;
    }
  };
  if (costs.whole_records) {
    const GridCell* const cells = costs.cells->data();
    for (std::int32_t y = 0; y < costs.height; ++y)
      list_row(y, 0, [cells](std::size_t at) { return (cells[at].flags & (kCellOccupied | kCellClosed)) == 0; });
  } else {
    // A cheapest-first pass enters no cell a ground unit may not (walled, closed or occupied) but its
    // start, the one cell of cost 0: every cell it enters at a cost above 0 is free.
#if QUILLMERE_COST_KEY_SSE2
    // Four cells at a time: their keys with the cell in the low halves, which of them are entered at
    // a cost above 0 as four bits, then one store each where the count stands.
    const __m128i high = _mm_set1_epi64x(static_cast<long long>(0xFFFFFFFF00000000u));
    const __m128i zero = _mm_setzero_si128();
    const __m128i step = _mm_set1_epi64x(4);
    // In locals: the stores below could otherwise change the sizes for all the compiler knows.
    const std::int32_t width = costs.width, height = costs.height;
    for (std::int32_t y = 0; y < height; ++y) {
      const auto row = static_cast<long long>(std::uint64_t{static_cast<std::uint16_t>(y)} << 16);
      __m128i at01 = _mm_set_epi64x(row | 1, row);
      __m128i at23 = _mm_set_epi64x(row | 3, row | 2);
      std::int32_t x = 0;
      for (; x + 4 <= width; x += 4, index += 4) {
        const __m128i k01 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cost_climb + index));
        const __m128i k23 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cost_climb + index + 2));
        // A lane's sign bit is its high half's: set where the cost is above 0.
        const int above_zero = _mm_movemask_pd(_mm_castsi128_pd(_mm_cmpgt_epi32(k01, zero))) |
                               _mm_movemask_pd(_mm_castsi128_pd(_mm_cmpgt_epi32(k23, zero))) << 2;
        std::int32_t four_marks = 0;
        std::memcpy(&four_marks, marks + index, sizeof four_marks);
        static_assert(kReachEntered == 0x10);  // bit 4 of each mark, moved up to its byte's top bit
        const int entered = _mm_movemask_epi8(_mm_slli_epi16(_mm_cvtsi32_si128(four_marks), 3)) & 0xF;
        const int listed = above_zero & entered;
        const __m128i o01 = _mm_or_si128(_mm_and_si128(k01, high), at01);
        const __m128i o23 = _mm_or_si128(_mm_and_si128(k23, high), at23);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + count), o01);
        count += static_cast<std::size_t>(listed & 1);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + count), _mm_unpackhi_epi64(o01, o01));
        count += static_cast<std::size_t>(listed >> 1 & 1);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + count), o23);
        count += static_cast<std::size_t>(listed >> 2 & 1);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + count), _mm_unpackhi_epi64(o23, o23));
        count += static_cast<std::size_t>(listed >> 3);
        at01 = _mm_add_epi64(at01, step);
        at23 = _mm_add_epi64(at23, step);
      }
      list_row(y, x, [](std::size_t) { return true; });
    }
#else
    for (std::int32_t y = 0; y < costs.height; ++y) list_row(y, 0, [](std::size_t) { return true; });
#endif
  }
  keys.resize(count);
  return true;
}

}  // namespace quillmere::vm
