#pragma once
// "CompressedBG_MT": strip images. The picture is cut into horizontal strips of a fixed number of
// rows, each coded on its own like a version-1 body without scrambling (its own weights, Huffman
// codes read LSB first, zero runs, neighbour averaging restarting at the strip's first row), found
// through a strip offset table.

#include <cstdint>
#include <span>
#include <vector>

#include "quillmere-image/src/image_error.hpp"

namespace quillmere::image {

// Plain pixels of a strip image in CBG layout (see cbg.hpp), at the file's bit depth.
struct CbgPixels {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t bits_per_pixel = 0;
  std::vector<std::uint8_t> pixels;  // width * height * bits_per_pixel / 8 bytes, rows top to bottom
};

[[nodiscard]] ImageResult<CbgPixels> decode_cbg_mt(std::span<const std::uint8_t> bytes,
                                                   const ImageLimits& limits = {});

// Other parts of the engine call the strip decoder by this name. It is not the version-2 body
// decoder of "CompressedBG___" files (that one is decode_cbg_v2_body in cbg_v2.hpp).
[[nodiscard]] inline ImageResult<CbgPixels> decode_cbg_v2(std::span<const std::uint8_t> bytes) {
  return decode_cbg_mt(bytes);
}

}  // namespace quillmere::image
