#include "quillmere-vm/src/logic/slg_evaluate.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <span>

#include "quillmere-vm/src/logic/grid_reach.hpp"
#include "quillmere-vm/src/logic/slg_score.hpp"
#include "quillmere-vm/src/logic/threat_maps.hpp"

namespace quillmere::vm {
namespace {

using Flags = std::span<const std::int32_t, 5>;
using Directions = std::array<std::int32_t, 4>;
using Slot = std::array<std::int32_t, kSkillSlotSize>;

constexpr std::int32_t kUnitFactor = 0x10000;

ElementBonuses basic_elements(const UnitBlock& block) noexcept {
  return ElementBonuses(block.data() + kUnitAttackElements, 4);
}
// The entries of a slot up to its duration: all that an enemy's turn reads of a slot it strikes with.
using StrikeSlot = std::array<std::int32_t, kSlotDuration + 1>;
static_assert(kSlotEffect < kSlotDuration && kSlotStatus < kSlotDuration && kSlotDamageKind < kSlotDuration &&
              kSlotElements + 4 <= kSlotDuration);

ElementBonuses slot_elements(const Slot& slot) noexcept { return ElementBonuses(slot.data() + kSlotElements, 4); }
ElementBonuses slot_elements(const StrikeSlot& slot) noexcept { return ElementBonuses(slot.data() + kSlotElements, 4); }

Slot slot_copy(const UnitBlock& block, std::size_t s) noexcept {
  Slot out;
  std::ranges::copy(skill_slot(block, s), out.begin());
  return out;
}

// The speed of a unit as its speed statuses leave it.
std::int32_t speed_of(const UnitBlock& block) noexcept {
  return wrapping_sub(slg_effective_status(block, 8), slg_effective_status(block, 9));
}

// The entry of status `status` in the table at `base` (durations or magnitudes); status_applies first.
std::size_t status_entry(std::size_t base, std::int32_t status) noexcept {
  return static_cast<std::size_t>(static_cast<std::int64_t>(base) + status);
}

// A status number a slot may apply: its duration entry (and, for modes 3 and 4, its magnitude entry)
// inside the block. Script data may name any number; one outside is skipped with its score.
bool status_applies(std::int32_t status, bool with_magnitude) noexcept {
  const std::int32_t last = with_magnitude ? kMaxAppliedStatus
                                           : static_cast<std::int32_t>(kUnitBlockSize - 1 - kUnitStatusDuration);
  return status >= kMinStatus && status <= last;
}

// value · percent / 100 with the games' 32-bit product and truncating division.
std::int32_t percent_of(std::int32_t value, std::int32_t percent) noexcept { return wrapping_mul(value, percent) / 100; }

class Evaluation {
public:
  Evaluation(StrategyState& state, std::size_t index, TacticalGrid& grid, EvaluationScratch& scratch, PlanWork& work)
      : state_(state), grid_(grid), scratch_(scratch), work_(work), w_(scratch.units), order_(scratch.order),
        c_(state.candidates[index]), a_(static_cast<std::size_t>(state.acting_unit)), map_entries_(map_entries(state)) {}

  void run(PlanCandidate& out) {
    set_up();
    switch (c_[kCandidateAction]) {
      case kActionMove:
        score_ = act()[kUnitPlainMoveScore];
        time_ = wrapping_add(c_[kCandidateMoveTime], act()[kUnitPlainMoveTime]);
        break;
      case kActionAttack: basic_attack(); break;
      case kActionSkill: skill(); break;
      default: time_ = c_[kCandidateMoveTime]; break;
    }
    const std::int32_t next = common_part();
    take_turns(next);
    out[kCandidatePreferred] = c_[kCandidatePreferred];
    for (std::size_t f = 0; f < 4; ++f)
      if (dir_ < 0 || static_cast<std::int32_t>(f) == dir_) out[kCandidateScores + f] = wrapping_add(total_, pen_[f]);
  }

private:
  UnitBlock& act() noexcept { return w_[a_].block; }
  GridPoint candidate_cell() const noexcept { return {c_[kCandidateX], c_[kCandidateY]}; }
  GridPoint target_cell() const noexcept { return {c_[kCandidateTargetX], c_[kCandidateTargetY]}; }
  static GridPoint cell_of(const UnitBlock& block) noexcept { return {block[kUnitCellX], block[kUnitCellY]}; }

  // A cell's index in the state's grid, or -1 outside it.
  std::ptrdiff_t cell_index(GridPoint at) const noexcept {
    if (at.x < 0 || at.y < 0 || at.x >= state_.grid_width || at.y >= state_.grid_height) return -1;
    return static_cast<std::ptrdiff_t>(at.x) + static_cast<std::ptrdiff_t>(state_.grid_width) * at.y;
  }

  // The struck flag and the four approach counts of a strike map at a cell, or null when the map is
  // absent, the cell is outside the grid, or the map is shorter than the grid needs (made for a grid of
  // another size before the state's grid was replaced): such a map is taken as absent.
  const std::int32_t* strike_cell(const StrikeMap& map, std::ptrdiff_t k) const noexcept {
    if (!map || k < 0 || map->size() < map_entries_) return nullptr;
    return map->data() + kThreatSlots * static_cast<std::size_t>(k);
  }
  // The entries a strike map needs for the state's grid (as size / kThreatSlots >= cells); when the
  // count does not fit, no map has them.
  static std::size_t map_entries(const StrategyState& state) noexcept {
    const std::size_t cells = static_cast<std::size_t>(state.grid_width) * static_cast<std::size_t>(state.grid_height);
    return cells > SIZE_MAX / kThreatSlots ? SIZE_MAX : cells * kThreatSlots;
  }
  bool strikes(const StrikeMap& map, std::ptrdiff_t k) const noexcept {
    const std::int32_t* v = strike_cell(map, k);
    return v != nullptr && v[0] != 0;
  }

  // The first unit of the copies standing on the cell, or -1.
  std::ptrdiff_t unit_on(GridPoint at) const noexcept {
    for (std::size_t u = 0; u < w_.size(); ++u)
      if (cell_of(w_[u].block) == at) return static_cast<std::ptrdiff_t>(u);
    return -1;
  }

  // The facing angle of a target struck from `origin`, kept as it was when its grid unit is missing or
  // has no facing.
  std::int32_t angle_toward(const UnitBlock& target, GridPoint origin, std::int32_t previous) const noexcept {
    const GridUnit* unit = find_grid_unit(grid_.units, target[kUnitGridId]);
    if (unit == nullptr) return previous;
    return slg_facing_angle(unit->facing, {unit->x, unit->y}, origin, previous);
  }

  // The grid unit of copy j (the first with its grid id), or null. The clone keeps its units through
  // an evaluation, so those found are checked to belong to them once, in set_up.
  GridUnit* grid_unit_of(std::size_t j) {
    const std::int32_t id = w_[j].block[kUnitGridId];
    if (work_.exhaustive) return find_grid_unit(grid_.units, id);
    EvaluationScratch::GridUnitOf& of = scratch_.grid_units[j];
    if (!of.known || of.id != id) of = {true, id, find_grid_unit(grid_.units, id)};
    return of.unit;
  }
  void keep_grid_units_current() {
    if (scratch_.grid_units_at == grid_.units.data() && scratch_.grid_units.size() == w_.size()) return;
    scratch_.grid_units.assign(w_.size(), {});
    scratch_.grid_units_at = grid_.units.data();
  }

  std::int32_t affinity(const UnitBlock& attacker, const UnitBlock& target) const noexcept {
    return static_cast<std::int32_t>(slg_affinity(state_.cycle_length, attacker[kUnitClass], target[kUnitClass]));
  }

  // A unit's copy about to be written: the next evaluation takes it afresh from the state.
  UnitBlock& changed(std::size_t j) noexcept {
    scratch_.changed[j] = kWholeBlock;
    return w_[j].block;
  }
  // A copy about to have only its cell, wait and moved flag written (the acting unit's move, an
  // enemy's requeue): the next evaluation takes those entries alone afresh, unless more was written.
  UnitBlock& moved_only(std::size_t j) noexcept {
    if (work_.exhaustive) return changed(j);
    scratch_.changed[j] = std::max(scratch_.changed[j], kMoveEntries);
    return w_[j].block;
  }
  // A copy about to have its hit points written (a strike's damage or a heal), besides maybe its cell,
  // wait and moved flag: those entries alone are taken afresh, not the whole block.
  UnitBlock& struck_only(std::size_t j) noexcept {
    if (work_.exhaustive) return changed(j);
    scratch_.changed[j] = std::max(scratch_.changed[j], kHitPointsToo);
    return w_[j].block;
  }
  static constexpr std::size_t kProfileSlots = 1 + kSkillSlotCount;
  static constexpr std::uint32_t kFoundAsState = 1U << 31;  // in threat_of: found for a copy as the state holds it
  // How much of a copy was written, each taking in the ones before it.
  static constexpr std::uint8_t kMoveEntries = 1;
  static constexpr std::uint8_t kHitPointsToo = 2;
  static constexpr std::uint8_t kWholeBlock = 3;
  static constexpr std::array<std::size_t, 4> kMoveEntryIndices{kUnitCellX, kUnitCellY, kUnitWait, kUnitMoved};
  static_assert(std::ranges::none_of(kMoveEntryIndices, [](std::size_t entry) {
    return entry >= kUnitSkillSlots && entry < kUnitSkillSlots + kSkillSlotSize * kSkillSlotCount;
  }));

  static std::uint16_t present_in(const UnitBlock& block) noexcept {
    std::uint16_t mask = 0;
    for (std::size_t s = 0; s < kSkillSlotCount; ++s)
      if (skill_slot(block, s)[kSlotPresent] != 0) mask = static_cast<std::uint16_t>(mask | 1U << s);
    return mask;
  }
  // The skill slots of copy j worth looking at (a present slot is among them): those present in the
  // state's unit while the copy's slots are still its (a move writes none of them); all of them in the
  // exhaustive pass.
  std::uint32_t slots_to_try(std::size_t j) const noexcept {
    if (work_.exhaustive) return (1U << kSkillSlotCount) - 1;
    return scratch_.changed[j] == kWholeBlock ? present_in(w_[j].block) : scratch_.present_slots[j];
  }

  // The copies as the state holds them: all of them the first time, then only those the previous
  // evaluation wrote (a block is over 2 KiB, and most units are only read).
  void restore_copies() {
    const std::size_t n = state_.units.size();
    if (scratch_.units_of != &state_.units || w_.size() != n || scratch_.changed.size() != n) {
      w_.assign(state_.units.begin(), state_.units.end());
      scratch_.changed.assign(n, 0);
      scratch_.present_slots.resize(n);
      for (std::size_t j = 0; j < n; ++j) scratch_.present_slots[j] = present_in(w_[j].block);
      scratch_.units_of = &state_.units;
      scratch_.strike_data.clear();  // taken below
      scratch_.threat_of.clear();    // its memos were found for another state's units
      scratch_.attack_parts.assign(n * kProfileSlots, {});
      scratch_.status_strikes = std::ranges::any_of(state_.units, [](const StrategyUnit& unit) {
        for (std::size_t s = 0; s < kSkillSlotCount; ++s)
          if (skill_slot(unit.block, s)[kSlotPresent] != 0 && skill_slot(unit.block, s)[kSlotEffect] == 4) return true;
        return false;
      });
    } else {
      for (std::size_t j = 0; j < n; ++j) {
        if (scratch_.changed[j] == kWholeBlock) {
          w_[j].block = state_.units[j].block;
        } else if (scratch_.changed[j] != 0) {
          for (const std::size_t entry : kMoveEntryIndices) w_[j].block[entry] = state_.units[j].block[entry];
          if (scratch_.changed[j] == kHitPointsToo) w_[j].block[kUnitHitPoints] = state_.units[j].block[kUnitHitPoints];
        }
        scratch_.changed[j] = 0;
      }
    }
    if (scratch_.strike_data.size() != n * kStrikeMapCount || scratch_.strike_entries != map_entries_) {
      scratch_.strike_data.resize(n * kStrikeMapCount);
      for (std::size_t j = 0; j < n; ++j)
        for (std::size_t m = 0; m < kStrikeMapCount; ++m) {
          const StrikeMap& map = w_[j].maps[m];
          scratch_.strike_data[j * kStrikeMapCount + m] = map && map->size() >= map_entries_ ? map->data() : nullptr;
        }
      scratch_.strike_entries = map_entries_;
      scratch_.answers_at = EvaluationScratch::kNoCell;
      scratch_.basic_answers.assign(n, {});
    }
  }

  void set_up() {
    restore_copies();
    moved_only(a_)[kUnitCellX] = c_[kCandidateX];
    act()[kUnitCellY] = c_[kCandidateY];
    target_ = slg_target_of(act(), w_.size());
    keep_grid_units_current();
    // The clone's units stand where the copies put them, which is where the last evaluation put them
    // when it was for the same cell of the same state on the same clone (nothing else moves them).
    const EvaluationScratch::PlacedFor placing{&state_.units, &grid_, grid_.units.data(), grid_.units.size(), candidate_cell()};
    const bool placed_already = !work_.exhaustive && scratch_.placed == placing;
    if (!placed_already) {
      for (std::size_t j = 0; j < w_.size(); ++j) {
        const StrategyUnit& unit = w_[j];
        if (unit.block[kUnitGridId] == 0) continue;
        GridUnit* placed = grid_unit_of(j);
        const GridPoint at = cell_of(unit.block);
        if (placed == nullptr || !grid_.contains(at.x, at.y)) continue;
        placed->x = at.x;
        placed->y = at.y;
      }
    }
    order_.assign(state_.turn_order.begin(), state_.turn_order.end());
    order_.resize(state_.turn_order.size() + 2 * w_.size() + 4, -1);
    k_ = cell_index(candidate_cell());
    if (k_ != scratch_.answers_at || scratch_.answers.size() != w_.size()) {
      scratch_.answers.assign(w_.size(), {});
      scratch_.answers_at = k_;
      if (!work_.exhaustive) look_at_new_cell();
    }
    // The strike values hold while the acting unit stands where it stood for them.
    const GridUnit* acting = grid_unit_of(a_);
    const std::optional<GridPoint> at = acting != nullptr ? std::optional<GridPoint>(GridPoint{acting->x, acting->y}) : std::nullopt;
    const std::size_t profiles = w_.size() * kProfileSlots;
    if (at != scratch_.threats_for || scratch_.threat_of.size() != profiles) {
      scratch_.threats.clear();
      scratch_.threat_of.assign(profiles, 0);
      scratch_.threats_for = at;
    }
    if (!work_.exhaustive && !placed_already) keep_reuse_current();  // else no unit moved since
    if (!placed_already) {
      scratch_.turns.clear();
      scratch_.turns_hit_points.clear();
    }
    scratch_.placed = placing;
  }

  // The maps an enemy's turn at the candidate cell reads while its copy is as the state holds it, read
  // for all enemies at once when the acting unit comes to a new cell: each entry misses the cache, and
  // read together the misses overlap, where the enemies' turns read them between floods.
  void look_at_new_cell() {
    if (k_ < 0) return;
    const std::size_t at = kThreatSlots * static_cast<std::size_t>(k_);
    const std::int32_t sides = act()[kUnitSides];
    for (std::size_t j = 0; j < w_.size(); ++j) {
      const UnitBlock& u = w_[j].block;
      if ((u[kUnitSides] & sides) != 0 || u[kUnitHitPoints] <= 0) continue;
      const std::size_t c = u[kUnitMoved] != 0 ? 1 : 0;
      const std::int32_t* const* data = scratch_.strike_data.data() + j * kStrikeMapCount;
      std::uint64_t maps = std::uint64_t{1} << c;
      for (std::uint32_t left = scratch_.present_slots[j]; left != 0; left &= left - 1)
        maps |= std::uint64_t{1} << (2 + 2 * std::countr_zero(left) + c);
      std::uint64_t struck = 0;
      for (std::uint64_t left = maps; left != 0; left &= left - 1) {
        const auto m = static_cast<std::size_t>(std::countr_zero(left));
        if (data[m] != nullptr && data[m][at] != 0) struck |= std::uint64_t{1} << m;
      }
      scratch_.answers[j] = {maps, struck};
    }
  }

  // Once a grid unit stands elsewhere, the scanner starts anew (bodies stop lines of fire; it keeps only
  // its range tables) and a held flood is kept only where the moves change nothing it read
  // (grid_reach_outlasts_moves).
  void keep_reuse_current() {
    const bool known = scratch_.scanner && scratch_.clone == &grid_ && scratch_.placed_for.size() == grid_.units.size();
    std::vector<GridPoint>& moved = scratch_.moved;
    moved.clear();
    if (known) {
      for (std::size_t u = 0; u < grid_.units.size(); ++u) {
        const GridPoint now{grid_.units[u].x, grid_.units[u].y};
        if (now == scratch_.placed_for[u]) continue;
        moved.push_back(scratch_.placed_for[u]);
        moved.push_back(now);
        scratch_.placed_for[u] = now;
      }
      if (moved.empty()) return;
      scratch_.moved_marks.clear();
      std::erase_if(scratch_.floods, [this, &moved](const EvaluationScratch::HeldFlood& held) {
        return !grid_reach_outlasts_moves(grid_, held.unit_id, moved, &scratch_.moved_marks);
      });
    } else {
      scratch_.clone = &grid_;
      scratch_.placed_for.clear();
      for (const GridUnit& unit : grid_.units) scratch_.placed_for.push_back({unit.x, unit.y});
      scratch_.floods.clear();
    }
    if (!known) scratch_.scanner.reset();  // a scanner of another clone
    (void)renew_remembering_scanner(scratch_.scanner, grid_, work_.fire_work);
    scratch_.centres.entries.clear();
  }

  // The clone's scanner with the pass's allowance; give back what it leaves (work_.fire_work).
  FireScanner& held_scanner() {
    scratch_.scanner->allow(work_.fire_work);
    return *scratch_.scanner;
  }

  // Whether the unit's reach holds the flood with this height limit and budget (zones projected); if
  // not, it is noted as the one it will hold after the caller's flood.
  bool holds_flood(std::int32_t unit_id, std::int32_t height_limit, std::int32_t budget) {
    const EvaluationScratch::HeldFlood wanted{unit_id, height_limit, budget};
    for (EvaluationScratch::HeldFlood& held : scratch_.floods) {
      if (held.unit_id != unit_id) continue;
      if (held.height_limit == height_limit && held.budget == budget) return true;
      held = wanted;
      return false;
    }
    scratch_.floods.push_back(wanted);
    return false;
  }

  void basic_attack() {
    const std::ptrdiff_t found = unit_on(target_cell());
    if (found < 0) {
      time_ = c_[kCandidateMoveTime];
      angle_ = 0;
    } else {
      const UnitBlock attacker = act();
      UnitBlock& target = struck_only(static_cast<std::size_t>(found));
      const std::int32_t kind = attacker[kUnitAttackKind];
      std::array<std::int32_t, 2> mods{};
      slg_status_modifiers(kind, attacker, target, mods);
      // The first strike of the evaluation: a target without a facing leaves the angle at its start, 0.
      angle_ = angle_toward(target, candidate_cell(), 0);
      const std::int32_t damage = slg_score(affinity(attacker, target), value_table(attacker), mods[0], kind,
                                            basic_elements(attacker), value_table(target), mods[1], slg_facing_factor(angle_));
      const std::int32_t d = std::min(damage, target[kUnitHitPoints]);
      target[kUnitHitPoints] = wrapping_sub(target[kUnitHitPoints], d);
      score_ = wrapping_add(wrapping_add(target[kUnitHitPoints] > 0 ? 0 : attacker[kUnitAttackDownScore], attacker[kUnitAttackScore]),
                            wrapping_mul(d, attacker[kUnitAttackDamageScore]));
      time_ = wrapping_add(wrapping_add(c_[kCandidateMoveCost] != 0 ? attacker[kUnitAttackMovedTime] : 0, c_[kCandidateMoveTime]),
                           attacker[kUnitAttackTime]);
    }
    dir_ = slg_direction_toward(candidate_cell(), target_cell());
  }

  void skill() {
    const std::int32_t s = c_[kCandidateSlot];
    if (s < 0 || static_cast<std::size_t>(s) >= kSkillSlotCount) {  // no slot: valued as no action
      time_ = c_[kCandidateMoveTime];
      return;
    }
    // A copy: a status the skill applies to the acting unit itself may land in its own slots.
    const Slot slot = slot_copy(act(), static_cast<std::size_t>(s));
    if (slot[kSlotSplash] < 0) {
      score_ = act()[kUnitAttackScore];
    } else {
      std::vector<FireCell>& cells = scratch_.cells;
      cells.clear();
      if (slot[kSlotSplash] == 0) {
        cells.push_back({target_cell().x, target_cell().y, 0});
      } else {
        // Around the aimed cell; the aimed cell itself only when it is the acting unit's own.
        const FireQuery query{target_cell().x, target_cell().y, slot[kSlotSplash], 0, 0, true, false,
                              target_cell() != candidate_cell()};
        if (work_.exhaustive) {
          FireScanner scanner(grid_, work_.fire_work);
          (void)scanner.scan(query, cells);
          work_.fire_work = scanner.work_left();
        } else {
          (void)held_scanner().scan(query, cells);
          work_.fire_work = scratch_.scanner->work_left();
        }
      }
      for (const FireCell& cell : cells) {
        const std::ptrdiff_t u = unit_on({cell.x, cell.y});
        if (u >= 0) affect(static_cast<std::size_t>(u), {cell.x, cell.y}, slot);
      }
    }
    time_ = wrapping_add(wrapping_add(c_[kCandidateMoveTime], slot[kSlotTime]), c_[kCandidateMoveCost] != 0 ? slot[kSlotMovedTime] : 0);
    dir_ = slg_direction_toward(candidate_cell(), target_cell());
  }

  // The skill's effect on unit j standing on `cell`.
  void affect(std::size_t j, GridPoint cell, const Slot& slot) {
    const std::int32_t mode = slot[kSlotEffect];
    // Damage and healing write only the hit points.
    UnitBlock& u = mode == 0 || mode == 1 ? struck_only(j) : changed(j);
    const UnitBlock& attacker = act();
    std::array<std::int32_t, 2> mods{};
    slg_status_modifiers(slot[kSlotDamageKind], attacker, u, mods);
    std::int32_t factor = kUnitFactor;
    if (mode == 0) {
      const GridPoint origin = cell == target_cell() ? candidate_cell() : target_cell();
      angle_ = angle_toward(u, origin, angle_);
      factor = slg_facing_factor(angle_);
    }
    const std::int32_t amount = slg_score(affinity(attacker, u), value_table(attacker), mods[0], slot[kSlotDamageKind],
                                          slot_elements(slot), value_table(u), mods[1], factor);
    const bool enemy = (attacker[kUnitSides] & u[kUnitSides]) == 0;
    const std::int32_t weight = slot[enemy ? kSlotEnemyEffectScore : kSlotAllyEffectScore];
    const std::int32_t flat = slot[enemy ? kSlotEnemyScore : kSlotAllyScore];
    const std::int32_t down = slot[enemy ? kSlotEnemyDownScore : kSlotAllyDownScore];
    const std::int32_t status = slot[kSlotStatus];
    const auto add = [this](std::int32_t value) { score_ = wrapping_add(score_, value); };
    switch (mode) {
      case 0: {
        const std::int32_t d = std::min(amount, u[kUnitHitPoints]);
        u[kUnitHitPoints] = wrapping_sub(u[kUnitHitPoints], d);
        add(wrapping_add(wrapping_add(flat, wrapping_mul(d, weight)), u[kUnitHitPoints] > 0 ? 0 : down));
        break;
      }
      case 1: {
        const std::int32_t h = std::min(amount, wrapping_sub(u[kUnitHitPointMax], u[kUnitHitPoints]));
        u[kUnitHitPoints] = wrapping_add(u[kUnitHitPoints], h);
        add(wrapping_add(flat, wrapping_mul(h, weight)));
        break;
      }
      case 2: {
        if (!status_applies(status, false)) break;
        std::int32_t& entry = u[status_entry(kUnitStatusDuration, status)];
        const std::int32_t r = std::min(amount, entry);
        entry = wrapping_sub(entry, r);
        add(wrapping_add(flat, wrapping_mul(r, weight)));
        break;
      }
      case 3:
      case 4:
        if (!status_applies(status, true)) break;
        u[status_entry(kUnitStatusDuration, status)] = slot[kSlotDuration];
        u[status_entry(kUnitStatusMagnitude, status)] = amount;
        add(wrapping_add(flat, wrapping_mul(amount, weight)));
        break;
      default: break;
    }
    // A changed speed moves the unit within the turn order.
    if (mode >= 2 && mode <= 4 && (status == 8 || status == 9 || status == 31) && u[kUnitGridId] != attacker[kUnitGridId]) {
      const std::int32_t v = std::max(0, wrapping_sub(wrapping_add(u[kUnitWait], u[kUnitInterval]), speed_of(u)));
      if (v != u[kUnitWait]) reorder(u[kUnitGridId], v);
    }
  }

  std::int32_t wait_of(std::int32_t e) const noexcept {
    return e >= 0 && static_cast<std::size_t>(e) < w_.size() ? w_[static_cast<std::size_t>(e)].block[kUnitWait] : 0;
  }

  // Moves the first unit with grid id `id` to the place its new wait v gives it among the units still
  // to act. A move by a single place is not made, as the engine family's planners do not make it.
  void reorder(std::int32_t id, std::int32_t v) {
    std::int32_t p = -1;
    for (std::size_t u = 0; u < w_.size() && p < 0; ++u)
      if (w_[u].block[kUnitGridId] != 0 && w_[u].block[kUnitGridId] == id) p = static_cast<std::int32_t>(u);
    if (p < 0 || order_.empty() || order_[0] < 0) return;
    reordered_ = true;
    const auto end = static_cast<std::size_t>(std::ranges::find_if(order_, [](std::int32_t e) { return e < 0; }) - order_.begin());
    std::optional<std::size_t> q;
    std::optional<std::size_t> r;
    for (std::size_t i = 0; i < end && !r; ++i) {
      if (order_[i] == p) r = i;
      else if (!q && wait_of(order_[i]) > v) q = i;
    }
    const auto at = [this](std::size_t i) { return order_.begin() + static_cast<std::ptrdiff_t>(i); };
    if (r && q) {
      if (*q + 1 < *r) std::rotate(at(*q), at(*r), at(*r + 1));
    } else if (r) {
      std::size_t destination = end - 1;
      for (std::size_t z = *r + 1; z < end; ++z) {
        if (wait_of(order_[z]) > v) {
          destination = z - 1;
          break;
        }
      }
      if (destination > *r + 1) std::rotate(at(*r), at(*r + 1), at(destination + 1));
    } else if (q) {
      insert_at(*q, p);
    }
  }

  // Inserts an entry, the later ones moving one place back into the spare places.
  void insert_at(std::size_t position, std::int32_t e) {
    std::shift_right(order_.begin() + static_cast<std::ptrdiff_t>(position), order_.end(), 1);
    order_[position] = e;
  }

  // The value of the candidate before the turns of the others; gives the acting unit's next action time.
  std::int32_t common_part() {
    const UnitBlock& before = act();  // read only before future_bonus, which may write the acting unit
    const std::int32_t move_cost = c_[kCandidateMoveCost];
    const std::int32_t target_cost = c_[kCandidateTargetCost];
    const std::int32_t distance = target_cost > 0   ? target_cost
                                  : target_cost < 0 ? wrapping_add(state_.grid_width, state_.grid_height)
                                                    : 0;
    total_ = wrapping_add(wrapping_add(score_, wrapping_mul(before[kUnitMoveCostWeight], move_cost)),
                          wrapping_mul(distance, before[kUnitTargetDistanceWeight]));
    if (c_[kCandidateOnRoute] != 0) {
      total_ = wrapping_add(total_, wrapping_add(before[kUnitRouteBonus],
                                                 wrapping_mul(wrapping_mul(move_cost, move_cost), before[kUnitRouteCostFactor])));
      if (c_[kCandidateAction] == kActionMove && target_ >= 0 && before[kUnitAttackRange] == 1)
        total_ = wrapping_add(total_, future_bonus());
    }
    UnitBlock& a = moved_only(a_);
    a[kUnitWait] = time_;
    hp_.fill(a[kUnitHitPoints]);
    return wrapping_add(wrapping_sub(a[kUnitInterval], speed_of(a)), time_);
  }

  // Two thirds of the best melee strike the acting unit could make on its target next turn from a cell
  // beside it. Each neighbour is estimated against the hit points the earlier ones left, as the engine
  // family's planners do.
  std::int32_t future_bonus() {
    const UnitBlock attacker = act();
    UnitBlock& target = struck_only(static_cast<std::size_t>(target_));
    if (work_.exhaustive || !holds_flood(attacker[kUnitGridId], attacker[kUnitHeightLimit], attacker[kUnitMoveBudget])) {
      std::uint64_t touched = 0;
      (void)grid_flood_fill(grid_, attacker[kUnitGridId], attacker[kUnitHeightLimit], attacker[kUnitMoveBudget], -1, -1, true,
                            &touched, work_.exhaustive ? nullptr : &work_.flood_reuse);
      work_.flood_bytes += touched;
    }
    const auto neighbours = reach_neighbours(grid_.units, attacker[kUnitGridId], target[kUnitCellX], target[kUnitCellY]);
    if (!neighbours) return 0;
    std::optional<std::int32_t> best;
    const std::int32_t kind = attacker[kUnitAttackKind];
    for (std::size_t k = 0; k < 4; ++k) {
      if ((*neighbours)[1 + k] < 0) continue;
      const GridPoint from{(*neighbours)[7 + 2 * k], (*neighbours)[8 + 2 * k]};
      std::array<std::int32_t, 2> mods{};
      slg_status_modifiers(kind, attacker, target, mods);
      angle_ = angle_toward(target, from, angle_);
      const std::int32_t damage = slg_score(affinity(attacker, target), value_table(attacker), mods[0], kind, basic_elements(attacker),
                                            value_table(target), mods[1], slg_facing_factor(angle_));
      const std::int32_t h0 = target[kUnitHitPoints];
      const std::int32_t d = damage <= h0 ? damage : std::max(h0, 0);
      target[kUnitHitPoints] = wrapping_sub(h0, d);
      const std::int32_t value = wrapping_add(
          wrapping_add(h0 > 0 && target[kUnitHitPoints] <= 0 ? attacker[kUnitAttackDownScore] : 0, attacker[kUnitAttackScore]),
          wrapping_mul(d, attacker[kUnitAttackDamageScore]));
      best = best ? std::max(*best, value) : value;
    }
    return best ? wrapping_mul(*best, 67) / 100 : 0;
  }

  // The turns of the others, or what they came to for an earlier candidate of this placing whose
  // turns read the same (EvaluationScratch::TurnsFor); those found no strike value to work out, spent
  // no allowance and charged no flood.
  void take_turns(std::int32_t next) {
    if (work_.exhaustive || reordered_ || std::ranges::find(scratch_.changed, kWholeBlock) != scratch_.changed.end()) {
      simulate(next);
      return;
    }
    GridUnit* acting = grid_unit_of(a_);
    // The acting grid unit's facing is set before each enemy strikes it; only an ally striking the
    // acting unit as its target reads it before that.
    const GridUnit* target = target_ >= 0 ? grid_unit_of(static_cast<std::size_t>(target_)) : nullptr;
    const bool facing_read = acting != nullptr && target == acting;
    const std::int32_t side = dir_;
    const std::int32_t left_out = side_left_out(acting, target);
    const bool all_sides = side >= 0 && side <= 3 && left_out != kNoSides && left_out != side;
    const EvaluationScratch::TurnsFor inputs{candidate_cell(), c_[kCandidateAction] == kActionMove, c_[kCandidatePreferred],
                                              all_sides, all_sides ? left_out : side, next, act()[kUnitWait], angle_, target_,
                                              facing_read ? acting->facing : 0};
    const std::size_t n = w_.size();
    const auto same_hit_points = [&](std::size_t kept) {
      const std::int32_t* hp = scratch_.turns_hit_points.data() + kept * n;
      for (std::size_t j = 0; j < n; ++j)
        if (hp[j] != w_[j].block[kUnitHitPoints]) return false;
      return true;
    };
    const auto take = [&](const EvaluationScratch::TurnsKept& kept) {
      total_ = wrapping_add(total_, kept.total);
      for (std::size_t f = 0; f < 4; ++f) pen_[f] = wrapping_add(pen_[f], kept.penalty[f]);
      c_[kCandidatePreferred] = kept.preferred;
      // Facing one side, the acting unit is turned to it by the first enemy that strikes it.
      if (acting != nullptr && kept.struck) acting->facing = all_sides ? side + 2 : kept.acting_facing;
    };
    for (std::size_t i = 0; i < scratch_.turns.size(); ++i) {
      const EvaluationScratch::TurnsKept& kept = scratch_.turns[i];
      if (kept.inputs != inputs || !same_hit_points(i)) continue;
      take(kept);
      return;
    }
    for (std::size_t j = 0; j < n; ++j) scratch_.turns_hit_points.push_back(w_[j].block[kUnitHitPoints]);
    const std::int32_t total = total_;
    const Directions pen = pen_;
    const std::int32_t preferred = c_[kCandidatePreferred];
    const std::int32_t facing = acting != nullptr ? acting->facing : 0;
    if (all_sides) {
      dir_ = -1;
      left_out_ = left_out;
    }
    simulate(next);
    dir_ = side;
    left_out_ = kNoSides;
    EvaluationScratch::TurnsKept kept{inputs, wrapping_sub(total_, total), {}, c_[kCandidatePreferred],
                                      acting != nullptr ? acting->facing : 0, struck_};
    for (std::size_t f = 0; f < 4; ++f) kept.penalty[f] = wrapping_sub(pen_[f], pen[f]);
    scratch_.turns.push_back(kept);
    // What the candidate itself comes to: as a later one facing its side will take it.
    total_ = total;
    pen_ = pen;
    c_[kCandidatePreferred] = preferred;
    if (acting != nullptr) acting->facing = facing;
    take(kept);
  }

  // Whether the turns of a candidate facing one side can be worked out for all four sides at once,
  // each side's penalties and the score as that candidate's own turns find them: kNoSides if not,
  // else the side of the basic attack's approach row that only the allies' strikes on the target may
  // choose (-1 none), which holds for the candidates facing any other side. An enemy's strike on the
  // acting unit then depends on nothing an earlier strike left (the unit is turned to the side, struck
  // from beside it), so the sides are apart, while no enemy applies a status (that writes the acting
  // unit's copy once per side); an ally's strike on the target reads the approach row at the target's
  // facing, and what an earlier strike left only when the target has no grid facing toward a side or
  // no approach.
  std::int32_t side_left_out(const GridUnit* acting, const GridUnit* target) const noexcept {
    if (acting == nullptr || scratch_.status_strikes || c_[kCandidateAction] == kActionMove) return kNoSides;
    if (target_ < 0) return -1;
    const std::int32_t facing = w_[static_cast<std::size_t>(target_)].block[kUnitFacing];
    if (target == nullptr || target == acting || target->facing < kDirectionUp || target->facing > kDirectionRight || facing < 0 ||
        facing > 3)
      return kNoSides;
    return facing;
  }

  // The approach sides of a strike map's cell chosen into row r for the candidate's side (all four
  // when it faces none), or for every side but left_out_ in the basic attack's row.
  bool approach(std::size_t r, Flags v) {
    if (r != 0 || left_out_ < 0) return slg_approach_directions(approach_row(r), v, dir_);
    Directions& row = approach_row(0);
    for (std::int32_t f = 0; f < 4; ++f)
      if (f != left_out_) (void)slg_approach_directions(row, v, f);
    return v[0] != 0;
  }

  void simulate(std::int32_t next) {
    origin_ = {0, 0};
    for (std::size_t p = 0; p < order_.size(); ++p) {
      const std::int32_t e = order_[p];
      if (e < 0 || static_cast<std::size_t>(e) >= w_.size()) break;
      const UnitBlock& u = w_[static_cast<std::size_t>(e)].block;
      if (u[kUnitHitPoints] <= 0) continue;
      if (u[kUnitWait] > next || (u[kUnitWait] == next && static_cast<std::size_t>(e) > a_)) break;
      if ((u[kUnitSides] & act()[kUnitSides]) != 0) ally_turn(static_cast<std::size_t>(e));
      else enemy_turn(p, static_cast<std::size_t>(e));
    }
  }

  // Unit u's strike values of a profile at a cell on the grid clone (its flood with its move budget and
  // zones, no doubled budget), or null when it has no grid unit. Worked out once per acting cell.
  // `j` is the copy and `slot` its profile (0 the basic attack, 1 + s skill slot s), which also say
  // where to look first; k is the cell's index (cell_index).
  const std::int32_t* fresh_cell(std::size_t j, std::size_t slot, GridPoint cell, std::ptrdiff_t k) {
    if (k < 0) return nullptr;
    // A memo found for the copy while none of the entries its key is made of was written holds for it
    // again while that is so: only the cell is left to compare. Most calls end here, inline in the
    // turn that asks.
    const std::uint32_t last = scratch_.threat_of[j * kProfileSlots + slot];
    if (!work_.exhaustive && (last & kFoundAsState) != 0 && scratch_.changed[j] != kWholeBlock) {
      const ThreatMemo& memo = scratch_.threats[(last & ~kFoundAsState) - 1];
      if (memo.cell == cell) return value_of(memo);
    }
    return looked_up_cell(j, slot, cell);
  }
  static const std::int32_t* value_of(const ThreatMemo& memo) noexcept { return memo.value ? memo.value->data() : nullptr; }
  // fresh_cell past the memo its copy found as the state holds it: the memo of the whole key, or a new
  // one.
  [[gnu::noinline]] const std::int32_t* looked_up_cell(std::size_t j, std::size_t slot, GridPoint cell) {
    const UnitBlock& u = w_[j].block;
    std::uint32_t& last = scratch_.threat_of[j * kProfileSlots + slot];
    const bool as_state = !work_.exhaustive && scratch_.changed[j] != kWholeBlock;
    const AttackProfile profile = slot == 0 ? slg_basic_profile(u) : slg_skill_profile(skill_slot(u, slot - 1));
    const std::int32_t id = u[kUnitGridId];
    const auto same = [&](const ThreatMemo& memo) {
      return memo.unit_id == id && memo.height_limit == u[kUnitHeightLimit] && memo.budget == u[kUnitMoveBudget] &&
             memo.profile == profile && memo.cell == cell;
    };
    const std::uint32_t found_as = as_state ? kFoundAsState : 0;
    if (last != 0 && same(scratch_.threats[(last & ~kFoundAsState) - 1])) {
      last = (last & ~kFoundAsState) | found_as;
      return value_of(scratch_.threats[(last & ~kFoundAsState) - 1]);
    }
    for (std::size_t m = 0; m < scratch_.threats.size(); ++m) {
      if (!same(scratch_.threats[m])) continue;
      last = static_cast<std::uint32_t>(m + 1) | found_as;
      return value_of(scratch_.threats[m]);
    }
    ThreatMapLimits limits{nullptr, work_.fire_work};
    ThreatAtReuse reuse;
    // Every reader asks a value only whether it is zero (the approach sides, a status skill's reach).
    if (!work_.exhaustive)
      reuse = {&held_scanner(), holds_flood(id, u[kUnitHeightLimit], u[kUnitMoveBudget]), &work_.flood_reuse, true, &scratch_.centres};
    ThreatMemo memo{id, u[kUnitHeightLimit], u[kUnitMoveBudget], profile, cell,
                    threat_at(grid_, id, u[kUnitHeightLimit], u[kUnitMoveBudget], profile, true, cell, limits, reuse)};
    work_.fire_work = reuse.scanner != nullptr ? reuse.scanner->work_left() : limits.fire_work;
    work_.flood_bytes += limits.flood_bytes;
    scratch_.threats.push_back(memo);
    last = static_cast<std::uint32_t>(scratch_.threats.size()) | found_as;
    return value_of(scratch_.threats.back());
  }

  // Copy i's attack estimate with profile `slot` (0 the basic attack, 1 + s skill slot s, which with
  // the copy's block give the setting's kind and elements) on copy j. The parts that depend only on the
  // two blocks are kept while both copies are as the state holds them. (No caller reads the modifiers
  // an estimate works out: a status skill works its own out.)
  std::int32_t estimate(std::size_t i, std::size_t slot, std::size_t j, const AttackSetting& setting) {
    std::array<std::int32_t, 2> mods{};
    if (work_.exhaustive) return slg_attack_estimate(w_, i, j, setting, grid_unit_of(j), mods, origin_, angle_);
    if (scratch_.changed[i] == kWholeBlock || scratch_.changed[j] == kWholeBlock)
      return slg_attack_estimate(slg_attack_parts(w_, i, j, setting, mods), setting, grid_unit_of(j), origin_, angle_);
    EvaluationScratch::PartsOn& known = scratch_.attack_parts[i * kProfileSlots + slot];
    if (known.target != static_cast<std::int32_t>(j)) known = {static_cast<std::int32_t>(j), slg_attack_parts(w_, i, j, setting, mods)};
    return slg_attack_estimate(known.parts, setting, grid_unit_of(j), origin_, angle_);
  }

  // Whether copy j's basic strike map (within the budget) strikes cell k. The target an ally's turn
  // asks about seldom moves, so the map's answer is kept per copy with its cell.
  bool basic_strikes_target(std::size_t j, std::ptrdiff_t k) {
    if (work_.exhaustive) return strikes(w_[j].maps[0], k);
    EvaluationScratch::BasicAnswer& known = scratch_.basic_answers[j];
    if (known.cell != k || k < 0) {
      const std::int32_t* data = scratch_.strike_data[j * kStrikeMapCount];
      known = {k, k >= 0 && data != nullptr && data[kThreatSlots * static_cast<std::size_t>(k)] != 0};
    }
    return known.struck;
  }

  Directions& approach_row(std::size_t r) noexcept {
    if (((rows_started_ >> r) & 1U) == 0) {
      directions_[r] = {};
      rows_started_ |= 1U << r;
    }
    return directions_[r];
  }

  void ally_turn(std::size_t e) {
    if (target_ < 0) return;
    const auto t = static_cast<std::size_t>(target_);
    const UnitBlock& u = w_[e].block;
    const GridPoint cell = cell_of(w_[t].block);
    const std::ptrdiff_t at = cell_index(cell);
    if (!basic_strikes_target(e, at)) return;
    const std::int32_t* fresh = fresh_cell(e, 0, cell, at);
    const std::int32_t facing = w_[t].block[kUnitFacing];
    if (fresh == nullptr || !slg_approach_directions(approach_row(0), Flags(fresh, 5), facing)) return;
    const AttackSetting setting{state_.cycle_length, u[kUnitAttackKind], basic_elements(u),
                                facing >= 0 && facing <= 3 ? directions_[0][static_cast<std::size_t>(facing)] : -1, true};
    const std::int32_t damage = estimate(e, 0, t, setting);
    UnitBlock& target = struck_only(t);
    const std::int32_t h0 = target[kUnitHitPoints];
    const std::int32_t d = damage <= h0 ? damage : std::max(h0, 0);
    target[kUnitHitPoints] = wrapping_sub(h0, d);
    const UnitBlock& a = act();
    total_ = wrapping_add(total_, wrapping_add(wrapping_add(h0 > 0 && target[kUnitHitPoints] <= 0 ? a[kUnitAttackDownScore] : 0,
                                                            a[kUnitAttackScore]),
                                               wrapping_mul(d, a[kUnitAttackDamageScore])));
  }

  // A damage estimate's effect on the hit points and the penalty of ending facing f.
  void suffer(std::size_t f, std::int32_t damage, std::size_t down_entry, std::size_t flat_entry, std::size_t per_entry,
              std::int32_t percent) {
    const UnitBlock& a = act();
    const std::int32_t h = hp_[f];
    hp_[f] = wrapping_sub(h, damage);
    const std::int32_t penalty = wrapping_add(wrapping_add(h > 0 && hp_[f] <= 0 ? a[down_entry] : 0, a[flat_entry]),
                                              wrapping_mul(damage, a[per_entry]));
    pen_[f] = wrapping_add(pen_[f], percent_of(penalty, percent));
  }

  void enemy_turn(std::size_t p, std::size_t e) {
    const UnitBlock& u = w_[e].block;
    const auto& maps = w_[e].maps;
    const std::size_t c = u[kUnitMoved] != 0 ? 1 : 0;
    // Which attacks the unit's strike maps say reach the candidate cell; those are mapped again on the
    // clone, where the acting unit now stands there.
    // (Working values out on the clone changes neither the unit's copy nor its maps.)
    // The maps are all read first: their entries miss the cache, and so the misses overlap. Outside
    // the exhaustive pass through the table of their entries.
    const std::int32_t* const* data = scratch_.strike_data.data() + e * kStrikeMapCount;
    const std::size_t at = kThreatSlots * static_cast<std::size_t>(k_);
    EvaluationScratch::MapAnswers& known = scratch_.answers[e];
    const auto strikes_here = [&](std::size_t m) {
      if (work_.exhaustive) return strikes(maps[m], k_);
      const std::uint64_t bit = std::uint64_t{1} << m;
      if ((known.looked & bit) != 0) return (known.struck & bit) != 0;
      const bool struck_here = k_ >= 0 && data[m] != nullptr && data[m][at] != 0;
      known.looked |= bit;
      if (struck_here) known.struck |= bit;
      return struck_here;
    };
    const bool basic_struck = strikes_here(c);
    std::uint32_t struck = 0;  // the slots tried whose maps strike the cell
    for (std::uint32_t left = slots_to_try(e); left != 0; left &= left - 1) {
      const auto s = static_cast<std::size_t>(std::countr_zero(left));
      // Outside the exhaustive pass only present slots are tried, and their flags (each on a cache line
      // of its own) are not read again.
      if ((!work_.exhaustive || skill_slot(u, s)[kSlotPresent] != 0) && strikes_here(2 + 2 * s + c)) struck |= 1U << s;
    }
    bool basic = false;
    if (basic_struck)
      if (const std::int32_t* v = fresh_cell(e, 0, candidate_cell(), k_)) basic = approach(0, Flags(v, 5));
    std::array<std::int32_t, kSkillSlotCount> flag{};
    // Copied only for the slots tried, and only as far as they are read (16 slots of 88 bytes each, on
    // every enemy turn); flag[s] is set only for those.
    std::array<StrikeSlot, kSkillSlotCount> slots;
    std::uint32_t flagged = 0;  // the slots whose flag is set
    for (std::uint32_t left = struck; left != 0; left &= left - 1) {
      const auto s = static_cast<std::size_t>(std::countr_zero(left));
      std::memcpy(slots[s].data(), skill_slot(u, s).data(), sizeof(StrikeSlot));  // a fixed size: no call
      const std::int32_t* v = fresh_cell(e, 1 + s, candidate_cell(), k_);
      if (v == nullptr) continue;
      if (slots[s][kSlotEffect] == 0) flag[s] = approach(1 + s, Flags(v, 5)) ? 1 : 0;
      else if (slots[s][kSlotEffect] == 4) flag[s] = v[0];
      if (flag[s] != 0) flagged |= 1U << s;
    }

    if (!basic && flagged == 0) {
      requeue(p, e);
      return;
    }
    struck_ = true;
    const std::int32_t share = act()[kUnitMovedThreatPercent];
    const std::int32_t percent = u[kUnitMoved] == 0 ? 100 : share != 0 ? share : 50;
    GridUnit* acting = grid_unit_of(a_);
    for (std::size_t f = 0; f < 4; ++f) {
      // Worked out for all sides, the side left out is no candidate's that takes them.
      if ((dir_ >= 0 && static_cast<std::int32_t>(f) != dir_) || static_cast<std::int32_t>(f) == left_out_) continue;
      if (acting != nullptr) acting->facing = static_cast<std::int32_t>(f) + 2;
      if (basic) {
        const AttackSetting setting{state_.cycle_length, u[kUnitAttackKind], basic_elements(u), directions_[0][f], true};
        suffer(f, estimate(e, 0, a_, setting), kUnitStrikeDownPenalty,
               kUnitStrikePenalty, kUnitStrikeDamagePenalty, percent);
      }
      for (std::uint32_t left = flagged; left != 0; left &= left - 1) {
        const auto s = static_cast<std::size_t>(std::countr_zero(left));
        const StrikeSlot& slot = slots[s];
        if (slot[kSlotEffect] == 0) {
          const AttackSetting setting{state_.cycle_length, slot[kSlotDamageKind], slot_elements(slot), directions_[1 + s][f], true};
          suffer(f, estimate(e, 1 + s, a_, setting), kUnitSkillDownPenalty,
                 kUnitSkillPenalty, kUnitSkillDamagePenalty, percent);
        } else if (slot[kSlotEffect] == 4 && status_applies(slot[kSlotStatus], true)) {
          UnitBlock& a = changed(a_);
          std::array<std::int32_t, 2> mods{};
          slg_status_modifiers(slot[kSlotDamageKind], u, a, mods);
          const std::int32_t amount = slg_score(affinity(u, a), value_table(u), mods[0], slot[kSlotDamageKind], slot_elements(slot),
                                                value_table(a), mods[1], kUnitFactor);
          a[status_entry(kUnitStatusDuration, slot[kSlotStatus])] = slot[kSlotDuration];
          a[status_entry(kUnitStatusMagnitude, slot[kSlotStatus])] = amount;
          const std::int32_t penalty = wrapping_add(a[kUnitStatusPenalty], wrapping_mul(amount, a[kUnitStatusMagnitudePenalty]));
          pen_[f] = wrapping_add(pen_[f], percent_of(penalty, percent));
        }
      }
    }
    if (c_[kCandidateAction] == kActionMove && c_[kCandidatePreferred] < 0) prefer_facing(e, c, flag);
  }

  // An enemy that could strike from nowhere it reaches this turn moves once and comes up again later.
  void requeue(std::size_t p, std::size_t e) {
    UnitBlock& u = moved_only(e);
    if (u[kUnitMoved] != 0) return;
    u[kUnitWait] = wrapping_add(u[kUnitWait], wrapping_add(u[kUnitMoveTime], wrapping_mul(wrapping_mul(3, u[kUnitMoveBudget]) >> 2,
                                                                                             u[kUnitMoveTimeFactor])));
    // Past the units still to act whose wait is at most its new one (wait_of, with its loads hoisted).
    const std::int32_t wait = u[kUnitWait];
    const std::int32_t* const order = order_.data();
    const std::size_t places = order_.size(), units = w_.size();
    std::size_t q = p + 1;
    for (; q < places; ++q) {
      const std::int32_t o = order[q];
      if (o < 0 || (static_cast<std::size_t>(o) < units ? w_[static_cast<std::size_t>(o)].block[kUnitWait] : 0) > wait) break;
    }
    if (q < order_.size()) insert_at(q, static_cast<std::int32_t>(e));
    u[kUnitMoved] = 1;
    if (slg_target_of(u, w_.size()) >= 0) {
      u[kUnitCellX] = u[kUnitStepX];
      u[kUnitCellY] = u[kUnitStepY];
    }
  }

  // The facing that turns the side most of the enemy's strikes come from toward it.
  void prefer_facing(std::size_t e, std::size_t c, const std::array<std::int32_t, kSkillSlotCount>& flag) {
    const auto& maps = w_[e].maps;
    std::array<std::uint32_t, 4> sums{};
    const auto add = [&](const StrikeMap& map) {
      if (const std::int32_t* v = strike_cell(map, k_))
        for (std::size_t d = 0; d < 4; ++d) sums[d] += static_cast<std::uint32_t>(v[1 + d]);
    };
    add(maps[c]);
    for (std::size_t s = 0; s < kSkillSlotCount; ++s)
      if (flag[s] != 0 && skill_slot(w_[e].block, s)[kSlotEffect] == 0) add(maps[2 + 2 * s + c]);
    const std::uint32_t best = std::ranges::max(sums);
    std::int32_t chosen = 0;
    std::size_t sharing = 0;
    for (std::size_t d = 0; d < 4; ++d) {
      if (sums[d] != best) continue;
      chosen = static_cast<std::int32_t>(d);
      ++sharing;
    }
    const std::int32_t toward = slg_direction_toward(candidate_cell(), cell_of(w_[e].block));
    if (sharing > 1 && sums[static_cast<std::size_t>(toward)] == best) chosen = toward;
    c_[kCandidatePreferred] = chosen;
  }

  StrategyState& state_;
  TacticalGrid& grid_;
  EvaluationScratch& scratch_;
  PlanWork& work_;
  std::vector<StrategyUnit>& w_;
  std::vector<std::int32_t>& order_;
  PlanCandidate c_;
  std::size_t a_;
  std::size_t map_entries_;
  std::ptrdiff_t k_ = -1;
  std::int32_t target_ = -1;
  std::int32_t dir_ = -1;
  std::int32_t score_ = 0;
  std::int32_t time_ = 0;
  std::int32_t total_ = 0;
  std::int32_t angle_ = 0;
  GridPoint origin_{0, 0};
  Directions hp_{};
  Directions pen_{};
  // The approach chosen per target facing, for the basic attack (0) and skill slot s (1 + s); they keep
  // what an earlier strike chose where a later one finds no approach. A row starts at zeros when it is
  // first chosen into (approach_row; every read of a row comes after that): an evaluation uses few rows,
  // and clearing all of them on every evaluation took a string store's start-up time.
  std::array<Directions, 1 + kSkillSlotCount> directions_;
  std::uint32_t rows_started_ = 0;
  bool reordered_ = false;  // the action moved a unit within the turn order
  bool struck_ = false;     // an enemy struck the acting unit
  // While the turns are worked out for all sides (take_turns), the side of the basic attack's approach
  // row the enemies do not choose into (-1 none); kNoSides otherwise.
  static constexpr std::int32_t kNoSides = -2;
  std::int32_t left_out_ = kNoSides;
};

}  // namespace

std::int32_t slg_direction_toward(GridPoint from, GridPoint to) noexcept { return threat_side(from.x, from.y, to.x, to.y) - 1; }

void slg_evaluate(StrategyState& state, std::size_t index, TacticalGrid& grid, EvaluationScratch& scratch, PlanWork& work) {
  if (index >= state.candidates.size() || state.acting_unit >= state.units.size()) return;
  Evaluation(state, index, grid, scratch, work).run(state.candidates[index]);
}

}  // namespace quillmere::vm
