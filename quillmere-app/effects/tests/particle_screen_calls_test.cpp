// The particle screen calls through the UserC0 dispatcher: creation in the lowest free of eight slots
// with its graph object, release, enabling, placement, commits, the automatic update, the rectangle
// threshold, resets, and the failures that change nothing.

#include "quillmere-app/effects/src/particles/particle_screen_calls.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "quillmere-app/effects/src/engine_effects.hpp"
#include "quillmere-app/effects/src/particles/particle_drawing.hpp"
#include "quillmere-app/effects/tests/particle_calls_fixture.hpp"
#include "quillmere-app/graph/src/model/object_table.hpp"

namespace quillmere::app {
namespace {

using testing::ParticleCallsFixture;

// Most tests build their own ParticleCallsFixture and send a call by number with an argument list.
// They check the answer with is_none for a silent success or error_of for the failure text, then
// read what changed in three places: the screen itself, the particle system, and the graph, which
// keeps its own node, display object and layer images for a screen. Handles are kFirst plus the
// slot number, so expected handles can be written as sums. The last test works without the fixture
// and calls the engine's effects directly.
constexpr auto kFirst = static_cast<std::int32_t>(kParticleScreenFamily);

TEST(ParticleScreenCalls, ScreensTakeTheLowestFreeSlotAndANinthFailsWithTheLimitWhateverItsSize) {
  ParticleCallsFixture f;
  for (std::int32_t slot = 0; slot < 8; ++slot) EXPECT_EQ(f.create(16, 16), kFirst + slot);
  // A size of 0 by 0 is an error in itself, so getting the limit text here shows that the search
  // for a free slot comes before the size check.
  EXPECT_EQ(ParticleCallsFixture::error_of(f.call(0x00, {0, 0})), kParticleScreenLimit);
  EXPECT_EQ(ParticleCallsFixture::error_of(f.call(0x00, {16, 16})), kParticleScreenLimit);
  // Slot 5 is released before slot 2, so handing out the slot that has been free longest would
  // return 5 first. Taking the lowest free slot gives 2 and then 5.
  ASSERT_TRUE(ParticleCallsFixture::is_none(f.call(0x01, {kFirst + 5})));
  ASSERT_TRUE(ParticleCallsFixture::is_none(f.call(0x01, {kFirst + 2})));
  EXPECT_EQ(f.create(16, 16), kFirst + 2);
  EXPECT_EQ(f.create(16, 16), kFirst + 5);
}

TEST(ParticleScreenCalls, ANewScreenIsAGraphObjectAndIsDrawnOnce) {
  ParticleCallsFixture f;
  f.runtime->frame.graph_clock = 0x100000123;  // the screens' clock is its low 32 bits
  const std::int32_t handle = f.create(17, 9);
  ASSERT_EQ(handle, kFirst);
  const ParticleScreen& screen = f.screen(handle);
  ParticleScreen expected = new_particle_screen(kFirst, 17, 9, 0x123);
  // Copied from the real screen because these numbers are handed out while drawing; the comparison
  // below then covers every other field.
  expected.layer_bitmaps = screen.layer_bitmaps;  // the numbers its first drawing took
  EXPECT_TRUE(screen == expected) << "the defaults of a new screen";
  // The centre is half the size in whole numbers: 17 / 2 gives 8 and 9 / 2 gives 4.
  EXPECT_EQ(std::vector<std::int32_t>({screen.center_x, screen.center_y}), std::vector<std::int32_t>({8, 4}));
  EXPECT_EQ(screen.last_tick_ms, 0x123u);

  GraphState& graph = f.runtime->graph;
  ASSERT_TRUE(graph.objects.nodes.contains(handle));
  EXPECT_EQ(graph.objects.nodes.at(handle).kind, GraphObjectKind::ParticleScreen);
  EXPECT_EQ(graph.enabled_flags.at(handle), 1);
  const DisplayObject& object = graph.display_objects.at(handle);
  EXPECT_EQ(object.properties.at("target-class"), 1);
  EXPECT_EQ(object.properties.at("target-object-mode"), 4);
  // The first drawing makes one layer, which the graph holds twice: as an image under a name built
  // from the handle and layer index, and as a cache entry under the bitmap number.
  ASSERT_EQ(screen.layer_bitmaps.size(), 1u);
  EXPECT_TRUE(graph.images.images.contains(particle_layer_image_name(handle, 0)));
  EXPECT_TRUE(graph.image_cache.contains(screen.layer_bitmaps[0]));
}

TEST(ParticleScreenCalls, TheSizeMustBePositiveAndAtMost4096By4096Pixels) {
  struct Case {
    std::int32_t width, height;
    bool created;
  };
  // 4096 x 4096 is 0x1000000 pixels, so 1 x 0x1000001 is one pixel too many although one side is
  // tiny. -5 x -5 has a positive product, so the sides need their own sign check. 0x10000 x
  // 0x10000 is 2^32, which becomes 0 in 32 bits, so a product taken in that width would miss it.
  for (const Case c : {Case{4096, 4096, true}, Case{4097, 4096, false}, Case{0, 10, false}, Case{10, -1, false},
                       Case{-5, -5, false}, Case{1, 0x1000001, false}, Case{0x10000, 0x10000, false}}) {
    ParticleCallsFixture f;
    const vm::NativeCallResult answer = f.call(0x00, {c.width, c.height});
    EXPECT_EQ(answer.is_done(), c.created) << c.width << " x " << c.height;
    if (!c.created) {
      EXPECT_EQ(ParticleCallsFixture::error_of(answer),
                fmt::format("無効なスクリーンサイズ [ {} , {} ] が指定されました", c.width, c.height));
      EXPECT_TRUE(f.system().screens.empty());
      EXPECT_TRUE(f.runtime->graph.objects.nodes.size() <= 1) << "no object made";
    }
  }
}

TEST(ParticleScreenCalls, EveryCallOnAScreenFailsForAnUnknownHandleAndChangesNothing) {
  ParticleCallsFixture f;
  ASSERT_EQ(f.create(8, 8), kFirst);
  // This handle lies within the eight slots but holds no screen, so the calls must look for an
  // existing screen and not just test the range.
  const std::int32_t unknown = kFirst + 3;
  // Each row is the call number followed by its arguments, the handle first. The 0x05 row needs
  // valid display values, because those are checked before the handle and would otherwise give a
  // different error.
  const std::vector<std::vector<std::int32_t>> calls = {
      {0x01, unknown},
      {0x04, unknown, 0},
      {0x05, unknown, 1, 2, 128, 0, 0},
      {0x08, unknown},
      {0x09, unknown, 10},
      {0x0A, unknown, 5},
      {0x0F, unknown},
      {0x0B, unknown, 0, 0, 0, 0, 0, 0, 256, 4, 4},
      {0x0C, unknown, 10},
      {0x0D, unknown, 100},
      {0x10, unknown, 1, 0, 0, 0, 0, 0, 0, 10, 10, 10, 10},
      {0x20, unknown, 0, 1, 0},
      {0x28, unknown, 0, 1, 0},
      {0x29, unknown, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
  };
  const ParticleSystem before = f.system();
  // The random state lives in the runtime, outside the particle system, so the snapshot above does
  // not cover it.
  const std::uint32_t random_before = f.runtime->random_state;
  for (const std::vector<std::int32_t>& c : calls) {
    const std::vector<std::int32_t> args(c.begin() + 1, c.end());
    EXPECT_EQ(ParticleCallsFixture::error_of(f.call(static_cast<std::uint16_t>(c[0]), args)),
              kInvalidParticleScreenHandle)
        << c[0];
    EXPECT_EQ(f.left, 0u) << "a particle call takes its arguments also when it fails";
  }
  EXPECT_TRUE(f.system() == before);
  EXPECT_EQ(f.runtime->random_state, random_before);
}

TEST(ParticleScreenCalls, TheDisplayValuesAreCheckedBeforeTheHandle) {
  ParticleCallsFixture f;
  ASSERT_EQ(f.create(8, 8), kFirst);
  struct Case {
    std::int32_t blend_mode, alpha, priority;
    std::string error;
  };
  // The rows fix the order of the checks: priority, then level, then blend mode. With all three
  // wrong the priority is reported; with a good priority, level 257 is; and since 256 is still
  // accepted, the last row gets as far as blend mode 10.
  const Case cases[] = {
      {128, 0, 0x10000, "無効なプライオリティ [ 65536 ] が指定されました"},
      {128, 0, -1, "無効なプライオリティ [ -1 ] が指定されました"},
      {10, 257, 0x10000, "無効なプライオリティ [ 65536 ] が指定されました"},
      {10, 257, 5, "無効なエフェクトレベル／トランスペアレンシィ／オパシティ／アディションレベル [ 257 ] が指定されました"},
      {10, 256, 5, "無効なエフェクトモード [ 10 ] が指定されました"},
  };
  const ParticleSystem before = f.system();
  // Each case runs on a real screen and on an empty slot. The same error for both shows that the
  // handle is looked up only after the values pass.
  for (const Case& c : cases)
    for (std::int32_t handle : {kFirst, kFirst + 1}) {
      EXPECT_EQ(ParticleCallsFixture::error_of(f.call(0x05, {handle, 3, 4, c.blend_mode, c.alpha, c.priority})),
                c.error)
          << handle;
    }
  EXPECT_TRUE(f.system() == before);
  // The display object belongs to the graph and not to the particle system, so it is checked
  // separately.
  EXPECT_EQ(f.runtime->graph.display_objects.at(kFirst).priority, 0);
}

TEST(ParticleScreenCalls, TheDisplayCallPlacesTheScreenItsObjectAndItsLayers) {
  ParticleCallsFixture f;
  const std::int32_t handle = f.create(8, 8);
  ASSERT_TRUE(ParticleCallsFixture::is_none(f.call(0x05, {handle, 30, 40, 32, 100, 500})));
  const ParticleScreen& screen = f.screen(handle);
  EXPECT_EQ(std::vector<std::int32_t>({screen.x, screen.y, screen.blend_mode, screen.transparency, screen.priority}),
            std::vector<std::int32_t>({30, 40, 32, 100, 500}));
  GraphState& graph = f.runtime->graph;
  const DisplayObject& object = graph.display_objects.at(handle);
  // The one blend mode argument, 32, must reach both the object's blend mode and its effect mode
  // copy.
  EXPECT_EQ(std::vector<std::int32_t>({object.position.x, object.position.y, object.blend_mode,
                                       object.effect_mode_copy, object.transparency, object.priority}),
            std::vector<std::int32_t>({30, 40, 32, 32, 100, 500}));
  // The priority is kept in four places, on the screen, the display object, the graph node and the
  // layer's cache entry, and one call must bring them all to 500.
  EXPECT_EQ(graph.objects.nodes.at(handle).priority, 500);
  const ObjectImageCacheEntry& layer = graph.image_cache.at(screen.layer_bitmaps.at(0));
  EXPECT_EQ(std::vector<float>({layer.x, layer.y}), std::vector<float>({30, 40}));
  EXPECT_EQ(layer.priority, 500);
}

TEST(ParticleScreenCalls, EnablingCommittingTheAutoUpdateAndTheThreshold) {
  ParticleCallsFixture f;
  const std::int32_t handle = f.create(8, 8);
  GraphState& graph = f.runtime->graph;

  ASSERT_TRUE(ParticleCallsFixture::is_none(f.call(0x04, {handle, 0})));
  EXPECT_FALSE(f.screen(handle).enabled);
  EXPECT_EQ(graph.enabled_flags.at(handle), 0);
  // Any nonzero argument enables: 5 is stored as true on the screen and as 1 in the graph's flags.
  ASSERT_TRUE(ParticleCallsFixture::is_none(f.call(0x04, {handle, 5})));
  EXPECT_TRUE(f.screen(handle).enabled);
  EXPECT_EQ(graph.enabled_flags.at(handle), 1);

  ASSERT_TRUE(ParticleCallsFixture::is_none(f.call(0x08, {handle})));
  EXPECT_EQ(f.screen(handle).commit_count, 1u);
  // The counter is set to its top value directly, so that one more commit shows it stays there
  // instead of wrapping to 0.
  f.screen(handle).commit_count = std::numeric_limits<std::uint64_t>::max();
  ASSERT_TRUE(ParticleCallsFixture::is_none(f.call(0x08, {handle})));
  EXPECT_EQ(f.screen(handle).commit_count, std::numeric_limits<std::uint64_t>::max()) << "saturating";

  // Switching the automatic update on stamps the clock; switching it off keeps the stamp; changing a
  // running interval does not restamp.
  struct Step {
    std::uint64_t clock;
    std::int32_t interval;
    std::uint32_t last_ms;
  };
  // The steps run on one screen and depend on their order, since each starts from the interval the
  // last one left. 0 to 50 stamps 100, 50 to 0 keeps it, 0 to 20 stamps 400, and 20 to 30 keeps
  // 400 although the clock reads 500.
  for (const Step s : {Step{100, 50, 100}, Step{300, 0, 100}, Step{400, 20, 400}, Step{500, 30, 400}}) {
    f.runtime->frame.graph_clock = s.clock;
    ASSERT_TRUE(ParticleCallsFixture::is_none(f.call(0x09, {handle, s.interval})));
    EXPECT_EQ(f.screen(handle).auto_update_interval, s.interval) << s.clock;
    EXPECT_EQ(f.screen(handle).auto_update_last_ms, s.last_ms) << s.clock;
  }

  // A negative threshold is accepted and stored as given.
  ASSERT_TRUE(ParticleCallsFixture::is_none(f.call(0x0A, {handle, -7})));
  EXPECT_EQ(f.screen(handle).rectangle_threshold, -7);
}

TEST(ParticleScreenCalls, AResetClearsOnlyTheParticlesAndTheirBookkeeping) {
  ParticleCallsFixture f;
  const std::int32_t handle = f.create(8, 8);
  ParticleScreen& screen = f.screen(handle);
  screen.particles.resize(3);
  screen.particles[1].alive = 1;
  screen.live_counts[1][2] = 4;
  screen.next_emit_ms[0][7] = 99;
  screen.commit_count = 5;
  screen.advanced_ms = 6;
  screen.emit_limits[1][2] = 40;
  screen.camera_x = 12;
  screen.wind.enabled = 1;
  screen.firefly_emitters[3].speed = 9;
  screen.auto_update_interval = 30;
  // The copy is taken after every field above has been given an unusual value, and only the fields
  // a reset clears are then emptied. Comparing whole screens therefore also proves that limits,
  // camera, wind, emitters and the update interval survive.
  ParticleScreen expected = screen;
  expected.particles.clear();
  expected.live_counts = {};
  expected.next_emit_ms = {};
  expected.commit_count = 0;
  expected.advanced_ms = 0;
  ASSERT_TRUE(ParticleCallsFixture::is_none(f.call(0x0F, {handle})));
  EXPECT_TRUE(f.screen(handle) == expected);
}

TEST(ParticleScreenCalls, ReleasingDropsTheScreenItsObjectAndItsLayers) {
  ParticleCallsFixture f;
  const std::int32_t handle = f.create(8, 8);
  // The layer number has to be read before the release, because afterwards there is no screen to
  // ask.
  const std::int32_t layer = f.screen(handle).layer_bitmaps.at(0);
  ASSERT_TRUE(ParticleCallsFixture::is_none(f.call(0x01, {handle})));
  EXPECT_FALSE(f.system().screens.contains(handle));
  GraphState& graph = f.runtime->graph;
  EXPECT_FALSE(graph.objects.nodes.contains(handle));
  EXPECT_FALSE(graph.display_objects.contains(handle));
  EXPECT_FALSE(graph.image_cache.contains(layer));
  EXPECT_FALSE(graph.images.images.contains(particle_layer_image_name(handle, 0)));
  // Once released, the handle is unknown again, so a second release fails like any call on an
  // empty slot.
  EXPECT_EQ(ParticleCallsFixture::error_of(f.call(0x01, {handle})), kInvalidParticleScreenHandle);
}

TEST(ParticleScreenCalls, AScreenWhoseObjectTheGraphDestroysGoesWithIt) {
  EngineEffects effects;
  RuntimeState runtime;
  // The screens are put straight into the system without graph objects, so the test covers only
  // the step that drops a screen when its object is forgotten. The second screen shows that its
  // neighbour stays.
  runtime.particles.screens.emplace(kFirst, new_particle_screen(kFirst, 4, 4, 0));
  runtime.particles.screens.emplace(kFirst + 1, new_particle_screen(kFirst + 1, 4, 4, 0));
  (void)effects.forget_object(runtime, kFirst);
  EXPECT_FALSE(runtime.particles.screens.contains(kFirst));
  EXPECT_TRUE(runtime.particles.screens.contains(kFirst + 1));
}

}  // namespace
}  // namespace quillmere::app
