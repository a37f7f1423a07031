// Finding resources by name, reading them (stored or unpacked), the budgets of reads, the search
// state, and reads from several threads at once.

#include <thread>

#include <gtest/gtest.h>

#include "quillmere-archive/src/archive_set.hpp"
#include "quillmere-archive/src/dsc.hpp"
#include "quillmere-archive/tests/archive_test_support.hpp"
#include "quillmere-archive/tests/fixtures/dsc_encoder.hpp"

namespace quillmere::archive {
namespace {

using namespace quillmere::archive::testing;
using fixtures::FixtureEntry;

// Joins archive and entry name, so one string comparison checks both which archive answered and
// which spelling is stored there.
std::string name_of(const std::optional<ResourceEntry>& e) {
  return e ? e->archive_path.string() + ":" + e->entry_name : "<none>";
}

// A success becomes "<ok>", so a call that should have failed shows up as a plain text mismatch.
template <typename T>
std::string error_of(const ArchiveResult<T>& r) {
  return r ? std::string("<ok>") : r.error().display();
}

// Both archives hold cg01.cbg with different contents of equal length, so a test can tell them
// apart by archive or by bytes but not by size. The a/ names stand in the later archive, last and
// in unsorted order, so that picking by key and picking by position give different answers.
std::shared_ptr<ArchiveSet> two_archives() {
  return open_or_die(files_of(
      memory_file("data.arc", archive_bytes(ArchiveKind::PackFile, {{"BG\\Title.png", bytes_of("title")},
                                                                    {"cg01.cbg", bytes_of("A-cg")},
                                                                    {"ev/title.png.bak", bytes_of("bak")}})),
      memory_file("more.arc", archive_bytes(ArchiveKind::Arc20, {{"cg01.cbg", bytes_of("B-cg")},
                                                                 {"a/title.png2", bytes_of("a2")},
                                                                 {"a/Title.png", bytes_of("a1")}}))));
}

TEST(ResourceLookup, NamesMatchIgnoringCaseAndSeparators) {
  auto set = two_archives();
  // Pins the stored spelling first. The comparisons after it are between optionals and would also
  // hold if both lookups found nothing.
  EXPECT_EQ(name_of(set->find_resource_entry("BG\\Title.png")), "data.arc:BG\\Title.png");
  EXPECT_EQ(set->find_resource_entry("bg/title.PNG"), set->find_resource_entry("BG\\Title.png"));
  EXPECT_EQ(set->find_resource_entry_exact("Bg/TITLE.png"), set->find_resource_entry("BG\\Title.png"));
  EXPECT_EQ(set->find_resource_entry("bg/title.PNG")->size, 5u);
  // The earlier archive's entry wins.
  EXPECT_EQ(name_of(set->find_resource_entry("CG01.CBG")), "data.arc:cg01.cbg");
}

TEST(ResourceLookup, SubstringFallbackTakesTheSmallestKey) {
  auto set = two_archives();
  struct Case {
    std::string name;
    std::string found;
  };
  // Keys are compared in folded form across the whole set, so key order beats archive order here:
  // "itle.png" is part of four keys and the winner is the last entry of the second archive.
  const Case cases[] = {
      {"itle.png", "more.arc:a/Title.png"},       // a/title.png < a/title.png2 < bg/title.png < ev/...
      {"g/title.png", "data.arc:BG\\Title.png"},  // bg/title.png < ev/title.png.bak... and ev/ does not match
      {"title.png.", "data.arc:ev/title.png.bak"},
      {"", "more.arc:a/Title.png"},  // an empty name is in every key: the smallest of all
      {"nothing", "<none>"},
  };
  for (const Case& c : cases) EXPECT_EQ(name_of(set->find_resource_entry(c.name)), c.found) << c.name;
  // The exact lookup has no substring fallback, so the same partial name finds nothing.
  EXPECT_EQ(name_of(set->find_resource_entry_exact("itle.png")), "<none>");

  // The two pairs of the classic example, each alone.
  auto pair1 = open_or_die(files_of(memory_file(
      "x.arc", archive_bytes(ArchiveKind::PackFile, {{"ev/title.png.bak", bytes_of("1")}, {"bg/title.png", bytes_of("2")}}))));
  // The winner is listed second in its archive: "bg/" sorts before "ev/", and the entry's position
  // does not count.
  EXPECT_EQ(name_of(pair1->find_resource_entry("title.png")), "x.arc:bg/title.png");
  auto pair2 = open_or_die(files_of(memory_file(
      "x.arc", archive_bytes(ArchiveKind::PackFile, {{"a/title.png2", bytes_of("1")}, {"a/title.png", bytes_of("2")}}))));
  // One key is a prefix of the other, and the shorter one sorts first although it is listed
  // second.
  EXPECT_EQ(name_of(pair2->find_resource_entry("title.png")), "x.arc:a/title.png");
}

TEST(ResourceLookup, NamedAndCompositeArchives) {
  auto set = two_archives();
  // The directory part and the case of the archive name are ignored, so "DATA\More.ARC" selects
  // more.arc. Its own cg01.cbg is returned even though data.arc comes earlier in the set.
  EXPECT_EQ(name_of(set->find_resource_entry_in_archive("DATA\\More.ARC", "cg01.cbg")), "more.arc:cg01.cbg");
  // An unknown archive name gives nothing; the lookup does not fall back to the whole set. The
  // next check does the same for a name that exists, but in the other archive.
  EXPECT_EQ(name_of(set->find_resource_entry_in_archive("unknown.arc", "cg01.cbg")), "<none>");
  EXPECT_EQ(name_of(set->find_resource_entry_in_archive("more.arc", "BG/title.png")), "<none>");

  // A composite listing the later archive first finds the later archive's entry.
  EXPECT_FALSE(set->register_composite_archive("", {"more.arc"}));
  EXPECT_FALSE(set->register_composite_archive("multi.arc", {}));
  // A member that is not in the set does not stop the registration; later lookups pass over it.
  // The composite's own name is reduced like an archive name, so the next call, without the
  // directory and in other case, counts as a duplicate and is refused.
  EXPECT_TRUE(set->register_composite_archive("pack\\Multi.ARC", {"missing.arc", "more.arc", "data.arc"}));
  EXPECT_FALSE(set->register_composite_archive("multi.arc", {"data.arc"}));
  // Also shows that the refused second registration changed nothing: with its list of data.arc
  // alone, the answer would be data.arc:cg01.cbg.
  EXPECT_EQ(name_of(set->find_resource_entry_in_archive("MULTI.arc", "cg01.cbg")), "more.arc:cg01.cbg");
  // Members are tried in their listed order. more.arc has no such entry, so data.arc answers.
  EXPECT_EQ(name_of(set->find_resource_entry_in_archive("multi.arc", "bg\\title.png")), "data.arc:BG\\Title.png");
  EXPECT_EQ(set->read_resource_in_archive("multi.arc", "CG01.cbg"), bytes_of("B-cg"));
  EXPECT_EQ(name_of(set->find_archive_first_entry("multi.arc")), "more.arc:cg01.cbg");
  EXPECT_EQ(name_of(set->find_archive_first_entry("data.arc")), "data.arc:BG\\Title.png");
  // The message repeats the archive and entry names as the caller wrote them, not in their stored
  // or folded form.
  EXPECT_EQ(error_of(set->read_resource_in_archive("Data.arc", "none.png")),
            "parse error: resource not found in archive Data.arc: none.png");

  // Listing does not expand composites.
  EXPECT_EQ(set->list_archive_entry_names("MORE.arc"),
            (std::vector<std::string>{"cg01.cbg", "a/title.png2", "a/Title.png"}));
  EXPECT_EQ(set->list_archive_entry_names("multi.arc"), std::nullopt);
  const auto all = set->list_resource_entries();
  ASSERT_EQ(all.size(), 6u);
  // Entries are listed archive by archive in file order: data.arc fills indexes 0 to 2, so index 3
  // is the first entry of more.arc. The size check before it must be an ASSERT, since this line
  // indexes the list.
  EXPECT_EQ(all[3], (ResourceEntry{"more.arc", "cg01.cbg", 4}));
  EXPECT_EQ(set->archive_set_entry_count(), 6u);

  // An archive with no entries is passed over.
  auto with_empty = open_or_die(files_of(memory_file("a/x.arc", archive_bytes(ArchiveKind::PackFile, {})),
                                         memory_file("b/x.arc", archive_bytes(ArchiveKind::PackFile, {{"e", bytes_of("e")}}))));
  // Both files are called x.arc once the directory is dropped, so the name matches two archives
  // and the search can go on to the second.
  EXPECT_EQ(name_of(with_empty->find_archive_first_entry("x.arc")), "b/x.arc:e");
}

TEST(ResourceLookup, SearchState) {
  auto set = two_archives();
  set->prepend_resource_search_path("first");
  set->prepend_resource_search_path("second");
  set->prepend_resource_search_path("first");
  // Paths added while the flag is off are kept, just not reported; they appear below as soon as it
  // is turned on. The newest comes first and the repeated "first" is not merged.
  EXPECT_TRUE(set->resource_search_paths().empty());  // flag off
  set->set_additional_resource_search(true);
  EXPECT_EQ(set->resource_search_paths(), (std::vector<std::string>{"first", "second", "first"}));
  set->set_additional_resource_search(false);
  EXPECT_TRUE(set->resource_search_paths().empty());
}

TEST(ResourceReads, StoredUnpackedAndMeasured) {
  const Bytes plain = bytes_of("a packed resource, a packed resource, a packed resource!");
  const Bytes payload = fixtures::encode_dsc(plain);
  auto set = open_or_die(files_of(memory_file(
      "data.arc", archive_bytes(ArchiveKind::Arc20, {{"plain.txt", bytes_of("stored")},
                                                      {"packed.bin", payload},
                                                      {"zero", {}},
                                                      {"twin", bytes_of("one")},
                                                      {"twin", bytes_of("two")},
                                                      {"TWIN", bytes_of("three")}}))));
  // The handle of a packed entry serves both views: read_resource and the two size calls work with
  // the unpacked bytes, while the raw read and stored_size refer to the payload as stored.
  const ResourceEntry packed = *set->find_resource_entry("packed.bin");
  EXPECT_EQ(set->read_resource(packed), plain);
  EXPECT_EQ(set->read_resource_raw(packed), payload);
  EXPECT_EQ(set->resource_entry_size(packed), std::uint64_t{plain.size()});
  EXPECT_EQ(set->read_resource_entry(packed), std::uint64_t{plain.size()});
  const auto info = set->resource_entry_info(packed);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->stored_size, payload.size());
  EXPECT_TRUE(info->dsc);
  EXPECT_FALSE(set->resource_entry_info(*set->find_resource_entry("plain.txt"))->dsc);
  EXPECT_EQ(set->read_resource_in_archive("data.arc", "PACKED.bin"), plain);
  const ResourceEntry stored = *set->find_resource_entry("plain.txt");
  EXPECT_EQ(set->read_resource(stored), bytes_of("stored"));
  EXPECT_EQ(set->resource_entry_size(stored), std::uint64_t{6});
  EXPECT_EQ(set->read_resource(*set->find_resource_entry("zero")), Bytes{});

  // Equal name and size: always the first. A size that matches only the third: found by size alone.
  EXPECT_EQ(set->read_resource({"data.arc", "twin", 3}), bytes_of("one"));
  // The name is compared without case here, since the five-byte entry is stored as TWIN. The size
  // query below is stricter and refuses the same handle as not indexed.
  EXPECT_EQ(set->read_resource({"data.arc", "twin", 5}), bytes_of("three"));
  EXPECT_EQ(error_of(set->resource_entry_size({"data.arc", "twin", 5})), "parse error: entry not indexed");
  EXPECT_EQ(error_of(set->read_resource({"data.arc", "twin", 4})), "parse error: resource entry not found: data.arc:twin");
  EXPECT_EQ(error_of(set->read_resource({"data.arc", "nothing", 4})),
            "parse error: resource entry not found: data.arc:nothing");
  EXPECT_EQ(error_of(set->read_resource_raw({"other.arc", "twin", 3})), "parse error: archive not indexed: other.arc");
  EXPECT_EQ(error_of(set->resource_entry_size({"other.arc", "twin", 3})), "parse error: archive not indexed: other.arc");

  // The pair is archive index, then entry index. This set has one archive with six entries, so {1,
  // 0} and {0, 6} are each just past the end, and {0, 5} is the last valid position.
  EXPECT_EQ(error_of(set->read_archive_entry_bytes({1, 0}, false)), "parse error: archive index out of range: 1");
  EXPECT_EQ(error_of(set->read_archive_entry_bytes({0, 6}, false)), "parse error: resource entry index out of range: 0:6");
  EXPECT_EQ(set->read_archive_entry_bytes({0, 5}, true), bytes_of("three"));
}

TEST(ResourceReads, OverBudgetEntriesAreRefusedBeforeTheirBytesAreRead) {
  auto stats = std::make_shared<ProbeReader::Stats>();
  // One entry of 256 MiB + 1 byte that the file claims to hold (the bytes behind it are never read).
  const Bytes huge = archive_bytes(ArchiveKind::PackFile, {{"huge.bin", {}, 0, 0x10000001}});
  // The reported length covers the claimed entry, so the archive opens and the refusal below comes
  // from the budget, not from a range check.
  stats->length_override = huge.size() + 0x10000001ull;
  auto set = open_or_die(files_of(probe_file("huge.arc", huge, stats)), kSandboxedArchiveLimits);
  // Opening the set has already read the index through this reader, so the counter starts again
  // here and measures the reads of the entry alone.
  stats->bytes_read = 0;
  const ResourceEntry entry = *set->find_resource_entry("huge.bin");
  // 0x10000001 is 268435457, one byte over the packed limit of these sandboxed limits. The raw
  // read and the size query are held to the same limit as the unpacking read.
  const std::string refused = "parse error: resource budget exceeded (packed bytes): 268435457 > 268435456";
  EXPECT_EQ(error_of(set->read_resource(entry)), refused);
  EXPECT_EQ(error_of(set->read_resource_raw(entry)), refused);
  EXPECT_EQ(error_of(set->resource_entry_size(entry)), refused);
  EXPECT_EQ(stats->bytes_read, 0u);

  // A DSC payload declaring more than 0x20000000 decoded bytes: only its first 32 bytes are read.
  fixtures::DscStream bomb;
  bomb.lengths['a'] = 1;
  bomb.decoded_size = 0x20000001;
  const Bytes payload = fixtures::write_dsc_payload(bomb);
  auto dsc_stats = std::make_shared<ProbeReader::Stats>();
  auto dsc_set = open_or_die(files_of(probe_file("bomb.arc", archive_bytes(ArchiveKind::Arc20, {{"bomb.dsc", payload}}), dsc_stats)));
  dsc_stats->bytes_read = 0;
  dsc_stats->largest_read = 0;
  const ResourceEntry bomb_entry = *dsc_set->find_resource_entry("bomb.dsc");
  const std::string too_big = "parse error: resource budget exceeded (decoded bytes): 536870913 > 536870912";
  EXPECT_EQ(error_of(dsc_set->read_resource(bomb_entry)), too_big);
  EXPECT_EQ(error_of(dsc_set->read_resource_in_archive("bomb.arc", "bomb.dsc")), too_big);
  EXPECT_EQ(error_of(dsc_set->resource_entry_size(bomb_entry)), too_big);
  // Must stand before the raw read below, which needs the whole payload. That read succeeds
  // because the limit on decoded bytes does not apply when nothing is unpacked.
  EXPECT_EQ(dsc_stats->largest_read, 32u);
  EXPECT_EQ(dsc_set->read_resource_raw(bomb_entry), payload);

  // The file shrank after the index was read: the read is refused before the entry is read.
  auto shrunk_stats = std::make_shared<ProbeReader::Stats>();
  auto shrunk = open_or_die(files_of(probe_file("s.arc", archive_bytes(ArchiveKind::PackFile, {{"s", bytes_of("0123456789")}}), shrunk_stats)));
  shrunk_stats->bytes_read = 0;
  // Set after opening, so the index was built against the real length. The read and the size query
  // each compare the entry with the current length again and word the refusal differently.
  shrunk_stats->length_override = 50;
  const ResourceEntry s = *shrunk->find_resource_entry("s");
  EXPECT_EQ(error_of(shrunk->read_resource(s)), "parse error: entry extends past archive end");
  EXPECT_EQ(error_of(shrunk->resource_entry_size(s)), "parse error: entry range invalid");
  EXPECT_EQ(shrunk_stats->bytes_read, 0u);
}

TEST(ResourceReads, AnAbortedReadPoisonsOnlyItsArchive) {
  auto stats = std::make_shared<ProbeReader::Stats>();
  auto set = open_or_die(files_of(
      probe_file("bad.arc", archive_bytes(ArchiveKind::PackFile, {{"b", bytes_of("b")}}), stats),
      memory_file("good.arc", archive_bytes(ArchiveKind::PackFile, {{"g", bytes_of("g")}}))));
  // Switched on after opening, because the index is read through the same reader.
  stats->throw_on_read = true;
  EXPECT_THROW((void)set->read_resource({"bad.arc", "b", 1}), std::runtime_error);
  // The reader works again from here on, so the errors below come from the state the archive
  // remembers, not from a new failure. The read names the archive in its message; the size query
  // returns the bare error.
  stats->throw_on_read = false;
  EXPECT_EQ(error_of(set->read_resource({"bad.arc", "b", 1})), "archive handle poisoned: bad.arc");
  auto poisoned = set->resource_entry_size({"bad.arc", "b", 1});
  ASSERT_FALSE(poisoned);
  EXPECT_EQ(poisoned.error(), ArchiveError::poisoned("archive handle poisoned"));
  EXPECT_EQ(set->read_resource({"good.arc", "g", 1}), bytes_of("g"));
}

TEST(ResourceReads, ParallelReadsOverTwoArchives) {
  // Declared before the set, so it is destroyed after it and outlives the readers that are open on
  // its files.
  fixtures::ScratchDir dir("archive-parallel");
  std::vector<Bytes> contents;
  std::vector<ArchiveFile> files;
  for (int a = 0; a < 2; ++a) {
    std::vector<FixtureEntry> entries;
    for (int e = 0; e < 40; ++e) {
      Bytes plain;
      // Lengths run from 500 to 1943 bytes and differ for each e, so a mix-up inside an archive
      // changes the size. The same e in the other archive has the same length but shifted letters,
      // so the byte comparison catches that.
      for (int i = 0; i < 500 + 37 * e; ++i) plain.push_back(static_cast<std::uint8_t>((i * (e + 1) + a) % 7 + 'a'));
      contents.push_back(plain);
      // Odd entries are stored packed and even ones plain.
      entries.push_back({"res" + std::to_string(a) + "_" + std::to_string(e), e % 2 ? fixtures::encode_dsc(plain) : plain});
    }
    const auto path = dir / ("part" + std::to_string(a) + ".arc");
    fixtures::write_fixture_file(path, archive_bytes(a ? ArchiveKind::Arc20 : ArchiveKind::PackFile, entries));
    files.push_back({path, *platform::fs::open_file_reader(path)});
  }
  const std::shared_ptr<ArchiveSet> set = open_or_die(std::move(files));
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop changes it while the threads run; the rest is shared
    // by reference and stays alive until the joins.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 150; ++i) {
        const int a = (t + i) % 2;
        // e has the same parity as a, because 7 and 13 are odd and 40 is even. For t = 1 and i =
        // 2, a is 1 and e is 33. The threads therefore read plain entries from part0 and packed
        // ones from part1, and 150 steps of 13 reach all 40 values of e.
        const int e = (t * 7 + i * 13) % 40;
        // The upper-case name needs the folded match. It must also win over the substring
        // fallback, since res0_2 is part of res0_20 as well.
        const auto entry = set->find_resource_entry("RES" + std::to_string(a) + "_" + std::to_string(e));
        if (!entry || set->read_resource(*entry) != contents[static_cast<std::size_t>(a * 40 + e)]) ++failures;
        if (i % 10 == 0 && set->resource_entry_size(*entry) != contents[static_cast<std::size_t>(a * 40 + e)].size())
          ++failures;
        // Runs six times per thread, so changes to the composites and search paths overlap with
        // lookups and reads in the other threads. Each thread registers its own name; the first
        // call adds it and the repeats are refused, which is why the result is ignored.
        if (i % 25 == 0) {
          set->register_composite_archive("c" + std::to_string(t) + ".arc", {"part1.arc"});
          set->prepend_resource_search_path("p");
          (void)set->resource_search_paths();
          // contents holds 40 entries per archive, so res1_3 is at 1 * 40 + 3 = 43.
          if (set->read_resource_in_archive("c" + std::to_string(t) + ".arc", "res1_3") != contents[43]) ++failures;
        }
      }
    });
  }
  // All threads must have ended before the count is compared, and before the locals they refer to
  // go out of scope.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures, 0);
}

}  // namespace
}  // namespace quillmere::archive
