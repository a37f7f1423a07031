/*
 * Draws the sample game's pictures into memory, computing each pixel from its coordinates. The
 * colour pictures go through one opaque pixel writer, except the flake, which needs its own alpha,
 * and the grey rule, which has one byte a pixel. sample_pictures() gathers the five general
 * pictures; the title pictures and the scenario background are returned separately, because their
 * callers pack them on their own.
 */
#include "samples/sample_pictures.hpp"

#include <array>
#include <cstddef>
#include <utility>

namespace quillmere::samples {

namespace {

// The scenario background uses this size too, so changing it resizes both pictures.
constexpr std::uint16_t kHelloWidth = 800;
constexpr std::uint16_t kHelloHeight = 600;

// Five-by-seven capitals for the greeting, one byte per row, bit 4 the leftmost column.
constexpr std::array<std::array<std::uint8_t, 7>, 4> kHelloGlyphs = {{
    {0x11, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11},  // H
    {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x1F},  // E
    {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x1F},  // L
    {0x0E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E},  // O
}};
// Indices into kHelloGlyphs; the repeated 2 reuses the one L.
constexpr std::array<std::size_t, 5> kHelloGreeting = {0, 1, 2, 2, 3};  // HELLO

// Takes the colour in blue, green, red order. There is no bounds check: x and y must lie inside a
// picture of 32 bits a pixel, since four bytes are written.
void put_sample_pixel(SamplePicture& picture, std::uint32_t x, std::uint32_t y, std::array<std::uint8_t, 3> bgr) {
  std::uint8_t* p = &picture.pixels[(std::size_t{y} * picture.width + x) * 4];
  p[0] = bgr[0], p[1] = bgr[1], p[2] = bgr[2], p[3] = 255;
}

}  // namespace

SamplePicture draw_hello_picture() {
  SamplePicture picture{"hello", kHelloWidth, kHelloHeight, std::vector<std::uint8_t>(std::size_t{kHelloWidth} * kHelloHeight * 4)};
  // The gradient depends on y alone. Blue, green, red run from 160, 60, 40 in the top row to 41,
  // 139, 239 in row 599; blue loses at most 119, so the unsigned subtraction cannot wrap.
  for (std::uint32_t y = 0; y < kHelloHeight; ++y)
    for (std::uint32_t x = 0; x < kHelloWidth; ++x)
      put_sample_pixel(picture, x, y,
                       {static_cast<std::uint8_t>(160 - y * 120 / kHelloHeight),
                        static_cast<std::uint8_t>(60 + y * 80 / kHelloHeight),
                        static_cast<std::uint8_t>(40 + y * 200 / kHelloHeight)});
  constexpr std::uint32_t kCell = 20;  // pixels per glyph dot
  constexpr std::uint32_t kAdvance = 6 * kCell;
  // The last letter needs no gap after it, so one cell is taken off: 5 * 120 - 20 = 580 pixels
  // wide, which leaves 110 on the left. The height of 140 gives a top of 230.
  const std::uint32_t left = (kHelloWidth - (kHelloGreeting.size() * kAdvance - kCell)) / 2;
  const std::uint32_t top = (kHelloHeight - 7 * kCell) / 2;
  for (std::size_t letter = 0; letter < kHelloGreeting.size(); ++letter) {
    const auto& glyph = kHelloGlyphs[kHelloGreeting[letter]];
    for (std::uint32_t row = 0; row < 7; ++row)
      for (std::uint32_t column = 0; column < 5; ++column) {
        // Column 0 tests bit 4 and column 4 tests bit 0. Each set bit becomes a square of 20 x 20
        // pixels over the gradient.
        if (!(glyph[row] & (0x10 >> column))) continue;
        for (std::uint32_t dy = 0; dy < kCell; ++dy)
          for (std::uint32_t dx = 0; dx < kCell; ++dx)
            put_sample_pixel(picture, left + static_cast<std::uint32_t>(letter) * kAdvance + column * kCell + dx,
                             top + row * kCell + dy, {200, 240, 255});
      }
  }
  return picture;
}

SamplePicture draw_mover_picture() {
  SamplePicture picture{"mover", kMoverSize, kMoverSize, std::vector<std::uint8_t>(std::size_t{kMoverSize} * kMoverSize * 4)};
  for (std::uint32_t y = 0; y < kMoverSize; ++y)
    for (std::uint32_t x = 0; x < kMoverSize; ++x) {
      // With a border of 4 and a size of 64, coordinates 0..3 and 60..63 are border, leaving a 56
      // x 56 fill.
      const bool border = x < kMoverBorder || y < kMoverBorder || x >= kMoverSize - kMoverBorder ||
                          y >= kMoverSize - kMoverBorder;
      put_sample_pixel(picture, x, y, border ? std::array<std::uint8_t, 3>{255, 255, 255}
                                             : std::array<std::uint8_t, 3>{255, 0, 255});
    }
  return picture;
}

SamplePicture draw_message_window_picture() {
  SamplePicture picture{"msgwin", kMessageWindowPictureWidth, kMessageWindowPictureHeight,
                        std::vector<std::uint8_t>(std::size_t{kMessageWindowPictureWidth} * kMessageWindowPictureHeight * 4)};
  // The constant is in red, green, blue order, so the channels are swapped when written.
  const auto [r, g, b] = kMessageWindowRgb;
  for (std::uint32_t y = 0; y < kMessageWindowPictureHeight; ++y)
    for (std::uint32_t x = 0; x < kMessageWindowPictureWidth; ++x) put_sample_pixel(picture, x, y, {b, g, r});
  return picture;
}

std::vector<SamplePicture> title_pictures() {
  constexpr std::uint16_t kTitleWidth = 64;
  constexpr std::uint16_t kTitleHeight = 36;
  constexpr std::array<const char*, 3> kNames = {"SGTitle000000", "SGTitle000001", "SGTitle000003"};
  std::vector<SamplePicture> pictures;
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    SamplePicture picture{kNames[i], kTitleWidth, kTitleHeight,
                          std::vector<std::uint8_t>(std::size_t{kTitleWidth} * kTitleHeight * 4)};
    // Gives 64, 128 and 192. A fourth name would reach 256 and wrap to black.
    const auto shade = static_cast<std::uint8_t>(64 + 64 * i);
    for (std::uint32_t y = 0; y < kTitleHeight; ++y)
      for (std::uint32_t x = 0; x < kTitleWidth; ++x) put_sample_pixel(picture, x, y, {shade, shade, shade});
    pictures.push_back(std::move(picture));
  }
  return pictures;
}

SamplePicture draw_scenario_background() {
  SamplePicture picture{"bg_tiles", kHelloWidth, kHelloHeight,
                        std::vector<std::uint8_t>(std::size_t{kHelloWidth} * kHelloHeight * 4)};
  for (std::uint32_t y = 0; y < kHelloHeight; ++y)
    for (std::uint32_t x = 0; x < kHelloWidth; ++x) {
      // Tiles alternate by the parity of column plus row: pixel (45, 85) is in tile (1, 2), sum 3,
      // so it takes the other colour.
      const bool first = (x / kScenarioTileSize + y / kScenarioTileSize) % 2 == 0;
      const auto [r, g, b] = first ? kScenarioTileRgb : kScenarioOtherTileRgb;
      put_sample_pixel(picture, x, y, {b, g, r});
    }
  return picture;
}

// The divisor is 1398, the largest x + y, so (400, 300) gives 700 * 255 / 1398 = 127. Division
// rounds down, so only the bottom-right pixel reaches 255. Coordinates outside the picture could
// exceed 255 and wrap.
std::uint8_t rule_level(std::uint32_t x, std::uint32_t y) {
  return static_cast<std::uint8_t>((x + y) * 255 / (kRuleWidth - 1 + kRuleHeight - 1));
}

SamplePicture draw_rule_picture() {
  SamplePicture picture{"rule", kRuleWidth, kRuleHeight, std::vector<std::uint8_t>(std::size_t{kRuleWidth} * kRuleHeight), 8};
  for (std::uint32_t y = 0; y < kRuleHeight; ++y)
    for (std::uint32_t x = 0; x < kRuleWidth; ++x) picture.pixels[std::size_t{y} * kRuleWidth + x] = rule_level(x, y);
  return picture;
}

SamplePicture draw_flake_picture() {
  SamplePicture picture{"flake", kFlakeSize, kFlakeSize, std::vector<std::uint8_t>(std::size_t{kFlakeSize} * kFlakeSize * 4)};
  constexpr int kCentre = kFlakeSize / 2;
  for (std::uint32_t y = 0; y < kFlakeSize; ++y)
    for (std::uint32_t x = 0; x < kFlakeSize; ++x) {
      // The offsets are signed because pixels left of or above the centre give negative values.
      const int dx = static_cast<int>(x) - kCentre;
      const int dy = static_cast<int>(y) - kCentre;
      const int distance = dx * dx + dy * dy;  // 0 .. 18
      // White even where it is transparent: the flake is drawn filtered, and black under alpha 0 would
      // darken its rim.
      std::uint8_t* p = &picture.pixels[(std::size_t{y} * kFlakeSize + x) * 4];
      p[0] = p[1] = p[2] = 255;
      // With a centre of 3 the disc reaches squared distance 10, so the top row keeps only its
      // middle three pixels. Skipped pixels keep the alpha of 0 that the vector was filled with.
      if (distance > kCentre * kCentre + 1) continue;
      // Alpha goes from 255 at the centre to 105 at squared distance 10.
      p[3] = static_cast<std::uint8_t>(255 - distance * 150 / (kCentre * kCentre + 1));
    }
  return picture;
}

// The order here is the order in which the archive builder adds the entries.
std::vector<SamplePicture> sample_pictures() {
  std::vector<SamplePicture> pictures;
  pictures.push_back(draw_hello_picture());
  pictures.push_back(draw_mover_picture());
  pictures.push_back(draw_message_window_picture());
  pictures.push_back(draw_rule_picture());
  pictures.push_back(draw_flake_picture());
  return pictures;
}

}  // namespace quillmere::samples
