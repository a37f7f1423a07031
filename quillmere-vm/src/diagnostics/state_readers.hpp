#pragma once
// Read-only views of a VM thread for the diagnostics documents and the frame tick: the current program,
// the newest call frames, instructions and event lines, the task list, the most frequent unserved
// calls, the loaded modules and a summary of the typed values, read flags and heap. Every reader copies
// what it returns, caps its lists, and never fails on what the thread holds. Engine thread only; only
// `clock_jump_threshold` takes a lock.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "quillmere-vm/src/threads/vm_thread.hpp"

namespace quillmere::vm {

inline constexpr std::size_t kReaderFrameCap = 32;
inline constexpr std::size_t kReaderInstructionCap = 64;
inline constexpr std::size_t kReaderEventLineCap = 64;
inline constexpr std::size_t kReaderTaskCap = 32;
inline constexpr std::size_t kReaderUnsupportedCap = 64;
inline constexpr std::size_t kReaderValueSampleCap = 64;

struct CallFrameSummary {
  std::string program;        // the slot's name, "<anonymous>" without one
  bool offset_valid = false;  // return_index names an instruction of that program
  std::uint32_t code_offset = 0;
  std::uint64_t return_index = 0;
};

struct InstructionSummary {
  std::string program;
  std::string text;  // name and operands, "?" when the index names no instruction
  std::uint64_t instruction_index = 0;
  std::uint64_t code_offset = 0;
};

struct TaskSummary {
  std::string name;
  std::string program;
  std::uint64_t instruction_index = 0;
  std::int32_t thread_id = 0;
  std::uint8_t ready = 0;
  std::uint8_t finished = 0;
  std::uint8_t halted = 0;
};

struct VmMemorySummary {
  std::vector<std::pair<std::string, std::int64_t>> value_samples;  // "0x%08X", non-zero numeric values
  std::uint64_t stack_len = 0;
  std::uint64_t overlay_entries = 0;
  std::uint64_t numeric_entries = 0;  // Int and Ptr, zeros included
  std::uint64_t string_entries = 0;
  std::uint64_t read_flag_table_count = 0;
  std::uint64_t read_flag_bits = 0;
  std::uint64_t read_flag_set_bits = 0;
  std::uint64_t global_config_size = 0;
  std::uint64_t values_fnv1a = 0;  // over (address, value) of every numeric entry, little-endian
  std::array<std::uint64_t, kHeapClassCount> heap_live_slots{};
  std::uint64_t heap_allocations = 0;
};

// The name of a program slot, or "<anonymous>" when the index names none or the slot has no name.
[[nodiscard]] std::string slot_label(const VmThread& thread, std::uint64_t index);

// An instruction-ring entry in display form: "?" for an index past the program, else its name
// ("unknown" for an undecoded opcode) and its operands.
[[nodiscard]] InstructionSummary summarize_ring_entry(const VmThread& thread, const RingEntry& entry);

[[nodiscard]] std::string current_program_label(const VmThread& thread);
// The newest min(n, 32) call frames, oldest of them first.
[[nodiscard]] std::vector<CallFrameSummary> recent_call_frames(const VmThread& thread, std::size_t n);
// The newest min(n, 64) executed instructions, oldest of them first.
[[nodiscard]] std::vector<InstructionSummary> recent_instructions(const VmThread& thread, std::size_t n);
// The newest min(n, 64) event lines, oldest of them first.
[[nodiscard]] std::vector<std::string> recent_event_lines(const VmThread& thread, std::size_t n);
// The first min(n, 32) task-list entries, finished ones included.
[[nodiscard]] std::vector<TaskSummary> task_summaries(const VmThread& thread, std::size_t n);
// The min(n, 64) unserved calls with the highest counts (ties by key), keyed by text.
[[nodiscard]] std::map<std::string, std::uint64_t> top_unsupported_instructions(const VmThread& thread, std::size_t n);
// The same selection over any count table.
[[nodiscard]] std::map<std::string, std::uint64_t> top_counts(const std::map<std::string, std::uint64_t>& counts,
                                                              std::size_t n);
// How many program slots have their module loaded in the thread's code space.
[[nodiscard]] std::uint64_t loaded_program_count(const VmThread& thread);
[[nodiscard]] VmMemorySummary summarize_vm_memory(const VmThread& thread);
// The clock jump threshold (milliseconds) of the thread's shared system state; takes its lock (a
// poisoned lock throws VmPanic).
[[nodiscard]] std::uint32_t clock_jump_threshold(const VmThread& thread);

}  // namespace quillmere::vm
