// Windows wildcard matching of file names.

#include "quillmere-app/files/src/wildcard.hpp"

#include <gtest/gtest.h>

namespace quillmere::app {
namespace {

TEST(DosWildcard, Table) {
  struct Case {
    const char* pattern;
    const char* name;
    bool matches;
  };
  const Case cases[] = {
      {"*.txt", "README.TXT", true},
      {"*.txt", "readme.txt", true},
      {"*.txt", "readme.txt.bak", false},
      {"*.txt", "txt", false},
      {"??", "a", true},
      {"??", "ab", true},
      {"??", "abc", false},
      {"a?", "a", true},
      {"a?", "ab", true},
      {"a?", "abc", false},
      {"?", ".", false},
      {"*.", "abc", true},
      {"*.", "", true},
      {"*.", "a.b", false},
      {"*.", "a.", true},  // "*" stops before the last dot, which the final "." then takes
      {"a*.b", "a.x.b", true},
      {"a*.b", "a.b", true},
      {"a*.b", "ax.b", true},
      {"a*.b", "a.x.c", false},
      {"*", "", true},
      {"*", "anything.at.all", true},
      {"*.*", "noext", true},
      {"*.*", "with.ext", true},
      {"abc.", "abc", true},
      {"abc.", "abcd", false},
      {"", "", true},
      {"", "a", false},
      {"save??.dat", "SAVE01.DAT", true},
      {"save??.dat", "save1.dat", true},  // "?" may match nothing before a dot
      {"save??.dat", "save123.dat", false},
      // No wildcard: the same name in any letter case, nothing else.
      {"Data.Arc", "data.arc", true},
      {"Data.Arc", "DATA.ARC", true},
      {"Data.Arc", "data.arc2", false},
      {"Data.Arc", "data", false},
      // Letters beyond ASCII fold by their simple upper case; ß has no one-letter upper case.
      {"\xC3\xA9t\xC3\xA9.txt", "\xC3\x89T\xC3\x89.TXT", true},  // été / ÉTÉ
      {"stra\xC3\x9F" "e", "STRASSE", false},
      {"stra\xC3\x9F" "e", "STRA\xC3\x9F" "E", true},
      {"\xD0\xB4*", "\xD0\x94\xD0\xB0", true},  // д* / Да
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("pattern '") + c.pattern + "' name '" + c.name + "'");
    EXPECT_EQ(matches_dos_wildcard(c.pattern, c.name), c.matches);
  }
}

TEST(DosWildcard, InvalidUtf8ReadsAsReplacementCharacter) {
  // Both bytes read as U+FFFD, so an invalid byte matches another invalid byte but not a letter.
  EXPECT_TRUE(matches_dos_wildcard("a\xFF", "a\xFE"));
  EXPECT_FALSE(matches_dos_wildcard("a\xFF", "ab"));
  EXPECT_TRUE(matches_dos_wildcard("a?", "a\xFF"));
}

}  // namespace
}  // namespace quillmere::app
