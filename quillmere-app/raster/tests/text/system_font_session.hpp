#pragma once
// A fixture whose tests run with a system font installed as the session's CPU font (skipped when the
// font is missing; scripts/setup installs it) and start and end with empty session slots.

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "quillmere-app/files/tests/font_test_support.hpp"
#include "quillmere-app/raster/src/session/raster_session.hpp"
#include "quillmere-app/raster/src/text/glyph_cache.hpp"
#include "quillmere-app/raster/tests/session/clean_session.hpp"
#include "quillmere-render/src/font/freetype_face.hpp"

namespace quillmere::app::testing {

class SystemFontSessionTest : public CleanSessionTest {
protected:
  void install_system_font(const char* family) {
    const auto found = fontconfig_face(family);
    if (!found) GTEST_SKIP() << family << " is installed by scripts/setup";
    font_ = render::load_font_face(render::read_font_file_bytes(found->first).value(), found->second).value();
    // A second font replaces the first: the old guard restores the empty session before the new one saves it.
    guard_.reset();
    guard_.emplace(install_cpu_font_session(font_, std::make_shared<CpuGlyphCache>()));
  }
  void TearDown() override {
    guard_.reset();
    CleanSessionTest::TearDown();
  }

  GlyphFontRef font_;
  std::optional<CpuFontSessionGuard> guard_;
};

}  // namespace quillmere::app::testing
