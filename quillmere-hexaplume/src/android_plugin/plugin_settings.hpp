#pragma once
// The slots through which the host changes fonts, the translation language and a few playback switches
// of a running instance, and passes translation traffic through. Host threads; the state lock is
// released before any export is called.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "quillmere-hexaplume/include/quillmere_engine.h"

namespace quillmere::hexaplume::plugin {

// "1", "on", "yes", "true" / "0", "no", "off", "false" (trimmed, any ASCII case); none otherwise.
[[nodiscard]] std::optional<bool> parse_bool_setting(std::string_view text);

std::int32_t plugin_font_settings(PluginInstance* instance, const char* key, const char* value) noexcept;
std::int32_t plugin_translation_settings(PluginInstance* instance, const char* json) noexcept;
std::int32_t plugin_configure_translation(PluginInstance* instance, std::int32_t enabled, std::int32_t dynamic,
                                          std::uint64_t generation) noexcept;
std::int32_t plugin_copy_translation_request(PluginInstance* instance, char* dst, std::size_t len) noexcept;

}  // namespace quillmere::hexaplume::plugin
