#pragma once
// What the boot asks of the font subsystem to build the text font chain: loading faces from bytes, from
// host paths and from the system's CJK fonts, composing them, re-mapping characters, preparing a patch
// font, finding the game's own font, and building the font store. One narrow interface, so the boot's
// choices can be tested with a recording fake; `system_font_services` is the engine's implementation.
// Engine thread only.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillmere-app/files/src/walk.hpp"
#include "quillmere-app/host/src/host_seams.hpp"
#include "quillmere-app/text/src/game_fonts.hpp"
#include "quillmere-app/text/src/text_font.hpp"
#include "quillmere-render/src/font/freetype_face.hpp"

namespace quillmere::app {

// The shared font settings store with the font that draws through it.
class FontStore : public FontStoreSeam {
public:
  // The font text is drawn with: the store's font over the primary face the boot chose.
  [[nodiscard]] virtual GlyphFontRef text_font() const = 0;
  // The flags the store was built with.
  [[nodiscard]] virtual bool system_fonts_only() const = 0;
  [[nodiscard]] virtual bool patch_glyph_mode() const = 0;
};

class FontServices {
public:
  virtual ~FontServices() = default;
  // A face of font bytes, or "invalid font or face index {face}".
  [[nodiscard]] virtual FontResult load_font_face(std::span<const std::uint8_t> bytes, std::uint32_t face) = 0;
  // A face of a host file; the file's read error or the face error.
  [[nodiscard]] virtual FontResult read_font_file(const std::string& path, std::uint32_t face) = 0;
  [[nodiscard]] virtual FontResult read_font_file_os(const std::string& path, std::uint32_t face) = 0;
  // A system face with a glyph for every character of `sample` (UTF-8), or "no usable system font with
  // required glyph coverage".
  [[nodiscard]] virtual FontResult load_system_cjk_font(std::string_view sample) = 0;
  // `font`, falling back to the face of the other file, read when first needed.
  [[nodiscard]] virtual GlyphFontRef add_fallback_font_path(GlyphFontRef font, const std::string& path,
                                                           std::uint32_t face) = 0;
  // The first font, falling back to the second.
  [[nodiscard]] virtual GlyphFontRef compose_fonts(GlyphFontRef first, GlyphFontRef second) = 0;
  // `font` itself for an empty map; else a font that draws each mapped character with its target's glyph.
  [[nodiscard]] virtual GlyphFontRef wrap_font_with_char_map(GlyphFontRef font, const CharSubstitution& map) = 0;
  // A hook or game font prepared for the text chain (full-width Latin letters re-spaced), and whether it
  // was re-spaced.
  [[nodiscard]] virtual std::pair<GlyphFontRef, bool> prepare_patch_font(GlyphFontRef font) = 0;
  // At most one game font among the candidates (font files and top-level executables): the face whose
  // name an executable holds.
  [[nodiscard]] virtual std::optional<GameFontChoice> discover_game_fonts(std::vector<WalkedFile> candidates) = 0;
  // The candidates of a game folder read without a policy: font files at most three folders deep and
  // executables in the top level, as relative paths ("fonts/a.ttf"); links are not followed.
  [[nodiscard]] virtual std::vector<std::string> scan_font_candidates(const std::filesystem::path& game_folder) = 0;
  // The faces of font bytes in face order with their names: up to 64 of a "ttcf" collection, else face
  // 0 alone; faces without a name and bytes that are no font give nothing.
  [[nodiscard]] virtual std::vector<FaceNames> font_faces_and_names(std::span<const std::uint8_t> bytes) = 0;
  [[nodiscard]] virtual std::shared_ptr<FontStore> build_font_store(GlyphFontRef text_font,
                                                                    std::vector<GlyphFontRef> extra_fonts,
                                                                    bool system_fonts_only,
                                                                    bool patch_glyph_mode) = 0;
};

// The engine's font services: faces read with FreeType, the composite font and face wrappers of
// quillmere-render's font layer, and game-font discovery (game_fonts.hpp).
[[nodiscard]] std::unique_ptr<FontServices> system_font_services();

}  // namespace quillmere::app
