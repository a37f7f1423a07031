#pragma once
// Opcode 0xD0: the game-logic library's operation table, the popping of an operation's arguments, the
// dispatch to the grid operations and the families, the status → pushed value map, and the block
// reads and writes of VM memory every operation of the library goes through. Engine thread only; the
// state is the thread's own (`VmThread::logic`).

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include "platform/bytes/checked.hpp"
#include "quillmere-vm/src/interpreter/support_routines.hpp"
#include "quillmere-vm/src/logic/grid.hpp"
#include "quillmere-vm/src/memory/vm_value.hpp"

namespace quillmere::vm {

enum class LogicFamily : std::uint8_t {
  None,         // an empty slot: the id is refused
  Grid,         // tactical grid operations, run here
  ObjectSpace,  // linked object space (space.hpp)
  Strategy,     // strategy game (logic_slg_ops)
};

struct LogicOperation {
  std::uint8_t arg_count = 0;
  LogicFamily family = LogicFamily::None;
  LogicValue (*run)(VmThread&, LogicArgs) = nullptr;  // the grid operations only
};

inline constexpr std::uint16_t kLogicTableSize = 143;  // ids 0..142
inline constexpr std::size_t kMaxLogicArgs = 13;
inline constexpr std::uint16_t kLogicNoResultId = 128;  // pushes nothing

// The table slot of an id, or null for an empty slot or an id past the table.
[[nodiscard]] const LogicOperation* logic_operation(std::uint16_t id) noexcept;

// Runs one 0xD0 instruction with its operation id: pops the operation's arguments (nothing for a
// refused id, which fails with "unknown dispatch"), runs it and gives the value to push, none for id
// 128. A failed VM memory access of the operation is its error; what it changed before stays.
[[nodiscard]] std::expected<std::optional<VmValue>, VmError> logic_opcode_d0(VmThread& thread, std::uint16_t id);

// The value a script sees for a status: 0x80000000 + k (k ≤ 11) gives k + 1, -2 stays, the strategy
// and object-space codes their small numbers, anything else -1.
[[nodiscard]] std::int32_t logic_status_value(std::uint32_t status) noexcept;

// --- VM memory blocks ---

// n bytes copied out of VM memory; n = 0 gives none without consulting memory.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, VmError> logic_read_vm_bytes(VmThread& thread, std::uint32_t address,
                                                                                 std::size_t n);
// Copies the bytes into VM memory (which may grow); address 0 or no bytes store nothing and succeed,
// so an output address of 0 means "not wanted".
[[nodiscard]] std::expected<void, VmError> logic_write_vm_bytes(VmThread& thread, std::uint32_t address,
                                                                std::span<const std::uint8_t> bytes);

// The bytes of [address, address + n) as memory holds them now, counted as work; valid until memory
// next grows. n = 0 gives an empty view without consulting memory.
[[nodiscard]] std::expected<std::span<const std::uint8_t>, VmError> logic_vm_view(VmThread& thread, std::uint32_t address,
                                                                                 std::size_t n);

// Records made of 32-bit words only (i32 lists, cells, reach records): in VM memory each word is
// little-endian, in the record's order.
template <typename T>
concept LogicWords = std::is_trivially_copyable_v<T> && std::has_unique_object_representations_v<T> &&
                     sizeof(T) % 4 == 0 && alignof(T) == 4;

template <LogicWords T>
[[nodiscard]] std::expected<std::vector<T>, VmError> logic_read_vm_list(VmThread& thread, std::uint32_t address,
                                                                        std::size_t count) {
  // A count too large for the address space reads past memory, which the view refuses.
  const std::size_t bytes = count > std::numeric_limits<std::size_t>::max() / sizeof(T)
                                ? std::numeric_limits<std::size_t>::max()
                                : count * sizeof(T);
  const auto view = logic_vm_view(thread, address, bytes);
  if (!view) return std::unexpected(view.error());
  std::vector<T> out(count);
  if constexpr (std::endian::native == std::endian::little) {
    if (bytes != 0) std::memcpy(out.data(), view->data(), bytes);
  } else {
    auto* words = reinterpret_cast<std::uint32_t*>(out.data());
    for (std::size_t i = 0; i < bytes / 4; ++i) words[i] = platform::load_le<std::uint32_t>(view->data() + 4 * i);
  }
  return out;
}

template <LogicWords T>
[[nodiscard]] std::expected<void, VmError> logic_write_vm_list(VmThread& thread, std::uint32_t address,
                                                               std::span<const T> values) {
  if constexpr (std::endian::native == std::endian::little) {
    return logic_write_vm_bytes(thread, address,
                                {reinterpret_cast<const std::uint8_t*>(values.data()), values.size_bytes()});
  } else {
    std::vector<std::uint8_t> bytes(values.size_bytes());
    const auto* words = reinterpret_cast<const std::uint32_t*>(values.data());
    for (std::size_t i = 0; i < bytes.size() / 4; ++i) platform::store_le<std::uint32_t>(bytes.data() + 4 * i, words[i]);
    return logic_write_vm_bytes(thread, address, bytes);
  }
}

[[nodiscard]] inline std::expected<std::vector<std::int32_t>, VmError> logic_read_vm_i32s(VmThread& thread, std::uint32_t address,
                                                                                       std::size_t count) {
  return logic_read_vm_list<std::int32_t>(thread, address, count);
}
[[nodiscard]] inline std::expected<void, VmError> logic_write_vm_i32s(VmThread& thread, std::uint32_t address,
                                                                      std::span<const std::int32_t> values) {
  return logic_write_vm_list<std::int32_t>(thread, address, values);
}
[[nodiscard]] inline std::expected<void, VmError> logic_write_vm_i32(VmThread& thread, std::uint32_t address, std::int32_t value) {
  return logic_write_vm_i32s(thread, address, std::span<const std::int32_t>(&value, 1));
}
// The values at the list address, then their number as one i32 at the count address; the first
// failing write ends it.
[[nodiscard]] inline std::expected<void, VmError> logic_write_vm_list(VmThread& thread, std::uint32_t list_address,
                                                                      std::uint32_t count_address,
                                                                      std::span<const std::int32_t> values) {
  if (auto written = logic_write_vm_i32s(thread, list_address, values); !written) return written;
  return logic_write_vm_i32(thread, count_address, static_cast<std::int32_t>(values.size()));
}

// Argument i (a1 is 0) read as a VM address; `argument_int` reads it as an integer.
[[nodiscard]] inline std::uint32_t logic_address(LogicArgs args, std::size_t i) {
  return static_cast<std::uint32_t>(argument_int(args, i));
}

}  // namespace quillmere::vm
