// Background effects over the library's services on a 16 x 16 screen: each class's picture from its
// kernel at the transparency that drives it, the frame table's frame choice, the render that does nothing
// when nothing changed, the refusals with the engine family's messages, and a re-created input.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "quillmere-app/effects/src/background_effects.hpp"
#include "quillmere-app/effects/src/effect_kernels.hpp"
#include "quillmere-app/effects/src/effect_maps.hpp"
#include "quillmere-app/effects/tests/effect_oracles.hpp"
#include "quillmere-app/graph/src/model/bitmap_registry.hpp"
#include "quillmere-app/runtime/tests/library_graph_fixture.hpp"

namespace quillmere::app {
namespace {

using testing::LibraryGraph;
using testing::patterned_picture;

// Checks background effects by comparing the published layer with a picture computed directly from
// the matching kernel. Each test builds a fresh screen with known bitmaps, creates an effect by an
// engine call, then sets the background object's transparency and renders. The layer is found
// through the object's image cache entry, which leads to the shared image store; a missing entry
// means the layer is gone. Refused calls are checked by message and by the absence of an effect
// record.
constexpr std::uint32_t kEffectSide = 16;
// Handles of the fixture's bitmaps: three pictures and a map of screen size, and one picture that
// is too small for the screen.
constexpr std::int32_t kEffectFront = 20, kEffectSecond = 21, kEffectThird = 22, kEffectMap = 30, kEffectSmall = 40;

// Sets every fourth byte, the alpha, to 255, since the published layer is expected to be opaque
// whatever alpha the kernel returns. The picture is taken by value, so the caller's copy keeps its
// own alpha.
image::RgbaImage opaque_effect_picture(image::RgbaImage picture) {
  for (std::size_t i = 3; i < picture.pixels.size(); i += 4) picture.pixels[i] = 255;
  return picture;
}

// The display is set to 16 x 16 so that the 8 x 8 bitmap fails the screen size checks while the
// others pass. The last argument of patterned_picture differs for each bitmap, so that a mixed-up
// input shows in the pixels.
struct EffectScreen : LibraryGraph {
  EffectScreen() {
    runtime->display.logical_width = kEffectSide;
    runtime->display.logical_height = kEffectSide;
    put(kEffectFront, patterned_picture(kEffectSide, kEffectSide, 1), 2);
    put(kEffectSecond, patterned_picture(kEffectSide, kEffectSide, 2), 2);
    put(kEffectThird, patterned_picture(kEffectSide, kEffectSide, 3), 1);
    put(kEffectSmall, patterned_picture(8, 8, 4), 2);
    create_bitmap(kEffectMap, kEffectSide, kEffectSide, 4);
  }
  std::int32_t background() { return graph().current_object.value_or(kRootHandle); }
  std::string name() { return fmt::format("runtime:background-effect:{}", background()); }
  // Writes the transparency straight into the display object, without an engine call, so the
  // render is the only step that can react to it.
  void render_at(std::int32_t t) {
    graph().display_objects.at(background()).transparency = t;
    services.effects->render_background_effect(*runtime, background());
  }
  // Both lookups throw when the entry is missing, so a test should first know that the layer
  // exists.
  const image::RgbaImage& shown() { return graph().images.images.at(graph().image_cache.at(background()).image_key); }
  // Calls the service directly because the handles travel in a separate table beside the
  // arguments; the first argument must agree with the table's length.
  std::expected<void, std::string> frames(std::vector<std::int32_t> table, std::int32_t alpha) {
    const std::vector<std::int32_t> args{static_cast<std::int32_t>(table.size()), 0, alpha};
    return services.effects->background_effect_call(*runtime, 0x44, args, table);
  }
};

TEST(BackgroundEffects, EachClassShowsItsKernelAtTheTransparency) {
  struct Case {
    const char* what;
    std::uint16_t number;
    std::vector<std::int32_t> args;
    std::int32_t t;
    std::function<void(EffectScreen&)> after_call;
    std::function<image::RgbaImage(EffectScreen&)> expected;
  };
  const auto front = [](EffectScreen& f) { return f.picture(kEffectFront); };
  // Stretch at 128 of 256 is halfway from (2, 3, 8, 8) to (0, 0, 16, 16), hence (1, 1.5, 12, 12).
  // Parameter 258 packs the target's size with the height in the upper 16 bits. Rotation at 256
  // adds the whole 65536 of parameter 128 to scale 0x10000, giving 0x20000; at 0 neither of its
  // values shows. Parameter 257 replaces both scale and angle.
  const Case cases[] = {
      {"distortion through one map", 0x45, {kEffectFront, kEffectMap, -1, 0, 0}, 100, {},
       [&](EffectScreen& f) {
         // The call's -1 for the second map corresponds to an empty optional here.
         return *warp_with_displacement_maps(f.graph().displacement_maps, front(f), {kEffectSide, kEffectSide}, kEffectMap,
                                             std::nullopt, 100, false);
       }},
      {"gradation along rows", 0x46, {kEffectFront, 1, 0}, 3, {},
       [&](EffectScreen& f) { return box_blur_lines(front(f), 3, true, BlurDirection::Rows); }},
      {"gradation at 0 is the bitmap", 0x46, {kEffectFront, 0, 0}, 0, {}, front},
      {"stretch halfway to the target", 0x48, {kEffectFront, 2, 3, 8, 8}, 128,
       [](EffectScreen& f) { f.graph().display_objects.at(f.background()).parameters[258] = {0, 16 | (16 << 16)}; },
       [&](EffectScreen& f) { return stretch_rect_to_screen(front(f), kEffectSide, kEffectSide, 1.0, 1.5, 12.0, 12.0); }},
      {"stretch without a target stays on the start", 0x48, {kEffectFront, 2, 3, 8, 8}, 200, {},
       [&](EffectScreen& f) { return stretch_rect_to_screen(front(f), kEffectSide, kEffectSide, 2.0, 3.0, 8.0, 8.0); }},
      {"rotation zooms by one whole scale at 256", 0x49, {kEffectFront, 0x10000, 0x50000}, 256,
       [](EffectScreen& f) { f.graph().display_objects.at(f.background()).parameters[128] = {65536, 0}; },
       [&](EffectScreen& f) { return rotate_zoom_image(front(f), kEffectSide, kEffectSide, 0x20000, 0x50000); }},
      {"rotation at 0 keeps the scale and turns by the extra", 0x49, {kEffectFront, 0x10000, 0}, 0,
       [](EffectScreen& f) { f.graph().display_objects.at(f.background()).parameters[128] = {65536, 0x10000}; },
       [&](EffectScreen& f) { return rotate_zoom_image(front(f), kEffectSide, kEffectSide, 0x10000, 0); }},
      {"rotation takes parameter 257", 0x49, {kEffectFront, 0x10000, 0}, 10,
       [](EffectScreen& f) { f.graph().display_objects.at(f.background()).parameters[257] = {0x8000, 0x5A0000}; },
       [&](EffectScreen& f) { return rotate_zoom_image(front(f), kEffectSide, kEffectSide, 0x8000, 0x5A0000); }},
      {"mosaic unlinked at 0 is the front", 0x4A, {kEffectFront, kEffectSecond, 0, 0, 0}, 0, {}, front},
      {"mosaic linked to white", 0x4A, {kEffectFront, 0x7001, 0, 0, 1}, 64, {},
       [&](EffectScreen& f) {
         // Back handle 0x7001 names no bitmap but plain white, so the base is filled with 255.
         // Linked, the single transparency 64 supplies both numbers of the blend, which writes
         // into the base.
         image::RgbaImage base{kEffectSide, kEffectSide, std::vector<std::uint8_t>(kEffectSide * kEffectSide * 4, 255)};
         mosaic_blend(base, front(f), 64, 64);
         return base;
       }},
      {"mosaic linked at 256 is the back in blocks of 1", 0x4A, {kEffectFront, kEffectSecond, 0, 0, 1}, 256, {},
       [](EffectScreen& f) { return f.picture(kEffectSecond); }},
  };
  for (const Case& c : cases) {
    EffectScreen f;
    // The failure text is evaluated just when the assertion fails, so the repeated call inside
    // error_of cannot disturb a passing case.
    ASSERT_TRUE(f.call(0x90, c.number, c.args).is_done()) << c.what << ": " << f.error_of(0x90, c.number, c.args);
    // Parameters can be set only now, since the object's effect exists once the call has
    // succeeded; cases with an empty function skip this.
    if (c.after_call) c.after_call(f);
    f.render_at(c.t);
    ASSERT_TRUE(f.graph().image_cache.contains(f.background())) << c.what;
    EXPECT_EQ(f.graph().image_cache.at(f.background()).image_key, f.name()) << c.what;
    EXPECT_EQ(f.shown().pixels, opaque_effect_picture(c.expected(f)).pixels) << c.what;
  }
}

TEST(BackgroundEffects, TheFrameTablePicksFrameTAndLosesTheLayerAtTheCount) {
  EffectScreen f;
  // Three frames with alpha 2 select index 2, the third bitmap, and the call publishes it without
  // a separate render.
  ASSERT_TRUE(f.frames({kEffectFront, kEffectSecond, kEffectThird}, 2));
  EXPECT_EQ(f.graph().display_objects.at(f.background()).transparency, 2) << "the alpha drives the frame";
  EXPECT_EQ(f.graph().display_objects.at(f.background()).background->background_class, GraphObjectKind::BackD);
  EXPECT_EQ(f.shown().pixels, opaque_effect_picture(f.picture(kEffectThird)).pixels);
  f.render_at(1);
  EXPECT_EQ(f.shown().pixels, opaque_effect_picture(f.picture(kEffectSecond)).pixels);
  // 3 equals the frame count, one past the last index, so the cached layer is removed rather than
  // held on the last frame.
  f.render_at(3);
  EXPECT_FALSE(f.graph().image_cache.contains(f.background()));
}

TEST(BackgroundEffects, RenderingTwiceWithoutAChangePublishesOnce) {
  EffectScreen f;
  ASSERT_TRUE(f.call(0x90, 0x46, {kEffectFront, 0, 0}).is_done());
  f.render_at(5);
  const std::uint64_t first = f.graph().images.revisions.at(f.name());
  f.render_at(5);
  // Renders without even writing the transparency, so neither an equal value nor an untouched one
  // may raise the revision.
  f.services.effects->render_background_effect(*f.runtime, f.background());
  EXPECT_EQ(f.graph().images.revisions.at(f.name()), first);
  f.render_at(6);
  EXPECT_NE(f.graph().images.revisions.at(f.name()), first);
  // Skipped renders must not drop the effect's record or add a second one.
  EXPECT_EQ(f.services.effects->frame_record_handles(*f.runtime, EffectsService::FrameRecords::BackgroundEffects),
            (std::vector<std::int32_t>{f.background()}));
}

TEST(BackgroundEffects, AnInputMadeAnewTakesTheLayerAway) {
  EffectScreen f;
  ASSERT_TRUE(f.call(0x90, 0x46, {kEffectFront, 0, 0}).is_done());
  EXPECT_TRUE(effect_inputs_present(f.graph(), f.background()));
  // The new bitmap has the same handle, size and format, yet the effect no longer counts it as its
  // input: a handle alone does not identify a bitmap.
  f.put(kEffectFront, patterned_picture(kEffectSide, kEffectSide, 9), 2);
  EXPECT_FALSE(effect_inputs_present(f.graph(), f.background()));
  f.render_at(4);
  EXPECT_FALSE(f.graph().image_cache.contains(f.background()));
}

TEST(BackgroundEffects, RefusalsUseTheEngineFamilysMessages) {
  const std::string level = "無効なエフェクトレベル／トランスペアレンシィ／オパシティ／アディションレベル [ 257 ] が指定されました";
  struct Case {
    const char* what;
    std::uint16_t number;
    std::vector<std::int32_t> args;
    std::string message;
  };
  // Most cases spoil one argument and keep the rest valid, so the message shows which check
  // refused. Level 257 is one past the full 256. The small bitmap is refused for distortion and
  // mosaic, while stretch with it complains about the range of width 1 instead.
  const Case cases[] = {
      {"distortion alpha", 0x45, {kEffectFront, kEffectMap, -1, 257, 0}, level},
      {"distortion bitmap missing", 0x45, {99, kEffectMap, -1, 0, 0}, "指定されたビットマップ [ 99 ] は存在しません"},
      {"distortion bitmap too small", 0x45, {kEffectSmall, kEffectMap, -1, 0, 0},
       "指定されたビットマップ [ 40 ] はスクリーンサイズと一致していません"},
      {"distortion map not a map", 0x45, {kEffectFront, kEffectSecond, -1, 0, 0},
       "指定されたビットマップ [ 21 ] はベクトルマップではない、\n\n或いはスクリーンサイズと一致していません"},
      {"gradation alpha", 0x46, {kEffectFront, 0, 257}, level},
      {"gradation type", 0x46, {kEffectFront, 2, 0}, "無効なグラデーションタイプ [ 2 ] が指定されました"},
      {"stretch width 1", 0x48, {kEffectFront, 0, 0, 1, 8}, "無効な参照範囲 [ 1 , 8 ] が指定されました"},
      {"stretch takes a small bitmap", 0x48, {kEffectSmall, 0, 0, 1, 8}, "無効な参照範囲 [ 1 , 8 ] が指定されました"},
      {"rotation scale 0", 0x49, {kEffectFront, 0, 0}, "無効な伸縮倍率 [ 0 ] が指定されました"},
      {"mosaic front", 0x4A, {kEffectSmall, kEffectSecond, 0, 0, 0}, "指定された表側ビットマップ [ 40 ] は存在しないか、背景には使用できません"},
      {"mosaic back", 0x4A, {kEffectFront, 98, 0, 0, 0}, "指定された裏側ビットマップ [ 98 ] は存在しないか、背景には使用できません"},
      {"mosaic style", 0x4A, {kEffectFront, 0x7000, 1, 0, 0}, "無効なスタイル [ 1 ] が指定されました"},
      {"mosaic linkage", 0x4A, {kEffectFront, 0x7000, 0, 0, 2}, "無効な連動状態 [ 2 ] が指定されました"},
  };
  for (const Case& c : cases) {
    EffectScreen f;
    EXPECT_EQ(f.error_of(0x90, c.number, c.args), c.message) << c.what;
    // A refused call must leave no effect record behind.
    EXPECT_TRUE(f.graph().background_effects.empty()) << c.what;
  }
  EffectScreen f;
  EXPECT_EQ(f.frames({kEffectFront}, 0).error(), "無効なビットマップ数 [ 1 ] が指定されました");
  // All 33 entries are a valid bitmap, so the count alone can cause the refusal.
  EXPECT_EQ(f.frames(std::vector<std::int32_t>(33, kEffectFront), 0).error(), "無効なビットマップ数 [ 33 ] が指定されました");
  // The message lists the whole table, including the valid 20, and does not single out 40 (too
  // small) or 77 (never created).
  EXPECT_EQ(f.frames({kEffectFront, kEffectSmall, 77}, 0).error(),
            "指定されたビットマップ [ 20 , 40 , 77 ] の中に無効もしくは背景として表示できないものが含まれています");
  EXPECT_EQ(f.services.effects->background_effect_call(*f.runtime, 0x46, std::vector<std::int32_t>{kEffectFront}, {})
                .error(),
            "Graph90:46: takes 3 arguments, 1 given");
}

}  // namespace
}  // namespace quillmere::app
