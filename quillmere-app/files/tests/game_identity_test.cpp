/*
 * Builds small game folders from assembled programs to check how a game's identifier is found in
 * its boot program, and which copy of a program is read when several exist. The program tests
 * write the archives and open the set first, then add loose files, a package or a patch folder and
 * read the same name again to see which copy now wins. Where a test needs a package or a hook
 * config, it sets them on its own copy of the policy.
 */
#include "quillmere-app/files/src/game_identity.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quillmere-app/files/src/ciallohook.hpp"
#include "quillmere-app/files/src/evb.hpp"
#include "quillmere-app/files/tests/files_test_support.hpp"
#include "quillmere-app/files/tests/fixtures/game_folder_writer.hpp"
#include "quillmere-archive/src/archive_set.hpp"
#include "quillmere-archive/tests/fixtures/dsc_encoder.hpp"
#include "quillmere-vm/tests/log_capture.hpp"

namespace quillmere::app {
namespace {

using fixtures::GameFolderWriter;
using testing::PolicyFolders;

// Throws when the folder cannot be opened, so a broken fixture ends the test before a bad set
// reaches the code being tested.
std::shared_ptr<archive::ArchiveSet> open_set(const std::filesystem::path& root) {
  auto set = archive::open_archive_folder(root, archive::kDefaultArchiveLimits);
  if (!set) throw std::runtime_error(set.error().display());
  return *set;
}

// Folds content and failure into one string, so that a single comparison covers both; a failure is
// told apart by its "error: " start.
std::string text_of(const archive::ArchiveResult<Bytes>& bytes) {
  if (!bytes) return "error: " + bytes.error().display();
  return std::string(bytes->begin(), bytes->end());
}

TEST(GameIdentity, LiteralComparedWithTheIdentifier) {
  // The index is the number of add instructions, used to move streq a known distance away from the
  // push.
  const std::string fillers[] = {"", "    add\n", "    add\n    add\n", "    add\n    add\n    add\n",
                                 "    add\n    add\n    add\n    add\n"};
  const auto program = [](std::string body) { return ".func main\n" + body + "    ret\n"; };
  // With sys1 0xE8 at p and the push at p+1, four adds fill p+2 to p+5, so streq lands on p+6 and
  // still counts; a fifth add moves it to p+7 and nothing is found. Of two pushed literals the one
  // nearer to streq wins, hence B. A sys1 0xE8 that leads to no literal does not end the search,
  // so LATER is found at the second one.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {program("    sys1 0xE8\n    push_string \"GAME\"\n    streq\n"), "GAME"},
      {program("    sys1 0xE8\n    push_string \"A\"\n    push_string \"B\"\n    streq\n"), "B"},
      // streq at p+6 counts, at p+7 not
      {program("    sys1 0xE8\n    push_string \"X\"\n" + fillers[4] + "    streq\n"), "X"},
      {program("    sys1 0xE8\n    push_string \"X\"\n" + fillers[4] + "    add\n    streq\n"), std::nullopt},
      {program("    sys1 0xE8\n    streq\n    sys1 0xE8\n    push_string \"LATER\"\n    streq\n"), "LATER"},
      {program("    sys1 0xE8\n    push_string \"K\"\n    push_string \"\"\n    push_word 7\n    streq\n"), "K"},
      {program("    sys1 0xE8\n    add\n    streq\n"), std::nullopt},
      {program("    push_string \"NO\"\n    streq\n"), std::nullopt},
      {".func main\n    sys1 0xE8\n", std::nullopt},
  };
  for (const auto& [source, literal] : cases) {
    const auto tp = script::load_tp_program("ipl._tp", fixtures::assemble_program_bytes(source));
    EXPECT_EQ(find_game_id_literal(tp), literal) << source;
  }
}

// The second field records where the identifier came from, as archive and entry name. Without a
// system.arc, or without any archive set, the source reads fallback.
TEST(GameIdentity, FromSystemArcElseFallback) {
  archive::fixtures::ScratchDir dir("game-id");
  GameFolderWriter with(dir / "with");
  with.system_arc(".func main\n    sys1 0xE8\n    push_string \"MYGAME\"\n    streq\n    ret\n");
  EXPECT_EQ(detect_game_id(open_set(with.root()).get()), (GameId{"MYGAME", "system.arc:ipl._tp"}));
  GameFolderWriter without(dir / "without");
  without.archive("other.arc", std::vector{archive::fixtures::FixtureEntry{"ipl._tp", {0x20}}});
  EXPECT_EQ(detect_game_id(open_set(without.root()).get()), (GameId{"QUILLMERE", "fallback"}));
  EXPECT_EQ(detect_game_id(nullptr).source, "fallback");
}

TEST(ProgramFiles, LooseCopiesWinUnderAPolicy) {
  PolicyFolders folders("program-files");
  GameFolderWriter game(folders.game());
  game.system_arc(".func main\n    ret\n", {{"data/ipl._tp", {'d'}}});
  const auto set = open_set(game.root());
  // Taken straight from the archive, as the reference for the read made once a loose copy exists.
  const Bytes archived = *set->read_resource_in_archive("system.arc", "ipl._tp");

  // No policy: always the archive.
  game.text_file("ipl._tp", "root");
  EXPECT_EQ(read_program_file(nullptr, set.get(), "system.arc", "ipl._tp"), archived);

  // A copy, because the package and the hook config are set on it below and folders.policy()
  // returns a const reference.
  FilePolicy policy = folders.policy();
  EXPECT_EQ(text_of(read_program_file(&policy, set.get(), "system.arc", "ipl._tp")), "root");
  // No loose file exists at data/ipl._tp, so the archive answers with d; the loose ipl._tp in the
  // root does not stand in for a name with a folder.
  EXPECT_EQ(text_of(read_program_file(&policy, set.get(), "system.arc", "data/ipl._tp")), "d");
  EXPECT_EQ(text_of(read_program_file(&policy, set.get(), "system.arc", "missing._tp")),
            "error: parse error: resource not found in archive system.arc: missing._tp");

  // The package, then a patch folder, each shadowing what was there before.
  policy.evb_package = open_evb_package(
      std::make_unique<platform::fs::MemoryReader>(fixtures::write_evb_package({fixtures::EvbNode::file("IPL._TP", {'e'})})),
      "game.exe");
  // The package spells the name IPL._TP, so this read also depends on the lookup ignoring case.
  EXPECT_EQ(text_of(read_program_file(&policy, set.get(), "system.arc", "ipl._tp")), "e");
  game.text_file("patch/ipl._tp", "patch");
  auto config = std::make_shared<CialloHookConfig>();
  config->patch_folders = {"patch"};
  policy.ciallohook_config = config;
  // The capture starts only now, so that the single event counted belongs to the read below.
  vm::testing::LogCapture log;
  EXPECT_EQ(text_of(read_program_file(&policy, set.get(), "system.arc", "ipl._tp")), "patch");
  ASSERT_EQ(log.count("program read from the game folder"), 1u);
  // The logged path is the name under the resource root, even though the bytes came from the patch
  // folder.
  EXPECT_EQ(log.events()[0].fields.at("path"), "mvk-resource/ipl._tp");
}

TEST(ProgramFiles, SearchFoldersAndUnpacking) {
  PolicyFolders folders("program-search");
  GameFolderWriter game(folders.game());
  game.system_arc(".func main\n    ret\n", {{"title._tp", {'a'}}});
  const auto set = open_set(game.root());
  set->set_additional_resource_search(true);
  // A search path of slashes alone must not stop the other one from working, and /patch/ must lose
  // its outer slashes: the log below shows patch/title._tp.
  set->prepend_resource_search_path("///");
  set->prepend_resource_search_path("/patch/");
  game.text_file("patch/title._tp", "searched");
  const FilePolicy& policy = folders.policy();
  vm::testing::LogCapture log;
  EXPECT_EQ(text_of(read_program_file(&policy, set.get(), "system.arc", "title._tp")), "searched");
  EXPECT_EQ(log.events().at(0).fields.at("path"), "mvk-resource/patch/title._tp");

  // A loose DSC payload is unpacked; a damaged one gives its error even though the archive has a copy.
  const std::vector<std::uint8_t> plain = {'u', 'n', 'p', 'a', 'c', 'k', 'e', 'd'};
  game.file("title._tp", archive::fixtures::encode_dsc(plain));
  // The file patch/title._tp still exists, so this also shows that a copy in the root comes before
  // the search folders.
  EXPECT_EQ(text_of(read_program_file(&policy, set.get(), "system.arc", "title._tp")), "unpacked");
  std::vector<std::uint8_t> damaged = archive::fixtures::encode_dsc(plain);
  // The size field starts at byte 20 with its low byte first, so 0xFF there turns the true size of
  // 8 into 255, while the stream also loses its last two bytes.
  damaged.resize(damaged.size() - 2);
  damaged[20] = 0xFF;  // a decoded size far past what the stream holds
  game.file("title._tp", damaged);
  EXPECT_TRUE(text_of(read_program_file(&policy, set.get(), "system.arc", "title._tp")).starts_with("error: "));
}

TEST(ProgramFiles, Utf8LiteralsRecodedWhenTheHookSaysSo) {
  PolicyFolders folders("program-recode");
  GameFolderWriter game(folders.game());
  game.system_arc(".func main\n    push_string text\n    ret\ntext:\n    .string \"\\xE3\\x81\\x82\"\n");
  const auto set = open_set(game.root());
  FilePolicy policy = folders.policy();
  // Read before the hook config is set, to have the unchanged bytes to compare with.
  const Bytes plain = *read_program_file(&policy, set.get(), "system.arc", "ipl._tp");
  auto config = std::make_shared<CialloHookConfig>();
  config->code_page_932_as_utf8 = true;
  policy.ciallohook_config = config;
  vm::testing::LogCapture log;
  const Bytes recoded = *read_program_file(&policy, set.get(), "system.arc", "ipl._tp");
  EXPECT_NE(recoded, plain);
  // The literal takes three bytes in UTF-8 but two in code page 932 (82 A0). An equal size
  // therefore means the text was rewritten in place, which keeps offsets into the program valid.
  EXPECT_EQ(recoded.size(), plain.size());
  ASSERT_EQ(log.count("UTF-8 program literals recoded"), 1u);
  EXPECT_EQ(log.events().back().fields.at("recoded"), "1");
}

}  // namespace
}  // namespace quillmere::app
