// The input is run-length packed record bytes, unpacked into a window whose size the first two bytes
// give; and, taken as plain bytes, it packs and unpacks back to itself.

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "fuzz/fuzz_target.hpp"
#include "platform/bytes/checked.hpp"
#include "quillmere-vm/src/data/records.hpp"

using namespace quillmere::vm;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quillmere::fuzz::quiet_log();
  const auto bytes = quillmere::fuzz::input(data, size);
  if (bytes.size() < 2) return 0;
  std::vector<std::uint8_t> window(quillmere::platform::load_le<std::uint16_t>(bytes.data()) % 8192, 0);
  unpack_byte_runs(bytes.subspan(2), window);

  const std::vector<std::uint8_t> packed = pack_byte_runs(bytes);
  std::vector<std::uint8_t> unpacked(bytes.size(), 0);
  unpack_byte_runs(packed, unpacked);
  if (!std::ranges::equal(unpacked, bytes)) {
    std::fprintf(stderr, "packed record bytes do not unpack to themselves\n");
    std::abort();
  }
  return 0;
}
