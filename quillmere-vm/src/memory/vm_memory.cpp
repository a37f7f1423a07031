/*
 * Carries out reads and writes on the byte vector that serves as a VM thread's memory. An address
 * is translated to a memory offset first; readers then test the range against the present size,
 * while writers may grow the vector to cover it. Beside the bytes the thread holds shadow values,
 * typed values keyed by memory offset, which go stale when the bytes under them change. Writes
 * therefore follow a fixed order: resolve the range, raise the window marks, store the bytes, drop
 * the overlapping shadow values, and only then record a new one. Two side paths hang off these
 * accesses: the scenario guard, which can answer a 32-bit read itself, and the trace of watched
 * offsets.
 */
#include "quillmere-vm/src/memory/vm_memory.hpp"

#include <bit>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "platform/bytes/checked.hpp"
#include "platform/log/log.hpp"
#include "quillmere-vm/src/memory/string_helpers.hpp"
#include "quillmere-vm/src/diagnostics/trace_switches.hpp"
#include "quillmere-vm/src/memory/vm_panic.hpp"

namespace quillmere::vm {

namespace {

using platform::load_le;
using platform::log::Field;
using platform::log::Level;

constexpr std::string_view kTarget = "quillmere_vm";

[[gnu::cold, gnu::noinline]] VmError invalid_pointer(std::uint32_t address) {
  return VmError::text(fmt::format("無効なポインタ [ ${:08X} ] にアクセスしようとしました", address));
}

[[gnu::cold, gnu::noinline]] VmError out_of_bounds(std::uint32_t offset, std::size_t length) {
  return VmError::out_of_bounds(offset, length);
}

// The size the memory vector grows to so that it covers `end`: doubling (at least 16 MiB) up to 256 MiB,
// then steps of 32 MiB, at most 512 MiB.
std::size_t grown_size(std::uint64_t end) {
  // Adding 0x1FFFFFF and clearing the low 25 bits rounds up to a multiple of 32 MiB: an end of
  // 0x10000001 gives 0x12000000, and an end already on a multiple stays as it is.
  if (end > 0x10000000) {
    const std::uint64_t rounded = (end + 0x1FFFFFF) & ~std::uint64_t{0x1FFFFFF};
    return static_cast<std::size_t>(std::min<std::uint64_t>(rounded, kMemoryLimit));
  }
  // The size follows from `end` alone, not from the current size: 0x1800000 gives 0x2000000, and
  // anything up to 0x1000000 gives 0x1000000.
  return static_cast<std::size_t>(std::max<std::uint64_t>(std::bit_ceil(end), 0x1000000));
}

[[gnu::cold, gnu::noinline]] std::expected<void, VmError> grow_memory(VmThread& thread, std::uint64_t end) {
  // The thread's own growth limit can cut the size below `end`. That case is caught before
  // grow_zeroed is called, so the request fails with the memory left at its old size.
  const std::size_t new_size = std::min<std::size_t>(grown_size(end), thread.memory_growth_limit);
  const std::size_t old_size = thread.memory.size();
  if (new_size < end || !thread.memory.grow_zeroed(new_size))
    return std::unexpected(VmError::text(fmt::format("VM memory cannot grow to {} bytes", new_size)));
  // 0xA00000 is where window 1, the higher of the two, ends. Growing from below that point marks
  // both windows as reached in full; raise_window_marks caps its reach at kWindowSize, so it
  // cannot push these marks any higher.
  if (old_size < 0xA00000) {
    thread.window1_mark = kWindowSize;
    thread.window2_mark = kWindowSize;
  }
  return {};
}


// The scenario guard: the game's own scenario interpreter keeps its code base and current offset at
// fixed locations; a 32-bit read at exactly that position past the end of the loaded scenario code
// answers 27 (its return opcode) instead of reading whatever follows.
constexpr std::uint32_t kScenarioCodeBaseSlot = 0x4CA78;
constexpr std::uint32_t kScenarioCurrentOffsetSlot = 0x4CC70;
// The highest byte index of the dword at kScenarioCurrentOffsetSlot: 0x4CC70 is 314480, plus 3 is
// 314483. A memory larger than this holds both slots completely, so they can be loaded without a
// range check.
constexpr std::size_t kScenarioGuardMinMemory = 314483;
constexpr std::uint32_t kScenarioReturnOpcode = 27;

// Clamps instead of wrapping, so that an image's end bound cannot fall below its start: 0xFFFFFFF0
// + 0x20 gives 0xFFFFFFFF, where plain 32-bit addition would give 0x10.
std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
  const std::uint64_t s = std::uint64_t{a} + b;
  return s > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<std::uint32_t>(s);
}

// Answers a read only if it hits the interpreter's current position, that position lies outside
// the code of every loaded image, and the code base lies inside one of them. For an image at
// 0x1000 of size 0x800 with code from 0x100 to 0x500, and a code base of 0x1100: current offset
// 0x3FF means 0x14FF, still code, so the read goes on normally; offset 0x400 means 0x1500, the end
// of the code, and yields 27.
[[gnu::noinline]] std::optional<std::uint32_t> scenario_guard(const VmThread& thread, std::uint32_t address) {
  if (thread.memory.size() <= kScenarioGuardMinMemory) return std::nullopt;
  const std::uint32_t code_base = load_le<std::uint32_t>(thread.memory.data() + kScenarioCodeBaseSlot);
  const std::uint32_t current_offset = load_le<std::uint32_t>(thread.memory.data() + kScenarioCurrentOffsetSlot);
  // Positions are compared as memory offsets, so two different addresses that translate to the
  // same byte count as the same position.
  const std::uint32_t h = translate_vm_address(thread, address);
  // An address that does not translate is left to fail as any other read.
  if (h == kInvalidOffset || h != translate_vm_address(thread, code_base + current_offset)) return std::nullopt;
  for (const ScenarioImage& image : thread.scenario_images) {
    if (h >= saturating_add(image.base, image.code_start) && h < saturating_add(image.base, image.code_end))
      return std::nullopt;
  }
  // A code base that does not translate gives 0xFFFFFFFF here. The saturated end bound is never
  // larger than that, so the test below skips each image and the read is left alone.
  const std::uint32_t base_offset = translate_vm_address(thread, code_base);
  for (const ScenarioImage& image : thread.scenario_images) {
    if (base_offset < image.base || base_offset >= saturating_add(image.base, image.size)) continue;
    // The switch governs only the log line; 27 is returned whether it is on or off.
    if (debug_switch_enabled()) {
      QM_LOG_FIELDS(Level::Warn, "quillmere_vm::scenario",
                    ({"script_name", image.script_name},
                     {"ptr", fmt::format("0x{:08X}", address)},
                     {"code_base", fmt::format("0x{:08X}", code_base)},
                     {"current_offset", fmt::format("0x{:08X}", current_offset)},
                     {"code_start", fmt::format("0x{:X}", image.code_start)},
                     {"code_end", fmt::format("0x{:X}", image.code_end)}),
                    "ScenarioPastCodeReadReturningRet");
    }
    // A guarded answer makes read_vm_int return before its own trace, so a watched read has to be
    // reported from here.
    if (!thread.watched_offsets.empty()) {
      const VmValue read_value = VmValue::Int(static_cast<std::int32_t>(kScenarioReturnOpcode));
      trace_watched_memory_access(thread, address, 4, MemoryAccessKind::Read, 0, &read_value,
                                  "scenario_guarded_read_int", "VM watched memory read");
    }
    return kScenarioReturnOpcode;
  }
  return std::nullopt;
}

// Drops the shadow values whose 32-bit word overlaps [start, start + length): a write into any byte of a
// word stored as a `Str` makes that value stale, not only a write at the word's first byte.
void drop_shadow_values(VmThread& thread, std::uint32_t start, std::size_t length) {
  if (thread.shadow_values.empty() || start == kInvalidOffset) return;
  const std::uint64_t end = std::min<std::uint64_t>(std::uint64_t{start} + length, 0xFFFFFFFFull);
  // A shadow value covers four bytes from its offset, so one that starts up to 3 bytes before the
  // write still overlaps it: a single byte written at 0x1003 makes the word at 0x1000 stale.
  // Starts below 3 are clamped to 0, because the unsigned subtraction would wrap.
  thread.shadow_values.erase_range(start >= 3 ? start - 3 : 0, end);
}

}  // namespace

std::expected<MemoryRange, VmError> resolve_offset_range(VmThread& thread, std::uint32_t offset, std::size_t length) {
  const std::uint64_t end = std::uint64_t{offset} + length;
  // The length is tested by itself as well, since a huge one could wrap the 64-bit sum to a small
  // `end`. Passing both tests also means that `end` fits the 32 bits it is narrowed to below.
  if (length > kMemoryLimit || end > kMemoryLimit) return std::unexpected(out_of_bounds(offset, length));
  if (thread.memory.size() < end) {
    if (auto grown = grow_memory(thread, end); !grown) return std::unexpected(std::move(grown).error());
  }
  return MemoryRange{offset, static_cast<std::uint32_t>(end)};
}

// Only the first byte's address is translated; the rest of the range is taken as consecutive
// memory offsets. Four bytes at address 0x7FFFFE therefore resolve to [0x7FFFFE, 0x800002), whose
// last two bytes belong to window 2.
std::expected<MemoryRange, VmError> resolve_memory_range(VmThread& thread, std::uint32_t address, std::size_t length) {
  const std::uint32_t offset = translate_vm_address(thread, address);
  if (offset == kInvalidOffset) [[unlikely]]
    return std::unexpected(invalid_pointer(address));
  return resolve_offset_range(thread, offset, length);
}

// Success reserves nothing. The later write must still resolve its range, and that can fail on the
// thread's growth limit, which is not consulted here.
std::expected<void, VmError> check_writable_range(const VmThread& thread, std::uint32_t address, std::size_t length) {
  const std::uint32_t offset = translate_vm_address(thread, address);
  if (offset == kInvalidOffset) return std::unexpected(invalid_pointer(address));
  if (length > kMemoryLimit || std::uint64_t{offset} + length > kMemoryLimit)
    return std::unexpected(out_of_bounds(offset, length));
  return {};
}

std::expected<MemoryRange, VmError> resolve_vm_range(const VmThread& thread, std::uint32_t address,
                                                     std::size_t length) {
  const std::uint32_t offset = translate_vm_address(thread, address);
  if (offset == kInvalidOffset) [[unlikely]]
    return std::unexpected(invalid_pointer(address));
  const std::uint64_t end = std::uint64_t{offset} + length;
  // The bound is the present size, not kMemoryLimit: a read beyond what has been grown so far is
  // an error, even where a write to the same place would succeed. A range that ends exactly at the
  // size passes.
  if (length > kMemoryLimit || end > thread.memory.size()) [[unlikely]]
    return std::unexpected(out_of_bounds(offset, length));
  return MemoryRange{offset, static_cast<std::uint32_t>(end)};
}

std::expected<std::uint32_t, VmError> read_vm_int(const VmThread& thread, std::uint32_t address, std::uint32_t width) {
  // The guard comes before the range check, so a position it recognises is answered even if it
  // lies beyond the memory vector. Byte and 16-bit reads never consult it.
  if (width >= 2 && !thread.scenario_images.empty()) [[unlikely]] {
    if (auto guarded = scenario_guard(thread, address)) return *guarded;
  }
  const std::size_t size = width_bytes(width);
  auto range = resolve_vm_range(thread, address, size);
  if (!range) [[unlikely]]
    return std::unexpected(std::move(range).error());
  const std::uint32_t result = read_le_width(thread.memory.data() + range->start, size);
  if (!thread.watched_offsets.empty()) [[unlikely]] {
    const VmValue read_value = VmValue::Int(static_cast<std::int32_t>(result));
    trace_watched_memory_access(thread, address, size, MemoryAccessKind::Read, 0, &read_value, "read_int",
                                "VM watched memory read");
  }
  return result;
}

std::expected<void, VmError> write_vm_int(VmThread& thread, std::uint32_t address, std::uint32_t width,
                                          std::uint32_t value) {
  const std::size_t size = width_bytes(width);
  auto range = resolve_memory_range(thread, address, size);
  if (!range) [[unlikely]]
    return std::unexpected(std::move(range).error());
  raise_window_marks(thread, range->start, range->end);
  // The pointer is taken only after resolve_memory_range, because that call may grow the memory
  // vector.
  std::uint8_t* p = thread.memory.data() + range->start;
  switch (size) {
    case 1: p[0] = static_cast<std::uint8_t>(value); break;
    case 2: platform::store_le<std::uint16_t>(p, static_cast<std::uint16_t>(value)); break;
    default: platform::store_le<std::uint32_t>(p, value); break;
  }
  if (!thread.watched_offsets.empty()) [[unlikely]] {
    // A watched write is reported twice: note_vm_write logs it as "clear_shadow_values" with a
    // written value of 0, then the call below logs it as "write_int" with the real value. Both run
    // after the store, so their watch_value field shows the new memory contents.
    note_vm_write(thread, address, size);
    trace_watched_memory_access(thread, address, size, MemoryAccessKind::Write, value, nullptr, "write_int",
                                "VM watched memory write");
  } else {
    // note_vm_write without its (silent) trace: the offset is already known.
    drop_shadow_values(thread, range->start, size);
  }
  return {};
}

std::expected<VmValue, VmError> load_vm_value_out_of_line(const VmThread& thread, std::uint32_t address,
                                                          std::uint32_t width) {
  // Shadow values are looked up before the raw word and before the scenario guard. The lookup uses
  // the exact offset, so a load one byte further on gets the plain bytes as an `Int`. Narrow loads
  // skip it.
  if (width >= 2 && !thread.shadow_values.empty()) {
    if (const VmValue* shadow = thread.shadow_values.find(translate_vm_address(thread, address))) {
      if (!thread.watched_offsets.empty())
        trace_watched_memory_access(thread, address, 4, MemoryAccessKind::Read, 0, shadow, "read_value_tagged",
                                    "VM watched memory read");
      return *shadow;
    }
  }
  auto word = read_vm_int(thread, address, width);
  if (!word) return std::unexpected(std::move(word).error());
  // read_vm_int zero-extends, so the sign is restored here from the width: byte 0xFF becomes -1
  // and 16-bit 0x8000 becomes -32768.
  switch (width) {
    case 0: return VmValue::Int(static_cast<std::int8_t>(*word));
    case 1: return VmValue::Int(static_cast<std::int16_t>(*word));
    default: return VmValue::Int(static_cast<std::int32_t>(*word));
  }
}

std::expected<void, VmError> store_vm_value_out_of_line(VmThread& thread, std::uint32_t address, std::uint32_t width,
                                                        const VmValue& value) {
  // The word is written first because write_vm_int drops the shadow values it overlaps; inserted
  // earlier, the new one would be lost again. If the write fails, the shadow values stay as they
  // were.
  if (auto written = write_vm_int(thread, address, width, value.int_view()); !written) return written;
  const std::uint32_t offset = translate_vm_address(thread, address);
  if (width <= 1 || !(value.is_str() || value.is_program())) {
    thread.shadow_values.erase(offset);
  } else {
    thread.shadow_values.insert_or_assign(offset, value);
  }
  return {};
}

std::expected<void, VmError> write_vm_bytes(VmThread& thread, std::uint32_t address,
                                            std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return {};
  const auto range = resolve_memory_range(thread, address, bytes.size());
  if (!range) return std::unexpected(range.error());
  // Resolving may have grown the memory, so the slice is taken only now; taking it also raises the
  // window marks. std::copy needs the slice to start outside the source bytes.
  const std::span<std::uint8_t> window = vm_memory_window_slice(thread, range->start, range->end);
  std::copy(bytes.begin(), bytes.end(), window.begin());
  note_vm_write(thread, address, bytes.size());
  note_vm_work(thread, bytes.size());
  return {};
}

void note_vm_write(VmThread& thread, std::uint32_t address, std::size_t length) {
  if (length == 0) return;
  // The trace comes before the early return below, so that watched writes are reported for threads
  // with no shadow values too.
  if (!thread.watched_offsets.empty())
    trace_watched_memory_access(thread, address, length, MemoryAccessKind::Write, 0, nullptr, "clear_shadow_values",
                                "VM watched memory write");
  if (thread.shadow_values.empty()) return;
  drop_shadow_values(thread, translate_vm_address(thread, address), length);
}

void copy_typed_overlay_range(VmThread& thread, std::uint32_t source, std::uint32_t destination, std::size_t length) {
  if (length == 0) return;
  // The destination's shadow values go first, even if the source turns out to have none: the
  // copied bytes have replaced the words they described.
  note_vm_write(thread, destination, length);
  if (thread.shadow_values.empty()) return;
  const std::uint32_t from = translate_vm_address(thread, source);
  const std::uint32_t to = translate_vm_address(thread, destination);
  // A side that does not translate has no shadow values to give or a place to take them.
  if (from == kInvalidOffset || to == kInvalidOffset) return;
  // `lo` and `hi` are indexes into the parallel offsets() and values() lists, not memory offsets.
  const auto [lo, hi] = thread.shadow_values.range(from, std::uint64_t{from} + length);
  if (lo == hi) return;
  // Collect first: inserting moves the entries being read.
  std::vector<std::pair<std::uint32_t, VmValue>> carried;
  carried.reserve(hi - lo);
  for (std::size_t i = lo; i < hi; ++i)
    carried.push_back(shift_overlay_entry(thread.shadow_values.offsets()[i], thread.shadow_values.values()[i], to, from));
  for (auto& [offset, value] : carried) thread.shadow_values.insert_or_assign(offset, std::move(value));
}

void trace_watched_memory_access(const VmThread& thread, std::uint32_t address, std::size_t length,
                                 MemoryAccessKind kind, std::uint32_t written_value, const VmValue* read_value,
                                 std::string_view source, std::string_view message) {
  if (thread.watched_offsets.empty()) return;
  const std::uint32_t s = translate_vm_address(thread, address);
  // An address that does not translate gives s = 0xFFFFFFFF, and the clamp makes `end` the same,
  // so the range is empty and nothing matches.
  const std::uint64_t end = std::min<std::uint64_t>(std::uint64_t{s} + length, 0xFFFFFFFFull);
  const std::uint32_t* hit = nullptr;
  for (const std::uint32_t& w : thread.watched_offsets) {
    // The watched byte itself must be covered: a watch on 0x1000 is hit by a 4-byte access at
    // 0xFFD but not by one at 0x1001. The search stops at the first match, so an access covering
    // several watches logs one event.
    if (s <= w && w < end) {
      hit = &w;
      break;
    }
  }
  // The log level is tested before the position is fetched and the fields are formatted, which
  // spares that work when warnings are off.
  if (!hit || !platform::log::enabled(Level::Warn)) return;
  const VmTracePosition position = thread.trace_position ? thread.trace_position(thread) : VmTracePosition{0, {}, "<anonymous>"};
  std::vector<Field> fields;
  fields.reserve(12);
  fields.push_back({"pc", std::to_string(position.pc)});
  if (position.offset) fields.push_back({"offset", fmt::format("0x{:08X}", *position.offset)});
  fields.push_back({"program", position.program.empty() ? std::string("<anonymous>") : position.program});
  fields.push_back({"ptr", fmt::format("0x{:08X}", address)});
  fields.push_back({"addr", fmt::format("0x{:08X}", s)});
  fields.push_back({"size", std::to_string(length)});
  if (kind == MemoryAccessKind::Write) fields.push_back({"write_value", fmt::format("0x{:08X}", written_value)});
  if (read_value) fields.push_back({"read_value", vm_value_display(*read_value)});
  fields.push_back({"watch", fmt::format("0x{:08X}", *hit)});
  // The dword at the watch is shown only when all four of its bytes lie inside the memory;
  // otherwise the field is left out, as a watch may point past the present size.
  if (std::uint64_t{*hit} + 4 <= thread.memory.size())
    fields.push_back({"watch_value", fmt::format("0x{:08X}", load_le<std::uint32_t>(thread.memory.data() + *hit))});
  fields.push_back({"source", std::string(source)});
  platform::log::emit(Level::Warn, kTarget, message, fields, __FILE__, __LINE__);
}

std::span<std::uint8_t> vm_memory_window_slice(VmThread& thread, std::size_t start, std::size_t end) {
  if (start > end || end > thread.memory.size())
    throw VmPanic(fmt::format("vm_memory_window_slice: range [{:#x}, {:#x}) outside memory of {} bytes", start, end,
                              thread.memory.size()));
  // The marks go up for the whole slice at once, before the caller has written anything. Shadow
  // values are not touched here, which is why the caller must follow with note_vm_write.
  raise_window_marks(thread, static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(end));
  return thread.memory.span().subspan(start, end - start);
}

}  // namespace quillmere::vm
