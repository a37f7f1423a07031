// Scenario pictures on a real graph state, from archives our writer makes holding CBG pictures our
// encoder makes: classes, handles and depths, the default slot, fallback names, character composition,
// covers released, hides, clears and background scrolls.

#include "quillmere-app/scenario/src/scenario_sprites.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quillmere-app/graph/tests/images/image_fixture.hpp"
#include "quillmere-app/raster/src/pixels/bitmap_kernels.hpp"
#include "quillmere-image/src/image.hpp"
#include "quillmere-vm/tests/log_capture.hpp"

namespace quillmere::app {
namespace {

using namespace testing;
using vm::testing::LogCapture;

// Shows, hides, clears and moves scenario pictures, then reads the graph back to see what each
// call left there. SpriteGame mounts one archive of small pictures; show() hands a name and an
// optional slot to show_scenario_sprite, while entry() and fades() look up the resulting cache
// entry and opacity tracks by handle. A handle is the base of the picture's class less its slot,
// and a picture shown without a slot takes one from a running counter, so the order of the shows
// decides which handles the later checks name. No test steps the motions: a fade stays a track
// until a test sets the opacity and clears the tracks by hand.
std::vector<std::uint8_t> picture(std::uint16_t width, std::uint16_t height, std::uint32_t seed = 1) {
  return make_cbg(width, height, 32, 0, 0, 0, 0, seed);
}

// Throws when the bytes do not decode, so a broken fixture ends the test at once instead of being
// compared as a picture.
image::RgbaImage decoded(const std::vector<std::uint8_t>& bytes) {
  auto image = image::decode_image(bytes);
  if (!image) throw std::runtime_error("the fixture picture does not decode");
  return std::move(*image);
}

// The entry names cover the name classes and the near misses between them. The pictures are 8x4,
// apart from two that are 1480 wide so that they overrun the screen.
struct SpriteGame : ImageGame {
  SpriteGame() {
    // The entry names come back in image keys, as in "pic.arc:BG01".
    write("pic.arc", {{"BG01", picture(8, 4)},      {"bg_black", picture(8, 4)}, {"bg_blackout", picture(8, 4)},
                      {"war", picture(8, 4)},       {"warning01", picture(8, 4)}, {"ch01", picture(8, 4)},
                      {"m_ch01", picture(8, 4)},    {"title_logo", picture(8, 4)}, {"sys_menu", picture(8, 4)},
                      {"abc", picture(8, 4)},       {"ev01", picture(8, 4)},     {"ef_soft", picture(8, 4)},
                      {"x_d_2a01", picture(8, 4)},  {"wide", picture(1480, 4)},  {"bgwide", picture(1480, 4)}});
    mount();
    // The expected places follow from this size: a centred 8x4 picture lies at x = (1280 - 8) / 2
    // = 636 and y = (720 - 4) / 2 = 358.
    runtime->display.logical_width = 1280;
    runtime->display.logical_height = 720;
  }
  // Without a slot the choice is left to the runtime. The default of one frame still leaves a
  // fade-in track behind, which tests counting tracks have to clear or allow for.
  void show(std::string name, std::optional<std::int32_t> slot = std::nullopt, std::uint32_t frames = 1) {
    ScenarioSprite sprite;
    sprite.name = std::move(name);
    sprite.slot = slot;
    sprite.frames = frames;
    show_scenario_sprite(*runtime, sprite);
  }
  // Gives null when the handle has no cached picture. The pointer leads into the cache itself, so
  // look the entry up again after a call that may drop it.
  [[nodiscard]] const ObjectImageCacheEntry* entry(ObjectHandle handle) const {
    const auto it = runtime->graph.image_cache.find(handle);
    return it == runtime->graph.image_cache.end() ? nullptr : &it->second;
  }
  // The opacity tracks of a handle as (from, to, frames).
  [[nodiscard]] std::vector<std::tuple<float, float, std::uint32_t>> fades(ObjectHandle handle) const {
    // Keeps the order of the track table and passes over tracks of other properties, so a slot
    // move does not show up as a fade.
    std::vector<std::tuple<float, float, std::uint32_t>> out;
    for (const PropertyTrack& t : runtime->graph.motion_tables.property_tracks)
      if (t.object == handle && t.property == static_cast<std::uint8_t>(TrackProperty::Opacity))
        out.emplace_back(t.from, t.to, t.frames);
    return out;
  }
};

// Each picture alone in a fresh runtime: its class, handle, depth and place.
TEST(ScenarioSprites, NamesGiveClassHandleAndDepth) {
  struct Case {
    const char* name;
    ScenarioSpriteClass kind;
    ObjectHandle handle;
    std::int32_t depth;
    float x, y;
  };
  // Near misses sit side by side: "bg_black" is a fade plate but "bg_blackout" a background, and
  // "war" is an ordinary picture but "warning01" a modal. Characters and effects are centred
  // across and stay at the top; backgrounds, plates and events start at 0, 0.
  const Case cases[] = {
      {"BG01", ScenarioSpriteClass::Background, -60010, 10, 0, 0},
      {"bg_black", ScenarioSpriteClass::FadePlate, -60290, 900, 0, 0},
      {"bg_blackout", ScenarioSpriteClass::Background, -60010, 10, 0, 0},
      {"war", ScenarioSpriteClass::Other, -60700, 65, 636, 358},
      {"warning01", ScenarioSpriteClass::Modal, -50000, 50000, 636, 358},
      {"ch01", ScenarioSpriteClass::Character, -60400, 70, 636, 0},
      {"m_ch01", ScenarioSpriteClass::Character, -60400, 70, 636, 0},
      {"title_logo", ScenarioSpriteClass::Logo, -60030, 60, 636, 358},
      {"sys_menu", ScenarioSpriteClass::Ui, -60040, 950, 636, 358},
      {"abc", ScenarioSpriteClass::Other, -60700, 65, 636, 358},
      {"ev01", ScenarioSpriteClass::Event, -60020, 50, 0, 0},
      {"ef_soft", ScenarioSpriteClass::Effect, -60200, 96, 636, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(classify_scenario_sprite(c.name), c.kind);
    // A new game for each row starts the counter at 0, so the handle seen is the base of the class
    // with no slot taken off.
    SpriteGame g;
    g.show(c.name, std::nullopt, 12);
    const ObjectImageCacheEntry* e = g.entry(c.handle);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->image_key, std::string("pic.arc:") + c.name);
    EXPECT_EQ(e->priority, c.depth);
    EXPECT_EQ(e->x, c.x);
    EXPECT_EQ(e->y, c.y);
    EXPECT_EQ(e->width, 8);
    EXPECT_EQ(e->opacity, 0.0f) << "it fades in from nothing";
    // The modal's hit handle is its own handle with the sign turned, 50000 for -50000; the other
    // classes have none.
    EXPECT_EQ(e->hit_handle, c.kind == ScenarioSpriteClass::Modal ? 50000 : 0);
    // An effect stops at 0.28 instead of full opacity. The target lives in the track, since the
    // entry itself still holds 0.
    const float opacity = c.kind == ScenarioSpriteClass::Effect ? 0.28f : 1.0f;
    EXPECT_EQ(g.fades(c.handle), (std::vector<std::tuple<float, float, std::uint32_t>>{{0.0f, opacity, 12u}}));
    EXPECT_TRUE(g.runtime->graph.objects.nodes.contains(c.handle));
    // The modal is kept out of scene_sprites, which is why hiding and clearing treat it apart from
    // the scene. It still counts as a shown picture below.
    EXPECT_EQ(g.runtime->scenario.scene_sprites.contains(c.handle), c.kind != ScenarioSpriteClass::Modal);
    EXPECT_EQ(g.runtime->scenario.sprite_counter, 1u);
  }
}

// A game of another screen size centres and clips its pictures to its own screen.
TEST(ScenarioSprites, PlacementFollowsTheLogicalScreen) {
  SpriteGame g;
  g.runtime->display.logical_width = 800;
  g.runtime->display.logical_height = 600;
  g.show("abc");
  // (800 - 8) / 2 = 396, and (600 - 4) / 2 = 298 on the next line.
  EXPECT_EQ(g.entry(-60700)->x, 396.0f);
  EXPECT_EQ(g.entry(-60700)->y, 298.0f);
  g.show("bgwide");
  // The 1480 pixels are cut to the 800 of this screen. The handle is the base one although the
  // counter stood at 1: a background shown without a slot does not take the counter's.
  EXPECT_EQ(g.entry(-60010)->width, 800.0f);
  g.runtime->display.logical_width = 0;  // unset counts as 1280
  g.show("ch01");
  // The third picture shown takes slot 2, hence -60400 - 2.
  EXPECT_EQ(g.entry(-60402)->x, 636.0f);
}

// The slot is the counter modulo 96 and the handle is the class base less that slot. The counter
// itself keeps rising, so it reads 97 while the slot has already wrapped.
TEST(ScenarioSprites, TheDefaultSlotComesFromTheCounter) {
  SpriteGame g;
  g.show("abc");
  g.show("ch01");
  EXPECT_NE(g.entry(-60401), nullptr) << "the second picture takes slot 1";
  // These 94 shows bring the total to 96, so the character after them is number 97 and gets slot
  // 96 % 96 = 0.
  for (int i = 2; i < 96; ++i) g.show("abc");
  g.show("ch01");
  EXPECT_EQ(g.runtime->scenario.sprite_counter, 97u);
  // "abc" fills slots 0 and 2 to 95, which makes 95 handles; the characters hold slots 1 and 0 of
  // their own base.
  EXPECT_EQ(g.runtime->scenario.scene_sprites.size(), 96u + 1u) << "95 other pictures and two characters";
  EXPECT_NE(g.entry(-60400), nullptr) << "after 96 pictures the slot is 0 again";
  // A slot of 100 is no slot: the counter's is used, and a background takes its base handle.
  g.runtime->scenario.sprite_counter = 5;
  g.show("ch01", 100);
  EXPECT_NE(g.entry(-60405), nullptr);
  g.show("BG01", 100);
  EXPECT_NE(g.entry(-60010), nullptr);
  // A slot in range does count for a background: -60010 - 7.
  g.show("BG01", 7);
  EXPECT_NE(g.entry(-60017), nullptr);
}

TEST(ScenarioSprites, FallbackNames) {
  // A numbered effect name counts down to 2 and then drops the number.
  EXPECT_EQ(scenario_sprite_fallbacks("ef_soft3"), (std::vector<std::string>{"ef_soft2", "ef_soft"}));
  EXPECT_EQ(scenario_sprite_fallbacks("EF_SOFT+2"), (std::vector<std::string>{"ef_soft"}));
  // The script's number is not trusted to bound the walk down.
  const std::vector<std::string> far = scenario_sprite_fallbacks("ef_soft4294967295");
  // The walk stops after 32 numbered names, and the bare name closes the list.
  ASSERT_EQ(far.size(), 33u);
  EXPECT_EQ(far.front(), "ef_soft4294967294");
  EXPECT_EQ(far.back(), "ef_soft");
  const std::vector<std::string> expression = scenario_sprite_fallbacks("x_d_1y");
  // One round is the digit with the requested tail, four stock tails and three base names, eight
  // in all. The rounds run over 1, 2 and 3; the requested name drops out of the first, so 7 + 8 +
  // 8 = 23.
  const std::vector<std::string> head = {"x_d_1a01",   "x_d_1a03",   "x_d_1c01", "x_d_1e01", "x_d_11base",
                                         "x_d_12base", "x_d_13base", "x_d_2y",   "x_d_2a01"};
  ASSERT_EQ(expression.size(), 23u) << "the name itself and the second round of 1 are left out";
  EXPECT_TRUE(std::equal(head.begin(), head.end(), expression.begin()));
  EXPECT_EQ(expression.back(), "x_d_33base");
  EXPECT_TRUE(scenario_sprite_fallbacks("x_d_1").empty()) << "a digit alone has no tail";
  // The requested layer comes first, then the stock ones, all with the digit of the face. With no
  // digit after the marker, as in the next check, there is nothing to build from.
  EXPECT_EQ(sprite_layer_candidates("c_d_3a01", std::string("ax11")),
            (std::vector<std::string>{"c_d_3ax11", "c_d_3ax12", "c_d_3ax14"}));
  EXPECT_TRUE(sprite_layer_candidates("c_d_a01", std::nullopt).empty());
  // The split falls on the last marker, so an earlier one stays in the head.
  EXPECT_EQ(find_d_marker("a_d_b_d_c"), (std::pair<std::string, std::string>{"a_d_b", "c"}));

  SpriteGame g;
  g.show("ef_soft3");
  ASSERT_NE(g.entry(-60200), nullptr);
  EXPECT_EQ(g.entry(-60200)->image_key, "pic.arc:ef_soft");
  // The archive has none of the first eight fallbacks; the ninth, "x_d_2a01", is found. The handle
  // is -60700 - 2.
  g.show("x_d_1y", 2);
  ASSERT_NE(g.entry(-60702), nullptr) << "classed by the requested name";
  EXPECT_EQ(g.entry(-60702)->image_key, "pic.arc:x_d_2a01");

  LogCapture logs;
  g.show("nothing_like_it");
  EXPECT_EQ(logs.count("TCS scenario sprite missing"), 1u);
  EXPECT_EQ(g.runtime->game.missing_resources.entries().back(), "nothing_like_it");
  // The two pictures found before this one account for the 2.
  EXPECT_EQ(g.runtime->scenario.sprite_counter, 2u) << "a missing picture changes nothing else";
}

TEST(ScenarioSprites, ExpressionsAreComposedOverABodyOfTheirSize) {
  ImageGame g;
  const auto face = picture(6, 3, 11), body = picture(6, 3, 12), accessory = picture(6, 3, 13);
  // The requested name is the face; base and accessory are found through its digit. No body layer
  // is asked for, so "ax12" is reached as a stock candidate.
  g.write("chr.arc", {{"c_d_1a01", face}, {"c_d_1base", body}, {"c_d_1ax12", accessory},
                      {"h_d_2a01", face}, {"h_d_2base", picture(5, 3, 12)}});
  g.mount();
  ScenarioSprite sprite;
  sprite.name = "c_d_1a01";
  show_scenario_sprite(*g.runtime, sprite);
  // Bottom to top the order is body, accessory, face; each call blends its second picture over the
  // first, so swapping the calls changes the result.
  image::RgbaImage expected = decoded(body);
  alpha_over_rgba(expected.pixels, decoded(accessory).pixels);
  alpha_over_rgba(expected.pixels, decoded(face).pixels);
  // The composed picture is stored under the key of the requested face, not under a key of its
  // own.
  ASSERT_TRUE(g.stored("chr.arc:c_d_1a01"));
  EXPECT_EQ(*g.stored("chr.arc:c_d_1a01"), expected);
  // Without this check the comparison above could pass even if nothing had been composed.
  EXPECT_NE(expected, decoded(face)) << "the fixture's layers differ";

  sprite.name = "h_d_2a01";
  show_scenario_sprite(*g.runtime, sprite);
  ASSERT_TRUE(g.stored("chr.arc:h_d_2a01"));
  EXPECT_EQ(*g.stored("chr.arc:h_d_2a01"), decoded(face)) << "a body of another size is left out";
}

TEST(ScenarioSprites, BackgroundsAndEventsReleaseTheCovers) {
  SpriteGame g;
  g.show("bg_black");
  g.show("warning01");
  g.show("ch01", 3);
  ASSERT_NE(g.entry(-60290), nullptr);
  ASSERT_NE(g.entry(-50000), nullptr);
  g.show("ev01");
  EXPECT_EQ(g.entry(-60290), nullptr);
  EXPECT_EQ(g.entry(-50000), nullptr);
  // Releasing a cover takes its object, scene record and tracks along with the cached picture.
  EXPECT_FALSE(g.runtime->graph.objects.nodes.contains(-60290));
  EXPECT_FALSE(g.runtime->scenario.scene_sprites.contains(-60290));
  EXPECT_TRUE(g.fades(-60290).empty());
  EXPECT_NE(g.entry(-60403), nullptr) << "the scene's other pictures stay";
}

TEST(ScenarioSprites, HideFadesTheSlotTheModalOrTheScene) {
  SpriteGame g;
  g.show("BG01");
  g.show("ch01", 3);
  g.show("abc", 3);
  // A fade-out starts from the entry's current opacity, so it is set to 1 here; the fade-in tracks
  // are cleared next so that they are not counted as fades of the hide.
  for (auto& [handle, e] : g.runtime->graph.image_cache) e.opacity = 1.0f;  // the fade-ins are done
  g.runtime->graph.motion_tables.property_tracks.clear();

  // Slot 3 holds a character and another picture, and both fade. Zero frames are raised to 1.
  hide_scenario_slot(*g.runtime, {3, 0});
  EXPECT_EQ(g.fades(-60403), (std::vector<std::tuple<float, float, std::uint32_t>>{{1.0f, 0.0f, 1u}}));
  EXPECT_EQ(g.fades(-60703).size(), 1u);
  EXPECT_TRUE(g.fades(-60010).empty()) << "slot 3 has no background";

  g.runtime->graph.motion_tables.property_tracks.clear();
  // No slot means the whole scene.
  hide_scenario_slot(*g.runtime, {std::nullopt, 20});
  for (const ObjectHandle h : {-60010, -60403, -60703})
    EXPECT_EQ(g.fades(h), (std::vector<std::tuple<float, float, std::uint32_t>>{{1.0f, 0.0f, 20u}})) << h;

  g.runtime->graph.motion_tables.property_tracks.clear();
  g.show("warning01");
  // A half-done opacity shows that the fade starts from where the picture is, not from 1.
  g.runtime->graph.image_cache.at(-50000).opacity = 0.5f;
  g.runtime->graph.motion_tables.property_tracks.clear();
  hide_scenario_slot(*g.runtime, {42, 5});
  EXPECT_EQ(g.fades(-50000), (std::vector<std::tuple<float, float, std::uint32_t>>{{0.5f, 0.0f, 5u}}))
      << "an empty slot hides the modal sprite";
  // The single track belongs to the modal, so the scene was left alone.
  EXPECT_EQ(g.runtime->graph.motion_tables.property_tracks.size(), 1u);
}

// One call removes the modal if it is up and leaves the scene; the scene goes with the next call.
// The modal loses its picture and tracks but keeps its object, while scene pictures lose their
// objects too.
TEST(ScenarioSprites, ClearTakesTheModalFirstThenTheScene) {
  SpriteGame g;
  g.show("BG01");
  g.show("ch01", 3);
  g.show("warning01");
  clear_scenario_sprites(*g.runtime);
  EXPECT_EQ(g.entry(-50000), nullptr);
  EXPECT_TRUE(g.runtime->graph.objects.nodes.contains(-50000)) << "its object stays";
  EXPECT_TRUE(g.fades(-50000).empty());
  EXPECT_NE(g.entry(-60010), nullptr);
  clear_scenario_sprites(*g.runtime);
  for (const ObjectHandle h : {-60010, -60403}) {
    EXPECT_EQ(g.entry(h), nullptr) << h;
    EXPECT_FALSE(g.runtime->graph.objects.nodes.contains(h)) << h;
    EXPECT_TRUE(g.fades(h).empty()) << h;
  }
  EXPECT_TRUE(g.runtime->scenario.scene_sprites.empty());
}

TEST(ScenarioSprites, TransformScrollsBackgroundsAndMovesTheRest) {
  SpriteGame g;
  g.show("bgwide");  // 1480 wide on a 1280 screen: 200 to scroll
  g.show("wide", 0);
  ASSERT_EQ(g.entry(-60010)->width, 1280.0f);
  // The scroll is the negated x held between 0 and 200: -50 gives 50, -500 stops at 200 and 200
  // stops at 0.
  const struct {
    std::int32_t x;
    float scroll;
  } scrolls[] = {{-200, 200}, {-500, 200}, {200, 0}, {-50, 50}};
  for (const auto& s : scrolls) {
    // The fields run x, y, opacity, slot, frames. The background scrolls at once, without waiting
    // for the 10 frames.
    transform_scenario_slot(*g.runtime, {s.x, std::nullopt, std::nullopt, 0, 10});
    EXPECT_EQ(g.entry(-60010)->source_x, s.scroll) << s.x;
  }
  const auto offsets = [&] {
    std::vector<std::tuple<float, float, std::uint32_t>> out;
    for (const PropertyTrack& t : g.runtime->graph.motion_tables.property_tracks)
      if (t.object == -60700 && t.property == static_cast<std::uint8_t>(TrackProperty::OffsetX))
        out.emplace_back(t.from, t.to, t.frames);
    return out;
  };
  // Four moves were made but one track is left. It starts from 0 because no motion was stepped
  // between them.
  EXPECT_EQ(offsets(), (std::vector<std::tuple<float, float, std::uint32_t>>{{0.0f, -50.0f, 10u}}))
      << "the other picture of slot 0 moves; a new move replaces the last";
  transform_scenario_slot(*g.runtime, {std::nullopt, std::nullopt, 2.0f, 0, 0});
  EXPECT_EQ(g.fades(-60700), (std::vector<std::tuple<float, float, std::uint32_t>>{{0.0f, 1.0f, 1u}}))
      << "opacity clamped to 1 and the fade-in replaced";
  const auto before = g.runtime->graph.motion_tables.property_tracks.size();
  transform_scenario_slot(*g.runtime, {5, std::nullopt, std::nullopt, 9, 10});
  // The lowest 32-bit number is written as a difference because 2147483648 does not fit an int
  // before the sign is applied.
  transform_scenario_slot(*g.runtime, {5, std::nullopt, std::nullopt, -2147483647 - 1, 10});
  EXPECT_EQ(g.runtime->graph.motion_tables.property_tracks.size(), before) << "empty and impossible slots move nothing";
}

}  // namespace
}  // namespace quillmere::app
