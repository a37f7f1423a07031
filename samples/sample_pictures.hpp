#pragma once
// The sample game's pictures, drawn by code so the archive builder and the tests that check what the
// engine shows start from the same pixels.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace quillmere::samples {

// Blue, green, red, alpha per pixel, rows top down, as CBG stores them; a grey picture (8 bits a pixel)
// holds one byte per pixel.
struct SamplePicture {
  std::string name;  // the file name in sysgrp.arc
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::vector<std::uint8_t> pixels;
  std::uint16_t bits_per_pixel = 32;
};

// "hello": 800 x 600, a vertical gradient from dusk blue to warm orange with the greeting in large cream
// letters.
[[nodiscard]] SamplePicture draw_hello_picture();

// "mover": 64 x 64, opaque, a magenta fill (a colour the "hello" picture never has) inside a white border.
inline constexpr std::uint16_t kMoverSize = 64;
inline constexpr std::uint32_t kMoverBorder = 4;
[[nodiscard]] SamplePicture draw_mover_picture();

// "msgwin": 720 x 140, opaque, one dark colour: the background of the sample's message and choice windows
// (a window shows the picture's top-left corner at its own size).
inline constexpr std::uint16_t kMessageWindowPictureWidth = 720;
inline constexpr std::uint16_t kMessageWindowPictureHeight = 140;
inline constexpr std::array<std::uint8_t, 3> kMessageWindowRgb = {24, 28, 56};
[[nodiscard]] SamplePicture draw_message_window_picture();

// "rule": 800 x 600, grey (one byte a pixel, which the engine loads as its grey format): the threshold
// plane of the wipe that brings the "hello" picture in. It rises from 0 at the top-left corner to 255 at
// the bottom-right one along the diagonal, so the picture appears from the top-left corner first.
inline constexpr std::uint16_t kRuleWidth = 800;
inline constexpr std::uint16_t kRuleHeight = 600;
[[nodiscard]] SamplePicture draw_rule_picture();
[[nodiscard]] std::uint8_t rule_level(std::uint32_t x, std::uint32_t y);

// "flake": 7 x 7, a white disc whose alpha falls off towards its edge, transparent outside it: one snow
// flake of the particle screen.
inline constexpr std::uint16_t kFlakeSize = 7;
[[nodiscard]] SamplePicture draw_flake_picture();

// Every picture the sample packs, in archive order.
[[nodiscard]] std::vector<SamplePicture> sample_pictures();

// The title screen's pictures, packed into sysgrp.arc beside the others: the engine knows a title screen
// by these names ("SGTitle000000", "SGTitle000001", "SGTitle000003": loading one puts it up and reads the
// others with it). Small, one flat colour each; nothing draws them.
[[nodiscard]] std::vector<SamplePicture> title_pictures();

// "bg_tiles": 800 x 600, opaque, 40-pixel tiles of teal and pale green (colours neither "hello" nor
// "mover" has): the background of the sample's compiled scenario, packed into data01000.arc beside it.
inline constexpr std::uint32_t kScenarioTileSize = 40;
inline constexpr std::array<std::uint8_t, 3> kScenarioTileRgb = {0, 128, 128};
inline constexpr std::array<std::uint8_t, 3> kScenarioOtherTileRgb = {176, 224, 176};
[[nodiscard]] SamplePicture draw_scenario_background();

}  // namespace quillmere::samples
