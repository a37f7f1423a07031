/*
 * Builds a thread that runs its creator's code with regions of its own. The id is drawn first
 * because the regions are reserved under it; the start address is then checked and resolved to a
 * slot and instruction index in the parent, before a plain asynchronous program is created. That
 * program is rewritten in place afterwards, and the owner id it receives is what
 * exchange_owner_local_window later uses to find the window to share.
 */
#include "quillmere-vm/src/threads/child_thread.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "platform/error.hpp"
#include "platform/log/log.hpp"
#include "quillmere-script/src/tp_program.hpp"
#include "quillmere-vm/src/interpreter/code_space.hpp"
#include "quillmere-vm/src/interpreter/int_opcodes.hpp"
#include "quillmere-vm/src/threads/async_program.hpp"
#include "quillmere-vm/src/threads/local_window.hpp"
#include "quillmere-vm/src/interpreter/program_helpers.hpp"
#include "quillmere-vm/src/threads/thread_regions.hpp"
#include "quillmere-vm/src/memory/vm_memory.hpp"

namespace quillmere::vm {

namespace {

// The code offset of a slot's first instruction (0 without one).
std::uint32_t first_instruction_offset(const VmThread& thread, std::size_t slot) {
  if (slot >= thread.programs.size() || !thread.programs[slot]) return 0;
  const auto& instructions = *thread.programs[slot]->instructions;
  return instructions.empty() ? 0 : static_cast<std::uint32_t>(instructions.front().offset);
}

}  // namespace

std::expected<std::int32_t, std::string> create_child_thread(VmThread& parent, std::uint32_t stack_window,
                                                            std::uint32_t code_size, std::uint32_t data_size,
                                                            std::uint32_t initial_address, bool trace) {
  const std::int32_t id = draw_thread_id(parent);
  const ChildRegions regions = QM_TRY(reserve_child_regions(parent, static_cast<std::uint32_t>(id), code_size, data_size));
  // The sum is taken in 64 bits so it cannot wrap. With code_start 0x1000 and code_size 0x200,
  // address 0x1200 is refused and 0x11FF passes.
  if (std::uint64_t{initial_address} >= std::uint64_t{regions.code_start} + code_size)
    return std::unexpected(
        fmt::format("チャイルドスレッドの初期IPにコード領域のサイズを超える値 ${:X} が設定されました", initial_address));

  // Where the child starts: the slot holding the address, else the parent's current program.
  std::size_t slot = parent.current_program;
  std::uint32_t offset = 0;
  if (auto found = find_code_slot(parent, initial_address)) {
    slot = found->slot;
    offset = found->offset;
  } else {
    const std::uint32_t base = slot < parent.program_bases.size() ? parent.program_bases[slot] : 0;
    // Turns the address into a code offset of the slot: with base 0x1000, a first instruction at
    // offset 0x20 and address 0x1040, the result is 0x60.
    offset = initial_address - base + first_instruction_offset(parent, slot);
  }
  auto index = jump_to_code_offset(parent, slot, offset);
  if (!index) return std::unexpected(vm_error_display(index.error()));

  // A parent without a program of its own gives its child the placeholder program.
  const VmValue main = parent.programs.empty() || !parent.programs[0]
                           ? VmValue::Program(std::make_shared<const script::TpProgram>(make_child_thread_program()))
                           : VmValue::Program(parent.programs[0]);
  if (!create_async_program(parent, main, {}, true, id, false))
    return std::unexpected(std::string("child thread could not be created"));

  VmThread& child = *parent.task_list.back().thread;
  child.programs = parent.programs;
  child.program_bases = parent.program_bases;
  // With flags of 0 the inherited slots do not count as loaded here: load_program_module_by_name
  // adds a slot for the child instead of reusing one, and the empty load order leaves
  // unload_last_module nothing to drop.
  child.program_flags.assign(parent.programs.size(), 0);
  child.load_order.clear();
  child.program_names = parent.program_names;
  child.current_program = slot;
  child.instruction_index = *index;
  child.frame_base = regions.data_start;
  child.code_region_start = regions.code_start;
  child.region_id = static_cast<std::uint32_t>(id);
  // Owners are not chained: if thread 1 creates child 2 and child 2 creates child 3, both carry
  // owner 1.
  child.owner_thread = parent.owner_thread ? *parent.owner_thread : parent.thread_id;
  child.thread_regions = parent.thread_regions;
  child.stack_window = stack_window;
  CThreadRegisters& r = child.cthread;
  r.code_area_size = code_size;
  r.data_area_size = data_size;
  r.code_region_start = regions.code_start;
  r.data_region_start = regions.data_start;
  r.data_size_copy = data_size;
  const std::uint32_t end = code_used_end(child);  // the code start: no slot is loaded in its own space
  r.code_used_end = end;
  r.code_used_end_copy = end;
  r.module_count = 0;
  r.has_code = end != 0;
  r.has_modules = 0;
  child.memory = MemoryBuffer();
  // A mark of 0x100000 covers a full half, so the first measurement of the window cannot miss a
  // used byte.
  child.window1_mark = 0x100000;
  child.window2_mark = 0x100000;
  child.local_window.reset();

  if (trace && platform::log::enabled(platform::log::Level::Info))
    QM_INFO("quillmere_vm", "VM child thread created thread_id={} owner={} code_start=0x{:X} data_start=0x{:X} initial_ip=0x{:X}",
            id, *child.owner_thread, regions.code_start, regions.data_start, initial_address);
  return id;
}

}  // namespace quillmere::vm
