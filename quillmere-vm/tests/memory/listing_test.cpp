/*
 * Pins how host paths become an ordered listing, working upwards from the key of a single name,
 * through the comparisons that order names, to the walk that emits files and subfolders joined
 * with backslashes. split_listing_paths takes whole path strings, while build_listing takes paths
 * already cut into components and a depth to start from. Expected orders are written out by hand,
 * so a change in sorting or in folder grouping fails under the name of its row.
 */
#include "quillmere-vm/src/memory/listing.hpp"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <string>
#include <vector>

#include "platform/text/utf8.hpp"
#include "quillmere-vm/src/memory/vm_panic.hpp"

namespace quillmere::vm {
namespace {

using Strings = std::vector<std::string>;

TEST(UpcasedUtf16Key, MatchesIcuSimpleUpperCaseOverTheWholeBmp) {
  std::size_t mismatches = 0;
  for (char32_t c = 0; c < 0x10000; ++c) {
    // Surrogates have no valid UTF-8 form, so they cannot be fed in as text.
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    std::string text;
    platform::text::append_utf8(text, c);
    const std::u16string key = upcased_utf16_key(text);
    const UChar32 upper = u_toupper(static_cast<UChar32>(c));
    // The key must stay one unit long here, so a character whose upper case lies outside the BMP
    // is expected unchanged.
    const char16_t expected = upper < 0x10000 ? static_cast<char16_t>(upper) : static_cast<char16_t>(c);
    if (key.size() != 1 || key[0] != expected) {
      // Only the first ten mismatches are printed; the count goes on rising, so the final check
      // still sees them all.
      if (++mismatches <= 10) ADD_FAILURE() << "U+" << std::hex << static_cast<unsigned>(c);
    }
  }
  EXPECT_EQ(mismatches, 0u);
}

TEST(UpcasedUtf16Key, Cases) {
  // 'ß' upper-cases to two letters, so it stays.
  EXPECT_EQ(upcased_utf16_key("stra\xC3\x9F" "e"), u"STRA\u00DFE");
  EXPECT_EQ(upcased_utf16_key(""), u"");
  // Astral characters become surrogate pairs, left as they are (U+1E922 ADLAM SMALL has an upper case).
  EXPECT_EQ(upcased_utf16_key("\xF0\x9E\xA4\xA2"), std::u16string({0xD83A, 0xDD22}));
  // Invalid UTF-8 reads as U+FFFD.
  EXPECT_EQ(upcased_utf16_key("a\xFF"), u"A\uFFFD");
  EXPECT_EQ(upcased_utf16_key("\xC3\xA9t\xC3\xA9"), u"\u00C9T\u00C9");
}

TEST(ListingComparisons, Cases) {
  struct Case {
    const char* a;
    const char* b;
    bool less;
    bool equal;
  };
  // The last row separates unit order from code point order: U+1F600 is the larger code point, yet
  // its first unit D83D is below FF21, so the first name is not less.
  const Case cases[] = {
      {"a", "B", true, false},
      {"B", "a", false, false},
      {"abc", "ABC", false, true},
      {"a", "ab", true, false},       // a prefix first
      {"ab", "a", false, false},
      {"a", "_", true, false},        // 'A' (0x41) sorts before '_' (0x5F)
      {"\xC3\xA9", "\xC3\x89", false, true},
      {"z", "\xC3\xA9", true, false},  // units, not letters
      {"\xEF\xBD\x81", "\xF0\x9F\x98\x80", false, false},  // U+FF41 upper-cased to U+FF21 > the surrogate D83D
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    EXPECT_EQ(listing_name_less(c.a, c.b), c.less);
    EXPECT_EQ(listing_names_equal(c.a, c.b), c.equal);
  }
  const Strings x{"dir", "b"};
  const Strings y{"DIR", "A"};
  // Depth 1 compares "A" with "b". Depth 0 compares "DIR" with "dir", which are equal, and the
  // later components do not break that tie.
  EXPECT_TRUE(listing_component_less(y, x, 1));
  EXPECT_FALSE(listing_component_less(y, x, 0));
  EXPECT_THROW((void)listing_component_less(x, Strings{"dir"}, 1), VmPanic);
}

TEST(SplitListingPaths, Cases) {
  struct Case {
    const char* name;
    Strings paths;
    bool recursive;
    // 0 means no limit, as the rows with 0 and a full result show.
    std::size_t max_count;
    Strings expected;
  };
  const Case cases[] = {
      {"files sorted by key", {"b.txt", "A.txt", "c.txt"}, false, 0, {"A.txt", "b.txt", "c.txt"}},
      {"equal keys keep the host order", {"x", "B", "b", "a"}, false, 0, {"a", "B", "b", "x"}},
      {"not recursive leaves subfolders out", {"d/a", "z"}, false, 0, {"z"}},
      {"files before subfolders, depth first",
       {"sub/b", "top", "sub/inner/c", "sub/a", "alpha/x"},
       true, 0,
       {"top", "alpha\\x", "sub\\a", "sub\\b", "sub\\inner\\c"}},
      {"subfolder names equal by key list once, matched ignoring ASCII case",
       {"Dir/one", "dir/two", "DIR/three"},
       true, 0,
       {"Dir\\one", "DIR\\three", "dir\\two"}},
      {"separators of both kinds, empty components kept",
       {"\\a", "b/", "c\\d"},
       true, 0,
       {"\\a", "b\\", "c\\d"}},
      {"maximum count over the whole walk", {"a/1", "a/2", "b/1", "top"}, true, 2, {"top", "a\\1"}},
      {"maximum count exact", {"x", "y"}, true, 2, {"x", "y"}},
      {"maximum count among files", {"c", "b", "a"}, false, 2, {"a", "b"}},
      {"empty", {}, true, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(split_listing_paths(c.paths, c.recursive, c.max_count), c.expected);
  }
}

TEST(SplitListingPaths, NonAsciiFolderNamesEqualByKeyButMatchedOnlyIgnoringAsciiCase) {
  // "é" and "É" are one folder name by key, but only the paths spelled like the first one are taken.
  const Strings paths{"\xC3\xA9/1", "\xC3\x89/2"};
  EXPECT_EQ(split_listing_paths(paths, true, 0), Strings{"\xC3\xA9\\1"});
}

TEST(SplitListingPaths, VeryDeepPathsDoNotDeepenTheStack) {
  std::string deep;
  for (int i = 0; i < 200000; ++i) deep += "d/";
  deep += "leaf";
  const Strings out = split_listing_paths(Strings{deep, "top"}, true, 0);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], "top");
  // Each "/" turns into one "\", so the length stays 2 * 200000 + 4 = 400004 bytes.
  EXPECT_EQ(out[1].size(), deep.size());
}

TEST(BuildListing, StartsAtTheGivenDepth) {
  const std::vector<Strings> paths{{"root", "b"}, {"root", "A"}, {"root", "s", "x"}};
  // The entry already present must survive, because build_listing appends to the list. Starting at
  // depth 1 skips "root" when sorting but still writes it in front of each result.
  Strings out{"kept"};
  build_listing(paths, 1, true, 0, out);
  EXPECT_EQ(out, (Strings{"kept", "root\\A", "root\\b", "root\\s\\x"}));
}

}  // namespace
}  // namespace quillmere::vm
