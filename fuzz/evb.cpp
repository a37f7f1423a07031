// The input is a package file (a container or an executable carrying one): opened, and every listed
// file of at most 1 MiB read back and unpacked.

#include <memory>
#include <vector>

#include "fuzz/fuzz_target.hpp"
#include "platform/fs/file_reader.hpp"
#include "quillmere-app/files/src/evb.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quillmere::fuzz::quiet_log();
  const auto bytes = quillmere::fuzz::input(data, size);
  const auto package = quillmere::app::open_evb_package(
      std::make_unique<quillmere::platform::fs::MemoryReader>(std::vector<std::uint8_t>(bytes.begin(), bytes.end())),
      "fuzz.evb");
  if (!package) return 0;
  for (const auto& [path, entry] : package->files()) {
    if (entry.unpacked_size > (1u << 20)) continue;
    (void)quillmere::app::read_evb_file(*package, path);
    (void)quillmere::app::find_evb_file(*package, path);
  }
  return 0;
}
