/*
 * Moves 2 MiB local windows between VM memory and a compact saved form, and lets a child thread
 * trade windows with its owner. The cost is kept low by two high-water marks per thread: bytes at
 * or above a mark must be zero, so measuring, saving and clearing stop there. In the calls here
 * window2_mark belongs to the first half and window1_mark to the second, and that order has to be
 * kept when passing them on.
 */
#include "quillmere-vm/src/threads/local_window.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "quillmere-vm/src/memory/vm_panic.hpp"

namespace quillmere::vm {

namespace {

constexpr std::size_t kBlock = 4096;

void shrink_if_oversized(std::vector<std::uint8_t>& bytes) {
  // Spare capacity is tolerated up to a limit, which avoids reallocating on each swap: for 4096
  // used bytes, the buffer is shrunk only when its capacity exceeds 24576.
  if (bytes.capacity() > 2 * bytes.size() + 16384) bytes.shrink_to_fit();
}

}  // namespace

void ensure_window_memory(MemoryBuffer& memory, std::size_t& mark1, std::size_t& mark2) {
  if (memory.size() < kLocalWindowEnd) {
    if (!memory.grow_zeroed(kLocalWindowEnd)) throw VmPanic("local window: no room to grow VM memory");
    // Only a growth touches the marks; memory that is already large enough keeps its tighter ones.
    mark1 = kLocalWindowHalf;
    mark2 = kLocalWindowHalf;
  }
}

std::size_t used_part_length(std::span<const std::uint8_t> half, std::size_t bound) {
  std::size_t end = std::min(bound, half.size());
  while (end > 0) {
    // Blocks are counted down from the bound, not aligned to 4096: a bound of 5000 gives
    // 904..4999, then 0..903. The result is still exact to the byte, so a last non-zero byte at
    // index 10 returns 11.
    const std::size_t start = end >= kBlock ? end - kBlock : 0;
    for (std::size_t i = end; i > start; --i)
      if (half[i - 1] != 0) return i;
    end = start;
  }
  return 0;
}

void swap_local_window(LocalWindow& saved, std::span<std::uint8_t> window, std::vector<std::uint8_t>& scratch,
                       std::size_t bound1, std::size_t bound2) {
  const auto half1 = window.first(kLocalWindowHalf);
  const auto half2 = window.subspan(kLocalWindowHalf, kLocalWindowHalf);
  const std::size_t u1 = used_part_length(half1, bound1);
  const std::size_t u2 = used_part_length(half2, bound2);
  // The outgoing bytes must be copied before the loads below overwrite them. A bound set too low
  // would leave bytes out of the copy and stale in the window.
  scratch.assign(half1.begin(), half1.begin() + static_cast<std::ptrdiff_t>(u1));
  scratch.insert(scratch.end(), half2.begin(), half2.begin() + static_cast<std::ptrdiff_t>(u2));

  // Clamping to the buffer size keeps the subtraction for the second half from wrapping.
  const std::size_t first_len = std::min<std::size_t>(saved.first_half_len, saved.bytes.size());
  const std::size_t l1 = std::min<std::size_t>(first_len, kLocalWindowHalf);
  const std::size_t l2 = std::min<std::size_t>(saved.bytes.size() - first_len, kLocalWindowHalf);
  if (l1 != 0) std::memcpy(half1.data(), saved.bytes.data(), l1);
  // Clears what the old window leaves beyond the new one: with u1 = 300 and l1 = 100, bytes
  // 100..299 are zeroed. Those above u1 are zero already.
  if (u1 > l1) std::memset(half1.data() + l1, 0, u1 - l1);
  if (l2 != 0) std::memcpy(half2.data(), saved.bytes.data() + first_len, l2);
  if (u2 > l2) std::memset(half2.data() + l2, 0, u2 - l2);

  saved.bytes.assign(scratch.begin(), scratch.end());
  saved.first_half_len = u1;
  shrink_if_oversized(saved.bytes);
}

LocalWindow compact_local_window(std::span<const std::uint8_t> window) {
  const auto half1 = window.first(kLocalWindowHalf);
  const auto half2 = window.subspan(kLocalWindowHalf, kLocalWindowHalf);
  // No marks are passed in, so both halves are measured over their full length.
  const std::size_t u1 = used_part_length(half1, kLocalWindowHalf);
  const std::size_t u2 = used_part_length(half2, kLocalWindowHalf);
  LocalWindow out;
  out.bytes.assign(half1.begin(), half1.begin() + static_cast<std::ptrdiff_t>(u1));
  out.bytes.insert(out.bytes.end(), half2.begin(), half2.begin() + static_cast<std::ptrdiff_t>(u2));
  out.first_half_len = u1;
  return out;
}

namespace {

// A thread without a saved window, brought to the full form of its window in memory.
std::span<std::uint8_t> full_window(VmThread& thread) {
  ensure_window_memory(thread.memory, thread.window2_mark, thread.window1_mark);
  // The caller swaps whole halves, so non-zero bytes may land anywhere in them and the marks must
  // cover everything.
  thread.window2_mark = std::max<std::size_t>(thread.window2_mark, kLocalWindowHalf);
  thread.window1_mark = std::max<std::size_t>(thread.window1_mark, kLocalWindowHalf);
  return thread.memory.span().subspan(kLocalWindowBase, 2 * kLocalWindowHalf);
}

}  // namespace

void exchange_owner_local_window(VmThread& parent, std::span<TaskEntry> entries, VmThread& child) {
  if (!child.owner_thread) return;
  VmThread* owner = nullptr;
  if (parent.thread_id == *child.owner_thread) {
    owner = &parent;
  } else {
    for (TaskEntry& entry : entries)
      if (entry.thread && entry.thread->thread_id == *child.owner_thread) {
        owner = entry.thread.get();
        break;
      }
  }
  if (!owner || owner == &child) return;
  if (owner->local_window && child.local_window) {
    // With both windows saved, trading the compact forms is enough and VM memory stays untouched.
    std::swap(*owner->local_window, *child.local_window);
    return;
  }
  if (owner->local_window || child.local_window) {
    VmThread& saved_holder = owner->local_window ? *owner : child;
    VmThread& in_memory = owner->local_window ? child : *owner;
    LocalWindow& saved = *saved_holder.local_window;
    // The lengths are read before the swap, which replaces `saved` with the outgoing window. A
    // saved window of 500 bytes with first_half_len 300 gives marks of 300 and 200.
    const std::uint64_t first = saved.first_half_len;
    const std::uint64_t second = saved.bytes.size() - saved.first_half_len;
    // The marks bound every non-zero byte of the window in memory (every write raises them, every swap
    // sets them to what it loaded), so the used parts found below them are those of the whole window.
    // Measuring below the full halves instead would cost two 1 MiB scans per exchange, four per slice,
    // however little the slice wrote.
    ensure_window_memory(in_memory.memory, in_memory.window2_mark, in_memory.window1_mark);
    const std::span<std::uint8_t> window = in_memory.memory.span().subspan(kLocalWindowBase, 2 * kLocalWindowHalf);
    swap_local_window(saved, window, in_memory.window_scratch, in_memory.window2_mark, in_memory.window1_mark);
    in_memory.window2_mark = static_cast<std::size_t>(first);
    in_memory.window1_mark = static_cast<std::size_t>(second);
    return;
  }
  // Neither is saved: both windows are in memory and change places byte for byte.
  const std::span<std::uint8_t> a = full_window(*owner);
  const std::span<std::uint8_t> b = full_window(child);
  std::swap_ranges(a.begin(), a.end(), b.begin());
}

}  // namespace quillmere::vm
