/*
 * Computes the pixel width of a text by adding up one advance per character. measure_text takes
 * its arguments off the stack, checks them, decodes the text and offers it for translation.
 * Translated or UTF-8 text is then measured by code point through character_advance, while other
 * text is measured on its original bytes, where a double-byte pair is full width and a single byte
 * half.
 */
#include "quillmere-vm/src/native/measure_text.hpp"

#include <vector>

#include "platform/error.hpp"
#include "platform/text/charset.hpp"
#include "platform/text/utf8.hpp"
#include "quillmere-script/src/game_text.hpp"
#include "quillmere-vm/src/memory/value_stack.hpp"
#include "quillmere-vm/src/memory/vm_memory.hpp"
#include "quillmere-vm/src/memory/vm_strings.hpp"
#include "quillmere-vm/src/memory/vm_text.hpp"

namespace quillmere::vm {

namespace {

bool in(char32_t c, char32_t low, char32_t high) { return c >= low && c <= high; }

// Combining marks, joiners, direction marks, variation selectors and the byte-order mark take no room.
bool zero_width(char32_t c) {
  return in(c, 0x0300, 0x036F) || in(c, 0x0591, 0x05BD) || c == 0x05BF || c == 0x05C7 || c == 0x0670 ||
         c == 0x0E31 || c == 0xFEFF || in(c, 0x0E34, 0x0E3A) || in(c, 0x0E47, 0x0E4E) || in(c, 0x1AB0, 0x1AFF) ||
         in(c, 0x1DC0, 0x1DFF) || in(c, 0x200B, 0x200F) || in(c, 0x202A, 0x202E) || in(c, 0x2060, 0x2064) ||
         in(c, 0x20D0, 0x20FF) || in(c, 0xFE00, 0xFE0F) || in(c, 0xFE20, 0xFE2F);
}

bool half_width(char32_t c) {
  // Asked only after zero_width has said no, so the combining marks that fall inside these ranges
  // do not get a half advance.
  return c < 0x0900 || in(c, 0x1E00, 0x1FFF) || in(c, 0x0E00, 0x0EFF) || in(c, 0xFB1D, 0xFEFF) ||
         in(c, 0xFF61, 0xFF9F);
}

}  // namespace

std::int32_t character_advance(char32_t c, std::int32_t spacing, std::int32_t half, std::int32_t full) {
  // Returns before the spacing is added: a base letter followed by a combining mark is as wide as
  // the letter alone.
  if (zero_width(c)) return 0;
  return spacing + (half_width(c) ? half : full);
}

std::expected<VmValue, VmError> measure_text(VmThread& thread, RuntimeHost& runtime) {
  (void)pop_value(thread);
  (void)pop_value(thread);
  const std::int32_t scale = pop_int(thread);
  const std::int32_t size = pop_int(thread);
  const std::int32_t slot = pop_int(thread);
  const std::vector<std::uint8_t> bytes = QM_TRY(pop_text_arg(thread));
  const auto output = static_cast<std::uint32_t>(pop_int(thread));

  // All seven values are off the stack by now, so a status return leaves it as balanced as a
  // success. When several arguments are bad, the slot is reported first, then the size, then the
  // scale.
  if (!runtime.font_slot_registered(slot)) return VmValue::Int(static_cast<std::int32_t>(kMeasureNoFont));
  if (size < 4 || size > 200) return VmValue::Int(static_cast<std::int32_t>(kMeasureBadSize));
  if (scale < 25 || scale > 200) return VmValue::Int(static_cast<std::int32_t>(kMeasureBadScale));

  const bool utf8 = vm_strings_are_utf8(thread);
  const script::TextEncoding encoding = thread.game_text_encoding.value_or(script::TextEncoding::ShiftJis);
  std::string text;
  if (auto strict = utf8 ? platform::text::decode_strict(platform::text::Charset::Utf8, bytes) : std::nullopt)
    text = std::move(*strict);
  else
    text = platform::text::decode(script::to_charset(encoding), bytes).text;  // a byte-order mark decides first
  std::optional<std::string> translated = runtime.translate_dialogue_text(text);
  if (translated) text = std::move(*translated);

  // Sizes are at most 200 and scales at most 200: the products stay far inside 32 bits.
  const std::int32_t half = size * scale / 200;
  // Both divisions drop the fraction separately, so two halves may be less than a full: size 25 at
  // scale 100 gives 12 and 25.
  const std::int32_t full = size * scale / 100;
  const std::int32_t spacing = runtime.text_spacing();
  std::int64_t total = 0;
  if (translated || utf8) {
    for (std::size_t pos = 0; pos < text.size();) {
      const platform::text::Utf8Char c = platform::text::next_utf8(text, pos);
      total += character_advance(c.code_point, spacing, half, full);
      pos += c.length;
    }
  } else {
    for (std::size_t i = 0; i < bytes.size();) {
      // A lead byte at the end of the text, or before a zero byte, counts as a single half-width
      // character.
      const bool pair = i + 1 < bytes.size() && script::is_double_byte_lead(bytes[i], encoding) && bytes[i + 1] != 0;
      total += spacing + (pair ? full : half);
      i += pair ? 2 : 1;
    }
  }
  // Every advance included spacing, but it belongs only between characters, so the last one is
  // taken off. Three half-width letters at size 24, scale 100 and spacing 2 total 3 * 14 = 42, and
  // 40 is written.
  QM_TRY(write_vm_int(thread, output, 2, static_cast<std::uint32_t>(total - spacing)));
  return VmValue::Int(0);
}

}  // namespace quillmere::vm
