#pragma once
// The off-screen renderer: one per session, owned by the runtime, touched by the engine thread alone.
// It composes frame items on the GPU into an RGBA target and reads the pixels back for the host.
// Creation insists on a set of device limits; faults reported by the GPU are kept in a shared fault
// state that makes every later operation fail until the runtime replaces the renderer.

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/gpu/gpu_device.hpp"
#include "quillmere-render/src/frame_item.hpp"
#include "quillmere-render/src/gpu_fault.hpp"
#include "quillmere-render/src/offscreen_target.hpp"
#include "quillmere-render/src/pipelines.hpp"
#include "quillmere-render/src/text_run_key.hpp"
#include "quillmere-render/src/textures.hpp"

namespace quillmere::render {

struct TargetConfiguration {
  std::uint32_t width = 0;  // pixels; the colour format is always RGBA8 unorm
  std::uint32_t height = 0;
};

struct TextRunTexture {
  std::uint64_t texture_id = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// What a caller may change about creation; the defaults are the engine's.
struct RendererOptions {
  // Sees (and may lower) the adapter's limits before they are checked: how tests stand in a short
  // adapter, or a device with a small largest 2D texture.
  std::function<void(platform::gpu::AdapterLimits&)> adjust_adapter_limits;
};

struct OffscreenRenderer {
  OffscreenRenderer() = default;
  OffscreenRenderer(const OffscreenRenderer&) = delete;
  OffscreenRenderer& operator=(const OffscreenRenderer&) = delete;

  // Declared first so that it goes last: every GPU object below is deleted in its context.
  std::unique_ptr<platform::gpu::GpuDevice> device;  // with its queue: "quillmere-device"

  std::vector<FrameItem> frame_items;  // the list last handed over
  TargetConfiguration target_configuration;
  std::optional<OffscreenTarget> target;
  std::shared_ptr<PipelineSet> pipelines;
  std::shared_ptr<const TextRunRasterizer> text_font;  // rasterises text runs; kept across recreation
  std::shared_ptr<GpuFaults> faults;                   // fault state and lost flag, shared with the callbacks
  std::array<double, 4> clear_color{0.0, 0.0, 0.0, 1.0};
  std::map<std::uint64_t, TextureRecord> single_textures;
  std::map<std::uint64_t, TiledTexture> tiled_textures;
  std::map<TextRunKey, TextRunTexture> text_run_textures;
  std::uint64_t next_texture_id = 1;
  std::array<float, 2> logical_size{1280.0f, 720.0f};
  bool textures_changed = true;

  std::uint32_t max_texture_dimension_2d = 0;  // of the device
  RendererOptions options;                     // kept for recreation
};

// The limits the renderer insists on, checked in this order. Each short limit is listed as
// "{name}: requested {minimum}, available {value}"; the error is
// "adapter does not meet 2D renderer limits: {entries joined by ", "}".
[[nodiscard]] std::expected<void, std::string> check_adapter_limits(const platform::gpu::AdapterLimits& limits);

// A renderer with its target at width x height. Fails before anything is requested when a side is 0.
[[nodiscard]] std::expected<std::unique_ptr<OffscreenRenderer>, std::string> create_offscreen_renderer(
    std::shared_ptr<const TextRunRasterizer> text_font, std::uint32_t width, std::uint32_t height,
    RendererOptions options = {});

// Builds a replacement (same target size, text font and options; the old clear colour and logical size;
// the old target's last frame) and installs it. On failure the old renderer stays and the error is
// returned. The caller forgets its uploaded textures: the new renderer has none.
[[nodiscard]] std::expected<void, std::string> recreate_renderer(std::unique_ptr<OffscreenRenderer>& renderer);

// Lets pending GPU callbacks run, then answers the stored fault, if any.
[[nodiscard]] std::expected<void, std::string> check_gpu_fault(OffscreenRenderer& renderer);
// True when the device is lost, or a stored fault names a lost device or a lost read-back.
[[nodiscard]] bool is_device_lost(OffscreenRenderer& renderer);

// Stores a copy of the items; the target must be drawn again unless neither the list nor any texture
// changed. A ClearColor item sets the clear colour (the last one wins).
void set_frame_items(OffscreenRenderer& renderer, std::vector<FrameItem> items);

}  // namespace quillmere::render
