#pragma once
// The text-run texture cache: a run is rasterised only when no texture of an equal key exists, and a
// rendered frame releases at its end every cached texture it did not draw.

#include <expected>
#include <set>
#include <string>

#include "quillmere-render/src/frame_item.hpp"
#include "quillmere-render/src/text_run_key.hpp"

namespace quillmere::render {

struct OffscreenRenderer;
struct TextRunTexture;

using TextRunKeySet = std::set<TextRunKey>;

// The run's cached texture, or a new one rasterised through the renderer's text font and uploaded.
// The key joins `used` either way. Fails with the upload's error, or when the renderer has no text font.
[[nodiscard]] std::expected<TextRunTexture, std::string> obtain_text_run_texture(OffscreenRenderer& renderer,
                                                                                 const TextRun& run,
                                                                                 TextRunKeySet& used);

// Releases every cached texture whose key is not in `used`; the textures-changed flag is left alone.
void drop_unused_text_run_textures(OffscreenRenderer& renderer, const TextRunKeySet& used);

}  // namespace quillmere::render
