/*
 * Turns one line of complex-script text into a cropped coverage image, or into its advance alone,
 * and answers whether the custom font can shape an Arabic line. The text is stripped of invisible
 * format characters, cut into runs by a search for covering faces, and shaped run by run with
 * HarfBuzz. Measuring stops there; drawing goes on to fill a canvas with the glyph outlines and
 * crop it. Both go through shape_line, so a line measures as wide as it draws. The mutable state
 * kept here between calls is the face cache behind load_shaping_face, and run cutting relies on it
 * because faces are compared by pointer.
 */
#include "quillmere-render/src/shaping/complex_shaping.hpp"

#include <hb.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <map>
#include <system_error>
#include <utility>

#include "platform/sync/poisonable_mutex.hpp"
#include "platform/text/ascii.hpp"
#include "platform/text/utf8.hpp"
#include "quillmere-render/src/font/coverage_raster.hpp"
#include "quillmere-render/src/font/system_fonts.hpp"
#include "quillmere-render/src/shaping/text_shaping.hpp"

namespace quillmere::render {
namespace {
// Every file-local name lives here: the folder's files are compiled together.
namespace complex_line {

namespace fs = std::filesystem;

// --- the font files tried per shaping class ---

struct ClassFonts {
  // Must be lower case: FaceSearch::find looks for it in a lower-cased file name, so a capital
  // letter here would match nothing.
  std::string_view keyword;
  std::vector<std::string> names;
};

// These numbers are row indexes into class_fonts_table and must agree with what shaping_font_class
// returns: row 15 is arabic, 16 hebrew, 17 cjk and 18 roboto.
constexpr std::uint8_t kArabicClass = 15;
constexpr std::uint8_t kLastLayoutClass = 16;  // classes up to here need a face with layout tables
constexpr std::uint8_t kCjkClass = 17;
constexpr std::uint8_t kOtherClass = 18;

// Most scripts are tried as Noto's sans variable, sans UI variable, sans, sans UI and serif variable files.
std::vector<std::string> noto_names(std::string_view script) {
  // For "Lao" the first name is NotoSansLao-VF.ttf and the last NotoSerifLao-VF.ttf. The script
  // must be spelled as in the file names, capitals included, because the names are joined to a
  // folder and looked up as they are.
  const std::string s(script);
  return {"NotoSans" + s + "-VF.ttf", "NotoSans" + s + "UI-VF.ttf", "NotoSans" + s + "-Regular.ttf",
          "NotoSans" + s + "UI-Regular.ttf", "NotoSerif" + s + "-VF.ttf"};
}

// The keyword and file names of each shaping class, in the order they are tried.
const std::array<ClassFonts, 19>& class_fonts_table() {
  // The row's position is its shaping class, so a row inserted or moved shifts the classes after
  // it and breaks the constants above. Within a row, earlier names win over later ones in the same
  // folder.
  static const std::array<ClassFonts, 19> table = {{
      {"devanagari", noto_names("Devanagari")},
      {"bengali", noto_names("Bengali")},
      {"gurmukhi", noto_names("Gurmukhi")},
      {"gujarati", noto_names("Gujarati")},
      {"oriya",
       {"NotoSansOriya-VF.ttf", "NotoSansOriyaUI-VF.ttf", "NotoSansOriya-Regular.ttf", "NotoSansOriyaUI-Regular.ttf"}},
      {"tamil", noto_names("Tamil")},
      {"telugu", noto_names("Telugu")},
      {"kannada", noto_names("Kannada")},
      {"malayalam", noto_names("Malayalam")},
      {"sinhala", noto_names("Sinhala")},
      {"thai",
       {"NotoSansThai-VF.ttf", "NotoSansThaiUI-VF.ttf", "NotoSansThai-Regular.ttf", "NotoSansThaiUI-Regular.ttf",
        "NotoSansThai-VariableFont_wdth,wght.ttf", "NotoSerifThai-VF.ttf"}},
      {"lao", noto_names("Lao")},
      {"tibetan",
       {"NotoSerifTibetan-VF.ttf", "NotoSerifTibetan-Regular.ttf", "NotoSansTibetan-VF.ttf",
        "NotoSansTibetan-Regular.ttf"}},
      {"myanmar", noto_names("Myanmar")},
      {"khmer", noto_names("Khmer")},
      {"arabic",
       {"NotoNaskhArabic-VF.ttf", "NotoNaskhArabicUI-VF.ttf", "NotoSansArabic-VF.ttf", "NotoNaskhArabic-Regular.ttf",
        "NotoSansArabic-Regular.ttf", "NotoSansArabicUI-Regular.ttf", "NotoSansArabic-VariableFont_wdth,wght.ttf"}},
      {"hebrew",
       {"NotoSansHebrew-VF.ttf", "NotoSansHebrew-Regular.ttf", "NotoSansHebrew-VariableFont_wdth,wght.ttf",
        "NotoSerifHebrew-VF.ttf"}},
      {"cjk", {"NotoSansCJKsc-Regular.otf", "NotoSansCJK-Regular.ttc", "Konatu.ttf", "ume-pmo3.ttf"}},
      {"roboto",
       {"Roboto-Regular.ttf", "RobotoStatic-Regular.ttf", "RobotoFlex-Regular.ttf", "NotoSans-Regular.ttf",
        "NotoSans-VF.ttf", "NotoSansCJKsc-Regular.otf", "NotoSansCJK-Regular.ttc", "Konatu.ttf",
        "NotoSansSymbols-Regular-Subsetted.ttf", "NotoSansSymbols-Regular-Subsetted2.ttf"}},
  }};
  return table;
}

const ClassFonts& class_fonts(std::uint8_t shaping_class) {
  const auto& table = class_fonts_table();
  // A class past the table falls back to the last row, roboto, instead of reading out of bounds:
  // class 40 becomes row 18.
  return table[std::min<std::size_t>(shaping_class, table.size() - 1)];
}

constexpr char32_t kZwnj = 0x200C;
constexpr char32_t kZwj = 0x200D;

// The four ranges are the printable ASCII characters other than the space, digits and letters. The
// run builder lets these join a run without comparing classes.
bool is_ascii_punctuation(char32_t c) {
  return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) || (c >= 0x7B && c <= 0x7E);
}

bool is_ascii_letter(char32_t c) { return (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z'); }

// --- the face cache ---

struct FaceKeyLess {
  using is_transparent = void;
  // Together with is_transparent this lets the map be searched with a string_view key, so a cache
  // hit builds no std::string.
  template <typename A, typename B>
  bool operator()(const A& a, const B& b) const {
    // Path first, then face index, so two faces of one collection file are separate entries. Both
    // sides are viewed as string_view, which gives stored and lookup keys the same order.
    const int order = std::string_view(a.first).compare(std::string_view(b.first));
    return order < 0 || (order == 0 && a.second < b.second);
  }
};

using FaceResult = std::expected<ShapingFaceRef, std::string>;
using FaceCache = std::map<std::pair<std::string, std::uint32_t>, FaceResult, FaceKeyLess>;

// Created on first use and kept for the life of the process. Taking the lock can fail, so callers
// test what lock() returns and go on without the cache when they get nothing.
platform::sync::PoisonableMutex<FaceCache>& face_cache() {
  static platform::sync::PoisonableMutex<FaceCache> cache;
  return cache;
}

// No bounds check: the caller must have made sure that at + 3 lies inside the data.
std::uint32_t read_be32(std::span<const std::uint8_t> data, std::uint64_t at) {
  return (std::uint32_t{data[at]} << 24) | (std::uint32_t{data[at + 1]} << 16) | (std::uint32_t{data[at + 2]} << 8) |
         std::uint32_t{data[at + 3]};
}

// Like read_be32 it does not check bounds; the caller guarantees that the whole tag fits at this
// offset.
bool tag_at(std::span<const std::uint8_t> data, std::uint64_t at, std::string_view tag) {
  return std::equal(tag.begin(), tag.end(), data.begin() + static_cast<std::ptrdiff_t>(at),
                    [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

FaceResult read_face(const std::string& path, std::uint32_t face_index) {
  // Either failure is returned with the path in front, and load_shaping_face stores that text as
  // the cached result.
  auto bytes = read_font_file_bytes(path);
  if (!bytes) return std::unexpected(path + ": " + bytes.error());
  auto shared = std::make_shared<const FontBytes>(std::move(*bytes));
  // Has to come before the return statement, which moves `shared` into the new face and leaves
  // this pointer empty.
  const bool layout = font_has_layout_tables(*shared, face_index);
  auto face = load_font_face(shared, face_index);
  if (!face) return std::unexpected(path + ": " + face.error());
  // The raw bytes stay with the parsed face because shape_run_harfbuzz reads them in place for
  // every run; dropping them here would leave the shaper without its font.
  return std::make_shared<const ShapingFace>(ShapingFace{std::move(shared), std::move(*face), face_index, layout});
}

// --- the run builder's face search ---

class FaceSearch {
public:
  // Only references are kept, so the settings and paths must outlive the search. build_font_runs
  // makes one search per line, which is what limits the folder listing to once per line.
  FaceSearch(const FontSettingsSnapshot& settings, const ShapingFontPaths& paths) : settings_(settings), paths_(paths) {}

  // The first face that loads and has a glyph for `c`, in the fixed order of places; null when none.
  ShapingFaceRef find(char32_t c, std::uint8_t shaping_class) {
    // The custom font comes first, but for classes 0 to 16 it also needs layout tables: a glyph
    // alone is not enough for scripts whose letters join or reorder. Without them the search moves
    // on, even though the font has the character.
    if (settings_.custom_font) {
      if (ShapingFaceRef face = try_face(settings_.custom_font->path, settings_.custom_font->face_index, c);
          face && (shaping_class > kLastLayoutClass || face->has_layout))
        return face;
    }
    // Unlike the custom font, the translation font is accepted on glyph coverage alone, whatever
    // the class.
    if (settings_.translation_font)
      if (ShapingFaceRef face = try_face(settings_.translation_font->path, settings_.translation_font->face_index, c))
        return face;

    const ClassFonts& own = class_fonts(shaping_class);
    // The host's added folders are searched before the system folders, so a font supplied by the
    // host wins over an installed one of the same name.
    if (ShapingFaceRef face = try_named(settings_.font_dirs, own.names, c)) return face;
    if (ShapingFaceRef face = try_named(paths_.system_folders, own.names, c)) return face;
    for (const fs::path& file : paths_.system_files) {
      const std::string name = file.filename().string();
      // System files with unlisted names are matched by keyword: for class 15, a file called
      // MyArabic.ttf qualifies because its lower-cased name contains "arabic". Face 0 is used for
      // these.
      if (platform::text::ascii_lower(name).find(own.keyword) == std::string::npos) continue;
      if (ShapingFaceRef face = try_face(file.string(), 0, c)) return face;
    }
    // Fallback to the general and then the CJK names, for characters their own class's fonts lack.
    // The character's own class was tried above and is skipped, so class 18 tries only the CJK
    // names here.
    for (const std::uint8_t other : {kOtherClass, kCjkClass}) {
      if (other == shaping_class) continue;
      const ClassFonts& fonts = class_fonts(other);
      if (ShapingFaceRef face = try_named(settings_.font_dirs, fonts.names, c)) return face;
      if (ShapingFaceRef face = try_named(paths_.system_folders, fonts.names, c)) return face;
    }
    // Last resort: any font file in the added folders, whatever its name. It is the costliest
    // step, since files are loaded one after another until one covers the character, though the
    // cache keeps later lookups cheap.
    for (const fs::path& file : added_folder_files())
      if (ShapingFaceRef face = try_face(file.string(), 0, c)) return face;
    return nullptr;
  }

private:
  static ShapingFaceRef try_face(const std::string& path, std::uint32_t face_index, char32_t c) {
    FaceResult face = load_shaping_face(path, face_index);
    // Glyph 0 is the font's missing-glyph entry, so it counts as not covered. A load failure gets
    // the same answer, which lets the search simply go on to the next candidate.
    if (!face || !*face || (*face)->face->glyph_id(c) == 0) return nullptr;
    // Moves out of the local copy that load_shaping_face returned; the cache entry keeps its own
    // reference.
    return std::move(*face);
  }

  static ShapingFaceRef try_named(std::span<const std::string> folders, std::span<const std::string> names,
                                  char32_t c) {
    // Folders are the outer loop, so a later name in the first folder beats the first name in the
    // second folder.
    for (const std::string& folder : folders)
      for (const std::string& name : names) {
        const fs::path path = fs::path(folder) / name;
        std::error_code error;
        // The error_code form reports trouble as false instead of throwing. Skipping here also
        // keeps an absent file out of the face cache, where its failure would be remembered even
        // if the file appeared later.
        if (!fs::exists(path, error)) continue;
        if (ShapingFaceRef face = try_face(path.string(), 0, c)) return face;
      }
    return nullptr;
  }

  // The added folders' font files, each folder's sorted by path; listed once per line.
  const std::vector<fs::path>& added_folder_files() {
    // A flag and not a test for an empty list: folders that hold no fonts would otherwise be
    // scanned again for each uncovered character.
    if (!added_files_listed_) {
      added_files_listed_ = true;
      for (const std::string& folder : settings_.font_dirs) {
        std::vector<fs::path> files = scan_font_files(fs::path(folder));
        sort_font_paths(files);
        // Appended folder by folder, so the order of the host's folders outranks the sorting
        // inside each one.
        added_files_.insert(added_files_.end(), files.begin(), files.end());
      }
    }
    return added_files_;
  }

  const FontSettingsSnapshot& settings_;
  const ShapingFontPaths& paths_;
  bool added_files_listed_ = false;
  std::vector<fs::path> added_files_;
};

// --- lines ---

bool usable_size(float size) { return std::isfinite(size) && size >= 1.0f; }

float clamp_horizontal_scale(float scale) {
  // Not finite, zero and negative all mean no stretching, while a small positive value is only
  // limited: 0 gives 1.0 but 0.05 gives 0.1. The negated comparison also turns away NaN.
  if (!std::isfinite(scale) || !(scale > 0.0f)) return 1.0f;
  return std::clamp(scale, 0.1f, 4.0f);
}

// A face's vertical extent in font units; faces whose ascent does not exceed their descent draw nothing.
std::optional<float> face_height(const GlyphFont& face) {
  // The descent is negative below the baseline, so the subtraction adds the two parts: ascent 900
  // and descent -300 give a height of 1200.
  const float height = face.ascent_unscaled() - face.descent_unscaled();
  if (!std::isfinite(height) || !(height > 0.0f)) return std::nullopt;
  return height;
}

// The size at which a run is shaped. A line's size is the height from the face's descender to its
// ascender, as its outlines are drawn and as every other line is; HarfBuzz places glyphs per em, so
// the run is shaped at the em that gives that height. Shaped at the line's size itself, the glyphs
// would be spaced wider than they are drawn, and joined scripts would fall apart.
float run_shaping_size(const GlyphFont& face, float size) {
  const std::optional<float> height = face_height(face);
  const std::optional<float> upem = face.units_per_em();
  // When the em or the height is unusable the line's size is used unchanged, so the run can still
  // be shaped and advance the pen even where its glyphs are not drawn.
  if (!height || !upem || !(*upem > 0.0f)) return size;
  // With 1000 units per em and a height of 1200, a line size of 24 is shaped at 24 * 1000 / 1200 =
  // 20 pixels per em.
  return size * *upem / *height;
}

// runs[i] and shaped[i] belong together: shape_line appends one shaped result per run in the same
// order, and the rasterizer indexes both with one counter.
struct ShapedLineRuns {
  std::vector<FontRun> runs;
  std::vector<ShapedRun> shaped;
  float advance = 0;
};

// The runs of a stripped, non-empty line, each shaped; none when no face covers it or a run fails.
std::optional<ShapedLineRuns> shape_line(std::string_view stripped, float size, float scale,
                                         const FontSettingsSnapshot& settings, const ShapingFontPaths& paths) {
  ShapedLineRuns line;
  line.runs = build_font_runs(stripped, settings, paths);
  if (line.runs.empty()) return std::nullopt;
  line.shaped.reserve(line.runs.size());
  for (const FontRun& run : line.runs) {
    // HarfBuzz gets the run's own font bytes, kept alive by run.face for the whole call.
    auto shaped = shape_run_harfbuzz(*run.face->bytes, run.face->face_index, run.text,
                                     run_shaping_size(*run.face->face, size), scale);
    if (!shaped) return std::nullopt;
    // Runs are laid side by side in text order, so the line's advance is the plain sum of theirs.
    // The rasterizer moves its pen by the same amounts.
    line.advance += shaped->advance;
    line.shaped.push_back(std::move(*shaped));
  }
  return line;
}

// A double as an integer, saturated into the range of int64 (NaN as 0): every pixel quantity below is
// bounded afterwards, but sizes and advances come from the caller and from font data.
std::int64_t saturate(double value) {
  // NaN needs its own test because clamp would let it through and converting it to an integer is
  // undefined. The limit of 9.0e18 lies just under the int64 maximum of about 9.22e18, so the cast
  // is in range for everything else.
  if (std::isnan(value)) return 0;
  return static_cast<std::int64_t>(std::clamp(value, -9.0e18, 9.0e18));
}

// One coverage byte per pixel, row after row with no padding, so a pixel lies at row * width +
// column.
struct Canvas {
  std::vector<std::uint8_t> pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};


// Draws one glyph's outline with its origin at (x, y) into the canvas, each pixel raised to the glyph's
// coverage. Only the part of the glyph's box inside the canvas is rasterised: the accumulator presses
// what lies left of it onto its edge, so the visible coverage is the same as over the whole box.
// `raster` is the line's one raster, made on first use and reset for each glyph.
void draw_glyph(Canvas& canvas, std::optional<CoverageRaster>& raster, const Outline& outline, float x, float y,
                float sx, float sy) {
  // The position is split into whole and fractional parts, and the box is rounded outward on the
  // fraction before the whole part is added back. With x = 10.25 and a scaled left edge of -1.5,
  // floor(-1.25) + 10 gives column 8.
  const float ix = std::trunc(x);
  const float fx = x - ix;
  const float iy = std::trunc(y);
  const float fy = y - iy;
  const OutlineBounds& b = outline.bounds;
  const double left = std::floor(double{b.min_x * sx + fx}) + ix;
  // Outlines have y pointing up and the canvas has it pointing down, so the highest outline point
  // gives the top row and the lowest gives the bottom.
  const double top = std::floor(double{fy - b.max_y * sy}) + iy;
  const double right = std::ceil(double{fx + b.max_x * sx}) + ix;
  const double bottom = std::ceil(double{fy - b.min_y * sy}) + iy;
  // Broken bounds must end here: saturate would turn NaN into 0 and an infinity into a huge edge,
  // and clipping would then make a plausible box out of them.
  if (!std::isfinite(left) || !std::isfinite(top) || !std::isfinite(right) || !std::isfinite(bottom)) return;

  const std::int64_t clip_left = std::max<std::int64_t>(saturate(left), 0);
  const std::int64_t clip_top = std::max<std::int64_t>(saturate(top), 0);
  const std::int64_t clip_right = std::min<std::int64_t>(saturate(right), canvas.width);
  const std::int64_t clip_bottom = std::min<std::int64_t>(saturate(bottom), canvas.height);
  // Nothing of the box falls on the canvas. The test also guarantees that the two differences
  // below are positive before they become unsigned.
  if (clip_left >= clip_right || clip_top >= clip_bottom) return;

  const auto raster_width = static_cast<std::uint32_t>(clip_right - clip_left);
  const auto raster_height = static_cast<std::uint32_t>(clip_bottom - clip_top);
  // The clipped box cannot be larger than the canvas, so the canvas area is the natural limit for
  // the raster.
  const std::uint64_t max_pixels = std::uint64_t{canvas.width} * canvas.height;
  // If the raster cannot be reset or created, only this glyph is left out; the caller carries on
  // with the next one, and the pen has already moved.
  if (raster) {
    if (!raster->reset(raster_width, raster_height, max_pixels)) return;
  } else {
    raster = CoverageRaster::create(raster_width, raster_height, max_pixels);
    if (!raster) return;
  }
  // The raster's own origin is the corner of the clipped box, so map shifts points there and flips
  // y. With y = 40, origin_y = 25 and a scaled height of 12, the point lands on raster row 40 - 25
  // - 12 = 3.
  const auto origin_x = static_cast<float>(clip_left);
  const auto origin_y = static_cast<float>(clip_top);
  const auto map = [&](OutlinePoint p) { return RasterPoint{p.x * sx + x - origin_x, y - origin_y - p.y * sy}; };
  for (const OutlineSegment& segment : outline.segments) {
    // The kind decides how many points are meaningful: two for a line, three for a quadratic and
    // four for a cubic, end points included.
    const auto& p = segment.points;
    switch (segment.kind) {
      case OutlineSegment::Kind::Line: raster->add_line(map(p[0]), map(p[1])); break;
      case OutlineSegment::Kind::Quadratic: raster->add_quadratic(map(p[0]), map(p[1]), map(p[2])); break;
      case OutlineSegment::Kind::Cubic: raster->add_cubic(map(p[0]), map(p[1]), map(p[2]), map(p[3])); break;
    }
  }

  // The cells hold changes in coverage, not coverage itself, so they only make sense as a running
  // sum from left to right. The sum carries on from one row into the next, so cells must be read
  // in order and rows cannot be skipped.
  const std::span<const float> cells = raster->accumulation();
  const std::uint32_t w = raster->width();
  float sum = 0;
  for (std::uint32_t row = 0; row < raster->height(); ++row) {
    std::uint8_t* out = canvas.pixels.data() + (static_cast<std::size_t>(clip_top) + row) * canvas.width +
                        static_cast<std::size_t>(clip_left);
    const float* in = cells.data() + std::size_t{row} * w;
    for (std::uint32_t col = 0; col < w; ++col) {
      // The absolute value makes the contour direction irrelevant, and the cap at 1 keeps
      // overlapping contours within a byte. A sum of -0.5 gives 0.5 * 255 + 0.5 = 128.
      sum += in[col];
      // Rounded half up: the value is never negative.
      const auto coverage = static_cast<std::uint8_t>(std::min(std::fabs(sum), 1.0f) * 255.0f + 0.5f);
      // Taking the larger value keeps neighbouring glyphs from erasing each other where their
      // boxes overlap, and joins do not add up to a darker spot: 120 drawn over 200 stays 200.
      out[col] = std::max(out[col], coverage);
    }
  }
}

}  // namespace complex_line
}  // namespace

const ShapingFontPaths& ShapingFontPaths::system() {
  // Built once, on the first call, and safe to reach from several threads because a function-local
  // static is initialised exactly once. The folder strings are copied, but system_files is a span,
  // so the list behind it must stay alive as long as this object.
  static const ShapingFontPaths paths = [] {
    ShapingFontPaths system;
    for (const std::string_view folder : system_font_folders()) system.system_folders.emplace_back(folder);
    system.system_files = system_font_files();
    return system;
  }();
  return paths;
}

FontSettingsSnapshot snapshot_font_registry() { return FontRegistry::process().snapshot(); }

// Reads the font's table directory straight from the bytes, without the parsed face. Data that is
// too short, or an index the file does not have, gives false and not an error.
bool font_has_layout_tables(std::span<const std::uint8_t> data, std::uint32_t face_index) {
  using complex_line::read_be32;
  using complex_line::tag_at;
  std::uint64_t directory = 0;
  if (data.size() >= 12 && tag_at(data, 0, "ttcf")) {
    // A collection starts with a 12-byte header, the face count at offset 8, followed by one
    // 4-byte directory offset per face. Face 2 therefore has its offset at 12 + 4 * 2 = 20.
    const std::uint64_t offset_at = 12 + 4 * std::uint64_t{face_index};
    // The size check has to pass before the offset itself is read. The arithmetic is 64-bit, so a
    // large index cannot wrap around into the valid range.
    if (face_index >= read_be32(data, 8) || data.size() < offset_at + 4) return false;
    directory = read_be32(data, offset_at);
  } else if (face_index != 0) {
    // A file that is not a collection holds just face 0.
    return false;
  }
  // The 12-byte directory header must fit, which covers the two count bytes read next. The offset
  // comes from the file and may point anywhere.
  if (directory + 12 > data.size()) return false;
  // The table count is a big-endian 16-bit number at offset 4 of the directory. Capping it at 256
  // limits the work a nonsensical count can cause.
  const std::uint32_t tables = std::min<std::uint32_t>((std::uint32_t{data[directory + 4]} << 8) | data[directory + 5],
                                                       256);
  for (std::uint32_t i = 0; i < tables; ++i) {
    // Records are 16 bytes each and begin with the tag, so record 3 starts 12 + 48 = 60 bytes into
    // the directory. A directory cut short ends the search with what was found so far.
    const std::uint64_t record = directory + 12 + 16 * std::uint64_t{i};
    if (record + 16 > data.size()) break;
    if (tag_at(data, record, "GSUB") || tag_at(data, record, "GPOS")) return true;
  }
  return false;
}

std::expected<ShapingFaceRef, std::string> load_shaping_face(const std::string& path, std::uint32_t face_index) {
  auto& cache = complex_line::face_cache();
  // The lock lives only for this if statement, so it is released before the file is read. When it
  // cannot be taken, the lookup is skipped and the file is read anew.
  if (auto held = cache.lock()) {
    // A stored failure is returned just like a stored face, so a broken file is not tried again in
    // this process.
    if (const auto found = (*held)->find(std::pair<std::string_view, std::uint32_t>(path, face_index));
        found != (*held)->end())
      return found->second;
  }
  // Read and parsed outside the lock; when another thread stored the same file meanwhile, its result wins,
  // so one (path, face) pair is always one face object.
  complex_line::FaceResult result = complex_line::read_face(path, face_index);
  // try_emplace leaves `result` alone when the key already exists, and either way the stored entry
  // is what gets returned as a copy. Returning `result` itself would hand out a second object for
  // the same face and split runs that compare by pointer.
  if (auto held = cache.lock()) return (*held)->try_emplace({path, face_index}, std::move(result)).first->second;
  // Reached only without the lock, so nothing has been moved out of `result`; the face is usable
  // but not cached.
  return result;
}

// Works greedily from left to right: a character stays in the current run if it can, and only
// otherwise is a face searched for it. Text that no face covers yields an empty vector.
std::vector<FontRun> build_font_runs(std::string_view text, const FontSettingsSnapshot& settings,
                                     const ShapingFontPaths& paths) {
  std::vector<FontRun> runs;
  complex_line::FaceSearch search(settings, paths);
  // The shaping class of the current run's last character that is not white space.
  std::optional<std::uint8_t> last_class;
  const auto append = [&](FontRun& run, char32_t c, std::string_view bytes, bool valid) {
    // Valid characters are copied byte for byte. For malformed input the decoder's code point is
    // encoded instead, so the run text given to HarfBuzz stays well-formed.
    if (valid) run.text.append(bytes);
    else platform::text::append_utf8(run.text, c);
    // White space leaves the class alone, so words of one script separated by spaces stay in one
    // run. Punctuation does change it; a following letter of another class then goes through the
    // face search, and the run still continues if that returns the same face.
    if (!platform::text::is_unicode_white_space(c)) last_class = shaping_font_class(c);
  };

  for (std::size_t pos = 0; pos < text.size();) {
    const platform::text::Utf8Char ch = platform::text::next_utf8(text, pos);
    const std::string_view bytes = text.substr(pos, ch.length);
    pos += ch.length;
    const char32_t c = ch.code_point;
    const std::uint8_t shaping_class = shaping_font_class(c);

    if (!runs.empty()) {
      FontRun& run = runs.back();
      const GlyphFont& face = *run.face->face;
      bool joins = false;
      // Joiners and combining marks stay with the preceding text even if the face lacks them: they
      // act on the character before them, and HarfBuzz could not combine the two across a run
      // boundary.
      if (c == complex_line::kZwnj || c == complex_line::kZwj || is_combining_mark(c))
        joins = true;
      else if (platform::text::is_unicode_white_space(c) || complex_line::is_ascii_punctuation(c))
        joins = face.has_glyph(c);
      else
        joins = last_class == shaping_class && face.has_glyph(c);
      if (joins) {
        append(run, c, bytes, ch.valid);
        continue;
      }
    }

    ShapingFaceRef face = search.find(c, shaping_class);
    if (!face) {
      // A character no face covers is kept in the current run, where the shaper decides what to
      // show for it. Before the first run there is nowhere to put it, so it is dropped.
      if (!runs.empty()) append(runs.back(), c, bytes, ch.valid);
      continue;
    }
    // This compares pointers, which works because the cache returns one object per path and face
    // index. Two searches ending at the same file thus extend one run.
    if (runs.empty() || runs.back().face != face) {
      runs.push_back({std::move(face), {}});
      // Forgets the previous run's class, which matters when the new run begins with white space:
      // append then sets no class, and the next letter is searched for instead of being matched
      // against the old run.
      last_class.reset();
    }
    append(runs.back(), c, bytes, ch.valid);
  }
  return runs;
}

std::expected<ShapedRun, std::string> shape_run_harfbuzz(std::span<const std::uint8_t> font_bytes,
                                                         std::uint32_t face_index, std::string_view text, float size,
                                                         float horizontal_scale) {
  // HarfBuzz takes the blob length as unsigned and the text length as int, so both are checked
  // before the narrowing casts below.
  if (font_bytes.size() > UINT_MAX) return std::unexpected("font too large for the shaper");
  if (text.size() > static_cast<std::size_t>(INT_MAX)) return std::unexpected("run text too long for the shaper");

  // One deleter with an overload per HarfBuzz type serves all four unique_ptrs, so every early
  // return releases what was created up to then.
  struct HbDestroy {
    void operator()(hb_blob_t* blob) const { hb_blob_destroy(blob); }
    void operator()(hb_face_t* face) const { hb_face_destroy(face); }
    void operator()(hb_font_t* font) const { hb_font_destroy(font); }
    void operator()(hb_buffer_t* buffer) const { hb_buffer_destroy(buffer); }
  };
  // The bytes outlive the blob, so HarfBuzz reads them in place and frees nothing.
  std::unique_ptr<hb_blob_t, HbDestroy> blob(hb_blob_create(reinterpret_cast<const char*>(font_bytes.data()),
                                                            static_cast<unsigned>(font_bytes.size()),
                                                            HB_MEMORY_MODE_READONLY, nullptr, nullptr));
  if (!blob) return std::unexpected("the shaper could not take the font bytes");
  std::unique_ptr<hb_face_t, HbDestroy> face(hb_face_create(blob.get(), face_index));
  // The face holds its own reference to the blob, so ours can be dropped at once; the same goes
  // for the face after the font is created.
  blob.reset();
  if (!face) return std::unexpected("the shaper could not open the face");
  // The lower bound of 1 keeps the division by upem below from dividing by zero, and the upper
  // bound lets it fit the int that hb_font_set_scale takes.
  const unsigned upem = std::clamp(hb_face_get_upem(face.get()), 1u, static_cast<unsigned>(INT_MAX));
  std::unique_ptr<hb_font_t, HbDestroy> font(hb_font_create(face.get()));
  face.reset();
  if (!font) return std::unexpected("the shaper could not create a font");
  // Positions come back in font units.
  hb_font_set_scale(font.get(), static_cast<int>(upem), static_cast<int>(upem));
  std::unique_ptr<hb_buffer_t, HbDestroy> buffer(hb_buffer_create());
  if (!buffer) return std::unexpected("the shaper could not create a buffer");
  // The run is passed as a whole, offset 0 and full length, so HarfBuzz sees no text from
  // neighbouring runs and cannot join letters across them.
  hb_buffer_add_utf8(buffer.get(), text.data(), static_cast<int>(text.size()), 0, static_cast<int>(text.size()));
  // Must follow the text, which the guess is based on, and precede hb_shape, which needs direction
  // and script to be set.
  hb_buffer_guess_segment_properties(buffer.get());
  hb_shape(font.get(), buffer.get(), nullptr, 0);
  // Buffer calls do not report failed allocations one by one; the buffer remembers them, so this
  // one check covers adding the text and shaping it.
  if (!hb_buffer_allocation_successful(buffer.get())) return std::unexpected("the shaper ran out of memory");

  unsigned info_count = 0;
  unsigned position_count = 0;
  const hb_glyph_info_t* infos = hb_buffer_get_glyph_infos(buffer.get(), &info_count);
  const hb_glyph_position_t* positions = hb_buffer_get_glyph_positions(buffer.get(), &position_count);
  // Missing arrays count as no glyphs, which gives an empty but successful run; the rasterizer
  // checks for that case across the whole line.
  const unsigned count = (infos && positions) ? std::min(info_count, position_count) : 0;

  // Converts font units to pixels: at size 20 and 1000 units per em, s is 0.02, so an advance of
  // 550 becomes 11 pixels, or 22 with a horizontal scale of 2.
  const float s = size / static_cast<float>(upem);
  const float x_scale = horizontal_scale * s;
  ShapedRun run;
  run.glyphs.reserve(count);
  for (unsigned i = 0; i < count; ++i) {
    // Only the horizontal values are stretched; the vertical offset uses the plain scale, so marks
    // keep their height. After hb_shape the codepoint field holds a glyph index and no longer a
    // character.
    const ShapedGlyph glyph{x_scale * static_cast<float>(positions[i].x_advance),
                            x_scale * static_cast<float>(positions[i].x_offset),
                            s * static_cast<float>(positions[i].y_offset),
                            static_cast<GlyphId>(infos[i].codepoint & 0xFFFF)};
    run.advance += glyph.advance;
    run.glyphs.push_back(glyph);
  }
  buffer.reset();
  font.reset();
  return run;
}

std::optional<ComplexLineImage> rasterize_complex_line(std::string_view text, float size, float horizontal_scale) {
  // The snapshot is a temporary that lives until the call returns, which covers the references the
  // face search keeps to it.
  return rasterize_complex_line(text, size, horizontal_scale, snapshot_font_registry(), ShapingFontPaths::system());
}

std::optional<ComplexLineImage> rasterize_complex_line(std::string_view text, float size, float horizontal_scale,
                                                       const FontSettingsSnapshot& settings,
                                                       const ShapingFontPaths& paths) {
  using complex_line::saturate;
  const std::string stripped = strip_invisible_format_chars(text);
  if (!complex_line::usable_size(size) || stripped.empty()) return std::nullopt;
  const float scale = complex_line::clamp_horizontal_scale(horizontal_scale);

  const auto line = complex_line::shape_line(stripped, size, scale, settings, paths);
  if (!line) return std::nullopt;
  // Minimum extents, so a face with a shallow ascent or descent does not shrink the canvas: a size
  // of 40 gives at least 32 above and 10 below the baseline.
  float ascent = 0.8f * size;
  float descent = 0.25f * size;
  bool any_glyph = false;
  for (std::size_t i = 0; i < line->runs.size(); ++i) {
    any_glyph = any_glyph || !line->shaped[i].glyphs.empty();
    const GlyphFont& face = *line->runs[i].face->face;
    if (const auto height = complex_line::face_height(face)) {
      // The same scale as the outlines use: ascent 900 in a height of 1200 at size 40 is 30
      // pixels, so the minimum of 32 stands. The tallest run decides for the whole line.
      ascent = std::max(ascent, face.ascent_unscaled() * size / *height);
      descent = std::max(descent, -face.descent_unscaled() * size / *height);
    }
  }
  if (!any_glyph) return std::nullopt;
  const float total = line->advance;

  // The canvas: the line with padding on both sides, room above and below for marks that reach past the
  // face's extent, bounded to kComplexLineMaxWidth × kComplexLineMaxHeight.
  // In doubles: sizes up to the largest float keep every sum finite.
  const double padding = std::max(std::ceil(0.5 * size), 10.0);
  // For size 40, ascent 32, descent 10 and an advance of 100, the padding is 20 and the rooms are
  // 36 and 24. The canvas becomes 140 wide and 36 + 24 + 42 = 102 high.
  const double room_above = std::max(std::ceil(0.9 * size), 18.0);
  const double room_below = std::max(std::ceil(0.6 * size), 12.0);
  const double wide = std::ceil(double{total}) + 2.0 * padding;
  const double tall = room_above + room_below + std::ceil(double{ascent} + double{descent});
  complex_line::Canvas canvas;
  // The lower bound of 1 keeps the canvas non-empty even for a negative or NaN width, which the
  // crop test further down depends on.
  canvas.width = static_cast<std::uint32_t>(std::clamp<std::int64_t>(saturate(wide), 1, kComplexLineMaxWidth));
  canvas.height = static_cast<std::uint32_t>(std::clamp<std::int64_t>(saturate(tall), 1, kComplexLineMaxHeight));
  canvas.pixels.assign(std::size_t{canvas.width} * canvas.height, 0);
  // Rounded to a whole row, so that image.top is a whole number; with the numbers above it is row
  // 68.
  const double baseline = std::round(double{ascent} + room_above);

  float pen = static_cast<float>(padding);
  // One outline and one raster for the whole line: no allocation per glyph once they have grown.
  Outline outline;
  std::optional<CoverageRaster> raster;
  for (std::size_t i = 0; i < line->runs.size(); ++i) {
    const GlyphFont& face = *line->runs[i].face->face;
    const auto height = complex_line::face_height(face);
    // This matches the scale the run was shaped at: at size 24, height 1200 and 1000 units per em,
    // 24 / 1200 and 20 / 1000 are both 0.02. Changing one without the other would pull the glyphs
    // apart or push them together.
    const float sx = height ? size * scale / *height : 0.0f;
    const float sy = height ? size / *height : 0.0f;
    for (const ShapedGlyph& glyph : line->shaped[i].glyphs) {
      // The offsets move only this glyph's drawing and not the pen, so a shifted mark leaves the
      // glyphs after it in place.
      const float x = pen + glyph.dx;
      const float y = static_cast<float>(baseline) - glyph.dy;
      // Advanced before the checks below, so a glyph that cannot be drawn still takes up its space
      // and the pen keeps in step with line->advance.
      pen += glyph.advance;
      if (!height) continue;
      if (face.outline_into(glyph.glyph, outline)) complex_line::draw_glyph(canvas, raster, outline, x, y, sx, sy);
    }
  }

  // Cropped to the drawn pixels.
  std::uint32_t min_x = canvas.width, min_y = canvas.height, max_x = 0, max_y = 0;
  for (std::uint32_t row = 0; row < canvas.height; ++row) {
    const std::uint8_t* pixels = canvas.pixels.data() + std::size_t{row} * canvas.width;
    for (std::uint32_t col = 0; col < canvas.width; ++col) {
      // Any non-zero coverage counts as drawn, so faint edge pixels are kept in the crop.
      if (pixels[col] == 0) continue;
      min_x = std::min(min_x, col);
      max_x = std::max(max_x, col);
      min_y = std::min(min_y, row);
      max_y = std::max(max_y, row);
    }
  }
  // With nothing drawn the minimums still equal the canvas size and the maximums are still 0, so
  // this catches a line of blanks alone.
  if (min_x > max_x || min_y > max_y) return std::nullopt;

  ComplexLineImage image;
  // Both ends are inclusive, hence the added 1: columns 23 to 61 make a width of 39.
  image.width = max_x - min_x + 1;
  image.height = max_y - min_y + 1;
  image.pixels.resize(std::size_t{image.width} * image.height);
  for (std::uint32_t row = 0; row < image.height; ++row) {
    const std::uint8_t* from = canvas.pixels.data() + std::size_t{min_y + row} * canvas.width + min_x;
    std::copy_n(from, image.width, image.pixels.data() + std::size_t{row} * image.width);
  }
  // Clamped, though whatever was drawn lies within the canvas and its padding.
  image.left = static_cast<std::int32_t>(std::clamp(double(min_x) - padding, double(INT32_MIN), double(INT32_MAX)));
  // With the baseline on row 68 and the first drawn row 40, top is -28. The left edge works the
  // same way against the padding, so ink that starts before the pen gives a negative value.
  image.top = static_cast<std::int32_t>(std::clamp(double(min_y) - baseline, double(INT32_MIN), double(INT32_MAX)));
  image.advance = total;
  return image;
}

std::optional<float> complex_line_advance(std::string_view text, float size, float horizontal_scale) {
  return complex_line_advance(text, size, horizontal_scale, snapshot_font_registry(), ShapingFontPaths::system());
}

std::optional<float> complex_line_advance(std::string_view text, float size, float horizontal_scale,
                                          const FontSettingsSnapshot& settings, const ShapingFontPaths& paths) {
  const std::string stripped = strip_invisible_format_chars(text);
  if (!complex_line::usable_size(size) || stripped.empty()) return 0.0f;
  // Uses the same scale limit and the same shaping as rasterize_complex_line, so for equal input
  // the result equals the image's advance, without any canvas being made.
  const auto line = complex_line::shape_line(stripped, size, complex_line::clamp_horizontal_scale(horizontal_scale),
                                             settings, paths);
  if (!line) return std::nullopt;
  return line->advance;
}

bool custom_font_shapes_arabic(std::string_view text) {
  return custom_font_shapes_arabic(text, snapshot_font_registry());
}

bool custom_font_shapes_arabic(std::string_view text, const FontSettingsSnapshot& settings) {
  const std::string stripped = strip_invisible_format_chars(text);
  if (stripped.empty() || !settings.custom_font) return false;
  // Goes through the same cache and key as FaceSearch::find, so the face judged here is the one
  // that the run builder tries first.
  const auto custom = load_shaping_face(settings.custom_font->path, settings.custom_font->face_index);
  if (!custom || !*custom || !(*custom)->has_layout) return false;
  const GlyphFont& face = *(*custom)->face;
  bool arabic = false;
  for (std::size_t pos = 0; pos < stripped.size();) {
    const platform::text::Utf8Char ch = platform::text::next_utf8(stripped, pos);
    pos += ch.length;
    const char32_t c = ch.code_point;
    // Control characters, white space and the two joiners need no glyph of their own, so a font
    // without them is not turned down.
    if (c <= 0x20 || (c >= 0x7F && c <= 0x9F) || platform::text::is_unicode_white_space(c) ||
        c == complex_line::kZwnj || c == complex_line::kZwj)
      continue;
    // A single ASCII letter rejects the line even if the font has it, while digits and punctuation
    // only need a glyph.
    if (complex_line::is_ascii_letter(c) || !face.has_glyph(c)) return false;
    // At least one character of the Arabic class is required, so a line that the font covers
    // completely but that holds none still gives false.
    arabic = arabic || shaping_font_class(c) == complex_line::kArabicClass;
  }
  return arabic;
}

}  // namespace quillmere::render
