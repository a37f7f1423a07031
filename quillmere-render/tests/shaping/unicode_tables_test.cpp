// The shaping tables against the Unicode Character Database files of Debian's unicode-data package
// (installed by scripts/setup). Every place where the engine differs from the data on purpose is listed
// here, so a new difference fails.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "quillmere-render/src/shaping/text_shaping.hpp"

namespace quillmere::render {
namespace {

const std::string kUnicodeDir = "/usr/share/unicode/";

// The data lines of a UCD file, split at ';' with the comment removed and the fields trimmed.
std::vector<std::vector<std::string>> read_ucd(const std::string& name) {
  std::ifstream file(kUnicodeDir + name);
  if (!file) ADD_FAILURE() << "missing " << kUnicodeDir << name << ": scripts/setup installs unicode-data";
  std::vector<std::vector<std::string>> rows;
  std::string line;
  while (std::getline(file, line)) {
    line = line.substr(0, line.find('#'));
    if (line.find(';') == std::string::npos) continue;
    std::vector<std::string> fields;
    std::stringstream stream(line);
    std::string field;
    while (std::getline(stream, field, ';')) {
      const auto first = field.find_first_not_of(' ');
      const auto last = field.find_last_not_of(' ');
      fields.push_back(first == std::string::npos ? "" : field.substr(first, last - first + 1));
    }
    rows.push_back(std::move(fields));
  }
  return rows;
}

char32_t code(const std::string& hex) { return static_cast<char32_t>(std::stoul(hex, nullptr, 16)); }

TEST(UnicodeTables, JoiningFormsAreThePresentationFormsOfEachLetter) {
  // (letter, tag) -> the presentation form whose compatibility decomposition is that letter and tag.
  std::map<std::pair<char32_t, std::string>, char32_t> forms;
  for (const auto& row : read_ucd("UnicodeData.txt")) {
    std::stringstream decomposition(row.at(5));
    std::string tag, letter, extra;
    if (!(decomposition >> tag >> letter) || (decomposition >> extra)) continue;
    if (tag == "<isolated>" || tag == "<final>" || tag == "<initial>" || tag == "<medial>")
      forms[{code(letter), tag}] = code(row[0]);
  }
  const auto form = [&](char32_t letter, const char* tag) {
    const auto it = forms.find({letter, tag});
    return it == forms.end() ? char32_t{0} : it->second;
  };
  ASSERT_EQ(arabic_joining_table().size(), 75u);
  for (const ArabicJoiningForms& row : arabic_joining_table()) {
    EXPECT_EQ(row.isolated, form(row.letter, "<isolated>")) << std::hex << static_cast<unsigned>(row.letter);
    EXPECT_EQ(row.final, form(row.letter, "<final>")) << std::hex << static_cast<unsigned>(row.letter);
    EXPECT_EQ(row.initial, form(row.letter, "<initial>")) << std::hex << static_cast<unsigned>(row.letter);
    EXPECT_EQ(row.medial, form(row.letter, "<medial>")) << std::hex << static_cast<unsigned>(row.letter);
  }
}

TEST(UnicodeTables, RightJoiningLettersAreTheOnesWithoutInitialForms) {
  std::map<char32_t, std::string> joining_type;
  for (const auto& row : read_ucd("ArabicShaping.txt")) joining_type[code(row.at(0))] = row.at(2);
  // U+06BA (noon ghunna) is dual-joining in the data, but it has no initial or medial presentation
  // form, so it joins only to the letter before it here.
  const std::set<char32_t> right_joining_on_purpose = {0x06BA};
  for (const ArabicJoiningForms& row : arabic_joining_table()) {
    const std::string type = right_joining_on_purpose.contains(row.letter) ? "R" : joining_type[row.letter];
    const std::string ours = row.final == 0 ? "U" : row.initial == 0 ? "R" : "D";
    EXPECT_EQ(ours, type) << std::hex << static_cast<unsigned>(row.letter);
  }
}

TEST(UnicodeTables, MirroredPairsMirrorEachOther) {
  std::map<char32_t, char32_t> mirror;
  for (const auto& row : read_ucd("BidiMirroring.txt")) mirror[code(row.at(0))] = code(row.at(1));
  for (const MirroredPair& pair : mirrored_pairs()) {
    EXPECT_EQ(mirror[pair.open], pair.close) << std::hex << static_cast<unsigned>(pair.open);
    EXPECT_EQ(mirror[pair.close], pair.open) << std::hex << static_cast<unsigned>(pair.close);
    EXPECT_EQ(mirrored_char(pair.open), pair.close);
    EXPECT_EQ(mirrored_char(pair.close), pair.open);
  }
  // The lenticular brackets mirror in the data; here they keep their shape and end a direction run.
  for (const char32_t lenticular : {char32_t{0x3010}, char32_t{0x3011}}) {
    EXPECT_NE(mirror[lenticular], 0u);
    EXPECT_EQ(mirrored_char(lenticular), lenticular);
  }
}

TEST(UnicodeTables, CombiningMarksAreNonSpacingOrEnclosingMarks) {
  std::map<char32_t, std::string> category;
  for (const auto& row : read_ucd("UnicodeData.txt")) category[code(row.at(0))] = row.at(2);
  // Kept as combining on purpose: U+08E2 (the disputed end of ayah, a format character in the data)
  // sits inside the Arabic mark range, and U+1734 (Hanunoo pamudpod, a spacing mark) ends the
  // Hanunoo vowel-sign range.
  const std::set<char32_t> kept_on_purpose = {0x08E2, 0x1734};
  for (const CodeRange& range : combining_mark_ranges()) {
    for (char32_t c = range.first; c <= range.last; ++c) {
      EXPECT_TRUE(is_combining_mark(c));
      const auto it = category.find(c);
      if (it == category.end() || kept_on_purpose.contains(c)) continue;  // unassigned in this version
      EXPECT_TRUE(it->second == "Mn" || it->second == "Me") << std::hex << static_cast<unsigned>(c) << " is " << it->second;
    }
  }
  for (const char32_t c : kept_on_purpose) EXPECT_NE(category[c], "Mn");
}

}  // namespace
}  // namespace quillmere::render
