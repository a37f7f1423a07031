#pragma once
// The session's diagnostics documents. The engine thread caches a document of the engine's state at
// every fault; a host that asks for the state document waits at most 250 ms for the engine and
// otherwise answers from that cache or, without one, from a document it builds from the shared slots
// alone, so the host can read a document also while the engine thread hangs or after it ended.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/sync/oneshot.hpp"
#include "quillmere-hexaplume/src/session.hpp"
#include "quillmere-hexaplume/src/session_runtime.hpp"
#include "quillmere-hexaplume/src/session_shared.hpp"

namespace quillmere::hexaplume {

// Reasons for answering without the engine: it is gone or refused the command, or it did not answer
// in time.
inline constexpr std::string_view kReasonFaultCached = "fault_cached";
inline constexpr std::string_view kReasonEngineHung = "timed_out_engine_hung";

// How long the host waits for the engine's own document or line.
inline constexpr std::int64_t kDiagnosticsWaitNs = 250'000'000;

// The engine thread's reply to a diagnostics command, waited for at most 250 ms (without a limit only
// when the deadline cannot be represented); how the wait ended otherwise. Host thread.
[[nodiscard]] std::expected<std::string, platform::sync::WaitEnd> wait_for_diagnostics_reply(
    platform::sync::OneShotReceiver<std::string>& receiver);

// The engine's document, or the session's fallback when the engine is gone or does not answer within
// 250 ms. Host thread; never fails.
[[nodiscard]] std::string request_diagnostics_json(SessionHandle& handle, bool redacted);

// The cached fault document; re-stamped (status `reason`, safepoint "cached", fresh recent logs) when
// asked. Without a cached document, the session-state document. Host thread.
[[nodiscard]] std::string cached_state_json(SessionShared& shared, std::string_view reason, bool restamp);

// The engine-state document as far as the shared slots tell it (members the session cannot know are
// null, 0, false or empty), stamped with `timestamp_ms`. Any thread.
[[nodiscard]] Json session_state_document(SessionShared& shared, std::string_view reason, std::uint64_t timestamp_ms);

// The same, stamped with the wall clock, bounded in size and written compactly ("{}" when it cannot be
// written). Any thread.
[[nodiscard]] std::string build_session_state_json(SessionShared& shared, std::string_view reason);

// Engine thread, after a fault was recorded: the engine's own document with the fault laid over it
// becomes the cached fault document. `redacted_message` has been through the capture sanitiser.
void record_fault_state(SessionRuntime& runtime, SessionShared& shared, std::uint64_t steps_received,
                        std::int32_t code, std::string_view redacted_message);

}  // namespace quillmere::hexaplume
