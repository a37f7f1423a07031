#pragma once
// Preloading compound images (Graph92 0x14, 0x15). A compound image's composite name lists one or more image
// resources of an archive, separated by '/', each optionally followed by ',' and further fields; the image
// loader composes them into one picture. 14 checks the composite name, warms the drawing-surface cache with the raw
// bytes of every named resource, loads the composed picture into the image store and keeps a packed copy
// in the graph state's `bitmap_preloads`, where the cached background load (Graph90 0xC7) finds it by its
// names; a loaded picture asks the interpreter for the procedure request kind 1 (trailing field 0x0900).
// 15 empties the table. Engine thread only.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere-app/graph/src/calls/graph_dispatch.hpp"
#include "quillmere-image/src/image_error.hpp"
#include "quillmere-vm/src/native/runtime_host.hpp"

namespace quillmere::app {

// The largest side of a preloaded picture: its packed copy keeps each side in 16 bits.
inline constexpr std::uint32_t kMaxPreloadSide = 16384;
// The trailing field of the procedure request a loaded preload leaves in the call.
inline constexpr std::uint16_t kPreloadRequestTrailing = 0x0900;

[[nodiscard]] vm::NativeCallResult graph92_preload_bitmap_resource(GraphCallContext& context, vm::NativeCall& call);
[[nodiscard]] vm::NativeCallResult graph92_cancel_pending_bitmap_preloads(GraphCallContext& context,
                                                                          vm::NativeCall& call);

// The number as a kanji numeral ("零" for 0, 十, 百, 千 within a group of four digits, 万 and 億 marking the
// groups). A group marker is written wherever the number has a digit at the group's lowest position, also
// a 0 there (100000000 gives "一億万"), as the engine family writes them.
[[nodiscard]] std::string kanji_numeral(std::uint32_t n);

// The packed copy: a 16-byte header (u16 width, u16 height, u16 bits per pixel, ten zero bytes; little
// endian) and every pixel in order: format 1 as B, G, R (24 bits), format 3 as its R byte (8 bits), any
// other format as B, G, R, A (32 bits) — a raw image that the image decoder reads back. Sized from the
// picture's own width and height; refused for a side above kMaxPreloadSide or pixels that do not match.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> encode_preload_blob(const image::RgbaImage& image,
                                                                                       std::int32_t format);

// The table key of an archive text and a composite name: both in ASCII lower case, no archive for a non-empty archive
// text beginning with '0'.
[[nodiscard]] PreloadedBitmap preloaded_bitmap_key(std::string_view archive, std::string_view composite_name);

}  // namespace quillmere::app
