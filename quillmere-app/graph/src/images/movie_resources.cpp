/*
 * Supplies a movie's bytes as one shared read-only source, preferably mapped from its file, and
 * starts a movie as the runtime's global one. An archive entry is tried as a mapping first, then a
 * loose file, and what neither can serve is loaded into an owned vector, so a failed mapping is
 * not an error. Opening trims the picture caches, gets the bytes, ensures a graph object, hands
 * the bytes to the effects service and resets the resulting record. The global movie's handle and
 * size are written last, once all of that has succeeded.
 */
#include "quillmere-app/graph/src/images/movie_resources.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "platform/fs/descriptor.hpp"
#include "quillmere-app/files/src/game_files.hpp"
#include "quillmere-app/graph/src/images/image_sweep.hpp"
#include "quillmere-app/graph/src/model/object_table.hpp"
#include "quillmere-archive/src/archive_set.hpp"

namespace quillmere::app {

namespace {

// A packed entry's first bytes; such an entry is unpacked into a copy, never mapped.
constexpr std::string_view kPackedMagic = "DSC FORMAT 1.00";

MovieBytes owned_bytes(std::vector<std::uint8_t> bytes) {
  return std::make_shared<const MovieByteSource>(MovieByteSource{std::move(bytes)});
}

// The region stays unset, and the answer is none, for a packed entry, a range the file does not
// cover or a failed map.
std::optional<MovieBytes> map_archive_entry(const archive::ArchiveSet& archives, const archive::ResourceEntry& found) {
  std::optional<MappedRegion> region;
  archives.with_entry_file_view(found, [&](const archive::ArchiveSet::EntryFileView& view) {
    const bool packed = view.size >= kPackedMagic.size() &&
                        std::memcmp(view.head.data(), kPackedMagic.data(), kPackedMagic.size()) == 0;
    // Touching mapped pages beyond the end of a file raises SIGBUS, so an entry reaching past it
    // is not mapped. An entry at 5000 with 3000 bytes needs a file of at least 8000.
    if (packed || view.file_length < view.offset + view.size) return;
    // Mapped inside the callback, while the view's descriptor is at hand; the region keeps its own
    // duplicate for later.
    region = map_file_region(view.descriptor, view.offset, view.size);
  });
  if (!region) return std::nullopt;
  return std::make_shared<const MovieByteSource>(MovieByteSource{std::move(*region)});
}

// A loose movie file mapped whole, as an archive entry is; nothing for a packed file (it is unpacked
// into a copy) or one that cannot be mapped.
std::optional<MovieBytes> map_loose_file(const archive::ArchiveSet& archives, std::string_view archive,
                                         std::string_view entry) {
  const std::optional<UniqueFd> fd = open_loose_resource(archives, archive, entry);
  if (!fd) return std::nullopt;
  // Asking the open descriptor, not a path, gives the size of the very file being mapped.
  const auto status = platform::fs::stat_fd(fd->get());
  if (!status || status->size == 0) return std::nullopt;
  std::optional<MappedRegion> region = map_file_region(fd->get(), 0, status->size);
  if (!region) return std::nullopt;
  // The head is cut to what the region holds, so a file shorter than the magic is not read past
  // its end and counts as plain.
  const std::span<const std::uint8_t> head = region->data().first(std::min<std::size_t>(region->data().size(), kPackedMagic.size()));
  if (head.size() == kPackedMagic.size() && std::memcmp(head.data(), kPackedMagic.data(), kPackedMagic.size()) == 0)
    return std::nullopt;
  return std::make_shared<const MovieByteSource>(MovieByteSource{std::move(*region)});
}

}  // namespace

// mmap takes only page-aligned offsets, so the map starts at the page boundary below and the
// region skips the surplus. With 4096-byte pages, offset 10000 and length 500 give page_offset
// 1808, start 8192 and mapped_length 2308.
std::optional<MappedRegion> map_file_region(int descriptor, std::uint64_t offset, std::uint64_t length) {
  if (length == 0) return std::nullopt;
  const long page = ::sysconf(_SC_PAGESIZE);
  if (page <= 0) return std::nullopt;
  const std::uint64_t page_offset = offset % static_cast<std::uint64_t>(page);
  const std::uint64_t start = offset - page_offset;
  // Tested before the sum is formed, as unsigned addition would wrap silently.
  if (length > std::numeric_limits<std::uint64_t>::max() - page_offset) return std::nullopt;
  const std::uint64_t mapped_length = length + page_offset;
  // The start must fit off_t and the length size_t for mmap; the last test keeps start +
  // mapped_length from wrapping.
  if (start > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) ||
      mapped_length > std::numeric_limits<std::size_t>::max() ||
      mapped_length > std::numeric_limits<std::uint64_t>::max() - start)
    return std::nullopt;
  // The region keeps a descriptor of its own to watch the file's size: the caller's may close first.
  const int watched = ::fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
  if (watched < 0) return std::nullopt;
  void* address = ::mmap(nullptr, static_cast<std::size_t>(mapped_length), PROT_READ, MAP_PRIVATE, descriptor,
                         static_cast<off_t>(start));
  // No region owns the duplicate yet, so this path has to close it.
  if (address == MAP_FAILED) {
    ::close(watched);
    return std::nullopt;
  }
  ::madvise(address, static_cast<std::size_t>(mapped_length), MADV_SEQUENTIAL);
  // The last argument equals offset + length, the file size the range needs: 10500 in the example
  // above.
  return MappedRegion(address, mapped_length, page_offset, length, watched, start + mapped_length);
}

std::optional<MovieBytes> open_mapped_resource(RuntimeState& runtime, std::string_view archive,
                                               std::string_view entry) {
  if (!runtime.game.archives) return std::nullopt;
  const archive::ArchiveSet& archives = *runtime.game.archives;
  // An entry that is found but cannot be mapped falls through to the next ways instead of failing.
  if (const auto found = lookup_resource_by_archive(archives, archive, entry))
    if (auto mapped = map_archive_entry(archives, *found)) return mapped;
  if (auto mapped = map_loose_file(archives, archive, entry)) return mapped;
  auto bytes = load_resource_bytes(archives, archive, entry);
  if (!bytes) return std::nullopt;
  return owned_bytes(std::move(*bytes));
}

std::optional<std::pair<ObjectHandle, std::int32_t>> open_global_movie(RuntimeState& runtime,
                                                                       const GraphNeighbours& neighbours,
                                                                       std::string_view archive,
                                                                       std::string_view entry, std::int32_t width,
                                                                       std::int32_t height) {
  // Runs before the bytes are fetched, so the caches are trimmed even when the movie then cannot
  // be opened.
  trim_image_caches_for_movie(runtime, neighbours);
  std::optional<MovieBytes> bytes = open_mapped_resource(runtime, archive, entry);
  if (!bytes) return std::nullopt;
  const ObjectHandle handle = next_generic_object_handle(runtime);
  // Remembered so that a failure removes only an object made by this call.
  const bool had_node = runtime.graph.objects.nodes.contains(handle);
  ensure_object_node(runtime.graph, handle, GraphObjectKind::Generic);
  const auto loaded = neighbours.effects->load_effect_movie(runtime, handle, archive, entry, std::move(*bytes));
  // The record is looked up only after a successful load, and a missing one counts as a failure
  // too.
  BitmapMovieRecord* record = loaded ? neighbours.movies->bitmap_movie_record(runtime, handle) : nullptr;
  if (!record) {
    // Nothing else knows the handle yet, so its object would only linger in the draw list. The handle
    // itself stays taken: the counter is never rewound.
    if (!had_node) remove_object_node(runtime.graph, handle);
    return std::nullopt;
  }
  record->playing = 1;
  record->paused = 0;
  record->position_ms = 0;
  record->last_frame = -1;
  ++record->start_counter;
  if (record->decoder) neighbours.effects->reset_effect_movie_decoder(*record);
  GlobalMovieState& global = runtime.sound.global_movie;
  // A global volume outside 0..128, or a record without a decoder, leaves the record's own volume
  // as it is.
  if (record->decoder && global.volume >= 0 && global.volume <= 128) record->volume = global.volume;
  // Copied out here, so the record pointer is not needed after the movie joins the active ones.
  const std::int32_t duration = record->duration_ms;
  neighbours.movies->add_active_movie(runtime, handle);
  // The former handle is overwritten, so a caller that still needs it must read it before this
  // call.
  global.current = handle;
  global.width = width;
  global.height = height;
  return std::pair{handle, duration};
}

}  // namespace quillmere::app
