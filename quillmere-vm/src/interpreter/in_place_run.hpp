#pragma once
// The pass's loop over the instructions that run in place. Engine thread only.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "quillmere-vm/src/interpreter/in_place_code.hpp"
#include "quillmere-vm/src/native/runtime_host.hpp"
#include "quillmere-vm/src/threads/vm_thread.hpp"

namespace quillmere::vm {

// Where a stretch of instructions run in place ended, and how.
struct InPlaceStretch {
  enum class End : std::uint8_t {
    Ran,         // `index` is the next instruction to run
    Declined,    // `index` is the instruction declined, already counted and in the ring: it goes to the
                 // general dispatch
    Dispatched,  // the last instruction was a system call, which may have changed anything the general
                 // dispatch may change: `index` is the next instruction, and the pass looks at the thread
                 // as after a dispatched instruction
    Failed,      // the system call at `index` (counted and in the ring) failed: the failure says why
  };
  std::size_t index;
  std::size_t last;  // the last instruction counted
  std::uint64_t steps;
  End end;
};

// Runs instructions of the program in hand in place from `index` while each takes an in-place form,
// `steps` stays below `step_limit` and `index` names an instruction, reading each from its entry. Its
// own function, with the stack, the ring and the program's arrays in locals, so that what changes from
// one instruction to the next stays in registers. Each form has its own handler, which ends by choosing
// the next instruction's handler itself (a jump through a table of handler addresses): every form then
// has a branch of its own to predict, and no shared dispatch point to return to. A system call that
// goes straight to its built-in runs here too (with `runtime`, `slot` and `strict` as the general
// dispatch would have them), and the stretch goes on after it when it left nothing for the pass to look
// at. Needs the ring mirror's 4096 slots and at least one instruction to run.
InPlaceStretch run_in_place(VmThread& thread, InPlaceCode& code, std::size_t index, std::uint64_t steps,
                            std::uint64_t step_limit, RuntimeHost& runtime, std::size_t slot, bool strict,
                            std::optional<VmError>& failure);

}  // namespace quillmere::vm
