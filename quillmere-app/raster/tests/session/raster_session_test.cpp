/*
 * Checks the raster session's per-thread state: the recorded error, the missing-glyph flag and
 * list, and the installed font and glyph cache. Taking a value empties its slot, so the order of
 * the takes inside a test is part of what it checks. Guards from install_cpu_font_session set the
 * error and flag aside and bring them back when destroyed, while the list of missing characters
 * carries on across sessions.
 */
#include "quillmere-app/raster/src/session/raster_session.hpp"

#include <gtest/gtest.h>

#include <memory>

#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quillmere-app/raster/tests/session/clean_session.hpp"
#include "quillmere-render/tests/font/glyph_only_font.hpp"

namespace quillmere::app {
namespace {

// Every test starts and ends with empty slots on its thread.
class RasterSessionTest : public testing::CleanSessionTest {};

TEST_F(RasterSessionTest, RasterBudget) {
  struct Case {
    std::uint32_t width, height;
    bool made;
  };
  // Both a side limit and an area limit show here. 16384 x 2048 is 33554432 pixels and passes, as
  // does 5792 x 5792 with 33547264, but 5793 x 5793 with 33558849 fails; 16385 x 1 is tiny and
  // fails on its side alone. A zero side makes an empty raster without an error.
  const Case cases[] = {
      {16384, 2048, true},  {5792, 5792, true},   {16385, 1, false}, {1, 16385, false},
      {8192, 4097, false},  {5793, 5793, false},  {0, 500, true},    {0xFFFFFFFF, 0xFFFFFFFF, false},
  };
  for (const Case& c : cases) {
    const std::optional<image::RgbaImage> raster = new_rgba_raster(c.width, c.height);
    // Taken on every round, because an error left in the slot would hide the one from the next
    // case.
    const std::optional<std::string> error = take_cpu_raster_error();
    ASSERT_EQ(raster.has_value(), c.made) << c.width << "x" << c.height;
    if (c.made) {
      EXPECT_FALSE(error);
      EXPECT_EQ(raster->width, c.width);
      EXPECT_EQ(raster->height, c.height);
      EXPECT_EQ(raster->pixels.size(), std::uint64_t{c.width} * c.height * 4);
    } else {
      EXPECT_EQ(error, "CPU raster image budget exceeded") << c.width << "x" << c.height;
    }
  }
  const std::optional<image::RgbaImage> small = new_rgba_raster(3, 2);
  ASSERT_TRUE(small);
  EXPECT_EQ(small->pixels, std::vector<std::uint8_t>(24, 0));  // transparent black
}

TEST_F(RasterSessionTest, CheckCpuRaster) {
  struct Case {
    std::uint32_t width, height;
    std::size_t bytes;
    bool valid;
  };
  // The byte count must be exactly width * height * 4, neither short nor long. The 20000 x 1
  // picture has the right count and still fails because of its side.
  const Case cases[] = {
      {10, 10, 400, true}, {10, 10, 399, false}, {10, 10, 401, false}, {20000, 1, 80000, false},
      {0, 7, 0, true},     {0, 7, 4, false},
  };
  for (const Case& c : cases) {
    const image::RgbaImage image{c.width, c.height, std::vector<std::uint8_t>(c.bytes)};
    EXPECT_EQ(check_cpu_raster(image), c.valid) << c.width << "x" << c.height << " with " << c.bytes;
    EXPECT_EQ(take_cpu_raster_error(),
              c.valid ? std::nullopt : std::optional<std::string>("invalid CPU raster RGBA image"));
  }
}

TEST_F(RasterSessionTest, TheFirstFailureOfACallWins) {
  (void)new_rgba_raster(16385, 1);
  // One pixel needs four bytes, so this is a second failure, with a message of its own that must
  // not replace the first.
  EXPECT_FALSE(check_cpu_raster(image::RgbaImage{1, 1, {}}));
  record_raster_error("CPU text raster budget exceeded");
  EXPECT_EQ(take_cpu_raster_error(), "CPU raster image budget exceeded");
  EXPECT_EQ(take_cpu_raster_error(), std::nullopt);
}

// A font that has glyphs for ASCII letters only.
class LettersFont final : public render::testing::GlyphOnlyFont {
public:
  render::GlyphId glyph_id(char32_t c) const override {
    // Glyph 0 stands for no glyph, so the character's own code serves as a nonzero id.
    return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') ? static_cast<render::GlyphId>(c) : 0;
  }
};

// A font without a single glyph.
class EmptyFont final : public render::testing::GlyphOnlyFont {
public:
  render::GlyphId glyph_id(char32_t) const override { return 0; }
};

TEST_F(RasterSessionTest, MissingCharactersAreListedOnceUpToSixtyFour) {
  note_missing_cpu_glyphs(LettersFont{}, "aあbあcあ");
  // Counting leaves the list in place, unlike the takes.
  EXPECT_EQ(missing_glyph_count(), 1u);
  EXPECT_TRUE(take_missing_glyph_flag());
  EXPECT_FALSE(take_missing_glyph_flag());
  // A character already listed still sets the flag.
  note_missing_cpu_glyphs(LettersFont{}, "あ");
  EXPECT_TRUE(take_missing_glyph_flag());
  std::string many;
  // Seventy consecutive characters, each encoded by hand as three UTF-8 bytes; U+4E00 becomes E4
  // B8 80.
  for (char32_t c = 0x4E00; c < 0x4E00 + 70; ++c) {
    const char bytes[] = {static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
                          static_cast<char>(0x80 | (c & 0x3F))};
    many.append(bytes, 3);
  }
  note_missing_cpu_glyphs(LettersFont{}, many);
  const std::vector<char32_t> list = take_missing_glyphs();
  // The character listed earlier holds the first place, leaving 63 for the new ones, so the last
  // listed is 0x4E00 + 62 and the remaining seven are dropped.
  ASSERT_EQ(list.size(), 64u);
  EXPECT_EQ(list[0], U'あ');
  EXPECT_EQ(list[1], char32_t{0x4E00});
  EXPECT_EQ(list[63], char32_t{0x4E00 + 62});
  // Taking the list does not clear the flag.
  EXPECT_TRUE(take_missing_glyph_flag());
  EXPECT_TRUE(take_missing_glyphs().empty());
  // The 65th distinct character is not listed but sets the flag.
  note_missing_cpu_glyphs(LettersFont{}, many.substr(3 * 69));
  EXPECT_TRUE(take_missing_glyph_flag());
}

TEST_F(RasterSessionTest, InvisibleCharactersNeverCountAsMissing) {
  // Mostly the two ends of each exempt range, while the counted characters below sit just outside
  // them; 0x2065 lies in the gap between two ranges.
  const char32_t never[] = {0x00,   0x1F,   0x7F,   0x9F,   0xAD,   0x061C, 0x200B, 0x200F, 0x202A,
                            0x202E, 0x2060, 0x2064, 0x2066, 0x2069, 0xFEFF};
  for (char32_t c : never) EXPECT_TRUE(glyph_never_missing(c)) << std::hex << std::uint32_t{c};
  const char32_t counted[] = {0x20, 0xA0, 0xAC, 0xAE, 0x061B, 0x200A, 0x2010, 0x2065, 0x206A, 0xFEFE, 0xFFFD};
  for (char32_t c : counted) EXPECT_FALSE(glyph_never_missing(c)) << std::hex << std::uint32_t{c};
  // Tab, soft hyphen, zero width space, byte order mark and newline. The font lacks all of them,
  // so only the exemption can keep the flag unset.
  note_missing_cpu_glyphs(EmptyFont{}, "\t\xC2\xAD\xE2\x80\x8B\xEF\xBB\xBF\n");
  EXPECT_FALSE(take_missing_glyph_flag());
  // An ill-formed byte is the replacement character, which a font may lack.
  note_missing_cpu_glyphs(LettersFont{}, "a\xFF");
  EXPECT_EQ(take_missing_glyphs(), std::vector<char32_t>{0xFFFD});
}

TEST_F(RasterSessionTest, InstallClearsTheCallsOutcomeAndRestoreBringsItBackLifo) {
  const auto outer_font = std::make_shared<const LettersFont>();
  const auto outer_cache = std::make_shared<CpuGlyphCache>();
  // Error and flag are set before the first install so that the end of the test can see them
  // return.
  record_raster_error("before any session");
  note_missing_glyph(U'x');
  {
    const CpuFontSessionGuard outer = install_cpu_font_session(outer_font, outer_cache);
    EXPECT_EQ(cpu_font_session(), outer_font);
    EXPECT_EQ(cpu_glyph_cache_session(), outer_cache);
    EXPECT_FALSE(take_missing_glyph_flag());         // cleared for the call
    EXPECT_EQ(take_cpu_raster_error(), std::nullopt);  // saved, not visible
    record_raster_error("outer failure");
    note_missing_glyph(U'y');
    {
      const CpuFontSessionGuard inner = install_cpu_font_session(std::make_shared<const EmptyFont>(), nullptr);
      EXPECT_NE(cpu_font_session(), outer_font);
      EXPECT_EQ(cpu_glyph_cache_session(), nullptr);
      // The flag set for U'y' is hidden by the inner install and must reappear once that guard is
      // gone.
      EXPECT_FALSE(take_missing_glyph_flag());
      record_raster_error("inner failure, never taken");
    }
    // The inner call's error is discarded; the outer call's comes back with its flag.
    EXPECT_EQ(cpu_font_session(), outer_font);
    EXPECT_EQ(cpu_glyph_cache_session(), outer_cache);
    EXPECT_TRUE(take_missing_glyph_flag());
    EXPECT_EQ(take_cpu_raster_error(), "outer failure");
  }
  // With the outer guard gone, no cache is installed, and the error and flag from before it are
  // visible again.
  EXPECT_EQ(cpu_glyph_cache_session(), nullptr);
  EXPECT_EQ(take_cpu_raster_error(), "before any session");
  EXPECT_TRUE(take_missing_glyph_flag());
  // The list spans the calls.
  EXPECT_EQ(take_missing_glyphs(), (std::vector<char32_t>{U'x', U'y'}));
}

TEST_F(RasterSessionTest, AMovedGuardRestoresOnce) {
  record_raster_error("kept");
  std::optional<CpuFontSessionGuard> held;
  {
    CpuFontSessionGuard guard = install_cpu_font_session(nullptr, nullptr);
    // The moved-from guard is destroyed at the end of this block and must restore nothing; only
    // the guard now held may do so.
    held.emplace(std::move(guard));
  }
  EXPECT_EQ(take_cpu_raster_error(), std::nullopt);  // still inside the session
  held.reset();
  EXPECT_EQ(take_cpu_raster_error(), "kept");
}

TEST_F(RasterSessionTest, WithoutAFontTheSessionRecordsItsAbsence) {
  note_session_missing_glyphs("あ");
  EXPECT_FALSE(take_missing_glyph_flag());
  // Noting characters without a font is silent. This has to be checked before cpu_font_session()
  // is called, as that call records the error expected below.
  EXPECT_EQ(take_cpu_raster_error(), std::nullopt);
  EXPECT_EQ(cpu_font_session(), nullptr);
  EXPECT_EQ(take_cpu_raster_error(), "CPU font session not initialized");
}

TEST_F(RasterSessionTest, TheSessionFontDecidesWhatIsMissing) {
  const CpuFontSessionGuard guard = install_cpu_font_session(CpuFontSession{std::make_shared<const LettersFont>(), nullptr});
  // The font has A and b but no digits, so only the 1 is listed.
  note_session_missing_glyphs("Ab1");
  EXPECT_TRUE(take_missing_glyph_flag());
  EXPECT_EQ(take_missing_glyphs(), std::vector<char32_t>{U'1'});
}

TEST_F(RasterSessionTest, EachThreadHasItsOwnSlots) {
  record_raster_error("engine thread");
  note_missing_glyph(U'z');
  // Starting values that no empty slot would give, so the checks prove that the thread really
  // wrote its results.
  std::optional<std::string> other_error = "unset";
  std::size_t other_count = 99;
  std::thread([&] {
    other_error = take_cpu_raster_error();
    other_count = missing_glyph_count();
    record_raster_error("other thread");
  }).join();
  // Reading these is sound only after the join, which orders the thread's writes before them.
  EXPECT_EQ(other_error, std::nullopt);
  EXPECT_EQ(other_count, 0u);
  // The other thread emptied and then filled its own error slot; neither step may touch this one.
  EXPECT_EQ(take_cpu_raster_error(), "engine thread");
  EXPECT_EQ(missing_glyph_count(), 1u);
}

}  // namespace
}  // namespace quillmere::app
