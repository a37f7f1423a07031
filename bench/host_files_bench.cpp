// Host file access benchmarks.
//
// BM_LookupByArchive: 100,000 lookups by archive argument over 20 archives of 50,000 entries each (one
// million entries, built in memory by our archive writer), per iteration. "xxx" asks for the pattern
// dataxxx.arc with names held only by the last archive, so the pattern matches all 20 archive names
// before the hit; "exact" names that archive itself. One iteration is the whole batch, so the time shown
// is the time of 100,000 lookups.
//
// BM_ScenarioTextIndex: the translatable texts of a compiled scenario with 50,000 say instructions
// (half of them repeats, a tenth file names), extracted once per iteration.

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "quillmere-app/files/src/game_files.hpp"
#include "quillmere-app/system/src/host_files.hpp"
#include "quillmere-archive/tests/fixtures/archive_writer.hpp"
#include "quillmere-script/tests/fixtures/scenario_writer.hpp"

namespace {

using namespace quillmere;

constexpr int kArchives = 20;
constexpr int kEntriesPerArchive = 50'000;
constexpr int kLookups = 100'000;

std::string entry_name(int archive, int entry) { return "ev/a" + std::to_string(archive) + "_" + std::to_string(entry) + ".png"; }

const archive::ArchiveSet& big_set() {
  static const std::shared_ptr<archive::ArchiveSet> set = [] {
    std::vector<archive::ArchiveFile> files;
    for (int a = 0; a < kArchives; ++a) {
      std::vector<archive::fixtures::FixtureEntry> entries(kEntriesPerArchive);
      for (int e = 0; e < kEntriesPerArchive; ++e) entries[e] = {entry_name(a, e), {std::uint8_t(e)}};
      auto image = archive::fixtures::write_archive(archive::ArchiveKind::Arc20, entries);
      files.push_back({"/game/data" + std::to_string(100 + a) + ".arc",
                       std::make_unique<platform::fs::MemoryReader>(std::move(image))});
    }
    return archive::open_archive_set("/game", std::move(files), archive::kDefaultArchiveLimits).value();
  }();
  return *set;
}

void BM_LookupByArchive(benchmark::State& state, std::string archive_arg) {
  const archive::ArchiveSet& set = big_set();
  std::vector<std::string> names;
  for (int i = 0; i < kLookups; ++i) names.push_back(entry_name(kArchives - 1, i % kEntriesPerArchive));
  std::size_t found = 0;
  for (auto _ : state) {
    for (const std::string& name : names) found += app::lookup_resource_by_archive(set, archive_arg, name).has_value();
    benchmark::ClobberMemory();
  }
  if (found != names.size() * state.iterations()) state.SkipWithError("a lookup missed");
}
BENCHMARK_CAPTURE(BM_LookupByArchive, xxx, std::string("dataxxx.arc"))->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_LookupByArchive, exact, std::string("data119.arc"))->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ScenarioTextIndex(benchmark::State& state) {
  script::fixtures::ScenarioWriter writer;
  for (int i = 0; i < 50'000; ++i) {
    if (i % 10 == 9) writer.push_string("bgm" + std::to_string(i) + ".ogg");
    else writer.push_string("Line " + std::to_string(i % 25'000) + " of the story");
    writer.op(0x140);
  }
  writer.ret();
  const std::vector<std::uint8_t> bytes = writer.build();
  std::size_t texts = 0;
  for (auto _ : state) {
    auto found = app::scenario_message_texts(bytes, script::TextEncoding::ShiftJis);
    texts = found ? found->size() : 0;
    benchmark::DoNotOptimize(found);
  }
  state.counters["texts"] = static_cast<double>(texts);
}
BENCHMARK(BM_ScenarioTextIndex)->Unit(benchmark::kMillisecond);

}  // namespace
