#pragma once
// Program modules: a thread's main program pulls further compiled programs into its code space and
// drops the most recent ones again (Sys80 0x40, 0x41), or starts one as an asynchronous program of its
// own (Sys80 0x44); calls of `Program` values and "script_call" load a program by name. Slots are never
// removed: an unloaded slot keeps its index with flag 0, and the code-used end falls back so that the
// next module reuses the space. Reading and decoding the files is the runtime's business. Engine thread
// only.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "quillmere-vm/src/native/runtime_host.hpp"
#include "quillmere-vm/src/threads/vm_thread.hpp"

namespace quillmere::vm {

// Loads `program` at the code-used end as a new slot in the load order; returns its base.
std::uint32_t append_module(VmThread& thread, ProgramRef program);

// The slot of a loaded program of the same name, else `program` placed at the code-used end as a new
// slot outside the load order (no check against the code area).
std::size_t load_program_module_by_name(VmThread& thread, ProgramRef program);

// Drops the newest module of the load order: (the modules left, the dropped slot's program), or
// (0x80000001, nothing) when the load order is empty.
std::pair<std::int32_t, ProgramRef> unload_last_module(VmThread& thread, bool trace);

// The natives; each pops its own arguments.
[[nodiscard]] NativeCallResult load_program_module_native(VmThread& thread, RuntimeHost& runtime);
[[nodiscard]] NativeCallResult free_last_program_module_native(VmThread& thread, RuntimeHost& runtime, bool trace);
[[nodiscard]] NativeCallResult load_program_thread_native(VmThread& thread, RuntimeHost& runtime, bool trace);

}  // namespace quillmere::vm
