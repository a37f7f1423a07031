#pragma once
// A second opinion on the encoding of game text that counting characters cannot settle. The detector is
// handed one whole buffer as the final chunk, with no top-level-domain hint, and may not answer UTF-8:
// callers ask it only about text they already know is not UTF-8 line by line.
//
// The engine's detector is uchardet. It knows far more encodings than the game text can be in, so its
// answer is narrowed to the four the engine shows text in: GBK, EUC-KR, windows-1251, and Shift_JIS for
// everything else. uchardet cannot be told to leave UTF-8 out, so its UTF-8 answer counts as "something
// else" too. Detectors keep no state between calls; each call is independent and thread-safe.

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "platform/text/charset.hpp"

namespace quillmere::platform::text {

class EncodingDetector {
public:
  virtual ~EncodingDetector() = default;
  // The guess for `sample`, fed whole as the last chunk.
  [[nodiscard]] virtual Charset guess(std::span<const std::uint8_t> sample) const = 0;
};

// uchardet's charset name narrowed to the engine's encodings, ASCII case ignored: "GB18030" and
// "GB2312" give GBK, "EUC-KR" and "UHC" give EUC-KR, "WINDOWS-1251" gives windows-1251, every other name
// (UTF-8, Big5, EUC-JP, the empty "don't know" included) gives Shift_JIS.
[[nodiscard]] Charset charset_for_detector_name(std::string_view name);

// The uchardet detector.
[[nodiscard]] std::unique_ptr<EncodingDetector> uchardet_detector();

}  // namespace quillmere::platform::text
