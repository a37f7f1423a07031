/*
 * Opens a GPU device for off-screen drawing, builds render targets on it and copies their pixels
 * back to memory. A target fixes its size and padded row length at creation, and each read-back
 * reuses the one buffer sized from them. The padding stays inside that buffer: the frame handed
 * out has tightly packed rows.
 */
#include "platform/swf/swf_player.hpp"

#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "platform/error.hpp"

namespace quillmere::platform::swf {

namespace {

// Read-back rows are padded to 256 bytes, the alignment GPU copies into buffers ask for.
constexpr std::uint64_t kRowAlignment = 256;

}  // namespace

std::expected<std::shared_ptr<SwfGpuContext>, std::string> SwfGpuContext::open() {
  gpu::GpuAdapter adapter = QM_TRY(gpu::request_adapter());
  std::unique_ptr<gpu::GpuDevice> device = QM_TRY(gpu::request_device(std::move(adapter), "quillmere-swf"));
  return std::shared_ptr<SwfGpuContext>(new SwfGpuContext(std::move(device)));
}

std::expected<SwfRenderTarget, std::string> SwfRenderTarget::create(std::shared_ptr<SwfGpuContext> context,
                                                                   std::uint32_t width, std::uint32_t height) {
  if (!context) return std::unexpected(std::string("SWF render target without a GPU context"));
  const std::uint32_t limit = context->max_texture_side();
  if (width == 0 || height == 0 || width > limit || height > limit)
    return std::unexpected(fmt::format("SWF render target {}x{} outside 1..{}", width, height, limit));
  // Rounds the 4-byte pixels of a row up to the next multiple of 256: a width of 100 gives 400
  // bytes, padded to 512, while a width of 64 is exactly 256 and stays so.
  const std::uint64_t row = (std::uint64_t{width} * 4 + kRowAlignment - 1) / kRowAlignment * kRowAlignment;
  SwfRenderTarget target;
  gpu::GpuDevice& device = context->device();
  target.texture_ = device.create_texture("quillmere-swf-target", width, height);
  target.framebuffer_ = QM_TRY(device.create_framebuffer("quillmere-swf-framebuffer", target.texture_));
  target.readback_ = device.create_readback_buffer("quillmere-swf-readback", row * height);
  // The target now shares ownership of the context; as its first member it is destroyed last,
  // after the GPU objects made from its device.
  target.context_ = std::move(context);
  target.width_ = width;
  target.height_ = height;
  target.row_bytes_ = static_cast<std::uint32_t>(row);
  return target;
}

std::expected<SwfFrame, std::string> SwfRenderTarget::read_back() {
  gpu::GpuDevice& gpu = device();
  gpu.copy_target_to_buffer(framebuffer_, readback_, width_, height_, row_bytes_);
  const std::uint64_t size = std::uint64_t{row_bytes_} * height_;
  const std::span<const std::uint8_t> mapped = QM_TRY(gpu.map_read(readback_, size));
  SwfFrame frame{width_, height_, std::vector<std::uint8_t>(std::size_t{width_} * 4 * height_)};
  const std::size_t tight = std::size_t{width_} * 4;
  // Source and destination advance by different strides, so one copy of the whole block would
  // carry the padding into the image.
  for (std::size_t r = 0; r < height_; ++r)
    std::memcpy(frame.rgba.data() + r * tight, mapped.data() + r * row_bytes_, tight);
  // Unmapped only after the last row is copied, since `mapped` views the buffer's own memory.
  gpu.unmap(readback_);
  return frame;
}

}  // namespace quillmere::platform::swf
