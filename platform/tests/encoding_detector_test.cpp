/*
 * Checks how an encoding is picked for bytes of unknown origin: first the mapping from a
 * detector's charset name to an engine charset, then the guess made from the bytes themselves. The
 * sample sentences are UTF-8 literals that encode() turns into the legacy charset before guess()
 * sees them, so the second test leans on the encoder as much as on the detector. Shift_JIS is the
 * fallback in both.
 */
#include "platform/text/encoding_detector.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace quillmere::platform::text {
namespace {

TEST(EncodingDetector, DetectorNamesNarrowToTheEngineEncodings) {
  const std::vector<std::pair<std::string, Charset>> cases = {
      {"GB18030", Charset::Gbk},        {"gb2312", Charset::Gbk},         {"EUC-KR", Charset::EucKr},
      {"UHC", Charset::EucKr},          {"WINDOWS-1251", Charset::Windows1251},
      {"windows-1251", Charset::Windows1251},
      // Everything else, UTF-8 included (the detector cannot be told to leave it out), is Shift_JIS.
      {"UTF-8", Charset::ShiftJis},     {"SHIFT_JIS", Charset::ShiftJis}, {"EUC-JP", Charset::ShiftJis},
      {"BIG5", Charset::ShiftJis},      {"EUC-TW", Charset::ShiftJis},    {"KOI8-R", Charset::ShiftJis},
      {"ASCII", Charset::ShiftJis},     {"", Charset::ShiftJis},          {"GB18030 ", Charset::ShiftJis},
  };
  // The last row, a known name with a trailing blank, falls back to Shift_JIS, so names are
  // compared whole and not by prefix.
  for (const auto& [name, charset] : cases) EXPECT_EQ(charset_for_detector_name(name), charset) << name;
}

// Repeating the text gives a detector that works by statistics more to go on than one short
// sentence.
std::vector<std::uint8_t> encoded(Charset charset, std::string_view text, int times) {
  std::vector<std::uint8_t> out;
  for (int i = 0; i < times; ++i) {
    const EncodeResult bytes = encode(charset, text);
    out.insert(out.end(), bytes.bytes.begin(), bytes.bytes.end());
    out.push_back('\n');
  }
  return out;
}

TEST(EncodingDetector, UchardetGuessesGameText) {
  const auto detector = uchardet_detector();
  EXPECT_EQ(detector->guess(encoded(Charset::Gbk, "这是一个简体中文的句子，我们今天去学校学习汉语。", 8)), Charset::Gbk);
  EXPECT_EQ(detector->guess(encoded(Charset::EucKr, "안녕하세요. 오늘은 날씨가 정말 좋습니다. 학교에 갑니다.", 8)),
            Charset::EucKr);
  EXPECT_EQ(detector->guess(encoded(Charset::Windows1251, "Привет, как дела? Сегодня хорошая погода для прогулки.", 8)),
            Charset::Windows1251);
  EXPECT_EQ(detector->guess(encoded(Charset::ShiftJis, "今日はとても良い天気ですね。学校へ行きましょう。", 8)),
            Charset::ShiftJis);
  // Its UTF-8 answer is not taken.
  const std::string utf8 = "これは日本語の文章です。今日はとても良い天気ですね。";
  EXPECT_EQ(detector->guess(std::vector<std::uint8_t>(utf8.begin(), utf8.end())), Charset::ShiftJis);
  // With no bytes there is no evidence, and the fallback is the answer.
  EXPECT_EQ(detector->guess({}), Charset::ShiftJis);
}

}  // namespace
}  // namespace quillmere::platform::text
