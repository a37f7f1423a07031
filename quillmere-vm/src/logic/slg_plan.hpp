#pragma once
// The planning pass of a strategy state (0xD0 id 138): every unit picks a target, a destination and
// this turn's step toward it; the acting unit's candidate moves, basic attacks and skill uses are
// listed, the other units put in turn order, every candidate valued (slg_evaluate.hpp), and the scored
// proposals ranked in the Microsoft C runtime's qsort order. The phases are separate so that tests and
// the benchmark can run them alone. Engine thread only; the state must have a grid and an acting unit
// below its unit count.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "quillmere-vm/src/logic/slg_evaluate.hpp"
#include "quillmere-vm/src/logic/slg_state.hpp"

namespace quillmere::vm {

// A pass's floods may touch this many bytes (about 64 VM pass budgets of work); past it the candidates
// not yet valued stay unscored and the pass says so once per thread. Hostile unit blocks on a large grid
// would otherwise hold the engine thread for minutes inside one instruction.
inline constexpr std::uint64_t kPlanFloodByteCap = std::uint64_t{1} << 32;

// Targeting: entries 3 and 528 to 531 of every unit with a grid unit, from floods on the state's grid.
void slg_target_units(StrategyState& state, PlanWork& work);

// The acting unit's candidates, from copies of the units taken now (left in `units`); sets the state's
// grid size and moves the acting unit's grid unit over the candidate cells, ending on its own. Floods
// that `work` notes from slg_target_units on the same state, with nothing moved since, are not made
// again.
[[nodiscard]] std::vector<PlanCandidate> slg_generate_candidates(StrategyState& state, std::vector<StrategyUnit>& units,
                                                                 PlanWork& work);

// The other units by their next action time (interval + wait, the first on equal), then -1; units
// without a grid unit are passed over.
[[nodiscard]] std::vector<std::int32_t> slg_turn_order(const std::vector<StrategyUnit>& units, std::size_t acting);

// One result per scored entry of each candidate (a move names the ending facing as its action and gets
// 1 for its arrival facing or 2 for the preferred one), best first; ties in the qsort algorithm's order.
[[nodiscard]] std::vector<PlanResult> slg_rank_results(std::span<const PlanCandidate> candidates);

// The whole pass: the state's units (targeting), grid size, turn order and candidates are rewritten;
// gives every result, ranked.
[[nodiscard]] std::vector<PlanResult> slg_plan(StrategyState& state, PlanWork& work);

}  // namespace quillmere::vm
