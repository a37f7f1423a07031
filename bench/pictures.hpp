#pragma once
// What the picture benchmarks share. A photo-like picture made at bench time: a plasma fractal per channel (midpoint displacement whose
// noise shrinks slowly with the scale, so there is grain at every size, as in a photograph), then a
// Gaussian blur that softens the finest grain the way a camera's optics do. Smooth regions, edges and
// texture mix as they do in real screen pictures, so a DCT or LZ coder sees what it would in a game
// rather than flat blocks or pure noise. The same seed gives the same bytes on every machine.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include <benchmark/benchmark.h>

namespace quillmere::bench {

// width * height * 3 bytes, R, G, B per pixel, rows top to bottom.
[[nodiscard]] std::vector<std::uint8_t> photo_like_rgb(std::uint32_t width, std::uint32_t height, std::uint32_t seed);

// Three-byte pixels to four bytes in the order `order` names (0 1 2 keeps R, G, B; 2 1 0 gives B, G,
// R) with alpha 255; `with_alpha` false keeps three bytes.
[[nodiscard]] std::vector<std::uint8_t> reorder_pixels(std::span<const std::uint8_t> rgb, std::array<int, 3> order,
                                                       bool with_alpha);

// Sprite-like straight RGBA pixels (width * height * 4 bytes): random colours in runs of 24 opaque, 24
// transparent and 24 partly transparent pixels.
[[nodiscard]] std::vector<std::uint8_t> sprite_like_rgba(std::uint32_t width, std::uint32_t height, std::uint32_t seed);

// Seconds of this thread's CPU time that decode_image takes on `file`; the picture is freed after the clock stops, before the
// caller times anything else. A failure ends the benchmark with the decoder's message.
[[nodiscard]] double seconds_to_decode(benchmark::State& state, std::span<const std::uint8_t> file);

}  // namespace quillmere::bench
