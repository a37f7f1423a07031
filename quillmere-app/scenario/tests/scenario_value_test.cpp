// The scenario player's values: folding, text leaves, the name tests and the decoder's operand kinds.

#include "quillmere-app/scenario/src/scenario_value.hpp"

#include <gtest/gtest.h>

namespace quillmere::app {
namespace {

using V = ScenarioValue;

// Checks the values a scenario script works on by building them directly, without running a
// script. Constants, texts and the nested products and notes made from them are folded to a number
// or searched for texts, and copies of such trees are changed to see that the original stays as it
// was. The last two tests cover the name rules and the conversion from the decoder's operands into
// these same values.
TEST(ScenarioValue, FoldsToConstants) {
  // A product folds only when both sides do, and a note folds to whatever it wraps. Digits in a
  // text are not read as a number, so "12" has no constant. Products keep the low 32 bits: 0x10000
  // * 0x10000 is 2^32, which leaves 0.
  const struct {
    const char* what;
    V value;
    std::optional<std::int32_t> constant;
  } cases[] = {
      {"int", V::integer(-7), -7},
      {"code offset", {V::CodeOffset{512}}, 512},
      {"frame displacement is its own number", {V::FrameDisplacement{12}}, 12},
      {"base address", {V::BaseAddress{-4}}, -4},
      {"text at a line", {V::TextAt{"a", 3}}, std::nullopt},
      {"unknown", {V::Unknown{}}, std::nullopt},
      {"text", V::text("12"), std::nullopt},
      {"product of two numbers", V::product(V::integer(3), V::integer(4)), 12},
      {"product wraps", V::product(V::integer(0x10000), V::integer(0x10000)), 0},
      {"product with a text side", V::product(V::integer(3), V::text("a")), std::nullopt},
      {"note around a number", V::note(V::integer(9)), 9},
      {"note around a product", V::note(V::product(V::integer(-2), {V::CodeOffset{5}})), -10},
      {"note around a text", V::note(V::text("a")), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(expr_is_constant(c.value), c.constant) << c.what;
}

TEST(ScenarioValue, TextLeavesDepthFirst) {
  // The texts sit at different depths, one under a note and one under two, so the expected order
  // shows a left-to-right walk.
  const V tree = V::product(V::note(V::text("a")), V::product(V::text("b"), V::note(V::note(V::text("c")))));
  std::vector<std::string_view> leaves;
  collect_expr_identifiers(tree, leaves);
  EXPECT_EQ(leaves, (std::vector<std::string_view>{"a", "b", "c"}));

  // Only Text contributes: a line's text and numbers do not.
  const std::vector<V> values = {V::note(V::text("a")), {V::TextAt{"line", 1}}, V::integer(3), V::text("z")};
  // The overload for a list walks its values in order and returns the texts. The leaves are views,
  // so the values have to outlive them.
  EXPECT_EQ(collect_expr_identifiers(values), (std::vector<std::string_view>{"a", "z"}));
}

TEST(ScenarioValue, CopiesAreDeep) {
  V original = V::product(V::text("left"), V::note(V::integer(1)));
  V copy = original;
  EXPECT_EQ(copy, original);
  // Changing the copy's tree leaves the original alone.
  copy = V::product(V::text("other"), V::note(V::integer(1)));
  EXPECT_NE(copy, original);
  // The original is walked again because inequality alone would not show which of the two trees
  // had changed.
  std::vector<std::string_view> leaves;
  collect_expr_identifiers(original, leaves);
  EXPECT_EQ(leaves, std::vector<std::string_view>{"left"});
}

TEST(ScenarioValue, NameTests) {
  // Being a script variable is the wider test: "_GM" and "_00" pass it without being identifiers,
  // while "_01" and "_name" fail both.
  const struct {
    std::string_view text;
    bool identifier;
    bool script_variable;
  } cases[] = {
      {"bg01", true, true},       {"A_b_9", true, true},      {"", false, false},
      {"_GM", false, true},       {"_00", false, true},       {"_01", false, false},
      {"_name", false, false},    {"a.txt", false, false},    {".txt", false, false},
      {"txt", true, true},        {"a-b", false, false},      {"名前", false, false},
      {"a b", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_identifier_name(c.text), c.identifier) << c.text;
    EXPECT_EQ(is_script_variable_name(c.text), c.script_variable) << c.text;
  }
}

TEST(ScenarioValue, DecoderOperandKinds) {
  // Unsigned operands keep their bits and are read as signed: 0xFFFFFFF0 becomes -16 and
  // 0x80000000 the lowest 32-bit number.
  const struct {
    script::ScenarioValue operand;
    V value;
  } cases[] = {
      {script::ScenarioInt{-5}, V::integer(-5)},
      {script::ScenarioOffset{0x200}, {V::CodeOffset{0x200}}},
      {script::ScenarioOffset{0xFFFFFFF0u}, {V::CodeOffset{-16}}},
      {script::ScenarioBaseOffset{8}, {V::FrameDisplacement{8}}},
      {script::ScenarioBaseOffset{0x80000000u}, {V::FrameDisplacement{INT32_MIN}}},
      {script::ScenarioString{"テキスト"}, V::text("テキスト")},
      {script::ScenarioLine{"line", 7}, {V::TextAt{"line", 7}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(convert_scenario_operand(c.operand), c.value) << script::format_scenario_value(c.operand);
}

}  // namespace
}  // namespace quillmere::app
