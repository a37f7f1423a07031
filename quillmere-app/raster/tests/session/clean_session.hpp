#pragma once
// A fixture whose tests start and end with empty raster-session slots on their thread.

#include <gtest/gtest.h>

#include "quillmere-app/raster/src/session/raster_session.hpp"

namespace quillmere::app::testing {

class CleanSessionTest : public ::testing::Test {
protected:
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  static void clear() {
    (void)take_cpu_raster_error();
    (void)take_missing_glyph_flag();
    (void)take_missing_glyphs();
  }
};

}  // namespace quillmere::app::testing
