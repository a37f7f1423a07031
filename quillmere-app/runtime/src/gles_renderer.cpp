/*
 * Wraps the GPU renderer for the runtime, translating its texture, point and readback records into
 * the runtime's own types. The service hands out a pending creation whose poll builds the device
 * and then the wrapper. From there a frame goes through set_frame_items, render_frame and readback
 * in that order, since the readback is withheld until render_frame has given it an id. The id
 * counter is shared by the service, its pending creations and its renderers.
 */
#include "quillmere-app/runtime/src/gles_renderer.hpp"

#include <utility>

#include "quillmere-app/graph/src/draw/frame_build.hpp"
#include "quillmere-render/src/offscreen_target.hpp"
#include "quillmere-render/src/font/font_store_font.hpp"
#include "quillmere-render/src/render_frame.hpp"
#include "quillmere-render/src/text_raster.hpp"
#include "quillmere-render/src/textures.hpp"

namespace quillmere::app {
namespace {

std::expected<RendererTexture, std::string> gles_texture_answer(std::expected<render::TextureInfo, std::string> info) {
  if (!info) return std::unexpected(std::move(info).error());
  return RendererTexture{info->id, info->width, info->height};
}

// Created within the first poll, on the polling (engine) thread: the device belongs to that thread.
class GlesRendererCreation final : public PendingRendererCreation {
public:
  GlesRendererCreation(std::uint32_t width, std::uint32_t height, std::shared_ptr<std::uint64_t> frame_ids,
                       render::GlyphFontRef text_font)
      : width_(width), height_(height), frame_ids_(std::move(frame_ids)), text_font_(std::move(text_font)) {}

  // Finishes in one call, with either a renderer or the error, so the wake signal is not used.
  // Without a text font the rasteriser passed on is null.
  std::optional<RendererCreated> poll(const std::shared_ptr<platform::sync::WakeSignal>&) override {
    std::shared_ptr<const render::TextRunRasterizer> raster;
    if (text_font_) raster = std::make_shared<render::TextRaster>(text_font_);
    auto created = render::create_offscreen_renderer(std::move(raster), width_, height_);
    if (!created) return RendererCreated(std::unexpected(std::move(created).error()));
    (*created)->logical_size = {static_cast<float>(width_), static_cast<float>(height_)};
    // The session's text font is the store font; its store says when the fonts change.
    std::shared_ptr<render::FontStore> fonts;
    // The cast gives null for a missing font as well as for a font of another kind. In both cases
    // the renderer gets no store and skips the generation checks.
    if (const auto* store_font = dynamic_cast<const render::FontStoreFont*>(text_font_.get()))
      fonts = store_font->store();
    return RendererCreated(std::make_unique<GlesRenderer>(std::move(*created), frame_ids_, std::move(fonts)));
  }

private:
  std::uint32_t width_;
  std::uint32_t height_;
  std::shared_ptr<std::uint64_t> frame_ids_;
  render::GlyphFontRef text_font_;
};

}  // namespace

GlesRenderer::GlesRenderer(std::unique_ptr<render::OffscreenRenderer> renderer,
                           std::shared_ptr<std::uint64_t> frame_ids, std::shared_ptr<render::FontStore> fonts)
    : renderer_(std::move(renderer)), frame_ids_(std::move(frame_ids)), fonts_(std::move(fonts)) {
  // Taking the generation here keeps the first set_frame_items from dropping textures unless the
  // store has changed since construction.
  if (fonts_) font_generation_ = render::font_store_generation(*fonts_);
}

// The render:: prefix is needed in these forwarders: inside the class the plain name finds the
// member itself.
bool GlesRenderer::is_device_lost() { return render::is_device_lost(*renderer_); }

std::expected<void, std::string> GlesRenderer::check_gpu_fault() { return render::check_gpu_fault(*renderer_); }

std::optional<FramePoint> GlesRenderer::map_host_point(float x, float y) const {
  const std::optional<render::Point> point = render::map_host_point(*renderer_, x, y);
  if (!point) return std::nullopt;
  return FramePoint{point->x, point->y};
}

void GlesRenderer::resize_offscreen_target(float logical_width, float logical_height) {
  render::resize_offscreen_target(*renderer_, logical_width, logical_height);
}

// The generation check comes before the new items are handed over, so text runs cached under the
// old fonts are gone by the time these items are drawn.
void GlesRenderer::set_frame_items(std::vector<render::FrameItem> items) {
  // Dropping marks the textures changed, so the frame is drawn again with the new fonts.
  if (fonts_) {
    const std::uint64_t generation = render::font_store_generation(*fonts_);
    if (generation != font_generation_) {
      font_generation_ = generation;
      render::drop_text_run_textures(*renderer_);
    }
  }
  render::set_frame_items(*renderer_, std::move(items));
}

// Draws first, then looks at the readback; a failed draw leaves the id as it was. With the shared
// counter at 7 and a serial moving from 2 to 3, this frame gets id 8; a further call that still
// finds serial 3 keeps 8.
std::expected<void, std::string> GlesRenderer::render_frame() {
  if (auto rendered = render::render_frame(*renderer_); !rendered) return rendered;
  const std::optional<render::FrameReadback> frame = render::frame_readback(*renderer_);
  if (frame && frame->serial != seen_serial_) {
    seen_serial_ = frame->serial;
    // The counter is raised before it is read, so the first id is 1 and 0 stays free to mean that
    // nothing was read back.
    frame_id_ = ++*frame_ids_;
  }
  return {};
}

// A frame the target already holds is not reported while the id is 0, so the host gets no picture
// without a valid id.
std::optional<RendererReadback> GlesRenderer::readback() const {
  const std::optional<render::FrameReadback> frame = render::frame_readback(*renderer_);
  if (!frame || frame_id_ == 0) return std::nullopt;
  return RendererReadback{frame->rgba, frame->width, frame->height, frame_id_};
}

std::expected<RendererTexture, std::string> GlesRenderer::upload_texture(const image::RgbaImage& image) {
  return gles_texture_answer(render::upload_texture(*renderer_, image));
}

std::expected<RendererTexture, std::string> GlesRenderer::update_texture(std::uint64_t id,
                                                                         const image::RgbaImage& image) {
  return gles_texture_answer(render::update_texture(*renderer_, id, image));
}

void GlesRenderer::release_texture(std::uint64_t id) { render::release_texture(*renderer_, id); }

// Only stores the arguments; the device is made later, in poll. The unnamed parameter is the
// back-end selector, which has no effect here.
std::unique_ptr<PendingRendererCreation> GlesRendererService::create_offscreen_renderer(std::uint32_t width,
                                                                                        std::uint32_t height,
                                                                                        std::uint32_t,
                                                                                        render::GlyphFontRef text_font) {
  return std::make_unique<GlesRendererCreation>(width, height, frame_ids_, std::move(text_font));
}

std::expected<std::vector<render::FrameItem>, std::string> GlesRendererService::build_render_frame(
    OffscreenRenderer& renderer, RuntimeState& runtime, UploadedTextures& uploaded) {
  // The app:: prefix reaches the free function, which also takes the neighbours and text layout
  // the service holds. The plain name would find this member.
  return app::build_render_frame(renderer, runtime, neighbours_, *text_, uploaded);
}

}  // namespace quillmere::app
