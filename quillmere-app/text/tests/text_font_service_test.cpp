// The runtime's font service answers which font slots are registered from the registered font list,
// and passes the slots the list does not name on to the service behind it.
#include "quillmere-app/text/src/text_font_service.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "quillmere-app/graph/src/calls/screen_calls.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"

namespace quillmere::app {
namespace {

TEST(TextFontService, ARegisteredFaceMakesItsSlotRegistered) {
  RuntimeState runtime;
  TextFontService fonts(not_built_stand_ins().fonts);
  EXPECT_FALSE(fonts.font_slot_registered(runtime, 2));
  EXPECT_FALSE(fonts.font_slot_registered(runtime, 5));

  upsert_font_registration(runtime.graph.font_registrations, FontRegistration{5, 24, 100, 2, false});
  EXPECT_TRUE(fonts.font_slot_registered(runtime, 5));
  EXPECT_FALSE(fonts.font_slot_registered(runtime, 2));
  ASSERT_EQ(runtime.graph.font_registrations.size(), 1u);
  EXPECT_EQ(runtime.graph.font_registrations[0].face, 5);

  // A registration out of range is not kept, so its face stays unregistered.
  upsert_font_registration(runtime.graph.font_registrations, FontRegistration{6, 3, 100, 2, false});
  EXPECT_FALSE(fonts.font_slot_registered(runtime, 6));
}

}  // namespace
}  // namespace quillmere::app
