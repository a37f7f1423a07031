// The object property setter: what each kind of object stores, ignores or refuses, the error texts, and
// the draw order kept in step.
#include "quillmere-app/graph/src/model/object_properties.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "quillmere-app/graph/src/model/display_object.hpp"
#include "quillmere-app/graph/tests/graph_fixture.hpp"

namespace quillmere::app {
namespace {

// The number is printed with eight hex digits, so it matches only refusals of property 0x1234.
constexpr std::string_view kPropertyUnsupported = "サポートされていないパラメータ番号 [ 0x00001234 ] が設定されました";

class ObjectProperties : public ::testing::Test, protected testing::GraphFixture {
protected:
  GraphState& g() { return runtime->graph; }
  ObjectHandle sprite_in_mode(std::int32_t mode) {
    return create_display_object(*runtime, neighbours, kSpriteFamily, GraphObjectKind::Sprite, mode);
  }
  // The setter takes signed words, so the property is cast on the way in. The order is object,
  // property, value, extra, the same as in the graph call.
  std::expected<void, std::string> set(ObjectHandle object, std::uint32_t property, std::int32_t value,
                                       std::int32_t extra) {
    const std::vector<std::int32_t> args{object, static_cast<std::int32_t>(property), value, extra};
    return set_object_property(*runtime, neighbours, args);
  }
  // An empty result means that the property was never stored, which tells an ignored call from one
  // that stored zeros. The object must have a display object, since at() throws otherwise.
  std::optional<std::pair<std::int32_t, std::int32_t>> stored(ObjectHandle object, std::uint32_t property) {
    const auto& parameters = g().display_objects.at(object).parameters;
    const auto it = parameters.find(property);
    return it == parameters.end() ? std::nullopt : std::optional(it->second);
  }
};

// Each argument appears in decimal and in hex. The casts to unsigned make -1 print as 0xFFFFFFFF;
// fmt would write a negative signed number with a minus sign.
std::string argument_error(std::uint32_t property, std::int32_t value, std::int32_t extra) {
  return fmt::format("設定対象パラメータ [ 0x{:08X} ] の引数 [ {} ( 0x{:08X} ) , {} ( 0x{:08X} ) ] に誤りがあります", property,
                     value, static_cast<std::uint32_t>(value), extra, static_cast<std::uint32_t>(extra));
}

TEST_F(ObjectProperties, SpritePropertiesByMode) {
  struct Case {
    std::int32_t mode;
    std::uint32_t property;
    bool stored;
  };
  // Whether a property is kept depends on the sprite's mode: 0x80 is ignored in mode 0 and stored
  // in mode 2, 0x43 is ignored in mode 2 and stored in mode 6.
  const Case cases[] = {
      {0, 0x80, false}, {2, 0x80, true},  {5, 0x82, true},  {1, 0x40, false}, {6, 0x40, true},
      {2, 0x43, false}, {6, 0x43, true},  {0, 0x83, false}, {6, 0x83, true},  {0, 0x60, true},
      {3, 0x8F, true},  {0, 0x41, false}, {2, 0x41, true},  {5, 0x42, true},
  };
  for (const Case& c : cases) {
    const ObjectHandle sprite = sprite_in_mode(c.mode);
    // A property the mode doesn't use is still a success; only the missing entry shows that it was
    // ignored.
    ASSERT_TRUE(set(sprite, c.property, 11, -12).has_value()) << c.mode << " " << c.property;
    EXPECT_EQ(stored(sprite, c.property), c.stored ? std::optional(std::pair(11, -12)) : std::nullopt)
        << c.mode << " " << std::hex << c.property;
  }
}

TEST_F(ObjectProperties, RefusalsAndTheirTexts) {
  const ObjectHandle sprite = sprite_in_mode(0);
  EXPECT_EQ(set(0x12345, 2, 0, 0).error(), "無効なオブジェクトハンドルが指定されました");
  EXPECT_EQ(set(sprite, 0x1234, 0, 0).error(), kPropertyUnsupported);
  // Here the value is an index into sixteen property words and the extra is what gets written, so
  // 16 and -1 are refused and 15 is the last that works.
  EXPECT_EQ(set(sprite, 0x7FFFFFFF, 16, 5).error(), argument_error(0x7FFFFFFF, 16, 5));
  EXPECT_EQ(set(sprite, 0x7FFFFFFF, -1, 5).error(), argument_error(0x7FFFFFFF, -1, 5));
  ASSERT_TRUE(set(sprite, 0x7FFFFFFF, 15, 5).has_value());
  EXPECT_EQ(g().display_objects.at(sprite).property_words[15], 5);
  // The value packs two numbers: the low byte is an index, the byte above it a selector. Selector
  // 6 and index 16 are refused, while 0x503, selector 5 with index 3, is stored under 0x1100 + 3 =
  // 0x1103.
  EXPECT_EQ(set(sprite, 0x11, 0x600, 0).error(), argument_error(0x11, 0x600, 0));
  EXPECT_EQ(set(sprite, 0x11, 16, 0).error(), argument_error(0x11, 16, 0));
  ASSERT_TRUE(set(sprite, 0x11, 0x503, 4).has_value());
  EXPECT_EQ(stored(sprite, 0x1103), std::pair(0x503, 4));
  EXPECT_EQ(set(sprite, 0x10, 77, 0).error(), argument_error(0x10, 77, 0));  // no such bitmap
  // Fewer than four arguments do nothing, not even the object check.
  EXPECT_TRUE(set_object_property(*runtime, neighbours, std::vector<std::int32_t>{0x12345, 2, 3}).has_value());
}

TEST_F(ObjectProperties, GenericWordsAndActions) {
  const ObjectHandle sprite = sprite_in_mode(0);
  ASSERT_TRUE(set(sprite, 0xC4, 0, 0).has_value());
  ASSERT_TRUE(set(sprite, 0x8000, 1, 2).has_value());
  ASSERT_TRUE(set(sprite, 2, 77, 0).has_value());
  ASSERT_TRUE(set(sprite, 1, 32, 0).has_value());
  // These properties land in fields of the display object and not in its parameter map, so they
  // are read directly and not through stored().
  const DisplayObject& object = g().display_objects.at(sprite);
  EXPECT_EQ(object.uses_display_offset, 0);
  EXPECT_EQ(object.pixel_snap, std::pair(1, 2));
  EXPECT_EQ(object.transparency, 77);
  EXPECT_EQ(object.blend_mode, 32);
  // Property 1 writes two fields, and both have to carry the new blend mode.
  EXPECT_EQ(object.effect_mode_copy, 32);
}

TEST_F(ObjectProperties, OrderBiasMovesTheObjectAtOnce) {
  const ObjectHandle first = sprite_in_mode(0);
  const ObjectHandle second = sprite_in_mode(0);
  // This gives the index in the draw order; a handle that isn't in the list would give the list's
  // size.
  const auto position = [&](ObjectHandle h) {
    return std::find(g().objects.draw_order.begin(), g().objects.draw_order.end(), h) - g().objects.draw_order.begin();
  };
  ASSERT_LT(position(first), position(second));
  ASSERT_TRUE(set(first, 0x8100, 5, 0).has_value());
  EXPECT_GT(position(first), position(second));
  // The two keys start one apart. With k for the first and k + 1 for the second, a bias of 5 moves
  // the first to k + 5, which is 4 above the second.
  EXPECT_EQ(g().objects.nodes.at(first).order_key, g().objects.nodes.at(second).order_key.value() + 4);
}

TEST_F(ObjectProperties, BackgroundClasses) {
  const ObjectHandle back = set_current_object_class(*runtime, GraphObjectKind::BackStr);
  // Both halves of the extra must be acceptable: with 2 in each it is stored, and a 1 in either
  // half is refused.
  EXPECT_TRUE(set(back, 0x102, 1, 0x00020002).has_value());
  EXPECT_EQ(set(back, 0x102, 1, 0x00020001).error(), argument_error(0x102, 1, 0x00020001));
  EXPECT_EQ(set(back, 0x102, 1, 0x00010002).error(), argument_error(0x102, 1, 0x00010002));
  // The two refusals in between left the stored pair as it was.
  EXPECT_EQ(stored(back, 0x102), std::pair(1, 0x00020002));

  set_current_object_class(*runtime, GraphObjectKind::BackRtt);
  // The width is planted directly so that the check has something to compare with: 40 + -40 is 0,
  // and that offset is refused.
  display_object_entry(g(), back).properties["target-width"] = 40;
  EXPECT_EQ(set(back, 0x80, -40, 0).error(), argument_error(0x80, -40, 0));  // the target width
  EXPECT_EQ(set(back, 0x101, 0, 0).error(), argument_error(0x101, 0, 0));
  ASSERT_TRUE(set(back, 0x80, 3, 0).has_value());
  // This changes the target width to 25, so from here on -25 is the value to be refused and no
  // longer -40.
  ASSERT_TRUE(set(back, 0x101, 25, 0).has_value());
  EXPECT_FALSE(stored(back, 0x80).has_value());  // a new width drops the old one
  EXPECT_EQ(set(back, 0x80, -25, 0).error(), argument_error(0x80, -25, 0));

  set_current_object_class(*runtime, GraphObjectKind::BackMl);
  // The angle is 16.16 degrees and goes straight to layer 0, not into the parameter map.
  ASSERT_TRUE(set(back, 0x41, 90 << 16, 0).has_value());
  EXPECT_EQ(g().backml.layers[0].angle, 90 << 16);
  // With a vertical scale of 0 the angle can't be set, yet the scale velocities below are still
  // accepted.
  g().backml.layers[0].scale_y = 0;
  EXPECT_EQ(set(back, 0x41, 1, 0).error(), argument_error(0x41, 1, 0));
  ASSERT_TRUE(set(back, 0x82, 4, 5).has_value());
  EXPECT_EQ(std::pair(g().backml.layers[0].scale_x_velocity, g().backml.layers[0].scale_y_velocity), std::pair(4, 5));
  // Each of the two accepted calls on this class draws the layers once; the refused angle draws
  // nothing.
  EXPECT_EQ(std::count(log->calls.begin(), log->calls.end(), "render_backml_layers"), 2);
}

TEST_F(ObjectProperties, EffectorsByKind) {
  const ObjectHandle effector = static_cast<ObjectHandle>(0x91000000u);
  // The effector is put into the map by hand and has no display object, so the check after the
  // ignored call asks contains() before stored() may use at().
  EffectorObject& ripple = g().effectors[effector];
  ripple.kind = 2;
  ripple.param1 = 3;       // wave count
  ripple.param2 = 0x400;  // wave slot
  ASSERT_TRUE(set(effector, 0x80, 1, 2).has_value());  // kind 2 ignores it
  EXPECT_FALSE(g().display_objects.contains(effector) && stored(effector, 0x80).has_value());
  ASSERT_TRUE(set(effector, 0x100, 300, 6).has_value());  // above 256: the transparency
  EXPECT_EQ(stored(effector, 0x100), std::pair(0, 6));
  // Without the wave cells a value within range can't be applied and is refused, whereas 300 above
  // was kept as a 0 with its extra.
  effects->wave_cells.reset();
  EXPECT_EQ(set(effector, 0x100, 10, 6).error(), argument_error(0x100, 10, 6));
  // The same handle becomes kind 3, and the property that kind 2 ignored is now stored.
  g().effectors[effector].kind = 3;
  ASSERT_TRUE(set(effector, 0x80, 1, 2).has_value());
  EXPECT_EQ(stored(effector, 0x80), std::pair(1, 2));
}

TEST_F(ObjectProperties, TheCallArmTakesFourArgumentsInCallOrder) {
  // This fixture has a runtime of its own, so the sprite must be created there; one made through
  // the test class would be unknown to the call.
  testing::GraphCallFixture calls;
  const ObjectHandle sprite =
      create_display_object(*calls.runtime, calls.neighbours, kSpriteFamily, GraphObjectKind::Sprite, 2);
  ASSERT_TRUE(calls.call(0x38, {sprite, 0x80, 7, 8}).is_done());
  EXPECT_EQ(calls.runtime->graph.display_objects.at(sprite).parameters.at(0x80), std::pair(7, 8));
  // A refusal by the setter reaches the caller as a failed call with the same text.
  testing::GraphCallFixture::expect_failure(calls.call(0x38, {sprite, 0x1234, 0, 0}), std::string(kPropertyUnsupported));
}

}  // namespace
}  // namespace quillmere::app
