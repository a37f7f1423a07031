/*
 * Keeps error texts at two levels, one per instance and one for the whole process, each behind its
 * own mutex. A non-empty text stored on an instance is also copied to the process-wide one, and
 * readers get copies, so nothing they hold depends on a lock.
 */
#include "quillmere-hexaplume/src/android_plugin/plugin_instance.hpp"

#include "platform/text/utf8.hpp"

namespace quillmere::hexaplume::plugin {
namespace {

struct PluginError {
  std::mutex lock;
  std::string text;  // guarded by lock
};

PluginError& process_plugin_error() {
  static PluginError error;
  return error;
}

}  // namespace

void set_instance_error(PluginInstance& instance, std::string_view text) {
  {
    std::lock_guard lock(instance.error_lock);
    // An empty text clears only the instance error; the process-wide one keeps its last failure.
    instance.instance_error.assign(text);
  }
  // Taken after the error lock is released: the two are never held together.
  if (!text.empty()) set_plugin_error(text);
}

std::string instance_error(PluginInstance& instance) {
  std::lock_guard lock(instance.error_lock);
  return instance.instance_error;
}

bool fill_empty_instance_error(PluginInstance& instance, std::string_view text) {
  if (text.empty()) return false;
  {
    std::lock_guard lock(instance.error_lock);
    if (!instance.instance_error.empty()) return false;
    instance.instance_error.assign(text);
  }
  set_plugin_error(text);
  return true;
}

void set_plugin_error(std::string_view text) {
  PluginError& error = process_plugin_error();
  std::lock_guard lock(error.lock);
  error.text.assign(text);
}

std::string plugin_error() {
  PluginError& error = process_plugin_error();
  std::lock_guard lock(error.lock);
  return error.text;
}

std::string take_thread_last_error() { return platform::text::utf8_lossy(hxmvk_last_error()); }

std::int32_t record_export_failure(PluginInstance& instance, std::int32_t result, std::string_view fallback) {
  if (result >= 0) return result;
  // The thread's own text wins over `fallback`. With both empty, the earlier instance error stays;
  // a result of -2 is still returned as -2.
  const std::string reason = take_thread_last_error();
  if (!reason.empty())
    set_instance_error(instance, reason);
  else if (!fallback.empty())
    set_instance_error(instance, fallback);
  return result;
}

}  // namespace quillmere::hexaplume::plugin
