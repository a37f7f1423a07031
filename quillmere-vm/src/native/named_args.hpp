#pragma once
// Taking the arguments of a collected native call one at a time by parameter name, last argument first,
// with failure texts that name the call ("WaitTiming (0x80:0x5A) missing parameter `duration_ms`"). The
// call is named by its catalogue name. Engine thread only.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "quillmere-vm/src/native/runtime_host.hpp"

namespace quillmere::vm {

// The next argument (the last one left in the call's list).
[[nodiscard]] std::expected<VmValue, std::string> take_native_arg(NativeCall& call, std::string_view name);
// The next argument as an integer: an Int's value, a Ptr's address, a Func's offset, anything else 0.
[[nodiscard]] std::expected<std::int32_t, std::string> take_native_int(NativeCall& call, std::string_view name);
// The next argument as an address; only an Int or a Ptr is one.
[[nodiscard]] std::expected<std::int32_t, std::string> take_native_pointer(NativeCall& call, std::string_view name);
// Fails when arguments are left over.
[[nodiscard]] std::expected<void, std::string> finish_native_args(const NativeCall& call);

}  // namespace quillmere::vm
