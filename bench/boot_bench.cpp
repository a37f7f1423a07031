// The boot of a session on a large game folder: 100,000 entries (the walk's whole budget, minus room
// for the archives) and a sysprg.arc of 256 system programs that the runtime profile scans. One run
// times the whole boot; a second runs its steps one by one and reports each in milliseconds, so a slow
// step shows by name. The boot should stay well under 3 s and the folder check under 1 s.

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "quillmere-app/runtime/src/engine_boot.hpp"
#include "quillmere-app/files/src/game_identity.hpp"
#include "quillmere-app/files/src/walk.hpp"
#include "quillmere-app/files/tests/fixtures/game_folder_writer.hpp"
#include "quillmere-archive/src/archive_set.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace quillmere::app;
using WallClock = std::chrono::steady_clock;

// The tree comes to 100 + 100 x 997 + 2 = 99,802 entries. At 998 files per folder it would still
// fit with 99,902, while 999 gives 100,002 and goes over the budget.
constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 997;  // 100 folders + 99,700 files + 2 archives: within the 100,000

// Owns the folder on disk: the constructor writes it and the destructor deletes it, so the paths
// in a request hold good only while this object lives.
class BootFolder {
public:
  BootFolder() {
    // An unset or empty variable falls back to the system's temporary folder.
    const char* base = std::getenv("QUILLMERE_TEST_TMP");
    root_ = (base && *base ? stdfs::path(base) : stdfs::temp_directory_path()) /
            ("quillmere-boot-bench-" + std::to_string(::getpid()));
    // Process ids are reused, so a tree left by a run that was cut short could sit under this
    // name; its stray files would change the entry count.
    stdfs::remove_all(root_);
    quillmere::app::fixtures::GameFolderWriter game(root_ / "game");
    std::vector<quillmere::app::fixtures::ProgramSource> programs;
    for (int i = 0; i < 256; ++i)
      programs.push_back({"p" + std::to_string(i) + "._tp", ".func main\n    sys1 0x01\n    ret\n"});
    game.system_arc(".func main\n    ret\n").sysprg_arc(programs);
    for (int f = 0; f < kFolders; ++f) {
      const stdfs::path folder = root_ / "game" / ("d" + std::to_string(f));
      stdfs::create_directories(folder);
      // Each stream is a temporary that creates an empty file and closes it at once, so no
      // descriptors pile up over the 99,700 files.
      for (int i = 0; i < kFilesPerFolder; ++i) std::ofstream(folder / ("f" + std::to_string(i)));
    }
    // The user folder lies beside the game folder, not in it, so it takes nothing from the walk's
    // budget.
    stdfs::create_directories(root_ / "user");
  }
  ~BootFolder() {
    // The overload with an error code reports failure without throwing; an exception leaving a
    // destructor would end the process.
    std::error_code ignored;
    stdfs::remove_all(root_, ignored);
  }
  [[nodiscard]] BootRequest request() const {
    BootRequest request;
    request.config_resource_root = (root_ / "game").string();
    request.config_user_root = (root_ / "user").string();
    request.silent_audio = true;
    return request;
  }

private:
  stdfs::path root_;
};

BootFolder& boot_folder() {
  // Built on the first call and removed at exit, so both benchmarks share one tree. They call this
  // ahead of their loops, which keeps the slow writing out of the timings.
  static BootFolder instance;
  return instance;
}

// Steady wall time rather than processor time, so waiting on the disk counts.
double ms_since(WallClock::time_point start) {
  return std::chrono::duration<double, std::milli>(WallClock::now() - start).count();
}

void BM_BootLargeGameFolder(benchmark::State& state) {
  const BootRequest request = boot_folder().request();
  const auto fonts = system_font_services();
  for (auto _ : state) {
    // Made afresh in each iteration, so its cost is part of the boot time, as is the teardown of
    // the services and the runtime when the body ends.
    BootServices services = engine_boot_services(*fonts);
    auto runtime = boot_engine_from_create(request, services);
    if (!runtime) state.SkipWithError(runtime.error().display().c_str());
    benchmark::DoNotOptimize(runtime);
  }
}
BENCHMARK(BM_BootLargeGameFolder)->Unit(benchmark::kMillisecond)->Iterations(3);

// The boot's steps in its order, each timed; the lock and the notices take no measurable time.
void BM_BootSteps(benchmark::State& state) {
  const BootRequest request = boot_folder().request();
  const auto fonts = system_font_services();
  BootServices services = engine_boot_services(*fonts);
  // Sums of milliseconds over the iterations, divided by their number at the end.
  double roots = 0, package = 0, walk = 0, patch = 0, font = 0, archives = 0, runtime_ms = 0;
  for (auto _ : state) {
    auto t = WallClock::now();
    auto policy = open_file_policy(request.config_resource_root, request.config_user_root);
    if (!policy) { state.SkipWithError("roots"); break; }
    roots += ms_since(t);
    t = WallClock::now();
    // Both results are kept in the policy because later steps use it: the text hook settings read
    // the config, and the runtime is built under the whole policy.
    policy->evb_package = choose_evb_package(*policy->resource_root);
    policy->ciallohook_config = find_ciallohook_config(*policy);
    package += ms_since(t);
    t = WallClock::now();
    // Starts at zero in each iteration and is separate from the archive walk's counter below.
    std::uint64_t counter = 0;
    if (!validate_folder_tree({policy->resource_root->fd(), "", 0, counter})) { state.SkipWithError("walk"); break; }
    walk += ms_since(t);
    t = WallClock::now();
    const auto names = top_level_file_names(*policy->resource_root);
    const TextHookSettings settings = load_text_hook_settings(
        [&](std::string_view name, std::uint64_t cap) { return read_optional_game_file(*policy, name, cap); }, names,
        policy->ciallohook_config.get());
    patch += ms_since(t);
    t = WallClock::now();
    // Needs the settings from the step before, and its font goes into the runtime's font session.
    auto text_font = build_boot_text_font(request, *policy->resource_root, settings, std::nullopt, *fonts);
    if (!text_font) { state.SkipWithError(text_font.error().display().c_str()); break; }
    font += ms_since(t);
    t = WallClock::now();
    std::vector<WalkedFile> files;
    std::uint64_t archive_counter = 0;
    (void)collect_archive_descriptors({policy->resource_root->fd(), "", 0, archive_counter}, files,
                                      policy->resource_root_path);
    // The file list is moved away here and must not be read afterwards.
    auto set = quillmere::archive::open_archive_set(policy->resource_root_path, walked_archive_files(std::move(files)),
                                                    quillmere::archive::kSandboxedArchiveLimits);
    if (!set) { state.SkipWithError("archives"); break; }
    archives += ms_since(t);
    t = WallClock::now();
    auto program = read_program_file(&*policy, set->get(), "system.arc", "ipl._tp");
    if (!program) { state.SkipWithError("program"); break; }
    auto built = build_runtime_under_policy({.policy = *policy, .boot_program = *program, .archives = *set,
                                             .game_root = policy->resource_root_path,
                                             .font_session = {text_font->font, nullptr}},
                                            services);
    if (!built) { state.SkipWithError("runtime"); break; }
    // Covers both reading the first program and building the runtime. The teardown at the end of
    // the body falls after this line, so no counter includes it and the steps can add up to less
    // than the iteration's time.
    runtime_ms += ms_since(t);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["roots_ms"] = roots / n;
  state.counters["package_ini_ms"] = package / n;
  state.counters["walk_ms"] = walk / n;
  state.counters["patch_files_ms"] = patch / n;
  state.counters["text_font_ms"] = font / n;
  state.counters["archives_ms"] = archives / n;
  state.counters["program_runtime_ms"] = runtime_ms / n;
}
BENCHMARK(BM_BootSteps)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
