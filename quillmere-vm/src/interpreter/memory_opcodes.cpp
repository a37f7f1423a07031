/*
 * Runs the VM's block and text instructions on thread memory. exec_memory_opcode selects an arm by
 * the opcode byte; the arm pops its operands, the last pushed first, turns VM addresses into
 * memory ranges, does the work and pushes a result where the instruction has one. Raw block writes
 * resolve the destination before touching a byte and then bring the thread's records of that range
 * up to date. Errors are returned as VmError, and by then the operands popped so far are gone from
 * the stack and no result has been pushed.
 */
#include "quillmere-vm/src/interpreter/memory_opcodes.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/bytes/checked.hpp"
#include "platform/error.hpp"
#include "quillmere-script/src/game_text.hpp"
#include "quillmere-vm/src/interpreter/control_opcodes.hpp"
#include "quillmere-vm/src/interpreter/interpreter.hpp"
#include "quillmere-vm/src/scenario/scenario_files.hpp"
#include "quillmere-vm/src/memory/value_stack.hpp"
#include "quillmere-vm/src/memory/vm_memory.hpp"
#include "quillmere-vm/src/memory/vm_strings.hpp"
#include "quillmere-vm/src/memory/vm_text.hpp"

namespace quillmere::vm {

namespace {

using script::TpInstruction;
using Result = std::expected<void, VmError>;
using Bytes = std::vector<std::uint8_t>;

// Counts and sizes from the stack: a negative value counts as 0.
std::uint32_t clamp_count(std::int32_t v) noexcept { return v < 0 ? 0u : static_cast<std::uint32_t>(v); }

// count x size, computed in 64 bits; a product that cannot be a memory range fails before any byte
// is touched.
std::expected<std::size_t, VmError> block_size(std::uint32_t count, std::uint32_t size) {
  // In 32 bits, 65536 x 65536 would wrap to 0 and pass as an empty block; here it stays 4294967296
  // and can be compared with the limit.
  const std::uint64_t product = std::uint64_t{count} * size;
  if (product > kMemoryLimit)
    return std::unexpected(VmError::text(fmt::format("block of {} x {} bytes is larger than VM memory", count, size)));
  return static_cast<std::size_t>(product);
}

// The encoding that strreplace uses to cut its texts into characters. It has to match how the VM's
// strings are stored, or the cuts would fall inside characters.
script::TextEncoding vm_text_encoding(const VmThread& thread) {
  return vm_strings_are_utf8(thread) ? script::TextEncoding::Utf8 : script::TextEncoding::ShiftJis;
}

// Copies n bytes from source to destination through a buffer (overlap behaves as a move) and carries
// the typed values of the source range along.
Result copy_block(VmThread& thread, std::uint32_t destination, std::uint32_t source, std::uint32_t n) {
  // The adjusted address replaces `source` for the rest of the function, so that the bytes and the
  // typed values copied at the end come from the same place.
  source = scenario_descriptor_copy_align(thread, source, n);
  const MemoryRange from = QM_TRY(resolve_vm_range(thread, source, n));
  // Resolving the destination may grow memory and so move it. The ranges hold offsets, not
  // pointers, and `thread.memory.data()` is read again below, so `from` is still good afterwards.
  // Both addresses are resolved before the test for n == 0, so an address that a resolver rejects
  // is an error for an empty block too.
  const MemoryRange to = QM_TRY(resolve_memory_range(thread, destination, n));
  if (n == 0) return {};
  note_vm_work(thread, n);
  // The source bytes are taken out completely before the first write; a direct memcpy between
  // overlapping ranges would be undefined.
  const Bytes buffer(thread.memory.data() + from.start, thread.memory.data() + from.end);
  std::span<std::uint8_t> out = vm_memory_window_slice(thread, to.start, to.end);
  std::memcpy(out.data(), buffer.data(), buffer.size());
  trace_watched_memory_access(thread, destination, n, MemoryAccessKind::Write, 0, nullptr, "memcpy",
                              "VM watched memory write");
  // Uses VM addresses rather than the resolved offsets, and runs only once the bytes are in place.
  copy_typed_overlay_range(thread, source, destination, n);
  return {};
}

// Shared by memclr and memset; `name` serves only the memory trace. The bytes are filled before
// the string copies in the range are restored, so an error from that last step reaches the caller
// with the fill already done.
Result fill_block(VmThread& thread, std::uint32_t destination, std::uint32_t n, std::uint8_t fill, const char* name) {
  const MemoryRange range = QM_TRY(resolve_memory_range(thread, destination, n));
  note_vm_work(thread, n);
  std::span<std::uint8_t> out = vm_memory_window_slice(thread, range.start, range.end);
  std::fill(out.begin(), out.end(), fill);
  trace_watched_memory_access(thread, destination, n, MemoryAccessKind::Write, fill, nullptr, name,
                              "VM watched memory write");
  note_vm_write(thread, destination, n);
  // The VM's own string copies (one per distinct live text, shared by every use of that text) are
  // written back; copies of freed blocks are already forgotten, so nothing stale comes back.
  return rematerialize_strings_in_range(thread, destination, n);
}

// The n-byte image of a value for memory_equal, without building it: its leading bytes (never more
// than n), and zeros after them up to n. A text's image is its bytes, then the NUL and the padding
// (or the cut); a memory block's image is all of its n bytes; None's is all zeros.
std::expected<TextArg, VmError> value_block_image(const VmThread& thread, const VmValue& value, std::uint32_t n) {
  // The kind decides where the image comes from: a text is encoded into a buffer the result owns,
  // while an Int, Ptr or Func is taken as an address and viewed in place. Such a view is good only
  // until memory moves, so nothing that can grow memory may run while it is in use.
  switch (value.kind()) {
    case VmValueKind::Str: {
      std::string text = encode_vm_text(thread, value.as_str().view());
      // Only the cut is done here; a shorter text is not padded, because exec_memory_equal treats
      // the absent bytes as zeros. With n = 4, "abcdef" gives "abcd" and "ab" stays two bytes
      // long.
      if (text.size() > n) text.resize(n);
      return TextArg::held(std::move(text));
    }
    case VmValueKind::Int:
    case VmValueKind::Ptr:
    case VmValueKind::Func: {
      const MemoryRange range = QM_TRY(resolve_vm_range(thread, value.int_view(), n));
      return TextArg::in_memory(std::span<const std::uint8_t>(thread.memory.data() + range.start, range.end - range.start));
    }
    case VmValueKind::None: return TextArg();
    default: return std::unexpected(VmError::text("program value cannot be used as a memory block"));
  }
}

// Pops the count, then the two values, and pushes 1 or 0. With n = 4, the text "ab" equals a
// memory block 61 62 00 00: the two leading bytes match and the block's other two are zero. None
// equals a block of zeros, and with n = 0 two usable values are equal.
Result exec_memory_equal(VmThread& thread) {
  const std::uint32_t n = clamp_count(pop_int(thread));
  const VmValue b = pop_value(thread);
  const VmValue a = pop_value(thread);
  const TextArg left = QM_TRY(value_block_image(thread, a, n));
  const TextArg right = QM_TRY(value_block_image(thread, b, n));
  // Both images are n bytes long: the shorter leading part must match the start of the longer one,
  // and the rest of the longer one must be zero like the other's padding.
  std::span<const std::uint8_t> longer = left.bytes();
  std::span<const std::uint8_t> shorter = right.bytes();
  // After the swap, `longer.first(shorter.size())` below cannot reach past its span.
  if (longer.size() < shorter.size()) std::swap(longer, shorter);
  note_vm_work(thread, longer.size());
  const bool equal = std::ranges::equal(shorter, longer.first(shorter.size())) &&
                     std::ranges::all_of(longer.subspan(shorter.size()), [](std::uint8_t v) { return v == 0; });
  push_value(thread, VmValue::Int(equal ? 1 : 0));
  return {};
}

// The operands of memrepeat and memfind: base size count key (the key, or the source block, on top).
struct RecordOperands {
  std::uint32_t base = 0;
  std::uint32_t size = 0;
  std::uint32_t count = 0;
  std::uint32_t key = 0;
  // Never above kMemoryLimit, because pop_record_operands takes it from block_size.
  std::size_t total = 0;  // size x count
};

// Pops in the reverse of push order. A script that pushes 100, 4, 3, 200 gets base 100, size 4,
// count 3, key 200 and total 12. A negative size or count becomes 0 and makes the total 0. All
// four values are already popped when block_size fails.
std::expected<RecordOperands, VmError> pop_record_operands(VmThread& thread) {
  RecordOperands r;
  r.key = static_cast<std::uint32_t>(pop_int(thread));
  r.count = clamp_count(pop_int(thread));
  r.size = clamp_count(pop_int(thread));
  r.base = static_cast<std::uint32_t>(pop_int(thread));
  r.total = QM_TRY(block_size(r.count, r.size));
  return r;
}

// Writes `count` copies of the source block one after another, starting at the base address.
Result exec_memrepeat(VmThread& thread) {
  const RecordOperands r = QM_TRY(pop_record_operands(thread));
  const auto [destination, size, count, source, total] = r;
  const MemoryRange from = QM_TRY(resolve_vm_range(thread, source, size));
  // The block is copied out before the destination is resolved and written: resolving may move
  // memory, and a destination that overlaps the source would otherwise change the block between
  // two copies.
  const Bytes block(thread.memory.data() + from.start, thread.memory.data() + from.end);
  const MemoryRange to = QM_TRY(resolve_memory_range(thread, destination, total));
  if (total == 0) return {};
  note_vm_work(thread, total);
  std::span<std::uint8_t> out = vm_memory_window_slice(thread, to.start, to.end);
  // The total is not 0 here, so `size` is at least 1 and the loop advances. As the total is size x
  // count, the last copy ends exactly at it: size 4 and count 3 write at 0, 4 and 8.
  for (std::size_t at = 0; at < total; at += size) std::memcpy(out.data() + at, block.data(), size);
  note_vm_write(thread, destination, total);
  return {};
}

// Pushes the index of the first record equal to the key, not its address, or -1 when there is
// none. With size 4 and a match at base + 8, the result is 2.
Result exec_memfind(VmThread& thread) {
  const RecordOperands r = QM_TRY(pop_record_operands(thread));
  const auto [base, size, count, key, total] = r;
  const MemoryRange key_range = QM_TRY(resolve_vm_range(thread, key, size));
  const MemoryRange records = QM_TRY(resolve_vm_range(thread, base, total));
  std::int32_t found = -1;
  // The work is charged for all the records, even when the search below stops early.
  note_vm_work(thread, total);
  // A comparison of zero bytes always succeeds, so without this test records of size 0 would
  // report a match at index 0 instead of -1.
  if (size >= 1 && count >= 1) {
    const std::uint8_t* k = thread.memory.data() + key_range.start;
    for (std::uint32_t i = 0; i < count; ++i) {
      // The offset is computed in std::size_t so that it cannot wrap at 32 bits; with i below
      // `count` the record stays inside the resolved range.
      if (std::memcmp(thread.memory.data() + records.start + std::size_t{i} * size, k, size) == 0) {
        found = static_cast<std::int32_t>(i);
        break;
      }
    }
  }
  push_value(thread, VmValue::Int(found));
  return {};
}

// Pops the needle, then the haystack, and pushes the byte offset of the first match or -1. The
// search compares bytes, not characters: "lo" in "hello" gives 3, and a double-byte character
// before the match adds 2 to the result.
Result exec_strfind(VmThread& thread) {
  const TextArg needle_arg = QM_TRY(pop_text_view(thread));
  const TextArg haystack_arg = QM_TRY(pop_text_view(thread));
  const std::span<const std::uint8_t> needle = needle_arg.bytes();
  const std::span<const std::uint8_t> haystack = haystack_arg.bytes();
  std::int32_t found = -1;
  // An empty needle is found at 0, even in an empty haystack.
  if (needle.empty()) {
    found = 0;
  } else if (needle.size() <= haystack.size()) {
    const auto it = std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end());
    if (it != haystack.end()) found = static_cast<std::int32_t>(it - haystack.begin());
  }
  push_value(thread, VmValue::Int(found));
  return {};
}

// Every occurrence of `pattern` in `source`, matched on whole characters, scanning on after each
// replacement.
std::pair<Bytes, std::int32_t> replace_characters(std::span<const std::uint8_t> source,
                                                  std::span<const std::uint8_t> pattern,
                                                  std::span<const std::uint8_t> replacement,
                                                  script::TextEncoding encoding) {
  Bytes out;
  std::int32_t replaced = 0;
  // Source and pattern are split with the same encoding. Comparing whole units keeps a one-byte
  // pattern from matching the second byte of a double-byte character, which a plain byte search
  // would do.
  const auto units = script::split_text_units(source, encoding);
  const auto pattern_units = script::split_text_units(pattern, encoding);
  std::size_t i = 0;
  while (i < units.size()) {
    // An empty pattern matches nowhere, so the source is copied unchanged with a count of 0; if it
    // did match, `i` would not advance and the loop would not end.
    bool match = !pattern_units.empty() && i + pattern_units.size() <= units.size();
    for (std::size_t j = 0; match && j < pattern_units.size(); ++j)
      match = std::ranges::equal(units[i + j], pattern_units[j]);
    if (match) {
      out.insert(out.end(), replacement.begin(), replacement.end());
      // Skips the whole match, so matches do not overlap and inserted text is not searched again:
      // replacing "aa" with "b" in "aaa" gives "ba" and a count of 1.
      i += pattern_units.size();
      ++replaced;
    } else {
      out.insert(out.end(), units[i].begin(), units[i].end());
      ++i;
    }
  }
  return {std::move(out), replaced};
}

// Pops the replacement, the pattern, the source and then the destination, and pushes the number of
// replacements.
Result exec_strreplace(VmThread& thread) {
  const TextArg replacement = QM_TRY(pop_text_view(thread));
  const TextArg pattern = QM_TRY(pop_text_view(thread));
  const TextArg source = QM_TRY(pop_text_view(thread));
  const auto destination = static_cast<std::uint32_t>(pop_int(thread));
  // The result is built in a buffer of its own and written only when complete, so the destination
  // may overlap any of the three texts.
  auto [result, replaced] =
      replace_characters(source.bytes(), pattern.bytes(), replacement.bytes(), vm_text_encoding(thread));
  QM_TRY(write_plain_text(thread, destination, result));
  push_value(thread, VmValue::Int(replaced));
  return {};
}

// Describes the character at an address without moving the address on; the caller has to step
// forward by itself. How many values are pushed depends on the engine variant.
Result exec_getchar(VmThread& thread) {
  const auto address = static_cast<std::uint32_t>(pop_int(thread));
  const std::uint32_t offset = translate_vm_address(thread, address);
  const std::size_t size = thread.memory.size();
  // The view runs to the end of memory, as the character's length is not known yet. An offset at
  // or past that end gives an empty view instead of a failure.
  const std::span<const std::uint8_t> rest =
      offset < size ? std::span<const std::uint8_t>(thread.memory.data() + offset, size - offset)
                    : std::span<const std::uint8_t>();
  // Variant 2 pushes four values, starting with the byte length and ending with the line-start
  // flag on top. The other variants push three and leave the length out, so scripts of the two
  // kinds expect different stack depths.
  if (thread.engine_variant == 2) {
    const script::TextCharInfo info = script::text_char_info(rest);
    for (std::uint32_t v : {info.byte_length, info.code, info.is_double_byte, info.is_line_start_forbidden})
      push_value(thread, VmValue::Int(static_cast<std::int32_t>(v)));
    return {};
  }
  const script::TextEncoding encoding = thread.game_text_encoding.value_or(script::TextEncoding::ShiftJis);
  // An empty view reads as a zero byte.
  const std::uint8_t lead = rest.empty() ? 0 : rest[0];
  const bool double_byte = script::is_double_byte_lead(lead, encoding);
  // The lead byte goes into the high half: 0x82 followed by 0xA0 gives 0x82A0. A second byte that
  // would lie beyond memory counts as 0.
  const std::uint16_t code =
      double_byte ? static_cast<std::uint16_t>(lead * 256 + (rest.size() > 1 ? rest[1] : 0)) : lead;
  push_value(thread, VmValue::Int(code));
  push_value(thread, VmValue::Int(double_byte ? 1 : 0));
  push_value(thread, VmValue::Int(script::is_line_start_forbidden(code, encoding) ? 1 : 0));
  return {};
}

// Lowers the text in place: it is written back to the address it was read from. Only A to Z
// change, so its length stays the same and accented or full-width letters are left as they are.
Result exec_tolower(VmThread& thread) {
  const auto address = static_cast<std::uint32_t>(pop_int(thread));
  std::string text = QM_TRY(read_vm_string_sjis(thread, address));
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return write_text_result(thread, address, text);
}

// Pops the quote character, the text and the destination, and writes the text with the quote on
// both sides. Only the low 8 bits of the quote value count.
Result exec_quote_string(VmThread& thread) {
  const std::uint32_t quote = pop_value(thread).int_view() & 0xFF;
  const std::string text = QM_TRY(string_arg_from_value(thread, pop_value(thread)));
  const auto destination = static_cast<std::uint32_t>(pop_int(thread));
  // The quote is the character U+0000..U+00FF, as UTF-8.
  std::string mark;
  if (quote < 0x80) mark.push_back(static_cast<char>(quote));
  else {
    // Codes from 0x80 up take two bytes in UTF-8: 0xE9 becomes 0xC0 | 3 = 0xC3 and 0x80 | 0x29 =
    // 0xA9.
    mark.push_back(static_cast<char>(0xC0 | (quote >> 6)));
    mark.push_back(static_cast<char>(0x80 | (quote & 0x3F)));
  }
  return write_text_result(thread, destination, mark + text + mark);
}

}  // namespace

// Goes by the opcode byte alone. A byte without an arm here returns the not-built error before
// anything is popped.
std::expected<void, VmError> exec_memory_opcode(VmThread& thread, const TpInstruction& instruction) {
  switch (instruction.opcode.code) {
    case 0x60: {  // memcpy
      const std::uint32_t n = clamp_count(pop_int(thread));
      const auto source = static_cast<std::uint32_t>(pop_int(thread));
      const auto destination = static_cast<std::uint32_t>(pop_int(thread));
      return copy_block(thread, destination, source, n);
    }
    case 0xEC: {  // memcpy_imm
      // The count comes from the instruction and is sign-extended: a U8 operand of 0x7F copies 127
      // bytes, while 0xFF reads as -1 and copies none.
      const std::uint32_t n = clamp_count(first_operand_signed(instruction));
      const auto source = static_cast<std::uint32_t>(pop_int(thread));
      const auto destination = static_cast<std::uint32_t>(pop_int(thread));
      return copy_block(thread, destination, source, n);
    }
    case 0xED: {  // memcpy_frame
      // Unlike memcpy_imm, the count is zero-extended, so a U8 operand of 0xFF copies 255 bytes.
      // Only a 32-bit operand with its top bit set turns negative and is clamped to 0.
      const std::uint32_t n = clamp_count(static_cast<std::int32_t>(operand_value(instruction, 1)));
      const std::uint32_t source = frame_address(thread, operand_value(instruction, 0));
      const auto destination = static_cast<std::uint32_t>(pop_int(thread));
      return copy_block(thread, destination, source, n);
    }
    case 0x61: {  // memclr
      const std::uint32_t n = clamp_count(pop_int(thread));
      const auto destination = static_cast<std::uint32_t>(pop_int(thread));
      return fill_block(thread, destination, n, 0, "memclr");
    }
    case 0x62: {  // memset
      // The fill value lies on top of the count, and only its low byte is kept: -1 fills with 0xFF
      // and 0x141 with 0x41.
      const auto fill = static_cast<std::uint8_t>(pop_int(thread) & 0xFF);
      const std::uint32_t n = clamp_count(pop_int(thread));
      const auto destination = static_cast<std::uint32_t>(pop_int(thread));
      return fill_block(thread, destination, n, fill, "memset");
    }
    case 0x63: return exec_memory_equal(thread);
    case 0x64: return exec_memrepeat(thread);
    case 0x65: return exec_memfind(thread);
    case 0x66: return exec_strfind(thread);
    case 0x67: return exec_strreplace(thread);
    case 0x68: {  // strlen
      const TextArg text = QM_TRY(pop_text_view(thread));
      // The length is in bytes, so a double-byte character counts as 2. It is capped so that the
      // cast to a signed value cannot turn negative.
      push_value(thread, VmValue::Int(static_cast<std::int32_t>(std::min<std::size_t>(text.size(), INT32_MAX))));
      return {};
    }
    case 0x69: {  // streq
      const TextArg t = QM_TRY(pop_text_view(thread));
      const TextArg s = QM_TRY(pop_text_view(thread));
      // An exact comparison of bytes: case matters, and texts of different lengths are unequal.
      push_value(thread, VmValue::Int(std::ranges::equal(s.bytes(), t.bytes()) ? 1 : 0));
      return {};
    }
    case 0x6A: {  // strcpy
      // The value is popped as it is, not as an address, so that copy_value_as_text can tell a
      // text from a number.
      const VmValue value = pop_value(thread);
      const auto destination = static_cast<std::uint32_t>(pop_int(thread));
      return copy_value_as_text(thread, destination, value);
    }
    case 0x6B: {  // strconcat
      const TextArg t = QM_TRY(pop_text_view(thread));
      const TextArg s = QM_TRY(pop_text_view(thread));
      const auto destination = static_cast<std::uint32_t>(pop_int(thread));
      // A destination that cannot take the result fails before the result is built (resolving it
      // then fails without growing memory, which would move the texts viewed).
      const std::uint64_t length = std::uint64_t{s.size()} + t.size() + 1;
      const std::uint32_t offset = translate_vm_address(thread, destination);
      // `length` includes the closing NUL, so texts of 3 and 4 bytes need 8. The sum is made in 64
      // bits and cannot wrap past the limit.
      if (offset == kInvalidOffset || offset + length > kMemoryLimit)
        return std::unexpected(resolve_memory_range(thread, destination, length).error());
      // Short texts are joined on the stack, without an allocation per instruction.
      std::array<std::uint8_t, 256> inline_bytes;
      Bytes heap_bytes;
      const std::size_t joined_size = s.size() + t.size();
      std::uint8_t* joined = inline_bytes.data();
      // The joined size leaves out the NUL: 256 bytes still fit the inline array, and 257 go to
      // the heap.
      if (joined_size > inline_bytes.size()) {
        heap_bytes.resize(joined_size);
        joined = heap_bytes.data();
      }
      // An empty view may have a null data pointer, which memcpy must not be given even for zero
      // bytes.
      if (!s.bytes().empty()) std::memcpy(joined, s.bytes().data(), s.size());
      if (!t.bytes().empty()) std::memcpy(joined + s.size(), t.bytes().data(), t.size());
      // Both texts are already in the separate buffer, so the destination may be the address of
      // either one, as when a script appends to a string in place.
      return write_plain_text(thread, destination, std::span<const std::uint8_t>(joined, joined_size));
    }
    case 0x6C: return exec_getchar(thread);
    case 0x6D: return exec_tolower(thread);
    case 0x6E: return exec_quote_string(thread);
    default: return std::unexpected(opcode_not_built(instruction));
  }
}

}  // namespace quillmere::vm
