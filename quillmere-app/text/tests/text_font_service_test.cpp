// The runtime's font service: a font slot is registered when it has a face; line breaks measured with
// the CPU font.
#include "quillmere-app/text/src/text_font_service.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "quillmere-app/graph/src/calls/screen_calls.hpp"
#include "quillmere-app/raster/src/session/raster_session.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"
#include "quillmere-render/tests/font/glyph_only_font.hpp"

namespace quillmere::app {
namespace {

TEST(TextFontService, ASlotIsRegisteredWhenItHasAFace) {
  RuntimeState runtime;
  TextFontService fonts;
  EXPECT_TRUE(fonts.font_slot_registered(runtime, 0));
  EXPECT_TRUE(fonts.font_slot_registered(runtime, 1));
  EXPECT_FALSE(fonts.font_slot_registered(runtime, 2));
  EXPECT_FALSE(fonts.font_slot_registered(runtime, -1));
  EXPECT_EQ(fonts.find_font_slot(runtime, 1), "ＭＳ 明朝");

  // A registration adds no face of its own.
  upsert_font_registration(runtime.graph.font_registrations, FontRegistration{5, 24, 100, 2, false});
  EXPECT_FALSE(fonts.font_slot_registered(runtime, 5));
  EXPECT_EQ(fonts.find_font_slot(runtime, 5), std::nullopt);
}

// Every character a glyph one em wide: 10 pixels at size 10.
class FullEmFont final : public render::testing::GlyphOnlyFont {
public:
  render::GlyphId glyph_id(char32_t) const override { return 1; }
  float h_advance_unscaled(render::GlyphId) const override { return 1000.0f; }
};

TEST(TextFontService, LineBreaksAreMeasuredWithTheCpuFont) {
  RuntimeState runtime;
  TextFontService fonts;
  TextState style;
  style.width = 120;
  style.height = 1000;
  style.font_size = 10;
  style.line_height = 10;
  style.wrap_rule = {LineBreakStyle::Kind::Mvk100, true};  // the Standard style all the same
  {
    const CpuFontSessionGuard session = install_cpu_font_session(std::make_shared<const FullEmFont>(), nullptr);
    EXPECT_EQ(fonts.insert_standard_line_breaks(runtime, "hello world foo", {}, style), "hello world \nfoo");
    EXPECT_EQ(fonts.insert_standard_line_breaks(runtime, "aaaaaaaaaaaaaaaa", {}, style), "aaaaaaaaaaaa\naaaa");
    EXPECT_EQ(take_cpu_raster_error(), std::nullopt);
  }
  // Without a font a letter is half the size wide, and the session says it has none.
  EXPECT_EQ(fonts.insert_standard_line_breaks(runtime, std::string(30, 'a'), {}, style),
            std::string(24, 'a') + "\n" + std::string(6, 'a'));
  EXPECT_EQ(take_cpu_raster_error(), "CPU font session not initialized");
  (void)take_missing_glyph_flag();
  (void)take_missing_glyphs();
}

}  // namespace
}  // namespace quillmere::app
