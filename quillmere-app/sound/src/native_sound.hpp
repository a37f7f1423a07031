#pragma once
// The thirty SoundA0 calls scripts reach sound through. Each call's arguments are popped last argument
// first (a missing argument is a leading one and takes its default), checked before anything changes,
// and turned into changes of the channel model, the CD drive and commands at the back of the runtime's
// audio queue. A failing check answers the engine family's message with the offending value, changing
// nothing; a number outside the thirty answers not handled and keeps its arguments. The deferred
// sound-effect loads (0x20, 0x21, 0x23, 0x27) and the memory registration (0x28) also leave a procedure
// request in the call. Engine thread only.

#include <cstdint>

#include "quillmere-app/state/src/runtime_state.hpp"
#include "quillmere-vm/src/native/runtime_host.hpp"

namespace quillmere::app {

class MissingResourceRing;

// The job procedure the memory registration asks for ("DCProcRgstrSound"); the loads ask for index 0,
// the plain LoadSound procedure.
inline constexpr std::uint8_t kRegisterSoundJobIndex = 1;

// `missing` is the runtime's ring of recent resources, where the wave call notes a path found nowhere.
[[nodiscard]] vm::NativeCallResult dispatch_sound_a0(RuntimeState& runtime, MissingResourceRing& missing,
                                                     vm::NativeCall& call);

}  // namespace quillmere::app
