/*
 * Builds a root VM thread, spreads settings over the tree of threads hanging from it, and measures
 * what that tree holds. Each setter stores its value in the thread and calls itself for the
 * task-list entries that hold a thread, so nested threads are reached too, but only those present
 * at the time of the call. The usage sum makes the same walk without changing anything, and the
 * budget check compares its result with the limits.
 */
#include "quillmere-vm/src/interpreter/lib.hpp"

#include "quillmere-vm/src/threads/thread_regions.hpp"
#include "quillmere-vm/src/memory/vm_panic.hpp"

namespace quillmere::vm {

VmThread init_vm_state(std::uint32_t code_area_size, std::uint32_t data_area_size, std::uint32_t stack_window) {
  VmThread thread = construct_root_vm_thread();
  thread.cthread.code_area_size = code_area_size;
  thread.cthread.data_area_size = data_area_size;
  thread.stack_window = stack_window;
  return thread;
}

void set_engine_variant(VmThread& thread, std::uint8_t variant) {
  thread.engine_variant = variant;
  if (variant == 8) {
    thread.global_config_size = 0x10000;
    // Memory that is already long enough is left alone. When growth fails, the panic leaves the
    // variant and the config size stored here, with the task list not yet visited.
    if (thread.memory.size() < 0x10000 && !thread.memory.grow_zeroed(0x10000))
      throw VmPanic("set_engine_variant: no room to grow VM memory");
  }
  for (TaskEntry& entry : thread.task_list)
    if (entry.thread) set_engine_variant(*entry.thread, variant);
}

void set_runtime_profile(VmThread& thread, RuntimeProfileRef profile) {
  // The nested threads get their copies first, because the move below may leave `profile` empty.
  for (TaskEntry& entry : thread.task_list)
    if (entry.thread) set_runtime_profile(*entry.thread, profile);
  thread.runtime_profile = std::move(profile);
}

void set_private_use_remap(VmThread& thread, bool remap) {
  thread.private_use_remap = remap;
  for (TaskEntry& entry : thread.task_list)
    if (entry.thread) set_private_use_remap(*entry.thread, remap);
}

void set_vm_text_encoding(VmThread& thread, script::TextEncoding encoding) {
  thread.game_text_encoding = encoding;
  for (TaskEntry& entry : thread.task_list)
    if (entry.thread) set_vm_text_encoding(*entry.thread, encoding);
}

namespace {
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // Tests for overflow without causing it: with a = UINT64_MAX - 1 and b = 2, b exceeds the
  // remaining 1 and the result is UINT64_MAX.
  return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}
void add_usage(VmResourceUsage& usage, const VmThread& thread) {
  usage.vm_count = saturating_add(usage.vm_count, 1);
  usage.memory_bytes = saturating_add(usage.memory_bytes, thread.memory.size());
  usage.memory_capacity = saturating_add(usage.memory_capacity, thread.memory.capacity());
  for (const TaskEntry& entry : thread.task_list)
    if (entry.thread) add_usage(usage, *entry.thread);
}
}  // namespace

VmResourceUsage vm_resource_usage(const VmThread& thread) {
  VmResourceUsage usage;
  add_usage(usage, thread);
  return usage;
}

std::expected<VmResourceUsage, std::string> check_vm_resource_budget(const VmThread& thread, std::uint64_t max_vms,
                                                                     std::uint64_t max_memory_bytes) {
  const VmResourceUsage usage = vm_resource_usage(thread);
  // The limit applies to capacity, not to the length in use; a usage equal to a limit still
  // passes.
  if (usage.vm_count > max_vms || usage.memory_capacity > max_memory_bytes)
    return std::unexpected(std::string("VM resource budget exceeded"));
  return usage;
}

void load_root_program(VmThread& thread, ProgramRef program) { install_program(thread, std::move(program), true); }

std::pair<std::uint64_t, std::uint64_t> sync_stack_ring(VmThread& thread) {
  // A ring of the wrong size is refilled with zeros, not rebuilt from the stack's values.
  if (thread.stack_ring.size() != kStackSlots) thread.stack_ring.assign(kStackSlots, VmValue::Int(0));
  const std::uint64_t depth = thread.value_stack.size();
  // A window of 0 counts as 1, which keeps the divisions below defined. For example, depth 2500
  // with window 1000 gives position 500 and returns {2, 500}.
  const std::uint64_t window = thread.stack_window == 0 ? 1 : thread.stack_window;
  thread.ring_position = static_cast<std::uint32_t>(depth % window);
  thread.stack_changed = 1;
  return {depth / window, depth % window};
}

}  // namespace quillmere::vm
