// The compact containers behind loaded programs: the offset map and an instruction's operand list.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <stdexcept>
#include <vector>

#include "quillmere-script/src/instruction.hpp"
#include "quillmere-script/src/offset_index_map.hpp"

namespace quillmere::script {
namespace {

TEST(OffsetIndexMap, BehavesLikeAnOrdinaryMapThroughGrowthAndTrimming) {
  // Dense runs (as instructions lie), far offsets and colliding blocks, against std::map.
  std::mt19937 rng(3);
  std::map<std::uint32_t, std::size_t> expected;
  OffsetIndexMap map;
  for (std::size_t i = 0; i < 20000; ++i) {
    const std::uint32_t offset = i % 3 == 0 ? static_cast<std::uint32_t>(rng()) : static_cast<std::uint32_t>(i * 3 % 5000);
    if (i % 2 == 0) {
      map.insert_or_assign(offset, i);
      expected[offset] = i;
    } else {
      EXPECT_EQ(map.try_emplace(offset, i), expected.try_emplace(offset, i).second);
    }
  }
  map.insert_or_assign(UINT32_MAX, 7);
  expected[UINT32_MAX] = 7;

  auto check = [&] {
    ASSERT_EQ(map.size(), expected.size());
    for (const auto& [offset, index] : expected) {
      ASSERT_TRUE(map.contains(offset));
      ASSERT_EQ(map.at(offset), index);
      ASSERT_EQ(map.find(offset)->second, index);
    }
    std::size_t visited = 0;
    for (const auto& [offset, index] : map) {
      ASSERT_EQ(expected.at(offset), index);
      ++visited;
    }
    EXPECT_EQ(visited, expected.size());
  };
  check();
  map.reserve(1u << 18);
  check();
  map.shrink_to_fit();
  check();

  const std::uint32_t absent = 5003;  // above the dense offsets
  ASSERT_FALSE(expected.contains(absent));
  EXPECT_FALSE(map.contains(absent));
  EXPECT_EQ(map.count(absent), 0u);
  EXPECT_EQ(map.find(absent), map.end());
  EXPECT_THROW((void)map.at(absent), std::out_of_range);
  EXPECT_THROW(map.insert_or_assign(1, UINT32_MAX), std::logic_error);
}

TEST(OffsetIndexMap, EqualityIgnoresInsertionOrderAndEmptyMapsFindNothing) {
  OffsetIndexMap a{{1, 10}, {9, 90}, {17, 170}};
  OffsetIndexMap b;
  b.insert_or_assign(17, 170);
  b.insert_or_assign(1, 10);
  b.insert_or_assign(9, 90);
  EXPECT_EQ(a, b);
  b.insert_or_assign(9, 91);
  EXPECT_NE(a, b);

  const OffsetIndexMap empty;
  EXPECT_TRUE(empty.empty());
  EXPECT_FALSE(empty.contains(0));
  EXPECT_EQ(empty.begin(), empty.end());
  EXPECT_EQ(empty, OffsetIndexMap{});
}

TEST(TpOperandList, CopiesAndMovesListsOfEverySize) {
  const std::vector<std::vector<TpOperand>> cases = {
      {},
      {TpOperand::string("one")},
      {TpOperand::u8(1), TpOperand::raw(std::vector<std::uint8_t>{1, 2, 3}), TpOperand::i32(-5)},
  };
  for (const auto& operands : cases) {
    TpOperandList list;
    list.assign(operands.begin(), operands.end());
    EXPECT_EQ(list, operands);
    EXPECT_EQ(list.size(), operands.size());

    TpOperandList copy = list;
    EXPECT_EQ(copy, operands);
    TpOperandList moved = std::move(copy);
    EXPECT_EQ(moved, operands);
    EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move): a moved-from list is empty

    TpOperandList assigned{TpOperand::u16(9), TpOperand::u16(10)};
    assigned = moved;
    EXPECT_EQ(assigned, operands);
    assigned = std::move(moved);
    EXPECT_EQ(assigned, operands);
    assigned = assigned;  // self-assignment keeps the list
    EXPECT_EQ(assigned, operands);
  }
  // Operands compare by value, texts included.
  EXPECT_EQ(TpOperand::string("a"), TpOperand::string("a"));
  EXPECT_NE(TpOperand::string("a"), TpOperand::string("b"));
  EXPECT_NE(TpOperand::string(""), TpOperand::raw({}));
  EXPECT_EQ(TpOperand::raw(std::vector<std::uint8_t>{0, 255}).raw_bytes().size(), 2u);
}

TEST(TpInstructionFields, WarningAndCallNameActAsOptionalTexts) {
  TpWarning warning;
  EXPECT_FALSE(warning);
  EXPECT_EQ(warning, std::nullopt);
  warning = std::string("truncated u8 operand");
  EXPECT_EQ(warning, "truncated u8 operand");
  EXPECT_EQ(warning, std::optional<std::string>("truncated u8 operand"));
  EXPECT_EQ(*warning, "truncated u8 operand");
  const TpWarning copy = warning;
  EXPECT_EQ(copy, warning);

  TpCallName name;
  EXPECT_FALSE(name);
  EXPECT_EQ(name, std::nullopt);
  name = std::optional<std::string_view>("Srand");
  EXPECT_EQ(name, "Srand");
  EXPECT_EQ(*name, "Srand");
  const TpCallName empty_name = std::string_view();  // present, though empty
  EXPECT_TRUE(empty_name);
  EXPECT_NE(empty_name, TpCallName());
}

}  // namespace
}  // namespace quillmere::script
