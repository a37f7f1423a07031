/*
 * Answers queries by group and number from an index built at compile time over the included record
 * table, so a lookup costs two array reads and no search. Control passes through
 * find_native_call_descriptor, which turns the group byte into a row and the number into a column;
 * the name and membership queries build on it and add their own fallbacks. The tables are
 * constants, so calls need no set-up and no order.
 */
#include "quillmere-script/src/native_catalogue.hpp"

#include <array>
#include <limits>

#include "quillmere-script/src/native_abi.hpp"

namespace quillmere::script {
namespace {

// Parameters of the records documented only by their count.
constexpr auto kGenericParams = [] {
  constexpr std::string_view kNames[] = {"arg0",  "arg1",  "arg2",  "arg3",  "arg4",  "arg5",  "arg6",  "arg7",
                                         "arg8",  "arg9",  "arg10", "arg11", "arg12", "arg13", "arg14", "arg15",
                                         "arg16", "arg17", "arg18", "arg19", "arg20"};
  std::array<NativeParam, std::size(kNames)> params{};
  for (std::size_t i = 0; i < params.size(); ++i) params[i] = NativeParam{kNames[i], "i32", ""};
  return params;
}();

// The count may be at most 21, the number of names above, because first() requires that many
// elements; a record with more parameters needs more names first.
constexpr std::span<const NativeParam> generic_params(std::size_t count) {
  return std::span<const NativeParam>(kGenericParams).first(count);
}

// kCatalogue, sorted by group index and number.
#include "quillmere-script/src/native_catalogue_table.inc"

constexpr std::uint16_t kNoRecord = std::numeric_limits<std::uint16_t>::max();

// A cell holds a position in kCatalogue, so the table must stay shorter than kNoRecord. Of two
// records with the same group and number, the later one takes the cell.
constexpr auto kRecordIndex = [] {
  std::array<std::array<std::uint16_t, 256>, kNativeCallGroups.size()> index{};
  for (auto& row : index) row.fill(kNoRecord);
  for (std::size_t i = 0; i < std::size(kCatalogue); ++i)
    index[*native_group_index(kCatalogue[i].group())][kCatalogue[i].number()] = static_cast<std::uint16_t>(i);
  return index;
}();

}  // namespace

std::string_view native_call_class_name(NativeCallClass call_class) {
  switch (call_class) {
    case NativeCallClass::Returns: return "Returns";
    case NativeCallClass::Yields: return "Yields";
    case NativeCallClass::SwitchesThread: return "SwitchesThread";
    case NativeCallClass::Suspends: return "Suspends";
    case NativeCallClass::Terminates: return "Terminates";
  }
  return "Unknown";
}

std::span<const NativeCallDescriptor> native_call_catalogue() { return kCatalogue; }

const NativeCallDescriptor* find_native_call_descriptor(std::uint8_t group, std::uint16_t number) {
  const auto index = native_group_index(group);
  // Must precede the indexing: a row has 256 columns while number has 16 bits, so 0x100 would read
  // past the row.
  if (!index || number > 0xFF) return nullptr;
  const std::uint16_t slot = kRecordIndex[*index][number];
  return slot == kNoRecord ? nullptr : &kCatalogue[slot];
}

std::string_view catalogue_call_name(std::uint8_t group, std::uint16_t number) {
  if (const NativeCallDescriptor* record = find_native_call_descriptor(group, number); record && !record->name.empty())
    return record->name;
  return native_call_name(group, number).value_or(kUnknownNativeCallName);
}

bool is_catalogued_call(std::uint8_t group, std::uint16_t number) {
  return find_native_call_descriptor(group, number) != nullptr;
}

bool native_call_known(std::uint8_t engine_variant, std::uint8_t group, std::uint16_t number) {
  if (engine_variant == 1 || engine_variant == 2) {
    // Packs the pair as the low 24 bits of a catalogue key: group 0x92 and number 0x99 give
    // 0x920099.
    const std::uint32_t id = static_cast<std::uint32_t>(group) << 16 | number;
    switch (id) {
      case 0x920099: case 0x910009: case 0x810000: case 0x810021: case 0x8100D8: case 0x8100DA: return true;
      default: break;
    }
  }
  return is_catalogued_call(group, number);
}

}  // namespace quillmere::script
