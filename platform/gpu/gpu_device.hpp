#pragma once
// Our GPU layer: OpenGL ES 3 over EGL, reached without a window through EGL's surfaceless platform, in
// the vocabulary the renderer is written in (instance, adapter, device, textures, samplers, pipelines,
// one render pass at a time, a read-back buffer). EGL and GLES are loaded at run time; a machine
// without them gets an error text from `request_adapter`, never a failed library load.
//
// Threads: a device and everything made from it belong to the thread that uses it (the engine
// thread). Each operation makes the device's context current first, so several devices may live on
// one thread (a replacement renderer is built while the old one still exists).

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/gpu/gl_api.hpp"

namespace quillmere::platform::gpu {

// What an adapter offers, in the renderer's terms. Limits that GLES has no query for are reported as
// the type's largest value, so a check against them always passes.
struct AdapterLimits {
  std::uint32_t max_texture_dimension_1d = 0;
  std::uint32_t max_texture_dimension_2d = 0;
  std::uint32_t max_texture_dimension_3d = 0;
  std::uint32_t max_texture_array_layers = 0;
  std::uint32_t max_bind_groups = 0;
  std::uint32_t max_dynamic_uniform_buffers_per_pipeline_layout = 0;
  std::uint32_t max_sampled_textures_per_shader_stage = 0;
  std::uint32_t max_samplers_per_shader_stage = 0;
  std::uint32_t max_uniform_buffers_per_shader_stage = 0;
  std::uint32_t max_uniform_buffer_binding_size = 0;
  std::uint32_t max_vertex_buffers = 0;
  std::uint32_t max_vertex_attributes = 0;
  std::uint32_t max_vertex_buffer_array_stride = 0;
  std::uint32_t max_inter_stage_shader_components = 0;
  std::uint64_t max_buffer_size = 0;
  std::uint32_t max_non_sampler_bindings = 0;
  std::uint32_t min_uniform_buffer_offset_alignment = 0;
  std::uint32_t min_storage_buffer_offset_alignment = 0;
};

// Why a device was lost, named as the renderer reports it.
enum class DeviceLostReason : std::uint8_t { Unknown, Destroyed, Dropped, ReplacedCallback };
[[nodiscard]] std::string_view device_lost_reason_name(DeviceLostReason reason);

// Fault reports of a device. They run on the thread of the GL call that raised them (debug output is
// synchronous) or inside `poll`; they must not throw.
struct FaultCallbacks {
  std::function<void(DeviceLostReason, std::string_view message)> on_device_lost;
  std::function<void(std::string_view error)> on_gpu_error;  // the error's display text
};

class GpuDevice;

// A GL object owned by a device: deleted (in its device's context) when the handle goes.
enum class ObjectKind : std::uint8_t { Texture, Sampler, Buffer, Program, Framebuffer, VertexArray };

template <ObjectKind K>
class Handle {
public:
  Handle() = default;
  Handle(GpuDevice* device, gl::GLuint name) : device_(device), name_(name) {}
  Handle(Handle&& other) noexcept : device_(other.device_), name_(other.name_) { other.name_ = 0; }
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      reset();
      device_ = other.device_, name_ = other.name_;
      other.name_ = 0;
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }

  [[nodiscard]] gl::GLuint name() const { return name_; }
  [[nodiscard]] explicit operator bool() const { return name_ != 0; }
  void reset();

private:
  GpuDevice* device_ = nullptr;
  gl::GLuint name_ = 0;
};

using Texture = Handle<ObjectKind::Texture>;
using Sampler = Handle<ObjectKind::Sampler>;
using Buffer = Handle<ObjectKind::Buffer>;
using Program = Handle<ObjectKind::Program>;
using Framebuffer = Handle<ObjectKind::Framebuffer>;
using VertexArray = Handle<ObjectKind::VertexArray>;

enum class FilterMode : std::uint8_t { Nearest, Linear };

// Samplers clamp to the edge on every axis; that is all the renderer needs.
struct SamplerDescriptor {
  std::string_view label;
  FilterMode mag = FilterMode::Nearest;
  FilterMode min = FilterMode::Nearest;
  FilterMode mipmap = FilterMode::Nearest;
  float lod_min_clamp = 0.0f;
  float lod_max_clamp = 32.0f;
};

enum class BlendFactor : std::uint8_t { Zero, One, SrcAlpha, OneMinusSrcAlpha, Constant, OneMinusConstant };
enum class BlendOperation : std::uint8_t { Add, ReverseSubtract };

struct BlendComponent {
  BlendFactor src = BlendFactor::One;
  BlendFactor dst = BlendFactor::Zero;
  BlendOperation operation = BlendOperation::Add;
};

struct BlendState {
  BlendComponent color;
  BlendComponent alpha;
};

// A render pipeline: the program and the fixed-function state a draw uses. GL keeps no pipeline
// object, so the label lives here and `set_pipeline` applies the state.
struct RenderPipeline {
  std::string label;
  const Program* program = nullptr;      // borrowed from the pipeline set that owns it
  std::optional<BlendState> blend;        // absent: the fragment replaces the target
};

// A texture with the sampler it is read through: what a draw binds. GL keeps no such object, so it is
// made once per texture and sampler and only names the two.
struct BindGroup {
  std::string_view label;  // a literal
  gl::GLuint texture = 0;
  gl::GLuint sampler = 0;
};

// One float vertex attribute of an interleaved vertex buffer.
struct VertexAttribute {
  std::uint32_t location = 0;
  std::uint32_t offset = 0;      // bytes
  std::uint32_t components = 0;  // 1..4 floats
};

struct VertexLayout {
  std::uint32_t stride = 0;  // bytes
  std::span<const VertexAttribute> attributes;
};

// The loaded EGL and GLES libraries and the surfaceless display: one per process, made on first use
// and kept until the process ends (unloading a GL driver is unsafe, and terminating the display would
// pull it from under other sessions' devices).
class GpuInstance {
public:
  // The process's instance, or the reason there is none (libraries or platform missing).
  [[nodiscard]] static std::expected<const GpuInstance*, std::string> get();

  const egl::Api& egl() const { return egl_; }
  const gl::Api& gl() const { return gl_; }
  egl::EGLDisplay display() const { return display_; }
  bool no_config_context() const { return no_config_context_; }
  bool context_robustness() const { return context_robustness_; }

private:
  static std::expected<GpuInstance, std::string> load();

  egl::Api egl_;
  gl::Api gl_;
  egl::EGLDisplay display_ = egl::NO_DISPLAY;
  bool no_config_context_ = false;
  bool context_robustness_ = false;
};

// A GLES 3 context with the limits it reports; becomes a device with `request_device`.
class GpuAdapter {
public:
  GpuAdapter(GpuAdapter&& other) noexcept;
  GpuAdapter& operator=(GpuAdapter&&) = delete;
  GpuAdapter(const GpuAdapter&) = delete;
  ~GpuAdapter();

  [[nodiscard]] const AdapterLimits& limits() const { return limits_; }
  [[nodiscard]] const std::string& description() const { return description_; }  // vendor, renderer, version

private:
  friend std::expected<GpuAdapter, std::string> request_adapter();
  friend std::expected<std::unique_ptr<GpuDevice>, std::string> request_device(GpuAdapter&&, std::string_view);
  GpuAdapter() = default;

  const GpuInstance* instance_ = nullptr;
  egl::EGLContext context_ = egl::NO_CONTEXT;
  AdapterLimits limits_;
  std::string description_;
  std::string extensions_;
  int version_ = 0;  // major * 10 + minor
};

// Creates a GLES 3 context on the surfaceless display. The error says why no adapter is usable.
[[nodiscard]] std::expected<GpuAdapter, std::string> request_adapter();

// Turns the adapter into a device: debug output, robustness and the label. The error describes the
// refusal.
[[nodiscard]] std::expected<std::unique_ptr<GpuDevice>, std::string> request_device(GpuAdapter&& adapter,
                                                                                   std::string_view label);

class GpuDevice {
public:
  GpuDevice(const GpuDevice&) = delete;
  GpuDevice& operator=(const GpuDevice&) = delete;
  ~GpuDevice();

  [[nodiscard]] const AdapterLimits& limits() const { return limits_; }
  [[nodiscard]] const std::string& label() const { return label_; }
  // True when GL errors arrive through debug output as they happen; otherwise each operation checks
  // the error flags when it ends.
  [[nodiscard]] bool has_debug_output() const { return debug_output_; }
  [[nodiscard]] bool has_reset_status() const { return gl_.GetGraphicsResetStatus != nullptr; }

  // Installs the fault reports (replacing earlier ones).
  void set_fault_callbacks(FaultCallbacks callbacks);

  // Lets pending fault reports run without waiting: asks the context whether it was reset.
  void poll();
  // Waits until every submitted command has finished.
  void wait_idle();

  // RGBA8, one mip level, usable for sampling, as a copy source and as a render attachment.
  [[nodiscard]] Texture create_texture(std::string_view label, std::uint32_t width, std::uint32_t height);
  // Writes a whole texture from tight rows of 4 * width bytes (the caller checked the length).
  void write_texture(const Texture& texture, std::uint32_t width, std::uint32_t height, const std::uint8_t* rgba);
  [[nodiscard]] Sampler create_sampler(const SamplerDescriptor& descriptor);
  [[nodiscard]] static BindGroup create_bind_group(std::string_view label, const Texture& texture,
                                                   const Sampler& sampler) {
    return BindGroup{label, texture.name(), sampler.name()};
  }
  [[nodiscard]] std::expected<Program, std::string> create_program(std::string_view label, std::string_view vertex,
                                                                   std::string_view fragment);
  [[nodiscard]] VertexArray create_vertex_array(std::string_view label);
  [[nodiscard]] Buffer create_vertex_buffer(std::string_view label, std::span<const std::uint8_t> contents);
  // A buffer the GPU copies pixels into and the CPU maps for reading, `size` bytes.
  [[nodiscard]] Buffer create_readback_buffer(std::string_view label, std::uint64_t size);
  [[nodiscard]] std::expected<Framebuffer, std::string> create_framebuffer(std::string_view label,
                                                                           const Texture& color);

  // The one render pass: clears the target, then takes state and draws until `end_render_pass`.
  void begin_render_pass(const Framebuffer& target, std::uint32_t width, std::uint32_t height,
                         const double (&clear)[4]);
  void set_pipeline(const RenderPipeline& pipeline);
  void set_blend_constant(float c);
  void set_vertex_buffer(const VertexArray& vertex_array, const Buffer& buffer, const VertexLayout& layout);
  // In target pixels, origin top left (the pass draws rows top first, as the read-back stores them).
  void set_scissor(std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height);
  void set_bind_group(const BindGroup& group);
  void draw(std::uint32_t first_vertex, std::uint32_t vertex_count);
  void end_render_pass();

  // Copies the target into `buffer`: row r at r * padded_row_bytes, 4 * width bytes of RGBA each.
  void copy_target_to_buffer(const Framebuffer& target, const Buffer& buffer, std::uint32_t width,
                             std::uint32_t height, std::uint32_t padded_row_bytes);
  // Maps `size` bytes of the buffer for reading, waiting for the GPU; `unmap` ends the mapping.
  [[nodiscard]] std::expected<std::span<const std::uint8_t>, std::string> map_read(const Buffer& buffer,
                                                                                  std::uint64_t size);
  void unmap(const Buffer& buffer);

  // The debug label GL keeps for an object ("" without debug labels); for tests and diagnostics.
  template <ObjectKind K>
  [[nodiscard]] std::string object_label(const Handle<K>& handle) {
    return object_label(K, handle.name());
  }

  // Raises a GL error on purpose (an invalid enum), to exercise the fault path.
  void provoke_error_for_test();
  // Makes the next `map_read` fail as a driver that lost the buffer would, to exercise recovery.
  void fail_next_map_for_test() { fail_next_map_ = true; }

private:
  template <ObjectKind K>
  friend class Handle;
  friend std::expected<std::unique_ptr<GpuDevice>, std::string> request_device(GpuAdapter&&, std::string_view);
  GpuDevice() = default;

  bool make_current();
  void after(const char* operation);
  void set_label(gl::GLenum identifier, gl::GLuint name, std::string_view label);
  void release(ObjectKind kind, gl::GLuint name);
  std::string object_label(ObjectKind kind, gl::GLuint name);
  void report_lost(std::string_view message);
  void report_error(std::string_view message);
  static void debug_message(gl::GLenum source, gl::GLenum type, gl::GLuint id, gl::GLenum severity,
                            gl::GLsizei length, const gl::GLchar* message, const void* user);

  const GpuInstance* instance_ = nullptr;
  gl::Api gl_;
  egl::EGLContext context_ = egl::NO_CONTEXT;
  AdapterLimits limits_;
  std::string label_;
  bool debug_output_ = false;
  bool lost_reported_ = false;
  bool fail_next_map_ = false;
  FaultCallbacks callbacks_;
};

template <ObjectKind K>
void Handle<K>::reset() {
  if (name_ != 0 && device_ != nullptr) device_->release(K, name_);
  name_ = 0;
}

}  // namespace quillmere::platform::gpu
