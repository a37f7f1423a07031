// What a game that loops on a costly native call costs one host step: each benchmark runs a program that
// does nothing but that call in an endless loop and reports the wall time of its host steps (step_ms,
// the mean; worst_step_ms, the slowest) and how many calls a step made (calls_per_step). The calls are
// charged by their work against the pass's step budget, so a step ends after about 2^20 plain steps'
// worth of work whatever the loop does, and the game makes the same progress over more frames. Every
// charge of the runtime is calibrated against one of these rows: a pass of any of them should stay near
// 50 ms on a desktop core, and no worst step above 100 ms.
//   BM_HostStepCostlyLoop/fill      Graph90_13_FillBitmap of a 1024 x 1024 bitmap
//   BM_HostStepCostlyLoop/blit      Graph90_18_BlitBitmap of a 1024 x 1024 bitmap onto another
//   BM_HostStepCostlyLoop/create    Graph90_11_CreateBitmap of 1024 x 1024 into one number
//   BM_HostStepCostlyLoop/movie     Graph90_F6_DecodeTfMovieFrame of a 640 x 480 frame into a bitmap
//   BM_HostStepCostlyLoop/sound     SoundA0_24_PlaySe of a loaded sound effect (sound-mixed: with a mixer)
//   BM_HostStepCostlyLoop/text      Graph91_9C_DrawText of 64 characters at size 24 into a 256 x 64 bitmap
//   BM_HostStepCostlyLoop/text-big  the same at size 200 into a 1024 x 1024 bitmap
//   BM_HostStepCostlyLoop/t19 .. tC8, sine, lens: the bitmap transforms and two maps on 1024 x 1024
//   BM_HostStepCostlyLoop/halo      Graph92_1B_OutlineBitmapHalo of a 1024 x 1024 bitmap (1040 x 1040 halo)
//   BM_HostStepCostlyLoop/prerun    UserC0_0D_AdvanceParticleScreen of 600,000 ms on an empty screen
//   BM_HostStepParticleScreens      no call at all: 8 particle screens of 640 x 480, each with 4,096 snow
//                                   particles of a 512 x 512 half-transparent pattern at full size,
//                                   redrawn by the frame every 16 ms
//   BM_LargestBitmapCall/...        one call of each transform on the largest bitmaps allowed (8192 x
//                                   8192, the sine map over 16384 x 4096): step_ms is one call's time
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "quillmere-app/raster/src/session/raster_session.hpp"
#include "quillmere-app/raster/src/text/glyph_cache.hpp"
#include "quillmere-app/runtime/src/engine_runtime.hpp"
#include "quillmere-app/runtime/src/host_runtime.hpp"
#include "quillmere-app/runtime/src/library_services.hpp"
#include "quillmere-app/runtime/src/vm_host.hpp"
#include "quillmere-app/runtime/tests/crowded_particle_screens_program.hpp"
#include "quillmere-archive/src/archive_set.hpp"
#include "quillmere-archive/tests/fixtures/archive_writer.hpp"
#include "quillmere-audio/src/audio_output.hpp"
#include "quillmere-audio/tests/fixtures/sound_writers.hpp"
#include "quillmere-image/tests/fixtures/tf_movie_writer.hpp"
#include "quillmere-render/src/font/freetype_face.hpp"
#include "quillmere-vm/src/memory/vm_memory.hpp"
#include "tools/assembler/src/assembler.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace quillmere;
using WallClock = std::chrono::steady_clock;

constexpr char kNativeWorkFont[] = "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc";

struct NativeWorkLoop {
  const char* name;
  const char* setup;  // after bitmaps 1 and 2 of `side` x `side` (1024 unless given) are made
  const char* body;   // one call, its arguments pushed; the loop counts the calls at 0x3000
  std::uint32_t side = 1024;
  bool mixed = false;  // with the session's mixer, pulled between the steps as a host's audio thread would
};

// The transforms of bitmap 2 into bitmap 1 (both of the same size).
// 64 characters of text.
#define TEXT_64 "The quick brown fox jumps over the lazy dog, and then it rests.."
#define SYNTHESIZE_19 \
  "    push_byte 1\n    push_byte 0\n    push_byte 0\n    push_byte 2\n    push_byte -1\n    push_byte 0\n" \
  "    push_word 128\n    grp1 0x19\n"
#define BLUR_1B "    push_byte 1\n    push_byte 2\n    push_byte 4\n    push_byte 8\n    grp1 0x1B\n"
#define ROTATE_1D "    push_byte 1\n    push_byte 2\n    push_dword 0x8000\n    push_dword 0x1E0000\n    grp1 0x1D\n"
// The whole of bitmap 2 scaled into bitmap 1: the sizes pushed are the side's, taken from 0x3020.
#define SCALE_1C \
  "    push_byte 1\n    push_byte 0\n    push_byte 0\n    load_abs 0x80003020\n    load_abs 0x80003020\n" \
  "    push_byte 2\n    push_byte 0\n    push_byte 0\n    load_abs 0x80003020\n    load_abs 0x80003020\n" \
  "    grp1 0x1C\n"
// Bitmap 2 turned by 30 degrees about its centre and replaced into bitmap 1.
#define GENERAL_C8 \
  "    push_byte 1\n    push_dword 0x2000000\n    push_dword 0x2000000\n    push_byte 2\n" \
  "    push_dword 0x2000000\n    push_dword 0x2000000\n    push_dword 0x10000\n    push_dword 0x10000\n" \
  "    push_byte 0\n    push_byte 0\n    push_byte 0\n    push_byte 0\n    push_byte 0\n    push_byte 30\n" \
  "    push_byte 0\n    push_byte 0\n    push_byte 0\n    push_byte 0\n    grp1 0xC8\n"
// A sine map of 4 x 1024 cells per side into the map bitmap 3.
#define SINE_16 \
  "    push_byte 3\n    push_word 97\n    push_byte 5\n    push_byte 40\n    push_word 131\n    push_byte 9\n" \
  "    push_byte 30\n    grp2 0x16\n"

// A radial lens map (a sine per cell) over the whole of the map bitmap 3.
#define LENS_15 \
  "    push_byte 3\n    push_word 512\n    push_word 512\n    push_dword 0x100000\n    push_word 600\n" \
  "    grp2 0x15\n"

constexpr NativeWorkLoop kNativeWorkLoops[] = {
    {"fill", "", "    push_byte 1\n    load_abs 0x80003000\n    grp1 0x13\n"},
    {"blit", "",
     "    push_byte 2\n    push_byte 0\n    push_byte 0\n    push_byte 1\n    push_byte 0\n    push_byte 0\n"
     "    grp1 0x18\n"},
    {"create", "", "    push_byte 3\n    push_word 1024\n    push_word 1024\n    push_byte 2\n    grp1 0x11\n"},
    {"movie",
     "    push_byte 4\n    push_word 640\n    push_word 480\n    push_byte 2\n    grp1 0x11\n    sys1 0x5F\n",
     "    push_byte 4\n    push_byte 1\n    push_byte 0\n    grp1 0xF6\n    drop\n"},
    {"sound", "    push_byte 0\n    push_string \"data01.arc\"\n    push_string \"se.wav\"\n    snd1 0x20\n    sys1 0x5F\n",
     "    push_byte 0\n    push_word 100\n    push_byte 0\n    snd1 0x24\n    drop\n"},
    {"sound-mixed",
     "    push_byte 0\n    push_string \"data01.arc\"\n    push_string \"se.wav\"\n    snd1 0x20\n    sys1 0x5F\n",
     "    push_byte 0\n    push_word 100\n    push_byte 0\n    snd1 0x24\n    drop\n", 1024, true},
    {"text",
     "    push_byte 5\n    push_word 256\n    push_word 64\n    push_byte 2\n    grp1 0x11\n",
     "    push_byte 5\n    push_byte 0\n    push_byte 0\n    push_string \"" TEXT_64 "\"\n    push_byte 0\n"
     "    push_byte 0\n    push_byte 0\n    push_byte 24\n    push_byte 100\n    push_byte 0\n    push_byte 0\n"
     "    push_byte 0\n    push_byte 0\n    push_dword 0xFFFFFF\n    grp2 0x9C\n    drop\n"},
    {"text-big", "",
     "    push_byte 1\n    push_byte 0\n    push_byte 0\n    push_string \"" TEXT_64 "\"\n    push_byte 0\n"
     "    push_byte 0\n    push_byte 0\n    push_word 200\n    push_byte 100\n    push_byte 0\n    push_byte 0\n"
     "    push_byte 0\n    push_byte 0\n    push_dword 0xFFFFFF\n    grp2 0x9C\n    drop\n"},
    {"t19", "", SYNTHESIZE_19},
    {"t1B", "", BLUR_1B},
    {"t1C", "", SCALE_1C},
    {"t1D", "", ROTATE_1D},
    {"tC8", "", GENERAL_C8},
    {"sine", "    push_byte 3\n    push_word 1024\n    push_word 1024\n    push_byte 4\n    grp1 0x11\n", SINE_16},
    {"lens", "    push_byte 3\n    push_word 1024\n    push_word 1024\n    push_byte 4\n    grp1 0x11\n", LENS_15},
    {"halo", "", "    push_byte 1\n    push_byte 2\n    push_byte 4\n    grp3 0x1B\n"},
    {"prerun",
     "    push_word 64\n    push_word 64\n    usr2 0x00\n    drop\n    push_dword 0xC0000000\n    push_byte 1\n"
     "    usr2 0x0C\n",
     "    push_dword 0xC0000000\n    push_dword 600000\n    usr2 0x0D\n"},
};

constexpr NativeWorkLoop kLargestCalls[] = {
    {"t19", "", SYNTHESIZE_19, 8192},
    {"t1B", "", BLUR_1B, 8192},
    {"t1C", "", SCALE_1C, 8192},
    {"t1D", "", ROTATE_1D, 8192},
    {"tC8", "", GENERAL_C8, 8192},
    {"sine", "    push_byte 3\n    push_word 16384\n    push_word 4096\n    push_byte 4\n    grp1 0x11\n", SINE_16, 16},
};

// A one-frame TF_Movie of 640 x 480.
std::vector<std::uint8_t> one_frame_movie() {
  image::testing::TfMovieFrame frame;
  frame.rgba.assign(640 * 480 * 4, 0x80);
  const std::vector<image::testing::TfMovieFrame> frames{frame};
  return image::testing::write_tf_movie({.width = 640, .height = 480}, frames);
}

// The game's archive: a tenth of a second of sound.
void write_game_archive(const stdfs::path& game) {
  const auto frames_of = audio::fixtures::sine(440, 22050, 0.1, 0.5);
  const std::vector<archive::fixtures::FixtureEntry> entries{
      {"se.wav", audio::fixtures::write_wave({.channels = 1, .sample_rate = 22050}, frames_of)}};
  archive::fixtures::write_fixture_file(game / "data01.arc",
                                        archive::fixtures::write_archive(archive::ArchiveKind::PackFile, entries));
}

std::string native_work_program(const NativeWorkLoop& loop) {
  const std::string side = std::to_string(loop.side);
  std::string source = ".func main\n    push_dword " + side + "\n    push_dword 0x3020\n    move_arg 2\n";
  for (int bitmap : {1, 2})
    source += "    push_byte " + std::to_string(bitmap) + "\n    push_dword " + side + "\n    push_dword " + side +
              "\n    push_byte 2\n    grp1 0x11\n";
  source += loop.setup;
  source += "loop:\n";
  source += loop.body;
  source += "    load_abs 0x80003000\n    add_imm 1\n    push_dword 0x3000\n    move_arg 2\n    jmp_rel loop\n";
  return source;
}

void run_native_work_loop(benchmark::State& state, const NativeWorkLoop& loop) {
  state.SetLabel(loop.name);
  const char* base = std::getenv("QUILLMERE_TEST_TMP");
  const stdfs::path root = (base && *base ? stdfs::path(base) : stdfs::temp_directory_path()) /
                           ("quillmere-native-work-bench-" + std::to_string(::getpid()));
  stdfs::create_directories(root / "game");
  write_game_archive(root / "game");
  auto archives = archive::open_archive_set((root / "game").string(), {}, archive::kDefaultArchiveLimits);
  if (!archives) throw std::runtime_error(archives.error().display());
  auto program = assembler::assemble(native_work_program(loop));
  if (!program) throw std::runtime_error(program.error().text());
  app::RuntimeServices services = app::library_services();
  app::VmHost host =
      app::build_vm_host({"sysprg.arc:bench._tp", *program, *archives, root / "game"}, {}, 0, nullptr, services,
                         vm::process_environment);
  auto runtime = std::make_unique<app::EngineRuntime>(std::move(host), std::move(services));
  runtime->audio_mode = app::kSilentAudioMode;
  if (loop.mixed) {
    runtime->audio_mode = 0;
    runtime->audio_output = audio::create_audio_output();
  }
  std::vector<float> pulled(2 * audio::output_sample_rate() / 60);
  if (auto attached = app::attach_offscreen_renderer(*runtime, 1); !attached) throw std::runtime_error(attached.error());
  // The movie loop decodes from movie resource 1, installed as a load would leave it.
  app::TfMovieResource movie;
  movie.bytes = std::make_shared<const app::MovieByteSource>(app::MovieByteSource{one_frame_movie()});
  movie.header = {640, 480, 0, 0, 1};
  runtime->state().graph.movie_resources.insert_or_assign(1, std::move(movie));
  // The text rows draw with the system's CJK font as the session's CPU font.
  render::GlyphFontRef face;
  if (auto bytes = render::read_font_file_bytes(kNativeWorkFont))
    if (auto loaded = render::load_font_face(std::move(*bytes), 0)) face = *loaded;
  if (!face) {
    state.SkipWithError("fonts-noto-cjk is installed by scripts/setup");
    return;
  }
  runtime->cpu_font_session = {face, std::make_shared<app::CpuGlyphCache>()};
  std::uint64_t now = 1'000'000'000;
  (void)app::host_step(*runtime, now);
  const auto calls = [&] {
    return vm::read_vm_int(*runtime->vm_host().root, 0x3000, 2).value_or(0);
  };
  // The set-up's creates of the largest bitmaps yield their passes too: the loop starts a few steps on.
  for (int step = 0; step < 8 && calls() == 0; ++step) {
    now += 16'000'000;
    (void)app::host_step(*runtime, now);
  }
  const std::uint32_t calls_before = calls();
  WallClock::duration total{};
  WallClock::duration worst{};
  for (auto _ : state) {
    now += 16'000'000;
    const auto t0 = WallClock::now();
    auto stepped = app::host_step(*runtime, now);
    const auto took = WallClock::now() - t0;
    total += took;
    worst = std::max(worst, took);
    if (!stepped) state.SkipWithError(stepped.error().c_str());
    if (loop.mixed) audio::mix_audio_into_host_buffer(pulled.data(), pulled.size());
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["step_ms"] = std::chrono::duration<double, std::milli>(total).count() / n;
  state.counters["worst_step_ms"] = std::chrono::duration<double, std::milli>(worst).count();
  state.counters["calls_per_step"] = static_cast<double>(calls() - calls_before) / n;
  runtime.reset();
  std::error_code ignored;
  stdfs::remove_all(root, ignored);
}

void BM_HostStepCostlyLoop(benchmark::State& state) { run_native_work_loop(state, kNativeWorkLoops[state.range(0)]); }
BENCHMARK(BM_HostStepCostlyLoop)
    ->DenseRange(0, std::size(kNativeWorkLoops) - 1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

void BM_HostStepParticleScreens(benchmark::State& state) {
  static const std::string setup = app::testing::crowded_particle_screens_setup();
  run_native_work_loop(state, {"particle-screens", setup.c_str(), "    sys1 0x5F\n", 16});
}
BENCHMARK(BM_HostStepParticleScreens)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_LargestBitmapCall(benchmark::State& state) { run_native_work_loop(state, kLargestCalls[state.range(0)]); }
BENCHMARK(BM_LargestBitmapCall)->DenseRange(0, std::size(kLargestCalls) - 1)->Unit(benchmark::kMillisecond)->Iterations(4);

}  // namespace
