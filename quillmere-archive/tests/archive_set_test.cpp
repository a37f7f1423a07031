// Building archive sets: index formats, budgets, the range filter, overlay archives and finding the
// archive files of a folder.

#include "quillmere-archive/src/archive_set.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "quillmere-archive/tests/archive_test_support.hpp"

namespace quillmere::archive {
namespace {

using namespace quillmere::archive::testing;
using fixtures::FixtureEntry;

// Gives the error text of a build, or "<built>" on success, which the expected messages cannot be
// confused with. Tests can thus compare both outcomes as one string.
std::string build_error(std::vector<ArchiveFile> files, const ArchiveLimits& limits = kDefaultArchiveLimits) {
  auto set = open_archive_set("game", std::move(files), limits);
  return set ? std::string("<built>") : set.error().display();
}

TEST(ArchiveIndex, ReadsBothFormats) {
  for (ArchiveKind kind : {ArchiveKind::PackFile, ArchiveKind::Arc20}) {
    // Each name fills its format's name field to the last byte, 16 for PackFile and 96 for Arc20,
    // leaving no room for a terminator.
    const std::string long_name = kind == ArchiveKind::PackFile ? "sixteen_bytes_ok" : std::string(96, 'n');
    auto set = open_or_die(files_of(memory_file(
        "data.arc", archive_bytes(kind, {{"a.txt", bytes_of("alpha")}, {long_name, bytes_of("bb")}, {"c", {}}},
                                  {.reserved_fill = 0xEE}))));
    ASSERT_EQ(set->archives().size(), 1u);
    const ArchiveRecord& archive = set->archives()[0];
    EXPECT_EQ(archive.kind, kind);
    // Entry offsets in the set are absolute, not relative to the data area. For PackFile's 32-byte
    // records the data starts at 16 + 3 x 32 = 112, and the second entry follows the five bytes of
    // "alpha" at 117.
    const std::uint64_t data_start = 16 + 3 * archive_record_layout(kind).record_size;
    ASSERT_EQ(archive.entries.size(), 3u);
    EXPECT_EQ(archive.entries[0].name, "a.txt");
    EXPECT_EQ(archive.entries[0].offset, data_start);
    EXPECT_EQ(archive.entries[1].name, long_name);  // a full field has no NUL and uses every byte
    EXPECT_EQ(archive.entries[1].offset, data_start + 5);
    EXPECT_EQ(archive.entries[2].size, 0u);
    EXPECT_EQ(set->archive_set_entry_count(), 3u);
    EXPECT_EQ(set->read_resource(*set->find_resource_entry(long_name)), bytes_of("bb"));
  }
}

TEST(ArchiveIndex, EdgeShapes) {
  // Count 0: the header alone satisfies the index check.
  auto empty = open_or_die(files_of(memory_file("empty.arc", archive_bytes(ArchiveKind::Arc20, {}))));
  // A complete header with a count of 0 still gives an archive record, unlike the files below,
  // which leave no record behind.
  EXPECT_EQ(empty->archives().size(), 1u);
  EXPECT_TRUE(empty->archives()[0].entries.empty());

  // Not archives: skipped silently, including a magic one byte off and an 11-byte file.
  Bytes off_by_one = archive_bytes(ArchiveKind::PackFile, {{"x", bytes_of("x")}});
  // Flipping the lowest bit of the fourth byte turns the magic into "PacjFile".
  off_by_one[3] ^= 1;
  auto skipped = open_or_die(files_of(memory_file("a.arc", off_by_one), memory_file("b.arc", bytes_of("TALVEX ARC2")),
                                      memory_file("c.arc", {}), memory_file("d.arc", bytes_of("PackFile"))));
  EXPECT_TRUE(skipped->archives().empty());

  // An entry ending exactly at the end of the file stays; one byte further is dropped and the next
  // entry takes its index.
  Bytes at_end = archive_bytes(ArchiveKind::PackFile,
                               {{"first", bytes_of("12345")}, {"past", {}, 0, 6}, {"last", bytes_of("6")}});
  // The data area holds 5 + 1 = 6 bytes. A claimed size of 6 from its start ends on the last byte,
  // while the 7 used below goes one too far.
  auto set = open_or_die(files_of(memory_file("d.arc", at_end)));
  ASSERT_EQ(set->archives()[0].entries.size(), 3u);
  Bytes past_end = archive_bytes(ArchiveKind::PackFile,
                                 {{"first", bytes_of("12345")}, {"past", {}, 0, 7}, {"last", bytes_of("6")}});
  set = open_or_die(files_of(memory_file("d.arc", past_end)));
  ASSERT_EQ(set->archives()[0].entries.size(), 2u);
  EXPECT_EQ(set->archives()[0].entries[1].name, "last");
  // Handles count the entries that were kept, not the records in the file: "last" is the third
  // record but has index 1 once "past" is dropped. Code holding a raw record number cannot use it
  // as a handle.
  EXPECT_EQ(set->make_resource_entry({0, 1})->entry_name, "last");
  EXPECT_FALSE(set->make_resource_entry({0, 2}));

  // Duplicate names all stay.
  set = open_or_die(files_of(memory_file("dup.arc", archive_bytes(ArchiveKind::Arc20, {{"same", bytes_of("1")}, {"SAME", bytes_of("2")}}))));
  EXPECT_EQ(set->archives()[0].entries.size(), 2u);
}

// A file recognised by its magic is held to its format: damage in one refuses the entire set,
// whereas a file without a magic is merely passed over.
TEST(ArchiveIndex, DamagedHeadersFailTheWholeBuild) {
  // 12..15 bytes with a magic: the count cannot be read.
  for (std::size_t n = 12; n < 16; ++n) {
    Bytes short_header = archive_bytes(ArchiveKind::Arc20, {});
    short_header.resize(n);
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test. It pins the kind of error and leaves the rest of the message open.
    EXPECT_EQ(build_error(files_of(memory_file("s.arc", short_header))).rfind("io error: ", 0), 0u) << n;
  }
  // 0x100000 is 1,048,576, one more than the largest accepted count. The sound archive passed in
  // before it does not rescue the build.
  Bytes too_many = archive_bytes(ArchiveKind::PackFile, {}, {.count = 0x100000});
  EXPECT_EQ(build_error(files_of(memory_file("ok.arc", archive_bytes(ArchiveKind::PackFile, {})),
                                 memory_file("big.arc", too_many))),
            "parse error: unreasonable archive entry count: 1048576");
  // The header promises two records, but only one record and a single byte of data follow, so the
  // second record would run past the end.
  Bytes index_past_end = archive_bytes(ArchiveKind::Arc20, {{"a", bytes_of("a")}}, {.count = 2});
  EXPECT_EQ(build_error(files_of(memory_file("x.arc", index_past_end))),
            "parse error: archive index extends past archive end");
}

TEST(ArchiveIndex, TheLargestCountIsAccepted) {
  // 0xFFFFF records of empty entries: 32 MiB of index, all under one (empty) key.
  Bytes largest = archive_bytes(ArchiveKind::PackFile, {}, {.count = kMaxArchiveEntryCount});
  // The file grows to 16 + 1,048,575 x 32 = 33,554,416 bytes, and the added records are all zeros.
  largest.resize(16 + std::size_t{kMaxArchiveEntryCount} * 32, 0);
  auto set = open_or_die(files_of(memory_file("largest.arc", std::move(largest))));
  EXPECT_EQ(set->archive_set_entry_count(), std::size_t{kMaxArchiveEntryCount});
  EXPECT_EQ(set->read_resource({"largest.arc", "", 0}), Bytes{});
}

// The probe readers share one stats object, so bytes_read adds up across files and builds until it
// is reset. The byte counts show how far a build got before it was refused, which the error text
// alone would not.
TEST(ArchiveIndex, BudgetsRefuseBeforeReading) {
  auto stats = std::make_shared<ProbeReader::Stats>();
  const Bytes small = archive_bytes(ArchiveKind::PackFile, {{"a", bytes_of("aaaa")}, {"b", bytes_of("bb")}});

  ArchiveLimits limits = kDefaultArchiveLimits;
  limits.archive_count = 1;
  EXPECT_EQ(build_error(files_of(probe_file("1.arc", small, stats), probe_file("2.arc", small, stats)), limits),
            "parse error: resource budget exceeded (archive count): 2 > 1");
  // The number of archives is known before a file is opened for its header, so nothing at all has
  // been read.
  EXPECT_EQ(stats->bytes_read, 0u);

  // Entry total over budget: refused after the 16-byte header, before any record is read.
  limits = kDefaultArchiveLimits;
  limits.total_index_entries = 3;
  EXPECT_EQ(build_error(files_of(probe_file("1.arc", small, stats), probe_file("2.arc", small, stats)), limits),
            "parse error: resource budget exceeded (total index entries): 4 > 3");
  // The first archive costs its header and two 32-byte records, the second only its header: 80 +
  // 16 = 96. No reset is needed before this build, since the one above read nothing.
  EXPECT_EQ(stats->bytes_read, 16u + 2 * 32 + 16);

  // Index bytes: 2 x 472 + 8 x len("1.arc") + 1024 = 2008 for the first archive.
  limits = kDefaultArchiveLimits;
  // One below the charge of 944 + 40 + 1024 = 2008. The same archive builds at 2008, so the limit
  // itself is allowed. The charge includes the length of the path, so renaming "1.arc" to
  // something longer would change the figures.
  limits.total_index_bytes = 2007;
  stats->bytes_read = 0;
  EXPECT_EQ(build_error(files_of(probe_file("1.arc", small, stats)), limits),
            "parse error: resource budget exceeded (total index bytes): 2008 > 2007");
  EXPECT_EQ(stats->bytes_read, 16u);
  limits.total_index_bytes = 2008;
  EXPECT_EQ(build_error(files_of(probe_file("1.arc", small, stats)), limits), "<built>");

  // The sandboxed budgets: 262,144 entries at most, whatever the archives claim.
  const Bytes claims_many = archive_bytes(ArchiveKind::PackFile, {}, {.count = 300'000});
  stats->bytes_read = 0;
  auto reader = std::make_unique<ProbeReader>(claims_many, stats);
  // Makes the file appear to hold the 9,600,000 bytes of records it claims. Otherwise the index
  // would not fit in the file, and that could be reported in place of the budget.
  stats->length_override = 16 + 300'000ull * 32;  // long enough for its index
  std::vector<ArchiveFile> files;
  files.push_back({"many.arc", std::move(reader)});
  EXPECT_EQ(build_error(std::move(files), kSandboxedArchiveLimits),
            "parse error: resource budget exceeded (total index entries): 300000 > 262144");
  EXPECT_EQ(stats->bytes_read, 16u);
}

TEST(ArchiveIndex, FailedReadsAbortTheBuild) {
  auto stats = std::make_shared<ProbeReader::Stats>();
  const Bytes archive = archive_bytes(ArchiveKind::PackFile, {{"a", bytes_of("a")}});
  // The file claims to be longer than it is: the record read comes up short.
  stats->length_override = 1000;
  // Twenty bytes hold the whole 16-byte header and four bytes of the first record. The claimed
  // length of 1000 lets the index pass the size check, so the failure comes from the read itself
  // and is an I/O error, not a parse error.
  Bytes header_only(archive.begin(), archive.begin() + 20);
  EXPECT_EQ(build_error(files_of(probe_file("t.arc", header_only, stats))).rfind("io error: ", 0), 0u);
}

// One set of files with what should remain of it. The order of files matters, since it settles
// ties between overlays of equal rank.
struct OverlayCase {
  const char* what;
  std::vector<std::string> files;
  std::vector<std::string> archives;                      // file names of the archives kept, in order
  std::vector<std::pair<std::string, std::string>> names;  // archive name -> file name of its first archive
};

TEST(ArchiveOverlays, LanguageOverlaysStandInForTheirBases) {
  const OverlayCase cases[] = {
      {"e2 beats en, listed under the base name",
       {"sysprg.en.arc", "sysprg.e2.arc"},
       {"sysprg.e2.arc"},
       {{"sysprg.e2.arc", "sysprg.e2.arc"}, {"SYSPRG.ARC", "sysprg.e2.arc"}}},
      {"a plain base turns overlay mode off",
       {"sysprg.en.arc", "sysprg.e2.arc", "SysPrg.arc"},
       {"sysprg.en.arc", "sysprg.e2.arc", "SysPrg.arc"},
       {{"sysprg.arc", "SysPrg.arc"}, {"sysprg.e2.arc", "sysprg.e2.arc"}}},
      {"other overlays follow; baseless overlays are dropped",
       {"sysprg.en.arc", "data.arc", "data.en.arc", "data.cn.arc", "voice.t2.arc"},
       {"data.en.arc", "sysprg.en.arc"},
       {{"data.arc", "data.en.arc"}, {"sysprg.arc", "sysprg.en.arc"}}},
      {"equal ranks: the first passed in wins",
       {"SYSPRG.EN.ARC", "sysprg.en.arc"},
       {"SYSPRG.EN.ARC"},
       {{"sysprg.arc", "SYSPRG.EN.ARC"}}},
  };
  for (const OverlayCase& c : cases) {
    // Each archive gets one entry, because find_archive_first_entry passes over archives without
    // any. Its name is cut to 15 characters to fit PackFile's 16-byte field.
    std::vector<ArchiveFile> files;
    for (const std::string& f : c.files)
      files.push_back(memory_file("game/" + f, archive_bytes(ArchiveKind::PackFile, {{f.substr(0, 15), bytes_of(f)}})));
    auto set = open_or_die(std::move(files));
    std::vector<std::string> kept;
    for (const ArchiveRecord& r : set->archives()) kept.push_back(r.path.filename().string());
    EXPECT_EQ(kept, c.archives) << c.what;
    // The path of the first entry reveals which archive a name leads to, so these lookups check
    // the name listing as well as the choice of files.
    for (const auto& [name, file] : c.names) {
      auto first = set->find_archive_first_entry(name);
      ASSERT_TRUE(first) << c.what << ": " << name;
      EXPECT_EQ(first->archive_path.filename().string(), file) << c.what << ": " << name;
    }
  }
  // Groups are per folder: an overlay in one folder does not replace the base in another.
  auto set = open_or_die(files_of(
      memory_file("game/sysprg.en.arc", archive_bytes(ArchiveKind::PackFile, {{"p", bytes_of("en")}})),
      memory_file("game/b/data.arc", archive_bytes(ArchiveKind::PackFile, {{"d", bytes_of("b")}})),
      memory_file("game/a/data.en.arc", archive_bytes(ArchiveKind::PackFile, {{"d", bytes_of("a")}}))));
  ASSERT_EQ(set->archives().size(), 3u);
  // This archive was passed in last but comes first, so in overlay mode the kept archives do not
  // follow the order of the input.
  EXPECT_EQ(set->archives()[0].path, "game/a/data.en.arc");
  // The two data archives come from different folders but both answer to "data.arc", and each
  // contributes its own "d".
  EXPECT_EQ(set->list_archive_entry_names("data.arc"), (std::vector<std::string>{"d", "d"}));
}

TEST(ArchiveOverlays, AStubBaseLeavesTheOverlayListedUnderItsName) {
  // A base of 8 to 11 bytes starts like an archive but has no index: it turns overlay mode off while
  // choosing, is skipped while reading, and the overlay then stands in for it by name.
  for (const char* stub : {"PackFile", "PackFile\x01\x02\x03"}) {
    auto set = open_or_die(files_of(
        memory_file("game/sysprg.e2.arc", archive_bytes(ArchiveKind::PackFile, {{"title._tp", bytes_of("e2")}})),
        memory_file("game/sysprg.arc", bytes_of(stub))));
    // The stub leaves no record, so the overlay is the only archive and has index 0.
    ASSERT_EQ(set->archives().size(), 1u) << stub;
    auto first = set->find_archive_first_entry("sysprg.arc");
    ASSERT_TRUE(first) << stub;
    EXPECT_EQ(first->archive_path, "game/sysprg.e2.arc");
    EXPECT_EQ(set->read_resource_in_archive("sysprg.arc", "title._tp"), bytes_of("e2"));
  }
}

TEST(ArchiveFiles, ListsArchivesBelowAFolderInPathOrder) {
  fixtures::ScratchDir dir("archive-files");
  const Bytes pack = archive_bytes(ArchiveKind::PackFile, {});
  const Bytes arc20 = archive_bytes(ArchiveKind::Arc20, {});
  fixtures::write_fixture_file(dir / "sysgrp.arc", pack);
  fixtures::write_fixture_file(dir / "a.b", arc20);  // any name: the content decides
  fixtures::write_fixture_file(dir / "a/deep/er/x.arc", pack);
  fixtures::write_fixture_file(dir / "a/readme.txt", bytes_of("PackFil"));
  fixtures::write_fixture_file(dir / "a/empty.arc", {});
  // Neither link may appear in the result. Following the folder link z would list x.arc a second
  // time, under z/deep/er.
  std::filesystem::create_symlink(dir / "sysgrp.arc", dir / "link.arc");
  std::filesystem::create_directory_symlink(dir / "a", dir / "z");
  auto listed = list_archive_files(dir.path());
  ASSERT_TRUE(listed) << listed.error().display();
  // Paths compare piece by piece, so folder "a" comes before "a.b". As plain strings the order
  // would be the reverse, because '.' sorts before '/'.
  EXPECT_EQ(*listed, (std::vector<std::filesystem::path>{dir / "a/deep/er/x.arc", dir / "a.b", dir / "sysgrp.arc"}));

  // A file that cannot be read fails the whole listing; it is not quietly left out, which would
  // make an archive seem absent.
  if (::geteuid() != 0) {  // root reads everything
    std::filesystem::permissions(dir / "sysgrp.arc", std::filesystem::perms::none);
    auto refused = list_archive_files(dir.path());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ArchiveErrorKind::Io);
  }
  // A missing folder is likewise an I/O error, distinct from an existing folder without archives.
  auto missing = list_archive_files(dir / "nowhere");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ArchiveErrorKind::Io);
}

// Runs the listing, the overlay choice and the reads together on real files, with both overlays of
// one base in the folder.
TEST(ArchiveFiles, OpensAFolderFromDisk) {
  fixtures::ScratchDir dir("archive-open");
  fixtures::write_fixture_file(dir / "sysprg.en.arc", archive_bytes(ArchiveKind::Arc20, {{"title._tp", bytes_of("en")}}));
  fixtures::write_fixture_file(dir / "sysprg.e2.arc", archive_bytes(ArchiveKind::Arc20, {{"title._tp", bytes_of("e2")}}));
  auto opened = open_archive_folder(dir.path(), kSandboxedArchiveLimits);
  ASSERT_TRUE(opened) << opened.error().display();
  const std::shared_ptr<ArchiveSet> set = *opened;
  EXPECT_EQ(set->root(), dir.path());
  EXPECT_EQ(set->read_resource_in_archive("sysprg.arc", "title._tp"), bytes_of("e2"));
  // Only the e2 overlay was kept, so it has index 0. The en file is still on disk, but its path is
  // unknown to the set, since paths are indexed after the choice of overlays.
  EXPECT_EQ(set->find_archive_by_path(dir / "sysprg.e2.arc"), std::size_t{0});
  EXPECT_EQ(set->find_archive_by_path(dir / "sysprg.en.arc").error().display(),
            "parse error: archive not indexed: " + (dir / "sysprg.en.arc").string());
}

}  // namespace
}  // namespace quillmere::archive
