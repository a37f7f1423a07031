/*
 * Describes OpenGL ES and EGL as plain C++ data: type aliases, typed constants and one table of
 * function pointers for each library. The function lists are X-macros, so a single row yields both
 * the struct member here and the lookup code in gpu_device.cpp. The pointers start out null and
 * are filled by GpuInstance::load; a call through one before that would jump to a null address. GL
 * and EGL have separate namespaces because names such as Api, VENDOR and CONTEXT_LOST occur in
 * both with different meanings.
 */
#pragma once
// The part of OpenGL ES 3 and EGL that the renderer uses, declared here so that nothing GPU-related is
// needed at build time: the types, the enum values and the entry points, which `gpu_device.cpp` looks up
// at run time (dlopen and eglGetProcAddress). A machine without EGL or GLES still loads the engine and
// gets a GPU failure at renderer creation instead.

#include <cstddef>
#include <cstdint>

namespace quillmere::platform::gpu::gl {

using GLenum = unsigned int;
using GLboolean = unsigned char;
using GLbitfield = unsigned int;
using GLint = int;
using GLuint = unsigned int;
using GLsizei = int;
using GLfloat = float;
using GLchar = char;
using GLubyte = unsigned char;
using GLintptr = std::intptr_t;
using GLsizeiptr = std::intptr_t;
using GLint64 = std::int64_t;

using GLDEBUGPROC = void (*)(GLenum source, GLenum type, GLuint id, GLenum severity, GLsizei length,
                             const GLchar* message, const void* user);

inline constexpr GLenum NO_ERROR = 0;
// The codes from here to CONTEXT_LOST are results of GetError. gl_error_name gives them their GL_
// names; a code not listed there is printed in hexadecimal, so a new constant needs a case in that
// switch to show up by name.
inline constexpr GLenum INVALID_ENUM = 0x0500;
inline constexpr GLenum INVALID_VALUE = 0x0501;
inline constexpr GLenum INVALID_OPERATION = 0x0502;
inline constexpr GLenum OUT_OF_MEMORY = 0x0505;
inline constexpr GLenum INVALID_FRAMEBUFFER_OPERATION = 0x0506;
// egl::CONTEXT_LOST has another value, 0x300E, and comes from a different GetError. Compare this
// one only with GL results and write the namespace out where both are visible.
inline constexpr GLenum CONTEXT_LOST = 0x0507;

// Names for GetString. The first three form the adapter's description, and the fourth yields a
// single space-separated list that has_token searches.
inline constexpr GLenum VENDOR = 0x1F00;
inline constexpr GLenum RENDERER = 0x1F01;
inline constexpr GLenum VERSION = 0x1F02;
inline constexpr GLenum EXTENSIONS = 0x1F03;
// Read through GetIntegerv and folded into one number with the minor version, major * 10 + minor,
// so ES 3.2 compares as 32.
inline constexpr GLenum MAJOR_VERSION = 0x821B;
inline constexpr GLenum MINOR_VERSION = 0x821C;

// Limits.
inline constexpr GLenum MAX_TEXTURE_SIZE = 0x0D33;
inline constexpr GLenum MAX_3D_TEXTURE_SIZE = 0x8073;
inline constexpr GLenum MAX_ARRAY_TEXTURE_LAYERS = 0x88FF;
inline constexpr GLenum MAX_TEXTURE_IMAGE_UNITS = 0x8872;
inline constexpr GLenum MAX_VERTEX_UNIFORM_BLOCKS = 0x8A2B;
inline constexpr GLenum MAX_FRAGMENT_UNIFORM_BLOCKS = 0x8A2D;
inline constexpr GLenum MAX_UNIFORM_BLOCK_SIZE = 0x8A30;
inline constexpr GLenum MAX_VERTEX_ATTRIBS = 0x8869;
inline constexpr GLenum MAX_VARYING_COMPONENTS = 0x8B4B;
// Only asked of a context of version 3.1 or later. On 3.0 the enum is unknown, so the query would
// raise INVALID_ENUM and leave the result at 0, which would read as a limit of nothing.
inline constexpr GLenum MAX_VERTEX_ATTRIB_STRIDE = 0x82E5;     // ES 3.1
inline constexpr GLenum MAX_VERTEX_ATTRIB_BINDINGS = 0x82DA;   // ES 3.1
inline constexpr GLenum UNIFORM_BUFFER_OFFSET_ALIGNMENT = 0x8A34;
inline constexpr GLenum SHADER_STORAGE_BUFFER_OFFSET_ALIGNMENT = 0x90DF;  // ES 3.1

// Textures and samplers.
inline constexpr GLenum TEXTURE_2D = 0x0DE1;
// The enum for unit 0, as ActiveTexture takes it. BindSampler and a sampler uniform take the plain
// index instead, so the same unit is TEXTURE0 in one call and 0 in the other.
inline constexpr GLenum TEXTURE0 = 0x84C0;
inline constexpr GLenum RGBA = 0x1908;
// TexStorage2D needs this sized format for the storage, while RGBA with UNSIGNED_BYTE describes
// the pixels in client memory: four bytes each, so a row of 100 pixels is 400 bytes.
inline constexpr GLenum RGBA8 = 0x8058;
inline constexpr GLenum UNSIGNED_BYTE = 0x1401;
inline constexpr GLenum FLOAT = 0x1406;
inline constexpr GLenum TEXTURE_MAG_FILTER = 0x2800;
inline constexpr GLenum TEXTURE_MIN_FILTER = 0x2801;
inline constexpr GLenum TEXTURE_WRAP_S = 0x2802;
inline constexpr GLenum TEXTURE_WRAP_T = 0x2803;
inline constexpr GLenum TEXTURE_WRAP_R = 0x8072;
inline constexpr GLenum TEXTURE_MIN_LOD = 0x813A;
inline constexpr GLenum TEXTURE_MAX_LOD = 0x813B;
inline constexpr GLenum NEAREST = 0x2600;
inline constexpr GLenum LINEAR = 0x2601;
// In these names the first word is the filter within a level and the last the choice between
// levels. The two variants ending in MIPMAP_LINEAR are written as literals in create_sampler.
inline constexpr GLenum NEAREST_MIPMAP_NEAREST = 0x2700;
inline constexpr GLenum LINEAR_MIPMAP_NEAREST = 0x2701;
inline constexpr GLenum CLAMP_TO_EDGE = 0x812F;
// The alignment pair counts bytes and the row length pair counts pixels. A row length of 0 means
// that rows are as long as the transferred width.
inline constexpr GLenum UNPACK_ALIGNMENT = 0x0CF5;
inline constexpr GLenum UNPACK_ROW_LENGTH = 0x0CF2;
inline constexpr GLenum PACK_ALIGNMENT = 0x0D05;
// Lets ReadPixels leave padding after a row: for 4-byte pixels and rows 512 bytes apart the value
// is 128.
inline constexpr GLenum PACK_ROW_LENGTH = 0x0D02;

// Buffers.
inline constexpr GLenum ARRAY_BUFFER = 0x8892;
// While a buffer is bound here, ReadPixels writes into it and takes its pointer argument as an
// offset. A binding left behind would redirect a later read meant for client memory.
inline constexpr GLenum PIXEL_PACK_BUFFER = 0x88EB;
inline constexpr GLenum STREAM_DRAW = 0x88E0;
inline constexpr GLenum STREAM_READ = 0x88E1;
// Asked for alone, without an unsynchronized flag, so mapping waits for GPU writes to the buffer
// that are still pending.
inline constexpr GLbitfield MAP_READ_BIT = 0x0001;

// Shaders.
inline constexpr GLenum FRAGMENT_SHADER = 0x8B30;
inline constexpr GLenum VERTEX_SHADER = 0x8B31;
// Compiling and linking report failure through these statuses, not through GetError, so
// create_program has to ask for each one.
inline constexpr GLenum COMPILE_STATUS = 0x8B81;
inline constexpr GLenum LINK_STATUS = 0x8B82;
inline constexpr GLenum INFO_LOG_LENGTH = 0x8B84;

// Framebuffers and drawing.
inline constexpr GLenum FRAMEBUFFER = 0x8D40;
// Binds only the source of ReadPixels; FRAMEBUFFER sets the draw and the read binding together,
// which is how copy_target_to_buffer clears both.
inline constexpr GLenum READ_FRAMEBUFFER = 0x8CA8;
inline constexpr GLenum COLOR_ATTACHMENT0 = 0x8CE0;
inline constexpr GLenum FRAMEBUFFER_COMPLETE = 0x8CD5;
inline constexpr GLbitfield COLOR_BUFFER_BIT = 0x00004000;
inline constexpr GLenum TRIANGLES = 0x0004;
inline constexpr GLenum BLEND = 0x0BE2;
// Clips Clear as well as draws, so begin_render_pass turns it off around the clear.
inline constexpr GLenum SCISSOR_TEST = 0x0C11;
inline constexpr GLenum CULL_FACE = 0x0B44;
inline constexpr GLenum DEPTH_TEST = 0x0B71;
inline constexpr GLenum DITHER = 0x0BD0;
inline constexpr GLenum CCW = 0x0901;
inline constexpr GLenum ZERO = 0;
inline constexpr GLenum ONE = 1;
inline constexpr GLenum SRC_ALPHA = 0x0302;
inline constexpr GLenum ONE_MINUS_SRC_ALPHA = 0x0303;
inline constexpr GLenum CONSTANT_COLOR = 0x8001;
inline constexpr GLenum ONE_MINUS_CONSTANT_COLOR = 0x8002;
inline constexpr GLenum FUNC_ADD = 0x8006;
// Computes destination times its factor minus source times its factor; the order of the operands
// is the reverse of a plain subtract.
inline constexpr GLenum FUNC_REVERSE_SUBTRACT = 0x800B;

// Debug output and robustness (KHR_debug, EXT/KHR_robustness, both core in ES 3.2).
inline constexpr GLenum DEBUG_OUTPUT = 0x92E0;
// Without it a driver may call the debug callback later or from another thread; debug_message uses
// the device without a lock.
inline constexpr GLenum DEBUG_OUTPUT_SYNCHRONOUS = 0x8242;
inline constexpr GLenum DEBUG_TYPE_ERROR = 0x824C;
// Object names are unique only within a kind: texture 1 and buffer 1 can exist together, so a
// label call has to pass one of these next to the name.
inline constexpr GLenum BUFFER_OBJECT = 0x82E0;  // object label namespaces
inline constexpr GLenum SHADER_OBJECT = 0x82E1;
inline constexpr GLenum PROGRAM_OBJECT = 0x82E2;
inline constexpr GLenum VERTEX_ARRAY_OBJECT = 0x8074;
inline constexpr GLenum SAMPLER_OBJECT = 0x82E6;
inline constexpr GLenum TEXTURE_OBJECT = 0x1702;   // GL_TEXTURE
inline constexpr GLenum FRAMEBUFFER_OBJECT = 0x8D40;  // GL_FRAMEBUFFER
inline constexpr GLenum GUILTY_CONTEXT_RESET = 0x8253;
inline constexpr GLenum INNOCENT_CONTEXT_RESET = 0x8254;
inline constexpr GLenum UNKNOWN_CONTEXT_RESET = 0x8255;

// Every GL entry point we call: X(return type, name, parameter list). Loaded once per process.
#define QM_GL_FUNCTIONS(X)                                                                              \
  X(GLenum, GetError, ())                                                                               \
  X(const GLubyte*, GetString, (GLenum name))                                                           \
  X(void, GetIntegerv, (GLenum pname, GLint* data))                                                     \
  X(void, Enable, (GLenum cap))                                                                         \
  X(void, Disable, (GLenum cap))                                                                        \
  X(void, Finish, ())                                                                                   \
  X(void, Flush, ())                                                                                    \
  X(void, GenTextures, (GLsizei n, GLuint* textures))                                                   \
  X(void, DeleteTextures, (GLsizei n, const GLuint* textures))                                          \
  X(void, BindTexture, (GLenum target, GLuint texture))                                                 \
  X(void, ActiveTexture, (GLenum texture))                                                              \
  X(void, TexStorage2D, (GLenum target, GLsizei levels, GLenum format, GLsizei width, GLsizei height))  \
  X(void, TexSubImage2D, (GLenum target, GLint level, GLint x, GLint y, GLsizei width, GLsizei height,  \
                          GLenum format, GLenum type, const void* pixels))                              \
  X(void, PixelStorei, (GLenum pname, GLint param))                                                     \
  X(void, GenSamplers, (GLsizei n, GLuint* samplers))                                                   \
  X(void, DeleteSamplers, (GLsizei n, const GLuint* samplers))                                          \
  X(void, BindSampler, (GLuint unit, GLuint sampler))                                                   \
  X(void, SamplerParameteri, (GLuint sampler, GLenum pname, GLint param))                               \
  X(void, SamplerParameterf, (GLuint sampler, GLenum pname, GLfloat param))                             \
  X(GLuint, CreateShader, (GLenum type))                                                                \
  X(void, DeleteShader, (GLuint shader))                                                                \
  X(void, ShaderSource, (GLuint shader, GLsizei count, const GLchar* const* text, const GLint* length)) \
  X(void, CompileShader, (GLuint shader))                                                               \
  X(void, GetShaderiv, (GLuint shader, GLenum pname, GLint* param))                                     \
  X(void, GetShaderInfoLog, (GLuint shader, GLsizei size, GLsizei* length, GLchar* log))                \
  X(GLuint, CreateProgram, ())                                                                          \
  X(void, DeleteProgram, (GLuint program))                                                              \
  X(void, AttachShader, (GLuint program, GLuint shader))                                                \
  X(void, LinkProgram, (GLuint program))                                                                \
  X(void, GetProgramiv, (GLuint program, GLenum pname, GLint* param))                                   \
  X(void, GetProgramInfoLog, (GLuint program, GLsizei size, GLsizei* length, GLchar* log))              \
  X(void, UseProgram, (GLuint program))                                                                 \
  X(GLint, GetUniformLocation, (GLuint program, const GLchar* name))                                    \
  X(void, Uniform1i, (GLint location, GLint value))                                                     \
  X(void, GenVertexArrays, (GLsizei n, GLuint* arrays))                                                 \
  X(void, DeleteVertexArrays, (GLsizei n, const GLuint* arrays))                                        \
  X(void, BindVertexArray, (GLuint array))                                                              \
  X(void, VertexAttribPointer, (GLuint index, GLint size, GLenum type, GLboolean normalized,            \
                                GLsizei stride, const void* offset))                                    \
  X(void, EnableVertexAttribArray, (GLuint index))                                                      \
  X(void, GenBuffers, (GLsizei n, GLuint* buffers))                                                     \
  X(void, DeleteBuffers, (GLsizei n, const GLuint* buffers))                                            \
  X(void, BindBuffer, (GLenum target, GLuint buffer))                                                   \
  X(void, BufferData, (GLenum target, GLsizeiptr size, const void* data, GLenum usage))                 \
  X(void*, MapBufferRange, (GLenum target, GLintptr offset, GLsizeiptr length, GLbitfield access))      \
  X(GLboolean, UnmapBuffer, (GLenum target))                                                            \
  X(void, GenFramebuffers, (GLsizei n, GLuint* framebuffers))                                           \
  X(void, DeleteFramebuffers, (GLsizei n, const GLuint* framebuffers))                                  \
  X(void, BindFramebuffer, (GLenum target, GLuint framebuffer))                                         \
  X(void, FramebufferTexture2D, (GLenum target, GLenum attachment, GLenum textarget, GLuint texture,    \
                                 GLint level))                                                          \
  X(GLenum, CheckFramebufferStatus, (GLenum target))                                                    \
  X(void, Viewport, (GLint x, GLint y, GLsizei width, GLsizei height))                                  \
  X(void, Scissor, (GLint x, GLint y, GLsizei width, GLsizei height))                                   \
  X(void, ClearColor, (GLfloat r, GLfloat g, GLfloat b, GLfloat a))                                     \
  X(void, Clear, (GLbitfield mask))                                                                     \
  X(void, ColorMask, (GLboolean r, GLboolean g, GLboolean b, GLboolean a))                              \
  X(void, FrontFace, (GLenum mode))                                                                     \
  X(void, BlendFuncSeparate, (GLenum src_rgb, GLenum dst_rgb, GLenum src_alpha, GLenum dst_alpha))      \
  X(void, BlendEquationSeparate, (GLenum mode_rgb, GLenum mode_alpha))                                  \
  X(void, BlendColor, (GLfloat r, GLfloat g, GLfloat b, GLfloat a))                                     \
  X(void, DrawArrays, (GLenum mode, GLint first, GLsizei count))                                        \
  X(void, ReadPixels, (GLint x, GLint y, GLsizei width, GLsizei height, GLenum format, GLenum type,      \
                       void* pixels))

// Entry points of extensions that ES 3.2 made core; looked up under the core name first, then with the
// extension suffix. Absent ones stay null and the device works without them.
#define QM_GL_OPTIONAL_FUNCTIONS(X)                                                                     \
  X(void, DebugMessageCallback, (GLDEBUGPROC callback, const void* user), "KHR")                        \
  X(void, ObjectLabel, (GLenum identifier, GLuint name, GLsizei length, const GLchar* label), "KHR")    \
  X(void, GetObjectLabel, (GLenum identifier, GLuint name, GLsizei size, GLsizei* length, GLchar* label), \
    "KHR")                                                                                              \
  X(GLenum, GetGraphicsResetStatus, (), "EXT")

// Starts as nulls and can be copied. A device keeps its own copy, in which request_device can null
// optional entries that the context doesn't support without changing the shared table.
struct Api {
// X(void, Flush, ()) becomes the member void(*Flush)() = nullptr. The parameter lists keep their
// own parentheses so that their commas don't split the macro arguments.
#define QM_GL_MEMBER(ret, name, params) ret(*name) params = nullptr;
// Drops the suffix: the member has the core name whichever symbol load finds, so callers need to
// check only one pointer.
#define QM_GL_OPTIONAL_MEMBER(ret, name, params, suffix) ret(*name) params = nullptr;
  QM_GL_FUNCTIONS(QM_GL_MEMBER)
  QM_GL_OPTIONAL_FUNCTIONS(QM_GL_OPTIONAL_MEMBER)
#undef QM_GL_MEMBER
#undef QM_GL_OPTIONAL_MEMBER
};

}  // namespace quillmere::platform::gpu::gl

namespace quillmere::platform::gpu::egl {

using EGLDisplay = void*;
using EGLConfig = void*;
using EGLContext = void*;
using EGLSurface = void*;
using EGLBoolean = unsigned int;
using EGLint = std::int32_t;
using EGLenum = unsigned int;
using EGLAttrib = std::intptr_t;

inline constexpr EGLint SUCCESS = 0x3000;
inline constexpr EGLint CONTEXT_LOST = 0x300E;
// Ends an attribute list. Without it the driver would read past the end of the array.
inline constexpr EGLint NONE = 0x3038;
inline constexpr EGLint VENDOR = 0x3053;
inline constexpr EGLint VERSION = 0x3054;
inline constexpr EGLint EXTENSIONS = 0x3055;
inline constexpr EGLenum OPENGL_ES_API = 0x30A0;
inline constexpr EGLint RENDERABLE_TYPE = 0x3040;
inline constexpr EGLint OPENGL_ES3_BIT = 0x0040;
inline constexpr EGLint CONTEXT_MAJOR_VERSION = 0x3098;
inline constexpr EGLint CONTEXT_MINOR_VERSION = 0x30FB;
// Valid only on a display that lists EGL_EXT_create_context_robustness; otherwise context creation
// fails on the unknown attribute.
inline constexpr EGLint CONTEXT_OPENGL_RESET_NOTIFICATION_STRATEGY_EXT = 0x3138;
inline constexpr EGLint LOSE_CONTEXT_ON_RESET_EXT = 0x31BF;
inline constexpr EGLenum PLATFORM_SURFACELESS_MESA = 0x31DD;
inline constexpr EGLDisplay NO_DISPLAY = nullptr;
inline constexpr EGLContext NO_CONTEXT = nullptr;
inline constexpr EGLSurface NO_SURFACE = nullptr;
// Accepted by CreateContext only when the display has a no-config extension; otherwise
// request_adapter has to choose a configuration first.
inline constexpr EGLConfig NO_CONFIG = nullptr;

// Required entry points: load fails with the name of the first row it can't resolve. A function
// that some drivers lack must stay out of this list, as the platform display calls in Api do.
#define QM_EGL_FUNCTIONS(X)                                                                          \
  X(EGLint, GetError, ())                                                                            \
  X(const char*, QueryString, (EGLDisplay display, EGLint name))                                     \
  X(EGLDisplay, GetDisplay, (void* native_display))                                                  \
  X(EGLBoolean, Initialize, (EGLDisplay display, EGLint* major, EGLint* minor))                      \
  X(EGLBoolean, BindAPI, (EGLenum api))                                                              \
  X(EGLBoolean, ChooseConfig, (EGLDisplay display, const EGLint* attribs, EGLConfig* configs,        \
                               EGLint size, EGLint* count))                                          \
  X(EGLContext, CreateContext, (EGLDisplay display, EGLConfig config, EGLContext share,              \
                                const EGLint* attribs))                                              \
  X(EGLBoolean, DestroyContext, (EGLDisplay display, EGLContext context))                            \
  X(EGLBoolean, MakeCurrent, (EGLDisplay display, EGLSurface draw, EGLSurface read, EGLContext context)) \
  X(EGLContext, GetCurrentContext, ())

// Reached through GpuInstance::egl() and shared by adapters and devices, which keep no copy of it,
// unlike the GL table.
struct Api {
#define QM_EGL_MEMBER(ret, name, params) ret(*name) params = nullptr;
  QM_EGL_FUNCTIONS(QM_EGL_MEMBER)
#undef QM_EGL_MEMBER
  // EGL 1.5 core, else EXT_platform_base; null when neither exists.
  EGLDisplay (*GetPlatformDisplay)(EGLenum platform, void* native_display, const EGLAttrib* attribs) = nullptr;
  // The attribute types differ: the core call takes pointer-sized EGLAttrib, the extension 32-bit
  // EGLint. One pointer type can't serve both, so a list with entries would have to be built for
  // each.
  EGLDisplay (*GetPlatformDisplayEXT)(EGLenum platform, void* native_display, const EGLint* attribs) = nullptr;
};

}  // namespace quillmere::platform::gpu::egl
