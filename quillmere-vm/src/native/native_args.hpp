#pragma once
// Argument collection and conversion of native calls. A native-call instruction leaves its arguments on
// the value stack; before the call goes to a dispatcher the string arguments of some calls are rewritten
// in place (addresses of text become `Str` values), then exactly the descriptor's count of values is
// popped into call order, turning further addresses into text. Counts and addresses read from VM memory
// (item lists, descriptor lists) are validated against memory before anything is read. Engine thread
// only.
//
// Positions: "call order" counts from the first pushed argument (0); "top" counts from the top of the
// stack before anything is popped (0 is the last pushed argument).

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <utility>
#include <vector>

#include "quillmere-vm/src/native/runtime_host.hpp"
#include "quillmere-vm/src/threads/vm_thread.hpp"
#include "quillmere-vm/src/memory/vm_value.hpp"

namespace quillmere::vm {

// The text and keep lists of a call as bit masks of call-order positions.
struct CollectLists {
  std::uint32_t text = 0;
  std::uint32_t keep = 0;
};
[[nodiscard]] CollectLists collect_lists_for(std::uint8_t group, std::uint16_t number);

// The listed top positions of an in-place conversion for (group, number); empty for an unlisted call.
[[nodiscard]] std::span<const std::uint8_t> in_place_positions(std::uint8_t group, std::uint16_t number);

// How many arguments the call pops: the variant's descriptor, else the table's count, else none.
[[nodiscard]] std::size_t native_arg_count(std::uint8_t engine_variant, std::uint8_t group, std::uint16_t number);

// Pops the call's arguments into call order, turning listed and code-window addresses into text.
[[nodiscard]] std::expected<std::vector<VmValue>, VmError> collect_native_args(VmThread& thread, std::uint8_t group,
                                                                               std::uint16_t number);
// The same wrapped into a NativeCall with no requests.
[[nodiscard]] std::expected<NativeCall, VmError> collect_native_call_args(VmThread& thread, std::uint16_t number,
                                                                          std::uint8_t group);

// In-place conversions of the listed top positions, per domain.
[[nodiscard]] std::expected<void, VmError> convert_string_args(VmThread& thread, std::uint8_t group, std::uint16_t number);
[[nodiscard]] std::expected<void, VmError> convert_user_string_args(VmThread& thread, std::uint8_t group,
                                                                    std::uint16_t number);
[[nodiscard]] std::expected<void, VmError> convert_sound_string_args(VmThread& thread, std::uint8_t group,
                                                                     std::uint16_t number);
[[nodiscard]] std::expected<void, VmError> convert_graph_string_args(VmThread& thread, std::uint8_t group,
                                                                     std::uint16_t number);

// Replaces slot `index` of the ring mirror (ring 1) or of the live stack (ring 0; the ring mirror's slot
// too when it exists). The slot must exist.
void store_stack_slot(VmThread& thread, std::uint32_t ring, std::size_t index, VmValue value);

// The argument rewrites of engine variant 8 on the graph path (after renumbering).
[[nodiscard]] std::expected<void, VmError> rewrite_graph_args_variant8(VmThread& thread, std::uint8_t group,
                                                                       std::uint16_t number);
// Graph91 0x98 under variants 4 and 5+: four arguments a1..a4 become a1, a2, 0, a3, 0, a4.
void widen_text_layout_args(VmThread& thread);

// Records of four integers: count = argument 1 clamped to 0..256, base = argument 2.
[[nodiscard]] std::expected<std::vector<std::array<std::int32_t, 4>>, VmError> read_quad_list_arg(
    const VmThread& thread, std::span<const VmValue> args);

// Item-list validation: {0, 0} valid; {1, 2} bad list; {1, 3} bad item.
[[nodiscard]] std::expected<std::pair<std::uint32_t, std::uint32_t>, VmError> validate_item_list_arg(
    const VmThread& thread, std::uint32_t address, bool wide_items);
// The record stride (48 or 52) of an item record list.
[[nodiscard]] std::expected<std::uint32_t, VmError> item_record_stride(const VmThread& thread, std::uint32_t address);

}  // namespace quillmere::vm
