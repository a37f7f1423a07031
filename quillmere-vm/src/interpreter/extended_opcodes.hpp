#pragma once
// The opcodes 0x70-0x7F: the script's heap (allocate, free) on the target heap, and the desktop-facing
// services of the engine family. The confirmation and the message box go to the host through the
// host-request bridge; the debugging dumps become diagnostic events; the other services take their
// operands, answer fixed results and change nothing. 0x72 and 0x76 have no arm. Engine thread only.

#include <cstdint>
#include <expected>

#include "quillmere-vm/src/native/runtime_host.hpp"
#include "quillmere-vm/src/threads/vm_thread.hpp"

namespace quillmere::vm {

// The arms of 0x70, 0x71, 0x74, 0x75 and 0x77-0x7F.
[[nodiscard]] std::expected<void, VmError> exec_extended_opcode(VmThread& thread, std::uint8_t opcode,
                                                                RuntimeHost& runtime);

// Pops the default-button flag and the message, and asks the host; without a host (or when it declines)
// the answer is Yes: Int 1 is pushed. When the host takes it the thread waits for the answer.
[[nodiscard]] std::expected<void, VmError> request_confirm(VmThread& thread, RuntimeHost& runtime);
// Pops the message and shows it through the host; without one it only becomes a diagnostic event.
[[nodiscard]] std::expected<void, VmError> request_message_box(VmThread& thread, RuntimeHost& runtime);

}  // namespace quillmere::vm
