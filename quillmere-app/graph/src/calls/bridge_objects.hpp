#pragma once
// The object, map, caret and movie operations of the interpreter's VM bridge (Graph91 38, Graph90 78
// and 98, Graph92 F5): plain values in, plain values out; the interpreter reads and writes VM memory and
// turns the answers into results and script errors. None changes anything when it fails, except the
// caret frames, which keep the frames taken before the failing entry.
// Engine thread only.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "quillmere-app/graph/src/model/graph_state.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"
#include "quillmere-vm/src/native/graph_records.hpp"

namespace quillmere::app {

// The statuses of `get_object_property`.
inline constexpr std::int32_t kPropertyUnknownObject = 255;
inline constexpr std::int32_t kPropertyUnsupported = 5;
inline constexpr std::int32_t kPropertyBadIndex = 254;

// The words of one property of a known object, read from its display object (the default record when it
// has none):
//   0           position x, y (pixels)            1   blend mode          2  transparency (a multi-layer
//   3           mask alpha                        16  primary bitmap, -1      background: its current layer)
//   32          fixed position x, y, z (16.16)    -1  priority            -2  draw-order key (0 without one)
//   65          sprites of modes 2, 5, 6: stored parameter 65, else the sprite's rotation
//   0x10000000  sprites of modes 5 and 6: the projected quad's five words (kPropertyUnsupported without one)
//   0x10000100  the primary bitmap's size-table width and height, then the projected size of a transform
//               sprite that has one (else the same two again)
//   0x7FFFFFFF  user word `index` (0..15, else kPropertyBadIndex)
// Any other property, and 65 or 0x10000000 on other objects, is kPropertyUnsupported.
[[nodiscard]] std::expected<std::vector<std::int32_t>, std::int32_t> get_object_property(
    RuntimeState& runtime, GraphNeighbours& neighbours, std::int32_t object, std::int32_t property,
    std::int32_t index);
// Stores a map object's tile table (width x height entries, row by row) and makes every tile draw again.
// False for a handle that is no map, a zero side, a size beyond the bitmap limit or an entry count other
// than width x height.
bool upload_map_tiles(RuntimeState& runtime, std::int32_t map, std::int32_t width, std::int32_t height,
                      std::span<const std::uint16_t> tiles);
// Sets the caret's value and count and its frames from the table (-1 an empty frame; with a count below 2
// no frames). Answers the first bitmap that does not exist, which ends the table.
[[nodiscard]] std::optional<std::int32_t> configure_caret_frames(RuntimeState& runtime, GraphNeighbours& neighbours,
                                                                 std::int32_t value, std::int32_t count,
                                                                 std::span<const std::int32_t> bitmaps);
// The bitmap movie's position in milliseconds; failed with 4 for a number above 0x3FFF or without a
// registry slot, 1 without a movie or for a stopped one.
[[nodiscard]] vm::BitmapMoviePosition bitmap_movie_position(RuntimeState& runtime, GraphNeighbours& neighbours,
                                                            std::int32_t bitmap);

}  // namespace quillmere::app
