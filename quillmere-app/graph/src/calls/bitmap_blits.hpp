#pragma once
// The Graph90 calls that copy pixels between bitmaps: blending a whole bitmap onto another, copying a
// rectangle, and making a new bitmap from a rectangle of another. Every check (validators, missing
// bitmaps, format compatibility) runs before the first pixel changes; every rectangle is clipped to both
// pictures in 64-bit arithmetic before a pixel is touched. Engine thread only.

#include "quillmere-app/graph/src/calls/graph_dispatch.hpp"

namespace quillmere::app {

// Graph90_18_BlitBitmap (destination, x, y, source, effect mode, effect level): the source blended onto
// the destination at (x, y). Fewer than six arguments answer done without a change. Formats must be
// equal or 1 and 2; an incompatible pair placed entirely off the destination answers done.
[[nodiscard]] vm::NativeCallResult graph90_blit_bitmap(GraphCallContext& context, vm::NativeCall& call);
// Graph90_1E_BlitBitmapRegion (destination, x, y, source, source x, source y, width, height): the part
// of the source rectangle inside the source, copied with format conversion to (x, y). With fewer than
// eight arguments every value reads 0.
[[nodiscard]] vm::NativeCallResult graph90_blit_bitmap_region(GraphCallContext& context, vm::NativeCall& call);
// Graph90_1F_CreateBitmapRegion (destination, source, x, y, width, height): the destination made anew
// from the rectangle, transparent black outside the source. Fewer than six arguments answer done.
[[nodiscard]] vm::NativeCallResult graph90_create_bitmap_region(GraphCallContext& context, vm::NativeCall& call);

}  // namespace quillmere::app
