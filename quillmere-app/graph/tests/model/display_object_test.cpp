// Display objects: creation in the families, classes, recorded call arguments, known handles and the
// destruction that clears every per-object record.
#include "quillmere-app/graph/src/model/display_object.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "quillmere-app/graph/src/model/object_table.hpp"
#include "quillmere-app/graph/tests/graph_fixture.hpp"

namespace quillmere::app {
namespace {

using testing::GraphFixture;
using Strings = std::vector<std::string>;

// Handles are signed 32-bit values, so this one reads as -2147483648 in decimal. That decimal form
// is what the image keys, the recorded neighbour calls and the debug ring contain further down.
constexpr ObjectHandle kSprite0 = static_cast<ObjectHandle>(0x80000000u);
constexpr ObjectHandle kSprite5 = static_cast<ObjectHandle>(0x80000005u);

// gtest builds a new instance of this class for each test, so the tests start from a fresh runtime
// and don't depend on the order they run in. Tests write straight into the graph state through g()
// and then check what the model functions made of it.
class DisplayObjects : public ::testing::Test, protected GraphFixture {
protected:
  GraphState& g() { return runtime->graph; }
};

TEST_F(DisplayObjects, SpriteFamilyFillsAndReusesFreedSlots) {
  // The family has 512 slots, handed out from the lowest handle up: 0x80000000 first, 0x800001FF
  // last. Once they are used up, a request returns 0 instead of a handle.
  for (std::uint32_t i = 0; i < 512; ++i)
    ASSERT_EQ(create_display_object(*runtime, neighbours, kSpriteFamily, GraphObjectKind::Sprite, 0),
              static_cast<ObjectHandle>(0x80000000u + i));
  EXPECT_EQ(create_display_object(*runtime, neighbours, kSpriteFamily, GraphObjectKind::Sprite, 0), 0);

  // The first release removes the sprite, so the second finds nothing to release and reports
  // false. Slot 5 is then the one free slot, which is why the next creation has to return kSprite5
  // again.
  EXPECT_TRUE(release_display_object(*runtime, neighbours, kSprite5, kSpriteFamily));
  EXPECT_FALSE(release_display_object(*runtime, neighbours, kSprite5, kSpriteFamily));
  EXPECT_EQ(create_display_object(*runtime, neighbours, kSpriteFamily, GraphObjectKind::Sprite, 0), kSprite5);

  // A new sprite counts as enabled but isn't drawn yet. The draw state is held twice, in
  // draw_enabled_flags and in the display object, and both have to start at 0.
  EXPECT_EQ(g().enabled_flags.at(kSprite5), 1);
  EXPECT_EQ(g().draw_enabled_flags.at(kSprite5), 0);
  const DisplayObject& o = g().display_objects.at(kSprite5);
  EXPECT_EQ(o.properties.at("target-class"), 1);
  EXPECT_EQ(o.properties.at("target-object-mode"), 0);
  EXPECT_EQ(o.draw_enabled, 0);
  EXPECT_TRUE(g().layer_sets.contains(kSprite5));
  // The low part of the key counts creations and has nothing to do with the slot. The first 512
  // sprites took 0 to 511 and the refused request used up no number, so the sprite in slot 5 gets
  // 512 and the key is 16384 + 512 = 16896.
  EXPECT_EQ(g().objects.nodes.at(kSprite5).order_key, (2u << 13) | 512u);  // the 513th sprite created
}

TEST_F(DisplayObjects, KnownHandlesAndClasses) {
  // The bare operator[] inserts a default entry. Presence in the map is enough to make the handle
  // known, whatever the entry holds. The next checks do the same for text bitmaps and title
  // controls, and 10 is in none of these places.
  g().bitmap_slots[7];
  EXPECT_TRUE(is_known_handle(*runtime, neighbours, 7));
  messages->bitmap_text_handles.insert(8);
  EXPECT_TRUE(is_known_handle(*runtime, neighbours, 8));
  runtime->input.title_controls[9];
  EXPECT_TRUE(is_known_handle(*runtime, neighbours, 9));
  EXPECT_FALSE(is_known_handle(*runtime, neighbours, 10));

  // A known sprite without "target-class" is of any class; with class 2 it is no sprite.
  g().enabled_flags[kSprite0] = 1;
  EXPECT_TRUE(is_object_of_class(*runtime, neighbours, kSprite0, kSpriteFamily));
  display_object_entry(g(), kSprite0).properties["target-class"] = 2;
  EXPECT_FALSE(is_object_of_class(*runtime, neighbours, kSprite0, kSpriteFamily));
  EXPECT_FALSE(is_object_of_class(*runtime, neighbours, kSprite0, kFilterFamily));  // outside the range

  // An unknown handle gives the error text. kSprite0 is known through its enabled flag, so the
  // call succeeds and the node is there afterwards, although this test never made one itself.
  EXPECT_EQ(require_object_node(*runtime, 0x4444), std::unexpected(std::string(kInvalidObjectHandleMessage)));
  EXPECT_TRUE(require_object_node(*runtime, kSprite0).has_value());
  EXPECT_TRUE(g().objects.nodes.contains(kSprite0));
}

TEST_F(DisplayObjects, CurrentObjectAndModes) {
  // With no object selected, the fallback is object 0. Unlike a created sprite it starts with
  // drawing switched on, and it gets a display object at once.
  g().enabled_flags.clear();
  EXPECT_EQ(ensure_current_object(g()), 0);
  EXPECT_EQ(g().enabled_flags.at(0), 1);
  EXPECT_EQ(g().draw_enabled_flags.at(0), 1);
  EXPECT_TRUE(g().display_objects.contains(0));

  // The mode 5 record survives setting mode 5 and is dropped on the change to mode 2. Each mode is
  // also stored as the property "target-object-mode", while mode 5 leaves class_position_flag at
  // 0.
  g().mode5_records[kSprite0];
  set_display_object_mode(g(), kSprite0, 5);
  EXPECT_TRUE(g().mode5_records.contains(kSprite0));
  EXPECT_EQ(g().display_objects.at(kSprite0).class_position_flag, 0);
  set_display_object_mode(g(), kSprite0, 2);
  EXPECT_FALSE(g().mode5_records.contains(kSprite0));
  EXPECT_EQ(g().display_objects.at(kSprite0).properties.at("target-object-mode"), 2);
}

TEST_F(DisplayObjects, ClassSwitchGivesTheBackgroundAFreshRecord) {
  // Expected tags per background class. BackF is the odd one out with blend mode 1 and mask tag 0.
  // The position tag doesn't identify a class by itself, since BackN and BackMsc share 0.
  const struct {
    GraphObjectKind kind;
    std::int32_t blend_mode, mask_tag, position_tag;
  } cases[] = {
      {GraphObjectKind::BackN, 128, 2, 0},   {GraphObjectKind::BackS, 128, 2, 1},
      {GraphObjectKind::BackF, 1, 0, 2},     {GraphObjectKind::BackRpl, 128, 2, 3},
      {GraphObjectKind::BackStr, 128, 2, 4}, {GraphObjectKind::BackMl, 128, 2, 5},
      {GraphObjectKind::BackMsc, 128, 2, 0},
  };
  constexpr ObjectHandle kLayer = static_cast<ObjectHandle>(0xDE000000u);
  constexpr ObjectHandle kSlave = kSprite5;
  for (const auto& c : cases) {
    // Each case needs its own fixture: the switch replaces the record, drops layers and clears
    // flags, so a shared runtime would hand the next class an object that had already been
    // switched.
    GraphFixture f;
    GraphState& graph = f.runtime->graph;
    graph.default_priority = -5;
    // The first value is the draw flag, the second the render control the new background takes
    // over. With {0, 9} the object and its slave end up hidden and render_control becomes 9.
    graph.current_render_controls = {0, 9};
    graph.owners[kSlave] = 0;
    // The layer set lists the object itself next to its extra layer. Three images are cached, and
    // the one of kSprite0 belongs to neither, so exactly one has to be left after the switch.
    graph.layer_sets[0] = {0, kLayer};
    graph.image_cache[0];
    graph.image_cache[kLayer];
    graph.image_cache[kSprite0];
    // This marker must vanish. The whole property map is compared below, so a switch that merely
    // updated the old record would fail the test.
    display_object_entry(graph, 0).properties["stale"] = 1;

    // The return value is the handle of the object that was switched, not a status code; here the
    // current object happens to be 0.
    EXPECT_EQ(set_current_object_class(*f.runtime, c.kind), 0);

    const DisplayObject& o = graph.display_objects.at(0);
    ASSERT_TRUE(o.background);
    const auto name = graph_object_kind_name(c.kind);
    EXPECT_EQ(o.background->background_class, c.kind) << name;
    EXPECT_EQ(o.background->mask.tag, c.mask_tag) << name;
    EXPECT_EQ(o.background->class_position.tag, c.position_tag) << name;
    EXPECT_EQ(o.background->secondary.tag, BackgroundState::kUnsetTag) << name;
    EXPECT_EQ(o.background->primary, std::nullopt) << name;
    EXPECT_EQ(o.background->render_control, 9) << name;
    EXPECT_EQ(o.blend_mode, c.blend_mode) << name;
    EXPECT_EQ(o.priority, 0) << name;  // the negative default counts as 0
    const auto number = static_cast<std::int32_t>(c.kind);
    EXPECT_EQ(o.properties, (std::map<std::string, std::int32_t, std::less<>>{
                                {"target-current-class", number}, {"target-object-mode", number}}))
        << name;
    // The old layers and their images are gone; the render controls' draw flag hides the subtree.
    EXPECT_FALSE(graph.layer_sets.contains(0)) << name;
    EXPECT_EQ(graph.image_cache.size(), 1u) << name;
    EXPECT_EQ(graph.draw_enabled_flags.at(0), 0) << name;
    EXPECT_EQ(graph.draw_enabled_flags.at(kSlave), 0) << name;
    EXPECT_EQ(node_kind(graph, 0), static_cast<std::uint8_t>(c.kind)) << name;
    // The key carries the priority from bit 16 up. The default of -5 counts as 0, so nothing is
    // set there.
    EXPECT_EQ(graph.objects.nodes.at(0).order_key, 0u) << name;
  }
}

TEST_F(DisplayObjects, SameClassKeepsTheRecordAndReappliesOrder) {
  g().default_priority = 7;
  // Now the draw flag of the render controls is 1, so the object stays visible. The positive
  // default priority 7 is taken as it is and gives the key 7 << 16 = 458752.
  g().current_render_controls = {1, 0};
  EXPECT_EQ(set_current_object_class(*runtime, GraphObjectKind::BackB), 0);
  EXPECT_EQ(g().display_objects.at(0).priority, 7);
  EXPECT_EQ(g().draw_enabled_flags.at(0), 1);
  EXPECT_EQ(g().objects.nodes.at(0).priority, 7);
  EXPECT_EQ(g().objects.nodes.at(0).order_key, 7u << 16);

  g().layer_sets[0] = {0};
  g().image_cache[0].image_key = "runtime:bitmap:3";
  // The record now differs from the defaults: priority 3 against a default of still 7, one extra
  // property, and a node whose kind is deliberately wrong. Setting the same class again must keep
  // the record, its layers and its image, correct the node's kind, and build the key from 3,
  // giving 196608.
  DisplayObject& o = g().display_objects.at(0);
  o.priority = 3;
  o.properties["kept"] = 1;
  g().objects.nodes.at(0).kind = GraphObjectKind::Root;
  EXPECT_EQ(set_current_object_class(*runtime, GraphObjectKind::BackB), 0);
  EXPECT_EQ(g().display_objects.at(0).properties.at("kept"), 1);
  EXPECT_EQ(g().image_cache.at(0).image_key, "runtime:bitmap:3");
  EXPECT_TRUE(g().layer_sets.contains(0));
  EXPECT_EQ(node_kind(g(), 0), static_cast<std::uint8_t>(GraphObjectKind::BackB));
  EXPECT_EQ(g().objects.nodes.at(0).priority, 3);
  EXPECT_EQ(g().objects.nodes.at(0).order_key, 3u << 16);

  // A particle screen as the current object takes the class in its place.
  g().current_object = static_cast<ObjectHandle>(0xC0000000u);
  EXPECT_EQ(set_current_object_class(*runtime, GraphObjectKind::BackN), static_cast<ObjectHandle>(0xC0000000u));
  EXPECT_EQ(node_kind(g(), static_cast<ObjectHandle>(0xC0000000u)), static_cast<std::uint8_t>(GraphObjectKind::BackN));
}

TEST_F(DisplayObjects, RecordedCallArguments) {
  runtime->graph_calls.debug_ring_enabled = true;
  std::vector<std::int32_t> args(17);
  // The values run from -20 to 28 and are all different, so a lost sign or two swapped arguments
  // would show up.
  for (std::size_t i = 0; i < args.size(); ++i) args[i] = static_cast<std::int32_t>(i) * 3 - 20;
  record_graph90_call_args(*runtime, kSprite0, 0x5C, args);
  EXPECT_EQ(collect_call_args(g().display_objects, kSprite0, 0x5C, 17), args);
  // Asking for one argument more than was recorded gives nullopt, not a shortened list. An object
  // without any recorded call gives the same answer.
  EXPECT_EQ(collect_call_args(g().display_objects, kSprite0, 0x5C, 18), std::nullopt);
  EXPECT_EQ(collect_call_args(g().display_objects, kSprite5, 0x5C, 1), std::nullopt);
  // Arguments are stored as properties, with the selector in uppercase hexadecimal and the index
  // in decimal. The last of the 17 has index 16 and the value 16 * 3 - 20 = 28.
  EXPECT_EQ(g().display_objects.at(kSprite0).properties.at("target-90-5C-arg-16"), 28);
  EXPECT_EQ(g().display_objects.at(kSprite0).properties.at("target-last-selector"), 0x5C);

  // A selector below 0x10 shows that the ring text pads it to two digits, and handle 5 is printed
  // in decimal.
  record_graph90_call_args(*runtime, 5, 0x0A, std::vector<std::int32_t>{1, -2, 3});
  EXPECT_EQ(runtime->graph_calls.debug_ring.back(), "target graph 90:0A object=#5 args=[1, -2, 3]");
}

TEST_F(DisplayObjects, LinksRefuseCycles) {
  std::map<ObjectHandle, ObjectHandle> links;
  link_object_reference(links, 1, 2);
  link_object_reference(links, 2, 3);
  link_object_reference(links, 3, 1);  // 1 -> 2 -> 3 would return to 3
  link_object_reference(links, 4, 4);
  EXPECT_EQ(links, (std::map<ObjectHandle, ObjectHandle>{{1, 2}, {2, 3}}));
  // A target of 0 removes the link of object 1 and leaves 2 -> 3 alone.
  link_object_reference(links, 1, 0);
  EXPECT_EQ(links, (std::map<ObjectHandle, ObjectHandle>{{2, 3}}));
  // Both 2 and 5 point at 3 now. Unlinking 3 has to remove every link that leads to it, not just
  // the first one found, so the map ends up empty.
  link_object_reference(links, 5, 3);
  unlink_object_references(links, 3);
  EXPECT_TRUE(links.empty());
}

TEST_F(DisplayObjects, DerivedImageKeys) {
  // A key belongs to the object when a known prefix is followed by exactly its decimal handle and
  // then by the end or a colon. "-21474836480" starts with the same digits but is a different
  // number, and "spritex" is a different prefix, so a plain starts-with test would be wrong for
  // both.
  const struct {
    std::string_view key;
    bool derived;
  } cases[] = {
      {"runtime:sprite:-2147483648", true},        {"runtime:sprite:-2147483648:aux-masked", true},
      {"runtime:transition:-2147483648", true},     {"runtime:sprite-mode5:-2147483648:cache", true},
      {"runtime:sprite:-21474836480", false},       {"runtime:bitmap:-2147483648", false},
      {"runtime:movie:-2147483648", false},         {"archive.arc:-2147483648", false},
      {"runtime:sprite:-2147483647", false},        {"runtime:spritex:-2147483648", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_image_key_of_object(c.key, kSprite0), c.derived) << c.key;
}

TEST_F(DisplayObjects, DestroyClearsEveryRecordOfTheHandle) {
  const ObjectHandle h = create_display_object(*runtime, neighbours, kSpriteFamily, GraphObjectKind::Sprite, 0);
  ASSERT_EQ(h, kSprite0);
  const ObjectHandle child = static_cast<ObjectHandle>(0x80000001u);
  const ObjectHandle layer = static_cast<ObjectHandle>(0x80000002u);
  const ObjectHandle cell = static_cast<ObjectHandle>(0xA1000001u);
  const ObjectHandle other = static_cast<ObjectHandle>(0x80000003u);
  // The child is tied to h by parentage alone and must outlive it. The layer is listed in the
  // layer set of h and must go with it.
  ensure_object_node_by_handle(g(), child);
  set_object_parent(g(), child, h);
  ensure_object_node_by_handle(g(), layer);
  g().layer_sets[h] = {h, layer};
  g().image_cache[h].owner = h;
  g().image_cache[layer].owner = h;
  // This image is stored under an unrelated handle and isn't a layer; its owner field alone ties
  // it to h.
  g().image_cache[other].owner = h;
  g().image_cache[cell];
  g().display_objects[cell];
  effects->landscape_cells[h] = {cell};
  g().graph_layer_images[layer] = {"x", 1};
  g().graph_layer_marks.insert(layer);
  // h appears once as the key and once as the value, here and in sprite_relations. Erasing by key
  // alone would leave the second entry pointing at a destroyed object.
  g().attachment_parents = {{h, other}, {other + 1, h}};
  g().owners[h] = other;
  g().object_vectors[h];
  g().effectors[h];
  g().landscapes[h];
  g().sprite_relations = {{h, other}, {other, h}};
  g().linked_sprites.insert(h);
  g().icon_inputs[h];
  g().mode5_records[h];
  g().vm_effect_sources[h];
  g().layer_masks[h] = 3;
  g().motions[h];
  g().vm_handle_lists[h];
  g().current_object = h;
  runtime->input.title_controls[h];
  // This control sits under another handle but is owned by h, so it has to disappear as well.
  runtime->input.title_controls[other].owner = h;
  put_named_image(g().images, "runtime:sprite:-2147483648", {});
  put_named_image(g().images, "runtime:transition:-2147483648", {});
  put_named_image(g().images, "runtime:bitmap:-2147483648", {});
  put_named_image(g().images, "sysgrp.arc:sprite", {});
  runtime->graph_calls.debug_ring_enabled = true;
  // Creating the sprite and the nodes may have recorded calls of its own; clearing the log leaves
  // just those of the release.
  log->calls.clear();

  EXPECT_TRUE(release_display_object(*runtime, neighbours, h, kSpriteFamily));

  // The object itself comes first, then its layer 0x80000002, which is -2147483646. The layer is
  // forgotten by the raster side but not reported to the effects, and the landscape cell causes no
  // call of its own.
  EXPECT_EQ(log->calls, (Strings{"raster.forget_object -2147483648", "effects.forget_object -2147483648",
                                 "raster.forget_object -2147483646"}));
  const auto holds = [&](const auto& map) { return map.contains(h); };
  EXPECT_FALSE(g().objects.nodes.contains(h));
  // The draw order is a separate list, so removing the node doesn't prove that the handle has left
  // it too.
  EXPECT_EQ(std::count(g().objects.draw_order.begin(), g().objects.draw_order.end(), h), 0);
  for (bool held : {holds(g().display_objects), holds(g().enabled_flags), holds(g().draw_enabled_flags),
                    holds(g().layer_sets), holds(g().image_cache), holds(g().graph_layer_images),
                    holds(g().object_vectors), holds(g().attachment_parents), holds(g().owners),
                    holds(g().effectors), holds(g().landscapes), holds(g().sprite_relations),
                    holds(g().linked_sprites), holds(g().icon_inputs), holds(g().mode5_records),
                    holds(g().vm_effect_sources), holds(g().layer_masks), holds(g().motions),
                    holds(g().vm_handle_lists), holds(runtime->input.title_controls)})
    EXPECT_FALSE(held);
  // Empty maps show that the entries which merely pointed at h are gone too, not just those stored
  // under it.
  EXPECT_TRUE(g().attachment_parents.empty());
  EXPECT_TRUE(g().sprite_relations.empty());
  EXPECT_TRUE(runtime->input.title_controls.empty());
  EXPECT_EQ(g().current_object, std::nullopt);
  // The layer is gone with its records; images owned by the handle go; the landscape cell loses its own.
  EXPECT_FALSE(g().objects.nodes.contains(layer));
  EXPECT_FALSE(g().image_cache.contains(layer));
  EXPECT_FALSE(g().image_cache.contains(other));
  EXPECT_FALSE(g().graph_layer_marks.contains(layer));
  EXPECT_FALSE(g().image_cache.contains(cell));
  EXPECT_FALSE(g().display_objects.contains(cell));
  // The child stays, without parent.
  EXPECT_TRUE(g().objects.nodes.contains(child));
  EXPECT_EQ(node_parent(g(), child), std::nullopt);
  // Only the sprite's derived pictures go.
  Strings keys;
  for (const auto& [key, image] : g().images.images) keys.push_back(key);
  EXPECT_EQ(keys, (Strings{"runtime:bitmap:-2147483648", "sysgrp.arc:sprite"}));
  EXPECT_FALSE(g().images.revisions.contains("runtime:sprite:-2147483648"));
  EXPECT_EQ(runtime->graph_calls.debug_ring.back(), "finalize object #-2147483648");

  // Nothing is left under the handle, so destroying it again changes nothing and returns false.
  EXPECT_FALSE(destroy_object(*runtime, neighbours, h));
}

TEST_F(DisplayObjects, DestroyDropsKnobGroupWindowAndProcessorRecords) {
  const auto knob = static_cast<ObjectHandle>(0xF0000001u);
  const auto group = static_cast<ObjectHandle>(0xF1000000u);
  const auto window = static_cast<ObjectHandle>(0xB0000003u);
  const ObjectHandle member = kSprite5;
  const ObjectHandle item_object = static_cast<ObjectHandle>(0x80000009u);
  const ObjectHandle bitmap = 7;
  const std::int32_t processor = 2;
  g().knobs[knob].target = kSprite0;
  // The knob is listed twice here and in pointer_targets, on both sides of a foreign entry.
  // Destruction has to remove both occurrences and keep the one in between.
  g().knob_watch_list = {knob, kSprite0, knob};
  g().pointer_targets = {{5, knob}, {3, kSprite0}, {1, knob}};
  g().active_knob = knob;
  ensure_object_node(g(), group, GraphObjectKind::Group);
  ensure_object_node_by_handle(g(), member);
  set_object_parent(g(), member, group);
  g().groups[group].members[member] = {1, 2};
  g().owners[member] = group;
  g().windows[window] = new_window_record(window, 8, 8, true);
  g().windows[bitmap] = new_window_record(bitmap, 8, 8, false);
  g().icon_inputs[processor];
  // The region claims scope 0x40, and the claim is really taken on the input side. Destroying the
  // processor has to hand it back, or keyboard and pointer scopes would stay occupied by a region
  // that no longer exists.
  g().input_regions[processor].holds_scope = true;
  g().input_regions[processor].scope_key = 0x40;
  acquire_input_scopes(runtime->input, 0x40);
  ensure_object_node_by_handle(g(), item_object);
  // Item keys pair a number with the processor, here {1, 2}. The object made for the item has no
  // other tie to the processor, so it is reached through owned_objects.
  g().icon_input_items[{1, processor}].owned_objects = {item_object};

  for (ObjectHandle h : {knob, group, window, bitmap, ObjectHandle{processor}}) destroy_object(*runtime, neighbours, h);

  EXPECT_FALSE(g().knobs.contains(knob));
  EXPECT_EQ(g().knob_watch_list, (std::deque<ObjectHandle>{kSprite0}));
  EXPECT_EQ(g().pointer_targets, (PointerTargetList{{3, kSprite0}}));
  // Without an active knob this field is 0, unlike current_object, which becomes nullopt.
  EXPECT_EQ(g().active_knob, 0);
  // The group's members survive without owner and parent.
  EXPECT_FALSE(g().groups.contains(group));
  EXPECT_FALSE(g().owners.contains(member));
  EXPECT_TRUE(g().objects.nodes.contains(member));
  EXPECT_EQ(node_parent(g(), member), std::nullopt);
  // A window's record goes; a bitmap number's record stays with the bitmap.
  EXPECT_FALSE(g().windows.contains(window));
  EXPECT_TRUE(g().windows.contains(bitmap));
  // The processor goes with its region, its scope claims and the objects made for its items.
  EXPECT_FALSE(g().icon_inputs.contains(processor));
  EXPECT_FALSE(g().input_regions.contains(processor));
  EXPECT_TRUE(runtime->input.keyboard_scopes.empty() && runtime->input.pointer_scopes.empty());
  EXPECT_FALSE(g().icon_input_items.contains({1, processor}));
  EXPECT_FALSE(g().objects.nodes.contains(item_object));
}

}  // namespace
}  // namespace quillmere::app
