// Built-in system calls with real work: MD5 of 16 MiB of VM memory through the built-in beside OpenSSL's
// MD5 of the same bytes (ratio = OpenSSL time / ours, 1 means as fast), and the longest common
// subsequence of two wide strings at the size cap.

#include <chrono>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/md5.h>

#include "bench/bench_runtime.hpp"
#include "bench/thread_clock.hpp"
#include "quillmere-vm/src/builtins/builtin_call.hpp"
#include "quillmere-vm/src/builtins/builtins.hpp"
#include "quillmere-vm/src/memory/value_stack.hpp"

namespace {

using namespace quillmere::vm;
using Clock = quillmere::bench::ThreadCpuClock;

constexpr std::uint32_t kDigestSource = 0x1000;
constexpr std::int32_t kDigestLength = 16 << 20;

VmThread thread_with_random_memory() {
  VmThread thread = construct_vm_thread(MemoryBuffer::zeroed(kDigestSource + kDigestLength + 0x1000), {});
  std::mt19937 random(16);
  for (std::uint8_t& byte : thread.memory.span()) byte = static_cast<std::uint8_t>(random());
  return thread;
}

Clock::duration time_builtin_md5(VmThread& thread, RuntimeHost& runtime) {
  const auto start = Clock::now();
  push_value(thread, VmValue::Int(8));  // destination
  push_value(thread, VmValue::Int(kDigestSource));
  push_value(thread, VmValue::Int(kDigestLength));
  auto done = try_vm_builtin(thread, runtime, 0x81, 0xEA);
  benchmark::DoNotOptimize(done);
  return Clock::now() - start;
}

Clock::duration time_openssl_md5(const VmThread& thread) {
  const auto start = Clock::now();
  unsigned char digest[MD5_DIGEST_LENGTH];
  // The one-shot call is deprecated in OpenSSL 3 but still the plainest reference.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  MD5(thread.memory.span().data() + kDigestSource, kDigestLength, digest);
#pragma GCC diagnostic pop
  benchmark::DoNotOptimize(digest);
  return Clock::now() - start;
}

void BM_Md5AgainstOpenSsl(benchmark::State& state) {
  VmThread thread = thread_with_random_memory();
  quillmere::bench::BenchRuntime runtime(quillmere::bench::BenchRuntime::Calls::Decline);
  Clock::duration ours{}, openssl{};
  for (auto _ : state) {
    ours += time_builtin_md5(thread, runtime);
    openssl += time_openssl_md5(thread);
  }
  const double n = static_cast<double>(state.iterations());
  const double ours_ms = std::chrono::duration<double, std::milli>(ours).count() / n;
  const double openssl_ms = std::chrono::duration<double, std::milli>(openssl).count() / n;
  state.counters["md5_ms"] = ours_ms;
  state.counters["openssl_ms"] = openssl_ms;
  state.counters["ratio"] = ours_ms > 0 ? openssl_ms / ours_ms : 0;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kDigestLength * 2);
}
BENCHMARK(BM_Md5AgainstOpenSsl)->Unit(benchmark::kMillisecond);

// Two strings whose cells just fit the cap (4096 x 4096 = 2^24), unlike everywhere.
void BM_CommonSubsequenceAtTheCap(benchmark::State& state) {
  std::mt19937 random(4);
  std::vector<std::uint16_t> a(4096), b(4096);
  for (auto& unit : a) unit = static_cast<std::uint16_t>(u'a' + random() % 26);
  for (auto& unit : b) unit = static_cast<std::uint16_t>(u'a' + random() % 26);
  for (auto _ : state) benchmark::DoNotOptimize(builtins::bounded_common_subsequence_length(a, b));
}
BENCHMARK(BM_CommonSubsequenceAtTheCap)->Unit(benchmark::kMillisecond);

}  // namespace
