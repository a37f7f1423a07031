/*
 * Hands events and log lines to the host as C strings; both senders copy the text through
 * `without_nul` first, because a NUL inside it would end the C string early and cut off the rest.
 */
#include "quillmere-hexaplume/src/android_plugin/host_callbacks.hpp"

#include <algorithm>

namespace quillmere::hexaplume::plugin {

std::string without_nul(std::string_view text) {
  std::string clean(text);
  std::erase(clean, '\0');
  return clean;
}

void invoke_event_callback(const HostCallbacks& callbacks, const char* name, std::string_view json) {
  if (!callbacks.event) return;
  const std::string payload = without_nul(json);
  callbacks.event(callbacks.user, name, payload.c_str());
}

void invoke_log_callback(const HostCallbacks& callbacks, std::int32_t level, std::string_view message) {
  if (!callbacks.log) return;
  const std::string text = without_nul(message);
  callbacks.log(callbacks.user, level, kLogTag, text.c_str());
}

}  // namespace quillmere::hexaplume::plugin
