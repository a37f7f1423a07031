#pragma once
// Code addresses of loaded programs. Every program slot of a thread is loaded at a base in the 1 MiB
// code space (memory 0x900000..0x9FFFFF), so scripts hold code addresses as plain integers (return
// offsets, computed jumps, function pointers). These functions turn such an address back into a
// (slot, program offset) pair and write program images into the code space. Engine thread only.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "quillmere-vm/src/threads/vm_thread.hpp"

namespace quillmere::vm {

inline constexpr std::uint32_t kCodeSpaceBase = 0x900000;  // memory offset of code address 0
inline constexpr std::uint32_t kCodeSpaceEnd = 0xA00000;

struct CodeLocation {
  std::size_t slot = 0;
  std::uint32_t offset = 0;  // program offset (as the program's instructions count them)
  friend bool operator==(const CodeLocation&, const CodeLocation&) = default;
};

// The origin of a slot's code addresses: the offset of its first instruction (of its first function
// when it has no instructions; 0 when neither): a code address maps to address - base + this.
[[nodiscard]] std::uint32_t first_function_offset(const VmThread& thread, std::size_t slot);
// The number of code-space bytes a slot claims: the largest of its code length, declared module size
// and function span, at least 1.
[[nodiscard]] std::uint32_t slot_extent(const VmThread& thread, std::size_t slot);

// The slot holding `address` (the newest first), preferring a slot where the address starts an
// instruction; nothing when no slot holds it.
[[nodiscard]] std::optional<CodeLocation> find_code_slot(const VmThread& thread, std::uint32_t address);
// find_code_slot, else the address taken relative to the current slot. For jmp, jc and ret.
[[nodiscard]] CodeLocation resolve_code_address(const VmThread& thread, std::size_t current_slot, std::uint32_t address);
// find_code_slot, else (slot, value) unchanged. For the call opcodes.
[[nodiscard]] CodeLocation resolve_call_target(const VmThread& thread, std::size_t slot, std::uint32_t value);

// Copies an image to code address `address`, clipped at the end of the code window; grows memory to
// 16 MiB first when it is shorter than the write's end.
void write_code_image(VmThread& thread, std::uint32_t address, std::span<const std::uint8_t> image);

}  // namespace quillmere::vm
