#pragma once
// Working buffers for the kernel tests, made directly from byte tables.

#include <cstdint>
#include <span>
#include <vector>

#include "quillmere-app/raster/src/pixels/bitmap_kernels.hpp"

namespace quillmere::app::testing {

// A width x height 32-bit working buffer holding `bytes` (zeros when empty), rows of width * 4 bytes.
inline KernelBitmap kernel_buffer(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> bytes = {}) {
  KernelBitmap buffer{std::vector<std::uint8_t>(std::size_t{width} * height * 4), width * 4, width, height};
  if (!bytes.empty()) buffer.pixels.assign(bytes.begin(), bytes.end());
  return buffer;
}

inline std::vector<std::uint8_t> bytes_of(std::span<const std::uint8_t> table) { return {table.begin(), table.end()}; }

}  // namespace quillmere::app::testing
