// Compares the decoders and encoders with a JavaScript implementation of the WHATWG Encoding Standard
// (@exodus/bytes, installed by scripts/setup into tools/charsets/node_modules) over every one- and
// two-byte input, every code point up to U+2FFFF and, for GBK, every four-byte sequence.
//
// The reference is that package, run through `node`, and NOT Node's built-in TextDecoder: on this
// machine the built-in one goes through ICU's converters, whose legacy mappings differ from the
// standard's (shift_jis 0x80, gbk 0xA2E3 and four-byte sequences, several big5 codes).

#include "platform/text/charset.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/testing/hex.hpp"

namespace quillmere::platform::text {
namespace {

const std::filesystem::path kToolDir = std::filesystem::path(QUILLMERE_SOURCE_DIR) / "tools" / "charsets";

// Why the reference cannot run here, or nothing when it can.
std::optional<std::string> reference_unavailable() {
  if (std::system("node --version >/dev/null 2>&1") != 0) return "node is not installed";
  if (!std::filesystem::exists(kToolDir / "node_modules" / "@exodus" / "bytes" / "package.json"))
    return "@exodus/bytes is not installed (run: npm ci --prefix tools/charsets)";
  return std::nullopt;
}

std::string run_reference(const std::string& encoding, const std::string& mode) {
  const std::string command = "node '" + (kToolDir / "reference.mjs").string() + "' " + encoding + " " + mode;
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[65536];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  const int status = pclose(pipe);
  EXPECT_EQ(status, 0) << command;
  return out;
}

using quillmere::testing::hex;

struct Named {
  Charset charset;
  const char* name;       // the standard's name, as the reference takes it
  const char* test_name;  // letters only, for the test's name
};

void PrintTo(const Named& named, std::ostream* os) { *os << named.name; }

class CharsetReference : public ::testing::TestWithParam<Named> {
protected:
  void SetUp() override {
    if (auto why = reference_unavailable()) GTEST_SKIP() << "reference implementation unavailable: " << *why;
  }
};

TEST_P(CharsetReference, DecodesEveryShortInputLikeTheStandard) {
  const Named param = GetParam();
  const std::string expected = run_reference(param.name, "short");
  std::size_t pos = 0;
  int failures = 0;
  const auto check = [&](std::vector<std::uint8_t> input) {
    ASSERT_LE(pos + 4, expected.size()) << "reference output ended early";
    std::uint32_t length = 0;
    for (int k = 3; k >= 0; --k) length = length << 8 | static_cast<std::uint8_t>(expected[pos + k]);
    const std::string want = expected.substr(pos + 4, length);
    pos += 4 + length;
    // A leading FE FF or FF FE is a byte-order mark to decode(), which leaves no text after it.
    const bool bom = input.size() == 2 && ((input[0] == 0xFE && input[1] == 0xFF) || (input[0] == 0xFF && input[1] == 0xFE));
    const bool want_errors = want.find("\xEF\xBF\xBD") != std::string::npos;
    const DecodeResult got = decode(param.charset, input);
    const std::optional<std::string> strict = decode_strict(param.charset, input);  // never sniffs a mark
    const bool ok = got.text == (bom ? std::string() : want) && got.had_errors == (!bom && want_errors) &&
                    strict == (want_errors ? std::nullopt : std::optional<std::string>(want));
    if (!ok && ++failures <= 20) ADD_FAILURE() << param.name << " " << hex(input) << ": got '" << got.text << "'";
  };
  for (int b = 0; b < 256; ++b) check({static_cast<std::uint8_t>(b)});
  for (int v = 0; v < 65536; ++v) check({static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v & 0xFF)});
  EXPECT_EQ(pos, expected.size());
  EXPECT_EQ(failures, 0);
}

TEST_P(CharsetReference, EncodesEveryCodePointLikeTheStandard) {
  const Named param = GetParam();
  const std::string expected = run_reference(param.name, "encode");
  std::size_t pos = 0;
  int failures = 0;
  for (char32_t cp = 0; cp < 0x30000; ++cp) {
    ASSERT_LT(pos, expected.size()) << "reference output ended early";
    const std::size_t length = static_cast<std::uint8_t>(expected[pos]);
    const std::vector<std::uint8_t> want(expected.begin() + static_cast<std::ptrdiff_t>(pos + 1),
                                         expected.begin() + static_cast<std::ptrdiff_t>(pos + 1 + length));
    pos += 1 + length;
    const auto got = encode_code_point(param.charset, cp);
    const bool ok = length == 0 ? !got.has_value() : got && std::ranges::equal(got->span(), want);
    if (!ok && ++failures <= 20)
      ADD_FAILURE() << param.name << " U+" << std::hex << static_cast<std::uint32_t>(cp) << ": want " << hex(want)
                    << "got " << (got ? hex(got->span()) : std::string("nothing"));
  }
  EXPECT_EQ(pos, expected.size());
  EXPECT_EQ(failures, 0);
}

INSTANTIATE_TEST_SUITE_P(Legacy, CharsetReference,
                         ::testing::Values(Named{Charset::ShiftJis, "shift_jis", "ShiftJis"},
                                           Named{Charset::Gbk, "gbk", "Gbk"}, Named{Charset::EucKr, "euc-kr", "EucKr"},
                                           Named{Charset::Big5, "big5", "Big5"},
                                           Named{Charset::Windows1251, "windows-1251", "Windows1251"}),
                         [](const auto& info) { return std::string(info.param.test_name); });

TEST(CharsetReferenceGbk, DecodesEveryFourByteSequenceLikeTheStandard) {
  if (auto why = reference_unavailable()) GTEST_SKIP() << "reference implementation unavailable: " << *why;
  const std::string expected = run_reference("gbk", "four");
  std::vector<std::uint8_t> input;
  input.reserve(126 * 10 * 126 * 10 * 4);
  for (int a = 0x81; a <= 0xFE; ++a)
    for (int b = 0x30; b <= 0x39; ++b)
      for (int c = 0x81; c <= 0xFE; ++c)
        for (int d = 0x30; d <= 0x39; ++d)
          input.insert(input.end(), {static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b),
                                     static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(d)});
  const DecodeResult got = decode(Charset::Gbk, input);
  if (got.text == expected) return;
  // Every sequence gives exactly one code point; find the first that differs.
  std::size_t i = 0;
  while (i < got.text.size() && i < expected.size() && got.text[i] == expected[i]) ++i;
  std::size_t sequence = 0;
  for (std::size_t k = 0; k < i; ++k) sequence += (static_cast<std::uint8_t>(expected[k]) & 0xC0) != 0x80;
  FAIL() << "first difference in sequence " << hex(std::span(input).subspan((sequence - (sequence > 0)) * 4, 8));
}

}  // namespace
}  // namespace quillmere::platform::text
