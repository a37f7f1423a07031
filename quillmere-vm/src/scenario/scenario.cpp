#include "quillmere-vm/src/scenario/scenario.hpp"

#include <string_view>

#include "platform/text/charset.hpp"
#include "platform/text/utf8.hpp"
#include "quillmere-vm/src/memory/vm_string.hpp"

namespace quillmere::vm {

std::optional<std::vector<std::uint8_t>> recode_utf8_literal(std::span<const std::uint8_t> literal,
                                                             script::TextEncoding target) {
  if (target == script::TextEncoding::Utf8) return std::nullopt;
  if (script::detect_text_kind(literal) != script::TextKind::Utf8) return std::nullopt;
  const std::string_view text(reinterpret_cast<const char*>(literal.data()), literal.size());
  if (!is_valid_utf8(text)) return std::nullopt;

  const platform::text::Charset charset = script::to_charset(target);
  std::vector<std::uint8_t> out;
  out.reserve(literal.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = platform::text::next_utf8(text, i);
    i += c.length;
    if (const auto bytes = platform::text::encode_code_point(charset, c.code_point))
      out.insert(out.end(), bytes->begin(), bytes->end());
    else
      out.push_back('?');
    // Longer than the literal: writing it would run past the literal's NUL into whatever follows.
    if (out.size() > literal.size()) return std::nullopt;
  }
  return out;
}

}  // namespace quillmere::vm
