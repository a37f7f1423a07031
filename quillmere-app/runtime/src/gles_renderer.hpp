#pragma once
// The runtime's renderer: the GPU renderer (quillmere-render) behind the runtime's `OffscreenRenderer`
// seam, and the service that creates it and builds its frames from the graph state.
//
// The GPU layer offers OpenGL ES 3 over EGL only, so every back-end selector gets a GLES renderer. A
// device belongs to the thread that uses it, so creation runs on the engine thread, within the first
// poll. Frame ids keep growing across the renderers of one service, as the host expects of a recreated
// renderer: an id is raised each time a renderer reads a new frame back. Text runs are rasterised with
// the session's store font; when the store's settings change (its generation moves) the cached text-run
// textures are dropped before the next frame, because their glyphs came from the old fonts. Engine
// thread only.

#include <cstdint>
#include <memory>
#include <string>

#include "quillmere-app/graph/src/draw/frame_items.hpp"
#include "quillmere-app/graph/src/model/graph_state.hpp"
#include "quillmere-app/state/src/runtime_services.hpp"
#include "quillmere-render/src/font/font_store.hpp"
#include "quillmere-render/src/offscreen_renderer.hpp"

namespace quillmere::app {

class GlesRenderer final : public OffscreenRenderer {
public:
  // `fonts`, when given, is the store behind the renderer's text font.
  GlesRenderer(std::unique_ptr<render::OffscreenRenderer> renderer, std::shared_ptr<std::uint64_t> frame_ids,
               std::shared_ptr<render::FontStore> fonts = nullptr);

  bool is_device_lost() override;
  std::expected<void, std::string> check_gpu_fault() override;
  std::optional<FramePoint> map_host_point(float x, float y) const override;
  void resize_offscreen_target(float logical_width, float logical_height) override;
  void set_frame_items(std::vector<render::FrameItem> items) override;
  std::expected<void, std::string> render_frame() override;
  std::optional<RendererReadback> readback() const override;
  std::expected<RendererTexture, std::string> upload_texture(const image::RgbaImage& image) override;
  std::expected<RendererTexture, std::string> update_texture(std::uint64_t id, const image::RgbaImage& image) override;
  void release_texture(std::uint64_t id) override;

  // The GPU renderer itself, for tests and benchmarks that look inside.
  [[nodiscard]] render::OffscreenRenderer& gpu() { return *renderer_; }

private:
  std::unique_ptr<render::OffscreenRenderer> renderer_;
  std::shared_ptr<std::uint64_t> frame_ids_;  // the service's last frame id
  std::shared_ptr<render::FontStore> fonts_;
  std::uint64_t font_generation_ = 0;         // of `fonts_` when the cached text runs were drawn
  std::uint64_t seen_serial_ = 0;             // the target's serial when the id was last raised
  std::uint64_t frame_id_ = 0;                // 0: nothing read back yet
};

class GlesRendererService final : public RendererService {
public:
  GlesRendererService(GraphNeighbours neighbours, std::shared_ptr<FrameTextLayout> text)
      : neighbours_(std::move(neighbours)), text_(std::move(text)) {}

  std::unique_ptr<PendingRendererCreation> create_offscreen_renderer(std::uint32_t width, std::uint32_t height,
                                                                     std::uint32_t backend,
                                                                     render::GlyphFontRef text_font) override;
  std::expected<std::vector<render::FrameItem>, std::string> build_render_frame(OffscreenRenderer& renderer,
                                                                                RuntimeState& runtime,
                                                                                UploadedTextures& uploaded) override;

private:
  GraphNeighbours neighbours_;
  std::shared_ptr<FrameTextLayout> text_;
  std::shared_ptr<std::uint64_t> frame_ids_ = std::make_shared<std::uint64_t>(0);
};

}  // namespace quillmere::app
