#pragma once
// Strategy-game states, ids 128 to 142 of opcode 0xD0. A state is one battle situation: its units, each
// a block of combat values and planning weights that scripts exchange as a 2100-byte record, with the
// strike maps of its attacks; a private copy of a tactical grid the units stand on; a pending status
// for the script to take; and the working lists of the planning pass. Engine thread only; the states
// belong to one VM thread (LogicState::strategies).

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "quillmere-vm/src/logic/grid.hpp"
#include "quillmere-vm/src/logic/threat_maps.hpp"

namespace quillmere::vm {

// --- Status codes of the strategy operations ---
inline constexpr std::uint32_t kSlgBadCount = 0x90000002;  // a unit count outside 1..64
inline constexpr std::uint32_t kSlgBadIndex = 0x90000003;  // a unit index not below the unit count

// --- Unit blocks ---

// Entries 0 to 524 are the script's record (525 little-endian i32 in VM memory); 525 to 566 are the
// library's own and never leave it.
inline constexpr std::size_t kUnitBlockSize = 567;
inline constexpr std::size_t kUnitRecordSize = 525;
inline constexpr std::size_t kMaxStrategyUnits = 64;
using UnitBlock = std::array<std::int32_t, kUnitBlockSize>;

// Entries of a block the library reads or writes; the others are carried unchanged.
enum UnitEntry : std::size_t {
  kUnitGridId = 0,       // the grid unit's id; 0 marks an empty slot
  kUnitSides = 1,        // allies share a bit
  kUnitClass = 2,        // affinity class, 0 .. cycle length − 1
  kUnitTarget = 3,       // index of the current target, -1 none
  kUnitRouteBonus = 4,   // on the planned route: a constant, and 5 the factor of the squared move cost
  kUnitRouteCostFactor = 5,
  kUnitHitPoints = 7,
  kUnitHitPointMax = 8,
  kUnitValueTable = 11,  // 32 values: damage kinds 0 and 1, four elements each (multiplier, attack, divisor, subtrahend)
  kUnitWait = 75,
  kUnitStatusDuration = 77,   // + status number
  kUnitInterval = 108,
  kUnitStatusMagnitude = 109,  // + status number
  kUnitHeightLimit = 141,
  kUnitMoveBudget = 142,     // also the target-switch margin and this turn's part of a route
  kUnitMoveTime = 143,       // time of a move: a constant, and 144 the factor of the move cost
  kUnitMoveTimeFactor = 144,
  kUnitMoveCostWeight = 146,
  kUnitPlainMoveTime = 147,
  kUnitPlainMoveScore = 148,
  kUnitAttackRange = 149,
  kUnitAttackHeightBonus = 150,
  kUnitAttackArc = 151,
  kUnitAttackKind = 152,
  kUnitAttackElements = 153,  // four element bonuses
  kUnitAttackTime = 157,
  kUnitAttackMovedTime = 158,  // extra time when the unit moved first
  kUnitAttackScore = 159,      // score of an attack: constant, 160 per point of damage, 161 for downing
  kUnitAttackDamageScore = 160,
  kUnitAttackDownScore = 161,
  kUnitStrikePenalty = 162,    // penalty from an enemy basic attack: constant, 163 per point, 164 downed
  kUnitStrikeDamagePenalty = 163,
  kUnitStrikeDownPenalty = 164,
  kUnitSkillPenalty = 165,     // the same for an enemy damage skill (165, 166, 167)
  kUnitSkillDamagePenalty = 166,
  kUnitSkillDownPenalty = 167,
  kUnitStatusPenalty = 168,    // from an enemy status skill: constant, 169 per point of magnitude
  kUnitStatusMagnitudePenalty = 169,
  kUnitMovedThreatPercent = 171,  // for threats of enemies that first have to move; 0 means 50
  kUnitTargetDistanceWeight = 172,
  kUnitSkillSlots = 173,      // sixteen slots of 22 entries
  kUnitCellX = 525,
  kUnitCellY = 526,
  kUnitFacing = 527,          // 0 up, 1 down, 2 left, 3 right
  kUnitDestinationX = 528,    // the planned destination
  kUnitDestinationY = 529,
  kUnitStepX = 530,           // the cell reached this turn on the way there
  kUnitStepY = 531,
  kUnitMoved = 532,           // set inside one evaluation once the unit had to move
};

// A skill slot: 22 entries at kUnitSkillSlots + 22·s.
inline constexpr std::size_t kSkillSlotCount = 16;
inline constexpr std::size_t kSkillSlotSize = 22;
using SkillSlot = std::span<const std::int32_t, kSkillSlotSize>;
enum SkillSlotEntry : std::size_t {
  kSlotPresent = 0,
  kSlotEffect = 1,  // 0 damage, 1 healing, 2 lowering a status, 3 and 4 applying one; its profile's kind
  kSlotStatus = 2,
  kSlotDamageKind = 3,
  kSlotElements = 4,  // four element bonuses
  kSlotDuration = 8,
  kSlotRange = 10,
  kSlotHeightBonus = 11,
  kSlotArc = 12,
  kSlotSplash = 13,   // 0 a single cell, negative: no target cell
  kSlotTime = 14,
  kSlotMovedTime = 15,
  kSlotAllyScore = 16,  // per ally affected: constant, 17 per point of effect, 18 when downed
  kSlotAllyEffectScore = 17,
  kSlotAllyDownScore = 18,
  kSlotEnemyScore = 19,  // the same per enemy (19, 20, 21)
  kSlotEnemyEffectScore = 20,
  kSlotEnemyDownScore = 21,
};
// The highest status number whose duration and magnitude entries both lie in the block, and the lowest.
inline constexpr std::int32_t kMaxAppliedStatus = static_cast<std::int32_t>(kUnitBlockSize - 1 - kUnitStatusMagnitude);
inline constexpr std::int32_t kMinStatus = -static_cast<std::int32_t>(kUnitStatusDuration);
[[nodiscard]] inline SkillSlot skill_slot(const UnitBlock& block, std::size_t s) noexcept {
  return SkillSlot(block.data() + kUnitSkillSlots + kSkillSlotSize * s, kSkillSlotSize);
}

// The attack profiles of the basic attack and of a skill slot, as their threat maps are keyed.
[[nodiscard]] inline AttackProfile slg_basic_profile(const UnitBlock& block) noexcept {
  return {0, block[kUnitAttackRange], block[kUnitAttackHeightBonus], block[kUnitAttackArc], 0};
}
[[nodiscard]] inline AttackProfile slg_skill_profile(SkillSlot slot) noexcept {
  return {slot[kSlotEffect], slot[kSlotRange], slot[kSlotHeightBonus], slot[kSlotArc], slot[kSlotSplash]};
}

// A unit's current target as an index below the unit count, else -1. Entry 3 is script data: an index
// past the units names no unit, so it means no target wherever a pass would look it up.
[[nodiscard]] inline std::int32_t slg_target_of(const UnitBlock& block, std::size_t unit_count) noexcept {
  const std::int32_t t = block[kUnitTarget];
  return t >= 0 && static_cast<std::size_t>(t) < unit_count ? t : -1;
}

// Map 0 and 1: the basic attack's strike maps within the budget and within twice it; 2 + 2s and 3 + 2s
// those of skill slot s.
inline constexpr std::size_t kStrikeMapCount = 2 + 2 * kSkillSlotCount;

struct StrategyUnit {
  UnitBlock block{};
  std::array<StrikeMap, kStrikeMapCount> maps;  // shared with the unit's clones and its grid unit's cache
};

// One proposal the planning pass examines: the cell the acting unit ends on (0, 1), the action (2: 0
// move, 6 basic attack, 7 skill), slot (3), target cell (4, 5), then facings, costs and the scores 13 to
// 18 (kUnscored where not scored).
using PlanCandidate = std::array<std::int32_t, 19>;
inline constexpr std::int32_t kUnscored = -2147483647 - 1;
enum CandidateEntry : std::size_t {
  kCandidateX = 0,
  kCandidateY = 1,
  kCandidateAction = 2,
  kCandidateSlot = 3,        // -1 for none
  kCandidateTargetX = 4,     // -1, -1 for none
  kCandidateTargetY = 5,
  kCandidateUnused = 6,      // kUnscored
  kCandidatePreferred = 7,   // preferred ending facing 0 to 3, -1 until evaluated
  kCandidateArrival = 8,     // facing on arrival 0 to 3, another value when unknown
  kCandidateMoveCost = 9,    // 0 for the unit's own cell
  kCandidateTargetCost = 10, // the target's move cost to the cell; -1 out of its reach, 0 without a target
  kCandidateMoveTime = 11,
  kCandidateOnRoute = 12,
  kCandidateScores = 13,     // 13 to 18; 13 to 16 for ending facings 0 to 3
};
inline constexpr std::int32_t kActionMove = 0;
inline constexpr std::int32_t kActionAttack = 6;
inline constexpr std::int32_t kActionSkill = 7;

// The record the planning pass writes per proposal, 28 bytes.
struct PlanResult {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t action = 0;  // for a move only: the facing 0 to 3 to end with
  std::int32_t slot = 0;
  std::int32_t target_x = 0;
  std::int32_t target_y = 0;
  std::int32_t score = 0;
};

struct StrategyState {
  std::vector<StrategyUnit> units;  // replaced whole by strategy_setup
  std::vector<std::int32_t> turn_order;
  std::vector<PlanCandidate> candidates;
  std::optional<TacticalGrid> grid;  // the state's own copy
  std::uint64_t acting_unit = 0;
  std::int32_t cycle_length = 0;  // affinity classes
  std::int32_t grid_width = 0;
  std::int32_t grid_height = 0;
  std::uint32_t id = 0;
  std::int32_t pending_status = 0;  // kStatusTaken once the script took it
};
inline constexpr std::int32_t kStatusTaken = static_cast<std::int32_t>(0xFFFF0000u);

// The last state with the id, or null.
[[nodiscard]] StrategyState* find_strategy_state(std::vector<StrategyState>& states, std::uint32_t id) noexcept;
// The last state whose id is the integer view of the call's first argument (0 without arguments).
[[nodiscard]] StrategyState* find_last_strategy_state(std::vector<StrategyState>& states, std::span<const VmValue> arguments) noexcept;

// The script value of a status (0x9000000x and the object-space codes their small numbers, 0 and -2
// themselves, every other value -1, the grid codes too); with defer it is stored as the pending status of
// the last state with the id (dropped when there is none) and 0 returned.
[[nodiscard]] std::int32_t finish_strategy_status(std::vector<StrategyState>& states, std::uint32_t id, std::uint32_t status,
                                                  bool defer) noexcept;

// A copy of the units: every block copied, every strike map shared.
[[nodiscard]] std::vector<StrategyUnit> clone_slg_states(const std::vector<StrategyUnit>& units);

// Loads unit `index` from its 525 record values: its cell and facing from the state's grid and, with
// rebuild, its strike maps (built in the grid unit's threat-map cache within the limits). kSlgBadIndex,
// nothing changed, for an index not below the unit count.
[[nodiscard]] std::uint32_t slg_load_unit(StrategyState& state, std::uint32_t index,
                                          std::span<const std::int32_t, kUnitRecordSize> values, bool rebuild,
                                          ThreatMapLimits& limits);
// Replaces the units by `count` loaded from consecutive records and the grid by a copy of `grid`, all
// within one set of limits; kSlgBadCount, nothing changed, for a count outside 1..64 or values that are
// not count records.
[[nodiscard]] std::uint32_t slg_setup_units(StrategyState& state, const TacticalGrid& grid, std::int32_t count,
                                            std::span<const std::int32_t> values, ThreatMapLimits& limits);

// The strategy family's entry: runs operation `id` (128 to 142) of the dispatcher's table.
[[nodiscard]] LogicValue logic_slg_ops(VmThread& thread, std::uint16_t id, LogicArgs args);

[[nodiscard]] LogicValue strategy_create(VmThread& thread, LogicArgs args);       // 128, pushes nothing
[[nodiscard]] LogicValue strategy_delete(VmThread& thread, LogicArgs args);       // 129
[[nodiscard]] LogicValue strategy_set_cycle(VmThread& thread, LogicArgs args);    // 132
[[nodiscard]] LogicValue strategy_take_status(VmThread& thread, LogicArgs args);  // 135
[[nodiscard]] LogicValue strategy_setup(VmThread& thread, LogicArgs args);        // 136
[[nodiscard]] LogicValue strategy_plan(VmThread& thread, LogicArgs args);         // 138
[[nodiscard]] LogicValue strategy_attach_grid(VmThread& thread, LogicArgs args);  // 140
[[nodiscard]] LogicValue strategy_load_unit(VmThread& thread, LogicArgs args);    // 141
[[nodiscard]] LogicValue strategy_store_unit(VmThread& thread, LogicArgs args);   // 142

}  // namespace quillmere::vm
