#include "quillmere-script/src/scenario_listing.hpp"

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/bytes/checked.hpp"
#include "quillmere-script/src/compiled_script.hpp"
#include "quillmere-script/tests/fixtures/scenario_writer.hpp"

namespace quillmere::script {
namespace {

using Bytes = std::vector<std::uint8_t>;
using fixtures::ScenarioWriter;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A bare code image from words and trailing bytes (code start 0).
Bytes image(std::initializer_list<std::uint32_t> words, std::initializer_list<std::uint8_t> tail = {}) {
  Bytes out(words.size() * 4);
  std::size_t i = 0;
  for (const std::uint32_t w : words) platform::store_le<std::uint32_t>(out.data() + 4 * i++, w);
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

ScenarioListing decode(const Bytes& bytes, std::vector<std::string>& warnings, std::vector<ScriptSub> subs = {}) {
  return decode_scenario_code(bytes, 0, subs, warnings);
}

std::vector<std::uint64_t> positions(const ScenarioListing& listing) {
  std::vector<std::uint64_t> out;
  for (const auto& i : listing.instructions) out.push_back(i.position);
  return out;
}

TEST(ScenarioMnemonic, NamedFamiliesAndUnnamedOpcodes) {
  const std::map<std::uint32_t, std::optional<std::string_view>> cases = {
      {0x00, "push_dword"}, {0x03, "push_string"}, {0x04, std::nullopt}, {0x18, "jmp"}, {0x1B, "ret"},
      {0x1D, std::nullopt}, {0x2B, "sar"}, {0x3F, "nargs"}, {0x7F, "line"}, {0xE7, "check_translator_note"},
      {0xF7, "resolver_entry"}, {0xF8, std::nullopt}, {0xFE, "source_line"}, {0xFF, std::nullopt},
      {0x100, "sys"}, {0x110, "wait"}, {0x13F, "sys"}, {0x140, "say"}, {0x15F, "msg"}, {0x160, "slct"},
      {0x17F, "slct"}, {0x180, "sound"}, {0x1FF, "snd"}, {0x200, "grp"}, {0x28A, "sprite_hide_all"},
      {0x3FF, "grp"}, {0x400, std::nullopt}, {0xFFFFFFFF, std::nullopt},
  };
  for (const auto& [opcode, name] : cases) EXPECT_EQ(scenario_mnemonic(opcode), name) << std::hex << opcode;
}

TEST(ReadScriptString, EncodingsByByteOrderMarkAndFailures) {
  struct Case {
    Bytes bytes;
    std::uint64_t position;
    std::optional<std::string> text;
    std::uint64_t next;
  };
  const Case cases[] = {
      {{'a', 'b', 0}, 0, "ab", 3},
      {{'x', 'a', 'b', 0, 'z'}, 1, "ab", 4},
      {{0x82, 0xA0, 0}, 0, "\u3042", 3},                        // Shift_JIS
      {{0xEF, 0xBB, 0xBF, 0xE3, 0x81, 0x82, 0}, 0, "\u3042", 7},  // UTF-8 after its mark
      {{0xFF, 0xFE, 0x42, 0x30, 0x41}, 0, std::nullopt, 0},     // no NUL to the end
      {{0xFF, 0xFE, 0x41, 0x00}, 0, "\uFFFD", 4},               // ends at the first zero byte, lone 0x41
      {{0xFE, 0xFF, 0x30, 0x42, 0}, 0, "\u3042", 5},            // UTF-16BE
      {{0xEF, 0xBB, 0}, 0, "\uFFFD", 3},                        // too short for a mark: Shift_JIS
      {{0}, 0, "", 1},
      {{'a', 0}, 2, std::nullopt, 0},  // past the end
  };
  for (const Case& c : cases) {
    const auto s = read_script_string(c.bytes, c.position);
    ASSERT_EQ(s.has_value(), c.text.has_value());
    if (!s) continue;
    EXPECT_EQ(s->text, *c.text);
    EXPECT_EQ(s->next, c.next);
  }
}

std::string dispatch_warning(std::uint32_t opcode, std::uint64_t position) {
  char text[96];
  std::snprintf(text, sizeof text, "opcode 0x%08X outside TCS dispatch range at 0x%08X", opcode,
                static_cast<unsigned>(position));
  return text;
}

// The main road: a written script whose code reaches subs, branch and call targets; every instruction
// reachable from an entry (a stretch runs to its last ret, data words end it) is listed exactly once and
// nothing else is.
TEST(DecodeScenarioCode, EveryReachableInstructionListedOnce) {
  ScenarioWriter w;
  auto skip = w.new_label();
  auto callee = w.new_label();
  auto sub = w.new_label();
  auto jump_only = w.new_label();
  w.add_namespace("main");
  w.add_sub("entry_b", sub);

  std::set<std::uint32_t> reachable;  // code-relative offsets of instruction starts
  auto mark = [&] { reachable.insert(w.here()); };
  mark(); w.push_dword(7);
  mark(); w.jc(skip);
  mark(); w.push_offset(callee);
  mark(); w.op(scenario_op::kCall);
  mark(); w.ret();
  w.word(0xDEAD0000);  // data: ends the stretch
  w.word(0x22);        // behind the data: reached by nothing
  w.bind(skip);
  mark(); w.push_string("hello");
  mark(); w.ret();
  w.word(0xDEAD0001);
  w.bind(callee);
  mark(); w.op(0x140);
  mark(); w.push_offset(jump_only);
  mark(); w.op(scenario_op::kJmp);
  w.word(0xDEAD0002);
  w.bind(jump_only);
  mark(); w.op(0x20);
  mark(); w.ret();
  w.bind(sub);
  const std::uint32_t sub_offset = w.here();
  mark(); w.op(0x7B, {1, 2, 3});
  mark(); w.ret();
  w.word(0x21);  // after the last ret
  const std::uint32_t strings = w.here();
  const Bytes file = w.build();
  const auto script = parse_compiled_script(file);
  ASSERT_TRUE(script);
  const std::uint64_t c = script->code_offset;

  std::set<std::uint32_t> listed;
  for (const auto& i : script->instructions) {
    EXPECT_TRUE(listed.insert(static_cast<std::uint32_t>(i.position - c)).second) << "listed twice at " << i.position;
    EXPECT_EQ(i.address, i.position - c + 28);
  }
  EXPECT_EQ(listed, reachable);
  // Stretches in the order they are decoded (the last entry added first): the sub, the code start, the
  // call target, the jump target, the branch target. Stretches without a string run into the strings.
  EXPECT_EQ(script->warnings, (std::vector<std::string>{
                                  dispatch_warning(0x6C6C6568, c + strings),
                                  dispatch_warning(0xDEAD0000, c + 32),
                                  dispatch_warning(0xDEAD0002, c + 72),
                                  dispatch_warning(0x6C6C6568, c + strings),
                                  dispatch_warning(0xDEAD0001, c + 52),
                              }));

  // Operands are the instruction's own, typed.
  const auto at = [&](std::uint32_t code_relative) -> const ScenarioInstruction& {
    for (const auto& i : script->instructions)
      if (i.position == c + code_relative) return i;
    throw std::runtime_error("not listed");
  };
  EXPECT_THAT(at(0).operands, ElementsAre(ScenarioValue{ScenarioInt{7}}));
  EXPECT_THAT(at(8).operands, ElementsAre(ScenarioValue{ScenarioOffset{40 + 28}}));
  const auto& push_string = at(40);
  EXPECT_EQ(push_string.mnemonic, "push_string");
  EXPECT_THAT(push_string.operands, ElementsAre(ScenarioValue{ScenarioString{"hello"}}));
  EXPECT_THAT(push_string.strings, ElementsAre(ScriptStringRef{"hello", static_cast<std::uint32_t>(c + strings)}));
  EXPECT_EQ(at(sub_offset).operands, (std::vector<ScenarioValue>{ScenarioInt{1}, ScenarioInt{2}, ScenarioInt{3}}));
  EXPECT_THAT(at(sub_offset + 16).operands, IsEmpty());
  EXPECT_EQ(script->main_end, c + 32);
  EXPECT_EQ(script->highest_end, file.size());  // the call target's stretch met no ret
}

TEST(DecodeScenarioCode, StretchRules) {
  struct Case {
    const char* what;
    Bytes bytes;
    std::vector<std::uint64_t> positions;
    std::vector<std::string> warnings;
  };
  const Case cases[] = {
      {"only a leading ret when no other ret follows", image({0x1B, 0x20, 0x21}), {0}, {}},
      {"everything up to the last ret", image({0x20, 0x1B, 0x21, 0x1B, 0x22}), {0, 4, 8, 12}, {}},
      {"no ret: up to the last whole instruction; a cut push is not listed",
       image({0x20, 0x00, 5, 0x21, 0x00}), {0, 4, 12}, {}},
      {"a cut non-push keeps the operands that fit", image({0x20, 0x7B, 1, 2}), {0, 4}, {}},
      {"an opcode above 0x3FF ends the stretch", image({0x20, 0x21, 0x400, 0x1B}), {0, 4},
       {"opcode 0x00000400 outside TCS dispatch range at 0x00000008"}},
      {"a ret before the bad opcode moves the end", image({0x1B, 0x20, 0x400}), {0},
       {"opcode 0x00000400 outside TCS dispatch range at 0x00000008"}},
      // push_string 16: the string at 16 ("\x1B") cuts the stretch there, though rets follow.
      {"a string position cuts the stretch", image({0x03, 16, 0x00, 5, 0x1B, 0x1B}), {0, 8}, {}},
      {"an unreadable string is listed without operand", image({0x03, 0x100, 0x1B}), {0, 8},
       {"invalid string offset 0x00000100"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> warnings;
    const auto listing = decode(c.bytes, warnings);
    EXPECT_EQ(positions(listing), c.positions) << c.what;
    EXPECT_EQ(warnings, c.warnings) << c.what;
  }
}

TEST(DecodeScenarioCode, OperandsOfStringsLinesAndCutInstructions) {
  std::vector<std::string> warnings;
  // line with a readable string, line whose string cannot be read, push_string without string, ret.
  const Bytes bytes = image({0x7F, 36, 9, 0x7F, 0x1000, 4, 0x03, 0x2000, 0x1B}, {'L', 0});
  const auto listing = decode(bytes, warnings);
  ASSERT_EQ(listing.instructions.size(), 4u);
  EXPECT_THAT(listing.instructions[0].operands, ElementsAre(ScenarioValue{ScenarioLine{"L", 9}}));
  EXPECT_THAT(listing.instructions[0].strings, IsEmpty());
  EXPECT_THAT(listing.instructions[1].operands, ElementsAre(ScenarioValue{ScenarioInt{4}}));
  EXPECT_THAT(listing.instructions[2].operands, IsEmpty());
  EXPECT_THAT(warnings, ElementsAre("invalid string offset 0x00002000"));
  EXPECT_EQ(listing.main_end, 36u);
}

TEST(DecodeScenarioCode, BranchTargetsBecomeEntries) {
  struct Case {
    const char* what;
    Bytes bytes;
    std::vector<std::uint64_t> positions;
    std::vector<ScriptSub> subs = {};
  };
  // Script address T names position T - 28 here (code start 0).
  const Case cases[] = {
      {"jc target past the ret", image({0x19, 28 + 12, 0x1B, 0x20, 0x21}), {0, 8, 12, 16}},
      {"jc target below 28 adds nothing", image({0x19, 27, 0x1B, 0x20, 0x21}), {0, 8}},
      {"jc target past the file adds nothing", image({0x19, 28 + 16, 0x1B, 0x20}), {0, 8}},
      {"push_offset then call", image({0x01, 28 + 16, 0x1A, 0x1B, 0x21, 0x22}), {0, 8, 12, 16, 20}},
      {"push_offset then jmp", image({0x01, 28 + 16, 0x18, 0x1B, 0x21, 0x22}), {0, 8, 12, 16, 20}},
      {"push_offset then add is no branch", image({0x01, 28 + 16, 0x20, 0x1B, 0x21, 0x22}), {0, 8, 12}},
      // The sub enters at the call at 16: the push_offset before it in the file is not part of its
      // stretch, so its target (24, after the last ret) is not followed.
      {"call first in its stretch", image({0x1B, 0x400, 0x01, 28 + 24, 0x1A, 0x1B, 0x20}), {0, 16, 20},
       {ScriptSub{"s", 16}}},
      {"a target inside a decoded range adds nothing", image({0x19, 28 + 12, 0x19, 28 + 12, 0x20, 0x1B}),
       {0, 8, 16, 20}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> warnings;
    EXPECT_EQ(positions(decode(c.bytes, warnings, c.subs)), c.positions) << c.what;
  }
}

TEST(DecodeScenarioCode, SubsAreEntriesAndSharedCodeIsListedOnce) {
  // The subs at 4 and 8 and the code start all run through the same code up to the ret at 12.
  const Bytes bytes = image({0x1B, 0x20, 0x21, 0x1B, 0x22});
  std::vector<std::string> warnings;
  const auto listing = decode(bytes, warnings,
                              {ScriptSub{"a", 4}, ScriptSub{"b", 8}, ScriptSub{"past", 20}, ScriptSub{"huge", 0xFFFFFFFF}});
  EXPECT_EQ(positions(listing), (std::vector<std::uint64_t>{0, 4, 8, 12}));
  EXPECT_EQ(listing.main_end, 16u);
  EXPECT_EQ(listing.highest_end, 16u);
  EXPECT_THAT(warnings, IsEmpty());
}

TEST(ListCompiledScript, BareImages) {
  EXPECT_FALSE(list_compiled_script(Bytes(27, 0)));
  EXPECT_FALSE(list_compiled_script(image({17, 0, 0, 0, 0, 0, 0})));
  const auto script = list_compiled_script(image({16, 0, 0, 0, 0, 0, 0}));
  ASSERT_TRUE(script);
  ASSERT_FALSE(script->instructions.empty());
  EXPECT_EQ(script->instructions[0].address, 28u);
  EXPECT_EQ(script->instructions[0].mnemonic, "get_stack_pointer");
  EXPECT_EQ(positions({script->instructions, 0, 0}), (std::vector<std::uint64_t>{0, 4, 12, 20}));
  EXPECT_EQ(script->code_offset, 0u);
  EXPECT_FALSE(script->has_function_table);
}

TEST(FormatScenarioValue, EveryKind) {
  EXPECT_EQ(format_scenario_value(ScenarioInt{-3}), "-3");
  EXPECT_EQ(format_scenario_value(ScenarioOffset{0x1C}), "@0x0000001C");
  EXPECT_EQ(format_scenario_value(ScenarioBaseOffset{0x10}), "base 0x10");
  EXPECT_EQ(format_scenario_value(ScenarioString{"a\"b\n"}), "\"a\\\"b\\x0A\"");
  EXPECT_EQ(format_scenario_value(ScenarioLine{"t", 7}), "line 7 \"t\"");
}

}  // namespace
}  // namespace quillmere::script
