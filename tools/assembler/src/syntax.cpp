/*
 * Turns text literals into bytes and bytes back into literals, and maps the script mnemonics to
 * selectors. Both directions share one table that pairs an encoding word with its charset and
 * byte-order mark: the encoder looks an entry up by word, the reverse by the mark at the start of
 * the bytes. The reverse direction escapes the decoded text, builds a literal and feeds it through
 * the encoder again, so an escape written by one function must be understood by the other.
 */
#include "tools/assembler/src/syntax.hpp"

#include <fmt/format.h>

#include "quillmere-script/src/code_text.hpp"
#include "quillmere-script/src/instruction.hpp"
#include "quillmere-script/src/opcodes.hpp"

namespace quillmere::assembler {

using platform::text::Charset;

std::optional<int> script_extension_alias(std::string_view mnemonic) {
  if (mnemonic == "script_ret") return script::kSelectorScriptRet;
  if (mnemonic == "script_load") return script::kSelectorScriptLoad;
  if (mnemonic == "script_free") return script::kSelectorScriptFree;
  if (mnemonic == "script_call") return -1;
  return std::nullopt;
}

namespace {

struct Encoding {
  std::string_view word;
  Charset charset;
  std::vector<std::uint8_t> bom;
};

// The first entry must stay first: both functions take it by index when no word or no mark is
// found. Its empty mark is also what makes string_literal_for write no encoding word.
const Encoding kEncodings[] = {
    {"sjis", Charset::ShiftJis, {}},
    {"utf8", Charset::Utf8, {0xEF, 0xBB, 0xBF}},
    {"utf16le", Charset::Utf16Le, {0xFF, 0xFE}},
    {"utf16be", Charset::Utf16Be, {0xFE, 0xFF}},
};

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> encode_string_literal(std::string_view args) {
  const std::size_t quote = args.find('"');
  // The size test rejects a lone quote, which would otherwise serve as opening and closing quote
  // at once: there `quote` is 0 and the size 1 is below 2.
  if (quote == std::string_view::npos || args.size() < quote + 2 || args.back() != '"')
    return std::unexpected(std::string("expected a text literal \"...\""));
  std::string_view word = args.substr(0, quote);
  while (!word.empty() && (word.back() == ' ' || word.back() == '\t')) word.remove_suffix(1);
  const Encoding* encoding = &kEncodings[0];
  if (!word.empty()) {
    encoding = nullptr;
    for (const Encoding& e : kEncodings)
      if (e.word == word || (word == "cp932" && e.charset == Charset::ShiftJis)) encoding = &e;
    if (encoding == nullptr) return std::unexpected(fmt::format("unknown text encoding '{}'", word));
  }

  // The mark goes in before any text, so even `utf8 ""` gives EF BB BF 00.
  std::vector<std::uint8_t> out = encoding->bom;
  std::string pending;  // UTF-8 text not encoded yet
  // Text is encoded in runs, and a raw byte must first push out the run before it or the bytes
  // would change order. For `a\x80b`, `a` is encoded, 80 is appended, and `b` waits for the flush
  // after the loop.
  auto flush = [&]() -> std::expected<void, std::string> {
    if (pending.empty()) return {};
    auto bytes = script::encode_text_strict(encoding->charset, pending);
    if (!bytes) return std::unexpected(fmt::format("text \"{}\" cannot be encoded as {}", pending, encoding->word));
    out.insert(out.end(), bytes->begin(), bytes->end());
    pending.clear();
    return {};
  };
  const std::string_view body = args.substr(quote + 1, args.size() - quote - 2);
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (c == '"') return std::unexpected(std::string("unescaped '\"' inside a text literal"));
    if (c != '\\') {
      pending += c;
      continue;
    }
    if (++i >= body.size()) return std::unexpected(std::string("text literal ends in '\\'"));
    switch (body[i]) {
      case '"': pending += '"'; break;
      case '\\': pending += '\\'; break;
      case 'n': pending += '\n'; break;
      case 'r': pending += '\r'; break;
      case 't': pending += '\t'; break;
      case '0':
        if (auto r = flush(); !r) return std::unexpected(r.error());
        // One raw zero byte whatever the charset, just like the closing NUL, so in a UTF-16
        // literal it is half a code unit.
        out.push_back(0);
        break;
      case 'x': {
        // A digit past the end counts as -1, so a cut escape such as `\x8` fails in the same way
        // as a wrong digit.
        const int hi = i + 1 < body.size() ? hex_digit(body[i + 1]) : -1;
        const int lo = i + 2 < body.size() ? hex_digit(body[i + 2]) : -1;
        if (hi < 0 || lo < 0) return std::unexpected(std::string("\\x takes two hexadecimal digits"));
        if (auto r = flush(); !r) return std::unexpected(r.error());
        out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
        i += 2;
        break;
      }
      default: return std::unexpected(fmt::format("unknown escape '\\{}'", body[i]));
    }
  }
  if (auto r = flush(); !r) return std::unexpected(r.error());
  out.push_back(0);
  return out;
}

std::string escape_literal_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // The bytes are read unsigned because a UTF-8 byte above 0x7F could be negative as plain char,
  // fall below 0x20 and be escaped as a control character.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) out += fmt::format("\\x{:02X}", c);
        else out += static_cast<char>(c);
    }
  }
  return out;
}

std::optional<std::string> string_literal_for(std::span<const std::uint8_t> bytes) {
  if (bytes.empty() || bytes.back() != 0) return std::nullopt;
  const auto text_bytes = bytes.first(bytes.size() - 1);
  auto text = script::decode_code_text(text_bytes);
  if (!text) return std::nullopt;
  // The byte-order mark chose the decoding, as in the decoder.
  const Encoding* encoding = &kEncodings[0];
  for (const Encoding& e : kEncodings) {
    // Entries without a mark are skipped, since an empty mark would match the start of any bytes.
    if (!e.bom.empty() && text_bytes.size() >= e.bom.size() && std::ranges::equal(text_bytes.first(e.bom.size()), e.bom)) {
      encoding = &e;
      break;
    }
  }
  std::string literal = encoding->bom.empty() ? "" : std::string(encoding->word) + " ";
  literal += '"' + escape_literal_text(*text) + '"';
  // Only a literal that encodes back to exactly these bytes will do (some characters have two codes).
  auto again = encode_string_literal(literal);
  if (!again || !std::ranges::equal(*again, bytes)) return std::nullopt;
  return literal;
}

}  // namespace quillmere::assembler
