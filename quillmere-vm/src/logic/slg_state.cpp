/*
 * Keeps the battle states that scripts create, loads their unit records from VM memory, ties them
 * to a tactical grid and hands them to the planning pass. logic_slg_ops picks the operation, which
 * finds its state by id, reads its input, calls slg_setup_units or slg_load_unit where units
 * change, and turns the outcome into a script value. Loading takes cells, facings and strike maps
 * from the state's grid, so the grid has to be in place first. A status reaches the script as the
 * return value or through pending_status, while a failed VM memory access travels separately as a
 * VmError.
 */
#include "quillmere-vm/src/logic/slg_state.hpp"

#include <algorithm>

#include "quillmere-vm/src/logic/logic_dispatch.hpp"
#include "quillmere-vm/src/logic/logic_state.hpp"
#include "quillmere-vm/src/logic/slg_plan.hpp"
#include "quillmere-vm/src/threads/vm_thread.hpp"

namespace quillmere::vm {
namespace {

// The result points into unit.threat_maps, so it holds until that list changes. Null means the
// cache has no entry for this profile.
const ThreatMap* cache_entry(const GridUnit& unit, const AttackProfile& profile) noexcept {
  const auto found = std::ranges::find_if(unit.threat_maps, [&profile](const ThreatMap& e) { return e.profile == profile; });
  return found == unit.threat_maps.end() ? nullptr : &*found;
}

// A unit index as scripts give it: read unsigned, so a negative one is past every unit count.
std::uint32_t unit_index_arg(LogicArgs args, std::size_t i) { return static_cast<std::uint32_t>(argument_int(args, i)); }

std::uint32_t state_id_arg(LogicArgs args, std::size_t i) { return static_cast<std::uint32_t>(argument_int(args, i)); }

// Returned as it stands, without logic_status_value, so the script sees 1 when the state (or a
// required grid) is not found.
constexpr std::int32_t kNoState = 1;

// The state named by a1 and the grid named by a2, both required.
struct StateAndGrid {
  StrategyState* state = nullptr;
  const GridSlot* slot = nullptr;
};
// A missing state and a missing grid give the same empty result, which the callers answer with
// kNoState. The state pointer leads into logic.strategies and does not outlive an insertion or
// removal there.
std::optional<StateAndGrid> state_and_grid(LogicState& logic, LogicArgs args) noexcept {
  StrategyState* state = find_last_strategy_state(logic.strategies, args);
  const GridSlot* slot = find_last_grid_slot(logic.grids, args);
  if (state == nullptr || slot == nullptr) return std::nullopt;
  return StateAndGrid{state, slot};
}

}  // namespace

StrategyState* find_strategy_state(std::vector<StrategyState>& states, std::uint32_t id) noexcept {
  // Backwards, so the newest of several equal ids wins. The test comes before the decrement: an
  // empty list skips the loop, and index 0 is still visited.
  for (std::size_t i = states.size(); i-- > 0;)
    if (states[i].id == id) return &states[i];
  return nullptr;
}

StrategyState* find_last_strategy_state(std::vector<StrategyState>& states, std::span<const VmValue> arguments) noexcept {
  return find_strategy_state(states, arguments.empty() ? 0 : arguments[0].int_view());
}

// The range test relies on the grid codes being consecutive from kGridNoGrid to kGridBadFacing. As
// an example, kSlgBadIndex (0x90000003) becomes 3: without defer the call returns 3, with defer it
// stores 3 and returns 0.
std::int32_t finish_strategy_status(std::vector<StrategyState>& states, std::uint32_t id, std::uint32_t status,
                                    bool defer) noexcept {
  // The grid codes are not the strategy game's: a script sees them all as -1 here.
  const std::int32_t value = status >= kGridNoGrid && status <= kGridBadFacing ? -1 : logic_status_value(status);
  if (!defer) return value;
  if (StrategyState* state = find_strategy_state(states, id)) state->pending_status = value;
  return 0;
}

std::vector<StrategyUnit> clone_slg_states(const std::vector<StrategyUnit>& units) { return units; }

// Copies the record, completes it from the grid, then optionally renews the strike maps in two
// steps: unit_threat_maps fills the cache of the grid unit, and the matching entries are picked
// from there by profile. Apart from a bad index, each way out reports kGridOk, also when there is
// no grid or the grid has no such unit.
std::uint32_t slg_load_unit(StrategyState& state, std::uint32_t index, std::span<const std::int32_t, kUnitRecordSize> values,
                            bool rebuild, ThreatMapLimits& limits) {
  if (index >= state.units.size()) return kSlgBadIndex;
  StrategyUnit& unit = state.units[index];
  UnitBlock& block = unit.block;
  // Covers entries 0 to 524; the library's entries from 525 on keep their values unless they are
  // set below.
  std::ranges::copy(values, block.begin());
  if (block[kUnitGridId] == 0) {
    block[kUnitCellX] = -1;
    block[kUnitCellY] = -1;
    return kGridOk;
  }
  if (!state.grid) return kGridOk;
  TacticalGrid& grid = *state.grid;
  if (const GridUnit* placed = find_grid_unit(grid.units, block[kUnitGridId])) {
    block[kUnitCellX] = placed->x;
    block[kUnitCellY] = placed->y;
    // The grid's facings start 2 higher than the block's: 2 becomes 0 (up) and 5 becomes 3
    // (right).
    block[kUnitFacing] = wrapping_sub(placed->facing, 2);
  }
  if (!rebuild) return kGridOk;

  // The basic attack, then the skills present in slots 0 to 14: slot 15 is not among them, so it has
  // maps only when its profile is also one of those.
  std::vector<AttackProfile> profiles{slg_basic_profile(block)};
  for (std::size_t s = 0; s + 1 < kSkillSlotCount; ++s)
    if (skill_slot(block, s)[kSlotPresent] != 0) profiles.push_back(slg_skill_profile(skill_slot(block, s)));
  // The unit's old maps go first, so that the new ones are measured against what is held without them.
  unit.maps = {};
  unit_threat_maps(grid, block[kUnitGridId], block[kUnitHeightLimit], block[kUnitMoveBudget], profiles, false, true, limits);
  // The earlier pointer was scoped to its if, and the build has worked on the grid since. The unit
  // may also be absent, in which case there is no cache to take from.
  const GridUnit* placed = find_grid_unit(grid.units, block[kUnitGridId]);
  if (placed == nullptr) return kGridOk;
  // The maps are shared with the cache entry rather than copied: neither is ever changed.
  const auto take = [&unit, placed](std::size_t first, const AttackProfile& profile) {
    if (const ThreatMap* entry = cache_entry(*placed, profile)) {
      unit.maps[first] = entry->near;
      unit.maps[first + 1] = entry->far;
    }
  };
  // Map places follow the slot number, not the order of building: the basic attack has 0 and 1,
  // slot 4 has 10 and 11, slot 15 has 32 and 33. A profile without a cache entry leaves its pair
  // as cleared above.
  take(0, slg_basic_profile(block));
  for (std::size_t s = 0; s < kSkillSlotCount; ++s)
    if (skill_slot(block, s)[kSlotPresent] != 0) take(2 + 2 * s, slg_skill_profile(skill_slot(block, s)));
  return kGridOk;
}

std::uint32_t slg_setup_units(StrategyState& state, const TacticalGrid& grid, std::int32_t count,
                              std::span<const std::int32_t> values, ThreatMapLimits& limits) {
  // All checks come before the first change, so a rejected call keeps the old units and grid.
  // Testing count < 1 first keeps a negative count from turning into a huge size_t. Two units need
  // exactly 1050 values.
  if (count < 1 || static_cast<std::size_t>(count) > kMaxStrategyUnits ||
      values.size() != static_cast<std::size_t>(count) * kUnitRecordSize)
    return kSlgBadCount;
  // Clearing before the resize makes every unit start from a zeroed block without maps, so nothing
  // of the former units carries over. The grid has to be copied before the loop, because
  // slg_load_unit reads it from the state.
  state.units.clear();
  state.grid = grid_clone(grid);
  state.units.resize(static_cast<std::size_t>(count));
  // The status can be dropped: i stays below the unit count, and a bad index is the one failure
  // slg_load_unit reports. The units share one limits object, so what earlier units use counts for
  // the later ones.
  for (std::size_t i = 0; i < state.units.size(); ++i)
    (void)slg_load_unit(state, static_cast<std::uint32_t>(i), values.subspan(i * kUnitRecordSize).first<kUnitRecordSize>(),
                        true, limits);
  return kGridOk;
}

// --- Operations ---

LogicValue strategy_create(VmThread& thread, LogicArgs args) {
  LogicState& logic = thread.logic;
  StrategyState state;
  state.id = ++logic.next_strategy_id;
  // Growing the list may move the states, so no StrategyState pointer may be kept across a
  // creation.
  logic.strategies.push_back(std::move(state));
  if (auto written = logic_write_vm_i32(thread, logic_address(args, 0), static_cast<std::int32_t>(logic.strategies.back().id));
      !written)
    return std::unexpected(written.error());
  return 0;
}

LogicValue strategy_delete(VmThread& thread, LogicArgs args) {
  std::vector<StrategyState>& states = thread.logic.strategies;
  StrategyState* state = find_last_strategy_state(states, args);
  if (state == nullptr) return kNoState;
  // The pointer difference gives the position of the state. Erasing shifts the later states down,
  // which makes pointers to them stale.
  states.erase(states.begin() + (state - states.data()));
  return 0;
}

LogicValue strategy_set_cycle(VmThread& thread, LogicArgs args) {
  StrategyState* state = find_last_strategy_state(thread.logic.strategies, args);
  if (state == nullptr) return kNoState;
  const std::int32_t length = argument_int(args, 1);
  // A bad length leaves the former one in place and is returned directly, not stored as pending.
  if (length < 1) return logic_status_value(kSlgBadCount);
  state->cycle_length = length;
  return 0;
}

// Here a1 is the output address, so the state id comes second. Taking replaces the status with
// kStatusTaken, and a second call reads that marker until another operation stores a new status.
LogicValue strategy_take_status(VmThread& thread, LogicArgs args) {
  StrategyState* state = find_strategy_state(thread.logic.strategies, state_id_arg(args, 1));
  if (state == nullptr) return kNoState;
  const std::int32_t status = state->pending_status;
  state->pending_status = kStatusTaken;
  if (auto written = logic_write_vm_i32(thread, logic_address(args, 0), status); !written)
    return std::unexpected(written.error());
  return 0;
}

LogicValue strategy_setup(VmThread& thread, LogicArgs args) {
  LogicState& logic = thread.logic;
  const auto found = state_and_grid(logic, args);
  if (!found) return kNoState;
  const std::int32_t count = argument_int(args, 2);
  // Stands when the count is out of range. The count is tested before it is multiplied, so a bad
  // one reads no VM memory, yet its status still goes through finish_strategy_status and can be
  // deferred.
  std::uint32_t status = kSlgBadCount;
  if (count >= 1 && static_cast<std::size_t>(count) <= kMaxStrategyUnits) {
    const auto values = logic_read_vm_i32s(thread, logic_address(args, 3), static_cast<std::size_t>(count) * kUnitRecordSize);
    if (!values) return std::unexpected(values.error());
    ThreatMapLimits limits{&logic};
    status = slg_setup_units(*found->state, found->slot->grid, count, *values, limits);
    note_vm_work(thread, limits.flood_bytes);
  }
  return finish_strategy_status(logic.strategies, state_id_arg(args, 0), status, argument_int(args, 4) != 0);
}

// Reports through pending_status: once the state is found, a bad unit index or a missing grid
// still returns 0, and the script learns of it by taking the status. On success the results are
// written first and their number after them.
LogicValue strategy_plan(VmThread& thread, LogicArgs args) {
  LogicState& logic = thread.logic;
  StrategyState* state = find_strategy_state(logic.strategies, state_id_arg(args, 2));
  if (state == nullptr) return kNoState;
  const std::uint32_t acting = unit_index_arg(args, 3);
  if (acting >= state->units.size()) {
    state->pending_status = logic_status_value(kSlgBadIndex);
    return 0;
  }
  // Stored once it is known to be a valid index, before slg_plan receives the state.
  state->acting_unit = acting;
  if (!state->grid) {
    state->pending_status = -1;
    return 0;
  }
  PlanWork work;
  work.holder = &logic;
  const std::vector<PlanResult> results = slg_plan(*state, work);
  note_vm_work(thread, work.flood_bytes);
  state->pending_status = 0;
  // The script's capacity is read unsigned: 3 with five results writes three, while -1 becomes
  // 4294967295 and lets all of them through.
  const std::size_t count = std::min<std::size_t>(results.size(), static_cast<std::uint32_t>(argument_int(args, 4)));
  if (auto written = logic_write_vm_list<PlanResult>(thread, logic_address(args, 0), std::span(results).first(count)); !written)
    return std::unexpected(written.error());
  if (auto written = logic_write_vm_i32(thread, logic_address(args, 1), static_cast<std::int32_t>(count)); !written)
    return std::unexpected(written.error());
  return 0;
}

// Replaces the grid alone. The units keep the cells, facings and strike maps of their last load
// until strategy_load_unit refreshes them.
LogicValue strategy_attach_grid(VmThread& thread, LogicArgs args) {
  const auto found = state_and_grid(thread.logic, args);
  if (!found) return kNoState;
  found->state->grid = grid_clone(found->slot->grid);
  return 0;
}

LogicValue strategy_load_unit(VmThread& thread, LogicArgs args) {
  LogicState& logic = thread.logic;
  StrategyState* state = find_last_strategy_state(logic.strategies, args);
  if (state == nullptr) return kNoState;
  const auto values = logic_read_vm_i32s(thread, logic_address(args, 2), kUnitRecordSize);
  if (!values) return std::unexpected(values.error());
  ThreatMapLimits limits{&logic};
  // The fixed-size span requires exactly kUnitRecordSize values, which is the number requested
  // from VM memory above.
  const std::uint32_t status = slg_load_unit(*state, unit_index_arg(args, 1), std::span<const std::int32_t, kUnitRecordSize>(*values),
                                             argument_int(args, 3) != 0, limits);
  note_vm_work(thread, limits.flood_bytes);
  return finish_strategy_status(logic.strategies, state_id_arg(args, 0), status, argument_int(args, 4) != 0);
}

LogicValue strategy_store_unit(VmThread& thread, LogicArgs args) {
  StrategyState* state = find_strategy_state(thread.logic.strategies, state_id_arg(args, 1));
  if (state == nullptr) return kNoState;
  const std::uint32_t index = unit_index_arg(args, 2);
  if (index >= state->units.size()) return logic_status_value(kSlgBadIndex);
  const UnitBlock& block = state->units[index].block;
  // Limited to the first 525 entries, so the planned cells and other library entries stay inside.
  if (auto written = logic_write_vm_i32s(thread, logic_address(args, 0), std::span(block).first<kUnitRecordSize>()); !written)
    return std::unexpected(written.error());
  return 0;
}

// An id without a case is a VmError, not a status the script could test.
LogicValue logic_slg_ops(VmThread& thread, std::uint16_t id, LogicArgs args) {
  switch (id) {
    case 128: return strategy_create(thread, args);
    case 129: return strategy_delete(thread, args);
    case 132: return strategy_set_cycle(thread, args);
    case 135: return strategy_take_status(thread, args);
    case 136: return strategy_setup(thread, args);
    case 138: return strategy_plan(thread, args);
    case 140: return strategy_attach_grid(thread, args);
    case 141: return strategy_load_unit(thread, args);
    case 142: return strategy_store_unit(thread, args);
    default: return std::unexpected(VmError::unknown_dispatch(0xD0, id));
  }
}

}  // namespace quillmere::vm
