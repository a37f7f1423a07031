/*
 * Renders one text run on an offscreen GLES renderer and follows its cached texture. A store font
 * is loaded and handed to the renderer, then the same frame is drawn twice, the store is given a
 * custom font, and the frame is drawn twice more. Comparing texture ids shows when the run was
 * rasterised again. A second renderer, made with a null font, covers the error for a frame holding
 * text.
 */
#include "quillmere-app/runtime/src/gles_renderer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "quillmere-render/src/font/font_store.hpp"
#include "quillmere-render/src/font/font_store_font.hpp"
#include "quillmere-render/src/font/freetype_face.hpp"

namespace quillmere::app {
namespace {

std::unique_ptr<OffscreenRenderer> gles_test_renderer(render::GlyphFontRef text_font) {
  GlesRendererService service(GraphNeighbours{}, nullptr);
  auto created = service.create_offscreen_renderer(64, 32, 2, std::move(text_font))->poll(nullptr);
  EXPECT_TRUE(created && *created) << (created && !*created ? created->error() : "");
  // The outer value says whether the single poll finished, the inner one whether creation
  // succeeded. A null return lets the caller's ASSERT stop the test.
  return created && *created ? std::move(**created) : nullptr;
}

std::vector<render::FrameItem> gles_text_frame() {
  render::TextRun run;
  run.text = "Ag";
  run.size = 20;
  run.color = {1, 1, 1, 1};
  run.x = 4;
  run.y = 4;
  return {render::ClearColor{{0, 0, 0, 1}}, run};
}

// The session's renderer draws text runs with the store font, and draws them again after a host font
// command changed the store; a renderer without a font fails a frame holding a run.
TEST(GlesRenderer, DrawsTextRunsAgainWhenTheFontsChange) {
  auto bytes = render::read_font_file_bytes(std::string(QUILLMERE_FONT_FIXTURES) + "/latin.ttf");
  ASSERT_TRUE(bytes);
  auto face = render::load_font_face(std::move(*bytes), 0);
  ASSERT_TRUE(face);
  render::FontRegistry registry;
  const render::CreatedFontStore fonts = render::create_font_store(
      *face, {}, false, false, {.search = {}, .read_file = render::read_font_file_bytes, .registry = &registry});

  auto renderer = gles_test_renderer(fonts.font);
  ASSERT_TRUE(renderer);
  auto& gles = static_cast<GlesRenderer&>(*renderer);
  // Returns the id of the sole cached texture, or 0 for an empty cache. Expecting one entry after
  // the font change too means the old texture is replaced, not kept beside the new one.
  const auto drawn_texture = [&]() -> std::uint64_t {
    gles.set_frame_items(gles_text_frame());
    const auto rendered = gles.render_frame();
    EXPECT_TRUE(rendered) << (rendered ? "" : rendered.error());
    const auto& cache = gles.gpu().text_run_textures;
    EXPECT_EQ(cache.size(), 1u);
    return cache.empty() ? 0 : cache.begin()->second.texture_id;
  };
  const std::uint64_t first = drawn_texture();
  const auto frame = renderer->readback();
  ASSERT_TRUE(frame);
  EXPECT_TRUE(std::ranges::any_of(frame->rgba, [](std::uint8_t byte) { return byte > 200; })) << "white text";
  EXPECT_EQ(drawn_texture(), first) << "an unchanged run keeps its texture";

  // An error and a false result both fail here, because value_or folds them together.
  ASSERT_TRUE(render::set_custom_font(*fonts.store, std::string(QUILLMERE_FONT_FIXTURES) + "/cjk.ttf", 0).value_or(false));
  const std::uint64_t second = drawn_texture();
  EXPECT_NE(second, first) << "drawn again with the new fonts";
  EXPECT_EQ(drawn_texture(), second);

  auto plain = gles_test_renderer(nullptr);
  ASSERT_TRUE(plain);
  plain->set_frame_items(gles_text_frame());
  const auto failed = plain->render_frame();
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("no text rasteriser is installed"), std::string::npos);
}

}  // namespace
}  // namespace quillmere::app
