// Landscapes over the library's services, reached as scripts reach them: the Graph91 landscape arms
// through the dispatcher and the calls whose arrays the interpreter reads through the landscape bridge.
// A 3 x 3 board stands three kinds of pillar cut from one sheet; its layout, layers, hit test, map
// configuration, parts, guides and part copies are checked against numbers worked out by hand.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "quillmere-app/effects/tests/effect_oracles.hpp"
#include "quillmere-app/graph/src/model/order_keys.hpp"
#include "quillmere-app/runtime/tests/library_graph_fixture.hpp"

namespace quillmere::app {
namespace {

using testing::PixelBytes;
using testing::pixel_bytes;
using testing::solid_picture;
using Rectangle = std::array<std::int32_t, 5>;
using Pillar = std::array<std::int32_t, 34>;
using Cell = std::pair<std::int32_t, std::int32_t>;

constexpr std::int32_t kSheet = 10;
constexpr std::int32_t kGuideSheet = 11;
constexpr PixelBytes kRed{255, 0, 0, 255}, kGreen{0, 255, 0, 255}, kBlue{0, 0, 255, 255};

// A pillar of the given parts from the bottom, showing (and standing guides on) entry `selected`.
Pillar pillar(std::vector<std::int32_t> levels, std::int32_t selected) {
  Pillar words{};
  words.fill(-1);
  words[0] = static_cast<std::int32_t>(levels.size());
  for (std::size_t k = 0; k < levels.size(); ++k) words[k + 1] = levels[k];
  words[33] = selected;
  return words;
}

// The sheet: part 0 a red 32 x 16 block, part 1 a green one below it, part 2 a blue 16 x 16 block.
const std::vector<Rectangle> kParts{{0, 0, 32, 16, 0}, {0, 16, 32, 16, 0}, {0, 32, 16, 16, 0}};
// With a cell width of 32, a row step of 8 and a part spacing of 3:
//  A: one red part, floor on it: 16 rows, lift 3 x 8 = 24, level values 1 + 0;
//  B: red, red, green, floor on the first: 32 rows, lift 24, level values 1 + max(1, 32 / 8 - 3) = 1 + 1;
//  C: one green part, floor above it: 16 rows, lift 8.
const std::vector<Pillar> kPillars{pillar({0}, 1), pillar({0, 0, 1}, 1), pillar({1}, 2)};
constexpr std::int32_t A = 0, B = 1, E = -1;
// The board, lines from the top of the screen:
//   line 0: B A A     (0, 1) is hidden by the two A of line 1 (each covers 24 - 8 = 16 of its 16 rows);
//   line 1: A A A     (0, 2) would be covered 16 rows, but the B two lines ahead covers only 24 - 16 = 8;
//   line 2: - - B
const std::vector<std::int32_t> kBoard{B, A, A, A, A, A, E, E, B};

struct Landscapes : testing::LibraryGraph {
  ObjectHandle landscape = 0;
  std::uint32_t order_key = 0;  // the landscape's order key without bits 5..12

  Landscapes() {
    runtime->display.logical_width = 128;
    runtime->display.logical_height = 128;
    image::RgbaImage sheet = solid_picture(32, 48, kRed);
    for (std::uint32_t y = 16; y < 48; ++y)
      for (std::uint32_t x = 0; x < 32; ++x)
        for (std::size_t b = 0; b < 4; ++b)
          sheet.pixels[(std::size_t{y} * 32 + x) * 4 + b] = (y < 32 ? kGreen : kBlue)[b];
    put(kSheet, sheet, 2);
    put(kGuideSheet, solid_picture(8, 8, kBlue), 2);
    // Cell width 32, row step 8, column step 8, baseline 100, row factor 10, column factor 1.
    landscape = call(0x91, 0x70, {32, 8, 8, 100, 10, 1}).value().as_int();
    order_key = object_order_key(graph(), landscape).value_or(0) & ~0x1FE0u;
  }
  LandscapeBridgeService& bridge() { return *services.landscapes; }
  LandscapeObject& record() { return graph().landscapes.at(landscape); }
  LandscapeLayout& layout() { return runtime->effect_layers.landscape_layouts.at(landscape); }
  std::expected<void, std::string> configure_parts(const std::vector<Rectangle>& parts = kParts,
                                                   const std::vector<Pillar>& pillars = kPillars) {
    return bridge().configure_landscape_parts(*runtime, landscape, kSheet, parts, 3, pillars);
  }
  void build_board() {
    ASSERT_TRUE(configure_parts());
    ASSERT_TRUE(bridge().configure_landscape_map(*runtime, landscape, 3, 3, kBoard));
  }
  const LandscapeLayoutEntry& entry(std::int32_t line, std::int32_t column) {
    return layout().entries.at(static_cast<std::size_t>(line * 3 + column));
  }
  // The key of a record in `line` whose pillar's level values add to `levels`.
  std::uint32_t key(std::uint32_t levels, std::uint32_t line) const {
    return ((levels - 1) * 1 + line * 10) * 0x10000u + line * 32 + order_key;
  }
  std::string layer_name(std::uint32_t key) const { return fmt::format("runtime:landscape:{}:{}", landscape, key); }
  std::optional<Cell> hit(float x, float y, std::int32_t mode = 0) {
    runtime->input.pointer_position = FramePoint{x, y};
    return bridge().hit_test_landscape(*runtime, landscape, mode).value();
  }
};

TEST(Landscapes, LayoutStaggersCoversAndKeysTheBoard) {
  Landscapes f;
  ASSERT_NE(f.order_key, 0u);
  f.build_board();
  struct Expected {
    std::int32_t line, column;
    bool drawn;
    std::int32_t x, y;
    std::uint32_t height, key;
  };
  // x: half a cell more on odd lines; y: line x 8 + 100 less the pillar's height.
  const Expected cases[] = {
      {0, 0, true, 0, 68, 32, f.key(2, 0)},  {0, 1, false, 32, 84, 0, 0},     {0, 2, true, 64, 84, 8, f.key(1, 0)},
      {1, 0, true, 16, 92, 16, f.key(1, 1)}, {1, 1, true, 48, 92, 16, f.key(1, 1)}, {1, 2, true, 80, 92, 16, f.key(1, 1)},
      {2, 2, true, 64, 84, 32, f.key(2, 2)},
  };
  for (const Expected& c : cases) {
    const LandscapeLayoutEntry& entry = f.entry(c.line, c.column);
    const std::string at = fmt::format("cell ({}, {})", c.line, c.column);
    EXPECT_EQ(entry.drawable, c.drawn) << at;
    EXPECT_EQ(entry.height, c.height) << at;
    EXPECT_EQ(entry.layer, c.key) << at;
    if (c.drawn) {
      EXPECT_EQ(entry.x, c.x) << at;
      EXPECT_EQ(entry.y, c.y) << at;
    }
    // The cell's priority word is its key's high word.
    EXPECT_EQ(f.record().cells[static_cast<std::size_t>(c.line * 3 + c.column)].priority, c.key >> 16) << at;
  }
  EXPECT_FALSE(f.entry(2, 0).drawable);
  EXPECT_FALSE(f.entry(2, 1).drawable);

  // One layer per distinct key, the three cells of line 1 sharing theirs; handles count down from -2 in
  // key order, each layer attached to the landscape at its key's high word, screen-sized and drawn for
  // the landscape.
  const std::vector<std::uint32_t> keys{f.key(1, 0), f.key(2, 0), f.key(1, 1), f.key(2, 2)};
  std::map<std::uint32_t, ObjectHandle> handles;
  for (std::size_t i = 0; i < keys.size(); ++i) handles[keys[i]] = static_cast<ObjectHandle>(-2 - static_cast<int>(i));
  EXPECT_EQ(f.layout().layer_handles, handles);
  EXPECT_EQ(f.graph().next_temporary_layer, -6);
  for (const auto& [key, handle] : handles) {
    const ObjectImageCacheEntry& layer = f.graph().image_cache.at(handle);
    EXPECT_EQ(layer.image_key, f.layer_name(key));
    EXPECT_EQ(layer.owner, std::optional<ObjectHandle>(f.landscape));
    EXPECT_EQ(layer.width, 128.0f);
    EXPECT_EQ(layer.height, 128.0f);
    const ObjectNode& node = f.graph().objects.nodes.at(handle);
    EXPECT_EQ(node.parent, std::optional<ObjectHandle>(f.landscape));
    EXPECT_EQ(node.priority, static_cast<std::int32_t>(key >> 16));
    // The layer's own picture is a placeholder until the composition pass draws it.
    EXPECT_EQ(f.graph().images.images.at(f.layer_name(key)).width, 1u);
  }
}

TEST(Landscapes, LayersAreReusedPerKeyAndDroppedWithTheirKey) {
  Landscapes f;
  f.build_board();
  const std::map<std::uint32_t, ObjectHandle> first = f.layout().layer_handles;
  // A layout with the same keys takes no new handle.
  ASSERT_TRUE(f.call(0x91, 0x76, {f.landscape, 1, 1, 1, 128, 0x102030}).is_done());
  EXPECT_EQ(f.layout().layer_handles, first);
  EXPECT_EQ(f.graph().next_temporary_layer, -6);
  // Emptying line 2 drops its key, and with B's short cover gone the two A in front hide (0, 2) whole,
  // dropping its key too: the other keys keep their handles, the dropped keys' layers go.
  ASSERT_TRUE(f.bridge().configure_landscape_map(*f.runtime, f.landscape, 3, 3,
                                                 std::vector<std::int32_t>{B, A, A, A, A, A, E, E, E}));
  EXPECT_EQ(f.entry(0, 2).height, 0u);
  std::map<std::uint32_t, ObjectHandle> kept = first;
  for (const std::uint32_t dropped : {f.key(2, 2), f.key(1, 0)}) {
    kept.erase(dropped);
    EXPECT_FALSE(f.graph().images.images.contains(f.layer_name(dropped)));
    EXPECT_FALSE(f.graph().image_cache.contains(first.at(dropped)));
    EXPECT_FALSE(f.graph().objects.nodes.contains(first.at(dropped)));
  }
  EXPECT_EQ(f.layout().layer_handles, kept);
  // Keys seen again after they went take the counter's next handles, in key order.
  ASSERT_TRUE(f.bridge().configure_landscape_map(*f.runtime, f.landscape, 3, 3, kBoard));
  EXPECT_EQ(f.layout().layer_handles.at(f.key(1, 0)), -6);
  EXPECT_EQ(f.layout().layer_handles.at(f.key(2, 2)), -7);
  EXPECT_EQ(f.graph().next_temporary_layer, -8);

  // Releasing the landscape takes its layers, their nodes and pictures with it.
  const std::map<std::uint32_t, ObjectHandle> last = f.layout().layer_handles;
  ASSERT_TRUE(f.call(0x91, 0x71, {f.landscape}).is_done());
  for (const auto& [key, handle] : last) {
    EXPECT_FALSE(f.graph().image_cache.contains(handle)) << handle;
    EXPECT_FALSE(f.graph().objects.nodes.contains(handle)) << handle;
    EXPECT_FALSE(f.graph().images.images.contains(f.layer_name(key))) << key;
  }
  EXPECT_FALSE(f.runtime->effect_layers.landscape_layouts.contains(f.landscape));
}

// A new pillar on a cell hides what the shown pillars right behind it carried; a hidden one keeps it.
TEST(Landscapes, ANewPillarClearsTheShownCellsBehindIt) {
  Landscapes f;
  f.build_board();
  for (const std::int32_t column : {1, 2})
    ASSERT_TRUE(f.call(0x91, 0x76, {f.landscape, 0, column, 1, 128, 0x102030}).is_done());
  ASSERT_TRUE(f.call(0x91, 0x7D, {f.landscape, 1, 1, B}).is_done());
  EXPECT_EQ(f.record().cells[1].silhouette_type, 1) << "(0, 1) is hidden";
  EXPECT_EQ(f.record().cells[2].silhouette_type, 0) << "(0, 2) is shown behind (1, 1)";
  EXPECT_EQ(f.record().cells[4].column, B);
  EXPECT_EQ(f.entry(1, 1).height, 32u);
}

TEST(Landscapes, CellValueAnswersTheWordOfACellThatHasAPillar) {
  Landscapes f;
  f.build_board();
  struct Case {
    std::int32_t line, column;
    std::optional<std::int32_t> value;
  };
  const auto word = [&](std::uint32_t levels, std::uint32_t line) { return static_cast<std::int32_t>(f.key(levels, line) >> 16); };
  const Case cases[] = {{0, 0, word(2, 0)}, {0, 1, 0}, {1, 2, word(1, 1)}, {2, 2, word(2, 2)}, {2, 0, std::nullopt}};
  for (const Case& c : cases)
    EXPECT_EQ(f.bridge().landscape_cell_value(*f.runtime, f.landscape, c.line, c.column).value(), c.value)
        << c.line << "," << c.column;
  EXPECT_EQ(f.bridge().landscape_cell_value(*f.runtime, f.landscape, 3, 0).error(),
            "無効なライン番号 [ 3 ] が指定されました");
  EXPECT_EQ(f.bridge().landscape_cell_value(*f.runtime, f.landscape, 0, -1).error(),
            "無効なカラム番号 [ -1 ] が指定されました");
}

TEST(Landscapes, HitTestFindsTheFrontMostDrawnPixel) {
  Landscapes f;
  f.build_board();
  struct Case {
    float x, y;
    std::int32_t mode;
    std::optional<Cell> hit;  // (column, line)
    const char* why;
  };
  const Case cases[] = {
      {100, 95, 0, Cell{2, 1}, "the left half of an odd-line cell tests the column before it"},
      {20, 95, 0, Cell{0, 1}, "line 1 stands in front of the B of line 0 there"},
      {10, 70, 0, Cell{0, 0}, "an even line's cell"},
      {10, 70, 1, std::nullopt, "the floor mask of B is empty above its first part"},
      {10, 90, 1, Cell{0, 0}, "the floor mask covers B's first part"},
      {40, 85, 0, std::nullopt, "a hidden pillar is never hit"},
      {120, 10, 0, std::nullopt, "outside every pillar"},
  };
  for (const Case& c : cases) EXPECT_EQ(f.hit(c.x, c.y, c.mode), c.hit) << c.why;
  f.runtime->input.pointer_position.reset();
  EXPECT_EQ(f.bridge().hit_test_landscape(*f.runtime, f.landscape, 0).value(), std::nullopt);

  Landscapes bare;
  EXPECT_EQ(bare.bridge().hit_test_landscape(*bare.runtime, bare.landscape, 0).error(),
            "指定されたランドスケープオブジェクトにはマップが設定されていません");
  EXPECT_EQ(bare.bridge().hit_test_landscape(*bare.runtime, 0x12345, 0).error(),
            "無効なランドスケープハンドルが指定されました");
}

TEST(Landscapes, CompositionDrawsEachLayerFromTheLayout) {
  Landscapes f;
  f.build_board();
  ASSERT_TRUE(f.call(0x91, 0x75, {f.landscape, 0, 0, 0, 0, 0}).is_done());
  f.services.effects->render_map_filters(*f.runtime);
  // The B of line 0 has its green top and red bottom; the screen below it is opaque black.
  const image::RgbaImage& line0 = f.graph().images.images.at(f.layer_name(f.key(2, 0)));
  ASSERT_EQ(line0.width, 128u);
  ASSERT_EQ(line0.height, 128u);
  EXPECT_EQ(pixel_bytes(line0, 10, 70), kGreen);
  EXPECT_EQ(pixel_bytes(line0, 10, 98), kRed);
  EXPECT_EQ(pixel_bytes(line0, 20, 105), (PixelBytes{0, 0, 0, 255}));
  // The layer of line 1 lies in front: its three A pillars over what the layers behind it drew.
  const image::RgbaImage& line1 = f.graph().images.images.at(f.layer_name(f.key(1, 1)));
  EXPECT_EQ(pixel_bytes(line1, 20, 105), kRed);
  EXPECT_EQ(pixel_bytes(line1, 100, 107), kRed);
  EXPECT_EQ(pixel_bytes(line1, 10, 70), kGreen);
}

TEST(Landscapes, MapConfigurationChecksEverythingBeforeItChanges) {
  struct Case {
    std::int32_t row_factor, width, height;
    std::int32_t value;  // every cell's
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {1, 256, 256, -1, std::nullopt},
      {1, 257, 1, -1, "無効なマップサイズ [ 257 , 1 ] が指定されました"},
      {1, 0, 1, -1, "無効なマップサイズ [ 0 , 1 ] が指定されました"},
      {1, 1, 257, -1, "無効なマップサイズ [ 1 , 257 ] が指定されました"},
      {300, 1, 220, -1, "無効なマップサイズ [ 1 , 220 ] が指定されました"},
      {300, 1, 219, 2, std::nullopt},
      {1, 2, 2, 3, "無効なマップ情報が指定されました"},
      {1, 2, 2, -2, "無効なマップ情報が指定されました"},
  };
  for (const Case& c : cases) {
    Landscapes f;
    f.record().row_priority_factor = c.row_factor;
    ASSERT_TRUE(f.configure_parts());
    ASSERT_TRUE(f.bridge().configure_landscape_map(*f.runtime, f.landscape, 1, 1, std::vector<std::int32_t>{A}));
    const std::vector<LandscapeCell> before = f.record().cells;
    const std::vector<std::int32_t> values(
        static_cast<std::size_t>(std::max(0, c.width)) * static_cast<std::size_t>(std::max(0, c.height)), c.value);
    const auto done = f.bridge().configure_landscape_map(*f.runtime, f.landscape, c.width, c.height, values);
    const std::string at = fmt::format("{} x {}", c.width, c.height);
    if (c.error) {
      ASSERT_FALSE(done) << at;
      EXPECT_EQ(done.error(), *c.error) << at;
      EXPECT_EQ(f.record().width, 1) << at;
      EXPECT_EQ(f.record().cells, before) << at;
    } else {
      ASSERT_TRUE(done) << at << ": " << done.error();
      EXPECT_EQ(f.record().cells.size(), values.size()) << at;
    }
  }
  Landscapes f;
  EXPECT_EQ(f.bridge().configure_landscape_map(*f.runtime, f.landscape, 1, 1, std::vector<std::int32_t>{-1}).error(),
            "指定されたランドスケープオブジェクトには柱が設定されていません");
  ASSERT_TRUE(f.configure_parts());
  EXPECT_EQ(f.bridge().configure_landscape_map(*f.runtime, f.landscape, 2, 2, std::vector<std::int32_t>{-1}).error(),
            "無効なマップサイズ [ 2 , 2 ] が指定されました")
      << "fewer values than cells";
  EXPECT_EQ(f.bridge().configure_landscape_map(*f.runtime, 0x12345, 1, 1, std::vector<std::int32_t>{-1}).error(),
            "無効なランドスケープハンドルが指定されました");
}

TEST(Landscapes, PartsAndPillarsAreCheckedBeforeAnythingChanges) {
  struct Case {
    std::vector<Rectangle> parts;
    std::vector<Pillar> pillars;
    std::string error;
    std::int32_t error_index;
  };
  const Case cases[] = {
      {{kParts[0], kParts[1], {0, 40, 32, 16, 0}}, kPillars, "部品番号 [ 2 ] に無効な情報が指定されています", 2},
      {{kParts[0], {0, 0, 0, 16, 0}}, kPillars, "部品番号 [ 1 ] に無効な情報が指定されています", 1},
      {{{20, 0, 16, 16, 0}}, kPillars, "部品番号 [ 0 ] に無効な情報が指定されています", 0},
      {kParts, {kPillars[0], pillar({}, 1)}, "柱番号 [ 1 ] に無効な情報が指定されています", 1},
      {kParts, {kPillars[0], pillar(std::vector<std::int32_t>(33, 0), 1)}, "柱番号 [ 1 ] に無効な情報が指定されています", 1},
      {kParts, {kPillars[0], pillar({0}, 0)}, "柱番号 [ 1 ] に無効な情報が指定されています", 1},
      {kParts, {kPillars[0], pillar({0}, 33)}, "柱番号 [ 1 ] に無効な情報が指定されています", 1},
      {kParts, {pillar({3}, 1)}, "柱番号 [ 0 ] に無効な情報が指定されています", 0},
      // Every level empty: no picture can be built for it.
      {kParts, {kPillars[0], kPillars[1], pillar({-1, -1}, 1)}, "柱番号 [ 2 ] に無効な情報が指定されています", 2},
  };
  for (const Case& c : cases) {
    Landscapes f;
    f.build_board();
    const LandscapeLayout before = f.layout();
    const std::vector<std::vector<std::int32_t>> parts = f.record().parts, pillars = f.record().columns;
    const auto done = f.configure_parts(c.parts, c.pillars);
    ASSERT_FALSE(done) << c.error;
    EXPECT_EQ(done.error(), c.error);
    EXPECT_EQ(f.record().error_index, c.error_index) << c.error;
    EXPECT_EQ(f.layout(), before) << c.error;
    EXPECT_EQ(f.record().parts, parts) << c.error;
    EXPECT_EQ(f.record().columns, pillars) << c.error;
  }
  // An empty level (-1) is allowed; a sheet is needed only for parts.
  Landscapes f;
  EXPECT_TRUE(f.configure_parts(kParts, {pillar({0, -1, 0}, 1)}));
  EXPECT_EQ(f.bridge().configure_landscape_parts(*f.runtime, f.landscape, 99, kParts, 3, kPillars).error(),
            "指定されたビットマップ [ 99 ] は存在しません");
  // No parts and no pillars empty both; the map then has no pillar to stand.
  ASSERT_TRUE(f.bridge().configure_landscape_parts(*f.runtime, f.landscape, 99, {}, 3, {}));
  EXPECT_TRUE(f.record().parts.empty());
  EXPECT_TRUE(f.record().columns.empty());
  EXPECT_TRUE(f.layout().parts.empty());
  EXPECT_TRUE(f.layout().columns.empty());
  EXPECT_EQ(f.bridge().configure_landscape_map(*f.runtime, f.landscape, 1, 1, std::vector<std::int32_t>{-1}).error(),
            "指定されたランドスケープオブジェクトには柱が設定されていません");
}

TEST(Landscapes, GuidesAreCutAndPlacedPairByPair) {
  Landscapes f;
  f.build_board();
  const std::vector<Rectangle> guides{{0, 0, 8, 8, 0}, {0, 0, 4, 4, 0}};
  ASSERT_TRUE(f.bridge().configure_landscape_guides(*f.runtime, f.landscape, kGuideSheet, guides));
  ASSERT_EQ(f.layout().guides.size(), 2u);
  EXPECT_EQ(f.layout().guides[1].image, solid_picture(4, 4, kBlue));
  EXPECT_EQ(f.bridge()
                .configure_landscape_guides(*f.runtime, f.landscape, kGuideSheet, std::vector<Rectangle>{{4, 4, 8, 8, 0}})
                .error(),
            "部品番号 [ 0 ] に無効な情報が指定されています");
  EXPECT_EQ(f.layout().guides.size(), 2u) << "a refusal keeps the guides";

  const auto slot = [&](std::int32_t line, std::int32_t column, std::size_t layer) {
    return f.record().cells.at(static_cast<std::size_t>(line * 3 + column)).guide_layers[layer];
  };
  const auto place = [&](std::vector<Cell> cells, std::int32_t layer, std::int32_t guide, std::int32_t value) {
    return f.bridge().set_landscape_cell_guides(*f.runtime, f.landscape, cells, layer, guide, value);
  };
  ASSERT_TRUE(place({{2, 1}, {0, 0}}, 3, 1, 64));
  EXPECT_EQ(slot(1, 2, 3), (std::array<std::int32_t, 3>{1, 1, 64}));
  EXPECT_EQ(slot(0, 0, 3), (std::array<std::int32_t, 3>{1, 1, 64}));
  struct Refusal {
    std::vector<Cell> cells;
    std::int32_t layer, guide, value;
    std::string error;
  };
  const Refusal refusals[] = {
      {{{1, 1}}, 0, 0, 257, "無効なエフェクトレベル／トランスペアレンシィ／オパシティ／アディションレベル [ 257 ] が指定されました"},
      {{{1, 1}}, 4, 0, 0, "無効なレイヤー番号 [ 4 ] が指定されました"},
      {{{0, 3}}, 4, 0, 0, "指定されたフロア情報の中に無効なライン番号が設定されているものが検出されました"},
      {{{3, 0}}, 0, 0, 0, "指定されたフロア情報の中に無効なカラム番号が設定されているものが検出されました"},
      {{{1, 1}}, 0, 2, 0, "無効なガイド番号 [ 2 ] が指定されました"},
      {{{1, 1}}, 0, -2, 0, "無効なガイド番号 [ -2 ] が指定されました"},
  };
  for (const Refusal& r : refusals) {
    const auto done = place(r.cells, r.layer, r.guide, r.value);
    ASSERT_FALSE(done) << r.error;
    EXPECT_EQ(done.error(), r.error);
    EXPECT_EQ(slot(1, 1, 0), (std::array<std::int32_t, 3>{})) << r.error;
  }
  EXPECT_TRUE(f.bridge().set_landscape_cell_guides(*f.runtime, 0x12345, {}, 0, 0, 257).error().starts_with(
      "無効なエフェクトレベル"))
      << "the level comes before the landscape";
  // A failing pair keeps the pairs before it; guide -1 clears a slot.
  EXPECT_FALSE(place({{1, 1}, {5, 5}}, 0, 0, 10));
  EXPECT_EQ(slot(1, 1, 0), (std::array<std::int32_t, 3>{1, 0, 10}));
  ASSERT_TRUE(place({{2, 1}}, 3, -1, 0));
  EXPECT_EQ(slot(1, 2, 3), (std::array<std::int32_t, 3>{}));
  EXPECT_EQ(slot(0, 0, 3), (std::array<std::int32_t, 3>{1, 1, 64}));

  Landscapes no_map;
  EXPECT_EQ(no_map.bridge().set_landscape_cell_guides(*no_map.runtime, no_map.landscape, std::vector<Cell>{{0, 0}}, 0, 0, 0)
                .error(),
            "指定されたランドスケープオブジェクトにはマップが設定されていません");
}

TEST(Landscapes, PartCopiesRebuildThePillars) {
  Landscapes f;
  EXPECT_EQ(f.error_of(0x91, 0x7C, {f.landscape, 0, 1}), "指定されたランドスケープオブジェクトには柱が設定されていません");
  f.build_board();
  const LandscapeLayout before = f.layout();
  ASSERT_TRUE(f.call(0x91, 0x7C, {f.landscape, 1, 1}).is_done());
  EXPECT_EQ(f.layout(), before) << "a part copied over itself changes nothing";
  const std::pair<std::vector<std::int32_t>, std::string> refusals[] = {
      {{f.landscape, 0, 2}, "指定された転送元部品 [ 2 ] のイメージは転送先部品 [ 0 ] のイメージと互換性がありません"},
      {{f.landscape, 3, 0}, "無効な部品番号 [ 3 ] が指定されました"},
      {{f.landscape, 0, -1}, "無効な部品番号 [ -1 ] が指定されました"},
      {{0x12345, 0, 1}, "無効なランドスケープハンドルが指定されました"},
  };
  for (const auto& [args, error] : refusals) {
    EXPECT_EQ(f.error_of(0x91, 0x7C, args), error);
    EXPECT_EQ(f.layout(), before) << error;
  }
  // Green over red: every pillar built of part 0 turns green.
  ASSERT_TRUE(f.call(0x91, 0x7C, {f.landscape, 0, 1}).is_done());
  EXPECT_EQ(f.layout().parts[0].image, solid_picture(32, 16, kGreen));
  EXPECT_EQ(f.layout().columns[A].image, solid_picture(32, 16, kGreen));
  EXPECT_EQ(f.layout().layer_handles, before.layer_handles);
}

TEST(Landscapes, CellImageCopiesThePartThePillarShows) {
  Landscapes f;
  f.build_board();
  struct Case {
    std::vector<std::int32_t> args;  // destination, landscape, line, column
    std::optional<std::int32_t> answer;
    std::string error;
  };
  const Case cases[] = {
      {{20, f.landscape, 0, 0}, 1, ""},
      {{20, f.landscape, 2, 0}, 0, ""},
      {{0x4000, f.landscape, 0, 0}, std::nullopt, "指定された出力先ビットマップ [ 16384 ] は存在しません"},
      {{0x4000, f.landscape, 2, 1}, 0, ""},
      {{20, f.landscape, 0, 3}, std::nullopt, "無効なカラム番号 [ 3 ] が指定されました"},
  };
  for (const Case& c : cases) {
    const vm::NativeCallResult answer = f.call(0x91, 0x7F, c.args);
    if (c.answer) {
      ASSERT_TRUE(answer.is_done()) << answer.error();
      EXPECT_EQ(answer.value().as_int(), *c.answer);
    } else {
      ASSERT_TRUE(answer.is_failed());
      EXPECT_EQ(answer.error(), c.error);
    }
  }
  // B shows its first entry, the red part 0.
  EXPECT_EQ(f.picture(20), solid_picture(32, 16, kRed));
  // A pillar whose shown entry is an empty level copies nothing.
  ASSERT_TRUE(f.configure_parts(kParts, {pillar({0, -1}, 2), kPillars[1]}));
  EXPECT_EQ(f.call(0x91, 0x7F, {21, f.landscape, 1, 0}).value().as_int(), 0);
}

}  // namespace
}  // namespace quillmere::app
