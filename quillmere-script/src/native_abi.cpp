/*
 * Works out what a native call takes from and leaves on the value stack, given its group byte, its
 * number and the engine variant. At compile time variant_entry runs through the rules in order of
 * precedence, and the results are packed into kPackedAbi, so that a lookup at run time is a single
 * array read. The queries without a variant parameter read the per-group tables directly and see
 * none of the variant rules. Names come from a separate index over kShortNames, with a general
 * name per group for table entries that lack their own.
 */
#include "quillmere-script/src/native_abi.hpp"

#include <algorithm>
#include <limits>

namespace quillmere::script {
namespace {

// Declared before the include below, which supplies the rows. group holds the group byte itself
// and is turned into an index when kShortNameIndex is built.
struct ShortName {
  std::uint8_t group;
  std::uint8_t number;
  std::string_view name;
};

// kAbiWords[group index][number] and kShortNames (sorted by group index, then number).
#include "quillmere-script/src/native_abi_table.inc"

// Marks a call without a short name. Zero would not do, because it is the position of the first
// row in kShortNames.
constexpr std::uint16_t kNoName = std::numeric_limits<std::uint16_t>::max();

// Turns the list into a direct lookup from group index and number to list position. If two rows
// name the same call, the later one wins. A row with an unknown group byte stops the build,
// because the empty optional cannot be dereferenced in a constant expression.
constexpr auto kShortNameIndex = [] {
  std::array<std::array<std::uint16_t, 256>, kNativeCallGroups.size()> index{};
  for (auto& row : index) row.fill(kNoName);
  for (std::size_t i = 0; i < std::size(kShortNames); ++i)
    index[*native_group_index(kShortNames[i].group)][kShortNames[i].number] = static_cast<std::uint16_t>(i);
  return index;
}();
// Keeps every list position within 16 bits and distinct from kNoName.
static_assert(std::size(kShortNames) < kNoName);

// These bits belong to the words of kAbiWords and not to the packed form: there 0x0100 is part of
// the output count, and returning a value is 0x400.
constexpr std::uint16_t kEntryPresent = 0x8000;
constexpr std::uint16_t kReturnsValue = 0x0100;

// Joins both parts into one switch key: group 0x91 and number 0x8D give 0x91008D. The number keeps
// all 16 bits, so 0x18D does not match a case written for 0x8D.
constexpr std::uint32_t pair(std::uint8_t group, std::uint16_t number) {
  return static_cast<std::uint32_t>(group) << 16 | number;
}

// An entry fixed by a rule rather than the tables: never deferred, returning a value exactly when it
// leaves one.
constexpr NativeAbi fixed(std::uint32_t inputs, std::uint32_t outputs) {
  return NativeAbi{.inputs = inputs, .immediate_outputs = outputs, .deferred = false, .returns_value = outputs != 0};
}

// The entries whose result arrives later or that leave more than one value; every other entry leaves one
// value when it returns one.
struct OutputShape {
  bool deferred;
  std::uint32_t immediate_outputs;
};

constexpr std::optional<OutputShape> special_output_shape(std::uint8_t group, std::uint16_t number) {
  // The shape replaces only the deferred flag and the output count; whether the call returns a
  // value still comes from its table word. {true, 0} suspends with nothing left yet, while {true,
  // 1} leaves one value and suspends as well.
  switch (pair(group, number)) {
    case pair(0x80, 0x54): case pair(0x80, 0x5C): case pair(0x80, 0xB4): case pair(0x80, 0xC0):
    case pair(0x80, 0xC4): case pair(0x80, 0xCF):
    case pair(0x81, 0x30): case pair(0x81, 0xF2):
    case pair(0x90, 0x10): case pair(0x90, 0xF4):
    case pair(0x91, 0x90): case pair(0x91, 0x92):
    case pair(0x92, 0x14): case pair(0x92, 0xF1):
    case pair(0xA0, 0x20): case pair(0xA0, 0x21): case pair(0xA0, 0x23): case pair(0xA0, 0x27):
    case pair(0xA0, 0x28):
    case pair(0xB0, 0x08):
      return OutputShape{true, 0};
    case pair(0x80, 0x5A):
      return OutputShape{true, 1};
    case pair(0x80, 0x08): case pair(0x80, 0x0D): case pair(0x90, 0xD7): case pair(0xB0, 0x17):
      return OutputShape{false, 2};
    case pair(0x80, 0x80): case pair(0x91, 0x8D):
      return OutputShape{false, 3};
    default:
      return std::nullopt;
  }
}

// What a variant-change rule says about a call.
struct VariantRule {
  // kind decides which fields count: Fixed reads fixed_abi, AsTableEntry reads group and number,
  // and None reads neither.
  enum class Kind : std::uint8_t { None, Fixed, AsTableEntry } kind = Kind::None;
  NativeAbi fixed_abi{};
  std::uint8_t group = 0;
  std::uint16_t number = 0;
};

constexpr VariantRule no_rule() { return {}; }
constexpr VariantRule fixed_rule(std::uint32_t inputs, std::uint32_t outputs) {
  return VariantRule{VariantRule::Kind::Fixed, fixed(inputs, outputs), 0, 0};
}
// The named entry is read from the tables alone, without its own variant rule. From variant 3 on,
// 0x91/0x8F therefore takes the table's entry for 0x91/0x8D, although a call to 0x91/0x8D itself
// is fixed at six inputs and no output.
constexpr VariantRule as_entry_of(std::uint8_t group, std::uint16_t number) {
  return VariantRule{VariantRule::Kind::AsTableEntry, {}, group, number};
}

// Calls whose ABI differs by engine variant; "9 and above" behaves as 9.
constexpr VariantRule variant_rule(std::uint8_t v, std::uint8_t group, std::uint16_t number) {
  // Variant 0 meets none of the conditions below and gets no rule at all.
  const bool from3 = v >= 3;
  switch (pair(group, number)) {
    case pair(0x80, 0x7C): return v == 7 ? fixed_rule(8, 0) : no_rule();
    case pair(0x80, 0x7D):
    case pair(0x80, 0x7E): return v == 7 ? fixed_rule(1, 0) : no_rule();
    case pair(0x80, 0x7F): return v == 7 ? fixed_rule(1, 1) : no_rule();
    case pair(0x90, 0x1F): return v >= 7 ? fixed_rule(1, 0) : no_rule();
    case pair(0x90, 0x87): return from3 ? as_entry_of(0x91, 0x88) : no_rule();
    case pair(0x90, 0x89): return from3 ? as_entry_of(0x91, 0x8A) : no_rule();
    case pair(0x90, 0x8A): return from3 ? as_entry_of(0x91, 0x89) : no_rule();
    case pair(0x90, 0x8B): return from3 ? as_entry_of(0x91, 0x8B) : no_rule();
    case pair(0x90, 0x8C): return v == 3 ? fixed_rule(2, 0) : no_rule();
    // Variant 4 is left out here and keeps the ordinary lookup.
    case pair(0x90, 0x8D): return (v == 3 || v >= 5) ? fixed_rule(6, 0) : no_rule();
    case pair(0x90, 0x8E): return v == 8 ? as_entry_of(0x91, 0x8D) : no_rule();
    case pair(0x91, 0x8C): return from3 ? fixed_rule(2, 0) : no_rule();
    case pair(0x91, 0x8D): return from3 ? fixed_rule(6, 0) : no_rule();
    case pair(0x91, 0x8E): return v == 3 ? as_entry_of(0x92, 0x8E) : no_rule();
    case pair(0x91, 0x8F): return from3 ? as_entry_of(0x91, 0x8D) : no_rule();
    default: return no_rule();
  }
}

// Calls that the games of variants 1 and 2 make and the tables do not know.
constexpr std::optional<NativeAbi> early_variant_entry(std::uint8_t v, std::uint8_t group, std::uint16_t number) {
  // These entries are tried before the tables. In variant 2, 0x80/0xB4 is thus an immediate call
  // with one input and one output, even though special_output_shape lists that pair as deferred.
  if (v == 2) {
    switch (pair(group, number)) {
      case pair(0x80, 0xB0): return fixed(0, 1);
      case pair(0x80, 0xB4): return fixed(1, 1);
      case pair(0x80, 0xB6): return fixed(1, 1);
      case pair(0x80, 0xEE): return fixed(6, 1);
      default: break;
    }
  }
  if (v == 1 || v == 2) {
    switch (pair(group, number)) {
      case pair(0x81, 0x00): return fixed(1, 1);
      case pair(0x81, 0x21): return fixed(2, 0);
      case pair(0x81, 0xD8): return fixed(2, 1);
      case pair(0x81, 0xDA): return fixed(3, 1);
      case pair(0x91, 0x09): return fixed(1, 1);
      case pair(0x92, 0x99): return fixed(7, 1);
      default: break;
    }
  }
  return std::nullopt;
}

// Entries for calls without a table entry, the same in every variant.
constexpr std::optional<NativeAbi> builtin_entry(std::uint8_t group, std::uint16_t number) {
  // Consulted last, so a row here has no effect on a call that has a table entry.
  switch (pair(group, number)) {
    case pair(0x80, 0x03): case pair(0x80, 0x9F): case pair(0x80, 0xEC): return fixed(2, 1);

    case pair(0x81, 0x01): return fixed(0, 1);
    case pair(0x81, 0x02): return fixed(1, 1);
    case pair(0x81, 0x03): return fixed(0, 1);
    case pair(0x81, 0x20): return fixed(3, 1);
    case pair(0x81, 0x27): return fixed(1, 1);
    case pair(0x81, 0x34): return fixed(2, 1);
    case pair(0x81, 0x48): return fixed(4, 0);
    case pair(0x81, 0x66): case pair(0x81, 0x67): return fixed(1, 0);
    case pair(0x81, 0x6C): return fixed(2, 1);
    case pair(0x81, 0x80): return fixed(5, 1);
    case pair(0x81, 0x8C): case pair(0x81, 0x8D): case pair(0x81, 0x8E): case pair(0x81, 0x8F): return fixed(2, 1);
    case pair(0x81, 0xB8): return fixed(6, 1);
    case pair(0x81, 0xB9): return fixed(7, 1);

    case pair(0x90, 0xC1): return fixed(3, 1);
    case pair(0x90, 0xCF): return fixed(4, 0);

    case pair(0x91, 0x00): return fixed(1, 0);
    case pair(0x91, 0x04): return fixed(6, 0);
    case pair(0x91, 0x05): return fixed(4, 1);
    case pair(0x91, 0x0A): return fixed(2, 1);
    case pair(0x91, 0xF8): return fixed(3, 0);
    case pair(0x91, 0xF9): case pair(0x91, 0xFA): return fixed(0, 1);
    case pair(0x91, 0xFB): return fixed(1, 1);

    case pair(0x92, 0x0E): return fixed(3, 0);
    case pair(0x92, 0x0F): return fixed(2, 0);
    case pair(0x92, 0x31): case pair(0x92, 0x3D): return fixed(1, 1);
    case pair(0x92, 0x94): return fixed(2, 1);
    case pair(0x92, 0x95): return fixed(1, 1);

    case pair(0xB0, 0x12): return fixed(6, 1);
    case pair(0xB0, 0x2A): return fixed(1, 1);
    case pair(0xB0, 0x60): return fixed(7, 1);
    case pair(0xB0, 0x61): return fixed(1, 1);
    case pair(0xB0, 0x62): return fixed(3, 1);
    case pair(0xB0, 0x63): return fixed(2, 1);
    case pair(0xB0, 0x66): return fixed(1, 1);
    case pair(0xB0, 0x67): return fixed(2, 1);
    case pair(0xB0, 0x68): case pair(0xB0, 0x6A): return fixed(3, 1);
    case pair(0xB0, 0x6C): return fixed(6, 1);
    case pair(0xB0, 0x6D): return fixed(7, 1);
    case pair(0xB0, 0x6F): return fixed(5, 1);
    case pair(0xB0, 0xC5): return fixed(2, 1);
    case pair(0xB0, 0xC8): return fixed(2, 0);
    // An entry with no inputs and no outputs still differs from having none: it packs to 0x8000,
    // not to 0.
    case pair(0xB0, 0xCF): return fixed(0, 0);
    default: return std::nullopt;
  }
}

// The entry of the per-group tables alone (see native_abi_table_entry).
constexpr std::optional<NativeAbi> table_entry(std::uint8_t group, std::uint16_t number) {
  // Other groups and numbers above 0xFF are turned away before the word is indexed.
  const auto index = native_group_index(group);
  if (!index || number > 0xFF) return std::nullopt;
  const std::uint16_t word = kAbiWords[*index][number];
  if ((word & kEntryPresent) == 0) return std::nullopt;
  // A word of 0x8103 means present, returning a value, three inputs, and so one immediate output.
  // With the shape {true, 0} the same word gives three inputs, no immediate output and deferred,
  // while returns_value stays true.
  NativeAbi abi{.inputs = word & 0xFFu, .returns_value = (word & kReturnsValue) != 0};
  if (const auto shape = special_output_shape(group, number)) {
    abi.deferred = shape->deferred;
    abi.immediate_outputs = shape->immediate_outputs;
  } else {
    abi.immediate_outputs = abi.returns_value ? 1 : 0;
  }
  return abi;
}

// The entry as native_abi_for_variant gives it, computed from the rules.
constexpr std::optional<NativeAbi> variant_entry(std::uint8_t engine_variant, std::uint8_t group, std::uint16_t number) {
  // The first source that answers wins: a fixed rule, a borrowed table entry, the early variants,
  // the call's own table entry, then the built-in ones. Changing this order changes the stack
  // effect of calls that appear in more than one source.
  const VariantRule rule = variant_rule(engine_variant, group, number);
  if (rule.kind == VariantRule::Kind::Fixed) return rule.fixed_abi;
  // If the borrowed entry does not exist, the search goes on with the call's own number.
  if (rule.kind == VariantRule::Kind::AsTableEntry)
    if (auto abi = table_entry(rule.group, rule.number)) return abi;
  if (auto abi = early_variant_entry(engine_variant, group, number)) return abi;
  if (auto abi = table_entry(group, number)) return abi;
  return builtin_entry(group, number);
}

// The entries of every variant, group and number are made once, at compile time, packed as
// unpack_native_abi reads them. Variants 9 and above all behave as 9.
constexpr std::uint8_t kLastDistinctVariant = 9;
constexpr std::uint16_t pack_abi(const std::optional<NativeAbi>& abi) {
  // No entry packs to 0, which a real entry cannot equal because its bit 15 is set. Two inputs and
  // one returned value give 0x8000 + 0x400 + 0x40 + 2 = 0x8442.
  if (!abi) return 0;
  return static_cast<std::uint16_t>(kPackedAbiPresent | (abi->returns_value ? 0x400u : 0u) | (abi->deferred ? 0x200u : 0u) |
                                    (abi->immediate_outputs & 7u) << 6 | (abi->inputs & 0x3Fu));
}
using PackedAbiTable = std::array<std::array<std::array<std::uint16_t, 256>, kNativeCallGroups.size()>, kLastDistinctVariant + 1>;
// Ten variants, eight groups and 256 numbers of two bytes each take 40960 bytes. n is wider than a
// byte because an 8-bit counter could not reach 256 and the loop would not end.
constexpr PackedAbiTable kPackedAbi = [] {
  PackedAbiTable packed{};
  for (std::uint8_t v = 0; v <= kLastDistinctVariant; ++v)
    for (std::size_t g = 0; g < kNativeCallGroups.size(); ++g)
      for (std::uint16_t n = 0; n < 256; ++n) packed[v][g][n] = pack_abi(variant_entry(v, kNativeCallGroups[g], n));
  return packed;
}();
// Every entry's counts fit their packed fields.
static_assert([] {
  // pack_abi masks without complaint, so 64 inputs would read back as 0. Unpacking each entry and
  // comparing it with its source turns such a loss into a build error.
  for (std::uint8_t v = 0; v <= kLastDistinctVariant; ++v)
    for (std::size_t g = 0; g < kNativeCallGroups.size(); ++g)
      for (std::uint16_t n = 0; n < 256; ++n)
        if (const auto abi = variant_entry(v, kNativeCallGroups[g], n); abi && unpack_native_abi(kPackedAbi[v][g][n]) != *abi)
          return false;
  return true;
}());

constexpr std::string_view group_fallback_name(std::uint8_t group) {
  switch (group) {
    case 0x80: case 0x81: return "NativeSystemCall";
    case 0x90: case 0x91: case 0x92: return "NativeGraphCall";
    case 0xA0: return "NativeSoundCall";
    case 0xB0: case 0xC0: return "NativeUserCall";
    default: return {};
  }
}

}  // namespace

std::string_view native_group_label(std::uint8_t group) {
  // The labels must follow the order of kNativeCallGroups, since they are read by the same index.
  // The array's size is tied to that list, but a label left out at the end would still compile and
  // be empty.
  static constexpr std::array<std::string_view, kNativeCallGroups.size()> kLabels = {
      "Sys80", "Sys81", "Graph90", "Graph91", "Graph92", "SoundA0", "UserB0", "UserC0"};
  const auto index = native_group_index(group);
  return index ? kLabels[*index] : std::string_view{};
}

std::uint16_t native_abi_word(std::uint8_t group, std::uint16_t number) {
  const auto index = native_group_index(group);
  if (!index || number > 0xFF) return 0;
  return kAbiWords[*index][number];
}

std::optional<NativeAbi> native_abi_table_entry(std::uint8_t group, std::uint16_t number) {
  return table_entry(group, number);
}

namespace {

// The position of each group byte in kNativeCallGroups plus one; 0 for any other byte.
constexpr auto kGroupPositions = [] {
  // Storing the position plus one lets the zero-filled array stand for unknown bytes: 0xA0, at
  // index 5, is stored as 6.
  std::array<std::uint8_t, 256> positions{};
  for (std::size_t i = 0; i < kNativeCallGroups.size(); ++i) positions[kNativeCallGroups[i]] = static_cast<std::uint8_t>(i + 1);
  return positions;
}();

}  // namespace

// Runs the rules directly and needs no clamp, because they treat every variant above 9 as they
// treat 9. Each case above names a listed group and a number up to 0xFF, so for calls outside the
// packed table the result is none.
std::optional<NativeAbi> native_abi_outside_table(std::uint8_t engine_variant, std::uint8_t group, std::uint16_t number) {
  return variant_entry(engine_variant, group, number);
}

std::uint16_t native_abi_packed_for_variant(std::uint8_t engine_variant, std::uint8_t group, std::uint16_t number) {
  const std::uint8_t position = kGroupPositions[group];
  // Must come before the read below, where position 0 would index before the first group. The
  // value returned lacks bit 15, so it cannot be mistaken for an entry.
  if (position == 0 || number > 0xFF) [[unlikely]] return kPackedAbiOutsideTable;
  // Variant 12 reads the row of variant 9. For variant 7, 0x80/0x7F has position 1 and reads
  // [7][0][0x7F], which is 0x8441: one input and one returned value.
  return kPackedAbi[std::min(engine_variant, kLastDistinctVariant)][position - 1][number];
}

std::optional<std::uint32_t> native_abi_input_count(std::uint8_t group, std::uint16_t number) {
  if (const auto abi = native_abi_table_entry(group, number)) return abi->inputs;
  // A short list of its own, apart from builtin_entry and blind to the variant: without a table
  // entry 0x80/0xEE counts 0 inputs here, while variant 2 gives it 6.
  switch (pair(group, number)) {
    case pair(0x80, 0xED): return 1;
    case pair(0x80, 0xEE): return 0;
    case pair(0x80, 0xEF): return 1;
    case pair(0x92, 0x1B): return 3;
    default: return std::nullopt;
  }
}

// A deferred call whose shape has no immediate outputs gives false even if it returns a value
// later. Among calls without a table entry, only 0x80/0xED gives true.
bool native_abi_has_immediate_output(std::uint8_t group, std::uint16_t number) {
  if (const auto abi = native_abi_table_entry(group, number)) return abi->immediate_outputs != 0;
  return pair(group, number) == pair(0x80, 0xED);
}

std::uint32_t native_abi_immediate_outputs(std::uint8_t group, std::uint16_t number) {
  if (const auto abi = native_abi_table_entry(group, number)) return abi->immediate_outputs;
  // The table has already been ruled out here, so this yields 1 for 0x80/0xED and 0 for the rest.
  return native_abi_has_immediate_output(group, number) ? 1 : 0;
}

std::optional<std::string_view> native_call_name(std::uint8_t group, std::uint16_t number) {
  const auto index = native_group_index(group);
  if (!index || number > 0xFF) return std::nullopt;
  // The short name is looked up first and needs no table entry.
  if (const std::uint16_t slot = kShortNameIndex[*index][number]; slot != kNoName) return kShortNames[slot].name;
  // Only the raw table word counts here. A call known just through a variant rule or builtin_entry
  // gets no group name, and without a short name the result is none.
  if (native_abi_word(group, number) & kEntryPresent) return group_fallback_name(group);
  return std::nullopt;
}

}  // namespace quillmere::script
