#include "quillmere-app/host/src/sjis_fit.hpp"

#include <random>
#include <string>

#include <gtest/gtest.h>
#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/uchar.h>

#include "platform/text/utf8.hpp"

namespace quillmere::app {
namespace {

const std::string kSjisKanaA = "\xE3\x81\x82";  // あ (two bytes in Shift_JIS)
const std::string kSjisKanaI = "\xE3\x81\x84";  // い

std::string sjis_repeated(std::string_view piece, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += piece;
  return out;
}

struct FitCase {
  std::string text;
  std::uint64_t max_bytes;
  FitMode mode;
  std::string expected;
};

TEST(EncodeSjisWithMode, KeepsTheModesCharactersWithinTheEncodedLimit) {
  const FitCase cases[] = {
      {"-12a3", 8, FitMode::SignedDigits, "-123"},  // a "-" only as the very first character
      {"1-2", 8, FitMode::SignedDigits, "12"},
      {"a-1", 8, FitMode::SignedDigits, "1"},       // not first in the input, even after dropped characters
      {"ab-" + kSjisKanaA + "1", 8, FitMode::Alphanumeric, "ab1"},
      {"12345", 4, FitMode::Alphanumeric, "1234"},
      {kSjisKanaA + kSjisKanaI, 3, FitMode::All, kSjisKanaA},                // adding い would make four bytes
      {"\xE6\xBC\xA2\xE5\xAD\x97\xE6\x96\x87", 4, FitMode::All, "\xE6\xBC\xA2\xE5\xAD\x97"},
      {kSjisKanaA + "b" + kSjisKanaI, 0, FitMode::All, kSjisKanaA + "b" + kSjisKanaI},  // 0 never cuts
      {"-x9", 0, FitMode::SignedDigits, "-9"},          // ... but still filters
      {kSjisKanaA + "b", 2, FitMode::All, kSjisKanaA},                   // a later, shorter character is not tried
      {"a\xF0\x9F\x98\x80", 8, FitMode::All, "a"},       // U+1F600 counts as "&#128512;" (9 bytes)
      {"a\xF0\x9F\x98\x80", 10, FitMode::All, "a\xF0\x9F\x98\x80"},
      {"\xFF" "x", 9, FitMode::All, "\xEF\xBF\xBD" "x"},  // ill-formed bytes read as U+FFFD ("&#65533;")
  };
  for (const FitCase& c : cases)
    EXPECT_EQ(encode_sjis_with_mode(c.text, c.max_bytes, c.mode), c.expected) << c.text << " / " << c.max_bytes;
}

TEST(EncodeSjisWithMode, ModeBytesAboveOneKeepLettersAndDigits) {
  EXPECT_EQ(fit_mode_from_byte(0), FitMode::All);
  EXPECT_EQ(fit_mode_from_byte(1), FitMode::SignedDigits);
  EXPECT_EQ(fit_mode_from_byte(7), FitMode::Alphanumeric);
}

TEST(EncodeSjisTruncated, StaysBelow256EncodedBytes) {
  const std::string letters = sjis_repeated("a", 255);
  EXPECT_EQ(encode_sjis_truncated(letters), letters);
  EXPECT_EQ(encode_sjis_truncated(letters + "b"), letters);
  EXPECT_EQ(encode_sjis_truncated(sjis_repeated(kSjisKanaA, 128)), sjis_repeated(kSjisKanaA, 127));  // 254 bytes; 128 would reach 256
  EXPECT_EQ(encode_sjis_truncated(sjis_repeated(kSjisKanaA, 127) + "z"), sjis_repeated(kSjisKanaA, 127) + "z");
  // An unencodable character past the limit counts with its reference: "&#128512;" is 9 bytes.
  EXPECT_EQ(encode_sjis_truncated(sjis_repeated("a", 247) + "\xF0\x9F\x98\x80"), sjis_repeated("a", 247));
  EXPECT_EQ(encode_sjis_truncated("\xFF"), "\xFF");  // short texts pass unchanged, bytes and all
}

TEST(LegacyTextWidth, TwoByteCharactersTakeACellAndOneByteHalf) {
  struct Case {
    std::string text;
    std::uint32_t cell;
    std::uint32_t width;
  };
  const Case cases[] = {
      {"A" + kSjisKanaA, 24, 36},
      {"A" + kSjisKanaA, 25, 37},  // half of 25 is 12
      {"", 24, 0},
      {"\xEF\xBD\xB1", 24, 12},        // half-width katakana ｱ is one byte
      {"\xF0\x9F\x98\x80", 24, 24},    // a reference is longer than one byte
      {sjis_repeated(kSjisKanaA, 3), 0xFFFFFFFFu, 0xFFFFFFFFu},  // held at the u32 maximum
  };
  for (const Case& c : cases) EXPECT_EQ(legacy_text_width(c.text, c.cell), c.width) << c.text << " / " << c.cell;
}

// The fit against an independent encoder: ICU's code page 932 converter with decimal references for
// what it cannot encode. The two tables differ only where WHATWG and code page 932 disagree.
class IcuShiftJis {
public:
  IcuShiftJis() {
    UErrorCode status = U_ZERO_ERROR;
    converter_ = ucnv_open("windows-31j", &status);
    if (U_FAILURE(status)) return;
    ucnv_setFromUCallBack(converter_, UCNV_FROM_U_CALLBACK_ESCAPE, UCNV_ESCAPE_XML_DEC, nullptr, nullptr, &status);
  }
  ~IcuShiftJis() { ucnv_close(converter_); }
  IcuShiftJis(const IcuShiftJis&) = delete;
  IcuShiftJis& operator=(const IcuShiftJis&) = delete;

  [[nodiscard]] bool usable() const { return converter_ != nullptr; }
  std::size_t encoded_length(const std::u16string& text) {
    UErrorCode status = U_ZERO_ERROR;
    char out[4096];
    ucnv_resetFromUnicode(converter_);
    const int32_t length = ucnv_fromUChars(converter_, out, sizeof out, text.data(),
                                           static_cast<int32_t>(text.size()), &status);
    return U_FAILURE(status) ? 0 : static_cast<std::size_t>(length);
  }
  // The oracle's fit: characters taken while the encoding of the answer so far plus the next stays
  // within `max_bytes`.
  std::u16string fit(const std::u16string& text, std::size_t max_bytes) {
    std::u16string answer;
    for (char16_t c : text) {
      std::u16string candidate = answer + c;
      if (encoded_length(candidate) > max_bytes) break;
      answer = std::move(candidate);
    }
    return answer;
  }

private:
  UConverter* converter_ = nullptr;
};

// Where the WHATWG encoder and code page 932 disagree on the length: U+0080, U+00A5 and U+203E are one
// byte to WHATWG, U+2212 is U+FF0D's two bytes; the user-defined area U+E000..U+E757 and U+F86F only code
// page 932 encodes. (U+FF5E and U+301C differ in their bytes, not in their length.)
bool sjis_tables_differ(char16_t c) {
  return c == 0x0080 || c == 0x00A5 || c == 0x203E || c == 0x2212 || c == 0xF86F || (c >= 0xE000 && c <= 0xE757);
}

TEST(EncodeSjisWithMode, AgreesWithIcusConverterOutsideTheKnownTableDifferences) {
  IcuShiftJis icu;
  ASSERT_TRUE(icu.usable());
  std::mt19937 random(86);
  std::uniform_int_distribution<int> bmp(0x20, 0xFFFD);
  std::uniform_int_distribution<int> length(1, 12);
  std::uniform_int_distribution<int> limit(1, 24);
  int compared = 0;
  for (int sample = 0; sample < 10000; ++sample) {
    std::u16string text;
    const int n = length(random);
    while (static_cast<int>(text.size()) < n) {
      const auto c = static_cast<char16_t>(bmp(random));
      if (c >= 0xD800 && c <= 0xDFFF) continue;  // surrogates are no characters
      // ICU drops an unencodable default-ignorable character instead of calling back: no oracle there.
      if (u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT)) continue;
      text += c;
    }
    std::string utf8;
    for (char16_t c : text) platform::text::append_utf8(utf8, c);
    const auto max_bytes = static_cast<std::size_t>(limit(random));
    std::string expected;
    for (char16_t c : icu.fit(text, max_bytes)) platform::text::append_utf8(expected, c);
    const std::string fitted = encode_sjis_with_mode(utf8, max_bytes, FitMode::All);
    if (fitted == expected) {
      ++compared;
      continue;
    }
    bool known = false;
    for (char16_t c : text) known = known || sjis_tables_differ(c);
    EXPECT_TRUE(known) << "sample " << sample << " differs: " << utf8 << " / " << max_bytes;
  }
  EXPECT_GT(compared, 9000);
}

}  // namespace
}  // namespace quillmere::app
