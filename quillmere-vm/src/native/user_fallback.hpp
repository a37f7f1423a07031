#pragma once
// The VM-side answer to a user call the runtime answered without a value: for a fixed set of calls it
// takes from the stack what the engine family's own code took (reading the text arguments as text, so
// that one that is not text fails) and, for one call, pushes a result. The user arm runs it on a
// temporary stack holding the call's arguments; any other call leaves the stack as it is. Engine thread
// only.

#include <cstdint>
#include <expected>

#include "quillmere-vm/src/threads/vm_thread.hpp"

namespace quillmere::vm {

[[nodiscard]] std::expected<void, VmError> user_call_fallback(VmThread& thread, std::uint8_t group,
                                                              std::uint16_t number);

}  // namespace quillmere::vm
