/*
 * Expands a printf-style template into UTF-8 text in one pass from left to right. Plain runs are
 * copied as they stand, and a directive is parsed into a small record that steers how its argument
 * is cut, zero-filled and padded. Arguments come through callbacks, so the parser knows nothing of
 * the value stack; the thread overload supplies callbacks that pop from it. Because fetching an
 * argument consumes it, the order is fixed: a star width first, then a star precision, then the
 * converted value. The opcode handler must likewise take the template and the destination off the
 * stack before formatting starts.
 */
#include "quillmere-vm/src/interpreter/format_print.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

#include "platform/error.hpp"
#include "platform/text/utf8.hpp"
#include "quillmere-script/src/game_text.hpp"
#include "quillmere-vm/src/interpreter/support_routines.hpp"
#include "quillmere-vm/src/memory/value_stack.hpp"
#include "quillmere-vm/src/memory/vm_text.hpp"

namespace quillmere::vm {

namespace {

struct ConversionSpec {
  bool space = false;  // " ": a space in place of a "+" for non-negative signed values
  bool plus = false;   // "+": wins over " " whatever their order
  FormatFieldSpec field;  // "-", "0", the width (capped) and whether a precision was given
  std::size_t precision = 0;
};

// The first `n` characters of `text`.
std::string_view first_chars(std::string_view text, std::size_t n) {
  // Advances by whole decoded characters, so the cut cannot split a UTF-8 sequence. With n = 2,
  // "aéb" moves i from 0 to 1 to 3 and keeps three bytes; a text shorter than n is returned whole.
  std::size_t i = 0;
  for (; i < text.size() && n > 0; --n) i += platform::text::next_utf8(text, i).length;
  return text.substr(0, i);
}

// Records a flag character; false for anything else.
bool take_flag(ConversionSpec& directive, char c) {
  switch (c) {
    case ' ': directive.space = true; return true;
    case '+': directive.plus = true; return true;
    case '-': directive.field.left_align = true; return true;
    case '#': return true;
    case '0': directive.field.zero_pad = true; return true;
    default: return false;
  }
}

// Digits after the caller's position, saturating instead of overflowing.
std::size_t read_digits(std::string_view format, std::size_t& i) {
  std::size_t value = 0;
  // At or below this limit, value * 10 + digit stays under the maximum. Once saturated, the value
  // is above the limit and stays at the maximum, while the loop still consumes the remaining
  // digits.
  constexpr std::size_t kLimit = std::numeric_limits<std::size_t>::max() / 10 - 9;
  while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
    const auto digit = static_cast<std::size_t>(format[i] - '0');
    value = value > kLimit ? std::numeric_limits<std::size_t>::max() : value * 10 + digit;
    ++i;
  }
  return value;
}

std::string unsigned_digits(std::uint32_t v, int base, bool upper) {
  // Sixteen chars are ample for a 32-bit value: at most 10 decimal or 8 hexadecimal digits.
  // to_chars writes lowercase and no terminator, hence the explicit end pointer.
  std::array<char, 16> buffer{};
  const auto end = std::to_chars(buffer.data(), buffer.data() + buffer.size(), v, base).ptr;
  std::string digits(buffer.data(), end);
  if (upper) {
    for (char& c : digits)
      if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
  return digits;
}

void format_integer(std::string& out, const ConversionSpec& directive, char conversion, std::uint32_t word) {
  std::string sign;
  std::string digits;
  if (conversion == 'd' || conversion == 'i') {
    const auto v = static_cast<std::int32_t>(word);
    if (v < 0) sign = "-";
    else if (directive.plus) sign = "+";
    else if (directive.space) sign = " ";
    // Negation is done on the unsigned word, where it wraps instead of overflowing: 0xFFFFFFFB
    // (-5) gives 5.
    digits = unsigned_digits(v < 0 ? 0u - word : word, 10, false);  // |INT32_MIN| fits in 32 unsigned bits
  } else {
    digits = unsigned_digits(word, conversion == 'u' ? 10 : 16, conversion == 'X');
  }
  if (directive.field.precision_given) {
    // An explicit zero precision prints the value zero with no digits at all; the sign and the
    // field width still apply, so "%+.0d" of 0 gives just "+".
    if (word == 0 && directive.precision == 0) digits.clear();
    const std::size_t precision = std::min(directive.precision, kMaxFormatField);
    // The sign is still held apart here, so the zeros land behind it: "%.5d" of -42 turns "42"
    // into "00042" and prints "-00042".
    if (digits.size() < precision) digits.insert(0, precision - digits.size(), '0');
  }
  pad_format_field(directive.field, out, sign, digits);
}

// "%c": the low byte decoded as Shift_JIS whatever the VM's string encoding; a byte that is not a
// character alone (a lead byte) becomes its private-use escape, which writes back as the same byte.
void format_char(std::string& out, const ConversionSpec& directive, std::uint32_t word) {
  const std::uint8_t byte = static_cast<std::uint8_t>(word & 0xFF);
  // The character itself fills one column, so width 3 adds two spaces. The test also keeps the
  // subtraction from going below zero at width 0.
  if (directive.field.width > 1) out.append(directive.field.width - 1, ' ');
  out += script::sjis_to_utf8_preserving(std::span<const std::uint8_t>(&byte, 1));
}

void format_text(std::string& out, const ConversionSpec& directive, std::string_view text) {
  // The cut comes before the padding, so "%5.2s" of "abcd" is padded as the two characters "ab". A
  // bare "." means precision 0 and leaves no text.
  if (directive.field.precision_given) text = first_chars(text, directive.precision);
  pad_format_field(directive.field, out, {}, text);
}

}  // namespace

std::string format_vm_text(std::string_view format, const FormatArguments& args) {
  std::string out;
  out.reserve(format.size());
  std::size_t i = 0;
  while (i < format.size()) {
    if (format[i] != '%') {
      const std::size_t next = std::min(format.find('%', i), format.size());
      out.append(format.substr(i, next - i));
      i = next;
      continue;
    }
    ++i;
    // Recognised only directly after the first "%". With something in between, as in "%5%", the
    // second "%" reaches the default case and the output is "%%".
    if (i < format.size() && format[i] == '%') {
      out += '%';
      ++i;
      continue;
    }

    ConversionSpec directive;
    while (i < format.size() && take_flag(directive, format[i])) ++i;
    if (i < format.size() && format[i] == '*') {
      ++i;
      const auto v = static_cast<std::int32_t>(args.next().int_view());
      // A negative popped width counts as no width and does not switch on left alignment.
      directive.field.width = v < 0 ? 0 : static_cast<std::uint32_t>(std::min<std::size_t>(static_cast<std::uint32_t>(v),
                                                                                       kMaxFormatField));
    } else {
      // Leading zeros were already taken as flags, so "%08d" arrives here with zero_pad set and
      // reads width 8. No digits gives width 0.
      directive.field.width = static_cast<std::uint32_t>(std::min(read_digits(format, i), kMaxFormatField));
    }
    if (i < format.size() && format[i] == '.') {
      ++i;
      directive.field.precision_given = true;
      if (i < format.size() && format[i] == '*') {
        ++i;
        const auto v = static_cast<std::int32_t>(args.next().int_view());
        // A negative popped precision acts as if none had been given, which differs from precision
        // 0: a text is then not cut.
        directive.field.precision_given = v >= 0;
        directive.precision = v < 0 ? 0 : static_cast<std::size_t>(v);
      } else {
        directive.precision = read_digits(format, i);
      }
    }
    while (i < format.size() && std::string_view("Lhjltz").find(format[i]) != std::string_view::npos) ++i;
    if (i >= format.size()) {
      out += "%%";  // the template ended inside a conversion directive
      break;
    }

    const char conversion = format[i];
    switch (conversion) {
      case 'd':
      case 'i':
      case 'u':
      case 'x':
      case 'X':
        format_integer(out, directive, conversion, args.next().int_view());
        ++i;
        break;
      case 'c':
        format_char(out, directive, args.next().int_view());
        ++i;
        break;
      case 's': {
        const VmValue value = args.next();
        // Both views outlive their use: value lives to the end of this block, and the string from
        // text_of lives until the call returns.
        if (value.is_str()) format_text(out, directive, value.as_str().view());
        else format_text(out, directive, args.text_of(value));
        ++i;
        break;
      }
      default: {
        // Copied with its "%"; nothing is popped for it (values popped for "*" stay popped).
        const std::size_t length = platform::text::next_utf8(format, i).length;
        // The length spans the whole character, so a multi-byte one is copied intact and the scan
        // resumes on a character boundary.
        out += '%';
        out.append(format.substr(i, length));
        i += length;
        break;
      }
    }
  }
  return out;
}

std::string format_vm_text(VmThread& thread, std::string_view format) {
  const FormatArguments args{
      .next = [&thread] { return pop_value(thread); },
      .text_of = [&thread](const VmValue& value) {
        return string_arg_from_value(thread, value).value_or(std::string());
      },
  };
  return format_vm_text(format, args);
}

std::expected<void, VmError> exec_sprintf(VmThread& thread) {
  // The template is on top of the stack, then dst, then the arguments. If reading the template
  // fails, dst and the arguments have not been popped.
  const std::string format = QM_TRY(string_arg_from_value(thread, pop_value(thread)));
  const auto dst = static_cast<std::uint32_t>(pop_int(thread));
  // The text is complete before anything is written, so dst may overlap the memory that the
  // template or a "%s" argument came from.
  return write_text_result(thread, dst, format_vm_text(thread, format));
}

}  // namespace quillmere::vm
