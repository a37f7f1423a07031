// The input is one archive file of a game folder held in memory: the set is built from it under small
// budgets, then every entry is looked up and read (unpacked when it is a DSC payload).

#include "fuzz/fuzz_target.hpp"
#include "quillmere-archive/src/archive_set.hpp"

using namespace quillmere::archive;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quillmere::fuzz::quiet_log();
  constexpr ArchiveLimits kLimits{1 << 20, 4 << 20, 4096, 4 << 20, 8};
  std::vector<ArchiveFile> files;
  const auto bytes = quillmere::fuzz::input(data, size);
  files.push_back({"/game/data.arc", std::make_unique<quillmere::platform::fs::MemoryReader>(
                                         std::vector<std::uint8_t>(bytes.begin(), bytes.end()))});
  auto set = open_archive_set("/game", std::move(files), kLimits);
  if (!set) return 0;
  std::size_t reads = 0;
  for (const ResourceEntry& entry : (*set)->list_resource_entries()) {
    if (++reads > 64) break;
    (void)(*set)->find_resource_entry(entry.entry_name);
    (void)(*set)->resource_entry_info(entry);
    (void)(*set)->read_resource(entry);
  }
  (void)(*set)->find_archive_first_entry("data");
  return 0;
}
