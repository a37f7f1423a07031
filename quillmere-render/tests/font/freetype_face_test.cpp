/*
 * Compares faces made by load_font_face with FreeType called directly on the same file, then
 * checks contours, kerning, collections and file reading on fixtures. The reference side reads
 * unscaled font units, so numbers can be compared exactly, without a tolerance. Outlines are
 * stored as segments rather than points, so a helper converts them back to a point count before
 * comparing. The comparison with installed fonts is skipped when fontconfig does not find a
 * family; the other tests need only the fixtures.
 */
#include "quillmere-render/src/font/freetype_face.hpp"

#include <gtest/gtest.h>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "quillmere-render/tests/font/font_fixtures.hpp"
#include "quillmere-render/tests/font/fontconfig_face.hpp"

namespace quillmere::render {
namespace {

using testing::fixture_font;
using testing::load_face_file;

// FreeType asked directly, as the reference: one library and face of the same file.
struct ReferenceFace {
  FT_Library library = nullptr;
  FT_Face face = nullptr;
  ReferenceFace(const std::string& path, std::uint32_t index) {
    FT_Init_FreeType(&library);
    FT_New_Face(library, path.c_str(), static_cast<FT_Long>(index), &face);
  }
  ~ReferenceFace() {
    // The face goes first, because FT_Done_FreeType also destroys the faces still open in its
    // library.
    if (face) FT_Done_Face(face);
    FT_Done_FreeType(library);
  }
};

// The points an outline holds as a face stores them: every control point, and every segment end that
// is an on-curve point of the face (a TrueType midpoint between two controls is implied, not stored).
std::size_t stored_points(const Outline& outline, const FT_Outline& reference) {
  std::size_t controls = 0;
  for (const OutlineSegment& s : outline.segments)
    controls += s.kind == OutlineSegment::Kind::Quadratic ? 1 : s.kind == OutlineSegment::Kind::Cubic ? 2 : 0;
  std::size_t on_curve = 0;
  for (short i = 0; i < reference.n_points; ++i) {
    // Off-curve points are already in `controls`.
    if (FT_CURVE_TAG(reference.tags[i]) != FT_CURVE_TAG_ON) continue;
    const OutlinePoint p{static_cast<float>(reference.points[i].x), static_cast<float>(reference.points[i].y)};
    for (const OutlineSegment& s : outline.segments)
      if (s.points[0] == p) {
        ++on_curve;
        break;
      }
  }
  return controls + on_curve;
}

// The face's answers equal FreeType's own for 200 characters of a Latin and a CJK face: advance, bounds
// and the number of points of the outline.
TEST(FreeTypeFace, MetricsAndOutlinesAgreeWithFreeType) {
  struct Case {
    const char* family;
    char32_t first;
  };
  for (const Case& c : {Case{"DejaVu Sans", 0x21}, Case{"Noto Sans CJK JP", 0x4E00}}) {
    const auto found = testing::fontconfig_face(c.family);
    if (!found) GTEST_SKIP() << c.family << " is installed by scripts/setup";
    const GlyphFontRef face = load_face_file(found->first, found->second);
    ASSERT_TRUE(face);
    const ReferenceFace ref(found->first, found->second);
    ASSERT_TRUE(ref.face);
    EXPECT_EQ(face->units_per_em(), static_cast<float>(ref.face->units_per_EM));
    EXPECT_EQ(face->ascent_unscaled(), ref.face->ascender);
    // The descender is negative, so the inner difference is the full extent: height 1200, ascender
    // 900 and descender -200 leave a gap of 100.
    EXPECT_EQ(face->line_gap_unscaled(), ref.face->height - (ref.face->ascender - ref.face->descender));
    int compared = 0;
    // Runs until 200 mapped characters are compared, skipping unmapped ones without counting them.
    // The face must therefore have that many from `first` on, as nothing else ends the loop.
    for (char32_t ch = c.first; compared < 200; ++ch) {
      const FT_UInt index = FT_Get_Char_Index(ref.face, ch);
      if (index == 0) continue;
      ++compared;
      ASSERT_EQ(face->glyph_id(ch), index) << c.family << " U+" << std::hex << static_cast<std::uint32_t>(ch);
      // FT_LOAD_NO_SCALE keeps the glyph in font units, the same units as the face's unscaled
      // answers.
      ASSERT_EQ(FT_Load_Glyph(ref.face, index, FT_LOAD_NO_SCALE), 0);
      EXPECT_EQ(face->h_advance_unscaled(static_cast<GlyphId>(index)), ref.face->glyph->metrics.horiAdvance);
      const std::optional<Outline> outline = face->outline(static_cast<GlyphId>(index));
      const FT_Outline& points = ref.face->glyph->outline;
      // A blank glyph still counts towards the 200, but has no outline to compare.
      if (points.n_points == 0) {
        EXPECT_FALSE(outline);
        continue;
      }
      ASSERT_TRUE(outline) << c.family << " U+" << std::hex << static_cast<std::uint32_t>(ch);
      FT_BBox box{};
      // The control box encloses the control points too, so it can be larger than the drawn curve;
      // the outline's bounds are expected to be that box.
      FT_Outline_Get_CBox(&points, &box);
      EXPECT_EQ(outline->bounds, (OutlineBounds{static_cast<float>(box.xMin), static_cast<float>(box.yMin),
                                                static_cast<float>(box.xMax), static_cast<float>(box.yMax)}));
      EXPECT_EQ(stored_points(*outline, points), static_cast<std::size_t>(points.n_points))
          << c.family << " U+" << std::hex << static_cast<std::uint32_t>(ch);
    }
  }
}

// Every contour ends where it began, and a glyph without contours has no outline.
TEST(FreeTypeFace, ContoursAreClosedAndSpacesHaveNoOutline) {
  const GlyphFontRef face = load_face_file(fixture_font("latin.ttf"));
  ASSERT_TRUE(face);
  EXPECT_FALSE(face->outline(face->glyph_id(U' ')));
  const std::optional<Outline> o = face->outline(face->glyph_id(U'O'));
  ASSERT_TRUE(o);
  OutlinePoint start = o->segments.front().points[0];
  for (std::size_t i = 0; i < o->segments.size(); ++i) {
    // Segments carry no contour marks. A contour ends at the last segment, or where the next one
    // starts somewhere other than this one's end.
    const bool last_of_contour = i + 1 == o->segments.size() || !(o->segments[i + 1].points[0] == o->segments[i].end());
    if (last_of_contour) {
      EXPECT_EQ(o->segments[i].end(), start) << "segment " << i;
      if (i + 1 < o->segments.size()) start = o->segments[i + 1].points[0];
    }
  }
}

TEST(FreeTypeFace, KerningComesFromTheKernTable) {
  const GlyphFontRef face = load_face_file(fixture_font("latin.ttf"));
  ASSERT_TRUE(face);
  // Kerning takes the left glyph first, and a negative value moves the second one closer.
  EXPECT_LT(face->kern_unscaled(face->glyph_id(U'A'), face->glyph_id(U'V')), 0.0f);
  EXPECT_EQ(face->kern_unscaled(face->glyph_id(U'n'), face->glyph_id(U'n')), 0.0f) << "a pair the table does not list";
}

TEST(FreeTypeFace, FacesOfAFileAndWhatIsNoFont) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::uint32_t face;
  };
  const auto collection = read_font_file_bytes(fixture_font("collection.ttc"));
  ASSERT_TRUE(collection);
  // The last two rows use a good file with a bad index. FreeType reads the bits above the low 16
  // as a named instance, so 0x10000 passed on as it is would ask for face 0 instead of being
  // refused.
  for (const Case& c : {Case{{}, 0}, Case{{'n', 'o', 't', ' ', 'a', ' ', 'f', 'o', 'n', 't'}, 0},
                        Case{{'t', 't', 'c', 'f', 0, 1, 0, 0, 0, 0, 0, 9}, 0}, Case{*collection, 3},
                        Case{*collection, 0x10000}})
    EXPECT_EQ(load_font_face(c.bytes, c.face).error(), "invalid font or face index " + std::to_string(c.face));

  const auto face2 = load_font_face(*collection, 2);
  ASSERT_TRUE(face2);
  EXPECT_TRUE((*face2)->has_glyph(U'A'));
  // The size is that of the whole collection, not of face 2 alone.
  EXPECT_EQ((*face2)->font_data().value().size(), collection->size()) << "a face hands out its file's bytes";
  EXPECT_FALSE((*face2)->glyph_raster_image(1, 16));
  EXPECT_FALSE((*face2)->glyph_svg_image(1));
  const std::vector<CodepointId> map = (*face2)->codepoint_ids();
  ASSERT_FALSE(map.empty());
  EXPECT_TRUE(std::ranges::is_sorted(map, {}, &CodepointId::code_point));
  EXPECT_TRUE(std::ranges::find(map, CodepointId{U'A', (*face2)->glyph_id(U'A')}) != map.end());
}

TEST(FreeTypeFace, HostFontFilesAreRegularFilesWithinTheCap) {
  EXPECT_TRUE(read_font_file_bytes(fixture_font("latin.ttf")));
  // The folder exists, so the refusal comes from its kind and not from a missing path.
  EXPECT_EQ(read_font_file_bytes(QUILLMERE_FONT_FIXTURES).error().find("not a regular file") != std::string::npos,
            true);
  EXPECT_FALSE(read_font_file_bytes(fixture_font("missing.ttf")));
}

}  // namespace
}  // namespace quillmere::render
