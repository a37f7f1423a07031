/* The host's view: a C11 program that loads the shared library with dlopen and uses only exports found
   with dlsym. Usage: c_harness LIBRARY GAME_DIR USER_DIR */
#include <dlfcn.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "quillmere-hexaplume/include/quillmere_engine.h"

static int failures = 0;

#define CHECK(condition)                                                      \
  do {                                                                        \
    if (!(condition)) {                                                       \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      ++failures;                                                             \
    }                                                                         \
  } while (0)

typedef int32_t (*abi_version_fn)(void);
typedef const char* (*version_fn)(void);
typedef SessionHandle* (*create_fn)(const EngineConfig*, uint32_t*);
typedef void (*destroy_fn)(SessionHandle*);
typedef int32_t (*step_fn)(SessionHandle*, uint64_t);
typedef void (*barrier_fn)(SessionHandle*);
typedef void (*set_paused_fn)(SessionHandle*, int32_t);
typedef int32_t (*request_close_fn)(SessionHandle*);
typedef const char* (*last_error_fn)(void);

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
};

static void* find(void* library, const char* name) {
  void* symbol = dlsym(library, name);
  if (!symbol) {
    fprintf(stderr, "missing export %s\n", name);
    ++failures;
  }
  return symbol;
}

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
}

static void check_null_handles(const struct Exports* x) {
  CHECK(x->step(NULL, 1) == HXMVK_INVALID_HANDLE);
  CHECK(strcmp(x->last_error(), "invalid handle") == 0);
  CHECK(x->request_close(NULL) == HXMVK_INVALID_HANDLE);
  x->barrier(NULL);
  x->set_paused(NULL, 1);
  x->destroy(NULL);
  CHECK(strcmp(x->last_error(), "invalid handle") == 0);
}

static void check_create_validation(const struct Exports* x) {
  uint32_t status = 0;
  CHECK(x->create(NULL, &status) == NULL);
  CHECK((int32_t)status == HXMVK_BAD_ARGUMENT);
  CHECK(strcmp(x->last_error(), "missing configuration") == 0);

  EngineConfig config;
  memset(&config, 0, sizeof config);
  config.resource_root = "/game";
  config.user_root = "";
  config.options = 9;
  CHECK(x->create(&config, &status) == NULL);
  CHECK(strcmp(x->last_error(), "resource and user roots are required") == 0);

  config.user_root = "/user";
  config.options = 0;
  config.text_encoding = 5;
  CHECK(x->create(&config, NULL) == NULL);
  CHECK(strcmp(x->last_error(), "invalid configuration fields") == 0);
}

/* A running session on the fixture game: create, steps, pause, close, barrier, destroy. */
static void check_session(const struct Exports* x, const char* game, const char* user) {
  EngineConfig config;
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
  CHECK(x->step(session, 1000000) == HXMVK_OK);
  CHECK(x->step(session, 17000000) == HXMVK_OK);
  CHECK(x->step(session, 5) == HXMVK_ENGINE_ERROR);
  CHECK(strcmp(x->last_error(),
               "non-monotonic host clock; host_runtime_diag:0:18446744073709551615:18446744073709551615:"
               "4294967295:4294967295:0") == 0);
  CHECK(x->step(session, 34000000) == HXMVK_OK);
  x->set_paused(session, 1);
  x->barrier(session);
  x->set_paused(session, 0);
  CHECK(x->request_close(session) == HXMVK_OK);
  x->barrier(session);
  x->destroy(session);
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: c_harness LIBRARY GAME_DIR USER_DIR\n");
    return 2;
  }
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
  if (failures) return 1;

  check_layout();
  CHECK(x.abi_version() == 1);
  CHECK(x.version() != NULL && x.version() == x.version());
  CHECK(strcmp(x.last_error(), "") == 0);
  check_null_handles(&x);
  check_create_validation(&x);
  check_session(&x, argv[2], argv[3]);

  dlclose(library);
  if (failures) {
    fprintf(stderr, "%d checks failed\n", failures);
    return 1;
  }
  printf("c_harness: all checks passed\n");
  return 0;
}
