#include "quillmere-vm/src/threads/local_window.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "quillmere-vm/src/memory/vm_panic.hpp"

namespace quillmere::vm {

namespace {

constexpr std::size_t kBlock = 4096;

void shrink_if_oversized(std::vector<std::uint8_t>& bytes) {
  if (bytes.capacity() > 2 * bytes.size() + 16384) bytes.shrink_to_fit();
}

bool is_local_offset(std::uint32_t offset) noexcept { return offset >= kLocalWindowBase && offset < kLocalWindowEnd; }

// Splits the typed values into those inside the local window and the rest.
std::pair<ShadowValues, ShadowValues> split_local(const ShadowValues& values) {
  ShadowValues local, shared;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::uint32_t offset = values.offsets()[i];
    (is_local_offset(offset) ? local : shared).insert_or_assign(offset, values.values()[i]);
  }
  return {std::move(local), std::move(shared)};
}

void merge_into(ShadowValues& into, const ShadowValues& from) {
  for (std::size_t i = 0; i < from.size(); ++i) into.insert_or_assign(from.offsets()[i], from.values()[i]);
}

void ensure_window_memory(MemoryBuffer& memory, std::size_t& mark1, std::size_t& mark2) {
  if (memory.size() < kLocalWindowEnd) {
    if (!memory.grow_zeroed(kLocalWindowEnd)) throw VmPanic("local window: no room to grow VM memory");
    mark1 = kLocalWindowHalf;
    mark2 = kLocalWindowHalf;
  }
}

}  // namespace

std::size_t used_part_length(std::span<const std::uint8_t> half, std::size_t bound) {
  std::size_t end = std::min(bound, half.size());
  while (end > 0) {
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
  scratch.assign(half1.begin(), half1.begin() + static_cast<std::ptrdiff_t>(u1));
  scratch.insert(scratch.end(), half2.begin(), half2.begin() + static_cast<std::ptrdiff_t>(u2));

  const std::size_t first_len = std::min<std::size_t>(saved.first_half_len, saved.bytes.size());
  const std::size_t l1 = std::min<std::size_t>(first_len, kLocalWindowHalf);
  const std::size_t l2 = std::min<std::size_t>(saved.bytes.size() - first_len, kLocalWindowHalf);
  if (l1 != 0) std::memcpy(half1.data(), saved.bytes.data(), l1);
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
  const std::size_t u1 = used_part_length(half1, kLocalWindowHalf);
  const std::size_t u2 = used_part_length(half2, kLocalWindowHalf);
  LocalWindow out;
  out.bytes.assign(half1.begin(), half1.begin() + static_cast<std::ptrdiff_t>(u1));
  out.bytes.insert(out.bytes.end(), half2.begin(), half2.begin() + static_cast<std::ptrdiff_t>(u2));
  out.first_half_len = u1;
  return out;
}

void transfer_shared_state(VmThread& from, VmThread& to) {
  // Memory: `from`'s memory with its window marks and scratch.
  MemoryBuffer memory = std::exchange(from.memory, MemoryBuffer());
  std::size_t mark1 = std::exchange(from.window2_mark, 0);  // window 1 (memory 0x800000)
  std::size_t mark2 = std::exchange(from.window1_mark, 0);  // code window (memory 0x900000)
  ensure_window_memory(memory, mark1, mark2);
  std::vector<std::uint8_t> scratch = std::exchange(from.window_scratch, {});

  // The window `to` brings: its saved window, else the window part of its own memory.
  LocalWindow incoming;
  if (to.local_window) {
    incoming = std::move(*to.local_window);
    to.local_window.reset();
  } else if (to.memory.size() != 0) {
    std::size_t m1 = 0, m2 = 0;
    ensure_window_memory(to.memory, m1, m2);
    incoming = compact_local_window(to.memory.span().subspan(kLocalWindowBase, 2 * kLocalWindowHalf));
  }
  to.memory = MemoryBuffer();
  const std::uint64_t incoming_first = incoming.first_half_len;
  const std::uint64_t incoming_second = incoming.bytes.size() - incoming.first_half_len;

  swap_local_window(incoming, memory.span().subspan(kLocalWindowBase, 2 * kLocalWindowHalf), scratch, mark1, mark2);
  from.local_window = std::move(incoming);
  to.window2_mark = static_cast<std::size_t>(incoming_first);
  to.window1_mark = static_cast<std::size_t>(incoming_second);
  to.memory = std::move(memory);
  to.window_scratch = std::move(scratch);

  // Typed values: the shared ones go with the memory, the local ones stay with their thread.
  auto [from_local, from_shared] = split_local(from.shadow_values);
  auto [to_local, to_shared] = split_local(to.shadow_values);
  merge_into(from_shared, to_local);
  to.shadow_values = std::move(from_shared);
  from.shadow_values = std::move(from_local);

  // The rest of the shared program state changes hands whole.
  std::swap(from.handle_tables, to.handle_tables);
  std::swap(from.search_hints, to.search_hints);
  std::swap(from.free_blocks, to.free_blocks);
  std::swap(from.free_blocks_need_full_merge, to.free_blocks_need_full_merge);
  std::swap(from.heap_top, to.heap_top);
  std::swap(from.heap_allocations, to.heap_allocations);
  std::swap(from.materialized_strings, to.materialized_strings);
  std::swap(from.global_region, to.global_region);
  std::swap(from.watched_offsets, to.watched_offsets);
  std::swap(from.scenario_images, to.scenario_images);
  std::swap(from.script_slots, to.script_slots);
  std::swap(from.instance_counter, to.instance_counter);
  std::swap(from.record_tables, to.record_tables);
  std::swap(from.next_record_table_handle, to.next_record_table_handle);
  std::swap(from.global_config_size, to.global_config_size);
  std::swap(from.primary_root, to.primary_root);
  std::swap(from.secondary_root, to.secondary_root);
  std::swap(from.validated_root, to.validated_root);
  std::swap(from.exclusive, to.exclusive);
  std::swap(from.exclusive_owner, to.exclusive_owner);
  std::swap(from.next_thread_id, to.next_thread_id);
}

namespace {

// A thread without a saved window, brought to the full form of its window in memory.
std::span<std::uint8_t> full_window(VmThread& thread) {
  ensure_window_memory(thread.memory, thread.window2_mark, thread.window1_mark);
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
    std::swap(*owner->local_window, *child.local_window);
    return;
  }
  if (owner->local_window || child.local_window) {
    VmThread& saved_holder = owner->local_window ? *owner : child;
    VmThread& in_memory = owner->local_window ? child : *owner;
    LocalWindow& saved = *saved_holder.local_window;
    const std::uint64_t first = saved.first_half_len;
    const std::uint64_t second = saved.bytes.size() - saved.first_half_len;
    const std::span<std::uint8_t> window = full_window(in_memory);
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

void relink_thread_chain(VmThread& thread) {
  std::vector<TaskEntry*> live;
  for (TaskEntry& entry : thread.task_list)
    if (!entry.finished && entry.thread) live.push_back(&entry);
  thread.cthread.next_link = live.empty() ? 0 : static_cast<std::int32_t>(live.front()->thread->thread_id) + 1;
  for (std::size_t i = 0; i < thread.task_list.size(); ++i) {
    TaskEntry& entry = thread.task_list[i];
    if (!entry.thread) continue;
    entry.thread->cthread.parent_link = static_cast<std::int32_t>(thread.thread_id) + 1;
    std::int32_t next = 0;
    for (std::size_t j = i + 1; j < thread.task_list.size(); ++j)
      if (!thread.task_list[j].finished && thread.task_list[j].thread) {
        next = static_cast<std::int32_t>(thread.task_list[j].thread->thread_id) + 1;
        break;
      }
    entry.thread->cthread.next_link = next;
  }
}

}  // namespace quillmere::vm
