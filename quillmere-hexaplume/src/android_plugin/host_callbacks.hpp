#pragma once
// Calls into the host's callbacks. The caller holds no plugin lock (a callback may call any slot), and
// every text handed over is a C string that lives only for the call.

#include <cstdint>
#include <string>
#include <string_view>

#include "quillmere-hexaplume/include/quillmere_engine.h"

namespace quillmere::hexaplume::plugin {

// The tag of every log callback.
inline constexpr const char kLogTag[] = "quillmere";

// Log levels of the log callback.
inline constexpr std::int32_t kLogInfo = 1;
inline constexpr std::int32_t kLogWarning = 2;
inline constexpr std::int32_t kLogError = 3;

// Nothing without an event callback; otherwise the callback gets `name` and `json` with every NUL removed.
void invoke_event_callback(const HostCallbacks& callbacks, const char* name, std::string_view json);

// Nothing without a log callback; otherwise it gets the level, "quillmere" and `message` without NULs.
void invoke_log_callback(const HostCallbacks& callbacks, std::int32_t level, std::string_view message);

// `text` without its NUL characters.
[[nodiscard]] std::string without_nul(std::string_view text);

}  // namespace quillmere::hexaplume::plugin
