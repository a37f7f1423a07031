// hxmvk_inspect and the plugin's inspect-game slot on game folders our writers make.

#include "quillmere-hexaplume/src/android_plugin/folder_report.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quillmere-app/files/tests/fixtures/game_folder_writer.hpp"
#include "quillmere-archive/tests/fixtures/archive_writer.hpp"
#include "quillmere-hexaplume/include/quillmere_engine.h"
#include "quillmere-hexaplume/src/android_plugin/plugin_instance.hpp"
#include "quillmere-hexaplume/tests/fixtures/truetype_writer.hpp"

namespace quillmere::hexaplume {
namespace {

using app::fixtures::GameFolderWriter;
using archive::fixtures::ScratchDir;

// A boot program that compares the game id with a literal, so the mount reads the identifier from it.
constexpr std::string_view kIdentifyingIpl = ".func main\n    sys1 0xE8\n    push_string \"MYGAME\"\n    streq\n    ret\n";

// Runs the export as a size query and then as a copy. A failure comes back as text with the status
// and the last error, so a failed comparison in a test shows the reason.
std::string inspect(const char* root) {
  const std::int32_t size = hxmvk_inspect(root, nullptr, 0);
  if (size <= 0) return "status " + std::to_string(size) + ": " + hxmvk_last_error();
  // The filler is not zero, so the NUL checked at the end must have been written by the export.
  std::string document(static_cast<std::size_t>(size), '\x7F');
  EXPECT_EQ(hxmvk_inspect(root, document.data(), document.size()), size);
  EXPECT_EQ(document.back(), '\0');
  document.pop_back();
  return document;
}

TEST(FolderReport, DocumentOfAFolderWithEveryPart) {
  ScratchDir scratch("inspect-every-part");
  GameFolderWriter game(scratch / "game");
  const char16_t latin[] = {u'A', u'B'};
  const std::vector<std::uint8_t> font = fixtures::write_truetype_font(latin);
  // The two archives are system.arc and data.arc. The three resources are ipl._tp and title._tp in
  // the first and "a" in the second; readme.txt inside data.evb is not counted. Hook.ttf lies
  // loose in the folder and is what the text hook entry and the font name refer to.
  game.system_arc(kIdentifyingIpl, {{.name = "title._tp", .data = {1, 2}}})
      .archive("data.arc", std::vector<archive::fixtures::FixtureEntry>{{.name = "a", .data = {1}}})
      .text_file("font_settings.txt", "")
      .file("Hook.ttf", font)
      .evb_package("data.evb", {app::fixtures::EvbNode::file("readme.txt", {'x'})});
  EXPECT_EQ(inspect(game.root().c_str()),
            R"({"game_id":"MYGAME","game_id_source":"system.arc:ipl._tp","archives":2,"resources":3,)"
            R"("text_encoding":"cp932","text_font":{"file":"Hook.ttf","face":0,"family":"","named_by":"text_hook"},)"
            R"("packed_files_source":"data.evb","text_hooks":["hook font Hook.ttf"]})");
}

TEST(FolderReport, PlainFolderAndTheCopyRule) {
  ScratchDir scratch("inspect-plain");
  GameFolderWriter game(scratch / "game");
  // This boot program compares nothing with a literal, so there is no id to read and the fallback
  // name is reported.
  game.system_arc(".func main\n    ret\n");
  const std::string want =
      R"({"game_id":"QUILLMERE","game_id_source":"fallback","archives":1,"resources":1,"text_encoding":"cp932",)"
      R"("text_font":null,"packed_files_source":null,"text_hooks":[]})";
  EXPECT_EQ(inspect(game.root().c_str()), want);

  // A buffer with no room for the NUL is left untouched; the size is still reported.
  const auto size = static_cast<std::int32_t>(want.size() + 1);
  // This is one byte short: the text itself would fit, but its NUL would not.
  std::string exact(want.size(), '#');
  EXPECT_EQ(hxmvk_inspect(game.root().c_str(), exact.data(), exact.size()), size);
  EXPECT_EQ(exact, std::string(want.size(), '#'));
  // A null destination counts as a size query even when the capacity given with it is not zero.
  EXPECT_EQ(hxmvk_inspect(game.root().c_str(), nullptr, 4096), size);
}

// Null, empty and non-UTF-8 roots are refused with -1 as if no root had been given, while a
// well-formed path that does not exist gives -4 and is named in the message.
TEST(FolderReport, UnusableRootsAndFailedMounts) {
  ScratchDir scratch("inspect-errors");
  const std::string missing = (scratch / "missing").string();
  struct Case {
    const char* root;
    std::int32_t status;
    std::string error;
  };
  const Case cases[] = {
      {nullptr, -1, "missing game root"},
      {"", -1, "missing game root"},
      {"\xFF\xFE", -1, "missing game root"},
      {missing.c_str(), -4, "invalid game root: " + missing},
  };
  // The destination holds "keep" on every round, so a failed call that wrote even an empty string
  // would show.
  for (const Case& c : cases) {
    char dst[8] = "keep";
    EXPECT_EQ(hxmvk_inspect(c.root, dst, sizeof dst), c.status) << c.error;
    EXPECT_EQ(std::string(hxmvk_last_error()), c.error);
    EXPECT_STREQ(dst, "keep");
  }
}

// The plugin table's slot must return the same statuses as the export and make the message
// available through the table's own last_error, here asked with a null instance.
TEST(FolderReport, TheSlotCarriesFailuresIntoThePluginError) {
  const PluginTable* table = hx_android_engine_plugin_v1();
  char dst[8] = "keep";
  EXPECT_EQ(table->inspect_game(nullptr, 0, dst, sizeof dst), -1);
  EXPECT_STREQ(table->last_error(nullptr), "missing game root");
  EXPECT_STREQ(dst, "keep");

  ScratchDir scratch("inspect-slot");
  GameFolderWriter game(scratch / "game");
  // The folder exists but has only data.arc, so the mount fails when it looks for the boot program
  // in system.arc.
  game.archive("data.arc", std::vector<archive::fixtures::FixtureEntry>{{.name = "a", .data = {1}}});
  EXPECT_EQ(table->inspect_game(game.root().c_str(), 0, dst, sizeof dst), -4);
  EXPECT_STREQ(table->last_error(nullptr), "parse error: resource not found in archive system.arc: ipl._tp");

  // Adding system.arc to the same folder is enough to make the next call succeed, so the earlier
  // failure is not remembered.
  game.system_arc(".func main\n    ret\n");
  const std::int32_t size = table->inspect_game(game.root().c_str(), 0, nullptr, 0);
  EXPECT_GT(size, 1);
  EXPECT_EQ(size, hxmvk_inspect(game.root().c_str(), nullptr, 0));
}

TEST(FolderReport, AFailureInsideTheMountIsTheSlotsOwn) {
  // The mounter is passed in so that the test can make it throw, which a real folder would not do
  // on demand.
  const plugin::GameFolderMounter exploding = [](const std::string&) -> archive::ArchiveResult<app::GameFolderMount> {
    throw std::runtime_error("mount blew up");
  };
  plugin::set_plugin_error("");
  // The exception must stop inside the slot and become -1. Its own text, "mount blew up", is
  // replaced by a fixed message that names the slot.
  EXPECT_EQ(plugin::plugin_inspect_game_with("/somewhere", nullptr, 0, exploding), -1);
  EXPECT_EQ(plugin::plugin_error(), "internal panic in Quillmere plugin_inspect_game");
}

}  // namespace
}  // namespace quillmere::hexaplume
