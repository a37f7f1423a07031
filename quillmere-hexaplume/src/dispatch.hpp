#pragma once
// Runs one command on the engine thread: decides whether a faulted session still serves it, installs
// the per-command context where the handler needs it, runs the handler, sends the reply and returns
// the outcome that the main loop records.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "quillmere-hexaplume/src/engine_command.hpp"
#include "quillmere-hexaplume/src/session_runtime.hpp"
#include "quillmere-hexaplume/src/session_shared.hpp"

namespace quillmere::hexaplume {

// Success, or the failure text of one of the five commands that can fault the session.
using DispatchOutcome = std::expected<void, std::string>;

// Engine thread only. `fault` is present once the session has faulted; `steps_received` counts the
// Step commands that reached the step handler.
DispatchOutcome dispatch_engine_command(SessionRuntime& runtime, SessionShared& shared, EngineCommand command,
                                        const std::optional<std::string>& fault, std::uint64_t& steps_received);

// The reply to commands refused after a fault (-12), naming the first fault ("unknown" without one).
[[nodiscard]] CommandFailure session_failed_error(const std::optional<std::string>& fault);

// A handler failure as the host sees it: its text, and the code chosen from its words.
[[nodiscard]] CommandFailure command_error_reply(std::string_view failure);

// Whether outputs are published again after this command.
[[nodiscard]] bool republishes_outputs(const EngineCommand& command);

// Failure texts after which the session goes on: a bad or late answer from the host, a stale surface,
// a clock that went back.
[[nodiscard]] bool is_recoverable_failure(std::string_view message);

}  // namespace quillmere::hexaplume
