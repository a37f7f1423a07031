// The plugin's entry: the static table of slots, and the slots that need nothing more than the session
// (destroy, barrier, the text-layout copy).

#include <memory>
#include <mutex>

#include "quillmere-hexaplume/include/quillmere_engine.h"
#include "quillmere-hexaplume/src/android_plugin/folder_report.hpp"
#include "quillmere-hexaplume/src/android_plugin/host_requests.hpp"
#include "quillmere-hexaplume/src/android_plugin/plugin_create.hpp"
#include "quillmere-hexaplume/src/android_plugin/plugin_diagnostics.hpp"
#include "quillmere-hexaplume/src/android_plugin/plugin_input.hpp"
#include "quillmere-hexaplume/src/android_plugin/plugin_instance.hpp"
#include "quillmere-hexaplume/src/android_plugin/plugin_output.hpp"
#include "quillmere-hexaplume/src/android_plugin/plugin_settings.hpp"
#include "quillmere-hexaplume/src/android_plugin/plugin_tick.hpp"
#include "quillmere-hexaplume/src/android_plugin/save_file_report.hpp"

namespace quillmere::hexaplume::plugin {
namespace {

constexpr std::uint32_t kTableVersion = 2;
constexpr const char kEngineId[] = "quillmere";

void plugin_destroy(PluginInstance* instance) noexcept {
  // Destroying the record destroys its session: shutdown, join, free.
  std::unique_ptr<PluginInstance> owned(instance);
}

std::int32_t plugin_barrier(PluginInstance* instance) noexcept {
  if (!instance) return -1;
  hxmvk_barrier(instance->session.get());
  return 0;
}

// Zero-initialised static storage, written once by the first caller of the entry point.
constinit PluginTable g_table{};
std::once_flag g_table_once;

void init_plugin_table() {
  PluginTable& t = g_table;
  t.version = kTableVersion;
  t.padding = 0;
  t.engine_id = kEngineId;
  t.description = hxmvk_version();  // the one build description
  t.host_value_1 = 1;
  t.host_value_2 = 2;
  t.inspect_game = plugin_inspect_game;
  t.inspect_saves = plugin_inspect_saves;
  t.create = plugin_create;
  t.start = plugin_start;
  t.tick = plugin_tick;
  t.lifecycle = plugin_lifecycle;
  t.barrier = plugin_barrier;
  t.request_close = plugin_request_close;
  t.destroy = plugin_destroy;
  t.get_frame = plugin_get_frame;
  t.mix_audio = plugin_mix_audio;
  t.pointer_input = plugin_pointer_input;
  t.text_input = plugin_text_input;
  t.release_keys = plugin_release_keys;
  t.action = plugin_action;
  t.answer_request = plugin_answer_request;
  t.configure_translation = plugin_configure_translation;
  t.copy_translation_request = plugin_copy_translation_request;
  t.translation_settings = plugin_translation_settings;
  t.current_line = plugin_current_line;
  t.info = plugin_info;
  t.diagnostics = plugin_diagnostics;
  t.copy_frame = plugin_copy_frame;
  t.last_error = plugin_last_error;
  t.font_settings = plugin_font_settings;
}

}  // namespace
}  // namespace quillmere::hexaplume::plugin

extern "C" {

HXMVK_EXPORT const PluginTable* hx_android_engine_plugin_v1(void) noexcept {
  using namespace quillmere::hexaplume::plugin;
  try {
    std::call_once(g_table_once, init_plugin_table);
  } catch (...) {
    // call_once only throws when the system cannot run it; the table then stays as it is.
  }
  return &g_table;
}

HXMVK_EXPORT int32_t hx_android_copy_text_layout_v1(PluginInstance* instance, uint64_t* out_sequence, char* dst,
                                                    size_t dst_len) noexcept {
  if (!instance) return -1;
  return hxmvk_copy_text_layout_json(instance->session.get(), out_sequence, dst, dst_len);
}

}  // extern "C"
