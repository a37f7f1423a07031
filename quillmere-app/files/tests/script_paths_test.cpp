// Script path mapping: the Windows forms, the confined road without a policy, case-insensitive
// resolution with its search order, and the archive-argument forms of the policy road.

#include "quillmere-app/files/src/script_paths.hpp"
#include "quillmere-app/files/src/host_paths.hpp"

#include <gtest/gtest.h>

#include "quillmere-app/files/tests/game_files_test_support.hpp"

namespace quillmere::app {
namespace {

using namespace quillmere::app::testing;
using Maybe = std::optional<std::string>;

// The mapping works on text alone: "/g" need not exist. The prefix c:\game is replaced by the game
// folder whatever its case, and backslashes become slashes.
TEST(ScriptPaths, MapWindowsPathTable) {
  struct Case {
    std::string_view script;
    std::string_view mapped;
  };
  // The prefix must end at a separator or at the end of the text, so c:\gamedata keeps its drive.
  // One leading backslash is dropped, giving a path relative to the game folder, while two are
  // kept as "//" so that the network form can still be recognised and refused later.
  const Case cases[] = {
      {"C:\\GAME", "/g"},
      {"c:/game", "/g"},
      {"c:/game/", "/g/"},
      {"c:\\game\\\\bgm\\a.ogg", "/g/bgm/a.ogg"},
      {"c:\\gamedata\\a", "c:/gamedata/a"},
      {"c:\\gamex\\a", "c:/gamex/a"},
      {"d:\\data\\a.txt", "d:/data/a.txt"},
      {"\\save\\a.dat", "save/a.dat"},
      {"\\", ""},
      {"\\\\srv\\x", "//srv/x"},
      {"bgm\\A.OGG", "bgm/A.OGG"},
      {"/abs/x", "/abs/x"},
      {"a", "a"},
  };
  for (const Case& c : cases) EXPECT_EQ(map_windows_path("/g", c.script), c.mapped) << c.script;
}

TEST(ScriptPaths, HostPathTextHelpers) {
  // The comparison goes by components, so doubled and trailing slashes do not matter, and "/ab"
  // does not begin with "/a" although its text does.
  EXPECT_TRUE(path_begins_with("/a//b/", "/a/b"));
  EXPECT_TRUE(path_begins_with("/a/b/c", "/a/b"));
  EXPECT_FALSE(path_begins_with("/ab", "/a"));
  EXPECT_FALSE(path_begins_with("a/b", "/a"));
  // An empty prefix does not match a relative path.
  EXPECT_FALSE(path_begins_with("a/b", ""));
  EXPECT_EQ(path_below("/a/b/c/d", "/a/b"), Maybe("c/d"));
  EXPECT_EQ(path_below("/a/x", "/a/b"), std::nullopt);
  // Exactly one slash stands between the parts; an empty second part leaves the first with a
  // trailing slash.
  EXPECT_EQ(join_host_path("/a/", "/b"), "/a/b");
  EXPECT_EQ(join_host_path("/a", ""), "/a/");
}

class UnsandboxedPaths : public ::testing::Test {
protected:
  void SetUp() override {
    write_text(game() / "bgm/track01.ogg", "music");
    write_text(scratch_ / "outside/secret.txt", "secret");
    stdfs::create_directory_symlink(scratch_ / "outside", game() / "link");
    // The target of this link does not exist, so a plain existence test would call the path
    // missing, yet creating a file through it would write outside the game folder.
    stdfs::create_symlink(scratch_ / "outside/new.txt", game() / "dangling");
    write_archive(game() / "data01-a.arc", {{"x.txt", "x"}});
    // The archives are opened last, once data01-a.arc is on the disk to be found.
    archives_ = open_game_archives(game());
  }

  [[nodiscard]] stdfs::path game() const { return scratch_ / "game"; }
  [[nodiscard]] HostRoots roots() const { return HostRoots{game().string(), std::nullopt}; }
  // This road maps and confines a path without asking whether the file exists; resolve below also
  // searches the disk, ignoring case.
  [[nodiscard]] Maybe host(std::string_view script) const { return host_path_without_policy(*archives_, roots(), script); }
  [[nodiscard]] Maybe resolve(std::string_view archive_arg, std::string_view script) const {
    return resolve_game_path_unsandboxed(*archives_, roots(), archive_arg, script);
  }
  [[nodiscard]] std::string in_game(std::string_view relative) const { return (game() / relative).string(); }

  ScratchDir scratch_{"script-paths"};
  std::shared_ptr<archive::ArchiveSet> archives_;
};

TEST_F(UnsandboxedPaths, MapsBelowTheGameFolder) {
  // The disk's own spelling comes back, not the script's.
  EXPECT_EQ(resolve("", "BGM\\Track01.OGG"), Maybe(in_game("bgm/track01.ogg")));
  EXPECT_EQ(resolve("", "c:\\game\\bgm\\track01.ogg"), Maybe(in_game("bgm/track01.ogg")));
  EXPECT_EQ(host("c:\\game\\bgm\\x.ogg"), Maybe(in_game("bgm/x.ogg")));  // no existence test
  EXPECT_EQ(host("\\save\\a.dat"), Maybe(in_game("save/a.dat")));
  // An absolute host path is accepted when it already lies in the game folder.
  EXPECT_EQ(host(in_game("bgm/track01.ogg")), Maybe(in_game("bgm/track01.ogg")));
  // The "xxx" stands for any run of characters, here "-a".
  EXPECT_EQ(resolve("", "data01xxx.arc"), Maybe(in_game("data01-a.arc")));
}

TEST_F(UnsandboxedPaths, NothingLeavesTheGameFolder) {
  // Each refused on both roads: foreign drives, the network form, "..", absolute paths elsewhere,
  // links that lead out (the listing behind them is never read), blank paths.
  const std::string outside = (scratch_ / "outside/secret.txt").string();
  // "bgm/../x" would end up inside the game folder and is refused all the same: the ".." itself is
  // enough, with no working out of where it leads.
  const std::string_view scripts[] = {"bgm/../x",       "bgm\\..\\..\\outside\\secret.txt",
                                      "/etc/passwd",    "d:\\x",
                                      "\\\\srv\\x",     "c:\\game\\..\\outside",
                                      outside,          "link/secret.txt",
                                      "dangling",       "   "};
  for (std::string_view script : scripts) {
    EXPECT_EQ(host(script), std::nullopt) << script;
    EXPECT_EQ(resolve("", script), std::nullopt) << script;
  }
  // Matching without case finds the link under its real name, so the link check has to hold for
  // the name found and not just for the name as written.
  EXPECT_EQ(resolve("", "LINK\\secret.txt"), std::nullopt);
  // The folder argument is held to the same rules as the path: absolute, "..", foreign drive and
  // link are refused in turn.
  EXPECT_EQ(resolve("/opt", "a"), std::nullopt);
  EXPECT_EQ(resolve("..\\outside", "secret.txt"), std::nullopt);
  EXPECT_EQ(resolve("d:\\x", "a"), std::nullopt);
  EXPECT_EQ(resolve("link", "secret.txt"), std::nullopt);
  EXPECT_EQ(confine_host_path(roots(), (scratch_ / "outside").string()), std::nullopt);
}

// A path past 4,096 bytes or 256 components is "not found" before any component is looked up; one just
// within the limits is walked one lookup per component.
TEST_F(UnsandboxedPaths, OverlongPathsAreRefusedUnwalked) {
  std::string deep;
  for (int i = 0; i < 16'000; ++i) deep += "a\\";
  deep += "x.txt";
  std::string many;
  for (int i = 0; i < 300; ++i) many += "b\\";
  const std::string wide = std::string(4'097, 'c');
  for (const std::string& script : {deep, many, wide}) {
    // The counter runs on over the whole process, so only its change between two readings means
    // anything.
    const std::uint64_t before = visited_path_components();
    EXPECT_EQ(host(script), std::nullopt) << script.size();
    EXPECT_EQ(resolve("", script), std::nullopt) << script.size();
    EXPECT_EQ(resolve(script, "a.txt"), std::nullopt) << script.size();
    EXPECT_EQ(visited_path_components(), before) << script.size() << " bytes: no component looked up";
  }
  // Within the limits: the check looks each component of the existing part up once.
  std::string within = "bgm";
  std::string expected = in_game("bgm");
  // The loop gives 201 components in 403 bytes, which leaves room for the game folder's own path
  // in front.
  for (int i = 0; i < 200; ++i) {
    within += "\\m";
    expected += "/m";
  }
  const std::uint64_t before = visited_path_components();
  EXPECT_EQ(host(within), Maybe(expected));
  // Only bgm exists, so the walk ends at the first "m" and the other 199 are not looked up. One
  // lookup for each of the 201 would go far over this bound.
  const std::uint64_t components = path_components(game().string()).size() + 2;  // the game folder, bgm, m
  EXPECT_LE(visited_path_components() - before, components) << "stops at the first missing component";
}

// A user folder is a second allowed root beside the game folder; a path below neither is still
// refused.
TEST_F(UnsandboxedPaths, UserFolderOfAStandaloneRunCounts) {
  HostRoots with_user = roots();
  with_user.user_folder = (scratch_ / "outside").string();
  EXPECT_EQ(confine_host_path(with_user, (scratch_ / "outside/secret.txt").string()),
            Maybe((scratch_ / "outside/secret.txt").string()));
  EXPECT_EQ(confine_host_path(with_user, (scratch_ / "elsewhere").string()), std::nullopt);
}

TEST_F(UnsandboxedPaths, FolderArguments) {
  EXPECT_EQ(resolve("save", "a.dat"), std::nullopt);  // a single name must be an existing folder
  // A folder argument with a separator in it is not tested for existence: the fixture makes no
  // sub/dir, and the joined path is returned anyway.
  EXPECT_EQ(resolve("sub/dir", "a.dat"), Maybe(in_game("sub/dir/a.dat")));
  EXPECT_EQ(resolve("bgm", "TRACK01.ogg"), Maybe(in_game("bgm/track01.ogg")));
  EXPECT_EQ(resolve("BGM", "track01.ogg"), std::nullopt);  // the folder is taken as written
  // This zero value counts as no folder once its blanks are trimmed, so the search starts at the
  // game folder.
  EXPECT_EQ(resolve(" 0x00000000 ", "bgm/track01.ogg"), Maybe(in_game("bgm/track01.ogg")));
}

// The file exists and resolves without a policy, so the empty results come from the policy alone.
TEST_F(UnsandboxedPaths, UnderAPolicyNoHostPathIsFormed) {
  PolicyFolders folders("script-paths-policy");
  ScopedFilePolicy scope(folders.policy());
  EXPECT_EQ(host("bgm/track01.ogg"), std::nullopt);
  EXPECT_EQ(resolve("", "bgm/track01.ogg"), std::nullopt);
}

TEST(ScriptPathsSearch, GameFolderThenSearchPathsInOrder) {
  ScratchDir scratch("script-paths-search");
  const stdfs::path game = scratch / "game";
  for (const char* folder : {"", "p1/", "p2/"}) write_text(game / (std::string(folder) + "a.txt"), folder);
  auto archives = open_game_archives(game);
  archives->set_additional_resource_search(true);
  // Each call puts its path in front, so p2 goes in first to leave the order p1, p2. The trailing
  // backslash of the second makes no difference.
  archives->prepend_resource_search_path("p2");
  archives->prepend_resource_search_path("p1\\");
  const HostRoots roots{game.string(), std::nullopt};
  // All three copies exist here, and the one directly in the game folder wins over the search
  // paths.
  EXPECT_EQ(resolve_game_path_unsandboxed(*archives, roots, "", "A.TXT"), Maybe((game / "a.txt").string()));
  stdfs::remove(game / "a.txt");
  stdfs::remove(game / "p1/a.txt");
  // With the first two copies gone the search goes on to p2, so the lookup has to notice files
  // removed since the call above.
  EXPECT_EQ(resolve_game_path_unsandboxed(*archives, roots, "", "a.txt"), Maybe((game / "p2/a.txt").string()));
}

TEST(ScriptPathsArguments, ArchiveArgumentForms) {
  struct Case {
    std::string_view arg;
    bool plain;
    bool named;
  };
  // The zero forms mean "no folder", so they are plain but not named. That match is exact: with a
  // capital X the same digits are taken as a folder name. A root prefix such as "mvk-user/" is
  // plain without naming a subfolder.
  const Case cases[] = {
      {"", true, false},           {"0", true, false},         {"0x00000000", true, false},
      {"0X00000000", true, true},  {"mvk-user/", true, false}, {"mvk-user\\", true, false},
      {"mvk-resource/", true, false}, {"sysgrp.arc", true, true}, {"..\\x", false, false},
      {"c:", false, false},        {".hidden", false, false},  {"a/b", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_plain_dir_name(c.arg), c.plain) << c.arg;
    EXPECT_EQ(is_named_subdir_arg(c.arg), c.named) << c.arg;
  }
  // The argument and the path name different roots, so there is no sensible join. When both name
  // the same root, as in "mvk-resource/" with "mvk-resource/a", the prefix is not doubled.
  EXPECT_EQ(join_dir_arg_path("mvk-user/", "mvk-resource/a"), std::nullopt);
  EXPECT_EQ(join_dir_arg_path("mvk-user/", "a"), Maybe("mvk-user/a"));
  EXPECT_EQ(join_dir_arg_path("mvk-user\\", "save\\a.dat"), Maybe("mvk-user/save/a.dat"));
  EXPECT_EQ(join_dir_arg_path("mvk-resource/", "mvk-resource/a"), Maybe("mvk-resource/a"));
  EXPECT_EQ(join_dir_arg_path("", "a"), Maybe("a"));
  EXPECT_EQ(join_dir_arg_path("0", "bg\\a.png"), Maybe("bg/a.png"));
}

TEST(ScriptPathsArguments, LooseFileCandidates) {
  ScratchDir scratch("script-paths-candidates");
  auto archives = open_game_archives(scratch.path());
  archives->set_additional_resource_search(true);
  // A search path of separators alone is the resource root itself, which is tried anyway; the list
  // below holds that candidate just once.
  archives->prepend_resource_search_path("\\");
  archives->prepend_resource_search_path("patch\\");
  using List = std::vector<std::string>;
  EXPECT_EQ(loose_file_candidates(*archives, "a.png"), (List{"mvk-resource/a.png", "mvk-resource/patch/a.png"}));
  // A path that names the user root is taken as it is, without the search paths.
  EXPECT_EQ(loose_file_candidates(*archives, "mvk-user/a.png"), (List{"mvk-user/a.png"}));
  EXPECT_EQ(loose_file_candidates(*archives, "  "), List{});
}

TEST(ScriptPathsArchives, XxxWildcardTable) {
  struct Case {
    std::string_view pattern;
    std::string_view name;
    bool match;
  };
  // Only the first "xxx" is a wildcard, and it may stand for nothing. "axxxbxxx" therefore means a
  // start of "a" and an end of "bxxx": "abxxx" fits with an empty run between, "ab" lacks the end.
  // A pattern without "xxx" matches nothing, not even its own text.
  const Case cases[] = {
      {"abcxxx", "ABC", true},           {"abc", "abc", false},
      {"data01xxx.arc", "data01.arc", true}, {"data01xxx.arc", "data01_en.arc", true},
      {"data01xxx.arc", "data02.arc", false}, {"XXX.ARC", "any.arc", true},
      {"xxx.arc", "x.ar", false},         {"axxxbxxx", "abxxx", true},
      {"axxxbxxx", "ab", false},          {"dir\\xxx.arc", "DIR/a.arc", true},
  };
  for (const Case& c : cases) EXPECT_EQ(matches_xxx_wildcard(c.pattern, c.name), c.match) << c.pattern << " " << c.name;
}

TEST(ScriptPathsArchives, ArchiveFilesByPattern) {
  ScratchDir scratch("script-paths-archives");
  write_archive(scratch / "data01.arc", {{"a", "1"}});
  write_archive(scratch / "data02.arc", {{"b", "2"}});
  auto archives = open_game_archives(scratch.path());
  // Both archives fit the pattern, and data01.arc is the one returned, as a bare name without its
  // folder.
  EXPECT_EQ(find_archive_by_wildcard(*archives, "DATAxxx.arc"), Maybe("data01.arc"));
  EXPECT_EQ(find_archive_by_wildcard(*archives, "data.arc"), std::nullopt);
  // A pattern with a folder part finds nothing.
  EXPECT_EQ(find_archive_by_wildcard(*archives, "sub/xxx.arc"), std::nullopt);
  // This lookup also takes a plain name, ignoring case, and returns the full host path with the
  // disk's spelling.
  EXPECT_EQ(find_archive_file_for_path(*archives, scratch.path().string(), "Data02.ARC"),
            Maybe((scratch / "data02.arc").string()));
  EXPECT_EQ(game_root_absolute(*archives), scratch.path().string());
}

// A resource folder written with separators around it names the same folder.
TEST(HostPaths, TrimPathSeparators) {
  const struct {
    std::string_view in, out;
  } cases[] = {{"\\/a/b\\/", "a/b"}, {"///", ""}, {"", ""}, {"a\\b", "a\\b"}, {"/x", "x"}};
  for (const auto& c : cases) EXPECT_EQ(trim_path_separators(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace quillmere::app
