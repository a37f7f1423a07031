#include "quillmere-hexaplume/src/android_plugin/pending_slots.hpp"

#include <algorithm>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "quillmere-hexaplume/src/android_plugin/plugin_instance.hpp"

namespace quillmere::hexaplume::plugin::pending {
namespace {

constexpr std::int32_t kFailed = -1;

// Records that `slot` is missing where the host reads its errors; -1.
std::int32_t not_built(PluginInstance* instance, std::string_view slot) noexcept {
  try {
    const std::string message = fmt::format("Quillmere {} is not built yet", slot);
    if (instance)
      set_instance_error(*instance, message);
    else
      set_plugin_error(message);
  } catch (...) {
  }
  return kFailed;
}

}  // namespace

std::int32_t plugin_start(PluginInstance* instance) noexcept { return not_built(instance, "plugin_start"); }
std::int32_t plugin_tick(PluginInstance* instance, double) noexcept { return not_built(instance, "plugin_tick"); }
void plugin_lifecycle(PluginInstance* instance, std::uint32_t) noexcept {
  if (instance) (void)not_built(instance, "plugin_lifecycle");
}
void plugin_request_close(PluginInstance* instance) noexcept {
  if (instance) (void)not_built(instance, "plugin_request_close");
}
std::int32_t plugin_get_frame(PluginInstance* instance, PluginFrame*) noexcept {
  if (!instance) return kFailed;
  return not_built(instance, "plugin_get_frame");
}
void plugin_mix_audio(PluginInstance*, float* samples, std::uint64_t, std::int32_t frames) noexcept {
  // The audio thread takes no lock: silence, nothing recorded.
  if (samples && frames > 0) std::fill(samples, samples + std::size_t(frames) * 2, 0.0f);
}
void plugin_pointer_input(PluginInstance* instance, const HostInputEvent*) noexcept {
  if (instance) (void)not_built(instance, "plugin_pointer_input");
}
void plugin_text_input(PluginInstance* instance, const char*) noexcept {
  if (instance) (void)not_built(instance, "plugin_text_input");
}
void plugin_release_keys(PluginInstance* instance) noexcept {
  if (instance) (void)not_built(instance, "plugin_release_keys");
}
std::int32_t plugin_action(PluginInstance* instance, std::uint32_t, std::int32_t) noexcept {
  if (!instance) return kFailed;
  return not_built(instance, "plugin_action");
}
std::int32_t plugin_answer_request(PluginInstance* instance, std::uint64_t, std::int32_t, const char*) noexcept {
  if (!instance) return kFailed;
  return not_built(instance, "plugin_answer_request");
}
std::int32_t plugin_current_line(PluginInstance* instance, std::uint64_t*, char*, std::size_t, char*,
                                 std::size_t) noexcept {
  if (!instance) return kFailed;
  return not_built(instance, "plugin_current_line");
}
void plugin_info(PluginInstance* instance, PluginInfo*) noexcept {
  if (instance) (void)not_built(instance, "plugin_info");
}
std::int32_t plugin_diagnostics(PluginInstance* instance, char*, std::size_t) noexcept {
  if (!instance) return kFailed;
  return not_built(instance, "plugin_diagnostics");
}
std::int32_t plugin_copy_frame(PluginInstance* instance, std::uint8_t*, std::size_t, std::int32_t*,
                               std::int32_t*) noexcept {
  if (!instance) return kFailed;
  return not_built(instance, "plugin_copy_frame");
}

const char* plugin_last_error(PluginInstance* instance) noexcept {
  try {
    // Per thread, so the pointer stays valid until this thread asks again.
    thread_local std::string returned;
    std::string text = instance ? instance_error(*instance) : plugin_error();
    if (text.empty()) text = take_thread_last_error();
    returned = std::move(text);
    return returned.c_str();
  } catch (...) {
    return "";
  }
}

}  // namespace quillmere::hexaplume::plugin::pending
