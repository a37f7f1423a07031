/*
 * Rewrites the UTF-8 string literals of a loaded program image in the target encoding, in place.
 * The pushes of the decoded program give the literals' offsets, then each literal is converted on
 * its own and written back over its old bytes. Nothing in the image moves, so displacements stay
 * valid.
 */
#include "quillmere-vm/src/scenario/scenario.hpp"

#include <algorithm>
#include <set>
#include <string_view>

#include "platform/bytes/checked.hpp"

#include "platform/text/charset.hpp"
#include "platform/text/utf8.hpp"
#include "quillmere-script/src/tp_program.hpp"
#include "quillmere-vm/src/memory/vm_string.hpp"

namespace quillmere::vm {

// No value means the literal stays as it is: the target is UTF-8, the bytes are not detected as
// valid UTF-8, or the result would not fit. A character the target lacks becomes '?'.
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

std::size_t recode_program_string_literals(std::span<std::uint8_t> image, script::TextEncoding target) {
  constexpr std::uint8_t kPushString = 0x05;
  const script::TpProgram program = script::load_tp_program(std::nullopt, image);
  // A set, so a literal shared by several pushes is converted and counted once.
  std::set<std::uint64_t> offsets;
  for (const script::TpInstruction& instruction : *program.instructions) {
    // A resolved text or an unresolved reference: either way the displacement names the literal.
    if (instruction.opcode.code != kPushString || instruction.operands.empty()) continue;
    const auto kind = instruction.operands[0].kind();
    if (kind != script::TpOperand::Kind::String && kind != script::TpOperand::Kind::Offset) continue;
    const std::span<const std::uint8_t> raw = instruction.raw.bytes();
    if (raw.size() < 3) continue;
    // The signed displacement counts from the instruction's own offset: at 0x100, bytes F0 FF give
    // -16, so 0xF0. The 64-bit sum lets the next line reject a negative result.
    const std::int64_t at = static_cast<std::int64_t>(instruction.offset) + platform::load_le<std::int16_t>(raw.data() + 1);
    if (at >= 0 && static_cast<std::uint64_t>(at) < image.size()) offsets.insert(static_cast<std::uint64_t>(at));
  }
  std::size_t count = 0;
  for (const std::uint64_t at : offsets) {
    const auto start = image.begin() + static_cast<std::ptrdiff_t>(at);
    const auto nul = std::find(start, image.end(), std::uint8_t{0});
    if (nul == image.end()) continue;
    const auto recoded = recode_utf8_literal(std::span<const std::uint8_t>(start, nul), target);
    if (!recoded) continue;
    // NULs fill the freed tail, so no old bytes remain: in Shift-JIS, E3 81 82 becomes 82 A0 00.
    std::fill(std::copy(recoded->begin(), recoded->end(), start), nul, std::uint8_t{0});
    ++count;
  }
  return count;
}

}  // namespace quillmere::vm
