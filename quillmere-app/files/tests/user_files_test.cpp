// Root-relative file operations: path rules, case-insensitive lookups, reads within their caps,
// metadata, listings and the user-side writes.

#include "quillmere-app/files/src/user_files.hpp"

#include <sys/stat.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "platform/fs/descriptor.hpp"
#include "quillmere-app/files/tests/files_test_support.hpp"

namespace quillmere::app {
namespace {

using namespace quillmere::app::testing;
namespace pfs = platform::fs;
using Names = std::vector<std::string>;

// Gives the contents, or the error between angle brackets, so one string comparison covers both.
// An error without a message shows its kind alone, as in <PermissionDenied>.
std::string text_of(const FileResult<Bytes>& bytes) {
  return bytes ? std::string(bytes->begin(), bytes->end()) : "<" + outcome(bytes) + ">";
}

TEST(PolicyPaths, ParseRelativePath) {
  struct Case {
    std::string_view path;
    std::optional<Names> components;  // nothing: refused
  };
  // Empty and . components are dropped, so an empty path is valid and names the root itself. A
  // colon is refused wherever it stands, which covers drive letters, and so is a leading separator
  // of either kind. Names beginning with .quillmere- are refused in any component and any case,
  // while .quillmere without the hyphen is an ordinary name. The path with a NUL is given its
  // length of 3, since a plain literal would end at the NUL.
  const Case cases[] = {
      {"", Names{}},
      {"a/b", Names{"a", "b"}},
      {"a\\b", Names{"a", "b"}},
      {"./a//b/./", Names{"a", "b"}},
      {"a/../b", std::nullopt},
      {"..", std::nullopt},
      {"/etc/x", std::nullopt},
      {"\\etc\\x", std::nullopt},
      {"C:/game/x", std::nullopt},
      {"a:b", std::nullopt},
      {std::string_view("a\0b", 3), std::nullopt},
      {".QUILLMERE-session.lock", std::nullopt},
      {"save/.quillmere-tmp1", std::nullopt},
      {".quillmere", Names{".quillmere"}},
      {"...", Names{"..."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path));
    auto parsed = parse_relative_path(c.path);
    if (c.components) {
      EXPECT_EQ(parsed.value(), *c.components);
    } else {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().kind, IoErrorKind::PermissionDenied);
      EXPECT_TRUE(parsed.error().message.empty());
    }
  }
}

TEST(PolicyPaths, UserAreaRewrite) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // The rules look at the name directly below mvk-resource/, ignoring case but keeping its
  // spelling. x.sud has exactly the five bytes a save name needs. UserData must be a whole
  // component, so userdatax stays. MVK0001.cad has the four digits required; MVK001 has three and
  // MVKa001 a letter, so both stay. A backslash after the prefix comes out as a slash.
  const Case cases[] = {
      {"mvk-resource/SAVE001.SUD", "mvk-user/SAVE001.SUD"},
      {"mvk-resource\\save001.sud", "mvk-user/save001.sud"},
      {"mvk-resource/a/b.sud", "mvk-resource/a/b.sud"},
      {"mvk-resource/.sud", "mvk-resource/.sud"},  // shorter than five bytes
      {"mvk-resource/x.sud", "mvk-user/x.sud"},
      {"mvk-resource/UserData/x", "mvk-user/UserData/x"},
      {"mvk-resource/userdata", "mvk-user/userdata"},
      {"mvk-resource/userdatax/y", "mvk-resource/userdatax/y"},
      {"mvk-resource/MVK0001.cad", "mvk-user/MVK0001.cad"},
      {"mvk-resource/mvk0001.CAD", "mvk-user/mvk0001.CAD"},
      {"mvk-resource/MVK001.cad", "mvk-resource/MVK001.cad"},
      {"mvk-resource/MVKa001.cad", "mvk-resource/MVKa001.cad"},
      {"mvk-resource/mvk.GDB", "mvk-user/mvk.GDB"},
      {"mvk-resource/BSADT", "mvk-user/BSADT"},
      {"mvk-resource/mvkerror.txt", "mvk-user/mvkerror.txt"},
      {"mvk-resource/data/MVK.gdb", "mvk-resource/data/MVK.gdb"},
      {"MVK-RESOURCE/SAVE001.SUD", "MVK-RESOURCE/SAVE001.SUD"},  // the prefix counts only in lower case
      {"SAVE001.SUD", "SAVE001.SUD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(to_user_virtual_path(c.in), c.out);
    // The yes-or-no form must agree with the rewrite: it is true exactly when the output starts
    // with mvk-user/.
    EXPECT_EQ(resource_path_maps_to_user(c.in), c.out.starts_with("mvk-user/"));
  }
}

TEST(PolicyLookup, CaseInsensitiveWithExactMatchFirst) {
  PolicyFolders folders("files-lookup");
  write_text(folders.game() / "data" / "bgm.arc", "bgm");
  EXPECT_EQ(text_of(policy_read_file(folders.policy(), "mvk-resource/Data/BGM.arc")), "bgm");
  EXPECT_EQ(text_of(policy_read_file(folders.policy(), "mvk-resource\\DATA\\bgm.ARC")), "bgm");

  PolicyFolders twins("files-lookup-twins");
  // The two folders differ only in case, so this test needs a case-sensitive file system. Data
  // matches both but neither exactly, and the lookup refuses instead of picking one; data is an
  // exact match and is taken.
  write_text(twins.game() / "DATA" / "x", "upper");
  write_text(twins.game() / "data" / "x", "lower");
  EXPECT_EQ(text_of(policy_read_file(twins.policy(), "mvk-resource/Data/x")),
            "<InvalidInput: ambiguous case-insensitive filename>");
  EXPECT_EQ(text_of(policy_read_file(twins.policy(), "mvk-resource/data/x")), "lower");
  // With a third folder spelled Data the earlier refusal is gone, as an exact match settles the
  // lookup despite the other two.
  write_text(twins.game() / "Data" / "x", "exact");
  EXPECT_EQ(text_of(policy_read_file(twins.policy(), "mvk-resource/Data/x")), "exact");
  EXPECT_EQ(text_of(policy_read_file(twins.policy(), "mvk-resource/Data/missing")), "<NotFound: No such file or directory>");
}

TEST(PolicyLookup, RefusedPaths) {
  PolicyFolders folders("files-refused");
  // The lock file and x really exist, so the refusals below come from the path rules and not from
  // missing files.
  write_text(folders.user() / ".quillmere-session.lock", "");
  write_text(folders.game() / "x", "");
  for (const char* path : {"mvk-resource/../x", "C:/game/x", "c:\\game\\x", "/etc/x", "\\etc\\x",
                           "mvk-user/.QUILLMERE-session.lock", "mvk-resource/a/../../x"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(text_of(policy_read_file(folders.policy(), path)), "<PermissionDenied>");
    EXPECT_FALSE(policy_metadata(folders.policy(), path));
  }
  EXPECT_EQ(outcome(open_game_file(folders.game_root(), "mvk-user/x")), "PermissionDenied");
}

TEST(PolicyLookup, SymbolicLinkAnywhereInThePathIsALoop) {
  PolicyFolders folders("files-links");
  // Both links point inside the game folder, so they are refused for being links, one as the last
  // component and one as a folder on the way.
  write_text(folders.game() / "real" / "a.txt", "a");
  stdfs::create_symlink(folders.game() / "real" / "a.txt", folders.game() / "real" / "link.txt");
  stdfs::create_directory_symlink(folders.game() / "real", folders.game() / "alias");
  for (const char* path : {"mvk-resource/real/link.txt", "mvk-resource/alias/a.txt"}) {
    SCOPED_TRACE(path);
    auto read = policy_read_file(folders.policy(), path);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, IoErrorKind::FilesystemLoop);
    EXPECT_EQ(read.error().os_error, ELOOP);
  }
  EXPECT_EQ(text_of(policy_read_file(folders.policy(), "mvk-resource/real/a.txt")), "a");

  // The write side too: a linked folder is never written through.
  stdfs::create_directories(folders.user() / "real");
  stdfs::create_directory_symlink(folders.user() / "real", folders.user() / "linked");
  write_text(folders.user() / "tmp.sav", "x");
  auto renamed = policy_rename_durable(folders.user_root(), "tmp.sav", "linked/slot.sav");
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().os_error, ELOOP);
  // Checks that the refusal came before anything was moved: the folder behind the link has no new
  // file.
  EXPECT_FALSE(stdfs::exists(folders.user() / "real" / "slot.sav"));
}

TEST(PolicyLookup, FolderScanBudgetCountsDotEntries) {
  PolicyFolders folders("files-scan-budget");
  // 99,998 names + "." + "..": a lookup that finds no exact match compares exactly 100,000 entries.
  fill_folder(folders.user() / "many", 99'998);
  const UniqueFd folder = open_beneath_root(folders.user_root().fd(), "many", true).value();
  EXPECT_EQ(resolve_entry_name(folder.get(), "F1").value(), "f1");
  // With no match the asked name comes back unchanged, so a missing name is not a failure at this
  // step.
  EXPECT_EQ(resolve_entry_name(folder.get(), "absent").value(), "absent");
  // The folder now has 100,001 entries, one past the budget, so a search for a name that is not
  // there fails.
  write_text(folders.user() / "many" / "one-more", "");
  EXPECT_EQ(outcome(resolve_entry_name(folder.get(), "absent")), "InvalidData: directory entry budget exceeded");
  EXPECT_EQ(resolve_entry_name(folder.get(), "one-more").value(), "one-more");  // an exact match may still come
}

TEST(PolicyRead, PlainPathsTryTheUserFolderFirst) {
  PolicyFolders folders("files-plain");
  // a.dat is on both sides with different contents and b.dat in the game folder alone, so the text
  // read shows the side it came from.
  write_text(folders.user() / "save" / "a.dat", "user");
  write_text(folders.game() / "save" / "a.dat", "game");
  write_text(folders.game() / "save" / "b.dat", "game only");
  EXPECT_EQ(text_of(policy_read_file(folders.policy(), "save/a.dat")), "user");
  EXPECT_EQ(text_of(policy_read_file(folders.policy(), "save\\B.DAT")), "game only");
  EXPECT_EQ(text_of(policy_read_file(folders.policy(), "mvk-resource/save/a.dat")), "game");
  EXPECT_EQ(text_of(policy_read_file(folders.policy(), "mvk-user/save/b.dat")),
            "<NotFound: No such file or directory>");
  // Only a missing user file falls through: a user entry that is no file stops the read.
  stdfs::create_directories(folders.user() / "save" / "c.dat");
  write_text(folders.game() / "save" / "c.dat", "game");
  EXPECT_EQ(text_of(policy_read_file(folders.policy(), "save/c.dat")), "<InvalidInput>");
}

TEST(PolicyRead, CapsAreExactAndRefusalsReturnNothing) {
  PolicyFolders folders("files-caps");
  // One file of exactly the cap and one a byte larger for each side: the first must be read in
  // full, the second refused with nothing returned.
  write_sparse(folders.game() / "at-cap.bin", kResourceFileCap);
  write_sparse(folders.game() / "over-cap.bin", kResourceFileCap + 1);
  write_sparse(folders.user() / "at-cap.sav", kUserFileCap);
  write_sparse(folders.user() / "over-cap.sav", kUserFileCap + 1);
  EXPECT_EQ(policy_read_file(folders.policy(), "mvk-resource/at-cap.bin").value().size(), kResourceFileCap);
  EXPECT_EQ(outcome(policy_read_file(folders.policy(), "mvk-resource/over-cap.bin")),
            "InvalidData: loose file budget exceeded");
  EXPECT_EQ(policy_read_user_file(folders.user_root(), "at-cap.sav").value().size(), kUserFileCap);
  EXPECT_EQ(outcome(policy_read_user_file(folders.user_root(), "over-cap.sav")),
            "InvalidData: user file budget exceeded");
  // The user side of policy_read_file has the user cap under the loose-file text.
  EXPECT_EQ(policy_read_file(folders.policy(), "mvk-user/at-cap.sav").value().size(), kUserFileCap);
  EXPECT_EQ(outcome(policy_read_file(folders.policy(), "over-cap.sav")), "InvalidData: loose file budget exceeded");
  // Here the caller sets the limit: the file passes the resource cap but is one byte over this
  // smaller one.
  EXPECT_EQ(outcome(read_game_file_limited(folders.game_root(), "at-cap.bin", kResourceFileCap - 1)),
            "InvalidData: resource file budget exceeded");
}

TEST(PolicyRead, UserFilesThroughTheirOwnRoad) {
  PolicyFolders folders("files-user-read");
  write_text(folders.user() / "SAVE001.SUD", "save");
  write_text(folders.user() / "Dir" / "x.txt", "x");
  make_fifo(folders.user() / "pipe");
  EXPECT_EQ(text_of(policy_read_user_file(folders.user_root(), "mvk-resource/save001.sud")), "save");
  EXPECT_EQ(text_of(policy_read_user_file(folders.user_root(), "mvk-user/dir/X.TXT")), "x");
  // On this road an entry that is not a regular file, pipe or folder, gives the budget error;
  // policy_read_file calls the same pipe InvalidInput below.
  EXPECT_EQ(text_of(policy_read_user_file(folders.user_root(), "pipe")), "<InvalidData: user file budget exceeded>");
  EXPECT_EQ(text_of(policy_read_user_file(folders.user_root(), "Dir")), "<InvalidData: user file budget exceeded>");
  // x.txt matches none of the rewrite rules, so the path stays on the resource side, which this
  // function does not read.
  EXPECT_EQ(text_of(policy_read_user_file(folders.user_root(), "mvk-resource/x.txt")), "<PermissionDenied>");
  EXPECT_EQ(text_of(policy_read_user_file(folders.user_root(), "")), "<InvalidInput>");
  // A pipe is never opened for reading on the policy's read road either.
  EXPECT_EQ(text_of(policy_read_file(folders.policy(), "mvk-user/pipe")), "<InvalidInput>");
}

TEST(PolicyMetadata, SidesAndFlags) {
  PolicyFolders folders("files-metadata");
  write_text(folders.user() / "x", "12345");
  write_text(folders.game() / "ro.bin", "abc");
  stdfs::permissions(folders.game() / "ro.bin", stdfs::perms::owner_read | stdfs::perms::group_read);
  stdfs::create_directories(folders.game() / "folder");
  const FilePolicy& policy = folders.policy();
  using M = std::optional<PolicyMetadata>;
  // The fields are size, folder and read-only. x exists in the user folder alone, so asking for it
  // under mvk-resource/ gives nothing.
  EXPECT_EQ(policy_metadata(policy, "mvk-resource/x"), M{});
  EXPECT_EQ(policy_metadata(policy, "x"), (M{{5, false, false}}));
  EXPECT_EQ(policy_metadata(policy, "mvk-user/X"), (M{{5, false, false}}));
  EXPECT_EQ(policy_metadata(policy, "RO.BIN"), (M{{3, false, true}}));
  // The size of a folder depends on the file system, so it is asked for here instead of written
  // down.
  const std::uint64_t folder_size = pfs::stat_path((folders.game() / "folder").c_str())->size;
  EXPECT_EQ(policy_metadata(policy, "mvk-resource/Folder"), (M{{folder_size, true, false}}));
  EXPECT_EQ(policy_metadata(policy, "missing"), M{});
  EXPECT_TRUE(policy_metadata(policy, "mvk-user/")->is_folder);
  write_text(folders.user() / "SAVE001.SUD", "s");
  // The form for script paths applies the save rewrite first and finds the file on the user side;
  // plain policy_metadata, in the next line, takes the prefix literally and finds nothing.
  EXPECT_EQ(policy_metadata_for_script_path(policy, "mvk-resource/save001.sud"), (M{{1, false, false}}));
  EXPECT_EQ(policy_metadata(policy, "mvk-resource/save001.sud"), M{});

  // Only a user entry that is missing lets a plain path go on to the game folder.
  make_fifo(folders.user() / "pipe");
  write_text(folders.game() / "pipe", "game");
  stdfs::create_symlink(folders.user() / "x", folders.user() / "link");
  write_text(folders.game() / "link", "game");
  EXPECT_EQ(policy_metadata(policy, "pipe"), M{});
  EXPECT_EQ(policy_metadata(policy, "link"), M{});
  // With the prefix the user folder is not consulted, so the 4-byte game file behind the pipe
  // becomes visible.
  EXPECT_EQ(policy_metadata(policy, "mvk-resource/pipe"), (M{{4, false, false}}));
}

TEST(PolicyEnumerate, PrefixesPatternsAndMerging) {
  PolicyFolders folders("files-enumerate");
  write_text(folders.user() / "save" / "a.dat", "");
  write_text(folders.user() / "save.txt", "");
  write_text(folders.user() / "SAVE" / "x", "");  // a second user folder that differs only in case
  write_text(folders.game() / "save" / "a.dat", "");
  write_text(folders.game() / "save" / "b.dat", "");
  write_text(folders.game() / "sysprg.en.arc", "");
  write_text(folders.game() / "data.arc", "");
  const auto list = [&](std::string_view path, EnumerateOptions options = {}) {
    auto names = policy_enumerate_dir(folders.game_root(), folders.user_root(), path, options);
    return names ? *names : Names{"<" + outcome(names) + ">"};
  };
  // SAVE and save tie in the walk's order, so they come in the order the folder lists them.
  const auto sorted = [](Names names) {
    std::sort(names.begin(), names.end());
    return names;
  };
  // The last component is the pattern, with or without a trailing separator.
  EXPECT_EQ(sorted(list("mvk-user/save", {.want_folders = true})), (Names{"SAVE", "save"}));
  EXPECT_EQ(sorted(list("mvk-user/save/", {.want_folders = true})), (Names{"SAVE", "save"}));
  // Folders are left out unless asked for, and save.txt does not match the pattern save.
  EXPECT_EQ(list("mvk-user/save"), Names{});
  EXPECT_EQ(list("mvk-user/"), (Names{"save.txt"}));
  // The exact spelling save is entered, so x from SAVE is not listed.
  EXPECT_EQ(list("mvk-user/save/*"), (Names{"a.dat"}));
  // Only the language overlay is there, so it is listed under its base archive's name.
  EXPECT_EQ(list("mvk-resource/*.arc"), (Names{"data.arc", "sysprg.arc"}));
  // A plain path: the user folder's names, then the game folder's not yet listed.
  EXPECT_EQ(list("save/*.dat"), (Names{"a.dat", "b.dat"}));
  // The limit covers the merged list: one name from the user folder fills it and the game folder
  // adds none.
  EXPECT_EQ(list("save/*.dat", {.limit = 1}), (Names{"a.dat"}));
  // The user folder's two spellings both stay; the game folder's save is already listed.
  EXPECT_EQ(sorted(list("*", {.want_folders = true})), (Names{"SAVE", "save"}));
  // A folder missing on both sides is an error, not an empty listing.
  EXPECT_EQ(list("nowhere/*"), (Names{"<NotFound: No such file or directory>"}));
  EXPECT_EQ(list("../*"), (Names{"<PermissionDenied>"}));

  // Once the base archive exists too, the overlay is listed under its own name beside it.
  write_text(folders.game() / "sysprg.arc", "");
  EXPECT_EQ(list("mvk-resource/*.arc"), (Names{"data.arc", "sysprg.arc", "sysprg.en.arc"}));
}

TEST(PolicyWrite, CreateAndDurableRename) {
  PolicyFolders folders("files-write");
  write_text(folders.user() / "tmp.sav", "new");
  write_text(folders.user() / "old.sav", "old");
  const PolicyRoot& user = folders.user_root();

  ASSERT_EQ(outcome(policy_rename_durable(user, "tmp.sav", "mvk-resource/SAVE001.SUD")), "ok");
  EXPECT_TRUE(stdfs::exists(folders.user() / "SAVE001.SUD"));

  write_text(folders.user() / "tmp.sav", "newer");
  // The rename creates the missing parent folders, deep and deep/er, open to the owner alone (mode
  // 0700).
  ASSERT_EQ(outcome(policy_rename_durable(user, "tmp.sav", "deep/er/slot.sav")), "ok");
  for (const char* folder : {"deep", "deep/er"}) {
    SCOPED_TRACE(folder);
    EXPECT_EQ(stdfs::status(folders.user() / folder).permissions() & stdfs::perms::all,
              stdfs::perms::owner_all);
  }
  EXPECT_EQ(text_of(policy_read_user_file(user, "DEEP/ER/SLOT.SAV")), "newer");

  // The target is replaced; the case-insensitive lookup finds the existing spelling.
  ASSERT_EQ(outcome(policy_rename_durable(user, "deep/er/slot.sav", "OLD.SAV")), "ok");
  EXPECT_EQ(text_of(policy_read_user_file(user, "old.sav")), "newer");
  // The file took the existing spelling old.sav; an OLD.SAV beside it would make a lookup of
  // Old.sav ambiguous.
  EXPECT_FALSE(stdfs::exists(folders.user() / "OLD.SAV"));

  EXPECT_EQ(outcome(policy_rename_durable(user, "missing.sav", "x.sav")), "NotFound: No such file or directory");
  // data/x is not covered by the rewrite, so the target would lie in the game folder and is
  // refused.
  EXPECT_EQ(outcome(policy_rename_durable(user, "old.sav", "mvk-resource/data/x")), "PermissionDenied");
  EXPECT_EQ(outcome(policy_create_dir(user, "newdir")), "ok");
  EXPECT_EQ(stdfs::status(folders.user() / "newdir").permissions() & stdfs::perms::all, stdfs::perms::owner_all);
  // The check for an existing name ignores case as well; otherwise two folders would differ only
  // in case.
  EXPECT_EQ(outcome(policy_create_dir(user, "NEWDIR")), "AlreadyExists: File exists");
  // Unlike the rename, this call does not create a missing parent.
  EXPECT_EQ(outcome(policy_create_dir(user, "a/b")), "NotFound: No such file or directory");

  // The parents are found whatever their case, while the last component need not exist and is
  // returned as given.
  const UserParent parent = open_user_parent_dir(user, "mvk-user/Deep/ER/none-yet.sav", false).value();
  EXPECT_EQ(parent.name, "none-yet.sav");
  // Compares the real path behind the descriptor; canonical resolves links in the test folder's
  // own path, which could otherwise make the two differ.
  EXPECT_EQ(pfs::descriptor_link(parent.folder.get()).value(), stdfs::canonical(folders.user() / "deep/er").string());
  EXPECT_EQ(outcome(open_user_parent_dir(user, "mvk-user/", true)), "InvalidInput");
}

}  // namespace
}  // namespace quillmere::app
