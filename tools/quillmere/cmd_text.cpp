// quillmere text: converts game text between its encodings and UTF-8 from a shell.

#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text/charset.hpp"
#include "platform/text/utf8.hpp"
#include "quillmere-script/src/game_text.hpp"
#include "tools/quillmere/commands.hpp"

namespace quillmere::tools {
namespace {

namespace text = platform::text;

// Converts text between a named encoding and UTF-8, and passes the layout actions on to
// run_text_layout. run_text parses the arguments, then run_decode or run_encode reads the whole
// input, converts it in memory and writes the result to standard output, with notices on standard
// error. Shift_JIS takes its own path: show_escapes turns special characters into {U+...} notation
// on decoding, and read_escapes followed by encode_sjis_lossless reverses that on encoding.
constexpr std::string_view kUsage =
    "usage: quillmere text decode --encoding NAME [--raw] FILE|-\n"
    "       quillmere text encode --encoding NAME [FILE|-]\n"
    "       quillmere text shape TEXT [--rtl]\n"
    "       quillmere text markup TEXT\n"
    "       quillmere text wrap --width N --size S [--style mvk100] [--kinsoku] TEXT\n"
    "\n"
    "decode  prints the file's text as UTF-8. NAME is an encoding label such as shift_jis, sjis, gbk,\n"
    "        euc-kr, big5, windows-1251, utf-8, utf-16le. Shift_JIS is decoded losslessly: a byte that\n"
    "        does not decode is shown as {U+F7xx} (the byte is xx), and with --raw as that private-use\n"
    "        character itself. The user-defined area 0xF040..0xF9FC decodes to U+E000..U+E757 and is\n"
    "        shown as {U+Exxx} too. Other encodings show undecodable bytes as U+FFFD (and say so on\n"
    "        stderr).\n"
    "encode  reads UTF-8 (the file, or standard input for - or no file) and writes the encoded bytes to\n"
    "        standard output. For Shift_JIS the escapes come back as their bytes, written either as the\n"
    "        private-use characters or as {U+F7xx} / {U+Fllxx} (a lead byte ll and a byte xx below\n"
    "        0x40), and U+E000..U+E757 as the user-defined codes again (unlike the engine, which writes\n"
    "        &#NNN; for them), so encode gives back what decode read, except for codes that have a\n"
    "        preferred duplicate (NEC/IBM extension rows: 0xED40 comes back as 0xFA5C). Characters an\n"
    "        encoding cannot represent become &#NNN; (said on stderr).\n"
    "shape   prints one line's characters in drawing order after clustering, Arabic joining and\n"
    "        right-to-left ordering: source position, code point, the character and whether it is a\n"
    "        combining mark. --rtl shapes it in a right-to-left paragraph.\n"
    "markup  prints the plain text of a marked-up text and its style runs, ruby spans, links and\n"
    "        events, positions in characters of the plain text.\n"
    "wrap    prints the marked-up text's lines after line breaking for a wrap width and a font size\n"
    "        in pixels (Standard style, or Mvk100 with optional kinsoku), with no line limit. The\n"
    "        advances are the font-free fallback ones: half the size for narrow scripts, the size for\n"
    "        the rest.\n";

int usage_error() {
  std::fprintf(stderr, "%.*s", static_cast<int>(kUsage.size()), kUsage.data());
  return kExitUsage;
}

// Empty input is a success with no bytes; nullopt means that opening or reading failed.
std::optional<std::vector<std::uint8_t>> read_input(std::string_view path) {
  std::vector<std::uint8_t> bytes;
  if (path == "-") {
    char buffer[65536];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, stdin)) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
    // fread returns 0 both at the end of input and on an error, so the stream's error flag has to
    // tell them apart.
    if (std::ferror(stdin)) return std::nullopt;
    return bytes;
  }
  std::ifstream file{std::string(path), std::ios::binary};
  if (!file) return std::nullopt;
  bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  if (file.bad()) return std::nullopt;
  return bytes;
}

bool is_escape(char32_t cp) {
  return (cp >= script::kSingleByteEscapeBase && cp <= script::kSingleByteEscapeBase + 0xFF) ||
         script::is_valid_pair_escape(cp);
}

// The Shift_JIS user-defined area as the decoder gives it.
bool is_user_defined(char32_t cp) { return cp >= 0xE000 && cp <= 0xE757; }

// Used by both show_escapes and read_escapes, so the set of characters written as notation and the
// set read back stay the same. Change it for both directions or not at all.
bool is_shown(char32_t cp) { return is_escape(cp) || is_user_defined(cp); }

// Shift_JIS with escapes restored and the user-defined area written back as its codes; `references`
// tells whether any other character became a numeric character reference.
std::vector<std::uint8_t> encode_sjis_lossless(std::string_view s, bool& references) {
  std::vector<std::uint8_t> out;
  std::string plain;  // the text without escapes and user-defined characters, to learn about references
  // Start of the text not yet encoded. Escapes stay inside a segment and are left to
  // utf8_to_sjis_preserving; only user-defined characters split it.
  std::size_t segment = 0;
  const auto flush = [&](std::size_t end) {
    const auto bytes = script::utf8_to_sjis_preserving(s.substr(segment, end - segment));
    out.insert(out.end(), bytes.begin(), bytes.end());
  };
  for (std::size_t i = 0; i < s.size();) {
    const text::Utf8Char c = text::next_utf8(s, i);
    if (c.valid && is_user_defined(c.code_point)) {
      // The text before this character has to go out first, or the output would lose its order.
      flush(i);
      // The code is a position in rows of 188 trail values. U+E000 gives 8836, so lead 47 and
      // trail 0, which become 0xF0 0x40. U+E757 gives 10715, so lead 56 and trail 187, which
      // become 0xF9 0xFC.
      const std::uint32_t pointer = 8836 + (c.code_point - 0xE000);
      const std::uint32_t lead = pointer / 188;
      const std::uint32_t trail = pointer % 188;
      out.push_back(static_cast<std::uint8_t>(lead + (lead < 0x1F ? 0x81 : 0xC1)));
      // The larger offset from 0x3F on skips the byte 0x7F: trail 0x3E becomes 0x7E and trail 0x3F
      // becomes 0x80.
      out.push_back(static_cast<std::uint8_t>(trail + (trail < 0x3F ? 0x40 : 0x41)));
      segment = i + c.length;
    } else if (!(c.valid && is_escape(c.code_point))) {
      // Invalid UTF-8 lands here as well, so it counts in the check for references.
      plain.append(s.substr(i, c.length));
    }
    i += c.length;
  }
  flush(s.size());
  // Only the error flag of this second encoding is kept; its bytes are dropped, since out already
  // holds the result.
  references = text::encode(text::Charset::ShiftJis, plain).had_errors;
  return out;
}

// Escapes and user-defined characters as visible {U+...} notation.
std::string show_escapes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const text::Utf8Char c = text::next_utf8(s, i);
    if (c.valid && is_shown(c.code_point)) {
      // The longest code point has six hex digits, so the notation needs at most 11 bytes with its
      // terminator.
      char notation[16];
      std::snprintf(notation, sizeof notation, "{U+%X}", static_cast<unsigned>(c.code_point));
      out += notation;
    } else {
      out.append(s.substr(i, c.length));
    }
    i += c.length;
  }
  return out;
}

// {U+...} notation of escapes and user-defined characters back into those characters; other braces
// stay as they are.
std::string read_escapes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    if (s.substr(i, 3) == "{U+") {
      const std::size_t close = s.find('}', i + 3);
      // For "{U+E000}" at i = 0, close is 7 and the digits are the 4 characters from index 3.
      // Without a closing brace the digits are empty and the text is copied as it stands.
      const std::string_view digits = close == std::string_view::npos ? "" : s.substr(i + 3, close - i - 3);
      // The checks come before std::stoul because it would throw on text without digits and accept
      // a sign or leading spaces. Six hex digits also always fit its result.
      if (!digits.empty() && digits.size() <= 6 && digits.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos) {
        const auto cp = static_cast<char32_t>(std::stoul(std::string(digits), nullptr, 16));
        // "{U+41}" is well formed, but U+0041 is not a character shown this way, so it stays
        // literal text.
        if (is_shown(cp)) {
          text::append_utf8(out, cp);
          i = close + 1;
          continue;
        }
      }
    }
    // Copying byte by byte keeps multi-byte characters whole, because no byte inside a UTF-8
    // sequence can equal "{".
    out.push_back(s[i++]);
  }
  return out;
}

int run_decode(text::Charset charset, bool raw, std::string_view path) {
  const auto bytes = read_input(path);
  if (!bytes) {
    std::fprintf(stderr, "quillmere text: cannot read '%.*s'\n", static_cast<int>(path.size()), path.data());
    return kExitFailure;
  }
  std::string out;
  // raw matters only in this branch; the other encodings have no escapes to show.
  if (charset == text::Charset::ShiftJis) {
    out = script::sjis_to_utf8_preserving(*bytes);
    if (!raw) out = show_escapes(out);
  } else {
    text::DecodeResult decoded = text::decode(charset, *bytes);
    if (decoded.had_errors) std::fprintf(stderr, "quillmere text: undecodable bytes shown as U+FFFD\n");
    out = std::move(decoded.text);
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return kExitOk;
}

int run_encode(text::Charset charset, std::string_view path) {
  const auto bytes = read_input(path);
  if (!bytes) {
    std::fprintf(stderr, "quillmere text: cannot read '%.*s'\n", static_cast<int>(path.size()), path.data());
    return kExitFailure;
  }
  // A view into bytes without a copy, so bytes must outlive the conversion.
  const std::string_view input(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  std::vector<std::uint8_t> out;
  bool references = false;
  if (charset == text::Charset::ShiftJis) {
    // The notation is read for Shift_JIS only; with other encodings "{U+E000}" is encoded as those
    // eight characters.
    out = encode_sjis_lossless(read_escapes(input), references);
  } else {
    text::EncodeResult encoded = text::encode(charset, input);
    references = encoded.had_errors;
    out = std::move(encoded.bytes);
  }
  if (references)
    std::fprintf(stderr, "quillmere text: characters %.*s cannot represent were written as &#NNN;\n",
                 static_cast<int>(text::charset_name(charset).size()), text::charset_name(charset).data());
  // Written by length, since encoded text such as UTF-16 contains zero bytes. No newline is added.
  std::fwrite(out.data(), 1, out.size(), stdout);
  return kExitOk;
}

}  // namespace

int run_text(Args args) {
  if (args.empty()) return usage_error();
  if (args[0] == "--help" || args[0] == "-h") {
    std::printf("%.*s", static_cast<int>(kUsage.size()), kUsage.data());
    return kExitOk;
  }
  const std::string_view action = args[0];
  if (action == "shape" || action == "markup" || action == "wrap") {
    const int status = run_text_layout(action, args.subspan(1));
    // The layout actions report bad arguments through the status alone, and the usage text is
    // printed here.
    return status == kExitUsage ? usage_error() : status;
  }
  if (action != "decode" && action != "encode") return usage_error();
  std::optional<text::Charset> charset;
  bool raw = false;
  std::optional<std::string_view> path;
  for (std::size_t i = 1; i < args.size(); ++i) {
    // A trailing --encoding without a value fails this test and, as it starts with "-", ends in
    // the usage error. When the option is repeated, the last one wins.
    if (args[i] == "--encoding" && i + 1 < args.size()) {
      charset = text::charset_from_label(args[++i]);
      if (!charset) {
        std::fprintf(stderr, "quillmere text: unknown encoding '%.*s'\n", static_cast<int>(args[i].size()),
                     args[i].data());
        return kExitUsage;
      }
    } else if (args[i] == "--raw" && action == "decode") {
      raw = true;
    } else if (!path && (args[i] == "-" || !args[i].starts_with("-"))) {
      // Only one path is taken; a second one falls through to the usage error. A lone "-" counts
      // as a path.
      path = args[i];
    } else {
      return usage_error();
    }
  }
  if (!charset) return usage_error();
  // decode insists on a path, even if it is "-", while encode falls back to standard input.
  if (action == "decode") return path ? run_decode(*charset, raw, *path) : usage_error();
  return run_encode(*charset, path.value_or("-"));
}

}  // namespace quillmere::tools
