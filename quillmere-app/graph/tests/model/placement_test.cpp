// Object placement: masters carrying their slaves (also around an owner loop), owner offsets, landscapes,
// the multi-layer and masked backgrounds, the offset setters and the mask alpha.
#include "quillmere-app/graph/src/model/placement.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <limits>
#include <string>
#include <vector>

#include "quillmere-app/graph/src/model/backgrounds.hpp"
#include "quillmere-app/graph/src/model/bitmap_registry.hpp"
#include "quillmere-app/graph/src/model/display_object.hpp"
#include "quillmere-app/graph/src/model/object_table.hpp"
#include "quillmere-app/graph/tests/graph_fixture.hpp"

namespace quillmere::app {
namespace {

// Drives object placement through a runtime with recording neighbours and checks both the stored
// records and the logged calls. A position set on one object is passed down the owner links: each
// slave lands at its master's new position plus its attachment offset, and so on below it. Moving
// a slave works the other way and rewrites its offset to its owner. Landscapes, groups and
// background classes branch off to their own records, while offsets and mask alpha spread over the
// same owner links.
class Placement : public ::testing::Test, protected testing::GraphFixture {
protected:
  GraphState& g() { return runtime->graph; }
  ObjectHandle sprite() {
    return create_display_object(*runtime, neighbours, kSpriteFamily, GraphObjectKind::Sprite, 0);
  }
  // `slave` is attached to `master` at the offset.
  void attach(ObjectHandle slave, ObjectHandle master, std::int32_t x, std::int32_t y) {
    // The offset is written straight into the record, so the slave's node keeps its old place
    // until a move or another setter reaches it.
    g().owners.insert_or_assign(slave, master);
    g().object_vectors[slave].attachment_offset = {x, y};
  }
  std::pair<float, float> node_at(ObjectHandle handle) {
    const ObjectNode& node = g().objects.nodes.at(handle);
    return {node.x, node.y};
  }
  // Comparing whole log lines checks the target, the coordinates and the order of the moves at
  // once.
  static std::string moved(ObjectHandle handle, int x, int y) {
    return fmt::format("knob_base_moved {} {} {}", handle, x, y);
  }
};

TEST_F(Placement, MasterCarriesItsSlavesAndTheirs) {
  const ObjectHandle master = sprite();
  const ObjectHandle slave = sprite();
  const ObjectHandle grandchild = sprite();
  g().display_objects.at(master).position = {10, 0};
  attach(slave, master, 3, 4);
  attach(grandchild, slave, 1, 1);
  // The node gets the same place as the record, so the checks at the end can tell that the move
  // left both alone.
  set_node_position(g(), master, 10, 0);
  log->calls.clear();

  // The slave lands at 15 + 3 = 18 and 0 + 4 = 4, and the grandchild at 18 + 1 = 19 and 4 + 1 = 5.
  // The log gets these absolute positions, but the nodes keep the offsets to their owners.
  set_object_position_by_class(*runtime, neighbours, master, 15, 0);
  EXPECT_EQ(log->calls, (std::vector<std::string>{moved(master, 15, 0), moved(slave, 18, 4), moved(grandchild, 19, 5)}));
  EXPECT_EQ(node_at(slave), (std::pair{3.0f, 4.0f}));
  EXPECT_EQ(node_at(grandchild), (std::pair{1.0f, 1.0f}));
  // The master's own records are its caller's to write.
  EXPECT_EQ(node_at(master), (std::pair{10.0f, 0.0f}));
  EXPECT_EQ(g().display_objects.at(master).position, (IntPoint{10, 0}));
}

TEST_F(Placement, MovedSlaveRecordsItsOffsetToItsOwner) {
  const ObjectHandle master = sprite();
  const ObjectHandle slave = sprite();
  g().display_objects.at(master).position = {10, 0};
  attach(slave, master, 0, 0);
  // The new offset is the position minus the master's: 20 - 10 = 10 and 7 - 0 = 7.
  set_object_position_by_class(*runtime, neighbours, slave, 20, 7);
  EXPECT_EQ(g().object_vectors.at(slave).attachment_offset, (std::array<std::int32_t, 2>{10, 7}));
  EXPECT_EQ(node_at(slave), (std::pair{10.0f, 7.0f}));

  // A group keeps its member's offset itself.
  const auto group = static_cast<ObjectHandle>(0xF1000000u);
  const ObjectHandle member = sprite();
  ensure_object_node(g(), group, GraphObjectKind::Group);
  display_object_entry(g(), group).position = {5, 5};
  g().groups[group].members[member] = {2, 2};
  g().owners.insert_or_assign(member, group);
  // The stored (2, 2) is replaced by 9 - 5 = 4 on both axes, and the group's later move to (100,
  // 50) uses that to reach (104, 54).
  set_object_position_by_class(*runtime, neighbours, member, 9, 9);
  EXPECT_EQ(g().groups.at(group).members.at(member), (IntPoint{4, 4}));
  // Moving the group places the member at its offset.
  log->calls.clear();
  set_object_position_by_class(*runtime, neighbours, group, 100, 50);
  EXPECT_EQ(log->calls, (std::vector<std::string>{moved(group, 100, 50), moved(member, 104, 54)}));
}

TEST_F(Placement, OwnerLoopMovesEachObjectOnce) {
  const ObjectHandle a = sprite();
  const ObjectHandle b = sprite();
  attach(a, b, 1, 0);
  attach(b, a, 2, 0);
  log->calls.clear();
  // b follows a at offset 2. a is also b's slave but has already moved, so the walk stops there;
  // without that check it would go round the loop without end.
  set_object_position_by_class(*runtime, neighbours, a, 0, 0);
  EXPECT_EQ(log->calls, (std::vector<std::string>{moved(a, 0, 0), moved(b, 2, 0)}));
}

TEST_F(Placement, LandscapeMovesItsOrigin) {
  const auto landscape = static_cast<ObjectHandle>(0xA1000000u);
  ensure_object_node(g(), landscape, GraphObjectKind::Landscape);
  // Indexing creates the empty landscape record that the move then fills.
  g().landscapes[landscape];
  set_object_position_by_class(*runtime, neighbours, landscape, 3, -4);
  EXPECT_EQ(g().landscapes.at(landscape).x, 3);
  EXPECT_EQ(g().landscapes.at(landscape).y, -4);
  // The display object holds the origin in 16.16 fixed point, so 3 becomes 196608 and -4 becomes
  // -262144, while the landscape record keeps whole pixels.
  EXPECT_EQ(g().display_objects.at(landscape).fixed_position, (std::array<std::int32_t, 3>{3 << 16, -4 * 65536, 0}));
  EXPECT_EQ(log->calls, (std::vector<std::string>{moved(landscape, 3, -4)}));
}

TEST_F(Placement, BackgroundsByClass) {
  // BackN takes no position.
  const ObjectHandle back = set_current_object_class(*runtime, GraphObjectKind::BackN);
  set_object_position_by_class(*runtime, neighbours, back, 5, 5);
  EXPECT_TRUE(log->calls.empty());
  // The refused move also leaves the class position unset, so a missing log entry is not the only
  // sign.
  EXPECT_EQ(g().display_objects.at(back).background->class_position.tag, 0);

  // BackMl: the selected layer and the 16.16 fields take the whole pixels.
  set_current_object_class(*runtime, GraphObjectKind::BackMl);
  g().backml.selected_layer = 2;
  // The handle from the first class change still names the background after it became BackMl.
  set_object_position_by_class(*runtime, neighbours, back, 7, 8);
  EXPECT_EQ(g().backml.anchor, (IntPoint{7, 8}));
  EXPECT_EQ(g().backml.layers[2].anchor, (IntPoint{7, 8}));
  EXPECT_EQ(g().backml.layers[1].anchor, (IntPoint{0, 0}));
  EXPECT_EQ(g().display_objects.at(back).fixed_position, (std::array<std::int32_t, 3>{7, 8, 0}));
  // The layers are rendered before the background effect, and no knob_base_moved is logged for
  // this class.
  EXPECT_EQ(log->calls, (std::vector<std::string>{"render_backml_layers", "render_background_effect 0"}));
}

TEST_F(Placement, MaskedBackgroundMovesItsPrimaryAndKeepsTheMaskOnScreen) {
  runtime->display.logical_width = 40;
  runtime->display.logical_height = 30;
  image::RgbaImage primary{40, 30, std::vector<std::uint8_t>(40 * 30 * 4, 255)};
  register_runtime_bitmap(g(), 1, primary, 1);
  image::RgbaImage mask{20, 10, std::vector<std::uint8_t>(20 * 10 * 4, 255)};
  register_runtime_bitmap(g(), 2, mask, 3);
  const ObjectHandle back = set_current_object_class(*runtime, GraphObjectKind::BackF);
  // The mask setup has to succeed first, since the move below rebuilds the picture from it.
  ASSERT_TRUE(configure_masked_background(*runtime, neighbours, back, {{}, 1, {}, -1, 2, 0}));
  set_object_position_by_class(*runtime, neighbours, back, 10, 20);
  const ObjectImageCacheEntry& entry = g().image_cache.at(back);
  // The picture moves against the position: (10, 20) draws it at (-10, -20).
  EXPECT_EQ((std::pair{entry.x, entry.y}), (std::pair{-10.0f, -20.0f}));
  EXPECT_EQ(log->calls, (std::vector<std::string>{"render_background_effect 0"}));
  // Primary pixel (px, py) is drawn at (px - 10, py - 20) and takes the mask's pixel there.
  const image::RgbaImage& picture = g().images.images.at("runtime:backf:0:primary");
  // Rows are 40 pixels of 4 bytes, and the added 3 picks the alpha byte.
  const auto alpha = [&](int px, int py) { return picture.pixels[static_cast<std::size_t>((py * 40 + px) * 4 + 3)]; };
  // The 20 x 10 mask stays at the screen's corner and so covers primary x 10 to 29 and y 20 to 29.
  // Pixel (9, 20) falls at screen x -1, (30, 25) at x 20 and (15, 19) at y -1, each one step
  // outside.
  EXPECT_EQ(alpha(10, 20), 255);
  EXPECT_EQ(alpha(29, 29), 255);
  EXPECT_EQ(alpha(9, 20), 0);
  EXPECT_EQ(alpha(30, 25), 0);
  EXPECT_EQ(alpha(15, 19), 0);
}

TEST_F(Placement, OffsetsReachTheSubtreeAndSaturate) {
  const ObjectHandle master = sprite();
  const ObjectHandle slave = sprite();
  attach(slave, master, 0, 0);
  // Both objects get a cached image beforehand, so the draw offsets have an entry to land in.
  g().image_cache[master];
  g().image_cache[slave];
  set_object_offsets(*runtime, master, kPrimaryOffsetCall, std::numeric_limits<std::int32_t>::max(), -3);
  set_object_offsets(*runtime, master, kSecondaryOffsetCall, 1, -2);
  for (ObjectHandle handle : {master, slave}) {
    const DisplayObject& record = g().display_objects.at(handle);
    EXPECT_EQ(record.primary_offset, (IntPoint{std::numeric_limits<std::int32_t>::max(), -3}));
    EXPECT_EQ(record.secondary_offset, (IntPoint{1, -2}));
    // The parameter numbers run against the order of the calls above: 0x36 holds the secondary
    // pair and 0x37 the primary.
    EXPECT_EQ(record.parameters.at(0x36), (std::pair{1, -2}));
    EXPECT_EQ(record.parameters.at(0x37), (std::pair{std::numeric_limits<std::int32_t>::max(), -3}));
    const ObjectImageCacheEntry& entry = g().image_cache.at(handle);
    // The draw offset is the sum of both pairs. In x the maximum plus 1 stays at the maximum
    // instead of wrapping to a negative value; in y, -3 - 2 = -5.
    EXPECT_EQ(entry.draw_offset_x, static_cast<float>(std::numeric_limits<std::int32_t>::max()));
    EXPECT_EQ(entry.draw_offset_y, -5.0f);
  }
  set_object_offsets(*runtime, master, 0x38, 9, 9);  // not an offset call
  EXPECT_EQ(g().display_objects.at(master).secondary_offset, (IntPoint{1, -2}));
}

TEST_F(Placement, MaskAlphaReachesSlavesAndRebuildsTheMaskedBackground) {
  register_runtime_bitmap(g(), 1, image::RgbaImage{2, 1, std::vector<std::uint8_t>(8, 200)}, 1);
  const ObjectHandle back = set_current_object_class(*runtime, GraphObjectKind::BackF);
  ASSERT_TRUE(configure_masked_background(*runtime, neighbours, back, {{}, 1, {}, kBlackSentinel, -1, 0}));
  const ObjectHandle master = sprite();
  const ObjectHandle other = sprite();
  // The background hangs below the master, so the single call on the master has to reach it
  // through the owner link.
  attach(back, master, 0, 0);
  attach(other, master, 0, 0);
  set_object_mask_alpha(*runtime, neighbours, master, 300);
  for (ObjectHandle handle : {master, back, other}) {
    // The records keep the 300 as given, although the fade itself goes no further than 256.
    EXPECT_EQ(g().display_objects.at(handle).mask_alpha, 300);
    EXPECT_EQ(g().display_objects.at(handle).mask_alpha_copy, 300);
  }
  // Level 256: every colour faded to black.
  EXPECT_EQ(g().images.images.at("runtime:backf:0:primary").pixels,
            (std::vector<std::uint8_t>{0, 0, 0, 255, 0, 0, 0, 255}));
}

}  // namespace
}  // namespace quillmere::app
