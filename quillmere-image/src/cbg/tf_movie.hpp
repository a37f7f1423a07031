#pragma once
// TF_Movie, the engine family's own movie resource: a header with the picture size, the bit depth
// and two quantisation tables shared by every frame, a table of frame offsets, and per frame
// Huffman-coded 8x8 DCT blocks laid out like the CBG version-2 body. A frame codes only the blocks
// that changed (a mask per strip); the others keep the previous frame's pixels. The alpha plane is
// coded per frame (LZ, or at version 0x10001 optionally as whole 8x8 blocks).
//
// File layout (little-endian): 16-byte magic "TF_Movie_______" + NUL; u32 version at 16 (0x10000 or
// 0x10001); u32 width at 20 and height at 24 (1..16384); u32 bit depth at 28 (24 or 32); u32 frame
// count at 40; 128 bytes of quantisation tables at 64 (luminance, chrominance, natural order); u32
// frame offsets from the file start at 192. Frame f runs to the next frame's offset, the last one to
// the end of the file.
//
// Pure functions; any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "quillmere-image/src/image_error.hpp"

namespace quillmere::image {

inline constexpr std::string_view kTfMovieMagic{"TF_Movie_______\0", 16};
inline constexpr std::size_t kTfMovieHeaderSize = 192;  // up to the frame offset table
inline constexpr std::uint32_t kTfMovieVersionLz = 0x10000;
inline constexpr std::uint32_t kTfMovieVersionModes = 0x10001;

// Decodes frame `index` over `destination`, which holds the previous frame and must have the movie's
// width and height (exactly width * height * 4 bytes). Pictures whose sides are multiples of 8 are
// decoded in place, so a failure part-way leaves the strips decoded so far; other sizes are decoded
// through a padded copy and a failure leaves the destination unchanged.
[[nodiscard]] ImageResult<void> decode_tf_movie_frame(std::span<const std::uint8_t> movie, std::uint32_t index,
                                                      RgbaImage& destination);

// The frame decoding proper, into RGBA `pixels` of whole strips, `stride` pixels a row (a multiple
// of 8).
[[nodiscard]] ImageResult<void> decode_tf_movie_strips(std::span<const std::uint8_t> movie, std::uint32_t version,
                                                       std::uint32_t bit_depth, std::span<const std::uint8_t> frame,
                                                       std::span<std::uint8_t> pixels, std::size_t stride);

// LZ alpha into byte 3 of each pixel: control bits least significant first; a copy's source may lie
// ahead of the current pixel, where it reads the previous frame's alpha.
[[nodiscard]] ImageResult<void> decode_tf_movie_lz_alpha(std::span<const std::uint8_t> data,
                                                         std::span<std::uint8_t> pixels, std::size_t stride_bytes);

// Block alpha: u32 coded length D, 256 varint weights, then D Huffman-coded bytes: a mask of every
// 8x8 block of the frame followed by 64 values for each block whose bit is set.
[[nodiscard]] ImageResult<void> decode_tf_movie_block_alpha(std::span<const std::uint8_t> data,
                                                            std::span<std::uint8_t> pixels, std::size_t stride_bytes,
                                                            std::uint32_t block_columns);

// The colour of one sample triple (bytes R, G, B): each channel from the movie's single-precision
// lookup tables (CrR, CbG, CrG, CbB), summed with Y and 256 in double, truncated, minus 256, clamped.
[[nodiscard]] std::array<std::uint8_t, 3> tf_movie_colour(std::uint8_t y, std::uint8_t cb, std::uint8_t cr);

// The u32 at `index`, or "TF_Movie: truncated table".
[[nodiscard]] ImageResult<std::uint32_t> read_tf_movie_u32(std::span<const std::uint8_t> bytes, std::uint64_t index);

}  // namespace quillmere::image
