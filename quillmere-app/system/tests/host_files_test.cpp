// Host file access on both roads: resource reads and the "main" hand-over, the scenario text index,
// tests, listings, deletion, and the confinement of the unrestricted road.

#include "quillmere-app/system/src/host_files.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/text/charset.hpp"
#include "quillmere-app/files/tests/game_files_test_support.hpp"
#include "quillmere-script/tests/fixtures/scenario_writer.hpp"
#include "quillmere-vm/tests/log_capture.hpp"

namespace quillmere::app {
namespace {

using namespace quillmere::app::testing;
using Names = std::vector<std::string>;

// Lays out a game folder with archives, loose files, a save and a link leading outside, plus a
// separate user folder, and drives the host file functions over them. They share one
// GameFileState; reads that may touch a scenario go through a HostFileAccess, which adds the text
// index, the playback state and the hand-off. Without a ScopedFilePolicy alive the calls take the
// unrestricted road inside the game folder, and with one they follow the policy's folders. Small
// scripts built from Shift-JIS bytes feed the text index.
std::string sjis(std::string_view text) {
  const auto encoded = platform::text::encode(platform::text::Charset::ShiftJis, text);
  return {encoded.bytes.begin(), encoded.bytes.end()};
}

// A compiled scenario whose say instructions show the given texts (as bytes), one each.
std::string scenario_saying(const std::vector<std::string>& texts) {
  script::fixtures::ScenarioWriter writer;
  for (const std::string& text : texts) {
    writer.push_string(text);
    writer.op(0x140);
  }
  writer.ret();
  const auto bytes = writer.build();
  return {bytes.begin(), bytes.end()};
}

// Answers questions from plain flags and appends each action to one list, so a test checks both
// the calls and their order. Assigning a fresh object resets the flags as well as the list.
class RecordingHandOff final : public ScenarioHandOff {
public:
  bool title_active = false;
  bool departed = false;
  bool debug = true;
  std::vector<std::string> calls;

  bool title_ui_active() const override { return title_active; }
  void depart_title_ui() override { calls.push_back("depart"); }
  bool title_departed() const override { return departed; }
  void start_scenario_playback(std::string_view archive, std::string_view entry, Bytes script) override {
    // The script's size stands for its content: the entry "scenario" has 8 bytes, which gives the
    // 8 at the end of the expected start call.
    calls.push_back("start " + std::string(archive) + ":" + std::string(entry) + " " + std::to_string(script.size()));
  }
  bool debug_log_enabled() const override { return debug; }
  void push_debug_log_line(std::string line) override { calls.push_back("debug " + line); }
};

class HostFiles : public ::testing::Test {
protected:
  void SetUp() override {
    write_archive(game() / "data01.arc", {{"a.txt", "first"}});
    write_archive(game() / "data02.arc", {{"b.txt", "second"}, {"main", "scenario"}});
    // Of the six texts in s.tcs only two are worth indexing: the Japanese line, which occurs
    // twice, and the English one. The texts in none.tcs are markup, a file name and digits, so it
    // offers none.
    write_archive(game() / "scn.arc", {{"s.tcs", scenario_saying({sjis("「あい」"), "<markup><b>", "bgm01.ogg",
                                                                   sjis("「あい」"), "12345", "Hello there"})},
                                       {"none.tcs", scenario_saying({"<x>", "se.wav", "<i>123"})}});
    write_text(game() / "loose.txt", "loose");
    write_text(game() / "save/s1.dat", "save");
    write_text(folders_.scratch() / "outside/secret.txt", "secret");
    // A path through this link looks as if it stays in the game folder but ends outside it, which
    // the confinement tests rely on.
    stdfs::create_directory_symlink(folders_.scratch() / "outside", game() / "link");
    write_text(folders_.user() / "user.dat", "user");
    // Made last, so the archives are already on disk when they are opened.
    files_ = GameFileState::make(game().string(), open_game_archives(game()));
  }

  [[nodiscard]] stdfs::path game() const { return folders_.game(); }
  // Built over the fixture's members, so a test reads the index, the playback state and the
  // recorded calls back from the fixture after a call.
  [[nodiscard]] HostFileAccess access(vm::EnvLookup env = {}) {
    return HostFileAccess{files_, index_, scenario_, hand_off_, script::TextEncoding::ShiftJis, std::move(env)};
  }

  PolicyFolders folders_{"host-files"};
  GameFileState files_;
  ScenarioTextIndex index_;
  ScenarioPlaybackState scenario_;
  RecordingHandOff hand_off_;
};

TEST_F(HostFiles, ArchiveEntriesAndResources) {
  // No archive here is called dataxxx.arc, yet the name reaches b.txt in data02.arc. The plain
  // data.arc below matches nothing.
  EXPECT_TRUE(host_archive_entry_exists(files_, "dataxxx.arc", "b.txt"));
  EXPECT_FALSE(host_archive_entry_exists(files_, "0", "loose.txt"));  // a null archive: never
  EXPECT_TRUE(lookup_resource_by_archive(*files_.archives, " 0 ", "b.txt"));
  // The folder part and the letter case are ignored, so this lists data02.arc.
  EXPECT_EQ(host_enumerate_resources(files_, "sub\\DATA02.ARC"), (Names{"b.txt", "main"}));
  EXPECT_EQ(host_enumerate_resources(files_, "data.arc"), std::nullopt);
  EXPECT_EQ(host_enumerate_resources(files_, "0x00000000"), std::nullopt);
  HostFileAccess a = access();
  // The entry a.txt does exist in data01.arc, so the empty result is due to the null archive name.
  EXPECT_EQ(text_of(host_read_archive_entry(a, "0", "a.txt")), "<none>");
  EXPECT_EQ(text_of(host_read_archive_entry(a, "dataxxx.arc", "b.txt")), "second");
  EXPECT_EQ(text_of(host_read_loose_file(files_, "LOOSE.TXT")), "loose");
}

TEST_F(HostFiles, TheScenarioTextIndexTakesEachTranslatableTextOnce) {
  HostFileAccess a = access();
  // Reading the script is what fills the index, as a side effect of the call.
  ASSERT_TRUE(host_read_archive_entry(a, "scn.arc", "s.tcs"));
  const Names expected{"「あい」", "Hello there"};
  EXPECT_EQ(index_.texts, expected);
  // Positions count kept texts, not script texts: this one is sixth in the script but second in
  // the index, so its position is 1.
  EXPECT_EQ(index_.positions.at("Hello there"), 1u);
  // A script with nothing to translate keeps the index, and so does one under the policy road.
  ASSERT_TRUE(host_read_archive_entry(a, "scn.arc", "none.tcs"));
  EXPECT_EQ(index_.texts, expected);
  ScopedFilePolicy scope(folders_.policy());
  // Emptied first, so the texts found afterwards must come from the read made under the policy.
  index_ = {};
  ASSERT_TRUE(host_read_archive_entry(a, "scn.arc", "s.tcs"));
  EXPECT_EQ(index_.texts, expected);
}

TEST(HostFilesText, Filters) {
  // Letters inside a tag do not count: "<b>abc</b>" passes because of the abc between the tags,
  // while an unclosed bracket hides all that follows it. Digits and punctuation are not letters
  // either.
  const std::pair<std::string_view, bool> letters[] = {
      {"<abc><de>", false}, {"<b>abc</b>", true}, {"「あい」", true}, {"12345!", false}, {"<unclosed abc", false}, {"x<b>", true}};
  for (const auto& [text, expected] : letters) EXPECT_EQ(has_visible_letter(text), expected) << text;
  // An empty text counts as a file name. A dot alone does not make one: "Hello world." and "a.xyz
  // b" are ordinary text.
  const std::pair<std::string_view, bool> names[] = {
      {"BGM01.OGG", true}, {"a\\b", true}, {"__init", true}, {"title._tp", true}, {"save-01", true},
      {"", true},          {"Hello world.", false}, {"こんにちは", false}, {"a.xyz b", false}};
  for (const auto& [text, expected] : names) EXPECT_EQ(looks_like_game_file_name(text), expected) << text;
}

TEST_F(HostFiles, LoadingMainHandsTheScenarioOver) {
  struct Case {
    std::optional<std::string> shadow;
    bool departed;
    Names calls;
    bool parked;
  };
  // The title UI departs in every row, but only the value "1" leads on to playback; "true" acts
  // like no value. With "1" the script starts at once if the title has departed, and is otherwise
  // parked with a debug line.
  const Case cases[] = {
      {std::nullopt, false, {"depart"}, false},
      {"true", false, {"depart"}, false},
      {"1", true, {"depart", "start data02.arc:MAIN 8"}, false},
      {"1", false, {"depart", "debug TCS playback bootstrap deferred data02.arc:MAIN requested="}, true},
  };
  for (const Case& c : cases) {
    // A parked script or calls left from the previous row would falsify this one. The flags are
    // set after the reset because it clears them too.
    scenario_ = {};
    hand_off_ = {};
    hand_off_.title_active = true;
    hand_off_.departed = c.departed;
    // The lookup gives the same answer for whatever variable is asked, and it refers to c, so it
    // must not outlive this row.
    HostFileAccess a = access([&](const char*) { return c.shadow; });
    EXPECT_EQ(text_of(host_load_file_bytes(a, "", "MAIN")), "scenario");
    EXPECT_TRUE(scenario_.main_program_loaded) << "every load of main marks it";
    EXPECT_EQ(hand_off_.calls, c.calls);
    EXPECT_EQ(scenario_.parked_bootstrap.has_value(), c.parked);
  }
}

TEST_F(HostFiles, TestsOnBothRoads) {
  for (const bool restricted : {false, true}) {
    // Holds the policy for the second pass only and lifts it when that pass ends.
    std::optional<ScopedFilePolicy> scope;
    if (restricted) scope.emplace(folders_.policy());
    SCOPED_TRACE(restricted ? "restricted" : "unrestricted");
    EXPECT_TRUE(host_file_exists(files_, "loose.txt"));
    EXPECT_FALSE(host_file_exists(files_, "save"));
    EXPECT_TRUE(host_directory_exists(files_, "save"));
    EXPECT_TRUE(host_path_exists(files_, "save"));
    EXPECT_FALSE(host_path_exists(files_, "missing"));
  }
}

TEST_F(HostFiles, ListingsWithoutAPolicy) {
  // Names alternate between F and f, so f0, F1, f2 shows sorting that ignores case; a plain byte
  // order would put the capitals first. The limit of 3 keeps the front of the sorted list.
  for (int i = 9; i >= 0; --i) write_text(game() / "ten" / ((i % 2 ? "F" : "f") + std::to_string(i) + ".dat"), "");
  EXPECT_EQ(host_enumerate_files(files_, "ten\\*.dat", 0, 3), (Names{"f0.dat", "F1.dat", "f2.dat"}));
  EXPECT_EQ(host_enumerate_files(files_, "save/", 0, 0), Names{});  // files named "save" in the game folder
  // An empty pattern lists the game folder's files; a link is a file to the walk.
  EXPECT_EQ(host_enumerate_files(files_, "", 0, 0),
            (Names{"data01.arc", "data02.arc", "link", "loose.txt", "scn.arc"}));
  EXPECT_EQ(host_enumerate_directories(files_, "*", 0), (Names{"save", "ten"}));
}

TEST_F(HostFiles, TheUnrestrictedRoadStaysInTheGameFolder) {
  const std::string outside = (folders_.scratch() / "outside/secret.txt").string();
  // One existing file spelled three ways: as an absolute path, through the parent folder and
  // through the link. Each spelling must be refused by reading, testing and deleting alike.
  for (const std::string& path : {outside, std::string("..\\outside\\secret.txt"), std::string("link\\secret.txt")}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(host_read_user_file_bytes(files_, path), std::nullopt);
    EXPECT_EQ(host_read_loose_file(files_, path), std::nullopt);
    EXPECT_FALSE(host_file_exists(files_, path));
    EXPECT_FALSE(host_delete_file(files_, "", path));
  }
  EXPECT_EQ(host_enumerate_files(files_, (folders_.scratch() / "outside/*").string(), 0, 0), std::nullopt);
  EXPECT_EQ(host_enumerate_files(files_, "..\\outside\\*", 0, 0), std::nullopt);
  EXPECT_EQ(host_enumerate_files(files_, "link\\*", 0, 0), std::nullopt);
  EXPECT_FALSE(host_directory_exists(files_, "link"));
  EXPECT_TRUE(stdfs::exists(outside));
}

TEST_F(HostFiles, UnrestrictedDeletion) {
  ::chmod((game() / "loose.txt").c_str(), 0444);
  // On POSIX, removing a file depends on its folder's permissions and not on its own mode, so this
  // refusal has to come from host_delete_file itself.
  EXPECT_FALSE(host_delete_file(files_, "", "loose.txt"));
  EXPECT_TRUE(stdfs::exists(game() / "loose.txt"));

  // Plants one size under the key of the file to be deleted and one under an unrelated key.
  // Deleting with folder "save" and name "s1.dat" must arrive at the same key as "save/s1.dat".
  files_.file_size_cache.store(resource_lookup_key("", "save/s1.dat"), 4);
  files_.file_size_cache.store(resource_lookup_key("", "other"), 1);
  EXPECT_TRUE(host_delete_file(files_, "save", "s1.dat"));
  EXPECT_FALSE(stdfs::exists(game() / "save/s1.dat"));
  EXPECT_EQ(files_.file_size_cache.size(), 1u);  // only the deleted name's entry went
}

TEST_F(HostFiles, RestrictedDeletionReachesOnlyTheUserFolder) {
  ScopedFilePolicy scope(folders_.policy());
  // A made-up entry that shows whether the cache was emptied, which happens here even though the
  // deletion is refused.
  files_.file_exists_cache.store("k", true);
  EXPECT_FALSE(host_delete_file(files_, "", "mvk-resource\\loose.txt"));
  EXPECT_TRUE(stdfs::exists(game() / "loose.txt"));
  EXPECT_EQ(files_.file_exists_cache.size(), 0u);
  EXPECT_TRUE(host_delete_file(files_, "", "mvk-user\\user.dat"));
  EXPECT_FALSE(stdfs::exists(folders_.user() / "user.dat"));
  // The file is already gone, so deleting it again by its bare name reports false.
  EXPECT_FALSE(host_delete_file(files_, "", "user.dat"));
}

TEST_F(HostFiles, TheSaveAndHashBackEndsReachTheseFiles) {
  ScriptFileAccess script_files(files_);
  // The drive and game folder prefix are mapped onto the real game folder. The file s2.dat does
  // not exist, so this works out a path without needing a file there.
  EXPECT_EQ(script_files.host_path_without_policy("c:\\game\\save\\s2.dat"), game() / "save/s2.dat");
  EXPECT_EQ(script_files.host_path_without_policy("link\\secret.txt"), std::nullopt);
  EXPECT_EQ(text_of(script_files.read_user_file_bytes("save\\s1.dat")), "save");
  files_.file_exists_cache.store("k", true);
  script_files.clear_file_caches();
  EXPECT_EQ(files_.file_exists_cache.size(), 0u);
}

TEST_F(HostFiles, MissingSavesOnBothRoads) {
  {
    // This capture ends with the block, so the one made under the policy starts empty. A missing
    // save is logged once without a policy and not at all with one.
    vm::testing::LogCapture log;
    EXPECT_EQ(host_read_user_file_bytes(files_, "save\\none.dat"), std::nullopt);
    EXPECT_EQ(log.count("ReadUserFileBytes not found"), 1u);
    EXPECT_EQ(text_of(host_read_user_file_bytes(files_, "save\\s1.dat")), "save");
  }
  ScopedFilePolicy scope(folders_.policy());
  vm::testing::LogCapture log;
  EXPECT_EQ(host_read_user_file_bytes(files_, "none.dat"), std::nullopt);
  EXPECT_EQ(log.events().size(), 0u);
  EXPECT_EQ(text_of(host_read_user_file_bytes(files_, "user.dat")), "user");
}

}  // namespace
}  // namespace quillmere::app
