/*
 * Turns parts of a VM thread into plain summary values. The stack, ring and event-line readers
 * share window_start to pick their newest items, and program indexes go through slot_program and
 * slot_label, so a stale index yields a placeholder. Counts of unserved calls come as text keys
 * from dispatch_counts and are cut down by top_counts. summarize_vm_memory differs from the capped
 * readers: it walks all typed values, read-flag tables and handle tables, and only its value
 * samples are limited.
 */
#include "quillmere-vm/src/diagnostics/state_readers.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "quillmere-script/src/tp_program.hpp"
#include "quillmere-vm/src/diagnostics/thread_diagnostics.hpp"

namespace quillmere::vm {

namespace {

// The standard 64-bit FNV-1a start value and multiplier; changing either makes new hashes
// incomparable with earlier ones.
constexpr std::uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ull;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ull;

// Feeds the low byte first by shifting, so the result does not depend on the host's byte order:
// 0x01020304 goes in as 04, 03, 02, 01. The XOR must come before the multiplication, as FNV-1a
// demands.
void fnv1a_word(std::uint64_t& hash, std::uint32_t word) {
  for (int i = 0; i < 4; ++i) {
    hash ^= (word >> (8 * i)) & 0xFFu;
    hash *= kFnvPrime;
  }
}

const script::TpProgram* slot_program(const VmThread& thread, std::uint64_t index) {
  if (index >= thread.programs.size()) return nullptr;
  return thread.programs[index].get();
}

void append_operand(std::string& out, const script::TpOperandView& operand) {
  using Kind = script::TpOperand::Kind;
  switch (operand.kind()) {
    case Kind::U8: case Kind::U16: fmt::format_to(std::back_inserter(out), " {}", operand.number()); break;
    case Kind::I32: fmt::format_to(std::back_inserter(out), " {}", operand.as_i32()); break;
    case Kind::U32: case Kind::Offset: fmt::format_to(std::back_inserter(out), " 0x{:X}", operand.number()); break;
    case Kind::String: fmt::format_to(std::back_inserter(out), " <str:{}>", operand.text().size()); break;
    case Kind::Raw: fmt::format_to(std::back_inserter(out), " <raw:{}>", operand.raw_bytes().size()); break;
  }
}

// The newest min(n, cap, size) positions of a sequence: [first, size).
std::size_t window_start(std::size_t size, std::size_t n, std::size_t cap) {
  // Including size in the minimum keeps the subtraction from wrapping. With size 100, n 50 and cap
  // 32 the window starts at 68; with size 10 it starts at 0; with n 0 it starts at size and is
  // empty.
  return size - std::min({n, cap, size});
}

}  // namespace

std::string slot_label(const VmThread& thread, std::uint64_t index) {
  const script::TpProgram* program = slot_program(thread, index);
  if (program == nullptr || !program->script_name) return "<anonymous>";
  return *program->script_name;
}

InstructionSummary summarize_ring_entry(const VmThread& thread, const RingEntry& entry) {
  // Begins as the answer for a missing instruction, so the early return below still carries the
  // label, index and offset of the ring entry.
  InstructionSummary summary{slot_label(thread, entry.program), "?", entry.index, entry.offset};
  const script::TpProgram* program = slot_program(thread, entry.program);
  if (program == nullptr || entry.index >= program->instructions->size()) return summary;
  const script::TpInstruction& instruction = (*program->instructions)[entry.index];
  summary.text = instruction.opcode.known ? std::string(instruction.opcode.name) : std::string("unknown");
  for (const script::TpOperandView operand : instruction.operands) append_operand(summary.text, operand);
  return summary;
}

std::string current_program_label(const VmThread& thread) { return slot_label(thread, thread.current_program); }

std::vector<CallFrameSummary> recent_call_frames(const VmThread& thread, std::size_t n) {
  std::vector<CallFrameSummary> out;
  const std::size_t size = thread.call_stack.size();
  for (std::size_t i = window_start(size, n, kReaderFrameCap); i < size; ++i) {
    const CallFrame& frame = thread.call_stack[i];
    // The return index is copied even when it names no instruction. offset_valid tells that case
    // apart from a real code offset of 0.
    CallFrameSummary summary{slot_label(thread, frame.program), false, 0, frame.return_index};
    const script::TpProgram* program = slot_program(thread, frame.program);
    if (program != nullptr && frame.return_index < program->instructions->size()) {
      summary.offset_valid = true;
      summary.code_offset = static_cast<std::uint32_t>((*program->instructions)[frame.return_index].offset);
    }
    out.push_back(std::move(summary));
  }
  return out;
}

std::vector<InstructionSummary> recent_instructions(const VmThread& thread, std::size_t n) {
  std::vector<InstructionSummary> out;
  const std::size_t size = thread.instruction_ring.size();
  // Text is resolved at read time, so it reflects the programs the thread holds now.
  for (std::size_t i = window_start(size, n, kReaderInstructionCap); i < size; ++i)
    out.push_back(summarize_ring_entry(thread, thread.instruction_ring[i]));
  return out;
}

std::vector<std::string> recent_event_lines(const VmThread& thread, std::size_t n) {
  const std::size_t size = thread.recent_lines.size();
  const std::size_t first = window_start(size, n, kReaderEventLineCap);
  return {thread.recent_lines.begin() + static_cast<std::ptrdiff_t>(first), thread.recent_lines.end()};
}

std::vector<TaskSummary> task_summaries(const VmThread& thread, std::size_t n) {
  std::vector<TaskSummary> out;
  // Counts from the front of the list, unlike the newest-first windows above, so window_start is
  // not used.
  const std::size_t count = std::min({n, kReaderTaskCap, thread.task_list.size()});
  for (std::size_t i = 0; i < count; ++i) {
    const TaskEntry& entry = thread.task_list[i];
    TaskSummary summary{entry.name, "<anonymous>", 0, 0, entry.ready, entry.finished, 0};
    // An entry without a thread keeps the placeholder program and the zeros set above, but still
    // shows its name and its ready and finished flags.
    if (const VmThread* task = entry.thread.get()) {
      // The label is looked up in the task's own program list, since its current_program is an
      // index into that list and not into the parent's.
      summary.program = slot_label(*task, task->current_program);
      summary.instruction_index = task->instruction_index;
      summary.thread_id = static_cast<std::int32_t>(task->thread_id);
      summary.halted = task->halted;
    }
    out.push_back(std::move(summary));
  }
  return out;
}

std::map<std::string, std::uint64_t> top_counts(const std::map<std::string, std::uint64_t>& counts, std::size_t n) {
  // Sorting pointers to the map's entries avoids copying key strings that are not selected. The
  // pointers hold because the map is not changed meanwhile.
  std::vector<const std::pair<const std::string, std::uint64_t>*> entries;
  entries.reserve(counts.size());
  for (const auto& entry : counts) entries.push_back(&entry);
  const std::size_t keep = std::min({n, kReaderUnsupportedCap, entries.size()});
  // The map already holds keys in ascending byte order, so a stable sort by count keeps ties by key.
  std::stable_sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) { return a->second > b->second; });
  // The result is ordered by key again, so the ranking is lost. From a:1, b:3, c:3 with n 2 it
  // holds b and c; with n 1 only b, the lower key of the tie.
  std::map<std::string, std::uint64_t> out;
  for (std::size_t i = 0; i < keep; ++i) out.emplace(entries[i]->first, entries[i]->second);
  return out;
}

std::map<std::string, std::uint64_t> top_unsupported_instructions(const VmThread& thread, std::size_t n) {
  // Leaves before dispatch_counts formats a text key for each counted call.
  if (n == 0) return {};
  return top_counts(dispatch_counts(thread), n);
}

std::uint64_t loaded_program_count(const VmThread& thread) {
  std::uint64_t total = 0;
  // Adding the flags gives the number of loaded programs as long as each flag is 0 or 1.
  for (const std::uint8_t flag : thread.program_flags) total += flag;
  return total;
}

VmMemorySummary summarize_vm_memory(const VmThread& thread) {
  VmMemorySummary summary;
  summary.stack_len = thread.value_stack.size();
  summary.global_config_size = thread.global_config_size;
  summary.values_fnv1a = kFnvOffsetBasis;
  // The two spans run in parallel: values[i] is the value stored at offsets[i], so they must have
  // equal length.
  const std::span<const std::uint32_t> offsets = thread.shadow_values.offsets();
  const std::span<const VmValue> values = thread.shadow_values.values();
  summary.overlay_entries = offsets.size();
  for (std::size_t i = 0; i < offsets.size(); ++i) {
    const VmValue& value = values[i];
    if (value.is_int() || value.is_ptr()) {
      ++summary.numeric_entries;
      const std::int64_t number = value.is_int() ? std::int64_t{value.as_int()} : std::int64_t{value.as_ptr()};
      fnv1a_word(summary.values_fnv1a, offsets[i]);
      // Only the low 32 bits are hashed and the kind is not, so an Int and a Ptr with the same
      // bits hash alike. The hash also depends on the order of the overlay entries.
      fnv1a_word(summary.values_fnv1a, static_cast<std::uint32_t>(number));
      // Zeros and entries beyond the sample cap are left out of the samples only; they have
      // already been counted and hashed.
      if (number != 0 && summary.value_samples.size() < kReaderValueSampleCap)
        summary.value_samples.emplace_back(fmt::format("0x{:08X}", offsets[i]), number);
    } else if (value.is_str()) {
      ++summary.string_entries;
    }
  }
  summary.read_flag_table_count = thread.read_flag_tables.size();
  // This total is the tables' recorded bit_count, whereas the set bits below are counted from the
  // stored bytes.
  for (const auto& [name, table] : thread.read_flag_tables) summary.read_flag_bits += table.bit_count;
  for (const auto& [name, table] : thread.read_flag_tables) {
    // Eight bytes at a time: the tables are long runs of flag bytes.
    const std::uint8_t* p = table.bytes.data();
    const std::size_t size = table.bytes.size();
    std::size_t i = 0;
    // Writing i + 8 <= size avoids size - 8, which would wrap for short tables. For 20 bytes, two
    // rounds cover 16 and the tail loop takes the other 4.
    for (; i + 8 <= size; i += 8) {
      std::uint64_t word;
      // memcpy reads the word without needing alignment, and byte order does not matter when only
      // set bits are counted.
      std::memcpy(&word, p + i, 8);
      summary.read_flag_set_bits += static_cast<std::uint64_t>(std::popcount(word));
    }
    for (; i < size; ++i) summary.read_flag_set_bits += static_cast<std::uint64_t>(std::popcount(p[i]));
  }
  // A non-zero handle table entry counts as a live slot; zero marks a slot not in use.
  for (std::size_t c = 0; c < kHeapClassCount; ++c)
    summary.heap_live_slots[c] = static_cast<std::uint64_t>(
        std::count_if(thread.handle_tables[c].begin(), thread.handle_tables[c].end(), [](std::uint32_t e) { return e != 0; }));
  summary.heap_allocations = allocation_count(thread);
  return summary;
}

std::uint32_t clock_jump_threshold(const VmThread& thread) {
  // What lock() returns is a temporary that lasts until the end of this expression, so the
  // threshold is copied out before it is released.
  return static_cast<std::uint32_t>(thread.system81->lock()->clock_jump_threshold_ms);
}

}  // namespace quillmere::vm
