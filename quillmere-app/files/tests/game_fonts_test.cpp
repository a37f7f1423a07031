// File-name classes of game-font discovery.

#include "quillmere-app/files/src/game_fonts.hpp"

#include <gtest/gtest.h>

namespace quillmere::app {
namespace {

// Each row gives one name and the answers of the three classifiers. The classes overlap: an exe
// also counts as a game package, while the font names here are neither.
TEST(GameFontFileNames, ClassesByEnding) {
  struct Case {
    const char* name;
    bool font;
    bool exe;
    bool package;
  };
  // The dot belongs to the ending, so .ttf alone passes and ttf does not. The ending must also
  // come last, which rules out a.ttf.bak.
  const Case cases[] = {
      {"a.ttf", true, false, false},       {"fonts/A.TTF", true, false, false}, {"x.OtF", true, false, false},
      {"msgothic.ttc", true, false, false}, {"y.otc", true, false, false},      {"game.exe", false, true, true},
      {"GAME.EXE", false, true, true},      {"data.cpk", false, false, true},   {"files.EVB", false, false, true},
      {".ttf", true, false, false},         {"ttf", false, false, false},       {"a.ttf.bak", false, false, false},
      {"a.tt", false, false, false},        {"", false, false, false},          {"a\xC3\xA9.ttf", true, false, false},
      {"a.t\xC5\xA4" "f", false, false, false},  // only ASCII letters fold: a non-ASCII T is not t
  };
  // The trace adds the name to a failure, since the three checks do not show which row broke.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_font_file_name(c.name), c.font);
    EXPECT_EQ(is_exe_file_name(c.name), c.exe);
    EXPECT_EQ(is_game_package_file_name(c.name), c.package);
  }
}

}  // namespace
}  // namespace quillmere::app
