#pragma once
// Character-set conversion between UTF-8 and the game encodings, with the mapping tables and the
// decoder and encoder algorithms of the WHATWG Encoding Standard. The tables are generated data
// (see tools/charsets/); nothing here depends on the system's iconv or locale.
//
// All functions are pure and thread-safe.

#include <array>
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::platform::text {

enum class Charset : std::uint8_t {
  ShiftJis,     // "shift_jis" (code page 932 as the standard defines it)
  Gbk,          // "gbk" (decoded as GB18030, encoded without four-byte sequences)
  EucKr,        // "euc-kr" (code page 949)
  Big5,         // "big5"
  Windows1251,  // "windows-1251"
  Utf8,
  Utf16Le,
  Utf16Be,
};

// The standard's name of the encoding ("shift_jis", "gbk", "euc-kr", "big5", "windows-1251", "utf-8",
// "utf-16le", "utf-16be").
[[nodiscard]] std::string_view charset_name(Charset charset);

// Looks up one of the standard's labels ("shift_jis", "sjis", "ms_kanji", "windows-31j", "x-gbk",
// "gb2312", "windows-949", "cp1251", "utf-16", ...), ASCII case-insensitively and with surrounding ASCII
// whitespace ignored. Labels of encodings this component does not carry ("gb18030", "iso-8859-5", ...)
// and names the standard does not list (for example "cp932" or "cp949") give nothing.
[[nodiscard]] std::optional<Charset> charset_from_label(std::string_view label);

struct DecodeResult {
  std::string text;         // UTF-8
  bool had_errors = false;  // a malformed or unmapped sequence became U+FFFD
};

// Decode with replacement. A leading byte-order mark (EF BB BF, FF FE, FE FF) overrides `charset`
// (UTF-8, UTF-16LE, UTF-16BE) and is removed.
[[nodiscard]] DecodeResult decode(Charset charset, std::span<const std::uint8_t> bytes);

// Decode without replacement: nothing when any sequence is malformed or unmapped. No byte-order-mark
// sniffing: the bytes are taken as `charset`.
[[nodiscard]] std::optional<std::string> decode_strict(Charset charset, std::span<const std::uint8_t> bytes);

struct EncodeResult {
  std::vector<std::uint8_t> bytes;
  bool had_errors = false;  // at least one character became a numeric character reference
};

// Encode UTF-8 text; a character the encoding cannot represent becomes "&#" decimal ";" (so U+FFFD
// becomes "&#65533;"). Invalid UTF-8 in `text` is treated as U+FFFD. UTF-16 targets are encoded
// without a byte-order mark.
[[nodiscard]] EncodeResult encode(Charset charset, std::string_view text);

// The bytes of one encoded character (1 to 4); used like a small container.
class CodePointBytes {
public:
  CodePointBytes() = default;
  CodePointBytes(std::initializer_list<std::uint8_t> bytes);

  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] const std::uint8_t* data() const { return bytes_.data(); }
  [[nodiscard]] const std::uint8_t* begin() const { return bytes_.data(); }
  [[nodiscard]] const std::uint8_t* end() const { return bytes_.data() + size_; }
  [[nodiscard]] std::uint8_t operator[](std::size_t i) const { return bytes_[i]; }
  [[nodiscard]] std::span<const std::uint8_t> span() const { return {bytes_.data(), size_}; }
  friend bool operator==(const CodePointBytes& a, const CodePointBytes& b) {
    return std::ranges::equal(a.span(), b.span());
  }

private:
  std::array<std::uint8_t, 4> bytes_{};
  std::uint8_t size_ = 0;
};

// The bytes of one code point in `charset` (the standard's encoder for one character: Shift_JIS maps
// U+00A5 to 0x5C, U+203E to 0x7E and U+2212 like U+FF0D; GBK never gives four-byte sequences), or
// nothing when it cannot be represented. Surrogates and values above U+10FFFF give nothing.
[[nodiscard]] std::optional<CodePointBytes> encode_code_point(Charset charset, char32_t code_point);

// Streaming Shift_JIS decoding without replacement. Each call decodes from `input` into `output`
// (UTF-8) and stops at the end of the input, when the output cannot take the next character, or at the
// first malformed sequence. After a lead byte followed by an ASCII byte it reports the lead byte alone
// as malformed and leaves the ASCII byte unread. The codes 0xF040..0xF9FC decode to U+E000..U+E757.
class ShiftJisStreamDecoder {
public:
  enum class Status : std::uint8_t { InputEmpty, OutputFull, Malformed };

  struct Result {
    Status status;
    std::size_t bytes_read;     // input bytes consumed by this call
    std::size_t bytes_written;  // output bytes produced by this call
    // For Malformed: the malformed bytes are input[bytes_read - read_after - malformed_length,
    // bytes_read - read_after); a lead byte left pending by an earlier call counts as read before
    // this input, so the start may lie before input[0]. malformed_length is 1 (a lone byte, or a lead
    // byte whose ASCII follower stays unread) or 2 (a lead and a non-ASCII byte that do not form a
    // character); read_after is always 0 for Shift_JIS.
    std::size_t malformed_length = 0;
    std::size_t read_after = 0;
  };

  // `last`: no more input follows, so a lead byte at the very end is malformed rather than pending.
  // Nothing is consumed for a character that does not fit the output (a character needs 1 to 3
  // bytes): after OutputFull the call continues at input[bytes_read], with this decoder, or with a
  // fresh one when `last` was set (only a lead byte at the end of a non-last input is held over).
  Result decode(std::span<const std::uint8_t> input, std::span<char> output, bool last);

private:
  std::uint8_t pending_lead_ = 0;
};

}  // namespace quillmere::platform::text
