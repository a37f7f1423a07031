/*
 * Decodes valid UTF-8 one code point at a time and encodes each again in the target encoding;
 * input that needs no change or cannot be decoded yields nothing.
 */
#include "quillmere-vm/src/text_recode.hpp"

#include <algorithm>
#include <string_view>

#include "platform/text/charset.hpp"
#include "platform/text/utf8.hpp"
#include "quillmere-vm/src/vm_string.hpp"

namespace quillmere::vm {

std::optional<std::vector<std::uint8_t>> recode_utf8_text(std::span<const std::uint8_t> bytes,
                                                          script::TextEncoding target) {
  if (target == script::TextEncoding::Utf8) return std::nullopt;
  if (std::ranges::all_of(bytes, [](std::uint8_t b) { return b < 0x80; })) return std::nullopt;
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // One malformed sequence rejects the whole input, so the loop decodes well-formed characters and
  // never returns half-converted text.
  if (!is_valid_utf8(text)) return std::nullopt;

  const platform::text::Charset charset = script::to_charset(target);
  std::vector<std::uint8_t> out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const platform::text::Utf8Char c = platform::text::next_utf8(text, pos);
    pos += c.length;
    if (const auto encoded = platform::text::encode_code_point(charset, c.code_point)) {
      // A character may change length: U+3042 is E3 81 82 in UTF-8 but 82 A0 in Shift_JIS.
      out.insert(out.end(), encoded->begin(), encoded->end());
    } else {
      out.push_back('?');
    }
  }
  return out;
}

}  // namespace quillmere::vm
