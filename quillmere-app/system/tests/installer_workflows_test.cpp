// The installer emulation: refusals under a file policy, the copying workflows, the uninstall list and
// its remover, and confinement to the game folder.

#include "quillmere-app/system/src/installer_workflows.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "quillmere-app/system/src/registry_shortcuts.hpp"
#include "quillmere-app/system/tests/desktop_test_support.hpp"
#include "quillmere-vm/tests/log_capture.hpp"

namespace quillmere::app {
namespace {

namespace stdfs = std::filesystem;
using testing::DesktopFolders;
using testing::read_file;
using testing::write_text;
using Texts = std::vector<std::string>;
using namespace std::string_literals;

// Two bytes per character, spelled as escapes: the tests compare raw list bytes with these, so an
// entry left in UTF-8, at three bytes per character, would not match.
constexpr std::string_view kNihonSjis = "\x93\xFA\x96\x7B";  // 日本 in Shift_JIS

// With no sources given, the destinations double as source names, so workflow("inst", {"é.dat"})
// copies é.dat from the game folder to inst/é.dat; an empty source list cannot be asked for here.
// The sources are filled before destinations is moved from. In the other order the fallback would
// copy a vector whose contents are already gone.
vm::InstallerWorkflowRequest workflow(std::string root, Texts destinations, Texts sources = {}) {
  vm::InstallerWorkflowRequest request;
  request.root = std::move(root);
  request.sources = sources.empty() ? destinations : std::move(sources);
  request.destinations = std::move(destinations);
  return request;
}

TEST(InstallerEmulation, RestrictedEveryOperationRefusesWithItsWordAndChangesNothing) {
  DesktopFolders t("desktop-restricted");
  write_text(t.game() / "a.dat", "a");
  // The s suffix keeps the trailing NUL, which a plain literal turned into a std::string would
  // lose. The seeded file and list give the copying and removing cases something to work on, so an
  // unchanged tree is not just the result of missing input.
  write_text(t.game() / "inst" / "uninst.lst", "a.dat\n\0"s);
  const auto before = t.tree();
  const std::optional<std::string> no_group;
  const std::string entries[] = {"a.dat"};

  // The operations answer with a bool, an optional number, an optional string or nothing that is
  // looked at. Each lambda folds its answer into text so that one loop can compare them all.
  struct Case {
    std::string word;
    std::function<std::string(RuntimeState&, GameFileState&)> call;  // the refusal value as text
    std::string refusal;
  };
  auto flag = [](bool value) { return std::string(value ? "true" : "false"); };
  const Case cases[] = {
      {"installer",
       [&](RuntimeState& r, GameFileState& f) {
         auto request = workflow("inst", {"b.dat"}, {"a.dat"});
         request.vendor = "Maker";
         request.product = "Game";
         return flag(host_run_installer_workflow(r, f, request));
       },
       "false"},
      {"installer",
       [&](RuntimeState& r, GameFileState& f) {
         vm::InstallationProcedureRequest request;
         request.root = "inst";
         // An empty optional is the procedure's success answer. value_or(0) turns it into "0", so
         // a run that went through cannot be taken for the expected "-1".
         return std::to_string(host_run_installation_procedure(r, f, request).value_or(0));
       },
       "-1"},
      {"uninstaller", [&](RuntimeState& r, GameFileState& f) { return flag(host_append_uninstall_list_entries(r, f, "inst", entries)); },
       "false"},
      {"uninstaller", [&](RuntimeState& r, GameFileState& f) { return flag(host_remove_uninstall_listed_files(r, f, "inst", {})); },
       "false"},
      {"installer metadata",
       [&](RuntimeState& r, GameFileState&) { return host_read_installed_folder(r, "Maker", "Game").value_or("none"); },
       "none"},
      {"registry changes",
       [&](RuntimeState& r, GameFileState& f) { return flag(host_delete_installed_registry_key(r, f, "Maker", "Game")); },
       "false"},
      {"file associations",
       [&](RuntimeState& r, GameFileState& f) {
         return flag(host_register_file_association(r, f, {".txt", "txtfile", "Text", "icon", "open"}));
       },
       "false"},
      {"shortcuts",
       [&](RuntimeState& r, GameFileState& f) { return flag(host_create_shortcut(r, f, no_group, "Game.desktop", "game")); },
       "false"},
      {"shortcuts",
       [&](RuntimeState& r, GameFileState& f) {
         vm::ShortcutWorkflowRequest request{"root", "a", "A.desktop", "b", "B.desktop", "G", true, true};
         return flag(host_run_shortcut_installer_workflow(r, f, request));
       },
       "false"},
      {"installer shortcuts",
       [&](RuntimeState& r, GameFileState& f) {
         host_remove_installer_shortcuts(r, f, "A.desktop", "G", "B.desktop", true);
         // No answer is compared here; the fixed word only fills the column. The fault text and
         // the unchanged tree are what show the refusal.
         return std::string("done");
       },
       "done"},
  };
  // Set only after the folders were seeded and the snapshot taken. The object lives until the end
  // of the test, so the product checks after the loop run under the policy too.
  ScopedFilePolicy scope(t.folders.policy());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    // Several rows share a word, such as the two for "installer". Without this reset the fault of
    // the row before would satisfy the check for a row that raised none.
    t.runtime.host_channel.pending_fault.reset();
    EXPECT_EQ(c.call(t.runtime, t.files), c.refusal);
    EXPECT_EQ(t.runtime.host_channel.pending_fault, "unsupported or denied host capability: " + c.word);
  }
  EXPECT_EQ(t.tree(), before);
  // The tree comparison would miss a key held only in memory, so the store's entries and its path
  // are checked as well.
  EXPECT_TRUE(t.runtime.platform_store.entries.empty());
  EXPECT_FALSE(t.runtime.platform_store.path);

  // The uninstaller's product is kept in both modes, without a fault.
  t.runtime.host_channel.pending_fault.reset();
  host_set_uninstaller_product(t.runtime, "Game");
  // The second call shows that a later product replaces the earlier one in the message.
  host_set_uninstaller_product(t.runtime, "Sequel");
  EXPECT_EQ(t.runtime.capabilities.uninstaller_message, "Uninstaller for Sequel is executing.");
  EXPECT_FALSE(t.runtime.host_channel.pending_fault);
}

TEST(InstallerWorkflow, CopiesWritesTheUninstallListAndRecordsTheFolder) {
  DesktopFolders t("desktop-workflow");
  write_text(t.game() / "src" / "a.dat", "alpha");
  write_text(t.game() / "src" / "b.dat", "beta");
  write_text(t.game() / "src" / "c.dat", "gamma");
  write_text(t.game() / "inst" / "b.dat", "old");  // replaced
  // The three sources reach one folder by three spellings: backslashes, the C:\Game drive form of
  // the game folder, and a forward slash. Each source goes to the destination at the same
  // position, and data\a.dat needs its folder made under inst first.
  auto request = workflow("inst", {"data\\a.dat", "b.dat", "日本.dat"}, {"src\\a.dat", "C:\\Game\\src\\b.dat", "src/c.dat"});
  request.optional_directories = {"opt\\deep"};
  request.required_directories = {"save"};
  // Extra entries go into the list after the destinations, unchanged, and nothing is copied for
  // them. The remover later passes over both kinds: the list's own name and a line beginning with
  // @.
  request.extra_uninstall_entries = {"uninst.lst", "@Game"};
  request.vendor = "Maker";
  request.product = "Game";
  vm::testing::LogCapture log;
  ASSERT_TRUE(host_run_installer_workflow(t.runtime, t.files, request));

  const stdfs::path root = t.game() / "inst";
  EXPECT_EQ(read_file(root / "data" / "a.dat"), "alpha");
  EXPECT_EQ(read_file(root / "b.dat"), "beta");
  EXPECT_EQ(read_file(root / "日本.dat"), "gamma");
  EXPECT_TRUE(stdfs::is_directory(root / "opt" / "deep"));
  EXPECT_TRUE(stdfs::is_directory(root / "save"));
  // Five Shift_JIS lines joined by line feeds, then a line feed and one NUL.
  EXPECT_EQ(read_file(root / "uninst.lst"), "data\\a.dat\nb.dat\n" + std::string(kNihonSjis) + ".dat\nuninst.lst\n@Game\n\0"s);
  // The lookup ignores letter case: the request said Maker and Game, and MAKER with game still
  // finds the folder.
  EXPECT_EQ(host_read_installed_folder(t.runtime, "MAKER", "game"), root.string());
  // Only the key is lowered to small letters. The folder after the equals sign keeps its spelling,
  // as it has to on a file system that tells case apart.
  EXPECT_EQ(read_file(t.game() / ".quillmere-platform-store"),
            "hklm/software/maker/game/installedfolder=" + root.string() + "\n");
  EXPECT_EQ(log.count("portable installer workflow completed"), 1u);

  // Lists of differing length fail after the folders were made; no list is written then.
  auto uneven = workflow("second", {"x.dat"}, {"src\\a.dat", "src\\b.dat"});
  uneven.required_directories = {"made"};
  EXPECT_FALSE(host_run_installer_workflow(t.runtime, t.files, uneven));
  // The folder stays although the call failed: the workflow does not undo what it made before it
  // compared one destination with two sources.
  EXPECT_TRUE(stdfs::is_directory(t.game() / "second" / "made"));
  EXPECT_FALSE(stdfs::exists(t.game() / "second" / "uninst.lst"));

  // A drive-form root is relative here: it joins the game folder.
  ASSERT_TRUE(host_run_installer_workflow(t.runtime, t.files, workflow("C:\\Inst", {"a.dat"}, {"src\\a.dat"})));
  // C: and Inst become two ordinary folder names, since the backslash still separates them. The
  // remover treats its root differently and maps C:\Game\inst to the real inst folder.
  EXPECT_EQ(read_file(t.game() / "C:" / "Inst" / "a.dat"), "alpha");
}

TEST(InstallerWorkflow, AnEntryShiftJisCannotHoldIsAMarkedUtf8LineTheRemoverReads) {
  EXPECT_EQ(uninstall_list_entry_bytes("日本"), kNihonSjis);
  // Shift_JIS has no é, so this one line falls back to UTF-8 with the three mark bytes in front.
  // The mark belongs to the line, not to the file, so lines in both encodings can stand in one
  // list.
  EXPECT_EQ(uninstall_list_entry_bytes("é.dat"), "\xEF\xBB\xBF" "é.dat");
  // Joining no entries gives nothing, but the ending is added regardless, so an empty list is
  // still two bytes long.
  EXPECT_EQ(uninstall_list_bytes(Texts{}), "\n\0"s);

  DesktopFolders t("desktop-bom");
  write_text(t.game() / "é.dat", "e");
  ASSERT_TRUE(host_run_installer_workflow(t.runtime, t.files, workflow("inst", {"é.dat"})));
  EXPECT_EQ(read_file(t.game() / "inst" / "é.dat"), "e");
  // The remover must see the mark, drop it and read the rest as UTF-8. Read as Shift_JIS, the
  // bytes would name some other file and é.dat would stay.
  EXPECT_TRUE(host_remove_uninstall_listed_files(t.runtime, t.files, "inst", {}));
  EXPECT_FALSE(stdfs::exists(t.game() / "inst" / "é.dat"));
  EXPECT_TRUE(stdfs::exists(t.game() / "inst" / "uninst.lst"));
}

TEST(UninstallList, AppendingComparesWholeLinesAndKeepsOneNul) {
  DesktopFolders t("desktop-append");
  const stdfs::path list = t.game() / "inst" / "uninst.lst";
  struct Case {
    std::string before;
    Texts entries;
    std::string after;
  };
  // In the second row data.arc is already a line, the empty entry is dropped, and new is added
  // once although it is given twice. Entries are therefore compared with those added earlier in
  // the same call, not only with the old list.
  const Case cases[] = {
      // "data" is not listed when only "data.arc" is.
      {"data.arc\n\0"s, {"data"}, "data.arc\ndata\n\0"s},
      {"data.arc\n\0"s, {"data.arc", "", "new", "new"}, "data.arc\nnew\n\0"s},
      {"a\n"s, {"b"}, "a\nb\n\0"s},           // no NUL yet: one is added
      {"a\0"s, {"b"}, "a\nb\n\0"s},           // a last line without its line feed is not glued to
      {"a\n\0"s, {}, "a\n\0"s},               // nothing to add: rewritten as it was
      {"x\n\0"s, {"日本"}, "x\n" + std::string(kNihonSjis) + "\n\0"s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.after);
    // Each row starts from its own list, so no row depends on what the one before appended.
    write_text(list, c.before);
    // True is also the answer for the row that has nothing to add: it tells that the list was
    // there and was rewritten, not that an entry was new.
    EXPECT_TRUE(host_append_uninstall_list_entries(t.runtime, t.files, "inst", c.entries));
    EXPECT_EQ(read_file(list), c.after);
  }
  // A missing list is not created; a root leading out reads nothing.
  EXPECT_FALSE(host_append_uninstall_list_entries(t.runtime, t.files, "other", Texts{"a"}));
  EXPECT_FALSE(stdfs::exists(t.game() / "other"));
  // A list is put in the scratch folder, above the game folder, so that the false answer for the
  // root .. cannot be explained by a missing file.
  write_text(t.scratch() / "uninst.lst", "a\n\0"s);
  EXPECT_FALSE(host_append_uninstall_list_entries(t.runtime, t.files, "..", Texts{"b"}));
  EXPECT_EQ(read_file(t.scratch() / "uninst.lst"), "a\n\0"s);
}

TEST(UninstallList, TheRemoverKeepsCommentsTheListExclusionsAndWhatLiesOutside) {
  DesktopFolders t("desktop-remove");
  const stdfs::path root = t.game() / "inst";
  for (const char* name : {"a/b.dat", "a/c.dat", "keep.dat", "gone.dat"}) write_text(root / name, "x");
  write_text(t.game() / "outside.dat", "x");
  write_text(t.scratch() / "far.dat", "x");
  // By its text link\far.dat lies inside inst; only following the link shows that it leads to the
  // scratch folder. A check on the spelling of the path alone would delete far.dat.
  stdfs::create_symlink(t.scratch(), root / "link");
  // Of these ten lines only a\b.dat and gone.dat are removed. The others are a comment, the list
  // itself, an exclusion, three paths that lead out, a missing file and an empty line. gone.dat
  // stands last, so it is reached only if none of those ends the run early.
  const std::string content =
      "a\\b.dat\n@a\\c.dat\nuninst.lst\nkeep.dat\n..\\outside.dat\n/" + (t.scratch() / "far.dat").string() +
      "\nlink\\far.dat\nmissing.dat\n\ngone.dat\n\0"s;
  write_text(root / "uninst.lst", content);
  // The answer is true although most lines removed nothing: it tells that the list was found and
  // worked through.
  EXPECT_TRUE(host_remove_uninstall_listed_files(t.runtime, t.files, "inst", Texts{"keep.dat"}));
  EXPECT_FALSE(stdfs::exists(root / "a" / "b.dat"));
  EXPECT_FALSE(stdfs::exists(root / "gone.dat"));
  for (const stdfs::path& kept : {root / "a" / "c.dat", root / "keep.dat", root / "uninst.lst", t.game() / "outside.dat",
                                  t.scratch() / "far.dat"})
    EXPECT_TRUE(stdfs::exists(kept)) << kept;
  // Removed entries are not struck from the list, so a second run meets the same lines again, and
  // files already gone must not make it fail.
  EXPECT_EQ(read_file(root / "uninst.lst"), content);
  // The root is mapped like a script path: the game folder's drive form names the same list.
  write_text(root / "gone.dat", "x");
  EXPECT_TRUE(host_remove_uninstall_listed_files(t.runtime, t.files, "C:\\Game\\inst", {}));
  EXPECT_FALSE(stdfs::exists(root / "gone.dat"));
  EXPECT_FALSE(host_remove_uninstall_listed_files(t.runtime, t.files, "nowhere", {}));
}

TEST(InstallerConfinement, RootsFoldersAndDestinationsLeadingOutWriteNothing) {
  DesktopFolders t("desktop-confine");
  write_text(t.game() / "a.dat", "a");
  stdfs::create_directories(t.scratch() / "outside");
  stdfs::create_symlink(t.scratch() / "outside", t.game() / "escape");
  const auto before = t.tree();
  // /opt/x lies outside the test's folders and may already be there on the machine, so only a
  // change in its existence counts.
  const bool opt_existed = stdfs::exists("/opt/x");

  struct Case {
    std::string name;
    std::string root;
    Texts optional;
    std::string destination;
    std::int32_t procedure;  // its immediate answer
  };
  // The procedure tells the refusals apart: 3 for a root or an optional folder that leads out, -1
  // for a destination that does. An optional folder that merely cannot be made is ignored, but one
  // that leads out stops the run. The last row uses . as root, so that the link is met only in the
  // destination.
  const Case cases[] = {
      {"absolute root", "/opt/x", {}, "a.dat", 3},
      {"destination with ..", "inst", {}, "..\\x", -1},
      {"optional folder with ..", "inst", {"..\\..\\y"}, "a.dat", 3},
      {"absolute destination", "inst", {}, "/tmp/x.dat", -1},
      {"root through a link", "escape\\inst", {}, "a.dat", 3},
      {"destination through a link", ".", {}, "escape\\a.dat", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = workflow(c.root, {c.destination}, {"a.dat"});
    request.optional_directories = c.optional;
    // With vendor and product filled in, a workflow that went through would record its folder,
    // which the check for an empty store after the loop would show.
    request.vendor = "Maker";
    request.product = "Game";
    EXPECT_FALSE(host_run_installer_workflow(t.runtime, t.files, request));
    vm::InstallationProcedureRequest procedure;
    procedure.root = c.root;
    procedure.optional_directories = c.optional;
    // One descriptor for the one source and destination. Lists of differing length answer -1 by
    // themselves and would mask the answer under test.
    procedure.descriptors = {0};
    procedure.sources = {"a.dat"};
    procedure.destinations = {c.destination};
    EXPECT_EQ(host_run_installation_procedure(t.runtime, t.files, procedure), c.procedure);
    // Compared inside the loop, so that a stray write is reported under the case that made it.
    EXPECT_EQ(t.tree(), before);
  }
  EXPECT_EQ(stdfs::exists("/opt/x"), opt_existed);
  EXPECT_TRUE(t.runtime.platform_store.entries.empty());

  // A source outside the game folder is not copied.
  EXPECT_FALSE(host_run_installer_workflow(t.runtime, t.files, workflow("inst", {"p.dat"}, {"/etc/hostname"})));
  EXPECT_FALSE(stdfs::exists(t.game() / "inst" / "p.dat"));
}

TEST(InstallationProcedure, AnswersAndCopies) {
  DesktopFolders t("desktop-procedure");
  write_text(t.game() / "src" / "a.dat", "alpha");
  const auto before = t.tree();
  vm::InstallationProcedureRequest request;
  // A root of only spaces and tabs counts as no root at all and answers 3.
  request.root = "  \t";
  EXPECT_EQ(host_run_installation_procedure(t.runtime, t.files, request), 3);
  EXPECT_EQ(t.tree(), before);
  request.root = "inst";
  // Two descriptors stand against one source and one destination. The three lists go together by
  // position, so a mismatch is answered with -1 and the tree stays as it was.
  request.descriptors = {1, 2};
  request.sources = {"src\\a.dat"};
  request.destinations = {"a.dat"};
  EXPECT_EQ(host_run_installation_procedure(t.runtime, t.files, request), -1);
  EXPECT_EQ(t.tree(), before);

  // An empty file list succeeds once the folders are made.
  request.descriptors.clear();
  request.sources.clear();
  request.destinations.clear();
  request.required_directories = {"req"};
  request.optional_directories = {"opt"};
  EXPECT_EQ(host_run_installation_procedure(t.runtime, t.files, request), std::nullopt);
  EXPECT_TRUE(stdfs::is_directory(t.game() / "inst" / "req"));
  EXPECT_TRUE(stdfs::is_directory(t.game() / "inst" / "opt"));

  // Both entries copy the same source, so the descriptor is what differs between them; one\a.dat
  // also needs its folder made on the way.
  request.descriptors = {7, 0};
  request.sources = {"src\\a.dat", "src\\a.dat"};
  request.destinations = {"one\\a.dat", "two.dat"};
  // Capturing starts only here, so the counts below belong to this call and not to the successful
  // run above.
  vm::testing::LogCapture log;
  EXPECT_EQ(host_run_installation_procedure(t.runtime, t.files, request), std::nullopt);
  EXPECT_EQ(read_file(t.game() / "inst" / "one" / "a.dat"), "alpha");
  // Descriptor 0 silences the trace only; its file is copied like the other.
  EXPECT_EQ(read_file(t.game() / "inst" / "two.dat"), "alpha");
  EXPECT_EQ(log.count("copied DCProcInstallation entry"), 1u);  // descriptor 0 is not traced
  EXPECT_EQ(log.count("portable DCProcInstallation workflow completed"), 1u);
  EXPECT_FALSE(stdfs::exists(t.game() / "inst" / "uninst.lst")) << "the procedure keeps no uninstall list";

  // A required folder that cannot be made (a file in its way) answers 3, an optional one is ignored;
  // a missing source answers -1.
  write_text(t.game() / "inst" / "blocked", "file");
  request.required_directories = {"blocked"};
  EXPECT_EQ(host_run_installation_procedure(t.runtime, t.files, request), 3);
  // Cleared first, since a blocked required folder would answer 3 again before the optional one
  // could be judged.
  request.required_directories = {};
  request.optional_directories = {"blocked"};
  // The files one\a.dat and two.dat are still there from the run above, so this success also shows
  // that existing destinations are no obstacle.
  EXPECT_EQ(host_run_installation_procedure(t.runtime, t.files, request), std::nullopt);
  request.sources = {"src\\missing.dat", "src\\a.dat"};
  EXPECT_EQ(host_run_installation_procedure(t.runtime, t.files, request), -1);
  // An empty source name must not be joined to the game folder, where it would name the folder
  // itself. It is answered like a missing source.
  request.sources = {"", "src\\a.dat"};
  EXPECT_EQ(host_run_installation_procedure(t.runtime, t.files, request), -1);
}

}  // namespace
}  // namespace quillmere::app
