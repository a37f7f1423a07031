#pragma once
// The engine tick the host step runs every 16 ms: the engine frame, then the sounds its native calls
// queued, handed to the audio mixer.
//
// The engine frame settles the input edges of the previous frame, routes the host input that arrived
// since the last tick (in arrival order), runs the frame tick, and only at its end restarts from a
// bootstrap the game selected: the new program runs from the next tick, and the session's fields
// (frame counter, host clock, pause, input queue, renderer, audio) stay. Engine thread only.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "quillmere-app/state/src/runtime_switches.hpp"
#include "quillmere-app/runtime/src/vm_host_tick.hpp"

namespace quillmere::audio {
class AudioOutput;
}

namespace quillmere::app {

using audio::AudioOutput;
class EngineRuntime;

// The engine's platform word, given to the window-close policy and to the audio commands.
inline constexpr std::string_view kPlatformWord = "android";

// One engine tick of `elapsed_ms` (the host step passes the same count as `frame_ms`). `audio` is the
// audio output, null in silent mode: the queued audio commands are then dropped. A refused sound is a
// WARN (and, in a hosted session below the notice limit, a notice event); a failing command fails the
// tick with its text and leaves the commands behind it queued.
[[nodiscard]] std::expected<VmHostTickResult, std::string> tick_runtime(EngineRuntime& runtime,
                                                                        std::uint64_t elapsed_ms,
                                                                        std::uint64_t frame_ms, AudioOutput* audio);

// The engine frame: input edges, host input, the frame tick, then a pending bootstrap restart. Gives
// the frame tick's result (after a restart it describes the old program's last frame).
VmHostTickResult run_engine_frame(EngineRuntime& runtime, std::uint64_t elapsed_ms, std::uint64_t frame_ms);

// Restarts from the runtime's bootstrap selection, when one is present (it is taken). The root is the
// game folder, or the selection's root resolved inside it (links followed; under a file policy a chosen
// root is dropped). Every failure is a WARN and leaves the old program running. `env` is read by the
// new runtime state and VM host as at construction.
void apply_bootstrap_restart(EngineRuntime& runtime, const EnvLookup& env);

}  // namespace quillmere::app
