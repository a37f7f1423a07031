#pragma once
// One face of a font file as a `GlyphFont`, read by FreeType, and the host font files it is read from.
//
// Choices of this module:
// - Every face owns its FreeType library and its FT_Face over bytes it shares (a collection's faces share
//   one copy), so faces never meet inside FreeType and one may be dropped while others work.
// - An FT_Face is not thread-safe, and any thread may call a font: each face serialises its own FreeType
//   calls with a small mutex.
// - Glyphs are loaded with FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP: metrics and
//   outlines are in font units, as the face stores them, and embedded bitmaps are never drawn (operations
//   17 to 19 answer none), so every glyph is drawn from its outline.
// - Ascent and descent are the face's ascender and descender, the line gap its height − (ascender −
//   descender); kerning is the 'kern' table through FT_Get_Kerning (no GPOS); outlines come from
//   FT_Outline_Decompose (conic → quadratic, cubic → cubic, each contour closed with a line) with the
//   control box as bounds; a variable font answers at its default instance.
//
// Font files named by the host (custom and translation fonts, system font folders and fixed paths) are the
// host's and the system's, never the game's, so they are read outside the game's file policy: opened
// read-only with links followed, only a regular file, at most kFontFileCap bytes.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "quillmere-render/src/font/glyph_font.hpp"

namespace quillmere::render {

using FontBytes = std::vector<std::uint8_t>;

// No font the engine can use comes close to this; a bigger file is refused unread.
inline constexpr std::uint64_t kFontFileCap = 256ull << 20;

// Reads a whole host font file: its bytes, or the system's read error, "not a regular file" or "font file
// budget exceeded".
[[nodiscard]] std::expected<FontBytes, std::string> read_font_file_bytes(const std::string& path);

// How the font store and the system font search read font files; tests count or fake the reads.
using FontFileReader = std::function<std::expected<FontBytes, std::string>(const std::string& path)>;

// Face `face_index` of font bytes as a font object that keeps the bytes, or "invalid font or face index
// {face_index}" for bytes FreeType cannot parse and for an index past the file's faces.
[[nodiscard]] std::expected<GlyphFontRef, std::string> load_font_face(FontBytes bytes, std::uint32_t face_index);
[[nodiscard]] std::expected<GlyphFontRef, std::string> load_font_face(std::shared_ptr<const FontBytes> bytes,
                                                                      std::uint32_t face_index);

}  // namespace quillmere::render
