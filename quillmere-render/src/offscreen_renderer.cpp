/*
 * Builds the renderer in stages, replaces it after a fault, and decides when a new frame list
 * needs drawing. Creation checks the adapter's limits, opens the device, hooks up the fault
 * callbacks, builds the pipelines and only then adds the target, so a failure at any stage returns
 * an error and drops what was built. Recreation runs the same path with the old renderer's
 * settings and swaps only on success. Fault queries poll the device before they read the state
 * shared with the callbacks.
 */
#include "quillmere-render/src/offscreen_renderer.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "platform/error.hpp"

namespace quillmere::render {

namespace {

using platform::gpu::AdapterLimits;

// Pairs a limit's name and smallest accepted value with a function that reads it, widened to 64
// bits so that every entry goes through the same comparison.
struct LimitCheck {
  const char* name;
  std::uint64_t minimum;
  std::uint64_t (*value)(const AdapterLimits&);
};

constexpr LimitCheck kRequiredLimits[] = {
    {"max_texture_array_layers", 256, [](const AdapterLimits& l) -> std::uint64_t { return l.max_texture_array_layers; }},
    {"max_bind_groups", 4, [](const AdapterLimits& l) -> std::uint64_t { return l.max_bind_groups; }},
    {"max_dynamic_uniform_buffers_per_pipeline_layout", 8,
     [](const AdapterLimits& l) -> std::uint64_t { return l.max_dynamic_uniform_buffers_per_pipeline_layout; }},
    {"max_sampled_textures_per_shader_stage", 16,
     [](const AdapterLimits& l) -> std::uint64_t { return l.max_sampled_textures_per_shader_stage; }},
    {"max_samplers_per_shader_stage", 16,
     [](const AdapterLimits& l) -> std::uint64_t { return l.max_samplers_per_shader_stage; }},
    {"max_uniform_buffers_per_shader_stage", 11,
     [](const AdapterLimits& l) -> std::uint64_t { return l.max_uniform_buffers_per_shader_stage; }},
    {"max_uniform_buffer_binding_size", 16384,
     [](const AdapterLimits& l) -> std::uint64_t { return l.max_uniform_buffer_binding_size; }},
    {"max_vertex_buffers", 8, [](const AdapterLimits& l) -> std::uint64_t { return l.max_vertex_buffers; }},
    {"max_vertex_attributes", 16, [](const AdapterLimits& l) -> std::uint64_t { return l.max_vertex_attributes; }},
    {"max_vertex_buffer_array_stride", 255,
     [](const AdapterLimits& l) -> std::uint64_t { return l.max_vertex_buffer_array_stride; }},
    {"max_inter_stage_shader_components", 31,
     [](const AdapterLimits& l) -> std::uint64_t { return l.max_inter_stage_shader_components; }},
    {"max_buffer_size", 268435456, [](const AdapterLimits& l) -> std::uint64_t { return l.max_buffer_size; }},
    {"max_non_sampler_bindings", 1000000,
     [](const AdapterLimits& l) -> std::uint64_t { return l.max_non_sampler_bindings; }},
};

std::string invalid_dimensions(std::uint32_t width, std::uint32_t height, std::uint64_t limit) {
  return fmt::format("invalid GPU dimensions {}x{} (limit {})", width, height, limit);
}

// The numbered creation steps up to the assembled record (no target yet).
std::expected<std::unique_ptr<OffscreenRenderer>, std::string> create_render_device(
    std::shared_ptr<const TextRunRasterizer> text_font, std::uint32_t width, std::uint32_t height,
    RendererOptions options) {
  // No device limit is known yet, so the message quotes the largest 32-bit value instead.
  if (width < 1 || height < 1) return std::unexpected(invalid_dimensions(width, height, 4294967295u));

  auto adapter = platform::gpu::request_adapter();
  if (!adapter)
    return std::unexpected(fmt::format("no compatible GPU adapter found (OpenGL ES 3 over EGL): {}", adapter.error()));
  AdapterLimits limits = adapter->limits();
  // The edit touches a local copy: it affects the check below and the largest texture size
  // recorded later, not the adapter that the device is requested from.
  if (options.adjust_adapter_limits) options.adjust_adapter_limits(limits);
  QM_TRY(check_adapter_limits(limits));

  auto device = platform::gpu::request_device(std::move(*adapter), "quillmere-device");
  if (!device) return std::unexpected(fmt::format("request device failed: {}", device.error()));

  auto renderer = std::make_unique<OffscreenRenderer>();
  renderer->device = std::move(*device);
  renderer->faults = std::make_shared<GpuFaults>();
  // Each callback holds its own reference to the fault state, which therefore outlives the
  // renderer if a callback does. Installing them before the pipelines are built lets the check at
  // the end catch errors raised by that work.
  renderer->device->set_fault_callbacks(
      {.on_device_lost = [faults = renderer->faults](platform::gpu::DeviceLostReason reason,
                                                     std::string_view message) { on_device_lost(*faults, reason, message); },
       .on_gpu_error = [faults = renderer->faults](std::string_view error) { on_gpu_error(*faults, error); }});

  renderer->max_texture_dimension_2d = limits.max_texture_dimension_2d;
  // A side equal to the limit is accepted: with a limit of 4096, 4096 passes and 4097 fails.
  if (width > limits.max_texture_dimension_2d || height > limits.max_texture_dimension_2d)
    return std::unexpected(invalid_dimensions(width, height, limits.max_texture_dimension_2d));
  renderer->target_configuration = TargetConfiguration{width, height};

  renderer->pipelines = QM_TRY(create_pipeline_set(*renderer->device));
  renderer->text_font = std::move(text_font);
  renderer->options = std::move(options);
  QM_TRY(check_gpu_fault(*renderer));
  return renderer;
}

// Compares position by position, so the same items in another order count as a change. An item
// holding a NaN differs from itself and forces a redraw every time.
bool differs(const std::vector<FrameItem>& stored, const std::vector<FrameItem>& items) {
  if (stored.size() != items.size()) return true;
  for (std::size_t i = 0; i < items.size(); ++i)
    if (!(stored[i] == items[i])) return true;
  return false;
}

}  // namespace

std::expected<void, std::string> check_adapter_limits(const AdapterLimits& limits) {
  std::vector<std::string> short_limits;
  for (const LimitCheck& check : kRequiredLimits) {
    const std::uint64_t available = check.value(limits);
    // Meeting the minimum exactly is enough. With 8 samplers available the entry reads
    // "max_samplers_per_shader_stage: requested 16, available 8", and the loop goes on so that one
    // error names every short limit.
    if (available < check.minimum)
      short_limits.push_back(fmt::format("{}: requested {}, available {}", check.name, check.minimum, available));
  }
  if (short_limits.empty()) return {};
  return std::unexpected(
      fmt::format("adapter does not meet 2D renderer limits: {}", fmt::join(short_limits, ", ")));
}

std::expected<std::unique_ptr<OffscreenRenderer>, std::string> create_offscreen_renderer(
    std::shared_ptr<const TextRunRasterizer> text_font, std::uint32_t width, std::uint32_t height,
    RendererOptions options) {
  auto renderer = QM_TRY(create_render_device(std::move(text_font), width, height, std::move(options)));
  renderer->target = QM_TRY(create_offscreen_target(*renderer->device, width, height));
  return renderer;
}

std::expected<void, std::string> recreate_renderer(std::unique_ptr<OffscreenRenderer>& renderer) {
  OffscreenRenderer& old = *renderer;
  // The font and options are copied, not moved, because the old renderer must stay whole if
  // creation fails. A stored side of 0 is raised to 1, since creation rejects 0.
  auto next = QM_TRY(create_offscreen_renderer(old.text_font, std::max(old.target_configuration.width, 1u),
                                               std::max(old.target_configuration.height, 1u), old.options));
  next->clear_color = old.clear_color;
  next->logical_size = old.logical_size;
  next->textures_changed = true;
  // Has to happen before the swap, while the old target still exists.
  if (old.target && next->target) carry_last_frame(*old.target, *next->target);
  // Destroys the old renderer, so the reference `old` must not be used after this.
  renderer = std::move(next);
  return {};
}

std::expected<void, std::string> check_gpu_fault(OffscreenRenderer& renderer) {
  // Polling first lets callbacks that are still pending record their fault before the state is
  // read.
  renderer.device->poll();
  return check_faults(*renderer.faults);
}

bool is_device_lost(OffscreenRenderer& renderer) {
  renderer.device->poll();
  return faults_mean_device_lost(*renderer.faults);
}

void set_frame_items(OffscreenRenderer& renderer, std::vector<FrameItem> items) {
  // The comparison needs the previous list, so it must run before the move at the end. A texture
  // change alone marks the target dirty, because equal items can refer to a texture whose pixels
  // are new.
  if (renderer.target && (renderer.textures_changed || differs(renderer.frame_items, items)))
    renderer.target->dirty = true;
  renderer.textures_changed = false;
  // A list without a ClearColor leaves the earlier colour in force.
  for (const FrameItem& item : items)
    if (const auto* clear = std::get_if<ClearColor>(&item))
      renderer.clear_color = {clear->color[0], clear->color[1], clear->color[2], clear->color[3]};
  renderer.frame_items = std::move(items);
}

}  // namespace quillmere::render
