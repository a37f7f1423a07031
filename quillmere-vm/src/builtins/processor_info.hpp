#pragma once
// The processor record scripts read (vendor, family, model, stepping, cache words, clock estimate and
// processor count), built from the CPUID instruction behind a register source so that the decoding can
// be checked on canned registers, and the two metrics derived from the display and the record.

#include <array>
#include <cstdint>
#include <utility>

namespace quillmere::vm {

// Sixteen words: 0 vendor (0 Intel, 1 AMD, 2 Centaur, 3 Transmeta, 4 other), 1 family, 2 model,
// 3 stepping, 4 brand word, 5-7 first-, second- and third-level cache words ((line bytes << 24) |
// (ways << 16) | size KB; 0 unknown), 8 clock estimate in MHz, 9 logical processors, 10-15 zero.
using ProcessorRecord = std::array<std::uint32_t, 16>;

struct CpuidRegisters {
  std::uint32_t eax = 0;
  std::uint32_t ebx = 0;
  std::uint32_t ecx = 0;
  std::uint32_t edx = 0;
};

// Where the identification comes from: the processor itself, or canned registers in tests.
class ProcessorSource {
public:
  virtual ~ProcessorSource() = default;
  // Whether the CPUID instruction exists (x86 only).
  [[nodiscard]] virtual bool has_cpuid() const = 0;
  [[nodiscard]] virtual CpuidRegisters cpuid(std::uint32_t leaf, std::uint32_t subleaf) const = 0;
  // Time-stamp counter ticks, and the monotonic clock in nanoseconds, read together for the estimate.
  [[nodiscard]] virtual std::uint64_t timestamp_counter() = 0;
  [[nodiscard]] virtual std::uint64_t monotonic_ns() = 0;
  // Sleeps (never spins) between the two readings of the clock estimate.
  virtual void sleep_ns(std::uint64_t ns) = 0;
  // Logical processors available to the process (affinity and control-group limits), 0 when unknown.
  [[nodiscard]] virtual std::uint32_t logical_processors() const = 0;
};

// This machine's processor; the clock estimate sleeps 50 milliseconds.
[[nodiscard]] ProcessorSource& host_processor_source();

// Vendor, family, model, stepping and brand word; false when the processor reports too few leaves (the
// record then keeps what was set).
bool identify_processor(const ProcessorSource& source, ProcessorRecord& record);

// The whole record. Without CPUID every word is 0 except the processor count.
[[nodiscard]] ProcessorRecord query_cpu_info(ProcessorSource& source);

// How long the clock estimate measures (the engine thread sleeps meanwhile).
inline constexpr std::uint64_t kClockEstimateNs = 50'000'000;

// Leaf 1's hyper-threading bit with a nonzero field beside it (which halves the second-level cache the
// graphics metric counts on Intel processors).
[[nodiscard]] bool reports_hyperthreading(const ProcessorSource& source);

// The graphics memory metric of the record and the runtime's two display-mode values.
[[nodiscard]] std::uint32_t graphics_memory_estimate(const ProcessorRecord& record, std::uint32_t a, std::uint32_t b,
                                                     bool intel_hyperthreading);

// The desktop size scripts see: a very wide desktop counts as two screens side by side, a tall narrow
// one as two stacked.
[[nodiscard]] std::pair<std::uint32_t, std::uint32_t> adjust_desktop_size(std::uint32_t w, std::uint32_t h);

}  // namespace quillmere::vm
