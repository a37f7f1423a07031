/*
 * Holds small helpers to exact results, mostly through tables of inputs and expected values:
 * integer operations chosen by number, byte-level text edits, path cutting, time fields and dialog
 * records. Many text helpers work on byte vectors, so bytes_of and text_of convert at the edges
 * and let the rows stay readable as strings. A few tests lean on the machine instead: the
 * processor brand is compared with /proc/cpuinfo, the time fields with the C library, and the
 * environment reader runs in a child process with its own variables.
 */
#include "quillmere-vm/src/memory/string_helpers.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <limits>
#include <sstream>

#include "quillmere-vm/tests/subprocess.hpp"

namespace quillmere::vm {
namespace {

using script::TextEncoding;
using Bytes = std::vector<std::uint8_t>;

// The braces select the iterator-range constructor, as iterators do not convert to bytes. A NUL
// inside the view is copied like any other byte.
Bytes bytes_of(std::string_view s) { return {s.begin(), s.end()}; }
std::string text_of(const Bytes& b) { return {b.begin(), b.end()}; }

// arith_by_kind also answers with this value for a zero divisor and for an unknown kind, so the
// result alone does not tell those apart from a sum that wrapped.
constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();

// Results are not limited to 0 and 1: kinds 6 and 7 return the bits themselves, 6 & 3 = 2 and 6 |
// 3 = 7, whereas 8 and 9 reduce their operands to a truth value. The -1 rows of kind 2 show a
// signed comparison, since -1 read as unsigned would be the larger operand. Kinds 10 and
// 0xFFFFFFFF give 0 even for equal operands.
TEST(CompareByKind, Table) {
  const struct {
    std::uint32_t kind;
    std::int32_t a, b, result;
  } cases[] = {
      {0, 3, 3, 1},  {0, 3, 4, 0},   {1, 3, 4, 1},  {2, -1, 1, 1}, {2, 1, -1, 0}, {3, 2, 2, 1},
      {4, 1, 2, 0},  {5, 2, 1, 1},   {6, 6, 3, 2},  {7, 6, 3, 7},  {8, 5, 0, 0},  {8, 5, -1, 1},
      {9, 0, 0, 0},  {9, 0, 7, 1},   {10, 1, 1, 0}, {0xFFFFFFFF, 1, 1, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(compare_by_kind(c.kind, c.a, c.b), c.result) << c.kind << " " << c.a << " " << c.b;
}

// The kMin with -1 rows matter because plain C++ division and remainder are undefined there, as
// they are for a zero divisor, so those cases need results of their own. Kinds 9 and 10 differ
// only in what enters from the left: -8 is 0xFFFFFFF8, which becomes 0x7FFFFFFC when a zero is
// shifted in and -4 when the sign is kept.
TEST(ArithByKind, Table) {
  const struct {
    std::uint32_t kind;
    std::int32_t a, b, result;
  } cases[] = {
      {0, 0x7FFFFFFF, 1, kMin},  // wraps
      {1, kMin, 1, 0x7FFFFFFF},
      {2, 0x10000, 0x10000, 0},
      {3, 7, 2, 3},
      {3, -7, 2, -3},            // toward zero
      {3, 7, 0, kMin},
      {3, kMin, -1, kMin},
      {4, -7, 2, -1},            // sign of a
      {4, 7, 0, kMin},
      {4, 7, -1, 0},
      {4, kMin, -1, 0},
      {5, 6, 3, 2},
      {6, 6, 3, 7},
      {7, 6, 3, 5},
      {8, 1, 33, 2},             // count & 31
      {9, -8, 1, 0x7FFFFFFC},
      {10, -8, 1, -4},
      {11, 1, 1, kMin},
  };
  for (const auto& c : cases) EXPECT_EQ(arith_by_kind(c.kind, c.a, c.b), c.result) << c.kind << " " << c.a << " " << c.b;
}

// Matching goes by whole characters of the encoding. In Shift_JIS the bytes 82 41 41 are the units
// [82 41] and [41], so "A" matches once; taken as single bytes it matches twice. The first row
// sets a rule that a plain substring search would break: "ab" is not found in "aab", the text
// comes back unchanged and the count is 0. An empty needle likewise changes nothing.
TEST(ReplaceTextUnits, Cases) {
  const struct {
    std::string haystack, needle, replacement;
    TextEncoding encoding;
    std::string result;
    std::uint32_t count;
  } cases[] = {
      {"aab", "ab", "X", TextEncoding::ShiftJis, "aab", 0},
      {"abab", "ab", "X", TextEncoding::ShiftJis, "XX", 2},
      {"abc", "", "X", TextEncoding::ShiftJis, "abc", 0},
      {"", "a", "X", TextEncoding::ShiftJis, "", 0},
      {"aaa", "aa", "a", TextEncoding::ShiftJis, "aa", 1},         // no overlap, replacement not searched again
      {"xaby", "ab", "", TextEncoding::ShiftJis, "xy", 1},
      {"\x82\x41\x41", "A", "X", TextEncoding::ShiftJis, "\x82\x41X", 1},  // 82 41 is one unit
      {"\x82\x41\x41", "A", "X", TextEncoding::Utf8, "\x82XX", 2},         // UTF-8: every byte a unit
      {"\x81\x41\x81\x42", "\x81\x42", "-", TextEncoding::Gbk, "\x81\x41-", 1},
      {"ab\x82", "\x82", "!", TextEncoding::ShiftJis, "ab!", 1},           // a lead byte cut at the end
  };
  for (const auto& c : cases) {
    const TextReplacement r = replace_text_units(bytes_of(c.haystack), bytes_of(c.needle), bytes_of(c.replacement), c.encoding);
    EXPECT_EQ(text_of(r.bytes), c.result) << c.haystack << " / " << c.needle;
    EXPECT_EQ(r.count, c.count) << c.haystack << " / " << c.needle;
  }
}

// A "<" followed by a digit is ordinary text, and so is one with no ">" after it. In "ab>c<d>" the
// ">" comes before the "<": "ab>c" is emitted, reading resumes just after that ">", and "c" is
// emitted again before "<d>" is dropped, giving "ab>cc".
TEST(StripTextMarkup, Cases) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"a<b>c", "ac"},   {"a<1>c", "a<1>c"}, {"a<b", "a<b"},   {"ab>c<d>", "ab>cc"},
      {"x</y>", "x"},    {"", ""},           {"<", "<"},       {"<a>", ""},
      {"a<b>c<d>e", "ace"}, {"<<b>>", "<>"},  {"x<", "x<"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_of(strip_text_markup(bytes_of(c.in))), c.out) << c.in;
}

TEST(StripTextMarkup, RepeatedEarlyClosersCannotGrowTheOutputWithoutBound) {
  // Every early ">" re-emits the text up to the "<": the output grows with the square of the input.
  const std::string text = std::string(30000, '>') + "<a";
  // Without a cap the output would reach 30000 + 29999 + ... + 1 = 450,015,000 bytes, so it has to
  // stop at exactly the limit.
  EXPECT_EQ(strip_text_markup(bytes_of(text)).size(), kStrippedTextLimit);
}

// A lower-case "<l>" further on takes precedence over an earlier "<L>", which is why the first row
// loses "two" while the second, with the order reversed, keeps both. Empty labels and labels
// without a closing tag yield no entry.
TEST(ExtractTextLabels, Cases) {
  using L = std::vector<std::string>;
  const struct {
    std::string in;
    L out;
  } cases[] = {
      {"<L>two</L><l>one</l><l></l>", {"one"}},
      {"<l>one</l><L>two</L>", {"one", "two"}},
      {"<l>open", {}},
      {"", {}},
      {"<l></l>", {}},
      {"a<l>x</l>b<l>y</l>", {"x", "y"}},
      {"<l>x</L>y</l>", {"x</L>y"}},  // "</L>" ends a label only where no "</l>" follows
      {"<l>x</L>", {"x"}},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_text_labels(bytes_of(c.in)), c.out) << c.in;
  const std::string long_label = "<l>" + std::string(100, 'p') + "</l>";
  // A label is cut to 95 bytes, so 100 letters lose their last five.
  EXPECT_EQ(extract_text_labels(bytes_of(long_label)), L{std::string(95, 'p')});
}

TEST(CommonSubsequenceLength, Cases) {
  // Widens one char to one unit, which suits the ASCII rows; text beyond ASCII is spelled out as
  // units below.
  const auto u16 = [](std::string_view s) { return std::vector<std::uint16_t>(s.begin(), s.end()); };
  const struct {
    std::string a, b;
    std::uint32_t length;
  } cases[] = {
      {"abc", "abc", 3}, {"abc", "", 0}, {"", "abc", 0}, {"abcd", "acbd", 3}, {"xyz", "abc", 0}, {"aaaa", "aa", 2},
  };
  for (const auto& c : cases) EXPECT_EQ(common_subsequence_length(u16(c.a), u16(c.b)), c.length) << c.a << "/" << c.b;
  const std::vector<std::uint16_t> wide_a{0x3042, 0xD83D, 0xDE00};
  const std::vector<std::uint16_t> wide_b{0xD83D, 0xDE00};
  // Units are counted, not characters: the one shared character is a surrogate pair and counts as
  // 2.
  EXPECT_EQ(common_subsequence_length(wide_a, wide_b), 2u);
}

// Only U+0020 is collapsed or trimmed. Tabs and the ideographic space (E3 80 80) pass through, and
// a space beside one of them stays.
TEST(CollapseSpaces, Cases) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"  Intel(R)   Core  ", "Intel(R) Core"}, {"   ", ""}, {"", ""}, {"a b", "a b"},
      {"a\t\tb ", "a\t\tb"}, {"a\xE3\x80\x80 b", "a\xE3\x80\x80 b"},
  };
  for (const auto& c : cases) EXPECT_EQ(collapse_spaces(c.in), c.out) << c.in;
}

// Splits at any whitespace, tabs included, so two spellings of a processor name that differ only
// in padding compare equal.
std::string normalise_spaces(std::string_view s) {
  std::string out;
  std::istringstream words{std::string(s)};
  for (std::string w; words >> w;) out += (out.empty() ? "" : " ") + w;
  return out;
}

TEST(CpuBrandString, MatchesTheKernelsModelName) {
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::optional<std::string> model;
  bool virtual_machine = false;
  for (std::string line; std::getline(cpuinfo, line);) {
    // Keeps the first processor's name only, as the file repeats the line for each one. If the
    // file cannot be opened the loop never runs and the test is skipped.
    if (!model && line.rfind("model name", 0) == 0) model = line.substr(line.find(':') + 1);
    // The spaces around the word stop it matching inside a longer flag, and the space added to the
    // line lets it match as the last flag.
    if (line.rfind("flags", 0) == 0 && (line + " ").find(" hypervisor ") != std::string::npos) virtual_machine = true;
  }
  if (!model) GTEST_SKIP() << "/proc/cpuinfo has no model name on this machine";
  const std::optional<std::string> brand = cpu_brand_string();
  ASSERT_TRUE(brand.has_value());
  EXPECT_FALSE(brand->empty());
  // The CPUID brand is a fixed-size field padded with NULs, which must not end up in the string.
  EXPECT_EQ(brand->find('\0'), std::string::npos);
  // A mismatch is excused only on a virtual machine; on real hardware it falls through to the last
  // check and fails.
  if (normalise_spaces(*brand) != normalise_spaces(*model) && virtual_machine) {
    // Some hypervisors give the guest kernel a model name of their own while the processor still
    // answers CPUID with its brand; nothing here can tell which of the two is "right".
    GTEST_SKIP() << "this virtual machine's kernel reports \"" << normalise_spaces(*model)
                 << "\" while CPUID gives \"" << *brand << "\"";
  }
  EXPECT_EQ(normalise_spaces(*brand), normalise_spaces(*model));
}

// The four parts joined in order give back the input. The extension starts at the last dot after
// the last separator, so "a.b.c" yields "a.b" and ".c", while the dot in "d/e.f/g" belongs to the
// folder. A drive needs its colon as the second character, hence none in ":x".
TEST(SplitPathParts, Cases) {
  const struct {
    std::string in;
    PathParts out;
  } cases[] = {
      {"C:\\dir\\file.txt", {"C:", "\\dir\\", "file", ".txt"}},
      {"a.b.c", {"", "", "a.b", ".c"}},
      {":x", {"", "", ":x", ""}},
      {"", {"", "", "", ""}},
      {"C:", {"C:", "", "", ""}},
      {"d/e.f/g", {"", "d/e.f/", "g", ""}},
      {"\xE3\x81\x82:rest.bin", {"\xE3\x81\x82:", "", "rest", ".bin"}},  // the second character, not byte
      {".hidden", {"", "", "", ".hidden"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_path_parts(c.in), c.out) << c.in;
}

TEST(PathJoinsAndTests, Cases) {
  // Separators of both kinds are stripped where the two sides meet, and one backslash is put back
  // only if neither side is then empty. The far end of the right side is left alone, so "b/" keeps
  // its slash.
  EXPECT_EQ(join_path_backslash("root\\", "\\file"), "root\\file");
  EXPECT_EQ(join_path_backslash("", "/x"), "x");
  EXPECT_EQ(join_path_backslash("a/", ""), "a");
  EXPECT_EQ(join_path_backslash("a//\\", "/\\b/"), "a\\b/");
  EXPECT_EQ(join_path_backslash("", ""), "");
  EXPECT_EQ(with_trailing_separator(""), "/");
  EXPECT_EQ(with_trailing_separator("a\\"), "a\\");
  EXPECT_EQ(with_trailing_separator("a/"), "a/");
  EXPECT_EQ(with_trailing_separator("a"), "a/");
  // Bare means that, once blanks are trimmed, the name has no separator and ends in ".arc" in any
  // letter case; ".arc" by itself is enough.
  const struct {
    std::string name;
    bool bare;
  } archives[] = {
      {" DATA.ARC ", true}, {"dir/data.arc", false}, {".arc", true},      {"arc", false},
      {"", false},          {"  ", false},           {"a\\b.arc", false}, {"x.arc.bak", false},
      {"\xE3\x80\x80sys.Arc\t", true},  // ideographic space trimmed too
  };
  for (const auto& c : archives) EXPECT_EQ(is_bare_archive_name(c.name), c.bare) << c.name;
}

TEST(SystemTime, FieldsAndBytes) {
  // A time before 1970 gives the zeroed value, not a converted date.
  EXPECT_EQ(system_time_at(std::timespec{-1, 0}), SystemTime{});
  const std::timespec when{86400 * 365 + 12345, 987654321};
  std::tm tm{};
  const std::time_t seconds = when.tv_sec;
  // The expected fields come from the C library because they depend on the time zone of the
  // machine running the test.
  ASSERT_NE(localtime_r(&seconds, &tm), nullptr);
  const SystemTime t = system_time_at(when);
  EXPECT_EQ(t.year, tm.tm_year + 1900);
  EXPECT_EQ(t.month, tm.tm_mon + 1);
  EXPECT_EQ(t.day, tm.tm_mday);
  EXPECT_EQ(t.day_of_week, tm.tm_wday);
  EXPECT_EQ(t.hour * 3600 + t.minute * 60 + t.second, tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec);
  // 987654321 ns is cut down to 987 ms, not rounded.
  EXPECT_EQ(t.milliseconds, 987);
  // The weekday comes before the day of the month: 4 is Thursday, counted from Sunday as 0, and 29
  // is the day. Each field becomes two bytes, low byte first, so 2024 = 0x07E8 is written E8 07.
  const SystemTime fixed{2024, 2, 4, 29, 23, 59, 58, 999};
  EXPECT_EQ(system_time_bytes(fixed), (std::array<std::uint8_t, 16>{0xE8, 0x07, 2, 0, 4, 0, 29, 0, 23, 0, 59, 0, 58, 0,
                                                                     0xE7, 0x03}));
  const SystemTime now = local_system_time();
  EXPECT_GE(now.year, 2024);
  EXPECT_LT(now.milliseconds, 1000);
}

// Lines are cut at "\n", then trailing "\r"s are dropped, then empty lines. A "\r" inside a line
// and spaces at its ends remain.
TEST(SplitDialogLines, Cases) {
  using L = std::vector<std::string>;
  EXPECT_EQ(split_dialog_lines("a\r\n\r\nb\r\r"), (L{"a", "b"}));
  EXPECT_EQ(split_dialog_lines(""), L{});
  EXPECT_EQ(split_dialog_lines("\n\n"), L{});
  EXPECT_EQ(split_dialog_lines("one\rtwo\n three "), (L{"one\rtwo", " three "}));
}

TEST(PrepareDialogFields, EncodesEachFieldAndStopsAtTheFirstFailure) {
  VmThread thread = construct_vm_thread(MemoryBuffer::zeroed(0x1000), {});
  thread.system81->lock()->text_mode = 0;  // Shift_JIS strings
  const std::vector<std::pair<std::uint32_t, std::string>> fields{{0x100, "abc"}, {0x200, "0123456789AB"},
                                                                  {0x300, "\xE3\x81\x82\xE3\x81\x84"}};
  const auto records = prepare_dialog_fields(thread, fields);
  ASSERT_TRUE(records.has_value());
  ASSERT_EQ(records->size(), 3u);
  // The explicit length 4 keeps the terminating NUL, which belongs to the record.
  EXPECT_EQ((*records)[0].bytes, bytes_of(std::string("abc\0", 4)));
  EXPECT_EQ((*records)[0].address, 0x100u);
  // Twelve characters go in; ten and the NUL come out.
  EXPECT_EQ((*records)[1].bytes, bytes_of(std::string("0123456789\0", 11)));
  EXPECT_EQ((*records)[2].bytes, (Bytes{0x82, 0xA0, 0x82, 0xA2, 0}));

  const std::vector<std::pair<std::uint32_t, std::string>> bad{{0x100, "x"}, {0, "y"}, {0x200, "z"}};
  const auto failed = prepare_dialog_fields(thread, bad);
  // The null address of the second field fails the whole call, so the record for "x" is not handed
  // back either.
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(vm_error_display(failed.error()), "null writable Shift-JIS string pointer");
}

// Parsing takes the whole text or nothing: blanks at either end, a minus sign, missing digits or a
// value past 64 bits give no number. One "+" is accepted, and in hexadecimal it stands after the
// prefix, so "0x+10" is 16.
TEST(EnvNumber, Forms) {
  const struct {
    std::optional<std::string_view> text;
    std::optional<std::uint64_t> value;
  } cases[] = {
      {"0x1F", 31},      {"0X1f", 31},     {"+12", 12},      {"12", 12},         {"0x+10", 16},
      {"0x", std::nullopt}, {" 12", std::nullopt}, {"12 ", std::nullopt}, {"-1", std::nullopt},
      {"+", std::nullopt},  {"", std::nullopt},    {"0x-1", std::nullopt}, {"1a", std::nullopt},
      {"0xFFFFFFFFFFFFFFFF", 0xFFFFFFFFFFFFFFFFull}, {"0x10000000000000000", std::nullopt},
      {"\xFF", std::nullopt}, {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_env_number(c.text), c.value) << (c.text ? *c.text : "<unset>");
}

// GoogleTest leaves DISABLED_ tests out of a normal run. This one is started by name from the test
// below, which picks its output line out by the "env:" prefix.
TEST(EnvNumberChild, DISABLED_Print) {
  const auto min = env_switch_number("TRACE_STACK_OFFSET_MIN");
  const auto max = env_switch_number("TRACE_STACK_OFFSET_MAX");
  std::printf("env:min=%s max=%s\n", min ? std::to_string(*min).c_str() : "none",
              max ? std::to_string(*max).c_str() : "none");
}

TEST(EnvNumber, ReadsTheProcessEnvironment) {
  const std::string_view names[] = {"TRACE_STACK_OFFSET_MIN", "TRACE_STACK_OFFSET_MAX"};
  const auto child = testing::run_test_in_child("EnvNumberChild.DISABLED_Print", names,
                                                {"TRACE_STACK_OFFSET_MIN=0x1F", "TRACE_STACK_OFFSET_MAX= 12"});
  EXPECT_EQ(child.exit_code, 0) << child.output;
  // The second variable has a leading blank, so it reads as none.
  EXPECT_EQ(testing::lines_with_prefix(child.output, "env:"), std::vector<std::string>{"min=31 max=none"});
}

// The entry keeps its distance from the start of the range: 0x1010 - 0x1000 + 0x5000 = 0x5010.
TEST(ShiftOverlayEntry, MovesWithTheRangeAndSharesTheValue) {
  const VmValue text = VmValue::Str("abc");
  const auto [offset, value] = shift_overlay_entry(0x1010, text, 0x5000, 0x1000);
  EXPECT_EQ(offset, 0x5010u);
  EXPECT_TRUE(value.as_str().shares_with(text.as_str()));
  // 0xFFFFFFF8 + 0x10 does not fit in 32 bits, so the offset stops at the maximum instead of
  // wrapping round to 8.
  EXPECT_EQ(shift_overlay_entry(0x1010, text, 0xFFFFFFF8, 0x1000).first, 0xFFFFFFFFu);
  EXPECT_EQ(shift_overlay_entry(0x1010, text, 0x10, 0x1000).first, 0x20u);
}

}  // namespace
}  // namespace quillmere::vm
