#pragma once
// The answers every graph call arm gives and its integer pop, shared by the arm files so that each
// spells them once: nothing (done, no value), a failure with its text, an integer, and the next
// argument as an integer (0 when the script passed fewer).

#include <cstdint>
#include <string>
#include <utility>

#include "quillmere-app/system/src/call_args.hpp"
#include "quillmere-vm/src/native/runtime_host.hpp"

namespace quillmere::app::graph_call_results {

inline vm::NativeCallResult none() { return vm::NativeCallResult::done(vm::VmValue()); }
inline vm::NativeCallResult fail(std::string text) { return vm::NativeCallResult::failed(std::move(text)); }
inline vm::NativeCallResult answer(std::int32_t value) { return vm::NativeCallResult::done(vm::VmValue::Int(value)); }
inline std::int32_t pop_int(vm::NativeCall& call) { return pop_call_int_arg(call.args).value_or(0); }

}  // namespace quillmere::app::graph_call_results
