#pragma once
// A face that draws some characters with the glyphs of others: a translation patch that writes its
// letters as characters the game's encoding has sends them back to the letters they stand for. Only the
// glyph lookup changes; the advance and outline are those of the target's glyph. Immutable; any thread
// may call it.

#include <unordered_map>
#include <utility>

#include "quillmere-render/src/font/face_wrapper.hpp"

namespace quillmere::render {

// Character -> the character drawn in its place.
using CharSubstitution = std::unordered_map<char32_t, char32_t>;

class CharSubstitutionFont final : public FaceWrapper {
public:
  CharSubstitutionFont(GlyphFontRef inner, CharSubstitution map)
      : FaceWrapper(std::move(inner)), map_(std::move(map)) {}

  GlyphId glyph_id(char32_t c) const override {
    const auto found = map_.find(c);
    return inner_->glyph_id(found == map_.end() ? c : found->second);
  }

private:
  CharSubstitution map_;
};

// A `CharSubstitutionFont` over `face` when `map` has an entry; otherwise `face` itself.
[[nodiscard]] inline GlyphFontRef wrap_char_substitution(GlyphFontRef face, const CharSubstitution& map) {
  if (map.empty()) return face;
  return std::make_shared<const CharSubstitutionFont>(std::move(face), map);
}

}  // namespace quillmere::render
