/*
 * Counts how often one scheduler pass executes each instruction, logs the hottest ones, and
 * renders instruction history as text. profiler_for_pass builds a profiler value from the
 * switches, profile_instruction adds to its counts, and report_profile ends the pass by ranking
 * them. The counts belong to that one value, while the tally of qualifying passes and the mark
 * that a report was made sit in a ProfileReportState shared through atomics. Counts are kept by
 * index, not by pointer, so programs are looked up again in the thread when the report is written.
 */
#include "quillmere-vm/src/diagnostics/instruction_profiler.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "quillmere-script/src/tp_program.hpp"
#include "quillmere-vm/src/memory/vm_string.hpp"

namespace quillmere::vm {

namespace {

constexpr std::string_view kAnonymous = "<anonymous>";

// Null stands both for an index past the end and for a slot without a program, so callers need a
// single test.
const script::TpProgram* program_at(const VmThread& thread, std::size_t index) {
  return index < thread.programs.size() ? thread.programs[index].get() : nullptr;
}

// The view refers to the name held by the program, so code that keeps the name copies it into a
// std::string first.
std::string_view program_name(const script::TpProgram* program) {
  return program && program->script_name ? std::string_view(*program->script_name) : kAnonymous;
}

// Cuts at the first suffix: "menu\n#instance=2" becomes "menu", so one filter covers all instances
// of a program.
std::string_view base_name(std::string_view name) {
  const std::size_t suffix = name.find(kInstanceSuffix);
  return suffix == std::string_view::npos ? name : name.substr(0, suffix);
}

// A known opcode with an empty name also reads "unknown", so the text never starts blank.
std::string_view mnemonic(const script::TpInstruction& instruction) {
  return instruction.opcode.known && !instruction.opcode.name.empty() ? instruction.opcode.name
                                                                      : std::string_view("unknown");
}

std::string instruction_text(const script::TpInstruction& instruction) {
  std::string text(mnemonic(instruction));
  for (const script::TpOperandView operand : instruction.operands) {
    using Kind = script::TpOperand::Kind;
    // Each case writes its own leading space. Strings and raw data show only their size, such as "
    // <str:12>", which keeps the line short whatever they hold; a U32 of 255 reads " 0xFF".
    switch (operand.kind()) {
      case Kind::U8:
      case Kind::U16: fmt::format_to(std::back_inserter(text), " {}", operand.number()); break;
      case Kind::I32: fmt::format_to(std::back_inserter(text), " {}", operand.as_i32()); break;
      case Kind::U32:
      case Kind::Offset: fmt::format_to(std::back_inserter(text), " 0x{:X}", operand.number()); break;
      case Kind::String: fmt::format_to(std::back_inserter(text), " <str:{}>", operand.text().size()); break;
      case Kind::Raw: fmt::format_to(std::back_inserter(text), " <raw:{}>", operand.raw_bytes().size()); break;
    }
  }
  return text;
}

}  // namespace

// The static is built once, on first use, and is not reset here, so a finished report keeps
// counting for the rest of the process.
ProfileReportState& process_profile_report_state() {
  static ProfileReportState state;
  return state;
}

InstructionProfiler profiler_for_pass(std::uint64_t vm_id) {
  return profiler_for_pass(vm_id, process_environment, process_profile_report_state());
}

// The profiler keeps the address of `state`, which must outlive it; `env` is used only during the
// call.
InstructionProfiler profiler_for_pass(std::uint64_t vm_id, const EnvLookup& env, ProfileReportState& state) {
  InstructionProfiler profiler;
  profiler.vm_id = vm_id;
  profiler.state = &state;
  // Unset and malformed numbers both give nullopt: the VM limit then does not apply, and the two
  // counts fall back to 0.
  const auto number = [&](const char* name) -> std::optional<std::uint64_t> {
    const std::optional<std::string> value = env(name);
    if (!value) return std::nullopt;
    return parse_switch_number(std::string_view(*value));
  };
  const std::optional<std::uint64_t> only_vm = number("PROFILE_VM_ID");
  // Once a report exists, later passes start disabled and skip the counting. Passes already under
  // way are stopped by the exchange in report_profile.
  profiler.enabled = env("PROFILE_VM").has_value() && (!only_vm || *only_vm == vm_id) &&
                     !state.reported.load(std::memory_order_seq_cst);
  if (auto filter = env("PROFILE_VM_PROGRAM"); filter && is_valid_utf8(*filter)) profiler.program_filter = std::move(*filter);
  profiler.min_steps = number("PROFILE_VM_MIN_STEPS").value_or(0);
  profiler.skip_matches = number("PROFILE_VM_SKIP_MATCHES").value_or(0);
  return profiler;
}

void profile_instruction(InstructionProfiler& profiler, const VmThread& thread, std::size_t program,
                         std::size_t instruction) {
  if (!profiler.enabled) return;
  // The filter is matched against the end of the name, so "menu" accepts both "main_menu" and
  // "submenu". Unnamed programs are compared as "<anonymous>".
  if (profiler.program_filter && !base_name(program_name(program_at(thread, program))).ends_with(*profiler.program_filter))
    return;
  ++profiler.counts[ProfileKey{program, instruction}];
}

void report_profile(InstructionProfiler profiler, const VmThread& thread, std::uint64_t steps) {
  if (!profiler.enabled || profiler.counts.empty() || steps < profiler.min_steps || !profiler.state) return;
  // Only qualifying passes reach this increment. With skip_matches at 2, the first two see 0 and 1
  // and return, and the third sees 2 and goes on.
  const std::uint64_t before = profiler.state->qualifying_passes.fetch_add(1, std::memory_order_seq_cst);
  if (before < profiler.skip_matches) return;
  // The exchange sets the mark and reads its old value in one step, so just one pass gets past it
  // even if several arrive together.
  if (profiler.state->reported.exchange(true, std::memory_order_seq_cst)) return;

  std::vector<std::pair<ProfileKey, std::uint64_t>> entries(profiler.counts.begin(), profiler.counts.end());
  // Equal counts stay in the hash map's iteration order, which is unspecified.
  std::ranges::stable_sort(entries, [](const auto& a, const auto& b) { return a.second > b.second; });
  if (entries.size() > kProfileReportLimit) entries.resize(kProfileReportLimit);
  using platform::log::Level;
  for (const auto& [key, count] : entries) {
    // The indexes were recorded during the pass, so both are checked against what the thread holds
    // now before they are used.
    if (key.program >= thread.programs.size()) continue;
    const script::TpProgram* program = thread.programs[key.program].get();
    const std::size_t instruction_count = program ? program->instructions->size() : 0;
    if (key.instruction >= instruction_count) continue;
    const script::TpInstruction& instruction = (*program->instructions)[key.instruction];
    QM_LOG_FIELDS(Level::Info, "quillmere_vm::debug",
                  ({"vm", std::to_string(profiler.vm_id)},
                   {"program", std::string(program_name(program))},
                   {"pc", std::to_string(key.instruction)},
                   {"offset", fmt::format("0x{:08X}", instruction.offset)},
                   {"opcode", std::string(mnemonic(instruction))},
                   {"count", std::to_string(count)},
                   {"slice_steps", std::to_string(steps)}),
                  "VM instruction profile");
  }
}

std::vector<InstructionDescription> describe_instruction_history(std::span<const HistoryEntry> entries,
                                                                 const VmThread& thread) {
  std::vector<InstructionDescription> out;
  out.reserve(entries.size());
  for (const HistoryEntry& entry : entries) {
    const script::TpProgram* program = program_at(thread, entry.program);
    std::string text = "?";
    if (program && entry.instruction < program->instructions->size())
      text = instruction_text((*program->instructions)[entry.instruction]);
    // The offset comes from the history entry itself, so it is present even when the instruction
    // can no longer be found.
    out.push_back({std::string(program_name(program)), std::move(text), entry.instruction, entry.offset});
  }
  return out;
}

}  // namespace quillmere::vm
