#pragma once
// The engine-state document "hexaplume.engine_state.v1": what the game executes, why it waits, what the
// runtime holds, what the host and the game wait for and what went wrong last. Built on the engine
// thread between two commands from one gathered input; it never changes the runtime. Texts that can
// carry a host path or user data pass through the capture sanitiser, and the document is bounded in
// size. All numbers are integers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quillmere-app/host/src/engine_state_input.hpp"
#include "quillmere-app/system/src/capture_text.hpp"

namespace quillmere::app {

// Names copied into the document (program, script, task, composite-archive and operation names) are cut
// to this many bytes at a character boundary, so the size bound's last step always lands under 256 KiB.
inline constexpr std::size_t kCaptureNameBytes = 256;

// "Brenwick", "Solvanne", "Modern", "Legacy", "Legacy151", "Early", "Pre140", "Pre122", "Mvk100" for
// codes 0..8; "unknown" past them.
[[nodiscard]] std::string_view compatibility_profile_name(std::uint8_t profile);

// The first rule that holds: "halted" (closing or the VM halted), "faulted" (an unknown opcode or
// dispatch, then a pending error), "paused", "waiting" (a pass that waits, then unanswered host
// requests), "running" (a pass or a frame so far), "booting".
[[nodiscard]] std::string_view status_word(const EngineStateInput& input);

// "input", "input_or_time", "time", "procedure", "host_request" for a pass that waits; else
// "sys_wait:N" for a system wait state N != 0; else none.
[[nodiscard]] std::optional<std::string> wait_state(const EngineStateInput& input);

// The sections, each from the gathered input alone.
[[nodiscard]] CaptureJson capture_section(const EngineStateInput& input);
[[nodiscard]] CaptureJson execution_section(const EngineStateInput& input);
[[nodiscard]] CaptureJson data_section(const VmDataSummary& data);
[[nodiscard]] CaptureJson media_section(const EngineStateInput& input);
[[nodiscard]] CaptureJson io_section(const EngineStateInput& input);
[[nodiscard]] CaptureJson fault_context_section(const EngineStateInput& input);
[[nodiscard]] CaptureJson engine_specific_section(const EngineStateInput& input);

// The whole document from one input, bounded by `truncate_capture_json`.
[[nodiscard]] CaptureJson engine_state_document(const EngineStateInput& input);

// Gathers the input once and builds the document. Engine thread only; no failure.
[[nodiscard]] CaptureJson engine_state_json(EngineStateReader& reader, bool redacted);

}  // namespace quillmere::app
