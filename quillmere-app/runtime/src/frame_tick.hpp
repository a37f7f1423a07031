#pragma once
// The per-frame work of the engine, in a fixed order: the sound clock, fades and playback clocks; a
// stop while a blocking message waits; the admitted time (a frame longer than the clock jump
// threshold counts as a pause) on the engine and graph clocks; the cursor idle timeout and cursor
// motion; the graph update before any VM work; the message reveal, the scenario player and the
// scripted clicks; the VM host tick and up to kMaxExtraVmTicks more while the scripts yield and a Graph
// call changed the graph; then click settling, the object tree, aux-masked sprites, the filters and the
// archive image sweep. The steps of other subsystems are reached through `FrameStepService`.
// Engine thread only.

#include <cstdint>

#include "quillmere-app/runtime/src/vm_host_tick.hpp"

namespace quillmere::app {

// Further VM host ticks one frame may run after its first.
inline constexpr int kMaxExtraVmTicks = 15;
// The playback clocks never advance by more than this in one frame, milliseconds.
inline constexpr std::uint64_t kPlaybackClockStepCapMs = 500;

// One frame. `clock_elapsed_ms` feeds the admitted time (engine and graph clocks, cursor, graph
// update, VM); `elapsed_ms` the sound clock, fades and playback clocks. The engine frame passes the
// step's whole milliseconds for both. The result describes the frame's VM work.
VmHostTickResult frame_tick(EngineRuntime& runtime, std::uint64_t clock_elapsed_ms, std::uint64_t elapsed_ms);

}  // namespace quillmere::app
