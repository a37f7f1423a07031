// The input is one "CompressedBG___" file: its body decoded by version, then the whole file converted
// to the VM's raw image.

#include "fuzz/fuzz_target.hpp"
#include "quillmere-image/src/cbg.hpp"
#include "quillmere-image/src/cbg_v2.hpp"
#include "quillmere-image/src/raw_image.hpp"

using namespace quillmere::image;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quillmere::fuzz::quiet_log();
  const ImageLimits limits{2048, 16 << 20};
  const auto bytes = quillmere::fuzz::input(data, size);
  if (auto reader = open_cbg_body(bytes)) {
    if (reader->version == 2) {
      (void)decode_cbg_v2_body(*reader, limits);
    } else if (auto pixels = decode_cbg_v1_body(*reader, limits)) {
      (void)cbg_pixels_to_rgba(reader->width, reader->height, reader->bits_per_pixel, std::move(*pixels), limits);
    }
  }
  (void)decode_cbg_to_raw_image(bytes, limits);
  return 0;
}
