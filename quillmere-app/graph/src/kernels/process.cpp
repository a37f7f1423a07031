/*
 * Recolours, fades or copies one working buffer into another. process clamps alpha and splits the
 * colour, then hands plain copies to copy_bitmap_rows, a type 3 without colour to
 * process_fade_without_colour, and the other types to process_common_area with one lambda each.
 * The two area walkers do the addressing and bounds checks, so the lambdas hold only arithmetic.
 * Common-area lambdas return a whole pixel, while source-area lambdas change the destination bytes
 * in place and may leave some untouched.
 */
#include "quillmere-app/graph/src/kernels/process.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "platform/bytes/checked.hpp"

namespace quillmere::app {

namespace {

using ProcessPixel = std::array<std::int32_t, 4>;
using ProcessColour = std::array<std::int32_t, 3>;  // k by pixel byte: blue, green, red

std::uint8_t process_clamp(std::int32_t v) { return static_cast<std::uint8_t>(std::clamp(v, 0, 255)); }

// Reads the pixel at `at` of the source; zero outside its bytes.
inline ProcessPixel process_read(const KernelView& source, std::uint64_t at) {
  if (!platform::range_fits(at, 4, source.pixels.size())) return {0, 0, 0, 0};
  const std::uint8_t* p = source.pixels.data() + at;
  return {p[0], p[1], p[2], p[3]};
}

// The destination pixel at `at`, or null outside its bytes.
inline std::uint8_t* process_target(KernelRows destination, std::uint64_t at) {
  return platform::range_fits(at, 4, destination.pixels.size()) ? destination.pixels.data() + at : nullptr;
}

// Narrows without clamping, so a pixel callback must already return values in 0..255.
inline void process_write(std::uint8_t* d, const ProcessPixel& p) {
  for (int c = 0; c < 4; ++c) d[c] = static_cast<std::uint8_t>(p[c]);
}

// Runs `pixel(source pixel) -> pixel` over the common area. With `pairs`, a row goes two pixels at a
// time and a pair without alpha (from a format-2 source) writes zero pixels.
template <typename Pixel>
void process_common_area(KernelRows destination, const KernelView& source, bool zero_clear_pairs, bool pairs,
                         Pixel&& pixel) {
  const std::uint32_t width = std::min(source.width, destination.width);
  const std::uint32_t height = std::min(source.height, destination.height);
  const std::uint32_t step = pairs ? 2 : 1;
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint64_t from_row = std::uint64_t{y} * source.stride;
    const std::uint64_t to_row = std::uint64_t{y} * destination.stride;
    for (std::uint32_t x = 0; x < width; x += step) {
      // An odd width leaves a last group of one: width 5 gives pixels 0-1, 2-3 and 4.
      const std::uint32_t n = std::min(step, width - x);
      ProcessPixel s[2];
      bool clear = zero_clear_pairs;
      for (std::uint32_t i = 0; i < n; ++i) {
        s[i] = process_read(source, from_row + std::uint64_t{x + i} * 4);
        clear = clear && s[i][3] == 0;
      }
      // Writing waits until the whole pair is read, since clearing depends on both alphas. One
      // non-zero alpha sends both pixels through the callback, the transparent one too.
      for (std::uint32_t i = 0; i < n; ++i) {
        std::uint8_t* d = process_target(destination, to_row + std::uint64_t{x + i} * 4);
        if (d == nullptr) continue;
        process_write(d, clear ? ProcessPixel{0, 0, 0, 0} : pixel(s[i]));
      }
    }
  }
}

// Runs `pixel(source pixel, destination pixel bytes)` over the source's whole area, each side addressed
// by its own row length, so a wide source row runs on into the next destination row.
template <typename Pixel>
void process_source_area(KernelRows destination, const KernelView& source, Pixel&& pixel) {
  for (std::uint32_t y = 0; y < source.height; ++y) {
    for (std::uint32_t x = 0; x < source.width; ++x) {
      // Where source rows run past the destination's row length, pixels are visited twice: with a
      // 40-byte destination stride and a source 12 wide, x = 10 of row 0 lands on the first pixel
      // of row 1, which row 1 then blends over again.
      std::uint8_t* d = process_target(destination, std::uint64_t{y} * destination.stride + std::uint64_t{x} * 4);
      if (d == nullptr) continue;
      pixel(process_read(source, std::uint64_t{y} * source.stride + std::uint64_t{x} * 4), d);
    }
  }
}

// Type 3 without a colour, alpha 1..256.
void process_fade_without_colour(KernelRows destination, BitmapFormat df, const KernelView& source, BitmapFormat sf,
                                 std::int32_t alpha) {
  const std::int32_t inv = 256 - alpha;
  if (sf == kFormatRgba && df == kFormatRgb) {
    process_source_area(destination, source, [inv](const ProcessPixel& s, std::uint8_t* d) {
      // Halved to 0..127 to match the shift by 7, so an opaque source stops just short of its
      // colour: from 20 toward 100 the step is 80 x 127 >> 7 = 79, giving 99.
      const std::int32_t weight = s[3] >> 1;
      for (int c = 0; c < 3; ++c) d[c] = process_clamp(d[c] + (((((s[c] * inv) >> 8) & 0xFF) - d[c]) * weight >> 7));
    });
  } else if (sf == kFormatRgba && df == kFormatRgba) {
    process_source_area(destination, source, [inv](const ProcessPixel& s, std::uint8_t* d) {
      const auto sa = static_cast<std::uint32_t>(s[3]);
      // Also keeps total above zero for the divisions below when the destination's alpha is 0 too.
      if (sa == 0) return;
      const std::uint32_t ia = d[3] * (256 - sa);
      const std::uint32_t total = sa * 256 + ia;
      // The weights are 16.16 shares of total; each product is at most 255 x 255 x 65536, which
      // fits 32 bits. Only the source's colour weight carries inv, so fading darkens without
      // lowering the resulting alpha. With both alphas 128 and inv 128, total is 49152, both
      // weights are 21845, and colours 200 over 50 give 83 with alpha 192.
      const std::uint32_t ws = (sa * static_cast<std::uint32_t>(inv) * 65536) / total;
      const std::uint32_t wd = (ia * 65536) / total;
      for (int c = 0; c < 3; ++c)
        d[c] = static_cast<std::uint8_t>(((static_cast<std::uint32_t>(s[c]) * ws + d[c] * wd) >> 16) & 0xFF);
      d[3] = static_cast<std::uint8_t>((total >> 8) & 0xFF);
    });
  } else if (sf == kFormatRgb && df == kFormatRgb) {
    if (alpha == 256) {
      for (std::uint32_t y = 0; y < destination.height; ++y) {
        const std::uint64_t at = std::uint64_t{y} * destination.stride;
        // Row starts never decrease, so no later row can begin inside the bytes either; the check
        // also keeps the subtraction below from wrapping.
        if (at >= destination.pixels.size()) break;
        const std::uint64_t n = std::min<std::uint64_t>(std::uint64_t{destination.width} * 4, destination.pixels.size() - at);
        std::memset(destination.pixels.data() + at, 0, n);
      }
      return;
    }
    process_source_area(destination, source, [inv](const ProcessPixel& s, std::uint8_t* d) {
      for (int c = 0; c < 3; ++c) d[c] = static_cast<std::uint8_t>((s[c] * inv) >> 8);
      d[3] = 0;
    });
  }
}

}  // namespace

void process(KernelRows destination, BitmapFormat destination_format, const KernelView& source,
             BitmapFormat source_format, std::int32_t type, std::uint32_t parameter, std::int32_t alpha) {
  alpha = std::clamp(alpha, 0, 256);
  const ProcessColour k{static_cast<std::int32_t>(parameter & 0xFF), static_cast<std::int32_t>((parameter >> 8) & 0xFF),
                        static_cast<std::int32_t>((parameter >> 16) & 0xFF)};
  const BitmapFormat df = destination_format;
  const BitmapFormat sf = source_format;
  if (type == 0 || (type == 3 && parameter == 0 && alpha == 0)) {
    copy_bitmap_rows(destination, df, source, sf);
    return;
  }
  // The test sees all 32 bits while k drops the top byte, so 0xFF000000 counts as a colour, black.
  // This branch comes before the equal-format check because it accepts mixed formats.
  if (type == 3 && parameter == 0) {
    process_fade_without_colour(destination, df, source, sf, alpha);
    return;
  }
  if (type < 1 || type > 5 || df != sf || (sf != kFormatRgb && sf != kFormatRgba)) return;
  const bool alpha_pairs = sf == kFormatRgba;
  // 0..128 to pair with the shift by 7: alpha 256 gives the full step, and alpha 1 changes
  // nothing.
  const std::int32_t a = (alpha >> 1) & 0x7FFF;
  switch (type) {
    case 1:
      process_common_area(destination, source, alpha_pairs, true, [&](const ProcessPixel& s) {
        ProcessPixel out{0, 0, 0, s[3]};
        // The right shift rounds negative steps down: s = 200, k = 255 and a = 64 give 55 for the
        // exclusive-or, a step of -145 x 64 >> 7 = -73, and 127.
        for (int c = 0; c < 3; ++c) out[c] = process_clamp(s[c] + ((((s[c] ^ k[c]) & 0xFF) - s[c]) * a >> 7));
        return out;
      });
      return;
    case 2:
      process_common_area(destination, source, alpha_pairs, true, [&](const ProcessPixel& s) {
        // The weights add up to 256, so grey is scaled by 256 and the shift by 16 removes both
        // that and k's scale. White with k = 255 gives 65280 x 255 >> 16 = 254.
        const std::int32_t grey = 77 * s[2] + 150 * s[1] + 29 * s[0];
        ProcessPixel out{0, 0, 0, s[3]};
        for (int c = 0; c < 3; ++c) out[c] = process_clamp(s[c] + ((((grey * k[c]) >> 16) - s[c]) * a >> 7));
        return out;
      });
      return;
    case 3:
      process_common_area(destination, source, false, false, [&](const ProcessPixel& s) {
        ProcessPixel out{0, 0, 0, s[3]};
        // For s = 100, k = 200 and alpha = 64: (19200 + 12800) >> 8 = 125.
        for (int c = 0; c < 3; ++c) out[c] = std::min(s[c] * (256 - alpha) + k[c] * alpha, 65535) >> 8;
        return out;
      });
      return;
    case 4:
      process_common_area(destination, source, false, false, [&](const ProcessPixel& s) {
        ProcessPixel out{0, 0, 0, s[3]};
        // The colour's share is cut to whole steps before adding: k = 200 at alpha 128 adds 100,
        // so 200 saturates at 255.
        for (int c = 0; c < 3; ++c) out[c] = std::min(255, s[c] + ((k[c] * alpha) >> 8));
        return out;
      });
      return;
    // Only type 5 gets here, as the range check above has turned away the rest.
    default:
      process_common_area(destination, source, false, false, [&](const ProcessPixel& s) {
        ProcessPixel out{0, 0, 0, s[3]};
        for (int c = 0; c < 3; ++c) out[c] = std::max(0, s[c] - ((k[c] * alpha) >> 8));
        return out;
      });
      return;
  }
}

}  // namespace quillmere::app
