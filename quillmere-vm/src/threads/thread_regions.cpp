/*
 * Resets a thread to the start of a program and keeps account of how its code and stack areas are
 * used. The slot table (programs, bases, flags, load order) is the source: the code registers are
 * derived from it, and the resulting code end becomes the floor for code regions lent to child
 * threads. Reservations are carved downward from the top of each area in a record that owner and
 * children share, and a finished child removes its entries by region id. Functions here touch that
 * record only under its lock and give up or fall back when it is poisoned.
 */
#include "quillmere-vm/src/threads/thread_regions.hpp"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "quillmere-script/src/tp_program.hpp"
#include "quillmere-vm/src/interpreter/code_space.hpp"

namespace quillmere::vm {

namespace {

// Saturates instead of wrapping: 0x100000010 becomes 0xFFFFFFFF, not 0x10, so an oversized sum
// never looks small.
std::uint32_t clamp_u32(std::uint64_t v) noexcept { return v > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(v); }

// From the first instruction's offset to the end of the last one.
std::uint32_t decoded_span(const script::TpProgram& program) {
  const auto& instructions = *program.instructions;
  if (instructions.empty()) return 0;
  std::uint64_t lo = instructions.front().offset, hi = 0;
  for (const auto& instruction : instructions) {
    // Takes the minimum and maximum over all instructions, so the result does not depend on their
    // order. Offsets 0x10 to 0x20 with a last length of 3 give 0x23 - 0x10 = 0x13.
    lo = std::min<std::uint64_t>(lo, instruction.offset);
    hi = std::max<std::uint64_t>(hi, instruction.offset + instruction.length());
  }
  return clamp_u32(hi - lo);
}

// First fit from the top: the position to insert at and the top of the gap found.
struct Gap {
  std::size_t position;
  std::uint32_t top;
};
// Relies on the list being ordered highest start first. With top 0x40000, one entry at 0x3F000 of
// size 0x1000 and a request of 0x800, the sum 0x40800 exceeds the top, so the result is position 1
// with top 0x3F000. Inserting at the returned position keeps the order.
Gap find_gap(const std::vector<RegionEntry>& regions, std::uint32_t area_top, std::uint32_t size) {
  std::uint32_t l = area_top;
  for (std::size_t i = 0; i < regions.size(); ++i) {
    const RegionEntry& entry = regions[i];
    // Unsigned 32-bit arithmetic, as the engine family computed it.
    if (static_cast<std::uint32_t>(entry.start + size + entry.size) <= l) return Gap{i, l};
    l = entry.start;
  }
  // No gap between entries was large enough, so this is the space below the last one. Its size is
  // not checked here; the caller must do that.
  return Gap{regions.size(), l};
}

std::optional<std::uint32_t> lowest_start(const std::vector<RegionEntry>& regions) {
  if (regions.empty()) return std::nullopt;
  std::uint32_t lowest = regions.front().start;
  for (const RegionEntry& entry : regions) lowest = std::min(lowest, entry.start);
  return lowest;
}

}  // namespace

void install_program(VmThread& thread, ProgramRef program, bool is_root) {
  thread.host_wait = -2;
  thread.pending_result.reset();
  thread.kept_slice_results.clear();
  thread.value_stack.clear();
  thread.stack_ring.assign(kStackSlots, VmValue::Int(0));
  thread.low_water_mark = 0;

  thread.programs.clear();
  thread.programs.push_back(program);
  thread.program_bases = {0};
  if (is_root && program) write_code_image(thread, 0, program->code.bytes());
  // Flag 1 marks the slot as loaded; code_used_end skips slots with another flag.
  thread.program_flags = {1};
  thread.load_order = {0};

  thread.program_names.clear();
  if (program && program->script_name) thread.program_names.emplace(*program->script_name, 0);

  thread.current_program = 0;
  thread.instruction_index = 0;
  thread.call_stack.clear();
  thread.called_program_slots.clear();
  thread.script_slots.clear();
  thread.halted = 0;
  thread.request_byte = 255;
  thread.switch_requested = 0;

  thread.procedure = CProcedure{};
  thread.procedure_callbacks.clear();
  thread.message_queue.clear();
  thread.root_outbox.clear();
  thread.callback_outbox.clear();
  thread.host_response.reset();
  CThreadRegisters& r = thread.cthread;
  r.procedure_key = 0;
  r.module_count = 0;
  r.code_used_end = 0;
  r.code_used_end_copy = 0;
  r.data_size_copy = 0;
  r.cthread_state = 0;
  thread.ring_position = 0;
  r.current_offset = 0;
  r.next_offset = 0;
  r.deadline = 0;
  thread.clock_base = 0;

  // Must come last: it reads the slot table filled above and replaces the zeroed module count and
  // code end.
  refresh_code_registers(thread);
}

void refresh_code_registers(VmThread& thread) {
  CThreadRegisters& r = thread.cthread;
  const std::uint32_t end = code_used_end(thread);
  r.module_count = clamp_u32(thread.load_order.size());
  r.code_used_end = end;
  r.code_used_end_copy = end;
  r.has_code = end != 0;
  r.has_modules = r.module_count != 0;
  set_region_bounds(thread, end);
}

std::uint32_t slot_module_size(const VmThread& thread, std::size_t slot) {
  if (slot >= thread.programs.size() || !thread.programs[slot]) return 0;
  return program_module_size(*thread.programs[slot]);
}

std::uint32_t program_module_size(const script::TpProgram& program) {
  const std::uint32_t code_length = clamp_u32(program.code.size());
  // A declared size of 0 counts as undeclared and falls through to the decoded span.
  if (program.module_size != 0) return std::max(program.module_size, code_length);
  return std::max(decoded_span(program), code_length);
}

std::uint32_t code_used_end(const VmThread& thread) {
  std::uint32_t end = thread.code_region_start;
  for (std::size_t slot = 0; slot < thread.programs.size(); ++slot) {
    if (slot >= thread.program_flags.size() || thread.program_flags[slot] != 1) continue;
    const std::uint32_t base = slot < thread.program_bases.size() ? thread.program_bases[slot] : 0;
    // Takes the highest end, not a sum, so holes between modules count as used. The addition is
    // done in 64 bits so that it saturates.
    end = std::max(end, clamp_u32(std::uint64_t{base} + slot_module_size(thread, slot)));
  }
  return end;
}

std::uint32_t code_bytes_in_use(const VmThread& thread) {
  std::uint64_t total = 0;
  bool has_slot0 = false;
  for (std::size_t slot : thread.load_order) {
    total += slot_module_size(thread, slot);
    has_slot0 = has_slot0 || slot == 0;
  }
  if (!has_slot0) total += slot_module_size(thread, 0);
  return clamp_u32(total);
}

void set_region_bounds(VmThread& thread, std::uint32_t end) {
  // A child shares its owner's record, so writing its own area sizes here would overwrite the
  // owner's bounds.
  if (thread.region_id || !thread.thread_regions) return;
  ThreadRegion& region = *thread.thread_regions;
  std::lock_guard guard(region.lock);
  if (region.poisoned) return;
  region.code_top = thread.cthread.code_area_size;
  region.data_top = thread.cthread.data_area_size;
  region.code_floor = static_cast<std::int32_t>(end);
}

std::int32_t draw_thread_id(VmThread& thread) {
  const std::int32_t counter = thread.next_thread_id;
  // A counter below 2 yields id 1. Counter 2 yields 2 and leaves 3; at the maximum it stays put,
  // which avoids signed overflow.
  const std::int32_t id = counter >= 2 ? counter : 1;
  const std::int32_t next = counter >= 0x7FFFFFFF ? 0x7FFFFFFF : counter + 1;
  thread.next_thread_id = std::max(next, 1);
  return id;
}

std::expected<ChildRegions, std::string> reserve_child_regions(VmThread& owner, std::uint32_t id,
                                                              std::uint32_t code_size, std::uint32_t data_size) {
  if (!owner.thread_regions) return std::unexpected(std::string("thread region state poisoned"));
  ThreadRegion& region = *owner.thread_regions;
  // Held from the gap search to the inserts, because the positions found are valid only while the
  // lists do not change.
  std::lock_guard guard(region.lock);
  if (region.poisoned) return std::unexpected(std::string("thread region state poisoned"));
  const Gap code = find_gap(region.code_regions, region.code_top, code_size);
  const Gap data = find_gap(region.data_regions, region.data_top, data_size);
  const std::uint32_t code_start = code.top - code_size;
  // The subtraction may wrap, so two tests are needed. From top 0x80000, size 0x90000 gives a
  // negative start, below the floor; size 0xFFFFFFFF wraps to 0x80001, which passes the first test
  // and is caught by the second.
  if (static_cast<std::int32_t>(code_start) < region.code_floor || code_size > code.top)
    return std::unexpected(fmt::format("指定されたサイズ [ {} ] のコード領域を親スレッドに確保することができません",
                                       static_cast<std::int32_t>(code_size)));
  if (data_size > data.top)
    return std::unexpected(fmt::format("指定されたサイズ [ {} ] のスタック領域を親スレッドに確保することができません",
                                       static_cast<std::int32_t>(data_size)));
  const std::uint32_t data_start = data.top - data_size;
  // Both areas have been checked by now, so a failed request leaves the record unchanged.
  ++region.live_regions;
  region.code_regions.insert(region.code_regions.begin() + static_cast<std::ptrdiff_t>(code.position),
                             RegionEntry{id, code_start, code_size});
  region.lowest_code_start = lowest_start(region.code_regions);
  region.data_regions.insert(region.data_regions.begin() + static_cast<std::ptrdiff_t>(data.position),
                             RegionEntry{id, data_start, data_size});
  region.lowest_data_start = lowest_start(region.data_regions);
  return ChildRegions{code_start, data_start};
}

std::uint32_t frame_limit(VmThread& thread) {
  // A child's limit is the end of its own stack region, which needs no lock.
  if (thread.region_id) return clamp_u32(std::uint64_t{thread.cthread.data_region_start} + thread.cthread.data_area_size);
  if (!thread.thread_regions) return thread.cthread.data_area_size;
  ThreadRegion& region = *thread.thread_regions;
  std::lock_guard guard(region.lock);
  if (region.poisoned) return thread.cthread.data_area_size;
  return region.lowest_data_start.value_or(region.data_top);
}

void release_thread_region(VmThread& thread) {
  if (!thread.region_id || !thread.thread_regions) return;
  const std::uint32_t id = *thread.region_id;
  // Cleared before the poisoned check, so a second call does nothing in either case.
  thread.region_id.reset();
  ThreadRegion& region = *thread.thread_regions;
  std::lock_guard guard(region.lock);
  if (region.poisoned) return;
  const auto remove = [id](std::vector<RegionEntry>& list) {
    return std::erase_if(list, [id](const RegionEntry& e) { return e.thread_id == id; }) != 0;
  };
  // Two separate statements, so that finding a code entry cannot short-circuit the removal of the
  // data entry.
  const bool code_found = remove(region.code_regions);
  const bool data_found = remove(region.data_regions);
  // One reservation covers both entries, so the count drops once, and never below zero.
  if ((code_found || data_found) && region.live_regions > 0) --region.live_regions;
}

}  // namespace quillmere::vm
