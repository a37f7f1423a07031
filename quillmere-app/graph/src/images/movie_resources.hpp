#pragma once
// Movie resources as shared read-only bytes: an entry stored plainly in an archive file is mapped from
// that file instead of copied; anything else (a DSC-packed entry, a loose file, an archive held in
// memory) is read into an owned copy. Mapping problems only select the copy. Engine thread, except that
// the mapping is made under the archive's reader lock.

#include <cstdint>
#include <optional>
#include <string_view>

#include "quillmere-app/state/src/movie_bytes.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"

namespace quillmere::app {

// A private read-only mapping of `length` bytes at `offset` of the open file, advised for sequential
// reading; none for a zero length, a range that cannot be expressed as a file offset, or a failed map.
[[nodiscard]] std::optional<MappedRegion> map_file_region(int descriptor, std::uint64_t offset, std::uint64_t length);

// The resource's bytes: mapped when the archive lookup finds a plain, non-empty entry of a file-backed
// archive; else read with the loose-file override and DSC unpacking. None when it is found nowhere.
[[nodiscard]] std::optional<MovieBytes> open_mapped_resource(RuntimeState& runtime, std::string_view archive,
                                                             std::string_view entry);

}  // namespace quillmere::app
