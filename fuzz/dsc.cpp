// The input is one DSC payload (or anything else an entry may hold), unpacked under small budgets.

#include "fuzz/fuzz_target.hpp"
#include "quillmere-archive/src/dsc.hpp"

using namespace quillmere::archive;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quillmere::fuzz::quiet_log();
  constexpr ArchiveLimits kLimits{1 << 20, 4 << 20, 4096, 4 << 20, 8};
  const auto bytes = quillmere::fuzz::input(data, size);
  (void)check_dsc_header(bytes.first(std::min<std::size_t>(bytes.size(), kDscPrefixBytes)), bytes.size(),
                         kLimits.declared_decoded_bytes);
  (void)unpack_payload_with_limits("entry", bytes, kLimits);
  return 0;
}
