#pragma once
// The per-pixel processing kernel: one of six operations from a source working buffer into a destination
// working buffer (byte 0 blue, 1 green, 2 red, 3 alpha; each buffer with its own row length). Integer
// arithmetic fixed to the bit. Plain function; no allocation; engine thread.

#include <cstdint>

#include "quillmere-app/raster/src/pixels/bitmap_kernels.hpp"

namespace quillmere::app {

// The operations by type (`parameter` a colour 0xRRGGBB, `alpha` 0..256, values outside clamped):
//   0  `copy_bitmap_rows` of the source into the destination, converting between the formats;
//   1  exclusive-or fade toward (c XOR k) by alpha;   2  monochrome tint: the grey (77 R + 150 G + 29 B)
//      times k, faded in by alpha;   3  (parameter != 0) fade toward the colour k by alpha;   4  add
//      k x alpha / 256;   5  subtract k x alpha / 256.
//   Types 1, 2, 4, 5 and 3 with a colour need equal formats 1 or 2; they write the common area (the
//   smaller width and height) and take the source's alpha byte. Types 1 and 2 go by pixel pairs of a
//   row: from a format-2 source a pair whose pixels both have alpha 0 (or a last lone pixel with alpha
//   0) writes zero pixels.
//   3 without a colour: with alpha 0 a copy as type 0; else over the source's whole area a fade of a
//      format-2 source over a format-1 destination by the source's alpha, an alpha composite of two
//      format-2 buffers, or the faded copy of two format-1 buffers (alpha 256: the whole destination
//      becomes zero); other format pairs do nothing.
// Any other type does nothing. Source pixels outside the source's bytes read as zero; destination pixels
// outside the destination's bytes are skipped. Over the source's area a source row wider than the
// destination runs on into the following destination row(s), as the engine family's buffers do.
void process(KernelRows destination, BitmapFormat destination_format, const KernelView& source,
             BitmapFormat source_format, std::int32_t type, std::uint32_t parameter, std::int32_t alpha);

}  // namespace quillmere::app
