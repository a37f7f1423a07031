#pragma once
// What the game-logic tests share: a thread to run 0xD0 operations on directly, VM memory words, and
// tactical grids drawn as ASCII art.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quillmere-vm/src/logic/grid.hpp"
#include "quillmere-vm/src/logic/logic_dispatch.hpp"
#include "quillmere-vm/src/logic/slg_state.hpp"
#include "quillmere-vm/src/memory/value_stack.hpp"
#include "quillmere-vm/src/memory/vm_memory.hpp"
#include "quillmere-vm/src/threads/vm_thread.hpp"

namespace quillmere::vm::testing {

// Pushes the arguments (a1 first) and runs one 0xD0 operation as the interpreter does.
inline std::expected<std::optional<VmValue>, VmError> run_logic(VmThread& thread, std::uint16_t id,
                                                                 std::initializer_list<std::int32_t> args) {
  for (const std::int32_t a : args) push_value(thread, VmValue::Int(a));
  return logic_opcode_d0(thread, id);
}

// The Int an operation pushed; a failure or another kind of value fails the test and gives -999.
inline std::int32_t logic_int(VmThread& thread, std::uint16_t id, std::initializer_list<std::int32_t> args) {
  const auto result = run_logic(thread, id, args);
  if (!result) {
    ADD_FAILURE() << "0xD0 id " << id << " failed: " << vm_error_display(result.error());
    return -999;
  }
  if (!result->has_value() || !(*result)->is_int()) {
    ADD_FAILURE() << "0xD0 id " << id << " pushed no Int";
    return -999;
  }
  return (*result)->as_int();
}

inline std::int32_t word_at(const VmThread& thread, std::uint32_t address) {
  const auto word = read_vm_int(thread, address, 2);
  EXPECT_TRUE(word.has_value());
  return word ? static_cast<std::int32_t>(*word) : -999;
}

inline std::vector<std::int32_t> words_at(const VmThread& thread, std::uint32_t address, std::size_t count) {
  std::vector<std::int32_t> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(word_at(thread, address + 4 * static_cast<std::uint32_t>(i)));
  return out;
}

inline void put_words(VmThread& thread, std::uint32_t address, const std::vector<std::int32_t>& words) {
  for (std::size_t i = 0; i < words.size(); ++i)
    ASSERT_TRUE(write_vm_int(thread, address + 4 * static_cast<std::uint32_t>(i), 2, static_cast<std::uint32_t>(words[i])));
}

// Where the strategy tests place their units' script records.
inline constexpr std::uint32_t kRecords = 0x10000;

// Entries of skill slot s of a unit record.
inline constexpr std::size_t slot_entry(std::size_t s, std::size_t offset) {
  return kUnitSkillSlots + kSkillSlotSize * s + offset;
}

// The zone bit of the enemy side drawn as 'z' (the tests' units are on side 1).
inline constexpr std::int32_t kEnemyZone = 0x02;

// Cells from rows of ASCII art: a digit is a height, '#' a wall, 'x' a cell closed to ground movement,
// 'z' a cell in the enemy's zone, '.' plain ground; every cell costs 0.
inline std::vector<GridCell> art_cells(const std::vector<std::string>& rows) {
  std::vector<GridCell> cells;
  for (const std::string& row : rows) {
    for (const char c : row) {
      GridCell cell;
      if (c >= '0' && c <= '9') cell.height = c - '0';
      else if (c == '#') cell.flags = kCellWall;
      else if (c == 'x') cell.flags = 4;
      else if (c == 'z') cell.zones = kEnemyZone;
      cells.push_back(cell);
    }
  }
  return cells;
}

// Rows of random art: 1 to `most_rows` rows of 1 to `most_columns` cells drawn from `alphabet`.
inline std::vector<std::string> random_art(std::mt19937& rng, std::int32_t most_rows, std::int32_t most_columns,
                                           const std::string& alphabet) {
  const auto pick = [&rng](std::int32_t lo, std::int32_t hi) { return std::uniform_int_distribution<std::int32_t>(lo, hi)(rng); };
  std::vector<std::string> rows(static_cast<std::size_t>(pick(1, most_rows)),
                                std::string(static_cast<std::size_t>(pick(1, most_columns)), alphabet.at(0)));
  for (std::string& row : rows)
    for (char& c : row) c = alphabet[static_cast<std::size_t>(pick(0, static_cast<std::int32_t>(alphabet.size()) - 1))];
  return rows;
}

// A grid of that art with one unit of side 1 standing at (x, y); the unit's id is kFirstUnitId.
inline TacticalGrid art_grid(const std::vector<std::string>& rows, std::int32_t x, std::int32_t y) {
  TacticalGrid grid = grid_new(16);
  EXPECT_EQ(grid_set_cells(grid, static_cast<std::int32_t>(rows.at(0).size()), static_cast<std::int32_t>(rows.size()),
                           art_cells(rows)),
            kGridOk);
  GridUnit unit;
  unit.id = kFirstUnitId;
  unit.x = x;
  unit.y = y;
  unit.zone_mask = 0x01;
  grid.units.push_back(unit);
  return grid;
}

}  // namespace quillmere::vm::testing
