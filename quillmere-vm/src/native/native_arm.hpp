#pragma once
// The steps the native-call arms share (native_opcodes.cpp): the prologue with its strict gate, the
// host offer, the dispatcher's answer, the unhandled-call check and the push at the end. The sound and
// user arms (sound_calls.cpp, user_calls.cpp) are built from them. Engine thread only.

#include <cstdint>
#include <expected>
#include <string_view>

#include "quillmere-script/src/instruction.hpp"
#include "quillmere-vm/src/diagnostics/dispatch_counter.hpp"
#include "quillmere-vm/src/native/native_opcodes.hpp"

namespace quillmere::vm {

using ArmResult = std::expected<void, VmError>;

// The dispatcher's answer as the epilogue sees it. A "not handled" answer from a group dispatcher is the
// stub path: the call's arguments count as drained, the runtime's unhandled-call flag is set and the
// result is None, so that the unhandled check tolerates it (or, when strict, stops the thread).
struct Answer {
  VmValue result;
  bool stubbed = false;
};
[[nodiscard]] std::expected<Answer, VmError> take_answer(RuntimeHost& runtime, NativeCall& call, NativeCallResult answer);

// Strict gate: an unknown call is counted as unserved and ends the instruction before anything is popped.
[[nodiscard]] ArmResult strict_gate(const NativeArmContext& c, DispatchSource source, bool known, std::uint8_t group,
                                    std::uint16_t number);
// Counting, note_native_call and the strict gate.
[[nodiscard]] ArmResult call_prologue(const NativeArmContext& c, DispatchSource source, bool known, std::uint8_t group,
                                      std::uint16_t number);
// Reads and clears the unhandled-call flag; under strict the call ends with the unknown-dispatch outcome.
[[nodiscard]] ArmResult unhandled_check(const NativeArmContext& c, DispatchSource source, std::uint8_t group,
                                        std::uint16_t number);
// The return filter, the return audit and the push of a value that is not None.
[[nodiscard]] ArmResult finish(const NativeArmContext& c, std::string_view label, std::uint8_t group,
                               std::uint16_t number, VmValue result);
// In a hosted session the host may take the call: true when it did (the thread now waits).
[[nodiscard]] std::expected<bool, VmError> offered_to_host(const NativeArmContext& c, std::uint8_t group,
                                                           std::uint16_t number);
// Installs the job procedure a dispatcher asked for through the call's job request.
void maybe_install_job(const NativeArmContext& c, const NativeCall& call);
// TRACE_SOUND_CALLS: where a sound call is made and what the stack holds when it is.
[[gnu::cold]] void trace_sound_callsite(const NativeArmContext& c, const script::TpInstruction& instruction,
                                        std::uint8_t group, std::uint16_t number);

// The sound arm (opcode 0xA0) and the user arm (opcodes 0xB0 and 0xC0).
[[nodiscard]] ArmResult execute_sound_call(const NativeArmContext& c, const script::TpInstruction& instruction);
[[nodiscard]] ArmResult execute_user_call(const NativeArmContext& c, const script::TpInstruction& instruction);

}  // namespace quillmere::vm
