#pragma once
// How much one strategy unit's attack or skill does to another: the four-term score over the two
// units' value tables, the attack and defence modifiers of their statuses, the affinity of their
// classes, the facing factor that rewards strikes from the side and from behind, the estimate that
// combines them, and the side from which an attacker approaches a target. 32-bit integer arithmetic
// unless said; factors are 16.16 (0x10000 = 1.0) and angles 16.16 degrees. Nothing here allocates.
// Engine thread only.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "quillmere-vm/src/logic/grid.hpp"
#include "quillmere-vm/src/logic/slg_state.hpp"

namespace quillmere::vm {

// Entries 11 to 42 of a block: damage kind 0 in 0..15, kind 1 in 16..31; per element e the multiplier,
// attack, defence divisor and defence subtrahend at 4e.. of the kind's half.
using ValueTable = std::span<const std::int32_t, 32>;
[[nodiscard]] inline ValueTable value_table(const UnitBlock& block) noexcept {
  return ValueTable(block.data() + kUnitValueTable, 32);
}
using ElementBonuses = std::span<const std::int32_t, 4>;

// A status's magnitude while it lasts (entry 109 + s when entry 77 + s is above 0), else 0; s below 32.
[[nodiscard]] std::int32_t slg_effective_status(const UnitBlock& block, std::size_t s) noexcept;

// The score of kind 0 or 1 (four clamped terms), 2 (a plain sum) or anything else (0), scaled by the
// affinity a and the factor d: bits 32..63 of a · d · sum.
[[nodiscard]] std::int32_t slg_score(std::uint32_t a, ValueTable attacker, std::int32_t bonus, std::int32_t kind,
                                     ElementBonuses elements, ValueTable target, std::int32_t guard, std::int32_t d) noexcept;
// The score in two steps, for callers that scale one sum by many factors: the sum (0 for a kind
// without one), then bits 32..63 of a · d · sum. slg_scaled_score(a, slg_score_sum(...), d) is slg_score.
[[nodiscard]] std::int64_t slg_score_sum(ValueTable attacker, std::int32_t bonus, std::int32_t kind, ElementBonuses elements,
                                         ValueTable target, std::int32_t guard) noexcept;
[[nodiscard]] std::int32_t slg_scaled_score(std::uint32_t a, std::int64_t sum, std::int32_t d) noexcept;

// The attack modifier (out[0]) and, for kinds 0 and 1, the defence modifier (out[1]) of a status kind;
// kinds 2 and 256 leave out[1] as it was.
void slg_status_modifiers(std::int32_t kind, const UnitBlock& attacker, const UnitBlock& target,
                          std::array<std::int32_t, 2>& out) noexcept;

// 1.5 for the class after the attacker's in the cycle, 0xAB85 for the one before, 1.0 for others,
// 0 for a class outside the cycle (so a cycle of 0 scores nothing).
[[nodiscard]] std::uint32_t slg_affinity(std::int32_t cycle, std::int32_t attacker_class, std::int32_t target_class) noexcept;

// The angle between the facing of the target (grid facing code) on `target_cell` and the direction
// toward `origin`: 0 straight ahead, 180° straight behind; facing 0 gives 0, and 1, codes above 5 or
// below 0 keep `previous`.
[[nodiscard]] std::int32_t slg_facing_angle(std::int32_t facing, GridPoint target_cell, GridPoint origin,
                                            std::int32_t previous) noexcept;
// 2 − cos(θ / 2) as 16.16: 1.0 from the front, 2.0 from behind.
[[nodiscard]] std::int32_t slg_facing_factor(std::int32_t angle) noexcept;

// Directions d: 0 up, 1 down, 2 left, 3 right.
struct AttackSetting {
  std::int32_t cycle = 0;  // the state's cycle length
  std::int32_t kind = 0;   // damage kind, or a status kind for the modifiers
  ElementBonuses elements;
  std::int32_t approach = -1;  // the side the attacker comes from, 0 to 3, or another value to keep `origin`
  bool use_facing = false;
};
// The estimate of unit i's attack on unit j: the status modifiers into `mods`, then the score with the
// affinity and, with facing, the factor of the angle from which the target is struck (the origin moved
// beside the target for an approach direction, the angle stored back unless the target has facing 1).
[[nodiscard]] std::int32_t slg_attack_estimate(const std::vector<StrategyUnit>& units, std::size_t i, std::size_t j,
                                               const AttackSetting& setting, const std::vector<GridUnit>& grid_units,
                                               std::array<std::int32_t, 2>& mods, GridPoint& origin, std::int32_t& angle) noexcept;
// The same with the target's grid unit (the last of `grid_units` with its grid id, or null) found by
// the caller, who asks for the same units many times.
[[nodiscard]] std::int32_t slg_attack_estimate(const std::vector<StrategyUnit>& units, std::size_t i, std::size_t j,
                                               const AttackSetting& setting, const GridUnit* target_unit,
                                               std::array<std::int32_t, 2>& mods, GridPoint& origin, std::int32_t& angle) noexcept;

// The estimate in two steps, for callers that ask for one pair of units struck from many sides: what
// depends only on the two units' blocks and the setting's kind and elements (the modifiers into `mods`,
// the affinity, the score's sum), then the facing factor and the scaled score as the estimate finds them
// (origin and angle moved alike). The two steps give what slg_attack_estimate gives.
struct AttackParts {
  std::uint32_t affinity = 0;
  std::int64_t sum = 0;
};
[[nodiscard]] AttackParts slg_attack_parts(const std::vector<StrategyUnit>& units, std::size_t i, std::size_t j,
                                           const AttackSetting& setting, std::array<std::int32_t, 2>& mods) noexcept;
[[nodiscard]] std::int32_t slg_attack_estimate(const AttackParts& parts, const AttackSetting& setting, const GridUnit* target_unit,
                                               GridPoint& origin, std::int32_t& angle) noexcept;
// For a strike-map cell's flags (struck, then the counts for approaches 0 to 3): the approach for the
// target facing (0 to 3), for all four when the facing is negative, or for none (4 or more), each the
// first direction with a strike in the order behind, the target's left, its right, the front; false,
// nothing written, when the cell is not struck.
[[nodiscard]] bool slg_approach_directions(std::array<std::int32_t, 4>& out, std::span<const std::int32_t, 5> flags,
                                           std::int32_t facing) noexcept;

}  // namespace quillmere::vm
