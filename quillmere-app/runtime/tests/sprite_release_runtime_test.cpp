// Releasing a sprite over the library's services: an active cooperating-procedure record bound to the
// sprite keeps it, any other record does not, and nothing on the way names a missing area.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "quillmere-app/runtime/tests/library_graph_fixture.hpp"
#include "quillmere-vm/tests/log_capture.hpp"

namespace quillmere::app {
namespace {

using testing::LibraryGraph;
using vm::testing::LogCapture;

TEST(SpriteRelease, OnlyAnActiveCooperatingProcedureBoundToTheSpriteKeepsIt) {
  struct Case {
    const char* what;
    bool active;
    bool bound_to_the_sprite;
    bool released;
  };
  const Case cases[] = {
      {"no record", false, false, true},
      {"an active record bound to the sprite", true, true, false},
      {"an ended record bound to the sprite", false, true, true},
      {"an active record bound to another object", true, false, true},
  };
  for (const Case& c : cases) {
    LibraryGraph f;
    LogCapture log;
    const std::int32_t sprite = f.call(0x90, 0x50, {}).value().as_int();
    if (c.active || c.bound_to_the_sprite)
      f.runtime->input.cooperating_procedure_records[7] = {c.active, c.bound_to_the_sprite ? sprite : sprite + 1};
    if (c.released) {
      EXPECT_TRUE(f.call(0x90, 0x51, {sprite}).is_done()) << c.what;
      EXPECT_FALSE(f.graph().display_objects.contains(sprite)) << c.what;
    } else {
      EXPECT_EQ(f.error_of(0x90, 0x51, {sprite}), "指定されたスプライトには協調しているプロシージャが存在します") << c.what;
      EXPECT_TRUE(f.graph().display_objects.contains(sprite)) << c.what;
    }
    EXPECT_EQ(log.count_containing("is not built yet"), 0u) << c.what;
  }
}

}  // namespace
}  // namespace quillmere::app
