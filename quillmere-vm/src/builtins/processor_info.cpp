/*
 * Collects vendor, model, cache, clock and processor count figures into one record of numbered
 * words, and derives a graphics memory figure from it. The readings come through a
 * ProcessorSource, so the logic is independent of the host; the host's own source uses CPUID, the
 * time stamp counter and Linux calls. Identification has to run first, since the vendor word
 * selects the cache reader and the family word decides one cache descriptor. Without CPUID only
 * the processor count is filled in.
 */
#include "quillmere-vm/src/builtins/processor_info.hpp"

#include <sched.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <x86intrin.h>
#define QUILLMERE_HAS_CPUID 1
#else
#define QUILLMERE_HAS_CPUID 0
#endif

namespace quillmere::vm {

namespace {

// The index vendor_index gives "GenuineIntel"; it selects the Intel branches below.
constexpr std::uint32_t kIntel = 0;

// One cache descriptor of leaf 2: the level's word index (5, 6 or 7; 0 for the family-dependent 0x49).
struct CacheDescriptor {
  std::uint8_t code;
  std::uint8_t word;
  std::uint16_t size_kb;
  std::uint8_t ways;
  std::uint8_t line;
};

// Codes not listed here are ignored by the search in read_intel_caches.
constexpr CacheDescriptor kDescriptors[] = {
    {0x0A, 5, 8, 2, 32},      {0x0C, 5, 16, 4, 32},     {0x0D, 5, 16, 4, 64},     {0x0E, 5, 24, 6, 64},
    {0x2C, 5, 32, 8, 64},     {0x60, 5, 16, 8, 64},     {0x66, 5, 8, 4, 64},      {0x67, 5, 16, 4, 64},
    {0x68, 5, 32, 4, 64},     {0x21, 6, 256, 8, 64},    {0x41, 6, 128, 4, 32},    {0x42, 6, 256, 4, 32},
    {0x43, 6, 512, 4, 32},    {0x44, 6, 1024, 4, 32},   {0x45, 6, 2048, 4, 32},   {0x48, 6, 3072, 12, 64},
    {0x4E, 6, 6144, 24, 64},  {0x78, 6, 1024, 4, 64},   {0x79, 6, 128, 8, 64},    {0x7A, 6, 256, 8, 64},
    {0x7B, 6, 512, 8, 64},    {0x7C, 6, 1024, 8, 64},   {0x7D, 6, 2048, 8, 64},   {0x7F, 6, 512, 2, 64},
    {0x80, 6, 512, 8, 64},    {0x81, 6, 128, 8, 32},    {0x82, 6, 256, 8, 32},    {0x83, 6, 512, 8, 32},
    {0x84, 6, 1024, 8, 32},   {0x85, 6, 2048, 8, 32},   {0x86, 6, 512, 4, 64},    {0x87, 6, 1024, 8, 64},
    {0x22, 7, 512, 4, 64},    {0x23, 7, 1024, 8, 64},   {0x25, 7, 2048, 8, 64},   {0x29, 7, 4096, 8, 64},
    {0x46, 7, 4096, 4, 64},   {0x47, 7, 8192, 8, 64},   {0x4A, 7, 6144, 12, 64},  {0x4B, 7, 8192, 16, 64},
    {0x4C, 7, 12288, 12, 64}, {0x4D, 7, 16384, 16, 64}, {0xD0, 7, 512, 4, 64},    {0xD1, 7, 1024, 4, 64},
    {0xD2, 7, 2048, 4, 64},   {0xD6, 7, 1024, 8, 64},   {0xD7, 7, 2048, 8, 64},   {0xD8, 7, 4096, 8, 64},
    {0xDC, 7, 1536, 12, 64},  {0xDD, 7, 3072, 12, 64},  {0xDE, 7, 6144, 12, 64},  {0xE2, 7, 2048, 16, 64},
    {0xE3, 7, 4096, 16, 64},  {0xE4, 7, 8192, 16, 64},  {0xEA, 7, 12288, 24, 64}, {0xEB, 7, 18432, 24, 64},
    {0xEC, 7, 24576, 24, 64}, {0x49, 0, 4096, 16, 64},
};

// Packs the line size into the top byte, the ways into the next and the size in KB into the low
// half: 64, 8 and 32 give 0x40080020. Later code gets the size back with & 0xFFFF.
constexpr std::uint32_t cache_word(std::uint32_t line, std::uint32_t ways, std::uint32_t size_kb) {
  return line << 24 | ways << 16 | size_kb;
}

// CPUID spells the vendor in the order EBX, EDX, ECX, hence the copies out of register order.
std::uint32_t vendor_index(const CpuidRegisters& leaf0) {
  char vendor[12];
  std::memcpy(vendor, &leaf0.ebx, 4);
  std::memcpy(vendor + 4, &leaf0.edx, 4);
  std::memcpy(vendor + 8, &leaf0.ecx, 4);
  const std::string_view text(vendor, 12);
  // A zero byte in the name, as from an all-zero answer, counts as an unknown vendor.
  if (text.find('\0') != std::string_view::npos) return 4;
  if (text == "GenuineIntel") return 0;
  if (text == "AuthenticAMD") return 1;
  if (text == "CentaurHauls") return 2;
  if (text == "GenuineTMx86") return 3;
  return 4;
}

// Leaf 4 sub-leaves 0 to 3: data and unified caches set the word of their level.
void read_deterministic_caches(const ProcessorSource& source, ProcessorRecord& record) {
  for (std::uint32_t sub = 0; sub < 4; ++sub) {
    const CpuidRegisters r = source.cpuid(4, sub);
    const std::uint32_t type = r.eax & 0x1F;
    // Type 1 is a data cache and type 3 a unified one; instruction caches and empty sub-leaves are
    // passed over.
    if (type != 1 && type != 3) continue;
    const std::uint32_t level = (r.eax >> 5) & 7;
    // Keeps the index 4 + level within words 5 to 7.
    if (level < 1 || level > 3) continue;
    // Leaf 4 stores each of these figures less one, so one is added back.
    const std::uint32_t line = (r.ebx & 0xFFF) + 1;
    const std::uint32_t partitions = ((r.ebx >> 12) & 0x3FF) + 1;
    const std::uint32_t ways = (r.ebx >> 22) + 1;
    const std::uint32_t sets = r.ecx + 1;
    // With 1 partition, 64-byte lines, 64 sets and 8 ways this is 32768 bytes, or 32 KB.
    const std::uint32_t size_kb = (partitions * line * sets * ways) >> 10;
    record[4 + level] = cache_word(line, ways, size_kb);
  }
}

void read_intel_caches(const ProcessorSource& source, ProcessorRecord& record, std::uint32_t max_leaf) {
  if (max_leaf < 2) return;
  // The low byte of EAX says how many times leaf 2 is to be queried.
  const std::uint32_t rounds = source.cpuid(2, 0).eax & 0xFF;
  for (std::uint32_t round = 0; round < rounds; ++round) {
    const CpuidRegisters r = source.cpuid(2, 0);
    std::uint8_t bytes[16] = {};
    const std::uint32_t regs[4] = {r.eax, r.ebx, r.ecx, r.edx};
    // A set top bit marks a register without valid descriptors; its four bytes stay zero and match
    // no table entry.
    for (int i = 0; i < 4; ++i)
      if ((regs[i] & 0x80000000u) == 0) std::memcpy(bytes + 4 * i, &regs[i], 4);
    // This byte is the query count, not a descriptor, and would otherwise be looked up as one.
    bytes[0] = 0;
    for (const std::uint8_t code : bytes) {
      // Descriptor 0xFF refers to leaf 4 for the caches, which is read only if the processor has
      // that leaf.
      if (code == 0xFF) {
        if (max_leaf >= 4) read_deterministic_caches(source, record);
        continue;
      }
      for (const CacheDescriptor& d : kDescriptors) {
        if (d.code != code) continue;
        // Descriptor 0x49 means level 3 for family 15 and level 2 otherwise, so record[1] must
        // already be set. A later descriptor for the same word replaces the earlier one.
        const std::uint32_t word = d.word != 0 ? d.word : (record[1] == 15 ? 7 : 6);
        record[word] = cache_word(d.line, d.ways, d.size_kb);
      }
    }
  }
}

void read_extended_caches(const ProcessorSource& source, ProcessorRecord& record, std::uint32_t max_extended) {
  // Each extended leaf is read only if the reported maximum reaches it; words that are not read
  // keep their zero.
  if (max_extended <= 0x80000004u) return;
  const std::uint32_t l1 = source.cpuid(0x80000005u, 0).ecx;
  // ECX holds the line size in its low byte, the ways in bits 16 to 23 and the KB in its top byte:
  // 0x40020140 means 64-byte lines, 2 ways, 64 KB.
  record[5] = cache_word(l1 & 0xFF, (l1 >> 16) & 0xFF, l1 >> 24);
  if (max_extended <= 0x80000005u) return;
  const std::uint32_t l2 = source.cpuid(0x80000006u, 0).ecx;
  // The level 2 ways are coded, not counted. Dropping the code's low bit gives the power of two:
  // code 6 gives 1 << 3 = 8 ways and code 8 gives 16. Code 0 stays 0.
  const std::uint32_t ways = ((l2 >> 12) & 0xF) != 0 ? 1u << ((l2 >> 13) & 7) : 0;
  record[6] = cache_word(l2 & 0xFF, ways, l2 >> 16);
}

class HostProcessor final : public ProcessorSource {
public:
  bool has_cpuid() const override { return QUILLMERE_HAS_CPUID != 0; }
  CpuidRegisters cpuid(std::uint32_t leaf, std::uint32_t subleaf) const override {
    CpuidRegisters r;
#if QUILLMERE_HAS_CPUID
    __cpuid_count(leaf, subleaf, r.eax, r.ebx, r.ecx, r.edx);
#else
    (void)leaf;
    (void)subleaf;
#endif
    return r;
  }
  std::uint64_t timestamp_counter() override {
#if QUILLMERE_HAS_CPUID
    return __rdtsc();
#else
    return 0;
#endif
  }
  std::uint64_t monotonic_ns() override {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(ts.tv_nsec);
  }
  void sleep_ns(std::uint64_t ns) override {
    timespec ts{static_cast<time_t>(ns / 1'000'000'000ull), static_cast<long>(ns % 1'000'000'000ull)};
    // nanosleep leaves the remaining time in the same structure, so a sleep broken by a signal
    // goes on for the rest instead of starting over. Any other error ends the loop.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
  }
  std::uint32_t logical_processors() const override {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::uint32_t count = 0;
    // Counts the processors this process may run on, not those installed. On failure the count
    // stays 0, which query_cpu_info raises to 1.
    if (sched_getaffinity(0, sizeof set, &set) == 0) count = static_cast<std::uint32_t>(CPU_COUNT(&set));
    // A control-group quota ("quota period", or "max") caps what the process may use.
    std::ifstream quota_file("/sys/fs/cgroup/cpu.max");
    std::string quota;
    std::uint64_t period = 0;
    if (quota_file >> quota >> period && quota != "max" && period != 0) {
      try {
        const std::uint64_t q = std::stoull(quota);
        // Rounded up and at least 1: a quota of 150000 for a period of 100000 gives 2.
        const auto limit = static_cast<std::uint32_t>(std::max<std::uint64_t>(1, (q + period - 1) / period));
        // The quota can only lower the count, unless the affinity call gave none. Text that is not
        // a number throws above and leaves the count alone.
        if (count == 0 || limit < count) count = limit;
      } catch (const std::exception&) {
      }
    }
    return count;
  }
};

}  // namespace

ProcessorSource& host_processor_source() {
  static HostProcessor source;  // stateless: one per process is harmless
  return source;
}

bool identify_processor(const ProcessorSource& source, ProcessorRecord& record) {
  const CpuidRegisters leaf0 = source.cpuid(0, 0);
  // Stored before the first return, so the vendor word is set even when identification fails.
  record[0] = vendor_index(leaf0);
  if (leaf0.eax == 0) return false;
  const CpuidRegisters leaf1 = source.cpuid(1, 0);
  const std::uint32_t base_family = (leaf1.eax >> 8) & 0xF;
  record[1] = base_family;
  if (base_family == 0 || base_family == 15) record[1] += ((leaf1.eax >> 20) & 0xFF) << 4;
  // The extended model forms the high four bits: extended 5 and base 14 give 0x5E.
  record[2] = ((leaf1.eax >> 16) & 0xF) << 4 | ((leaf1.eax >> 4) & 0xF);
  record[3] = leaf1.eax & 0xF;
  if (record[0] == kIntel) {
    record[4] = leaf1.ebx & 0xFF;
    return true;
  }
  // Other vendors keep word 4 in an extended leaf; without it identification fails with words 0 to
  // 3 already filled.
  if (source.cpuid(0x80000000u, 0).eax < 0x80000001u) return false;
  record[4] = source.cpuid(0x80000001u, 0).ebx & 0xFFFF;
  return true;
}

ProcessorRecord query_cpu_info(ProcessorSource& source) {
  ProcessorRecord record{};
  const std::uint32_t processors = std::max<std::uint32_t>(source.logical_processors(), 1);
  if (!source.has_cpuid()) {
    record[9] = processors;
    return record;
  }
  if (!identify_processor(source, record)) return record;
  if (record[0] == kIntel)
    read_intel_caches(source, record, source.cpuid(0, 0).eax);
  else
    read_extended_caches(source, record, source.cpuid(0x80000000u, 0).eax);

  const std::uint64_t tsc0 = source.timestamp_counter();
  const std::uint64_t t0 = source.monotonic_ns();
  source.sleep_ns(kClockEstimateNs);
  const std::uint64_t tsc1 = source.timestamp_counter();
  // The measured time is used, not the requested one, because a sleep can run longer than asked.
  const std::uint64_t elapsed_us = (source.monotonic_ns() - t0) / 1000;
  // Ticks per microsecond are MHz: 30000000 ticks in 10000 microseconds give 3000. An elapsed time
  // of 0 gives 0 instead of a division by zero.
  record[8] = elapsed_us == 0 ? 0 : static_cast<std::uint32_t>((tsc1 - tsc0) / elapsed_us);
  record[9] = processors;
  return record;
}

bool reports_hyperthreading(const ProcessorSource& source) {
  if (!source.has_cpuid() || source.cpuid(0, 0).eax < 1) return false;
  const CpuidRegisters leaf1 = source.cpuid(1, 0);
  // Bit 28 of EDX alone is not enough: shifting EBX by 17 drops the lowest bit of the logical
  // processor count, so the test passes only for a count of 2 or more.
  return (leaf1.edx & (1u << 28)) != 0 && ((leaf1.ebx >> 17) & 0x7F) != 0;
}

std::uint32_t graphics_memory_estimate(const ProcessorRecord& record, std::uint32_t a, std::uint32_t b,
                                       bool intel_hyperthreading) {
  const std::uint32_t l1 = record[5] & 0xFFFF;
  // A first-level cache of 64 KB or more settles the figure by itself: 64 gives 6406, and a and b
  // play no part.
  if (l1 > 63) return l1 * 100096u / 1000u;
  const std::uint32_t cpus = record[9];
  b = cpus * 6u != 0 ? b / (cpus * 6u) : 0;
  std::uint32_t l2 = record[6] & 0xFFFF;
  if (l2 == 0) return 10240;
  if (cpus < 2) return l2 * 7500032u / 100000u;
  // Halved before the size tests below, so 256 KB with hyperthreading counts as 128 and takes the
  // factors for small caches.
  if (record[0] == kIntel && intel_hyperthreading) l2 >>= 1;
  std::uint32_t m = (l2 < 256 ? 10000u : 1000u) * a;
  // Zero when a is 0; the next line divides by m.
  if (m == 0) return 0;
  m = (l2 < 256 ? 800000u : 75008u) * l2 / m;
  // With a = 2, l2 = 512, 4 processors and b = 600000, b has become 25000 and m is 38404096 / 2000
  // = 19202, so the result is 38404.
  return a * std::min(b, m);
}

std::pair<std::uint32_t, std::uint32_t> adjust_desktop_size(std::uint32_t w, std::uint32_t h) {
  // Halves a width of at least 2.5 times the height: 3840x1080 gives 14 and becomes 1920, while
  // 2560x1080 gives 9 and stays.
  const std::uint32_t width = h != 0 && (w * 4u) / h >= 10 ? w >> 1 : w;
  // Halves a height from equal to the width up to just under 1.25 times it: 1920x2160 gives 112
  // and becomes 1080. Both tests use the original sizes.
  const std::uint32_t height = w >= 1 && w <= h && (h * 100u) / w < 125 ? h >> 1 : h;
  return {width, height};
}

}  // namespace quillmere::vm
