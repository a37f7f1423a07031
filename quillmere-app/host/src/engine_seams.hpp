#pragma once
// The host services' seams over a real engine runtime, and the stand-ins of the subsystems that are
// not built yet: the font store keeps only its settings (it loads no font file yet), and the text
// caches and the message redisplay, which arrive with the fonts and message windows, log once what is
// missing. Engine thread only.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quillmere-app/host/src/host_seams.hpp"
#include "quillmere-app/runtime/src/runtime_services.hpp"

namespace quillmere::app {

class EngineRuntime;

// Completions go to the runtime's root VM thread; the clock is the runtime's own.
class EngineHostSeam final : public HostRuntimeSeam {
public:
  explicit EngineHostSeam(EngineRuntime& runtime) : runtime_(runtime) {}

  std::expected<void, std::string> complete_host_request(std::uint64_t id, std::vector<vm::VmValue> values) override;
  std::expected<void, std::string> complete_user_dialog(std::uint64_t id, vm::UserDialogAnswer answer) override;
  void forget_host_clock() override;
  void reset_held_input() override;
  std::expected<void, std::string> apply_audio_suspend() override;
  TextEntryRegionView text_entry_region() override;
  void set_text_entry_text(std::string text) override;
  // Under a file policy through it; without one, a regular file below the game folder.
  bool host_file_exists(std::string_view path) override;

private:
  EngineRuntime& runtime_;
  NotBuiltNotice notice_;
  TextEntryRegionView text_entry_;  // until the runtime keeps its text-entry region
};

// The font store's settings without fonts: folders, policy, target language and a generation raised
// by every change. Setting a font file fails, naming what is missing.
class FontStoreStandIn final : public FontStoreSeam {
public:
  std::uint64_t generation() override { return generation_; }
  void add_font_dir(std::string_view folder) override;
  std::expected<bool, std::string> set_custom_font(const std::optional<std::string>& path,
                                                   std::uint32_t face_index) override;
  bool set_custom_font_policy(std::uint8_t policy) override;
  std::expected<bool, std::string> set_translation_font(const std::optional<std::string>& path,
                                                        std::uint32_t face_index) override;
  bool set_target_language(const std::optional<std::string>& language) override;

  [[nodiscard]] const std::vector<std::string>& font_dirs() const { return font_dirs_; }
  [[nodiscard]] const std::optional<std::string>& target_language() const { return target_language_; }

private:
  std::uint64_t generation_ = 0;
  std::vector<std::string> font_dirs_;
  std::uint8_t policy_ = 0;
  std::optional<std::string> target_language_;
};

// "trimmed, ASCII lower case, '_' replaced by '-'"; none for a tag that trims to nothing.
[[nodiscard]] std::optional<std::string> normalize_language_tag(const std::optional<std::string>& language);

class TextCacheStandIn final : public TextCacheSeam {
public:
  void clear_cpu_glyph_cache() override;
  void take_renderer_text_records() override;

private:
  NotBuiltNotice notice_;
};

class RedisplayStandIn final : public RedisplaySeam {
public:
  void redisplay_translated_message(const TranslationRedisplay& redisplay) override;

private:
  NotBuiltNotice notice_;
};

}  // namespace quillmere::app
