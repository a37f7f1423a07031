/*
 * Converts string arguments and results between VM values, the bytes in VM memory and UTF-8 text.
 * An address can have both C-string bytes and a typed `Str` recorded in thread.shadow_values, so
 * much of the reading code first settles which of the two counts, through stored_str,
 * prefer_memory_text and memory_still_holds. Results go the other way: text is encoded, written
 * with a NUL, and the strings it covered are restored. Code that copies into a memory slice itself
 * resolves the whole range, NUL included, before touching it and calls note_vm_write once the
 * bytes are in place.
 */
#include "quillmere-vm/src/memory/vm_text.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "platform/error.hpp"
#include "platform/text/charset.hpp"
#include "platform/text/utf8.hpp"
#include "quillmere-vm/src/memory/value_stack.hpp"
#include "quillmere-vm/src/memory/vm_memory.hpp"
#include "quillmere-vm/src/memory/vm_strings.hpp"

namespace quillmere::vm {

namespace {

using script::TextEncoding;

std::string_view text_chars(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The `Str` stored as a typed value at the address, or null.
const VmValue* stored_str(const VmThread& thread, std::uint32_t address) {
  // The shadow table is keyed by memory offset, not by VM address, so the address must be
  // translated before the lookup. The pointer returned points into the thread's table and must not
  // be kept across a write to VM memory.
  const std::uint32_t offset = translate_vm_address(thread, address);
  if (offset == kInvalidOffset) return nullptr;
  const VmValue* value = thread.shadow_values.find(offset);
  return value && value->is_str() ? value : nullptr;
}

// A thread with no game encoding set counts as Shift_JIS here.
bool has_other_game_encoding(const VmThread& thread) {
  return thread.game_text_encoding && *thread.game_text_encoding != TextEncoding::ShiftJis;
}

std::string hex_word(std::uint32_t v) { return fmt::format("0x{:08X}", v); }

// Whether the memory at `address` still holds `text` (so a `Str` stored there is not newer than it).
bool memory_still_holds(const VmThread& thread, std::uint32_t address, std::string_view text) {
  // A string that cannot be read holds nothing, so the caller falls back to the stored `Str`. One
  // match among the decodings below is enough; they differ in how they treat codes without a plain
  // mapping, so the same bytes can give different text.
  auto bytes = read_c_string(thread, address);
  if (!bytes) return false;
  if (auto read = read_vm_text(thread, address, TextEncoding::ShiftJis); read && *read == text) return true;
  // In UTF-8 mode the read above is the only valid comparison; the rest decode the bytes as
  // Shift_JIS.
  if (vm_strings_are_utf8(thread)) return false;
  const auto normalized = script::normalize_sjis_codes(*bytes);
  // `clean` is a view into `normalized` or into VM memory, so `normalized` has to stay alive
  // through the comparisons.
  const std::span<const std::uint8_t> clean = normalized ? std::span<const std::uint8_t>(*normalized) : *bytes;
  if (platform::text::decode(platform::text::Charset::ShiftJis, clean).text == text) return true;
  if (script::sjis_to_utf8_preserving(clean) == text) return true;
  return has_other_game_encoding(thread) && platform::text::decode(platform::text::Charset::ShiftJis, *bytes).text == text;
}

// The address a value names as a text argument, or nothing for Str, Program and None.
std::optional<std::uint32_t> text_address(const VmValue& value) {
  // An Int is reinterpreted as unsigned: Int(-1) names address 0xFFFFFFFF. Address 0 is returned
  // like any other, so callers that treat it specially must test for it.
  if (value.is_int() || value.is_ptr() || value.is_func()) return value.int_view();
  return std::nullopt;
}

// Bytes a character takes in the VM encoding.
std::size_t encoded_length(const VmThread& thread, bool utf8, std::string_view character) {
  if (utf8) return character.size();
  return encode_vm_text(thread, character).size();
}

}  // namespace

// A failed read counts as false, which leaves the stored `Str` in charge. So does a C string made
// only of bytes below 0x80.
bool prefer_memory_text(const VmThread& thread, std::uint32_t address, TextEncoding encoding) {
  if (encoding == TextEncoding::ShiftJis) return false;
  if (!stored_str(thread, address)) return false;
  auto bytes = read_c_string(thread, address);
  return bytes && std::ranges::any_of(*bytes, [](std::uint8_t b) { return b >= 0x80; });
}

std::expected<std::string, VmError> value_to_text(const VmThread& thread, const VmValue& value, TextEncoding encoding) {
  switch (value.kind()) {
    // An Int may be a plain number rather than an address, so this case never fails: memory wins
    // if prefer_memory_text says so, then a stored `Str` (even an empty one), then non-empty
    // memory text. An unreadable or empty string ends as the number itself, so Int(16) gives
    // "0x00000010".
    case VmValueKind::Int: {
      const auto address = static_cast<std::uint32_t>(value.as_int());
      auto read = read_vm_text(thread, address, encoding);
      if (read && prefer_memory_text(thread, address, encoding)) return read;
      if (const VmValue* stored = stored_str(thread, address)) return stored->as_str().str();
      if (read && !read->empty()) return read;
      return hex_word(address);
    }
    case VmValueKind::Str: return value.as_str().str();
    // Unlike Int, a Ptr passes on a read error or an empty string unchanged.
    case VmValueKind::Ptr: return read_vm_text(thread, value.as_ptr(), encoding);
    case VmValueKind::Func: return hex_word(value.as_func().offset);
    case VmValueKind::Program:
    case VmValueKind::None: return std::string();
  }
  return std::string();
}

std::expected<std::string, VmError> value_to_text_plain(const VmThread& thread, const VmValue& value) {
  return value_to_text(thread, value, TextEncoding::ShiftJis);
}

// Differs from value_to_text in that an Int is taken as an address without a hex fallback: an
// empty string stays empty and a failed read is an error.
std::expected<std::string, VmError> string_arg_from_value(const VmThread& thread, const VmValue& value) {
  if (value.is_str()) return value.as_str().str();
  const auto address = text_address(value);
  if (!address) return std::string();
  if (const VmValue* stored = stored_str(thread, *address)) {
    const std::string_view text = stored->as_str().view();
    // While the bytes still match the stored `Str`, they are read again instead of returning its
    // text. Once they differ, the `Str` is the newer one and its text is returned.
    if (has_other_game_encoding(thread) && !vm_strings_are_utf8(thread) && memory_still_holds(thread, *address, text))
      return read_vm_text(thread, *address, TextEncoding::ShiftJis);
    return std::string(text);
  }
  return read_vm_text(thread, *address, TextEncoding::ShiftJis);
}

// Keeps only the span and leaves held_ unset, which is how bytes() knows to answer with the view.
TextArg TextArg::in_memory(std::span<const std::uint8_t> bytes) {
  TextArg arg;
  arg.memory_ = bytes;
  return arg;
}

// held_ is set even for an empty string, so bytes() then answers from it and not from memory_.
TextArg TextArg::held(std::string bytes) {
  TextArg arg;
  arg.held_ = std::move(bytes);
  return arg;
}

namespace {

// A view of memory is given only when no `Str` is stored at the address or the bytes still hold
// its text. Otherwise the memory bytes are out of date and the `Str` is encoded into a string the
// TextArg owns. Program and None give an empty argument.
std::expected<TextArg, VmError> text_arg_of(const VmThread& thread, const VmValue& value) {
  if (value.is_str()) return TextArg::held(encode_vm_text(thread, value.as_str().view()));
  const auto address = text_address(value);
  if (!address) return TextArg();
  if (const VmValue* stored = stored_str(thread, *address)) {
    if (!memory_still_holds(thread, *address, stored->as_str().view()))
      return TextArg::held(encode_vm_text(thread, stored->as_str().view()));
  }
  return TextArg::in_memory(QM_TRY(read_c_string(thread, *address)));
}

}  // namespace

std::expected<TextArg, VmError> pop_text_view(VmThread& thread) {
  // The value leaves the stack even if reading its text then fails. It is destroyed on return,
  // which is fine for the result: a `Str` was encoded into bytes the TextArg holds itself.
  const VmValue value = pop_value(thread);
  TextArg arg = QM_TRY(text_arg_of(thread, value));
  note_vm_work(thread, arg.size());
  return arg;
}

// The copy stays valid across later writes to VM memory, which a view from pop_text_view does not.
std::expected<std::vector<std::uint8_t>, VmError> pop_text_arg(VmThread& thread) {
  const TextArg arg = QM_TRY(pop_text_view(thread));
  return std::vector<std::uint8_t>(arg.bytes().begin(), arg.bytes().end());
}

std::string encode_vm_text(const VmThread& thread, std::string_view text) {
  // Below 0x7F, UTF-8 and Shift_JIS are the same bytes.
  if (vm_strings_are_utf8(thread) || std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x7F; }))
    return std::string(text);
  const auto bytes = script::utf8_to_sjis_preserving(text);
  return std::string(text_chars(bytes));
}

// `capacity` leaves out the NUL, so up to capacity + 1 bytes are written. Take "a", a kana (3
// bytes in UTF-8, 2 in Shift_JIS) and "b". With capacity 2 the kana would make 3, so only "a" is
// written and the answer is 1. With capacity 3 the kana fits, kept is 4, encoded is 3 and 4 bytes
// are noted.
std::expected<std::uint32_t, VmError> encode_text_to_vm(VmThread& thread, std::uint32_t address, std::string_view text,
                                                       std::uint32_t capacity) {
  if (address == 0) return std::unexpected(VmError::text("null writable Shift-JIS string pointer"));
  const bool utf8 = vm_strings_are_utf8(thread);
  std::size_t kept = 0;      // bytes of `text` kept
  std::size_t encoded = 0;   // their length in the VM encoding
  while (kept < text.size()) {
    const std::size_t length = platform::text::next_utf8(text, kept).length;
    const std::size_t next = encoded_length(thread, utf8, text.substr(kept, length));
    if (encoded + next > capacity) break;  // a character is never split
    encoded += next;
    kept += length;
  }
  // The prefix is passed as UTF-8, so it is cut by `kept`, while the noted range and the answer
  // use `encoded`. Swapping the two counts would go wrong for any character whose length differs
  // between the encodings.
  QM_TRY(write_c_string(thread, address, text.substr(0, kept)));
  note_vm_write(thread, address, encoded + 1);
  return static_cast<std::uint32_t>(encoded);
}

// Here `capacity` includes each NUL. For "ab" and "cde", address 0 answers 3 + 4 = 7; with
// capacity 6 the first entry leaves 3 bytes, the second needs 4, and the answer is -1 with "ab"
// already in memory.
std::expected<VmValue, VmError> write_string_list(VmThread& thread, std::uint32_t address, std::uint32_t capacity,
                                                  std::span<const std::string> texts) {
  const auto clamp = [](std::uint64_t v) { return static_cast<std::int32_t>(std::min<std::uint64_t>(v, 0x7FFFFFFF)); };
  std::vector<std::string> entries;
  entries.reserve(texts.size());
  // Summed in 64 bits so that the clamp sees the true total and not a wrapped one.
  std::uint64_t total = 0;
  for (const std::string& text : texts) {
    entries.push_back(encode_vm_text(thread, text));
    total += entries.back().size() + 1;
  }
  if (address == 0) return VmValue::Int(clamp(total));
  std::uint64_t written = 0;
  for (const std::string& entry : entries) {
    // The smaller of `written` and `capacity` is subtracted, so the unsigned difference cannot
    // wrap below zero.
    if (capacity - std::min<std::uint64_t>(written, capacity) < entry.size() + 1) return VmValue::Int(-1);
    const auto at = static_cast<std::uint32_t>(address + written);
    const MemoryRange range = QM_TRY(resolve_memory_range(thread, at, entry.size() + 1));
    std::span<std::uint8_t> out = vm_memory_window_slice(thread, range.start, range.end);
    std::memcpy(out.data(), entry.data(), entry.size());
    out[entry.size()] = 0;
    note_vm_write(thread, at, entry.size() + 1);
    written += entry.size() + 1;
  }
  return VmValue::Int(clamp(entries.size()));
}

namespace {

// A text result already in the VM encoding, written with its NUL; the engine's strings the write
// covered are restored.
std::expected<void, VmError> write_encoded_text_result(VmThread& thread, std::uint32_t address,
                                                       std::span<const std::uint8_t> bytes) {
  // The bytes must be in place before the strings are restored, and the restored range takes in
  // the NUL, hence size + 1.
  QM_TRY(write_c_string_bytes(thread, address, bytes));
  return rematerialize_strings_in_range(thread, address, bytes.size() + 1);
}

// Whether bytes in the VM encoding decode to text that encodes back to exactly them.
bool round_trips(const VmThread& thread, std::span<const std::uint8_t> bytes) {
  // Plain ASCII first: it round-trips in either encoding, without reading the text mode under its lock.
  if (std::ranges::all_of(bytes, [](std::uint8_t b) { return b < 0x7F; })) return true;
  // In UTF-8 mode the bytes are accepted without a check.
  if (vm_strings_are_utf8(thread)) return true;
  std::string decoded = script::sjis_to_utf8_preserving(bytes);
  // Merging can change the decoded text, so it has to come before encoding back for the comparison
  // to cover it.
  if (thread.merge_raw_escapes) decoded = script::merge_raw_byte_escapes(std::move(decoded));
  return std::ranges::equal(script::utf8_to_sjis_preserving(decoded), bytes);
}

}  // namespace

std::expected<void, VmError> write_text_result(VmThread& thread, std::uint32_t address, std::string_view text) {
  // Work is counted on the UTF-8 length here, while write_plain_text counts the bytes in the VM
  // encoding.
  note_vm_work(thread, text.size());
  const std::string bytes = encode_vm_text(thread, text);
  return write_encoded_text_result(thread, address,
                                   std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::expected<void, VmError> write_plain_text(VmThread& thread, std::uint32_t address,
                                              std::span<const std::uint8_t> bytes) {
  note_vm_work(thread, bytes.size());
  // Bytes that survive the round trip through text are what writing that text would write.
  if (round_trips(thread, bytes)) return write_encoded_text_result(thread, address, bytes);
  // Bytes that would not survive the round trip are written as they are.
  const MemoryRange range = QM_TRY(resolve_memory_range(thread, address, bytes.size() + 1));
  std::span<std::uint8_t> out = vm_memory_window_slice(thread, range.start, range.end);
  // An empty span may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!bytes.empty()) std::memcpy(out.data(), bytes.data(), bytes.size());
  out[bytes.size()] = 0;
  note_vm_write(thread, address, bytes.size() + 1);
  return {};
}

std::expected<void, VmError> copy_value_as_text(VmThread& thread, std::uint32_t destination, const VmValue& value) {
  if (value.is_str()) return write_text_result(thread, destination, value.as_str().view());
  // text_address gives nothing for a Program, just as for None, so without this test a Program
  // would be written as an empty string.
  if (value.is_program()) return std::unexpected(VmError::text("program value cannot be copied as a C string"));
  const auto source = text_address(value);
  // None and address 0 both fall through to the empty text, which leaves a lone NUL at the
  // destination.
  if (source && *source != 0) return copy_c_string(thread, destination, *source);
  return write_text_result(thread, destination, "");
}

std::expected<void, VmError> copy_c_string(VmThread& thread, std::uint32_t destination, std::uint32_t source) {
  if (const VmValue* stored = stored_str(thread, source)) {
    const std::string text = stored->as_str().str();  // a copy: the write below may drop the entry
    return write_text_result(thread, destination, text);
  }
  const auto string = QM_TRY(read_c_string(thread, source));
  // The length includes the NUL, so the terminator is copied with the text and no separate store
  // is needed.
  const std::size_t length = string.size() + 1;
  note_vm_work(thread, length);
  const MemoryRange from = QM_TRY(resolve_vm_range(thread, source, length));
  // Going through a separate buffer keeps the copy correct when source and destination overlap,
  // which memcpy alone does not allow.
  const std::vector<std::uint8_t> copy(thread.memory.data() + from.start, thread.memory.data() + from.end);
  const MemoryRange to = QM_TRY(resolve_memory_range(thread, destination, length));
  std::span<std::uint8_t> out = vm_memory_window_slice(thread, to.start, to.end);
  std::memcpy(out.data(), copy.data(), copy.size());
  note_vm_write(thread, destination, length);
  // The typed values follow the bytes over the same length, after the write has been noted.
  copy_typed_overlay_range(thread, source, destination, length);
  return {};
}

std::string decode_bytes_to_text(const VmThread& thread, std::span<const std::uint8_t> bytes) {
  const auto charset = vm_strings_are_utf8(thread) ? platform::text::Charset::Utf8 : platform::text::Charset::ShiftJis;
  return platform::text::decode(charset, bytes).text;
}

// Only a typed `Str` is considered; a string that exists just as bytes in memory gives nothing.
std::optional<std::string> read_trace_string(const VmThread& thread, std::uint32_t address) {
  const VmValue* stored = stored_str(thread, address);
  if (!stored || !script::is_displayable_text(stored->as_str().view())) return std::nullopt;
  return stored->as_str().str();
}

// For "a\b\c", count 0 gives "a\" with its backslash, count 1 gives "a\b" and count 2 gives the
// whole path, since the end is the last separator. Count 3 finds too few separators and gives
// nothing.
std::optional<std::vector<std::uint8_t>> sjis_path_prefix(std::span<const std::uint8_t> bytes, std::int32_t count) {
  // Tested before the empty check, so a negative count gives an empty path even for empty input.
  if (count < 0) return std::vector<std::uint8_t>();
  if (bytes.empty()) return std::nullopt;
  std::vector<std::uint8_t> out;
  std::int64_t counter = count;
  std::size_t i = 0;
  while (true) {
    if (i >= bytes.size() || bytes[i] == 0) {
      // The end of the text counts as the last separator.
      if (--counter < 0) return out;
      return std::nullopt;
    }
    const std::uint8_t b = bytes[i];
    out.push_back(b);
    ++i;
    if ((b >= 0x80 && b <= 0x9F) || b >= 0xE0) {
      // A lead byte takes its trail along, so a 0x5C trail is no separator.
      out.push_back(i < bytes.size() ? bytes[i] : 0);
      ++i;
      continue;
    }
    // A backslash that ends the text is kept but not counted, because the end itself counts next:
    // "a\" has one separator, not two. The counter drops only after the other tests pass.
    if (b == '\\' && i < bytes.size() && bytes[i] != 0 && --counter < 0) {
      // The backslash was already appended above; only count 0 keeps it.
      if (count > 0) out.pop_back();
      return out;
    }
  }
}

}  // namespace quillmere::vm
