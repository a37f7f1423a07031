/* The C interface of libengine_quillmere: the one header a host needs. */
#ifndef QUILLMERE_ENGINE_H
#define QUILLMERE_ENGINE_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define HXMVK_EXPORT __attribute__((visibility("default")))
#else
#define HXMVK_EXPORT
#endif

#ifdef __cplusplus
#define HXMVK_STATIC_ASSERT(condition, message) static_assert(condition, message)
#define HXMVK_NOEXCEPT noexcept
extern "C" {
#else
#define HXMVK_STATIC_ASSERT(condition, message) _Static_assert(condition, message)
#define HXMVK_NOEXCEPT
#endif

/* Status codes returned by the exports. -3 is not used. */
enum {
  HXMVK_OK = 0,
  HXMVK_BAD_ARGUMENT = -1,       /* null pointer, text not UTF-8, value out of range, bad configuration */
  HXMVK_INVALID_HANDLE = -2,     /* null session handle */
  HXMVK_ENGINE_ERROR = -4,       /* an engine failure of no more specific kind */
  HXMVK_HOST_POLICY = -5,        /* file access refused by the sandbox or the roots */
  HXMVK_FONT_ERROR = -6,         /* font or glyph failure */
  HXMVK_GPU_ERROR = -7,          /* GPU, surface or device failure */
  HXMVK_AUDIO_ERROR = -8,        /* audio failure */
  HXMVK_VM_ERROR = -9,           /* failure of the game's virtual machine */
  HXMVK_UNSUPPORTED = -10,       /* a feature the engine does not offer */
  HXMVK_PANIC = -11,             /* an internal fault was caught */
  HXMVK_ENGINE_STOPPED = -12     /* the engine thread is gone, could not start, or the session faulted */
};

/* Option bits of EngineConfig.options; a value above 7 is refused. */
enum {
  HXMVK_OPTION_SILENT = 1u << 0,         /* no audio output */
  HXMVK_OPTION_STRICT_OPCODES = 1u << 1, /* an unknown opcode stops its VM thread instead of being skipped */
  HXMVK_OPTION_INPUT_TRACE = 1u << 2     /* input routes and gate decisions are reported as events */
};

/* The record given to hxmvk_create. The host keeps ownership of it and of every text it points to; all
   may be freed when the call returns. A text counts as absent when it is NULL, empty or not UTF-8. */
typedef struct EngineConfig {
  const char* resource_root;       /* the game folder; required */
  const char* user_root;           /* the folder for saves and settings; required */
  const char* primary_font_path;   /* optional */
  int32_t primary_face_index;
  uint32_t text_encoding;          /* 0 automatic, 1 GBK, 2 Korean (cp949), 3 Cyrillic (cp1251), 4 UTF-8 */
  uint32_t options;                /* HXMVK_OPTION_* bits */
  uint32_t sample_rate;            /* audio output rate in Hz; 0 means 48000 */
  const char* secondary_font_path; /* optional */
  int32_t secondary_face_index;
} EngineConfig;

HXMVK_STATIC_ASSERT(sizeof(void*) == 8, "the host interface is defined for 64-bit hosts");
HXMVK_STATIC_ASSERT(sizeof(EngineConfig) == 56, "EngineConfig is 56 bytes");
HXMVK_STATIC_ASSERT(offsetof(EngineConfig, resource_root) == 0, "EngineConfig layout");
HXMVK_STATIC_ASSERT(offsetof(EngineConfig, user_root) == 8, "EngineConfig layout");
HXMVK_STATIC_ASSERT(offsetof(EngineConfig, primary_font_path) == 16, "EngineConfig layout");
HXMVK_STATIC_ASSERT(offsetof(EngineConfig, primary_face_index) == 24, "EngineConfig layout");
HXMVK_STATIC_ASSERT(offsetof(EngineConfig, text_encoding) == 28, "EngineConfig layout");
HXMVK_STATIC_ASSERT(offsetof(EngineConfig, options) == 32, "EngineConfig layout");
HXMVK_STATIC_ASSERT(offsetof(EngineConfig, sample_rate) == 36, "EngineConfig layout");
HXMVK_STATIC_ASSERT(offsetof(EngineConfig, secondary_font_path) == 40, "EngineConfig layout");
HXMVK_STATIC_ASSERT(offsetof(EngineConfig, secondary_face_index) == 48, "EngineConfig layout");

/* One running game: opaque to the host, valid from hxmvk_create until hxmvk_destroy. */
typedef struct SessionHandle SessionHandle;

/* The version of this host interface: always 1. */
HXMVK_EXPORT int32_t hxmvk_abi_version(void) HXMVK_NOEXCEPT;

/* A static, NUL-terminated one-line description of the engine build; the same pointer on every call.
   The caller never frees it. */
HXMVK_EXPORT const char* hxmvk_version(void) HXMVK_NOEXCEPT;

/* Starts a session: its engine thread boots the game before this returns. Gives the handle, or NULL
   with the calling thread's last error set. `status_out` (may be NULL) receives 0 or the status code
   (as its unsigned 32-bit pattern). */
HXMVK_EXPORT SessionHandle* hxmvk_create(const EngineConfig* config, uint32_t* status_out) HXMVK_NOEXCEPT;

/* Ends the session and frees the handle once its engine thread has ended. NULL is ignored. */
HXMVK_EXPORT void hxmvk_destroy(SessionHandle* handle) HXMVK_NOEXCEPT;

/* Hands the host's monotonic clock (nanoseconds) to the engine and waits until the step has run.
   0, or a status code with the message as last error. */
HXMVK_EXPORT int32_t hxmvk_step(SessionHandle* handle, uint64_t host_clock_ns) HXMVK_NOEXCEPT;

/* Returns once the engine has handled every command sent before it (from any thread), or at once when
   the engine thread is gone. */
HXMVK_EXPORT void hxmvk_barrier(SessionHandle* handle) HXMVK_NOEXCEPT;

/* Asks the engine to pause (non-zero) or resume (zero); does not wait. */
HXMVK_EXPORT void hxmvk_set_paused(SessionHandle* handle, int32_t paused) HXMVK_NOEXCEPT;

/* Asks the engine to begin closing and waits for its answer: 0 or a status code. */
HXMVK_EXPORT int32_t hxmvk_request_close(SessionHandle* handle) HXMVK_NOEXCEPT;

/* Copies the text-layout document (compact JSON: which text is on screen and where each character
   sits) without waiting for the engine. Writes the layout's sequence number to `out_sequence` when it is
   not NULL; the number changes exactly when the visible text, its places or the canvas change. Returns
   0 without text (an empty string is written when `dst_len` is not 0); the document's length with a NULL
   `dst` (no NUL counted), or when it fits with its NUL (then copied); -2 when `dst_len` is too small (an
   empty string is written); -1 for a NULL handle (last error "invalid handle") or a broken slot. */
HXMVK_EXPORT int32_t hxmvk_copy_text_layout_json(SessionHandle* handle, uint64_t* out_sequence, char* dst,
                                                 size_t dst_len) HXMVK_NOEXCEPT;

/* The calling thread's last error message ("" when none); valid until this thread's next failing call.
   The host never frees it. */
HXMVK_EXPORT const char* hxmvk_last_error(void) HXMVK_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* QUILLMERE_ENGINE_H */
