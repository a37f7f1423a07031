#pragma once
// The formatted print opcode 0x6F `sprintf` and its formatter. The formatter works on UTF-8 text and
// gives UTF-8 text; only the final write converts to the VM's string encoding. Engine thread only.
//
// Template syntax after a "%": flags (" ", "+", "-", "#" ignored, "0"), a width (digits or "*"), a
// precision ("." then digits, nothing, or "*"), length modifiers L h j l t z (ignored), and one of
// d i u x X c s; "%%" is one "%". Widths and precisions count characters, not bytes. Any other
// conversion character is copied with its "%"; a template that ends inside a conversion directive ends in "%%".

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "quillmere-vm/src/threads/vm_thread.hpp"
#include "quillmere-vm/src/memory/vm_value.hpp"

namespace quillmere::vm {

inline constexpr std::uint8_t kOpSprintf = 0x6F;

// The largest field width, and the largest precision used for zero-padding digits, that a template may
// ask for. Widths and precisions come from the script ("%*d" pops them), and the engine family padded
// to whatever it was given: a script could have asked for gigabytes of spaces. Real templates pad table
// columns to a few dozen characters; 4096 is far above any of those. A text's precision only cuts, so
// it is not capped.
inline constexpr std::size_t kMaxFormatField = 4096;

// Where the formatter gets its arguments from.
struct FormatArguments {
  // The next argument value, in the order the template consumes them (every "*" and every conversion
  // that takes one). Must not fail; a source that has run dry answers Int(0).
  std::function<VmValue()> next;
  // The text "%s" shows for a value that is not a `Str` (for the VM: the C string at that address).
  // A source with no way to read text answers empty text.
  std::function<std::string(const VmValue&)> text_of;
};

// Formats `format` (UTF-8) with the arguments of `args`. Never fails.
[[nodiscard]] std::string format_vm_text(std::string_view format, const FormatArguments& args);

// The formatter on a VM thread: arguments popped from its value stack, "%s" of an address reads the
// string there (an unreadable address gives empty text).
[[nodiscard]] std::string format_vm_text(VmThread& thread, std::string_view format);

// Opcode 0x6F: stack (bottom to top) the arguments, the one for the template's last "*" or conversion
// deepest, then dst, then fmt. Pops fmt as a string argument and dst as an integer, formats, and writes
// the text NUL-terminated in the VM encoding at dst. Pushes nothing.
[[nodiscard]] std::expected<void, VmError> exec_sprintf(VmThread& thread);

}  // namespace quillmere::vm
