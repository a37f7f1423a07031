#pragma once
// What a person sees in the frames `quillmere play` saves, read through our PNG decoder: in a box of the
// logical screen, the pixels that are text on a window's background colour and the pixels that show a
// given colour. Nothing else of the picture is looked at, so the checks do not depend on the font's
// exact glyph shapes.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "quillmere-image/src/png.hpp"

namespace quillmere::play::testing {

using Rgb = std::array<std::uint8_t, 3>;

// A box of the logical screen, edges included.
struct ScreenBox {
  std::uint32_t left = 0, top = 0, right = 0, bottom = 0;
};

// Rec. 601 luma, 0..255.
constexpr int luminance(Rgb c) { return (299 * c[0] + 587 * c[1] + 114 * c[2]) / 1000; }

// A text pixel lies this far above the background's luminance: white and yellow text count, the
// antialiased fringe and the red highlight do not.
inline constexpr int kTextLuminanceAbove = 96;

struct BoxText {
  std::size_t pixels = 0;
  std::uint32_t leftmost = 0;   // of the text pixels; meaningful when pixels > 0
  std::uint32_t rightmost = 0;
};

inline Rgb pixel_rgb(const image::RgbaImage& frame, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = frame.pixels.data() + (std::size_t{y} * frame.width + x) * 4;
  return {p[0], p[1], p[2]};
}

// The part of the box inside the frame.
inline ScreenBox clipped(const image::RgbaImage& frame, ScreenBox box) {
  if (frame.width == 0 || frame.height == 0) return {1, 1, 0, 0};
  return {box.left, box.top, std::min(box.right, frame.width - 1), std::min(box.bottom, frame.height - 1)};
}

// The text pixels of the box on `background`.
inline BoxText text_pixels(const image::RgbaImage& frame, ScreenBox box, Rgb background) {
  const int threshold = luminance(background) + kTextLuminanceAbove;
  BoxText text;
  const ScreenBox b = clipped(frame, box);
  for (std::uint32_t y = b.top; y <= b.bottom; ++y)
    for (std::uint32_t x = b.left; x <= b.right; ++x) {
      if (luminance(pixel_rgb(frame, x, y)) < threshold) continue;
      text.leftmost = text.pixels == 0 ? x : std::min(text.leftmost, x);
      text.rightmost = text.pixels == 0 ? x : std::max(text.rightmost, x);
      ++text.pixels;
    }
  return text;
}

// The pixels of the box within `tolerance` of `colour` in every channel.
inline std::size_t pixels_near(const image::RgbaImage& frame, ScreenBox box, Rgb colour, int tolerance) {
  std::size_t count = 0;
  const ScreenBox b = clipped(frame, box);
  for (std::uint32_t y = b.top; y <= b.bottom; ++y)
    for (std::uint32_t x = b.left; x <= b.right; ++x) {
      const Rgb p = pixel_rgb(frame, x, y);
      if (std::abs(p[0] - colour[0]) <= tolerance && std::abs(p[1] - colour[1]) <= tolerance &&
          std::abs(p[2] - colour[2]) <= tolerance)
        ++count;
    }
  return count;
}

// A saved picture decoded; an error naming the file when it is missing or not a PNG.
inline std::expected<image::RgbaImage, std::string> read_png_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (bytes.empty()) return std::unexpected(path.string() + ": missing or empty");
  auto frame = image::decode_png(bytes);
  if (!frame) return std::unexpected(path.string() + ": " + frame.error());
  return std::move(*frame);
}

// The name `--png-every` gives frame `frame`.
inline std::string saved_frame_name(std::uint64_t frame) {
  char name[32];
  std::snprintf(name, sizeof name, "frame-%06llu.png", static_cast<unsigned long long>(frame));
  return name;
}

}  // namespace quillmere::play::testing
