// Translation lookups in maps of 100,000 entries each, timed in the same run beside one
// std::unordered_map::find of the same text. The counters *_over_find give the cost of a lookup in
// finds: a miss probes each form of the text once per map (four maps; up to twelve probes when the
// text trims and holds a bracketed name) and should stay at or below 15.

#include <chrono>
#include <string>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

#include "quillmere-app/host/src/translation.hpp"

namespace {

using namespace quillmere::app;
using WallClock = std::chrono::steady_clock;

constexpr int kEntries = 100'000;

std::string source_text(int i) { return "Line of dialogue number " + std::to_string(i) + " in the game"; }

const TranslationState& filled_state() {
  static const TranslationState state = [] {
    TranslationState s;
    s.enabled = true;
    for (TranslationMap* map : {&s.host_dialogue, &s.host_strings, &s.overlay_dialogue, &s.overlay_strings}) {
      map->reserve(kEntries);
      for (int i = 0; i < kEntries; ++i) map->emplace(source_text(i) + (map == &s.host_strings ? "" : "."), "t");
    }
    return s;
  }();
  return state;
}

const std::unordered_map<std::string, std::string>& reference_map() {
  static const std::unordered_map<std::string, std::string> map = [] {
    std::unordered_map<std::string, std::string> m;
    m.reserve(kEntries);
    for (int i = 0; i < kEntries; ++i) m.emplace(source_text(i), "t");
    return m;
  }();
  return map;
}

// Times `rounds` lookups of each text against as many finds, and reports both and their ratio.
template <typename Lookup>
void compare_with_find(benchmark::State& state, const std::vector<std::string>& texts, Lookup lookup) {
  const auto& reference = reference_map();
  WallClock::duration looked{};
  WallClock::duration found{};
  std::size_t count = 0;
  for (auto _ : state) {
    const auto t0 = WallClock::now();
    for (const std::string& text : texts) benchmark::DoNotOptimize(lookup(text));
    const auto t1 = WallClock::now();
    for (const std::string& text : texts) benchmark::DoNotOptimize(reference.find(text));
    const auto t2 = WallClock::now();
    looked += t1 - t0;
    found += t2 - t1;
    count += texts.size();
  }
  const auto ns = [&](WallClock::duration d) {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) /
           static_cast<double>(count);
  };
  state.counters["lookup_ns"] = ns(looked);
  state.counters["find_ns"] = ns(found);
  state.counters["lookup_over_find"] = ns(looked) / ns(found);
}

std::vector<std::string> texts_of(std::string_view prefix, std::string_view suffix) {
  std::vector<std::string> texts;
  for (int i = 0; i < 1024; ++i) texts.push_back(std::string(prefix) + source_text(i * 97 % kEntries) + std::string(suffix));
  return texts;
}

void BM_TranslateDisplayHit(benchmark::State& state) {
  const auto& s = filled_state();
  compare_with_find(state, texts_of("", ""), [&](const std::string& t) { return translate_display_text(s, t); });
}
BENCHMARK(BM_TranslateDisplayHit);

void BM_TranslateDisplayMiss(benchmark::State& state) {
  const auto& s = filled_state();
  compare_with_find(state, texts_of("", "!"), [&](const std::string& t) { return translate_display_text(s, t); });
}
BENCHMARK(BM_TranslateDisplayMiss);

// Every probe of a display lookup: as given, trimmed and the bracket's inside, in four maps.
void BM_TranslateDisplayMissTwelveProbes(benchmark::State& state) {
  const auto& s = filled_state();
  compare_with_find(state, texts_of("\xE3\x80\x90 ", "! \xE3\x80\x91\n"),
                    [&](const std::string& t) { return translate_display_text(s, t); });
}
BENCHMARK(BM_TranslateDisplayMissTwelveProbes);

void BM_TranslateMessageMiss(benchmark::State& state) {
  const auto& s = filled_state();
  compare_with_find(state, texts_of(" ", "!\n"), [&](const std::string& t) { return translate_message_text(s, t); });
}
BENCHMARK(BM_TranslateMessageMiss);

}  // namespace
