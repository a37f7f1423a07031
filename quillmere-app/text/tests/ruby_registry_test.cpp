// The ruby registry as scripts use it: the order of entries by Shift_JIS length, lasting and once
// entries, scans for registered bases, "base\reading" records, setting and removing entries and the
// persistent ruby style.
#include "quillmere-app/text/src/ruby_registry.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <tuple>
#include <vector>

#include "quillmere-app/text/src/text_markup.hpp"
#include "quillmere-vm/tests/log_capture.hpp"

namespace quillmere::app {
namespace {

std::vector<std::string> bases(const RubyRegistry& registry) {
  std::vector<std::string> out;
  for (const RubyEntry& entry : registry.entries) out.push_back(entry.base);
  return out;
}

TEST(RubyRegistryCalls, LongerBasesMatchFirstAndABaseKeepsOneLastingEntry) {
  RubyRegistry registry;
  insert_ruby_entry(registry, "漢", "かん", false);
  insert_ruby_entry(registry, "漢字", "かんじ", false);
  insert_ruby_entry(registry, "漢", "おとこ", false);  // the same base: its reading changes
  EXPECT_EQ(bases(registry), (std::vector<std::string>{"漢字", "漢"}));
  const RubyMatches matches = collect_ruby_matches(registry, "漢字と漢");
  EXPECT_EQ(matches.records, "漢字\\かんじ\n漢\\おとこ\n");
  EXPECT_EQ(matches.count, 2);

  // A character no Shift_JIS holds counts as its decimal reference "&#128512;" (9 bytes), so it orders
  // before a two-character Japanese base (4 bytes).
  insert_ruby_entry(registry, "😀", "えがお", false);
  EXPECT_EQ(registry.entries.front().base_sjis_length, 10u);

  const RubyMatches none = collect_ruby_matches(registry, "abc");
  EXPECT_EQ(std::tuple(none.records, none.count), std::tuple(std::string(), 0));
}

TEST(RubyRegistryCalls, OnceEntriesApplyOnceAlsoWhenAScanFindsThem) {
  RubyRegistry registry;
  (void)parse_text_markup("<ruby字,じ>", registry, false, 0);
  EXPECT_EQ(collect_ruby_matches(registry, "字字").count, 1) << "the scan uses the once-entry up";
  EXPECT_EQ(collect_ruby_matches(registry, "字").count, 0);

  // Found by the markup first, the once-entry is gone for the scan.
  (void)parse_text_markup("<ruby山,やま>", registry, false, 0);
  EXPECT_EQ(parse_text_markup("山", registry, false, 0).rubies.size(), 1u);
  EXPECT_EQ(collect_ruby_matches(registry, "山").count, 0);
}

TEST(RubyRegistryCalls, RecordsRegisterUntilTheFirstMalformedOne) {
  struct Case {
    const char* what;
    const char* text;
    bool result;
    std::vector<std::string> bases;
  };
  const Case cases[] = {
      {"two records", "a\\x\nbb\\y", true, {"bb", "a"}},
      {"the second has no backslash: the first stays", "a\\x\nb", false, {"a"}},
      {"an empty base", "\\x", false, {}},
      {"an empty reading: the line feed starts the next base", "a\\\nb\\y", true, {"\nb"}},
      {"an empty text", "", true, {}},
      {"a trailing line feed", "a\\x\n", true, {"a"}},
  };
  for (const Case& c : cases) {
    RubyRegistry registry;
    EXPECT_EQ(register_ruby_records(registry, c.text), c.result) << c.what;
    EXPECT_EQ(bases(registry), c.bases) << c.what;
    for (const RubyEntry& entry : registry.entries) EXPECT_FALSE(entry.once) << c.what;
  }
}

TEST(RubyRegistryCalls, SetEntryAddsRemovesOrClearsAndOptionsReplaceTheStyle) {
  RubyRegistry registry;
  set_ruby_entry(registry, "a", "x");
  set_ruby_entry(registry, "b", "y");
  set_ruby_entry(registry, "a", std::nullopt);
  EXPECT_EQ(bases(registry), (std::vector<std::string>{"b"}));
  set_ruby_entry(registry, "b", "");
  EXPECT_TRUE(registry.entries.empty());
  set_ruby_entry(registry, "c", "z");
  set_ruby_entry(registry, std::nullopt, "z");
  EXPECT_TRUE(registry.entries.empty());
  set_ruby_entry(registry, "c", "z");
  set_ruby_entry(registry, "", std::nullopt);
  EXPECT_TRUE(registry.entries.empty());

  set_ruby_options(registry, "Font", {12, -1, 3, 4, -1, -1});
  EXPECT_EQ(registry.persistent_style.font_name, "Font");
  EXPECT_EQ(registry.persistent_style.values, (std::array<std::int32_t, 6>{12, -1, 3, 4, -1, -1}));
  set_ruby_options(registry, "", {0, 0, 0, 0, -1, -1});
  EXPECT_FALSE(registry.persistent_style.font_name);
}

// A full registry drops further declarations, says so once per registry, and still lets an existing
// base take a new reading.
TEST(RubyRegistryCalls, AFullRegistryDropsDeclarationsWithOneWarning) {
  RubyRegistry registry;
  registry.entries.resize(kMaxRubyEntries, RubyEntry{"x", "y", 2, false, true});
  registry.entries.back() = RubyEntry{"kept", "old", 5, false, false};
  vm::testing::LogCapture logs;
  insert_ruby_entry(registry, "new", "r", false);
  (void)parse_text_markup("<ruby字,じ>", registry, false, 0);
  insert_ruby_entry(registry, "kept", "new", false);
  EXPECT_EQ(registry.entries.size(), kMaxRubyEntries);
  EXPECT_EQ(registry.entries.back().reading, "new");
  EXPECT_EQ(logs.count_containing("ruby registry is full"), 1u);

  RubyRegistry second;
  second.entries.resize(kMaxRubyEntries);
  insert_ruby_entry(second, "new", "r", true);
  EXPECT_EQ(logs.count_containing("ruby registry is full"), 2u) << "each registry warns on its own";
}

}  // namespace
}  // namespace quillmere::app
