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
    if (thread.memory.size() < 0x10000 && !thread.memory.grow_zeroed(0x10000))
      throw VmPanic("set_engine_variant: no room to grow VM memory");
  }
  for (TaskEntry& entry : thread.task_list)
    if (entry.thread) set_engine_variant(*entry.thread, variant);
}

void set_runtime_profile(VmThread& thread, std::shared_ptr<const NativeRuntimeProfile> profile) {
  for (TaskEntry& entry : thread.task_list)
    if (entry.thread) set_runtime_profile(*entry.thread, profile);
  thread.runtime_profile = std::move(profile);
}

void load_root_program(VmThread& thread, ProgramRef program) { install_program(thread, std::move(program), true); }

std::pair<std::uint64_t, std::uint64_t> sync_stack_ring(VmThread& thread) {
  if (thread.stack_ring.size() != kStackSlots) thread.stack_ring.assign(kStackSlots, VmValue::Int(0));
  const std::uint64_t depth = thread.value_stack.size();
  const std::uint64_t window = thread.stack_window == 0 ? 1 : thread.stack_window;
  thread.ring_position = static_cast<std::uint32_t>(depth % window);
  thread.stack_changed = 1;
  return {depth / window, depth % window};
}

}  // namespace quillmere::vm
