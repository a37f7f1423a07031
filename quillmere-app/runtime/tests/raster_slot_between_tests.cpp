// Several tests drive frames outside a host call, so outside the font session a host step installs; a
// raster error those frames record stays in the engine thread's slot, and in a run of the whole program
// in one process the next test's boot would read it as its own failure. Each test ends with the slot
// emptied, as the end of a host step leaves it.

#include <gtest/gtest.h>

#include "quillmere-app/raster/src/session/raster_session.hpp"

namespace {

struct EmptyTheRasterSlot : testing::EmptyTestEventListener {
  void OnTestEnd(const testing::TestInfo&) override { (void)quillmere::app::take_cpu_raster_error(); }
};

[[maybe_unused]] const bool registered = [] {
  testing::UnitTest::GetInstance()->listeners().Append(new EmptyTheRasterSlot);
  return true;
}();

}  // namespace
