/*
 * Tests how a game's own font is found: the faces in its font files are matched against the names
 * its executables hold. The tests follow the steps of that search, from the byte keys made of a
 * family name and the naming tables that supply those names, through the executable sections that
 * are searched, to the discovery that joins them. Fixture writers build small fonts and
 * executables in memory; where a step reads through a descriptor, they are first put into a
 * scratch folder. Candidates come either from the file policy's walk or from a list opened by
 * hand, which lets a test choose their order.
 */
#include "quillmere-app/text/src/game_fonts.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/fs/descriptor.hpp"
#include "quillmere-app/files/src/game_fonts.hpp"
#include "quillmere-app/files/tests/files_test_support.hpp"
#include "quillmere-app/files/tests/fixtures/evb_writer.hpp"
#include "quillmere-app/files/tests/fixtures/font_name_writer.hpp"
#include "quillmere-app/files/tests/font_test_support.hpp"

namespace quillmere::app {
namespace {

namespace stdfs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using fixtures::pe_section;
using fixtures::PeSection;

constexpr std::string_view kKakuuMincho = "架空明朝";  // the family of the game_face.ttf fixture
// "架空明朝" in Shift_JIS and in UTF-16LE, with their terminators.
const Bytes kKakuuSjis{0x89, 0xCB, 0x8B, 0xF3, 0x96, 0xBE, 0x92, 0xA9, 0x00};
const Bytes kKakuuUtf16{0xB6, 0x67, 0x7A, 0x7A, 0x0E, 0x66, 0x1D, 0x67, 0x00, 0x00};

// The folder comes from a macro that has to be defined when this file is compiled.
std::string fixture_font(std::string_view name) { return std::string(QUILLMERE_FONT_FIXTURES) + "/" + std::string(name); }

// A file that cannot be opened gives no bytes rather than an error, so a wrong path shows up only
// in a later comparison.
Bytes read_bytes(const stdfs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(file), {});
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

Bytes game_exe(const Bytes& rdata, const Bytes& packed = {}) { return fixtures::write_rdata_executable(rdata, packed); }

// The candidates of a folder as the file policy's walk hands them over.
std::vector<FontCandidate> walk_candidates(const stdfs::path& root) {
  // Each candidate is paired with an open descriptor, not just a path, so the search reads the
  // file that the walk opened.
  auto fd = platform::fs::open_at(AT_FDCWD, root.c_str(), O_RDONLY | O_DIRECTORY);
  EXPECT_TRUE(fd);
  std::vector<WalkedFile> out;
  std::uint64_t counter = 0;
  EXPECT_TRUE(collect_font_and_exe_files({fd->get(), "", 0, counter}, out));
  return out;
}

// Candidates opened in the order given.
std::vector<FontCandidate> open_candidates(const stdfs::path& root, std::initializer_list<const char*> paths) {
  std::vector<FontCandidate> out;
  for (const char* path : paths) {
    auto fd = platform::fs::open_at(AT_FDCWD, (root / path).c_str(), O_RDONLY);
    EXPECT_TRUE(fd) << path;
    // The descriptor moves into the candidate, which keeps the file open for the search. A path
    // that does not open fails the test and is left out of the list.
    if (fd) out.push_back({path, std::move(*fd)});
  }
  return out;
}

// Makes the missing parent folders and replaces a file that is already there; tests rely on this
// to swap an executable between two searches.
void put_file(const stdfs::path& path, const Bytes& bytes) {
  stdfs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// --- name keys ---

TEST(GameFontKeys, EachEncodingThatHasTheNameGivesOneNewKey) {
  const std::vector<Bytes> kakuu = face_name_keys(kKakuuMincho);
  // Stops the test here if there are too few keys, since front() and back() below need a vector
  // that is not empty. Only the first and last keys are pinned; other encodings may add keys in
  // between.
  ASSERT_GE(kakuu.size(), 2u);
  EXPECT_EQ(kakuu.front(), kKakuuSjis);
  EXPECT_EQ(kakuu.back(), kKakuuUtf16);

  struct Case {
    std::string_view name;
    std::vector<Bytes> keys;
  };
  const Case cases[] = {
      // ASCII: every legacy encoding agrees, so one legacy key beside the UTF-16LE one.
      {"Arial", {{'A', 'r', 'i', 'a', 'l', 0}, {'A', 0, 'r', 0, 'i', 0, 'a', 0, 'l', 0, 0, 0}}},
      // Two letters and a 0 byte are too short to search for; the UTF-16LE key is not.
      {"MS", {{'M', 0, 'S', 0, 0, 0}}},
      // Hangul only Korean has.
      {"한글", {{0xC7, 0xD1, 0xB1, 0xDB, 0}, {0x5C, 0xD5, 0x00, 0xAE, 0, 0}}},
      // Latin with an accent no CJK encoding has; windows-1251 lacks it too.
      {"Zoë", {{'Z', 0, 'o', 0, 0xEB, 0, 0, 0}}},
  };
  // Whole lists are compared, so a doubled key or a wrong order fails as well as a missing one.
  for (const Case& c : cases) EXPECT_EQ(face_name_keys(c.name), c.keys) << c.name;

  const std::vector<Bytes> cyrillic = face_name_keys("Шрифт");
  EXPECT_NE(std::ranges::find(cyrillic, Bytes{0xD8, 0xF0, 0xE8, 0xF4, 0xF2, 0}), cyrillic.end()) << "windows-1251";
}

// --- the naming table ---

using fixtures::utf16be;
using NameRecord = fixtures::FontNameRecord;

// Big-endian, as the font collection header is.
void put32(Bytes& out, std::size_t at, std::uint32_t value) {
  // The highest byte goes first: 200 is written as 0, 0, 0, 200. The caller has to have made room
  // for four bytes at `at`.
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}

// One bad record must not cost the face its other names. Names keep the order of their records and
// a repeated one is listed once, so ten records leave three names. The second record gives its
// length, 12, so that the two trailing zeros are part of the text and not lost as a terminator.
TEST(GameFontNames, RecordsAreDecodedOneByOne) {
  const Bytes mac_high{'C', 'a', 'f', 0x82};
  const Bytes face = fixtures::write_named_face({
      {.platform = 3, .name_id = 2, .text = utf16be(u"Regular")},                // not a name we read
      {.platform = 3, .name_id = 1, .text = utf16be(std::u16string_view(u" Game Sans\0\0", 12))},  // trimmed
      {.platform = 1, .name_id = 1, .text = {'G', 'a', 'm', 'e', ' ', 'S', 'a', 'n', 's'}},  // the same again
      {.platform = 1, .name_id = 4, .text = mac_high},                           // not ASCII: ignored
      {.platform = 0, .name_id = 4, .text = concat({utf16be(u"Full"), {'!'}})},  // odd last byte ignored
      {.platform = 3, .name_id = 16, .text = utf16be(u"Lone\xDC00")},            // invalid UTF-16: dropped
      {.platform = 2, .name_id = 1, .text = {'I', 'S', 'O'}},                     // other platforms: ignored
      {.platform = 3, .name_id = 16, .text = utf16be(u"Far"), .offset = 0xFFF0},  // past the end: this record only
      {.platform = 3, .name_id = 16, .text = utf16be(u"\U0001F600 Emoji")},
      {.platform = 3, .name_id = 4, .text = utf16be(u"   ")},                    // empty once trimmed
  });
  const std::vector<FaceNames> faces = font_faces_and_names(face);
  ASSERT_EQ(faces.size(), 1u);
  EXPECT_EQ(faces[0], (FaceNames{0, {"Game Sans", "Full", "\U0001F600 Emoji"}}));
}

TEST(GameFontNames, CollectionsAndWhatIsNoFont) {
  const Bytes named = fixtures::write_named_face({{.text = utf16be(u"Named")}});
  const Bytes unnamed = fixtures::write_named_face({{.name_id = 2, .text = utf16be(u"Bold")}});
  // A collection of 200 entries, every one pointing at one named face placed after the directory.
  Bytes collection(12 + 4 * 200);
  // The header is 12 bytes, with the face count at byte 8, followed by one 4-byte offset per face.
  // All 200 offsets are 12 + 4 × 200 = 812, where the face is appended.
  std::memcpy(collection.data(), "ttcf", 4);
  put32(collection, 8, 200);
  for (std::size_t i = 0; i < 200; ++i) put32(collection, 12 + 4 * i, static_cast<std::uint32_t>(collection.size()));
  const std::size_t face_at = collection.size();
  collection.insert(collection.end(), named.begin(), named.end());
  // Offsets inside a face are from the file's start: move the table record's offset along.
  put32(collection, face_at + 12 + 8, static_cast<std::uint32_t>(face_at + 28));
  const std::vector<FaceNames> faces = font_faces_and_names(collection);
  // Reading stops after 64 faces however many the header claims, so the last index is 63. Entries
  // that share one offset still count as separate faces.
  ASSERT_EQ(faces.size(), 64u);
  EXPECT_EQ(faces[63], (FaceNames{63, {"Named"}}));

  struct Case {
    const char* what;
    Bytes bytes;
  };
  // Each of these gives an empty list, not an error. The count and the offsets have to be checked
  // against the size: the 15-byte collection claims one face but ends a byte short of its offset,
  // and the last one points to byte 256 of 16.
  const Case nothing[] = {
      {"empty", {}},
      {"no font", {'n', 'o', 't', ' ', 'a', ' ', 'f', 'o', 'n', 't'}},
      {"a face without names", unnamed},
      {"no faces in the collection", {'t', 't', 'c', 'f', 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 12, 0}},
      {"a collection of 15 bytes", {'t', 't', 'c', 'f', 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0}},
      {"a face offset past the end", {'t', 't', 'c', 'f', 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0}},
  };
  for (const Case& c : nothing) EXPECT_TRUE(font_faces_and_names(c.bytes).empty()) << c.what;
  // Every truncation of a named face is read within its bytes.
  for (std::size_t size = 0; size < named.size(); ++size)
    EXPECT_TRUE(font_faces_and_names(std::span(named).first(size)).empty()) << size;
}

TEST(GameFontNames, RealFacesAreTheOnesFontconfigLists) {
  const auto pair = font_faces_and_names(read_bytes(fixture_font("game_pair.ttc")));
  EXPECT_EQ(pair, (std::vector<FaceNames>{{0, {"Quillmere Test Sans"}}, {1, {std::string(kKakuuMincho)}}}));

  const auto cjk = testing::fontconfig_face("Noto Sans CJK JP");
  if (!cjk) GTEST_SKIP() << "fonts-noto-cjk is installed by scripts/setup";
  std::string ours;
  // fontconfig prints the family and then the full name, which are the first and last names of
  // these faces. front() and back() are valid because a face without names is not listed at all.
  for (const FaceNames& face : font_faces_and_names(read_bytes(cjk->first)))
    ours += std::to_string(face.face) + " " + face.names.front() + " | " + face.names.back() + "\n";
  const std::string command = "fc-scan --format \"%{index} %{family} | %{fullname}\\n\" '" + cjk->first + "'";
  // The deleter is pclose, so the pipe is closed and the child waited for on every way out, a
  // failed assertion included.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  ASSERT_TRUE(pipe);
  std::string theirs;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe.get())) theirs += buffer;
  EXPECT_EQ(ours, theirs);
}

TEST(GameFontNames, Utf16TablesOfPatchFiles) {
  struct Case {
    std::size_t size;
    bool empty;
  };
  // An odd number of bytes is no UTF-16 and gives nothing. There is an upper limit too: 6844 bytes
  // are still decoded, 6846 are not.
  for (const Case& c : {Case{6846, true}, Case{7, true}, Case{0, true}, Case{6844, false}, Case{2, false}})
    EXPECT_EQ(decode_utf16_text(Bytes(c.size, 0x41)).empty(), c.empty) << c.size;
  // Here a lone surrogate becomes U+FFFD and the text after it is kept, unlike in the naming
  // table, where it drops the whole name.
  EXPECT_EQ(decode_utf16_text(Bytes{0x00, 0xDC, 0x41, 0x00}), (std::vector<char32_t>{0xFFFD, U'A'}));
}

// --- executables ---

TEST(GameFontExecutables, SectionsAreSearchedWithoutThePackedFileOverlay) {
  testing::ScratchDir scratch("game-font-exe");
  // A file that does not open returns one byte instead of none, so it cannot pass for the empty
  // result that many cases expect.
  const auto data_of = [&](const Bytes& file) {
    put_file(scratch / "x.exe", file);
    auto fd = platform::fs::open_at(AT_FDCWD, (scratch / "x.exe").c_str(), O_RDONLY);
    return fd ? executable_search_data(fd->get()) : Bytes{1};
  };
  const Bytes exe = game_exe({'r', 'd'}, {'p', 'k'});
  EXPECT_EQ(data_of(exe), concat({Bytes(64, 0xC3), Bytes(16, 0), {'r', 'd'}})) << ".text then .rdata, no .enigma1";

  std::vector<PeSection> many;
  for (int i = 0; i < 97; ++i) many.push_back(pe_section(".s", {static_cast<std::uint8_t>(i)}));
  // Each of the 97 sections holds one byte, so the size is the number of sections kept. It also
  // shows that nothing is put between them.
  EXPECT_EQ(data_of(fixtures::write_pe_image(many)).size(), 96u) << "at most 96 section headers";

  Bytes cut_table = exe;
  // This is the low byte of the section count, 6 bytes into the PE header at 0x40. At 40 bytes a
  // header, 200 of them take 8000 bytes.
  cut_table[0x40 + 6] = 200;  // 200 headers do not fit the first 4096 bytes: no section is kept
  const PeSection empty_section[] = {pe_section(".text", {})};
  Bytes past_end = exe;
  // The section table starts 24 bytes into the PE header. This skips two headers of 40 bytes and
  // goes to the raw size at byte 16 of the third; 0x10 in its third byte makes that size at least
  // 1 MiB. Only this section is dropped, and .text stays.
  past_end[0x40 + 24 + 40 * 2 + 16 + 2] = 0x10;  // .rdata's raw size grows past the file
  Bytes no_pe = exe;
  no_pe[0x40] = 'X';
  struct Case {
    const char* what;
    Bytes file;
    Bytes data;
  };
  const Case cases[] = {
      {"a section table past the bytes read", cut_table, {}},
      {"a section of no bytes", fixtures::write_pe_image(empty_section), {}},
      {"a section past the end of the file", past_end, Bytes(64, 0xC3)},
      {"no PE signature", no_pe, {}},
      {"no MZ", Bytes(exe.begin() + 2, exe.end()), {}},
      {"a short file", {'M', 'Z'}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(data_of(c.file), c.data) << c.what;
}

TEST(GameFontExecutables, ARangeIsReadWholeOrNotAtAll) {
  testing::ScratchDir scratch("game-font-range");
  put_file(scratch / "f", {1, 2, 3, 4});
  auto fd = platform::fs::open_at(AT_FDCWD, (scratch / "f").c_str(), O_RDONLY);
  ASSERT_TRUE(fd);
  // The range ends exactly at the end of the file, 1 + 3 = 4; one byte more gives nothing instead
  // of the part that is there.
  EXPECT_EQ(read_file_range(fd->get(), 1, 3), (Bytes{2, 3, 4}));
  EXPECT_FALSE(read_file_range(fd->get(), 1, 4)) << "a short file";
  EXPECT_FALSE(read_file_range(fd->get(), 9, 1));
  EXPECT_FALSE(read_file_range(fd->get(), 0, kMaxFileRangeBytes + 1));
}

// --- discovery ---

// A game folder: a Latin font no executable names, the game's font in "fonts/", and game.exe.
struct GameFolder {
  testing::ScratchDir scratch{"game-fonts"};
  GameFolder(const Bytes& exe) {
    put_file(scratch / "latin.ttf", read_bytes(fixture_font("latin.ttf")));
    put_file(scratch / "fonts/game.ttf", read_bytes(fixture_font("game_face.ttf")));
    put_file(scratch / "game.exe", exe);
  }
  stdfs::path root() const { return scratch.path(); }
};

TEST(GameFontDiscovery, TheFaceAnExecutableNamesIsChosen) {
  // Either encoding of the name is enough. The bytes around it show that it may stand anywhere in
  // the section, not just at its start.
  for (const Bytes& name : {kKakuuSjis, kKakuuUtf16}) {
    GameFolder game(game_exe(concat({{'x'}, name, {'y'}})));
    const std::optional<GameFontChoice> found = discover_game_fonts(walk_candidates(game.root()));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->file, "fonts/game.ttf");
    EXPECT_EQ(found->family, kKakuuMincho);
    EXPECT_EQ(found->named_by, "game.exe");
    EXPECT_EQ(found->face, 0u);
    EXPECT_EQ(found->bytes, read_bytes(game.root() / "fonts/game.ttf"));
  }
}

TEST(GameFontDiscovery, NamesTheExecutableDoesNotReallyHoldFindNothing) {
  struct Case {
    const char* what;
    Bytes exe;
  };
  // Each executable holds the bytes of the name in some form, so finding nothing comes from where
  // or how they stand: in a section that is not searched, without the closing 0, or in a file with
  // no sections to read.
  const Case cases[] = {
      {"the name only inside the packed-file overlay", game_exe({}, kKakuuSjis)},
      {"the name without its terminator", game_exe(Bytes(kKakuuSjis.begin(), kKakuuSjis.end() - 1))},
      {"no executable header", concat({{'M', 'Z'}, kKakuuSjis})},
  };
  for (const Case& c : cases) {
    GameFolder game(c.exe);
    EXPECT_FALSE(discover_game_fonts(walk_candidates(game.root()))) << c.what;
  }
}

TEST(GameFontDiscovery, ShallowerAndSmallerFilesComeFirst) {
  GameFolder game(game_exe(kKakuuUtf16));
  const Bytes face = read_bytes(fixture_font("game_face.ttf"));
  put_file(game.root() / "a/b/c/deep.ttf", face);
  put_file(game.root() / "a/b/c/d/too_deep.ttf", face);
  put_file(game.root() / "sub/other.exe", game_exe(kKakuuSjis));
  // A sparse file has the size without taking the disk space.
  testing::write_sparse(game.root() / "big.ttf", 70ull << 20);  // shallowest, but past 64 MiB: skipped
  // Listed deepest first: the order of depth decides, not the caller's.
  const std::optional<GameFontChoice> found = discover_game_fonts(open_candidates(
      game.root(), {"a/b/c/d/too_deep.ttf", "a/b/c/deep.ttf", "sub/other.exe", "fonts/game.ttf", "big.ttf", "game.exe"}));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->file, "fonts/game.ttf");
  EXPECT_EQ(found->named_by, "game.exe");

  // Without the shallower font, the one three folders down is taken although the deeper one is
  // listed first; the deeper one on its own finds nothing.
  const std::optional<GameFontChoice> deep_only = discover_game_fonts(open_candidates(
      game.root(), {"a/b/c/d/too_deep.ttf", "a/b/c/deep.ttf", "game.exe"}));
  ASSERT_TRUE(deep_only);
  EXPECT_EQ(deep_only->file, "a/b/c/deep.ttf") << "three folders down is still searched";
  EXPECT_FALSE(discover_game_fonts(open_candidates(game.root(), {"a/b/c/d/too_deep.ttf", "game.exe"})));
  EXPECT_FALSE(discover_game_fonts(open_candidates(game.root(), {"fonts/game.ttf", "sub/other.exe"})))
      << "an executable in a subfolder names nothing";
  EXPECT_FALSE(discover_game_fonts(open_candidates(game.root(), {"game.exe"}))) << "no font file";
}

TEST(GameFontDiscovery, TheNamedFaceOfACollection) {
  testing::ScratchDir scratch("game-font-pair");
  put_file(scratch / "pair.ttc", read_bytes(fixture_font("game_pair.ttc")));
  put_file(scratch / "a.exe", game_exe({'Q', 0}));
  // Names both faces, with the second face's name first in the bytes. Face 0 is still chosen, so
  // the order of the faces decides and not the position in the executable. a.exe comes earlier but
  // names neither.
  put_file(scratch / "b.exe", game_exe(concat({kKakuuUtf16, {'Q', 'u', 'i', 'l', 'l', 'm', 'e', 'r', 'e', ' ', 'T', 'e', 's', 't', ' ', 'S', 'a', 'n', 's', 0}})));
  put_file(scratch / "c.exe", game_exe(kKakuuSjis));
  const std::optional<GameFontChoice> found = discover_game_fonts(walk_candidates(scratch.path()));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->face, 0u) << "the first face named wins over a later one";
  EXPECT_EQ(found->named_by, "b.exe");

  // Now b.exe and c.exe both name only the second face, in different encodings, and a.exe still
  // names none.
  put_file(scratch / "b.exe", game_exe(kKakuuUtf16));
  const std::optional<GameFontChoice> second = discover_game_fonts(walk_candidates(scratch.path()));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->face, 1u);
  EXPECT_EQ(second->family, kKakuuMincho);
  EXPECT_EQ(second->named_by, "b.exe") << "the first executable in order";
}

TEST(GameFontDiscovery, ScanWithoutAPolicyListsTheSameCandidates) {
  GameFolder game(game_exe(kKakuuSjis));
  put_file(game.root() / "a/b/c/d/too_deep.ttf", {1});
  put_file(game.root() / "sub/tool.exe", {1});
  stdfs::create_symlink(game.root() / "latin.ttf", game.root() / "link.ttf");
  std::vector<std::string> scanned;
  scan_font_candidates(game.root(), "", 0, scanned);
  // Sorted because only the set of paths is being tested, not the order in which the folders are
  // read.
  std::ranges::sort(scanned);
  // The font four folders down, the executable in a subfolder and the symbolic link are all left
  // out, even though the link points to a font that is listed itself.
  EXPECT_EQ(scanned, (std::vector<std::string>{"fonts/game.ttf", "game.exe", "latin.ttf"}));
}

}  // namespace
}  // namespace quillmere::app
