#include "quillmere-app/files/src/script_text_sample.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "quillmere-script/tests/fixtures/scenario_writer.hpp"

namespace quillmere::app {
namespace {

using Bytes = std::vector<std::uint8_t>;
using script::fixtures::ScenarioWriter;

std::string text_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// A script naming each string in order (a name twice when listed twice).
Bytes script_of(const std::vector<std::string>& strings, bool bare = false) {
  ScenarioWriter writer;
  if (bare) writer.op(0x10);  // a bare code image begins with the word 16
  for (const std::string& s : strings) writer.push_string(s);
  writer.ret();
  return bare ? writer.build_code() : writer.build();
}

const std::string kKana = "\x82\xa0\x82\xa2\x82\xa4";  // Shift_JIS a, i, u
const std::string kKanji = "\x93\xfa\x96\x7b";          // Shift_JIS nihon

TEST(ScriptTextSample, TakesEachDistinctNonAsciiStringOnce) {
  struct Case {
    const char* name;
    Bytes image;
    std::string want;
  };
  Bytes unterminated = script_of({kKana, kKanji});
  unterminated.pop_back();  // the last string's NUL: it now runs to the end of the image
  const std::vector<Case> cases = {
      {"strings in listing order", script_of({"ascii only", kKana, kKanji}), kKana + "\n" + kKanji + "\n"},
      {"a string named twice", script_of({kKana, "x", kKana}), kKana + "\n"},
      {"ASCII only", script_of({"hello", "world"}), ""},
      {"unterminated last string", unterminated, kKana + "\n"},
      {"bare code image", script_of({"at least 28 bytes", kKanji}, true), kKanji + "\n"},
      {"not a script", Bytes(64, 0x81), ""},
  };
  for (const Case& c : cases) {
    Bytes sample = {'>', '\n'};
    collect_script_text_sample(c.image, sample);
    EXPECT_EQ(text_of(sample), ">\n" + c.want) << c.name;
  }
}

TEST(ScriptTextSample, OneCallStaysWithinItsLimit) {
  // 100 distinct strings of 1,000 bytes each: far more than one call may take.
  std::vector<std::string> strings;
  for (int i = 0; i < 100; ++i) strings.push_back(std::string(996, '\x82') + fmt::format("#{:03}", i));
  const Bytes image = script_of(strings);
  struct Case {
    std::size_t start;
    std::size_t limit;
  };
  for (const Case c : {Case{1000, 9192}, Case{60000, 65536}, Case{0xE000 - 1, 0xE000 - 1 + 8192}, Case{0xE000, 65536}}) {
    Bytes sample(c.start, 'a');
    collect_script_text_sample(image, sample);
    EXPECT_LE(sample.size(), c.limit) << c.start;
    // Whole strings only, each with its line feed, and as many as fit.
    EXPECT_EQ((sample.size() - c.start) % 1001, 0u) << c.start;
    EXPECT_GT(sample.size() + 1001, c.limit) << c.start;
  }
}

TEST(ScriptTextSample, AStringTooLongIsSkippedAndAShorterOneStillFits) {
  const std::string long_one(9000, '\x83');
  Bytes sample;
  collect_script_text_sample(script_of({long_one, kKana}), sample);
  EXPECT_EQ(text_of(sample), kKana + "\n");
}

}  // namespace
}  // namespace quillmere::app
