/*
 * Builds small game folders on disk, mounts them, and compares the resulting record, its JSON text
 * or the exact error message with what is expected. Tests use a scratch folder filled through
 * GameFolderWriter and pass the mount a fake set of font services and a fixed encoding detector,
 * so most results do not depend on installed fonts. A layout has to be complete before the mount
 * call, because the record describes what is on disk at that moment. Table tests make a new
 * scratch folder for each case so that files from one case cannot change the next. The last tests
 * run the engine's own font services instead, and the one that needs real fonts skips its second
 * half when they are not installed.
 */
#include "quillmere-app/runtime/src/game_folder_mount.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "quillmere-app/files/src/folder_listing.hpp"
#include "quillmere-app/files/tests/files_test_support.hpp"
#include "quillmere-app/files/tests/font_test_support.hpp"
#include "quillmere-app/files/tests/fixtures/game_folder_writer.hpp"
#include "quillmere-archive/tests/fixtures/dsc_encoder.hpp"
#include "quillmere-script/tests/fixtures/scenario_writer.hpp"
#include "quillmere-vm/tests/log_capture.hpp"

namespace quillmere::app {
namespace {

namespace stdfs = std::filesystem;
using archive::fixtures::FixtureEntry;
using fixtures::EvbNode;
using fixtures::GameFolderWriter;
using Bytes = std::vector<std::uint8_t>;

// A boot program that returns at once. Written through system_arc it adds one archive with one
// resource, which is why a game with nothing else still counts 1 and 1.
constexpr std::string_view kIpl = ".func main\n    ret\n";

// Font services that find what a test sets: candidates by name, one game font, faces by font bytes.
class FakeFonts final : public FontServices {
public:
  // Returned as set, unsorted and without a look at the disk, so a test can offer names that do
  // not exist or may not be opened.
  std::vector<std::string> candidates;
  std::optional<GameFontChoice> game_font;
  // Tests write short text files in place of fonts and use the same text as the key: a file
  // holding "hook bytes" has the faces stored under "hook bytes".
  std::map<std::string, std::vector<FaceNames>> faces;  // font bytes as text -> faces
  std::vector<std::string> discovered;                      // the paths discovery was given

  // The loaders below answer with an error, so a mount that came to depend on loading a font would
  // get a failure here and not a usable font.
  FontResult load_font_face(std::span<const std::uint8_t>, std::uint32_t) override { return unexpected(); }
  FontResult read_font_file(const std::string&, std::uint32_t) override { return unexpected(); }
  FontResult read_font_file_os(const std::string&, std::uint32_t) override { return unexpected(); }
  FontResult load_system_cjk_font(std::string_view) override { return unexpected(); }
  GlyphFontRef add_fallback_font_path(GlyphFontRef font, const std::string&, std::uint32_t) override { return font; }
  GlyphFontRef compose_fonts(GlyphFontRef first, GlyphFontRef) override { return first; }
  GlyphFontRef wrap_font_with_char_map(GlyphFontRef font, const CharSubstitution&) override { return font; }
  std::pair<GlyphFontRef, bool> prepare_patch_font(GlyphFontRef font) override { return {std::move(font), false}; }
  // Paths are appended and never cleared, so a test that checks the list needs a fake that has
  // seen one mount only. The answer is game_font whatever files come in, which lets a test have a
  // discovered font without any candidate on disk.
  std::optional<GameFontChoice> discover_game_fonts(std::vector<WalkedFile> files) override {
    for (const WalkedFile& file : files) discovered.push_back(file.path);
    return game_font;
  }
  std::vector<std::string> scan_font_candidates(const stdfs::path&) override { return candidates; }
  // Bytes that no test registered give an empty list, the same answer the real services give for
  // data that is not a font.
  std::vector<FaceNames> font_faces_and_names(std::span<const std::uint8_t> bytes) override {
    const auto found = faces.find(std::string(bytes.begin(), bytes.end()));
    return found == faces.end() ? std::vector<FaceNames>{} : found->second;
  }
  std::shared_ptr<FontStore> build_font_store(GlyphFontRef, std::vector<GlyphFontRef>, bool, bool) override {
    return nullptr;
  }

private:
  static FontResult unexpected() { return std::unexpected("not in the mount"); }
};

// The fixed guess differs from the cp932 that a plain game is expected to report, so a detector
// answer leaking into that record would show up as gbk.
class StubDetector final : public platform::text::EncodingDetector {
public:
  platform::text::Charset guess(std::span<const std::uint8_t>) const override { return platform::text::Charset::Gbk; }
};

class MountTest : public ::testing::Test {
protected:
  // Declared before game_, whose initializer uses it; members are initialized in declaration
  // order, so swapping the two would read scratch_ before it exists.
  testing::ScratchDir scratch_{"mount"};
  GameFolderWriter game_{scratch_ / "game"};
  FakeFonts fonts_;
  StubDetector detector_;

  // Keeps only the record out of the report and passes an error on unchanged, so callers can
  // compare its display text.
  archive::ArchiveResult<GameFolderMount> mount(const stdfs::path& folder) {
    auto report = mount_game_folder_with(folder.string(), {fonts_, detector_});
    if (!report) return std::unexpected(report.error());
    return report->mount;
  }
  // For tests in which the mount must succeed. ASSERT macros cannot be used in a function that
  // returns a value, so a failure is thrown with the error text and GoogleTest reports it as a
  // failed test.
  GameFolderMount mounted() {
    auto result = mount(game_.root());
    if (!result) throw std::runtime_error(result.error().display());
    return *result;
  }
};

FixtureEntry entry(std::string name, Bytes data) { return FixtureEntry{.name = std::move(name), .data = std::move(data)}; }

TEST_F(MountTest, Errors) {
  struct Case {
    const char* name;
    // Writes the files of the case and returns the path to mount, which need not be the game
    // folder itself or even exist.
    std::function<stdfs::path(GameFolderWriter&)> lay_out;
    std::string want;  // "{root}" stands for the folder
  };
  const std::vector<Case> cases = {
      {"a file", [](auto& g) { g.text_file("file", "x"); return g.root() / "file"; }, "invalid game root: {root}"},
      {"a missing path", [](auto& g) { return g.root() / "missing"; }, "invalid game root: {root}"},
      {"an empty boot program", [](auto& g) { g.archive("system.arc", std::vector{entry("ipl._tp", {})}); return g.root(); },
       "system.arc:ipl._tp is empty"},
      {"no system.arc", [](auto& g) { g.archive("data.arc", std::vector{entry("ipl._tp", {1})}); return g.root(); },
       "parse error: resource not found in archive system.arc: ipl._tp"},
      {"system.arc without ipl._tp",
       [](auto& g) { g.archive("system.arc", std::vector{entry("title._tp", {1})}); return g.root(); },
       "parse error: resource not found in archive system.arc: ipl._tp"},
      {"no archive", [](auto& g) { g.text_file("readme.txt", "x"); return g.root(); },
       "parse error: resource not found in archive system.arc: ipl._tp"},
      {"ipl._tp declaring more than 256 MiB",
       [](auto& g) {
         // The stream carries a single literal but declares 0x10000001 = 268435457 decoded bytes,
         // one more than 256 MiB (268435456). The expected message quotes the declared number, so
         // the limit is tested without producing that much data.
         archive::fixtures::DscStream stream;
         stream.lengths[0] = 1;
         stream.tokens = {archive::fixtures::DscToken::literal(0)};
         stream.decoded_size = 0x10000001;
         stream.symbol_count = 1;
         g.archive("system.arc", std::vector{entry("ipl._tp", archive::fixtures::write_dsc_payload(stream))});
         return g.root();
       },
       "parse error: resource budget exceeded (decoded bytes): 268435457 > 268435456"},
      {"ipl._tp stored in more than 256 MiB",
       [](auto& g) {
         FixtureEntry big = entry("ipl._tp", {1, 2, 3});
         // Overrides the stored size without supplying the data: three real bytes, 268435457
         // declared.
         big.size = 0x10000001;
         g.archive("system.arc", std::vector{big});
         // Has to follow the writing of the archive, since only an existing file can be resized.
         // The new length is 4095 bytes more than the entry, which leaves room for what precedes
         // its data; without it the entry would run past the end of the file.
         stdfs::resize_file(g.root() / "system.arc", 0x10001000);  // sparse: the entry lies inside the file
         return g.root();
       },
       "parse error: resource budget exceeded (packed bytes): 268435457 > 268435456"},
  };
  for (const Case& c : cases) {
    testing::ScratchDir scratch("mount-errors");
    GameFolderWriter game(scratch / "game");
    const stdfs::path folder = c.lay_out(game);
    const auto result = mount(folder);
    ASSERT_FALSE(result) << c.name;
    std::string want = c.want;
    // The scratch path is known only at run time, so it is filled in here; 6 is the length of
    // "{root}".
    if (const auto at = want.find("{root}"); at != std::string::npos) want.replace(at, 6, folder.string());
    EXPECT_EQ(result.error().display(), want) << c.name;
  }
}

// The folder has no system.arc, yet the expected error is the archive count and not the missing
// boot program, so the count has to be checked first.
TEST_F(MountTest, ArchiveCountBudget) {
  const Bytes one = archive::fixtures::write_archive(archive::ArchiveKind::Arc20, std::vector{entry("x", {1})});
  // 4097 archives, one above the limit of 4096. They lie in a subfolder, so archives below the top
  // level count as well. Starting at 10000 keeps the names at five digits, from 10000.arc to
  // 14096.arc.
  for (int i = 0; i < 4097; ++i) archive::fixtures::write_fixture_file(game_.root() / "a" / (std::to_string(10000 + i) + ".arc"), one);
  const auto result = mount(game_.root());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "parse error: resource budget exceeded (archive count): 4097 > 4096");
}

TEST_F(MountTest, RecordOfAPlainGame) {
  // Two archives with 1 + 3 = 4 resources: the boot program, then a, b and c.
  game_.system_arc(kIpl).archive("data.arc", std::vector{entry("a", {1}), entry("b", {2}), entry("c", {3})});
  const GameFolderMount record = mounted();
  EXPECT_EQ(record, (GameFolderMount{.game_id = "QUILLMERE",
                                     .game_id_source = "fallback",
                                     .text_hooks = {},
                                     .text_font = std::nullopt,
                                     .packed_files_source = std::nullopt,
                                     .text_encoding = "cp932",
                                     .archives = 2,
                                     .resources = 4}));
  // Compared as exact text, so the order of the members is fixed too, and it differs from the
  // order in the struct. Absent values are written as null and an empty hook list as [], not left
  // out.
  EXPECT_EQ(game_folder_json(record),
            R"({"game_id":"QUILLMERE","game_id_source":"fallback","archives":2,"resources":4,"text_encoding":"cp932",)"
            R"("text_font":null,"packed_files_source":null,"text_hooks":[]})");
}

TEST_F(MountTest, InspectionDocumentWithEveryMember) {
  // Filled by hand to reach what a plain game leaves empty. The quotes in the family name must
  // come out escaped, and the resource count is the largest 64-bit value, which must be printed
  // digit for digit and not rounded through a floating-point number.
  const GameFolderMount record{.game_id = "GAME",
                               .game_id_source = "system.arc:ipl._tp",
                               .text_hooks = {"hook font a.ttf", "sjis_ext.bin: 3 tunnel characters"},
                               .text_font = MountTextFont{"a.ttf", "Family \"A\"", "text_hook", 0},
                               .packed_files_source = "game.exe",
                               .text_encoding = "gbk",
                               .archives = 3,
                               .resources = 18'446'744'073'709'551'615u};
  EXPECT_EQ(game_folder_json(record),
            R"({"game_id":"GAME","game_id_source":"system.arc:ipl._tp","archives":3,"resources":18446744073709551615,)"
            R"("text_encoding":"gbk","text_font":{"file":"a.ttf","face":0,"family":"Family \"A\"","named_by":"text_hook"},)"
            R"("packed_files_source":"game.exe","text_hooks":["hook font a.ttf","sjis_ext.bin: 3 tunnel characters"]})");
}

TEST_F(MountTest, TextFont) {
  // Face 2 and the "name table" origin differ from what a hook font reports (face 0, "text_hook"),
  // so the two sources cannot be mistaken for each other.
  const GameFontChoice found{"fonts/game.ttf", "Game Sans", "name table", 2, {'g'}};
  struct Case {
    const char* name;
    bool hook;
    bool game;
    std::vector<FaceNames> faces;
    std::optional<MountTextFont> want;
  };
  // In the hook font case face 1 is listed before face 0, and "Hook Sans" is still expected: the
  // face is picked by its number, not its position, and its first name is the family. When face 0
  // is not listed, the font is kept with an empty family and does not borrow "Other".
  const std::vector<Case> cases = {
      {"no font", false, false, {}, std::nullopt},
      {"hook font", true, false, {{1, {"Other"}}, {0, {"Hook Sans", "Hook Sans Regular"}}},
       MountTextFont{"Hook.ttf", "Hook Sans", "text_hook", 0}},
      {"hook font without names", true, false, {{1, {"Other"}}}, MountTextFont{"Hook.ttf", "", "text_hook", 0}},
      {"a discovered font beats the hook font", true, true, {{0, {"Hook Sans"}}},
       MountTextFont{"fonts/game.ttf", "Game Sans", "name table", 2}},
  };
  for (const Case& c : cases) {
    testing::ScratchDir scratch("mount-font");
    GameFolderWriter game(scratch / "game");
    game.system_arc(kIpl);
    // An empty font_settings.txt beside Hook.ttf is enough to make it the hook font.
    if (c.hook) game.text_file("font_settings.txt", "").text_file("Hook.ttf", "hook bytes");
    FakeFonts fonts;
    fonts.faces["hook bytes"] = c.faces;
    if (c.game) fonts.game_font = found;
    auto report = mount_game_folder_with(game.root().string(), {fonts, detector_});
    ASSERT_TRUE(report) << c.name;
    EXPECT_EQ(report->mount.text_font, c.want) << c.name;
    // The hook stays in the list even when a discovered font wins; only text_font changes.
    EXPECT_EQ(report->mount.text_hooks, c.hook ? std::vector<std::string>{"hook font Hook.ttf"} : std::vector<std::string>{})
        << c.name;
  }
}

// Inspection follows a link only while it stays inside the game folder: a font, a CialloHook.ini or an
// archive reached through a link that leads out reads as missing; one that stays inside is read.
TEST_F(MountTest, LinksLeadingOutOfTheGameFolderReadAsMissing) {
  struct Case {
    const char* name;
    const char* fonts_target;  // where "fonts" points, relative to the scratch folder
    std::optional<MountTextFont> want;
  };
  const Case cases[] = {
      {"a link that leads out", "outside/fonts", std::nullopt},
      {"a link that stays inside", "game/real-fonts", MountTextFont{"fonts/hidden.ttf", "Hidden Sans", "text_hook", 0}},
  };
  for (const Case& c : cases) {
    testing::ScratchDir scratch("mount-links");
    GameFolderWriter game(scratch / "game");
    // The ini names the font with a Windows backslash, while the record is expected to show it as
    // fonts/hidden.ttf.
    game.system_arc(kIpl).ciallohook_ini("[CialloHook]\nFont=fonts\\hidden.ttf\n");
    testing::write_text(scratch / "outside/fonts/hidden.ttf", "hidden bytes");
    // Both folders hold the same bytes, and the fake knows a face for them, so the target of the
    // link is the only thing that can decide the result. The expected file name is the path
    // through the link, not real-fonts/hidden.ttf.
    testing::write_text(scratch / "game/real-fonts/hidden.ttf", "hidden bytes");
    stdfs::create_directory_symlink(scratch / c.fonts_target, scratch / "game/fonts");
    FakeFonts fonts;
    fonts.faces["hidden bytes"] = {{0, {"Hidden Sans"}}};
    auto report = mount_game_folder_with(game.root().string(), {fonts, detector_});
    ASSERT_TRUE(report) << c.name;
    EXPECT_EQ(report->mount.text_font, c.want) << c.name;
  }

  // The same for the other files the inspection opens.
  testing::ScratchDir scratch("mount-links-other");
  GameFolderWriter game(scratch / "game");
  game.system_arc(kIpl);
  GameFolderWriter outside(scratch / "outside");
  outside.ciallohook_ini("[CialloHook]\n").text_file("font.ttf", "f").system_arc(kIpl);
  stdfs::create_symlink(scratch / "outside/CialloHook.ini", scratch / "game/CialloHook.ini");
  stdfs::create_symlink(scratch / "outside/font.ttf", scratch / "game/font.ttf");
  // Linked under another name, so it sits beside the game's own system.arc and would raise the
  // archive count to 2 if it were followed.
  stdfs::create_symlink(scratch / "outside/system.arc", scratch / "game/data.arc");
  FakeFonts fonts;
  // The fake scan offers the linked font regardless, so it can only be dropped when the mount
  // tries to open it.
  fonts.candidates = {"font.ttf"};
  auto report = mount_game_folder_with(game.root().string(), {fonts, detector_});
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->mount.text_hooks.empty()) << "no CialloHook.ini read";
  EXPECT_TRUE(fonts.discovered.empty()) << "no font candidate opened";
  EXPECT_EQ(report->mount.archives, 1u) << "the linked archive is left out";
}

TEST_F(MountTest, FontCandidatesAreSortedAndOnlyThoseThatOpenAreOffered) {
  game_.system_arc(kIpl).text_file("b.ttf", "b").text_file("a.ttf", "a").text_file("fonts/c.otf", "c");
  // Given out of order and with one name that has no file. The missing name must be dropped
  // without failing the mount, and the rest sorted by path.
  fonts_.candidates = {"b.ttf", "missing.ttf", "fonts/c.otf", "a.ttf"};
  (void)mounted();
  EXPECT_EQ(fonts_.discovered, (std::vector<std::string>{"a.ttf", "b.ttf", "fonts/c.otf"}));
}

TEST_F(MountTest, PackageWithTheMostFilesThenTheFirstName) {
  struct Case {
    const char* name;
    std::function<void(GameFolderWriter&)> lay_out;
    std::optional<std::string> want;
    // The file count as text, because the fields of a log event are compared as strings.
    std::string files;
  };
  // In the tie each package holds one file and a.exe is written second, so its name decides and
  // not the order of creation. In the next case z.CPK wins with 2 files against 1, which also
  // shows that the extension is matched without regard to case.
  const std::vector<Case> cases = {
      {"none", [](auto&) {}, std::nullopt, ""},
      {"a tie goes to the first name",
       [](auto& g) {
         g.evb_package("b.evb", {EvbNode::file("x", {1})}).evb_executable("a.exe", {EvbNode::file("y", {1})});
       },
       "a.exe", "1"},
      {"more files win whatever the name",
       [](auto& g) {
         g.evb_package("a.evb", {EvbNode::file("x", {1})})
             .evb_package("z.CPK", {EvbNode::file("x", {1}), EvbNode::file("y", {1})});
       },
       "z.CPK", "2"},
      {"other names are not packages", [](auto& g) { g.evb_package("data.bin", {EvbNode::file("x", {1})}); },
       std::nullopt, ""},
  };
  for (const Case& c : cases) {
    testing::ScratchDir scratch("mount-evb");
    GameFolderWriter game(scratch / "game");
    game.system_arc(kIpl);
    c.lay_out(game);
    // Has to exist before the mount call to catch its events; it is made after the layout so that
    // only the mount is observed.
    vm::testing::LogCapture log;
    auto report = mount_game_folder_with(game.root().string(), {fonts_, detector_});
    ASSERT_TRUE(report) << c.name;
    EXPECT_EQ(report->mount.packed_files_source, c.want) << c.name;
    std::vector<std::map<std::string, std::string>> events;
    // Other log output is ignored by matching message, target and level together. What remains
    // must be exactly one event with the two fields source and files, or none when no package was
    // chosen.
    for (const auto& event : log.events())
      if (event.message == "mounted Enigma Virtual Box files over the game folder" &&
          event.target == "quillmere_app::evb" && event.level == platform::log::Level::Info)
        events.push_back(event.fields);
    if (c.want)
      EXPECT_EQ(events, (std::vector<std::map<std::string, std::string>>{{{"source", *c.want}, {"files", c.files}}}))
          << c.name;
    else
      EXPECT_TRUE(events.empty()) << c.name;
  }
}

TEST_F(MountTest, PackagedFilesAreReadBeforeLooseOnes) {
  // The loose file has two bytes, which is room for one character at two bytes each; the packaged
  // one has six bytes, so three characters. The expected 3 can only come from the package.
  game_.system_arc(kIpl).text_file("sjis_ext.bin", "AB").evb_package("data.evb", {EvbNode::file("sjis_ext.bin", {'A', 0, 'B', 0, 'C', 0})});
  EXPECT_EQ(mounted().text_hooks, std::vector<std::string>{"sjis_ext.bin: 3 tunnel characters"});
}

TEST_F(MountTest, CialloHookOfTheTopLevelThenOfTheFirstSubfolder) {
  struct Case {
    std::vector<std::string> folders;  // "" is the game folder
    std::string want;
  };
  // With files in b, a and C the one in C is read: names are compared by character code, where
  // upper-case letters come before lower-case ones. Ignoring case would have picked a. A single
  // line is expected each time, so the other files are not reported.
  for (const Case& c : {Case{{"", "a"}, "CialloHook.ini: 0 patch folders"},
                        Case{{"b", "a", "C"}, "C/CialloHook.ini: 0 patch folders"}}) {
    testing::ScratchDir scratch("mount-ciallohook");
    GameFolderWriter game(scratch / "game");
    game.system_arc(kIpl);
    for (const std::string& folder : c.folders) game.ciallohook_ini("[CialloHook]\n", folder);
    auto report = mount_game_folder_with(game.root().string(), {fonts_, detector_});
    ASSERT_TRUE(report);
    EXPECT_EQ(report->mount.text_hooks, std::vector<std::string>{c.want});
  }
}

TEST_F(MountTest, NamesEqualButForCaseAreListedOnceUnderTheOneReadLater) {
  // The two files differ in length so that the count reveals which was read: two bytes give 1
  // character, four bytes give 2.
  game_.system_arc(kIpl)
      .file("SJIS_EXT.BIN", Bytes{'A', 0})
      .file("sjis_ext.bin", Bytes{'A', 0, 'B', 0});
  std::string later;
  const std::optional<std::vector<FolderEntry>> entries = list_folder_entries(game_.root());
  ASSERT_TRUE(entries);
  // The order in which a file system lists a folder is not fixed, so the test takes it from the
  // listing itself. Each match overwrites the one before, which leaves the name listed last.
  for (const FolderEntry& entry : *entries)
    if (entry.name == "SJIS_EXT.BIN" || entry.name == "sjis_ext.bin") later = entry.name;
  const MountContext context = open_mount_context(game_.root());
  EXPECT_EQ(context.listing.size(), 2u);  // system.arc and one of the two
  // Looked up by the lower-case name; the value is the name as it is on disk.
  EXPECT_EQ(context.listing.at("sjis_ext.bin"), later);
  // The hook line shows the lower-case name in both outcomes, so only the number tells the two
  // files apart.
  EXPECT_EQ(mounted().text_hooks,
            std::vector<std::string>{later == "sjis_ext.bin" ? "sjis_ext.bin: 2 tunnel characters"
                                                             : "sjis_ext.bin: 1 tunnel characters"});
}

TEST_F(MountTest, EncodingOfTheScriptsAndTheCreateCallbacksCode) {
  script::fixtures::ScenarioWriter writer;
  // 24 Korean syllables, stored as UTF-8, give the scripts enough text to be recognized. The
  // expected result is utf8 although the stub detector would say Gbk.
  writer.push_string("안녕하세요여러분안녕하세요여러분안녕하세요여러분");
  writer.ret();
  game_.system_arc(kIpl).archive("scenario.arc", std::vector{entry("s.scn", writer.build())});
  EXPECT_EQ(mounted().text_encoding, "utf8");
  EXPECT_EQ(engine_text_encoding_code(mounted().text_encoding), 4);

  // With the engine's own services; a plain game is Shift_JIS, the code of a failed mount too.
  testing::ScratchDir plain_scratch("mount-plain");
  GameFolderWriter plain(plain_scratch / "game");
  plain.system_arc(kIpl);
  // Takes no services and returns the record directly, where mount_game_folder_with returns a
  // report that contains it.
  const auto record = mount_game_folder(plain.root().string());
  ASSERT_TRUE(record) << record.error().display();
  EXPECT_EQ(record->text_encoding, "cp932");
  EXPECT_EQ(engine_text_encoding_code(record->text_encoding), 0);
}

// Case is ignored but the rest of the name must match in full: "UTF8" gives 4, while "utf-8" with
// a hyphen and "gbk " with a trailing space fall back to 0. Since 0 is also the code of cp932, a
// caller cannot tell an unknown name from Shift_JIS by the code.
TEST(MountEncodingCode, Table) {
  const std::vector<std::pair<std::string, int>> cases = {
      {"cp932", 0}, {"gbk", 1}, {"GBK", 1}, {"cp949", 2}, {"Cp1251", 3}, {"utf8", 4}, {"UTF8", 4},
      {"utf-8", 0}, {"gbk ", 0}, {"", 0}, {"shift_jis", 0},
  };
  for (const auto& [name, code] : cases) EXPECT_EQ(engine_text_encoding_code(name), code) << name;
}

// --- the engine's own font services, as the mount uses them ---

TEST(MountFontServices, ScanFindsFontsThreeFoldersDownAndExecutablesAtTheTop) {
  testing::ScratchDir scratch("mount-scan");
  const stdfs::path root = scratch.path();
  // c.ttc lies three folders down (f, g, h) and is found; d.ttf lies four down and is not.
  // tool.exe is left out because executables count only at the top, and a.TTF shows that the
  // extension may be in upper case.
  for (const char* file : {"a.TTF", "game.exe", "readme.txt", "f/b.otc", "f/g/h/c.ttc", "f/g/h/i/d.ttf", "f/tool.exe"})
    testing::write_text(root / file, "x");
  // Both links stay inside the folder and lead to real fonts, yet neither is expected in the
  // result. Following them would list a.TTF and b.otc a second time under other names.
  stdfs::create_symlink(root / "a.TTF", root / "link.ttf");
  stdfs::create_directory_symlink(root / "f", root / "linked");
  const auto fonts = system_font_services();
  std::vector<std::string> found = fonts->scan_font_candidates(root);
  // Sorted here so that the comparison does not depend on the order in which the scan walks the
  // folder.
  std::ranges::sort(found);
  EXPECT_EQ(found, (std::vector<std::string>{"a.TTF", "f/b.otc", "f/g/h/c.ttc", "game.exe"}));
}

TEST(MountFontServices, FacesAndNamesOfRealFonts) {
  const auto fonts = system_font_services();
  EXPECT_TRUE(fonts->font_faces_and_names(Bytes{'n', 'o', 't', ' ', 'a', ' ', 'f', 'o', 'n', 't'}).empty());
  // Starts with the "ttcf" tag of a font collection but ends after twelve bytes with no font
  // behind it. A damaged collection must give an empty list, just as plain text does.
  EXPECT_TRUE(fonts->font_faces_and_names(Bytes{'t', 't', 'c', 'f', 0, 1, 0, 0, 0, 0, 0, 9}).empty());
  const auto latin = testing::fontconfig_face("DejaVu Sans");
  const auto cjk = testing::fontconfig_face("Noto Sans CJK JP");
  // The two checks above need no installed font and have already run when the test is skipped.
  if (!latin || !cjk) GTEST_SKIP() << "fonts-noto-cjk and fonts-dejavu-core are installed by scripts/setup";
  auto read = [](const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(file), {});
  };
  const std::vector<FaceNames> single = fonts->font_faces_and_names(read(latin->first));
  ASSERT_EQ(single.size(), 1u);
  EXPECT_EQ(single[0].face, 0u);
  ASSERT_FALSE(single[0].names.empty());
  EXPECT_EQ(single[0].names.front(), "DejaVu Sans");
  const std::vector<FaceNames> collection = fonts->font_faces_and_names(read(cjk->first));
  ASSERT_GT(collection.size(), 1u);
  // A collection must list its faces in order and without gaps, so that the face number equals the
  // position in the list.
  for (std::size_t i = 0; i < collection.size(); ++i) EXPECT_EQ(collection[i].face, i);
  // Searches every face and every name, because the place of the Japanese face within the
  // collection is not assumed.
  EXPECT_TRUE(std::ranges::any_of(collection, [](const FaceNames& face) {
    return std::ranges::find(face.names, "Noto Sans CJK JP") != face.names.end();
  }));
}

}  // namespace
}  // namespace quillmere::app
