#pragma once
// What the host services need of the subsystems around them, one narrow interface per subsystem: the
// VM's completions and the runtime's step state (`HostRuntimeSeam`), the font store (`FontStoreSeam`),
// the caches of rendered text (`TextCacheSeam`) and the message display's redisplay (`RedisplaySeam`).
// The session hands in the runtime's real ones (engine_seams.hpp); tests hand in recording fakes.
// Engine thread only, every method.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere-app/state/src/translation_state.hpp"
#include "quillmere-vm/src/memory/vm_value.hpp"
#include "quillmere-vm/src/native/user_dialog_request.hpp"

namespace quillmere::app {

// The runtime's text-entry region as the dialog protocol reads it.
struct TextEntryRegionView {
  std::string text;              // UTF-8
  std::uint64_t char_limit = 0;  // characters
};

class HostRuntimeSeam {
public:
  virtual ~HostRuntimeSeam() = default;
  // --- the VM: hands an answer to the thread that waits for request `id`; the VM's refusal text ---
  [[nodiscard]] virtual std::expected<void, std::string> complete_host_request(std::uint64_t id,
                                                                               std::vector<vm::VmValue> values) = 0;
  [[nodiscard]] virtual std::expected<void, std::string> complete_user_dialog(std::uint64_t id,
                                                                              vm::UserDialogAnswer answer) = 0;
  // --- the runtime and frame loop ---
  // Clears the last host time and the carried remainder: the next step starts a fresh cadence.
  virtual void forget_host_clock() = 0;
  // Clears held keys and buttons, pointer latches and the title-control pointer state.
  virtual void reset_held_input() = 0;
  // Pauses or resumes audio when whether it must be suspended changed; "audio suspend failed: …" or
  // "audio resume failed: …".
  [[nodiscard]] virtual std::expected<void, std::string> apply_audio_suspend() = 0;
  [[nodiscard]] virtual TextEntryRegionView text_entry_region() = 0;
  virtual void set_text_entry_text(std::string text) = 0;
  // --- system calls: whether `path` names an existing regular file of the game ---
  [[nodiscard]] virtual bool host_file_exists(std::string_view path) = 0;
};

// The shared font settings store. Every change of its settings raises its generation.
class FontStoreSeam {
public:
  virtual ~FontStoreSeam() = default;
  [[nodiscard]] virtual std::uint64_t generation() = 0;
  // Lists a folder of fonts when it exists and is not listed yet; otherwise does nothing.
  virtual void add_font_dir(std::string_view folder) = 0;
  // Whether the setting changed, or why the file cannot be used (the setting then stays).
  [[nodiscard]] virtual std::expected<bool, std::string> set_custom_font(const std::optional<std::string>& path,
                                                                         std::uint32_t face_index) = 0;
  [[nodiscard]] virtual bool set_custom_font_policy(std::uint8_t policy) = 0;
  [[nodiscard]] virtual std::expected<bool, std::string> set_translation_font(
      const std::optional<std::string>& path, std::uint32_t face_index) = 0;
  // Normalises the tag (trimmed, lower case, "_" to "-"); whether the stored tag changed.
  [[nodiscard]] virtual bool set_target_language(const std::optional<std::string>& language) = 0;
};

// The caches of rendered text that depend on the fonts.
class TextCacheSeam {
public:
  virtual ~TextCacheSeam() = default;
  // Empties the CPU glyph cache, releasing every glyph's pixels, and zeroes its size total.
  virtual void clear_cpu_glyph_cache() = 0;
  // Makes an attached GPU renderer drop its cached text runs and their textures; nothing without one.
  virtual void take_renderer_text_records() = 0;
};

// The message display's redraw after the translation changed.
class RedisplaySeam {
public:
  virtual ~RedisplaySeam() = default;
  virtual void redisplay_translated_message(const TranslationRedisplay& redisplay) = 0;
};

struct HostSeams {
  HostRuntimeSeam& runtime;
  FontStoreSeam& fonts;
  TextCacheSeam& caches;
  RedisplaySeam& redisplay;
};

}  // namespace quillmere::app
