// The effect composition pass over the library's services, reached as scripts reach it (the filter and
// effector configurations) and as the frame does (`render_map_filters` of the effects service): each
// effector kind's picture drawn over the scene every pass, the plain scene for an effector whose maps
// changed, what a layer above sees, the cache that skips an unchanged frame, and landscape layers.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "quillmere-app/effects/src/effect_kernels.hpp"
#include "quillmere-app/effects/src/effect_maps.hpp"
#include "quillmere-app/effects/src/effectors.hpp"
#include "quillmere-app/effects/src/runtime_layers.hpp"
#include "quillmere-app/effects/tests/effect_oracles.hpp"
#include "quillmere-app/graph/src/model/display_object.hpp"
#include "quillmere-app/graph/src/model/object_table.hpp"
#include "quillmere-app/graph/src/model/visibility.hpp"
#include "quillmere-app/raster/src/pixels/bitmap_blend.hpp"
#include "quillmere-app/runtime/tests/library_graph_fixture.hpp"

namespace quillmere::app {
namespace {

constexpr std::int32_t kEffector = static_cast<std::int32_t>(0x91000000u);
constexpr std::int32_t kFilter = static_cast<std::int32_t>(0x90000000u);
constexpr std::int32_t kLandscape = static_cast<std::int32_t>(0xA1000000u);
constexpr std::uint32_t kWidth = 16, kHeight = 12;

image::RgbaImage opaque(image::RgbaImage picture) {
  for (std::size_t i = 3; i < picture.pixels.size(); i += 4) picture.pixels[i] = 255;
  return picture;
}

// A 16 x 12 screen whose scene is one opaque patterned sprite at priority 1 ("test:scene").
struct Composition : testing::LibraryGraph {
  GraphNeighbours neighbours = graph_neighbours(services);
  image::RgbaImage scene = opaque(testing::patterned_picture(kWidth, kHeight, 4));

  Composition() {
    runtime->display.logical_width = kWidth;
    runtime->display.logical_height = kHeight;
    (void)sprite("test:scene", scene, 1);
  }
  ObjectHandle sprite(const std::string& name, const image::RgbaImage& picture, std::int32_t priority) {
    const ObjectHandle handle = create_display_object(*runtime, neighbours, kSpriteFamily, GraphObjectKind::Sprite, 3);
    display_object_entry(graph(), handle).priority = priority;
    set_node_priority(graph(), handle, priority);
    (void)put_named_image(graph().images, name, picture);
    register_runtime_layer(graph(), handle, name, picture.width, picture.height);
    set_object_draw_enabled(graph(), handle, 1);
    return handle;
  }
  void pass() { services.effects->render_map_filters(*runtime); }
  std::uint64_t revision(const std::string& name) {
    const auto it = graph().images.revisions.find(name);
    return it == graph().images.revisions.end() ? 0 : it->second;
  }
  const image::RgbaImage& image(const std::string& name) { return graph().images.images.at(name); }
  std::string effector_name() { return fmt::format("runtime:effector:{}", kEffector); }
  std::string filter_name() { return fmt::format("runtime:filter:{}", kFilter); }
  void create_effector() { ASSERT_EQ(call(0x91, 0x60, {}).value().as_int(), kEffector); }
  void create_filter() { ASSERT_EQ(call(0x90, 0x60, {}).value().as_int(), kFilter); }
};

TEST(CompositionPass, EachEffectorKindDrawsItsPictureOverTheScene) {
  struct Case {
    const char* name;
    std::uint16_t number;
    std::vector<std::int32_t> args;
  };
  const Case cases[] = {
      {"warp through one displacement map", 0x65, {kEffector, 20, -1, 0, 256, 5}},
      {"warp between two maps, nearest", 0x65, {kEffector, 20, 22, 0, 0, 5}},
      {"gradient blur, both directions", 0x66, {kEffector, 4, 3, 5}},
      {"ripple", 0x67, {kEffector, 21, 3, 2, 128, 5}},
      {"rotate and scale", 0x68, {kEffector, 3 << 16, 2 << 16, 30 << 16, 98304, 65536, 1, 256, 5}},
  };
  for (const Case& c : cases) {
    Composition f;
    f.create_effector();
    f.create_bitmap(20, kWidth, kHeight, 4);
    f.create_bitmap(22, kWidth, kHeight, 4);
    f.create_bitmap(21, kWidth, kHeight, 6);
    for (std::size_t i = 0; i < f.graph().displacement_maps[20].cells.size(); ++i) {
      f.graph().displacement_maps[20].cells[i] = {static_cast<std::int16_t>(i % 7 * 5 - 12), 9};
      f.graph().displacement_maps[22].cells[i] = {-7, static_cast<std::int16_t>(i % 5 * 3)};
      f.graph().vector_maps[21].cells[i] = {static_cast<std::int16_t>(20000 - i * 100), 12000,
                                            static_cast<std::uint16_t>(i % 12)};
    }
    WaveTable wave;
    for (std::uint32_t i = 0; i < 12; ++i) wave.samples.push_back(i * 3000 % 20000);
    wave.block_length = 12;
    f.graph().vm_wave_slots[2] = wave;

    ASSERT_TRUE(f.call(0x91, c.number, c.args).is_done()) << c.name;
    const GraphState& g = f.graph();
    const EffectorState& state = g.effector_states.at(kEffector);
    const std::int32_t level = c.args[c.args.size() - 2];
    std::optional<image::RgbaImage> expected;
    switch (c.number) {
      case 0x65:
        expected = warp_with_displacement_maps(g.displacement_maps, f.scene, {kWidth, kHeight}, 20,
                                               c.args[2] == -1 ? std::nullopt : std::optional(c.args[2]),
                                               static_cast<std::uint32_t>(level), c.args[4] != 0);
        break;
      case 0x66: expected = blur_by_type(f.scene, 3, 4); break;
      case 0x67:
        expected = apply_vector_map(g.vector_maps, 21, f.scene, *state.ripple_samples, {0, 0}, {kWidth, kHeight},
                                    false, false);
        break;
      default:
        expected = render_effector(f.scene, kWidth, kHeight, 8 << 16, 6 << 16,
                                   {state.source_x, state.source_y, state.angle, state.scale_x, state.scale_y}, true);
    }
    ASSERT_TRUE(expected) << c.name;
    EXPECT_NE(*expected, f.scene) << c.name;  // the case shows its kernel at work
    EXPECT_EQ(f.image(f.effector_name()), opaque(*expected)) << c.name;

    // Every pass draws the effector again, the scene unchanged or not.
    const std::uint64_t before = f.revision(f.effector_name());
    f.pass();
    EXPECT_GT(f.revision(f.effector_name()), before) << c.name;
    EXPECT_EQ(f.image(f.effector_name()), opaque(*expected)) << c.name;
  }
}

TEST(CompositionPass, PropertyTwoFiftyFiveChoosesTheSampling) {
  Composition f;
  f.create_effector();
  ASSERT_TRUE(f.call(0x91, 0x68, {kEffector, 3 << 16, 2 << 16, 30 << 16, 98304, 65536, 1, 256, 5}).is_done());
  f.graph().display_objects.at(kEffector).parameters[255] = {0, 0};
  f.pass();
  const EffectorState& state = f.graph().effector_states.at(kEffector);
  EXPECT_EQ(f.image(f.effector_name()),
            opaque(render_effector(f.scene, kWidth, kHeight, 8 << 16, 6 << 16,
                                   {state.source_x, state.source_y, state.angle, state.scale_x, state.scale_y}, false)));
}

TEST(CompositionPass, TheSurfaceEffectorBlendsEachFrameOverItsLastOutput) {
  Composition f;
  f.create_effector();
  ASSERT_TRUE(f.call(0x91, 0x69, {kEffector, 192, 5}).is_done());
  // The first pass blends the scene over the blank previous output: the scene at weight 64 / 256.
  image::RgbaImage expected = f.scene;
  ASSERT_TRUE(blit_with_opacity(expected, kFormatRgb, image::make_rgba_image(kWidth, kHeight), kFormatRgb, 0, 0, 64));
  EXPECT_EQ(f.graph().effector_states.at(kEffector).previous_output, expected);
  EXPECT_EQ(f.image(f.effector_name()), opaque(expected));
  // A new scene: blended over the last output, which follows.
  const image::RgbaImage next = opaque(testing::patterned_picture(kWidth, kHeight, 9));
  (void)put_named_image(f.graph().images, "test:scene", next);
  f.pass();
  image::RgbaImage second = next;
  ASSERT_TRUE(blit_with_opacity(second, kFormatRgb, expected, kFormatRgb, 0, 0, 64));
  EXPECT_EQ(f.image(f.effector_name()), opaque(second));
  EXPECT_EQ(f.graph().effector_states.at(kEffector).previous_output, second);
  // At level 0 the effector shows the scene itself.
  f.graph().display_objects.at(kEffector).transparency = 0;
  f.pass();
  EXPECT_EQ(f.image(f.effector_name()), next);
}

TEST(CompositionPass, AnEffectorWhoseMapChangedShowsThePlainScene) {
  for (const bool release : {false, true}) {
    Composition f;
    f.create_effector();
    f.create_bitmap(20, kWidth, kHeight, 4);
    for (DisplacementCell& cell : f.graph().displacement_maps[20].cells) cell = {32, 32};
    ASSERT_TRUE(f.call(0x91, 0x65, {kEffector, 20, -1, 0, 256, 5}).is_done());
    ASSERT_NE(f.image(f.effector_name()), f.scene);
    if (release) {
      ASSERT_TRUE(f.call(0x90, 0x12, {20}).is_done());
    } else {
      f.create_bitmap(20, kWidth, kHeight, 4);  // made anew: a new slot revision
      for (DisplacementCell& cell : f.graph().displacement_maps[20].cells) cell = {32, 32};
    }
    f.pass();
    EXPECT_EQ(f.image(f.effector_name()), f.scene) << release;
    // Configured again, it follows its new map.
    ASSERT_TRUE(f.call(0x91, 0x66, {kEffector, 0, 2, 5}).is_done());
    EXPECT_EQ(f.image(f.effector_name()), opaque(blur_by_type(f.scene, 2, 0))) << release;
  }
}

TEST(CompositionPass, LayersAboveSeeTheComputedPictureAndNothingAboveTheTopmostIsComposed) {
  Composition f;
  f.create_effector();
  f.create_filter();
  // The transform moves the scene a pixel left; the filter above (mode 7 copies) sees the moved scene.
  ASSERT_TRUE(f.call(0x91, 0x68, {kEffector, 9 << 16, 6 << 16, 0, 65536, 65536, 0, 256, 5}).is_done());
  ASSERT_TRUE(f.call(0x90, 0x66, {kFilter, 7, 0, -1, 0, 256, 6}).is_done());
  // A sprite above every effect layer is not composed into them.
  (void)f.sprite("test:top", image::make_rgba_image(kWidth, kHeight), 9);
  (void)put_named_image(f.graph().images, "test:top", opaque(testing::patterned_picture(kWidth, kHeight, 2)));
  f.pass();
  const image::RgbaImage& moved = f.image(f.effector_name());
  for (std::int64_t y = 0; y < kHeight; ++y)
    for (std::int64_t x = 0; x + 1 < kWidth; ++x)
      EXPECT_EQ(testing::pixel_at(moved, x, y), testing::pixel_at(f.scene, x + 1, y)) << x << "," << y;
  EXPECT_EQ(f.image(f.filter_name()), moved);
}

TEST(CompositionPass, AnUnchangedFrameIsNotComposedAgain) {
  Composition f;
  f.create_filter();
  ASSERT_TRUE(f.call(0x90, 0x65, {kFilter, 0x102030, 256, 6}).is_done());
  const std::uint64_t first = f.revision(f.filter_name());
  ASSERT_GT(first, 0u);
  const auto revisions = f.graph().images.revisions;
  f.pass();
  EXPECT_EQ(f.graph().images.revisions, revisions) << "a second pass published something";
  // A sprite above the filter is not part of what it is composed from.
  (void)f.sprite("test:top", f.scene, 9);
  f.pass();
  EXPECT_EQ(f.revision(f.filter_name()), first);

  // Each of the four comparisons forces a full pass when its part changed.
  struct Change {
    const char* name;
    std::function<void(Composition&)> apply;
  };
  const Change changes[] = {
      {"the scene's picture", [](Composition& c) { (void)put_named_image(c.graph().images, "test:scene", c.scene); }},
      {"a draw item", [](Composition& c) { c.graph().image_cache.begin()->second.x = 1; }},
      {"the screen size", [](Composition& c) { c.runtime->display.logical_width = kWidth + 1; }},
      {"the filter's level", [](Composition& c) { c.graph().display_objects.at(kFilter).transparency = 100; }},
      {"the filter's settings", [](Composition& c) { c.runtime->effect_layers.filters.at(kFilter).mode = 3; }},
  };
  for (const Change& change : changes) {
    const std::uint64_t before = f.revision(f.filter_name());
    change.apply(f);
    f.pass();
    EXPECT_GT(f.revision(f.filter_name()), before) << change.name;
    const std::uint64_t after = f.revision(f.filter_name());
    f.pass();
    EXPECT_EQ(f.revision(f.filter_name()), after) << change.name << ", passed again";
  }
}

TEST(CompositionPass, AMaskedFilterFollowsItsMaskUntilTheMaskIsMadeAnew) {
  Composition f;
  f.create_filter();
  // Level 128, shift 0: v = g, so grey 0 gives the filter colour and grey 255 mixes back at 127 / 128.
  image::RgbaImage mask = image::make_rgba_image(kWidth, kHeight);
  f.put(30, mask, 3);
  ASSERT_TRUE(f.call(0x90, 0x66, {kFilter, 0, 0x00FF00, 30, 0, 128, 6}).is_done());
  const std::array<double, 4> scene = testing::pixel_at(f.scene, 3, 4);
  EXPECT_EQ(testing::pixel_at(f.image(f.filter_name()), 3, 4), (std::array<double, 4>{0, 255, 0, scene[3]}));
  // New pixels under the same slot are read: the cache sees the mask picture's revision move.
  std::fill(mask.pixels.begin(), mask.pixels.end(), 255);
  (void)put_named_image(f.graph().images, f.graph().bitmap_slots.at(30).key, mask);
  f.pass();
  const auto mixed = [](double c, double colour) { return colour + std::floor((c - colour) * 127 / 128); };
  EXPECT_EQ(testing::pixel_at(f.image(f.filter_name()), 3, 4),
            (std::array<double, 4>{mixed(scene[0], 0), mixed(scene[1], 255), mixed(scene[2], 0), scene[3]}));
  // A mask bitmap made anew since the configuration leaves the scene unfiltered.
  f.put(30, image::make_rgba_image(kWidth, kHeight), 3);
  f.pass();
  EXPECT_EQ(f.image(f.filter_name()), f.scene);
}

// A landscape 0xA1000000 with one 4 x 2 red column drawn at (2, 3) in layer 0, shown through the layer
// "runtime:landscape:{handle}:{layer}" above the scene; answers the column's picture.
image::RgbaImage add_landscape(Composition& f, const std::string& name) {
  f.graph().landscapes[kLandscape].cells.resize(1);
  LandscapeLayout& layout = f.runtime->effect_layers.landscape_layouts[kLandscape];
  LandscapeColumn column;
  column.image = image::make_rgba_image(4, 2);
  for (std::size_t i = 0; i < column.image.pixels.size(); i += 4) column.image.pixels[i] = column.image.pixels[i + 3] = 255;
  layout.columns.push_back(column);
  layout.entries.push_back({true, 0, 2, 3, 2, 0});
  EXPECT_NE(ensure_object_node(f.graph(), kLandscape, GraphObjectKind::Landscape), nullptr);
  display_object_entry(f.graph(), kLandscape).priority = 4;
  (void)put_named_image(f.graph().images, name, image::make_rgba_image(kWidth, kHeight));
  register_runtime_layer(f.graph(), kLandscape, name, kWidth, kHeight);
  set_object_draw_enabled(f.graph(), kLandscape, 1);
  return column.image;
}

TEST(CompositionPass, ALandscapeLayerIsComposedFromItsRecords) {
  for (const char* layer : {"0", "x"}) {
    Composition f;
    const std::string name = fmt::format("runtime:landscape:{}:{}", kLandscape, layer);
    const image::RgbaImage column = add_landscape(f, name);
    const std::uint64_t before = f.revision(name);
    f.pass();
    if (std::string(layer) == "x") {
      EXPECT_EQ(f.revision(name), before) << "a layer without a number is not drawn";
      continue;
    }
    ASSERT_GT(f.revision(name), before);
    image::RgbaImage expected = f.scene;
    ASSERT_TRUE(copy_bitmap_converting(expected, kFormatRgb, column, kFormatRgba, 2, 3));
    EXPECT_EQ(f.image(name), opaque(expected));
  }
}

// A landscape layer is composed again only when what it draws from changes: its settings, its layout, its
// object's placement or the display offset it follows; an unchanged frame keeps the last picture.
TEST(CompositionPass, ALandscapeLayerIsComposedAgainOnlyWhenWhatItReadsChanges) {
  struct Change {
    const char* name;
    void (*apply)(RuntimeState&);
  };
  const Change changes[] = {
      {"a cell's silhouette", [](RuntimeState& r) { r.graph.landscapes[kLandscape].cells[0].silhouette_level = 9; }},
      {"the column's pixels",
       [](RuntimeState& r) { r.effect_layers.landscape_layouts[kLandscape].columns[0].image.pixels[1] = 7; }},
      {"the entry's position", [](RuntimeState& r) { r.effect_layers.landscape_layouts[kLandscape].entries[0].x = 1; }},
      {"the object's position", [](RuntimeState& r) { display_object_entry(r.graph, kLandscape).position.x = 1; }},
      {"the object's transparency",
       [](RuntimeState& r) { display_object_entry(r.graph, kLandscape).transparency = 100; }},
      {"the display offset it follows",
       [](RuntimeState& r) {
         display_object_entry(r.graph, kLandscape).uses_display_offset = 1;
         r.graph.global_display_offset = {3.0f, 0.0f};
       }},
  };
  for (const Change& change : changes) {
    Composition f;
    const std::string name = fmt::format("runtime:landscape:{}:0", kLandscape);
    (void)add_landscape(f, name);
    f.pass();
    f.pass();
    const std::uint64_t composed = f.revision(name);
    f.pass();
    EXPECT_EQ(f.revision(name), composed) << "an unchanged frame is not composed again";
    change.apply(*f.runtime);
    f.pass();
    EXPECT_GT(f.revision(name), composed) << change.name;
    const std::uint64_t after = f.revision(name);
    f.pass();
    EXPECT_EQ(f.revision(name), after) << change.name << ", passed again";
  }
}

TEST(CompositionPass, WithoutFiltersEffectorsOrLandscapesNothingIsTouched) {
  Composition f;
  const auto revisions = f.graph().images.revisions;
  f.pass();
  EXPECT_EQ(f.graph().images.revisions, revisions);
  EXPECT_FALSE(f.runtime->effect_layers.composition.valid);
  // An effector created but never configured has no layer to compute.
  f.create_effector();
  f.pass();
  EXPECT_EQ(f.graph().images.revisions, revisions);
}

}  // namespace
}  // namespace quillmere::app
