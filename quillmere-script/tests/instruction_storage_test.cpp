// The compact containers behind loaded programs: the offset map, an instruction's operand list and the
// instruction store.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <stdexcept>
#include <vector>

#include "quillmere-script/src/instruction.hpp"
#include "quillmere-script/src/offset_index_map.hpp"
#include "quillmere-script/src/opcodes.hpp"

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

TEST(OffsetIndexMap, ASweepInOffsetOrderThenLaterEntriesAgreeWithAnOrdinaryMap) {
  // A sweep's entries (ascending offsets, indices 0, 1, 2, ...; gaps of 1 to 300 bytes, one far jump),
  // then what later decoding adds: re-entered offsets keep their index, new ones land anywhere, and a
  // reassigned sweep offset takes its new index.
  std::mt19937 rng(11);
  std::map<std::uint32_t, std::size_t> expected;
  OffsetIndexMap map;
  std::uint32_t offset = 70;
  for (std::size_t i = 0; i < 5000; ++i) {
    map.insert_or_assign(offset, i);
    expected[offset] = i;
    offset += i == 2500 ? 100000 : 1 + static_cast<std::uint32_t>(rng() % (i % 50 == 0 ? 300 : 6));
  }
  auto check = [&](const char* stage) {
    ASSERT_EQ(map.size(), expected.size()) << stage;
    for (std::uint32_t probe = 0; probe < offset + 70; probe += probe < 20000 ? 1 : 37) {
      const auto it = expected.find(probe);
      ASSERT_EQ(map.contains(probe), it != expected.end()) << stage << " " << probe;
      if (it != expected.end()) ASSERT_EQ(map.find(probe)->second, it->second) << stage << " " << probe;
      else ASSERT_EQ(map.find(probe), map.end()) << stage << " " << probe;
    }
    std::map<std::uint32_t, std::size_t> visited;
    for (const auto& [at, index] : map) ASSERT_TRUE(visited.emplace(at, index).second) << stage;
    EXPECT_EQ(visited, expected) << stage;
    OffsetIndexMap hashed;
    for (const auto& [at, index] : expected) hashed.try_emplace(at, index + 1);
    for (const auto& [at, index] : expected) hashed.insert_or_assign(at, index);
    EXPECT_EQ(map, hashed) << stage;
    EXPECT_EQ(hashed, map) << stage;
  };
  check("sweep");
  for (std::size_t i = 0; i < 3000; ++i) {
    const auto at = static_cast<std::uint32_t>(rng() % (offset + 64));
    EXPECT_EQ(map.try_emplace(at, 5000 + i), expected.try_emplace(at, 5000 + i).second);
  }
  map.shrink_to_fit();
  check("fragments");
  const std::uint32_t first = 70;  // the sweep's first offset, index 0
  map.insert_or_assign(first, 0);  // the index it has: nothing moves
  check("same index");
  map.insert_or_assign(first, 9);
  expected[first] = 9;
  check("reassigned");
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


// Hand-built instructions come back exactly as given, whether their names follow from the byte (and are
// not stored) or not, with texts, raw bytes and warnings in the store's side tables.
// The record the interpreter's loop reads in place says what the instruction's view says.
void expect_records_match_views(const TpInstructionStore& store) {
  const TpInstructionStore::Reader reader = store.reader();
  ASSERT_EQ(reader.size(), store.size());
  for (std::size_t i = 0; i < store.size(); ++i) {
    SCOPED_TRACE(i);
    const TpInstruction view = store[i];
    const TpCodeRecord record = reader.record(i);
    EXPECT_EQ(record.code(), view.opcode.code);
    // Named by the table's text for the byte, or for opcode 0xFF by the selector's name.
    const bool by_table = view.opcode.name.data() == kOpcodeNames[view.opcode.code].data();
    const bool by_selector = view.opcode.code == kOpScriptExtension && !view.operands.empty() &&
                             view.opcode.name.data() == script_extension_name(static_cast<std::uint8_t>(view.operands[0].number())).data();
    EXPECT_EQ(record.named_by_its_bytes(), view.opcode.known && (by_table || by_selector));
    ASSERT_EQ(record.operand_count(), view.operands.size());
    for (std::size_t n = 0; n < view.operands.size(); ++n) {
      EXPECT_EQ(record.operand_kind(n), view.operands[n].kind());
      EXPECT_EQ(record.operand_number(n), view.operands[n].number());
    }
    ASSERT_EQ(record.length(), view.length());
    for (std::size_t n = 0; n < view.length(); ++n) EXPECT_EQ(record.byte(n), view.raw.bytes()[n]);
    EXPECT_EQ(reader.offset_at(i), view.offset);
  }
}

TEST(TpInstructionStore, HandBuiltInstructionsComeBackAsGiven) {
  const auto make = [](std::uint64_t offset, TpOpcode opcode, std::vector<TpOperand> operands, TpCallName call,
                       std::vector<std::uint8_t> raw, TpWarning warning) {
    TpInstructionData data;
    data.offset = offset;
    data.opcode = opcode;
    data.operands.assign(operands.begin(), operands.end());
    data.known_call = call;
    data.raw = make_program_slice(std::move(raw));
    data.warning = std::move(warning);
    return data;
  };
  const std::string own_name = "add";  // the table's text for 0x20, but not the table's pointer
  const std::vector<TpInstructionData> cases = {
      make(0x10, TpOpcode::make_known(0x20, kOpcodeNames[0x20]), {}, {}, {0x20}, {}),
      make(0x11, TpOpcode::make_known(0x20, own_name), {}, {}, {0x20}, {}),
      make(0x12, TpOpcode::make_known(0x90, kOpcodeNames[0x90]), {TpOperand::u8(0x14)}, "Graph90_14?", {0x90, 0x14}, {}),
      make(0x14, TpOpcode::make_known(0x90, kOpcodeNames[0x90]), {TpOperand::u8(0x14)}, std::nullopt, {0x90, 0x14}, {}),
      make(0x16, TpOpcode::make_known(0x05, kOpcodeNames[0x05]), {TpOperand::string("hello")}, {}, {0x05, 1, 0}, {}),
      make(0x19, TpOpcode::make_known(0x0B, kOpcodeNames[0x0B]), {TpOperand::raw(std::vector<std::uint8_t>{9, 0, 8})}, {},
           {0x0B, 3, 9, 0, 8}, "truncated u8 operand"),
      make(0x1E, TpOpcode::make_unknown(0xEE), {}, {}, {0xEE}, {}),
      make(0x1F, TpOpcode::make_known(0xFF, "script_ret"), {TpOperand::u8(0xF8)}, {}, {0xFF, 0xF8}, {}),
      make(0x21, TpOpcode::make_known(0x37, kOpcodeNames[0x37]),
           {TpOperand::u8(0x81), TpOperand::offset(0x30), TpOperand::i32(-7)}, {}, {0x37, 0x81, 0x0F, 0x00, 0x79}, {}),
  };
  const TpInstructionStore store(cases);
  ASSERT_EQ(store.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const TpInstruction view = store[i];
    EXPECT_EQ(view.to_data(), cases[i]) << i;
    // The table's own text exactly where the given name was the table's own text.
    const char* table = kOpcodeNames[cases[i].opcode.code].data();
    EXPECT_EQ(view.opcode.name.data() == table, cases[i].opcode.name.data() == table) << i;
    EXPECT_EQ(store.offset_at(i), cases[i].offset);
    EXPECT_EQ(store.code_at(i), cases[i].opcode.code);
  }
  EXPECT_NE(store[1].opcode.name.data(), kOpcodeNames[0x20].data());
  EXPECT_EQ(store[1].opcode.name, "add");
  EXPECT_EQ(store[4].operands[0].text(), "hello");
  EXPECT_EQ(store[4].operands[0].number(), 0u);  // texts have no number, whatever index they are stored at
  EXPECT_EQ(store[5].warning, "truncated u8 operand");
  EXPECT_THROW((void)store.at(cases.size()), std::out_of_range);
  expect_records_match_views(store);

  // A copy, an append of a store to itself's copy and a truncation keep every side table in step.
  TpInstructionStore doubled = store;
  EXPECT_EQ(doubled, store);
  doubled.append(store);
  ASSERT_EQ(doubled.size(), 2 * cases.size());
  for (std::size_t i = 0; i < doubled.size(); ++i) EXPECT_EQ(doubled[i].to_data(), cases[i % cases.size()]) << i;
  doubled.truncate(cases.size() + 5);
  doubled.push_back(cases[8]);
  for (std::size_t i = 0; i < doubled.size(); ++i)
    EXPECT_EQ(doubled[i].to_data(), cases[i < cases.size() + 5 ? i % cases.size() : 8]) << i;
  doubled.truncate(cases.size());
  EXPECT_EQ(doubled, store);
}

// Decoded instructions read their bytes from the program's code buffer and take names, call names and
// texts from the table, the operands and the text arena; operands dropped for a cut instruction take
// their texts with them.
TEST(TpInstructionStore, DecodedInstructionsShareTheCodeAndDropCutOperands) {
  // push_string "ab", grp1 0x14, script_extension 0xF8, then the text.
  const ProgramSlice code = make_program_slice({0x05, 0x07, 0x00, 0x90, 0x14, 0xFF, 0xF8, 'a', 'b', 0});
  const DecodeResult result = decode_instructions(code, 0x10, 0, 7, {}, false);
  const TpInstructionStore& store = result.instructions;
  ASSERT_EQ(store.size(), 3u);
  EXPECT_EQ(store[0].operands[0].text(), "ab");
  EXPECT_EQ(store[0].raw.bytes().data(), code.bytes().data());
  EXPECT_EQ(store[1].opcode.name.data(), kOpcodeNames[0x90].data());
  EXPECT_EQ(store[1].known_call, native_call_name(0x90, 0x14));
  EXPECT_EQ(store[2].opcode.name, "script_ret");
  EXPECT_EQ(store[2].raw.bytes().data(), code.bytes().data() + 5);
  expect_records_match_views(store);
  // Named by its selector: by its bytes, though not by the table's text for 0xFF.
  EXPECT_TRUE(store.reader().record(2).named_by_its_bytes());
  EXPECT_NE(store[2].opcode.name.data(), kOpcodeNames[0xFF].data());

  TpInstructionStore built(code);
  const std::size_t mark = built.operand_mark();
  built.add_text_operand(TpOperand::Kind::String, "dropped");
  built.add_operand(TpOperand::Kind::U8, 1);
  built.rewind_operands(mark);
  built.add_decoded(0x10, 0, 3, 0x05, false, mark, std::nullopt);
  built.add_text_operand(TpOperand::Kind::String, "kept");
  built.add_decoded(0x13, 3, 2, 0x05, true, built.operand_mark() - 1, std::string("a warning"));
  ASSERT_EQ(built.size(), 2u);
  EXPECT_TRUE(built[0].operands.empty());
  EXPECT_EQ(built[0].opcode, TpOpcode::make_unknown(0x05));
  EXPECT_EQ(built[1].operands, std::vector{TpOperand::string("kept")});
  EXPECT_EQ(built[1].warning, "a warning");
  EXPECT_EQ(built[1].raw.bytes().data(), code.bytes().data() + 3);
  expect_records_match_views(built);
}

}  // namespace
}  // namespace quillmere::script
