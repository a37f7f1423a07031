#pragma once
// Bitmaps made from packed pixels a script supplies (Graph90_14), or zero-filled in such a format (the
// destination of a whole-bitmap scale). Engine thread only.

#include <cstdint>
#include <span>

#include "quillmere-app/state/src/runtime_state.hpp"

namespace quillmere::app {

// Bytes a pixel of a packed format (format 7 is format 1); 0 for a format that is refused.
[[nodiscard]] std::uint32_t packed_pixel_bytes(std::int32_t format);

// Makes bitmap `bitmap` (0..0x3FFF) from width x height packed pixels of `format` (0: 16-bit 5-5-5 little
// endian, 1 or 7: blue, green, red, 2: blue, green, red, alpha, 3: one red byte), stored as
// "runtime:rgb:{bitmap}" with a fresh registry revision, its size, format and bitmap record. False, with
// nothing changed, for a refused format, number or size, a raster beyond the CPU raster budget, or
// fewer bytes than the pixels need (extra bytes are ignored).
bool create_bitmap_from_pixels(RuntimeState& runtime, std::int32_t bitmap, std::int32_t width, std::int32_t height,
                               std::int32_t format, std::span<const std::uint8_t> bytes);
// The same bitmap as from packed pixels that are all zero bytes (formats 0, 1, 3 opaque black, format 2
// transparent), with the same refusals.
bool create_zeroed_bitmap(RuntimeState& runtime, std::int32_t bitmap, std::int32_t width, std::int32_t height,
                          std::int32_t format);

}  // namespace quillmere::app
