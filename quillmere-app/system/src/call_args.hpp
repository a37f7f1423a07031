#pragma once
// The argument toolkit of every native group handler: reading a value as an integer or a text, popping
// arguments off a `NativeCall` (last argument first), short trace texts of values, and the stub answer
// for a call no handler implements, which drains exactly the arguments the call takes so the script's
// value stack stays balanced.
//
// Nothing here fails: an empty list pops as absent (single pops) or as a shorter list. Engine thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log/log.hpp"
#include "quillmere-app/state/src/system_state.hpp"
#include "quillmere-vm/src/memory/vm_value.hpp"
#include "quillmere-vm/src/native/runtime_host.hpp"

namespace quillmere::app {

using CallArgs = std::vector<vm::VmValue>;

// Int its value, Ptr its address, Func its code offset; Str, Program and None 0.
[[nodiscard]] std::int32_t call_arg_as_int(const vm::VmValue& value);
// Removes the last argument and gives its integer view; absent when the list is empty.
[[nodiscard]] std::optional<std::int32_t> pop_call_int_arg(CallArgs& args);
// Str its bytes; Int and Ptr their 32 bits and Func its offset as "0x" + eight or more upper-case hex
// digits; Program and None absent.
[[nodiscard]] std::optional<std::string> call_arg_to_string(const vm::VmValue& value);
// Removes the last argument and gives it as a text: as call_arg_to_string, except that Program and None
// give the empty text. Absent only when the list is empty.
[[nodiscard]] std::optional<std::string> pop_call_string_arg(CallArgs& args);
// Removes up to `count` arguments from the end; the result lists them last argument first.
[[nodiscard]] CallArgs pop_call_args(CallArgs& args, std::size_t count);

// "Int(-1)", "Str(\"first 32 characters\")", "Ptr(0x00001234)", "Func(program=3, offset=0x0000002A)",
// "Program(name)" ("<anonymous>" without one), "None". Diagnostics only.
[[nodiscard]] std::string call_arg_trace_text(const vm::VmValue& value);
// The trace text of every value, in order.
[[nodiscard]] std::vector<std::string> clone_call_args(std::span<const vm::VmValue> values);
// The trace texts of at most the last 8 values, last first.
[[nodiscard]] std::vector<std::string> clone_call_args_for_trace(std::span<const vm::VmValue> values);

// The argument count the compiled scripts' ABI tables give a call, if they know it.
using AbiInputCount = std::optional<std::uint32_t> (*)(std::uint8_t group, std::uint16_t number);
[[nodiscard]] std::optional<std::uint32_t> script_abi_input_count(std::uint8_t group, std::uint16_t number);

// How many arguments a call that nothing implements takes: the ABI tables first, then the built-in table
// of calls they lack; none when neither knows the call.
[[nodiscard]] std::optional<std::uint32_t> stub_argument_count(std::uint8_t group, std::uint16_t number,
                                                               AbiInputCount abi = script_abi_input_count);
// Pops stub_argument_count values (nothing for an unknown call), last argument first.
[[nodiscard]] CallArgs drain_stub_call_args(std::uint8_t group, std::uint16_t number, CallArgs& args);

// The stub answer of a group dispatcher when every handler declined the call: drains its arguments,
// raises `stub_flag` (the interpreter counts the call as a stub) and answers done with None. The first
// such call of a number in a runtime logs one WARN with `message` and the call's group, number, drained
// and remaining arguments; the repeats are counted in `repeats` and logged as one WARN "{message}
// repeated {n} times" per 10,000.
[[nodiscard]] vm::NativeCallResult answer_unhandled_native(bool& stub_flag, UnhandledCallRepeats& repeats,
                                                           std::string_view message, vm::NativeCall& call);
// The answer for one call with the flag given directly, logged at `level` without counting (a dispatcher
// that keeps its own once-per-number record).
[[nodiscard]] vm::NativeCallResult answer_unhandled_native(bool& stub_flag, std::string_view message,
                                                           vm::NativeCall& call,
                                                           platform::log::Level level = platform::log::Level::Warn);

}  // namespace quillmere::app
