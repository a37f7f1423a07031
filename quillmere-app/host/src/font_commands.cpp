/*
 * Passes the host's font settings to the font store and keeps cached text in step with them. The
 * commands share one check that compares the store's generation with the one remembered in the
 * context, so the caches are emptied once for a new generation. A setting that failed or stayed
 * the same returns the store's result and leaves the caches alone.
 */
#include "quillmere-app/host/src/font_commands.hpp"

#include <algorithm>
#include <array>

#include "platform/text/ascii.hpp"
#include "platform/text/utf8.hpp"

#include "quillmere-app/host/src/translation.hpp"

namespace quillmere::app {

void reset_glyph_caches_on_font_change(FontCommandContext& fonts) {
  const std::uint64_t generation = fonts.store.generation();
  if (generation == fonts.last_font_generation) return;
  // Remembering the generation makes the next call return early: with 7 remembered and 8 read, the
  // caches are emptied and 8 is kept.
  fonts.last_font_generation = generation;
  fonts.caches.clear_cpu_glyph_cache();
  fonts.caches.take_renderer_text_records();
}

void host_add_font_dir(FontCommandContext& fonts, std::string_view folder) {
  fonts.store.add_font_dir(folder);
  // The store reports nothing for a folder, so its generation is the sole sign of a change.
  reset_glyph_caches_on_font_change(fonts);
}

std::expected<bool, std::string> host_set_custom_font(FontCommandContext& fonts, const std::optional<std::string>& path,
                                                      std::uint32_t face_index) {
  auto changed = fonts.store.set_custom_font(path, face_index);
  // The error test must come first: reading the bool of a result that holds an error is undefined
  // behaviour.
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

std::uint8_t parse_custom_font_policy(std::string_view text) {
  static constexpr std::array<std::string_view, 3> kForceWords = {"force", "forceall", "force_all"};
  // The whole word must match: " Force_All " becomes "force_all" and gives 1, while "forced" gives
  // 0.
  const std::string word = platform::text::ascii_lower(trim_white_space(text));
  return std::find(kForceWords.begin(), kForceWords.end(), word) != kForceWords.end() ? 1 : 0;
}

}  // namespace quillmere::app
