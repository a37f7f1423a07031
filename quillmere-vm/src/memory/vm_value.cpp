/*
 * Renders VM values and VM errors as text. Both value forms switch on the kind and call only that
 * kind's accessor, since an accessor throws on any other kind. String payloads pass through
 * quote_escaped, so a quote or line break inside a `Str` cannot be mistaken for the end of the
 * value.
 */
#include "quillmere-vm/src/memory/vm_value.hpp"

#include <fmt/format.h>

#include "platform/text/utf8.hpp"
#include "quillmere-vm/src/interpreter/program_image.hpp"

namespace quillmere::vm {

namespace {

// A null program and one without a script name give the same label. The result is a view that owns
// nothing, so use it while the program is held.
std::string_view program_label(const ProgramRef& program) {
  if (program) {
    if (auto name = program_script_name(*program)) return *name;
  }
  return "<anonymous>";
}

}  // namespace

// ASCII is handled byte by byte and everything above it as whole UTF-8 characters. The reserve
// covers the text and its two quotes; escapes may grow the string further.
std::string quote_escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      switch (b) {
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        default:
          if (b < 0x20 || b == 0x7F) fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", b);
          else out.push_back(static_cast<char>(b));
      }
      ++i;
      continue;
    }
    const platform::text::Utf8Char c = platform::text::next_utf8(text, i);
    if (!c.valid) {  // not UTF-8: pass the byte through
      out.push_back(static_cast<char>(b));
      // Only one byte is skipped, so a valid character right after a stray byte is still
      // recognised.
      ++i;
      continue;
    }
    // The C1 controls U+0080..U+009F are the only control characters outside ASCII.
    if (c.code_point <= 0x9F) fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(c.code_point));
    else out.append(text.substr(i, c.length));
    i += c.length;
  }
  out.push_back('"');
  return out;
}

std::string vm_value_display(const VmValue& value) {
  switch (value.kind()) {
    case VmValueKind::Int: return fmt::format("Int({})", value.as_int());
    case VmValueKind::Str: return fmt::format("Str({})", quote_escaped(value.as_str().view()));
    case VmValueKind::Ptr: return fmt::format("Ptr(0x{:08X})", value.as_ptr());
    case VmValueKind::Func:
      return fmt::format("Func(program={}, offset=0x{:08X})", value.as_func().program_index, value.as_func().offset);
    case VmValueKind::Program: return fmt::format("Program({})", program_label(value.as_program()));
    case VmValueKind::None: return "None";
  }
  return "None";
}

// Numbers are decimal here: address 0x1234 shows as Ptr(4660), where vm_value_display gives
// Ptr(0x00001234). The program label is also quoted and escaped, which the display form does not
// do.
std::string vm_value_debug(const VmValue& value) {
  switch (value.kind()) {
    case VmValueKind::Int: return fmt::format("Int({})", value.as_int());
    case VmValueKind::Str: return fmt::format("Str({})", quote_escaped(value.as_str().view()));
    case VmValueKind::Ptr: return fmt::format("Ptr({})", value.as_ptr());
    case VmValueKind::Func:
      return fmt::format("Func {{ program_index: {}, offset: {} }}", value.as_func().program_index,
                         value.as_func().offset);
    case VmValueKind::Program: return fmt::format("Program({})", quote_escaped(program_label(value.as_program())));
    case VmValueKind::None: return "None";
  }
  // Reached only if the kind holds none of the listed enumerators.
  return "None";
}

// Reads only the fields that belong to the error's kind; the others keep their defaults and carry
// no meaning.
std::string vm_error_display(const VmError& error) {
  switch (error.kind) {
    case VmError::Kind::StackUnderflow: return "stack underflow";
    case VmError::Kind::UnsupportedInstruction: return fmt::format("unsupported instruction: 0x{:02x}", error.opcode);
    case VmError::Kind::UnknownDispatch:
      // The 02 is a minimum width, so a 16-bit id such as 0x1234 still prints all four digits.
      return fmt::format("unknown dispatch group=0x{:02x} id=0x{:02x}", error.group, error.id);
    case VmError::Kind::MemoryOutOfBounds:
      return fmt::format("memory access out of bounds addr=0x{:08x} size={}", error.addr, error.size);
    case VmError::Kind::Message: return error.message;
  }
  return error.message;
}

}  // namespace quillmere::vm
