// Strategy states through assembled programs and the operations directly: ids, cycle lengths, the
// pending status, unit blocks in and out of VM memory, grid copies, and strike maps shared with the grid
// units' caches.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "quillmere-vm/src/logic/logic_state.hpp"
#include "quillmere-vm/src/logic/slg_state.hpp"
#include "quillmere-vm/tests/log_capture.hpp"
#include "quillmere-vm/tests/logic/logic_fixtures.hpp"
#include "quillmere-vm/tests/vm_harness.hpp"

namespace quillmere::vm {
namespace {

using testing::FakeRuntime;
using testing::logic_int;
using testing::kRecords;
using testing::put_words;
using testing::slot_entry;
using testing::stack_ints;
using testing::steps_config;
using testing::thread_running;
using testing::word_at;
using testing::words_at;

constexpr std::uint32_t kStateInvalidAddress = 0x3F000000;
constexpr std::int32_t kRecordBytes = 2100;

VmThread run_program(const std::string& body) {
  VmThread thread = thread_running(body + "\nret");
  FakeRuntime runtime;
  EXPECT_EQ(run_scheduler_pass(thread, runtime, steps_config(1000)).outcome, StepOutcome::Completed);
  return thread;
}

// A script record: zeros, the given entries set.
std::vector<std::int32_t> record(std::initializer_list<std::pair<std::size_t, std::int32_t>> entries) {
  std::vector<std::int32_t> words(kUnitRecordSize, 0);
  for (const auto& [at, value] : entries) words[at] = value;
  return words;
}

TEST(StrategyStates, IdsCycleAndPendingStatus) {
  const VmThread thread = run_program(
      "push_dword 0x1000\nlegacy_3d 128\npush_dword 0x1004\nlegacy_3d 128\n"
      "push_byte 2\npush_byte 5\nlegacy_3d 132\n"          // 0
      "push_byte 2\npush_byte 0\nlegacy_3d 132\n"          // 16
      "push_byte 2\npush_dword -3\nlegacy_3d 132\n"        // 16
      "push_byte 9\npush_byte 1\nlegacy_3d 132\n"          // 1: no state 9
      "push_dword 0x1008\npush_byte 2\nlegacy_3d 135\n"    // 0, writes 0
      "push_dword 0x100C\npush_byte 2\nlegacy_3d 135\n"    // 0, writes 0xFFFF0000
      "push_dword 0x1010\npush_byte 9\nlegacy_3d 135\n"    // 1: no state 9
      "push_byte 1\nlegacy_3d 129\npush_byte 1\nlegacy_3d 129");  // 0, then 1
  // strategy_create pushes nothing.
  EXPECT_EQ(stack_ints(thread), (std::vector<std::int32_t>{0, 16, 16, 1, 0, 0, 1, 0, 1}));
  EXPECT_EQ(words_at(thread, 0x1000, 5), (std::vector<std::int32_t>{1, 2, 0, -65536, 0}));
  ASSERT_EQ(thread.logic.strategies.size(), 1u);
  EXPECT_EQ(thread.logic.strategies[0].id, 2u);
  EXPECT_EQ(thread.logic.strategies[0].cycle_length, 5);
  EXPECT_EQ(thread.logic.next_strategy_id, 2u);
}

TEST(StrategyStates, SetupCounts) {
  // A state (1) and a grid (1) without cells; counts 0 and 65 are refused before memory is read.
  const VmThread thread = run_program(fmt::format(
      "push_dword 0x1000\nlegacy_3d 128\npush_dword 0x1004\npush_byte 0\npush_byte 16\nlegacy_3d 0\n"
      "push_byte 1\npush_byte 1\npush_byte 0\npush_dword {0}\npush_byte 0\nlegacy_3d 136\n"   // 16
      "push_byte 1\npush_byte 1\npush_byte 65\npush_dword {0}\npush_byte 0\nlegacy_3d 136\n"  // 16
      "push_byte 1\npush_byte 1\npush_byte 0\npush_dword {0}\npush_byte 1\nlegacy_3d 136\n"   // deferred: 0
      "push_dword 0x1008\npush_byte 1\nlegacy_3d 135\n"                                      // 0, writes 16
      "push_byte 1\npush_byte 2\npush_byte 1\npush_dword {0}\npush_byte 0\nlegacy_3d 136\n"   // 1: no grid 2
      "push_byte 3\npush_byte 1\npush_byte 1\npush_dword {0}\npush_byte 0\nlegacy_3d 136",    // 1: no state 3
      kStateInvalidAddress));
  EXPECT_EQ(stack_ints(thread), (std::vector<std::int32_t>{1, 16, 16, 0, 0, 1, 1}));
  EXPECT_EQ(word_at(thread, 0x1008), 16);
  EXPECT_TRUE(thread.logic.strategies[0].units.empty());
}

TEST(StrategyStates, SetupReadsCountRecords) {
  VmThread thread = construct_root_vm_thread();
  ASSERT_EQ(logic_int(thread, 0, {0x1000, 0, 16}), 1);
  (void)testing::run_logic(thread, 128, {0x1004});
  std::vector<std::int32_t> words(64 * kUnitRecordSize);
  for (std::size_t i = 0; i < words.size(); ++i) words[i] = i % kUnitRecordSize == 0 ? 0 : static_cast<std::int32_t>(i);
  put_words(thread, kRecords, words);
  const std::uint64_t before = thread.work_bytes;
  EXPECT_EQ(logic_int(thread, 136, {1, 1, 64, kRecords, 0}), 0);
  EXPECT_EQ(thread.work_bytes - before, 134400u);
  const StrategyState& state = thread.logic.strategies[0];
  ASSERT_EQ(state.units.size(), 64u);
  EXPECT_EQ(state.units[63].block[524], static_cast<std::int32_t>(words.size() - 1));
  EXPECT_FALSE(state.grid.has_value());  // the grid had no cells
  // Empty slots (entry 0 = 0) stand nowhere.
  EXPECT_EQ(state.units[5].block[kUnitCellX], -1);
  EXPECT_EQ(state.units[5].block[kUnitCellY], -1);
  // A read past memory ends the instruction with the VM error; the state keeps its units.
  EXPECT_FALSE(testing::run_logic(thread, 136, {1, 1, 2, kStateInvalidAddress, 0}).has_value());
  EXPECT_EQ(thread.logic.strategies[0].units.size(), 64u);
}

TEST(StrategyStates, LoadAndStoreUnits) {
  VmThread thread = construct_root_vm_thread();
  ASSERT_EQ(logic_int(thread, 0, {0x1000, 0, 16}), 1);
  (void)testing::run_logic(thread, 128, {0x1004});
  put_words(thread, kRecords, std::vector<std::int32_t>(5 * kUnitRecordSize, 0));
  ASSERT_EQ(logic_int(thread, 136, {1, 1, 5, kRecords, 0}), 0);

  // Index 5 of 5, and -1 (read unsigned), are past the units; deferred, the script reads 17 later.
  const std::uint32_t one = kRecords + 5 * kRecordBytes;
  std::vector<std::int32_t> words = record({{1, 3}, {2, 1}, {7, 120}, {300, -9}, {524, 77}});
  put_words(thread, one, words);
  EXPECT_EQ(logic_int(thread, 141, {1, 5, static_cast<std::int32_t>(one), 1, 0}), 17);
  EXPECT_EQ(logic_int(thread, 141, {1, -1, static_cast<std::int32_t>(one), 1, 0}), 17);
  EXPECT_EQ(logic_int(thread, 141, {1, 5, static_cast<std::int32_t>(one), 1, 1}), 0);
  EXPECT_EQ(logic_int(thread, 135, {0x1008, 1}), 0);
  EXPECT_EQ(word_at(thread, 0x1008), 17);
  EXPECT_EQ(logic_int(thread, 141, {9, 0, static_cast<std::int32_t>(one), 1, 0}), 1);

  // A block with entry 0 = 0 stands nowhere; stored, it comes back byte for byte.
  EXPECT_EQ(logic_int(thread, 141, {1, 2, static_cast<std::int32_t>(one), 1, 0}), 0);
  const UnitBlock& block = thread.logic.strategies[0].units[2].block;
  EXPECT_EQ(block[kUnitCellX], -1);
  EXPECT_EQ(block[kUnitCellY], -1);
  const std::uint32_t out = 0x40000;
  EXPECT_EQ(logic_int(thread, 142, {static_cast<std::int32_t>(out), 1, 2}), 0);
  EXPECT_EQ(words_at(thread, out, kUnitRecordSize), words);
  EXPECT_EQ(word_at(thread, out + kRecordBytes), 0);  // the internal entries never leave
  EXPECT_EQ(logic_int(thread, 142, {static_cast<std::int32_t>(out), 1, 5}), 17);
  EXPECT_EQ(logic_int(thread, 142, {static_cast<std::int32_t>(out), 9, 0}), 1);
  // A failed read ends the instruction; so does a failed write.
  EXPECT_FALSE(testing::run_logic(thread, 141, {1, 0, static_cast<std::int32_t>(kStateInvalidAddress), 1, 0}).has_value());
  EXPECT_FALSE(testing::run_logic(thread, 142, {static_cast<std::int32_t>(kStateInvalidAddress), 1, 0}).has_value());
}

// A thread with grid 1 (5 × 3, flat) holding two units at (1, 1) facing right and (3, 1), and state 1.
VmThread thread_with_units() {
  VmThread thread = construct_root_vm_thread();
  TacticalGrid grid = testing::art_grid({"00000", "00000", "00000"}, 1, 1);
  grid.units[0].facing = kDirectionRight;
  GridUnit other;
  other.id = kFirstUnitId + 1;
  other.x = 3;
  other.y = 1;
  grid.units.push_back(other);
  thread.logic.grids.push_back({1, std::move(grid)});
  thread.logic.next_grid_id = 2;
  (void)testing::run_logic(thread, 128, {0x1004});
  return thread;
}

TEST(StrategyStates, UnitsTakeTheirCellsAndStrikeMaps) {
  VmThread thread = thread_with_units();
  const AttackProfile basic{0, 2, 0, 0, 0};
  // Unit 0: basic attack range 2; slot 0 heals (kind 1: no doubled map); slot 14 repeats the basic
  // profile; slot 15 has a profile of its own, which is never built.
  const std::vector<std::int32_t> first = record(
      {{kUnitGridId, kFirstUnitId}, {kUnitHeightLimit, 9}, {kUnitMoveBudget, 1}, {kUnitAttackRange, 2},
       {slot_entry(0, kSlotPresent), 1}, {slot_entry(0, kSlotEffect), 1}, {slot_entry(0, kSlotRange), 1},
       {slot_entry(14, kSlotPresent), 1}, {slot_entry(14, kSlotRange), 2},
       {slot_entry(15, kSlotPresent), 1}, {slot_entry(15, kSlotRange), 3}});
  // Unit 1: slot 15 repeats its basic profile, so it finds that entry. Unit 2 names no grid unit.
  const std::vector<std::int32_t> second =
      record({{kUnitGridId, kFirstUnitId + 1}, {kUnitMoveBudget, 1}, {kUnitAttackRange, 1},
              {slot_entry(15, kSlotPresent), 1}, {slot_entry(15, kSlotRange), 1}});
  const std::vector<std::int32_t> third = record({{kUnitGridId, 12345}, {kUnitAttackRange, 1}});
  std::vector<std::int32_t> words = first;
  words.insert(words.end(), second.begin(), second.end());
  words.insert(words.end(), third.begin(), third.end());
  put_words(thread, kRecords, words);
  ASSERT_EQ(logic_int(thread, 136, {1, 1, 3, kRecords, 0}), 0);

  StrategyState& state = thread.logic.strategies[0];
  ASSERT_TRUE(state.grid.has_value());
  const UnitBlock& a = state.units[0].block;
  EXPECT_EQ((std::vector<std::int32_t>{a[kUnitCellX], a[kUnitCellY], a[kUnitFacing]}), (std::vector<std::int32_t>{1, 1, 3}));
  const auto& maps = state.units[0].maps;
  const GridUnit& placed = state.grid->units[0];
  ASSERT_EQ(placed.threat_maps.size(), 2u);  // basic and slot 0; slot 14's equals the basic one
  EXPECT_EQ(placed.threat_maps[0].profile, basic);
  // Shared with the cache of the state's grid unit.
  EXPECT_EQ(maps[0], placed.threat_maps[0].near);
  EXPECT_EQ(maps[1], placed.threat_maps[0].far);
  ASSERT_NE(maps[1], nullptr);
  ASSERT_NE(maps[2], nullptr);
  EXPECT_EQ(maps[3], nullptr);  // healing has no doubled map
  EXPECT_EQ(maps[4], nullptr);  // slot 1 is empty
  EXPECT_EQ(maps[30], maps[0]);
  EXPECT_EQ(maps[31], maps[1]);
  EXPECT_EQ(maps[32], nullptr);
  EXPECT_EQ(maps[33], nullptr);
  // Range 2 from (1, 1) and, with budget 1, from its neighbours: (1, 1) strikes (3, 1) two cells right,
  // where the other unit's body stands.
  EXPECT_NE((*maps[0])[kThreatSlots * (3 + 5 * 1)], 0);

  EXPECT_EQ(state.units[1].maps[32], state.units[1].maps[0]);
  EXPECT_NE(state.units[1].maps[32], nullptr);
  const UnitBlock& c = state.units[2].block;
  EXPECT_EQ((std::vector<std::int32_t>{c[kUnitCellX], c[kUnitCellY]}), (std::vector<std::int32_t>{0, 0}));
  EXPECT_TRUE(std::ranges::all_of(state.units[2].maps, [](const StrikeMap& m) { return m == nullptr; }));

  // Clones share the maps; the copy of the grid is the state's own.
  const long before = maps[0].use_count();
  const std::vector<StrategyUnit> clones = clone_slg_states(state.units);
  EXPECT_EQ(clones[0].maps[0], maps[0]);
  EXPECT_EQ(maps[0].use_count(), before + 2);  // as maps 0 and 30
  EXPECT_EQ(logic_int(thread, 1, {1}), 1);  // the script's grid goes
  EXPECT_TRUE(thread.logic.strategies[0].grid.has_value());

  // Reloading without rebuild keeps the maps; an empty slot leaves them as they were too.
  put_words(thread, 0x40000, first);
  EXPECT_EQ(logic_int(thread, 141, {1, 0, 0x40000, 0, 0}), 0);
  EXPECT_NE(thread.logic.strategies[0].units[0].maps[0], nullptr);
}

TEST(StrategyStates, AttachGrid) {
  VmThread thread = thread_with_units();
  ASSERT_EQ(logic_int(thread, 0, {0x1000, 0, 16}), 1);  // grid 2, never given cells
  EXPECT_EQ(logic_int(thread, 140, {1, 1}), 0);
  ASSERT_TRUE(thread.logic.strategies[0].grid.has_value());
  EXPECT_EQ(thread.logic.strategies[0].grid->units.size(), 2u);
  EXPECT_EQ(logic_int(thread, 140, {1, 2}), 0);
  EXPECT_FALSE(thread.logic.strategies[0].grid.has_value());
  EXPECT_EQ(logic_int(thread, 140, {1, 3}), 1);
  EXPECT_EQ(logic_int(thread, 140, {4, 1}), 1);
}

TEST(StrategyStates, StrikeMapsWithinTheThreadsCap) {
  testing::LogCapture log;
  VmThread thread = thread_with_units();
  // Room for the basic attack's two maps of one unit only.
  thread.logic.map_byte_cap = 2 * 15 * kThreatSlots * sizeof(std::int32_t);
  const std::vector<std::int32_t> unit =
      record({{kUnitGridId, kFirstUnitId}, {kUnitMoveBudget, 1}, {kUnitAttackRange, 1}, {slot_entry(0, kSlotPresent), 1},
              {slot_entry(0, kSlotRange), 2}});
  put_words(thread, kRecords, unit);
  ASSERT_EQ(logic_int(thread, 136, {1, 1, 1, kRecords, 0}), 0);
  const auto& maps = thread.logic.strategies[0].units[0].maps;
  EXPECT_NE(maps[0], nullptr);
  EXPECT_EQ(maps[2], nullptr);  // refused: the skill strikes nothing
  EXPECT_EQ(log.count_containing("threat map not built"), 1u);
  // A reload frees the unit's maps before measuring, and the refusal is said once per thread.
  EXPECT_EQ(logic_int(thread, 141, {1, 0, kRecords, 1, 0}), 0);
  EXPECT_NE(thread.logic.strategies[0].units[0].maps[0], nullptr);
  EXPECT_EQ(log.count_containing("threat map not built"), 1u);
  EXPECT_LE(logic_map_bytes(thread.logic), thread.logic.map_byte_cap);
}

TEST(StrategyStates, FinishStatus) {
  std::vector<StrategyState> states(2);
  states[0].id = 4;
  states[1].id = 4;
  const std::pair<std::uint32_t, std::int32_t> cases[] = {
      {0x90000002, 16}, {0x90000003, 17}, {0xA0000000, 1},  {0xA0000001, 18}, {0xA0000003, 20}, {0xA0000004, 8},
      {0xA0000005, 21}, {0xA0000006, 22}, {0, 0},           {0xFFFFFFFE, -2}, {0x80000000, -1}, {0x80000003, -1},
      {0x8000000B, -1}, {0xFFFFFFFF, -1}, {0x90000000, -1}, {7, -1},
  };
  for (const auto& [status, value] : cases) {
    EXPECT_EQ(finish_strategy_status(states, 4, status, false), value) << std::hex << status;
    EXPECT_EQ(finish_strategy_status(states, 4, status, true), 0);
    EXPECT_EQ(states[1].pending_status, value);  // the last state with the id
    EXPECT_EQ(states[0].pending_status, 0);
  }
  EXPECT_EQ(finish_strategy_status(states, 5, 0x90000002, true), 0);  // dropped
}

}  // namespace
}  // namespace quillmere::vm
