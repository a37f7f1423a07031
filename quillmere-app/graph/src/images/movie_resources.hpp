#pragma once
// Movie resources as shared read-only bytes: an entry stored plainly in an archive file is mapped from
// that file instead of copied; anything else (a DSC-packed entry, a loose file, an archive held in
// memory) is read into an owned copy. Mapping problems only select the copy. Engine thread, except that
// the mapping is made under the archive's reader lock.

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "quillmere-app/graph/src/model/graph_state.hpp"
#include "quillmere-app/state/src/movie_bytes.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"

namespace quillmere::app {

// A private read-only mapping of `length` bytes at `offset` of the open file, advised for sequential
// reading, that watches the file through a descriptor of its own (`MovieByteSource::readable`); none for
// a zero length, a range that cannot be expressed as a file offset, or a failed map.
[[nodiscard]] std::optional<MappedRegion> map_file_region(int descriptor, std::uint64_t offset, std::uint64_t length);

// The resource's bytes: mapped when the archive lookup finds a plain, non-empty entry of a file-backed
// archive; else read with the loose-file override and DSC unpacking. None when it is found nowhere.
[[nodiscard]] std::optional<MovieBytes> open_mapped_resource(RuntimeState& runtime, std::string_view archive,
                                                             std::string_view entry);

// Opens the movie resource as the runtime's one global movie under a new generic object handle (a Generic
// graph object), started from its beginning at the global movie volume, and makes it current at width x
// height (each at least 1; the caller refuses less). Answers the handle and the duration in
// milliseconds; none when the resource is found nowhere or the movie cannot be loaded (then the object
// made for it is gone again, but its handle stays taken). The previous global movie is not closed.
[[nodiscard]] std::optional<std::pair<ObjectHandle, std::int32_t>> open_global_movie(
    RuntimeState& runtime, const GraphNeighbours& neighbours, std::string_view archive, std::string_view entry,
    std::int32_t width, std::int32_t height);

}  // namespace quillmere::app
