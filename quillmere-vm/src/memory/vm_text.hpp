#pragma once
// Text crossing between native calls and VM memory, beyond the C-string basics of vm_strings.hpp:
// any `VmValue` argument turned into text, text written back into fixed-size buffers (never splitting
// a double-byte character), packed string lists, plain-text writes that keep undecodable bytes, C-string
// copies that carry typed values along, and the Shift_JIS path prefix of the resource-file calls.
// Text in VM memory is in the VM encoding (Shift_JIS, or UTF-8 when vm_strings_are_utf8); text in
// values and towards the dispatchers is UTF-8. Engine thread only.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere-script/src/game_text.hpp"
#include "quillmere-vm/src/threads/vm_thread.hpp"
#include "quillmere-vm/src/memory/vm_value.hpp"

namespace quillmere::vm {

// Whether the text at `address` should win over a `Str` stored there: never for Shift_JIS; otherwise
// when a `Str` is stored at the address and the C string there holds a byte of 0x80 or above.
[[nodiscard]] bool prefer_memory_text(const VmThread& thread, std::uint32_t address, script::TextEncoding encoding);

// A value as text: an Int names a string in memory (or a `Str` stored there; "0x%08X" when neither
// gives text), a Str is its text, a Ptr the string it points at, a Func "0x%08X" of its offset,
// Program and None the empty text.
[[nodiscard]] std::expected<std::string, VmError> value_to_text(const VmThread& thread, const VmValue& value,
                                                                script::TextEncoding encoding);
[[nodiscard]] std::expected<std::string, VmError> value_to_text_plain(const VmThread& thread, const VmValue& value);

// The text of a string argument: a Str's text; for an Int, Ptr or Func the string at its address (a
// `Str` stored there preferred unless memory still holds that very text in another game encoding).
[[nodiscard]] std::expected<std::string, VmError> string_arg_from_value(const VmThread& thread, const VmValue& value);

// A text argument's bytes in the VM encoding: a view of VM memory when the text lies there, else the
// encoded text of a value, held here. A view lasts until VM memory next changes.
// Moving a view moves no text (the common case: every text argument that lies in VM memory).
class TextArg {
public:
  static TextArg in_memory(std::span<const std::uint8_t> bytes);
  static TextArg held(std::string bytes);
  [[nodiscard]] std::span<const std::uint8_t> bytes() const {
    if (!held_) return memory_;
    return {reinterpret_cast<const std::uint8_t*>(held_->data()), held_->size()};
  }
  [[nodiscard]] std::size_t size() const { return bytes().size(); }

private:
  std::span<const std::uint8_t> memory_;
  std::optional<std::string> held_;
};

// Pops one value and gives its text as bytes in the VM encoding; the bytes count as work.
[[nodiscard]] std::expected<TextArg, VmError> pop_text_view(VmThread& thread);
// The same as a copy of the bytes.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, VmError> pop_text_arg(VmThread& thread);

// UTF-8 text in the VM encoding (Shift_JIS with private-use escapes turned back into their bytes).
[[nodiscard]] std::string encode_vm_text(const VmThread& thread, std::string_view text);

// Writes the longest prefix of whole characters of `text` whose encoding fits `capacity` bytes, and a
// NUL, at `address`; answers the bytes written without the NUL. Address 0 fails with
// "null writable Shift-JIS string pointer".
[[nodiscard]] std::expected<std::uint32_t, VmError> encode_text_to_vm(VmThread& thread, std::uint32_t address,
                                                                     std::string_view text, std::uint32_t capacity);

// Writes the texts one after another, each with a NUL. Address 0 writes nothing and answers the total
// byte count; -1 when the next entry does not fit the capacity left (earlier entries stay written);
// else the number of entries. Answers are clamped to INT32_MAX.
[[nodiscard]] std::expected<VmValue, VmError> write_string_list(VmThread& thread, std::uint32_t address,
                                                                std::uint32_t capacity,
                                                                std::span<const std::string> texts);

// Writes text given in the VM encoding at `address`: as decoded text when the bytes decode and encode
// back to themselves, else as the raw bytes with a NUL.
[[nodiscard]] std::expected<void, VmError> write_plain_text(VmThread& thread, std::uint32_t address,
                                                            std::span<const std::uint8_t> bytes);

// Writes a text result at `address` (in the VM encoding, with a NUL) and restores the engine's strings
// that the write covered.
[[nodiscard]] std::expected<void, VmError> write_text_result(VmThread& thread, std::uint32_t address,
                                                             std::string_view text);

// Writes the text of a value at `destination`: a Str's text, the C string an Int / Ptr / Func names
// (none for 0), the empty text for None. A Program fails.
[[nodiscard]] std::expected<void, VmError> copy_value_as_text(VmThread& thread, std::uint32_t destination,
                                                              const VmValue& value);
// Copies the C string at `source` (or the `Str` stored there) to `destination`, typed values included.
[[nodiscard]] std::expected<void, VmError> copy_c_string(VmThread& thread, std::uint32_t destination,
                                                         std::uint32_t source);

// Bytes as text: UTF-8 with replacement when strings are UTF-8, else Shift_JIS (a byte-order mark
// selects its encoding), malformed sequences as U+FFFD.
[[nodiscard]] std::string decode_bytes_to_text(const VmThread& thread, std::span<const std::uint8_t> bytes);

// The displayable `Str` stored at `address`, for traces.
[[nodiscard]] std::optional<std::string> read_trace_string(const VmThread& thread, std::uint32_t address);

// The leading part of a Shift_JIS path up to a backslash chosen by `count` (see the resource-file calls).
[[nodiscard]] std::optional<std::vector<std::uint8_t>> sjis_path_prefix(std::span<const std::uint8_t> bytes,
                                                                        std::int32_t count);

}  // namespace quillmere::vm
