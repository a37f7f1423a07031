// The host documents the engine thread builds between commands: the text layout after every publish
// (collect, store, hash) and the engine-state document with its size bound.

#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>

#include "quillmere-app/host/src/engine_state.hpp"
#include "quillmere-app/host/src/text_layout_collect.hpp"
#include "quillmere-app/host/tests/fixtures/fake_engine_state_reader.hpp"
#include "quillmere-app/host/tests/fixtures/fake_layout_source.hpp"

namespace {

using namespace quillmere::app;

// `blocks` visible records of `characters` ASCII letters in lines of 40.
::quillmere::app::testing::FakeLayoutSource layout_source(int blocks, int characters) {
  ::quillmere::app::testing::FakeLayoutSource source;
  source.width = 1280;
  source.height = 720;
  for (int b = 0; b < blocks; ++b) {
    std::string text;
    for (int i = 0; i < characters; ++i) {
      if (i > 0 && i % 40 == 0) text.push_back('\n');
      text.push_back(static_cast<char>('a' + (i + b) % 26));
    }
    source.add(b, std::move(text), 10.0f * static_cast<float>(b), 20.0f * static_cast<float>(b)).layout.message_text = b == 0;
  }
  return source;
}

void run_layout(benchmark::State& state, int blocks, int characters) {
  ::quillmere::app::testing::FakeLayoutSource source = layout_source(blocks, characters);
  TextLayoutState slot;
  std::uint64_t clusters = 0;
  for (auto _ : state) {
    TextLayout layout = collect_text_layout(source);
    clusters = 0;
    for (const TextLayoutBlock& block : layout.blocks) clusters += block.clusters.size();
    slot.store(std::move(layout));
    benchmark::DoNotOptimize(slot.sequence());
  }
  state.counters["clusters"] = static_cast<double>(clusters);
}

// A typical screen: a speaker, a line of dialogue and a menu of 200 characters each.
void BM_TextLayoutTypical(benchmark::State& state) { run_layout(state, 3, 200); }
BENCHMARK(BM_TextLayoutTypical)->Unit(benchmark::kMicrosecond);

// The most a layout holds: 64 blocks of 2,048 clusters.
void BM_TextLayoutWorstCase(benchmark::State& state) { run_layout(state, 64, 2048); }
BENCHMARK(BM_TextLayoutWorstCase)->Unit(benchmark::kMillisecond);

// The host's copy of the worst case: the document is built once per sequence, so this is its cost.
void BM_TextLayoutDocumentWorstCase(benchmark::State& state) {
  ::quillmere::app::testing::FakeLayoutSource source = layout_source(64, 2048);
  const TextLayout layout = collect_text_layout(source);
  for (auto _ : state) benchmark::DoNotOptimize(text_layout_json(1, 1280, 720, layout.blocks));
}
BENCHMARK(BM_TextLayoutDocumentWorstCase)->Unit(benchmark::kMillisecond);

// Every list at its bound, recent operations long enough that the size bound measures three times.
void BM_EngineStateFullLists(benchmark::State& state) {
  ::quillmere::app::testing::FakeEngineStateReader reader;
  const std::string name(300, 'n');
  for (int i = 0; i < 64; ++i) {
    reader.runtime_readings.archive_paths.push_back("/games/x/data" + std::to_string(i) + ".arc");
    reader.vm_readings.recent_ops.push_back({name, std::string(8192, 'o'), 1, 2});
  }
  for (int i = 0; i < 32; ++i) {
    const std::string unique = name + std::to_string(i);
    reader.vm_readings.call_stack.push_back({unique, 4, 5});
    reader.vm_readings.async_tasks.push_back({unique, unique, 6, i, true, false, false});
    reader.vm_readings.composite_archives.push_back(unique);
    reader.vm_readings.unimplemented_ops[unique] = 3;
    reader.vm_readings.recent_trace.push_back("trace /home/me/" + unique);
    reader.runtime_readings.missing_resources.push_back(unique);
  }
  MemoryValueDigest digest;
  for (std::int32_t key = 0; key < 4096; ++key) digest.add_signed(key, key + 1);
  digest.finish(reader.vm_readings.data);
  for (int i = 0; i < 20; ++i) reader.media_readings.movies.push_back({i, 1, true, 240});
  reader.runtime_readings.pending_error = std::string(2000, 'e');
  std::size_t bytes = 0;
  for (auto _ : state) {
    const CaptureJson document = engine_state_json(reader, false);
    bytes = dump_capture_json(document).size();
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EngineStateFullLists)->Unit(benchmark::kMillisecond);

}  // namespace
