// Archive benchmarks: DSC decoding beside zlib inflating the same plain bytes (the ratio is reported as
// the counter dsc_over_zlib, above 1 meaning DSC decodes faster), and building the index of a
// 100,000-entry ARC20 archive from memory and from a file.

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <unistd.h>
#include <zlib.h>

#include "quillmere-archive/src/archive_set.hpp"
#include "quillmere-archive/src/dsc.hpp"
#include "quillmere-archive/tests/fixtures/archive_writer.hpp"
#include "quillmere-archive/tests/fixtures/dsc_encoder.hpp"

namespace {

using namespace quillmere::archive;
using Bytes = std::vector<std::uint8_t>;

// Script-like text with repeats, the typical content of packed entries (4 MiB).
const Bytes& plain_data() {
  static const Bytes data = [] {
    std::mt19937 rng(7);
    const char* words[] = {"Graph90_CreateSpriteObject", "message", "window", "\xE3\x81\x82\xE3\x81\x84", "wait",
                           "click", "sound", "bg\\title.cbg", "\r\n", "  ", "0123", "select", "return"};
    Bytes b;
    while (b.size() < (4u << 20)) {
      const std::string w = words[rng() % std::size(words)];
      b.insert(b.end(), w.begin(), w.end());
      if (rng() % 8 == 0) b.push_back(static_cast<std::uint8_t>(rng()));
    }
    return b;
  }();
  return data;
}

const Bytes& dsc_payload() {
  static const Bytes payload = fixtures::encode_dsc(plain_data());
  return payload;
}

const Bytes& zlib_stream() {
  static const Bytes stream = [] {
    uLongf size = compressBound(plain_data().size());
    Bytes out(size);
    compress2(out.data(), &size, plain_data().data(), plain_data().size(), 6);
    out.resize(size);
    return out;
  }();
  return stream;
}

Bytes inflate_plain() {
  Bytes out(plain_data().size());
  uLongf size = out.size();
  if (uncompress(out.data(), &size, zlib_stream().data(), zlib_stream().size()) != Z_OK) std::abort();
  return out;
}

// The inputs are made once, before the first timed iteration.
void prepare_inputs() {
  benchmark::DoNotOptimize(dsc_payload().data());
  benchmark::DoNotOptimize(zlib_stream().data());
}

void BM_DscDecode(benchmark::State& state) {
  prepare_inputs();
  for (auto _ : state) {
    auto out = decode_dsc(dsc_payload(), kDefaultArchiveLimits);
    if (!out) state.SkipWithError(out.error().display().c_str());
    benchmark::DoNotOptimize(out->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plain_data().size()));
  state.counters["packed_ratio"] = static_cast<double>(dsc_payload().size()) / plain_data().size();
}
BENCHMARK(BM_DscDecode)->Unit(benchmark::kMillisecond);

void BM_ZlibInflate(benchmark::State& state) {
  prepare_inputs();
  for (auto _ : state) benchmark::DoNotOptimize(inflate_plain().data());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plain_data().size()));
  state.counters["packed_ratio"] = static_cast<double>(zlib_stream().size()) / plain_data().size();
}
BENCHMARK(BM_ZlibInflate)->Unit(benchmark::kMillisecond);

// Both decoders alternately in one run, timed separately: dsc_MBps, zlib_MBps and their ratio.
void BM_DscAgainstZlib(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  prepare_inputs();
  Clock::duration dsc{}, zlib{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto out = decode_dsc(dsc_payload(), kDefaultArchiveLimits);
    benchmark::DoNotOptimize(out->data());
    const auto t1 = Clock::now();
    benchmark::DoNotOptimize(inflate_plain().data());
    const auto t2 = Clock::now();
    dsc += t1 - t0;
    zlib += t2 - t1;
  }
  const double megabytes = static_cast<double>(state.iterations()) * plain_data().size() / 1e6;
  const double dsc_mbps = megabytes / std::chrono::duration<double>(dsc).count();
  const double zlib_mbps = megabytes / std::chrono::duration<double>(zlib).count();
  state.counters["dsc_MBps"] = dsc_mbps;
  state.counters["zlib_MBps"] = zlib_mbps;
  state.counters["dsc_over_zlib"] = dsc_mbps / zlib_mbps;
}
BENCHMARK(BM_DscAgainstZlib)->Unit(benchmark::kMillisecond);

constexpr int kIndexEntries = 100'000;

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
  benchmark::DoNotOptimize(big_arc20().data());
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<ArchiveFile> files;
    files.push_back({"big.arc", std::make_unique<quillmere::platform::fs::MemoryReader>(big_arc20())});
    state.ResumeTiming();
    auto set = open_archive_set("game", std::move(files), kDefaultArchiveLimits);
    if (!set || (*set)->archive_set_entry_count() != kIndexEntries) state.SkipWithError("index build failed");
    benchmark::DoNotOptimize(set);
  }
  state.counters["entries"] = kIndexEntries;
}
BENCHMARK(BM_Arc20IndexBuildFromMemory)->Unit(benchmark::kMillisecond);

void BM_Arc20IndexBuildFromFile(benchmark::State& state) {
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("quillmere-bench-" + std::to_string(::getpid()) + ".arc");
  fixtures::write_fixture_file(path, big_arc20());
  for (auto _ : state) {
    std::vector<ArchiveFile> files;
    files.push_back({path, *quillmere::platform::fs::open_file_reader(path)});
    auto set = open_archive_set("game", std::move(files), kDefaultArchiveLimits);
    if (!set || (*set)->archive_set_entry_count() != kIndexEntries) state.SkipWithError("index build failed");
    benchmark::DoNotOptimize(set);
  }
  std::filesystem::remove(path);
  state.counters["entries"] = kIndexEntries;
}
BENCHMARK(BM_Arc20IndexBuildFromFile)->Unit(benchmark::kMillisecond);

}  // namespace
