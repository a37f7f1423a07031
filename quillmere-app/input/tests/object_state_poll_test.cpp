// The object-state poll of Graph90_BC for handles that are no processor, over the real input service:
// a click on a title control answers 0x10000002 once, with the control's id and code delivered (an
// injected title click carrying its payload and letting its release go), and a miss answers 0.

#include <gtest/gtest.h>

#include "quillmere-app/graph/src/calls/icon_input.hpp"
#include "quillmere-app/graph/tests/graph_fixture.hpp"
#include "quillmere-app/input/src/input_service.hpp"

namespace quillmere::app {
namespace {

struct ObjectStatePoll : testing::GraphFixture {
  ObjectStatePoll() {
    auto routed = std::make_shared<RoutedInput>();
    routed->attach_graph_neighbours(neighbours);
    neighbours.input = routed;
    runtime->input.title_ui_active = 1;
    TitleControl control;
    control.id = 6154;
    control.owner = 7;
    control.payload = 3;
    control.width = control.height = 10;
    control.title = 1;
    runtime->input.title_controls.insert_or_assign(control.id, control);
  }
  void click(float x, float y) {
    runtime->input.object_click = FramePoint{x, y};
    runtime->input.left_press_position = FramePoint{x, y};
  }
  std::uint32_t poll(std::int32_t handle) { return poll_object_state(*runtime, neighbours, handle); }
};

TEST(ObjectStatePolls, ATitleControlAnswersItsPressOnce) {
  ObjectStatePoll f;
  EXPECT_EQ(f.poll(6154), 0u) << "no click";
  f.click(4, 4);
  EXPECT_EQ(f.poll(9999), 0u) << "another handle";
  EXPECT_EQ(f.poll(6154), kObjectStatePressed);
  EXPECT_EQ(f.runtime->input.title_last_control, (TitleControlHit{6154, 3}));
  EXPECT_EQ(f.poll(6154), 0u) << "the click was taken";
  EXPECT_EQ(icon_input_state(*f.runtime, f.neighbours, 6154), (std::array<std::int32_t, 6>{}))
      << "the state words of a handle that is no processor carry the poll";
}

TEST(ObjectStatePolls, AnInjectedTitleClickCarriesItsPayloadAndLetsGo) {
  ObjectStatePoll f;
  f.click(4, 4);
  ScriptedClickState& automatic = f.runtime->scripted_click_state;
  automatic.release_pending = 1;
  automatic.pending_title_payload = 8;
  EXPECT_EQ(icon_input_state(*f.runtime, f.neighbours, 6154)[0], static_cast<std::int32_t>(kObjectStatePressed));
  EXPECT_EQ(f.runtime->input.title_last_control, (TitleControlHit{6154, 8}));
  EXPECT_EQ(f.runtime->input.title_depart_on_main, 1) << "code 8 starts the game";
  EXPECT_EQ(automatic.release_pending, 0);
  EXPECT_FALSE(automatic.pending_title_payload);
  EXPECT_EQ(f.poll(6154), 0u) << "it fires once";
}

}  // namespace
}  // namespace quillmere::app
