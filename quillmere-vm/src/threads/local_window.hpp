#pragma once
// The local window: memory 0x800000..0x9FFFFF of a program, window 1 (its stack and frame data) and the
// code window (its code space). Every asynchronous program has a window of its own, but only one thread
// holds the VM memory at a time, so a window that is not in memory is kept compacted in its thread's
// `local_window` (the used part of each half, found in 4096-byte blocks) and swapped in for the slice.
// Engine thread only.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "quillmere-vm/src/threads/vm_thread.hpp"

namespace quillmere::vm {

inline constexpr std::uint32_t kLocalWindowBase = 0x800000;  // memory offset of window 1
inline constexpr std::uint32_t kLocalWindowHalf = 0x100000;
inline constexpr std::uint32_t kLocalWindowEnd = 0xA00000;

// The length of the used part of `half` below `bound` (up to and including its last non-zero byte),
// scanning 4096-byte blocks downward from the bound. 0 when all zero.
[[nodiscard]] std::size_t used_part_length(std::span<const std::uint8_t> half, std::size_t bound);

// Loads `saved` into `window` (2 MiB: window 1 then the code window) and saves what was there into
// `saved` in its place, using `scratch` as the buffer. `bound1`, `bound2`: the high-water marks of the
// two halves of `window`. The caller sets the window marks to the loaded window's halves.
void swap_local_window(LocalWindow& saved, std::span<std::uint8_t> window, std::vector<std::uint8_t>& scratch,
                       std::size_t bound1, std::size_t bound2);

// The compacted form of a whole local window (2 MiB).
[[nodiscard]] LocalWindow compact_local_window(std::span<const std::uint8_t> window);

// Grows `memory` to cover the whole local window (zero-filled); a growth sets both marks to 0x100000.
void ensure_window_memory(MemoryBuffer& memory, std::size_t& mark1, std::size_t& mark2);

// A child thread runs in its owner's local window: called once after the shared state moved into the
// slice's `child` and once before it moves back, it exchanges the child's window with that of its owner
// (`parent`, or the thread of the first of `entries` with the owner's id). Nothing for a thread that is
// no child thread.
void exchange_owner_local_window(VmThread& parent, std::span<TaskEntry> entries, VmThread& child);

}  // namespace quillmere::vm
