// The input is one aPLib block, decoded into a 64 KiB output.

#include <vector>

#include "fuzz/fuzz_target.hpp"
#include "quillmere-app/files/src/aplib.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quillmere::fuzz::quiet_log();
  static std::vector<std::uint8_t> out(64 * 1024);
  (void)quillmere::app::decode_aplib_block(quillmere::fuzz::input(data, size), out);
  return 0;
}
