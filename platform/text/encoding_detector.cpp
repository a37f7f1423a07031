/*
 * Puts the uchardet library behind the detector interface and narrows its answer to the engine's
 * encodings. Each guess opens a handle, feeds it the whole sample, closes the stream and then
 * looks the reported name up in a small table. A failure along the way ends in the same Shift_JIS
 * answer as an unknown name.
 */
#include "platform/text/encoding_detector.hpp"

#include <uchardet.h>

#include <array>
#include <utility>

namespace quillmere::platform::text {
namespace {

bool equals_ascii_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Folds A to Z only and leaves other bytes as they are, so the result does not depend on the
    // locale.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

class UchardetDetector final : public EncodingDetector {
public:
  Charset guess(std::span<const std::uint8_t> sample) const override {
    // One handle per call: uchardet's handles carry the state of a stream, and a guess is one stream.
    const std::unique_ptr<uchardet, void (*)(uchardet_t)> handle(uchardet_new(), uchardet_delete);
    if (!handle) return Charset::ShiftJis;
    if (uchardet_handle_data(handle.get(), reinterpret_cast<const char*>(sample.data()), sample.size()) != 0)
      return Charset::ShiftJis;
    // Ends the stream before the name is read, since uchardet settles its answer here.
    uchardet_data_end(handle.get());
    const char* name = uchardet_get_charset(handle.get());
    return charset_for_detector_name(name ? std::string_view(name) : std::string_view());
  }
};

}  // namespace

Charset charset_for_detector_name(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, Charset>, 5> kNames = {{
      {"GB18030", Charset::Gbk},
      {"GB2312", Charset::Gbk},
      {"EUC-KR", Charset::EucKr},
      {"UHC", Charset::EucKr},
      {"WINDOWS-1251", Charset::Windows1251},
  }};
  for (const auto& [known, charset] : kNames)
    if (equals_ascii_ignoring_case(name, known)) return charset;
  return Charset::ShiftJis;
}

std::unique_ptr<EncodingDetector> uchardet_detector() { return std::make_unique<UchardetDetector>(); }

}  // namespace quillmere::platform::text
