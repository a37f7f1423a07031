#pragma once
// The numeric extension opcodes 0x40..0x5F: selection, a wide multiply-divide, trigonometry in 16.16
// fixed-point degrees, vector length, rotation and normalisation, linear interpolation, 64-bit integer
// arithmetic on values in VM memory, 16.16 multiply, divide and power, and four-lane 16.16 vectors in
// VM memory. Engine thread only.
//
// Units: 16.16 fixed point is a signed 32-bit n standing for n / 65536; angles are 16.16 degrees
// (65536 = one degree). Every stack operand is read with the integer view (`pop_int`); none of these
// opcodes materialises a string.
//
// Bit-exactness: the steps the games' code did in single precision are done in `float` and those done in
// double in `double`, with no fused multiply-add except where the games' code fused (vector length);
// the source file is compiled with -ffp-contract=off so the compiler cannot fuse on its own.

#include <cstdint>
#include <expected>

#include "quillmere-vm/src/threads/vm_thread.hpp"
#include "quillmere-vm/src/memory/vm_value.hpp"

namespace quillmere::vm {

// Opcode bytes served here.
inline constexpr std::uint8_t kOpTernary = 0x40;
inline constexpr std::uint8_t kOpMulDiv = 0x42;
inline constexpr std::uint8_t kOpAtan2 = 0x43;
inline constexpr std::uint8_t kOpVec3Length = 0x44;
inline constexpr std::uint8_t kOpVec3Rotate = 0x45;
inline constexpr std::uint8_t kOpLerpRatio = 0x46;
inline constexpr std::uint8_t kOpLerpFixed = 0x47;
inline constexpr std::uint8_t kOpSin = 0x48;
inline constexpr std::uint8_t kOpCos = 0x49;
inline constexpr std::uint8_t kOpQwordAdd = 0x50;
inline constexpr std::uint8_t kOpQwordSub = 0x51;
inline constexpr std::uint8_t kOpQwordMul = 0x52;
inline constexpr std::uint8_t kOpQwordDiv = 0x53;
inline constexpr std::uint8_t kOpQwordMod = 0x54;
inline constexpr std::uint8_t kOpFixedPow = 0x55;
inline constexpr std::uint8_t kOpFixedMul = 0x56;
inline constexpr std::uint8_t kOpFixedDiv = 0x57;
inline constexpr std::uint8_t kOpVec4Add = 0x58;
inline constexpr std::uint8_t kOpVec4Sub = 0x59;
inline constexpr std::uint8_t kOpVec4Mul = 0x5A;
inline constexpr std::uint8_t kOpVec4Div = 0x5B;
inline constexpr std::uint8_t kOpVec3Normalize = 0x5D;
inline constexpr std::uint8_t kOpVec4Scale = 0x5E;
inline constexpr std::uint8_t kOpVec4DivScalar = 0x5F;

// True for the opcode bytes that `exec_numeric_opcode` serves (0x41, 0x4A..0x4F and 0x5C are not).
[[nodiscard]] bool is_numeric_opcode(std::uint8_t opcode) noexcept;

// Runs any numeric extension opcode: pops its operands and pushes one `Int` or writes its result into
// VM memory. A byte it does not serve fails with the unsupported-instruction error for that byte.
[[nodiscard]] std::expected<void, VmError> exec_numeric_opcode(VmThread& thread, std::uint8_t opcode);

// --- The arms, one per opcode family ---
// Each out-of-line handler fails with the unsupported-instruction error when handed a byte outside its
// family. Memory errors end the instruction; lanes or qwords written before the failure stay written.

// 0x40 ternary: c t f -> (c != 0 ? t : f), the value itself, any kind.
void exec_ternary(VmThread& thread);
// 0x42 muldiv: a m d -> low 32 bits of (a * m) / d with a 64-bit product; -1 when d = 0.
void exec_muldiv(VmThread& thread);
// 0x43 atan2: x y -> the angle of (x, y) in 16.16 degrees, in [0, 360).
void exec_atan2(VmThread& thread);
// 0x44 vec3_length: x y z -> the integer length (not 16.16).
void exec_vec3_length(VmThread& thread);
// 0x48 sin, 0x49 cos: a 16.16-degree angle -> a 16.16 value.
[[nodiscard]] std::expected<void, VmError> exec_sin_cos(VmThread& thread, std::uint8_t opcode);
// 0x45 vec3_rotate: dst src ax ay az -> (three dwords at dst).
[[nodiscard]] std::expected<void, VmError> exec_vec3_rotate(VmThread& thread, std::uint8_t opcode);
// 0x46 lerp_ratio, 0x47 lerp_fixed, 0x55 fixed_pow -> one 16.16 value.
[[nodiscard]] std::expected<void, VmError> exec_lerp_pow(VmThread& thread, std::uint8_t opcode);
// 0x50..0x54 qword add, sub, mul, div, mod: dst pa pb -> (eight bytes at dst).
[[nodiscard]] std::expected<void, VmError> exec_qword_op(VmThread& thread, std::uint8_t opcode);
// 0x56 fixed_mul, 0x57 fixed_div: a b -> one 16.16 value.
[[nodiscard]] std::expected<void, VmError> exec_fixed_muldiv(VmThread& thread, std::uint8_t opcode);
// 0x58..0x5B, 0x5D..0x5F: the four-lane vector opcodes.
[[nodiscard]] std::expected<void, VmError> exec_vec4_op(VmThread& thread, std::uint8_t opcode);

// --- Conversions shared by the arms (exposed for tests) ---

// x (1.0 is one) to 16.16: x * 65536 in single precision, rounded to nearest even, 0x80000000 for NaN
// or a value outside the 32-bit range; then snapped to the whole number when within 63/65536 of it
// (low 16 bits >= 65473 round up, < 64 round down).
[[nodiscard]] std::int32_t to_fixed_snapped(float x) noexcept;
// NaN gives 0; otherwise clamped to the 32-bit range and truncated toward zero.
[[nodiscard]] std::int32_t saturating_truncate(double x) noexcept;
// floor(x + 0.5), then as saturating_truncate.
[[nodiscard]] std::int32_t saturating_round(double x) noexcept;

// The pure arithmetic of the 64-bit opcodes 0x50..0x54 on (left, right); wraps, never traps.
[[nodiscard]] std::int64_t qword_arith(std::uint8_t opcode, std::int64_t left, std::int64_t right) noexcept;

}  // namespace quillmere::vm
