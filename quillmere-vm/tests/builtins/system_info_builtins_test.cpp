// The processor record on canned registers and on this machine, the metrics derived from it, and the
// machine queries that answer zeros or names.

#include <gtest/gtest.h>
#include <sched.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <thread>

#include "quillmere-vm/src/builtins/builtin_call.hpp"
#include "quillmere-vm/src/builtins/processor_info.hpp"
#include "quillmere-vm/tests/builtins/builtin_harness.hpp"

namespace quillmere::vm {
namespace {

using testing::Builtins;
using testing::I;

using testing::kSys80;
using testing::kSys81;

// Registers by (leaf, sub-leaf); a clock that moves 3,000 ticks per microsecond while the estimate sleeps.
class CannedProcessor final : public ProcessorSource {
public:
  std::map<std::pair<std::uint32_t, std::uint32_t>, CpuidRegisters> leaves;
  bool cpuid_present = true;
  std::uint32_t processors = 4;
  std::uint64_t slept_ns = 0;

  bool has_cpuid() const override { return cpuid_present; }
  CpuidRegisters cpuid(std::uint32_t leaf, std::uint32_t subleaf) const override {
    const auto it = leaves.find({leaf, leaf == 4 ? subleaf : 0});
    return it == leaves.end() ? CpuidRegisters{} : it->second;
  }
  std::uint64_t timestamp_counter() override { return slept_ns * 3; }
  std::uint64_t monotonic_ns() override { return slept_ns; }
  void sleep_ns(std::uint64_t ns) override { slept_ns += ns; }
  std::uint32_t logical_processors() const override { return processors; }

  void vendor(const char (&text)[13], std::uint32_t max_leaf) {
    CpuidRegisters r{max_leaf, 0, 0, 0};
    std::memcpy(&r.ebx, text, 4);
    std::memcpy(&r.edx, text + 4, 4);
    std::memcpy(&r.ecx, text + 8, 4);
    leaves[{0, 0}] = r;
  }
};

// Family 6, model 0x9E (extended 9, model 0xE), stepping 10; descriptors in leaf 2.
CannedProcessor intel_with_descriptors() {
  CannedProcessor p;
  p.vendor("GenuineIntel", 4);
  p.leaves[{1, 0}] = {0x000906EA, 0x00100800, 0, 1u << 28};
  // One round: EAX's low byte is the round count (replaced by 0); 0x2C first-level 32 KB, 0x7D second
  // level 2 MB, 0x23 then 0xD0 third level (the later wins); EDX has bit 31 set and is ignored.
  p.leaves[{2, 0}] = {0x007D2C01, 0x0000D023, 0x00000000, 0x80000049};
  return p;
}

TEST(VmProcessorInfo, IntelDescriptorsOnCannedRegisters) {
  CannedProcessor p = intel_with_descriptors();
  const ProcessorRecord r = query_cpu_info(p);
  EXPECT_EQ(r[0], 0u);
  EXPECT_EQ(r[1], 6u);
  EXPECT_EQ(r[2], 0x9Eu);
  EXPECT_EQ(r[3], 10u);
  EXPECT_EQ(r[4], 0u);  // leaf 1 EBX & 0xFF
  EXPECT_EQ(r[5], (64u << 24) | (8u << 16) | 32u);
  EXPECT_EQ(r[6], (64u << 24) | (8u << 16) | 2048u);
  EXPECT_EQ(r[7], (64u << 24) | (4u << 16) | 512u);
  EXPECT_EQ(r[8], 3000u);  // MHz from the ticks over the (slept, not spun) measurement
  EXPECT_EQ(p.slept_ns, kClockEstimateNs);
  EXPECT_EQ(r[9], 4u);
  for (int i = 10; i < 16; ++i) EXPECT_EQ(r[i], 0u);
}

TEST(VmProcessorInfo, DeterministicCacheLeaf) {
  CannedProcessor p;
  p.vendor("GenuineIntel", 4);
  p.leaves[{1, 0}] = {0x000A0671, 0, 0, 0};
  p.leaves[{2, 0}] = {0x00FF0001, 0, 0, 0};  // descriptor 0xFF: read leaf 4
  // Sub-leaf 0: level 1 data, 64-byte lines, 1 partition, 12 ways, 64 sets = 48 KB.
  p.leaves[{4, 0}] = {0x00000021, (11u << 22) | 63u, 63, 0};
  // Sub-leaf 1: level 1 instruction cache (type 2): ignored.
  p.leaves[{4, 1}] = {0x00000022, (7u << 22) | 63u, 63, 0};
  // Sub-leaf 2: level 2 unified, 64-byte lines, 10 ways, 2048 sets = 1280 KB.
  p.leaves[{4, 2}] = {0x00000043, (9u << 22) | 63u, 2047, 0};
  // Sub-leaf 3: level 3 unified, 12 ways, 32768 sets = 24576 KB.
  p.leaves[{4, 3}] = {0x00000063, (11u << 22) | 63u, 32767, 0};
  const ProcessorRecord r = query_cpu_info(p);
  EXPECT_EQ(r[5], (64u << 24) | (12u << 16) | 48u);
  EXPECT_EQ(r[6], (64u << 24) | (10u << 16) | 1280u);
  EXPECT_EQ(r[7], (64u << 24) | (12u << 16) | 24576u);
}

TEST(VmProcessorInfo, OtherVendorsAndMissingLeaves) {
  CannedProcessor amd;
  amd.vendor("AuthenticAMD", 0x10);
  amd.leaves[{1, 0}] = {0x00B40F11, 0, 0, 0};                    // base 15 + extended 0x0B: family 0xBF
  amd.leaves[{0x80000000u, 0}] = {0x80000008u, 0, 0, 0};
  amd.leaves[{0x80000001u, 0}] = {0, 0x12345678, 0, 0};
  amd.leaves[{0x80000005u, 0}] = {0, 0, 0x30080140, 0};          // 48 KB, 8 ways, 64-byte lines
  amd.leaves[{0x80000006u, 0}] = {0, 0, 0x04006140, 0};          // 1024 KB, field 6 -> 1 << 3 ways
  ProcessorRecord r = query_cpu_info(amd);
  EXPECT_EQ(r[0], 1u);
  EXPECT_EQ(r[1], 0xBFu);
  EXPECT_EQ(r[2], 0x41u);
  EXPECT_EQ(r[3], 1u);
  EXPECT_EQ(r[4], 0x5678u);
  EXPECT_EQ(r[5], (64u << 24) | (8u << 16) | 48u);
  EXPECT_EQ(r[6], (64u << 24) | (8u << 16) | 1024u);
  EXPECT_EQ(r[7], 0u);

  CannedProcessor odd;
  odd.vendor("SomeVendorXY", 0);  // no leaf above 0: only the vendor
  r = query_cpu_info(odd);
  EXPECT_EQ(r, (ProcessorRecord{4}));

  // Without CPUID (other architectures) only the processor count is there.
  CannedProcessor none;
  none.cpuid_present = false;
  none.processors = 6;
  r = query_cpu_info(none);
  EXPECT_EQ(r, (ProcessorRecord{0, 0, 0, 0, 0, 0, 0, 0, 0, 6}));
}

TEST(VmProcessorInfo, ThisMachineMatchesTheKernel) {
  ProcessorSource& host = host_processor_source();
  if (!host.has_cpuid()) GTEST_SKIP() << "no CPUID on this architecture";
  std::map<std::string, std::string> info;
  std::ifstream cpuinfo("/proc/cpuinfo");
  for (std::string line; std::getline(cpuinfo, line) && !line.empty();) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = line.substr(0, colon);
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.pop_back();
    info[key] = colon + 2 <= line.size() ? line.substr(colon + 2) : "";
  }
  ProcessorRecord r{};
  ASSERT_TRUE(identify_processor(host, r));
  const std::map<std::string, std::uint32_t> vendors = {{"GenuineIntel", 0}, {"AuthenticAMD", 1}};
  if (vendors.contains(info["vendor_id"])) {
    EXPECT_EQ(r[0], vendors.at(info["vendor_id"]));
  }
  const std::uint32_t family = std::stoul(info["cpu family"]);
  EXPECT_EQ(r[1], family >= 15 ? 15 + ((family - 15) << 4) : family);
  EXPECT_EQ(r[2], std::stoul(info["model"]));
  EXPECT_EQ(r[3], std::stoul(info["stepping"]));
}

TEST(VmProcessorInfo, ProcessorCountFollowsTheAffinity) {
  ProcessorSource& host = host_processor_source();
  FILE* pipe = popen("nproc", "r");
  ASSERT_NE(pipe, nullptr);
  unsigned nproc = 0;
  ASSERT_EQ(fscanf(pipe, "%u", &nproc), 1);
  pclose(pipe);
  EXPECT_EQ(host.logical_processors(), nproc);
  // Pinned to one processor (as under "taskset -c 0"), in a thread of its own.
  std::uint32_t pinned = 0;
  std::thread([&] {
    cpu_set_t set;
    CPU_ZERO(&set);
    sched_getaffinity(0, sizeof set, &set);
    int first = 0;
    while (!CPU_ISSET(first, &set)) ++first;
    CPU_ZERO(&set);
    CPU_SET(first, &set);
    ASSERT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
    pinned = host.logical_processors();
  }).join();
  EXPECT_EQ(pinned, 1u);
}

TEST(VmProcessorInfo, DerivedMetrics) {
  struct Desktop {
    std::uint32_t w, h, width, height;
  };
  const Desktop desktops[] = {
      {3840, 1080, 1920, 1080}, {1920, 1080, 1920, 1080}, {1080, 1200, 1080, 600},
      {1080, 1920, 1080, 1920}, {0, 0, 0, 0},             {2700, 1080, 1350, 1080},
  };
  for (const Desktop& d : desktops) {
    SCOPED_TRACE(std::to_string(d.w) + "x" + std::to_string(d.h));
    EXPECT_EQ(adjust_desktop_size(d.w, d.h), std::make_pair(d.width, d.height));
  }

  ProcessorRecord record{};
  record[5] = 64;
  EXPECT_EQ(graphics_memory_estimate(record, 1, 2, false), 6406u);
  EXPECT_EQ(graphics_memory_estimate(record, 0, 0, true), 6406u);
  record[5] = 32;
  record[9] = 4;
  EXPECT_EQ(graphics_memory_estimate(record, 1, 2, false), 10240u);  // no second-level word
  record[6] = 512;
  record[9] = 1;
  EXPECT_EQ(graphics_memory_estimate(record, 1, 2, false), 512u * 7500032u / 100000u);
  record[9] = 4;
  // m = 75008 * 512 / (1000 * 800) = 48; b = 4800 / 24 = 200; 800 * min(200, 48).
  EXPECT_EQ(graphics_memory_estimate(record, 800, 4800, false), 800u * 48u);
}

TEST(VmSystemInfoBuiltins, RecordMetricAndMachineQueries) {
  Builtins b;
  CannedProcessor canned = intel_with_descriptors();
  b.runtime.runtime_state.processor_record = query_cpu_info(canned);
  b.value(kSys80, 0x0A, {I(0x1000)});
  EXPECT_EQ(b.peek(0x1000 + 4 * 2), 0x9Eu);
  EXPECT_EQ(b.peek(0x1000 + 4 * 9), 4u);

  EXPECT_EQ(b.value(kSys80, 0x0D).as_int(), 0);  // and a second zero below it
  EXPECT_EQ(testing::stack_ints(b.thread), (std::vector<std::int32_t>{0}));

  b.runtime.runtime_state.window_active = 0;
  b.runtime.runtime_state.window_minimized = 1;
  EXPECT_EQ(b.value(kSys80, 0x0F).as_int(), 0);
  EXPECT_EQ(b.value(kSys81, 0x0F).as_int(), 1);
  EXPECT_EQ(b.value(kSys81, 0x6D).as_int(), 768);
  EXPECT_EQ(b.value(kSys81, 0x6E).as_int(), 0);

  // Names: the computer name only when shorter than 16 bytes.
  b.runtime.user = "alice";
  b.value(kSys81, 0x08, {I(0x2000)});
  EXPECT_EQ(b.text_at(0x2000), "alice");
  b.poke(0x2100, {0x55555555});
  b.runtime.computer = "ABCDEFGHIJKLMNOP";  // 16 bytes
  b.value(kSys81, 0x09, {I(0x2100)});
  EXPECT_EQ(b.peek(0x2100), 0x55555555u);
  b.runtime.computer = "ABCDEFGHIJKLMNO";
  b.value(kSys81, 0x09, {I(0x2100)});
  EXPECT_EQ(b.text_at(0x2100), "ABCDEFGHIJKLMNO");

  // The text address is popped first: a script passing (text, version) gets the empty text in its text
  // buffer and zeros in its version words.
  b.poke(0x3000, {0x41414141});
  b.poke(0x3100, {1, 1, 1, 1});
  b.value(kSys81, 0x0C, {I(0x3100), I(0x3000)});
  EXPECT_EQ(b.bytes_at(0x3000, 1), (std::vector<std::uint8_t>{0}));
  EXPECT_EQ(b.peek(0x3100), 0u);
  EXPECT_EQ(b.peek(0x310C), 0u);

  b.runtime.runtime_state.display_adapter_description = "  Mesa   GPU ";
  b.value(kSys81, 0x0B, {I(0x3200), I(0x3300), I(9)});
  EXPECT_EQ(b.text_at(0x3200), "Mesa GPU");

  b.runtime.desktop = {3840, 1080};
  b.value(kSys81, 0x0E, {I(0x3400)});
  EXPECT_EQ(b.peek(0x3400), 1920u);
  EXPECT_EQ(b.peek(0x3404), 1080u);
}

TEST(VmSystemInfoBuiltins, GraphicsMetricSizesAgainstTheRuntimesDisplay) {
  Builtins b;
  ProcessorRecord record{};
  record[0] = 1;  // not Intel: no halving whatever this machine reports
  record[5] = 32;
  record[6] = 512;
  record[9] = 4;
  b.runtime.runtime_state.processor_record = record;
  b.runtime.metric_display = {800, 4800};
  EXPECT_EQ(b.value(kSys80, 0x0B).as_int(), 800 * 48);
  b.runtime.metric_display = {0, 600};
  EXPECT_EQ(b.value(kSys80, 0x0B).as_int(), 0);
}

}  // namespace
}  // namespace quillmere::vm
