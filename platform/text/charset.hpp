#pragma once
// Character-set conversion between UTF-8 and the game encodings, with the mapping tables and the
// decoder and encoder algorithms of the WHATWG Encoding Standard. The tables are generated data
// (see tools/charsets/); nothing here depends on the system's iconv or locale.
//
// All functions are pure and thread-safe.

#include <cstddef>
#include <cstdint>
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

// Looks up one of the standard's labels ("sjis", "cp932", "ms_kanji", "x-gbk", "cp949", ...), ASCII
// case-insensitively and with surrounding ASCII whitespace ignored. Labels of encodings this component
// does not carry give nothing.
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

// The bytes of one code point in `charset`, or nothing when it cannot be represented.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> encode_code_point(Charset charset, char32_t code_point);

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
    // bytes_read - read_after).
    std::size_t malformed_length = 0;
    std::size_t read_after = 0;
  };

  // `last`: no more input follows, so a lead byte at the very end is malformed rather than pending.
  Result decode(std::span<const std::uint8_t> input, std::span<char> output, bool last);

private:
  std::uint8_t pending_lead_ = 0;
};

}  // namespace quillmere::platform::text
