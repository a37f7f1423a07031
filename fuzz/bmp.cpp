// The input is one BMP file, through every entry the bitmap layer uses.

#include "fuzz/fuzz_target.hpp"
#include "quillmere-image/src/bmp.hpp"

using namespace quillmere::image;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quillmere::fuzz::quiet_log();
  const ImageLimits limits{2048, 16 << 20};
  const auto bytes = quillmere::fuzz::input(data, size);
  (void)decode_bmp(bytes, limits);
  (void)decode_bmp32(bytes, limits);
  (void)bmp_bitmap_format(bytes);
  return 0;
}
