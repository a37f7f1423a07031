// What a game that loops on a costly native call costs one host step: each benchmark runs a program that
// does nothing but that call in an endless loop and reports the wall time of its host steps (step_ms,
// the mean; worst_step_ms, the slowest) and how many calls a step made (calls_per_step). The calls are
// charged by their work against the pass's step budget, so a step ends after about 2^20 plain steps'
// worth of work whatever the loop does, and the game makes the same progress over more frames.
//   BM_HostStepCostlyLoop/fill     Graph90_13_FillBitmap of a 1024 x 1024 bitmap
//   BM_HostStepCostlyLoop/blit     Graph90_18_BlitBitmap of a 1024 x 1024 bitmap onto another
//   BM_HostStepCostlyLoop/create   Graph90_11_CreateBitmap of 1024 x 1024 into one number
//   BM_HostStepCostlyLoop/movie    Graph90_F6_DecodeTfMovieFrame of a 640 x 480 frame into a bitmap
//   BM_HostStepCostlyLoop/sound    SoundA0_24_PlaySe of a loaded sound effect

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

#include "quillmere-app/runtime/src/engine_runtime.hpp"
#include "quillmere-app/runtime/src/host_runtime.hpp"
#include "quillmere-app/runtime/src/library_services.hpp"
#include "quillmere-app/runtime/src/vm_host.hpp"
#include "quillmere-archive/src/archive_set.hpp"
#include "quillmere-archive/tests/fixtures/archive_writer.hpp"
#include "quillmere-audio/tests/fixtures/sound_writers.hpp"
#include "quillmere-image/tests/fixtures/tf_movie_writer.hpp"
#include "quillmere-vm/src/memory/vm_memory.hpp"
#include "tools/assembler/src/assembler.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace quillmere;
using WallClock = std::chrono::steady_clock;

struct NativeWorkLoop {
  const char* name;
  const char* setup;  // after bitmaps 1 and 2 of 1024 x 1024 are made
  const char* body;   // one call, its arguments pushed; the loop counts the calls at 0x3000
};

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
  std::string source = ".func main\n";
  for (int bitmap : {1, 2})
    source += "    push_byte " + std::to_string(bitmap) + "\n    push_word 1024\n    push_word 1024\n    push_byte 2\n"
              "    grp1 0x11\n";
  source += loop.setup;
  source += "loop:\n";
  source += loop.body;
  source += "    load_abs 0x80003000\n    add_imm 1\n    push_dword 0x3000\n    move_arg 2\n    jmp_rel loop\n";
  return source;
}

void BM_HostStepCostlyLoop(benchmark::State& state) {
  const NativeWorkLoop& loop = kNativeWorkLoops[state.range(0)];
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
  if (auto attached = app::attach_offscreen_renderer(*runtime, 1); !attached) throw std::runtime_error(attached.error());
  // The movie loop decodes from movie resource 1, installed as a load would leave it.
  app::TfMovieResource movie;
  movie.bytes = std::make_shared<const app::MovieByteSource>(app::MovieByteSource{one_frame_movie()});
  movie.header = {640, 480, 0, 0, 1};
  runtime->state().graph.movie_resources.insert_or_assign(1, std::move(movie));
  std::uint64_t now = 1'000'000'000;
  (void)app::host_step(*runtime, now);
  const auto calls = [&] {
    return vm::read_vm_int(*runtime->vm_host().root, 0x3000, 2).value_or(0);
  };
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
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["step_ms"] = std::chrono::duration<double, std::milli>(total).count() / n;
  state.counters["worst_step_ms"] = std::chrono::duration<double, std::milli>(worst).count();
  state.counters["calls_per_step"] = static_cast<double>(calls() - calls_before) / n;
  runtime.reset();
  std::error_code ignored;
  stdfs::remove_all(root, ignored);
}
BENCHMARK(BM_HostStepCostlyLoop)->DenseRange(0, 4)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
