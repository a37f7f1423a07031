// Global memory (blocks of the target heap handed to scripts) and two services on 16-bit code units:
// the longest common subsequence of two wide strings and the split of a Shift_JIS string into codes.

#include <algorithm>
#include <atomic>
#include <vector>

#include <fmt/format.h>

#include "platform/error.hpp"
#include "platform/log/log.hpp"
#include "quillmere-script/src/game_text.hpp"
#include "quillmere-vm/src/builtins/builtin_call.hpp"
#include "quillmere-vm/src/memory/string_helpers.hpp"
#include "quillmere-vm/src/memory/target_heap.hpp"
#include "quillmere-vm/src/memory/value_stack.hpp"
#include "quillmere-vm/src/memory/vm_memory.hpp"

namespace quillmere::vm::builtins {

namespace {

constexpr std::uint32_t kGlobalMemoryLimit = 0x4000000;  // 64 MiB

// The 16-bit units at `address` up to a zero unit (not included).
std::expected<std::vector<std::uint16_t>, VmError> read_vm_utf16_string(VmThread& thread, std::uint32_t address) {
  const MemoryRange first = QM_TRY(resolve_vm_range(thread, address, 2));
  const std::span<const std::uint8_t> memory = thread.memory.span();
  std::vector<std::uint16_t> units;
  for (std::size_t at = first.start;; at += 2) {
    if (at + 2 > memory.size())
      return std::unexpected(VmError::out_of_bounds(address + static_cast<std::uint32_t>(at - first.start), 2));
    const auto unit = static_cast<std::uint16_t>(memory[at] | memory[at + 1] << 8);
    if (unit == 0) break;
    units.push_back(unit);
  }
  note_vm_work(thread, units.size() * 2 + 2);
  return units;
}

}  // namespace

std::optional<std::uint32_t> bounded_common_subsequence_length(std::span<const std::uint16_t> a,
                                                               std::span<const std::uint16_t> b) {
  if (static_cast<std::uint64_t>(a.size()) * b.size() > kCommonSubsequenceCellLimit) return std::nullopt;
  return common_subsequence_length(a, b);
}

BuiltinResult Sys80_20_Alloc(BuiltinCall& c) {
  const std::int32_t size = pop_int(c.thread);
  if (static_cast<std::uint32_t>(size) - 1u >= kGlobalMemoryLimit)
    return std::unexpected(VmError::text(
        fmt::format("無効なサイズ [ {} ] byteのメモリ領域を確保しようとしました\nメモリサイズは最大で [ 67108864 ] "
                    "byteまでしか確保できません",
                    size)));
  const std::uint32_t handle = heap_alloc(c.thread, static_cast<std::uint32_t>(size));
  if (handle == 0) return std::unexpected(VmError::text("グローバル領域に空きがありません"));
  return VmValue::Int(static_cast<std::int32_t>(handle));
}

BuiltinResult Sys80_21_Free(BuiltinCall& c) {
  const auto handle = static_cast<std::uint32_t>(pop_int(c.thread));
  if (handle != 0 && !heap_free(c.thread, handle))
    return std::unexpected(VmError::text(
        fmt::format("グローバルメモリの解放の対象に不正なアドレス [ ${:08X} ] が指定されました", handle)));
  return VmValue::Int(1);
}

BuiltinResult Sys81_B0_WideStringDistance(BuiltinCall& c) {
  const auto a = static_cast<std::uint32_t>(pop_int(c.thread));
  const auto b = static_cast<std::uint32_t>(pop_int(c.thread));
  if (a == 0 || b == 0) return VmValue::Int(-1);
  const std::vector<std::uint16_t> x = QM_TRY(read_vm_utf16_string(c.thread, a));
  const std::vector<std::uint16_t> y = QM_TRY(read_vm_utf16_string(c.thread, b));
  const auto length = bounded_common_subsequence_length(x, y);
  if (!length) {
    // Scripts compare short names; texts this long would stall the engine thread, so the call refuses.
    static std::atomic<bool> warned{false};
    if (!warned.exchange(true))
      QM_WARN("quillmere_vm", "Sys81_B0 refuses strings of {} and {} units (more than {} cells to compare)", x.size(),
              y.size(), kCommonSubsequenceCellLimit);
    return VmValue::Int(-1);
  }
  note_vm_work(c.thread, static_cast<std::uint64_t>(x.size()) * y.size() / 8);
  return VmValue::Int(static_cast<std::int32_t>(*length));
}

BuiltinResult Sys81_B7_ShiftJisToUtf16(BuiltinCall& c) {
  const auto source = static_cast<std::uint32_t>(pop_int(c.thread));
  const auto destination = static_cast<std::uint32_t>(pop_int(c.thread));
  if (source == 0) return VmValue::Int(-1);
  const script::TextEncoding profile = c.thread.game_text_encoding.value_or(script::TextEncoding::ShiftJis);
  // The whole source is read before anything is written: a destination that overlaps it would otherwise
  // feed the units already written back in as more text.
  std::vector<std::uint32_t> codes;
  for (std::uint32_t position = source;;) {
    const std::uint32_t byte = QM_TRY(read_vm_int(c.thread, position, 0));
    if (byte == 0) break;
    std::uint32_t code = byte;
    if (script::is_double_byte_lead(static_cast<std::uint8_t>(byte), profile)) {
      code = byte << 8 | QM_TRY(read_vm_int(c.thread, position + 1, 0));
      position += 2;
    } else {
      position += 1;
    }
    codes.push_back(code);
    note_vm_work(c.thread, 2);
  }
  if (destination != 0) {
    std::uint32_t out = destination;
    for (const std::uint32_t code : codes) {
      QM_TRY(write_vm_int(c.thread, out, 1, code));
      out += 2;
    }
    QM_TRY(write_vm_int(c.thread, out, 1, 0));
  }
  return VmValue::Int(static_cast<std::int32_t>(codes.size()));
}

}  // namespace quillmere::vm::builtins
