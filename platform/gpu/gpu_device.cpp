/*
 * Drives OpenGL ES 3 through EGL without a window surface. Control runs from GpuInstance, which
 * loads the libraries and opens the display once per process, to request_adapter, which creates a
 * context and reads its limits, to request_device, which takes that context over. A device then
 * creates objects, draws between begin_render_pass and end_render_pass, and reads the result back
 * by copy_target_to_buffer, map_read and unmap. The methods share GL's binding state, and those
 * within a pass rely on begin_render_pass having made the context current. Faults reach the owner
 * through callbacks.
 */
#include "platform/gpu/gpu_device.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <limits>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace quillmere::platform::gpu {

namespace {

using namespace gl;

// Library names: the versioned ones of desktop Linux first, then the plain ones Android ships.
constexpr std::array kEglLibraries = {"libEGL.so.1", "libEGL.so"};
constexpr std::array kGlesLibraries = {"libGLESv2.so.2", "libGLESv2.so"};

// The handle is never closed, because the function pointers taken from it stay in use. RTLD_NOW
// makes a library with unresolved symbols fail here, where the next name can still be tried, not
// at a later call.
void* open_first(std::span<const char* const> names) {
  for (const char* name : names)
    if (void* handle = dlopen(name, RTLD_NOW | RTLD_LOCAL)) return handle;
  return nullptr;
}

// Matches whole entries of a space-separated list. Searching "EGL_KHR_foo_bar EGL_KHR_foo" for
// "EGL_KHR_foo" finds position 0 first, rejects it because index 11 holds '_', and goes on to
// accept position 16. The token must not be empty, since the search moves on by its length.
bool has_token(std::string_view list, std::string_view token) {
  std::size_t pos = 0;
  while ((pos = list.find(token, pos)) != std::string_view::npos) {
    const std::size_t end = pos + token.size();
    const bool starts = pos == 0 || list[pos - 1] == ' ';
    const bool ends = end == list.size() || list[end] == ' ';
    if (starts && ends) return true;
    pos = end;
  }
  return false;
}

// Leaves the slot null when neither source has the symbol, so the caller decides whether that is
// an error. The cast trusts the type that the member declares; a wrong signature in the function
// list would not be caught here.
template <typename F>
void load_symbol(F& slot, void* (*get_proc)(const char*), void* library, const std::string& name) {
  void* p = get_proc != nullptr ? get_proc(name.c_str()) : nullptr;
  if (p == nullptr && library != nullptr) p = dlsym(library, name.c_str());
  slot = reinterpret_cast<F>(p);
}

std::string gl_error_name(GLenum error) {
  switch (error) {
    case INVALID_ENUM: return "GL_INVALID_ENUM";
    case INVALID_VALUE: return "GL_INVALID_VALUE";
    case INVALID_OPERATION: return "GL_INVALID_OPERATION";
    case OUT_OF_MEMORY: return "GL_OUT_OF_MEMORY";
    case INVALID_FRAMEBUFFER_OPERATION: return "GL_INVALID_FRAMEBUFFER_OPERATION";
    case gl::CONTEXT_LOST: return "GL_CONTEXT_LOST";
    default: return fmt::format("GL error 0x{:04X}", error);
  }
}

GLenum blend_factor(BlendFactor factor) {
  switch (factor) {
    case BlendFactor::Zero: return ZERO;
    case BlendFactor::One: return ONE;
    case BlendFactor::SrcAlpha: return SRC_ALPHA;
    case BlendFactor::OneMinusSrcAlpha: return ONE_MINUS_SRC_ALPHA;
    case BlendFactor::Constant: return CONSTANT_COLOR;
    case BlendFactor::OneMinusConstant: return ONE_MINUS_CONSTANT_COLOR;
  }
  return ONE;
}

GLenum blend_operation(BlendOperation operation) {
  return operation == BlendOperation::ReverseSubtract ? FUNC_REVERSE_SUBTRACT : FUNC_ADD;
}

GLenum label_namespace(ObjectKind kind) {
  switch (kind) {
    case ObjectKind::Texture: return TEXTURE_OBJECT;
    case ObjectKind::Sampler: return SAMPLER_OBJECT;
    case ObjectKind::Buffer: return BUFFER_OBJECT;
    case ObjectKind::Program: return PROGRAM_OBJECT;
    case ObjectKind::Framebuffer: return FRAMEBUFFER_OBJECT;
    case ObjectKind::VertexArray: return VERTEX_ARRAY_OBJECT;
  }
  return TEXTURE_OBJECT;
}

// The zero start matters: a query the driver rejects leaves the variable untouched, so the caller
// gets 0 and the error stays pending until a GetError loop drains it.
GLint get_int(const gl::Api& gl, GLenum name) {
  GLint value = 0;
  gl.GetIntegerv(name, &value);
  return value;
}

std::uint32_t as_limit(GLint value) { return value > 0 ? static_cast<std::uint32_t>(value) : 0; }

std::string egl_error_text(const egl::Api& egl) { return fmt::format("EGL error 0x{:04X}", egl.GetError()); }

}  // namespace

std::string_view device_lost_reason_name(DeviceLostReason reason) {
  switch (reason) {
    case DeviceLostReason::Unknown: return "Unknown";
    case DeviceLostReason::Destroyed: return "Destroyed";
    case DeviceLostReason::Dropped: return "Dropped";
    case DeviceLostReason::ReplacedCallback: return "ReplacedCallback";
  }
  return "Unknown";
}

// ---- instance ------------------------------------------------------------------------------------

std::expected<GpuInstance, std::string> GpuInstance::load() {
  GpuInstance instance;
  void* egl_library = open_first(kEglLibraries);
  if (egl_library == nullptr) return std::unexpected(fmt::format("cannot load libEGL: {}", dlerror()));
  auto get_proc = reinterpret_cast<void* (*)(const char*)>(dlsym(egl_library, "eglGetProcAddress"));
  if (get_proc == nullptr) return std::unexpected(std::string("libEGL has no eglGetProcAddress"));

  egl::Api& e = instance.egl_;
// The first pass fills the table and the second checks it, so a missing function is reported by
// name before anything in the table is called.
#define QM_LOAD_EGL(ret, name, params) load_symbol(e.name, get_proc, egl_library, "egl" #name);
  QM_EGL_FUNCTIONS(QM_LOAD_EGL)
#undef QM_LOAD_EGL
#define QM_CHECK_EGL(ret, name, params) \
  if (e.name == nullptr) return std::unexpected(std::string("libEGL lacks egl" #name));
  QM_EGL_FUNCTIONS(QM_CHECK_EGL)
#undef QM_CHECK_EGL
  load_symbol(e.GetPlatformDisplay, get_proc, egl_library, "eglGetPlatformDisplay");
  load_symbol(e.GetPlatformDisplayEXT, get_proc, egl_library, "eglGetPlatformDisplayEXT");

  // GL entry points: through eglGetProcAddress (which serves core functions where the driver offers
  // EGL_KHR_get_all_proc_addresses), else straight from the GLES library.
  void* gles_library = open_first(kGlesLibraries);
  // gles_library may be null here without an error: the entry points can still come from
  // eglGetProcAddress, and if they don't, the check below names the first one absent.
  gl::Api& g = instance.gl_;
#define QM_LOAD_GL(ret, name, params) load_symbol(g.name, get_proc, gles_library, "gl" #name);
  QM_GL_FUNCTIONS(QM_LOAD_GL)
#undef QM_LOAD_GL
#define QM_CHECK_GL(ret, name, params) \
  if (g.name == nullptr) return std::unexpected(std::string("the GLES library lacks gl" #name));
  QM_GL_FUNCTIONS(QM_CHECK_GL)
#undef QM_CHECK_GL
#define QM_LOAD_GL_OPTIONAL(ret, name, params, suffix)                  \
  load_symbol(g.name, get_proc, gles_library, "gl" #name);             \
  if (g.name == nullptr) load_symbol(g.name, get_proc, gles_library, "gl" #name suffix);
  QM_GL_OPTIONAL_FUNCTIONS(QM_LOAD_GL_OPTIONAL)
#undef QM_LOAD_GL_OPTIONAL

  // The surfaceless platform gives a display without a window system; without it (Android) the
  // default display serves, used without surfaces as well.
  const char* client = e.QueryString(egl::NO_DISPLAY, egl::EXTENSIONS);
  const std::string_view client_extensions = client != nullptr ? client : "";
  if (has_token(client_extensions, "EGL_MESA_platform_surfaceless")) {
    if (e.GetPlatformDisplay != nullptr)
      instance.display_ = e.GetPlatformDisplay(egl::PLATFORM_SURFACELESS_MESA, nullptr, nullptr);
    else if (e.GetPlatformDisplayEXT != nullptr)
      instance.display_ = e.GetPlatformDisplayEXT(egl::PLATFORM_SURFACELESS_MESA, nullptr, nullptr);
  }
  if (instance.display_ == egl::NO_DISPLAY) instance.display_ = e.GetDisplay(nullptr);
  if (instance.display_ == egl::NO_DISPLAY) return std::unexpected("no EGL display: " + egl_error_text(e));
  egl::EGLint major = 0;
  egl::EGLint minor = 0;
  if (!e.Initialize(instance.display_, &major, &minor))
    return std::unexpected("eglInitialize failed: " + egl_error_text(e));
  const char* display_text = e.QueryString(instance.display_, egl::EXTENSIONS);
  const std::string_view display_extensions = display_text != nullptr ? display_text : "";
  // Required because the adapter and make_current bind the context with NO_SURFACE for both draw
  // and read; drawing goes to framebuffer objects instead.
  if (!has_token(display_extensions, "EGL_KHR_surfaceless_context"))
    return std::unexpected(std::string("the EGL display lacks EGL_KHR_surfaceless_context"));
  instance.no_config_context_ = has_token(display_extensions, "EGL_KHR_no_config_context") ||
                                has_token(display_extensions, "EGL_MESA_configless_context");
  instance.context_robustness_ = has_token(display_extensions, "EGL_EXT_create_context_robustness");
  return instance;
}

std::expected<const GpuInstance*, std::string> GpuInstance::get() {
  // The static local is initialized once, even with several threads calling, and a failure is kept
  // too: later calls return the same error without another attempt. The pointer given out stays
  // valid until static destruction.
  static const std::expected<GpuInstance, std::string> instance = load();
  if (!instance) return std::unexpected(instance.error());
  return &*instance;
}

// ---- adapter -------------------------------------------------------------------------------------

GpuAdapter::GpuAdapter(GpuAdapter&& other) noexcept
    : instance_(other.instance_),
      context_(other.context_),
      limits_(other.limits_),
      description_(std::move(other.description_)),
      extensions_(std::move(other.extensions_)),
      version_(other.version_) {
  // Ownership moves with the handle. Without this line both destructors would destroy the same
  // context.
  other.context_ = egl::NO_CONTEXT;
}

// Does nothing after a move or after request_device has taken the context. A context that is
// current is unbound first, because EGL puts off destroying it for as long as it stays current.
GpuAdapter::~GpuAdapter() {
  if (context_ == egl::NO_CONTEXT) return;
  const egl::Api& e = instance_->egl();
  if (e.GetCurrentContext() == context_)
    e.MakeCurrent(instance_->display(), egl::NO_SURFACE, egl::NO_SURFACE, egl::NO_CONTEXT);
  e.DestroyContext(instance_->display(), context_);
}

std::expected<GpuAdapter, std::string> request_adapter() {
  auto instance = GpuInstance::get();
  if (!instance) return std::unexpected(instance.error());
  const GpuInstance& in = **instance;
  const egl::Api& e = in.egl();
  // The bound API is a per-thread setting in EGL, so it is set on every request and not just once
  // in load.
  if (!e.BindAPI(egl::OPENGL_ES_API)) return std::unexpected("eglBindAPI failed: " + egl_error_text(e));

  egl::EGLConfig config = egl::NO_CONFIG;
  if (!in.no_config_context()) {
    const egl::EGLint attribs[] = {egl::RENDERABLE_TYPE, egl::OPENGL_ES3_BIT, egl::NONE};
    egl::EGLint count = 0;
    if (!e.ChooseConfig(in.display(), attribs, &config, 1, &count) || count < 1)
      return std::unexpected(std::string("no EGL configuration supports OpenGL ES 3"));
  }

  // A context that reports resets, so a lost GPU is seen as such; drivers without the robustness
  // extension get a plain one.
  GpuAdapter adapter;
  // From here on the adapter's destructor cleans up: an early return after the context exists
  // destroys it, which needs instance_ to be set.
  adapter.instance_ = &in;
  if (in.context_robustness()) {
    const egl::EGLint robust[] = {egl::CONTEXT_MAJOR_VERSION, 3, egl::CONTEXT_MINOR_VERSION, 0,
                                  egl::CONTEXT_OPENGL_RESET_NOTIFICATION_STRATEGY_EXT,
                                  egl::LOSE_CONTEXT_ON_RESET_EXT, egl::NONE};
    adapter.context_ = e.CreateContext(in.display(), config, egl::NO_CONTEXT, robust);
  }
  // Covers both a display without robustness and a robust attempt that failed, so the error text
  // below belongs to the plain attempt.
  if (adapter.context_ == egl::NO_CONTEXT) {
    const egl::EGLint plain[] = {egl::CONTEXT_MAJOR_VERSION, 3, egl::CONTEXT_MINOR_VERSION, 0, egl::NONE};
    adapter.context_ = e.CreateContext(in.display(), config, egl::NO_CONTEXT, plain);
  }
  if (adapter.context_ == egl::NO_CONTEXT)
    return std::unexpected("cannot create an OpenGL ES 3 context: " + egl_error_text(e));
  if (!e.MakeCurrent(in.display(), egl::NO_SURFACE, egl::NO_SURFACE, adapter.context_))
    return std::unexpected("eglMakeCurrent failed: " + egl_error_text(e));

  const gl::Api& g = in.gl();
  auto text = [&](GLenum name) {
    const GLubyte* s = g.GetString(name);
    return s != nullptr ? std::string(reinterpret_cast<const char*>(s)) : std::string();
  };
  adapter.description_ = fmt::format("{} {} ({})", text(VENDOR), text(RENDERER), text(VERSION));
  adapter.extensions_ = text(EXTENSIONS);
  // ES 3.1 gives 3 * 10 + 1 = 31. If the queries fail, both parts are 0 and the check below
  // rejects the context.
  adapter.version_ = get_int(g, MAJOR_VERSION) * 10 + get_int(g, MINOR_VERSION);
  if (adapter.version_ < 30) return std::unexpected("OpenGL ES 3.0 is not supported: " + adapter.description_);

  // Fills in for a limit that GL doesn't have or that this version can't report, so no 32-bit
  // requirement can exceed it.
  constexpr std::uint32_t kMet = std::numeric_limits<std::uint32_t>::max();
  AdapterLimits& l = adapter.limits_;
  const bool es31 = adapter.version_ >= 31;
  l.max_texture_dimension_1d = as_limit(get_int(g, MAX_TEXTURE_SIZE));
  l.max_texture_dimension_2d = l.max_texture_dimension_1d;
  l.max_texture_dimension_3d = as_limit(get_int(g, MAX_3D_TEXTURE_SIZE));
  l.max_texture_array_layers = as_limit(get_int(g, MAX_ARRAY_TEXTURE_LAYERS));
  l.max_bind_groups = kMet;
  l.max_dynamic_uniform_buffers_per_pipeline_layout = kMet;
  l.max_sampled_textures_per_shader_stage = as_limit(get_int(g, MAX_TEXTURE_IMAGE_UNITS));
  l.max_samplers_per_shader_stage = l.max_sampled_textures_per_shader_stage;
  l.max_uniform_buffers_per_shader_stage =
      as_limit(std::min(get_int(g, MAX_VERTEX_UNIFORM_BLOCKS), get_int(g, MAX_FRAGMENT_UNIFORM_BLOCKS)));
  l.max_uniform_buffer_binding_size = as_limit(get_int(g, MAX_UNIFORM_BLOCK_SIZE));
  l.max_vertex_buffers = es31 ? as_limit(get_int(g, MAX_VERTEX_ATTRIB_BINDINGS)) : kMet;
  l.max_vertex_attributes = as_limit(get_int(g, MAX_VERTEX_ATTRIBS));
  l.max_vertex_buffer_array_stride = es31 ? as_limit(get_int(g, MAX_VERTEX_ATTRIB_STRIDE)) : kMet;
  l.max_inter_stage_shader_components = as_limit(get_int(g, MAX_VARYING_COMPONENTS));
  l.max_buffer_size = std::numeric_limits<std::uint64_t>::max();
  l.max_non_sampler_bindings = kMet;
  l.min_uniform_buffer_offset_alignment = as_limit(get_int(g, UNIFORM_BUFFER_OFFSET_ALIGNMENT));
  l.min_storage_buffer_offset_alignment = es31 ? as_limit(get_int(g, SHADER_STORAGE_BUFFER_OFFSET_ALIGNMENT)) : 0;
  // Clears errors left by rejected queries, which would otherwise be blamed on the first later
  // operation that checks.
  while (g.GetError() != NO_ERROR) {
  }
  return adapter;
}

// ---- device --------------------------------------------------------------------------------------

std::expected<std::unique_ptr<GpuDevice>, std::string> request_device(GpuAdapter&& adapter, std::string_view label) {
  if (adapter.context_ == egl::NO_CONTEXT) return std::unexpected(std::string("the adapter has no context"));
  std::unique_ptr<GpuDevice> device(new GpuDevice());
  device->instance_ = adapter.instance_;
  // A copy, so that the optional entries nulled below are absent for this device alone.
  device->gl_ = adapter.instance_->gl();
  // The device owns the context from here, so a failure below destroys it through the device and
  // the adapter's destructor finds nothing to do.
  device->context_ = std::exchange(adapter.context_, egl::NO_CONTEXT);
  device->limits_ = adapter.limits_;
  device->label_ = std::string(label);
  if (!device->make_current()) return std::unexpected("eglMakeCurrent failed on the new device");
  const gl::Api& g = device->gl_;
  const bool debug = (adapter.version_ >= 32 || has_token(adapter.extensions_, "GL_KHR_debug"));
  // A non-null pointer doesn't prove support, since eglGetProcAddress may return one for a
  // function the context lacks. Version and extension list decide, and nulling the pointers turns
  // labels and debug output off.
  if (!debug) device->gl_.DebugMessageCallback = nullptr, device->gl_.ObjectLabel = nullptr,
              device->gl_.GetObjectLabel = nullptr;
  const bool reset = adapter.version_ >= 32 || has_token(adapter.extensions_, "GL_EXT_robustness") ||
                     has_token(adapter.extensions_, "GL_KHR_robustness");
  if (!reset) device->gl_.GetGraphicsResetStatus = nullptr;
  if (device->gl_.DebugMessageCallback != nullptr) {
    // Synchronous, so an error is reported inside the call that caused it, on the engine thread.
    g.Enable(DEBUG_OUTPUT);
    g.Enable(DEBUG_OUTPUT_SYNCHRONOUS);
    // Registers the raw device pointer. The device lives on the heap, so its address survives the
    // return of the unique_ptr.
    device->gl_.DebugMessageCallback(&GpuDevice::debug_message, device.get());
    device->debug_output_ = true;
  }
  // Fixed state of every pass: no culling, depth, dithering; all channels written.
  g.Disable(CULL_FACE);
  g.Disable(DEPTH_TEST);
  g.Disable(DITHER);
  g.FrontFace(CCW);
  g.ColorMask(1, 1, 1, 1);
  g.PixelStorei(UNPACK_ALIGNMENT, 4);
  g.PixelStorei(PACK_ALIGNMENT, 4);
  while (g.GetError() != NO_ERROR) {
  }
  return device;
}

// The order matters: the callback is removed while the context is still current, then the context
// is unbound, then destroyed.
GpuDevice::~GpuDevice() {
  if (context_ == egl::NO_CONTEXT) return;
  const egl::Api& e = instance_->egl();
  if (e.GetCurrentContext() == context_) {
    if (debug_output_) gl_.DebugMessageCallback(nullptr, nullptr);
    e.MakeCurrent(instance_->display(), egl::NO_SURFACE, egl::NO_SURFACE, egl::NO_CONTEXT);
  }
  e.DestroyContext(instance_->display(), context_);
}

void GpuDevice::set_fault_callbacks(FaultCallbacks callbacks) { callbacks_ = std::move(callbacks); }

// Called first by the methods that may run outside a pass. A context is current per thread, so the
// early return avoids a switch when this thread already has it. Before a false result, the failure
// goes to report_lost or report_error, so callers just stop.
bool GpuDevice::make_current() {
  const egl::Api& e = instance_->egl();
  if (e.GetCurrentContext() == context_) return true;
  if (e.MakeCurrent(instance_->display(), egl::NO_SURFACE, egl::NO_SURFACE, context_)) return true;
  const egl::EGLint error = e.GetError();
  if (error == egl::CONTEXT_LOST)
    report_lost("EGL context lost");
  else
    report_error(fmt::format("eglMakeCurrent failed with EGL error 0x{:04X}", error));
  return false;
}

void GpuDevice::report_lost(std::string_view message) {
  // A lost device is reported once, though many calls may notice the loss. The flag is set before
  // the callback runs, so a callback that uses the device can't cause a second report.
  if (lost_reported_) return;
  lost_reported_ = true;
  if (callbacks_.on_device_lost) callbacks_.on_device_lost(DeviceLostReason::Unknown, message);
}

void GpuDevice::report_error(std::string_view message) {
  if (callbacks_.on_gpu_error) callbacks_.on_gpu_error(message);
}

void GpuDevice::debug_message(GLenum, GLenum type, GLuint, GLenum, GLsizei length, const GLchar* message,
                              const void* user) {
  if (type != DEBUG_TYPE_ERROR || user == nullptr || message == nullptr) return;
  auto* device = static_cast<GpuDevice*>(const_cast<void*>(user));
  const std::string_view text = length >= 0 ? std::string_view(message, static_cast<std::size_t>(length))
                                            : std::string_view(message);
  device->report_error(text);
}

// Called after a group of GL calls, so the operation names the group, not necessarily the call
// that failed. With debug output on it returns at once, since errors arrive through debug_message
// instead.
void GpuDevice::after(const char* operation) {
  if (debug_output_) return;
  // GL may hold several error flags at once, and each GetError call returns and clears one.
  for (GLenum error = gl_.GetError(); error != NO_ERROR; error = gl_.GetError()) {
    if (error == gl::CONTEXT_LOST) {
      report_lost(fmt::format("context lost in {}", operation));
      return;
    }
    report_error(fmt::format("{} in {}", gl_error_name(error), operation));
  }
}

// Lets a reset show up without a GL call failing. It needs the robustness function and stops
// asking once a loss was reported.
void GpuDevice::poll() {
  if (gl_.GetGraphicsResetStatus == nullptr || lost_reported_ || !make_current()) return;
  switch (gl_.GetGraphicsResetStatus()) {
    case NO_ERROR: return;
    case GUILTY_CONTEXT_RESET: report_lost("the GPU was reset by this context"); return;
    case INNOCENT_CONTEXT_RESET: report_lost("the GPU was reset by another context"); return;
    default: report_lost("the GPU was reset"); return;
  }
}

void GpuDevice::wait_idle() {
  if (!make_current()) return;
  gl_.Finish();
  after("glFinish");
}

void GpuDevice::set_label(GLenum identifier, GLuint name, std::string_view label) {
  if (gl_.ObjectLabel == nullptr || name == 0) return;
  gl_.ObjectLabel(identifier, name, static_cast<GLsizei>(label.size()), label.data());
}

std::string GpuDevice::object_label(ObjectKind kind, GLuint name) {
  if (gl_.GetObjectLabel == nullptr || name == 0 || !make_current()) return {};
  // Holds labels of up to 255 characters and the terminator; GL cuts longer ones to fit. The clamp
  // keeps a negative or too large length from reaching the string constructor.
  char buffer[256] = {};
  GLsizei length = 0;
  gl_.GetObjectLabel(label_namespace(kind), name, sizeof buffer, &length, buffer);
  return std::string(buffer, static_cast<std::size_t>(std::clamp<GLsizei>(length, 0, sizeof buffer)));
}

void GpuDevice::release(ObjectKind kind, GLuint name) {
  if (!make_current()) return;  // a lost context took its objects with it
  switch (kind) {
    case ObjectKind::Texture: gl_.DeleteTextures(1, &name); break;
    case ObjectKind::Sampler: gl_.DeleteSamplers(1, &name); break;
    case ObjectKind::Buffer: gl_.DeleteBuffers(1, &name); break;
    case ObjectKind::Program: gl_.DeleteProgram(name); break;
    case ObjectKind::Framebuffer: gl_.DeleteFramebuffers(1, &name); break;
    case ObjectKind::VertexArray: gl_.DeleteVertexArrays(1, &name); break;
  }
  after("delete");
}

Texture GpuDevice::create_texture(std::string_view label, std::uint32_t width, std::uint32_t height) {
  if (!make_current()) return {};
  GLuint name = 0;
  gl_.GenTextures(1, &name);
  gl_.BindTexture(TEXTURE_2D, name);
  // Immutable storage of a single level keeps the texture complete under the mipmap filters that
  // create_sampler sets.
  gl_.TexStorage2D(TEXTURE_2D, 1, RGBA8, static_cast<GLsizei>(width), static_cast<GLsizei>(height));
  set_label(TEXTURE_OBJECT, name, label);
  gl_.BindTexture(TEXTURE_2D, 0);
  after("glTexStorage2D");
  return Texture(this, name);
}

// Expects width * height * 4 bytes, tightly packed: 64 by 16 pixels is 4096 bytes. The pointer is
// read during the call, so the caller may free the pixels afterwards.
void GpuDevice::write_texture(const Texture& texture, std::uint32_t width, std::uint32_t height,
                              const std::uint8_t* rgba) {
  if (!make_current()) return;
  gl_.BindTexture(TEXTURE_2D, texture.name());
  gl_.PixelStorei(UNPACK_ROW_LENGTH, 0);
  gl_.TexSubImage2D(TEXTURE_2D, 0, 0, 0, static_cast<GLsizei>(width), static_cast<GLsizei>(height), RGBA,
                    UNSIGNED_BYTE, rgba);
  gl_.BindTexture(TEXTURE_2D, 0);
  after("glTexSubImage2D");
}

Sampler GpuDevice::create_sampler(const SamplerDescriptor& d) {
  if (!make_current()) return {};
  GLuint name = 0;
  gl_.GenSamplers(1, &name);
  const bool linear_mip = d.mipmap == FilterMode::Linear;
  // Picks one of four values from the two choices: min Linear with mipmap Nearest gives
  // LINEAR_MIPMAP_NEAREST. The magnification filter below has no mipmap part, since magnifying
  // uses the base level.
  const GLenum min = d.min == FilterMode::Linear ? (linear_mip ? 0x2703 /* LINEAR_MIPMAP_LINEAR */ : LINEAR_MIPMAP_NEAREST)
                                                 : (linear_mip ? 0x2702 /* NEAREST_MIPMAP_LINEAR */ : NEAREST_MIPMAP_NEAREST);
  gl_.SamplerParameteri(name, TEXTURE_MIN_FILTER, static_cast<GLint>(min));
  gl_.SamplerParameteri(name, TEXTURE_MAG_FILTER, d.mag == FilterMode::Linear ? LINEAR : NEAREST);
  for (GLenum wrap : {TEXTURE_WRAP_S, TEXTURE_WRAP_T, TEXTURE_WRAP_R})
    gl_.SamplerParameteri(name, wrap, CLAMP_TO_EDGE);
  gl_.SamplerParameterf(name, TEXTURE_MIN_LOD, d.lod_min_clamp);
  gl_.SamplerParameterf(name, TEXTURE_MAX_LOD, d.lod_max_clamp);
  set_label(SAMPLER_OBJECT, name, d.label);
  after("glSamplerParameter");
  return Sampler(this, name);
}

std::expected<Program, std::string> GpuDevice::create_program(std::string_view label, std::string_view vertex,
                                                              std::string_view fragment) {
  if (!make_current()) return std::unexpected(std::string("the GPU context is unavailable"));
  // Returns a shader name that the caller must delete, or deletes it and returns the driver's log
  // cut to 1024 bytes. The source goes in with its length, since a string_view needn't end in a
  // null character.
  auto compile = [&](GLenum kind, std::string_view source) -> std::expected<GLuint, std::string> {
    const GLuint shader = gl_.CreateShader(kind);
    const GLchar* text = source.data();
    const GLint length = static_cast<GLint>(source.size());
    gl_.ShaderSource(shader, 1, &text, &length);
    gl_.CompileShader(shader);
    GLint ok = 0;
    gl_.GetShaderiv(shader, COMPILE_STATUS, &ok);
    if (ok) return shader;
    std::string log(1024, '\0');
    GLsizei written = 0;
    gl_.GetShaderInfoLog(shader, static_cast<GLsizei>(log.size()), &written, log.data());
    log.resize(static_cast<std::size_t>(std::clamp<GLsizei>(written, 0, 1024)));
    gl_.DeleteShader(shader);
    return std::unexpected(fmt::format("{} shader of {} does not compile: {}",
                                       kind == VERTEX_SHADER ? "vertex" : "fragment", label, log));
  };
  auto vs = compile(VERTEX_SHADER, vertex);
  if (!vs) return std::unexpected(vs.error());
  auto fs = compile(FRAGMENT_SHADER, fragment);
  if (!fs) {
    gl_.DeleteShader(*vs);
    return std::unexpected(fs.error());
  }
  // The wrapper takes the name from here, so the failing link below returns without an explicit
  // delete.
  Program program(this, gl_.CreateProgram());
  gl_.AttachShader(program.name(), *vs);
  gl_.AttachShader(program.name(), *fs);
  gl_.LinkProgram(program.name());
  // Deleting an attached shader only marks it; GL frees it together with the program, so these two
  // calls serve both link outcomes.
  gl_.DeleteShader(*vs);
  gl_.DeleteShader(*fs);
  GLint ok = 0;
  gl_.GetProgramiv(program.name(), LINK_STATUS, &ok);
  if (!ok) {
    std::string log(1024, '\0');
    GLsizei written = 0;
    gl_.GetProgramInfoLog(program.name(), static_cast<GLsizei>(log.size()), &written, log.data());
    log.resize(static_cast<std::size_t>(std::clamp<GLsizei>(written, 0, 1024)));
    return std::unexpected(fmt::format("{} does not link: {}", label, log));
  }
  set_label(PROGRAM_OBJECT, program.name(), label);
  after("glLinkProgram");
  return program;
}

VertexArray GpuDevice::create_vertex_array(std::string_view label) {
  if (!make_current()) return {};
  GLuint name = 0;
  gl_.GenVertexArrays(1, &name);
  gl_.BindVertexArray(name);  // a vertex array exists for labelling only once it was bound
  gl_.BindVertexArray(0);
  set_label(VERTEX_ARRAY_OBJECT, name, label);
  after("glGenVertexArrays");
  return VertexArray(this, name);
}

Buffer GpuDevice::create_vertex_buffer(std::string_view label, std::span<const std::uint8_t> contents) {
  if (!make_current()) return {};
  GLuint name = 0;
  gl_.GenBuffers(1, &name);
  gl_.BindBuffer(ARRAY_BUFFER, name);
  gl_.BufferData(ARRAY_BUFFER, static_cast<GLsizeiptr>(contents.size()), contents.data(), STREAM_DRAW);
  set_label(BUFFER_OBJECT, name, label);
  gl_.BindBuffer(ARRAY_BUFFER, 0);
  after("glBufferData");
  return Buffer(this, name);
}

Buffer GpuDevice::create_readback_buffer(std::string_view label, std::uint64_t size) {
  if (!make_current()) return {};
  GLuint name = 0;
  gl_.GenBuffers(1, &name);
  gl_.BindBuffer(PIXEL_PACK_BUFFER, name);
  gl_.BufferData(PIXEL_PACK_BUFFER, static_cast<GLsizeiptr>(size), nullptr, STREAM_READ);
  set_label(BUFFER_OBJECT, name, label);
  gl_.BindBuffer(PIXEL_PACK_BUFFER, 0);
  after("glBufferData");
  return Buffer(this, name);
}

std::expected<Framebuffer, std::string> GpuDevice::create_framebuffer(std::string_view label, const Texture& color) {
  if (!make_current()) return std::unexpected(std::string("the GPU context is unavailable"));
  GLuint name = 0;
  gl_.GenFramebuffers(1, &name);
  Framebuffer framebuffer(this, name);
  gl_.BindFramebuffer(FRAMEBUFFER, name);
  gl_.FramebufferTexture2D(FRAMEBUFFER, COLOR_ATTACHMENT0, TEXTURE_2D, color.name(), 0);
  // Taken while the framebuffer is still bound, since the check applies to the binding; the result
  // is judged only after the unbind, so the failing path leaves nothing bound.
  const GLenum status = gl_.CheckFramebufferStatus(FRAMEBUFFER);
  set_label(FRAMEBUFFER_OBJECT, name, label);
  gl_.BindFramebuffer(FRAMEBUFFER, 0);
  after("glFramebufferTexture2D");
  if (status != FRAMEBUFFER_COMPLETE)
    return std::unexpected(fmt::format("framebuffer {} is incomplete (status 0x{:04X})", label, status));
  return framebuffer;
}

void GpuDevice::begin_render_pass(const Framebuffer& target, std::uint32_t width, std::uint32_t height,
                                  const double (&clear)[4]) {
  if (!make_current()) return;
  gl_.BindFramebuffer(FRAMEBUFFER, target.name());
  gl_.Viewport(0, 0, static_cast<GLsizei>(width), static_cast<GLsizei>(height));
  // Clear obeys the scissor, so a rectangle left from earlier would leave part of the target
  // uncleared. The test is then enabled over the whole target, and set_scissor can narrow it.
  gl_.Disable(SCISSOR_TEST);
  gl_.ClearColor(static_cast<GLfloat>(clear[0]), static_cast<GLfloat>(clear[1]), static_cast<GLfloat>(clear[2]),
                 static_cast<GLfloat>(clear[3]));
  gl_.Clear(COLOR_BUFFER_BIT);
  gl_.Enable(SCISSOR_TEST);
  gl_.Scissor(0, 0, static_cast<GLsizei>(width), static_cast<GLsizei>(height));
  gl_.ActiveTexture(TEXTURE0);
  after("glClear");
}

// Like the other pass methods it doesn't call make_current, so it has to run between
// begin_render_pass and end_render_pass on the same thread. Blending is set either way, as the
// state of the previous pipeline would otherwise remain.
void GpuDevice::set_pipeline(const RenderPipeline& pipeline) {
  gl_.UseProgram(pipeline.program != nullptr ? pipeline.program->name() : 0);
  if (!pipeline.blend) {
    gl_.Disable(BLEND);
  } else {
    const BlendState& b = *pipeline.blend;
    gl_.Enable(BLEND);
    gl_.BlendFuncSeparate(blend_factor(b.color.src), blend_factor(b.color.dst), blend_factor(b.alpha.src),
                          blend_factor(b.alpha.dst));
    gl_.BlendEquationSeparate(blend_operation(b.color.operation), blend_operation(b.alpha.operation));
  }
  after("set_pipeline");
}

void GpuDevice::set_blend_constant(float c) {
  gl_.BlendColor(c, c, c, c);
  after("glBlendColor");
}

void GpuDevice::set_vertex_buffer(const VertexArray& vertex_array, const Buffer& buffer, const VertexLayout& layout) {
  gl_.BindVertexArray(vertex_array.name());
  // VertexAttribPointer records the buffer bound at this moment, so it must be bound before the
  // loop. The offset travels as a pointer: with stride 16, an attribute at offset 8 starts at
  // bytes 8, 24 and 40.
  gl_.BindBuffer(ARRAY_BUFFER, buffer.name());
  for (const VertexAttribute& a : layout.attributes) {
    gl_.EnableVertexAttribArray(a.location);
    gl_.VertexAttribPointer(a.location, static_cast<GLint>(a.components), FLOAT, 0,
                            static_cast<GLsizei>(layout.stride),
                            reinterpret_cast<const void*>(static_cast<std::uintptr_t>(a.offset)));
  }
  after("glVertexAttribPointer");
}

// Row 0 is the one that copy_target_to_buffer writes first. There is no error check here; without
// debug output an error stays pending until the next call of after, such as the one in draw.
void GpuDevice::set_scissor(std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height) {
  gl_.Scissor(static_cast<GLint>(x), static_cast<GLint>(y), static_cast<GLsizei>(width),
              static_cast<GLsizei>(height));
}

// Texture and sampler meet on unit 0: BindTexture uses the active unit, which begin_render_pass
// sets to TEXTURE0, and a bound sampler overrides the texture's own filters.
void GpuDevice::set_bind_group(const BindGroup& group) {
  gl_.BindTexture(TEXTURE_2D, group.texture);
  gl_.BindSampler(0, group.sampler);
}

// Uses the program, vertex array, texture and scissor set before. Three vertices make a triangle,
// so a remainder of one or two draws nothing.
void GpuDevice::draw(std::uint32_t first_vertex, std::uint32_t vertex_count) {
  gl_.DrawArrays(TRIANGLES, static_cast<GLint>(first_vertex), static_cast<GLsizei>(vertex_count));
  after("glDrawArrays");
}

void GpuDevice::end_render_pass() {
  gl_.BindVertexArray(0);
  gl_.BindBuffer(ARRAY_BUFFER, 0);
  gl_.BindTexture(TEXTURE_2D, 0);
  gl_.BindSampler(0, 0);
  gl_.UseProgram(0);
  gl_.Disable(SCISSOR_TEST);
  gl_.Disable(BLEND);
  after("end_render_pass");
}

void GpuDevice::copy_target_to_buffer(const Framebuffer& target, const Buffer& buffer, std::uint32_t width,
                                      std::uint32_t height, std::uint32_t padded_row_bytes) {
  if (!make_current()) return;
  gl_.BindFramebuffer(READ_FRAMEBUFFER, target.name());
  gl_.BindBuffer(PIXEL_PACK_BUFFER, buffer.name());
  // The row length is in pixels: 100 pixels take 400 bytes, and with rows padded to 512 the value
  // is 128. The padded size must be a multiple of 4 and at least width * 4.
  gl_.PixelStorei(PACK_ROW_LENGTH, static_cast<GLint>(padded_row_bytes / 4));
  // With a pack buffer bound, the null pointer is offset 0 in that buffer, and the call can return
  // before the pixels have arrived.
  gl_.ReadPixels(0, 0, static_cast<GLsizei>(width), static_cast<GLsizei>(height), RGBA, UNSIGNED_BYTE, nullptr);
  gl_.PixelStorei(PACK_ROW_LENGTH, 0);
  gl_.BindBuffer(PIXEL_PACK_BUFFER, 0);
  gl_.BindFramebuffer(FRAMEBUFFER, 0);
  // Hands the copy to the GPU now, so it can proceed before map_read waits for it.
  gl_.Flush();
  after("glReadPixels");
}

std::expected<std::span<const std::uint8_t>, std::string> GpuDevice::map_read(const Buffer& buffer,
                                                                              std::uint64_t size) {
  if (!make_current()) return std::unexpected(std::string("the GPU context is unavailable"));
  // One-shot: the exchange clears the flag, so only the next mapping fails, and the buffer isn't
  // touched.
  if (std::exchange(fail_next_map_, false)) return std::unexpected(std::string("map failed (injected)"));
  gl_.BindBuffer(PIXEL_PACK_BUFFER, buffer.name());
  void* p = gl_.MapBufferRange(PIXEL_PACK_BUFFER, 0, static_cast<GLsizeiptr>(size), MAP_READ_BIT);
  if (p == nullptr) {
    const GLenum error = gl_.GetError();
    gl_.BindBuffer(PIXEL_PACK_BUFFER, 0);
    return std::unexpected(fmt::format("map failed ({})", gl_error_name(error)));
  }
  // The span points into driver memory and ends with unmap, which must come before GL uses the
  // buffer again. The binding is left in place; unmap binds the buffer anew.
  return std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(p), static_cast<std::size_t>(size));
}

void GpuDevice::unmap(const Buffer& buffer) {
  if (!make_current()) return;
  gl_.BindBuffer(PIXEL_PACK_BUFFER, buffer.name());
  gl_.UnmapBuffer(PIXEL_PACK_BUFFER);
  gl_.BindBuffer(PIXEL_PACK_BUFFER, 0);
  after("glUnmapBuffer");
}

void GpuDevice::provoke_error_for_test() {
  if (!make_current()) return;
  // Raises an error by the ordinary route: through debug_message with debug output on, otherwise
  // through after as "GL_INVALID_ENUM in glEnable".
  gl_.Enable(0xFFFF);
  after("glEnable");
}

}  // namespace quillmere::platform::gpu
