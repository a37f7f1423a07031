// The input is one "CompressedBG_MT" strip image.

#include "fuzz/fuzz_target.hpp"
#include "quillmere-image/src/cbg_mt.hpp"

using namespace quillmere::image;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quillmere::fuzz::quiet_log();
  (void)decode_cbg_mt(quillmere::fuzz::input(data, size), ImageLimits{2048, 16 << 20});
  return 0;
}
