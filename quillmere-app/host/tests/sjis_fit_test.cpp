#include "quillmere-app/host/src/sjis_fit.hpp"

#include <gtest/gtest.h>

namespace quillmere::app {
namespace {

struct FitCase {
  const char* text;
  std::uint64_t budget;
  FitMode mode;
  const char* expected;
};

TEST(FitTextToSjisBudget, KeepsTheModesCharactersWithinTheEncodedBudget) {
  const FitCase cases[] = {
      {"-12a3", 8, FitMode::SignedDigits, "-123"},         // a "-" only as the first character
      {"1-2", 8, FitMode::SignedDigits, "12"},
      {"ab-c", 4, FitMode::Alphanumeric, "abc"},
      {"12345", 4, FitMode::Alphanumeric, "1234"},
      {"\xE6\xBC\xA2\xE5\xAD\x97\xE6\x96\x87", 4, FitMode::All, "\xE6\xBC\xA2\xE5\xAD\x97"},  // two of three kanji
      {"\xE6\xBC\xA2\xE5\xAD\x97", 3, FitMode::All, "\xE6\xBC\xA2"},  // a double-byte character is never split
      {"abc", 0, FitMode::All, ""},
      {"a\xF0\x9F\x98\x80", 8, FitMode::All, "a"},          // U+1F600 counts as "&#128512;" (9 bytes)
      {"a\xF0\x9F\x98\x80", 10, FitMode::All, "a\xF0\x9F\x98\x80"},
      {"\xFF" "x", 9, FitMode::All, "\xEF\xBF\xBD" "x"},    // ill-formed bytes read as U+FFFD ("&#65533;")
  };
  for (const FitCase& c : cases)
    EXPECT_EQ(fit_text_to_sjis_budget(c.text, c.budget, c.mode), c.expected) << c.text << " / " << c.budget;
}

TEST(FitTextToSjisBudget, ModeBytesAboveOneKeepLettersAndDigits) {
  EXPECT_EQ(fit_mode_from_byte(0), FitMode::All);
  EXPECT_EQ(fit_mode_from_byte(1), FitMode::SignedDigits);
  EXPECT_EQ(fit_mode_from_byte(7), FitMode::Alphanumeric);
}

}  // namespace
}  // namespace quillmere::app
