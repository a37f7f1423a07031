#pragma once
// Program installation and thread regions: `install_program` makes a program the main program of a
// thread and resets its run state; the code-space bookkeeping (code-used end, bytes in use); and the
// `ThreadRegion` allocator of the code and stack regions that child threads borrow from their owner's
// code and data areas, carved first-fit downward from the top of each area. Engine thread only; the
// region record has its own lock because it is shared with the child threads.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

#include "quillmere-vm/src/threads/vm_thread.hpp"

namespace quillmere::vm {

// Makes `program` slot 0 (the only slot) of the thread and clears all run state; `is_root` also writes
// its code image to code address 0.
void install_program(VmThread& thread, ProgramRef program, bool is_root);

// The bytes a loaded slot occupies in the code space: its declared module size (at least its code
// length) or else the span of its decoded code (at least its code length).
[[nodiscard]] std::uint32_t slot_module_size(const VmThread& thread, std::size_t slot);
// The same for a program not yet in a slot.
[[nodiscard]] std::uint32_t program_module_size(const script::TpProgram& program);
// The highest end (base + module size) of the slots loaded in this thread's code space, at least
// `code_region_start`.
[[nodiscard]] std::uint32_t code_used_end(const VmThread& thread);
// The module sizes of the slots in the load order (plus slot 0 when it is not in it), saturating.
[[nodiscard]] std::uint32_t code_bytes_in_use(const VmThread& thread);
// Recomputes the register block's module count, code-used end and presence flags from the program
// table and refreshes the region bounds; after every install, module load and unload.
void refresh_code_registers(VmThread& thread);
// Refreshes the region record's tops and floor from the thread (not for a child thread).
void set_region_bounds(VmThread& thread, std::uint32_t code_used_end);

// Draws a new thread id from the thread's counter: 2, 3, ..., staying at 0x7FFFFFFF.
[[nodiscard]] std::int32_t draw_thread_id(VmThread& thread);

// The code and stack regions reserved for a new child thread.
struct ChildRegions {
  std::uint32_t code_start = 0;
  std::uint32_t data_start = 0;
};
// Reserves a code region of `code_size` and a stack region of `data_size` bytes for thread `id` in the
// owner's region record, first fit from the top of each area. The failure texts are the script-facing
// messages of the child-thread call; a failure reserves nothing.
[[nodiscard]] std::expected<ChildRegions, std::string> reserve_child_regions(VmThread& owner, std::uint32_t id,
                                                                            std::uint32_t code_size,
                                                                            std::uint32_t data_size);

// The upper limit of the frame base.
[[nodiscard]] std::uint32_t frame_limit(VmThread& thread);
// Returns a finished child thread's regions to its owner's record.
void release_thread_region(VmThread& thread);

}  // namespace quillmere::vm
