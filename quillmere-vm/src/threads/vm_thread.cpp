#include "quillmere-vm/src/threads/vm_thread.hpp"

#include <atomic>

#include "quillmere-vm/src/diagnostics/trace_switches.hpp"

namespace quillmere::vm {

namespace {
// Process-wide count of constructed threads; each thread keeps the value it drew.
std::atomic<std::uint64_t> g_constructions{0};
}  // namespace

VmThread::VmThread(MemoryBuffer memory_in, std::vector<std::uint8_t> global_region_in)
    : stack_ring(kStackSlots, VmValue::Int(0)),
      memory(std::move(memory_in)),
      global_region(std::move(global_region_in)),
      construction_serial(g_constructions.fetch_add(1, std::memory_order_relaxed) + 1),
      watched_offsets(watched_memory_offsets()),
      system81(std::make_shared<SharedSystem81State>()),
      system80(std::make_shared<SharedSystem80State>()) {
  // The live stack never holds more than 4095 values: reserve once so pushes never allocate.
  value_stack.reserve(kStackSlots);
}

VmThread construct_vm_thread(MemoryBuffer memory, std::vector<std::uint8_t> global_region) {
  return VmThread(std::move(memory), std::move(global_region));
}

VmThread construct_root_vm_thread() {
  return VmThread(MemoryBuffer::zeroed(kRootMemorySize), std::vector<std::uint8_t>(kRootGlobalRegionSize, 0));
}

}  // namespace quillmere::vm
