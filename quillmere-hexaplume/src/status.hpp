#pragma once
// Status codes at the C boundary and the per-thread last error. Engine failures travel as English
// texts; their code is chosen from the words of the text only where a failure reaches the host.

#include <cstdint>
#include <string>
#include <string_view>

#include "quillmere-hexaplume/include/quillmere_engine.h"

namespace quillmere::hexaplume {

// A failure as the host sees it: the message that becomes the last error, and the status code.
struct CommandFailure {
  std::string message;
  std::int32_t code = HXMVK_ENGINE_ERROR;
  friend bool operator==(const CommandFailure&, const CommandFailure&) = default;
};

// The status code of an engine failure text (-4 to -10), by case-sensitive word tests in a fixed
// order: the first group with a match decides.
[[nodiscard]] std::int32_t classify_engine_error(std::string_view message);

// The calling thread's last error becomes `message` without its NUL characters, each ill-formed UTF-8
// sequence replaced by U+FFFD (so the host always reads valid UTF-8), cut after 16,384 characters (not
// bytes).
void set_last_error(std::string_view message);

// The calling thread's last error; "" on a thread that never failed. Valid until that thread's next
// set_last_error.
[[nodiscard]] const char* last_error();

// Texts the host sees for the boundary's own failures.
inline constexpr std::string_view kInvalidHandle = "invalid handle";
inline constexpr std::string_view kEngineThreadStopped = "engine thread stopped";
inline constexpr std::string_view kExportPanic = "internal panic in the Quillmere host";

}  // namespace quillmere::hexaplume
