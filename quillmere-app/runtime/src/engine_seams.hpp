#pragma once
// The host services' seams over a real engine runtime: completions, the text caches and the message
// redisplay. The font store is the session's own (quillmere-app/text/src/font_store.hpp).
// Engine thread only.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quillmere-app/host/src/host_seams.hpp"
#include "quillmere-app/state/src/runtime_services.hpp"

namespace quillmere::app {

class EngineRuntime;

// Completions go to the runtime's root VM thread; the host clock, held input, the audio suspension and
// the text-entry region (the game's edit control) are the runtime's own.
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
  // The game file test of the system calls: through the file policy when one is installed.
  bool host_file_exists(std::string_view path) override;

private:
  EngineRuntime& runtime_;
};

// The runtime's CPU glyph cache is emptied (entries and byte total); the renderer's text-run textures
// follow the font store's generation on their own.
class EngineTextCaches final : public TextCacheSeam {
public:
  explicit EngineTextCaches(EngineRuntime& runtime) : runtime_(runtime) {}

  void clear_cpu_glyph_cache() override;
  void take_renderer_text_records() override;

private:
  EngineRuntime& runtime_;
};

// The message windows show again what a translation command changed.
class EngineRedisplay final : public RedisplaySeam {
public:
  explicit EngineRedisplay(EngineRuntime& runtime) : runtime_(runtime) {}

  void redisplay_translated_message(const TranslationRedisplay& redisplay) override;

private:
  EngineRuntime& runtime_;
};

}  // namespace quillmere::app
