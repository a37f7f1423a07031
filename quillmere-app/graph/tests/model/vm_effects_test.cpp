// VM-effect objects: the warped picture of a BackRpl background and of a mode-4 sprite, its failure
// texts, the unchanged re-render, the source revisions and the wave parameter.
#include "quillmere-app/graph/src/model/vm_effects.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "quillmere-app/graph/src/model/bitmap_registry.hpp"
#include "quillmere-app/graph/src/model/display_object.hpp"
#include "quillmere-app/graph/tests/graph_fixture.hpp"

namespace quillmere::app {
namespace {

// Checks how an object with a VM effect gets its warped picture: a primary bitmap goes through an
// auxiliary vector bitmap, and the result is stored in the image registry under a key made from
// the object's handle. The fixture registers both bitmaps and has one maker for a background and
// one for a sprite, since the two keep the auxiliary's number under different property names.
// Failures are provoked by altering the effects neighbour, and an alteration lasts for the rest of
// the test unless undone. The helper here fills a picture with bytes of 7, four per pixel.
image::RgbaImage vm_picture(std::uint32_t width, std::uint32_t height) {
  return {width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4, 7)};
}

class VmEffects : public ::testing::Test, protected testing::GraphFixture {
protected:
  GraphState& g() { return runtime->graph; }
  void SetUp() override {
    // The drawable is 8 by 6 and both bitmaps match it: number 1 is the source in format 2, number
    // 2 the auxiliary in format 6, which the effect demands. The failure cases depart from these
    // values.
    runtime->display.logical_width = 8;
    runtime->display.logical_height = 6;
    register_runtime_bitmap(g(), 1, vm_picture(8, 6), 2);
    register_runtime_bitmap(g(), 2, vm_picture(8, 6), 6);
  }
  // The current background in class BackRpl showing bitmap 1 through auxiliary bitmap `auxiliary`.
  ObjectHandle background(std::int32_t auxiliary) {
    // Setting the class returns the handle whose record is then filled in. Calls within one test
    // differ in the auxiliary number alone.
    const ObjectHandle object = set_current_object_class(*runtime, GraphObjectKind::BackRpl);
    DisplayObject& record = display_object_entry(g(), object);
    record.primary_bitmap = 1;
    record.properties["target-auxiliary-resource"] = auxiliary;
    record.properties["target-record-count"] = 3;
    record.properties["target-record-pointer"] = 0x500;
    return object;
  }
  ObjectHandle mode4_sprite(std::int32_t auxiliary) {
    const ObjectHandle sprite = create_display_object(*runtime, neighbours, kSpriteFamily, GraphObjectKind::Sprite, 4);
    DisplayObject& record = display_object_entry(g(), sprite);
    record.primary_bitmap = 1;
    record.properties["mode4-effect-resource"] = auxiliary;
    return sprite;
  }
  // A render has three outcomes: an error text, true, or false for an object without a VM effect.
  // The return line asks only whether there is an error, so false would read as "rendered" too.
  std::string error_of(ObjectHandle object) {
    const auto rendered = render_vm_effect_object(*runtime, neighbours, object);
    return rendered ? std::string("rendered") : rendered.error();
  }
};

TEST_F(VmEffects, SecondRenderWithUnchangedInputsStoresNothing) {
  const ObjectHandle object = background(2);
  ASSERT_EQ(render_vm_effect_object(*runtime, neighbours, object), true);
  const std::string key = fmt::format("runtime:vm-effect:{}", object);
  // Kept for comparison after the second render: the same revision shows that the picture was not
  // stored again.
  const std::uint64_t revision = g().images.revisions.at(key);
  EXPECT_EQ(g().image_cache.at(object).image_key, key);
  EXPECT_EQ(g().images.images.at(key).pixels[0], 255 - 7);  // the warp's picture
  EXPECT_EQ(g().display_objects.at(object).background->background_class, GraphObjectKind::BackRpl);

  ASSERT_EQ(render_vm_effect_object(*runtime, neighbours, object), true);
  EXPECT_EQ(g().images.revisions.at(key), revision);
  EXPECT_EQ(effects->warps.back().wrap, false);
  EXPECT_EQ(effects->warps.back().drawable_width, 8u);
}

TEST_F(VmEffects, FailureTexts) {
  register_runtime_bitmap(g(), 3, vm_picture(7, 6), 6);   // a pixel narrower than the screen
  register_runtime_bitmap(g(), 4, vm_picture(8, 5), 6);   // a pixel lower
  register_runtime_bitmap(g(), 5, vm_picture(9, 7), 6);   // larger renders
  // The right size in format 2, so that only the format can be refused.
  register_runtime_bitmap(g(), 6, vm_picture(8, 6), 2);
  EXPECT_EQ(error_of(background(3)), "VM vector bitmap dimensions do not match the drawable");
  EXPECT_EQ(error_of(background(4)), "VM vector bitmap dimensions do not match the drawable");
  EXPECT_EQ(error_of(background(5)), "rendered");
  EXPECT_EQ(error_of(background(99)), "missing VM vector bitmap");
  EXPECT_EQ(error_of(mode4_sprite(6)), "VM auxiliary bitmap must have format 6");
  EXPECT_EQ(error_of(mode4_sprite(5)), "VM vector bitmap dimensions do not match the drawable");  // a sprite's must match
  effects->wave_cells.reset();
  EXPECT_EQ(error_of(mode4_sprite(2)), "VM wave slot is absent or too short");
  // The wave cells are given back so that the next failure comes from the vector pixels and not
  // again from the wave check.
  effects->wave_cells = std::vector<std::uint16_t>{1};
  effects->vector_pixels = false;
  EXPECT_EQ(error_of(mode4_sprite(2)), "missing VM vector pixels");
  const ObjectHandle no_primary = mode4_sprite(2);
  // vector_pixels is still false here, yet the answer names the primary bitmap, so that check
  // comes before the one for the pixels.
  g().display_objects.at(no_primary).primary_bitmap.reset();
  EXPECT_EQ(error_of(no_primary), "missing VM primary bitmap");
  // Called directly because error_of could not tell this false from a finished render.
  EXPECT_EQ(render_vm_effect_object(*runtime, neighbours, 0x12345), false);  // not a VM-effect object
}

TEST_F(VmEffects, SourcesChangeWithTheirRevisions) {
  const ObjectHandle sprite = mode4_sprite(2);
  record_vm_effect_sources(g(), sprite, 1, 2);
  // A copy, so it keeps the revisions seen now while the registry moves on.
  const VmEffectSources sources = g().vm_effect_sources.at(sprite);
  EXPECT_FALSE(vm_effect_sources_changed(g(), sources));
  // The pixels equal the earlier ones; the new revision counts, not the content.
  register_runtime_bitmap(g(), 1, vm_picture(8, 6), 2);  // re-created: a new revision
  EXPECT_TRUE(vm_effect_sources_changed(g(), sources));
  EXPECT_TRUE(vm_effect_sources_changed(GraphState{}, sources));  // an empty registry
}

TEST_F(VmEffects, WaveParameter) {
  const ObjectHandle sprite = mode4_sprite(2);
  display_object_entry(g(), sprite).transparency = 40;
  // 300 is not taken over as a transparency: the current 40 stays and is stored next to the 9, and
  // the call still returns 0. The 100 further down is taken over.
  EXPECT_EQ(set_vm_effect_wave_parameter(*runtime, neighbours, sprite, 300, 9), 0);
  EXPECT_EQ(g().display_objects.at(sprite).parameters.at(0x100), std::pair(40, 9));  // the current transparency
  EXPECT_EQ(g().display_objects.at(sprite).transparency, 40);
  EXPECT_EQ(set_vm_effect_wave_parameter(*runtime, neighbours, sprite, 100, 9), 0);
  EXPECT_EQ(g().display_objects.at(sprite).transparency, 100);

  effects->wave_cells.reset();
  EXPECT_EQ(set_vm_effect_wave_parameter(*runtime, neighbours, sprite, 50, 1), 1);
  EXPECT_EQ(g().display_objects.at(sprite).transparency, 100);  // the check comes first
  // The wave cells are still absent, but a sprite without the effect returns 0 and stores nothing,
  // while the unknown handle after it returns 1.
  const ObjectHandle plain = create_display_object(*runtime, neighbours, kSpriteFamily, GraphObjectKind::Sprite, 0);
  EXPECT_EQ(set_vm_effect_wave_parameter(*runtime, neighbours, plain, 50, 1), 0);
  EXPECT_FALSE(g().display_objects.at(plain).parameters.contains(0x100));
  EXPECT_EQ(set_vm_effect_wave_parameter(*runtime, neighbours, 0x12345, 50, 1), 1);
}

}  // namespace
}  // namespace quillmere::app
