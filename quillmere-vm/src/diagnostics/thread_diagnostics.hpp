#pragma once
// The diagnostic records of a VM thread that the interpreter fills and the scheduler pass reads for its
// trace and profile output: the newest diagnostic lines and the counts of dispatched calls (fields in
// vm_thread.hpp). Engine thread only.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "quillmere-vm/src/diagnostics/dispatch_counter.hpp"
#include "quillmere-vm/src/threads/vm_thread.hpp"

namespace quillmere::vm {

inline constexpr std::size_t kRecentLineLimit = 64;

// Appends a line, dropping the oldest when 64 are kept.
void push_recent_vm_line(VmThread& thread, std::string line);

// Counts one dispatch under its call's name, only while the thread's `count_call_names` is 1.
inline void count_native_call(VmThread& thread, DispatchSource source, std::uint8_t group, std::uint16_t number) {
  if (thread.count_call_names == 1) thread.named_dispatch_counter.count(source, group, number);
}
// Counts one dispatch, always.
inline void count_dispatch(VmThread& thread, DispatchSource source, std::uint8_t group, std::uint16_t number) {
  thread.dispatch_counter.count(source, group, number);
}

// The counts keyed "{source}:0x{group:02X}:0x{number:02X}:{name}", the name being the catalogue's
// record name, else the call's short name, else "UnknownNativeCall".
[[nodiscard]] std::map<std::string, std::uint64_t> named_dispatch_counts(const VmThread& thread);
// The counts keyed "{source}:0x{group:02X}:0x{number:02X}".
[[nodiscard]] std::map<std::string, std::uint64_t> dispatch_counts(const VmThread& thread);

}  // namespace quillmere::vm
