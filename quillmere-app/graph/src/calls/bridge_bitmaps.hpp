#pragma once
// The bitmap operations of the interpreter's VM bridge: the calls whose buffers lie in VM memory
// (Graph90 15, C6 and CE, Graph91 04, Graph92 12, 16 and 17) are popped and resolved by the interpreter,
// which hands these operations plain numbers and byte spans and writes their answers back. None of them
// changes anything when it fails.
//
// Native pixel layouts (what scripts read and write as a bitmap's memory), from the RGBA pixels:
//   format 0: one little-endian u16, ((R << 7) & 0x7C00) | ((G / 8) << 5) | (B >> 3)
//   format 1: B, G, R        format 2: B, G, R, A        format 3: R (the grey value)
// Engine thread only.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillmere-app/graph/src/model/graph_state.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"
#include "quillmere-image/src/image_error.hpp"

namespace quillmere::app {

// The error codes of `encode_bitmap_to_buffer`, as the script sees them.
inline constexpr std::int32_t kEncodeTooManyPixels = static_cast<std::int32_t>(0x80000006u);
inline constexpr std::int32_t kEncodeNoBitmap = static_cast<std::int32_t>(0x8000000Au);
inline constexpr std::int32_t kEncodeBadSelector = static_cast<std::int32_t>(0x80000017u);
inline constexpr std::int32_t kEncodeBadParameter = static_cast<std::int32_t>(0x80000018u);
inline constexpr std::int32_t kEncodeUnsupported = -1;   // a format other than 1 and 2, or a side above 0xFFFF
inline constexpr std::int32_t kEncodeFailed = -2;        // the encoder refused its own result

// Bytes per pixel of the native layouts 0..3; 0 for any other format.
[[nodiscard]] std::uint32_t native_layout_bytes(std::int32_t format);
// Converts every pixel of `picture`, row after row, into the layout of `format` (0..3); `out` holds
// exactly width x height x `native_layout_bytes(format)` bytes.
void convert_to_native_layout(const image::RgbaImage& picture, std::int32_t format, std::span<std::uint8_t> out);

// The bitmap's pixels in its native layout (its format entry, 2 without one); none for a bitmap without
// a picture, a format above 3 or a capacity below the size.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> bitmap_native_bytes(RuntimeState& runtime,
                                                                           GraphNeighbours& neighbours,
                                                                           std::int32_t bitmap, std::uint32_t capacity);
// The pixel at (x, y): R in the low byte, then G, B, A; none outside the picture.
[[nodiscard]] std::optional<std::uint32_t> read_bitmap_pixel(RuntimeState& runtime, GraphNeighbours& neighbours,
                                                             std::int32_t bitmap, std::int32_t x, std::int32_t y);
// A CompressedBG file of the bitmap: selector 0 version 1, selector 1 version 2 at quality `parameter`
// (0..100), keyed by the runtime's tick. The checks, in order: a picture (kEncodeNoBitmap), fewer than
// 0x400001 pixels (kEncodeTooManyPixels), format entry 1 or 2 when there is one (kEncodeUnsupported),
// the selector and its parameter, both sides at most 0xFFFF (kEncodeUnsupported).
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::int32_t> encode_bitmap_to_buffer(
    RuntimeState& runtime, GraphNeighbours& neighbours, std::int32_t bitmap, std::int32_t selector,
    std::int32_t parameter);
// Keeps a copy of bytes that decode as a picture under the lower-cased (archive, resource) for the next
// load of that pair, replacing an earlier entry; false (nothing kept) for bytes that do not decode.
bool register_bg_resource_data(RuntimeState& runtime, std::string_view archive, std::string_view resource,
                               std::span<const std::uint8_t> bytes);
// Installs CompressedBG or raw image bytes as the bitmap ("runtime:bitmap:{n}", with the format the bytes
// imply) and, with `cache`, keeps them for the next load of (archive, resource). Statuses: -1 no bytes,
// 0 done (bitmap -1: only registered), 1 undecodable or larger than a bitmap may be, 2 another kind of
// picture. A number above 0x3FFF (other than -1) is the bitmap-number refusal.
[[nodiscard]] std::expected<std::int32_t, std::string> decode_bitmap_buffer(RuntimeState& runtime,
                                                                          std::int32_t bitmap,
                                                                          std::string_view archive,
                                                                          std::string_view resource,
                                                                          std::span<const std::uint8_t> bytes,
                                                                          bool cache);
// The bitmap's reference point: set only for a bitmap the info query finds; read as (-1, -1) when none
// was set, none when the bitmap does not exist.
bool set_bitmap_aux_pair(RuntimeState& runtime, std::int32_t bitmap, std::int32_t x, std::int32_t y);
[[nodiscard]] std::optional<std::pair<std::int32_t, std::int32_t>> get_bitmap_aux_pair(const RuntimeState& runtime,
                                                                                      std::int32_t bitmap);
// The preloaded bytes of (archive, resource), compared ASCII case-insensitively, taken out of the table.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> take_preloaded_resource(GraphState& graph,
                                                                               std::string_view archive,
                                                                               std::string_view resource);

}  // namespace quillmere::app
