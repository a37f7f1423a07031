#pragma once
// A session: one running game on an engine thread of its own. The host creates it with an EngineConfig,
// talks to it through the command channel and the shared slots, and destroys it. Host threads never
// touch the runtime; the engine thread alone owns it.

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "platform/sync/channel.hpp"
#include "quillmere-hexaplume/include/quillmere_engine.h"
#include "quillmere-hexaplume/src/engine_command.hpp"
#include "quillmere-hexaplume/src/session_runtime.hpp"
#include "quillmere-hexaplume/src/session_shared.hpp"
#include "quillmere-hexaplume/src/status.hpp"

namespace quillmere::hexaplume {

inline constexpr std::size_t kEngineStackBytes = 16u << 20;
// Linux keeps 15 bytes of a thread name.
inline constexpr const char* kEngineThreadName = "quillmere-engin";

// Checks the host's record in a fixed order: missing record, missing roots, fields out of range.
[[nodiscard]] std::expected<SessionConfig, CommandFailure> validate_engine_config(const EngineConfig* config);

struct SessionOptions {
  BootFunction boot;
  std::size_t stack_bytes = kEngineStackBytes;
};

}  // namespace quillmere::hexaplume

// The handle behind the C interface's opaque pointer: the command sender, the shared state and the
// engine thread to join.
struct SessionHandle {
  quillmere::platform::sync::Sender<quillmere::hexaplume::EngineCommand> commands;
  std::shared_ptr<quillmere::hexaplume::SessionShared> shared;
  std::optional<pthread_t> engine_thread;
};

namespace quillmere::hexaplume {

// Starts the engine thread and waits for its start-up report: the handle once the game booted and the
// renderer is attached, else the failure with its status code (the thread joined).
[[nodiscard]] std::expected<std::unique_ptr<SessionHandle>, CommandFailure> start_engine_session(
    SessionConfig config, SessionOptions options);

// The engine's one-line diagnostics text; none when the engine thread is gone or does not answer
// within 250 ms (as the state document, it never hangs with a busy engine).
[[nodiscard]] std::optional<std::string> session_diagnostics_text(SessionHandle& handle);

// Sends Shutdown, joins the engine thread and frees the handle.
void destroy_session(std::unique_ptr<SessionHandle> handle);

}  // namespace quillmere::hexaplume
