#include "quillmere-vm/src/logic/msvc_qsort.hpp"

#include "quillmere-vm/src/logic/grid_reach.hpp"

namespace quillmere::vm {

std::expected<std::vector<GridPoint>, GridStatus> msvc_qsort_cells(const std::vector<GridUnit>& units,
                                                                 std::int32_t unit_id) {
  const auto reach = unit_reach(units, unit_id);
  if (!reach) return std::unexpected(reach.error());
  const ReachResult& r = **reach;
  if (r.records.empty()) return std::unexpected(kGridEmpty);
  std::vector<CellCost> triples;
  const GridBox box = reach_box(r);
  for (std::int32_t y = box.y0; y <= box.y1; ++y) {
    for (std::int32_t x = box.x0; x <= box.x1; ++x) {
      const std::size_t index = static_cast<std::size_t>(x) + static_cast<std::size_t>(r.width) * static_cast<std::size_t>(y);
      if (reach_lists_cell(r, index)) triples.push_back({x, y, r.records[index].cost});
    }
  }
  // A function object, not the function's address: the sort's every comparison is then inlined.
  msvc_qsort(std::span<CellCost>(triples), [](const CellCost& a, const CellCost& b) { return compare_cell_cost(a, b); });
  std::vector<GridPoint> cells;
  cells.reserve(triples.size());
  for (const CellCost& t : triples) cells.push_back({t.x, t.y});
  return cells;
}

}  // namespace quillmere::vm
