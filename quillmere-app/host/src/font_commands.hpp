#pragma once
// The host's font commands: each passes the change on to the font store and, when the store's settings
// really changed, drops every cached rendering of text so the next frame draws with the new fonts.
// Engine thread only.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "quillmere-app/host/src/host_seams.hpp"

namespace quillmere::app {

struct FontCommandContext {
  FontStoreSeam& store;
  TextCacheSeam& caches;
  std::uint64_t& last_font_generation;  // the store generation the text caches were built for
};

// Drops the CPU glyph cache and the renderer's text runs when the store's generation moved since the
// caches were built; nothing otherwise.
void reset_glyph_caches_on_font_change(FontCommandContext& fonts);

void host_add_font_dir(FontCommandContext& fonts, std::string_view folder);
[[nodiscard]] std::expected<bool, std::string> host_set_custom_font(FontCommandContext& fonts,
                                                                    const std::optional<std::string>& path,
                                                                    std::uint32_t face_index);
bool host_set_custom_font_policy(FontCommandContext& fonts, std::uint8_t policy);
// The host's custom-font policy word: "force", "forceall" or "force_all" (trimmed of white space, in any
// ASCII case) give 1, which makes the custom font win over the game's; anything else gives 0.
[[nodiscard]] std::uint8_t parse_custom_font_policy(std::string_view text);
[[nodiscard]] std::expected<bool, std::string> host_set_translation_font(FontCommandContext& fonts,
                                                                         const std::optional<std::string>& path,
                                                                         std::uint32_t face_index);
bool host_set_target_language(FontCommandContext& fonts, const std::optional<std::string>& language);

}  // namespace quillmere::app
