// Archive benchmarks: DSC decoding beside zlib inflating the same plain bytes, and building the index
// of a 100,000-entry ARC20 archive from memory and from a file.
//
// The plain bytes are real text (bench/licence_text.hpp), 4 MiB. Each side's output is freed before the other side
// runs, so neither pays for the other's pages. BM_DscAgainstZlib reports dsc_ms, zlib_ms (thread CPU
// time) and ratio = dsc / zlib time (below 1 means DSC decodes faster).

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <unistd.h>
#include <zlib.h>

#include "bench/licence_text.hpp"
#include "bench/thread_clock.hpp"
#include "quillmere-archive/src/archive_set.hpp"
#include "quillmere-archive/src/dsc.hpp"
#include "quillmere-archive/tests/fixtures/archive_writer.hpp"
#include "quillmere-archive/tests/fixtures/dsc_encoder.hpp"

namespace {

using namespace quillmere::archive;
using Bytes = std::vector<std::uint8_t>;
using Clock = quillmere::bench::ThreadCpuClock;

constexpr std::size_t kPlainSize = 4u << 20;
// The text is built on the first call and kept for the life of the program, so later calls return
// the same bytes and both decoders work from one input.
const Bytes& plain_data() {
  static const Bytes data = quillmere::bench::licence_text(kPlainSize);
  return data;
}

const Bytes& dsc_payload() {
  static const Bytes payload = fixtures::encode_dsc(plain_data());
  return payload;
}

const Bytes& zlib_stream() {
  static const Bytes stream = quillmere::bench::zlib_compress(plain_data());
  return stream;
}

// The plain size is known here, so it is handed over together with the stream.
Bytes inflate_plain() { return quillmere::bench::zlib_inflate(zlib_stream(), plain_data().size()); }

// The inputs are made once, before the first timed iteration; false (the benchmark skipped) without
// the text.
bool prepare_inputs(benchmark::State& state) {
  // This test comes first because the two packed forms below are made from the plain text.
  if (plain_data().empty()) {
    state.SkipWithError("no licence texts to compress");
    return false;
  }
  // Touching both packed forms builds their statics now. Otherwise the first time_dsc or time_zlib
  // call would run the compressor between its two clock readings.
  benchmark::DoNotOptimize(dsc_payload().data());
  benchmark::DoNotOptimize(zlib_stream().data());
  return true;
}

// Each returns its time; the output is freed after the clock stops.
Clock::duration time_dsc(benchmark::State& state) {
  const auto start = Clock::now();
  auto out = decode_dsc(dsc_payload(), kDefaultArchiveLimits);
  benchmark::DoNotOptimize(out);
  // The stop time is taken while the output is still alive, so neither the error check nor the
  // release of the output counts.
  const auto stop = Clock::now();
  if (!out) state.SkipWithError(out.error().display().c_str());
  return stop - start;
}

Clock::duration time_zlib() {
  const auto start = Clock::now();
  Bytes out = inflate_plain();
  benchmark::DoNotOptimize(out.data());
  // The return value is computed before the local output is destroyed, which keeps the release out
  // of the time, as in time_dsc.
  return Clock::now() - start;
}

void report_sizes(benchmark::State& state, const Bytes& packed) {
  // Throughput counts plain bytes produced, not packed bytes read, so the two decoders' rates
  // compare directly even though their packed sizes differ.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plain_data().size()));
  state.counters["packed_ratio"] = static_cast<double>(packed.size()) / static_cast<double>(plain_data().size());
}

void BM_DscDecode(benchmark::State& state) {
  if (!prepare_inputs(state)) return;
  // The returned duration is only kept from being optimised away. The reported time is the
  // framework's own for the whole iteration, so here it does include freeing the output.
  for (auto _ : state) benchmark::DoNotOptimize(time_dsc(state));
  report_sizes(state, dsc_payload());
}
BENCHMARK(BM_DscDecode)->Unit(benchmark::kMillisecond);

void BM_ZlibInflate(benchmark::State& state) {
  if (!prepare_inputs(state)) return;
  for (auto _ : state) benchmark::DoNotOptimize(time_zlib());
  report_sizes(state, zlib_stream());
}
BENCHMARK(BM_ZlibInflate)->Unit(benchmark::kMillisecond);

// Both decoders alternately in one run, timed separately.
void BM_DscAgainstZlib(benchmark::State& state) {
  if (!prepare_inputs(state)) return;
  Clock::duration dsc{}, zlib{};
  for (auto _ : state) {
    // Running one decode of each per iteration exposes both sides to the same drift in machine
    // load and clock speed.
    dsc += time_dsc(state);
    zlib += time_zlib();
  }
  const double n = static_cast<double>(state.iterations());
  const double dsc_ms = std::chrono::duration<double, std::milli>(dsc).count() / n;
  const double zlib_ms = std::chrono::duration<double, std::milli>(zlib).count() / n;
  state.counters["dsc_ms"] = dsc_ms;
  state.counters["zlib_ms"] = zlib_ms;
  // With 6 ms for DSC and 8 ms for zlib the ratio is 0.75. It is 0 when no zlib time was measured,
  // which avoids a division by zero.
  state.counters["ratio"] = zlib_ms > 0 ? dsc_ms / zlib_ms : 0;
  state.counters["dsc_packed"] = static_cast<double>(dsc_payload().size()) / static_cast<double>(plain_data().size());
  state.counters["zlib_packed"] = static_cast<double>(zlib_stream().size()) / static_cast<double>(plain_data().size());
}
BENCHMARK(BM_DscAgainstZlib)->Unit(benchmark::kMillisecond);

constexpr int kIndexEntries = 100'000;

// The 100,000 entries fall into 1,000 folders of 100. Entry 12345 becomes
// cg\event123\frame_12345.cbg and holds the single byte 57 (12345 modulo 256). One-byte contents
// keep the archive's size almost wholly in its index.
const Bytes& big_arc20() {
  static const Bytes archive = [] {
    std::vector<fixtures::FixtureEntry> entries;
    entries.reserve(kIndexEntries);
    for (int i = 0; i < kIndexEntries; ++i)
      entries.push_back({"cg\\event" + std::to_string(i / 100) + "\\frame_" + std::to_string(i) + ".cbg",
                         Bytes{static_cast<std::uint8_t>(i)}});
    return fixtures::write_archive(ArchiveKind::Arc20, entries);
  }();
  return archive;
}

void BM_Arc20IndexBuildFromMemory(benchmark::State& state) {
  // Makes the archive before the loop, so that writing 100,000 entries is not part of the first
  // iteration.
  benchmark::DoNotOptimize(big_arc20().data());
  for (auto _ : state) {
    // open_archive_set takes the file list by move, so each iteration needs a new one. Making the
    // list and its reader is left out of the time.
    state.PauseTiming();
    std::vector<ArchiveFile> files;
    files.push_back({"big.arc", std::make_unique<quillmere::platform::fs::MemoryReader>(big_arc20())});
    state.ResumeTiming();
    auto set = open_archive_set("game", std::move(files), kDefaultArchiveLimits);
    // A set that opens with the wrong number of entries counts as a failure too. The first test
    // guards the dereference in the second. The set is destroyed at the end of the iteration with
    // the timer running, so its teardown is timed.
    if (!set || (*set)->archive_set_entry_count() != kIndexEntries) state.SkipWithError("index build failed");
    benchmark::DoNotOptimize(set);
  }
  state.counters["entries"] = kIndexEntries;
}
BENCHMARK(BM_Arc20IndexBuildFromMemory)->Unit(benchmark::kMillisecond);

void BM_Arc20IndexBuildFromFile(benchmark::State& state) {
  // The process id in the name keeps two runs at the same time from writing and removing each
  // other's file.
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("quillmere-bench-" + std::to_string(::getpid()) + ".arc");
  fixtures::write_fixture_file(path, big_arc20());
  for (auto _ : state) {
    // Unlike the in-memory benchmark, nothing is paused here: opening the reader is part of the
    // measured time.
    std::vector<ArchiveFile> files;
    files.push_back({path, *quillmere::platform::fs::open_file_reader(path)});
    auto set = open_archive_set("game", std::move(files), kDefaultArchiveLimits);
    if (!set || (*set)->archive_set_entry_count() != kIndexEntries) state.SkipWithError("index build failed");
    benchmark::DoNotOptimize(set);
  }
  // Each iteration's set has been destroyed by now, so the file is removed only after the last
  // use.
  std::filesystem::remove(path);
  state.counters["entries"] = kIndexEntries;
}
BENCHMARK(BM_Arc20IndexBuildFromFile)->Unit(benchmark::kMillisecond);

}  // namespace
