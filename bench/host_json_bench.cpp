// Loading translation overlays of 10,000, 100,000 and 1,000,000 entries from a file, beside
// nlohmann::json::parse of the same bytes alone (no limits, no maps). The counter ns_per_entry should
// stay flat as the overlay grows tenfold: parsing and storing are linear in the entries. The
// ratio counter load_over_parse gives the whole load in parses of the same bytes. Both sides are timed
// in the thread's CPU time, which other work on a shared machine does not inflate.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <unistd.h>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bench/thread_clock.hpp"
#include "quillmere-app/host/src/translation_overlay.hpp"

namespace {

using namespace quillmere::app;
using Clock = quillmere::bench::ThreadCpuClock;

// {"dialogue":{"Line of dialogue number N in the game":"Ligne N du jeu",...}}: about 60 bytes an entry,
// so a million entries (58 MB) stay under the 64 MiB cap.
std::string overlay_text(std::int64_t entries) {
  std::string text = R"({"dialogue":{)";
  text.reserve(static_cast<std::size_t>(entries) * 60 + 32);
  for (std::int64_t i = 0; i < entries; ++i) {
    if (i != 0) text.push_back(',');
    const std::string n = std::to_string(i);
    text += "\"Line of dialogue number " + n + " in the game\":\"Ligne " + n + " du jeu\"";
  }
  return text + "}}";
}

// One file per size, written once per run.
const std::string& overlay_file(std::int64_t entries) {
  static std::map<std::int64_t, std::string> paths;
  auto [it, inserted] = paths.try_emplace(entries);
  if (inserted) {
    it->second = (std::filesystem::temp_directory_path() /
                  ("quillmere-overlay-bench-" + std::to_string(::getpid()) + "-" + std::to_string(entries) + ".json"))
                     .string();
    std::ofstream(it->second, std::ios::binary) << overlay_text(entries);
    std::atexit([] {
      for (const auto& [n, path] : paths) std::remove(path.c_str());
    });
  }
  return it->second;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void BM_TranslationOverlayLoad(benchmark::State& state) {
  const std::int64_t entries = state.range(0);
  const std::string& path = overlay_file(entries);
  const std::string bytes = overlay_text(entries);
  // One load before timing: the first one of a size also pays the kernel for fresh pages (most of its
  // time at a million entries), which every later load finds in the allocator.
  {
    TranslationState warm;
    benchmark::DoNotOptimize(host_load_translation_overlay(warm, path));
  }
  double load_seconds = 0;
  double parse_seconds = 0;
  for (auto _ : state) {
    TranslationState translation;
    const auto start = Clock::now();
    const auto count = host_load_translation_overlay(translation, path);
    load_seconds += seconds_since(start);
    if (!count || *count != static_cast<std::uint64_t>(entries)) state.SkipWithError("overlay did not load whole");
    benchmark::DoNotOptimize(translation);

    state.PauseTiming();
    const auto parse_start = Clock::now();
    nlohmann::json parsed = nlohmann::json::parse(bytes);
    parse_seconds += seconds_since(parse_start);
    benchmark::DoNotOptimize(parsed);
    state.ResumeTiming();
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["entries"] = static_cast<double>(entries);
  state.counters["ns_per_entry"] = load_seconds * 1e9 / runs / static_cast<double>(entries);
  state.counters["parse_ns_per_entry"] = parse_seconds * 1e9 / runs / static_cast<double>(entries);
  state.counters["load_over_parse"] = parse_seconds > 0 ? load_seconds / parse_seconds : 0;
}
BENCHMARK(BM_TranslationOverlayLoad)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

// What overlays cost when objects kept their member order: an ordered object searches all its members on
// every insert, so s_per_entry grows with the size (four times the entries, about four times each).
void BM_OrderedJsonParseBefore(benchmark::State& state) {
  const std::int64_t entries = state.range(0);
  const std::string bytes = overlay_text(entries);
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::ordered_json::parse(bytes));
  state.counters["s_per_entry"] = benchmark::Counter(
      static_cast<double>(entries), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_OrderedJsonParseBefore)->Arg(10'000)->Arg(40'000)->Unit(benchmark::kMillisecond);

// A host document of 80,000 members (the size that took six seconds when objects kept their order), read
// without the answer cap it is over.
void BM_DialogAnswerWideParse(benchmark::State& state) {
  std::string answer = R"({"accepted":true,"texts":["x"])";
  for (int i = 0; i < 80'000; ++i) answer += ",\"m" + std::to_string(i) + "\":" + std::to_string(i);
  answer += "}";
  for (auto _ : state) benchmark::DoNotOptimize(parse_host_json(answer, answer.size()));
  state.counters["bytes"] = static_cast<double>(answer.size());
}
BENCHMARK(BM_DialogAnswerWideParse)->Unit(benchmark::kMillisecond);

}  // namespace
