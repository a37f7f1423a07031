/*
 * Reads a host font file into memory and turns its bytes into a font object backed by FreeType.
 * Loading checks the face index, opens a library and face over the shared bytes, and hands both to
 * the font object, which copies the face-wide metrics once and answers those without locking.
 * Per-glyph questions go to FreeType under the object's mutex, because each load overwrites the
 * face's single glyph slot. Outlines are streamed out of that slot through callbacks that collect
 * line and curve segments.
 */
#include "quillmere-render/src/font/freetype_face.hpp"

#include <fcntl.h>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_ADVANCES_H
#include FT_OUTLINE_H
#include FT_TRUETYPE_TABLES_H

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "platform/fs/descriptor.hpp"

namespace quillmere::render {
namespace {

constexpr FT_Int32 kLoadFlags = FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP;
// FreeType keeps the face index in the low 16 bits of its argument; a larger index names nothing.
constexpr std::uint32_t kMaxFaceIndex = 0xFFFF;

// A FreeType library and one face over shared bytes, released together.
struct FtHandles {
  FT_Library library = nullptr;
  FT_Face face = nullptr;

  FtHandles() = default;
  FtHandles(const FtHandles&) = delete;
  FtHandles& operator=(const FtHandles&) = delete;
  // The face goes first, since FT_Done_FreeType also frees the faces still open in its library and
  // a later FT_Done_Face would touch freed memory. The null checks cover an open that stopped
  // halfway.
  ~FtHandles() {
    if (face) FT_Done_Face(face);
    if (library) FT_Done_FreeType(library);
  }
};

// Opens face `index` (or -1: only the count) of `bytes`, which must outlive the handles.
bool open_face(FtHandles& handles, std::span<const std::uint8_t> bytes, FT_Long index) {
  if (bytes.empty() || FT_Init_FreeType(&handles.library) != 0) return false;
  // FreeType keeps the pointer instead of copying the bytes. If this fails, the library stays in
  // the handles and their destructor releases it.
  return FT_New_Memory_Face(handles.library, bytes.data(), static_cast<FT_Long>(bytes.size()), index,
                            &handles.face) == 0;
}

// Gathers FT_Outline_Decompose's calls as segments in font units, closing every contour with a line.
struct OutlineSink {
  std::vector<OutlineSegment>& segments;
  OutlinePoint start;
  OutlinePoint current;
  bool open = false;

  static OutlinePoint point(const FT_Vector* v) {
    return {static_cast<float>(v->x), static_cast<float>(v->y)};
  }
  // Adds a line only when the pen is away from the start: a contour from (0,0) that stops at
  // (100,0) gains (100,0) to (0,0), one already back at (0,0) gains nothing.
  void close() {
    if (open && !(current == start)) segments.push_back({OutlineSegment::Kind::Line, {current, start}});
    open = false;
  }
  // FreeType announces only the start of a contour, so a move also ends the previous one.
  // Returning 0 lets the decomposition go on; any other value would abort it.
  static int move_to(const FT_Vector* to, void* user) {
    auto& self = *static_cast<OutlineSink*>(user);
    self.close();
    self.start = self.current = point(to);
    self.open = true;
    return 0;
  }
  static int line_to(const FT_Vector* to, void* user) {
    auto& self = *static_cast<OutlineSink*>(user);
    const OutlinePoint end = point(to);
    self.segments.push_back({OutlineSegment::Kind::Line, {self.current, end}});
    self.current = end;
    return 0;
  }
  static int conic_to(const FT_Vector* control, const FT_Vector* to, void* user) {
    auto& self = *static_cast<OutlineSink*>(user);
    const OutlinePoint end = point(to);
    self.segments.push_back({OutlineSegment::Kind::Quadratic, {self.current, point(control), end}});
    self.current = end;
    return 0;
  }
  static int cubic_to(const FT_Vector* control1, const FT_Vector* control2, const FT_Vector* to, void* user) {
    auto& self = *static_cast<OutlineSink*>(user);
    const OutlinePoint end = point(to);
    self.segments.push_back({OutlineSegment::Kind::Cubic, {self.current, point(control1), point(control2), end}});
    self.current = end;
    return 0;
  }
};

// Fields set in the constructor don't change afterwards, so their getters need no lock; whatever
// touches ft_ after construction takes lock_.
class FreeTypeFace final : public GlyphFont {
public:
  FreeTypeFace(std::shared_ptr<const FontBytes> bytes, std::unique_ptr<FtHandles> handles)
      : bytes_(std::move(bytes)), ft_(std::move(handles)) {
    const FT_Face face = ft_->face;
    // A face without units per em (a bitmap-only one reports 0) leaves this empty, which also
    // keeps pixel_scale_for from dividing by zero.
    if (face->units_per_EM > 0) units_per_em_ = static_cast<float>(face->units_per_EM);
    ascent_ = face->ascender;
    descent_ = face->descender;
    height_ = face->height;
    // The angle is 16.16 fixed point: -786432 / 65536 gives -12 degrees. Without a 'post' table it
    // stays 0.
    if (const auto* post = static_cast<const TT_Postscript*>(FT_Get_Sfnt_Table(face, FT_SFNT_POST)))
      italic_angle_ = static_cast<float>(post->italicAngle) / 65536.0f;
    glyph_count_ = static_cast<std::size_t>(std::max<FT_Long>(face->num_glyphs, 0));
  }

  std::optional<float> units_per_em() const override { return units_per_em_; }
  std::optional<PixelScale> pt_to_px_scale(float size) const override {
    return pixel_scale_for(size, units_per_em_, ascent_, descent_);
  }
  float ascent_unscaled() const override { return ascent_; }
  float descent_unscaled() const override { return descent_; }
  float height_unscaled() const override { return height_; }
  // With ascent 1900, descent -500 and height 2500 the gap is 2500 - 2400 = 100.
  float line_gap_unscaled() const override { return height_ - (ascent_ - descent_); }
  float italic_angle() const override { return italic_angle_; }

  GlyphId glyph_id(char32_t c) const override {
    const std::scoped_lock hold(lock_);
    const FT_UInt index = FT_Get_Char_Index(ft_->face, c);
    // A larger index answers "no glyph", because narrowing it would name a different one: 65537
    // would become 1.
    return index <= 0xFFFF ? static_cast<GlyphId>(index) : 0;
  }

  // From the metrics tables without loading the glyph's outline (FreeType's fast path for unscaled
  // advances); the same value the loaded glyph carries.
  float h_advance_unscaled(GlyphId id) const override {
    const std::scoped_lock hold(lock_);
    FT_Fixed advance = 0;
    // FT_LOAD_NO_SCALE makes FreeType return the advance in font units rather than 16.16 pixels,
    // so the result is cast without dividing.
    if (id >= glyph_count_ || FT_Get_Advance(ft_->face, id, kLoadFlags, &advance) != 0) return 0;
    return static_cast<float>(advance);
  }
  float h_side_bearing_unscaled(GlyphId id) const override {
    return metric(id, [](const FT_Glyph_Metrics& m, bool) { return m.horiBearingX; });
  }
  // Without vertical metrics in the face there are none: FreeType's synthesised ones are not the face's.
  float v_advance_unscaled(GlyphId id) const override {
    return metric(id, [](const FT_Glyph_Metrics& m, bool vertical) { return vertical ? m.vertAdvance : 0; });
  }
  float v_side_bearing_unscaled(GlyphId id) const override {
    return metric(id, [](const FT_Glyph_Metrics& m, bool vertical) { return vertical ? m.vertBearingY : 0; });
  }

  float kern_unscaled(GlyphId first, GlyphId second) const override {
    const std::scoped_lock hold(lock_);
    if (!FT_HAS_KERNING(ft_->face)) return 0;
    FT_Vector kerning{};
    // FT_KERNING_UNSCALED keeps the pair distance in font units, like the advances it is added to.
    if (FT_Get_Kerning(ft_->face, first, second, FT_KERNING_UNSCALED, &kerning) != 0) return 0;
    return static_cast<float>(kerning.x);
  }

  std::optional<Outline> outline(GlyphId id) const override {
    Outline out;
    if (!outline_into(id, out)) return std::nullopt;
    return out;
  }

  bool outline_into(GlyphId id, Outline& out) const override {
    const std::scoped_lock hold(lock_);
    // The lock is held until the bounds are read, since another load would replace the outline
    // that source refers to.
    if (!load(id) || ft_->face->glyph->format != FT_GLYPH_FORMAT_OUTLINE) return false;
    FT_Outline& source = ft_->face->glyph->outline;
    if (source.n_contours <= 0 || source.n_points <= 0) return false;
    // Clearing keeps the vector's capacity, so a caller passing the same outline again avoids most
    // allocations.
    out.segments.clear();
    OutlineSink sink{out.segments, {}, {}, false};
    const FT_Outline_Funcs funcs{&OutlineSink::move_to, &OutlineSink::line_to, &OutlineSink::conic_to,
                                 &OutlineSink::cubic_to, 0, 0};
    if (FT_Outline_Decompose(&source, &funcs, &sink) != 0) return false;
    // No later move follows the last contour, so it is closed here.
    sink.close();
    FT_BBox box{};
    // The control box also covers off-curve points, so it can exceed the drawn shape: a quadratic
    // (0,0), (50,100), (100,0) peaks at y 50 but yMax is 100.
    FT_Outline_Get_CBox(&source, &box);
    out.bounds = {static_cast<float>(box.xMin), static_cast<float>(box.yMin), static_cast<float>(box.xMax),
                  static_cast<float>(box.yMax)};
    return true;
  }

  std::size_t glyph_count() const override { return glyph_count_; }

  std::vector<CodepointId> codepoint_ids() const override {
    const std::scoped_lock hold(lock_);
    std::vector<CodepointId> map;
    FT_UInt index = 0;
    // FreeType reports glyph index 0 when the character map ends, which is also how a face without
    // one yields an empty list.
    for (FT_ULong c = FT_Get_First_Char(ft_->face, &index); index != 0; c = FT_Get_Next_Char(ft_->face, c, &index))
      if (index <= 0xFFFF && c <= 0x10FFFF) map.push_back({static_cast<char32_t>(c), static_cast<GlyphId>(index)});
    std::ranges::sort(map, {}, &CodepointId::code_point);
    return map;
  }

  std::optional<GlyphRasterImage> glyph_raster_image2(GlyphId, std::uint16_t) const override { return std::nullopt; }
  std::optional<GlyphRasterImage> glyph_raster_image(GlyphId, std::uint16_t) const override { return std::nullopt; }
  std::optional<GlyphSvgDocument> glyph_svg_image(GlyphId) const override { return std::nullopt; }
  // The span points into bytes_ and is valid only while something keeps those bytes alive, such as
  // this font.
  std::expected<std::span<const std::uint8_t>, std::string> font_data() const override { return *bytes_; }

private:
  // Under the lock: the glyph in the face's slot, unscaled.
  bool load(GlyphId id) const {
    // Must not lock by itself: lock_ is not recursive and the callers already hold it.
    return id < glyph_count_ && FT_Load_Glyph(ft_->face, id, kLoadFlags) == 0;
  }
  // Runs pick before releasing the lock, because the metrics it reads live in the shared glyph
  // slot.
  template <typename Pick>
  float metric(GlyphId id, Pick pick) const {
    const std::scoped_lock hold(lock_);
    if (!load(id)) return 0;
    return static_cast<float>(pick(ft_->face->glyph->metrics, FT_HAS_VERTICAL(ft_->face)));
  }

  // Declared before ft_ so that it is destroyed after it; closing the face may still use the
  // bytes.
  std::shared_ptr<const FontBytes> bytes_;  // FreeType reads the face from these bytes
  std::unique_ptr<FtHandles> ft_;
  mutable std::mutex lock_;
  std::optional<float> units_per_em_;
  float ascent_ = 0;
  float descent_ = 0;
  float height_ = 0;
  float italic_angle_ = 0;
  std::size_t glyph_count_ = 0;
};

}  // namespace

std::expected<FontBytes, std::string> read_font_file_bytes(const std::string& path) {
  namespace pfs = platform::fs;
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the regular-file check
  // below then refuses it.
  auto fd = pfs::open_at(AT_FDCWD, path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (!fd) return std::unexpected(fd.error().display());
  auto bytes = pfs::read_regular_file_capped(std::move(*fd), kFontFileCap, "font file budget exceeded",
                                             pfs::io_error(pfs::IoErrorKind::InvalidInput, "not a regular file"));
  if (!bytes) return std::unexpected(bytes.error().display());
  return std::move(*bytes);
}

std::expected<GlyphFontRef, std::string> load_font_face(std::shared_ptr<const FontBytes> bytes,
                                                        std::uint32_t face_index) {
  const auto invalid = [&] { return std::unexpected(fmt::format("invalid font or face index {}", face_index)); };
  // Index 65536 has to be refused here, as its low 16 bits are 0 and FreeType would open face 0.
  if (!bytes || face_index > kMaxFaceIndex) return invalid();
  auto handles = std::make_unique<FtHandles>();
  if (!open_face(*handles, *bytes, static_cast<FT_Long>(face_index))) return invalid();
  // Moving the shared pointer leaves the byte buffer where it is, so the address FreeType holds
  // remains valid.
  return std::make_shared<const FreeTypeFace>(std::move(bytes), std::move(handles));
}

std::expected<GlyphFontRef, std::string> load_font_face(FontBytes bytes, std::uint32_t face_index) {
  return load_font_face(std::make_shared<const FontBytes>(std::move(bytes)), face_index);
}

}  // namespace quillmere::render
