// Random and mutated programs through the loader: it must never crash, never fail, and keep its own
// invariants (labels point at instructions with that offset, slices lie in the code, functions are
// sorted and decoded). Runs 100,000 small programs; QUILLMERE_FUZZ_ITERATIONS changes the count.

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "platform/bytes/checked.hpp"
#include "quillmere-script/src/tp_program.hpp"

namespace quillmere::script {
namespace {

using Bytes = std::vector<std::uint8_t>;

long iterations() {
  const char* env = std::getenv("QUILLMERE_FUZZ_ITERATIONS");
  return env ? std::strtol(env, nullptr, 10) : 100000;
}

// Small programs that reach the loader's paths: restarts, fragments, texts, every header form.
const Bytes kSeeds[] = {
    {16, 0, 0, 0, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x15, 0x08, 0x06, 0x00, 0x17, 0x02, 0x20, 0x20, 0x17, 0x17},
    {16, 0, 0, 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x06, 0x07, 0x00, 0x17, 'A', 'B', 0x00, 0x20, 0x20, 0x14, 0x20},
    {12, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0x05, 0x06, 0x00, 0xEE, 0x02, 0x00, 0x17, 'x', 0},
    {0x03, 0x83, 1, 2, 3, 4, 5, 6, 7, 8, 0xE3, 0x02, 1, 0, 2, 0, 3, 0, 0xDD, 0x80, 0xF0, 0xFF, 1, 0, 0x81, 0x7F},
    {0xFF, 0xF8, 0x0B, 0x03, 1, 2, 3, 0x37, 0x81, 0xFB, 0xFF, 0x80, 0x80, 0x01, 0x13, 0xF0, 0xFF},
};

Bytes random_program(std::mt19937& rng) {
  std::uniform_int_distribution<int> byte(0, 255);
  Bytes out;
  const int kind = byte(rng) % 3;
  if (kind == 0) {
    // Pure noise, mostly without a header.
    out.resize(static_cast<std::size_t>(byte(rng) % 48));
    for (auto& b : out) b = static_cast<std::uint8_t>(byte(rng));
    return out;
  }
  if (kind == 1) {
    // A header, then code biased towards branches, rets and small displacements.
    const std::uint32_t hl = byte(rng) % 2 ? 16 : static_cast<std::uint32_t>(8 + byte(rng) % 16);
    const std::size_t n = static_cast<std::size_t>(byte(rng) % 64);
    out.assign(hl, 0);
    for (std::size_t i = 0; i < n; ++i) {
      static constexpr std::uint8_t kInteresting[] = {0x05, 0x06, 0x13, 0x14, 0x15, 0x17, 0xEE, 0x37, 0xFF, 0xF8, 0x03, 0x0B};
      const int r = byte(rng);
      if (r < 80) out.push_back(kInteresting[static_cast<std::size_t>(r) % std::size(kInteresting)]);
      else if (r < 140) out.push_back(static_cast<std::uint8_t>(r % 32));
      else out.push_back(static_cast<std::uint8_t>(byte(rng)));
    }
    platform::store_le<std::uint32_t>(out.data(), hl);
    platform::store_le<std::uint32_t>(out.data() + 4, byte(rng) % 4 ? static_cast<std::uint32_t>(n) : static_cast<std::uint32_t>(byte(rng)));
    return out;
  }
  // A mutated seed.
  out = kSeeds[static_cast<std::size_t>(byte(rng)) % std::size(kSeeds)];
  const int mutations = 1 + byte(rng) % 4;
  for (int m = 0; m < mutations && !out.empty(); ++m) {
    const std::size_t at = static_cast<std::size_t>(byte(rng)) % out.size();
    switch (byte(rng) % 4) {
      case 0: out[at] = static_cast<std::uint8_t>(byte(rng)); break;
      case 1: out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(byte(rng))); break;
      case 2: out.erase(out.begin() + static_cast<std::ptrdiff_t>(at)); break;
      default: out.resize(at); break;
    }
  }
  return out;
}

// `loaded`: as load_tp_program returned it (on-demand decoding drops the warning lines of what it adds).
void check_invariants(const TpProgram& p, const Bytes& file, bool loaded = true) {
  const auto& list = *p.instructions;
  ASSERT_LE(list.size(), 2 * file.size() + 65536);
  std::size_t with_warning = 0;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const TpInstruction& ins = list[i];
    ASSERT_GE(ins.offset, p.code_offset);
    ASSERT_GE(ins.length(), 1u);
    // The instruction's bytes are the program's own code bytes, not a copy.
    ASSERT_GE(ins.raw.bytes().data(), p.code.bytes().data());
    ASSERT_LE(ins.raw.bytes().data() + ins.length(), p.code.bytes().data() + p.code.size());
    ASSERT_LE(ins.offset + ins.length(), file.size());
    ASSERT_EQ(ins.raw.bytes()[0], file[ins.offset]);
    ASSERT_EQ(ins.opcode.code, file[ins.offset]);
    auto it = p.labels->find(static_cast<std::uint32_t>(ins.offset));
    ASSERT_NE(it, p.labels->end());
    ASSERT_LE(it->second, i);
    if (ins.warning) ++with_warning;
  }
  if (loaded) {
    ASSERT_EQ(with_warning, p.warnings.size());
  }
  for (const auto& [offset, index] : *p.labels) {
    ASSERT_LT(index, list.size());
    ASSERT_EQ(list[index].offset, offset);
  }
  for (std::size_t i = 0; i < p.functions->size(); ++i) {
    ASSERT_TRUE(p.labels->contains((*p.functions)[i].offset));
    if (i > 0) {
      ASSERT_LT((*p.functions)[i - 1].offset, (*p.functions)[i].offset);
    }
  }
}

TEST(LoadTpProgramFuzz, RandomAndMutatedProgramsKeepTheInvariants) {
  std::mt19937 rng(20260);
  std::uniform_int_distribution<std::uint32_t> any;
  const long count = iterations();
  for (long i = 0; i < count; ++i) {
    const Bytes file = random_program(rng);
    TpProgram p = load_tp_program(std::nullopt, file);
    ASSERT_NO_FATAL_FAILURE(check_invariants(p, file)) << "iteration " << i;

    // On-demand decoding at a random offset near the code, never visible to an earlier copy.
    if (i % 8 == 0) {
      const TpProgram before = p;
      const std::uint32_t offset = file.empty() ? 0 : any(rng) % static_cast<std::uint32_t>(file.size() + 2);
      if (auto index = instruction_index_at(p, offset)) {
        ASSERT_EQ((*p.instructions)[*index].offset, offset);
        ASSERT_NO_FATAL_FAILURE(check_invariants(p, file, false));
      }
      ASSERT_NO_FATAL_FAILURE(check_invariants(before, file));
    }
  }
}

}  // namespace
}  // namespace quillmere::script
