// Compiled scenario listing: a story-sized script (many subs over a long code area) decoded from its
// entry points, and the resolver search over a large "__" function table.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "quillmere-script/src/compiled_script.hpp"
#include "quillmere-script/tests/fixtures/scenario_writer.hpp"

namespace {

using quillmere::script::fixtures::ScenarioWriter;

// `subs` subs, each a block of message lines with a branch and a call, then a resolver table of
// `functions` "__" names.
std::vector<std::uint8_t> story_script(int subs, int lines_per_sub, int functions) {
  ScenarioWriter w;
  w.add_namespace("story");
  std::vector<ScenarioWriter::Label> labels;
  for (int i = 0; i < subs; ++i) labels.push_back(w.new_label());
  for (int i = 0; i < subs; ++i) w.add_sub("sub" + std::to_string(i), labels[i]);
  w.ret();
  for (int i = 0; i < subs; ++i) {
    w.bind(labels[i]);
    auto skip = w.new_label();
    for (int k = 0; k < lines_per_sub; ++k) {
      w.line("line " + std::to_string(i) + "/" + std::to_string(k), static_cast<std::uint32_t>(k));
      w.push_string("text " + std::to_string(i) + "/" + std::to_string(k));
      w.op(0x140);
    }
    w.push_dword(1);
    w.jc(skip);
    w.call(labels[(i + 1) % subs]);
    w.bind(skip);
    w.ret();
  }
  auto target = w.new_label();
  w.bind(target);
  w.ret();
  for (int f = 0; f < functions; ++f) w.resolver_entry("__f" + std::to_string(f), target);
  w.resolver_end();
  return w.build();
}

void BM_ParseStoryScript(benchmark::State& state) {
  const auto bytes = story_script(static_cast<int>(state.range(0)), 20, static_cast<int>(state.range(1)));
  for (auto _ : state) {
    auto script = quillmere::script::parse_compiled_script(bytes);
    benchmark::DoNotOptimize(script);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  state.counters["bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_ParseStoryScript)->Args({50, 100})->Args({500, 1000})->Args({2000, 100})->Unit(benchmark::kMillisecond);

}  // namespace
