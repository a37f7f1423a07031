/*
 * Checks two helpers: the one that reads an instruction's second raw byte, giving 0 where there is
 * none, and the one that builds the single-ret program used after a failed load, whose fields are
 * compared one by one.
 */
#include "quillmere-vm/src/interpreter/program_helpers.hpp"

#include <gtest/gtest.h>

namespace quillmere::vm {
namespace {

TEST(InstructionOperandByte, SecondByteOrZero) {
  script::TpInstructionData instruction;
  // The helper takes an instruction as a store hands it out, so the data is wrapped in a store of
  // one. That store dies with the return statement, and the byte comes out by value.
  const auto byte_of = [](const script::TpInstructionData& data) {
    return instruction_operand_byte(script::TpInstructionStore{data}[0]);
  };
  EXPECT_EQ(byte_of(instruction), 0);
  instruction.raw = script::make_program_slice({0x17});
  EXPECT_EQ(byte_of(instruction), 0);
  instruction.raw = script::make_program_slice({0x30, 0x02, 0xFF});
  EXPECT_EQ(byte_of(instruction), 0x02);
}

TEST(EmptyProgram, OneReturnCarryingTheWarning) {
  const script::TpProgram program = make_empty_program("title._tp:main");
  EXPECT_EQ(program.script_name, "title._tp:main");
  EXPECT_EQ(program.warnings, std::vector<std::string>{"generated empty program after runtime load failure"});
  ASSERT_EQ(program.instructions->size(), 1u);
  const script::TpInstruction& ret = program.instructions->front();
  EXPECT_EQ(ret.offset, 16u);
  EXPECT_EQ(ret.opcode, script::TpOpcode::make_known(0x17, "ret"));
  EXPECT_TRUE(ret.operands.empty());
  EXPECT_FALSE(ret.known_call);
  EXPECT_EQ(std::vector<std::uint8_t>(ret.raw.bytes().begin(), ret.raw.bytes().end()), std::vector<std::uint8_t>{0x17});
  EXPECT_EQ(ret.warning, "generated empty program after runtime load failure");
  // The ret sits at offset 16 (0x10), and the map must lead from that offset to index 0.
  EXPECT_EQ(*program.labels, (script::OffsetIndexMap{{16, 0}}));
  EXPECT_TRUE(program.functions->empty());
  EXPECT_TRUE(program.strings->empty());
  // The ret's 0x17 lives in its own raw slice, so the program has no code bytes and a module size
  // of 0.
  EXPECT_TRUE(program.code.empty());
  EXPECT_EQ(program.module_size, 0u);
  EXPECT_EQ(make_child_thread_program().script_name, "DCTChildThread");
}

}  // namespace
}  // namespace quillmere::vm
