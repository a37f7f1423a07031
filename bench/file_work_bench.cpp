// What a game's file calls cost the host:
// - BM_HostStepSaveLoop: the wall time of one host step whose program does nothing but write a 5-byte
//   save in a loop (each save synced to disk); the pass ends at its step budget, so the counter
//   saves_per_step stays near sixteen and step_ms is what such a game costs one host frame;
// - BM_ScriptPathCheck/N: the check of a script path of N components below the game folder on the road
//   without a policy, the first component missing and all of them present; ns_per_component should stay
//   flat from 16 to 256 components (a path of more is refused before it is looked at).

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>

#include "quillmere-app/files/src/script_paths.hpp"
#include "quillmere-app/runtime/src/engine_runtime.hpp"
#include "quillmere-app/runtime/src/host_runtime.hpp"
#include "quillmere-app/runtime/src/library_services.hpp"
#include "quillmere-app/runtime/src/vm_host.hpp"
#include "quillmere-archive/src/archive_set.hpp"
#include "tools/assembler/src/assembler.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace quillmere;
using WallClock = std::chrono::steady_clock;

// A scratch folder for one run, removed at exit.
class Scratch {
public:
  explicit Scratch(const char* name) {
    const char* base = std::getenv("QUILLMERE_TEST_TMP");
    root_ = (base && *base ? stdfs::path(base) : stdfs::temp_directory_path()) /
            (std::string(name) + "-" + std::to_string(::getpid()));
    stdfs::remove_all(root_);
    stdfs::create_directories(root_ / "game");
    stdfs::create_directories(root_ / "user");
  }
  ~Scratch() {
    std::error_code ignored;
    stdfs::remove_all(root_, ignored);
  }
  [[nodiscard]] const stdfs::path& root() const { return root_; }

private:
  stdfs::path root_;
};

void BM_HostStepSaveLoop(benchmark::State& state) {
  const Scratch scratch("quillmere-save-loop-bench");
  auto program = assembler::assemble(
      ".func main\nloop:\n    push_string \"s.dat\"\n    push_dword 0x2000\n    push_byte 5\n    sys1 0x32\n"
      "    drop\n    jmp_rel loop\n");
  if (!program) throw std::runtime_error(program.error().text());
  app::RuntimeServices services = app::library_services();
  app::VmHost host = app::build_vm_host({"sysprg.arc:bench._tp", *program, nullptr, scratch.root() / "game"}, {}, 0,
                                        nullptr, services, vm::process_environment);
  auto runtime = std::make_unique<app::EngineRuntime>(std::move(host), std::move(services));
  runtime->audio_mode = app::kSilentAudioMode;
  runtime->user_root = scratch.root() / "user";
  runtime->state().switches.call_coverage = true;
  // A session without a renderer is suspended and runs no tick.
  if (auto attached = app::attach_offscreen_renderer(*runtime, 1); !attached) throw std::runtime_error(attached.error());
  std::uint64_t now = 1'000'000'000;
  (void)app::host_step(*runtime, now);
  WallClock::duration total{};
  for (auto _ : state) {
    now += 16'000'000;
    const auto t0 = WallClock::now();
    auto stepped = app::host_step(*runtime, now);
    total += WallClock::now() - t0;
    if (!stepped) state.SkipWithError(stepped.error().c_str());
  }
  std::uint64_t saves = 0;
  for (const auto& [call, count] : runtime->state().capabilities.call_coverage)
    if (call.first == 0x32 && call.second == 0x80) saves += count;
  const double n = static_cast<double>(state.iterations());
  state.counters["step_ms"] = std::chrono::duration<double, std::milli>(total).count() / n;
  state.counters["saves_per_step"] = static_cast<double>(saves) / n;
}
BENCHMARK(BM_HostStepSaveLoop)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_ScriptPathCheck(benchmark::State& state) {
  const auto components = static_cast<int>(state.range(0));
  const Scratch scratch("quillmere-path-check-bench");
  const stdfs::path game = scratch.root() / "game";
  std::string present;
  stdfs::path deep = game;
  for (int i = 0; i < components; ++i) {
    present += i == 0 ? "d" : "\\d";
    deep /= "d";
  }
  stdfs::create_directories(deep);
  const std::string missing = "x\\" + present.substr(0, present.size() - 2);
  auto archives = archive::open_archive_set(game.string(), {}, archive::kDefaultArchiveLimits);
  if (!archives) throw std::runtime_error(archives.error().display());
  const app::HostRoots roots{game.string(), std::nullopt};
  const std::uint64_t visited_before = app::visited_path_components();
  for (auto _ : state) {
    benchmark::DoNotOptimize(app::host_path_without_policy(**archives, roots, present));
    benchmark::DoNotOptimize(app::host_path_without_policy(**archives, roots, missing));
  }
  const double calls = static_cast<double>(state.iterations()) * 2;
  state.counters["ns_per_component"] =
      benchmark::Counter(calls * components, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["lookups_per_check"] = static_cast<double>(app::visited_path_components() - visited_before) / calls;
}
BENCHMARK(BM_ScriptPathCheck)->Arg(16)->Arg(64)->Arg(128)->Arg(255);

}  // namespace
