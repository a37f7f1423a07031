// The engine's font services over the font layer (quillmere-render/src/font): faces read with FreeType,
// the system CJK face, the store. The two chain fonts of the boot (a composition and a character map)
// live here until the game-font layer replaces them with its composite font and face wrappers.

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "platform/text/utf8.hpp"
#include "quillmere-app/files/src/folder_listing.hpp"
#include "quillmere-app/state/src/runtime_services.hpp"
#include "quillmere-app/text/src/font_services.hpp"
#include "quillmere-app/text/src/font_store.hpp"
#include "quillmere-render/src/font/system_fonts.hpp"

namespace quillmere::app {
namespace {

using render::GlyphId;

// The first font, falling back to the second. Ids below the first's glyph count are its own glyphs;
// the second's glyphs are numbered from there as they are first asked for, so both faces' metrics stay
// reachable through one id space (no id past 65535: a full table draws the rest as missing).
class ComposedFont final : public GlyphFont {
public:
  ComposedFont(GlyphFontRef first, GlyphFontRef second)
      : first_(std::move(first)), second_(std::move(second)),
        first_count_(static_cast<GlyphId>(std::min<std::size_t>(first_->glyph_count(), 0xFFFF))) {}

  std::optional<float> units_per_em() const override { return first_->units_per_em(); }
  std::optional<render::PixelScale> pt_to_px_scale(float size) const override {
    return render::pixel_scale_for(size, units_per_em(), ascent_unscaled(), descent_unscaled());
  }
  float ascent_unscaled() const override { return first_->ascent_unscaled(); }
  float descent_unscaled() const override { return first_->descent_unscaled(); }
  float height_unscaled() const override { return ascent_unscaled() - descent_unscaled(); }
  float line_gap_unscaled() const override { return first_->line_gap_unscaled(); }
  float italic_angle() const override { return first_->italic_angle(); }
  GlyphId glyph_id(char32_t c) const override {
    const GlyphId own = first_->glyph_id(c);
    if (own != 0) return own;
    const GlyphId other = second_->glyph_id(c);
    if (other == 0) return 0;
    const std::scoped_lock hold(lock_);
    if (const auto known = ids_.find(other); known != ids_.end()) return known->second;
    if (std::size_t{first_count_} + seconds_.size() >= 0xFFFF) return 0;
    seconds_.push_back(other);
    const auto id = static_cast<GlyphId>(first_count_ + seconds_.size() - 1);
    ids_.emplace(other, id);
    return id;
  }
  float h_advance_unscaled(GlyphId id) const override {
    return measure(id, [](const GlyphFont& f, GlyphId g) { return f.h_advance_unscaled(g); });
  }
  float h_side_bearing_unscaled(GlyphId id) const override {
    return measure(id, [](const GlyphFont& f, GlyphId g) { return f.h_side_bearing_unscaled(g); });
  }
  float v_advance_unscaled(GlyphId id) const override {
    return measure(id, [](const GlyphFont& f, GlyphId g) { return f.v_advance_unscaled(g); });
  }
  float v_side_bearing_unscaled(GlyphId id) const override {
    return measure(id, [](const GlyphFont& f, GlyphId g) { return f.v_side_bearing_unscaled(g); });
  }
  float kern_unscaled(GlyphId a, GlyphId b) const override {
    return a < first_count_ && b < first_count_ ? first_->kern_unscaled(a, b) : 0.0f;
  }
  std::optional<render::Outline> outline(GlyphId id) const override {
    if (id < first_count_) return first_->outline(id);
    const std::optional<GlyphId> other = second_glyph(id);
    if (!other) return std::nullopt;
    std::optional<render::Outline> outline = second_->outline(*other);
    if (outline) outline->scale_by(scale());
    return outline;
  }
  std::size_t glyph_count() const override {
    return std::size_t{first_count_} + std::min<std::size_t>(0xFFFF - first_count_, second_->glyph_count());
  }
  std::vector<render::CodepointId> codepoint_ids() const override { return first_->codepoint_ids(); }
  std::optional<render::GlyphRasterImage> glyph_raster_image2(GlyphId id, std::uint16_t size) const override {
    return id < first_count_ ? first_->glyph_raster_image2(id, size) : std::nullopt;
  }
  std::optional<render::GlyphRasterImage> glyph_raster_image(GlyphId id, std::uint16_t size) const override {
    return id < first_count_ ? first_->glyph_raster_image(id, size) : std::nullopt;
  }
  std::optional<render::GlyphSvgDocument> glyph_svg_image(GlyphId) const override { return std::nullopt; }
  std::expected<std::span<const std::uint8_t>, std::string> font_data() const override {
    return std::unexpected(std::string(render::kFontDataNotImplemented));
  }

private:
  float scale() const { return render::face_scale(first_.get(), *second_); }
  std::optional<GlyphId> second_glyph(GlyphId id) const {
    const std::scoped_lock hold(lock_);
    const std::size_t index = id - first_count_;
    if (id < first_count_ || index >= seconds_.size()) return std::nullopt;
    return seconds_[index];
  }
  template <typename Read>
  float measure(GlyphId id, Read read) const {
    if (id < first_count_) return read(*first_, id);
    const std::optional<GlyphId> other = second_glyph(id);
    return other ? read(*second_, *other) * scale() : 0.0f;
  }

  GlyphFontRef first_;
  GlyphFontRef second_;
  const GlyphId first_count_;
  mutable std::mutex lock_;
  mutable std::vector<GlyphId> seconds_;                  // id first_count_ + i names the second's glyph i
  mutable std::unordered_map<GlyphId, GlyphId> ids_;      // the second's glyph -> id
};

// A font that draws each mapped character with the glyph of its target; everything else is the inner
// font's.
class CharMapFont final : public GlyphFont {
public:
  CharMapFont(GlyphFontRef font, CharSubstitution map) : font_(std::move(font)), map_(std::move(map)) {}
  std::optional<float> units_per_em() const override { return font_->units_per_em(); }
  std::optional<render::PixelScale> pt_to_px_scale(float size) const override {
    return render::pixel_scale_for(size, units_per_em(), ascent_unscaled(), descent_unscaled());
  }
  float ascent_unscaled() const override { return font_->ascent_unscaled(); }
  float descent_unscaled() const override { return font_->descent_unscaled(); }
  float height_unscaled() const override { return ascent_unscaled() - descent_unscaled(); }
  float line_gap_unscaled() const override { return font_->line_gap_unscaled(); }
  float italic_angle() const override { return font_->italic_angle(); }
  GlyphId glyph_id(char32_t c) const override {
    const auto it = map_.find(c);
    return font_->glyph_id(it == map_.end() ? c : it->second);
  }
  float h_advance_unscaled(GlyphId id) const override { return font_->h_advance_unscaled(id); }
  float h_side_bearing_unscaled(GlyphId id) const override { return font_->h_side_bearing_unscaled(id); }
  float v_advance_unscaled(GlyphId id) const override { return font_->v_advance_unscaled(id); }
  float v_side_bearing_unscaled(GlyphId id) const override { return font_->v_side_bearing_unscaled(id); }
  float kern_unscaled(GlyphId a, GlyphId b) const override { return font_->kern_unscaled(a, b); }
  std::optional<render::Outline> outline(GlyphId id) const override { return font_->outline(id); }
  std::size_t glyph_count() const override { return font_->glyph_count(); }
  std::vector<render::CodepointId> codepoint_ids() const override { return font_->codepoint_ids(); }
  std::optional<render::GlyphRasterImage> glyph_raster_image2(GlyphId id, std::uint16_t size) const override {
    return font_->glyph_raster_image2(id, size);
  }
  std::optional<render::GlyphRasterImage> glyph_raster_image(GlyphId id, std::uint16_t size) const override {
    return font_->glyph_raster_image(id, size);
  }
  std::optional<render::GlyphSvgDocument> glyph_svg_image(GlyphId) const override { return std::nullopt; }
  std::expected<std::span<const std::uint8_t>, std::string> font_data() const override {
    return std::unexpected(std::string(render::kFontDataNotImplemented));
  }

private:
  GlyphFontRef font_;
  CharSubstitution map_;
};

constexpr std::size_t kMaxFontFolderDepth = 3;  // folders below the game folder searched for fonts

// Font files down to three folders, executables in the top level; links are not followed.
void scan_folder(const std::filesystem::path& folder, const std::string& prefix, std::size_t depth,
                 std::vector<std::string>& out) {
  const std::optional<std::vector<FolderEntry>> entries = list_folder_entries(folder);
  if (!entries) return;
  for (const FolderEntry& entry : *entries) {
    if (!platform::text::is_valid_utf8(entry.name)) continue;
    const std::string relative = prefix.empty() ? entry.name : prefix + "/" + entry.name;
    if (entry.type == platform::fs::EntryType::Directory && depth < kMaxFontFolderDepth)
      scan_folder(folder / entry.name, relative, depth + 1, out);
    else if (entry.type == platform::fs::EntryType::Regular &&
             (is_font_file_name(entry.name) || (depth == 0 && is_exe_file_name(entry.name))))
      out.push_back(relative);
  }
}

FontResult read_host_font_face(const std::string& path, std::uint32_t face) {
  auto bytes = render::read_font_file_bytes(path);
  if (!bytes) return std::unexpected(std::move(bytes).error());
  return render::load_font_face(std::move(*bytes), face);
}

class SystemFontServices final : public FontServices {
public:
  FontResult load_font_face(std::span<const std::uint8_t> bytes, std::uint32_t face) override {
    return render::load_font_face(render::FontBytes(bytes.begin(), bytes.end()), face);
  }

  FontResult read_font_file(const std::string& path, std::uint32_t face) override {
    return read_host_font_face(path, face);
  }

  FontResult read_font_file_os(const std::string& path, std::uint32_t face) override {
    return read_font_file(path, face);
  }

  FontResult load_system_cjk_font(std::string_view sample) override { return render::load_system_cjk_font(sample); }

  GlyphFontRef add_fallback_font_path(GlyphFontRef font, const std::string& path, std::uint32_t face) override {
    FontResult other = read_font_file(path, face);
    if (!other) return font;
    return compose_fonts(std::move(font), std::move(*other));
  }

  GlyphFontRef compose_fonts(GlyphFontRef first, GlyphFontRef second) override {
    return std::make_shared<const ComposedFont>(std::move(first), std::move(second));
  }

  GlyphFontRef wrap_font_with_char_map(GlyphFontRef font, const CharSubstitution& map) override {
    if (map.empty()) return font;
    return std::make_shared<const CharMapFont>(std::move(font), map);
  }

  std::pair<GlyphFontRef, bool> prepare_patch_font(GlyphFontRef font) override { return {std::move(font), false}; }

  std::optional<GameFontChoice> discover_game_fonts(std::vector<WalkedFile> candidates) override {
    if (!candidates.empty())
      notice_.warn_once("the font subsystem", "game font discovery (the game's own fonts are not used)");
    return std::nullopt;
  }

  std::vector<std::string> scan_font_candidates(const std::filesystem::path& game_folder) override {
    std::vector<std::string> out;
    scan_folder(game_folder, "", 0, out);
    return out;
  }

  std::vector<FontFaceNames> font_faces_and_names(std::span<const std::uint8_t> bytes) override {
    return render::font_faces_and_names(bytes);
  }

  std::shared_ptr<FontStore> build_font_store(GlyphFontRef text_font, std::vector<GlyphFontRef>, bool system_fonts_only,
                                              bool patch_glyph_mode) override {
    return std::make_shared<SessionFonts>(std::move(text_font), system_fonts_only, patch_glyph_mode);
  }

private:
  NotBuiltNotice notice_;
};

}  // namespace

std::unique_ptr<FontServices> system_font_services() { return std::make_unique<SystemFontServices>(); }

}  // namespace quillmere::app
