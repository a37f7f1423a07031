#include "quillmere-app/host/src/font_commands.hpp"

namespace quillmere::app {

void reset_glyph_caches_on_font_change(FontCommandContext& fonts) {
  const std::uint64_t generation = fonts.store.generation();
  if (generation == fonts.last_font_generation) return;
  fonts.last_font_generation = generation;
  fonts.caches.clear_cpu_glyph_cache();
  fonts.caches.take_renderer_text_records();
}

void host_add_font_dir(FontCommandContext& fonts, std::string_view folder) {
  fonts.store.add_font_dir(folder);
  reset_glyph_caches_on_font_change(fonts);
}

std::expected<bool, std::string> host_set_custom_font(FontCommandContext& fonts, const std::optional<std::string>& path,
                                                      std::uint32_t face_index) {
  auto changed = fonts.store.set_custom_font(path, face_index);
  if (changed && *changed) reset_glyph_caches_on_font_change(fonts);
  return changed;
}

bool host_set_custom_font_policy(FontCommandContext& fonts, std::uint8_t policy) {
  const bool changed = fonts.store.set_custom_font_policy(policy);
  if (changed) reset_glyph_caches_on_font_change(fonts);
  return changed;
}

std::expected<bool, std::string> host_set_translation_font(FontCommandContext& fonts,
                                                           const std::optional<std::string>& path,
                                                           std::uint32_t face_index) {
  auto changed = fonts.store.set_translation_font(path, face_index);
  if (changed && *changed) reset_glyph_caches_on_font_change(fonts);
  return changed;
}

bool host_set_target_language(FontCommandContext& fonts, const std::optional<std::string>& language) {
  const bool changed = fonts.store.set_target_language(language);
  if (changed) reset_glyph_caches_on_font_change(fonts);
  return changed;
}

}  // namespace quillmere::app
