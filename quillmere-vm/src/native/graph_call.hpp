#pragma once
// The graph arm of the interpreter (opcodes 0x90-0x92), split by family: the engine-variant rewrites
// and discarded calls (graph_variants.cpp), the procedures a forwarded call asks for
// (graph_procedures.cpp), and the calls the interpreter serves itself because they need VM memory, the
// value stack or the procedure slot (graph_inline.cpp with graph_bitmap_calls.cpp,
// graph_selection_calls.cpp, graph_object_calls.cpp and graph_routines.cpp). The arm itself, which
// strings these together, is execute_graph_call in native_opcodes.cpp. Engine thread only.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "quillmere-vm/src/memory/vm_memory.hpp"
#include "quillmere-vm/src/memory/vm_value.hpp"
#include "quillmere-vm/src/native/runtime_host.hpp"
#include "quillmere-vm/src/threads/vm_thread.hpp"

namespace quillmere::vm {

// One graph call the interpreter serves: group and number after renumbering.
struct GraphCall {
  VmThread& thread;
  RuntimeHost& runtime;
  std::uint8_t group;
  std::uint16_t number;
  bool debug;  // DEBUG is set: trace events and procedure installs are logged
};

using GraphAnswer = std::expected<VmValue, VmError>;

// --- Routing (graph_variants.cpp) ---
// The stack rewrites of engine variants 4 to 8, applied before the call is discarded or renumbered;
// `opcode` and `number` as after the variant-8 renumbering.
[[nodiscard]] std::expected<void, VmError> rewrite_graph_stack_for_variant(VmThread& thread, RuntimeHost& runtime,
                                                                           std::uint8_t opcode, std::uint16_t number);
// The values a call of later engines only drops (0 when it is not such a call): tested with the number
// after the variant-8 renumbering and the opcode as read.
[[nodiscard]] std::size_t discarded_graph_values(std::uint8_t engine_variant, std::uint8_t opcode, std::uint16_t number);

// --- Procedures of forwarded calls (graph_procedures.cpp) ---
// Graph90_F6 under the thread's one-shot arm flag (read and cleared here): a requested job either stays,
// is made up, or is dropped for its value.
[[nodiscard]] VmValue apply_movie_arm_rule(VmThread& thread, NativeCall& call, VmValue result);
// A control request other than -1: the named target of an object control (2) or a message display
// (0, 1, 5), installed on the thread.
[[nodiscard]] std::expected<void, VmError> install_requested_procedure(VmThread& thread, RuntimeHost& runtime,
                                                                       const NativeCall& call, bool trace);
// The message-display record a request of kind 0, 1 or 5 installs, at thread clock `now`.
[[nodiscard]] CProcedure message_display_procedure(const VmThread& thread, const NativeCall& call,
                                                   std::uint32_t input_mask, std::uint32_t now);

// --- Inline calls (graph_inline.cpp) ---
// Whether (group, number) is served by the interpreter under the thread's engine variant.
[[nodiscard]] bool is_inline_graph_call(std::uint8_t engine_variant, std::uint8_t group, std::uint16_t number);
// Serves an inline call: its result (None pushes nothing), or the error that ends the instruction.
[[nodiscard]] GraphAnswer serve_inline_graph_call(const GraphCall& call);

// The families (each pops its own arguments, the last first).
[[nodiscard]] GraphAnswer serve_bitmap_call(const GraphCall& call);
[[nodiscard]] GraphAnswer serve_selection_call(const GraphCall& call);
[[nodiscard]] GraphAnswer serve_object_call(const GraphCall& call);

// --- Routines on the stack (graph_routines.cpp) ---
// Graph92 0x99 under variants 1 and 2: a record of (0, advance, 0) per UTF-16 unit of the text.
[[nodiscard]] GraphAnswer measure_character_cells(VmThread& thread, RuntimeHost& runtime);
// The next icon-input event of a processor as later engines report it.
[[nodiscard]] std::array<std::int32_t, 3> filter_icon_input_state(std::uint8_t engine_variant, RuntimeHost& runtime,
                                                                  std::int32_t processor);

// --- VM memory for the inline calls (graph_memory.cpp): whole ranges resolved before any access ---
// `count` dwords at `address`; the list is sized only once the range resolved.
[[nodiscard]] std::expected<std::vector<std::int32_t>, VmError> read_vm_dwords(const VmThread& thread,
                                                                              std::uint32_t address,
                                                                              std::uint64_t count);
// A view of `length` bytes at `address`; it lasts until VM memory next changes.
[[nodiscard]] std::expected<std::span<const std::uint8_t>, VmError> view_vm_bytes(const VmThread& thread,
                                                                                 std::uint32_t address,
                                                                                 std::uint64_t length);
// Writes dwords at `address` (memory grows as writes may) and reports the write; bytes go through
// `write_vm_bytes` of vm_memory.hpp.
[[nodiscard]] std::expected<void, VmError> write_vm_dwords(VmThread& thread, std::uint32_t address,
                                                           std::span<const std::int32_t> words);
// Zero-fills `length` bytes at `address` and reports the write.
[[nodiscard]] std::expected<void, VmError> zero_vm_bytes(VmThread& thread, std::uint32_t address, std::uint64_t length);
// A count from the stack as the size of a range: negative counts as 0.
[[nodiscard]] inline std::uint64_t count_of(std::int32_t value) {
  return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}
// A value as a 32-bit handle: an Int's or Ptr's value, a Func's offset, 0 for any other kind.
[[nodiscard]] inline std::int32_t handle_of(const VmValue& value) {
  return value.is_int() || value.is_ptr() || value.is_func() ? static_cast<std::int32_t>(value.int_view()) : 0;
}

}  // namespace quillmere::vm
