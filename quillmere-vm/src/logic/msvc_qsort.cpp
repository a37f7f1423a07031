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
  std::size_t index = 0;
  for (std::int32_t y = 0; y < r.height; ++y)
    for (std::int32_t x = 0; x < r.width; ++x, ++index)
      if (reach_lists_cell(r, index)) triples.push_back({x, y, r.records[index].cost});
  msvc_qsort(std::span<CellCost>(triples), compare_cell_cost);
  std::vector<GridPoint> cells;
  cells.reserve(triples.size());
  for (const CellCost& t : triples) cells.push_back({t.x, t.y});
  return cells;
}

}  // namespace quillmere::vm
