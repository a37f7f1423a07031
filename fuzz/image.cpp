// The input is one picture of any kind, decoded to RGBA under small picture budgets.

#include "fuzz/fuzz_target.hpp"
#include "quillmere-image/src/image.hpp"

using namespace quillmere::image;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quillmere::fuzz::quiet_log();
  const ImageLimits limits{2048, 16 << 20};
  const auto bytes = quillmere::fuzz::input(data, size);
  (void)sniff_image_kind(bytes);
  (void)image_is_grayscale(bytes);
  (void)decode_image(bytes, limits);
  return 0;
}
