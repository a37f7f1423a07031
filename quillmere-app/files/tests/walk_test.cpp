// The budgeted walk: order, budgets, refused entries and the five behaviours.

#include "quillmere-app/files/src/walk.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/fs/descriptor.hpp"
#include "quillmere-app/files/tests/files_test_support.hpp"

namespace quillmere::app {
namespace {

using namespace quillmere::app::testing;
namespace pfs = platform::fs;

// Walks `folder` (a real path) from depth 0 with a fresh counter.
class Walk {
public:
  // The descriptor stays open as long as the Walk lives, and start() only lends it out, so the
  // Walk must outlive the walks it starts.
  explicit Walk(const stdfs::path& folder)
      : fd_(pfs::open_at(AT_FDCWD, folder.c_str(), O_RDONLY | O_DIRECTORY).value()) {}
  // Resets the count, so the same Walk can be started again. The walk adds to counter itself,
  // which is how a test can read the total afterwards.
  WalkFolder start() {
    counter = 0;
    return WalkFolder{fd_.get(), "", 0, counter};
  }
  [[nodiscard]] int fd() const { return fd_.get(); }
  std::uint64_t counter = 0;

private:
  UniqueFd fd_;
};

std::vector<std::string> top_level_names(const stdfs::path& folder) {
  Walk walk(folder);
  std::vector<std::string> names;
  auto listed = list_top_level_entries(walk.fd(), [&](const TopLevelEntry& entry) -> FileResult<void> {
    names.emplace_back(entry.name);
    return {};
  });
  if (!listed) throw std::runtime_error(listed.error().display());
  return names;
}

// The request is taken by value because the walk writes the matches into its results member, and a
// call must not see those of an earlier one.
std::vector<std::string> enumerate(const stdfs::path& folder, EnumerationRequest request) {
  Walk walk(folder);
  auto listed = enumerate_tree_matches(walk.start(), request);
  if (!listed) throw std::runtime_error(listed.error().display());
  return request.results;
}

TEST(WalkOrder, CompareWalkNames) {
  struct Case {
    std::string_view a;
    std::string_view b;
    bool less;
  };
  // Names compare byte by byte with ASCII letters lowered. A.txt and a.txt are thus equal, less in
  // neither direction, and a name comes after its own prefix. Bytes above 7F count as unsigned: as
  // signed values, C3 would be negative and sort before z.
  const Case cases[] = {
      {"ab", "abc", true},          {"abc", "ab", false},       {"A.txt", "B.txt", true},
      {"a.txt", "B.txt", true},     {"B.txt", "a.txt", false},  {"A.txt", "a.txt", false},
      {"a.txt", "A.txt", false},    {"z", "\xC3\xA9", true},    {"Z", "\xC3\xA9", true},
      {"_", "a", true},  // '_' (0x5F) sorts before letters because they are lowered first
      {"", "a", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " < " + std::string(c.b));
    EXPECT_EQ(compare_walk_names(c.a, c.b), c.less);
  }
}

TEST(WalkOrder, CaseTwinsKeepListingOrderBeforeTheNextName) {
  ScratchDir dir("walk-order");
  for (const char* name : {"B.txt", "a.txt", "A.txt", "abc", "ab", "\xC3\xA9.txt", "Z"}) write_text(dir / name, "");
  // The order the file system lists the two twins in.
  std::vector<std::string> twins;
  {
    // The order of the twins depends on the file system, so it is read from a raw listing and not
    // assumed. The walk's sort must be stable to keep it.
    UniqueFd fd = pfs::open_at(AT_FDCWD, dir.path().c_str(), O_RDONLY | O_DIRECTORY).value();
    auto listing = pfs::DirectoryListing::open(fd.get()).value();
    while (auto name = listing.next().value())
      if (*name == "A.txt" || *name == "a.txt") twins.emplace_back(*name);
  }
  ASSERT_EQ(twins.size(), 2u);
  // a.txt and A.txt come before ab because '.' (2E) is below 'b' (62); B.txt follows abc because
  // its B is lowered.
  const std::vector<std::string> expected{twins[0], twins[1], "ab", "abc", "B.txt", "Z", "\xC3\xA9.txt"};
  EXPECT_EQ(top_level_names(dir.path()), expected);
}

TEST(WalkBudgets, Depth64WalksAnd65Fails) {
  ScratchDir dir("walk-depth");
  stdfs::path deepest = dir.path();
  for (int level = 1; level <= 64; ++level) deepest /= "d";
  stdfs::create_directories(deepest);
  write_text(deepest / "file-at-64", "x");
  Walk walk(dir.path());
  EXPECT_EQ(outcome(validate_folder_tree(walk.start())), "ok");

  // The 65th folder is empty, yet the walk fails on reaching it.
  stdfs::create_directory(deepest / "d");
  EXPECT_EQ(outcome(validate_folder_tree(walk.start())), "InvalidData: directory depth budget exceeded");
}

TEST(WalkBudgets, EntriesOfTheWholeWalkCountSkippedOnesToo) {
  ScratchDir dir("walk-entries");
  fill_folder(dir / "big", 99'999);  // + the folder itself: 100,000 entries
  Walk walk(dir.path());
  EXPECT_EQ(outcome(validate_folder_tree(walk.start())), "ok");
  // The count is exactly at the budget. It shows that . and .. are not counted here, unlike in a
  // case-insensitive name lookup.
  EXPECT_EQ(walk.counter, 100'000u);

  write_text(dir / ".quillmere-session.lock", "");  // skipped, but read and counted
  EXPECT_EQ(outcome(validate_folder_tree(walk.start())), "InvalidData: directory entry budget exceeded");
}

TEST(WalkRefusals, SpecialFilesAndSymbolicLinks) {
  struct Case {
    const char* what;
    void (*make)(const stdfs::path& dir);
    std::string expected;
    int os_error;
  };
  const Case cases[] = {
      {"fifo", [](const stdfs::path& d) { make_fifo(d / "sub" / "pipe"); }, "PermissionDenied: special file denied", 0},
      // A link is refused wherever it points, even to a file inside the folder.
      {"link to a file inside",
       [](const stdfs::path& d) { stdfs::create_symlink(d / "sub" / "real.txt", d / "sub" / "link"); },
       "FilesystemLoop: " + pfs::io_error_from_errno(ELOOP).message, ELOOP},
      {"link to a folder", [](const stdfs::path& d) { stdfs::create_directory_symlink("/", d / "root-link"); },
       "FilesystemLoop: " + pfs::io_error_from_errno(ELOOP).message, ELOOP},
      {"socket",
       [](const stdfs::path& d) {
         // bind creates the socket's file, and it stays after the descriptor is closed. Opening a
         // socket file fails with ENXIO, so the error comes from the open itself and has the kind
         // Other.
         const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         const std::string path = (d / "sock").string();
         // sun_path is a short fixed array. The strict comparison leaves room for the closing NUL,
         // which the zeroed struct supplies.
         ASSERT_LT(path.size(), sizeof(address.sun_path));
         std::copy(path.begin(), path.end(), address.sun_path);
         ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
         ::close(s);
       },
       "Other: " + pfs::io_error_from_errno(ENXIO).message, ENXIO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir("walk-refusals");
    write_text(dir / "sub" / "real.txt", "x");
    c.make(dir.path());
    Walk walk(dir.path());
    auto result = validate_folder_tree(walk.start());
    EXPECT_EQ(outcome(result), c.expected);
    if (!result) {
      EXPECT_EQ(result.error().os_error, c.os_error);
    }
  }
}

TEST(WalkSkips, EngineFilesAreNeverOpened) {
  ScratchDir dir("walk-skips");
  // A pipe under a skipped name would fail the walk if it were opened.
  make_fifo(dir / ".quillmere-pipe");
  // The skipped prefix is .quillmere- with the hyphen, in any case. .quillmere alone lacks it and
  // is listed.
  for (const char* name : {".quillmere-session.lock", ".QUILLMERE-Save.tmp", ".quillmere-", ".quillmere", "kept"})
    write_text(dir / name, "");
  EXPECT_EQ(top_level_names(dir.path()), (std::vector<std::string>{".quillmere", "kept"}));
}

TEST(WalkCollect, FontsUpToThreeLevelsAndTopLevelExecutables) {
  ScratchDir dir("walk-fonts");
  // a/b/c/x.ttf lies three folders down and is taken; a/b/c/d/x.ttf lies four down and is not.
  // sub/game.exe is left out because executables count at the top alone. Each file holds its own
  // path as text, so its contents prove which file a descriptor is open on.
  for (const char* path : {"x.ttf", "a/b/c/x.ttf", "a/b/c/d/x.ttf", "game.exe", "sub/game.exe", "readme.txt",
                           "Fonts/Title.OTF"})
    write_text(dir / path, path);
  stdfs::create_directories(dir / "folder.ttf");  // a folder with a font's name is entered, not taken
  Walk walk(dir.path());
  std::vector<WalkedFile> files;
  ASSERT_EQ(outcome(collect_font_and_exe_files(walk.start(), files)), "ok");
  std::vector<std::string> paths;
  for (const WalkedFile& file : files) {
    paths.push_back(file.path);
    // Each descriptor is a duplicate of its own, open on the file found.
    std::array<std::uint8_t, 64> head{};
    const std::size_t got = pfs::read_fd(file.file.get(), head).value();
    EXPECT_EQ(std::string(head.begin(), head.begin() + static_cast<std::ptrdiff_t>(got)), file.path);
  }
  EXPECT_EQ(paths, (std::vector<std::string>{"a/b/c/x.ttf", "Fonts/Title.OTF", "game.exe", "x.ttf"}));
}

TEST(WalkCollect, ArchivesByTheirHeaderIntoTheArchiveSet) {
  ScratchDir dir("walk-archives");
  using archive::ArchiveKind;
  const std::vector<archive::fixtures::FixtureEntry> entries{{"title._tp", {1, 2, 3}}};
  // The header decides, not the name: data.bin is an archive and is collected, while data.arc
  // below is not. short.arc has 4 bytes, too few for a header, and is passed over without failing
  // the walk.
  archive::fixtures::write_fixture_file(dir / "data.bin", archive::fixtures::write_archive(ArchiveKind::Arc20, entries));
  archive::fixtures::write_fixture_file(dir / "sub" / "sysprg.arc",
                                        archive::fixtures::write_archive(ArchiveKind::PackFile, entries));
  write_text(dir / "data.arc", "not an archive at all");
  write_text(dir / "short.arc", "Pack");

  Walk walk(dir.path());
  std::vector<WalkedFile> files;
  // The last argument is put in front of the reported paths; the walk itself goes through the
  // descriptor, so the files need not lie there.
  ASSERT_EQ(outcome(collect_archive_descriptors(walk.start(), files, "/games/demo")), "ok");
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].path, "/games/demo/data.bin");
  EXPECT_EQ(files[1].path, "/games/demo/sub/sysprg.arc");

  auto set = archive::open_archive_set("/games/demo", walked_archive_files(std::move(files)),
                                       archive::kSandboxedArchiveLimits);
  ASSERT_TRUE(set) << set.error().display();
  ASSERT_EQ((*set)->archives().size(), 2u);
  const auto entry = (*set)->find_resource_entry_in_archive("sysprg.arc", "title._tp");
  ASSERT_TRUE(entry);
  EXPECT_EQ((*set)->read_resource(*entry).value(), (std::vector<std::uint8_t>{1, 2, 3}));
}

TEST(WalkCollect, The513thArchiveFails) {
  ScratchDir dir("walk-archive-budget");
  const auto header = archive::fixtures::write_archive(archive::ArchiveKind::PackFile, {});
  for (int i = 0; i < 512; ++i) archive::fixtures::write_fixture_file(dir / ("a" + std::to_string(i) + ".arc"), header);
  Walk walk(dir.path());
  {
    // The enclosing block closes these 512 descriptors before the second walk opens as many again.
    std::vector<WalkedFile> files;
    EXPECT_EQ(outcome(collect_archive_descriptors(walk.start(), files, "/g")), "ok");
    EXPECT_EQ(files.size(), 512u);
  }
  // zz.arc sorts after the a*.arc names, so 512 are collected before the failure.
  archive::fixtures::write_fixture_file(dir / "zz.arc", header);
  std::vector<WalkedFile> files;
  EXPECT_EQ(outcome(collect_archive_descriptors(walk.start(), files, "/g")),
            "InvalidData: archive descriptor budget exceeded");
  EXPECT_EQ(files.size(), 512u);  // what was collected stays the caller's
}

TEST(WalkEnumerate, LimitIsCappedAtTenThousand) {
  ScratchDir dir("walk-enumerate-limit");
  fill_folder(dir.path(), 10'050);
  struct Case {
    std::uint64_t limit;
    std::size_t names;
  };
  // A limit of 0 means the caller sets none, so the cap of 10,000 applies, as it does to 20,000.
  // The folder has 50 names more than that.
  for (const Case c : {Case{0, 10'000}, Case{5, 5}, Case{20'000, 10'000}}) {
    SCOPED_TRACE(c.limit);
    EXPECT_EQ(enumerate(dir.path(), {.pattern = "*", .limit = c.limit}).size(), c.names);
  }
}

TEST(WalkEnumerate, OverlayNamesKindsAndRecursion) {
  ScratchDir dir("walk-enumerate");
  for (const char* path : {"sysprg.en.arc", "data.cn.arc", "notes.txt", "sub/x.dat", "sub/deeper/y.dat",
                           "name\xFF.dat"})
    write_text(dir / path, "");
  const auto list = [&](EnumerationRequest request) { return enumerate(dir.path(), std::move(request)); };
  using Names = std::vector<std::string>;
  // With mapping on, sysprg.en.arc is listed under its base name sysprg.arc, while data.cn.arc is
  // left out; the next call, without mapping, lists both as they are. The byte FF is not valid
  // UTF-8 and comes out as U+FFFD (EF BF BD).
  EXPECT_EQ(list({.pattern = "*", .map_overlay_names = true}),
            (Names{"name\xEF\xBF\xBD.dat", "notes.txt", "sysprg.arc"}));
  EXPECT_EQ(list({.pattern = "*.arc"}), (Names{"data.cn.arc", "sysprg.en.arc"}));
  EXPECT_EQ(list({.pattern = "*", .want_directories = true}), (Names{"sub"}));
  // Recursive results are paths joined by backslashes, and deeper comes before x.dat because a
  // folder is entered where its name sorts.
  EXPECT_EQ(list({.pattern = "*.dat", .recursive = true}),
            (Names{"name\xEF\xBF\xBD.dat", "sub\\deeper\\y.dat", "sub\\x.dat"}));
  EXPECT_EQ(list({.pattern = "*", .want_directories = true, .recursive = true}), (Names{"sub", "sub\\deeper"}));

  // An overlay and its base in one folder list the base once.
  write_text(dir / "sysprg.arc", "");
  // The upper-case pattern matches because case is ignored; both files give sysprg.arc, and the
  // repeat is dropped.
  EXPECT_EQ(list({.pattern = "SYSPRG.*", .map_overlay_names = true}), (Names{"sysprg.arc"}));
}

TEST(WalkTopLevel, DoesNotDescendButChecksEveryEntry) {
  ScratchDir dir("walk-top");
  write_text(dir / "sub" / "inner.txt", "");
  write_text(dir / "game.exe", "");
  Walk walk(dir.path());
  std::vector<std::pair<std::string, pfs::EntryType>> seen;
  auto listed = list_top_level_entries(walk.fd(), [&](const TopLevelEntry& entry) -> FileResult<void> {
    seen.emplace_back(std::string(entry.name), entry.type);
    return {};
  });
  ASSERT_EQ(outcome(listed), "ok");
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, pfs::EntryType>>{{"game.exe", pfs::EntryType::Regular},
                                                                       {"sub", pfs::EntryType::Directory}}));
  // The callback below accepts anything, so the refusal of the pipe comes from the listing's own
  // check.
  make_fifo(dir / "pipe");
  EXPECT_EQ(outcome(list_top_level_entries(walk.fd(), [](const TopLevelEntry&) -> FileResult<void> { return {}; })),
            "PermissionDenied: special file denied");
}

}  // namespace
}  // namespace quillmere::app
