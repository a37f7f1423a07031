#pragma once
// The user arm's calls that need VM memory (user_calls.cpp) and the edit-control calls that engine
// variant 7 encodes as system calls. Engine thread only.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "quillmere-vm/src/native/runtime_host.hpp"
#include "quillmere-vm/src/threads/vm_thread.hpp"

namespace quillmere::vm {

// UserB0 0x20 (create), 0x24, 0x26 (set text) and 0x27 (get text) of the edit control: 0x27 is served
// here; the others pop their arguments and go to the runtime's user handlers. The value to push, if any.
[[nodiscard]] std::expected<std::optional<VmValue>, std::string> call_edit_control_native(VmThread& thread,
                                                                                          RuntimeHost& runtime,
                                                                                          std::uint16_t number);

}  // namespace quillmere::vm
