#pragma once
// The VM's diagnostic switches from the process environment. They are read once per process, at the
// first query, into one `TraceSwitches` record that every later query reads without locking, so the
// per-instruction checks cost one load; later changes of the environment are not seen. A switch that is
// absent leaves behaviour unchanged. (The profiler's PROFILE_VM family is read again for every scheduler
// pass, see instruction_profiler.hpp; TRACE_HEAP is looked up by every heap call, see target_heap.cpp.)
//
// Value forms:
//   presence: on when the variable exists, whatever its value (empty and non-UTF-8 values included);
//   number:   valid UTF-8, one optional "+" then decimal digits only, fitting in 64 bits; else not given;
//   text:     the exact value when it is valid UTF-8 and not empty;
//   list:     TRACE_WATCH_ADDR, see parse_watch_addresses.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::vm {

// How the switches see the environment: the raw bytes of a variable, or nothing when it is unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
// The real process environment (getenv).
[[nodiscard]] std::optional<std::string> process_environment(const char* name);

struct TraceSwitches {
  std::optional<std::string> trace_program;      // QUILLMERE_TRACE_PROGRAM: trace programs whose name contains it
  bool call_frames = false;                      // TRACE_CALL_FRAMES
  std::optional<std::uint64_t> call_frames_vm;   // TRACE_CALL_FRAMES_VM: only this VM id
  bool sound_calls = false;                      // TRACE_SOUND_CALLS
  bool vm_branches = false;                      // TRACE_VM_BRANCHES
  bool native_return_audit = false;              // QUILLMERE_NATIVE_RETURN_AUDIT
  bool debug = false;                            // DEBUG (the VM's own presence reading)
  bool msgwnd_loop = false;                      // TRACE_MSGWND_LOOP
  bool async_programs = false;                   // TRACE_ASYNC_PROGRAMS
  bool async_records = false;                    // TRACE_ASYNC_RECORDS
  bool scrmain_dispatch = false;                 // TRACE_SCRMAIN_DISPATCH
  bool mediation_args = false;                   // TRACE_MEDIATION_ARGS
  std::vector<std::uint32_t> watched_offsets;    // TRACE_WATCH_ADDR, memory offsets in the order given
};

// Reads every switch through `env`.
[[nodiscard]] TraceSwitches read_trace_switches(const EnvLookup& env);

// The process-wide switches, read from the environment exactly once (at the first call, from any thread).
[[nodiscard]] const TraceSwitches& trace_switches();

// A number switch's value (the "number" form above); nothing for an absent or malformed value.
[[nodiscard]] std::optional<std::uint64_t> parse_switch_number(std::optional<std::string_view> value);

// The memory offsets named by a TRACE_WATCH_ADDR value: comma-separated u32 values (hexadecimal after
// "0x"/"0X", else decimal, one optional "+" before the digits), Unicode white space around each
// trimmed, invalid and empty pieces skipped. A window address (tag 1 or 2 in bits 26 and up, low part
// at most 0xFFFFF) maps to its window's memory offset; any other value is itself when below 0x800000,
// else 0xFFFFFFFF (never matches).
[[nodiscard]] std::vector<std::uint32_t> parse_watch_addresses(std::string_view text);

// --- Queries on the process-wide switches, and the same rules on a given record for tests ---

// QUILLMERE_TRACE_PROGRAM's value.
[[nodiscard]] std::optional<std::string_view> trace_program_filter();
// TRACE_CALL_FRAMES is on and TRACE_CALL_FRAMES_VM is not given or equals `vm_id`.
[[nodiscard]] bool call_frame_trace_enabled(std::uint64_t vm_id);
[[nodiscard]] bool call_frame_trace_enabled(const TraceSwitches& switches, std::uint64_t vm_id);
[[nodiscard]] bool sound_call_trace_enabled();
[[nodiscard]] bool branch_trace_enabled();
[[nodiscard]] bool native_return_audit_enabled();
[[nodiscard]] bool debug_switch_enabled();
[[nodiscard]] bool msgwnd_loop_trace_enabled();
[[nodiscard]] bool async_program_trace_enabled();
[[nodiscard]] bool async_record_trace_enabled();
[[nodiscard]] bool scrmain_dispatch_trace_enabled();
[[nodiscard]] bool mediation_args_trace_enabled();
// The TRACE_WATCH_ADDR offsets (each new VmThread starts with these).
[[nodiscard]] std::span<const std::uint32_t> watched_memory_offsets();

}  // namespace quillmere::vm
