#pragma once
// The native ABI: how many values each native call pops and leaves, and the short names used in traces,
// counters and listings. A compiled program's native-call instruction names only a group byte and a call
// number; a wrong count here unbalances the calling thread's value stack, so every call a game can make is
// described by these tables.
//
// Everything here is constant data and pure functions: no state, no locks, no allocation. The lookups run
// several times per native call and are constant-time (direct indexing of per-group tables).

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quillmere::script {

// The eight native-call groups in table order.
inline constexpr std::array<std::uint8_t, 8> kNativeCallGroups = {0x80, 0x81, 0x90, 0x91, 0x92, 0xA0, 0xB0, 0xC0};

// Position of a group byte in kNativeCallGroups, or none for any other byte.
constexpr std::optional<std::size_t> native_group_index(std::uint8_t group) {
  for (std::size_t i = 0; i < kNativeCallGroups.size(); ++i)
    if (kNativeCallGroups[i] == group) return i;
  return std::nullopt;
}

// The group's label as used in catalogue names ("Sys80", "Graph91", "UserC0"); empty for other bytes.
std::string_view native_group_label(std::uint8_t group);

// The decoded ABI of one call. A lookup gives an optional NativeAbi: a missing entry is distinct from an
// entry with zero inputs.
struct NativeAbi {
  std::uint32_t inputs = 0;             // arguments popped from the value stack (0..21 in the tables)
  std::uint32_t immediate_outputs = 0;  // values left when the call returns without suspending (0..3)
  bool deferred = false;                // suspends the thread; the result comes when its procedure completes
  bool returns_value = false;           // returns a value, immediately or on completion

  friend constexpr bool operator==(const NativeAbi&, const NativeAbi&) = default;
};

// The raw ABI word of a call: bit 15 entry present, bit 8 returns a value, bits 0-7 input count; 0 when the
// call has no entry (other groups, numbers above 0xFF).
std::uint16_t native_abi_word(std::uint8_t group, std::uint16_t number);

// The entry of the per-group tables, without any engine-variant change or built-in entry.
std::optional<NativeAbi> native_abi_table_entry(std::uint8_t group, std::uint16_t number);

// An entry packed in sixteen bits: bit 15 present, bit 10 returns a value, bit 9 deferred, bits 6-8 the
// immediate outputs, bits 0-5 the inputs; 0 for none. A native call looks its entry up several times,
// and a packed word comes back in a register where the entry itself would be rebuilt through memory.
inline constexpr std::uint16_t kPackedAbiPresent = 0x8000;
// What native_abi_packed_for_variant gives for a call outside its table (other groups, numbers above
// 0xFF): native_abi_outside_table then has its entry.
inline constexpr std::uint16_t kPackedAbiOutsideTable = 0x0001;
constexpr NativeAbi unpack_native_abi(std::uint16_t packed) {
  return NativeAbi{.inputs = packed & 0x3Fu,
                   .immediate_outputs = (packed >> 6) & 7u,
                   .deferred = (packed & 0x200u) != 0,
                   .returns_value = (packed & 0x400u) != 0};
}
std::uint16_t native_abi_packed_for_variant(std::uint8_t engine_variant, std::uint8_t group, std::uint16_t number);
std::optional<NativeAbi> native_abi_outside_table(std::uint8_t engine_variant, std::uint8_t group, std::uint16_t number);

// The entry as the native-call layer sees it for a game of the given engine variant: the variant's changes,
// the variant-1/2 additions, the tables, then the built-in entries of calls the tables lack.
inline std::optional<NativeAbi> native_abi_for_variant(std::uint8_t engine_variant, std::uint8_t group,
                                                       std::uint16_t number) {
  const std::uint16_t packed = native_abi_packed_for_variant(engine_variant, group, number);
  if (packed == kPackedAbiOutsideTable) [[unlikely]] return native_abi_outside_table(engine_variant, group, number);
  if (packed == 0) return std::nullopt;
  return unpack_native_abi(packed);
}

// The table's input count, else a built-in count for a few calls without an entry, else none.
std::optional<std::uint32_t> native_abi_input_count(std::uint8_t group, std::uint16_t number);

// Whether the call leaves a value when it returns at once (ignores the engine variant).
bool native_abi_has_immediate_output(std::uint8_t group, std::uint16_t number);

// How many values the call leaves when it returns at once (ignores the engine variant).
std::uint32_t native_abi_immediate_outputs(std::uint8_t group, std::uint16_t number);

// The short name of a call ("Srand", "GraphRequestRedraw", "NativeSystemCall"), or none. Callers that
// need a text substitute kUnknownNativeCallName. The text is static.
std::optional<std::string_view> native_call_name(std::uint8_t group, std::uint16_t number);

// The name callers show for a call that has no name at all.
inline constexpr std::string_view kUnknownNativeCallName = "UnknownNativeCall";

// Older names of three of the operations above, kept for the callers that use them.
inline std::optional<std::uint32_t> native_abi_outputs(std::uint8_t group, std::uint16_t number) {
  return native_abi_input_count(group, number);
}
inline bool native_abi_fallback(std::uint8_t group, std::uint16_t number) {
  return native_abi_has_immediate_output(group, number);
}
inline std::uint32_t native_abi_lookup(std::uint8_t group, std::uint16_t number) {
  return native_abi_immediate_outputs(group, number);
}

}  // namespace quillmere::script
