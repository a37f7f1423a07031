#pragma once
// The target heap: the allocator behind the script's malloc and free, Sys80_20_Alloc / Sys80_21_Free and
// the engine's own strings in memory. Blocks live in the thread's memory vector above the windows (heap
// offset h is memory offset 0x800000 + h, from 0x200000 up to at most 0x1F800000); the script sees tagged
// handles (size class in the top bits, slot number and byte offset below) that translate_vm_address
// resolves through the per-class handle tables. Engine thread only.

#include <cstdint>

#include "quillmere-vm/src/threads/vm_thread.hpp"

namespace quillmere::vm {

inline constexpr std::uint32_t kHeapStart = 0x200000;      // heap offset of the first block
inline constexpr std::uint32_t kHeapEnd = 0x1F800000;      // no block ends past this heap offset
inline constexpr std::uint32_t kHeapUnit = 0x2000000;      // blocks never cross a multiple of 32 MiB
inline constexpr std::uint32_t kHeapLargestBlock = 0x4000000;  // 64 MiB

// The handle of a new zero-filled block of at least `size` bytes, or 0 when it cannot be allocated
// (too large, class full, heap offsets exhausted). A failure changes nothing.
[[nodiscard]] std::uint32_t heap_alloc(VmThread& thread, std::uint32_t size);

// Frees the block a handle names. True for 0 and for the start of a live block (now free); false for
// anything else, which changes nothing.
bool heap_free(VmThread& thread, std::uint32_t handle);

// The handle of class `cls`, slot `slot` (byte offset 0).
[[nodiscard]] std::uint32_t heap_handle_for_slot(std::size_t cls, std::uint32_t slot);

}  // namespace quillmere::vm
