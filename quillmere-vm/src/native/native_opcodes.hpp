#pragma once
// The native-call opcodes: 0x80/0x81 (system), 0x90-0x92 (graph), 0xA0 (sound), 0xB0/0xC0 (user) and
// 0xD0 (game-logic library). Each arm reads the call number, renumbers it for the engine variant, counts
// it, applies the strict gate, converts and collects the arguments into a `NativeCall`, hands it to the
// VM's built-in calls and then to the group dispatcher through `RuntimeHost`, and runs the shared
// epilogue (declared outputs, audits, target procedure, unhandled check, return filter, push).
// Engine thread only.

#include <cstddef>
#include <cstdint>
#include <expected>

#include "quillmere-script/src/instruction.hpp"
#include "quillmere-vm/src/native/runtime_host.hpp"
#include "quillmere-vm/src/threads/vm_thread.hpp"

namespace quillmere::vm {

struct NativeArmContext {
  VmThread& thread;
  RuntimeHost& runtime;
  std::size_t program_index;
  bool strict;
  bool events;
};

// One arm for every native-call opcode; the opcode byte selects the group path.
[[nodiscard]] std::expected<void, VmError> execute_native_opcode(const NativeArmContext& context,
                                                                 const script::TpInstruction& instruction);

// The VM's own system calls, tried before the group dispatcher. The built-in Sys80/Sys81 calls land
// here; none is built yet, so every call answers "not handled" and goes on to the dispatcher.
[[nodiscard]] NativeCallResult dispatch_builtin_call(VmThread& thread, RuntimeHost& runtime, std::uint8_t group,
                                                     std::uint16_t number);

// Renumbering of raw system and graph numbers under engine variant 8 (before the variant table).
[[nodiscard]] std::uint16_t variant8_renumber(std::uint8_t opcode, std::uint16_t number);

}  // namespace quillmere::vm
