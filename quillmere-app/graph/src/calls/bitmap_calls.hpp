#pragma once
// The Graph90 calls that make, fill, release and check bitmaps. Each pops its arguments last first and
// runs its checks before it changes anything.
//
// Size limit: a script may ask for any width and height, and formats 4 and 6 allocate effect maps of
// width x height cells besides the picture. Sizes are taken in 64-bit arithmetic and refused beyond
// `check_bitmap_size` (16384 a side, 2^26 pixels) with "bitmap size {w}x{h} exceeds the engine limit",
// before anything changes.
// Engine thread only.

#include "quillmere-app/graph/src/calls/graph_dispatch.hpp"

namespace quillmere::app {

// The work bitmap's pixel format: the scene capture has no alpha of its own.
inline constexpr std::int32_t kWorkBitmapFormat = 1;

// Graph90_04_CreateWorkBitmap (bitmap) and Graph90_05_CreatePrioritizedWorkBitmap (bitmap, priority): the
// number anew at the screen size, in format 1, showing the current scene (up to the priority).
[[nodiscard]] vm::NativeCallResult graph90_create_work_bitmap(GraphCallContext& context, vm::NativeCall& call);
[[nodiscard]] vm::NativeCallResult graph90_create_prioritized_work_bitmap(GraphCallContext& context,
                                                                          vm::NativeCall& call);
// Graph90_11_CreateBitmap (bitmap, width, height, format): an empty bitmap; format 7 is made as 1.
[[nodiscard]] vm::NativeCallResult graph90_create_bitmap(GraphCallContext& context, vm::NativeCall& call);
// Graph90_12_ReleaseBitmap (bitmap): Int 1 when the number had a slot or a text record, else 0.
[[nodiscard]] vm::NativeCallResult graph90_release_bitmap(GraphCallContext& context, vm::NativeCall& call);
// Graph90_13_FillBitmap (bitmap, colour 0x00RRGGBB, the top byte the alpha of format 2).
[[nodiscard]] vm::NativeCallResult graph90_fill_bitmap(GraphCallContext& context, vm::NativeCall& call);
// Graph90_17_ValidateBitmapFormat (bitmap, expected format): Int 1 without a format entry, 0 when equal
// (expecting 1 turns a format-2 bitmap into format 1 and answers 0), else 2.
[[nodiscard]] vm::NativeCallResult graph90_validate_bitmap_format(GraphCallContext& context, vm::NativeCall& call);

// The RGBA bytes a fill of the colour gives a bitmap of the format (0..3).
[[nodiscard]] std::array<std::uint8_t, 4> fill_pixel(std::int32_t format, std::uint32_t colour);

}  // namespace quillmere::app
