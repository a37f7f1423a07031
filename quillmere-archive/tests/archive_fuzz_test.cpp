// Mutated archives and DSC payloads through building, lookup and every read: no crash, no error
// escaping as an exception, and no allocation above the budgets the set was given.
//
// QUILLMERE_FUZZ_ITERATIONS sets the number of mutants per corpus (default 10,000).

#include <cstdio>
#include <cstdlib>
#include <new>
#include <random>

#include <gtest/gtest.h>

#include "platform/bytes/checked.hpp"
#include "quillmere-archive/src/archive_set.hpp"
#include "quillmere-archive/src/dsc.hpp"
#include "quillmere-archive/tests/archive_test_support.hpp"
#include "quillmere-archive/tests/fixtures/dsc_encoder.hpp"

namespace {

// The largest single allocation allowed on this thread; armed only around the fuzz loops.
thread_local std::size_t g_allocation_cap = SIZE_MAX;

// Going over the cap aborts instead of throwing, because a bad_alloc could be caught by the code
// under test and hide the oversized request. Size 0 is raised to 1, since malloc(0) may return
// null while operator new must not.
void* checked_allocate(std::size_t size) {
  if (size > g_allocation_cap) {
    std::fprintf(stderr, "allocation of %zu bytes exceeds the fuzz cap of %zu\n", size, g_allocation_cap);
    std::abort();
  }
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}

}  // namespace

// Every unaligned form, so that each allocation is paired with its own release.
void* operator new(std::size_t size) { return checked_allocate(size); }
void* operator new[](std::size_t size) { return checked_allocate(size); }
// Only a real malloc failure becomes null here; a request above the cap still aborts the process.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return checked_allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
// All the forms of new above draw on malloc, so each delete can simply free, and the sized ones
// need not look at the size.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace quillmere::archive {
namespace {

using namespace quillmere::archive::testing;

constexpr ArchiveLimits kFuzzLimits{64 * 1024, 64 * 1024, 2'048, 2 * 1024 * 1024, 8};
// Bounds one allocation, not their sum. At 262,144 bytes it is four times the 64 KiB limits above,
// which leaves room for containers that grow beyond what they hold.
constexpr std::size_t kAllocationCap = 256 * 1024;

// Arms the cap for a scope and disarms it on each way out, including an exception. It resets to
// SIZE_MAX and not to the previous cap, so guards must not be nested. The cap is per thread: work
// on another thread is not bounded.
class AllocationCap {
public:
  explicit AllocationCap(std::size_t cap) { g_allocation_cap = cap; }
  ~AllocationCap() { g_allocation_cap = SIZE_MAX; }
};

// Unset, non-numeric, zero and negative values all fall back to the default, as atoi gives 0 for
// text such as "abc".
int iterations() {
  const char* text = std::getenv("QUILLMERE_FUZZ_ITERATIONS");
  const int n = text ? std::atoi(text) : 0;
  return n > 0 ? n : 10'000;
}

// Applies one to four random edits to a copy of the seed. The seed must not be empty, because the
// slice case draws an index up to seed.size() - 1. Bit flips have three of the ten kinds and
// 32-bit values two, so these come up more often.
Bytes mutate(const Bytes& seed, std::mt19937& rng) {
  Bytes b = seed;
  std::uniform_int_distribution<int> kind(0, 9);
  const int rounds = std::uniform_int_distribution<int>(1, 4)(rng);
  // A truncation can leave nothing, and b.size() - 1 would then wrap, hence the empty test before
  // each round. The index range is rebuilt every time because the size may have changed.
  for (int r = 0; r < rounds && !b.empty(); ++r) {
    std::uniform_int_distribution<std::size_t> at(0, b.size() - 1);
    switch (kind(rng)) {
      case 0: case 1: case 2: b[at(rng)] ^= static_cast<std::uint8_t>(1u << (rng() % 8)); break;
      case 3: b[at(rng)] = static_cast<std::uint8_t>(rng()); break;
      case 4: case 5: {  // a 32-bit field: counts, offsets, sizes
        static constexpr std::uint32_t kValues[] = {0, 1, 0xFFFFFFFF, 0x7FFFFFFF, 0xFFFFF, 0x100000,
                                                    0x20000000, 0x20000001, 0x10000, 544, 31, 33};
        // Rounding down to a multiple of four hits whole aligned fields. Near the end the write
        // may not fit: with 18 bytes and p = 16 it would need 20, so this round changes nothing.
        // Among the values, 0xFFFFF and 0x100000 lie on either side of the largest accepted entry
        // count.
        const std::size_t p = at(rng) & ~std::size_t{3};
        if (p + 4 <= b.size()) platform::store_le<std::uint32_t>(b.data() + p, kValues[rng() % std::size(kValues)]);
        break;
      }
      case 6: b.resize(at(rng)); break;
      case 7: b.insert(b.end(), rng() % 64, static_cast<std::uint8_t>(rng())); break;
      case 8: {  // a code length of the embedded or bare DSC table
        const std::size_t p = at(rng);
        // Moves the byte by -2 to +2 and wraps at the ends, so 0 can become 254.
        b[p] = static_cast<std::uint8_t>(b[p] + (rng() % 5) - 2);
        break;
      }
      default: {  // a slice of the seed pasted elsewhere
        const std::size_t from = std::uniform_int_distribution<std::size_t>(0, seed.size() - 1)(rng);
        const std::size_t to = at(rng);
        // The length is at most 15 and is cut to what is left in both the seed and the mutant,
        // which may differ in size by now.
        const std::size_t n = std::min({std::size_t{rng() % 16}, seed.size() - from, b.size() - to});
        std::copy_n(seed.begin() + static_cast<std::ptrdiff_t>(from), n, b.begin() + static_cast<std::ptrdiff_t>(to));
      }
    }
  }
  return b;
}

// With seven words, i * 7 drops out of the remainder and the index is i / 3 modulo 7, so each word
// comes three times in a row. The final resize cuts the text to exactly n bytes, if need be inside
// a word.
Bytes sample_text(std::size_t n) {
  Bytes b;
  const std::string words[] = {"the ", "quill ", "writes ", "again ", "and ", "again, ", "\n"};
  for (std::size_t i = 0; b.size() < n; ++i) {
    const std::string& w = words[(i * 7 + i / 3) % std::size(words)];
    b.insert(b.end(), w.begin(), w.end());
  }
  b.resize(n);
  return b;
}

// Everything a caller can do with a set, each result only checked for not crashing.
void exercise(const std::shared_ptr<ArchiveSet>& set) {
  // The descriptors come from the mutated index itself, so the sizes and names passed back are
  // whatever the mutant declared. The fixed names after the loop take the routes that search by
  // name.
  for (const ResourceEntry& entry : set->list_resource_entries()) {
    (void)set->read_resource(entry);
    (void)set->read_resource_raw(entry);
    (void)set->resource_entry_size(entry);
  }
  (void)set->find_resource_entry("scene");
  (void)set->find_resource_entry("");
  (void)set->read_resource_in_archive("fuzz.arc", "bg\\title.cbg");
  (void)set->find_archive_first_entry("FUZZ.arc");
}

TEST(ArchiveFuzz, MutatedArchivesOpenAndReadCleanly) {
  const Bytes text = sample_text(6000);
  std::vector<fixtures::FixtureEntry> entries = {
      {"bg\\title.cbg", fixtures::encode_dsc(text)},
      {"scene01.txt", sample_text(300)},
      {"SE/click.wav", Bytes(100, 0x80)},
      {"empty", {}},
      {"scene02.dsc", fixtures::encode_dsc(sample_text(20000))},
  };
  const Bytes seeds[] = {archive_bytes(ArchiveKind::PackFile, entries), archive_bytes(ArchiveKind::Arc20, entries)};
  // A fixed seed repeats the same mutants on each run with the same standard library, so a failing
  // iteration can be reproduced.
  std::mt19937 rng(20260101);
  const int n = iterations();
  int built = 0;
  // Armed only once the sample texts and seeds exist, so building those is not measured.
  AllocationCap cap(kAllocationCap);
  for (int i = 0; i < n; ++i) {
    std::vector<ArchiveFile> files;
    files.push_back(memory_file("fuzz.arc", mutate(seeds[i % 2], rng)));
    // Every fourth set gets a second archive. The first is then always the PackFile seed, while
    // the second alternates: PackFile at i = 0, Arc20 at i = 4.
    if (i % 4 == 0) files.push_back(memory_file("more.en.arc", mutate(seeds[(i / 4) % 2], rng)));
    auto set = open_archive_set("game", std::move(files), kFuzzLimits);
    // Refusing a damaged archive is a valid outcome; only the sets that build are exercised.
    if (!set) continue;
    ++built;
    exercise(*set);
  }
  EXPECT_GT(built, n / 10);  // the mutants still reach the reads
}

TEST(ArchiveFuzz, MutatedDscPayloadsDecodeOrFailCleanly) {
  const Bytes seeds[] = {fixtures::encode_dsc(sample_text(9000), 0x123456), fixtures::encode_dsc(Bytes(3000, 0x41), 0x6543)};
  std::mt19937 rng(777);
  const int n = iterations();
  int decoded = 0;
  AllocationCap cap(kAllocationCap);
  for (int i = 0; i < n; ++i) {
    const Bytes mutant = mutate(seeds[i % 2], rng);
    auto result = unpack_payload_with_limits("fuzz.dsc", mutant, kFuzzLimits);
    if (result) {
      ++decoded;
      // A mutant may decode to other bytes than the original text, so the content is not compared,
      // only its size against the budget.
      EXPECT_LE(result->size(), kFuzzLimits.declared_decoded_bytes);
    }
    (void)decode_dsc(mutant, kFuzzLimits);
  }
  // Without this the test would also pass if each mutant were refused and no decoding were ever
  // completed.
  EXPECT_GT(decoded, 0);
}

}  // namespace
}  // namespace quillmere::archive
