#pragma once
// Audits of native calls against their argument descriptors (arguments left unconsumed, a value that
// should have been returned), and the diagnostic argument traces of the native-call layer. Each audit
// counts its findings per call in the thread's `audit_counters`, warns once per call and, under strict
// native checking, fails the call with the unknown-dispatch error. Engine thread only.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "quillmere-vm/src/threads/vm_thread.hpp"
#include "quillmere-vm/src/memory/vm_value.hpp"

namespace quillmere::vm {

// The name of the thread's program in slot `index`; "<anonymous>" for an unnamed or missing one.
[[nodiscard]] std::string program_name(const VmThread& thread, std::size_t index);

// "native-args:sys:0x80:0x5A" style keys.
[[nodiscard]] std::string audit_key(std::string_view kind, std::string_view label, std::uint8_t group,
                                    std::uint16_t number);

[[nodiscard]] std::expected<void, VmError> audit_unconsumed_args(VmThread& thread, std::string_view label,
                                                                 std::uint8_t group, std::uint16_t number,
                                                                 std::size_t args_left, std::size_t program_index,
                                                                 bool strict);
// Only while QUILLMERE_NATIVE_RETURN_AUDIT is set (`enabled` lets tests choose).
[[nodiscard]] std::expected<void, VmError> audit_omitted_return(VmThread& thread, std::string_view label,
                                                                std::uint8_t group, std::uint16_t number,
                                                                const VmValue& result, std::size_t program_index,
                                                                bool strict, bool enabled);
[[nodiscard]] std::expected<void, VmError> audit_omitted_return(VmThread& thread, std::string_view label,
                                                                std::uint8_t group, std::uint16_t number,
                                                                const VmValue& result, std::size_t program_index,
                                                                bool strict);

// Whether the call's result arrives later through a suspended procedure.
[[nodiscard]] bool native_result_is_deferred(std::uint8_t engine_variant, std::uint8_t group, std::uint16_t number);

// At most 96 bytes from the address in lines of 16 ("+00: 41 42 ... AB"), joined with " | "; empty
// when the address is outside memory.
[[nodiscard]] std::string format_memory_arg_trace(const VmThread& thread, std::uint32_t address);

// The TRACE_SOUND_ARGS and TRACE_RESOURCE_ARGS events (callers check the switches).
void trace_sound_arg(const VmThread& thread, std::uint8_t group, std::uint16_t number, std::size_t position,
                     const VmValue& value);
void trace_resource_arg(const VmThread& thread, std::uint8_t group, std::uint16_t number, std::size_t position,
                        const VmValue& value, std::string_view text);

// The domain label of a group: "sys", "graph", "sound", "user".
[[nodiscard]] std::string_view native_domain_label(std::uint8_t group);

}  // namespace quillmere::vm
