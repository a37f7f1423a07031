#pragma once
// Text crossing the VM memory boundary: C strings written into and read from VM memory in the thread's
// string encoding (UTF-8, or Shift_JIS with raw-byte escapes), address arguments turned into text,
// strings the engine placed in memory for `Str` values (materialised strings) and their restoration
// after the game overwrites them, and two small memory services of the native calls. Engine thread only.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere-vm/src/threads/vm_thread.hpp"
#include "quillmere-vm/src/memory/vm_value.hpp"

namespace quillmere::vm {

// True when this thread's strings in VM memory are UTF-8 (the shared text mode: 0 no, 1 yes, 2 when the
// engine variant is 1 or the game's encoding is UTF-8).
[[nodiscard]] bool vm_strings_are_utf8(const VmThread& thread);

// The bytes of the NUL-terminated string at `address` (to the end of memory when no NUL follows).
// MemoryOutOfBounds{address, 1} when the address does not translate into the memory vector.
[[nodiscard]] std::expected<std::span<const std::uint8_t>, VmError> read_c_string(const VmThread& thread,
                                                                                 std::uint32_t address);

// Writes bytes already in the VM encoding and a NUL at `address` (growing memory as needed).
[[nodiscard]] std::expected<void, VmError> write_c_string_bytes(VmThread& thread, std::uint32_t address,
                                                                std::span<const std::uint8_t> bytes);
// Writes `text` and a 0 byte at `address`, in the thread's string encoding.
[[nodiscard]] std::expected<void, VmError> write_c_string(VmThread& thread, std::uint32_t address,
                                                          std::string_view text);

// The C string at `address` as UTF-8 text: kept as it is when the thread's strings are UTF-8 and the
// bytes are valid UTF-8; for Shift_JIS normalised and decoded losslessly (strictly when the game's
// encoding is another one); for other encodings decoded with replacement after byte-order-mark sniffing.
// MemoryOutOfBounds{address, 1} when the address does not reach into memory.
[[nodiscard]] std::expected<std::string, VmError> read_vm_text(const VmThread& thread, std::uint32_t address,
                                                               script::TextEncoding requested);

// The text `read_vm_text` gives for a C string of these bytes (without its NUL).
[[nodiscard]] std::string vm_text_of_bytes(const VmThread& thread, std::span<const std::uint8_t> bytes,
                                           script::TextEncoding requested);

// The C string at `address` decoded as Shift_JIS (with raw-byte escapes), whatever the string encoding.
[[nodiscard]] std::expected<std::string, VmError> read_vm_string_sjis(const VmThread& thread, std::uint32_t address);

// An address argument turned into a `Str`: Int(a) for a != 0 and Ptr(a) read the C string there; an
// unreadable or empty text, Int(0) and every other kind leave the value as it is.
[[nodiscard]] VmValue value_to_string_arg(const VmThread& thread, const VmValue& value);

// After the interpreter's fill, copy and bulk writes over [address, address + length): writes the
// materialised strings recorded in that range back and restores their `Str` shadow values.
[[nodiscard]] std::expected<void, VmError> rematerialize_strings_in_range(VmThread& thread, std::uint32_t address,
                                                                          std::size_t length);

// The word a value stands for in memory; a `Str` becomes the address of a heap copy of its text (one
// block per distinct text while the block lives). Fails with "failed to materialize script string"
// when the heap has no room.
[[nodiscard]] std::expected<std::uint32_t, VmError> materialize_value(VmThread& thread, const VmValue& value);

// A text prepared for a fixed-size dialog field: the longest prefix of whole characters whose Shift_JIS
// length is at most `limit`, in the thread's string encoding, with a 0 byte. Writes nothing.
struct DialogField {
  std::vector<std::uint8_t> bytes;
  std::uint32_t address = 0;
};
[[nodiscard]] std::expected<DialogField, VmError> encode_dialog_field(const VmThread& thread, std::uint32_t address,
                                                                      std::string_view text, std::size_t limit);

// The descriptor list of Sys80_1B_RegisterInputClassDescriptors: up to 15 non-zero u32 words ended by 0.
[[nodiscard]] std::expected<std::vector<std::uint32_t>, VmError> read_descriptor_array(const VmThread& thread,
                                                                                      std::uint32_t address);

// Sets or clears bits [start, start + count) of a flag table (bit i is bit i & 7 of byte i >> 3). Requests
// that overflow, start at or past `bit_count`, end past it or past the table's bytes are ignored.
void set_flag_bit_range(std::span<std::uint8_t> table, std::uint32_t bit_count, std::uint32_t start,
                        std::uint32_t count, bool set);

}  // namespace quillmere::vm
