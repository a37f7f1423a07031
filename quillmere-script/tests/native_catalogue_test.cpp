/*
 * Cross-checks the native call catalogue against itself, the ABI table and hand-written
 * expectations. The first tests sweep the whole catalogue: they tally classes, check keys and
 * names, and compare parameter counts and result texts with the ABI entry for the same group and
 * number. The later ones look up chosen calls and pin their records, display names and per-variant
 * status. The tests share no state, but their numbers depend on each other: 697 records, 37 of
 * them suspending, and 695 ABI table entries. Adding or reclassifying a call therefore usually
 * means updating several tests together.
 */
#include "quillmere-script/src/native_catalogue.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "quillmere-script/src/native_abi.hpp"

namespace quillmere::script {
namespace {

// Builds the text form used in the expected sets below: group 0x80 with number 0x5A gives
// "0x80:0x5A". Digits are upper case and padded to at least two, so entries in those sets must be
// written the same way.
std::string hex_pair(std::uint8_t group, std::uint16_t number) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%02X:0x%02X", group, number);
  return text;
}

TEST(NativeCatalogue, CountsPerGroupAndClass) {
  // Records and classes 0..4 per group.
  const std::map<std::uint8_t, std::array<std::size_t, 6>> expected = {
      {0x80, {177, 165, 1, 2, 7, 2}}, {0x81, {70, 68, 0, 0, 2, 0}},  {0x90, {185, 168, 0, 0, 17, 0}},
      {0x91, {102, 100, 0, 0, 2, 0}}, {0x92, {39, 36, 0, 0, 3, 0}},  {0xA0, {30, 25, 0, 0, 5, 0}},
      {0xB0, {49, 48, 0, 0, 1, 0}},   {0xC0, {45, 45, 0, 0, 0, 0}},
  };
  std::map<std::uint8_t, std::array<std::size_t, 6>> counted;
  std::array<std::size_t, 5> per_class{};
  for (const NativeCallDescriptor& record : native_call_catalogue()) {
    // The first access to a group creates a zero-filled row. A group that the expected table lacks
    // therefore adds a key and fails the map comparison, just as a wrong count does.
    auto& row = counted[record.group()];
    ++row[0];
    const auto cls = static_cast<std::size_t>(record.call_class());
    // Column 0 is the group total, so class N is counted in column N + 1. A class above 4 has to
    // stop the test here, before it indexes past the end of both arrays.
    ASSERT_LT(cls, 5u) << record.name;
    ++row[1 + cls];
    ++per_class[cls];
  }
  EXPECT_EQ(counted, expected);
  EXPECT_EQ(native_call_catalogue().size(), 697u);
  EXPECT_EQ(per_class, (std::array<std::size_t, 5>{655, 1, 2, 37, 2}));
}

TEST(NativeCatalogue, KeysAndNamesAreUniqueAndConsistent) {
  std::set<std::uint64_t> keys;
  std::set<std::pair<std::uint8_t, std::uint16_t>> calls;
  std::set<std::string_view> names;
  // These names carry no group and number prefix, so the loop exempts them from the prefix check
  // and requires group 0x80 instead.
  const std::set<std::string_view> bare = {"WaitWndMsg", "SetThreadTimer", "WaitTiming", "WaitTimingOrInput"};
  std::size_t bare_seen = 0;
  for (const NativeCallDescriptor& record : native_call_catalogue()) {
    EXPECT_TRUE(keys.insert(record.key).second) << record.name;
    EXPECT_TRUE(calls.emplace(record.group(), record.number()).second) << record.name;
    EXPECT_TRUE(names.insert(record.name).second) << record.name;
    // Bits 24 to 31 separate the group byte from the call class and must stay clear.
    EXPECT_EQ(record.key & 0xFF000000u, 0u) << record.name;
    EXPECT_LE(record.number(), 0xFF) << record.name;
    // Compares addresses: the lookup must return the catalogue's own element, not a copy with
    // equal contents.
    EXPECT_EQ(find_native_call_descriptor(record.group(), record.number()), &record);
    if (bare.contains(record.name)) {
      ++bare_seen;
      EXPECT_EQ(record.group(), 0x80);
      continue;
    }
    // Group label, two upper-case hex digits of the number, a verb phrase.
    char prefix[16];
    // For group 0xA0 and number 0x20 the label "SoundA0" and the prefix "_20_" give "SoundA0_20_",
    // which "SoundA0_20_LoadSe" extends. A name that stops at the prefix fails the size check.
    std::snprintf(prefix, sizeof prefix, "_%02X_", record.number());
    const std::string expected = std::string(native_group_label(record.group())) + prefix;
    EXPECT_TRUE(record.name.starts_with(expected) && record.name.size() > expected.size()) << record.name;
  }
  // Names are unique, so a count of four proves that every bare name is still in the catalogue;
  // the loop alone would not notice one that had gone.
  EXPECT_EQ(bare_seen, 4u);
}

TEST(NativeCatalogue, ParametersFollowTheAbiInputCounts) {
  // Every catalogued call has a table entry with as many inputs as the record lists parameters, except
  // Graph91 0x00 and Graph92 0x1B, which have no table entry (their counts come from the fallbacks).
  std::set<std::string> without_entry;
  for (const NativeCallDescriptor& record : native_call_catalogue()) {
    const auto entry = native_abi_table_entry(record.group(), record.number());
    if (!entry) {
      without_entry.insert(hex_pair(record.group(), record.number()));
      const auto count = native_abi_input_count(record.group(), record.number());
      const auto variant_entry = native_abi_for_variant(0, record.group(), record.number());
      // The general input count wins, then the entry for variant 0. If neither exists, 999 serves
      // as a count no real parameter list should match, so the check below fails.
      const std::uint32_t fallback = count ? *count : variant_entry ? variant_entry->inputs : 999;
      EXPECT_EQ(record.parameters.size(), fallback) << record.name;
      continue;
    }
    EXPECT_EQ(record.parameters.size(), entry->inputs) << record.name;
  }
  EXPECT_EQ(without_entry, (std::set<std::string>{"0x91:0x00", "0x92:0x1B"}));

  // And no table entry lacks a record.
  std::size_t entries = 0;
  // The counter is 16 bits wide because an 8-bit one would wrap to 0 before reaching 0x100 and the
  // loop would not end.
  for (const std::uint8_t group : kNativeCallGroups)
    for (std::uint16_t n = 0; n < 0x100; ++n)
      if (native_abi_table_entry(group, n)) {
        ++entries;
        EXPECT_TRUE(is_catalogued_call(group, n)) << hex_pair(group, n);
      }
  // The 697 records less the two without a table entry. The fixed total also catches a group
  // dropped from kNativeCallGroups, whose entries would otherwise go unchecked.
  EXPECT_EQ(entries, 695u);
}

TEST(NativeCatalogue, ResultsAgreeWithTheAbiValueBit) {
  // Outside the suspending class a call returns a value exactly when its result is not void; among the
  // suspending calls these return one (when their procedure completes).
  const std::set<std::string> suspending_with_value = {
      "0x80:0x54", "0x80:0x5A", "0x80:0x5C", "0x80:0xB4", "0x80:0xC0", "0x80:0xC4", "0x80:0xCF",
      "0x81:0x30", "0x81:0xF2", "0x90:0x10", "0x90:0xF4", "0x90:0xF6", "0x92:0x14", "0x92:0xF1",
      "0xA0:0x20", "0xA0:0x21", "0xA0:0x23", "0xA0:0x27", "0xA0:0x28", "0xB0:0x08"};
  const std::set<std::string> suspending_without_value = {
      "0x90:0x20", "0x90:0x21", "0x90:0x22", "0x90:0x23", "0x90:0x24", "0x90:0x28", "0x90:0x29",
      "0x90:0x2C", "0x90:0x90", "0x90:0xA0", "0x90:0xA2", "0x90:0xA3", "0x90:0xB0", "0x90:0xB1",
      "0x91:0x90", "0x91:0x92", "0x92:0x90"};
  std::set<std::string> with_value, without_value;
  for (const NativeCallDescriptor& record : native_call_catalogue()) {
    const auto entry = native_abi_table_entry(record.group(), record.number());
    // Result texts are free-form, so any text beginning with "void" counts as void, whatever
    // follows it. "target script error" is the one other text treated as giving the script no
    // value.
    const bool is_void = record.result.starts_with("void") || record.result == "target script error";
    if (record.call_class() == NativeCallClass::Suspends) {
      // Must be fatal, since the next statement dereferences the entry.
      ASSERT_TRUE(entry) << record.name;
      (entry->returns_value ? with_value : without_value).insert(hex_pair(record.group(), record.number()));
      continue;
    }
    // A call without a table entry counts as returning nothing, so Graph91 0x00 and Graph92 0x1B
    // pass only while their result texts are void.
    const bool returns_value = entry && entry->returns_value;
    EXPECT_EQ(returns_value, !is_void) << record.name << ": " << record.result;
  }
  // The two expected sets hold 20 and 17 calls, together the 37 suspending records counted per
  // class above. A call that changes class or flips its value bit breaks at least one comparison.
  EXPECT_EQ(with_value, suspending_with_value);
  EXPECT_EQ(without_value, suspending_without_value);
}

TEST(NativeCatalogue, DocumentedRecords) {
  const NativeCallDescriptor* srand = find_native_call_descriptor(0x80, 0x00);
  ASSERT_NE(srand, nullptr);
  EXPECT_EQ(srand->name, "Sys80_00_Srand");
  ASSERT_EQ(srand->parameters.size(), 1u);
  EXPECT_EQ(srand->parameters[0].name, "seed");
  EXPECT_EQ(srand->parameters[0].type, "u32 seed");
  EXPECT_EQ(srand->result, "void");
  EXPECT_EQ(srand->call_class(), NativeCallClass::Returns);

  const NativeCallDescriptor* enumerate = find_native_call_descriptor(0x80, 0x25);
  ASSERT_NE(enumerate, nullptr);
  ASSERT_EQ(enumerate->parameters.size(), 5u);
  EXPECT_EQ(enumerate->parameters[0].name, "destination");
  EXPECT_EQ(enumerate->parameters[4].name, "max_count");
  EXPECT_EQ(enumerate->parameters[2].type, "Shift-JIS path pattern");

  const NativeCallDescriptor* load_se = find_native_call_descriptor(0xA0, 0x20);
  ASSERT_NE(load_se, nullptr);
  EXPECT_EQ(load_se->name, "SoundA0_20_LoadSe");
  EXPECT_EQ(load_se->result, "deferred load status");
  EXPECT_EQ(load_se->call_class(), NativeCallClass::Suspends);
  // Shows the key layout: the class value, 3 for Suspends, sits above bit 32, the group 0xA0 in
  // bits 16 to 23 and the number 0x20 in the low bits. Renumbering the classes would change the
  // keys.
  EXPECT_EQ(load_se->key, (std::uint64_t{3} << 32) | 0xA00020u);

  struct ClassCase {
    std::uint8_t group;
    std::uint16_t number;
    std::string_view name;
    NativeCallClass call_class;
    std::size_t parameters;
  };
  const ClassCase cases[] = {
      {0x80, 0x5E, "Sys80_5E_SwitchThread", NativeCallClass::SwitchesThread, 1},
      {0x80, 0x6B, "Sys80_6B_SelectBootstrap", NativeCallClass::SwitchesThread, 2},
      {0x80, 0x5F, "Sys80_5F_Yield", NativeCallClass::Yields, 0},
      {0x80, 0x6A, "Sys80_6A_TerminateInterpreter", NativeCallClass::Terminates, 0},
      {0x80, 0xE1, "Sys80_E1_RestartWithCommand", NativeCallClass::Terminates, 3},
      {0x80, 0x5A, "WaitTiming", NativeCallClass::Suspends, 0},
      {0x80, 0x58, "SetThreadTimer", NativeCallClass::Returns, 1},
      {0x90, 0x50, "Graph90_50_CreateSpriteObject", NativeCallClass::Returns, 0},
      {0x91, 0x00, "Graph91_00_SetForcePresentEnabled", NativeCallClass::Returns, 1},
      {0x92, 0x1B, "Graph92_1B_OutlineBitmapHalo", NativeCallClass::Returns, 3},
      {0xB0, 0x08, "UserB0_08_ShakeScreen", NativeCallClass::Suspends, 7},
      {0xC0, 0xF0, "UserC0_F0_LoadBwefTable", NativeCallClass::Returns, 5},
  };
  // The cases cover all five classes, and include both calls that have no ABI table entry.
  for (const ClassCase& c : cases) {
    const NativeCallDescriptor* record = find_native_call_descriptor(c.group, c.number);
    ASSERT_NE(record, nullptr) << c.name;
    EXPECT_EQ(record->name, c.name);
    EXPECT_EQ(record->call_class(), c.call_class) << c.name;
    EXPECT_EQ(record->parameters.size(), c.parameters) << c.name;
  }
}

TEST(NativeCatalogue, DisplayNamesFallBackToShortNamesThenUnknown) {
  EXPECT_EQ(catalogue_call_name(0x80, 0x00), "Sys80_00_Srand");
  EXPECT_EQ(catalogue_call_name(0x80, 0x5A), "WaitTiming");  // bare names keep no prefix
  EXPECT_EQ(catalogue_call_name(0x92, 0x1B), "Graph92_1B_OutlineBitmapHalo");
  // Having a display name does not make a call known: the strict check below rejects this same
  // call for variant 0.
  EXPECT_EQ(catalogue_call_name(0x80, 0xED), "SystemExtensionQuery");  // short name of an uncatalogued call
  EXPECT_EQ(catalogue_call_name(0x80, 0x03), "UnknownNativeCall");
  EXPECT_EQ(catalogue_call_name(0x81, 0x3F), "UnknownNativeCall");
  EXPECT_EQ(catalogue_call_name(0x42, 0x00), "UnknownNativeCall");
  // The number must not be cut to its low byte, or 0x100 would turn into 0x00 and be reported as
  // Srand.
  EXPECT_EQ(catalogue_call_name(0x80, 0x100), "UnknownNativeCall");
  EXPECT_EQ(catalogue_call_name(0x91, 0x00), "Graph91_00_SetForcePresentEnabled");
  EXPECT_EQ(find_native_call_descriptor(0x80, 0x100), nullptr);
  EXPECT_EQ(find_native_call_descriptor(0x42, 0x00), nullptr);
}

TEST(NativeCatalogue, KnownCallsUnderStrictChecking) {
  struct KnownCase {
    std::uint8_t variant;
    std::uint8_t group;
    std::uint16_t number;
    bool known;
  };
  // Knowledge depends on the variant for some calls: 0x81:0x00 is known to variants 1 and 2 but
  // not to 0 or 3. Catalogued calls such as 0x80:0x00 are accepted even for variant 7, while
  // 0x81:0x3F is refused for each variant tried.
  const KnownCase cases[] = {
      {0, 0x92, 0x1B, true},  {0, 0x81, 0x3F, false}, {1, 0x81, 0x3F, false}, {2, 0x81, 0x3F, false},
      {1, 0x81, 0x00, true},  {2, 0x81, 0x00, true},  {0, 0x81, 0x00, false}, {3, 0x81, 0x00, false},
      {1, 0x81, 0x21, true},  {2, 0x81, 0xD8, true},  {1, 0x81, 0xDA, true},  {2, 0x91, 0x09, true},
      {1, 0x92, 0x99, true},  {3, 0x92, 0x99, false}, {7, 0x80, 0x00, true},  {7, 0x80, 0x03, false},
      {0, 0x80, 0xED, false}, {2, 0x80, 0xEE, false},
  };
  for (const KnownCase& c : cases)
    EXPECT_EQ(native_call_known(c.variant, c.group, c.number), c.known)
        << "variant " << int(c.variant) << " " << hex_pair(c.group, c.number);
  // Being catalogued is independent of the ABI table and of variants: 0x92:0x1B counts without a
  // table entry, whereas 0x81:0x00 does not, although variants 1 and 2 know it.
  EXPECT_TRUE(is_catalogued_call(0x92, 0x1B));
  EXPECT_FALSE(is_catalogued_call(0x81, 0x00));
}

}  // namespace
}  // namespace quillmere::script
