#include "quillmere-vm/src/interpreter/code_space.hpp"

#include <algorithm>
#include <cstring>

#include "quillmere-script/src/tp_program.hpp"
#include "quillmere-vm/src/memory/vm_panic.hpp"

namespace quillmere::vm {

namespace {

std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) noexcept {
  const std::uint64_t sum = std::uint64_t{a} + b;
  return sum > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(sum);
}

std::uint32_t clamp_u32(std::size_t v) noexcept { return v > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(v); }

std::uint32_t code_length(const script::TpProgram& program) noexcept { return clamp_u32(program.code.size()); }

// From the first function's start to the furthest function end; a function ends where the next one
// starts, the last one at the end of the code.
std::uint32_t function_span(const script::TpProgram& program) noexcept {
  const auto& functions = *program.functions;
  if (functions.empty()) return 0;
  const std::uint64_t code_end = std::uint64_t{program.code_offset} + program.code.size();
  const std::uint64_t first = functions.front().offset;
  const std::uint64_t last_end = std::max<std::uint64_t>(code_end, functions.back().offset);
  return last_end > first ? clamp_u32(static_cast<std::size_t>(last_end - first)) : 0;
}

bool starts_instruction(const script::TpProgram& program, std::uint32_t offset) {
  const auto& labels = *program.labels;
  return labels.find(offset) != labels.end();
}

}  // namespace

std::uint32_t first_function_offset(const VmThread& thread, std::size_t slot) {
  if (slot >= thread.programs.size() || !thread.programs[slot]) return 0;
  // The origin of the slot's code addresses is the program's first instruction, the same origin that
  // code_space_offset measures from when it makes them (return offsets, push_offset, push_string).
  // Counting from the first call target instead would send every return into the wrong place
  // whenever that target is not the first instruction.
  const auto& instructions = *thread.programs[slot]->instructions;
  if (!instructions.empty()) return static_cast<std::uint32_t>(instructions.front().offset);
  const auto& functions = *thread.programs[slot]->functions;
  return functions.empty() ? 0 : functions.front().offset;
}

std::uint32_t slot_extent(const VmThread& thread, std::size_t slot) {
  if (slot >= thread.programs.size() || !thread.programs[slot]) return 1;
  const script::TpProgram& program = *thread.programs[slot];
  return std::max({code_length(program), program.module_size, function_span(program), 1u});
}

std::optional<CodeLocation> find_code_slot(const VmThread& thread, std::uint32_t address) {
  if (thread.program_bases.size() < thread.programs.size()) return std::nullopt;
  std::optional<CodeLocation> remembered;
  for (std::size_t slot = thread.programs.size(); slot-- > 0;) {
    if (!thread.programs[slot]) continue;
    const std::uint32_t base = thread.program_bases[slot];
    const std::uint32_t end = saturating_add(base, slot_extent(thread, slot));
    if (address < base || address >= end) continue;
    const script::TpProgram& program = *thread.programs[slot];
    const std::uint32_t offset = saturating_add(address - base, first_function_offset(thread, slot));
    if (starts_instruction(program, offset)) return CodeLocation{slot, offset};
    if (!remembered && address - base < code_length(program)) remembered = CodeLocation{slot, offset};
  }
  return remembered;
}

CodeLocation resolve_code_address(const VmThread& thread, std::size_t current_slot, std::uint32_t address) {
  if (auto found = find_code_slot(thread, address)) return *found;
  const std::uint32_t base = current_slot < thread.program_bases.size() ? thread.program_bases[current_slot] : 0;
  return CodeLocation{current_slot, address + first_function_offset(thread, current_slot) - base};
}

CodeLocation resolve_call_target(const VmThread& thread, std::size_t slot, std::uint32_t value) {
  if (auto found = find_code_slot(thread, value)) return *found;
  return CodeLocation{slot, value};
}

void write_code_image(VmThread& thread, std::uint32_t address, std::span<const std::uint8_t> image) {
  const std::uint64_t destination = std::uint64_t{kCodeSpaceBase} + address;
  const std::uint64_t end = std::min<std::uint64_t>(destination + image.size(), kCodeSpaceEnd);
  if (destination >= end) return;
  if (thread.memory.size() < end) {
    if (!thread.memory.grow_zeroed(0x1000000)) throw VmPanic("write_code_image: no room to grow VM memory to 16 MiB");
    thread.window1_mark = 0x100000;
    thread.window2_mark = 0x100000;
  }
  // window1_mark is the code window's high-water mark (memory 0x900000..0x9FFFFF).
  thread.window1_mark = std::max<std::size_t>(thread.window1_mark, static_cast<std::size_t>(end - kCodeSpaceBase));
  std::memcpy(thread.memory.data() + destination, image.data(), static_cast<std::size_t>(end - destination));
  thread.shadow_values.erase_range(static_cast<std::uint32_t>(destination), end);
}

}  // namespace quillmere::vm
