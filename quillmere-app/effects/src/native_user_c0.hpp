#pragma once
// The UserC0 dispatcher: the particle-screen calls (0x00 to 0x2D) with the particle store lent out for
// each, the rain-screen calls (0x40 to 0x4F), and the spline registry's creation and release (0xC0, 0xC1).
// The calls that read or write VM memory (0x06, 0xC2, 0xC3, 0xF0) are served by the interpreter before
// they get here; should one get here all the same it is answered without touching VM memory. UserB0 calls
// (those the UserB0 handler declined) and the numbers of no call are not handled, so the VM's fallback
// takes them. Engine thread only.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "quillmere-app/graph/src/model/graph_state.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"
#include "quillmere-vm/src/native/runtime_host.hpp"

namespace quillmere::app {

// How the dispatcher answers a UserC0 number.
enum class UserC0Route : std::uint8_t {
  Particle,         // `particle_screen_call` with the store lent out
  Unregistered,     // a number of the particle range that no call has: failed, nothing popped
  Rain,             // `rain_screen_call`, which takes its own arguments
  CreateSpline,     // a new empty spline
  ReleaseSpline,    // 0 when the handle had a spline, 1 otherwise
  ConfigureSpline,  // the interpreter's: its arguments popped, answered 1
  SampleSpline,     // the interpreter's: its arguments popped, answered 4
  LoadBwefTable,    // the interpreter's: its arguments popped, answered 0x80000001
  NotHandled,
};

[[nodiscard]] UserC0Route user_c0_route(std::uint16_t number);
// The arguments the dispatcher takes off a call of the number (0 for the numbers it pops nothing of).
[[nodiscard]] std::size_t user_c0_argument_count(std::uint16_t number);

// Answers a user call. The particle calls need the graph's neighbours (to place, enable and destroy
// their objects); without them (null) a particle call fails naming what is missing. A call that holds
// fewer arguments than its number takes fails, and nothing is popped.
[[nodiscard]] vm::NativeCallResult user_c0_dispatch(RuntimeState& runtime, GraphNeighbours* neighbours,
                                                    vm::NativeCall& call);

}  // namespace quillmere::app
