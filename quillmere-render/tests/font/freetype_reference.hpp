#pragma once
// FreeType as the reference of the glyph raster tests: one face of a system font asked directly, and the
// glyphs those tests compare (a Latin face's straight, round and accented letters and a CJK ideograph).

#include <ft2build.h>
#include FT_FREETYPE_H

#include <cstdint>
#include <string>
#include <vector>

namespace quillmere::render::testing {

struct FreeTypeReference {
  FT_Library library = nullptr;
  FT_Face face = nullptr;
  FreeTypeReference(const std::string& path, std::uint32_t index) {
    FT_Init_FreeType(&library);
    if (FT_New_Face(library, path.c_str(), static_cast<FT_Long>(index), &face) != 0) face = nullptr;
  }
  ~FreeTypeReference() {
    if (face) FT_Done_Face(face);
    FT_Done_FreeType(library);
  }
  FreeTypeReference(const FreeTypeReference&) = delete;
  FreeTypeReference& operator=(const FreeTypeReference&) = delete;
};

struct ReferenceGlyphs {
  const char* family;  // as fontconfig names it
  std::vector<char32_t> chars;
};

inline const std::vector<ReferenceGlyphs>& reference_glyphs() {
  static const std::vector<ReferenceGlyphs> glyphs = {{"DejaVu Sans", {U'A', U'g', U'é', U'@'}},
                                                      {"Noto Sans CJK JP", {U'永'}}};
  return glyphs;
}

}  // namespace quillmere::render::testing
