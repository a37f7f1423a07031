#include "quillmere-script/src/tp_program.hpp"

#include <gtest/gtest.h>

#include "platform/bytes/checked.hpp"

namespace quillmere::script {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A file whose first eight bytes give `header_length` and `code_size`, zero padding up to
// `header_length`, then `body`.
Bytes with_header(std::uint32_t header_length, std::uint32_t code_size, const Bytes& body) {
  Bytes out(std::max<std::uint32_t>(header_length, 8), 0);
  platform::store_le<std::uint32_t>(out.data(), header_length);
  platform::store_le<std::uint32_t>(out.data() + 4, code_size);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// The header declares exactly the body as code.
Bytes with_header(const Bytes& body) { return with_header(16, static_cast<std::uint32_t>(body.size()), body); }

TpProgram load(const Bytes& bytes) { return load_tp_program("test._tp", bytes); }

std::vector<std::uint64_t> offsets_of(const TpProgram& p) {
  std::vector<std::uint64_t> out;
  for (const TpInstruction& i : *p.instructions) out.push_back(i.offset);
  return out;
}

TEST(LoadTpProgram, EmptyFile) {
  TpProgram p = load({});
  EXPECT_EQ(p.script_name, "test._tp");
  EXPECT_TRUE(p.instructions->empty());
  EXPECT_TRUE(p.labels->empty());
  EXPECT_TRUE(p.functions->empty());
  EXPECT_TRUE(p.strings->empty());
  EXPECT_TRUE(p.warnings.empty());
  EXPECT_TRUE(p.code.empty());
  EXPECT_EQ(p.module_size, 0u);
}

TEST(LoadTpProgram, HeaderRecognition) {
  struct Case {
    const char* what;
    Bytes file;
    bool header;
  };
  const Bytes body = {0x20, 0x20, 0x17, 0x20};
  Bytes nonzero_padding_sizes_match = with_header(body);
  nonzero_padding_sizes_match[9] = 1;
  Bytes nonzero_padding_sizes_differ = with_header(16, 3, body);
  nonzero_padding_sizes_differ[9] = 1;
  Bytes beyond_file = with_header(16, 4, body);
  platform::store_le<std::uint32_t>(beyond_file.data(), 21);
  const Case cases[] = {
      {"five bytes", {0x05, 0x00, 0x00, 0x00, 0x20}, false},
      {"length 12, sizes match", with_header(12, 4, body), true},
      {"length 12, sizes differ", with_header(12, 5, body), false},
      {"length 8, sizes match", with_header(8, 4, body), true},
      {"length 16, zero padding, sizes differ", with_header(16, 1000, body), true},
      {"length 16, non-zero padding, sizes match", nonzero_padding_sizes_match, true},
      {"length 16, non-zero padding, sizes differ", nonzero_padding_sizes_differ, false},
      {"length beyond the file", beyond_file, false},
      {"length 7 even with matching sizes", with_header(7, 5, body), false},
  };
  for (const Case& c : cases) {
    const TpCodeRegion region = tp_code_region(c.file);
    EXPECT_EQ(region.has_header, c.header) << c.what;
    TpProgram p = load(c.file);
    const std::uint64_t first = c.header ? region.header_length : 0;
    ASSERT_FALSE(p.instructions->empty()) << c.what;
    EXPECT_EQ(p.instructions->front().offset, first) << c.what;
    EXPECT_EQ(p.code.size(), c.file.size() - first) << c.what;
    EXPECT_EQ(p.code_offset, first) << c.what;
  }
}

TEST(LoadTpProgram, FourToSevenBytesAreAllCode) {
  TpProgram p = load({0x20, 0x21, 0x22, 0x17, 0x20, 0x20});
  EXPECT_EQ(offsets_of(p), (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(p.module_size, 0u);
}

TEST(LoadTpProgram, CodeEndsAtTheLastRetOfTheDeclaredRegion) {
  // 16: add, ret, add, ret, then "AB" (never decoded: no target points there).
  const Bytes file = with_header({0x20, 0x17, 0x20, 0x17, 'A', 'B', 0});
  TpProgram p = load(file);
  EXPECT_EQ(offsets_of(p), (std::vector<std::uint64_t>{16, 17, 18, 19}));
  EXPECT_EQ(p.module_size, 7u);
  EXPECT_EQ(p.code.size(), 7u);

  // Without any ret the declared region is decoded to its end, and not beyond it.
  TpProgram q = load(with_header(16, 3, {0x20, 0x20, 0x20, 0x20, 0x20}));
  EXPECT_EQ(offsets_of(q), (std::vector<std::uint64_t>{16, 17, 18}));
  EXPECT_EQ(q.module_size, 5u);

  // A ret byte inside an operand counts as well; the instruction holding it may read past the end.
  TpProgram r = load(with_header({0x02, 0x17, 0x00, 0x00, 0x00, 0x20}));
  EXPECT_EQ(offsets_of(r), (std::vector<std::uint64_t>{16}));
}

TEST(LoadTpProgram, ModuleSizeIsTheLargerOfCodeSizeAndTheBytesAfterTheHeader) {
  EXPECT_EQ(load(with_header(16, 100, {0x17})).module_size, 100u);
  EXPECT_EQ(load(with_header(16, 0, {0x17, 0x20})).module_size, 2u);
}

TEST(LoadTpProgram, BranchIntoAnInstructionAfterRetCutsAndRedecodes) {
  // 0x10 jc 8 -> 0x16; 0x14 ret; 0x15 push_dword 20 20 17 17 hides add, add, ret, ret from 0x16.
  const Bytes file = with_header({0x15, 0x08, 0x06, 0x00, 0x17, 0x02, 0x20, 0x20, 0x17, 0x17});
  TpProgram p = load(file);
  EXPECT_EQ(offsets_of(p), (std::vector<std::uint64_t>{0x10, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19}));
  const TpInstruction& cut = (*p.instructions)[2];
  EXPECT_FALSE(cut.opcode.known);
  EXPECT_EQ(cut.opcode.code, 0x02);
  EXPECT_EQ(cut.length(), 1u);
  EXPECT_EQ((*p.instructions)[3].opcode.name, "add");
  EXPECT_EQ(p.labels->at(0x16), 3u);
  EXPECT_TRUE(p.functions->empty());  // a conditional branch target is no function
}

TEST(LoadTpProgram, NoRedecodeWhenATargetPointsBetweenTheTerminatorAndTheTarget) {
  Bytes body = {0x15, 0x08, 0x0B, 0x00,         // 0x10 jc -> 0x1B, inside the push_dword
                0x15, 0x08, 0x05, 0x00,         // 0x14 jc -> 0x19
                0x17,                           // 0x18 ret
                0x20,                           // 0x19 add: targeted, between the ret and 0x1B
                0x02, 0x20, 0x20, 0x17, 0x17};  // 0x1A push_dword
  TpProgram p = load(with_header(body));
  EXPECT_EQ(offsets_of(p), (std::vector<std::uint64_t>{0x10, 0x14, 0x18, 0x19, 0x1A}));

  // Without the branch to 0x19 the push_dword is cut at 0x1B.
  std::fill(body.begin() + 4, body.begin() + 8, 0x20);
  TpProgram q = load(with_header(body));
  EXPECT_EQ(offsets_of(q), (std::vector<std::uint64_t>{0x10, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B, 0x1C,
                                                       0x1D, 0x1E}));
}

TEST(LoadTpProgram, PushOffsetPastTheCodeEndDecodesAFragment) {
  // 0x10 push_offset -> 0x17; 0x13 ret; 0x14 "AB"; 0x17 add, add, jmp; 0x1A add (after the terminator).
  const Bytes file = with_header({0x06, 0x07, 0x00, 0x17, 'A', 'B', 0x00, 0x20, 0x20, 0x14, 0x20});
  TpProgram p = load(file);
  EXPECT_EQ(offsets_of(p), (std::vector<std::uint64_t>{0x10, 0x13, 0x17, 0x18, 0x19}));
  EXPECT_EQ(p.labels->at(0x17), 2u);
  ASSERT_EQ(p.functions->size(), 1u);
  EXPECT_EQ((*p.functions)[0], (TpFunction{"sub_00000017", 0x17}));
}

TEST(LoadTpProgram, FragmentsChainAndKeepTheirTexts) {
  // 0x10 push_offset -> 0x15; 0x13 ret; 0x14 pad;
  // 0x15 push_string -> 0x1C "A"; 0x18 push_offset -> 0x1E; 0x1B jmp; 0x1C "A\0";
  // 0x1E push_string -> 0x21, whose byte FD is no text; 0x21 FD (no row); 0x22 push_byte; 0x24 jmp.
  const Bytes file = with_header({0x06, 0x05, 0x00, 0x17, 0x00, 0x05, 0x07, 0x00, 0x06, 0x06, 0x00, 0x14, 'A', 0x00,
                                  0x05, 0x03, 0x00, 0xFD, 0x00, 0x20, 0x14});
  TpProgram p = load(file);
  EXPECT_EQ(offsets_of(p), (std::vector<std::uint64_t>{0x10, 0x13, 0x15, 0x18, 0x1B, 0x1E, 0x21, 0x22, 0x24}));
  EXPECT_EQ(*p.strings, std::vector<std::string>{"A"});
  EXPECT_EQ(p.warnings, std::vector<std::string>{"0x0000001E: unresolved string reference 0x00000021"});
  // An unresolved text reference that lands on decoded code names a function like any code address.
  std::vector<std::uint32_t> functions;
  for (const TpFunction& f : *p.functions) functions.push_back(f.offset);
  EXPECT_EQ(functions, (std::vector<std::uint32_t>{0x15, 0x1E, 0x21}));
}

TEST(LoadTpProgram, FunctionsComeFromCallsOnceEach) {
  // call_rel twice to 0x1A, jc to 0x1B, push_dword of 0x1A (no Offset operand, no function).
  const Bytes file = with_header({0xEE, 0x0A, 0x00, 0xEE, 0x07, 0x00, 0x15, 0x08, 0x05, 0x00, 0x20, 0x17});
  TpProgram p = load(file);
  ASSERT_EQ(p.functions->size(), 1u);
  EXPECT_EQ((*p.functions)[0], (TpFunction{"sub_0000001A", 0x1A}));
}

TEST(LoadTpProgram, FragmentsAreBoundedAgainstOverlappingTargets) {
  // Many push_offsets to descending targets in one long run of adds: each fragment would decode the
  // whole rest of the run again.
  constexpr int kTargets = 2000;
  constexpr int kRun = 20000;
  Bytes body;
  const std::size_t data_start = 16 + 3 * kTargets + 1;
  for (int k = 0; k < kTargets; ++k) {
    const std::size_t at = 16 + 3 * static_cast<std::size_t>(k);
    const std::size_t target = data_start + static_cast<std::size_t>(kTargets - k) * 8;
    const auto d = static_cast<std::uint16_t>(target - at);
    body.insert(body.end(), {0x06, static_cast<std::uint8_t>(d), static_cast<std::uint8_t>(d >> 8)});
  }
  body.push_back(0x17);
  body.insert(body.end(), kRun, 0x20);
  body.push_back(0x14);
  const Bytes file = with_header(16, static_cast<std::uint32_t>(3 * kTargets + 1), body);
  TpProgram p = load(file);
  EXPECT_LT(p.instructions->size(), file.size() + 70000);
  EXPECT_GT(p.instructions->size(), static_cast<std::size_t>(kRun));
}

TEST(InstructionIndexAt, DecodesOnDemandWithoutTouchingCopies) {
  // add; push_dword 20 20 17 17; ret. Offset 2 lies inside the push_dword.
  TpProgram p = load({0x20, 0x02, 0x20, 0x20, 0x17, 0x17, 0x17});
  ASSERT_EQ(p.instructions->size(), 3u);
  const TpProgram before = p;

  EXPECT_EQ(instruction_index_at(p, 1), 1u);          // known: nothing changes
  EXPECT_TRUE(p.instructions.shares_storage_with(before.instructions));
  EXPECT_EQ(instruction_index_at(p, 7), std::nullopt);  // past the end of the code
  EXPECT_EQ(instruction_index_at(p, 2), 3u);          // new: the previous instruction count
  EXPECT_EQ(offsets_of(p), (std::vector<std::uint64_t>{0, 1, 6, 2, 3, 4}));
  EXPECT_EQ(p.labels->at(4), 5u);
  EXPECT_EQ(instruction_index_at(p, 3), 4u);
  EXPECT_EQ(instruction_index_at(p, 2), 3u);
  EXPECT_EQ(p.instructions->size(), 6u);

  EXPECT_EQ(before.instructions->size(), 3u);  // the earlier copy never sees the append
  EXPECT_EQ(before.labels->count(2), 0u);
}

TEST(InstructionIndexAt, UsesTheCodeStartWhenTheProgramHasNoInstructions) {
  // Header declares no code; the bytes after it are only reachable on demand.
  TpProgram p = load(with_header(16, 0, {0x20, 0x17}));
  EXPECT_TRUE(p.instructions->empty());
  EXPECT_EQ(instruction_index_at(p, 15), std::nullopt);
  EXPECT_EQ(instruction_index_at(p, 16), 0u);
  EXPECT_EQ((*p.instructions)[0].offset, 16u);
  EXPECT_EQ((*p.instructions)[1].opcode.name, "ret");
}

}  // namespace
}  // namespace quillmere::script
