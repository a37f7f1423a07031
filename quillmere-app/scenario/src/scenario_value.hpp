#pragma once
// The scenario player's symbolic value: what lies on its stack, in its memory cells and among an
// instruction's operands. Values are small expression trees; arithmetic and jumps use what a tree folds
// to, and the call planner reads names and texts out of the leaves. Sub-values are owned, so a copy is
// always a deep copy (two values never share a sub-tree).

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "quillmere-script/src/scenario_listing.hpp"

namespace quillmere::app {

struct ScenarioValue;

// An owned sub-value that copies deeply; never empty once built.
class ScenarioValueBox {
public:
  explicit ScenarioValueBox(ScenarioValue value);
  ScenarioValueBox(const ScenarioValueBox& other);
  ScenarioValueBox(ScenarioValueBox&&) noexcept = default;
  ScenarioValueBox& operator=(const ScenarioValueBox& other);
  ScenarioValueBox& operator=(ScenarioValueBox&&) noexcept = default;
  ~ScenarioValueBox();

  [[nodiscard]] const ScenarioValue& get() const { return *value_; }
  friend bool operator==(const ScenarioValueBox& a, const ScenarioValueBox& b);

private:
  std::unique_ptr<ScenarioValue> value_;
};

// The kinds a value takes, in the order of its variant (outside the value itself, so that their default
// member values count before the value type is complete).
namespace scenario_values {
struct Int {
  std::int32_t value = 0;
  friend bool operator==(const Int&, const Int&) = default;
};
struct CodeOffset {  // a script address
  std::int32_t value = 0;
  friend bool operator==(const CodeOffset&, const CodeOffset&) = default;
};
struct FrameDisplacement {  // a distance below the frame base
  std::int32_t value = 0;
  friend bool operator==(const FrameDisplacement&, const FrameDisplacement&) = default;
};
struct BaseAddress {  // an address computed from the frame base
  std::int32_t value = 0;
  friend bool operator==(const BaseAddress&, const BaseAddress&) = default;
};
struct TextAt {  // a text with the number the script gave beside it (a source line)
  std::string text;
  std::int32_t number = 0;
  friend bool operator==(const TextAt&, const TextAt&) = default;
};
struct Unknown {
  friend bool operator==(const Unknown&, const Unknown&) = default;
};
struct Text {  // UTF-8: a name, a file name or message text
  std::string text;
  friend bool operator==(const Text&, const Text&) = default;
};
struct Product {
  ScenarioValueBox left, right;
  friend bool operator==(const Product&, const Product&) = default;
};
struct Note {  // a translator's note around a value
  ScenarioValueBox inner;
  friend bool operator==(const Note&, const Note&) = default;
};
}  // namespace scenario_values

struct ScenarioValue {
  using Int = scenario_values::Int;
  using CodeOffset = scenario_values::CodeOffset;
  using FrameDisplacement = scenario_values::FrameDisplacement;
  using BaseAddress = scenario_values::BaseAddress;
  using TextAt = scenario_values::TextAt;
  using Unknown = scenario_values::Unknown;
  using Text = scenario_values::Text;
  using Product = scenario_values::Product;
  using Note = scenario_values::Note;
  using Variant = std::variant<Int, CodeOffset, FrameDisplacement, BaseAddress, TextAt, Unknown, Text, Product, Note>;

  Variant v;

  [[nodiscard]] static ScenarioValue integer(std::int32_t value) { return {Int{value}}; }
  [[nodiscard]] static ScenarioValue text(std::string value) { return {Text{std::move(value)}}; }
  [[nodiscard]] static ScenarioValue product(ScenarioValue left, ScenarioValue right) {
    return {Product{ScenarioValueBox(std::move(left)), ScenarioValueBox(std::move(right))}};
  }
  [[nodiscard]] static ScenarioValue note(ScenarioValue inner) { return {Note{ScenarioValueBox(std::move(inner))}}; }

  // The text of a `Text` value, else nothing.
  [[nodiscard]] const std::string* as_text() const {
    const Text* t = std::get_if<Text>(&v);
    return t ? &t->text : nullptr;
  }

  friend bool operator==(const ScenarioValue&, const ScenarioValue&) = default;
};

// The constant of a Product or a Note (the trees), nothing for the other kinds.
[[nodiscard]] std::optional<std::int32_t> fold_scenario_tree(const ScenarioValue& value);

// The constant a value folds to: the number of Int, CodeOffset, FrameDisplacement and BaseAddress; the
// wrapping product of a Product whose sides both fold; a Note's sub-value's constant. Nothing otherwise.
// Inline: the VM folds an operand of nearly every instruction.
[[nodiscard]] inline std::optional<std::int32_t> expr_is_constant(const ScenarioValue& value) {
  switch (value.v.index()) {
    case 0: return std::get_if<0>(&value.v)->value;
    case 1: return std::get_if<1>(&value.v)->value;
    case 2: return std::get_if<2>(&value.v)->value;
    case 3: return std::get_if<3>(&value.v)->value;
    case 7:
    case 8: return fold_scenario_tree(value);
    default: return std::nullopt;
  }
}

// The text leaves of a value, depth first (a Product's left side, then its right; a Note's sub-value),
// appended to `out`. The views point into `value`.
void collect_expr_identifiers(const ScenarioValue& value, std::vector<std::string_view>& out);
// The text leaves of every value in order.
[[nodiscard]] std::vector<std::string_view> collect_expr_identifiers(std::span<const ScenarioValue> values);

// Whether every byte is one of A-Z, a-z, 0-9 and "_" (true for an empty text).
[[nodiscard]] bool is_word_text(std::string_view text);
// A bare name: non-empty, not a ".txt" file name of 4 or more bytes, not beginning with "_", only A-Z,
// a-z, 0-9 and "_".
[[nodiscard]] bool is_identifier_name(std::string_view text);
// A name a script transfer may target: "_GM" and "_00", and every identifier name.
[[nodiscard]] bool is_script_variable_name(std::string_view text);

// Whether a text is 4 or more bytes ending in ".txt" (a script file name, never a name or a message).
[[nodiscard]] bool is_txt_file_name(std::string_view text);

// The player's value for one of the decoder's operands: an immediate becomes Int, a code offset
// CodeOffset, a base offset FrameDisplacement (both numbers as signed 32-bit), a string Text and a
// source line TextAt.
[[nodiscard]] ScenarioValue convert_scenario_operand(const script::ScenarioValue& operand);

}  // namespace quillmere::app
