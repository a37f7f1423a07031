#pragma once
// The straight-alpha over of format-2 pixel pairs along a row, and the add of a format-2 row, by each of
// their vector widths, so that the tests can hold every width the processor has to the same formula.
// Internal to the raster area; the blits choose the widest once.

#include <cstddef>
#include <cstdint>

namespace quillmere::app::pixels {

enum class OverRowPath : std::uint8_t { Scalar, Sse2, Avx2 };

[[nodiscard]] bool over_row_path_available(OverRowPath path);

// `n` pixels from the row's left edge: pairs through the pair formula, an odd last pixel through the
// one-pixel rule; `opacity` (0..256) applies when `use_opacity` is set.
void over_row_22_by(OverRowPath path, std::uint8_t* destination, const std::uint8_t* source, std::size_t n,
                    bool use_opacity, std::uint32_t opacity);

// The add of `n` format-2 source pixels with strength `k` (1..256) into a row from its left edge; `alpha`
// adds into the destination's alpha byte (a format-2 destination).
void add_row_2_by(OverRowPath path, std::uint8_t* destination, const std::uint8_t* source, std::size_t n,
                  std::int64_t k, bool alpha);

}  // namespace quillmere::app::pixels
