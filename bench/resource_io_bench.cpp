// The VM's file natives, each beside what it is built on:
// - 1000 ranged reads (Sys80_31) of 4 KiB from a 32 MiB DSC archive entry, beside one full decode of the
//   entry: after the first read the decoded entry is kept, so a read costs a copy, not a decode;
// - 1000 stream reads of 4 KiB from a 16 MiB stream, beside 1000 plain 4 KiB copies from the same bytes
//   into VM memory: a read copies what it returns, never the stream;
// - 100 small stream writes (each saves the whole stream file atomically) beside 100 plain saves
//   (Sys80_32) of the same size, both through the real atomic writer in a scratch folder.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include <benchmark/benchmark.h>

#include "bench/bench_runtime.hpp"
#include "quillmere-app/files/src/atomic_save.hpp"
#include "quillmere-archive/tests/fixtures/dsc_encoder.hpp"
#include "quillmere-vm/src/data/resource_decode.hpp"
#include "quillmere-vm/src/data/resource_io.hpp"
#include "quillmere-vm/src/data/stream_io.hpp"
#include "quillmere-vm/src/interpreter/lib.hpp"
#include "quillmere-vm/src/memory/vm_memory.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace quillmere;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kDest = 0x100000;

// Data that compresses like game data: runs of a counting pattern.
Bytes game_like(std::size_t n) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>((i / 64) * 31 + (i % 7));
  return out;
}

// A runtime whose files are one archive entry in memory and whose saves go to a scratch folder.
class FilesBenchRuntime final : public bench::BenchRuntime {
public:
  FilesBenchRuntime() : BenchRuntime(Calls::Decline) {
    const char* base = std::getenv("QUILLMERE_TEST_TMP");
    folder_ = (base && *base ? stdfs::path(base) : stdfs::temp_directory_path()) /
              ("quillmere-resource-bench-" + std::to_string(::getpid()));
    stdfs::create_directories(folder_);
  }
  ~FilesBenchRuntime() override {
    std::error_code ignored;
    stdfs::remove_all(folder_, ignored);
  }
  std::map<std::string, Bytes, std::less<>> entries;
  std::optional<Bytes> read_loose_file(std::string_view) override { return std::nullopt; }
  bool file_exists(std::string_view) override { return false; }
  std::optional<Bytes> read_archive_entry(std::string_view, std::string_view file) override {
    const auto it = entries.find(file);
    if (it == entries.end()) return std::nullopt;
    return it->second;
  }
  std::optional<Bytes> read_user_file(std::string_view file) override { return read_archive_entry("", file); }
  std::expected<void, std::string> write_file_bytes(std::string_view path, std::span<const std::uint8_t> bytes) override {
    if (!app::write_host_file_atomically(folder_ / std::string(path), bytes)) return std::unexpected(std::string("save failed"));
    return {};
  }
  std::string configured_root() override { return {}; }
  std::optional<std::uint64_t> file_generation() override { return 1; }

private:
  stdfs::path folder_;
};

const Bytes& big_dsc() {
  static const Bytes payload = archive::fixtures::encode_dsc(game_like(32u << 20));
  return payload;
}

void BM_DscEntryFullDecode(benchmark::State& state) {
  const Bytes& payload = big_dsc();
  for (auto _ : state) {
    auto bytes = vm::unpack_dsc(payload);
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_DscEntryFullDecode)->Unit(benchmark::kMillisecond);

void BM_DscEntryRangedReads1000(benchmark::State& state) {
  FilesBenchRuntime runtime;
  runtime.entries["big.dsc"] = big_dsc();
  vm::VmThread thread = vm::init_vm_state(0x80000, 0x40000, 4096);
  const std::optional<std::string> archive("data.arc");
  (void)vm::Sys80_31_ReadFileRange(thread, runtime, kDest, archive, "big.dsc", 0, 4096);  // the one decode
  for (auto _ : state) {
    for (std::uint32_t i = 0; i < 1000; ++i) {
      auto status = vm::Sys80_31_ReadFileRange(thread, runtime, kDest, archive, "big.dsc", (i * 7919u % 8000u) * 4096u, 4096);
      benchmark::DoNotOptimize(status);
    }
  }
}
BENCHMARK(BM_DscEntryRangedReads1000)->Unit(benchmark::kMillisecond);

void BM_StreamReads1000(benchmark::State& state) {
  FilesBenchRuntime runtime;
  runtime.entries["stream.bin"] = game_like(16u << 20);
  vm::VmThread thread = vm::init_vm_state(0x80000, 0x40000, 4096);
  (void)vm::Sys81_28_OpenResourceStream(thread, runtime, kDest - 16, "stream.bin", 0);
  const std::uint32_t handle = vm::read_vm_int(thread, kDest - 16, 2).value();
  for (auto _ : state) {
    (void)vm::Sys81_2B_QueueResourceSeek(thread, 0, handle, 0);
    for (int i = 0; i < 1000; ++i) {
      auto status = vm::Sys81_2A_QueueResourceRead(thread, runtime, kDest - 8, handle, kDest, 4096);
      benchmark::DoNotOptimize(status);
    }
  }
}
BENCHMARK(BM_StreamReads1000)->Unit(benchmark::kMillisecond);

void BM_PlainCopies1000(benchmark::State& state) {
  const Bytes source = game_like(16u << 20);
  vm::VmThread thread = vm::init_vm_state(0x80000, 0x40000, 4096);
  for (auto _ : state) {
    for (std::size_t i = 0; i < 1000; ++i) {
      const vm::MemoryRange range = vm::resolve_memory_range(thread, kDest, 4096).value();
      std::copy_n(source.begin() + static_cast<std::ptrdiff_t>(i * 4096), 4096, thread.memory.data() + range.start);
      vm::note_vm_write(thread, kDest, 4096);
      benchmark::DoNotOptimize(thread.memory.data());
    }
  }
}
BENCHMARK(BM_PlainCopies1000)->Unit(benchmark::kMillisecond);

void BM_StreamWrites100(benchmark::State& state) {
  FilesBenchRuntime runtime;
  vm::VmThread thread = vm::init_vm_state(0x80000, 0x40000, 4096);
  (void)vm::Sys81_28_OpenResourceStream(thread, runtime, kDest - 16, "stream.sav", 1);
  const std::uint32_t handle = vm::read_vm_int(thread, kDest - 16, 2).value();
  for (auto _ : state) {
    (void)vm::Sys81_2B_QueueResourceSeek(thread, 0, handle, 0);
    for (int i = 0; i < 100; ++i) {
      auto status = vm::Sys81_2A_QueueResourceRead(thread, runtime, kDest - 8, handle, kDest, 64);
      benchmark::DoNotOptimize(status);
    }
  }
}
BENCHMARK(BM_StreamWrites100)->Unit(benchmark::kMillisecond);

void BM_PlainSaves100(benchmark::State& state) {
  FilesBenchRuntime runtime;
  vm::VmThread thread = vm::init_vm_state(0x80000, 0x40000, 4096);
  for (auto _ : state) {
    for (std::uint32_t i = 0; i < 100; ++i) {
      auto saved = vm::Sys80_32_WriteFileBytes(thread, runtime, "plain.sav", kDest, 64 * (i + 1));
      benchmark::DoNotOptimize(saved);
    }
  }
}
BENCHMARK(BM_PlainSaves100)->Unit(benchmark::kMillisecond);

}  // namespace
