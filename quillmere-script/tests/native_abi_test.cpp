/*
 * Checks the lookups that describe a native call, identified by a group byte and a number: its
 * inputs, its immediate outputs, whether it is deferred and whether it returns a value. The raw
 * table words are counted first, then decoded entries are compared. native_abi_for_variant is
 * checked next; it layers built-in entries and per-variant changes over the same tables. The count
 * helpers take no variant and have fallbacks of their own, so they can disagree with the variant
 * lookup. The last tests cover call names and tie them back to the tables.
 */
#include "quillmere-script/src/native_abi.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace quillmere::script {
namespace {

// Turns an entry into text, so a failed comparison prints something readable and a missing entry
// compares like any other value. All four fields are included, so equal texts mean equal entries;
// abi(2, 0, true, true) becomes "2 in, 0 out, deferred, value".
std::string describe(const std::optional<NativeAbi>& abi) {
  if (!abi) return "no entry";
  return std::to_string(abi->inputs) + " in, " + std::to_string(abi->immediate_outputs) + " out" +
         (abi->deferred ? ", deferred" : "") + (abi->returns_value ? ", value" : "");
}

// Spells out all four fields, for entries where a value and an immediate output do not go
// together, such as a deferred call whose value comes later.
constexpr NativeAbi abi(std::uint32_t inputs, std::uint32_t outputs, bool deferred, bool value) {
  return NativeAbi{.inputs = inputs, .immediate_outputs = outputs, .deferred = deferred, .returns_value = value};
}

// A fixed entry: never deferred, a value exactly when it leaves one.
constexpr NativeAbi fixed(std::uint32_t inputs, std::uint32_t outputs) { return abi(inputs, outputs, false, outputs != 0); }

TEST(NativeAbiTables, HoldTheEntriesOfEachGroup) {
  // One count per group, in the order of kNativeCallGroups. Adding a table entry means raising its
  // group's count and the total below; adding a group needs a new element here, since the loop
  // indexes this array.
  const std::size_t expected[] = {177, 70, 185, 101, 38, 30, 49, 45};
  std::size_t total = 0;
  for (std::size_t g = 0; g < kNativeCallGroups.size(); ++g) {
    std::size_t count = 0;
    // Sixteen bits wide so that it can reach 0x100 and end the loop.
    for (std::uint16_t n = 0; n < 0x100; ++n) {
      const std::uint16_t word = native_abi_word(kNativeCallGroups[g], n);
      // A zero word marks a number without an entry.
      if (word == 0) continue;
      ++count;
      // Mask 0x7E00 covers bits 9 to 14, leaving the low nine bits and the top bit for use.
      EXPECT_EQ(word & 0x7E00, 0) << "reserved bits set in group " << g << " number " << n;
      EXPECT_LE(word & 0xFF, 21u);
    }
    EXPECT_EQ(count, expected[g]) << native_group_label(kNativeCallGroups[g]);
    total += count;
  }
  EXPECT_EQ(total, 695u);
}

struct TableCase {
  std::uint8_t group;
  // Wider than a byte so that cases can pass 0x100, which must give no entry instead of wrapping
  // to number 0.
  std::uint16_t number;
  std::optional<NativeAbi> expected;
};

TEST(NativeAbiTables, DecodeEntries) {
  // The fields vary independently. 0x80:0x54 is deferred with no immediate output, 0x80:0x5A is
  // deferred and still has one, and 0x91:0x92 is deferred without any value. Numbers absent from
  // the table and group bytes without a table, such as 0x82, both give no entry.
  const TableCase cases[] = {
      {0x80, 0x00, abi(1, 0, false, false)},
      {0x80, 0x01, abi(0, 1, false, true)},
      {0x80, 0x5A, abi(0, 1, true, true)},
      {0x80, 0x54, abi(1, 0, true, true)},
      {0x80, 0xB4, abi(2, 0, true, true)},
      {0x80, 0x08, abi(0, 2, false, true)},
      {0x80, 0x0D, abi(0, 2, false, true)},
      {0x80, 0x80, abi(0, 3, false, true)},
      {0x80, 0x94, abi(13, 0, false, false)},
      {0x80, 0xF2, abi(14, 1, false, true)},
      {0x81, 0x30, abi(5, 0, true, true)},
      {0x81, 0xF2, abi(13, 0, true, true)},
      {0x90, 0x10, abi(3, 0, true, true)},
      {0x90, 0x20, abi(6, 0, false, false)},  // suspends, but leaves no value
      {0x90, 0xF4, abi(4, 0, true, true)},
      {0x90, 0xF6, abi(3, 1, false, true)},
      {0x90, 0xD7, abi(1, 2, false, true)},
      {0x90, 0x5D, abi(20, 0, false, false)},
      {0x91, 0x92, abi(11, 0, true, false)},
      {0x91, 0x90, abi(10, 0, true, false)},
      {0x91, 0x8D, abi(1, 3, false, true)},
      {0x92, 0x14, abi(2, 0, true, true)},
      {0x92, 0xF1, abi(5, 0, true, true)},
      {0x92, 0x9C, abi(21, 1, false, true)},
      {0xA0, 0x20, abi(3, 0, true, true)},
      {0xA0, 0x28, abi(5, 0, true, true)},
      {0xA0, 0x22, abi(1, 0, false, false)},
      {0xB0, 0x08, abi(7, 0, true, true)},
      {0xB0, 0x17, abi(1, 2, false, true)},
      {0xC0, 0xF0, abi(5, 1, false, true)},
      {0xC0, 0x2D, abi(18, 0, false, false)},
      // No entry.
      {0x80, 0x100, std::nullopt},
      {0x80, 0x03, std::nullopt},
      {0x82, 0x00, std::nullopt},
      {0x91, 0x00, std::nullopt},
      {0x92, 0x1B, std::nullopt},
      {0xC0, 0xFF, std::nullopt},
  };
  // Group bytes are cast to int before printing, because a uint8_t would be streamed as a
  // character.
  for (const TableCase& c : cases)
    EXPECT_EQ(describe(native_abi_table_entry(c.group, c.number)), describe(c.expected))
        << "0x" << std::hex << int(c.group) << ":0x" << c.number;
}

// As TableCase, with the variant that selects which changes and additions apply.
struct VariantCase {
  std::uint8_t variant;
  std::uint8_t group;
  std::uint16_t number;
  std::optional<NativeAbi> expected;
};

TEST(NativeAbiForVariant, AppliesVariantChangesAdditionsAndBuiltIns) {
  // Neighbouring variants are listed to pin down where each rule begins and ends. Ranges need not
  // be continuous: Graph90 0x8D exists in variants 3 and 5 but not in 2 or 4. Graph90 0x87 gives 7
  // inputs in variants 3 and 9, while variant 2 still gets the table's 2. Sys80 0x7C exists in
  // variant 7 and is gone in 8, whereas Graph90 0x1F keeps its changed form in variant 200.
  const VariantCase cases[] = {
      // Built-in entries, the same in every variant.
      {0, 0x91, 0x00, fixed(1, 0)},
      {7, 0x91, 0x00, fixed(1, 0)},
      {0, 0x80, 0x03, fixed(2, 1)},
      {0, 0x81, 0x01, fixed(0, 1)},
      {0, 0x81, 0x48, fixed(4, 0)},
      {3, 0x81, 0x8E, fixed(2, 1)},
      {0, 0x92, 0x0E, fixed(3, 0)},
      {0, 0xB0, 0xCF, fixed(0, 0)},
      {0, 0xB0, 0x6D, fixed(7, 1)},
      // Graph91 0x8E: the table except in variant 3.
      {3, 0x91, 0x8E, fixed(1, 0)},
      {4, 0x91, 0x8E, abi(1, 1, false, true)},
      {0, 0x91, 0x8E, abi(1, 1, false, true)},
      // Variant 2 reads Sys80 0xB4 differently, ahead of the tables.
      {2, 0x80, 0xB4, fixed(1, 1)},
      {0, 0x80, 0xB4, abi(2, 0, true, true)},
      {1, 0x80, 0xB4, abi(2, 0, true, true)},
      {3, 0x80, 0xB4, abi(2, 0, true, true)},
      {2, 0x80, 0xB0, fixed(0, 1)},
      {0, 0x80, 0xB0, abi(2, 1, false, true)},
      {2, 0x80, 0xEE, fixed(6, 1)},
      {0, 0x80, 0xEE, std::nullopt},
      // Variants 1 and 2 add calls the tables lack.
      {1, 0x81, 0x00, fixed(1, 1)},
      {2, 0x81, 0x21, fixed(2, 0)},
      {1, 0x81, 0xD8, fixed(2, 1)},
      {2, 0x81, 0xDA, fixed(3, 1)},
      {1, 0x91, 0x09, fixed(1, 1)},
      {2, 0x92, 0x99, fixed(7, 1)},
      {0, 0x81, 0x00, std::nullopt},
      {3, 0x92, 0x99, std::nullopt},
      // Graph90 0x8C/0x8D.
      {3, 0x90, 0x8C, fixed(2, 0)},
      {4, 0x90, 0x8C, std::nullopt},
      {0, 0x90, 0x8C, std::nullopt},
      {3, 0x90, 0x8D, fixed(6, 0)},
      {4, 0x90, 0x8D, std::nullopt},
      {5, 0x90, 0x8D, fixed(6, 0)},
      {200, 0x90, 0x8D, fixed(6, 0)},
      {2, 0x90, 0x8D, std::nullopt},
      // Calls that read another call's table entry.
      {3, 0x90, 0x87, fixed(7, 0)},
      {9, 0x90, 0x87, fixed(7, 0)},
      {2, 0x90, 0x87, abi(2, 0, false, false)},
      {4, 0x90, 0x89, fixed(2, 0)},
      {2, 0x90, 0x89, abi(2, 1, false, true)},
      {5, 0x90, 0x8A, fixed(2, 0)},
      {6, 0x90, 0x8B, fixed(2, 0)},
      {8, 0x90, 0x8E, fixed(1, 3)},
      {7, 0x90, 0x8E, std::nullopt},
      {3, 0x91, 0x8F, fixed(1, 3)},  // the table's Graph91 0x8D, not its variant change
      {2, 0x91, 0x8F, std::nullopt},
      {3, 0x91, 0x8C, fixed(2, 0)},
      {2, 0x91, 0x8C, abi(3, 0, false, false)},
      {4, 0x91, 0x8D, fixed(6, 0)},
      {2, 0x91, 0x8D, abi(1, 3, false, true)},
      // Variant 7 only.
      {7, 0x80, 0x7C, fixed(8, 0)},
      {8, 0x80, 0x7C, std::nullopt},
      {7, 0x80, 0x7D, fixed(1, 0)},
      {7, 0x80, 0x7E, fixed(1, 0)},
      {7, 0x80, 0x7F, fixed(1, 1)},
      {6, 0x80, 0x7F, std::nullopt},
      {7, 0x90, 0x1F, fixed(1, 0)},
      {200, 0x90, 0x1F, fixed(1, 0)},
      {6, 0x90, 0x1F, abi(6, 0, false, false)},
      // Out of range.
      {0, 0x80, 0x100, std::nullopt},
      {0, 0x70, 0x00, std::nullopt},
  };
  // The variant is printed before std::hex takes effect, so it appears in decimal and the call in
  // hexadecimal.
  for (const VariantCase& c : cases)
    EXPECT_EQ(describe(native_abi_for_variant(c.variant, c.group, c.number)), describe(c.expected))
        << "variant " << int(c.variant) << " 0x" << std::hex << int(c.group) << ":0x" << c.number;
}

// Compares variant 200 with variant 9 over every group and number, so a rule that names a variant
// above 9 must not change the result for 200.
TEST(NativeAbiForVariant, HighVariantsBehaveLikeNine) {
  for (const std::uint8_t group : kNativeCallGroups)
    for (std::uint16_t n = 0; n < 0x100; ++n)
      ASSERT_EQ(describe(native_abi_for_variant(200, group, n)), describe(native_abi_for_variant(9, group, n)))
          << std::hex << int(group) << ":" << n;
}

TEST(NativeAbiCounts, FallBackForCallsWithoutEntries) {
  // There is no table entry for this call, as the table test shows, so the 3 comes from the
  // fallback.
  EXPECT_EQ(native_abi_input_count(0x92, 0x1B), 3u);
  EXPECT_EQ(native_abi_input_count(0x81, 0x01), std::nullopt);  // although the variant lookup knows it
  EXPECT_EQ(native_abi_input_count(0x80, 0xED), 1u);
  // Zero is a real answer here, distinct from nullopt, which means the call is not known to this
  // helper.
  EXPECT_EQ(native_abi_input_count(0x80, 0xEE), 0u);
  EXPECT_EQ(native_abi_input_count(0x80, 0xEF), 1u);
  EXPECT_EQ(native_abi_input_count(0x80, 0x25), 5u);
  EXPECT_EQ(native_abi_input_count(0x80, 0x03), std::nullopt);
  // The low byte equals 0xED, which has a fallback, so this fails if the number is ever narrowed
  // to eight bits.
  EXPECT_EQ(native_abi_input_count(0x80, 0x1ED), std::nullopt);

  EXPECT_EQ(native_abi_immediate_outputs(0x80, 0xED), 1u);
  EXPECT_EQ(native_abi_immediate_outputs(0x80, 0xEE), 0u);
  EXPECT_TRUE(native_abi_has_immediate_output(0x80, 0xED));
  // 0x80:0xEF takes one input like 0x80:0xED but leaves nothing, so its fallback differs in the
  // output alone.
  EXPECT_FALSE(native_abi_has_immediate_output(0x80, 0xEF));
  EXPECT_EQ(native_abi_immediate_outputs(0x80, 0x80), 3u);
  // Also a deferred call, but its table entry has an immediate output, so being deferred does not
  // by itself force the count to 0.
  EXPECT_EQ(native_abi_immediate_outputs(0x80, 0x5A), 1u);
  EXPECT_EQ(native_abi_immediate_outputs(0x80, 0x54), 0u);  // deferred: the value comes later
  EXPECT_FALSE(native_abi_has_immediate_output(0x80, 0x54));
  // A call without a table entry answers false rather than failing.
  EXPECT_FALSE(native_abi_has_immediate_output(0x91, 0x00));

  // The older names answer the same questions.
  EXPECT_EQ(native_abi_outputs(0x92, 0x1B), 3u);
  // Asks whether there is an immediate output, and agrees with native_abi_has_immediate_output for
  // the same call.
  EXPECT_TRUE(native_abi_fallback(0x80, 0xED));
  // The table gives this call one input and three outputs, so the 3 is the immediate output count.
  // native_abi_outputs above, in contrast, returns the number that native_abi_input_count gives
  // for 0x92:0x1B.
  EXPECT_EQ(native_abi_lookup(0x91, 0x8D), 3u);
}

// Names need not be unique: 0x80:0xCF, 0x80:0xFE and 0x81:0x04 share NativeSystemCall, so a name
// can't be used to find its call again.
TEST(NativeCallName, GivesExplicitNamesThenGroupFallbacks) {
  struct NameCase {
    std::uint8_t group;
    std::uint16_t number;
    std::optional<std::string_view> expected;
  };
  // The fallback does not reach every number: 0x80:0x03 and 0x91:0x00 have no name, even though
  // the variant lookup has built-in entries for both. A number above 0xFF has none either and must
  // not wrap to its low byte, as the 0x4D + 0x100 case checks.
  const NameCase cases[] = {
      {0x80, 0x00, "Srand"},
      {0x80, 0x01, "Rand"},
      {0x80, 0x02, "RandMax"},
      {0x80, 0x54, "WaitWndMsg"},
      {0x80, 0x58, "SetThreadTimer"},
      {0x80, 0x5A, "WaitTiming"},
      {0x80, 0x5C, "WaitTimingOrInput"},
      {0x80, 0x04, "GetTickCount"},
      {0x80, 0x35, "GetFileSize"},
      {0x80, 0x5E, "Sys80_5E_SwitchThread"},
      {0x80, 0x5F, "Sys80_5F_Yield"},
      {0x80, 0xFD, "IsLauncher"},
      {0x80, 0xF0, "ShowInputDialog"},
      {0x80, 0xCF, "NativeSystemCall"},
      {0x80, 0xFE, "NativeSystemCall"},
      {0x80, 0xED, "SystemExtensionQuery"},
      {0x80, 0xEE, "SystemExtensionReset"},
      {0x80, 0xEF, "SystemExtensionSet"},
      {0x80, 0x03, std::nullopt},
      {0x81, 0x04, "NativeSystemCall"},
      {0x81, 0x1F, "SysSetMessageAuxiliaryInputMask"},
      {0x81, 0x37, "GetDiskFreeMegabytes"},
      {0x81, 0x3F, std::nullopt},
      {0x90, 0x00, "GraphRequestRedraw"},
      {0x90, 0xF4, "GraphLoadTalvexMovieResource"},
      {0x90, 0x32, "Graph90_32_SetObjectAlpha"},
      {0x90, 0x57, "GraphReplaceSpriteBitmap"},
      {0x91, 0x00, std::nullopt},
      {0x91, 0x1F, "GraphCloneBitmap"},
      {0x91, 0x4A, "GraphSetMultiLayerTransformVelocity"},
      {0x91, 0x55, "Graph91_55_SetSpriteRelation"},
      {0x91, 0x60, "Graph91_60_CreateEffector"},
      {0x91, 0x88, "Graph91_88_ConfigureWindowFont"},
      {0x92, 0x1B, "GraphOutlineBitmapHalo"},
      {0x92, 0x1C, "GraphDrawBitmapTextMeasure"},
      {0x92, 0xF0, "MovieOpen"},
      {0x92, 0xF6, "MovieSetBitmapVolume"},
      {0x92, 0x00, "GraphConfigureCompactWaveTable"},
      {0xA0, 0x00, "SoundQueryChannelCount"},
      {0xA0, 0x20, "SoundLoadSe"},
      {0xB0, 0x00, "UserB0_00_DrawBitmapToWindow"},
      {0xC0, 0x4D, "UserC0_4D_SetRainDirection"},
      {0xC0, 0x4D + 0x100, std::nullopt},
      {0x70, 0x00, std::nullopt},
  };
  for (const NameCase& c : cases)
    EXPECT_EQ(native_call_name(c.group, c.number), c.expected) << "0x" << std::hex << int(c.group) << ":0x" << c.number;
}

// A new table entry therefore needs an explicit name or a group fallback that covers it. The
// reverse does not hold: 0x92:0x1B has a name but no table entry.
TEST(NativeCallName, EveryTableEntryHasAName) {
  for (const std::uint8_t group : kNativeCallGroups)
    for (std::uint16_t n = 0; n < 0x100; ++n)
      if (native_abi_table_entry(group, n)) {
        EXPECT_TRUE(native_call_name(group, n).has_value());
      }
}

}  // namespace
}  // namespace quillmere::script
