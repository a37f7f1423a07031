#pragma once
// The rain-screen calls of the UserC0 group (0x40 to 0x4F). The UserC0 dispatcher hands them the call
// with its arguments still on it. Engine thread only.

#include "quillmere-app/state/src/runtime_state.hpp"
#include "quillmere-vm/src/native/runtime_host.hpp"

namespace quillmere::app {

// Serves a rain-screen call: done or failed, never not handled.
[[nodiscard]] vm::NativeCallResult rain_screen_call(RuntimeState& runtime, vm::NativeCall& call);

}  // namespace quillmere::app
