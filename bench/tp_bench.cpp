// Loading system programs: a 4 MiB program of typical code, and one crafted so that the restart
// analysis has the most to do; and the `tp dump` listing of the typical program, written as it is made.
//
// Where the cost grows faster than linearly: the sweeps, the target collection, the backwards walk of
// the restart analysis and the placing of each target in the instruction that contains it are linear
// (one walk over the instructions in step with the sorted targets). Above linear are (1) sorting the
// targets: O(T log T); (2) the ordered set of restart points: O(R log R); (3) up to four whole
// re-decodes after the main sweep, a constant factor of at most five. Fragments past the code end are
// bounded by an instruction budget, since overlapping fragments would otherwise be quadratic.
//
// Most of what remains is memory, and fresh memory costs a page fault per 4 KiB. An instruction is a
// sixteen-byte record, its operands eight bytes each in one side array, its texts in one arena; the
// offset map adds about eight bytes per instruction. The full decode reserves exactly what the last
// outline pass counted, so no array grows (and is copied) while a program loads.
//
// Besides the time, each benchmark reports the memory a load needs at its peak (peak_MiB: the
// process's peak resident size during one load above its resident size before it, with the allocator's
// free pages handed back first) and what the loaded program keeps per instruction: bytes_per_instr by
// the allocator's count of heap bytes in use (mallinfo2), rss_bytes_per_instr by the resident size.
// The listing benchmark reports the peak of a whole dump to a writer that drops the text, as `tp dump`
// to a pipe.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <malloc.h>

#include "platform/bytes/checked.hpp"
#include "quillmere-script/src/tp_program.hpp"
#include "tools/assembler/src/assembler.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::size_t kProgramSize = 4u << 20;

void put16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

Bytes header_for(std::size_t code_size) {
  Bytes out(16, 0);
  quillmere::platform::store_le<std::uint32_t>(out.data(), 16);
  quillmere::platform::store_le<std::uint32_t>(out.data() + 4, static_cast<std::uint32_t>(code_size));
  return out;
}

// Typical code: frame loads and stores, arithmetic, native calls, short conditional branches, calls to
// earlier functions, and texts in islands that a jmp_rel skips.
Bytes typical_program() {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> pick(0, 99);
  Bytes code;
  std::vector<std::size_t> functions = {16};
  while (code.size() + 64 < kProgramSize) {
    const std::size_t at = 16 + code.size();
    const int r = pick(rng);
    if (r < 20) {
      code.push_back(0x19);  // load_frame
      put16(code, static_cast<std::uint16_t>(pick(rng) * 4 + 1));
    } else if (r < 35) {
      code.push_back(0x02);  // push_dword
      for (int i = 0; i < 4; ++i) code.push_back(static_cast<std::uint8_t>(pick(rng)));
    } else if (r < 45) {
      code.push_back(0x0F);  // store_frame
      put16(code, static_cast<std::uint16_t>(pick(rng) * 4 + 2));
    } else if (r < 60) {
      code.push_back(static_cast<std::uint8_t>(0x20 + pick(rng) % 12));  // arithmetic
    } else if (r < 68) {
      code.push_back(0x90);  // grp1 call
      code.push_back(static_cast<std::uint8_t>(pick(rng)));
    } else if (r < 78) {
      code.push_back(0x37);  // cmp_jmp_imm forward
      code.push_back(0x81);
      put16(code, static_cast<std::uint16_t>(5 + pick(rng) % 24));
      code.push_back(static_cast<std::uint8_t>(pick(rng) % 64));
    } else if (r < 84) {
      const std::size_t target = functions[functions.size() - 1 - static_cast<std::size_t>(pick(rng)) % std::min<std::size_t>(functions.size(), 8)];
      if (at - target < 30000) {
        code.push_back(0xEE);  // call_rel
        put16(code, static_cast<std::uint16_t>(static_cast<std::int64_t>(target) - static_cast<std::int64_t>(at)));
      }
    } else if (r < 88) {
      // push_string of a text in an island after a jmp_rel.
      code.push_back(0x05);
      put16(code, 6);
      code.push_back(0x13);
      put16(code, 3 + 12);
      for (const char* t = "message 01\0"; *t != 0; ++t) code.push_back(static_cast<std::uint8_t>(*t));
      code.push_back(0);
      code.push_back(0);
    } else if (r < 90) {
      code.push_back(0x17);  // ret, and a new function starts
      functions.push_back(16 + code.size());
    } else {
      code.push_back(0x00);  // push_byte
      code.push_back(static_cast<std::uint8_t>(pick(rng)));
    }
  }
  code.push_back(0x17);
  Bytes file = header_for(code.size());
  file.insert(file.end(), code.begin(), code.end());
  return file;
}

// Every run is ret, a branch into the middle of the next push_dword, and the push_dword: each
// pass of the analysis finds thousands of restart points.
Bytes restart_heavy_program() {
  Bytes code;
  while (code.size() + 16 < kProgramSize) {
    code.push_back(0x17);                                    // ret
    code.push_back(0x15);                                    // jc 8 -> into the push_dword below
    code.push_back(0x08);
    put16(code, 6);
    code.push_back(0x02);                                    // push_dword hiding add, add
    code.insert(code.end(), {0x20, 0x20, 0x20, 0x20});
  }
  code.push_back(0x17);
  Bytes file = header_for(code.size());
  file.insert(file.end(), code.begin(), code.end());
  return file;
}

// A field of /proc/self/status in bytes ("VmRSS", "VmHWM"), or nothing where there is none.
std::optional<double> status_bytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with(field + ":")) return std::stod(line.substr(field.size() + 1)) * 1024;
  return std::nullopt;
}

// Peak and retained bytes of one load, measured around it: free heap pages go back to the system
// and the kernel's peak mark is reset to the current size first, so neither earlier work nor reused
// free memory hides what the load needs. Nothing when the kernel does not offer the reset.
struct LoadMemory {
  double peak = 0;      // peak resident size during the load, above the size before it
  double retained = 0;  // resident size with the program loaded, above the size before it
};

// The memory `work` needs: it returns what it keeps, which stays alive until the sizes are read.
template <typename Work>
std::optional<LoadMemory> measure_memory(Work&& work) {
  malloc_trim(0);
  {
    std::ofstream reset("/proc/self/clear_refs");
    if (!(reset << "5" << std::flush)) return std::nullopt;
  }
  const auto before = status_bytes("VmRSS");
  auto kept = work();
  const auto peak = status_bytes("VmHWM");
  const auto after = status_bytes("VmRSS");
  benchmark::DoNotOptimize(kept);
  if (!before || !peak || !after) return std::nullopt;
  return LoadMemory{*peak - *before, *after - *before};
}

std::optional<LoadMemory> measure_load_memory(const Bytes& file) {
  return measure_memory([&] { return quillmere::script::load_tp_program("bench._tp", file); });
}

// The heap bytes a loaded program keeps, by the allocator's own count of bytes in use (the same on every
// machine, unlike the resident size, which depends on page sizes and on what the allocator hands back).
double heap_kept_by_load(const Bytes& file) {
  const std::size_t before = mallinfo2().uordblks;
  auto program = quillmere::script::load_tp_program("bench._tp", file);
  const std::size_t after = mallinfo2().uordblks;
  benchmark::DoNotOptimize(program);
  return static_cast<double>(after) - static_cast<double>(before);
}

// The listing of `file` handed to a writer that only counts it; returns the listing's size.
std::size_t dump(const Bytes& file) {
  std::size_t size = 0;
  quillmere::assembler::write_tp_listing(file, "bench._tp", [&size](std::string_view text) { size += text.size(); });
  return size;
}

void load(benchmark::State& state, const Bytes& file) {
  const std::optional<LoadMemory> memory = measure_load_memory(file);
  std::size_t instructions = 0;
  for (auto _ : state) {
    auto program = quillmere::script::load_tp_program("bench._tp", file);
    instructions = program.instructions->size();
    benchmark::DoNotOptimize(program);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file.size()));
  state.counters["instructions"] = static_cast<double>(instructions);
  if (instructions > 0) state.counters["bytes_per_instr"] = heap_kept_by_load(file) / static_cast<double>(instructions);
  if (memory) {
    state.counters["peak_MiB"] = memory->peak / (1 << 20);
    state.counters["rss_bytes_per_instr"] = instructions > 0 ? memory->retained / static_cast<double>(instructions) : 0;
  }
}

void BM_LoadTpProgramTypical4MiB(benchmark::State& state) {
  static const Bytes file = typical_program();
  load(state, file);
}
BENCHMARK(BM_LoadTpProgramTypical4MiB)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_LoadTpProgramRestartHeavy4MiB(benchmark::State& state) {
  static const Bytes file = restart_heavy_program();
  load(state, file);
}
BENCHMARK(BM_LoadTpProgramRestartHeavy4MiB)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_TpDumpTypical4MiB(benchmark::State& state) {
  static const Bytes file = typical_program();
  const std::optional<LoadMemory> memory = measure_memory([&] { return dump(file); });
  std::size_t listing = 0;
  for (auto _ : state) benchmark::DoNotOptimize(listing = dump(file));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file.size()));
  state.counters["listing_MiB"] = static_cast<double>(listing) / (1 << 20);
  if (memory) state.counters["peak_MiB"] = memory->peak / (1 << 20);
}
BENCHMARK(BM_TpDumpTypical4MiB)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
