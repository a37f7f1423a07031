#pragma once
// The concentration kernel: pulls a picture toward its centre and piles the moved pixels up additively
// in a destination buffer, with a brightness attenuation. Integer arithmetic fixed to the bit, so two
// runs on the same buffers give the same bytes.
//
// Buffers are 32-bit working pixels (byte 0 blue, 1 green, 2 red, 3 alpha), each with its own row
// length. The destination is added to as it is (callers clear it first) and its alpha bytes are never
// written. Plain function; no allocation in the pixel loop; engine thread.

#include <cstdint>

#include "quillmere-app/raster/src/pixels/bitmap_kernels.hpp"

namespace quillmere::app {

// cy moves rows toward the middle row and cx columns toward the middle column (0 none, 0x10000 every
// pixel of the axis onto one line, 16.16); `attenuation` 0..256 darkens every added colour (256: nothing
// is added; larger values count as 256).
//
// Every source pixel lands at a 16.16 position and adds its colour, weighted by code bytes derived from
// the fractions, to up to four destination pixels. The destination's row length is read as a signed
// 16-bit number where a row offset is formed, so a destination wider than 8191 pixels places rows
// below the first at negative offsets (those are skipped) or back into earlier rows; the pixel below a
// landing pixel is one whole row length further. A pixel right of the last column is the first of the
// next row. A target pixel that does not lie wholly inside the destination's bytes is skipped; a source
// pixel outside the source's bytes adds nothing.
void concentrate(KernelRows destination, const KernelView& source, std::uint32_t cy, std::uint32_t cx,
                 std::uint32_t attenuation);

}  // namespace quillmere::app
