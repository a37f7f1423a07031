#pragma once
// The game-logic library's state of one VM thread: its tactical grids. It lives in the thread
// (`VmThread::logic`) as long as the thread does. Engine thread only.

#include <cstdint>
#include <span>
#include <vector>

#include "quillmere-vm/src/logic/grid.hpp"
#include "quillmere-vm/src/logic/space.hpp"
#include "quillmere-vm/src/logic/slg_state.hpp"

namespace quillmere::vm {

struct GridSlot {
  std::int32_t id = 0;
  TacticalGrid grid;
};

struct LogicState {
  std::vector<GridSlot> grids;  // in creation order; found by scanning from the end
  // Only the ids' uniqueness within the thread matters to scripts, which receive them through memory.
  std::uint32_t next_grid_id = 1;
  // Object spaces in creation order, found by scanning from the end; the first created gets id 1.
  std::vector<ObjectSpace> spaces;
  std::int32_t last_space_id = 0;
  std::vector<StrategyState> strategies;  // in creation order; found by scanning from the end
  std::uint32_t next_strategy_id = 0;     // raised before each creation: the first state is 1
  // Threat and strike maps held at most (the byte cap, lowered by tests), and whether a refusal was said.
  std::size_t map_byte_cap = kLogicMapByteCap;
  bool map_cap_said = false;
  bool plan_stop_said = false;  // a planning pass stopped valuing at its work cap
};

// The last slot with the id, or null.
[[nodiscard]] inline GridSlot* find_grid_slot(std::vector<GridSlot>& grids, std::int32_t id) noexcept {
  for (std::size_t i = grids.size(); i-- > 0;)
    if (grids[i].id == id) return &grids[i];
  return nullptr;
}

// The last slot whose id is the integer view of the call's second argument (0 when there is none).
[[nodiscard]] inline GridSlot* find_last_grid_slot(std::vector<GridSlot>& grids, std::span<const VmValue> arguments) noexcept {
  return find_grid_slot(grids, arguments.size() > 1 ? static_cast<std::int32_t>(arguments[1].int_view()) : 0);
}

}  // namespace quillmere::vm
