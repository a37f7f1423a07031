/*
 * Copies, compares and folds the player's value trees, gathers their text leaves and tests which
 * texts count as names. Folding alternates with the inline expr_is_constant, which reads plain
 * numbers itself and comes here for a Product or a Note, so each round goes one level down the
 * tree. The decoder's operands enter through convert_scenario_operand, whose results are single
 * leaves.
 */
#include "quillmere-app/scenario/src/scenario_value.hpp"

namespace quillmere::app {

ScenarioValueBox::ScenarioValueBox(ScenarioValue value) : value_(std::make_unique<ScenarioValue>(std::move(value))) {}

// Reads through the other box unchecked, so a moved-from box must not be copied.
ScenarioValueBox::ScenarioValueBox(const ScenarioValueBox& other)
    : value_(std::make_unique<ScenarioValue>(*other.value_)) {}

ScenarioValueBox& ScenarioValueBox::operator=(const ScenarioValueBox& other) {
  // The new copy is complete before the old tree is released, so assigning from a box inside this
  // one's own tree works too.
  if (this != &other) value_ = std::make_unique<ScenarioValue>(*other.value_);
  return *this;
}

// Defined here because deleting the sub-value needs ScenarioValue complete, which it is not where
// the box is declared.
ScenarioValueBox::~ScenarioValueBox() = default;

bool operator==(const ScenarioValueBox& a, const ScenarioValueBox& b) {
  if (!a.value_ || !b.value_) return a.value_ == b.value_;  // only a moved-from box is empty
  return *a.value_ == *b.value_;
}

std::optional<std::int32_t> fold_scenario_tree(const ScenarioValue& value) {
  if (const auto* product = std::get_if<ScenarioValue::Product>(&value.v)) {
    const auto left = expr_is_constant(product->left.get());
    if (!left) return std::nullopt;
    const auto right = expr_is_constant(product->right.get());
    if (!right) return std::nullopt;
    // Multiplied as unsigned because signed overflow is undefined: 65536 times 65536 folds to 0.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(*left) * static_cast<std::uint32_t>(*right));
  }
  if (const auto* note = std::get_if<ScenarioValue::Note>(&value.v)) return expr_is_constant(note->inner.get());
  return std::nullopt;
}

void collect_expr_identifiers(const ScenarioValue& value, std::vector<std::string_view>& out) {
  if (const auto* text = std::get_if<ScenarioValue::Text>(&value.v)) {
    out.push_back(text->text);
  } else if (const auto* product = std::get_if<ScenarioValue::Product>(&value.v)) {
    collect_expr_identifiers(product->left.get(), out);
    collect_expr_identifiers(product->right.get(), out);
  } else if (const auto* note = std::get_if<ScenarioValue::Note>(&value.v)) {
    collect_expr_identifiers(note->inner.get(), out);
  }
}

std::vector<std::string_view> collect_expr_identifiers(std::span<const ScenarioValue> values) {
  std::vector<std::string_view> out;
  for (const ScenarioValue& value : values) collect_expr_identifiers(value, out);
  return out;
}

bool is_txt_file_name(std::string_view text) { return text.size() >= 4 && text.ends_with(".txt"); }

bool is_word_text(std::string_view text) {
  for (const char c : text) {
    const bool word = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!word) return false;
  }
  return true;
}

bool is_identifier_name(std::string_view text) {
  return !text.empty() && !is_txt_file_name(text) && text.front() != '_' && is_word_text(text);
}

bool is_script_variable_name(std::string_view text) {
  // The two names are listed because is_identifier_name refuses a leading underscore.
  return text == "_GM" || text == "_00" || is_identifier_name(text);
}

ScenarioValue convert_scenario_operand(const script::ScenarioValue& operand) {
  struct Convert {
    ScenarioValue operator()(const script::ScenarioInt& v) const { return {ScenarioValue::Int{v.value}}; }
    ScenarioValue operator()(const script::ScenarioOffset& v) const {
      // An address of 0x80000000 or more turns negative here; the VM casts it back to unsigned
      // before looking up a label, so it still matches.
      return {ScenarioValue::CodeOffset{static_cast<std::int32_t>(v.address)}};
    }
    ScenarioValue operator()(const script::ScenarioBaseOffset& v) const {
      return {ScenarioValue::FrameDisplacement{static_cast<std::int32_t>(v.value)}};
    }
    ScenarioValue operator()(const script::ScenarioString& v) const { return {ScenarioValue::Text{v.text}}; }
    ScenarioValue operator()(const script::ScenarioLine& v) const {
      return {ScenarioValue::TextAt{v.text, static_cast<std::int32_t>(v.number)}};
    }
  };
  return std::visit(Convert{}, operand);
}

}  // namespace quillmere::app
