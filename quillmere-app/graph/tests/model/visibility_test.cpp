// Draw-enabled state over an object's subtree: slaves, knob targets, windows and the dragged knob.
#include "quillmere-app/graph/src/model/visibility.hpp"

#include <gtest/gtest.h>

#include "quillmere-app/graph/tests/graph_fixture.hpp"

namespace quillmere::app {
namespace {

constexpr ObjectHandle kOwner = static_cast<ObjectHandle>(0x80000000u);
constexpr ObjectHandle kSlave = static_cast<ObjectHandle>(0x80000001u);
constexpr ObjectHandle kGrandSlave = static_cast<ObjectHandle>(0x80000002u);
constexpr ObjectHandle kKnob = static_cast<ObjectHandle>(0xF0000000u);
constexpr ObjectHandle kTarget = static_cast<ObjectHandle>(0x80000003u);
constexpr ObjectHandle kWindow = static_cast<ObjectHandle>(0xB0000000u);
constexpr ObjectHandle kBitmap = 12;
constexpr ObjectHandle kOutside = static_cast<ObjectHandle>(0x80000004u);

class Visibility : public ::testing::Test, protected testing::GraphFixture {
protected:
  GraphState& g() { return runtime->graph; }
  void SetUp() override {
    // The owner holds a slave (which holds its own), a knob whose target is outside the owner map, a
    // window and a bitmap record; the grand-slave owns the owner back, a cycle the walk must leave.
    g().owners = {{kSlave, kOwner}, {kGrandSlave, kSlave}, {kKnob, kOwner}, {kWindow, kOwner},
                  {kBitmap, kOwner}, {kOwner, kGrandSlave}};
    g().knobs[kKnob].target = kTarget;
    g().windows[kWindow];
    g().windows[kBitmap].is_window = 0;
  }
};

TEST_F(Visibility, SubtreeReachesSlavesKnobTargetsAndWindowsOnce) {
  set_subtree_draw_enabled(*runtime, kOwner, 0);
  for (ObjectHandle h : {kOwner, kSlave, kGrandSlave, kKnob, kTarget, kWindow, kBitmap}) {
    EXPECT_EQ(g().draw_enabled_flags.at(h), 0) << h;
    EXPECT_EQ(g().display_objects.at(h).draw_enabled, 0) << h;
    EXPECT_TRUE(g().objects.nodes.contains(h)) << h;
  }
  EXPECT_FALSE(g().draw_enabled_flags.contains(kOutside));
  EXPECT_EQ(g().knobs.at(kKnob).enabled, 0);
  EXPECT_EQ(g().windows.at(kWindow).shown, 0);
  EXPECT_EQ(g().windows.at(kBitmap).shown, 1);  // a bitmap's record is no window surface
  EXPECT_TRUE(runtime->input.graph_event_queue.empty());

  set_subtree_draw_enabled(*runtime, kSlave, 1);
  EXPECT_EQ(g().draw_enabled_flags.at(kGrandSlave), 1);
  EXPECT_EQ(g().draw_enabled_flags.at(kOwner), 1);  // through the cycle
  EXPECT_EQ(g().knobs.at(kKnob).enabled, 1);
  EXPECT_EQ(g().windows.at(kWindow).shown, 1);

  const std::size_t flags = g().draw_enabled_flags.size();
  set_subtree_draw_enabled(*runtime, kNoObject, 0);
  EXPECT_EQ(g().draw_enabled_flags.size(), flags);
  EXPECT_FALSE(g().objects.nodes.contains(kNoObject));
}

TEST_F(Visibility, HidingTheDraggedKnobEndsTheDrag) {
  g().active_knob = kKnob;
  runtime->input.knob_change_pending = true;
  set_subtree_draw_enabled(*runtime, kKnob, 1);
  EXPECT_EQ(g().active_knob, kKnob);
  EXPECT_TRUE(runtime->input.knob_change_pending);

  set_subtree_draw_enabled(*runtime, kOwner, 0);  // the knob hangs on the owner
  EXPECT_EQ(g().active_knob, 0);
  EXPECT_FALSE(runtime->input.knob_change_pending);
  EXPECT_EQ(runtime->input.graph_event_queue, (std::deque<GraphEvent>{{kKnobEventKind, kKnob, 0}}));
}

}  // namespace
}  // namespace quillmere::app
