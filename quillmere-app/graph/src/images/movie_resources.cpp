#include "quillmere-app/graph/src/images/movie_resources.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "quillmere-app/files/src/game_files.hpp"
#include "quillmere-archive/src/archive_set.hpp"

namespace quillmere::app {

namespace {

// A packed entry's first bytes; such an entry is unpacked into a copy, never mapped.
constexpr std::string_view kPackedMagic = "DSC FORMAT 1.00";

MovieBytes owned_bytes(std::vector<std::uint8_t> bytes) {
  return std::make_shared<const MovieByteSource>(MovieByteSource{std::move(bytes)});
}

std::optional<MovieBytes> map_archive_entry(const archive::ArchiveSet& archives, const archive::ResourceEntry& found) {
  std::optional<MappedRegion> region;
  archives.with_entry_file_view(found, [&](const archive::ArchiveSet::EntryFileView& view) {
    const bool packed = view.size >= kPackedMagic.size() &&
                        std::memcmp(view.head.data(), kPackedMagic.data(), kPackedMagic.size()) == 0;
    if (packed || view.file_length < view.offset + view.size) return;
    region = map_file_region(view.descriptor, view.offset, view.size);
  });
  if (!region) return std::nullopt;
  return std::make_shared<const MovieByteSource>(MovieByteSource{std::move(*region)});
}

}  // namespace

std::optional<MappedRegion> map_file_region(int descriptor, std::uint64_t offset, std::uint64_t length) {
  if (length == 0) return std::nullopt;
  const long page = ::sysconf(_SC_PAGESIZE);
  if (page <= 0) return std::nullopt;
  const std::uint64_t page_offset = offset % static_cast<std::uint64_t>(page);
  const std::uint64_t start = offset - page_offset;
  if (length > std::numeric_limits<std::uint64_t>::max() - page_offset) return std::nullopt;
  const std::uint64_t mapped_length = length + page_offset;
  if (start > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) ||
      mapped_length > std::numeric_limits<std::size_t>::max())
    return std::nullopt;
  void* address = ::mmap(nullptr, static_cast<std::size_t>(mapped_length), PROT_READ, MAP_PRIVATE, descriptor,
                         static_cast<off_t>(start));
  if (address == MAP_FAILED) return std::nullopt;
  ::madvise(address, static_cast<std::size_t>(mapped_length), MADV_SEQUENTIAL);
  return MappedRegion(address, mapped_length, page_offset, length);
}

std::optional<MovieBytes> open_mapped_resource(RuntimeState& runtime, std::string_view archive,
                                               std::string_view entry) {
  if (!runtime.game.archives) return std::nullopt;
  const archive::ArchiveSet& archives = *runtime.game.archives;
  if (const auto found = lookup_resource_by_archive(archives, archive, entry))
    if (auto mapped = map_archive_entry(archives, *found)) return mapped;
  auto bytes = load_resource_bytes(archives, archive, entry);
  if (!bytes) return std::nullopt;
  return owned_bytes(std::move(*bytes));
}

}  // namespace quillmere::app
