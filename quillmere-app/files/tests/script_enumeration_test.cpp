// Folder enumeration for scripts on both roads: order, recursion, limits, folders, links and budgets.

#include "quillmere-app/files/src/script_enumeration.hpp"

#include <gtest/gtest.h>

#include "quillmere-app/files/tests/game_files_test_support.hpp"

namespace quillmere::app {
namespace {

using namespace quillmere::app::testing;
using Names = std::vector<std::string>;

class ScriptEnumeration : public ::testing::Test {
protected:
  [[nodiscard]] stdfs::path game() const { return folders_.game(); }
  [[nodiscard]] GameFileState state() const { return GameFileState::make(game().string(), nullptr); }

  // The listing without a policy and under the policy, which must agree.
  [[nodiscard]] Names both_roads(std::string_view pattern, bool recursive, std::uint64_t limit, bool folders) {
    const GameFileState s = state();
    // The listing without a policy has to be taken before the scope below begins, as the policy
    // then stays in force until the function returns.
    Names plain = enumerate_game_dir(s, pattern, recursive, limit, folders);
    ScopedFilePolicy scope(folders_.policy());
    EXPECT_EQ(enumerate_game_dir(s, pattern, recursive, limit, folders), plain) << pattern;
    return plain;
  }

  PolicyFolders folders_{"script-enumeration"};
};

TEST_F(ScriptEnumeration, SortedIgnoringCaseWithListingOrderForTies) {
  for (const char* name : {"B.sav", "a.sav", "A.SAV", "c.txt"}) write_text(game() / "save" / name, "");
  // The two names equal but for case keep the order the file system lists them in.
  Names listed;
  // The order in which a directory is listed is not specified, so the expected order of the two
  // twins is read from the disk at run time.
  for (const auto& entry : stdfs::directory_iterator(game() / "save")) {
    const std::string name = entry.path().filename().string();
    if (name == "a.sav" || name == "A.SAV") listed.push_back(name);
  }
  // Ignoring case puts both twins before "B.sav"; plain byte order would give A.SAV, B.sav, a.sav.
  const Names expected{listed[0], listed[1], "B.sav"};
  const GameFileState s = state();
  EXPECT_EQ(enumerate_game_dir(s, "save\\*.SAV", false, 0, false), expected);
  EXPECT_EQ(enumerate_game_dir(s, "c:\\game\\save\\*.SAV", false, 0, false), expected);
  // The limit counts names in sorted order, so the answer is the first twin even if the file
  // system lists B.sav first. A limit of 0, as above, means no limit.
  EXPECT_EQ(enumerate_game_dir(s, "save\\*.sav", false, 1, false), Names{listed[0]});
  // Under the policy a path naming the game folder lists it alone, case twins included.
  ScopedFilePolicy scope(folders_.policy());
  EXPECT_EQ(enumerate_game_dir(s, "mvk-resource\\save\\*.SAV", false, 0, false), expected);
  EXPECT_EQ(enumerate_game_dir(s, "mvk-resource\\save\\*.sav", false, 1, false), Names{listed[0]});
}

TEST_F(ScriptEnumeration, RecursionAndFolders) {
  write_text(game() / "notes.txt", "");
  write_text(game() / "doc/read.txt", "");
  write_text(game() / "a/b/c.bin", "");
  EXPECT_EQ(both_roads("*.txt", true, 0, false), (Names{"doc\\read.txt", "notes.txt"}));
  EXPECT_EQ(both_roads("*.txt", false, 0, false), (Names{"notes.txt"}));
  // Names are relative to the folder in the pattern, hence "b" and not "a\b". With the last
  // argument true only folders are listed, so c.bin is left out.
  EXPECT_EQ(both_roads("a\\*", true, 0, true), (Names{"b"}));
  EXPECT_EQ(both_roads("*", true, 0, true), (Names{"a", "a\\b", "doc"}));
  // A folder that does not exist gives an empty listing, not an error.
  EXPECT_EQ(both_roads("missing\\*", false, 0, false), Names{});
}

TEST_F(ScriptEnumeration, WithoutAPolicyLinksAreFilesAndTheWalkStaysInside) {
  write_text(folders_.scratch() / "outside/x.txt", "");
  stdfs::create_directory_symlink(folders_.scratch() / "outside", game() / "link");
  write_text(game() / "in.txt", "");
  const GameFileState s = state();
  // The link to a folder is listed under its own name among the files and is not entered;
  // otherwise "link\x.txt" would appear too.
  EXPECT_EQ(enumerate_game_dir(s, "*", true, 0, false), (Names{"in.txt", "link"}));
  EXPECT_EQ(enumerate_game_dir(s, "link\\*", false, 0, false), Names{});
  // The outside folder does exist, so an empty result here and for the absolute path below comes
  // from the refusal, not from a missing folder.
  EXPECT_EQ(enumerate_game_dir(s, "\\..\\outside\\*", false, 0, false), Names{});
  EXPECT_EQ(enumerate_game_dir(s, (folders_.scratch() / "outside/*").string(), false, 0, false), Names{});
}

TEST_F(ScriptEnumeration, OverTheDepthBudgetTheListingIsEmpty) {
  stdfs::path deep = game() / "d";
  // With the first "d" this makes 67 folders, one inside the other.
  for (int level = 0; level < 66; ++level) deep /= "d";
  write_text(deep / "bottom.txt", "");
  write_text(game() / "top.txt", "");
  // Going over the budget drops the whole listing, even top.txt, which lies at the top. Without
  // recursion the deep folders are not entered, so top.txt is found.
  EXPECT_EQ(both_roads("*.txt", true, 0, false), Names{});
  EXPECT_EQ(both_roads("*.txt", false, 0, false), Names{"top.txt"});
}

TEST_F(ScriptEnumeration, FilesWalkAgainstAnotherRoot) {
  write_text(game() / "sub/one.dat", "");
  write_text(game() / "sub/inner/two.dat", "");
  Names out{"kept"};
  // The walk starts in "sub", but names are formed against the first argument and so begin with
  // "sub\". Results are added behind what the list already holds, which is why "kept" stays first.
  EXPECT_TRUE(enumerate_files_recursive(game().string(), (game() / "sub").string(), "*.dat", true, 0, out));
  EXPECT_EQ(out, (Names{"kept", "sub\\inner\\two.dat", "sub\\one.dat"}));
}

TEST_F(ScriptEnumeration, FolderEntries) {
  write_text(game() / "f.txt", "");
  stdfs::create_directory(game() / "dir");
  stdfs::create_directory_symlink(game() / "dir", game() / "dirlink");
  stdfs::create_symlink(game() / "f.txt", game() / "filelink");
  auto folders = HostFolderEntries::open(game().string());
  ASSERT_TRUE(folders);
  Names subfolders;
  while (auto path = folders->next_subdirectory_entry()) subfolders.push_back(*path);
  // Subfolders come back as full host paths, and the link to a folder is not counted as one.
  EXPECT_EQ(subfolders, Names{(game() / "dir").string()});
  // Asking again after the end is allowed and keeps giving nothing.
  EXPECT_EQ(folders->next_subdirectory_entry(), std::nullopt);
  // The first reader has run to its end, so the files need a reader of their own.
  auto files = HostFolderEntries::open(game().string());
  Names regular;
  while (auto path = files->next_matching_dir_entry()) regular.push_back(stdfs::path(*path).filename().string());
  std::sort(regular.begin(), regular.end());
  // A link to a regular file counts as a file, while "dirlink" turns up in neither list.
  EXPECT_EQ(regular, (Names{"f.txt", "filelink"}));
}

}  // namespace
}  // namespace quillmere::app
