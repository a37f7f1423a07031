#pragma once
// The one description of a bitmap's size and pixel format that the graph calls, the VM bridge and the
// effect, text and raster code share.
// Engine thread only.

#include <cstdint>

#include "quillmere-app/state/src/runtime_state.hpp"

namespace quillmere::app {

struct BitmapInfo {
  bool valid = false;
  std::uint32_t stride = 0;  // width x bytes per pixel, 0xFFFFFFFF past a signed 32-bit row
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t format = 0;  // 0..7; 2 for a number without a format entry
  std::uint32_t bytes_per_pixel = 0;  // 0 for a code outside 0..7
  friend bool operator==(const BitmapInfo&, const BitmapInfo&) = default;
};

// Bytes per pixel of the format codes 0..7; 0 for any other code.
[[nodiscard]] std::uint32_t format_bytes_per_pixel(std::int32_t format);

// The size is the first of: the size-table entry, the number's window-map record (a window, or the text
// surface drawn into a bitmap), the stored picture its slot names, and for the current bitmap the
// logical screen size (1280 x 720 while unset). Invalid (all zero) when none applies, exactly when
// `bitmap_info_valid` says no.
[[nodiscard]] BitmapInfo query_bitmap_info(const RuntimeState& runtime, std::int32_t number);

}  // namespace quillmere::app
