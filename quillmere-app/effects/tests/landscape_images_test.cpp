// Landscape pictures: the columns stacked from parts, what refuses a whole call, the cut of a sheet, and
// one draw layer of a 3 x 3 board composed over a canvas with its silhouettes and guides.

#include "quillmere-app/effects/src/landscape_images.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "quillmere-app/effects/tests/effect_oracles.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"

namespace quillmere::app {
namespace {

using LandPixel = testing::PixelBytes;
using testing::pixel_bytes;
using testing::solid_picture;
using Words = std::vector<std::int32_t>;

constexpr std::int32_t kEmpty = -1;  // 0xFFFFFFFF: an empty level

// A column descriptor: the level parts from the bottom and the floor level.
Words column(std::vector<std::int32_t> levels, std::int32_t floor) {
  Words words(34, kEmpty);
  words[0] = static_cast<std::int32_t>(levels.size());
  for (std::size_t k = 0; k < levels.size(); ++k) words[k + 1] = levels[k];
  words[33] = floor;
  return words;
}

Words part(std::int32_t solid_flag) { return {0, 0, 0, 0, solid_flag}; }

// Parts: 0 a 64 x 32 red block, 1 a 48 x 16 green block (opaque, format 2), 2 a 64 x 32 blue one.
struct Sheet {
  std::vector<LandscapePicture> parts{{solid_picture(64, 32, {255, 0, 0, 255}), 2},
                                      {solid_picture(48, 16, {0, 255, 0, 255}), 2},
                                      {solid_picture(64, 32, {0, 0, 255, 255}), 2}};
  std::vector<Words> descriptors{part(0), part(0), part(1)};
  std::optional<std::vector<LandscapeColumn>> render(const std::vector<Words>& columns, std::int32_t row_step = 16,
                                                     std::int32_t floor_factor = 3) const {
    return render_landscape(parts, columns, descriptors, 64, row_step, floor_factor);
  }
};

TEST(RenderLandscape, StacksPartsARowStepApart) {
  const Sheet sheet;
  const auto columns = sheet.render({column({0}, 0), column({0, 2}, 1), column({0, 1, 2}, 2)});
  ASSERT_TRUE(columns);
  ASSERT_EQ(columns->size(), 3u);
  constexpr LandPixel red{255, 0, 0, 255}, green{0, 255, 0, 255}, blue{0, 0, 255, 255};
  // One part: exactly its picture, at the bottom. No floor level: the floor height counts the one level.
  const LandscapeColumn& one = (*columns)[0];
  EXPECT_EQ(one.image, sheet.parts[0].image);
  EXPECT_EQ(one.format, 2);
  EXPECT_FALSE(one.alpha_mask);
  EXPECT_EQ(one.hit_rows, 0u);
  EXPECT_EQ(one.x_offset, 0);
  EXPECT_EQ(one.lift, 16);
  // Two 64 x 32 parts: 48 rows, the second 16 rows above the first (copied over it).
  const LandscapeColumn& two = (*columns)[1];
  ASSERT_EQ(two.image.height, 48u);
  EXPECT_EQ(two.image.width, 64u);
  EXPECT_EQ(pixel_bytes(two.image, 0, 47), red);
  EXPECT_EQ(pixel_bytes(two.image, 0, 32), red);
  EXPECT_EQ(pixel_bytes(two.image, 0, 31), blue);
  EXPECT_EQ(pixel_bytes(two.image, 0, 0), blue);
  // Its floor level 1 of 2 was placed: the mask is the first part alone, the floor height the floor
  // factor (3), the hit rows max(1, 48 / 16 - 2 - 1).
  ASSERT_TRUE(two.alpha_mask);
  EXPECT_EQ((*two.alpha_mask)[47 * 64], 255);
  EXPECT_EQ((*two.alpha_mask)[16 * 64], 255);
  EXPECT_EQ((*two.alpha_mask)[15 * 64], 0);
  EXPECT_EQ(two.floor_level, 1u);
  EXPECT_EQ(two.lift, 3 * 16);
  EXPECT_EQ(two.hit_rows, 1u);
  // Three levels, the narrow middle one centred ((64 - 48) >> 1 = 8): 32 + 2 x 16 = 64 rows; floor 2 of 3
  // counts 1 + 3 levels; the mask holds the two lower parts.
  const LandscapeColumn& three = (*columns)[2];
  ASSERT_EQ(three.image.height, 64u);
  EXPECT_EQ(pixel_bytes(three.image, 7, 40), red);
  EXPECT_EQ(pixel_bytes(three.image, 8, 40), green);
  EXPECT_EQ(pixel_bytes(three.image, 8, 32), green);
  EXPECT_EQ(pixel_bytes(three.image, 8, 31), blue);
  EXPECT_EQ(three.lift, 4 * 16);
  ASSERT_TRUE(three.alpha_mask);
  EXPECT_EQ((*three.alpha_mask)[32 * 64], 255);
  EXPECT_EQ((*three.alpha_mask)[31 * 64], 0);
  EXPECT_EQ(three.hit_rows, 1u);
}

TEST(RenderLandscape, NarrowColumnsAreOffsetAndSolidPartsEndTheFloorCount) {
  Sheet sheet;
  sheet.descriptors[0] = part(1);  // the red block is solid: the floor count stops at once
  const auto columns = sheet.render({column({1}, 0), column({0, 0}, 0)}, 16, 5);
  ASSERT_TRUE(columns);
  EXPECT_EQ((*columns)[0].x_offset, 8);  // (64 - 48) >> 1
  EXPECT_EQ((*columns)[0].lift, 0);      // a positive offset lifts nothing
  EXPECT_EQ((*columns)[1].x_offset, 0);
  EXPECT_EQ((*columns)[1].lift, 0);
}

TEST(RenderLandscape, ABadColumnRefusesTheWholeCall) {
  const Sheet sheet;
  Words short_descriptor = column({0}, 0);
  short_descriptor.pop_back();
  Words too_many = column({0}, 0);
  too_many[0] = 33;
  Words high_floor = column({0}, 0);
  high_floor[33] = 33;
  const std::pair<const char*, std::vector<Words>> cases[] = {
      {"every level empty", {column({0}, 0), column({kEmpty, kEmpty}, 0)}},
      {"33 levels", {too_many}},
      {"floor 33", {high_floor}},
      {"33 words", {short_descriptor}},
      {"an unknown part", {column({3}, 0)}},
  };
  for (const auto& [name, columns] : cases) EXPECT_FALSE(sheet.render(columns)) << name;
  EXPECT_FALSE(sheet.render({column({0}, 0)}, 0)) << "row step 0";
  Sheet no_flag;
  no_flag.descriptors[0] = {0, 0, 0, 0};
  EXPECT_FALSE(no_flag.render({column({0}, 0)})) << "a part without its solid flag";
  EXPECT_TRUE(no_flag.render({column({1}, 0)})) << "an unused part needs none";
}

TEST(CropImageRegion, KeepsTheVisiblePartOfARectangleOverTheEdge) {
  image::RgbaImage sheet = image::make_rgba_image(30, 4);
  for (std::size_t i = 0; i < sheet.pixels.size(); ++i) sheet.pixels[i] = static_cast<std::uint8_t>(i % 251 + 1);
  const auto cut = crop_image_region(sheet, 2, -10, 0, 20, 4);
  ASSERT_TRUE(cut);
  ASSERT_EQ(cut->width, 20u);
  for (std::uint32_t y = 0; y < 4; ++y)
    for (std::uint32_t x = 0; x < 20; ++x)
      EXPECT_EQ(pixel_bytes(*cut, x, y), (x < 10 ? LandPixel{0, 0, 0, 0} : pixel_bytes(sheet, x - 10, y))) << x << "," << y;
  // Format 1 copies as format 2 does; a grey sheet is copied as it is.
  EXPECT_EQ(pixel_bytes(*crop_image_region(sheet, 1, 3, 1, 2, 2), 0, 0), pixel_bytes(sheet, 3, 1));
  EXPECT_EQ(pixel_bytes(*crop_image_region(sheet, 3, 3, 1, 2, 2), 1, 1), pixel_bytes(sheet, 4, 2));
  const struct {
    std::int32_t x, y, w, h;
  } refused[] = {{0, 0, 0, 4}, {0, 0, 4, -1}, {30, 0, 4, 4}, {0, 4, 4, 4}, {-4, 0, 4, 4}, {0, -4, 4, 4},
                 {0, 0, 4097, 4097}};
  for (const auto& r : refused) EXPECT_FALSE(crop_image_region(sheet, 2, r.x, r.y, r.w, r.h)) << r.x << "," << r.y;
}

// A landscape 0xA1000000 on an 8 x 8 black canvas: parts 0 (4 x 2 red) and 1 (4 x 2 green), columns 0
// (one level: 4 x 2) and 1 (two levels, row step 2: 4 x 4); a 3 x 3 board in layers 0 and 1.
struct Board {
  static constexpr ObjectHandle kHandle = static_cast<ObjectHandle>(0xA1000000u);
  RuntimeState runtime;
  image::RgbaImage canvas = solid_picture(8, 8, {0, 0, 0, 255});
  DrawItem item;

  Board() {
    LandscapeObject& landscape = runtime.graph.landscapes[kHandle];
    landscape.row_step = 2;
    landscape.cells.resize(9);
    LandscapeLayout& layout = runtime.effect_layers.landscape_layouts[kHandle];
    layout.parts = {{solid_picture(4, 2, {255, 0, 0, 255}), 2}, {solid_picture(4, 2, {0, 255, 0, 255}), 2}};
    layout.columns = render_landscape(layout.parts, std::vector<Words>{column({0}, 0), column({0, 1}, 1)},
                                      std::vector<Words>{part(0), part(0)}, 4, 2, 1)
                         .value();
    layout.guides = {{solid_picture(2, 1, {0, 0, 255, 255}), 2}};
    // Cells in order: (column, x, y, height, layer). Cell 4 is not drawable, cell 8 names column 5.
    const std::array<std::array<std::int32_t, 5>, 9> cells{{{0, 0, 0, 2, 0},
                                                            {1, 4, 0, 4, 0},
                                                            {0, 0, 2, 1, 1},
                                                            {1, 4, 4, 2, 0},
                                                            {0, 0, 4, 2, 0},
                                                            {1, 0, 6, 9, 0},
                                                            {0, 2, 6, 2, 1},
                                                            {0, 6, 6, 2, 1},
                                                            {5, 0, 0, 2, 0}}};
    for (std::size_t i = 0; i < cells.size(); ++i) {
      const auto& [c, x, y, height, layer] = cells[i];
      layout.entries.push_back({i != 4, static_cast<std::uint32_t>(c), x, y, static_cast<std::uint32_t>(height),
                                static_cast<std::uint32_t>(layer)});
    }
    DisplayObject& object = runtime.graph.display_objects[kHandle];
    object.blend_mode = 128;
    object.uses_display_offset = 0;
    item.object = kHandle;
    item.source_name = fmt::format("runtime:landscape:{}:0", kHandle);
  }
  std::optional<image::RgbaImage> compose(std::uint32_t format = 1) {
    return compose_landscape_layer(runtime, canvas, item, format);
  }
};

TEST(LandscapeLayer, DrawsTheLayersCellsAtTheirHeightsOverTheCanvas) {
  Board board;
  const auto layer = board.compose(2);
  ASSERT_TRUE(layer);
  ASSERT_EQ(layer->width, 8u);
  constexpr LandPixel black{0, 0, 0, 255}, red{255, 0, 0, 255}, green{0, 255, 0, 255};
  // Layer 0 holds cells 0 (column 0, 2 rows at (0, 0)), 1 (column 1's 4 rows at (4, 0): green over red),
  // 3 (column 1's top 2 rows at (4, 4): green); 4 is not drawable, 5 asks for 9 rows of a 4-row column
  // and 8 for a missing column: both skipped.
  const std::array<std::array<LandPixel, 2>, 8> expected{{{red, green},
                                                      {red, green},
                                                      {black, red},
                                                      {black, red},
                                                      {black, green},
                                                      {black, green},
                                                      {black, black},
                                                      {black, black}}};
  for (std::uint32_t y = 0; y < 8; ++y) {
    EXPECT_EQ(pixel_bytes(*layer, 1, y), expected[y][0]) << y;
    EXPECT_EQ(pixel_bytes(*layer, 5, y), expected[y][1]) << y;
  }
  // The landscape's position moves every cell; with the global offset in use it moves by that too.
  board.runtime.graph.display_objects[Board::kHandle].position = {0, 1};
  board.runtime.graph.display_objects[Board::kHandle].uses_display_offset = 1;
  board.runtime.graph.global_display_offset = {1.9f, -0.5f};
  EXPECT_EQ(pixel_bytes(*board.compose(2), 1, 0), black);
  EXPECT_EQ(pixel_bytes(*board.compose(2), 1, 1), red);
  EXPECT_EQ(pixel_bytes(*board.compose(2), 0, 1), black);
}

TEST(LandscapeLayer, SilhouettesGuidesAndTheOpaqueScreen) {
  Board board;
  board.canvas = solid_picture(8, 8, {0, 0, 0, 0});
  LandscapeObject& landscape = board.runtime.graph.landscapes[Board::kHandle];
  // Cell 0: a full-strength silhouette in blue; cell 1: guide 0 at level 0 (opaque) and guide 1 at level
  // 256 (invisible) after it.
  landscape.cells[0].silhouette_type = 1;
  landscape.cells[0].silhouette_level = 256;
  landscape.cells[0].silhouette_value = 0x0000FF;
  landscape.cells[1].guide_layers[0] = {1, 0, 0};
  landscape.cells[1].guide_layers[1] = {1, 1, 256};
  landscape.cells[1].guide_layers[2] = {1, 7, 0};  // no such guide
  board.runtime.effect_layers.landscape_layouts[Board::kHandle].guides.push_back({solid_picture(2, 1, {255, 255, 0, 255}), 2});
  // Blend 1 takes the transparency: the landscape's level is 0, the second guide's 256 hides it.
  board.runtime.graph.display_objects[Board::kHandle].blend_mode = 1;
  const auto layer = board.compose(2);
  ASSERT_TRUE(layer);
  EXPECT_EQ(pixel_bytes(*layer, 1, 1), (LandPixel{0, 0, 255, 255}));
  // The guide stands on the floor: x = 4 + ((4 - 2) >> 1), y = 0 + 4 - (2 x 1 + 1).
  EXPECT_EQ(pixel_bytes(*layer, 5, 1), (LandPixel{0, 0, 255, 255}));
  EXPECT_EQ(pixel_bytes(*layer, 4, 1), (LandPixel{0, 255, 0, 255}));
  EXPECT_EQ(pixel_bytes(*layer, 5, 0), (LandPixel{0, 255, 0, 255}));
  // Format 2 keeps the canvas's clear pixels; format 1 makes the picture opaque.
  EXPECT_EQ(pixel_bytes(*layer, 1, 7), (LandPixel{0, 0, 0, 0}));
  EXPECT_EQ(pixel_bytes(*board.compose(1), 1, 7), (LandPixel{0, 0, 0, 255}));
}

TEST(LandscapeLayer, ANameWithoutALayerNumberOrAnObjectWithoutALayoutIsNotDrawn) {
  for (const std::string& name : {fmt::format("runtime:landscape:{}:x", Board::kHandle),
                                 fmt::format("runtime:landscape:{}:", Board::kHandle),
                                 fmt::format("runtime:landscape:{}:-1", Board::kHandle)}) {
    Board board;
    board.item.source_name = name;
    EXPECT_FALSE(board.compose()) << name;
  }
  Board plus;
  plus.item.source_name = fmt::format("runtime:landscape:{}:+1", Board::kHandle);
  EXPECT_TRUE(plus.compose());
  Board without_layout;
  without_layout.runtime.effect_layers.landscape_layouts.clear();
  EXPECT_FALSE(without_layout.compose());
  Board without_object;
  without_object.runtime.graph.display_objects.clear();
  EXPECT_FALSE(without_object.compose());
  Board without_handle;
  without_handle.item.object.reset();
  EXPECT_FALSE(without_handle.compose());
}

}  // namespace
}  // namespace quillmere::app
