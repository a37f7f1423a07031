#pragma once
// The off-screen target the renderer draws into, its read-back buffer and the CPU copy of the last
// frame read back, which is what the host receives. Also the fit of the logical frame into the target
// (scaled uniformly and centred, the rest letterboxed), shared by drawing and by host input.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/gpu/gpu_device.hpp"
#include "quillmere-render/src/frame_item.hpp"

namespace quillmere::render {

struct OffscreenRenderer;

struct OffscreenTarget {
  std::vector<std::uint8_t> cpu_frame;  // RGBA, rows of exactly 4 * width bytes, top row first
  platform::gpu::Texture texture;       // "quillmere-offscreen-target"
  platform::gpu::Framebuffer framebuffer;  // the render pass's attachment of the texture
  platform::gpu::Buffer readback_buffer;   // "quillmere-offscreen-readback", height * padded_row_bytes
  std::uint32_t padded_row_bytes = 0;      // 4 * width rounded up to a multiple of 256
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t frame_serial = 0;  // frames read back so far; 0: none yet
  std::uint32_t cpu_frame_width = 0;
  std::uint32_t cpu_frame_height = 0;
  bool dirty = true;  // must be drawn again
};

// ceil(width / 64) * 256: the row pitch of the read-back buffer, in bytes.
[[nodiscard]] constexpr std::uint64_t padded_row_bytes(std::uint32_t width) {
  return (std::uint64_t{width} + 63) / 64 * 256;
}

// A target of width x height (both at least 1): empty CPU frame, serial 0, dirty.
[[nodiscard]] std::expected<OffscreenTarget, std::string> create_offscreen_target(platform::gpu::GpuDevice& device,
                                                                                  std::uint32_t width,
                                                                                  std::uint32_t height);

// Gives `to` the last frame of `from` (bytes, size and serial), so the host keeps seeing it until `to`
// has its own first read-back.
void carry_last_frame(const OffscreenTarget& from, OffscreenTarget& to);

// Makes a new target of the given size that keeps showing the old target's last frame and serial.
// Fails with "invalid GPU dimensions {}x{} (limit {})" above the device's largest 2D texture.
[[nodiscard]] std::expected<void, std::string> set_target_size(OffscreenRenderer& renderer, std::uint32_t width,
                                                               std::uint32_t height);

// Follows the runtime's logical frame size (each side at least 1; not a number counts as 1). A refused
// size is logged ("offscreen resize rejected") and the old target stays.
void resize_offscreen_target(OffscreenRenderer& renderer, float logical_width, float logical_height);

// The fit of the logical frame into the target: one scale for both axes, centred.
struct LogicalFit {
  float scale = 1.0f;
  float offset_x = 0.0f;
  float offset_y = 0.0f;
};
[[nodiscard]] LogicalFit fit_logical_frame(float target_width, float target_height, float logical_width,
                                           float logical_height);

// A point in target pixels as a logical frame point, or none outside the logical frame (the bars).
[[nodiscard]] std::optional<Point> map_host_point(const OffscreenRenderer& renderer, float x, float y);

// The last frame read back, for the host: nothing until the first read-back.
struct FrameReadback {
  std::span<const std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t serial = 0;
};
[[nodiscard]] std::optional<FrameReadback> frame_readback(const OffscreenRenderer& renderer);

}  // namespace quillmere::render
