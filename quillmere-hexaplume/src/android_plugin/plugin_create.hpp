#pragma once
// The create slot: the host's create record and launch configuration become an EngineConfig (text
// encoding settled, device font folders collected, primary and secondary fonts picked), a session, the
// settings EngineConfig cannot carry, and the plugin instance.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quillmere-hexaplume/include/quillmere_engine.h"
#include "quillmere-hexaplume/src/android_plugin/settings_json.hpp"

namespace quillmere::hexaplume::plugin {

inline constexpr std::uint32_t kDefaultPluginSampleRate = 48000;

// What the launch configuration asks for; values that are unusable count as not given.
struct LaunchSettings {
  std::optional<std::string> overlay_path;
  std::optional<std::string> target_language;        // trimmed
  std::optional<std::string> translation_fonts_dir;
  std::optional<std::string> translation_font_path;  // an existing regular file
  std::uint32_t translation_font_face = 0;
  std::optional<std::string> custom_font_policy;     // trimmed
  std::optional<std::string> custom_font_path;       // trimmed; an existing regular file
  std::uint32_t custom_font_face = 0;
};

// Everything the create slot decides before it creates the session.
struct LaunchPlan {
  LaunchSettings settings;
  std::uint32_t text_encoding = 0;      // 0 automatic, 1 GBK, 2 Korean, 3 Cyrillic, 4 UTF-8
  std::vector<std::string> font_dirs;   // in the order they are handed to the session
  std::optional<std::string> primary_font;
  std::optional<std::string> secondary_font;
  std::uint32_t sample_rate = kDefaultPluginSampleRate;
  std::optional<std::string> host_font_dir;
};

[[nodiscard]] LaunchSettings read_launch_settings(const std::optional<SettingsJson>& config);

// The encoding value of the launch configuration (absent: none); detection asks the game folder.
[[nodiscard]] std::uint32_t settle_text_encoding(const SettingsJson* value, const char* resource_root);

[[nodiscard]] LaunchPlan plan_plugin_launch(const PluginCreateInfo& info);

// The slot itself.
PluginInstance* plugin_create(const PluginCreateInfo* info, const HostCallbacks* callbacks) noexcept;

}  // namespace quillmere::hexaplume::plugin
