#pragma once
// Root-thread memory for programs that run many short VM threads one after the other (the fuzz targets
// of the interpreter and the pass's differential guard). Setting up a thread's memory dominates a short
// program's run: a fresh 16 MiB mapping faults in every page the run touches and is torn down after it.
// The memory and the 1 MiB global region of a finished thread are kept for the next one instead, and
// only what the run may have written is zeroed again: the pages of the mapping that are resident, and
// the whole region. Memory that grew is dropped.

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "quillmere-vm/src/threads/vm_thread.hpp"

namespace quillmere::vm::testing {

// Zeroes the pages of `memory` that are resident (the others read as zero).
inline void zero_resident_pages(MemoryBuffer& memory) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> resident((memory.capacity() + page - 1) / page);
  if (::mincore(memory.data(), memory.capacity(), resident.data()) != 0) {
    std::memset(memory.data(), 0, memory.size());
    return;
  }
  // memchr finds the resident pages (flag 1; the other bits are always 0) without a coverage callback
  // per page.
  const unsigned char* const first = resident.data();
  const unsigned char* const end = first + resident.size();
  for (const void* at = std::memchr(first, 1, resident.size()); at != nullptr;) {
    const auto* p = static_cast<const unsigned char*>(at);
    const std::size_t start = static_cast<std::size_t>(p - first) * page;
    if (start < memory.size()) std::memset(memory.data() + start, 0, std::min(page, memory.size() - start));
    at = p + 1 == end ? nullptr : std::memchr(p + 1, 1, static_cast<std::size_t>(end - p - 1));
  }
}

class SpareMemory {
public:
  // A root thread as init_vm_state makes it for the runtime (16 MiB, the area sizes, a 4096-slot window).
  VmThread thread() {
    MemoryBuffer memory;
    std::vector<std::uint8_t> region;
    if (!spares_.empty()) {
      std::tie(memory, region) = std::move(spares_.back());
      spares_.pop_back();
      zero_resident_pages(memory);
      std::ranges::fill(region, 0);
    } else {
      memory = MemoryBuffer::zeroed(kRootMemorySize);
      region.assign(kRootGlobalRegionSize, 0);
    }
    VmThread thread = construct_vm_thread(std::move(memory), std::move(region));
    thread.cthread.code_area_size = 0x80000;
    thread.cthread.data_area_size = 0x40000;
    thread.stack_window = 4096;
    return thread;
  }
  // Keeps the thread's memory for a later thread(), unless it grew or its region did.
  void give_back(VmThread& thread) {
    if (thread.memory.size() != kRootMemorySize || thread.global_region.size() != kRootGlobalRegionSize) return;
    spares_.emplace_back(std::move(thread.memory), std::move(thread.global_region));
  }

private:
  std::vector<std::pair<MemoryBuffer, std::vector<std::uint8_t>>> spares_;
};

}  // namespace quillmere::vm::testing
