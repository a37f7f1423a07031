#pragma once
// VM memory: address translation, range resolution (readers never grow the memory vector, writers may),
// integer and value access with shadow values, window high-water marks, the scenario read guard and the
// memory watch trace. Engine thread only.
//
// Memory layout (memory offsets): plain [0, 0x800000), window 2 [0x800000, 0x900000), window 1
// [0x900000, 0xA00000), target-heap blocks from 0xA00000 up to at most 0x20000000 (512 MiB).
// VM addresses: below 0x800000 plain; tag (address >> 26) 1 or 2 with a low part below 0x100000 are
// windows 1 and 2; 0x40000000 and up are heap handles; everything else is invalid.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bytes/checked.hpp"
#include "quillmere-vm/src/threads/vm_thread.hpp"
#include "quillmere-vm/src/memory/vm_value.hpp"

namespace quillmere::vm {

inline constexpr std::uint32_t kInvalidOffset = 0xFFFFFFFF;
inline constexpr std::uint32_t kWindow2Base = 0x800000;
inline constexpr std::uint32_t kWindow1Base = 0x900000;
inline constexpr std::uint32_t kWindowSize = 0x100000;
inline constexpr std::uint32_t kHeapBase = 0x800000;  // memory offset = kHeapBase + heap offset

// One size class of the target heap.
struct HeapClass {
  std::uint32_t largest_block;  // bytes
  std::uint32_t handle_count;
  std::uint32_t shift;          // bits of byte offset inside a handle
  std::uint32_t base_tag;       // address >> 26 of the class's slot 0
};

inline constexpr std::array<HeapClass, kHeapClassCount> kHeapClasses{{
    {4096, 65536, 12, 0x10},
    {65536, 4096, 16, 0x14},
    {1048576, 256, 20, 0x18},
    {16777216, 16, 24, 0x1C},
    {67108864, 32, 26, 0x20},
}};

// The class named by a handle's top four bits (4..7 give 0..3, 8..15 give 4); the handle is >= 0x40000000.
[[nodiscard]] inline std::size_t heap_class_of_handle(std::uint32_t handle) noexcept {
  const std::uint32_t top = handle >> 28;
  return top >= 8 ? 4 : static_cast<std::size_t>(top - 4);
}

// The slot index a heap handle names within its class.
[[nodiscard]] inline std::uint32_t heap_slot_of_handle(std::uint32_t handle, const HeapClass& c) noexcept {
  const std::uint32_t tag = handle >> 26;
  const std::uint32_t low = handle & 0x3FFFFFF;
  return (low >> c.shift) | ((tag - c.base_tag) << (26 - c.shift));
}

// The memory offset of a VM address, or kInvalidOffset.
[[nodiscard, gnu::always_inline]] inline std::uint32_t translate_vm_address(const VmThread& thread, std::uint32_t address) noexcept {
  const std::uint32_t tag = address >> 26;
  const std::uint32_t low = address & 0x3FFFFFF;
  if (address < 0x40000000) {
    if (tag == 1) return low < kWindowSize ? kWindow1Base + low : kInvalidOffset;
    if (tag == 2) return low < kWindowSize ? kWindow2Base + low : kInvalidOffset;
    return address < 0x800000 ? address : kInvalidOffset;
  }
  const std::size_t cls = heap_class_of_handle(address);
  const HeapClass& c = kHeapClasses[cls];
  const std::uint32_t slot = heap_slot_of_handle(address, c);
  const std::vector<std::uint32_t>& table = thread.handle_tables[cls];
  if (slot >= table.size() || table[slot] == 0) return kInvalidOffset;
  const std::uint64_t offset = std::uint64_t{table[slot] - 1} + kHeapBase + (address & ((1u << c.shift) - 1));
  return offset > 0xFFFFFFFFull ? kInvalidOffset : static_cast<std::uint32_t>(offset);
}

// A resolved range of memory offsets [start, end).
struct MemoryRange {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  friend bool operator==(const MemoryRange&, const MemoryRange&) = default;
};

// For writers: translates and grows the memory vector to cover the range. Fails with the invalid-pointer
// message for an address that does not translate, with MemoryOutOfBounds{offset, length} for a range
// that passes 0x20000000.
[[nodiscard]] std::expected<MemoryRange, VmError> resolve_memory_range(VmThread& thread, std::uint32_t address,
                                                                       std::size_t length);
// For a write that comes later (a host's answer): the checks of `resolve_memory_range` without growing
// the memory vector, so a bad output address fails when the call is made rather than when it is answered.
[[nodiscard]] std::expected<void, VmError> check_writable_range(const VmThread& thread, std::uint32_t address,
                                                                std::size_t length);
// For readers: as above, but the range must lie inside the current memory vector; never grows.
[[nodiscard]] std::expected<MemoryRange, VmError> resolve_vm_range(const VmThread& thread, std::uint32_t address,
                                                                   std::size_t length);
// Grows the memory vector so that it covers memory offsets [offset, offset + length) (the offset is
// already translated). Fails with MemoryOutOfBounds past 0x20000000.
[[nodiscard]] std::expected<MemoryRange, VmError> resolve_offset_range(VmThread& thread, std::uint32_t offset,
                                                                       std::size_t length);

// Raises the window high-water marks for a write of memory offsets [start, end).
[[gnu::always_inline]] inline void raise_window_marks(VmThread& thread, std::uint32_t start, std::uint32_t end) noexcept {
  if (start < 0x900000 && end > 0x800000) {
    const std::size_t reach = std::min<std::size_t>(end - 0x800000, kWindowSize);
    if (reach > thread.window2_mark) thread.window2_mark = reach;
  }
  if (start < 0xA00000 && end > 0x900000) {
    const std::size_t reach = std::min<std::size_t>(end - 0x900000, kWindowSize);
    if (reach > thread.window1_mark) thread.window1_mark = reach;
  }
}

// The bytes of an access of width 0 (byte), 1 (16-bit word) and 2 or above (32-bit dword).
[[nodiscard]] constexpr std::size_t width_bytes(std::uint32_t width) noexcept {
  return width == 0 ? 1 : width == 1 ? 2 : 4;
}

// The little-endian word of 1, 2 or 4 bytes at `p`, zero-extended.
[[nodiscard, gnu::always_inline]] inline std::uint32_t read_le_width(const std::uint8_t* p, std::size_t size) noexcept {
  switch (size) {
    case 1: return p[0];
    case 2: return platform::load_le<std::uint16_t>(p);
    default: return platform::load_le<std::uint32_t>(p);
  }
}

// Whether memory accesses of this thread can take the plain paths below: no typed values to find or
// drop, no scenario guard, no watch trace.
[[nodiscard, gnu::always_inline]] inline bool plain_memory_access(const VmThread& thread) noexcept {
  return thread.shadow_values.empty() && thread.scenario_images.empty() && thread.watched_offsets.empty();
}

// The memory vector's bytes as a loop may keep them in hand: the plain accesses below never grow it.
struct PlainMemory {
  std::uint8_t* data;
  std::size_t size;
};
[[nodiscard, gnu::always_inline]] inline PlainMemory plain_memory(VmThread& thread) noexcept {
  return {thread.memory.data(), thread.memory.size()};
}

// load_vm_value of an address inside the current memory vector, when plain_memory_access holds: the
// word sign-extended as load_vm_value gives it. False, having read nothing, when the address does not
// translate or the word lies past the vector (load_vm_value then says why).
[[nodiscard, gnu::always_inline]] inline bool try_load_plain_int(const VmThread& thread, const std::uint8_t* bytes,
                                                                 std::size_t bytes_size, std::uint32_t address,
                                                                 std::uint32_t width, std::int32_t& out) noexcept {
  const std::uint32_t offset = translate_vm_address(thread, address);
  const std::size_t size = width_bytes(width);
  if (offset == kInvalidOffset || std::uint64_t{offset} + size > bytes_size) return false;
  const std::uint32_t word = read_le_width(bytes + offset, size);
  out = width == 0 ? static_cast<std::int8_t>(word) : width == 1 ? static_cast<std::int16_t>(word)
                                                                  : static_cast<std::int32_t>(word);
  return true;
}
[[nodiscard, gnu::always_inline]] inline bool try_load_plain_int(const VmThread& thread, std::uint32_t address, std::uint32_t width,
                                             std::int32_t& out) noexcept {
  return try_load_plain_int(thread, thread.memory.data(), thread.memory.size(), address, width, out);
}

// store_vm_value of an `Int` inside the current memory vector, when plain_memory_access holds: the
// low 1, 2 or 4 bytes written and the window marks raised. False, having written nothing, when the
// address does not translate or the memory would have to grow (store_vm_value does both).
[[nodiscard, gnu::always_inline]] inline bool try_store_plain_int(VmThread& thread, const PlainMemory& memory,
                                                                  std::uint32_t address, std::uint32_t width,
                                                                  std::uint32_t value) noexcept {
  const std::uint32_t offset = translate_vm_address(thread, address);
  const std::size_t size = width_bytes(width);
  if (offset == kInvalidOffset || std::uint64_t{offset} + size > memory.size) return false;
  const auto end = static_cast<std::uint32_t>(offset + size);
  raise_window_marks(thread, offset, end);
  std::uint8_t* p = memory.data + offset;
  switch (size) {
    case 1: p[0] = static_cast<std::uint8_t>(value); break;
    case 2: platform::store_le<std::uint16_t>(p, static_cast<std::uint16_t>(value)); break;
    default: platform::store_le<std::uint32_t>(p, value); break;
  }
  return true;
}
[[nodiscard, gnu::always_inline]] inline bool try_store_plain_int(VmThread& thread, std::uint32_t address, std::uint32_t width,
                                              std::uint32_t value) noexcept {
  return try_store_plain_int(thread, plain_memory(thread), address, width, value);
}

// width 0: byte, 1: 16-bit, 2 and above: 32-bit; little-endian, zero-extended.
[[nodiscard]] std::expected<std::uint32_t, VmError> read_vm_int(const VmThread& thread, std::uint32_t address,
                                                                std::uint32_t width);
// Writes the low 1, 2 or 4 bytes of `value`; a failure writes nothing.
[[nodiscard]] std::expected<void, VmError> write_vm_int(VmThread& thread, std::uint32_t address, std::uint32_t width,
                                                        std::uint32_t value);

// Value-level access: a 32-bit load finds a shadow value first; byte and word loads sign-extend.
// The out-of-line halves do every case; the inline wrappers take plain memory without them.
[[nodiscard]] std::expected<VmValue, VmError> load_vm_value_out_of_line(const VmThread& thread, std::uint32_t address,
                                                                        std::uint32_t width);
[[nodiscard]] inline std::expected<VmValue, VmError> load_vm_value(const VmThread& thread, std::uint32_t address,
                                                                   std::uint32_t width) {
  std::int32_t word = 0;
  if (plain_memory_access(thread) && try_load_plain_int(thread, address, width, word)) [[likely]]
    return VmValue::Int(word);
  return load_vm_value_out_of_line(thread, address, width);
}
// Stores the value's word; a `Str` or `Program` stored as a 32-bit word is kept as a shadow value.
[[nodiscard]] std::expected<void, VmError> store_vm_value_out_of_line(VmThread& thread, std::uint32_t address,
                                                                      std::uint32_t width, const VmValue& value);
[[nodiscard]] inline std::expected<void, VmError> store_vm_value(VmThread& thread, std::uint32_t address,
                                                                  std::uint32_t width, const VmValue& value) {
  // Only the word is stored when there are no shadow values to drop and the value needs none itself.
  const bool word_only = width <= 1 || !(value.is_str() || value.is_program());
  if (word_only && plain_memory_access(thread) && try_store_plain_int(thread, address, width, value.int_view()))
      [[likely]]
    return {};
  return store_vm_value_out_of_line(thread, address, width, value);
}

// Must follow every raw write into VM memory that does not go through write_vm_int: drops the shadow
// values of the range and reports the write to the watch trace.
void note_vm_write(VmThread& thread, std::uint32_t address, std::size_t length);

// Writes `bytes` at `address` as one byte run (memory grows as needed), reports the write and counts
// the work; nothing is written or checked for no bytes.
[[nodiscard]] std::expected<void, VmError> write_vm_bytes(VmThread& thread, std::uint32_t address,
                                                          std::span<const std::uint8_t> bytes);

// After a memory copy of `length` bytes: carries the shadow values of the source range to the
// destination (the destination's own are dropped first).
void copy_typed_overlay_range(VmThread& thread, std::uint32_t source, std::uint32_t destination, std::size_t length);

enum class MemoryAccessKind : std::uint8_t { Read = 0, Write = 1 };

// The memory watch trace: a WARN event when [address, address + length) covers a watched offset.
void trace_watched_memory_access(const VmThread& thread, std::uint32_t address, std::size_t length,
                                 MemoryAccessKind kind, std::uint32_t written_value, const VmValue* read_value,
                                 std::string_view source, std::string_view message);

// A writable slice [start, end) of the memory vector for bulk writers, with the window marks raised.
// The range must have been resolved (a bad range is a caller fault: VmPanic). Call note_vm_write after.
[[nodiscard]] std::span<std::uint8_t> vm_memory_window_slice(VmThread& thread, std::size_t start, std::size_t end);

}  // namespace quillmere::vm
