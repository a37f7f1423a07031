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

/* The summary hxmvk_info copies out: 40 bytes in this order. */
typedef struct EngineInfo {
  uint32_t logical_width;         /* the game's logical frame, 1..16384 */
  uint32_t logical_height;
  uint64_t ticks_run;             /* engine ticks so far */
  uint64_t last_frame_id;         /* the frame read back at the last publish; 0 without one */
  uint64_t steps_received;        /* hxmvk_step calls the engine thread took */
  uint32_t pending_host_requests; /* the game's requests waiting for the host's answer */
  uint8_t closing;                /* 1 once the session is closing */
  uint8_t faulted;                /* 1 once the session has failed */
  uint8_t reserved[2];            /* always 0 */
} EngineInfo;

HXMVK_STATIC_ASSERT(sizeof(EngineInfo) == 40, "EngineInfo is 40 bytes");
HXMVK_STATIC_ASSERT(offsetof(EngineInfo, ticks_run) == 8, "EngineInfo layout");
HXMVK_STATIC_ASSERT(offsetof(EngineInfo, last_frame_id) == 16, "EngineInfo layout");
HXMVK_STATIC_ASSERT(offsetof(EngineInfo, steps_received) == 24, "EngineInfo layout");
HXMVK_STATIC_ASSERT(offsetof(EngineInfo, pending_host_requests) == 32, "EngineInfo layout");
HXMVK_STATIC_ASSERT(offsetof(EngineInfo, closing) == 36, "EngineInfo layout");
HXMVK_STATIC_ASSERT(offsetof(EngineInfo, faulted) == 37, "EngineInfo layout");
HXMVK_STATIC_ASSERT(offsetof(EngineInfo, reserved) == 38, "EngineInfo layout");

/* Kinds of hxmvk_input. */
enum {
  HXMVK_INPUT_POINTER_MOVE = 1,
  HXMVK_INPUT_POINTER_PRESS = 2,   /* code: the button, 1 primary */
  HXMVK_INPUT_POINTER_RELEASE = 3,
  HXMVK_INPUT_KEY_DOWN = 4,        /* code: the virtual-key code */
  HXMVK_INPUT_KEY_UP = 5,
  HXMVK_INPUT_WHEEL = 6,           /* z: the amount */
  HXMVK_INPUT_RELEASE_ALL = 7,     /* lets go of everything held */
  HXMVK_INPUT_AUTO_ADVANCE = 8     /* code non-zero: messages advance by themselves; zero: off */
};

/* Kinds of the events of hxmvk_poll_event. */
enum {
  HXMVK_EVENT_NOTICE = 1,          /* a notice or log line; value -9 error, 2001 warning */
  HXMVK_EVENT_HOST_REQUEST = 2,    /* a message the host answers with hxmvk_complete_request */
  HXMVK_EVENT_EXIT = 3,            /* the game asks to end the session */
  HXMVK_EVENT_TITLE = 4,           /* the window title changed; the text is the title */
  HXMVK_EVENT_DIALOG = 5           /* a dialog request; its document comes from hxmvk_request_payload */
};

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

/* Copies the newest published frame (RGBA, rows of width * 4 bytes, top row first) without waiting for
   the engine. `token` holds the id of the caller's last frame (start with 0): 1 when a different frame
   was copied (the token then holds its id); 0 when there is no frame yet (nothing written) or no newer
   one (width and height written); -1 when width, height or token is NULL, or `dst` is NULL or shorter
   than width * height * 4 (width and height are written, the token is not); -2 for a NULL handle. */
HXMVK_EXPORT int32_t hxmvk_copy_frame(SessionHandle* handle, uint8_t* dst, size_t dst_len, int32_t* width,
                                      int32_t* height, uint64_t* token) HXMVK_NOEXCEPT;

/* Takes the oldest event: 1 with kind, id and value written and the text copied into `text` (cut on a
   UTF-8 character boundary to fit `text_len` with its NUL; nothing copied when `text` is NULL or
   `text_len` is 0 — the event is consumed all the same); 0 when none waits; -1 when kind, id or value is
   NULL (nothing consumed); -2 for a NULL handle. */
HXMVK_EXPORT int32_t hxmvk_poll_event(SessionHandle* handle, uint32_t* kind, uint64_t* id, int32_t* value,
                                      char* text, size_t text_len) HXMVK_NOEXCEPT;

/* The line of text on screen: the speaker (an empty string when it does not fit) and the text (copied
   only when it fits with its NUL). Returns the text's length plus one (capped at INT32_MAX), or -2 for a
   NULL handle. */
HXMVK_EXPORT int32_t hxmvk_current_line(SessionHandle* handle, char* speaker, size_t speaker_len, char* text,
                                        size_t text_len) HXMVK_NOEXCEPT;

/* Copies the engine summary; 40 zero bytes before the first publish. Nothing is written for a NULL
   `out` or handle (the latter sets the last error). */
HXMVK_EXPORT void hxmvk_info(SessionHandle* handle, EngineInfo* out) HXMVK_NOEXCEPT;

/* Sends one input (HXMVK_INPUT_*) to the engine without waiting: x and y are surface pixels. 0; -1 with
   "invalid input" for a kind outside 1..8 or a coordinate that is not finite; -12 when the engine
   thread is gone; -2 for a NULL handle. */
HXMVK_EXPORT int32_t hxmvk_input(SessionHandle* handle, int32_t kind, int32_t code, float x, float y,
                                 float z) HXMVK_NOEXCEPT;

/* The host's audio pull, from its audio thread: fills frames * 2 interleaved stereo samples (left,
   right) from the process's audio output, or silence while it is busy or absent. Never blocks. */
HXMVK_EXPORT void hxmvk_mix_audio(float* buffer, uint32_t frames) HXMVK_NOEXCEPT;

/* Copies the text-layout document (compact JSON: which text is on screen and where each character
   sits) without waiting for the engine. Writes the layout's sequence number to `out_sequence` when it is
   not NULL; the number changes exactly when the visible text, its places or the canvas change. Returns
   0 without text (an empty string is written when `dst_len` is not 0); the document's length with a NULL
   `dst` (no NUL counted), or when it fits with its NUL (then copied); -2 when `dst_len` is too small (an
   empty string is written); -1 for a NULL handle (last error "invalid handle") or a broken slot. */
HXMVK_EXPORT int32_t hxmvk_copy_text_layout_json(SessionHandle* handle, uint64_t* out_sequence, char* dst,
                                                 size_t dst_len) HXMVK_NOEXCEPT;

/* ---- Host requests: the host learns of one from an HXMVK_EVENT_DIALOG event and passes its id. ---- */

/* The request's JSON document; waits for the engine. Copied with its NUL only when `dst` is not NULL and
   it fits in `dst_len`. Returns its length plus one (capped at INT32_MAX); 0 when the id names no pending
   request or the engine thread is gone (last error unchanged); -2 for a NULL handle. */
HXMVK_EXPORT int32_t hxmvk_request_payload(SessionHandle* handle, uint64_t request_id, char* dst,
                                           size_t dst_len) HXMVK_NOEXCEPT;

/* Answers a request and waits: a non-empty `answer` (UTF-8 JSON) completes it with that document, a NULL
   or empty one with the number `status`. 0, or a status code with the message as last error ("answer
   is not UTF-8" -1, nothing sent; "unknown/stale request" and "dialog request needs a JSON response"
   leave the session running). */
HXMVK_EXPORT int32_t hxmvk_complete_request(SessionHandle* handle, uint64_t request_id, int32_t status,
                                            const char* answer) HXMVK_NOEXCEPT;

/* ---- Fonts. Paths are UTF-8 file names on the device. ---- */

/* Adds a folder to search for fonts; does not wait. 0; -1 for a NULL, empty or non-UTF-8 path (last error
   unchanged); -2 for a NULL handle. */
HXMVK_EXPORT int32_t hxmvk_add_font_dir(SessionHandle* handle, const char* folder) HXMVK_NOEXCEPT;

/* Sets the custom font (a NULL, empty or non-UTF-8 path removes it) and waits: 0 or a status code. */
HXMVK_EXPORT int32_t hxmvk_set_custom_font(SessionHandle* handle, const char* path,
                                           int32_t face_index) HXMVK_NOEXCEPT;

/* "force", "forceall" or "force_all" (any ASCII case, blanks around allowed) make the custom font win
   over the game's; anything else, NULL included, restores the default. Does not wait. 0; -1 for a text
   that is not UTF-8 (nothing sent); -2 for a NULL handle. */
HXMVK_EXPORT int32_t hxmvk_set_custom_font_policy(SessionHandle* handle, const char* policy) HXMVK_NOEXCEPT;

/* Sets the font translated text is drawn with (a NULL, empty or non-UTF-8 path removes it) and waits:
   0 or a status code. */
HXMVK_EXPORT int32_t hxmvk_set_translation_font(SessionHandle* handle, const char* path,
                                                int32_t face_index) HXMVK_NOEXCEPT;

/* ---- Translation of the current line. ---- */

/* The language translations are for (a BCP 47 tag such as "zh-Hant"; NULL or blank clears it). Does not
   wait. 0; -1 for a text that is not UTF-8 (nothing sent); -2 for a NULL handle. */
HXMVK_EXPORT int32_t hxmvk_set_target_language(SessionHandle* handle, const char* language) HXMVK_NOEXCEPT;

/* Switches translation and waits: 0 or a status code. A new non-zero `generation` drops the translations
   the host submitted before. */
HXMVK_EXPORT int32_t hxmvk_configure_translation(SessionHandle* handle, int32_t enabled, int32_t dynamic,
                                                 uint64_t generation) HXMVK_NOEXCEPT;

/* Loads a translation overlay file and waits: the number of entries loaded (capped at INT32_MAX), or a
   status code with the message as last error ("missing overlay path" -1 for a NULL, empty or non-UTF-8
   path, nothing sent). */
HXMVK_EXPORT int32_t hxmvk_load_translation_overlay(SessionHandle* handle, const char* path) HXMVK_NOEXCEPT;

/* The current translation request (JSON) without waiting for the engine: 0 when there is none (an empty
   string is written when `dst_len` is not 0); otherwise its length plus one (capped at INT32_MAX), the
   text copied with its NUL only when it fits; -2 for a NULL handle. */
HXMVK_EXPORT int32_t hxmvk_copy_translation_request(SessionHandle* handle, char* dst, size_t dst_len) HXMVK_NOEXCEPT;

/* Hands the engine a translation submission (JSON) and waits: 0 or a status code ("missing translation
   JSON" -1 for NULL, "translation JSON is not UTF-8" -1; nothing sent for either). */
HXMVK_EXPORT int32_t hxmvk_submit_translation(SessionHandle* handle, const char* json) HXMVK_NOEXCEPT;

/* ---- Diagnostics. ---- */

/* The engine's one-line diagnostics summary; waits at most 250 ms for the engine. The text is copied
   with its NUL only when `dst` is not NULL and it fits in `dst_len`. Returns its length plus one (capped
   at INT32_MAX; 1, an empty text, when the engine thread is gone or busy past the wait), or -2 for a
   NULL handle. */
HXMVK_EXPORT int32_t hxmvk_diagnostics(SessionHandle* handle, char* dst, size_t dst_len) HXMVK_NOEXCEPT;

/* The engine-state document "hexaplume.engine_state.v1" (compact JSON). Waits at most 250 ms for the
   engine; a hung or ended engine is answered from the session's own knowledge (the document cached at
   its last fault, or the session's counters and recent logs). Copied and sized as hxmvk_diagnostics;
   the document is rebuilt on every call, so a size probe may be followed by a longer text. `redacted`
   non-zero leaves out what may identify the player. */
HXMVK_EXPORT int32_t hxmvk_diagnostics_json(SessionHandle* handle, int32_t redacted, char* dst,
                                            size_t dst_len) HXMVK_NOEXCEPT;

/* Looks at a game folder without a session: mounts it as a session's start would and describes it in
   the game inspection document (compact JSON: game_id, game_id_source, archives, resources,
   text_encoding, text_font, packed_files_source, text_hooks); the folder is closed again before the
   call returns. Returns the document's length plus one (capped at INT32_MAX) and copies it with its NUL
   only when `dst` is not NULL and `dst_len` is at least that; a smaller buffer is left untouched. -1
   with the last error "missing game root" for a NULL, empty or non-UTF-8 root; a failed mount gives
   its status code and message. Blocks the calling thread while the folder is read. */
HXMVK_EXPORT int32_t hxmvk_inspect(const char* game_root, char* dst, size_t dst_len) HXMVK_NOEXCEPT;

/* The calling thread's last error message ("" when none); valid until this thread's next failing call.
   The host never frees it. */
HXMVK_EXPORT const char* hxmvk_last_error(void) HXMVK_NOEXCEPT;

/* ==== The plugin interface: what the Android host loads. ====
   hx_android_engine_plugin_v1 gives the static table; its create slot gives an instance, the first
   argument of almost every other slot. Slots never let a failure cross into the host: an integer slot
   answers -1 for a NULL instance, and its failure text is read with the last-error slot. */

typedef struct PluginInstance PluginInstance;

/* The newest frame as the frame slot describes it: the pixels belong to the instance and stay valid
   until its next get_frame or destroy. */
typedef struct PluginFrame {
  const uint8_t* pixels;  /* RGBA, 4 bytes per pixel, top row first */
  uint32_t width;
  uint32_t height;
  uint32_t stride;        /* bytes per row: width * 4 */
  uint32_t format;        /* always 1 (RGBA8) */
  uint64_t frame_id;
} PluginFrame;

HXMVK_STATIC_ASSERT(sizeof(PluginFrame) == 32, "PluginFrame is 32 bytes");
HXMVK_STATIC_ASSERT(offsetof(PluginFrame, width) == 8, "PluginFrame layout");
HXMVK_STATIC_ASSERT(offsetof(PluginFrame, stride) == 16, "PluginFrame layout");
HXMVK_STATIC_ASSERT(offsetof(PluginFrame, format) == 20, "PluginFrame layout");
HXMVK_STATIC_ASSERT(offsetof(PluginFrame, frame_id) == 24, "PluginFrame layout");

/* One raw input of the host, read during the call only. Categories: 0 and 1 pointer, 2 button with a
   move, 3 wheel, 4 keyboard (code: USB HID usage), 5 gamepad button (code: Android key code), 6 gamepad
   axis (code: Android axis), 7 none, 8 cursor update or release, 9 relative cursor move, 10 absolute
   cursor move. */
typedef struct HostInputEvent {
  uint32_t category;
  uint32_t code;    /* button, key or axis */
  uint32_t action;  /* 0 release or up; categories 0 and 1: 1 press, 2 move, 3 cancel; other values press */
  float x;          /* a position; category 9: a distance */
  float y;
  float value;      /* wheel amount or axis position */
} HostInputEvent;

HXMVK_STATIC_ASSERT(sizeof(HostInputEvent) == 24, "HostInputEvent is 24 bytes");
HXMVK_STATIC_ASSERT(offsetof(HostInputEvent, x) == 12, "HostInputEvent layout");
HXMVK_STATIC_ASSERT(offsetof(HostInputEvent, value) == 20, "HostInputEvent layout");

/* What the information slot reports about an instance. */
typedef struct PluginInfo {
  uint32_t size;          /* 40 */
  uint32_t running;       /* 1 while the engine is neither closing nor faulted */
  uint32_t paused;        /* the instance's paused flag */
  uint32_t start_state;   /* 4 until the engine has taken a step, 8 afterwards */
  uint64_t ticks_run;
  int32_t auto_advance;   /* 1 or 0 */
  int32_t skip;           /* 1 or 0 */
  uint64_t last_frame_id; /* the engine's last published frame */
} PluginInfo;

HXMVK_STATIC_ASSERT(sizeof(PluginInfo) == 40, "PluginInfo is 40 bytes");
HXMVK_STATIC_ASSERT(offsetof(PluginInfo, ticks_run) == 16, "PluginInfo layout");
HXMVK_STATIC_ASSERT(offsetof(PluginInfo, auto_advance) == 24, "PluginInfo layout");
HXMVK_STATIC_ASSERT(offsetof(PluginInfo, last_frame_id) == 32, "PluginInfo layout");

/* Log levels of the log callback: 1 information, 2 warning, 3 error; the tag is "quillmere". */
typedef void (*HostLogCallback)(void* user, int32_t level, const char* tag, const char* message);
/* An event for the host app: its name and a compact JSON payload. */
typedef void (*HostEventCallback)(void* user, const char* name, const char* payload_json);

/* The host's callbacks, copied at creation. Texts passed to a callback live only during the call; a
   callback may call any slot again. */
typedef struct HostCallbacks {
  void* user;                  /* passed back as the callbacks' first argument */
  HostLogCallback log;         /* may be NULL */
  HostEventCallback event;     /* may be NULL */
  void* host_reserved[3];      /* the host's own; never read */
} HostCallbacks;

HXMVK_STATIC_ASSERT(sizeof(HostCallbacks) == 48, "HostCallbacks is 48 bytes");
HXMVK_STATIC_ASSERT(offsetof(HostCallbacks, log) == 8, "HostCallbacks layout");
HXMVK_STATIC_ASSERT(offsetof(HostCallbacks, event) == 16, "HostCallbacks layout");

/* What the host starts a game with; read only during the create call. Fields named host_reserved belong
   to the host's interface and are not read. */
typedef struct PluginCreateInfo {
  uint64_t host_reserved0;
  const char* resource_root;       /* the game folder */
  const char* user_root;           /* saves and settings */
  uint64_t host_reserved24;
  const char* host_font_dir;       /* the host's own font folder, or NULL */
  uint64_t host_reserved40[3];
  const char* launch_config_json;  /* a JSON object of launch settings, or NULL */
  int32_t sample_rate;             /* audio output rate in Hz; 0 or less means 48000 */
  uint8_t host_reserved76[16];
  int32_t start_muted;             /* non-zero: the instance starts muted */
} PluginCreateInfo;

HXMVK_STATIC_ASSERT(sizeof(PluginCreateInfo) == 96, "PluginCreateInfo is 96 bytes");
HXMVK_STATIC_ASSERT(offsetof(PluginCreateInfo, resource_root) == 8, "PluginCreateInfo layout");
HXMVK_STATIC_ASSERT(offsetof(PluginCreateInfo, user_root) == 16, "PluginCreateInfo layout");
HXMVK_STATIC_ASSERT(offsetof(PluginCreateInfo, host_font_dir) == 32, "PluginCreateInfo layout");
HXMVK_STATIC_ASSERT(offsetof(PluginCreateInfo, launch_config_json) == 64, "PluginCreateInfo layout");
HXMVK_STATIC_ASSERT(offsetof(PluginCreateInfo, sample_rate) == 72, "PluginCreateInfo layout");
HXMVK_STATIC_ASSERT(offsetof(PluginCreateInfo, start_muted) == 92, "PluginCreateInfo layout");

/* The static table of callbacks, version 2. An empty slot is NULL. */
typedef struct PluginTable {
  uint32_t version;                /* 2 */
  uint32_t padding;                /* 0 */
  const char* engine_id;           /* "quillmere" */
  const char* description;         /* the text hxmvk_version returns */
  uint32_t host_value_1;           /* 1 */
  uint32_t host_value_2;           /* 2 */
  int32_t (*inspect_game)(const char* game_root, uintptr_t unused, char* out, size_t out_len);
  int32_t (*inspect_saves)(const uint8_t* bytes, size_t len, const char* json, char* out, size_t out_len);
  PluginInstance* (*create)(const PluginCreateInfo* info, const HostCallbacks* callbacks);
  int32_t (*start)(PluginInstance* instance);
  int32_t (*tick)(PluginInstance* instance, double frame_seconds);
  void (*lifecycle)(PluginInstance* instance, uint32_t event);
  int32_t (*barrier)(PluginInstance* instance);
  void (*request_close)(PluginInstance* instance);
  void (*destroy)(PluginInstance* instance);
  int32_t (*get_frame)(PluginInstance* instance, PluginFrame* frame);
  void* empty_112;
  void* empty_120;
  void* empty_128;
  void (*mix_audio)(PluginInstance* instance, float* samples, uint64_t unused, int32_t frames);
  void (*pointer_input)(PluginInstance* instance, const HostInputEvent* event);
  void (*text_input)(PluginInstance* instance, const char* text);
  void (*release_keys)(PluginInstance* instance);
  int32_t (*action)(PluginInstance* instance, uint32_t action, int32_t value);
  void* empty_176;
  int32_t (*answer_request)(PluginInstance* instance, uint64_t request_id, int32_t value, const char* answer);
  int32_t (*configure_translation)(PluginInstance* instance, int32_t enabled, int32_t dynamic, uint64_t generation);
  int32_t (*copy_translation_request)(PluginInstance* instance, char* out, size_t out_len);
  int32_t (*translation_settings)(PluginInstance* instance, const char* json);
  int32_t (*current_line)(PluginInstance* instance, uint64_t* sequence, char* speaker, size_t speaker_len, char* text,
                          size_t text_len);
  void (*info)(PluginInstance* instance, PluginInfo* info);
  int32_t (*diagnostics)(PluginInstance* instance, char* out, size_t out_len);
  int32_t (*copy_frame)(PluginInstance* instance, uint8_t* out, size_t out_len, int32_t* width, int32_t* height);
  const char* (*last_error)(PluginInstance* instance);
  int32_t (*font_settings)(PluginInstance* instance, const char* key, const char* value);
  void* empty_264;
  void* empty_272;
} PluginTable;

HXMVK_STATIC_ASSERT(sizeof(PluginTable) == 280, "PluginTable is 280 bytes");
HXMVK_STATIC_ASSERT(offsetof(PluginTable, engine_id) == 8, "PluginTable layout");
HXMVK_STATIC_ASSERT(offsetof(PluginTable, description) == 16, "PluginTable layout");
HXMVK_STATIC_ASSERT(offsetof(PluginTable, host_value_1) == 24, "PluginTable layout");
HXMVK_STATIC_ASSERT(offsetof(PluginTable, inspect_game) == 32, "PluginTable layout");
HXMVK_STATIC_ASSERT(offsetof(PluginTable, create) == 48, "PluginTable layout");
HXMVK_STATIC_ASSERT(offsetof(PluginTable, barrier) == 80, "PluginTable layout");
HXMVK_STATIC_ASSERT(offsetof(PluginTable, destroy) == 96, "PluginTable layout");
HXMVK_STATIC_ASSERT(offsetof(PluginTable, empty_112) == 112, "PluginTable layout");
HXMVK_STATIC_ASSERT(offsetof(PluginTable, mix_audio) == 136, "PluginTable layout");
HXMVK_STATIC_ASSERT(offsetof(PluginTable, empty_176) == 176, "PluginTable layout");
HXMVK_STATIC_ASSERT(offsetof(PluginTable, answer_request) == 184, "PluginTable layout");
HXMVK_STATIC_ASSERT(offsetof(PluginTable, translation_settings) == 208, "PluginTable layout");
HXMVK_STATIC_ASSERT(offsetof(PluginTable, last_error) == 248, "PluginTable layout");
HXMVK_STATIC_ASSERT(offsetof(PluginTable, font_settings) == 256, "PluginTable layout");
HXMVK_STATIC_ASSERT(offsetof(PluginTable, empty_272) == 272, "PluginTable layout");

/* The plugin's entry: the same table on every call, never NULL. */
HXMVK_EXPORT const PluginTable* hx_android_engine_plugin_v1(void) HXMVK_NOEXCEPT;

/* hxmvk_copy_text_layout_json for an instance's session: -1 for a NULL instance (no last error). */
HXMVK_EXPORT int32_t hx_android_copy_text_layout_v1(PluginInstance* instance, uint64_t* out_sequence, char* dst,
                                                    size_t dst_len) HXMVK_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* QUILLMERE_ENGINE_H */
