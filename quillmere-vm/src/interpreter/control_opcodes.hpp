#pragma once
// The frame stack and the control-flow opcodes: frame-base moves, return offsets kept in the frame
// window, loads and stores through pointers and frame operands, conditional jumps, calls of code
// offsets, code-space addresses, function values and whole programs, and the returns. Engine thread
// only.

#include <cstddef>
#include <cstdint>
#include <expected>

#include "quillmere-script/src/instruction.hpp"
#include "quillmere-vm/src/threads/vm_thread.hpp"
#include "quillmere-vm/src/memory/vm_value.hpp"
#include "quillmere-vm/src/memory/wrapping_int.hpp"

namespace quillmere::vm {

inline constexpr std::uint32_t kFrameWindowTag = 0x08000000;

// The frame address `displacement` bytes below the frame base (wrapping in 32 bits).
[[nodiscard]] inline std::uint32_t frame_address(const VmThread& thread, std::uint32_t displacement) noexcept {
  return kFrameWindowTag | (thread.frame_base - displacement);
}

// The width of a width-code value: 2 dword, 1 word, anything else byte.
[[nodiscard]] inline std::uint32_t width_from_code(std::uint32_t code) noexcept { return code == 2 ? 2 : (code == 1 ? 1 : 0); }

// Pushes the value loaded from `address` with `width`.
[[nodiscard]] std::expected<void, VmError> push_loaded_value(VmThread& thread, std::uint32_t address, std::uint32_t width);

// A width-coded slot operand: low 14 bits the displacement, top 2 bits the width (0 byte, 1 word,
// 2 dword, 3 byte).
struct FrameSlot {
  std::uint32_t address = 0;
  std::uint32_t width = 0;
};
[[nodiscard]] FrameSlot frame_slot_address(const VmThread& thread, std::uint32_t slot_operand) noexcept;
// The frame operand of 0x0F, 0x19-0x1E (one u16): the same split, the width by width_from_code.
[[nodiscard]] inline FrameSlot frame_operand(const VmThread& thread, std::uint32_t op) noexcept {
  return {frame_address(thread, op & 0x3FFF), width_from_code((op >> 14) & 3)};
}

// Moves the frame base to `base`; a move up zeroes the frame bytes it uncovers (not for engine
// variant 2). Fails when `base` is not below the thread's frame limit.
[[nodiscard]] std::expected<void, VmError> set_frame_base(VmThread& thread, std::uint32_t base, std::size_t program,
                                                          std::uint32_t instruction_offset);
// Writes the code-space offset of instruction `instruction_index` of `program` at the frame base and
// moves the base up by 4; fails with "スタック領域が不足しています" when the frame limit is reached.
[[nodiscard]] std::expected<void, VmError> push_return_offset(VmThread& thread, std::size_t program,
                                                              std::size_t instruction_index);
// Moves the frame base down by 4 (not below 0) and reads the dword there.
[[nodiscard]] std::expected<std::uint32_t, VmError> pop_return_offset(VmThread& thread);

// The arms of 0x04, 0x09-0x12, 0x15, 0x16, 0x18-0x1F, 0xEE and 0xEF.
[[nodiscard]] std::expected<void, VmError> exec_control_opcode(VmThread& thread, const script::TpInstruction& instruction,
                                                               std::size_t& next_index);
// ret and script_ret: back through the newest call frame, or halt the thread when there is none.
[[nodiscard]] std::expected<void, VmError> exec_return(VmThread& thread, std::size_t& next_index);
// Calls program slot `slot` at its entry (code offset 16), as a call of a program does.
[[nodiscard]] std::expected<void, VmError> call_program_slot(VmThread& thread, std::size_t slot, std::size_t& next_index);
// Calls `callee` (a Func, an Int / Ptr code address or a Program value).
[[nodiscard]] std::expected<void, VmError> call_value(VmThread& thread, const script::TpInstruction& instruction,
                                                      const VmValue& callee, std::size_t& next_index);

}  // namespace quillmere::vm

namespace quillmere::vm {

// The fused frame-slot opcodes 0xD4-0xDF, 0xE2-0xEA, 0xF0-0xF2 and 0xF4-0xFB.
[[nodiscard]] std::expected<void, VmError> exec_frame_slot_op(VmThread& thread, const script::TpInstruction& instruction,
                                                              std::size_t& next_index);

}  // namespace quillmere::vm
