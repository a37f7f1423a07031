/*
 * Converts text on its way into and out of VM memory. One test of the thread's text mode picks the
 * encoding on both paths: writers encode first, then resolve the target range, then copy bytes
 * plus a terminator; readers bound the string by the end of memory, then decode into an owned
 * string. Strings placed on the heap for `Str` values are recorded by memory offset in the
 * thread's `materialized_strings`, with a matching shadow value, so a later call can reuse them or
 * put them back after an overwrite. The flag-bit and descriptor helpers stand apart from this
 * flow.
 */
#include "quillmere-vm/src/memory/vm_strings.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "platform/bytes/checked.hpp"
#include "platform/text/charset.hpp"
#include "platform/text/utf8.hpp"
#include "quillmere-script/src/game_text.hpp"
#include "quillmere-vm/src/memory/target_heap.hpp"
#include "quillmere-vm/src/memory/vm_memory.hpp"
#include "quillmere-vm/src/memory/vm_panic.hpp"

namespace quillmere::vm {

namespace {

// Text below 0x7F is the same bytes in UTF-8 and in Shift_JIS, in both directions (0x7F itself is
// rewritten by the Shift_JIS normalisation), so the common case of plain ASCII needs no conversion.
bool plain_ascii(std::string_view bytes) {
  // The cast matters where `char` is signed: a byte such as 0x82 would otherwise compare as
  // negative and pass for ASCII.
  return std::all_of(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) < 0x7F; });
}

// Gives a view, not a copy, so the result is usable only while the underlying bytes stay in place.
std::string_view as_chars(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::string as_string(std::span<const std::uint8_t> bytes) { return std::string(as_chars(bytes)); }

// The bytes of engine text in the thread's string encoding.
std::string encode_for_vm(const VmThread& thread, std::string_view text) {
  // The ASCII test comes first so that common text skips the lock taken inside
  // `vm_strings_are_utf8`.
  if (plain_ascii(text) || vm_strings_are_utf8(thread)) return std::string(text);
  return as_string(script::utf8_to_sjis_preserving(text));
}

// Bytes a Shift_JIS (or, for a multi-byte character, a numeric character reference) encoding of one
// code point takes.
std::size_t sjis_length(char32_t code_point) {
  if (code_point < 0x80) return 1;
  if (auto bytes = platform::text::encode_code_point(platform::text::Charset::ShiftJis, code_point))
    return bytes->size();
  // A character with no Shift_JIS form is measured as its decimal reference: U+1F600 is 128512, so
  // "&#128512;" counts as 9 bytes.
  return fmt::formatted_size("&#{};", static_cast<std::uint32_t>(code_point));
}

// Writes already-encoded bytes and a 0 byte at memory offsets [offset, offset + size + 1), which the
// caller has resolved; the watch trace reports `address`.
void put_c_string(VmThread& thread, std::uint32_t address, MemoryRange range, std::string_view bytes) {
  raise_window_marks(thread, range.start, range.end);
  std::uint8_t* p = thread.memory.data() + range.start;
  // An empty view may carry a null pointer, which memcpy must not be given even for a size of 0.
  if (!bytes.empty()) std::memcpy(p, bytes.data(), bytes.size());
  p[bytes.size()] = 0;
  if (!thread.watched_offsets.empty())
    trace_watched_memory_access(thread, address, bytes.size() + 1, MemoryAccessKind::Write, 0, nullptr,
                                "write_c_string", "VM watched memory write");
}

}  // namespace

bool vm_strings_are_utf8(const VmThread& thread) {
  if (!thread.system81) throw VmPanic("VM thread has no system81 state");
  // The mode is copied out, so the lock is held for this statement only and not through the
  // decision below.
  const std::uint8_t mode = thread.system81->lock()->text_mode;
  switch (mode) {
    case 0: return false;
    case 1: return true;
    // An unset game encoding compares unequal to Utf8, so in mode 2 such a thread uses UTF-8 only
    // when its variant is 1.
    case 2: return thread.engine_variant == 1 || thread.game_text_encoding == script::TextEncoding::Utf8;
    default: return false;
  }
}

std::expected<std::span<const std::uint8_t>, VmError> read_c_string(const VmThread& thread, std::uint32_t address) {
  const std::uint32_t offset = translate_vm_address(thread, address);
  if (offset == kInvalidOffset || offset >= thread.memory.size())
    return std::unexpected(VmError::out_of_bounds(address, 1));
  const std::uint8_t* start = thread.memory.data() + offset;
  const std::size_t available = thread.memory.size() - offset;
  const void* nul = std::memchr(start, 0, available);
  const std::size_t length = nul ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - start) : available;
  // The span points straight into VM memory; anything that grows the memory vector can invalidate
  // it, so copy the bytes before writing.
  return std::span<const std::uint8_t>(start, length);
}

std::expected<void, VmError> write_c_string_bytes(VmThread& thread, std::uint32_t address,
                                                  std::span<const std::uint8_t> bytes) {
  // Resolving may grow memory, and the copy that follows needs separate buffers, so `bytes` must
  // not itself be a view of VM memory. The extra byte is the terminator.
  auto range = resolve_memory_range(thread, address, bytes.size() + 1);
  if (!range) return std::unexpected(std::move(range).error());
  put_c_string(thread, address, *range, as_chars(bytes));
  return {};
}

std::expected<void, VmError> write_c_string(VmThread& thread, std::uint32_t address, std::string_view text) {
  const std::string bytes = encode_for_vm(thread, text);
  return write_c_string_bytes(thread, address,
                              std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string vm_text_of_bytes(const VmThread& thread, std::span<const std::uint8_t> bytes,
                             script::TextEncoding requested) {
  if (plain_ascii(as_chars(bytes))) return as_string(bytes);  // the same text in every branch below
  const bool utf8 = vm_strings_are_utf8(thread);
  // On a UTF-8 thread, bytes that are not valid UTF-8 fall through and are decoded as the
  // requested encoding.
  if (utf8 && is_valid_utf8(as_chars(bytes))) return as_string(bytes);
  if (requested == script::TextEncoding::ShiftJis) {
    // Strict decoding needs a known game encoding other than Shift_JIS; when the encoding is
    // unset, the preserving path below is taken.
    if (!utf8 && thread.game_text_encoding && *thread.game_text_encoding != script::TextEncoding::ShiftJis)
      return script::sjis_to_utf8_strict(bytes);
    const auto normalized = script::normalize_sjis_codes(bytes);
    // An empty `normalized` means there is no rewritten copy, so the original bytes are decoded.
    std::string text = script::sjis_to_utf8_preserving(normalized ? std::span<const std::uint8_t>(*normalized) : bytes);
    if (thread.merge_raw_escapes) text = script::merge_raw_byte_escapes(std::move(text));
    return text;
  }
  // Decoding with replacement sniffs and drops a byte-order mark itself.
  return platform::text::decode(script::to_charset(requested), bytes).text;
}

std::expected<std::string, VmError> read_vm_text(const VmThread& thread, std::uint32_t address,
                                                 script::TextEncoding requested) {
  auto read = read_c_string(thread, address);
  if (!read) return std::unexpected(std::move(read).error());
  return vm_text_of_bytes(thread, *read, requested);
}

std::expected<std::string, VmError> read_vm_string_sjis(const VmThread& thread, std::uint32_t address) {
  return read_vm_text(thread, address, script::TextEncoding::ShiftJis);
}

VmValue value_to_string_arg(const VmThread& thread, const VmValue& value) {
  if (!(value.is_int() || value.is_ptr())) return value;
  // Only Int(0) is exempt here; a Ptr of 0 still goes through the read below.
  if (value.is_int() && value.as_int() == 0) return value;
  auto text = read_vm_string_sjis(thread, value.int_view());
  if (!text || text->empty()) return value;
  return VmValue::Str(*text);
}

std::expected<void, VmError> rematerialize_strings_in_range(VmThread& thread, std::uint32_t address,
                                                            std::size_t length) {
  if (length == 0 || thread.materialized_strings.empty()) return {};
  const std::uint32_t s = translate_vm_address(thread, address);
  // The sum is formed in 64 bits so that a range near the top of the address space cannot wrap to
  // a small end and match nothing.
  const std::uint64_t end = std::min<std::uint64_t>(std::uint64_t{s} + length, 0xFFFFFFFFull);
  std::vector<std::pair<std::uint32_t, MaterializedString>> entries;
  // Entries are chosen by where they start: with s = 0x1000 and length 0x10, starts 0x1000 to
  // 0x100F match, while a string beginning earlier and running into the range does not.
  for (auto it = thread.materialized_strings.lower_bound(s); it != thread.materialized_strings.end() && it->first < end;
       ++it)
    entries.emplace_back(it->first, it->second);
  for (const auto& [offset, entry] : entries) {
    const std::string bytes = encode_for_vm(thread, entry.text.view());
    auto range = resolve_offset_range(thread, offset, bytes.size() + 1);
    // A failure stops the loop here; entries handled before it stay restored.
    if (!range) return std::unexpected(std::move(range).error());
    put_c_string(thread, entry.handle, *range, bytes);
    thread.shadow_values.insert_or_assign(offset, VmValue::Str(entry.text));
  }
  return {};
}

std::expected<std::uint32_t, VmError> materialize_value(VmThread& thread, const VmValue& value) {
  if (!value.is_str()) return value.int_view();
  const VmString& text = value.as_str();

  for (const auto& [offset, entry] : thread.materialized_strings) {
    // Offsets below the heap base are skipped before the subtraction, which would otherwise wrap
    // around.
    if (!(entry.text == text) || offset < kHeapBase) continue;
    // Reuse only while the block holding it is still allocated and the handle still names that block.
    const std::uint32_t heap_offset = offset - kHeapBase;
    // `upper_bound` finds the first block starting after the offset, so the one before it is the
    // only candidate. With blocks at 0x100 (size 0x20) and 0x200, offset 0x110 steps back to 0x100
    // and lies below its end, 0x120.
    auto block = thread.heap_allocations.upper_bound(heap_offset);
    if (block == thread.heap_allocations.begin()) continue;
    --block;
    if (std::uint64_t{heap_offset} >= std::uint64_t{block->first} + block->second) continue;
    const std::uint32_t block_offset = kHeapBase + block->first;
    if (translate_vm_address(thread, entry.handle) != block_offset) continue;
    // Reuse returns the address without rewriting the bytes; restoring them after an overwrite is
    // the job of `rematerialize_strings_in_range`.
    return entry.handle + (offset - block_offset);
  }

  const std::string bytes = encode_for_vm(thread, text.view());
  // Clamping keeps the narrowing cast from turning a huge size into a small allocation.
  const std::uint64_t wanted = std::min<std::uint64_t>(std::uint64_t{bytes.size()} + 1, 0xFFFFFFFFull);
  const std::uint32_t handle = heap_alloc(thread, static_cast<std::uint32_t>(wanted));
  if (handle == 0) return std::unexpected(VmError::text("failed to materialize script string"));
  auto range = resolve_memory_range(thread, handle, bytes.size() + 1);
  if (!range) return std::unexpected(std::move(range).error());
  put_c_string(thread, handle, *range, bytes);
  // Keyed by offset, so a new string replaces any stale record left by an earlier one at the same
  // place. The handle is kept too, because reuse must check that it still translates to the block.
  thread.materialized_strings.insert_or_assign(range->start, MaterializedString{text, handle});
  thread.shadow_values.insert_or_assign(range->start, value);
  return handle;
}

std::expected<std::vector<std::uint32_t>, VmError> read_descriptor_array(const VmThread& thread,
                                                                        std::uint32_t address) {
  constexpr std::size_t kMaxDescriptors = 15;
  const std::uint32_t s = translate_vm_address(thread, address);
  std::vector<std::uint32_t> words;
  for (std::size_t index = 0;; ++index) {
    // Computing the end of the word in 64 bits makes one comparison cover the whole read: for s =
    // 0x100 and index 2 the end is 0x10C and the word is loaded from 0x108.
    const std::uint64_t word_end = std::uint64_t{s} + 4 * (index + 1);
    if (word_end > thread.memory.size())
      return std::unexpected(
          VmError::text(fmt::format("Sys80_1B descriptor array 0x{:08X} is outside VM memory", address)));
    const std::uint32_t word = platform::load_le<std::uint32_t>(thread.memory.data() + (word_end - 4));
    // The terminator is tested before the limit, so 15 words followed by 0 succeed and only a
    // sixteenth non-zero word fails.
    if (word == 0) return words;
    if (words.size() == kMaxDescriptors)
      return std::unexpected(VmError::text("Sys80_1B descriptor array exceeds the target limit of 15 entries"));
    words.push_back(word);
  }
}

void set_flag_bit_range(std::span<std::uint8_t> table, std::uint32_t bit_count, std::uint32_t start,
                        std::uint32_t count, bool set) {
  if (count == 0) return;
  std::uint32_t end = 0;
  if (__builtin_add_overflow(start, count, &end)) return;
  if (start >= bit_count || end > bit_count) return;
  // A bit count larger than the bytes behind it must not write past them.
  if ((std::uint64_t{end} + 7) / 8 > table.size()) return;
  std::uint32_t i = start;
  // Single bits up to a byte boundary, whole bytes with memset, then the remaining bits. For start
  // 5 and count 14, end is 19: bits 5 to 7 go singly, byte 1 is filled at once, and bits 16 to 18
  // go singly. A range inside one byte may finish in this loop.
  for (; i < end && (i & 7) != 0; ++i) {
    if (set) table[i >> 3] |= static_cast<std::uint8_t>(1u << (i & 7));
    else table[i >> 3] &= static_cast<std::uint8_t>(~(1u << (i & 7)));
  }
  const std::uint32_t whole_end = i + ((end - i) & ~7u);
  if (whole_end > i) std::memset(table.data() + (i >> 3), set ? 0xFF : 0x00, (whole_end - i) >> 3);
  for (i = whole_end; i < end; ++i) {
    if (set) table[i >> 3] |= static_cast<std::uint8_t>(1u << (i & 7));
    else table[i >> 3] &= static_cast<std::uint8_t>(~(1u << (i & 7)));
  }
}

std::expected<DialogField, VmError> encode_dialog_field(const VmThread& thread, std::uint32_t address,
                                                        std::string_view text, std::size_t limit) {
  if (address == 0) return std::unexpected(VmError::text("null writable Shift-JIS string pointer"));
  // Whole characters only: the field must never end in the first byte of a double-byte character.
  std::size_t kept = 0;
  // Width is counted in Shift_JIS bytes even on a UTF-8 thread, so the stored bytes can exceed
  // `limit`: with a limit of 4, two kana of 2 bytes each fit but take 6 bytes in UTF-8.
  std::size_t measured = 0;
  while (kept < text.size()) {
    const auto [code_point, length, valid] = platform::text::next_utf8(text, kept);
    const std::size_t width = sjis_length(code_point);
    if (measured + width > limit) break;
    measured += width;
    kept += length;
  }
  const std::string_view prefix = text.substr(0, kept);
  DialogField field;
  if (vm_strings_are_utf8(thread)) field.bytes.assign(prefix.begin(), prefix.end());
  else field.bytes = script::utf8_to_sjis_preserving(prefix);
  // The terminator is not counted against `limit`, so a Shift_JIS field can hold `limit` + 1
  // bytes.
  field.bytes.push_back(0);
  field.address = address;
  return field;
}

}  // namespace quillmere::vm
