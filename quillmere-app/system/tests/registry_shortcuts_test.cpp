// Registry values in the platform store and desktop-entry shortcuts, both kept inside the game folder.

#include "quillmere-app/system/src/registry_shortcuts.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "quillmere-app/files/src/platform_store.hpp"
#include "quillmere-app/system/src/desktop_paths.hpp"
#include "quillmere-app/system/tests/desktop_test_support.hpp"
#include "quillmere-vm/tests/log_capture.hpp"

namespace quillmere::app {
namespace {

namespace stdfs = std::filesystem;
using testing::DesktopFolders;
using testing::permission_bits;
using testing::read_file;
using testing::write_text;
using namespace std::string_literals;

// Tests join this name to the game folder to compare the store's exact bytes, or to check that no
// such file was made there.
constexpr std::string_view kStoreFile = ".quillmere-platform-store";

// Writes with one spelling and reads with another, then compares the whole store file. Key parts
// are folded to lower case on disk, while values such as "Quill.Text" keep their case.
TEST(RegistryEmulation, KeysAreFoundWhateverTheCaseAndAssociationsStripDots) {
  DesktopFolders t("registry-keys");
  const HostRoots roots = game_folder_roots(t.files);
  ASSERT_TRUE(record_installed_folder(t.runtime, roots, "Maker", "Game", "/games/x"));
  // The backslash becomes a slash in the stored key, which puts this entry beneath maker/game.
  // That nesting is what gives the later delete of maker/game something it must leave alone.
  ASSERT_TRUE(record_installed_folder(t.runtime, roots, "Maker", "Game\\Extra", "/games/y"));
  EXPECT_EQ(host_read_installed_folder(t.runtime, "MAKER", "game"), "/games/x");
  EXPECT_EQ(host_read_installed_folder(t.runtime, "Maker", "Other"), std::nullopt);

  // " ..txt " is stored as ".txt": the blanks and both dots go, and a single dot is put in front.
  // The dot inside "Quill.Text" stays, even where the class name serves as a key.
  ASSERT_TRUE(host_register_file_association(t.runtime, t.files, {" ..txt ", "Quill.Text", "Text", "icon.ico,0", "open %1"}));
  // Four lines come from the association and two from the recorded folders. They stand in key
  // order, not in the order of the calls: "extra/..." sorts before "installedfolder", so /games/y
  // precedes /games/x.
  EXPECT_EQ(read_file(t.game() / kStoreFile),
            "hkcr/.txt=Quill.Text\n"
            "hkcr/quill.text/defaulticon=icon.ico,0\n"
            "hkcr/quill.text/description=Text\n"
            "hkcr/quill.text/shell/open/command=open %1\n"
            "hklm/software/maker/game/extra/installedfolder=/games/y\n"
            "hklm/software/maker/game/installedfolder=/games/x\n");

  // Deleting goes for the one key; an absent key answers false and leaves the file's bytes alone.
  EXPECT_TRUE(host_delete_installed_registry_key(t.runtime, t.files, "maker", "GAME"));
  EXPECT_EQ(host_read_installed_folder(t.runtime, "Maker", "Game"), std::nullopt);
  // Matching by prefix in the delete would have taken this nested key along with its parent.
  EXPECT_EQ(host_read_installed_folder(t.runtime, "Maker", "Game\\Extra"), "/games/y");
  // The snapshot is taken after the successful delete, so it is the baseline for the refused one
  // below.
  const std::string saved = read_file(t.game() / kStoreFile);
  EXPECT_EQ(saved.find("maker/game/installedfolder"), std::string::npos);
  EXPECT_FALSE(host_delete_installed_registry_key(t.runtime, t.files, "Maker", "Game"));
  EXPECT_EQ(read_file(t.game() / kStoreFile), saved);
}

TEST(RegistryEmulation, AStoreFileOutsideTheGameFolderIsNeverWritten) {
  DesktopFolders t("registry-outside");
  const stdfs::path elsewhere = t.scratch() / "store";
  write_text(elsewhere, "hklm/software/maker/game/installedfolder=/x\n");
  // Swaps in a store whose backing file lies in the scratch folder. The three writing calls below
  // must all refuse on account of that location, though the key itself exists.
  t.runtime.platform_store = load_platform_store(elsewhere.string());
  EXPECT_FALSE(host_register_file_association(t.runtime, t.files, {"txt", "c", "d", "i", "o"}));
  EXPECT_FALSE(host_delete_installed_registry_key(t.runtime, t.files, "Maker", "Game"));
  EXPECT_FALSE(record_installed_folder(t.runtime, game_folder_roots(t.files), "Maker", "Game", "/y"));
  // The value is still /x, so neither the delete nor the attempt to record /y reached the file.
  EXPECT_EQ(read_file(elsewhere), "hklm/software/maker/game/installedfolder=/x\n");
  EXPECT_EQ(host_read_installed_folder(t.runtime, "maker", "game"), "/x") << "reading it is harmless";
  // A refused write is not redirected to the usual store file either.
  EXPECT_FALSE(stdfs::exists(t.game() / kStoreFile));
}

TEST(Shortcuts, DesktopEntryText) {
  struct Case {
    std::string_view name;
    std::string_view target;
    std::string text;
  };
  // The name is the part after the last backslash, less its final extension, so "My
  // Game.v2.desktop" keeps ".v2". A newline in the target becomes a space; left in, it would start
  // a new line of the entry. An empty name, or bytes that are not valid UTF-8, give the fixed
  // fallback name.
  const Case cases[] = {
      {"Game.lnk", "game.exe", "[Desktop Entry]\nType=Application\nName=Game\nExec=game.exe\nTerminal=false\n"},
      {"My Game.v2.desktop", "a\nb", "[Desktop Entry]\nType=Application\nName=My Game.v2\nExec=a b\nTerminal=false\n"},
      {"Group\\Game.desktop", "x", "[Desktop Entry]\nType=Application\nName=Game\nExec=x\nTerminal=false\n"},
      {"", "x", "[Desktop Entry]\nType=Application\nName=Quillmere application\nExec=x\nTerminal=false\n"},
      {"\xFF\xFE.lnk", "x", "[Desktop Entry]\nType=Application\nName=Quillmere application\nExec=x\nTerminal=false\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(desktop_entry_text(c.name, c.target), c.text) << c.name;
}

TEST(Shortcuts, LandInTheGameFolderReadableAndNotExecutable) {
  DesktopFolders t("shortcut-create");
  vm::testing::LogCapture log;
  // With no group at all the file goes to the desktop folder; the empty group further down goes to
  // the programs folder instead.
  ASSERT_TRUE(host_create_shortcut(t.runtime, t.files, std::nullopt, "Game.desktop", "game"));
  const stdfs::path file = t.game() / "mvk-user" / "desktop" / "Game.desktop";
  EXPECT_EQ(read_file(file), "[Desktop Entry]\nType=Application\nName=Game\nExec=game\nTerminal=false\n");
  EXPECT_EQ(permission_bits(file) & 0111, 0u);
  EXPECT_EQ(permission_bits(file) & 0600, 0600u);
  // This has to be an ASSERT, because back() on an empty event list would be undefined.
  ASSERT_EQ(log.count("CreateShortcut"), 1u);
  EXPECT_EQ(log.events().back().fields.at("destination"), file.string());
  EXPECT_EQ(log.events().back().fields.at("success"), "true");

  // A group given, even an empty one, is the programs menu; a replaced file keeps its bits, plus 0644.
  ASSERT_TRUE(host_create_shortcut(t.runtime, t.files, "", "Game.desktop", "game"));
  const stdfs::path in_menu = t.game() / "mvk-user" / "programs" / "Game.desktop";
  EXPECT_TRUE(stdfs::is_regular_file(in_menu));
  // Narrowing the file to 0600 first makes the widening visible: 0600 combined with 0644 gives
  // exactly 0644 after the replacement.
  stdfs::permissions(in_menu, stdfs::perms(0600));
  ASSERT_TRUE(host_create_shortcut(t.runtime, t.files, "", "Game.desktop", "second"));
  EXPECT_EQ(permission_bits(in_menu), 0644u);
  EXPECT_NE(read_file(in_menu).find("Exec=second\n"), std::string::npos);

  // The skip comes last on purpose: the expectations above have already run, so a machine lacking
  // the tool loses just the validator check.
  if (std::system("command -v desktop-file-validate >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "desktop-file-validate (desktop-file-utils, scripts/setup) is not installed";
  const std::string command = "desktop-file-validate '" + file.string() + "' >/dev/null 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0) << "the desktop-entry checker refused " << file;
}

TEST(Shortcuts, GroupsAndNamesStayBelowTheirFolder) {
  DesktopFolders t("shortcut-confine");
  stdfs::create_directories(t.scratch() / "outside");
  stdfs::create_directories(t.game() / "mvk-user" / "programs");
  // "escape" looks like a plain child of the programs folder but resolves outside it, so checking
  // the text of the group for ".." or a leading slash would not catch it.
  stdfs::create_symlink(t.scratch() / "outside", t.game() / "mvk-user" / "programs" / "escape");
  // Taken once the folders and the link are in place. Every refused case must leave the tree equal
  // to this, which also rules out half-made group folders.
  const auto before = t.tree();
  struct Case {
    std::int32_t kind;
    std::optional<std::string_view> group;
    std::string_view name;
  };
  // Kind 1 is the desktop folder and kind 2 the programs folder. The rows climb out through the
  // group or the name, use absolute paths, follow the link, leave the name empty, or give a kind
  // that has no folder.
  const Case cases[] = {
      {2, "..\\..\\..", "Game.desktop"}, {2, "/tmp", "Game.desktop"}, {1, std::nullopt, "..\\Game.desktop"},
      {1, std::nullopt, "/tmp/Game.desktop"}, {2, "escape", "Game.desktop"}, {1, std::nullopt, ""},
      {7, std::nullopt, "Game.desktop"},  // no such special folder
      {-1, std::nullopt, "Game.desktop"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(host_create_special_folder_shortcut(t.runtime, t.files, c.kind, c.group, c.name, "x"))
        << c.kind << " " << c.group.value_or("none") << " " << c.name;
    EXPECT_EQ(t.tree(), before);
  }
  // A nested group makes its folders.
  EXPECT_TRUE(host_create_special_folder_shortcut(t.runtime, t.files, 2, "Maker\\Game", "Game.desktop", "x"));
  EXPECT_TRUE(stdfs::is_regular_file(t.game() / "mvk-user" / "programs" / "Maker" / "Game" / "Game.desktop"));
}

TEST(Shortcuts, WorkflowMakesThreeFilesAndTheRemoverTakesThemAway) {
  DesktopFolders t("shortcut-workflow");
  // The first field is joined in front of both targets, so "tools/config.exe" becomes
  // /games/x/tools/config.exe in the Exec line.
  vm::ShortcutWorkflowRequest request{"/games/x", "game.exe", "Game.desktop", "tools/config.exe", "Config.desktop",
                                      "Maker", true, true};
  ASSERT_TRUE(host_run_shortcut_installer_workflow(t.runtime, t.files, request));
  const stdfs::path desktop = t.game() / "mvk-user" / "desktop";
  const stdfs::path group = t.game() / "mvk-user" / "programs" / "Maker";
  EXPECT_NE(read_file(desktop / "Game.desktop").find("Exec=/games/x/game.exe\n"), std::string::npos);
  EXPECT_NE(read_file(group / "Game.desktop").find("Exec=/games/x/game.exe\n"), std::string::npos);
  EXPECT_NE(read_file(group / "Config.desktop").find("Name=Config\nExec=/games/x/tools/config.exe\n"), std::string::npos);

  // Without the secondary target only two files; one that cannot be written makes the answer false.
  request.secondary_target.clear();
  // The first run left this file behind; unless it is removed, its absence after the next run
  // would prove nothing.
  stdfs::remove(group / "Config.desktop");
  EXPECT_TRUE(host_run_shortcut_installer_workflow(t.runtime, t.files, request));
  EXPECT_FALSE(stdfs::exists(group / "Config.desktop"));
  stdfs::remove(group / "Game.desktop");
  stdfs::create_directories(group / "Game.desktop");  // a folder in the way
  EXPECT_FALSE(host_run_shortcut_installer_workflow(t.runtime, t.files, request));
  EXPECT_TRUE(stdfs::exists(desktop / "Game.desktop"));
  // remove() also takes an empty directory, which frees the name for the complete run below.
  stdfs::remove(group / "Game.desktop");

  request.secondary_target = "tools/config.exe";
  ASSERT_TRUE(host_run_shortcut_installer_workflow(t.runtime, t.files, request));
  // Three steps up from mvk-user/programs end above the game folder. This file bears the
  // shortcut's own name, so a remover that followed the group outwards could hit it.
  write_text(t.scratch() / "Game.desktop", "outside");
  host_remove_installer_shortcuts(t.runtime, t.files, "Game.desktop", "..\\..\\..", "Config.desktop", true);
  EXPECT_TRUE(stdfs::exists(t.scratch() / "Game.desktop")) << "a group leading out is skipped";
  // The remover's effect is read from the disk. The desktop file is checked after this second
  // call, so the test does not settle which of the two calls took it.
  host_remove_installer_shortcuts(t.runtime, t.files, "Game.desktop", "Maker", "Config.desktop", true);
  EXPECT_FALSE(stdfs::exists(desktop / "Game.desktop"));
  EXPECT_FALSE(stdfs::exists(group)) << "the emptied group folder goes too";
  EXPECT_TRUE(stdfs::exists(t.scratch() / "Game.desktop"));
}

}  // namespace
}  // namespace quillmere::app
