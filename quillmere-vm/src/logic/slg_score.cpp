/*
 * Turns two units' blocks, a damage kind and the side of the strike into one integer score. Status
 * modifiers are taken from the blocks first, because the four-element sum uses them as bonus and
 * guard; the class affinity and the facing factor then scale that sum in a single 64-bit product.
 * The work is split where the facing comes in: one part depends only on the pair of units, the
 * other on the angle, so a caller can keep the first and repeat the second. Modifiers, origin and
 * angle belong to the caller and are updated in place, so values left by one call can feed the
 * next.
 */
#include "quillmere-vm/src/logic/slg_score.hpp"

#include <array>
#include <cmath>

namespace quillmere::vm {
namespace {

constexpr std::int32_t kScore180 = 0xB40000;
constexpr std::int32_t kScore360 = 0x1680000;

// Indexed by approach direction d, so the order must match the directions in kApproachPriority and
// the flags; y grows downward, hence -1 for up.
constexpr GridPoint kApproachSteps[] = {{0, -1}, {0, 1}, {-1, 0}, {1, 0}};

// Behind, the target's left, its right, the front, for target facings up, down, left and right.
constexpr std::int32_t kApproachPriority[4][4] = {{1, 2, 3, 0}, {0, 3, 2, 1}, {3, 1, 0, 2}, {2, 0, 1, 3}};

}  // namespace

std::int32_t slg_effective_status(const UnitBlock& block, std::size_t s) noexcept {
  return block[kUnitStatusDuration + s] > 0 ? block[kUnitStatusMagnitude + s] : 0;
}

std::int32_t slg_score(std::uint32_t a, ValueTable attacker, std::int32_t bonus, std::int32_t kind, ElementBonuses elements,
                       ValueTable target, std::int32_t guard, std::int32_t d) noexcept {
  return slg_scaled_score(a, slg_score_sum(attacker, bonus, kind, elements, target, guard), d);
}

std::int64_t slg_score_sum(ValueTable attacker, std::int32_t bonus, std::int32_t kind, ElementBonuses elements, ValueTable target,
                           std::int32_t guard) noexcept {
  std::int64_t sum = 0;
  if (kind == 0 || kind == 1) {
    const std::size_t b = kind == 0 ? 0 : 16;
    for (std::size_t e = 0; e < 4; ++e) {
      // A divisor of 0, 1 or below counts as 1, which rules out both division by zero and the
      // overflow of the lowest integer divided by -1.
      std::int32_t divisor = target[b + 4 * e + 2];
      if (divisor < 2) divisor = 1;
      // With multiplier 3, attack 10, bonus 2, element bonus 0, divisor 2, subtrahend 5 and guard
      // 1, the power is 36 and the term 36 / 2 - 6 = 12.
      const std::int32_t power = wrapping_mul(wrapping_add(wrapping_add(attacker[b + 4 * e + 1], bonus), elements[e]), attacker[b + 4 * e]);
      const std::int32_t term = wrapping_sub(power / divisor, wrapping_add(target[b + 4 * e + 3], guard));
      // A term below 1 is dropped, so strong defence against one element can't eat into the damage
      // of the others.
      if (term >= 1) sum += term;
    }
  } else if (kind == 2) {
    // Kind 2 reads the attack entries of kind 1's half and ignores the target's table and the
    // guard; the bonus counts once per element, and negative terms are kept.
    for (std::size_t e = 0; e < 4; ++e) sum += wrapping_add(wrapping_add(bonus, elements[e]), attacker[17 + 4 * e]);
  }
  return sum;
}

std::int32_t slg_scaled_score(std::uint32_t a, std::int64_t sum, std::int32_t d) noexcept {
  // Two 16.16 factors give 32 fraction bits, so the upper half is the whole part: sum 30 at 1.5
  // and 2.0 gives 90. Unsigned arithmetic keeps overflow defined, and a negative product rounds
  // down, not toward zero.
  const std::uint64_t product = std::uint64_t{a} * static_cast<std::uint64_t>(static_cast<std::int64_t>(d)) *
                                static_cast<std::uint64_t>(sum);
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(product >> 32));
}

void slg_status_modifiers(std::int32_t kind, const UnitBlock& attacker, const UnitBlock& target,
                          std::array<std::int32_t, 2>& out) noexcept {
  const auto difference = [](const UnitBlock& block, std::size_t up, std::size_t down) {
    return wrapping_sub(slg_effective_status(block, up), slg_effective_status(block, down));
  };
  switch (kind) {
    case 0:
      out[0] = difference(attacker, 0, 1);
      out[1] = difference(target, 2, 3);
      break;
    case 1:
      out[0] = difference(attacker, 4, 5);
      out[1] = difference(target, 6, 7);
      break;
    // The untouched out[1] is still passed on as the guard, which does no harm since the kind 2
    // sum doesn't read it.
    case 2: out[0] = difference(attacker, 4, 5); break;
    case 256: out[0] = difference(attacker, 8, 9); break;
    default: out = {0, 0}; break;
  }
}

std::uint32_t slg_affinity(std::int32_t cycle, std::int32_t attacker_class, std::int32_t target_class) noexcept {
  // Passing this test implies a cycle of at least 1, so the remainders below can't divide by zero.
  if (target_class < 0 || target_class >= cycle || attacker_class < 0 || attacker_class >= cycle) return 0;
  const std::int64_t n = cycle;
  // Tested first, so it wins where both neighbours are the same class: in a cycle of 2, each class
  // gets 1.5 against the other. In a cycle of 3, class 0 gets 1.5 against 1 and 0xAB85 against 2.
  if (target_class == (attacker_class + 1) % n) return 0x18000;
  if (target_class == (attacker_class + n - 1) % n) return 0xAB85;
  return 0x10000;
}

std::int32_t slg_facing_angle(std::int32_t facing, GridPoint target_cell, GridPoint origin, std::int32_t previous) noexcept {
  std::int32_t base = 0;
  switch (facing) {
    case 0: return 0;
    case kDirectionUp: base = -0x5A0000; break;
    case kDirectionDown: base = -0x10E0000; break;
    case kDirectionLeft: base = -kScore180; break;
    case kDirectionRight: base = 0; break;
    default: return previous;
  }
  const std::int32_t w = wrapping_add(base, grid_direction_angle(target_cell, origin));
  const std::int32_t m = w < 0 ? -w : w;  // |w| stays within a turn and a quarter
  // Folds the longer way round into the shorter: a difference of -270° becomes 270°, then 90°.
  return m <= kScore180 ? m : kScore360 - m;
}

namespace {
std::int32_t slg_score_facing_factor(std::int32_t angle) noexcept {
  // 11796480 is 180° in 16.16, so this is the cosine of half the angle: 1 from the front, about
  // 0.707 from the side, 0 from behind.
  double c = std::cos(static_cast<double>(angle) / 11796480.0 * 1.5707963267948966);
  // A cosine a hair away from a whole number is that number.
  const double f = c - std::floor(c);
  // Needed because the result is truncated: a cosine just above 0 at 180° could otherwise end one
  // below 0x20000. The margin of 1/1024 also gives angles within about 5° of the front exactly
  // 1.0.
  if (f >= 0.9990234375) c = std::ceil(c);
  else if (f <= 0.0009765625) c = std::floor(c);
  const double t = 1.0 - c;
  return logic_trunc_i32((t + t + c) * 65536.0);
}
}  // namespace

std::int32_t slg_facing_factor(std::int32_t angle) noexcept {
  // A strike from beside a target comes from its front, a side or behind: a whole quarter turn (the
  // same values, worked out once).
  static const std::array<std::int32_t, 3> quarter_turns{slg_score_facing_factor(0), slg_score_facing_factor(0x5A0000),
                                                         slg_score_facing_factor(0xB40000)};
  // The sign test matters, since -90° also leaves no remainder and would index before the array.
  // The three factors are 65536, 84731 and 131072.
  if (angle % 0x5A0000 == 0 && angle >= 0 && angle <= 0xB40000)
    return quarter_turns[static_cast<std::size_t>(angle / 0x5A0000)];
  return slg_score_facing_factor(angle);
}

std::int32_t slg_attack_estimate(const std::vector<StrategyUnit>& units, std::size_t i, std::size_t j,
                                 const AttackSetting& setting, const std::vector<GridUnit>& grid_units,
                                 std::array<std::int32_t, 2>& mods, GridPoint& origin, std::int32_t& angle) noexcept {
  return slg_attack_estimate(units, i, j, setting, find_grid_unit(grid_units, units[j].block[kUnitGridId]), mods, origin, angle);
}

std::int32_t slg_attack_estimate(const std::vector<StrategyUnit>& units, std::size_t i, std::size_t j,
                                 const AttackSetting& setting, const GridUnit* target_unit,
                                 std::array<std::int32_t, 2>& mods, GridPoint& origin, std::int32_t& angle) noexcept {
  const AttackParts parts = slg_attack_parts(units, i, j, setting, mods);
  return slg_attack_estimate(parts, setting, target_unit, origin, angle);
}

// Both indices must be below units.size(); neither is checked. The modifiers have to be written
// before the sum reads them.
AttackParts slg_attack_parts(const std::vector<StrategyUnit>& units, std::size_t i, std::size_t j, const AttackSetting& setting,
                             std::array<std::int32_t, 2>& mods) noexcept {
  const UnitBlock& attacker = units[i].block;
  const UnitBlock& target = units[j].block;
  slg_status_modifiers(setting.kind, attacker, target, mods);
  return {slg_affinity(setting.cycle, attacker[kUnitClass], target[kUnitClass]),
          slg_score_sum(value_table(attacker), mods[0], setting.kind, setting.elements, value_table(target), mods[1])};
}

std::int32_t slg_attack_estimate(const AttackParts& parts, const AttackSetting& setting, const GridUnit* target_unit,
                                 GridPoint& origin, std::int32_t& angle) noexcept {
  std::int32_t factor = 0x10000;
  if (setting.use_facing) {
    if (const GridUnit* unit = target_unit) {
      const GridPoint cell{unit->x, unit->y};
      if (setting.approach >= 0 && setting.approach <= 3) {
        const GridPoint step = kApproachSteps[setting.approach];
        // The caller's origin is moved even when the table below answers, and it stays moved
        // afterwards.
        origin = {wrapping_add(cell.x, step.x), wrapping_add(cell.y, step.y)};
        // A strike from beside a target facing a side: one of sixteen angles and factors, worked out once
        // (the angle toward a neighbour depends only on the step). A step that wrapped is not one.
        if (unit->facing >= kDirectionUp && unit->facing <= kDirectionRight && std::int64_t{origin.x} - cell.x == step.x &&
            std::int64_t{origin.y} - cell.y == step.y) {
          struct Beside {
            std::int32_t angle = 0;
            std::int32_t factor = 0;
          };
          static const auto beside = [] {
            std::array<std::array<Beside, 4>, 4> out{};
            for (std::int32_t facing = kDirectionUp; facing <= kDirectionRight; ++facing)
              for (std::size_t d = 0; d < 4; ++d) {
                const std::int32_t a = slg_facing_angle(facing, {0, 0}, kApproachSteps[d], 0);
                out[static_cast<std::size_t>(facing - kDirectionUp)][d] = {a, slg_facing_factor(a)};
              }
            return out;
          }();
          const Beside& b = beside[static_cast<std::size_t>(unit->facing - kDirectionUp)][static_cast<std::size_t>(setting.approach)];
          angle = b.angle;
          return slg_scaled_score(parts.affinity, parts.sum, b.factor);
        }
      }
      // Without an approach direction the caller's origin is used as it stands. With no target
      // unit, or a facing that gives no angle, the incoming angle decides the factor.
      if (unit->facing <= 5) angle = slg_facing_angle(unit->facing, cell, origin, angle);
    }
    factor = slg_facing_factor(angle);
  }
  return slg_scaled_score(parts.affinity, parts.sum, factor);
}

bool slg_approach_directions(std::array<std::int32_t, 4>& out, std::span<const std::int32_t, 5> flags,
                             std::int32_t facing) noexcept {
  if (flags[0] == 0) return false;
  const auto choose = [&](std::size_t f) {
    for (const std::int32_t d : kApproachPriority[f]) {
      if (flags[1 + static_cast<std::size_t>(d)] != 0) {
        out[f] = d;
        return;
      }
    }
  };
  // Facing here is 0 to 3, not the grid's facing code. For facing 2 (left) the order is 3, 1, 0,
  // 2, so with only directions 0 and 2 flagged the choice is 0. If no direction is flagged, out[f]
  // keeps its old value and the result is still true.
  if (facing >= 0 && facing <= 3) choose(static_cast<std::size_t>(facing));
  else if (facing < 0)
    for (std::size_t f = 0; f < 4; ++f) choose(f);
  return true;
}

}  // namespace quillmere::vm
