/*
 * Checks how a character finds a fallback font: first the classification of characters and the
 * fixed path tables, then folder scans and the choice of a face that covers a text, and last the
 * whole search through a store. The search tests count file reads by name, because the result
 * alone would not show a repeated or needless search. A lookup tries the character's class and
 * keeps the class's result, so later characters reuse it until a new folder clears it. Temporary
 * folders and fixtures stand in for system fonts.
 */
#include "quillmere-render/src/font/system_fonts.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "quillmere-render/src/font/font_store.hpp"
#include "quillmere-render/src/font/font_store_font.hpp"
#include "quillmere-render/tests/font/font_fixtures.hpp"

namespace quillmere::render {
namespace {

namespace fs = std::filesystem;
using testing::fixture_font;
using testing::load_face_file;

TEST(SystemFonts, ScriptClasses) {
  struct Case {
    char32_t c;
    std::optional<std::string> language;
    std::uint8_t want;
  };
  // For Han characters the language decides: Traditional Chinese tags give 19, Korean 18 and the
  // rest 20. Tags match by prefix, so "zh-twn" counts as "zh-tw", while "zh-han" is too short for
  // "zh-hant". Hangul ignores the language: U+AC00 is 18 even under "ja". U+0590 and U+058F sit on
  // either side of a range start.
  for (const Case& c : std::initializer_list<Case>{
           {0x3042, std::nullopt, 21}, {0x00E9, std::nullopt, 0},  {0x4E00, std::nullopt, 20},
           {0x4E00, "zh-hant", 19},    {0x4E00, "zh-tw", 19},      {0x4E00, "zh-hk", 19},
           {0x4E00, "zh-mo", 19},      {0x4E00, "zh-twn", 19},     {0x4E00, "ko", 18},
           {0x4E00, "kor", 18},        {0x4E00, "zh-cn", 20},      {0x4E00, "ja", 20},
           {0x4E00, "zh-han", 20},     {0xAC00, std::nullopt, 18}, {0xAC00, "zh-hant", 18},
           {0xAC00, "ja", 18},         {0x0590, std::nullopt, 2},  {0x058F, std::nullopt, 0},
           {0x1E9E, std::nullopt, 0},  {0x0628, std::nullopt, 1},  {0xFEFC, std::nullopt, 1},
           {0x0E01, std::nullopt, 3},  {0x0E81, std::nullopt, 4},  {0x0F40, std::nullopt, 17},
           {0x1780, std::nullopt, 5},  {0x1000, std::nullopt, 6},  {0x0915, std::nullopt, 7},
           {0x0995, std::nullopt, 8},  {0x0A15, std::nullopt, 15}, {0x0A95, std::nullopt, 14},
           {0x0B15, std::nullopt, 9},  {0x0B95, std::nullopt, 10}, {0x0C15, std::nullopt, 11},
           {0x0C95, std::nullopt, 12}, {0x0D15, std::nullopt, 13}, {0x0D9A, std::nullopt, 16},
           {0x20000, "ko", 18},        {0x2A6E0, std::nullopt, 21}, {0xFF01, std::nullopt, 21},
       })
    EXPECT_EQ(static_cast<int>(font_script_class(c.c, c.language)), c.want)
        << "U+" << std::hex << static_cast<std::uint32_t>(c.c) << " " << c.language.value_or("<none>");
}

TEST(SystemFonts, ShapingClassesAndIgnorableCharacters) {
  // A numbering separate from the script classes above: U+0628 is 15 here but 1 there, and U+3042
  // is 17 here but 21 there, so the two must not be mixed.
  const std::map<char32_t, int> classes = {{0x0915, 0},  {0xA8E0, 0},  {0x0995, 1},  {0x0A15, 2},  {0x0B95, 5},
                                           {0x0D9A, 9},  {0x0E01, 10}, {0x0E81, 11}, {0x0F40, 12}, {0xAA60, 13},
                                           {0x19E0, 14}, {0x0628, 15}, {0xFB1D, 16}, {0x3042, 17}, {0xFF01, 17},
                                           {0xD7FF, 17}, {0x0041, 18}, {0x2A6E0, 18}};
  for (const auto& [c, want] : classes) EXPECT_EQ(shaping_font_class(c), want) << std::hex << static_cast<int>(c);
  for (const char32_t c : {0x0000, 0x0009, 0x001F, 0x007F, 0x009F, 0x00AD, 0x061C, 0x200B, 0x200D, 0x200F, 0x202A,
                           0x202E, 0x2060, 0x2064, 0x2066, 0x2069, 0xFEFF})
    EXPECT_TRUE(is_ignorable_char(c)) << std::hex << static_cast<int>(c);
  // Near misses: U+2065 lies between two ignorable ranges and U+FEFE just before U+FEFF. Both
  // kinds of space are ordinary characters that need a glyph.
  for (const char32_t c : {0x0020, 0x00A0, 0x2065, 0x2070, 0xFEFE}) EXPECT_FALSE(is_ignorable_char(c));
}

TEST(SystemFonts, TheFixedTables) {
  // Sizes and positions are pinned, so adding or moving a path in a table means updating the
  // numbers here.
  EXPECT_EQ(system_font_folders().size(), 3u);
  EXPECT_EQ(system_font_folders()[0], "/system/fonts");
  EXPECT_EQ(system_cjk_font_candidates().size(), 19u);
  const FontClassCandidates& traditional = font_class_candidates(FontScriptClass::TraditionalChinese);
  EXPECT_EQ(traditional.keyword, "cjk");
  ASSERT_EQ(traditional.absolute.size(), 10u);
  EXPECT_EQ(traditional.absolute[3].path, "/system/fonts/NotoSansCJK-Regular.ttc");
  EXPECT_EQ(traditional.absolute[3].face_index, 3u);
  EXPECT_EQ(traditional.absolute[4].face_index, 0u);
  EXPECT_EQ(font_class_candidates(FontScriptClass::Other).keyword, "symbols");
  const FontSearchPaths system = FontSearchPaths::system();
  // The per-class lists are indexed by the enum's value, so the order of the enumerators and of
  // the lists must stay in step.
  EXPECT_EQ(system.absolute[static_cast<std::size_t>(FontScriptClass::Basic)].size(), 12u);
  EXPECT_EQ(system.cjk_candidates.size(), 19u);
}

// A folder of its own with a keyword match of any case and a text file that also matches.
TEST(SystemFonts, FolderScans) {
  const fs::path folder = fs::path(::testing::TempDir()) / "scan-fonts";
  // The temporary folder can survive an earlier run, and create_symlink would throw on a link that
  // already exists.
  fs::remove_all(folder);
  // A folder with a font's extension, which the scan must leave out.
  fs::create_directories(folder / "sub.ttf");
  fs::copy_file(fixture_font("latin.ttf"), folder / "MyArabicFont.TTF");
  std::ofstream(folder / "notes-arabic.txt") << "x";
  std::ofstream(folder / "b.otf") << "x";
  // The link is expected under its own name beside its target. The files hold just "x", so the
  // scan goes by name and does not check that the content is a font.
  fs::create_symlink(folder / "b.otf", folder / "a.ttc");
  std::vector<fs::path> fonts = scan_font_files(folder);
  // Directory iteration has no fixed order. The sort compares names case-sensitively, which puts
  // "MyArabicFont.TTF" before "a.ttc".
  sort_font_paths(fonts);
  EXPECT_EQ(fonts, (std::vector<fs::path>{folder / "MyArabicFont.TTF", folder / "a.ttc", folder / "b.otf"}));
  // The keyword scan looks at the name without regard to case or extension, so the text file is
  // returned as well and has to be rejected later, on loading.
  std::vector<fs::path> arabic = scan_keyword_font_files(folder, "arabic");
  sort_font_paths(arabic);
  EXPECT_EQ(arabic, (std::vector<fs::path>{folder / "MyArabicFont.TTF", folder / "notes-arabic.txt"}));
  EXPECT_TRUE(scan_font_files(folder / "missing").empty());
}

TEST(SystemFonts, MissingGlyphCharactersAreDistinctSortedAndSkipIgnorables) {
  const GlyphFontRef face = load_face_file(fixture_font("latin.ttf"));
  ASSERT_TRUE(face);
  // A and b have glyphs, the joiner and the tab are ignorable, and U+4E00 appears twice but is
  // listed once, after the smaller U+3042.
  EXPECT_EQ(missing_glyph_chars(*face, "A\u4E00b\u3042\u4E00\u200D\t"), (std::vector<char32_t>{0x3042, 0x4E00}));
}

TEST(SystemFonts, ACollectionFaceThatCoversTheCharacterIsFound) {
  const GlyphFontRef face = load_face_covering(fixture_font("collection.ttc"), 0, U'A');
  ASSERT_TRUE(face);
  // Face 0 was asked for but face 2 is returned, recognised here by its glyph count.
  EXPECT_EQ(face->glyph_count(), load_face_file(fixture_font("collection.ttc"), 2)->glyph_count());
  EXPECT_TRUE(face->has_glyph(U'A'));
  EXPECT_FALSE(face->has_glyph(0x3042)) << "face 2 is the Latin one";
  EXPECT_FALSE(load_face_covering(fixture_font("latin.ttf"), 0, 0x3042)) << "a single face is not searched further";
  EXPECT_FALSE(load_face_covering(fixture_font("missing.ttc"), 0, U'A'));
}

TEST(SystemFonts, TheSystemCjkFontCoversTheRequiredText) {
  FontSearchPaths paths;
  // Tried in this order; a candidate that cannot be read is passed over like one that lacks a
  // character.
  paths.cjk_candidates = {fixture_font("missing.ttc"), fixture_font("latin.ttf"), fixture_font("collection.ttc")};
  const auto found = load_system_cjk_font("A", paths, read_font_file_bytes);
  ASSERT_TRUE(found);
  EXPECT_FALSE((*found)->has_glyph(0x3042)) << "latin.ttf is the first candidate that covers it";
  const auto kana = load_system_cjk_font("\u3042\u4E00", paths, read_font_file_bytes);
  ASSERT_TRUE(kana);
  EXPECT_TRUE((*kana)->has_glyph(0x4E00));
  // One face must cover the whole text. latin.ttf has the A but no kana, and coverage is not
  // pooled across candidates.
  EXPECT_EQ(load_system_cjk_font("A\u3042", paths, read_font_file_bytes).error(),
            "no usable system font with required glyph coverage");
  // This call uses the real system paths, so it asks for a private-use character that installed
  // fonts are not expected to have.
  EXPECT_EQ(load_system_cjk_font("\U0010FFFD").error(), "no usable system font with required glyph coverage");
}

// The fallback search over fixture folders, with every file read counted.
struct SearchStore {
  FontRegistry registry;
  // Built before `created`, because the reader given to the store writes into this map through
  // `this`.
  std::map<std::string, int> reads;
  CreatedFontStore created;
  explicit SearchStore(FontSearchPaths paths = {})
      : created(create_font_store(load_face_file(fixture_font("no_latin.ttf")), {}, false, false,
                                  FontStoreOptions{.search = std::move(paths),
                                                   .read_file =
                                                       [this](const std::string& path) {
                                                         // Keyed by file name alone to keep the expected maps
                                                         // free of paths; files of the same name in different
                                                         // folders would share a count.
                                                         ++reads[fs::path(path).filename().string()];
                                                         return read_font_file_bytes(path);
                                                       },
                                                   .registry = &registry})) {}
  FontStore& store() { return *created.store; }
  std::optional<ResolvedGlyph> lookup(char32_t c) {
    return resolve_glyph_id(store(), lookup_glyph(store(), c));
  }
};

TEST(SystemFonts, AnArabicFaceWithoutTheCharacterIsPassedOver) {
  SearchStore s;
  add_font_dir(s.store(), fixture_font("arabic"));
  const auto beh = s.lookup(0x0628);
  ASSERT_TRUE(beh);
  // Two files were read, yet the face has the first fallback slot: a face that is passed over
  // takes up no slot.
  EXPECT_EQ(beh->slot, kFirstFallbackSlot);
  EXPECT_EQ(s.reads, (std::map<std::string, int>{{"NotoSansArabic-Regular.ttf", 1}, {"NotoSansArabic-VF.ttf", 1}}));
  const auto alef = s.lookup(0x0627);
  ASSERT_TRUE(alef);
  EXPECT_EQ(alef->slot, kFirstFallbackSlot) << "the class's face answers the next character";
  EXPECT_EQ(s.reads.size(), 2u);
}

TEST(SystemFonts, ACharacterTheClassFaceLacksStartsNoNewSearch) {
  SearchStore s;
  add_font_dir(s.store(), fixture_font("thai"));
  const auto ko_kai = s.lookup(0x0E01);
  ASSERT_TRUE(ko_kai);
  EXPECT_EQ(ko_kai->slot, kFirstFallbackSlot);
  // The lookup goes on from Thai to the Basic and Other classes, which find nothing. The empty
  // results are kept too, and the one file is still read only once.
  EXPECT_FALSE(s.lookup(0x0E02)) << "the Thai face lacks it and no other face has it";
  EXPECT_EQ(s.reads, (std::map<std::string, int>{{"NotoSansThai-Regular.ttf", 1}}));
  const FontStoreView view = view_font_store(s.store());
  EXPECT_EQ(view.fallback_faces, 1u);
  EXPECT_EQ(view.cached_classes, 3u) << "Thai, Basic and Other, each searched once";

  // A new folder clears the class results: the next character searches again, and finds the file's face.
  add_font_dir(s.store(), fixture_font("arabic"));
  // The class results are gone, but the face loaded from the file is kept, so the new search
  // reuses it: still one fallback face and one read.
  ASSERT_TRUE(s.lookup(0x0E01));
  EXPECT_EQ(view_font_store(s.store()).fallback_faces, 1u) << "a file's face is not loaded twice";
  EXPECT_EQ(s.reads["NotoSansThai-Regular.ttf"], 1);
}

// The fixed paths come before the keyword scan of the system folders, and the keyword scan finds a file
// whatever the case of its name.
TEST(SystemFonts, FixedPathsThenSystemFoldersByKeyword) {
  const fs::path system = fs::path(::testing::TempDir()) / "system-fonts";
  fs::remove_all(system);
  fs::create_directories(system);
  fs::copy_file(fixture_font("arabic/NotoSansArabic-Regular.ttf"), system / "MyArabicFont.TTF");
  std::ofstream(system / "Arabic-notes.txt") << "not a font";  // matches the keyword, sorts first

  FontSearchPaths paths;
  paths.system_folders = {system.string()};
  // This face lacks U+0628, so the search has to go on from the fixed path to the folder.
  paths.absolute[static_cast<std::size_t>(FontScriptClass::Arabic)] = {{fixture_font("arabic/NotoSansArabic-VF.ttf"), 0}};
  SearchStore s(paths);
  ASSERT_TRUE(s.lookup(0x0628));
  // Each file is read once: the fixed path is passed over, the notes file is no font, and the
  // copied face answers. The map records counts, not the order of reading.
  EXPECT_EQ(s.reads, (std::map<std::string, int>{
                         {"Arabic-notes.txt", 1}, {"MyArabicFont.TTF", 1}, {"NotoSansArabic-VF.ttf", 1}}));
}

}  // namespace
}  // namespace quillmere::render
