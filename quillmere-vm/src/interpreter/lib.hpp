#pragma once
// The VM's entry for the runtime: build a thread, configure it, give it its root program, and run it
// with scheduler passes (scheduler.hpp) against the runtime's `RuntimeHost` (runtime_host.hpp).
// Engine thread only.

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

#include "quillmere-vm/src/native/runtime_host.hpp"
#include "quillmere-vm/src/interpreter/scheduler.hpp"
#include "quillmere-vm/src/threads/runtime_profile.hpp"
#include "quillmere-vm/src/threads/thread_state.hpp"
#include "quillmere-vm/src/threads/vm_thread.hpp"

namespace quillmere::vm {

// A root thread with 16 MiB of zeroed memory, a 1 MiB global region and the three area sizes (the
// runtime passes 4096 as the stack window).
[[nodiscard]] VmThread init_vm_state(std::uint32_t code_area_size, std::uint32_t data_area_size,
                                     std::uint32_t stack_window);

// Stores the engine variant in the thread and every thread of its task list; variant 8 also enlarges
// the global-config area to 0x10000 bytes (memory grows to at least that).
void set_engine_variant(VmThread& thread, std::uint8_t variant);

// Attaches the game's runtime profile record to the thread and every thread of its task list.
void set_runtime_profile(VmThread& thread, RuntimeProfileRef profile);

// Sets whether private-use characters U+F700..U+F7FF are remapped after Shift_JIS decoding, on the
// thread and every thread of its task list.
void set_private_use_remap(VmThread& thread, bool remap);

// Sets the encoding of the game's legacy text (what script strings without a mark are read as), on the
// thread and every thread of its task list.
void set_vm_text_encoding(VmThread& thread, script::TextEncoding encoding);

// What a VM and its asynchronous programs hold, summed over all of them; each sum saturates.
struct VmResourceUsage {
  std::uint64_t vm_count = 0;
  std::uint64_t memory_bytes = 0;     // memory lengths
  std::uint64_t memory_capacity = 0;  // memory capacities (what the mappings reserve)
  friend bool operator==(const VmResourceUsage&, const VmResourceUsage&) = default;
};
[[nodiscard]] VmResourceUsage vm_resource_usage(const VmThread& thread);
// The usage, or "VM resource budget exceeded" when the VM count exceeds `max_vms` or the memory
// capacity exceeds `max_memory_bytes`.
[[nodiscard]] std::expected<VmResourceUsage, std::string> check_vm_resource_budget(const VmThread& thread,
                                                                                 std::uint64_t max_vms,
                                                                                 std::uint64_t max_memory_bytes);

// Installs `program` as the thread's root program (its image goes to code address 0).
void load_root_program(VmThread& thread, ProgramRef program);

// Brings the ring position up to date with the stack and reports (depth / window, depth % window).
// The ring itself is kept in step by every push and pop.
std::pair<std::uint64_t, std::uint64_t> sync_stack_ring(VmThread& thread);
// The step after every successful instruction. push_value already wraps the depth at 4095 push by push,
// so the stack never holds more than 4095 values here and only the ring position is brought up to date.
inline void normalize_value_stack(VmThread& thread) { (void)sync_stack_ring(thread); }

}  // namespace quillmere::vm
