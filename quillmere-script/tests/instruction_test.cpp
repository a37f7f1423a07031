/*
 * Checks the bytecode decoder against small hand-written byte programs and against random ones.
 * Most tests pass bytes through make_program_slice into decode_instructions and inspect the
 * resulting instructions, offset map, strings and warnings. A value-parameterized table covers the
 * operand encodings, and separate tests cover the sweep: its bound, its stop rule, truncation and
 * cuts at start points. The randomized test uses the full decode as the reference for the lighter
 * outline sweep, then a fresh outline as the reference for an incremental one. Slices and the
 * opcode table have tests of their own.
 */
#include "quillmere-script/src/instruction.hpp"

#include <gtest/gtest.h>

#include <random>

#include "quillmere-script/src/opcodes.hpp"

namespace quillmere::script {
namespace {

using Bytes = std::vector<std::uint8_t>;
using K = TpOperand::Kind;

// Sweeps the whole buffer from index 0. `base` is the address of byte 0, so reported offsets, jump
// targets and `start_points` are addresses that include it, while the begin and end arguments are
// plain buffer indexes.
DecodeResult decode(const Bytes& bytes, std::uint64_t base = 0, std::set<std::uint32_t> start_points = {},
                    bool stop = false) {
  return decode_instructions(make_program_slice(bytes), base, 0, bytes.size(), start_points, stop);
}

// The single instruction of `bytes`.
TpInstructionData decode_one(const Bytes& bytes, std::uint64_t base = 0) {
  // Bytes after the first instruction may decode into further ones; only the first is returned.
  DecodeResult r = decode(bytes, base);
  EXPECT_GE(r.instructions.size(), 1u);
  // at() throws on an empty result, so a decode that yields nothing fails the test instead of
  // reading past the vector.
  return r.instructions.at(0).to_data();
}

// Walks all 256 byte values and counts the rows that exist, so adding or removing an opcode means
// updating the total below.
TEST(OpcodeTable, HasOneRowPerNamedOpcodeIndexedByByte) {
  EXPECT_EQ(opcode_table().size(), kOpcodeCount);
  int named = 0;
  // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would not end.
  for (int b = 0; b < 256; ++b) {
    const OpcodeInfo* info = opcode_info(static_cast<std::uint8_t>(b));
    if (info == nullptr) continue;
    ++named;
    EXPECT_EQ(info->code, b);
    // Compares row pointers, so looking up a mnemonic must lead back to this very row. Two rows
    // sharing a mnemonic would fail here for at least one of them.
    EXPECT_EQ(opcode_by_mnemonic(info->mnemonic), info) << info->mnemonic;
  }
  EXPECT_EQ(named, 161);
  // A sample of the 95 byte values without a row (256 - 161); the count above covers the rest.
  for (std::uint8_t b : {0x07, 0x3D, 0x41, 0x4A, 0x4F, 0x5C, 0x72, 0x76, 0x82, 0x8F, 0x93, 0xA1, 0xB1, 0xC1, 0xCF,
                         0xD1, 0xD3, 0xD9, 0xE1, 0xEB, 0xF3, 0xF6, 0xFC, 0xFE})
    EXPECT_EQ(opcode_info(b), nullptr) << int(b);
  EXPECT_EQ(opcode_info(0x03)->operand_text, "u8 form; >= 0: form+1 varints; 0x80|size: i8/i16/u32/u64 literal");
  EXPECT_EQ(opcode_info(0x15)->mnemonic, "jc");
  EXPECT_EQ(opcode_info(0xF5)->mnemonic, "slot_mul_add_slot");
}

// One encoding and its expected decode. `length` counts the bytes the instruction consumes, opcode
// included, and must not exceed the size of `bytes`, because the test takes a prefix of that
// length.
struct OperandCase {
  const char* what;
  Bytes bytes;
  std::uint64_t base;
  // Also selects the branch in the test: a null name expects opcode.known to be false.
  const char* name;  // nullptr: Unknown
  std::vector<TpOperand> operands;
  std::size_t length;
  const char* warning;  // nullptr: none
};

// Adds no state of its own; it exists to tie OperandCase to the TEST_P below.
class DecodeTable : public ::testing::TestWithParam<OperandCase> {};

TEST_P(DecodeTable, DecodesOneInstruction) {
  const OperandCase& c = GetParam();
  TpInstructionData ins = decode_one(c.bytes, c.base);
  EXPECT_EQ(ins.offset, c.base);
  // Holds for bytes without a row too: an unknown instruction still reports the byte it was
  // decoded from.
  EXPECT_EQ(ins.opcode.code, c.bytes[0]);
  if (c.name) {
    EXPECT_TRUE(ins.opcode.known);
    EXPECT_EQ(ins.opcode.name, c.name);
  } else {
    EXPECT_FALSE(ins.opcode.known);
  }
  EXPECT_EQ(ins.operands, c.operands);
  EXPECT_EQ(ins.length(), c.length);
  // The raw bytes must be exactly the consumed prefix, so bytes left over after a truncated or
  // complete operand do not belong to the instruction.
  EXPECT_TRUE(std::ranges::equal(ins.raw.bytes(), std::span(c.bytes).first(c.length)));
  if (c.warning) {
    // Wrapping the literal in a std::string compares the text rather than the pointer.
    EXPECT_EQ(ins.warning, std::optional<std::string>(c.warning));
  } else {
    EXPECT_EQ(ins.warning, std::nullopt);
  }
}

// Short names that keep the table rows below readable. The operand kind is part of the comparison:
// u8(3) and i32(3) are built by different factories to tell a raw byte from a signed value.
TpOperand u8(std::uint8_t v) { return TpOperand::u8(v); }
TpOperand u16(std::uint16_t v) { return TpOperand::u16(v); }
TpOperand i32(std::int32_t v) { return TpOperand::i32(v); }
TpOperand off(std::uint32_t v) { return TpOperand::offset(v); }

// Displacements count from the instruction's start: jc at 0x100 with FE FF (-2) targets 0xFE.
// Varints take seven bits per byte, low group first, and sign-extend: FF 7E is 127 + (126 << 7) =
// 16255, minus 2^14 gives -129. A wvarint splits its value into the low two bits and the rest:
// 0x0D is 13, giving 1 and 3. On truncation, items already read stay: the cut u64 keeps its low
// half and length 6, whereas push_dword with two of four bytes has no operand and length 1.
INSTANTIATE_TEST_SUITE_P(
    Encodings, DecodeTable,
    ::testing::Values(
        OperandCase{"push_word", {0x01, 0x34, 0x12}, 0, "push_word", {u16(0x1234)}, 3, nullptr},
        OperandCase{"push_byte keeps the raw byte", {0x00, 0xFF}, 0, "push_byte", {u8(0xFF)}, 2, nullptr},
        OperandCase{"push_dword", {0x02, 1, 2, 3, 4}, 0, "push_dword", {TpOperand::u32(0x04030201)}, 5, nullptr},
        OperandCase{"inline bytes", {0x0B, 0x03, 0xAA, 0xBB, 0xCC}, 0, "copy_inline",
                    {TpOperand::raw(Bytes{0xAA, 0xBB, 0xCC})}, 5, nullptr},
        OperandCase{"empty inline bytes", {0x0B, 0x00}, 0, "copy_inline", {TpOperand::raw(Bytes{})}, 2, nullptr},
        OperandCase{"inline bytes cut short", {0x0B, 0x03, 0xAA}, 0, "copy_inline", {TpOperand::raw(Bytes{0xAA})}, 3,
                    "truncated u8 operand"},
        OperandCase{"u16 list of count+1 slots", {0xE3, 0x01, 0x10, 0x00, 0x20, 0x00}, 0, "push_frame_slots",
                    {u8(1), u16(0x10), u16(0x20)}, 6, nullptr},
        OperandCase{"jc with target", {0x15, 0x08, 0xFE, 0xFF}, 0x100, "jc", {u8(8), off(0xFE)}, 4, nullptr},
        OperandCase{"jc without target", {0x15, 0x02}, 0, "jc", {u8(2)}, 2, nullptr},
        OperandCase{"rel16 wraps modulo 2^32", {0x13, 0xF0, 0xFF}, 0x8, "jmp_rel", {off(0xFFFFFFF8)}, 3, nullptr},
        OperandCase{"packed i8", {0x03, 0x80, 0xFF}, 0, "push_packed", {u8(0x80), i32(-1)}, 3, nullptr},
        OperandCase{"packed i16", {0x03, 0x81, 0x00, 0x80}, 0, "push_packed", {u8(0x81), i32(-32768)}, 4, nullptr},
        OperandCase{"packed u32", {0x03, 0x82, 0xFF, 0xFF, 0xFF, 0xFF}, 0, "push_packed", {u8(0x82), i32(-1)}, 6,
                    nullptr},
        OperandCase{"packed u64 keeps the low half", {0x03, 0x83, 5, 0, 0, 0, 9, 9, 9, 9}, 0, "push_packed",
                    {u8(0x83), i32(5)}, 10, nullptr},
        OperandCase{"packed u64 missing its high half", {0x03, 0x83, 5, 0, 0, 0, 9}, 0, "push_packed",
                    {u8(0x83), i32(5)}, 6, "truncated u32 operand"},
        OperandCase{"packed varints", {0x03, 0x01, 0x7F, 0x05}, 0, "push_packed", {u8(1), i32(-1), i32(5)}, 4,
                    nullptr},
        OperandCase{"packed form without literal", {0x03, 0x84}, 0, "push_packed", {u8(0x84)}, 2, nullptr},
        OperandCase{"wvarint 0x7F", {0x0D, 0x7F}, 0, "store_imm", {u8(3), i32(-1)}, 2, nullptr},
        OperandCase{"wvarint 0x05", {0x0D, 0x05}, 0, "store_imm", {u8(1), i32(1)}, 2, nullptr},
        OperandCase{"varint of two bytes", {0x12, 0x80, 0x01}, 0, "adjust_base", {i32(128)}, 3, nullptr},
        OperandCase{"varint negative two bytes", {0x12, 0xFF, 0x7E}, 0, "adjust_base", {i32(-129)}, 3, nullptr},
        OperandCase{"tenth varint byte ends it", {0x12, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00},
                    0, "adjust_base", {i32(0)}, 11, nullptr},
        OperandCase{"varint cut short", {0x12, 0x80, 0x80}, 0, "adjust_base", {}, 3, "truncated u8 operand"},
        OperandCase{"i8 sign-extended", {0x3C, 0xFE}, 0, "shift_imm", {i32(-2)}, 2, nullptr},
        OperandCase{"script_ret", {0xFF, 0xF8}, 0, "script_ret", {u8(0xF8)}, 2, nullptr},
        OperandCase{"script_load", {0xFF, 0xF0}, 0, "script_load", {u8(0xF0)}, 2, nullptr},
        OperandCase{"script_free", {0xFF, 0xF1}, 0, "script_free", {u8(0xF1)}, 2, nullptr},
        OperandCase{"script_call", {0xFF, 0x00}, 0, "script_call", {u8(0)}, 2, nullptr},
        OperandCase{"lone script_extension", {0xFF}, 0, "script_extension", {}, 1, "truncated u8 operand"},
        OperandCase{"truncated push_dword", {0x02, 0x01, 0x02}, 0, "push_dword", {}, 1, "truncated u32 operand"},
        OperandCase{"later items still attempted", {0xF4, 0x01, 0x00, 0x02}, 0, "slot_mul_add_abs", {u16(1)}, 3,
                    "truncated u16 operand"},
        OperandCase{"opcode 07 has no row", {0x07, 0x00}, 0, nullptr, {}, 1, nullptr},
        OperandCase{"opcode FC has no row", {0xFC}, 0, nullptr, {}, 1, nullptr},
        OperandCase{"opcode FE has no row", {0xFE}, 0, nullptr, {}, 1, nullptr},
        OperandCase{"debug_inspect reads one byte", {0xE0, 0x42}, 0, "debug_inspect", {u8(0x42)}, 2, nullptr},
        OperandCase{"five items", {0xDD, 0x81, 0x05, 0x00, 0x04, 0x00, 0x0D, 0x03}, 0x20, "cmp_slot_ptr_jmp",
                    {u8(0x81), off(0x25), u16(4), u8(1), i32(3), i32(3)}, 8, nullptr}),
    [](const auto& info) {
      std::string name;
      // Test names may not contain spaces or punctuation, so these become underscores, and labels
      // must still differ afterwards. The cast matters because isalnum is undefined for negative
      // char values.
      for (char ch : std::string(info.param.what)) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return name;
    });

// A known call needs both the opcode byte that selects the group and the id byte after it; without
// a name for the pair, known_call stays empty.
TEST(DecodeInstructions, NativeGroupOpcodesNameTheirCall) {
  struct Case {
    Bytes bytes;
    std::optional<std::string_view> call;
  };
  const Case cases[] = {
      {{0x80, 0x00}, "Srand"},
      {{0x80, 0xCF}, "NativeSystemCall"},
      {{0x80, 0x03}, std::nullopt},
      {{0x91, 0x00}, std::nullopt},
      {{0xA0, 0x00}, "SoundQueryChannelCount"},
      {{0xD0, 0x00}, std::nullopt},  // extension group: an id, but no call name
      {{0xE0, 0x00}, std::nullopt},
      {{0x80}, std::nullopt},        // id missing
  };
  for (const Case& c : cases) {
    TpInstructionData ins = decode_one(c.bytes);
    // Prints -1 when the case has no id byte, which also avoids reading past the one-byte input.
    EXPECT_EQ(ins.known_call, c.call) << int(c.bytes[0]) << " " << (c.bytes.size() > 1 ? int(c.bytes[1]) : -1);
  }
  // A cut native call has no name.
  DecodeResult r = decode({0x80, 0x00}, 0, {1});
  EXPECT_EQ(r.instructions[0].known_call, std::nullopt);
}

// Text that starts with a UTF-8 byte order mark is read as UTF-8 without the mark; other text is
// read as cp932. Either way the result is UTF-8, so 82 A0 comes out as E3 81 82.
TEST(DecodeInstructions, PushStringResolvesAndReportsUnresolvedTexts) {
  // 05 03 00 at 0x10: displacement 3 points just past the instruction.
  struct Case {
    Bytes text;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {{'A', 'B', 0}, "AB"},
      {{0}, ""},
      {{0xEF, 0xBB, 0xBF, 'A', 0}, "A"},
      {{0xEF, 0xBB, 0xBF, 0xC3, 0xA9, 0}, "\xC3\xA9"},
      {{0xFF, 0xFE, 0x41, 0x00, 0x42, 0x00}, std::nullopt},  // UTF-16 text ends at its first zero byte
      {{0x82, 0xA0, 'x', 0}, "\xE3\x81\x82x"},                 // cp932
      {{0xA0, 0}, std::nullopt},                             // not Shift_JIS
      {{0x82, 0}, std::nullopt},                             // lead byte without its trail
      {{'A', 'B'}, std::nullopt},                            // no NUL before the end
  };
  for (const Case& c : cases) {
    // The text is appended directly after the instruction, at index 3, which is address 0x10 + 3 =
    // 0x13.
    Bytes bytes = {0x05, 0x03, 0x00};
    bytes.insert(bytes.end(), c.text.begin(), c.text.end());
    // The end bound of 3 keeps the text from being decoded as code, yet the string lookup may
    // still read beyond it, up to the end of the buffer.
    DecodeResult r = decode_instructions(make_program_slice(bytes), 0x10, 0, 3, {}, false);
    ASSERT_EQ(r.instructions.size(), 1u);
    const TpInstruction& ins = r.instructions[0];
    ASSERT_EQ(ins.operands.size(), 1u);
    if (c.expected) {
      EXPECT_EQ(ins.operands[0], TpOperand::string(*c.expected));
      // Resolved texts are also collected for the whole decode, besides being stored in the
      // operand.
      EXPECT_EQ(r.strings, std::vector<std::string>{*c.expected});
      EXPECT_TRUE(r.warnings.empty());
    } else {
      // When the text can't be resolved the operand falls back to the target address, so the
      // reference itself is not lost.
      EXPECT_EQ(ins.operands[0], TpOperand::offset(0x13));
      EXPECT_EQ(ins.warning, "unresolved string reference 0x00000013");
      // The decode-wide list repeats the instruction's warning with the instruction's own address,
      // 0x10, in front.
      EXPECT_EQ(r.warnings, std::vector<std::string>{"0x00000010: unresolved string reference 0x00000013"});
      EXPECT_TRUE(r.strings.empty());
    }
  }
}

TEST(DecodeInstructions, PushStringTargetOutsideTheBuffer) {
  // Displacement -0x20 from offset 0x10 lies below the base.
  DecodeResult r = decode_instructions(make_program_slice({0x05, 0xE0, 0xFF}), 0x10, 0, 3, {}, false);
  // 0x10 - 0x20 is -0x10, which wraps to 0xFFFFFFF0 in 32 bits. No byte of the buffer has that
  // address, so the operand stays an offset and a warning is set.
  EXPECT_EQ(r.instructions[0].operands[0], TpOperand::offset(0xFFFFFFF0));
  EXPECT_EQ(r.instructions[0].warning, "unresolved string reference 0xfffffff0");
}

TEST(DecodeInstructions, SweepsInOrderAndMapsOffsets) {
  // Splits into push_word (3 bytes), add, ret and an unknown byte, at 0x10, 0x13, 0x14 and 0x15.
  // The unknown byte takes one byte and gets an entry like the others.
  DecodeResult r = decode({0x01, 0x34, 0x12, 0x20, 0x17, 0x07}, 0x10);
  ASSERT_EQ(r.instructions.size(), 4u);
  EXPECT_EQ(r.instructions[1].offset, 0x13u);
  EXPECT_EQ(r.instructions[1].opcode.name, "add");
  // The map goes from an instruction's address to its index in the instruction list.
  EXPECT_EQ(r.offsets.at(0x14), 2u);
  EXPECT_EQ(r.offsets.size(), 4u);
}

TEST(DecodeInstructions, LastInstructionMayReadPastTheBound) {
  const Bytes bytes = {0x20, 0x02, 1, 2, 3, 4, 0x20};
  // The bound limits where an instruction may start, not what it may read. push_dword starts at
  // index 1, below 2, and takes its operand from indexes 2 to 5; the add at index 6 is not
  // decoded.
  DecodeResult r = decode_instructions(make_program_slice(bytes), 0, 0, 2, {}, false);
  ASSERT_EQ(r.instructions.size(), 2u);
  EXPECT_EQ(r.instructions[1].operands, std::vector{TpOperand::u32(0x04030201)});
}

TEST(DecodeInstructions, TruncatedOperandEndsTheSweep) {
  DecodeResult r = decode({0x20, 0x02, 0x01, 0x02});
  // push_dword has two of its four bytes. They are neither consumed nor decoded as instructions of
  // their own, since the sweep stops there.
  ASSERT_EQ(r.instructions.size(), 2u);
  EXPECT_EQ(r.instructions[1].length(), 1u);
  EXPECT_EQ(r.warnings, std::vector<std::string>{"0x00000001: truncated u32 operand"});
}

TEST(DecodeInstructions, CutsAnInstructionThatOverlapsAStartPoint) {
  // push_dword at 0x10; start point 0x11 lies inside it.
  DecodeResult r = decode({0x02, 0x20, 0x17, 0x00, 0x00}, 0x10, {0x11});
  // The sweep resumes at the start point: the cut byte, then add, ret and a push_byte made of the
  // last two zeros.
  ASSERT_EQ(r.instructions.size(), 4u);
  const TpInstruction& cut = r.instructions[0];
  EXPECT_FALSE(cut.opcode.known);
  // A cut instruction loses its name and operands but keeps its opcode byte.
  EXPECT_EQ(cut.opcode.code, 0x02);
  EXPECT_EQ(cut.length(), 1u);
  EXPECT_TRUE(cut.operands.empty());
  EXPECT_EQ(r.instructions[1].offset, 0x11u);
  EXPECT_EQ(r.instructions[1].opcode.name, "add");
  EXPECT_EQ(r.instructions[2].opcode.name, "ret");
}

TEST(DecodeInstructions, CutClearsTheWarningOfATruncatedInstruction) {
  // store_imm_frame: its u16 is read, its wvarint runs off the end; start point 2 lies inside the u16.
  DecodeResult r = decode({0x0E, 0x01, 0x00, 0x80}, 0, {0x02});
  EXPECT_EQ(r.instructions[0].warning, std::nullopt);
  // The cut runs up to the start point, so it keeps two bytes here, not just the opcode.
  EXPECT_EQ(r.instructions[0].length(), 2u);
  EXPECT_TRUE(r.warnings.empty());
  // Truncation alone would have ended the sweep, but the cut lets it go on at address 2, where 00
  // 80 is a complete push_byte.
  ASSERT_EQ(r.instructions.size(), 2u);
  EXPECT_EQ(r.instructions[1].opcode.name, "push_byte");
  // Without the start point the truncated instruction keeps its warning.
  EXPECT_EQ(decode({0x0E, 0x01, 0x00, 0x80}).warnings, std::vector<std::string>{"0x00000000: truncated u8 operand"});
}

TEST(DecodeInstructions, StopsAfterTheFirstTerminatorWhenAsked) {
  const Bytes bytes = {0x20, 0x14, 0x20, 0x17};
  // The terminator 0x14 itself is included, hence two instructions. Without the flag the sweep
  // runs on past it.
  EXPECT_EQ(decode(bytes, 0, {}, true).instructions.size(), 2u);
  EXPECT_EQ(decode(bytes, 0, {}, false).instructions.size(), 4u);
  // script_ret ends a run too; script_call does not.
  EXPECT_EQ(decode({0xFF, 0xF8, 0x20}, 0, {}, true).instructions.size(), 1u);
  EXPECT_EQ(decode({0xFF, 0x01, 0x20}, 0, {}, true).instructions.size(), 2u);
}

TEST(DecodeInstructions, StartBeyondTheBoundDecodesNothing) {
  const ProgramSlice code = make_program_slice({0x20, 0x20});
  // Begin index 5 lies past the two-byte buffer although it is below the end bound of 9.
  EXPECT_TRUE(decode_instructions(code, 0, 5, 9, {}, false).instructions.empty());
  // An end bound past the buffer is limited to the buffer, so just the second byte is decoded.
  EXPECT_EQ(decode_instructions(code, 0, 1, 9, {}, false).instructions.size(), 1u);
}

TEST(OutlineInstructions, GivesTheFullDecodesBoundariesOperandCountsAndTargetsAlsoWhenResweptInParts) {
  // Random code (every opcode byte, operands cut short at the buffer end, start points inside
  // instructions): the outline's instructions, operand count and code targets are the full decode's.
  std::mt19937 rng(5);
  for (int round = 0; round < 3000; ++round) {
    Bytes code(1 + rng() % 80);
    for (auto& b : code) b = static_cast<std::uint8_t>(rng());
    // Puts script_ret at the front in every fourth round, as random bytes would seldom produce it.
    // For a one-byte program 1 % 1 is 0, so the second write replaces the first instead of going
    // out of bounds.
    if (round % 4 == 0) code[0] = kOpScriptExtension, code[1 % code.size()] = kSelectorScriptRet;
    const std::uint64_t base = 16 + rng() % 3;
    std::set<std::uint32_t> start_points;
    // Adds up to three addresses inside the code; duplicates collapse in the set.
    for (unsigned n = rng() % 4; n > 0; --n) start_points.insert(static_cast<std::uint32_t>(base + rng() % code.size()));
    // Every fifth round ends the sweep early, possibly at 0, which decodes nothing, so
    // instructions reading past the bound are covered as well.
    const std::size_t end = round % 5 == 0 ? rng() % code.size() : code.size();

    SweepOutline outline;
    outline_instructions(code, base, end, start_points, outline);
    const DecodeResult full = decode_instructions(make_program_slice(code), base, 0, end, start_points, false);
    // Must be an ASSERT: the loop below indexes the outline by positions of the full decode.
    ASSERT_EQ(outline.instructions.size(), full.instructions.size()) << round;
    std::size_t operands = 0;
    std::vector<std::uint32_t> targets;
    for (std::size_t i = 0; i < full.instructions.size(); ++i) {
      const TpInstruction ins = full.instructions[i];
      ASSERT_EQ(outline.instructions[i].offset, ins.offset) << round << " " << i;
      ASSERT_EQ(outline.instructions[i].length, ins.raw.size()) << round << " " << i;
      ASSERT_EQ(outline.instructions[i].terminator, is_terminator(ins)) << round << " " << i;
      operands += ins.operands.size();
      // The offset of a push_string refers to text, not code, so it is no jump target. Its
      // operands were already added to the count above.
      if (ins.opcode.code == kOpPushString) continue;
      for (const TpOperandView operand : ins.operands)
        if (operand.kind() == K::Offset) targets.push_back(operand.number());
    }
    EXPECT_EQ(outline.operand_count, operands) << round;
    // Vector equality also checks the order and the repeats: targets appear in instruction order
    // and are not deduplicated.
    EXPECT_EQ(outline.targets, targets) << round;

    // More start points, some inside instructions, some on boundaries: the re-sweep gives what a fresh
    // sweep gives.
    std::set<std::uint32_t> more;
    for (unsigned n = 1 + rng() % 5; n > 0; --n) more.insert(static_cast<std::uint32_t>(base + rng() % code.size()));
    std::vector<std::uint32_t> added;
    // insert().second is true just for new points, so `added` omits those already in effect. It is
    // ascending because `more` is a set.
    for (std::uint32_t point : more)
      if (start_points.insert(point).second) added.push_back(point);
    // Updates the earlier outline in place. start_points already contains the added points at this
    // moment, so the call gets both the complete set and the difference.
    reoutline_instructions(code, base, end, start_points, added, outline);
    SweepOutline fresh;
    outline_instructions(code, base, end, start_points, fresh);
    EXPECT_EQ(outline.instructions, fresh.instructions) << round;
    EXPECT_EQ(outline.targets, fresh.targets) << round;
    EXPECT_EQ(outline.operand_count, fresh.operand_count) << round;
  }
}

TEST(ProgramSlice, SharesBytesAndComparesByContent) {
  ProgramSlice all = make_program_slice({1, 2, 3, 1, 2});
  // Arguments are begin and end indexes, end exclusive: both slices hold 1, 2 although they come
  // from different positions.
  ProgramSlice a = all.subslice(0, 2);
  ProgramSlice b = all.subslice(3, 5);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, all.subslice(1, 3));
  // The sub-slice still refers to the whole five-byte buffer rather than to one of its own two
  // bytes.
  EXPECT_EQ(a.buffer(), all.buffer());
  EXPECT_EQ(program_slice_debug_text(all.subslice(1, 4)), "[2, 3, 1]");
  EXPECT_EQ(program_slice_debug_text(ProgramSlice()), "[]");
  // End 6 is past the five bytes. EXPECT_THROW also accepts types derived from logic_error, such
  // as out_of_range.
  EXPECT_THROW((void)all.subslice(4, 6), std::logic_error);
}

}  // namespace
}  // namespace quillmere::script
