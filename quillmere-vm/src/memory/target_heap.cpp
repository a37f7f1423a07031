#include "quillmere-vm/src/memory/target_heap.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "quillmere-vm/src/memory/vm_memory.hpp"

namespace quillmere::vm {

namespace {

using platform::log::Level;

constexpr std::size_t kNoClass = kHeapClassCount;

std::size_t class_for_size(std::uint32_t size) {
  for (std::size_t cls = 0; cls < kHeapClassCount; ++cls)
    if (size <= kHeapClasses[cls].largest_block) return cls;
  return kNoClass;
}

// max(size, 4) rounded up to a multiple of 4, saturating at 0xFFFFFFFC.
std::uint32_t rounded_size(std::uint32_t size) {
  const std::uint64_t r = (std::uint64_t{std::max<std::uint32_t>(size, 4)} + 3) & ~std::uint64_t{3};
  return r > 0xFFFFFFFCull ? 0xFFFFFFFCu : static_cast<std::uint32_t>(r);
}

constexpr std::uint32_t kUnitMask = kHeapUnit - 1;

// First fit: a block of up to 32 MiB must not cross a 32 MiB boundary and is not carved out of a free
// range that is itself a large (over 32 MiB) aligned block; a larger block needs an aligned start.
bool free_block_fits(const FreeBlock& b, std::uint32_t length) {
  if (b.size < length) return false;
  if (length > kHeapUnit) return (b.start & kUnitMask) == 0;
  if (b.size > kHeapUnit && (b.start & kUnitMask) == 0) return false;
  return (b.start & kUnitMask) + std::uint64_t{length} <= kHeapUnit;
}

// Tracing of heap calls is switched by TRACE_HEAP, looked up on every call so that it can be turned on
// while a game runs.
bool heap_trace_on() { return std::getenv("TRACE_HEAP") != nullptr; }

std::string hex8(std::uint64_t v) { return fmt::format("0x{:08X}", v); }

// Two neighbouring free entries merge when they touch and the merged range stays inside one 32 MiB unit.
bool mergeable(const FreeBlock& prev, const FreeBlock& next) {
  const std::uint64_t merged = std::uint64_t{prev.size} + next.size;
  return std::uint64_t{prev.start} + prev.size == next.start && merged <= kHeapUnit &&
         (prev.start & kUnitMask) + merged <= kHeapUnit;
}

// One left-to-right pass merging every entry into the previous one where possible.
void merge_all_free_blocks(std::vector<FreeBlock>& blocks) {
  std::size_t w = 0;
  for (std::size_t r = 0; r < blocks.size(); ++r) {
    if (w > 0 && mergeable(blocks[w - 1], blocks[r])) {
      blocks[w - 1].size += blocks[r].size;
      continue;
    }
    blocks[w++] = blocks[r];
  }
  blocks.resize(w);
}

// The same pass when only the entry just inserted at `i` can have mergeable neighbours: after a full
// pass no two neighbours are mergeable, removing or shrinking an entry cannot make a pair mergeable
// unless a shrink leaves an entry starting on a unit boundary (the caller then runs the full pass), and
// a merged entry that ends where its right part ended merges on only if that part did.
void merge_free_blocks_around(std::vector<FreeBlock>& blocks, std::size_t i) {
  if (i > 0 && mergeable(blocks[i - 1], blocks[i])) {
    blocks[i - 1].size += blocks[i].size;
    blocks.erase(blocks.begin() + static_cast<std::ptrdiff_t>(i));
    --i;
  }
  if (i + 1 < blocks.size() && mergeable(blocks[i], blocks[i + 1])) {
    blocks[i].size += blocks[i + 1].size;
    blocks.erase(blocks.begin() + static_cast<std::ptrdiff_t>(i) + 1);
  }
}

}  // namespace

std::uint32_t heap_handle_for_slot(std::size_t cls, std::uint32_t slot) {
  const HeapClass& c = kHeapClasses[cls];
  const std::uint32_t per_tag = 26 - c.shift;
  return ((c.base_tag + (slot >> per_tag)) << 26) | ((slot & ((1u << per_tag) - 1)) << c.shift);
}

std::uint32_t heap_alloc(VmThread& thread, std::uint32_t size) {
  const std::size_t cls = class_for_size(size);
  if (cls == kNoClass) return 0;
  const HeapClass& c = kHeapClasses[cls];
  std::vector<std::uint32_t>& table = thread.handle_tables[cls];
  const std::size_t search_from = std::min(table.size(), thread.search_hints[cls]);
  const auto free_slot = std::find(table.begin() + static_cast<std::ptrdiff_t>(search_from), table.end(), 0u);
  if (free_slot == table.end() && table.size() >= c.handle_count) return 0;  // class full: silent

  const std::uint32_t length = rounded_size(size);
  const std::uint32_t previous_top = thread.heap_top;

  // Placement: reuse freed space first, else bump from heap_top. Nothing is committed until the block's
  // memory is in place, so a failure changes nothing.
  std::optional<std::size_t> reused;
  std::uint32_t start = 0;
  std::uint32_t new_top = thread.heap_top;
  for (std::size_t i = 0; i < thread.free_blocks.size(); ++i) {
    if (free_block_fits(thread.free_blocks[i], length)) {
      reused = i;
      start = thread.free_blocks[i].start;
      break;
    }
  }
  if (!reused) {
    std::uint64_t top = thread.heap_top;
    if (length > kHeapUnit || (top & kUnitMask) + length > kHeapUnit)
      top = top > 0xFDFFFFFFull ? 0xFFFFFFFFull : (top + kUnitMask) & ~std::uint64_t{kUnitMask};
    if (top + length > kHeapEnd) {
      QM_LOG_FIELDS(Level::Warn, "quillmere_vm",
                    ({"thread", std::to_string(thread.thread_id)}, {"requested", std::to_string(length)},
                     {"heap_ptr", hex8(top)}, {"allocation_count", std::to_string(allocation_count(thread))},
                     {"free_block_count", std::to_string(thread.free_blocks.size())}),
                    "VM heap allocation exhausted the tagged address space");
      return 0;
    }
    start = static_cast<std::uint32_t>(top);
    new_top = static_cast<std::uint32_t>(top + length);
  }

  const bool appended = free_slot == table.end();
  const auto slot = static_cast<std::uint32_t>(appended ? table.size() : free_slot - table.begin());
  if (appended) table.push_back(0);
  table[slot] = start + 1;
  const std::uint32_t handle = heap_handle_for_slot(cls, slot);

  const std::size_t size_before = thread.memory.size();
  auto range = resolve_memory_range(thread, handle, length);
  if (!range) {  // only when the system refuses the memory: an allocation failure like any other
    if (appended) table.pop_back();
    else table[slot] = 0;
    return 0;
  }

  if (reused) {
    FreeBlock& b = thread.free_blocks[*reused];
    if (b.size == length) {
      thread.free_blocks.erase(thread.free_blocks.begin() + static_cast<std::ptrdiff_t>(*reused));
    } else {
      b.start += length;
      b.size -= length;
      if ((b.start & kUnitMask) == 0) thread.free_blocks_need_full_merge = true;
    }
  }
  thread.heap_top = new_top;
  thread.search_hints[cls] = std::size_t{slot} + 1;

  raise_window_marks(thread, range->start, range->end);
  // Memory the vector has just grown by is zero already; only bytes it had before may be stale.
  if (range->start < size_before)
    std::memset(thread.memory.data() + range->start, 0, std::min<std::size_t>(range->end, size_before) - range->start);
  note_vm_write(thread, handle, length);
  thread.heap_allocations[start] = length;

  if (heap_trace_on()) {
    QM_LOG_FIELDS(Level::Info, "quillmere_vm",
                  ({"thread", std::to_string(thread.thread_id)}, {"requested", std::to_string(length)},
                   {"ptr", hex8(handle)}, {"previous_heap_ptr", hex8(previous_top)}, {"heap_ptr", hex8(thread.heap_top)},
                   {"allocation_count", std::to_string(allocation_count(thread))},
                   {"free_block_count", std::to_string(thread.free_blocks.size())}),
                  "VM heap allocation");
  }
  return handle;
}

bool heap_free(VmThread& thread, std::uint32_t handle) {
  if (handle == 0) return true;
  if (handle < 0x40000000) return false;
  const std::size_t cls = heap_class_of_handle(handle);
  const HeapClass& c = kHeapClasses[cls];
  if ((handle & ((1u << c.shift) - 1)) != 0) return false;  // must name the start of a block
  const std::uint32_t slot = heap_slot_of_handle(handle, c);
  std::vector<std::uint32_t>& table = thread.handle_tables[cls];
  if (slot >= table.size() || table[slot] == 0) return false;
  const std::uint32_t start = table[slot] - 1;
  const auto it = thread.heap_allocations.find(start);
  if (it == thread.heap_allocations.end()) return false;
  const std::uint32_t size = it->second;
  thread.heap_allocations.erase(it);

  note_vm_write(thread, handle, size);
  // Strings the engine placed in this block are gone with it: remembering them would write stale text
  // over whatever the block is reused for.
  const std::uint64_t block_offset = std::uint64_t{kHeapBase} + start;
  auto& strings = thread.materialized_strings;
  strings.erase(strings.lower_bound(static_cast<std::uint32_t>(block_offset)),
                block_offset + size > 0xFFFFFFFFull ? strings.end()
                                                    : strings.lower_bound(static_cast<std::uint32_t>(block_offset + size)));

  table[slot] = 0;
  thread.search_hints[cls] = std::min<std::size_t>(thread.search_hints[cls], slot);

  auto& blocks = thread.free_blocks;
  const auto pos = std::upper_bound(blocks.begin(), blocks.end(), start,
                                    [](std::uint32_t s, const FreeBlock& b) { return s < b.start; });
  const auto inserted = static_cast<std::size_t>(pos - blocks.begin());
  blocks.insert(pos, FreeBlock{start, size});
  if (thread.free_blocks_need_full_merge) {
    merge_all_free_blocks(blocks);
    thread.free_blocks_need_full_merge = false;
  } else {
    merge_free_blocks_around(blocks, inserted);
  }

  if (heap_trace_on()) {
    QM_LOG_FIELDS(Level::Info, "quillmere_vm",
                  ({"thread", std::to_string(thread.thread_id)}, {"ptr", hex8(handle)}, {"size", std::to_string(size)},
                   {"heap_ptr", hex8(thread.heap_top)}, {"allocation_count", std::to_string(allocation_count(thread))},
                   {"free_block_count", std::to_string(thread.free_blocks.size())}),
                  "VM heap free");
  }
  return true;
}

}  // namespace quillmere::vm
