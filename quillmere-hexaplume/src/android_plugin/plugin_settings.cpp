/*
 * Applies the host's settings to a running instance: single key and value pairs, or the font and
 * language carried inside a translation submission. Each path cleans the text, passes it to the
 * engine's exports and records in the instance state which language is set and whether a
 * translation font has been chosen. That record decides whether the font chooser runs later, so it
 * must follow what the engine accepted. The chooser runs under the state lock and its result is
 * applied after the lock is released. The public slots turn exceptions into a refusal where their
 * work can throw.
 */
#include "quillmere-hexaplume/src/android_plugin/plugin_settings.hpp"

#include <sys/stat.h>

#include <cstring>
#include <string>
#include <utility>

#include "platform/text/ascii.hpp"
#include "platform/text/utf8.hpp"
#include "quillmere-app/host/src/host_json.hpp"
#include "quillmere-app/host/src/translation.hpp"
#include "quillmere-hexaplume/src/android_plugin/font_chooser.hpp"
#include "quillmere-hexaplume/src/android_plugin/plugin_input.hpp"
#include "quillmere-hexaplume/src/android_plugin/plugin_instance.hpp"
#include "quillmere-hexaplume/src/android_plugin/settings_json.hpp"
#include "quillmere-hexaplume/src/session.hpp"

namespace quillmere::hexaplume::plugin {
namespace {

constexpr std::int32_t kRefused = -1;

bool setting_holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// An existing regular file (links followed) whose path is a C string.
bool usable_font_file(const std::string& path) {
  // The NUL check comes first because `stat` stops at the first NUL and would test a shorter path
  // than the one given.
  struct stat info{};
  return !setting_holds_nul(path) && ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// A font chosen by the chooser goes to the session; a success marks the translation font as chosen.
void apply_chosen_font(PluginInstance& instance, const std::optional<FontChoice>& choice) {
  if (!choice) return;
  if (hxmvk_set_translation_font(instance.session.get(), choice->path.c_str(),
                                 static_cast<std::int32_t>(choice->face_index)) == 0) {
    // The flag is set only after the engine took the font; after a failure it keeps its old value,
    // so a later call may still run the chooser.
    std::lock_guard lock(instance.state_lock);
    instance.state.translation_font_chosen = true;
  }
}

// The caller must hold the state lock, because the font folders are read from the instance state
// here.
std::optional<FontChoice> choose_for(PluginInstance& instance, const std::optional<std::string>& language) {
  // The chooser lists folders under the lock; no export is called here.
  return translation_font_for_script(language, instance.state.translation_fonts_dir, instance.state.host_font_dir);
}

std::int32_t set_explicit_translation_font(PluginInstance& instance, const std::string& value) {
  SessionHandle* handle = instance.session.get();
  // An empty value takes the font away and clears the flag, which lets a later submission or
  // configuration call choose one again.
  if (value.empty()) {
    const std::int32_t result = hxmvk_set_translation_font(handle, nullptr, 0);
    if (result != 0) return result;
    std::lock_guard lock(instance.state_lock);
    instance.state.translation_font_chosen = false;
    return 0;
  }
  if (!usable_font_file(value)) return kRefused;
  const std::int32_t result = hxmvk_set_translation_font(handle, value.c_str(), 0);
  if (result == 0) {
    std::lock_guard lock(instance.state_lock);
    instance.state.translation_font_chosen = true;
  }
  return result;
}

// Stores the language and picks a font for its script. Unlike a submission, it does not look at
// the chosen flag, so a font found here replaces one set earlier.
std::int32_t set_target_language_setting(PluginInstance& instance, const std::string& value) {
  SessionHandle* handle = instance.session.get();
  if (value.empty()) {
    (void)hxmvk_set_target_language(handle, nullptr);
    std::lock_guard lock(instance.state_lock);
    instance.state.target_language.reset();
    return 0;
  }
  // The engine's answer is not passed on: the language is stored and 0 returned either way.
  if (!setting_holds_nul(value)) (void)hxmvk_set_target_language(handle, value.c_str());
  std::optional<FontChoice> choice;
  {
    std::lock_guard lock(instance.state_lock);
    instance.state.target_language = value;
    choice = choose_for(instance, value);
  }
  // Called after the block above has released the state lock: it takes that same mutex, which is
  // not recursive, and would deadlock inside.
  apply_chosen_font(instance, choice);
  return 0;
}

// A word that is no switch value is refused before the action runs, so the current mode stays.
std::int32_t boolean_action(PluginInstance* instance, std::uint32_t action, const std::string& value) {
  const std::optional<bool> on = parse_bool_setting(value);
  if (!on) return kRefused;
  return plugin_action(instance, action, *on ? 1 : 0);
}

std::int32_t apply_font_setting(PluginInstance* instance, const char* key_text, const char* value_text) {
  if (!instance || !key_text || !platform::text::is_valid_utf8(key_text)) return kRefused;
  // Keys match regardless of surrounding white space and ASCII case: " Skip_Mode " is read as
  // "skip_mode".
  const std::string key = platform::text::ascii_lower(app::trim_white_space(key_text));
  // A null or invalid UTF-8 value counts as empty. For the font keys that means clearing the
  // setting, while the skip and auto switches refuse it.
  const bool value_usable = value_text && platform::text::is_valid_utf8(value_text);
  const std::string value(value_usable ? app::trim_white_space(value_text) : std::string_view());
  SessionHandle* handle = instance->session.get();

  if (key == "skip" || key == "skip_mode") return boolean_action(instance, kActionSkip, value);
  if (key == "auto_mode") return boolean_action(instance, kActionAutoAdvance, value);
  if (key == "mute_audio") {
    // An unrecognised word unmutes instead of being refused: "maybe" gives no value, which becomes
    // false.
    instance->muted = parse_bool_setting(value).value_or(false);
    return 0;
  }
  // Accepted with 0, though the value is not applied here.
  if (key == "master_volume") return 0;
  if (key == "text_layout_tracking") {
    const std::optional<bool> on = parse_bool_setting(value);
    if (!on || !handle) return kRefused;
    handle->shared->text_layout_tracking = *on;
    return 0;
  }
  if (key == "custom_font_path") {
    if (value.empty()) return hxmvk_set_custom_font(handle, nullptr, 0);
    if (!usable_font_file(value)) return kRefused;
    return hxmvk_set_custom_font(handle, value.c_str(), 0);
  }
  if (key == "custom_font_policy") {
    if (value.empty()) return hxmvk_set_custom_font_policy(handle, nullptr);
    if (setting_holds_nul(value)) return kRefused;
    return hxmvk_set_custom_font_policy(handle, value.c_str());
  }
  if (key == "translation_font_path" || key == "font_path") return set_explicit_translation_font(*instance, value);
  if (key == "target_language" || key == "translation_target_language")
    return set_target_language_setting(*instance, value);
  return kRefused;
}

// The font and language a submission may carry; applied before it is forwarded. A submission past the
// engine's cap is not read here either: the engine refuses it unread, and none of it takes effect.
void apply_submission_settings(PluginInstance& instance, const char* json) {
  // Reads at most one byte past the cap. A text exactly at the cap passes; one byte more yields
  // cap + 1 and is left alone.
  if (!json || ::strnlen(json, app::kMaxHostAnswerBytes + 1) > app::kMaxHostAnswerBytes) return;
  const std::optional<SettingsJson> object = parse_settings_object(json);
  if (!object) return;
  SessionHandle* handle = instance.session.get();

  const std::optional<std::string> font_text = string_member(*object, "font_path");
  const std::string font_path(font_text ? app::trim_white_space(*font_text) : std::string_view());
  // Remembers that a font was named, even if it turns out unusable below; the chooser then does
  // not step in for it.
  const bool gave_font = !font_path.empty();
  if (gave_font && usable_font_file(font_path)) {
    // Without a usable index the first face, 0, is taken.
    const std::uint32_t face = face_index_member(*object, "font_face_index").value_or(0);
    if (hxmvk_set_translation_font(handle, font_path.c_str(), static_cast<std::int32_t>(face)) == 0) {
      std::lock_guard lock(instance.state_lock);
      instance.state.translation_font_chosen = true;
    }
  }

  // A present "target_language" of another kind is not replaced by "language".
  const char* language_key = object->contains("target_language") ? "target_language" : "language";
  const std::optional<std::string> language_text = string_member(*object, language_key);
  if (!language_text) return;
  const std::string language(app::trim_white_space(*language_text));
  // An empty language keeps the stored one, whereas the single language setting clears it.
  if (language.empty()) return;
  if (!setting_holds_nul(language)) (void)hxmvk_set_target_language(handle, language.c_str());
  std::optional<FontChoice> choice;
  {
    std::lock_guard lock(instance.state_lock);
    // Compared before the new value is stored, or it would never differ. With "ja" stored and a
    // font chosen, another "ja" keeps that font, while "ko" runs the chooser; no stored language
    // counts as a change.
    const bool changed = instance.state.target_language != language;
    instance.state.target_language = language;
    if (!gave_font && (changed || !instance.state.translation_font_chosen)) choice = choose_for(instance, language);
  }
  apply_chosen_font(instance, choice);
}

}  // namespace

// An unknown word gives no value rather than false, so each caller decides whether to refuse it or
// use a default.
std::optional<bool> parse_bool_setting(std::string_view text) {
  const std::string word = platform::text::ascii_lower(app::trim_white_space(text));
  if (word == "1" || word == "on" || word == "yes" || word == "true") return true;
  if (word == "0" || word == "no" || word == "off" || word == "false") return false;
  return std::nullopt;
}

std::int32_t plugin_font_settings(PluginInstance* instance, const char* key, const char* value) noexcept {
  try {
    return apply_font_setting(instance, key, value);
  } catch (...) {
    return kRefused;
  }
}

std::int32_t plugin_translation_settings(PluginInstance* instance, const char* json) noexcept {
  try {
    if (!instance) return kRefused;
    // Runs first, so the font and language are in place when the engine receives the submission.
    apply_submission_settings(*instance, json);
    // Forwarded in every case: the engine's parser reports what is wrong with the submission.
    return hxmvk_submit_translation(instance->session.get(), json);
  } catch (...) {
    return kRefused;
  }
}

std::int32_t plugin_configure_translation(PluginInstance* instance, std::int32_t enabled, std::int32_t dynamic,
                                          std::uint64_t generation) noexcept {
  try {
    if (!instance) return kRefused;
    // A font is looked for only when translation is being turned on in some form and none is
    // chosen yet; switching both off leaves the fonts alone.
    if (enabled != 0 || dynamic != 0) {
      std::optional<FontChoice> choice;
      {
        std::lock_guard lock(instance->state_lock);
        if (!instance->state.translation_font_chosen) choice = choose_for(*instance, instance->state.target_language);
      }
      apply_chosen_font(*instance, choice);
    }
    return hxmvk_configure_translation(instance->session.get(), enabled, dynamic, generation);
  } catch (...) {
    return kRefused;
  }
}

std::int32_t plugin_copy_translation_request(PluginInstance* instance, char* dst, std::size_t len) noexcept {
  if (!instance) return kRefused;
  // The export's result goes back unchanged, and the instance state is not touched, so no lock is
  // needed.
  return hxmvk_copy_translation_request(instance->session.get(), dst, len);
}

}  // namespace quillmere::hexaplume::plugin
