// The coverage of real glyphs against FreeType's anti-aliased renderer on the same unhinted outline,
// scaled and moved by the same sub-pixel fraction.

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include FT_BITMAP_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quillmere-app/files/tests/font_test_support.hpp"
#include "quillmere-app/raster/src/session/raster_session.hpp"
#include "quillmere-app/raster/src/text/glyph_images.hpp"
#include "quillmere-render/src/font/freetype_face.hpp"

namespace quillmere::app {
namespace {

// A FreeType face of its own, beside the engine's.
class ReferenceFace {
public:
  // Failure is not thrown: the face stays null and usable() reports it. The explicit reset makes
  // sure that the destructor does not release a face that was never opened.
  ReferenceFace(const std::string& path, std::uint32_t index) {
    if (FT_Init_FreeType(&library_) != 0) return;
    if (FT_New_Face(library_, path.c_str(), index, &face_) != 0) face_ = nullptr;
  }
  // The face goes first, because closing the library also destroys the faces that belong to it.
  ~ReferenceFace() {
    if (face_) FT_Done_Face(face_);
    if (library_) FT_Done_FreeType(library_);
  }
  // A copy would release the same two handles a second time.
  ReferenceFace(const ReferenceFace&) = delete;
  ReferenceFace& operator=(const ReferenceFace&) = delete;

  // Must be checked before render(), which reads through the face pointer without a test of its
  // own.
  [[nodiscard]] bool usable() const { return face_ != nullptr; }

  // The glyph of `c` at text size `size` (descender to ascender), pen at (fraction, fraction) in raster
  // pixels (y down): coverage per pixel relative to the pen's whole-pixel position.
  struct Rendered {
    // Row by row from the top, one byte per pixel and no padding between rows.
    std::vector<std::uint8_t> coverage;
    int left = 0, top = 0, width = 0, height = 0;
    // Pixels outside the box read as 0, so a caller can walk an area larger than the glyph.
    [[nodiscard]] int at(int x, int y) const {
      if (x < left || y < top || x >= left + width || y >= top + height) return 0;
      return coverage[(y - top) * width + (x - left)];
    }
  };
  // Draws the glyph twice. The first pass lets FreeType choose the bitmap box; the second fills
  // that box from a finely flattened copy of the outline. A failure gives a result of width 0,
  // which the caller must check. Although const, the method overwrites the glyph slot of the face.
  [[nodiscard]] Rendered render(char32_t c, float size, float fraction) const {
    Rendered out;
    const FT_UInt glyph = FT_Get_Char_Index(face_, c);
    if (FT_Load_Glyph(face_, glyph, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) != 0) return out;
    // The descender is negative, so the difference is the full height. With 1901 and −483, size 24
    // gives 24 / 2384, about 0.01 pixel per font unit.
    const double scale = size / static_cast<double>(face_->ascender - face_->descender);
    FT_Outline& outline = face_->glyph->outline;
    for (int i = 0; i < outline.n_points; ++i) {
      FT_Vector& p = outline.points[i];
      // FreeType outlines use 1/64 pixel units: an x of 1.25 pixels is stored as 80. The fraction
      // is subtracted from y because moving the pen down lowers a y that grows upwards.
      p.x = std::lround((p.x * scale + fraction) * 64.0);
      p.y = std::lround((p.y * scale - fraction) * 64.0);  // FreeType's y grows upwards
    }
    if (FT_Render_Glyph(face_->glyph, FT_RENDER_MODE_NORMAL) != 0) return out;
    out.left = face_->glyph->bitmap_left;
    // bitmap_top counts rows from the baseline up to the top edge; negated, it becomes a y that
    // grows downwards, so 7 gives −7.
    out.top = -face_->glyph->bitmap_top;
    out.width = static_cast<int>(face_->glyph->bitmap.width);
    out.height = static_cast<int>(face_->glyph->bitmap.rows);
    out.coverage.assign(static_cast<std::size_t>(out.width) * out.height, 0);
    // FreeType's renderer on the same outline flattened to 1/256 of each curve first, into the box it
    // chose: its own curve steps (coarse for cubics) would otherwise put edges up to 43/255 off.
    (void)FT_Load_Glyph(face_, glyph, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP);
    Polyline poly;
    poly.scale = scale;
    poly.fraction = fraction;
    const FT_Outline_Funcs funcs{&Polyline::move, &Polyline::line, &Polyline::conic, &Polyline::cubic, 0, 0};
    if (FT_Outline_Decompose(&face_->glyph->outline, &funcs, &poly) != 0) return {};
    // A contour is closed when the next one starts; the last has no successor and is closed here.
    poly.end_contour();
    FT_Outline fine{};
    if (FT_Outline_New(library_, static_cast<FT_UInt>(poly.points.size()), static_cast<FT_Int>(poly.ends.size()),
                       &fine) != 0)
      return {};
    for (std::size_t i = 0; i < poly.points.size(); ++i) {
      // Moves the points from pen-relative to box-relative coordinates, with the bottom edge of
      // the box at y = 0. With top −7 and height 9, a point 2 pixels below the baseline goes from
      // −2 to 0.
      fine.points[i].x = std::lround((poly.points[i].first - out.left) * 64.0);
      fine.points[i].y = std::lround((poly.points[i].second + out.top + out.height) * 64.0);
      fine.tags[i] = FT_CURVE_TAG_ON;
    }
    // A short holds indices up to 32767, which at 256 points per curve is room for about 127
    // curves in a glyph.
    for (std::size_t i = 0; i < poly.ends.size(); ++i) fine.contours[i] = static_cast<short>(poly.ends[i]);
    FT_Bitmap target;
    FT_Bitmap_Init(&target);
    target.width = static_cast<unsigned>(out.width);
    target.rows = static_cast<unsigned>(out.height);
    // A positive pitch stores the top row first, which is the order at() reads.
    target.pitch = out.width;
    target.pixel_mode = FT_PIXEL_MODE_GRAY;
    target.num_grays = 256;
    target.buffer = out.coverage.data();
    const FT_Error rendered = FT_Outline_Get_Bitmap(library_, &fine, &target);
    // Released before the result is tested, so that both ways out free the outline.
    FT_Outline_Done(library_, &fine);
    if (rendered != 0) return {};
    return out;
  }

private:
  // An outline's contours as points of a fine polyline, in pixels (y up).
  struct Polyline {
    double scale = 1, fraction = 0;
    std::vector<std::pair<double, double>> points;
    // Index of the last point of each contour, the form in which FreeType stores contours: 4
    // points and then 3 give {3, 6}.
    std::vector<int> ends;
    // FreeType passes a curve's control and end points but not its start, so the current point is
    // kept here.
    std::pair<double, double> last;
    std::pair<double, double> at(const FT_Vector* v) const { return {v->x * scale + fraction, v->y * scale - fraction}; }
    // Adds nothing when there are no points yet, as at the first move, or when the last contour is
    // already closed.
    void end_contour() {
      if (!points.empty() && (ends.empty() || ends.back() != static_cast<int>(points.size()) - 1))
        ends.push_back(static_cast<int>(points.size()) - 1);
    }
    // The old contour must be closed before the new point is added, or that point would count as
    // its last one. Returning 0 lets the decomposition go on.
    static int move(const FT_Vector* to, void* user) {
      auto& p = *static_cast<Polyline*>(user);
      p.end_contour();
      p.last = p.at(to);
      p.points.push_back(p.last);
      return 0;
    }
    static int line(const FT_Vector* to, void* user) {
      auto& p = *static_cast<Polyline*>(user);
      p.last = p.at(to);
      p.points.push_back(p.last);
      return 0;
    }
    static int conic(const FT_Vector* c, const FT_Vector* to, void* user) {
      auto& p = *static_cast<Polyline*>(user);
      const auto a = p.last, b = p.at(c), e = p.at(to);
      // Starts at 1 because the start point is already in the list. At i = 256, u is 0 and the
      // point is exactly the curve's end.
      for (int i = 1; i <= 256; ++i) {
        const double t = i / 256.0, u = 1 - t;
        p.points.push_back({u * u * a.first + 2 * u * t * b.first + t * t * e.first,
                            u * u * a.second + 2 * u * t * b.second + t * t * e.second});
      }
      p.last = e;
      return 0;
    }
    static int cubic(const FT_Vector* c1, const FT_Vector* c2, const FT_Vector* to, void* user) {
      auto& p = *static_cast<Polyline*>(user);
      const auto a = p.last, b = p.at(c1), d = p.at(c2), e = p.at(to);
      // The same stepping as for conics, with the four cubic weights u³, 3u²t, 3ut² and t³.
      for (int i = 1; i <= 256; ++i) {
        const double t = i / 256.0, u = 1 - t;
        p.points.push_back({u * u * u * a.first + 3 * u * u * t * b.first + 3 * u * t * t * d.first + t * t * t * e.first,
                            u * u * u * a.second + 3 * u * u * t * b.second + 3 * u * t * t * d.second +
                                t * t * t * e.second});
      }
      p.last = e;
      return 0;
    }
  };

  FT_Library library_ = nullptr;
  FT_Face face_ = nullptr;
};

TEST(GlyphCoverage, MatchesFreeTypeOnRealGlyphs) {
  struct Face {
    const char* family;
    std::u32string chars;
  };
  const Face faces[] = {{"DejaVu Sans", U"Ag@"}, {"Noto Sans CJK JP", U"永"}};
  for (const Face& f : faces) {
    const auto found = testing::fontconfig_face(f.family);
    if (!found) GTEST_SKIP() << "fonts-dejavu-core and fonts-noto-cjk are installed by scripts/setup";
    const ReferenceFace reference(found->first, found->second);
    ASSERT_TRUE(reference.usable());
    const GlyphFontRef font = render::load_font_face(render::read_font_file_bytes(found->first).value(), found->second).value();
    for (const char32_t c : f.chars)
      for (const float size : {13.0f, 24.0f, 64.0f})
        for (const float fraction : {0.0f, 0.25f, 0.5f}) {
          const std::string what = std::string(f.family) + " U+" + std::to_string(static_cast<std::uint32_t>(c)) +
                                   " size " + std::to_string(size) + " at " + std::to_string(fraction);
          // The pen lies inside pixel (0, 0), so the image position uses the same origin as the
          // reference's left and top. Colour does not matter, as the comparison reads alpha alone.
          const GlyphImageResult ours = rasterize_glyph_image(*font, c, 0xFFFFFF, std::nullopt, fraction, fraction, size, 1);
          // The outer result is empty on a refusal, the inner one when there is nothing to draw;
          // neither may happen here.
          ASSERT_TRUE(ours && *ours) << what;
          const PlacedImage& image = **ours;
          const ReferenceFace::Rendered theirs = reference.render(c, size, fraction);
          ASSERT_GT(theirs.width, 0) << what;
          // Compares over the union of both boxes. A pixel that lies in one box counts with its
          // full value, so a misplaced image cannot pass unnoticed.
          const int left = std::min(image.x, theirs.left);
          const int top = std::min(image.y, theirs.top);
          const int right = std::max(image.x + static_cast<int>(image.image.width), theirs.left + theirs.width);
          const int bottom = std::max(image.y + static_cast<int>(image.image.height), theirs.top + theirs.height);
          long total = 0;
          int worst = 0;
          for (int y = top; y < bottom; ++y)
            for (int x = left; x < right; ++x) {
              int mine = 0;
              const int u = x - image.x;
              const int v = y - image.y;
              if (u >= 0 && v >= 0 && u < static_cast<int>(image.image.width) && v < static_cast<int>(image.image.height))
                mine = image.image.pixels[(static_cast<std::size_t>(v) * image.image.width + u) * 4 + 3];
              const int difference = std::abs(mine - theirs.at(x, y));
              total += difference;
              worst = std::max(worst, difference);
            }
          // Averaged over the whole union, blank pixels included: a 10 × 10 area may differ by
          // less than 100 in total. The separate limit on the worst pixel catches a local error
          // that the mean would hide.
          const double mean = static_cast<double>(total) / ((right - left) * (bottom - top));
          EXPECT_LT(mean, 1.0) << what << " (mean difference in 1/255)";
          EXPECT_LE(worst, 32) << what;
        }
  }
  EXPECT_EQ(take_cpu_raster_error(), std::nullopt);
}

}  // namespace
}  // namespace quillmere::app
