// Game file reads and queries on both roads, over one fixture: a game folder with archives from our
// writer and loose files, read with and without the file policy.

#include "quillmere-app/files/src/game_files.hpp"
#include "quillmere-app/state/src/missing_resources.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "quillmere-app/files/tests/game_files_test_support.hpp"
#include "quillmere-archive/tests/archive_test_support.hpp"
#include "quillmere-archive/src/dsc.hpp"
#include "quillmere-archive/tests/fixtures/dsc_encoder.hpp"

namespace quillmere::app {
namespace {

using namespace quillmere::app::testing;

class GameFiles : public ::testing::Test {
protected:
  void SetUp() override {
    write_archive(game() / "sysgrp.arc", {{"bg/b.png", "archive-b"}, {"bg/f.png", "archive-f"}, {"main", "m"}});
    write_archive(game() / "data01.arc", {{"ev/e1.png", "e1"}});
    write_archive(game() / "data02.arc", {{"ev/e2.png", "e2"}});
    write_text(game() / "bg/a.png", "loose-a");
    write_text(game() / "BGM/Track01.ogg", "music");
    make_fifo(game() / "bg/f.png");
    const std::string text = "packed text, packed text, packed text";
    archive::fixtures::write_fixture_file(game() / "script/p.txt",
                                          archive::fixtures::encode_dsc(bytes_of(text)));
    state_ = GameFileState::make(game().string(), open_game_archives(game()));
  }

  [[nodiscard]] stdfs::path game() const { return folders_.game(); }
  [[nodiscard]] const archive::ArchiveSet& archives() const { return *state_.archives; }
  [[nodiscard]] std::string load(std::string_view arg, std::string_view path) const {
    return text_of(load_resource_bytes(archives(), arg, path));
  }
  [[nodiscard]] std::string file_bytes(std::string_view relative) const {
    std::ifstream in(game() / relative, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  PolicyFolders folders_{"game-files"};
  GameFileState state_;
};

TEST_F(GameFiles, LookupByArchiveArgument) {
  struct Case {
    std::string_view arg;
    std::string_view name;
    std::optional<std::string_view> archive;  // file name of the archive that answers
  };
  const Case cases[] = {
      {" 0x00000000 ", "bg/b.png", "sysgrp.arc"},
      {"0X00000000", "bg/b.png", std::nullopt},  // an archive name, held by no archive
      {"", "BG\\B.PNG", "sysgrp.arc"},
      {"0", "ev/e2.png", "data02.arc"},
      {"", "  ", std::nullopt},
      {"SysGrp.ARC", "bg/b.png", "sysgrp.arc"},
      {"dataxxx.arc", "ev/e2.png", "data02.arc"},  // the first archive in set order that holds it
      {"data.arc", "ev/e2.png", std::nullopt},     // no wildcard without "xxx"
      {"sysgrp.arc", "ev/e2.png", std::nullopt},
      {"sysgrp.arc", " ", "sysgrp.arc"},           // a blank name: the archive's first entry
      {"dataxxx.arc", "", "data01.arc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.arg) + " " + std::string(c.name));
    const auto entry = lookup_resource_by_archive(archives(), c.arg, c.name);
    ASSERT_EQ(entry.has_value(), c.archive.has_value());
    if (entry) {
      EXPECT_EQ(entry->archive_path.filename().string(), *c.archive);
    }
  }
}

TEST_F(GameFiles, LoadsTheSameOnBothRoads) {
  struct Case {
    std::string_view arg;
    std::string_view path;
    std::string expected;
  };
  const Case cases[] = {
      {"", "bg/a.png", "loose-a"},
      {"", "BG\\A.PNG", "loose-a"},
      {"sysgrp.arc", "bg/a.png", "loose-a"},  // a loose file beats the named archive
      {"sysgrp.arc", "bg/b.png", "archive-b"},
      {"", "bg/b.png", "archive-b"},
      {"dataxxx.arc", "ev/e2.png", "e2"},
      {"", "data01xxx.arc", file_bytes("data01.arc")},  // the archive file itself
      {"..\\x", "bg/a.png", "<none>"},
      {"", "missing.png", "<none>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.arg) + " " + std::string(c.path));
    EXPECT_EQ(load(c.arg, c.path), c.expected) << "without a policy";
    ScopedFilePolicy scope(folders_.policy());
    EXPECT_EQ(load(c.arg, c.path), c.expected) << "under the policy";
  }
}

TEST_F(GameFiles, LooseDscFilesAreUnpacked) {
  const std::string text = "packed text, packed text, packed text";
  EXPECT_EQ(text_of(read_loose_game_file(archives(), state_.roots, "script\\p.txt")), text);
  ScopedFilePolicy scope(folders_.policy());
  EXPECT_EQ(text_of(read_loose_game_file(archives(), state_.roots, "script\\p.txt")), text);
}

TEST_F(GameFiles, UnderAPolicyAnErrorOtherThanNotFoundEndsTheLookup) {
  ScopedFilePolicy scope(folders_.policy());
  // bg/f.png is a pipe in the game folder: its read fails as invalid input, so the archive's
  // bg/f.png is not tried in its place.
  EXPECT_EQ(load("", "bg/f.png"), "<none>");
  // A permission error does the same: the engine's own names are refused, whatever an archive holds.
  write_archive(game() / "patch.arc", {{".quillmere-x", "archived"}});
  const auto with_patch = open_game_archives(game());
  EXPECT_EQ(text_of(load_resource_bytes(*with_patch, "", ".quillmere-x")), "<none>");
  EXPECT_EQ(text_of(load_resource_bytes(*with_patch, "patch.arc", ".quillmere-x")), "archived");
}

TEST(GameFilesLimits, OversizedEntriesAreRefusedUnreadUnderAPolicy) {
  PolicyFolders folders("game-files-limits");
  namespace at = archive::testing;
  // One entry stored at 300 MiB (the reader claims the bytes), one DSC payload declaring 300 MiB.
  constexpr std::uint32_t kHuge = 300u << 20;
  std::vector<std::uint8_t> dsc = archive::fixtures::encode_dsc(bytes_of("small"));
  dsc[20] = kHuge & 0xFF;
  dsc[21] = (kHuge >> 8) & 0xFF;
  dsc[22] = (kHuge >> 16) & 0xFF;
  dsc[23] = (kHuge >> 24) & 0xFF;
  const std::vector<FixtureEntry> entries{{"declared.bin", dsc}, {"stored.bin", bytes_of("x"), std::nullopt, kHuge}};
  auto image = archive::fixtures::write_archive(archive::ArchiveKind::PackFile, entries);
  auto stats = std::make_shared<at::ProbeReader::Stats>();
  stats->length_override = image.size() + kHuge;
  std::vector<archive::ArchiveFile> files;
  files.push_back({folders.game() / "big.arc", std::make_unique<at::ProbeReader>(std::move(image), stats)});
  auto set = archive::open_archive_set(folders.game(), std::move(files), archive::kDefaultArchiveLimits).value();
  const std::uint64_t after_index = stats->bytes_read;

  ScopedFilePolicy scope(folders.policy());
  EXPECT_EQ(load_resource_bytes(*set, "", "stored.bin"), std::nullopt);
  EXPECT_EQ(stats->bytes_read, after_index);
  EXPECT_EQ(load_resource_bytes(*set, "0", "declared.bin"), std::nullopt);
  EXPECT_LE(stats->bytes_read, after_index + archive::kDscPrefixBytes);  // the header only
}

TEST_F(GameFiles, QueriesUnderAPolicy) {
  ScopedFilePolicy scope(folders_.policy());
  // A named archive that lacks bg/a.png: the loose file makes it exist, but its size is the archive's.
  EXPECT_TRUE(game_file_exists(state_, "sysgrp.arc", "bg/a.png"));
  EXPECT_EQ(game_file_size(state_, "sysgrp.arc", "bg/a.png"), -1);
  EXPECT_EQ(game_file_size(state_, "sysgrp.arc", "bg/b.png"), 9);
  EXPECT_EQ(game_file_size(state_, "", "bg/a.png"), 7);
  EXPECT_EQ(game_file_size(state_, "", "bg/b.png"), 9);
  EXPECT_EQ(game_file_size(state_, "", "data02xxx.arc"), static_cast<std::int32_t>(file_bytes("data02.arc").size()));
  EXPECT_TRUE(game_file_exists(state_, "", "data02xxx.arc"));
  EXPECT_FALSE(game_file_exists(state_, "", "bg/b.png"));  // no archive named: entries do not count
  EXPECT_FALSE(game_file_exists(state_, ".x", "bg/a.png"));
  EXPECT_EQ(game_file_size(state_, "mvk-user/", "mvk-resource/bg/a.png"), -1);
  EXPECT_EQ(state_.file_size_cache.size() + state_.file_exists_cache.size(), 0u);  // no caches here
}

TEST_F(GameFiles, QueriesWithoutAPolicyAndTheirCaches) {
  EXPECT_TRUE(game_file_exists(state_, "", "bgm\\TRACK01.OGG"));
  EXPECT_TRUE(game_file_exists(state_, "sysgrp.arc", "bg/b.png"));
  EXPECT_FALSE(game_file_exists(state_, "", "bg/b.png"));
  EXPECT_EQ(game_file_size(state_, "sysgrp.arc", "bg/b.png"), 9);

  // A missing name is cached as -1; a file created later is still seen by the direct hit.
  EXPECT_EQ(game_file_size(state_, "", "later.txt"), -1);
  write_text(game() / "later.txt", "12345");
  EXPECT_EQ(game_file_size(state_, "", "later.txt"), 5);

  // A folder is no direct hit: the cached -1 stays until the caches are cleared, and the folder then
  // reports the size the file system gives it.
  EXPECT_EQ(game_file_size(state_, "", "newdir"), -1);
  stdfs::create_directory(game() / "newdir");
  EXPECT_EQ(game_file_size(state_, "", "NEWDIR"), -1);  // the key ignores ASCII case
  state_.clear_file_caches();
  struct stat st {};
  ASSERT_EQ(::stat((game() / "newdir").c_str(), &st), 0);
  EXPECT_EQ(game_file_size(state_, "", "newdir"), static_cast<std::int32_t>(st.st_size));
}

TEST_F(GameFiles, HugeFilesReportTheLargestSize) {
  write_sparse(game() / "huge.bin", 3ull << 30);
  EXPECT_EQ(game_file_size(state_, "", "huge.bin"), 2'147'483'647);
  ScopedFilePolicy scope(folders_.policy());
  EXPECT_EQ(game_file_size(state_, "", "huge.bin"), 2'147'483'647);
}

TEST_F(GameFiles, ReadsWithoutAPolicyKeepTheCap) {
  write_sparse(game() / "over.bin", kGameFileReadCap + 1);
  EXPECT_EQ(read_loose_game_file(archives(), state_.roots, "over.bin"), std::nullopt);
  EXPECT_EQ(load_resource_bytes(archives(), "", "over.bin"), std::nullopt);
}

TEST(GameFilesState, LookupKeyAndBoundedCache) {
  using namespace std::string_literals;
  EXPECT_EQ(resource_lookup_key("  SysGrp.arc ", "Bg\\A.PNG"), "sysgrp.arc\0bg/a.png"s);
  EXPECT_EQ(resource_lookup_key("", "Bg\\A.PNG"), "\0bg/a.png"s);
  FileLookupCache<bool> cache;
  for (std::size_t i = 0; i < FileLookupCache<bool>::kMaxKeys; ++i) cache.store(std::to_string(i), true);
  cache.store("0", false);  // replacing a key never empties it
  EXPECT_EQ(cache.size(), FileLookupCache<bool>::kMaxKeys);
  cache.store("new", true);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(keep_if_within_file_limit(Bytes(3)), Bytes(3));
}

TEST(GameFilesState, MissingResourceRing) {
  MissingResourceRing ring;
  const std::pair<std::string_view, std::optional<std::string_view>> notes[] = {
      {"C:\\Games\\x\\BGM01.ogg", "<game>/BGM01.ogg"},
      {"C:\\Games\\x\\BGM01.ogg", std::nullopt},  // a repeat of the newest collapses
      {"/abs/dir/", std::nullopt},                 // a host folder names nothing
      {"  ", std::nullopt},
      {"se\\hit.wav", "se/hit.wav"},
  };
  std::deque<std::string> expected;
  for (const auto& [text, recorded] : notes) {
    ring.note(text);
    if (recorded) expected.emplace_back(*recorded);
  }
  EXPECT_EQ(ring.entries(), expected);
  ring.note(std::string(255, 'a') + "\xE3\x81\x82");  // cut at 256 bytes, back to the character's start
  EXPECT_EQ(ring.entries().back(), std::string(255, 'a'));
  for (int i = 0; i < 64; ++i) ring.note("n" + std::to_string(i));
  EXPECT_EQ(ring.entries().size(), 64u);
  EXPECT_EQ(ring.entries().front(), "n0");
}

}  // namespace
}  // namespace quillmere::app
