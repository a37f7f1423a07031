/*
 * Forwards the host services' calls to an engine runtime through three small adapters. Each
 * adapter holds only a reference to the runtime, so the runtime must outlive it. Completions look
 * up the current root VM thread and report an error when there is none, while the other calls act
 * on the runtime's own state or services.
 */
#include "quillmere-app/runtime/src/engine_seams.hpp"

#include <filesystem>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "quillmere-app/host/src/translation.hpp"
#include "quillmere-app/runtime/src/engine_runtime.hpp"
#include "quillmere-app/runtime/src/host_runtime.hpp"
#include "quillmere-app/system/src/host_files.hpp"
#include "quillmere-vm/src/native/host_request.hpp"
#include "quillmere-vm/src/native/user_dialog.hpp"

namespace quillmere::app {

std::expected<void, std::string> EngineHostSeam::complete_host_request(std::uint64_t id,
                                                                       std::vector<vm::VmValue> values) {
  // Looked up on every call instead of being stored, because a bootstrap restart can replace the
  // VM host.
  vm::VmThread* root = runtime_.vm_host().root.get();
  if (root == nullptr) return std::unexpected("host request session has stopped");
  return vm::complete_host_request(*root, id, vm::HostResponse{std::move(values), {}});
}

std::expected<void, std::string> EngineHostSeam::complete_user_dialog(std::uint64_t id, vm::UserDialogAnswer answer) {
  vm::VmThread* root = runtime_.vm_host().root.get();
  if (root == nullptr) return std::unexpected("host request session has stopped");
  return vm::complete_dialog_answer(*root, id, std::move(answer));
}

// The app:: prefix is needed: inside the class the plain name finds this member, which takes no
// argument.
void EngineHostSeam::forget_host_clock() { app::forget_host_clock(runtime_); }

void EngineHostSeam::reset_held_input() { app::reset_held_input(runtime_); }

std::expected<void, std::string> EngineHostSeam::apply_audio_suspend() { return app::apply_audio_suspend(runtime_); }

TextEntryRegionView EngineHostSeam::text_entry_region() {
  const EditControl& edit = runtime_.state().user_dialogs.edit_control;
  return TextEntryRegionView{edit.text, edit.max_chars};
}

void EngineHostSeam::set_text_entry_text(std::string text) {
  // Replaces the text alone; max_chars keeps the value the game gave it.
  runtime_.state().user_dialogs.edit_control.text = std::move(text);
}

bool EngineHostSeam::host_file_exists(std::string_view path) { return app::host_file_exists(runtime_.game_files, path); }

void EngineTextCaches::clear_cpu_glyph_cache() {
  // The cache may not exist yet. It is emptied in place, so other holders of the same pointer see
  // it empty too.
  if (const std::shared_ptr<CpuGlyphCache>& cache = runtime_.cpu_font_session.glyph_cache) cache->clear();
}

// The GLES renderer drops its text-run textures itself when it sees the font store's generation move.
void EngineTextCaches::take_renderer_text_records() {}

void EngineRedisplay::redisplay_translated_message(const TranslationRedisplay& redisplay) {
  runtime_.services().messages->redisplay_translated_message(runtime_.state(), redisplay);
}

}  // namespace quillmere::app
