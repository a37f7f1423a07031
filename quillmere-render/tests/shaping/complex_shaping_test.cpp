/*
 * Runs complex-script text through the engine's shaping layers and checks each against something
 * computed another way. Shaped glyphs are compared with the hb-shape tool, the layout-table check
 * gets font directories built byte by byte, and run splitting, line images and advances use the
 * installed Noto faces. Faces come from a cache keyed by file and face index, so tests identify
 * the chosen font by comparing a run's face with what face_of returns. Altered fonts go to a
 * folder per process, and a test whose font or tool is absent skips.
 */
#include "quillmere-render/src/shaping/complex_shaping.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace quillmere::render {
namespace {

namespace fs = std::filesystem;

// The Noto faces come from the system (fonts-noto-core); tests that need one skip without it.
const std::string kNotoFolder = "/usr/share/fonts/truetype/noto";
const std::string kDevanagariFont = kNotoFolder + "/NotoSansDevanagari-Regular.ttf";
const std::string kDevanagariSerifFont = kNotoFolder + "/NotoSerifDevanagari-Regular.ttf";
const std::string kKhmerFont = kNotoFolder + "/NotoSansKhmer-Regular.ttf";
const std::string kThaiFont = kNotoFolder + "/NotoSansThai-Regular.ttf";
const std::string kArabicFont = kNotoFolder + "/NotoSansArabic-Regular.ttf";

// Eight code points with two conjuncts and a vowel sign, U+093F, that is stored after its
// consonants but drawn before them. Mapping characters to glyphs one by one cannot draw it right,
// so it shows whether real shaping took place.
const std::string kKshatriya = "क्षत्रिय";

// A macro because GTEST_SKIP returns from the function it stands in; inside a helper it would
// leave only the helper and the test would run on.
#define SKIP_WITHOUT_FONT(path) \
  if (!fs::exists(path)) GTEST_SKIP() << (path) << " is not installed (scripts/setup installs fonts-noto-core)"

// Where these tests look: the Noto folder as the host's added folder, no system folders.
FontSettingsSnapshot noto_settings() {
  FontSettingsSnapshot settings;
  settings.font_dirs = {kNotoFolder};
  return settings;
}
// Given together with an empty FontSettingsSnapshot this leaves no face at all, which the tests
// for uncovered text rely on.
const ShapingFontPaths kNoSystemFonts{};

// The process id in the folder name keeps test processes running side by side from overwriting
// each other's fonts. Within one process the same name gives the same path, and the face cache
// remembers paths, so each altered font needs a name of its own.
std::string temp_path(const std::string& name) {
  const fs::path dir = fs::path(::testing::TempDir()) / ("complex_shaping_" + std::to_string(getpid()));
  fs::create_directories(dir);
  return (dir / name).string();
}

// A file that cannot be opened gives an empty vector; font_without_layout then throws at its first
// at() instead of reading past the end.
std::vector<std::uint8_t> read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The stream is a temporary, so it is flushed and closed when the statement ends and the file can
// be loaded as soon as this returns.
void write_bytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

// A copy of a font whose "GSUB" and "GPOS" records are renamed "GSUC" and "GPOT" (the directory stays
// sorted): the same outlines and character map without layout tables.
std::string font_without_layout(const std::string& source, const std::string& name) {
  std::vector<std::uint8_t> bytes = read_bytes(source);
  // The table count is a big-endian 16-bit number at offset 4: bytes 0x00 0x11 mean 17 tables.
  const std::uint32_t tables = (std::uint32_t{bytes.at(4)} << 8) | bytes.at(5);
  for (std::uint32_t i = 0; i < tables; ++i) {
    // Records of 16 bytes follow a 12-byte header and each begins with its tag, so record 2 starts
    // at 12 + 32 = 44.
    std::uint8_t* tag = &bytes.at(12 + 16 * i);
    if (std::string_view(reinterpret_cast<const char*>(tag), 4) == "GSUB") tag[3] = 'C';
    if (std::string_view(reinterpret_cast<const char*>(tag), 4) == "GPOS") tag[3] = 'T';
  }
  const std::string path = temp_path(name);
  write_bytes(path, bytes);
  return path;
}

// A failed load is recorded as a test failure and gives null. The expectation does not stop the
// caller, so a test that goes on to use the face should assert on it first.
ShapingFaceRef face_of(const std::string& path) {
  auto face = load_shaping_face(path, 0);
  EXPECT_TRUE(face) << face.error();
  return face ? *face : nullptr;
}

// --- shaping against hb-shape ---

struct HbGlyph {
  // Glyph index, offset from the pen, and horizontal advance. They are whole numbers because
  // hb-shape works in font units unless told a size.
  int g, dx, dy, ax;
};

// `hb-shape --no-glyph-names --output-format=json FONT TEXT`, parsed; none when the tool cannot run.
std::optional<std::vector<HbGlyph>> hb_shape(const std::string& font, const std::string& text) {
  // Font and text reach the shell inside single quotes, so neither may contain one. Error output
  // is dropped because a missing tool is reported through the exit status instead.
  const std::string command = "hb-shape --no-glyph-names --output-format=json '" + font + "' '" + text + "' 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string out;
  char buffer[4096];
  for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  // The shell exits with a non-zero status when it cannot find the tool, so that case and a
  // failing tool both end here, and the caller skips.
  if (pclose(pipe) != 0) return std::nullopt;
  // Expects the keys in exactly this order; the cluster and the vertical advance are matched but
  // not captured. An entry written differently would be passed over, and the caller's comparison
  // of glyph counts would then fail.
  static const std::regex glyph(
      R"re(\{"g":(-?\d+),"cl":-?\d+,"dx":(-?\d+),"dy":(-?\d+),"ax":(-?\d+),"ay":-?\d+\})re");
  std::vector<HbGlyph> glyphs;
  // An entry with g 12, dx 0, dy -30 and ax 600 becomes the HbGlyph 12, 0, -30, 600.
  for (auto it = std::sregex_iterator(out.begin(), out.end(), glyph); it != std::sregex_iterator(); ++it)
    glyphs.push_back({std::stoi((*it)[1]), std::stoi((*it)[2]), std::stoi((*it)[3]), std::stoi((*it)[4])});
  return glyphs;
}

TEST(ComplexShaping, ShapesLikeHbShapeAtUnitsPerEm) {
  struct Case {
    std::string font;
    std::string text;
  };
  // A font missing for one script skips the rest of the test, not just that case, since the skip
  // returns from the whole body.
  for (const Case& c : {Case{kDevanagariFont, kKshatriya}, Case{kKhmerFont, "ភាសាខ្មែរ"}, Case{kThaiFont, "ภาษาไทย"}}) {
    SCOPED_TRACE(c.text);
    SKIP_WITHOUT_FONT(c.font);
    const auto want = hb_shape(c.font, c.text);
    if (!want) GTEST_SKIP() << "hb-shape does not run (scripts/setup installs libharfbuzz-bin)";
    ASSERT_FALSE(want->empty());
    const ShapingFaceRef face = face_of(c.font);
    ASSERT_TRUE(face);
    // A face that reports no units per em becomes 0 here and fails the next assertion, rather than
    // shaping at a meaningless size.
    const float upem = face->face->units_per_em().value_or(0);
    ASSERT_GT(upem, 0);

    // At a size equal to the units per em and a scale of 1, one font unit is one pixel. The
    // results are then the same whole numbers hb-shape prints and can be compared without a
    // tolerance.
    const auto run = shape_run_harfbuzz(*face->bytes, 0, c.text, upem, 1.0f);
    ASSERT_TRUE(run) << run.error();
    ASSERT_EQ(run->glyphs.size(), want->size());
    float total = 0;
    for (std::size_t i = 0; i < want->size(); ++i) {
      const HbGlyph& w = (*want)[i];
      EXPECT_EQ(run->glyphs[i], (ShapedGlyph{float(w.ax), float(w.dx), float(w.dy), GlyphId(w.g)})) << "glyph " << i;
      total += float(w.ax);
    }
    EXPECT_EQ(run->advance, total);

    // Twice the size at half the horizontal scale: x quantities as at units per em, y ones doubled.
    const auto stretched = shape_run_harfbuzz(*face->bytes, 0, c.text, 2 * upem, 0.5f);
    ASSERT_TRUE(stretched);
    // An advance of 600 units becomes 1200 at twice the size and 600 again after the 0.5 scale,
    // while a dy of -30 becomes -60 because the scale leaves vertical values alone.
    for (std::size_t i = 0; i < want->size(); ++i)
      EXPECT_EQ(stretched->glyphs[i], (ShapedGlyph{run->glyphs[i].advance, run->glyphs[i].dx,
                                                   2 * run->glyphs[i].dy, run->glyphs[i].glyph}));
  }
}

// Bytes that do not parse as a font are not an error for the shaper: the call succeeds, and any
// glyph it returns must have index 0, the missing-glyph shape.
TEST(ComplexShaping, BytesThatAreNoFontShapeToNotdef) {
  const std::vector<std::uint8_t> junk(64, 0xAB);
  const auto run = shape_run_harfbuzz(junk, 0, "क", 16, 1);
  ASSERT_TRUE(run) << run.error();
  for (const ShapedGlyph& glyph : run->glyphs) EXPECT_EQ(glyph.glyph, 0);
}

// --- the face cache and the layout check ---

TEST(ComplexShaping, FacesAreCachedOncePerFileAndFace) {
  SKIP_WITHOUT_FONT(kDevanagariFont);
  ShapingFaceRef first, second;
  // Both threads may ask for the face before either has it, and both must still end up with the
  // same one. The other thread writes first, so it may be read only after the join.
  std::thread other([&] { first = face_of(kDevanagariFont); });
  second = face_of(kDevanagariFont);
  other.join();
  ASSERT_TRUE(first);
  EXPECT_EQ(first, second);
  EXPECT_TRUE(first->has_layout);
  // The altered copy has another path and so gets its own cache entry, with its own layout flag.
  EXPECT_EQ(face_of(font_without_layout(kDevanagariFont, "cached.ttf"))->has_layout, false);

  // Failures are kept too: a file that appears later is not seen.
  const std::string late = temp_path("late.ttf");
  // This load has to come before the copy below, since it is what puts the failure for this path
  // into the cache.
  const auto missing = load_shaping_face(late, 0);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find(late), std::string::npos) << missing.error();
  fs::copy_file(kDevanagariFont, late, fs::copy_options::overwrite_existing);
  EXPECT_FALSE(load_shaping_face(late, 0));
  EXPECT_FALSE(load_shaping_face(kDevanagariFont, 1)) << "a plain font file has one face";
}

// A table directory at `at` with the given tags.
void put_directory(std::vector<std::uint8_t>& data, std::size_t at, std::uint16_t count,
                   const std::vector<std::string>& tags) {
  // Only ever grows the data, so a second directory can be added further on without disturbing the
  // first. One tag at offset 60 needs 60 + 12 + 16 = 88 bytes. The count is written separately
  // from the tags, which lets a test claim more records than it stores.
  data.resize(std::max(data.size(), at + 12 + 16 * tags.size()));
  data[at + 4] = std::uint8_t(count >> 8);
  data[at + 5] = std::uint8_t(count);
  for (std::size_t i = 0; i < tags.size(); ++i) std::copy(tags[i].begin(), tags[i].end(), data.begin() + at + 12 + 16 * i);
}

// Builds a collection header: the tag, the version, then the face count and the directory offsets
// as big-endian 32-bit numbers, 12 + 4 * 2 = 20 bytes for two offsets. The count is independent of
// the list, so a header can promise more faces than it has offsets for.
std::vector<std::uint8_t> collection(std::uint32_t faces, std::vector<std::uint32_t> offsets) {
  std::vector<std::uint8_t> data = {'t', 't', 'c', 'f', 0, 1, 0, 0};
  for (const std::uint32_t v : std::initializer_list<std::uint32_t>{faces})
    for (int shift = 24; shift >= 0; shift -= 8) data.push_back(std::uint8_t(v >> shift));
  for (const std::uint32_t v : offsets)
    for (int shift = 24; shift >= 0; shift -= 8) data.push_back(std::uint8_t(v >> shift));
  return data;
}

TEST(ComplexShaping, LayoutTablesFromTheTableDirectory) {
  // GPOS alone is enough to count as layout, as GSUB alone is in the collection's second face
  // below; GDEF alone is not.
  std::vector<std::uint8_t> plain;
  put_directory(plain, 0, 3, {"GDEF", "GPOS", "cmap"});
  std::vector<std::uint8_t> no_layout;
  put_directory(no_layout, 0, 2, {"GDEF", "cmap"});
  std::vector<std::uint8_t> count_past_end;  // claims 300 records, holds 1 then a truncated one
  put_directory(count_past_end, 0, 300, {"cmap"});
  // The tag itself is complete at bytes 28 to 31, but the file ends at 34 and the record would
  // need 44. A record counts only if all of it is there.
  count_past_end.insert(count_past_end.end(), {'G', 'S', 'U', 'B', 0, 0});
  std::vector<std::string> cap_tags(256, "cmap");
  cap_tags.push_back("GSUB");
  std::vector<std::uint8_t> past_cap;  // the 257th record is never read
  put_directory(past_cap, 0, 257, cap_tags);

  // The header takes 20 bytes and the first directory runs from 24 to 52, so the one at 60
  // overlaps neither.
  std::vector<std::uint8_t> ttc = collection(2, {24, 60});
  put_directory(ttc, 24, 1, {"cmap"});
  put_directory(ttc, 60, 1, {"GSUB"});
  // Adding a header and one record, 28 bytes, to this offset in 32 bits would wrap round to 12,
  // which lies inside the 16-byte file. Only a bounds check that cannot wrap gives the expected
  // answer.
  std::vector<std::uint8_t> ttc_offset_out = collection(1, {0xFFFFFFF0u});
  // Face 2 is within the claimed count of 3, but its offset would start at byte 12 + 8 = 20,
  // exactly where the file ends.
  std::vector<std::uint8_t> ttc_short = collection(3, {20, 20});  // face 2's offset is missing

  struct Case {
    const char* name;
    // Held by reference, so the buffers are named locals that outlive the loop.
    const std::vector<std::uint8_t>& data;
    std::uint32_t face;
    bool want;
  };
  const std::vector<std::uint8_t> empty;
  // One byte short of the 12-byte header.
  const std::vector<std::uint8_t> tiny(11, 0);
  for (const Case& c : std::initializer_list<Case>{
           {"plain face 0", plain, 0, true},
           {"plain face 1", plain, 1, false},
           {"no layout", no_layout, 0, false},
           {"count past the end", count_past_end, 0, false},
           {"past the cap of 256", past_cap, 0, false},
           {"collection face 0", ttc, 0, false},
           {"collection face 1", ttc, 1, true},
           {"collection face 2", ttc, 2, false},
           {"collection offset past the end", ttc_offset_out, 0, false},
           {"collection offsets cut short", ttc_short, 2, false},
           {"empty", empty, 0, false},
           {"11 bytes", tiny, 0, false},
       })
    EXPECT_EQ(font_has_layout_tables(c.data, c.face), c.want) << c.name;
}

// --- runs ---

TEST(ComplexShaping, RunsFollowTheFacesThatDrawThem) {
  SKIP_WITHOUT_FONT(kDevanagariFont);
  SKIP_WITHOUT_FONT(kThaiFont);
  const FontSettingsSnapshot settings = noto_settings();
  // The space joins the Devanagari run (its face draws one); the Thai word starts another.
  const auto runs = build_font_runs("नमस्ते ภาษา", settings, kNoSystemFonts);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].face, face_of(kDevanagariFont));
  EXPECT_EQ(runs[0].text, "नमस्ते ");
  EXPECT_EQ(runs[1].face, face_of(kThaiFont));
  EXPECT_EQ(runs[1].text, "ภาษา");

  // No face at all: nothing to draw.
  EXPECT_TRUE(build_font_runs(kKshatriya, FontSettingsSnapshot{}, kNoSystemFonts).empty());
}

// The order of preference is custom font, translation font, then the list for the script; a face
// without layout tables is passed over for this text wherever a later one can shape it.
TEST(ComplexShaping, CustomFontWithoutLayoutIsPassedOverForIndicText) {
  SKIP_WITHOUT_FONT(kDevanagariFont);
  SKIP_WITHOUT_FONT(kDevanagariSerifFont);
  FontSettingsSnapshot settings = noto_settings();
  // The copy still has every outline and the character map, so a choice based on coverage alone
  // would take it.
  settings.custom_font = FontFileFace{font_without_layout(kDevanagariFont, "custom-no-layout.ttf"), 0};

  struct Case {
    const char* name;
    std::optional<FontFileFace> translation;
    std::string want;
  };
  for (const Case& c : {Case{"on to the Devanagari list", std::nullopt, kDevanagariFont},
                        Case{"on to the translation font", FontFileFace{kDevanagariSerifFont, 0}, kDevanagariSerifFont}}) {
    settings.translation_font = c.translation;
    const auto runs = build_font_runs(kKshatriya, settings, kNoSystemFonts);
    ASSERT_EQ(runs.size(), 1u) << c.name;
    EXPECT_EQ(runs[0].face, face_of(c.want)) << c.name;
  }

  // With its layout tables the custom font comes first.
  settings.custom_font = FontFileFace{kDevanagariSerifFont, 0};
  // The two serif and sans roles are swapped from the case above, so finding the serif face shows
  // that the custom font beats the translation font.
  settings.translation_font = FontFileFace{kDevanagariFont, 0};
  const auto runs = build_font_runs(kKshatriya, settings, kNoSystemFonts);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].face, face_of(kDevanagariSerifFont));
}

// --- lines ---

TEST(ComplexShaping, LinesWithNothingToDrawGiveNoImage) {
  SKIP_WITHOUT_FONT(kDevanagariFont);
  const FontSettingsSnapshot settings = noto_settings();
  struct Case {
    const char* name;
    std::string text;
    float size;
    // Zero means there is nothing to measure, and an empty optional means no face covers the text;
    // callers can tell the two apart.
    std::optional<float> advance;  // of complex_line_advance
  };
  const float inf = std::numeric_limits<float>::infinity();
  for (const Case& c : std::initializer_list<Case>{
           {"size 0.5", kKshatriya, 0.5f, 0.0f},
           {"infinite size", kKshatriya, inf, 0.0f},
           {"NaN size", kKshatriya, std::nanf(""), 0.0f},
           {"only ZWSP", "\u200B\u200B\u200B", 24, 0.0f},
       }) {
    EXPECT_FALSE(rasterize_complex_line(c.text, c.size, 1, settings, kNoSystemFonts)) << c.name;
    EXPECT_EQ(complex_line_advance(c.text, c.size, 1, settings, kNoSystemFonts), c.advance) << c.name;
  }
  // A line no face covers does not shape at all.
  EXPECT_FALSE(rasterize_complex_line(kKshatriya, 24, 1, FontSettingsSnapshot{}, kNoSystemFonts));
  EXPECT_EQ(complex_line_advance(kKshatriya, 24, 1, FontSettingsSnapshot{}, kNoSystemFonts), std::nullopt);
}

TEST(ComplexShaping, BlankLineGivesNoImage) {
  SKIP_WITHOUT_FONT(kDevanagariFont);
  FontSettingsSnapshot settings;
  settings.custom_font = FontFileFace{kDevanagariFont, 0};
  // Makes sure the spaces did get a face, so the absent image below comes from glyphs without ink
  // and not from a missing font.
  ASSERT_EQ(build_font_runs("   ", settings, kNoSystemFonts).size(), 1u);
  EXPECT_FALSE(rasterize_complex_line("   ", 24, 1, settings, kNoSystemFonts));
  EXPECT_GT(complex_line_advance("   ", 24, 1, settings, kNoSystemFonts).value_or(0), 0);
}

TEST(ComplexShaping, LineImageSitsOnTheBaselineWithItsGlyphsJoined) {
  SKIP_WITHOUT_FONT(kDevanagariFont);
  const FontSettingsSnapshot settings = noto_settings();
  const float size = 32;
  const auto image = rasterize_complex_line(kKshatriya, size, 1, settings, kNoSystemFonts);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->pixels.size(), std::size_t{image->width} * image->height);

  // The size is the face's height from descender to ascender, for the outlines and the shaping alike.
  const ShapingFaceRef face = face_of(kDevanagariFont);
  // The descent is negative below the baseline, so subtracting it adds its depth. With an ascent
  // of 900, a descent of -300 and 1000 units per em, size 32 shapes at 32 * 1000 / 1200, about
  // 26.7 pixels per em.
  const float height = face->face->ascent_unscaled() - face->face->descent_unscaled();
  const auto run = shape_run_harfbuzz(*face->bytes, 0, kKshatriya, size * *face->face->units_per_em() / height, 1);
  ASSERT_TRUE(run);
  EXPECT_EQ(image->advance, run->advance);
  EXPECT_EQ(complex_line_advance(kKshatriya, size, 1, settings, kNoSystemFonts), run->advance);

  // So the headline runs unbroken over the whole word: some row is inked from the first column to the last.
  const auto inked_columns = [&](std::uint32_t row) {
    const auto pixels = std::span(image->pixels).subspan(std::size_t{row} * image->width, image->width);
    return std::ranges::count_if(pixels, [](std::uint8_t p) { return p != 0; });
  };
  std::int64_t widest = 0;
  for (std::uint32_t row = 0; row < image->height; ++row) widest = std::max<std::int64_t>(widest, inked_columns(row));
  // At most two columns of the best row may be blank, so a wider gap between letters that should
  // join fails.
  EXPECT_GE(widest, std::int64_t(image->width) - 2);

  // Ink above the baseline and a little below it (the conjunct's descending stroke), starting near the pen;
  // solid strokes fully covered, and the crop leaves no empty border.
  EXPECT_LT(image->top, -10);
  // Rows count downwards from the baseline: a top of -25 with a height of 30 ends at 5, below it.
  EXPECT_GT(image->top + std::int32_t(image->height), 0);
  EXPECT_GE(image->left, -2);
  EXPECT_LE(image->left, 4);
  EXPECT_EQ(*std::ranges::max_element(image->pixels), 255);
  EXPECT_GT(inked_columns(0), 0);
  EXPECT_GT(inked_columns(image->height - 1), 0);
}

// Finite positive scales are held between 0.1 and 4. Zero, negative, NaN and infinite ones become
// 1 instead of the nearest limit, and drawing and measuring must agree on this.
TEST(ComplexShaping, HorizontalScaleIsClamped) {
  SKIP_WITHOUT_FONT(kDevanagariFont);
  const FontSettingsSnapshot settings = noto_settings();
  struct Case {
    float given;
    float drawn;
  };
  for (const Case& c : {Case{10, 4}, Case{0.01f, 0.1f}, Case{0, 1}, Case{-2, 1}, Case{std::nanf(""), 1},
                        Case{std::numeric_limits<float>::infinity(), 1}}) {
    SCOPED_TRACE(c.given);
    const auto given = rasterize_complex_line(kKshatriya, 40, c.given, settings, kNoSystemFonts);
    const auto drawn = rasterize_complex_line(kKshatriya, 40, c.drawn, settings, kNoSystemFonts);
    ASSERT_TRUE(given && drawn);
    EXPECT_EQ(given->pixels, drawn->pixels);
    EXPECT_EQ(given->width, drawn->width);
    EXPECT_EQ(given->advance, drawn->advance);
    EXPECT_EQ(complex_line_advance(kKshatriya, 40, c.given, settings, kNoSystemFonts), drawn->advance);
  }
  const auto wide = rasterize_complex_line(kKshatriya, 40, 4, settings, kNoSystemFonts);
  const auto plain = rasterize_complex_line(kKshatriya, 40, 1, settings, kNoSystemFonts);
  EXPECT_FLOAT_EQ(wide->advance, 4 * plain->advance);
  // The image is cropped to its ink, so its width need not be exactly four times as large, unlike
  // the advance.
  EXPECT_GT(wide->width, 3 * plain->width);
  EXPECT_EQ(wide->height, plain->height);
}

TEST(ComplexShaping, LongLineIsCutAtTheCanvasWidthButKeepsItsAdvance) {
  SKIP_WITHOUT_FONT(kDevanagariFont);
  const FontSettingsSnapshot settings = noto_settings();
  std::string text;
  for (int i = 0; i < 200; ++i) text += kKshatriya + " ";
  const float size = 48;
  const auto image = rasterize_complex_line(text, size, 1, settings, kNoSystemFonts);
  ASSERT_TRUE(image);
  // The sum below places the pen this many pixels in from the canvas's left edge, with left
  // counted from the pen: a left of 1 and a width of 1000 end at canvas column 1025.
  const std::int32_t padding = 24;
  EXPECT_GT(image->advance, 2.0f * kComplexLineMaxWidth);
  EXPECT_EQ(complex_line_advance(text, size, 1, settings, kNoSystemFonts), image->advance);
  // Drawn up to the canvas's right edge (less at most a glyph) and no further.
  const std::int32_t right = image->left + padding + std::int32_t(image->width);
  EXPECT_LE(right, std::int32_t(kComplexLineMaxWidth));
  EXPECT_GE(right, std::int32_t(kComplexLineMaxWidth) - 2 * padding);
  EXPECT_LE(image->height, kComplexLineMaxHeight);
}

TEST(ComplexShaping, HugeSizeStaysWithinTheCanvas) {
  SKIP_WITHOUT_FONT(kDevanagariFont);
  const FontSettingsSnapshot settings = noto_settings();
  for (const float size : {3000.0f, 1.0e30f, std::numeric_limits<float>::max()}) {
    const auto image = rasterize_complex_line(kKshatriya, size, 1, settings, kNoSystemFonts);
    // No image is an accepted outcome as well; what matters is that an enormous size never yields
    // dimensions beyond the canvas.
    if (image) {
      EXPECT_LE(image->width, kComplexLineMaxWidth) << size;
      EXPECT_LE(image->height, kComplexLineMaxHeight) << size;
    }
  }
}

// --- Arabic in the custom font ---

TEST(ComplexShaping, CustomFontShapesArabicOnlyWhenItDrawsTheWholeLine) {
  SKIP_WITHOUT_FONT(kArabicFont);
  FontSettingsSnapshot with_custom;
  with_custom.custom_font = FontFileFace{kArabicFont, 0};
  FontSettingsSnapshot without_layout;
  // Keeps the outlines and the character map, so only the absent layout tables can make its case
  // false.
  without_layout.custom_font = FontFileFace{font_without_layout(kArabicFont, "arabic-no-layout.ttf"), 0};
  struct Case {
    const char* name;
    std::string text;
    const FontSettingsSnapshot& settings;
    bool want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"Arabic words", "مرحبا بالعالم", with_custom, true},
           {"with joiners, marks and a digit", "مَر\u200Dحبا ٣", with_custom, true},
           {"one Latin letter", "مرحبا a", with_custom, false},
           {"no Arabic letter", "12, 34.", with_custom, false},
           {"a character the face lacks", "مرحبا 永", with_custom, false},
           {"empty after stripping", "\u200F\u200B", with_custom, false},
           {"no custom font", "مرحبا", FontSettingsSnapshot{}, false},
           {"custom font without layout tables", "مرحبا", without_layout, false},
       })
    EXPECT_EQ(custom_font_shapes_arabic(c.text, c.settings), c.want) << c.name;
}

}  // namespace
}  // namespace quillmere::render
