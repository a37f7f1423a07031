/* The host's view: a C11 program that loads the shared library with dlopen and uses only exports found
   with dlsym. Usage: c_harness LIBRARY GAME_DIR USER_DIR */
#include <dlfcn.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "quillmere-hexaplume/include/quillmere_engine.h"

/* Raised by CHECK, find and the failed creates; main turns any nonzero count into exit code 1. */
static int failures = 0;

/* The do/while wrapper makes the macro one statement, so it can be the body of an unbraced for. A
   failed check counts and goes on, so code that needs a valid pointer afterwards must test it
   separately. */
#define CHECK(condition)                                                      \
  do {                                                                        \
    if (!(condition)) {                                                       \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      ++failures;                                                             \
    }                                                                         \
  } while (0)

/* dlsym yields untyped addresses, so the compiler cannot compare these signatures with the
   library's. A change to an export has to be repeated here by hand, or the call passes its
   arguments wrongly. */
typedef int32_t (*abi_version_fn)(void);
typedef const char* (*version_fn)(void);
typedef SessionHandle* (*create_fn)(const EngineConfig*, uint32_t*);
typedef void (*destroy_fn)(SessionHandle*);
typedef int32_t (*step_fn)(SessionHandle*, uint64_t);
typedef void (*barrier_fn)(SessionHandle*);
typedef void (*set_paused_fn)(SessionHandle*, int32_t);
typedef int32_t (*request_close_fn)(SessionHandle*);
typedef const char* (*last_error_fn)(void);
typedef int32_t (*copy_frame_fn)(SessionHandle*, uint8_t*, size_t, int32_t*, int32_t*, uint64_t*);
typedef int32_t (*poll_event_fn)(SessionHandle*, uint32_t*, uint64_t*, int32_t*, char*, size_t);
typedef void (*info_fn)(SessionHandle*, EngineInfo*);
typedef int32_t (*input_fn)(SessionHandle*, int32_t, int32_t, float, float, float);
typedef void (*mix_audio_fn)(float*, uint32_t);
typedef int32_t (*diagnostics_json_fn)(SessionHandle*, int32_t, char*, size_t);
typedef const PluginTable* (*plugin_entry_fn)(void);

/* Filled once by main before the first check and passed around read-only. The pointers hold until
   dlclose. */
struct Exports {
  abi_version_fn abi_version;
  version_fn version;
  create_fn create;
  destroy_fn destroy;
  step_fn step;
  barrier_fn barrier;
  set_paused_fn set_paused;
  request_close_fn request_close;
  last_error_fn last_error;
  copy_frame_fn copy_frame;
  poll_event_fn poll_event;
  info_fn info;
  input_fn input;
  mix_audio_fn mix_audio;
  diagnostics_json_fn diagnostics_json;
  plugin_entry_fn plugin_entry;
};

/* Counts a missing name and returns NULL instead of exiting, so that one run lists every absent
   export. The caller must look at the count before calling through the result. */
static void* find(void* library, const char* name) {
  void* symbol = dlsym(library, name);
  if (!symbol) {
    fprintf(stderr, "missing export %s\n", name);
    ++failures;
  }
  return symbol;
}

/* Pins the layout for 8-byte pointers. In EngineConfig, for example, the font path at 16 ends at
   24, where the face index starts, and sample_rate at 36 ends at 40, already aligned for the next
   pointer. Moving a field breaks hosts that were built against these offsets. */
static void check_layout(void) {
  CHECK(sizeof(EngineConfig) == 56);
  CHECK(offsetof(EngineConfig, resource_root) == 0);
  CHECK(offsetof(EngineConfig, user_root) == 8);
  CHECK(offsetof(EngineConfig, primary_font_path) == 16);
  CHECK(offsetof(EngineConfig, primary_face_index) == 24);
  CHECK(offsetof(EngineConfig, text_encoding) == 28);
  CHECK(offsetof(EngineConfig, options) == 32);
  CHECK(offsetof(EngineConfig, sample_rate) == 36);
  CHECK(offsetof(EngineConfig, secondary_font_path) == 40);
  CHECK(offsetof(EngineConfig, secondary_face_index) == 48);
  CHECK(sizeof(EngineInfo) == 40);
  CHECK(offsetof(EngineInfo, steps_received) == 24);
  CHECK(offsetof(EngineInfo, closing) == 36);
  /* The two reserved bytes at 38 and 39 close the record at 40, leaving no unnamed tail padding. */
  CHECK(offsetof(EngineInfo, reserved) == 38);
  CHECK(sizeof(HostCallbacks) == 48);
  CHECK(offsetof(HostCallbacks, event) == 16);
  CHECK(sizeof(PluginCreateInfo) == 96);
  CHECK(offsetof(PluginCreateInfo, resource_root) == 8);
  CHECK(offsetof(PluginCreateInfo, user_root) == 16);
  CHECK(offsetof(PluginCreateInfo, host_font_dir) == 32);
  CHECK(offsetof(PluginCreateInfo, launch_config_json) == 64);
  CHECK(offsetof(PluginCreateInfo, sample_rate) == 72);
  CHECK(offsetof(PluginCreateInfo, start_muted) == 92);
  /* 280 bytes are 35 words of 8. The words after font_settings, at 264 and 272, are the last two
     that check_plugin_table expects to be null. */
  CHECK(sizeof(PluginTable) == 280);
  CHECK(offsetof(PluginTable, inspect_game) == 32);
  CHECK(offsetof(PluginTable, create) == 48);
  CHECK(offsetof(PluginTable, get_frame) == 104);
  CHECK(offsetof(PluginTable, mix_audio) == 136);
  CHECK(offsetof(PluginTable, answer_request) == 184);
  CHECK(offsetof(PluginTable, last_error) == 248);
  CHECK(offsetof(PluginTable, font_settings) == 256);
}

/* The plugin table as a host reads it: raw words at their offsets. */
static void check_plugin_table(const struct Exports* x) {
  const PluginTable* table = x->plugin_entry();
  CHECK(table != NULL && table == x->plugin_entry());
  if (!table) return;
  const unsigned char* bytes = (const unsigned char*)table;
  uint32_t version = 0;
  /* memcpy reads the word by offset alone, without relying on the field's declared type, as a host
     without this header would. */
  memcpy(&version, bytes, sizeof version);
  CHECK(version == 2);
  CHECK(strcmp(table->engine_id, "quillmere") == 0);
  /* Compares addresses, not text: the table must hand out the very string that the version export
     returns. */
  CHECK(table->description == x->version());
  /* Byte offsets of the slots that must stay null, so a host can tell that these entries are not
     offered. */
  const size_t empty[] = {112, 120, 128, 176, 264, 272};
  for (size_t i = 0; i < sizeof empty / sizeof empty[0]; ++i) {
    /* Begins non-null, so the NULL found below can only come from the table. */
    void* slot = (void*)1;
    memcpy(&slot, bytes + empty[i], sizeof slot);
    CHECK(slot == NULL);
  }
  CHECK(table->barrier(NULL) == -1);
  /* A failed create leaves no instance to ask, so the reason is read with a NULL instance. */
  CHECK(table->create(NULL, NULL) == NULL);
  CHECK(strcmp(table->last_error(NULL), "missing Quillmere launch config") == 0);
}

/* The void exports report nothing, so for them the check is that they return at all on NULL and
   that the last error still reads "invalid handle" afterwards. */
static void check_null_handles(const struct Exports* x) {
  CHECK(x->step(NULL, 1) == HXMVK_INVALID_HANDLE);
  CHECK(strcmp(x->last_error(), "invalid handle") == 0);
  CHECK(x->request_close(NULL) == HXMVK_INVALID_HANDLE);
  x->barrier(NULL);
  x->set_paused(NULL, 1);
  x->destroy(NULL);
  CHECK(strcmp(x->last_error(), "invalid handle") == 0);
}

/* Each case is refused because of its fields; "/game" and "/user" need not exist. */
static void check_create_validation(const struct Exports* x) {
  uint32_t status = 0;
  CHECK(x->create(NULL, &status) == NULL);
  CHECK((int32_t)status == HXMVK_BAD_ARGUMENT);
  CHECK(strcmp(x->last_error(), "missing configuration") == 0);

  EngineConfig config;
  memset(&config, 0, sizeof config);
  config.resource_root = "/game";
  config.user_root = "";
  /* Set together with the empty user root to fix the order of the tests: the message about the
     roots has to win. */
  config.options = 9;
  CHECK(x->create(&config, &status) == NULL);
  CHECK(strcmp(x->last_error(), "resource and user roots are required") == 0);

  config.user_root = "/user";
  config.options = 0;
  /* Encodings run from 0 to 4, so 5 is the first value out of range. */
  config.text_encoding = 5;
  /* A NULL status pointer is allowed; the failure still shows in the return value and the last
     error. */
  CHECK(x->create(&config, NULL) == NULL);
  CHECK(strcmp(x->last_error(), "invalid configuration fields") == 0);
}

/* A running session on the fixture game: create, steps, pause, close, barrier, destroy. */
static void check_session(const struct Exports* x, const char* game, const char* user) {
  EngineConfig config;
  /* Zeroes the fields not set below, which leaves both font paths null and the sample rate at its
     default. */
  memset(&config, 0, sizeof config);
  config.resource_root = game;
  config.user_root = user;
  config.options = HXMVK_OPTION_SILENT;
  uint32_t status = 12345;
  SessionHandle* session = x->create(&config, &status);
  if (!session) {
    fprintf(stderr, "hxmvk_create failed (%d): %s\n", (int32_t)status, x->last_error());
    ++failures;
    return;
  }
  CHECK(status == 0);
  /* Host clock values in nanoseconds: 1 ms, 17 ms, a refused 5 ns, then 34 ms. The three accepted
     steps give the two ticks checked further down, and the refused one must not stop the last from
     working. */
  CHECK(x->step(session, 1000000) == HXMVK_OK);
  CHECK(x->step(session, 17000000) == HXMVK_OK);
  CHECK(x->step(session, 5) == HXMVK_ENGINE_ERROR);
  /* The tick ran the boot program's first pass (it yielded, outcome 1, in its Sys80 0x5F call). */
  const char* failure = x->last_error();
  /* Only the two ends of the diagnostic are compared; what stands between them may vary. */
  const char* prefix = "non-monotonic host clock; host_runtime_diag:2:";
  const char* suffix = ":128:95:0";
  CHECK(strncmp(failure, prefix, strlen(prefix)) == 0);
  /* The length test comes first, because stepping back from the end of a shorter text would point
     before its start. */
  CHECK(strlen(failure) > strlen(suffix) && strcmp(failure + strlen(failure) - strlen(suffix), suffix) == 0);
  CHECK(x->step(session, 34000000) == HXMVK_OK);
  x->barrier(session);

  /* Two ticks ran; their frame is copied once, then the same token finds nothing newer. */
  EngineInfo info;
  /* Filled with nonzero bytes so that the reserved bytes read as 0 only if the library writes
     them. */
  memset(&info, 0xAB, sizeof info);
  x->info(session, &info);
  CHECK(info.ticks_run == 2 && info.logical_width == 800 && info.logical_height == 600);
  CHECK(info.reserved[0] == 0 && info.reserved[1] == 0);
  /* 1,920,000 bytes, static to keep them off the stack. */
  static uint8_t pixels[800 * 600 * 4];
  int32_t width = 0;
  int32_t height = 0;
  uint64_t token = 0;
  /* Sixteen bytes are too few: the call fails but still reports the size, so a host can allocate
     and retry. The token stays 0, so the retry does not miss the frame. */
  CHECK(x->copy_frame(session, pixels, 16, &width, &height, &token) == -1);
  CHECK(width == 800 && height == 600 && token == 0);
  CHECK(x->copy_frame(session, pixels, sizeof pixels, &width, &height, &token) == 1);
  /* The token becomes the id of the copied frame; handing it back is what makes the next call
     return 0. */
  CHECK(token == info.last_frame_id);
  CHECK(x->copy_frame(session, pixels, sizeof pixels, &width, &height, &token) == 0);

  uint32_t kind = 0;
  uint64_t id = 0;
  int32_t value = 0;
  char text[256];
  /* Polling removes one event per call, and the loop ends at the first result other than 1. */
  int events = 0;
  while (x->poll_event(session, &kind, &id, &value, text, sizeof text) == 1) ++events;
  CHECK(events > 0); /* at least the boot's media notice */
  /* Kind 9 is refused as a bad argument, and the valid pointer move after it shows that the
     session still takes input. */
  CHECK(x->input(session, 9, 0, 0, 0, 0) == HXMVK_BAD_ARGUMENT);
  CHECK(strcmp(x->last_error(), "invalid input") == 0);
  CHECK(x->input(session, HXMVK_INPUT_POINTER_MOVE, 0, 10, 10, 0) == HXMVK_OK);
  /* Four frames of two channels make eight floats. They start at 1 so that the zeros must have
     been written by the call, up to the last sample. */
  float samples[8] = {1, 1, 1, 1, 1, 1, 1, 1};
  x->mix_audio(samples, 4);
  CHECK(samples[0] == 0.0f && samples[7] == 0.0f); /* silent mode: nothing to pull */

  /* Pausing returns no status; the close and the diagnostics that follow show that the session
     still responds. */
  x->set_paused(session, 1);
  x->barrier(session);
  x->set_paused(session, 0);
  CHECK(x->request_close(session) == HXMVK_OK);
  x->barrier(session);
  static char document[1 << 16];
  /* Asked for after the close request on purpose: the handle stays usable until destroy. */
  const int32_t needed = x->diagnostics_json(session, 1, document, sizeof document);
  CHECK(needed > 1 && (size_t)needed <= sizeof document);
  CHECK(strstr(document, "\"schema\":\"hexaplume.engine_state.v1\"") != NULL);
  x->destroy(session);
}

/* What the plugin's callbacks told the host. */
struct HostRecord {
  int logs;
  int events;
  int exits;
  /* Counts every malformed callback, not just a wrong tag: a level outside 1 to 3, a null message,
     or an event payload that does not begin as a JSON object. */
  int wrong_tag;
};

/* `user` is the record that check_plugin_run put into the callbacks, handed back unchanged. */
static void record_log(void* user, int32_t level, const char* tag, const char* message) {
  struct HostRecord* record = (struct HostRecord*)user;
  ++record->logs;
  if (strcmp(tag, "quillmere") != 0 || level < 1 || level > 3 || message == NULL) ++record->wrong_tag;
}

static void record_event(void* user, const char* name, const char* payload) {
  struct HostRecord* record = (struct HostRecord*)user;
  ++record->events;
  /* Exit requests are counted apart from the total so that a repeated one can be noticed. */
  if (strcmp(name, "request_exit") == 0) ++record->exits;
  if (payload == NULL || payload[0] != '{') ++record->wrong_tag;
}

/* The plugin as the Android host drives it on the fixture game: create, start, ticks, close, destroy. */
static void check_plugin_run(const struct Exports* x, const char* game, const char* user) {
  const PluginTable* table = x->plugin_entry();
  struct HostRecord record;
  /* The plugin writes here through callbacks.user, so the record must outlive the instance;
     destroy runs before this function returns. */
  memset(&record, 0, sizeof record);
  HostCallbacks callbacks;
  memset(&callbacks, 0, sizeof callbacks);
  callbacks.user = &record;
  callbacks.log = record_log;
  callbacks.event = record_event;
  PluginCreateInfo info;
  memset(&info, 0, sizeof info);
  info.resource_root = game;
  info.user_root = user;
  /* An empty JSON object is enough for a launch. */
  info.launch_config_json = "{}";
  PluginInstance* instance = table->create(&info, &callbacks);
  if (!instance) {
    fprintf(stderr, "plugin create failed: %s\n", table->last_error(NULL));
    ++failures;
    return;
  }
  CHECK(table->start(instance) == 0);
  /* A tick returns 1 while the game runs, -1 without an instance, and 0 once the close has been
     requested. */
  for (int i = 0; i < 3; ++i) CHECK(table->tick(instance, 1.0 / 60.0) == 1);
  CHECK(table->tick(NULL, 0.016) == -1);
  CHECK(table->barrier(instance) == 0);
  CHECK(record.logs > 0); /* at least the boot's media notice */
  CHECK(record.wrong_tag == 0);
  /* Nothing is queued: the answer goes to the engine, which knows no such request. */
  CHECK(table->answer_request(instance, 999999, 0, NULL) < 0);
  CHECK(strlen(table->last_error(instance)) > 0);
  table->request_close(instance);
  CHECK(table->tick(instance, 0.016) == 0);
  /* No exit event is accepted as well as one; a second would ask the host to leave twice. */
  CHECK(record.exits <= 1);
  table->destroy(instance);
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: c_harness LIBRARY GAME_DIR USER_DIR\n");
    return 2;
  }
  /* RTLD_NOW makes an unresolved symbol fail here rather than in the middle of a check, and
     RTLD_LOCAL keeps the library's names out of the global scope, leaving dlsym as the way in. */
  void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    fprintf(stderr, "dlopen: %s\n", dlerror());
    return 1;
  }
  struct Exports x;
  x.abi_version = (abi_version_fn)find(library, "hxmvk_abi_version");
  x.version = (version_fn)find(library, "hxmvk_version");
  x.create = (create_fn)find(library, "hxmvk_create");
  x.destroy = (destroy_fn)find(library, "hxmvk_destroy");
  x.step = (step_fn)find(library, "hxmvk_step");
  x.barrier = (barrier_fn)find(library, "hxmvk_barrier");
  x.set_paused = (set_paused_fn)find(library, "hxmvk_set_paused");
  x.request_close = (request_close_fn)find(library, "hxmvk_request_close");
  x.last_error = (last_error_fn)find(library, "hxmvk_last_error");
  x.copy_frame = (copy_frame_fn)find(library, "hxmvk_copy_frame");
  x.poll_event = (poll_event_fn)find(library, "hxmvk_poll_event");
  x.info = (info_fn)find(library, "hxmvk_info");
  x.input = (input_fn)find(library, "hxmvk_input");
  x.mix_audio = (mix_audio_fn)find(library, "hxmvk_mix_audio");
  x.diagnostics_json = (diagnostics_json_fn)find(library, "hxmvk_diagnostics_json");
  x.plugin_entry = (plugin_entry_fn)find(library, "hx_android_engine_plugin_v1");
  /* Stops before any call goes through a null pointer. */
  if (failures) return 1;

  check_layout();
  CHECK(x.abi_version() == 1);
  CHECK(x.version() != NULL && x.version() == x.version());
  /* Has to precede the failing calls below, since a thread's last error stays until it is
     replaced. */
  CHECK(strcmp(x.last_error(), "") == 0);
  check_null_handles(&x);
  check_create_validation(&x);
  check_plugin_table(&x);
  /* check_session destroys its session before the plugin run opens the same two folders. */
  check_session(&x, argv[2], argv[3]);
  check_plugin_run(&x, argv[2], argv[3]);

  /* Comes after the last call: the function pointers and the strings the library returned are
     invalid from here on. */
  dlclose(library);
  if (failures) {
    fprintf(stderr, "%d checks failed\n", failures);
    return 1;
  }
  printf("c_harness: all checks passed\n");
  return 0;
}
