// Saves and hashing, each timed in the same run beside the plain system calls it is built on:
// - the atomic save of 1 MiB and 64 MiB (temporary file, write, fsync, rename, folder fsync) beside a
//   plain open-truncate, write and fsync of the same bytes; the counter save_over_plain is the ratio;
// - hashing a 16 MiB game file through host_hash_file (1 MiB chunks to a sink that touches every
//   byte) beside a plain read loop over the same file with the same buffer size and the same work per
//   byte; hash_over_read_loop should stay within 1.5.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "quillmere-app/system/src/host_files.hpp"
#include "quillmere-app/system/src/host_save.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace quillmere::app;
using WallClock = std::chrono::steady_clock;

// A scratch folder for the run, removed at exit.
class BenchFolder {
public:
  BenchFolder() {
    const char* base = std::getenv("QUILLMERE_TEST_TMP");
    root_ = (base && *base ? stdfs::path(base) : stdfs::temp_directory_path()) /
            ("quillmere-system-bench-" + std::to_string(::getpid()));
    stdfs::remove_all(root_);
    stdfs::create_directories(root_);
    fd_ = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  ~BenchFolder() {
    ::close(fd_);
    std::error_code ignored;
    stdfs::remove_all(root_, ignored);
  }
  [[nodiscard]] int fd() const { return fd_; }
  [[nodiscard]] const stdfs::path& path() const { return root_; }

private:
  stdfs::path root_;
  int fd_ = -1;
};

BenchFolder& folder() {
  static BenchFolder instance;
  return instance;
}

double seconds_since(WallClock::time_point start) { return std::chrono::duration<double>(WallClock::now() - start).count(); }

bool plain_write_and_sync(const stdfs::path& path, const std::vector<std::uint8_t>& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  const bool ok = done == bytes.size() && ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

void BM_AtomicSave(benchmark::State& state) {
  const std::vector<std::uint8_t> bytes(static_cast<std::size_t>(state.range(0)), 0x5A);
  double save_seconds = 0;
  double plain_seconds = 0;
  for (auto _ : state) {
    auto start = WallClock::now();
    if (!write_file_atomically(folder().fd(), "save.dat", bytes)) state.SkipWithError("save failed");
    save_seconds += seconds_since(start);
    state.SetIterationTime(seconds_since(start));
    start = WallClock::now();
    if (!plain_write_and_sync(folder().path() / "plain.dat", bytes)) state.SkipWithError("plain write failed");
    plain_seconds += seconds_since(start);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
  state.counters["save_over_plain"] = plain_seconds > 0 ? save_seconds / plain_seconds : 0;
}
BENCHMARK(BM_AtomicSave)->Arg(1 << 20)->Arg(64 << 20)->UseManualTime()->Unit(benchmark::kMillisecond);

// The sink's work per byte, the same in both loops.
std::uint32_t fold(std::span<const std::uint8_t> chunk, std::uint32_t sum) {
  return std::accumulate(chunk.begin(), chunk.end(), sum);
}

void BM_HashFile(benchmark::State& state) {
  const stdfs::path file = folder().path() / "hashed.bin";
  {
    std::ofstream out(file, std::ios::binary);
    const std::vector<char> block(1 << 20, 'h');
    for (int i = 0; i < 16; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  GameFileState game_files = GameFileState::make(folder().path().string(), nullptr);
  ScriptFileAccess files(game_files);
  std::vector<std::uint8_t> buffer(kHashChunkBytes);
  double hash_seconds = 0;
  double loop_seconds = 0;
  std::uint32_t sum = 0;
  for (auto _ : state) {
    auto start = WallClock::now();
    const bool hashed = host_hash_file(files, "hashed.bin", [&](std::span<const std::uint8_t> chunk) { sum = fold(chunk, sum); });
    if (!hashed) state.SkipWithError("hash failed");
    hash_seconds += seconds_since(start);
    state.SetIterationTime(seconds_since(start));

    start = WallClock::now();
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;)
      sum = fold(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)), sum);
    ::close(fd);
    loop_seconds += seconds_since(start);
  }
  benchmark::DoNotOptimize(sum);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (16 << 20));
  state.counters["hash_over_read_loop"] = loop_seconds > 0 ? hash_seconds / loop_seconds : 0;
}
BENCHMARK(BM_HashFile)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
