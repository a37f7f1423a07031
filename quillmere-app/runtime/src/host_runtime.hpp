#pragma once
// The engine-thread handlers of the host's Step, Input, SetPaused and RequestClose commands, the
// renderer attachment, and what the session's publishing reads of the runtime.
//
// The host step turns the host's monotonic clock into engine ticks at least 16 ms apart, carrying the
// part below one millisecond; judges the tick's outcome; renders and reads back the frame, recovering
// once per step from a lost GPU device; and keeps the audio mixer paused while the game cannot run
// (paused, no renderer, a host request pending, closing). Host input is mapped into the game's logical
// frame and queued for the next tick; the VM never sees input in the middle of a frame.
//
// Every failure of the step comes back as one text: the failure, the newest error line of the last
// scheduler pass, and a "host_runtime_diag:" suffix with six numbers that place it (see
// `step_failure_text`). Engine thread only.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "quillmere-app/runtime/src/engine_runtime.hpp"
#include "quillmere-app/runtime/src/engine_tick.hpp"

namespace quillmere::app {

using HostResult = std::expected<void, std::string>;

// Host time between two ticks, nanoseconds.
inline constexpr std::uint64_t kTickIntervalNs = 16'000'000;

// --- Host step ---

// The tick a step runs; `tick_runtime` unless a test stands in its own.
using TickFunction = std::function<std::expected<VmHostTickResult, std::string>(EngineRuntime&, std::uint64_t,
                                                                                std::uint64_t, AudioOutput*)>;

// One host step at `now_ns` (the host's monotonic clock). Ok whether or not a tick ran; the error is
// always in the form of `step_failure_text`.
[[nodiscard]] HostResult host_step(EngineRuntime& runtime, std::uint64_t now_ns,
                                   const TickFunction& tick = tick_runtime);

// "{failure}; {line; }host_runtime_diag:{outcome+1}:{program counter}:{offset}:{group}:{number}:{class}":
// the line is the newest message line of the last pass report that starts with "error:" or "host
// response failed:"; without a report the outcome is 0 and the counter and offset are the largest u64;
// without a recorded native call group and number are the largest u32. The class is 7 for a text
// about the VM resource budget, else `failure_class_of_line` of the line, 0 without one.
[[nodiscard]] std::string step_failure_text(std::string_view failure,
                                            const std::optional<vm::SchedulerPassResult>& last_pass,
                                            const std::optional<LastNativeCall>& last_call);
// 1 unsupported, 2 not found or missing, 3 memory access out of bounds, 4 stack underflow, 5 font or
// glyph, 6 audio or sound, 7 budget or limit, else 8; the first rule that holds.
[[nodiscard]] std::uint32_t failure_class_of_line(std::string_view line);

// --- Host input, pause and close ---

// Host input kinds of the Input command.
enum class HostInputKind : std::uint32_t {
  Move = 1,
  Press = 2,
  Release = 3,
  KeyDown = 4,
  KeyUp = 5,
  Wheel = 6,
  ResetHeld = 7,
  AutoAdvance = 8,
};
// Kinds of the queued records.
inline constexpr std::uint8_t kRecordMove = 0;
inline constexpr std::uint8_t kRecordPress = 1;
inline constexpr std::uint8_t kRecordRelease = 2;
inline constexpr std::uint8_t kRecordWheel = 3;
inline constexpr std::uint8_t kRecordKeyDown = 5;
inline constexpr std::uint8_t kRecordKeyUp = 8;
inline constexpr std::uint8_t kRecordOtherPress = 9;
inline constexpr std::uint8_t kRecordOtherRelease = 10;
// The primary pointer button's code.
inline constexpr std::uint32_t kPrimaryButton = 1;

// The host's input at surface point (x, y) (z: the wheel delta). Kinds 1-6 are dropped while closing,
// paused, with a host request pending or without a renderer. Errors: "unknown input kind", and "input
// queue capacity exceeded" when 4096 records wait (the record is dropped; the session goes on).
[[nodiscard]] HostResult host_input(EngineRuntime& runtime, std::uint32_t kind, std::uint32_t code, float x, float y,
                                    float z);
[[nodiscard]] HostResult host_set_paused(EngineRuntime& runtime, std::uint32_t paused);
// The game's close policy decides: a close it allows ends the session, one it intercepts reaches the
// script. Nothing happens once closing.
[[nodiscard]] HostResult host_request_close(EngineRuntime& runtime);
// Closing for good: cancels the VM's host requests, forgets every pending request and asks the host to
// end the session (an exit event).
void begin_shutdown(EngineRuntime& runtime);
// Pauses or resumes the mixer as the runtime's state asks. A refusal leaves the suspended flag and the
// audio mode as they were: "audio suspend failed: {reason}" or "audio resume failed: {reason}".
[[nodiscard]] HostResult apply_audio_suspend(EngineRuntime& runtime);
// Clears the last host time and the carried remainder: the next step starts a fresh cadence.
void forget_host_clock(EngineRuntime& runtime);
// Drops queued input and lets go of everything held.
void reset_held_input(EngineRuntime& runtime);
// A primary press at logical (x, y) inside the shown text-entry control asks the host for its text again
// at the next step: on a touch screen a tap on the field is how the player reopens the entry.
void note_user_region_click(RuntimeState& runtime, float x, float y);

// Records with their words as the queue holds them.
[[nodiscard]] RuntimeInputRecord pointer_record(std::uint8_t kind, float x, float y);
[[nodiscard]] RuntimeInputRecord code_record(std::uint8_t kind, std::uint32_t code, float x = 0, float y = 0);
[[nodiscard]] float record_float(std::uint32_t word);

// --- Renderer attachment and output snapshots ---

// Attaches a new renderer for surface `generation` (it must be newer than the current one: else
// "invalid/stale surface" and nothing changes). The old renderer is dropped first; the engine thread
// sleeps until the GPU layer has created the new one. On failure the slot stays empty.
[[nodiscard]] HostResult attach_offscreen_renderer(EngineRuntime& runtime, std::uint64_t generation);
// Puts a created renderer (of width x height) in the slot for `generation`, with the suspend state for a
// present renderer; a refused mixer command drops the renderer instead.
[[nodiscard]] HostResult install_offscreen_renderer(EngineRuntime& runtime, std::unique_ptr<OffscreenRenderer> renderer,
                                                    std::uint32_t width, std::uint32_t height,
                                                    std::uint64_t generation);

// The logical frame size, each side clamped to 1..16384.
[[nodiscard]] std::pair<std::int32_t, std::int32_t> logical_frame_size(const EngineRuntime& runtime);

struct CurrentLineText {
  std::string speaker;  // empty without one
  std::string text;
};
// The line on screen with the runtime's character substitution applied.
[[nodiscard]] CurrentLineText current_line_snapshot(EngineRuntime& runtime);

// The last frame read back: a view into the renderer's buffer, valid until the next renderer operation.
struct FrameReadback {
  std::span<const std::uint8_t> pixels;
  std::uint64_t byte_length = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t frame_id = 0;
};
// None without a renderer, a read-back buffer or a first frame.
[[nodiscard]] std::optional<FrameReadback> frame_readback(const EngineRuntime& runtime);

// How many of the VM's host requests wait for the host's answer: the size of the request store's pending
// map, which stops the ticks and suspends audio while it is not 0.
[[nodiscard]] std::uint64_t pending_host_requests(const EngineRuntime& runtime);
// Ends every wait of the VM's threads and empties the store's pending, dialog and file-wait maps: an
// answer that comes later names an unknown request. The text-entry request is the runtime's own and
// stays answerable.
void drop_pending_host_requests(EngineRuntime& runtime);

}  // namespace quillmere::app
