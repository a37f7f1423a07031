// The input is a compiled scenario script (or a bare code image) whose strings are sampled for the text
// encoding probe, starting from samples of several lengths; the sample then goes through the decision,
// the encoding detector included. The sample's bounds are checked on every input.

#include <cstdlib>
#include <vector>

#include "fuzz/fuzz_target.hpp"
#include "platform/text/encoding_detector.hpp"
#include "quillmere-app/files/src/script_text_sample.hpp"
#include "quillmere-app/files/src/text_encoding.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quillmere::fuzz::quiet_log();
  const auto image = quillmere::fuzz::input(data, size);
  static const auto detector = quillmere::platform::text::uchardet_detector();
  for (const std::size_t start : {std::size_t{0}, std::size_t{0xE000 - 1}, std::size_t{65'530}}) {
    std::vector<std::uint8_t> sample(start, 0x82);
    quillmere::app::collect_script_text_sample(image, sample);
    const std::size_t limit = start < quillmere::app::kTextSampleShortBelow
                                  ? start + quillmere::app::kTextSampleCallBytes
                                  : quillmere::app::kTextSampleMaxBytes;
    if (sample.size() > limit || sample.size() > quillmere::app::kTextSampleMaxBytes) std::abort();
    if (sample.size() > start && sample.back() != '\n') std::abort();
    (void)quillmere::app::decide_text_encoding(std::span(sample).subspan(start), *detector);
  }
  return 0;
}
