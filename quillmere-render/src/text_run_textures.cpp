/*
 * Finds a run's texture by key in the renderer's cache, rasterising and uploading it on a miss.
 * The caller collects the keys of the runs it draws in one set and afterwards hands that set to
 * the drop step, so a key missing from it costs the run its texture.
 */
#include "quillmere-render/src/text_run_textures.hpp"

#include "platform/error.hpp"
#include "quillmere-render/src/offscreen_renderer.hpp"

namespace quillmere::render {

std::expected<TextRunTexture, std::string> obtain_text_run_texture(OffscreenRenderer& renderer, const TextRun& run,
                                                                   TextRunKeySet& used) {
  TextRunKey key = make_text_run_key(run);
  // Set elements do not move, so this reference stays good through the lookup, the rasteriser call
  // and the copy into the cache.
  const TextRunKey& stored = *used.insert(std::move(key)).first;
  if (auto found = renderer.text_run_textures.find(stored); found != renderer.text_run_textures.end())
    return found->second;
  if (!renderer.text_font)
    return std::unexpected(std::string("text runs cannot be drawn: no text rasteriser is installed"));
  const image::RgbaImage pixels = renderer.text_font->rasterize_text_run(stored);
  const TextureInfo uploaded = QM_TRY(upload_texture(renderer, pixels));
  const TextRunTexture texture{uploaded.id, uploaded.width, uploaded.height};
  // Reached only after a successful upload, so a failed run is tried again on the next call.
  renderer.text_run_textures.emplace(stored, texture);
  return texture;
}

void drop_unused_text_run_textures(OffscreenRenderer& renderer, const TextRunKeySet& used) {
  for (auto it = renderer.text_run_textures.begin(); it != renderer.text_run_textures.end();) {
    if (used.contains(it->first)) {
      ++it;
      continue;
    }
    remove_texture_objects(renderer, it->second.texture_id);
    it = renderer.text_run_textures.erase(it);
  }
}

}  // namespace quillmere::render
