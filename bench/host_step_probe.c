/* host_step_probe: a C host that plays a game folder through any build of libengine_quillmere.so and
   reports the worst host step and the peak resident size, so two builds are measured by the same host.
     host_step_probe LIBRARY GAME_DIR STEPS [--hz H] [--limit-mib M] [--notices N] [--slow MS]
   Steps the session STEPS times at H steps a second of a virtual clock (default 60), pulling the audio a
   step's worth after each step as a host's audio thread would, and prints one line:
     steps=S worst_step_ms=W median_step_ms=D peak_rss_mib=P notices=K
   followed by the first N notices (default 3) and, with --slow, every step that took over MS ms. A watcher stops the process with exit status 3 and the
   line "over M MiB (stopped)" once the resident size passes M MiB (default 4096), so a run of a memory
   bomb cannot take the machine. Build: cc -O2 -o host_step_probe bench/host_step_probe.c -ldl -lpthread */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include "quillmere-hexaplume/include/quillmere_engine.h"

static long limit_mib = 4096;

static long resident_mib(void) {
  long pages = 0, resident = 0;
  FILE* f = fopen("/proc/self/statm", "r");
  if (!f) return 0;
  if (fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
  fclose(f);
  return resident * sysconf(_SC_PAGESIZE) / (1024 * 1024);
}

static void* watch(void* unused) {
  (void)unused;
  for (;;) {
    const long mib = resident_mib();
    if (mib > limit_mib) {
      printf("over %ld MiB (stopped) resident=%ld MiB\n", limit_mib, mib);
      fflush(stdout);
      _exit(3);
    }
    usleep(2000);
  }
  return NULL;
}

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec * 1e3 + (double)t.tv_nsec / 1e6;
}

static int by_value(const void* a, const void* b) {
  const double x = *(const double*)a, y = *(const double*)b;
  return x < y ? -1 : x > y;
}

#define LOAD(name) \
  name##_fn name = (name##_fn)dlsym(lib, #name); \
  if (!name) { fprintf(stderr, "host_step_probe: %s missing\n", #name); return 2; }

typedef SessionHandle* (*hxmvk_create_fn)(const EngineConfig*, uint32_t*);
typedef void (*hxmvk_destroy_fn)(SessionHandle*);
typedef int32_t (*hxmvk_step_fn)(SessionHandle*, uint64_t);
typedef void (*hxmvk_mix_audio_fn)(float*, uint32_t);
typedef int32_t (*hxmvk_poll_event_fn)(SessionHandle*, uint32_t*, uint64_t*, int32_t*, char*, size_t);
typedef const char* (*hxmvk_last_error_fn)(void);

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: host_step_probe LIBRARY GAME_DIR STEPS [--hz H] [--limit-mib M] [--notices N] [--slow MS]\n");
    return 2;
  }
  const long steps = atol(argv[3]);
  long hz = 60, notices_shown = 3;
  double slow_ms = -1;
  for (int i = 4; i + 1 < argc; i += 2) {
    if (!strcmp(argv[i], "--hz")) hz = atol(argv[i + 1]);
    else if (!strcmp(argv[i], "--limit-mib")) limit_mib = atol(argv[i + 1]);
    else if (!strcmp(argv[i], "--notices")) notices_shown = atol(argv[i + 1]);
    else if (!strcmp(argv[i], "--slow")) slow_ms = atof(argv[i + 1]);
  }
  if (steps <= 0 || hz <= 0) return 2;
  pthread_t watcher;
  pthread_create(&watcher, NULL, watch, NULL);
  void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!lib) { fprintf(stderr, "host_step_probe: %s\n", dlerror()); return 2; }
  LOAD(hxmvk_create) LOAD(hxmvk_destroy) LOAD(hxmvk_step) LOAD(hxmvk_mix_audio) LOAD(hxmvk_poll_event)
  LOAD(hxmvk_last_error)
  char user[] = "/tmp/host-step-probe-XXXXXX";
  if (!mkdtemp(user)) return 2;
  const EngineConfig config = {argv[2], user, NULL, 0, 0, 0, 48000, NULL, 0};
  uint32_t status = 0;
  SessionHandle* session = hxmvk_create(&config, &status);
  if (!session) { printf("create failed: %s (status %d)\n", hxmvk_last_error(), (int32_t)status); return 1; }
  double* took = calloc((size_t)steps, sizeof(double));
  float* pulled = calloc((size_t)(2 * 48000 / hz + 2), sizeof(float));
  static char text[4096];
  long notices = 0;
  uint64_t clock_ns = 1000000000ull;
  long done = 0;
  for (; done < steps; ++done, clock_ns += 1000000000ull / (uint64_t)hz) {
    const double t0 = now_ms();
    const int32_t stepped = hxmvk_step(session, clock_ns);
    took[done] = now_ms() - t0;
    if (slow_ms >= 0 && took[done] > slow_ms) fprintf(stderr, "slow: step %ld took %.1f ms\n", done, took[done]);
    if (stepped != 0) { printf("step %ld failed: %s (status %d)\n", done, hxmvk_last_error(), stepped); break; }
    hxmvk_mix_audio(pulled, (uint32_t)(48000 / hz));
    uint32_t kind = 0; uint64_t id = 0; int32_t value = 0;
    while (hxmvk_poll_event(session, &kind, &id, &value, text, sizeof text) == 1) {
      if (kind == HXMVK_EVENT_NOTICE && notices++ < notices_shown) fprintf(stderr, "notice: %s\n", text);
    }
  }
  double worst = 0;
  for (long i = 0; i < done; ++i) worst = took[i] > worst ? took[i] : worst;
  qsort(took, (size_t)done, sizeof(double), by_value);
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  printf("steps=%ld worst_step_ms=%.1f median_step_ms=%.2f peak_rss_mib=%ld notices=%ld\n", done, worst,
         done ? took[done / 2] : 0.0, usage.ru_maxrss / 1024, notices);
  fflush(stdout);
  hxmvk_destroy(session);
  char command[128];
  snprintf(command, sizeof command, "rm -rf '%s'", user);
  if (system(command) != 0) return 1;
  return 0;
}
