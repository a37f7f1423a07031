#pragma once
// The native-call opcodes: 0x80/0x81 (system), 0x90-0x92 (graph), 0xA0 (sound), 0xB0/0xC0 (user) and
// 0xD0 (game-logic library). Each arm reads the call number, renumbers it for the engine variant, counts
// it and applies the strict gate. The system arm then offers the call to the host (hosted sessions) and
// down the VM's own chain: waits and thread switches, input natives, program and thread natives, the
// inline calls and the built-ins (builtins/). What nobody in the VM answers is converted and collected
// into a `NativeCall` for the group dispatcher of `RuntimeHost`; every answer runs the shared epilogue
// (declared outputs, audits, target procedure, unhandled check, return filter, push).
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

// A system-call instruction (opcode 0x80 or 0x81 and its call byte) run as execute_native_opcode runs
// it, when the call goes straight to the built-in that answers it (the road is worked out once per engine
// variant, opcode and call byte) and the session is not hosted: true. False, with nothing done,
// for every other call. For a loop that runs the instruction without decoding it again; it leaves
// `instruction_index` to the caller.
[[nodiscard]] std::expected<bool, VmError> run_direct_system_call(VmThread& thread, RuntimeHost& runtime,
                                                                  std::uint8_t opcode, std::uint8_t call_byte,
                                                                  std::size_t program_index, bool strict);
// Whether run_direct_system_call takes the call under the engine variant (outside a hosted session).
[[nodiscard]] bool system_call_goes_direct(std::uint8_t engine_variant, std::uint8_t opcode, std::uint8_t call_byte);

// Renumbering of raw system and graph numbers under engine variant 8 (before the variant table).
[[nodiscard]] std::uint16_t variant8_renumber(std::uint8_t opcode, std::uint16_t number);

}  // namespace quillmere::vm
