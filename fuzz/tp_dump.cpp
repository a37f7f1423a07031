// The input is one system program: its listing must assemble back to exactly the same bytes.

#include <cstdio>
#include <cstdlib>

#include "fuzz/fuzz_target.hpp"
#include "tools/assembler/src/assembler.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quillmere::fuzz::quiet_log();
  const auto bytes = quillmere::fuzz::input(data, size);
  const std::string listing = quillmere::assembler::tp_listing(bytes, "fuzz._tp");
  const auto again = quillmere::assembler::assemble(listing);
  if (!again || !std::ranges::equal(*again, bytes)) {
    std::fprintf(stderr, "the listing does not assemble back to the program (%s)\n%s\n",
                 again ? "other bytes" : again.error().text().c_str(), listing.c_str());
    std::abort();
  }
  return 0;
}
