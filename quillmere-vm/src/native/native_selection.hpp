#pragma once
// The VM side of input and selection calls: the input-configuration system calls (Sys80 0x10, 0x13-0x1D)
// that hand their arguments to the runtime's input routing, the checks and VM-memory reads that start an
// item or icon selection, and the reader of the extended icon-input descriptor (a tree of groups and
// regions a script lays out in VM memory). Engine thread only.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <variant>
#include <string>
#include <vector>

#include "quillmere-vm/src/native/graph_records.hpp"
#include "quillmere-vm/src/native/runtime_host.hpp"
#include "quillmere-vm/src/threads/vm_thread.hpp"

namespace quillmere::vm {

// Sys80 0x10 and 0x13-0x1D; not handled, with nothing popped, for every other call.
[[nodiscard]] NativeCallResult run_input_native(VmThread& thread, RuntimeHost& runtime, std::uint16_t id,
                                                std::uint8_t group, bool trace);
// Whether run_input_native takes the call.
[[nodiscard]] bool is_input_native(std::uint8_t group, std::uint16_t id) noexcept;

// Checks the arguments of a selection-start call (in call order) and reads its items or icons.
// `window_exists` tells whether a handle names a selection window of the runtime. Nothing is changed
// before a failure.
[[nodiscard]] std::expected<SelectionRequest, std::string> start_item_selection(VmThread& thread,
                                                                                RuntimeHost& runtime,
                                                                                std::uint16_t call_number,
                                                                                std::span<const VmValue> args);
// Arguments 8 to 13 of an extended item selection, in order.
[[nodiscard]] std::array<std::int32_t, 6> selection_geometry_args(std::span<const std::int32_t> words);

// Reads the extended icon-input descriptor at `address`: at most 256 groups of at most 256 regions.
// The first word that cannot be read fails the whole read.
[[nodiscard]] std::expected<GraphInputDescriptor, VmError> read_graph_input_descriptor(const VmThread& thread,
                                                                                       std::uint32_t address);

// The value stored at `address` as an address: an Int's or Ptr's value, 0 for any other value.
[[nodiscard]] std::expected<std::int32_t, VmError> read_vm_address_value(const VmThread& thread, std::uint32_t address);
// The 32-bit word at `base + offset` of a structured argument.
[[nodiscard]] std::expected<std::int32_t, VmError> read_vm_word_at(const VmThread& thread, std::uint32_t base,
                                                                   std::uint32_t offset);

}  // namespace quillmere::vm
