/*
 * Runs tag strings through the markup parser and compares the resulting plain text with the ruby,
 * style, link and event spans laid over it. Tags leave the text, and span positions count
 * characters of what remains, not bytes. The ruby registry belongs to the caller and outlives a
 * parse, so a declaration in one input can be matched in a later one. Link text has its own limit,
 * counted in Shift-JIS bytes, and the last test measures it with the external iconv program.
 */
#include "quillmere-app/text/src/text_markup.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace quillmere::app {
namespace {

constexpr std::uint32_t kBlue = 0x0000FF;

StyleRun run(std::uint64_t start, std::uint64_t end, std::optional<std::uint32_t> colour, bool bold, bool italic) {
  return {start, end, colour, bold, italic};
}

TEST(ParseTextMarkup, EdgeTable) {
  struct Case {
    const char* input;
    StyledText expected;
  };
  // The expected values list text, rubies, styles, links and events in that order. Ends are
  // exclusive: in the nested case bold covers 0 to 5, and each change of italic or colour inside
  // it starts a new run.
  const Case cases[] = {
      {"", {}},
      {"a<b", {"a<b", {}, {}, {}, {}}},
      {"<>x", {"<>x", {}, {}, {}, {}}},
      {"<B>x</B>y", {"xy", {}, {run(0, 1, {}, true, false)}, {}, {}}},
      {"<br>x<b>y</b>z", {"xyz", {}, {run(0, 2, {}, true, false)}, {}, {}}},  // br is bold too; one off ends both
      {"</><b>x", {"<b>x", {}, {}, {}, {}}},
      {"<cFF8000>x</c>y", {"xy", {}, {run(0, 1, 0xFF8000, false, false)}, {}, {}}},
      {"<c ff800>x", {"x", {}, {}, {}, {}}},  // five digits
      {"<c  00ff00zz>x", {"x", {}, {run(0, 1, 0x00FF00, false, false)}, {}, {}}},
      {"</c>x", {"x", {}, {}, {}, {}}},
      {"<b>a<i>b<c00ff00>c</c>d</i>e</b>",
       {"abcde",
        {},
        {run(0, 1, {}, true, false), run(1, 2, {}, true, true), run(2, 3, 0x00FF00, true, true),
         run(3, 4, {}, true, true), run(4, 5, {}, true, false)},
        {},
        {}}},
      {"a<cr>b", {"a\nb", {}, {}, {}, {}}},
      {"a\tb\rc\nd\x01", {"abc\nd", {}, {}, {}, {}}},
      {"<x>a<zzz>b<e>c<q d>", {"abc", {}, {}, {}, {}}},
      {"<r\xE3\x81\x8B\xE3\x82\x93>\xE6\xBC\xA2</r>", {"\xE6\xBC\xA2", {{"\xE3\x81\x8B\xE3\x82\x93", 0, 1}}, {}, {}, {}}},
      {"<r>x</r>", {"x", {}, {}, {}, {}}},       // empty reading
      {"<rab>", {"", {}, {}, {}, {}}},           // nothing after the tag
      {"<rab>xy", {"xy", {}, {}, {}, {}}},       // no later '<'
      {"<ruby ABC,Q>xabc abc", {"xabc abc", {{"q", 1, 4}}, {}, {}, {}}},  // a once-entry, lower-cased
      {"<ruby>abc<rubyx>", {"abc", {}, {}, {}, {}}},  // no comma
      {"<t30>a<t>b<ev>c<ev 7>d<t99999999999>",
       {"abcd",
        {},
        {},
        {},
        {{TextEvent::Kind::Timed, 0, 30, 0},
         {TextEvent::Kind::Timed, 0, 0, 1},
         {TextEvent::Kind::Indexed, 0, -1, 2},
         {TextEvent::Kind::Indexed, 1, 7, 3},
         {TextEvent::Kind::Timed, 0, 2147483647, 4}}}},
      {"<l>a<b>c</l>d", {"acd", {}, {run(1, 3, {}, true, false)}, {{"a<b>c", 0, 2}}, {}}},
      {"<l>abc", {"abc", {}, {}, {}, {}}},  // never closed
      {"<l></l>x", {"x", {}, {}, {}, {}}},  // empty source
  };
  for (const Case& c : cases) {
    // Each case gets its own registry, because an unused ruby entry left by one case could
    // otherwise match text in the next.
    RubyRegistry registry;
    EXPECT_EQ(parse_text_markup(c.input, registry, false, 0), c.expected) << c.input;
  }
}

TEST(ParseTextMarkup, LinksTakeTheLinkColourAndTheSeventeenthIsDropped) {
  RubyRegistry registry;
  const StyledText one = parse_text_markup("<l>abc</l>", registry, true, kBlue);
  EXPECT_EQ(one.links, (std::vector<LinkSpan>{{"abc", 0, 3}}));
  EXPECT_EQ(one.styles, (std::vector<StyleRun>{run(0, 3, kBlue, false, false)}));

  std::string input;
  // Sixteen one-letter links fill characters 0 to 15, so the last one kept spans 15 to 16. The q
  // at 16 is coloured without becoming a link, the z at 17 is plain, and the touching runs of
  // equal style join into one from 0 to 17.
  for (int i = 0; i < 16; ++i) input += "<l>a</l>";
  input += "<l>q</l>z";
  const StyledText many = parse_text_markup(input, registry, true, kBlue);
  ASSERT_EQ(many.links.size(), kMaxLinks);
  EXPECT_EQ(many.links.back(), (LinkSpan{"a", 15, 16}));
  // The seventeenth link is drawn in the link colour and still restores the colour after it.
  EXPECT_EQ(many.styles, (std::vector<StyleRun>{run(0, 17, kBlue, false, false)}));
}

TEST(ParseTextMarkup, RubyEntriesAreUsedOnceAcrossInputs) {
  RubyRegistry registry;
  // "<ruby漢字,かんじ>": the declaration applies to the first occurrence only.
  const StyledText first = parse_text_markup(
      "<ruby\xE6\xBC\xA2\xE5\xAD\x97,\xE3\x81\x8B\xE3\x82\x93\xE3\x81\x98>a\xE6\xBC\xA2\xE5\xAD\x97\xE6\xBC\xA2\xE5\xAD\x97",
      registry, false, 0);
  EXPECT_EQ(first.rubies, (std::vector<RubySpan>{{"\xE3\x81\x8B\xE3\x82\x93\xE3\x81\x98", 1, 3}}));
  ASSERT_EQ(registry.entries.size(), 1u);
  // A spent entry is marked as used and stays in the list, so the size is still 1 after the match.
  EXPECT_TRUE(registry.entries[0].used);

  // A declaration whose base does not occur waits for a later input; markup inside the base blocks it.
  (void)parse_text_markup("<rubyab,x>a<b>b", registry, false, 0);
  const StyledText later = parse_text_markup("zab", registry, false, 0);
  EXPECT_EQ(later.rubies, (std::vector<RubySpan>{{"x", 1, 3}}));
  // This call takes no registry, so the declared reading goes nowhere and only the bare characters
  // come back.
  EXPECT_EQ(markup_plain_text("<rubyab,x>ab<b>c"), "abc");
}

TEST(RubyRegistry, InsertOrderAndMatching) {
  RubyRegistry registry;
  insert_ruby_entry(registry, "a", "1", false);
  insert_ruby_entry(registry, "abc", "2", false);  // longer bases first
  insert_ruby_entry(registry, "a", "3", false);    // same base: new reading only
  insert_ruby_entry(registry, "x", "4", true);     // once-entries go in front
  insert_ruby_entry(registry, "y", "5", true);     // after the once-entries already there
  std::vector<std::string> order;
  for (const RubyEntry& e : registry.entries) order.push_back(e.base + "=" + e.reading);
  EXPECT_EQ(order, (std::vector<std::string>{"x=4", "y=5", "abc=2", "a=3"}));
  // The three letters take one byte each in Shift-JIS, and the stored length is one more than
  // that.
  EXPECT_EQ(registry.entries[2].base_sjis_length, 4u);

  // Matching looks only at the start of the text and takes the first entry that fits. Both abc and
  // a fit here, so the longer reading wins only because the insert order puts it in front.
  EXPECT_EQ(match_ruby_at(registry, "abcd")->reading, "2");
  EXPECT_EQ(match_ruby_at(registry, "abcd")->reading, "2");  // not a once-entry: stays
  EXPECT_EQ(match_ruby_at(registry, "yz")->reading, "5");
  EXPECT_FALSE(match_ruby_at(registry, "yz"));  // used up
  EXPECT_FALSE(match_ruby_at(registry, "q"));
}

TEST(ParseTagNumber, Cases) {
  // Leading spaces are skipped and digits are read up to the first other character, so "  7x9"
  // gives 7. A minus sign is no digit and gives no number, and a value too large for 32 bits stops
  // at 2147483647.
  const std::pair<const char*, std::optional<std::int32_t>> cases[] = {
      {"", std::nullopt},           {"  ", std::nullopt},      {"x1", std::nullopt},
      {"30", 30},                   {"  7x9", 7},              {"007", 7},
      {"2147483647", 2147483647},   {"2147483648", 2147483647}, {"99999999999", 2147483647},
      {"123456789012345678901234567890", 2147483647},           {"-5", std::nullopt},
  };
  for (const auto& [argument, value] : cases) EXPECT_EQ(parse_tag_number(argument), value) << argument;
}

// The byte count of `text` in CP932 as iconv writes it.
std::size_t cp932_length(const std::string& text) {
  // A failure to open the file or the pipe returns 0, which matches none of the expected byte
  // counts, so the calling test fails rather than passing unnoticed.
  const std::string path = std::string(QUILLMERE_BINARY_DIR) + "/clip_link_text.txt";
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return 0;
  std::fwrite(text.data(), 1, text.size(), file);
  // The file must be closed before iconv starts, or buffered bytes might not be there to read.
  std::fclose(file);
  std::FILE* pipe = ::popen(("iconv -f UTF-8 -t CP932 '" + path + "' | wc -c").c_str(), "r");
  if (!pipe) return 0;
  unsigned long count = 0;
  if (std::fscanf(pipe, "%lu", &count) != 1) count = 0;
  ::pclose(pipe);
  return count;
}

TEST(ClipLinkText, KeepsAtMost95ShiftJisBytes) {
  std::string kana;  // 60 of あ, two bytes each
  for (int i = 0; i < 60; ++i) kana += "\xE3\x81\x82";
  const struct {
    std::string source;
    std::size_t bytes;
  } cases[] = {
      {kana, 94},        // a 48th kana would make 96
      {"a" + kana, 95},  // exactly 95
      {"short \xE6\xBC\xA2", 8},
  };
  for (const auto& c : cases) {
    const std::string clipped = clip_link_text(c.source);
    EXPECT_EQ(cp932_length(clipped), c.bytes);
    EXPECT_TRUE(c.source.starts_with(clipped));
    if (clipped.size() < c.source.size()) {
      // The next character is あ, three bytes in UTF-8, so adding 3 takes in exactly one whole
      // character. That makes 94 + 2 = 96 and 95 + 2 = 97 Shift-JIS bytes, both over the budget.
      // The short source is not clipped and skips this check.
      const std::string one_more = c.source.substr(0, clipped.size() + 3);
      EXPECT_GT(cp932_length(one_more), kLinkTextSjisBudget);
    }
  }
}

}  // namespace
}  // namespace quillmere::app
