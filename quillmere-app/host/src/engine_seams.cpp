/*
 * Connects the host's request handling to the engine runtime and keeps the font settings. Answers
 * go to the VM's root thread, and the text-entry region is held in the seam itself. File checks
 * follow the thread's file policy if there is one, otherwise the game's resource folder. Font
 * setters report whether something changed, and the generation number rises with each change they
 * accept, so it can be compared to detect one.
 */
#include "quillmere-app/host/src/engine_seams.hpp"

#include <filesystem>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "quillmere-app/files/src/file_policy.hpp"
#include "quillmere-app/files/src/user_files.hpp"
#include "quillmere-app/host/src/translation.hpp"
#include "quillmere-app/runtime/src/engine_runtime.hpp"
#include "quillmere-vm/src/native/host_request.hpp"
#include "quillmere-vm/src/native/user_dialog.hpp"

namespace quillmere::app {

std::expected<void, std::string> EngineHostSeam::complete_host_request(std::uint64_t id,
                                                                       std::vector<vm::VmValue> values) {
  // The root thread can be gone when an answer arrives. The error text returned then is neither of
  // the two that vm_refusal treats as a vanished request, so it counts as fatal there.
  vm::VmThread* root = runtime_.vm_host().root.get();
  if (root == nullptr) return std::unexpected("host request session has stopped");
  return vm::complete_host_request(*root, id, vm::HostResponse{std::move(values), {}});
}

std::expected<void, std::string> EngineHostSeam::complete_user_dialog(std::uint64_t id, vm::UserDialogAnswer answer) {
  vm::VmThread* root = runtime_.vm_host().root.get();
  if (root == nullptr) return std::unexpected("host request session has stopped");
  return vm::complete_dialog_answer(*root, id, std::move(answer));
}

void EngineHostSeam::forget_host_clock() {
  // The last clock reading and the carried step time are cleared together; keeping either would
  // bring timing from before the answer into later steps.
  runtime_.last_host_clock_ns.reset();
  runtime_.step_carry_ns = 0;
}

void EngineHostSeam::reset_held_input() { notice_.warn_once("input", "reset_held_input after a host answer"); }

std::expected<void, std::string> EngineHostSeam::apply_audio_suspend() {
  notice_.warn_once("sound", "apply_audio_suspend after a host answer");
  return {};
}

TextEntryRegionView EngineHostSeam::text_entry_region() { return text_entry_; }

void EngineHostSeam::set_text_entry_text(std::string text) {
  notice_.warn_once("runtime", "the text-entry region keeps the answered text");
  text_entry_.text = std::move(text);
}

bool EngineHostSeam::host_file_exists(std::string_view path) {
  // A policy has the final word: if it finds nothing, the resource folder is not tried. Folders do
  // not count as files on either route.
  if (auto policy = clone_thread_file_policy()) {
    const auto metadata = policy_metadata_for_script_path(*policy, path);
    return metadata && !metadata->is_folder;
  }
  // A path that cannot be placed inside the folder is reported as absent, before any disk access.
  const auto relative = path_inside_folder(path);
  if (!relative) return false;
  std::error_code ec;
  // The error_code overload makes a file system error come back as false instead of an exception.
  return std::filesystem::is_regular_file(runtime_.state().game.resource_root / *relative, ec);
}

// --- Font store stand-in ---

std::optional<std::string> normalize_language_tag(const std::optional<std::string>& language) {
  if (!language) return std::nullopt;
  // Blank text becomes no language at all, so it compares equal to an unset one. " Zh_CN " becomes
  // "zh-cn"; only ASCII letters are lowered, whatever the locale.
  std::string tag(trim_white_space(*language));
  if (tag.empty()) return std::nullopt;
  for (char& c : tag) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '_') c = '-';
  }
  return tag;
}

void FontStoreStandIn::add_font_dir(std::string_view folder) {
  std::error_code ec;
  if (!std::filesystem::is_directory(std::filesystem::path(folder), ec)) return;
  // Duplicates are found by exact text, so "fonts" and "fonts/" would be listed as two folders. A
  // repeated or missing folder leaves the generation as it was.
  for (const std::string& listed : font_dirs_)
    if (listed == folder) return;
  font_dirs_.emplace_back(folder);
  ++generation_;
}

std::expected<bool, std::string> FontStoreStandIn::set_custom_font(const std::optional<std::string>& path,
                                                                   std::uint32_t face_index) {
  if (!path) return false;  // no custom font can be set yet, so removing one changes nothing
  return std::unexpected(
      fmt::format("custom font {} (face {}) cannot be used: font loading is not built yet", *path, face_index));
}

bool FontStoreStandIn::set_custom_font_policy(std::uint8_t policy) {
  if (policy == policy_) return false;
  policy_ = policy;
  ++generation_;
  return true;
}

std::expected<bool, std::string> FontStoreStandIn::set_translation_font(const std::optional<std::string>& path,
                                                                        std::uint32_t face_index) {
  if (!path) return false;
  return std::unexpected(
      fmt::format("translation font {} (face {}) cannot be used: font loading is not built yet", *path, face_index));
}

bool FontStoreStandIn::set_target_language(const std::optional<std::string>& language) {
  std::optional<std::string> tag = normalize_language_tag(language);
  // Compares normalized tags, so changing "en_US" to "EN-us" counts as no change and does not
  // raise the generation.
  if (tag == target_language_) return false;
  target_language_ = std::move(tag);
  ++generation_;
  return true;
}

void TextCacheStandIn::clear_cpu_glyph_cache() { notice_.warn_once("raster", "the CPU glyph cache"); }
void TextCacheStandIn::take_renderer_text_records() { notice_.warn_once("renderer", "cached text runs"); }

void RedisplayStandIn::redisplay_translated_message(const TranslationRedisplay& redisplay) {
  if (redisplay.unit || redisplay.options || redisplay.reshow_last_message)
    notice_.warn_once("messages", "redisplay_translated_message");
}

}  // namespace quillmere::app
