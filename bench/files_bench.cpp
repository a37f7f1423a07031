// File-policy benchmarks: a case-insensitive open and policy_metadata of one file in folders of 1,000,
// 10,000 and 100,000 entries, timed in the same run beside a bare openat of the exact name and a bare
// listing of the same folder (the policy reads one listing per path component, so the counters
// folded_over_listing and metadata_over_listing should stay at or below about 1.2); and
// validate_folder_tree over a tree of 100,000 entries.
//
// The lookups spell the name in another letter case, so no exact match ends the listing early: the
// whole folder is read, the worst case. In the 100,000-entry folder that lookup compares more than
// 100,000 entries ("." and ".." count), so it ends in the folder-scan budget error after reading the
// whole listing, which is still the cost measured.

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <benchmark/benchmark.h>

#include "quillmere-app/files/src/user_files.hpp"
#include "quillmere-app/files/src/walk.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace quillmere::app;
using WallClock = std::chrono::steady_clock;

// A game and a user folder made once per run and removed at exit.
class BenchFolders {
public:
  BenchFolders() {
    const char* base = std::getenv("QUILLMERE_TEST_TMP");
    root_ = (base && *base ? stdfs::path(base) : stdfs::temp_directory_path()) /
            ("quillmere-files-bench-" + std::to_string(::getpid()));
    stdfs::remove_all(root_);
    stdfs::create_directories(root_ / "game");
    stdfs::create_directories(root_ / "user");
  }
  ~BenchFolders() {
    std::error_code ignored;
    stdfs::remove_all(root_, ignored);
  }

  // game/d{entries}: entries - 1 fillers and target.dat.
  const stdfs::path& flat_folder(int entries) {
    auto found = flat_.find(entries);
    if (found != flat_.end()) return found->second;
    const stdfs::path folder = root_ / "game" / ("d" + std::to_string(entries));
    stdfs::create_directories(folder);
    for (int i = 0; i + 1 < entries; ++i) std::ofstream(folder / ("filler_" + std::to_string(i) + ".bin"));
    std::ofstream(folder / "target.dat") << "target";
    return flat_.emplace(entries, folder).first->second;
  }

  // A tree of 100 folders of 999 files each: 100,000 entries.
  const stdfs::path& tree() {
    if (tree_.empty()) {
      tree_ = root_ / "tree";
      for (int d = 0; d < 100; ++d) {
        const stdfs::path folder = tree_ / ("folder" + std::to_string(d));
        stdfs::create_directories(folder);
        for (int f = 0; f < 999; ++f) std::ofstream(folder / ("file" + std::to_string(f) + ".dat"));
      }
    }
    return tree_;
  }

  const FilePolicy& policy() {
    if (!policy_) policy_ = open_file_policy((root_ / "game").string(), (root_ / "user").string()).value();
    return *policy_;
  }

private:
  stdfs::path root_;
  std::map<int, stdfs::path> flat_;
  stdfs::path tree_;
  std::optional<FilePolicy> policy_;
};

BenchFolders& folders() {
  static BenchFolders instance;
  return instance;
}

// Reads every name of a folder with opendir/readdir and nothing else.
std::size_t bare_listing(int folder) {
  const int fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* stream = ::fdopendir(fd);
  std::size_t count = 0;
  while (const dirent* entry = ::readdir(stream)) count += entry->d_name[0] != 0;
  ::closedir(stream);
  return count;
}

double micros(WallClock::duration total, std::int64_t iterations) {
  return std::chrono::duration<double, std::micro>(total).count() / static_cast<double>(iterations);
}

void BM_PolicyLookupAgainstListing(benchmark::State& state) {
  const int entries = static_cast<int>(state.range(0));
  const stdfs::path& folder_path = folders().flat_folder(entries);
  const FilePolicy& policy = folders().policy();
  const int game = policy.resource_root->fd();
  const int folder = ::open(folder_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const std::string name = "d" + std::to_string(entries);
  const std::string exact = name + "/target.dat";
  const std::string folded = "D" + std::to_string(entries) + "/TARGET.DAT";
  const std::string folded_virtual = "mvk-resource/" + folded;

  WallClock::duration listing{}, root_listing{}, openat{}, open_exact{}, open_folded{}, metadata{};
  for (auto _ : state) {
    const auto t0 = WallClock::now();
    benchmark::DoNotOptimize(bare_listing(folder));
    const auto t1 = WallClock::now();
    benchmark::DoNotOptimize(bare_listing(game));
    const auto t2 = WallClock::now();
    ::close(::openat(folder, "target.dat", O_RDONLY | O_CLOEXEC));
    const auto t3 = WallClock::now();
    benchmark::DoNotOptimize(open_game_file(*policy.resource_root, exact));
    const auto t4 = WallClock::now();
    benchmark::DoNotOptimize(open_game_file(*policy.resource_root, folded));
    const auto t5 = WallClock::now();
    benchmark::DoNotOptimize(policy_metadata(policy, folded_virtual));
    const auto t6 = WallClock::now();
    listing += t1 - t0;
    root_listing += t2 - t1;
    openat += t3 - t2;
    open_exact += t4 - t3;
    open_folded += t5 - t4;
    metadata += t6 - t5;
  }
  ::close(folder);
  const std::int64_t n = state.iterations();
  // One listing per component: the game root's (a few names) and the folder's.
  const double per_path_listings = micros(listing, n) + micros(root_listing, n);
  state.counters["listing_us"] = micros(listing, n);
  state.counters["openat_us"] = micros(openat, n);
  state.counters["open_exact_us"] = micros(open_exact, n);
  state.counters["open_folded_us"] = micros(open_folded, n);
  state.counters["metadata_us"] = micros(metadata, n);
  state.counters["folded_over_listing"] = micros(open_folded, n) / per_path_listings;
  state.counters["metadata_over_listing"] = micros(metadata, n) / per_path_listings;
  state.counters["found"] = open_game_file(*policy.resource_root, folded).has_value() ? 1 : 0;
}
BENCHMARK(BM_PolicyLookupAgainstListing)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);

void BM_ValidateFolderTree100k(benchmark::State& state) {
  const stdfs::path& tree = folders().tree();
  const int root = ::open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::uint64_t counter = 0;
  for (auto _ : state) {
    counter = 0;
    auto result = validate_folder_tree(WalkFolder{root, "", 0, counter});
    if (!result) state.SkipWithError(result.error().display().c_str());
  }
  ::close(root);
  state.counters["entries"] = static_cast<double>(counter);
}
BENCHMARK(BM_ValidateFolderTree100k)->Unit(benchmark::kMillisecond);

}  // namespace
