// Random numbers, clocks and the profiler; global memory and the two wide-text services; the rolling
// hash and MD5.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdio>
#include <fstream>
#include <random>

#include <unistd.h>

#include "quillmere-vm/src/builtins/builtin_call.hpp"
#include "quillmere-vm/src/builtins/digests.hpp"
#include "quillmere-vm/src/memory/target_heap.hpp"
#include "quillmere-vm/tests/builtins/builtin_harness.hpp"

namespace quillmere::vm {
namespace {

using testing::Builtins;
using testing::I;
using testing::S;

using testing::kSys80;
using testing::kSys81;

std::string hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (const std::uint8_t b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// --- Random numbers and clocks ---

TEST(VmRandomBuiltins, MicrosoftRuntimeSequence) {
  Builtins b;
  b.value(kSys80, 0x00, {I(1)});
  EXPECT_EQ(b.thread.random_seed, 1u);
  EXPECT_EQ(b.value(kSys80, 0x01).as_int(), 41);
  EXPECT_EQ(b.value(kSys80, 0x01).as_int(), 18467);
  EXPECT_EQ(b.value(kSys80, 0x01).as_int(), 6334);

  // Three steps combined: ((41 << 16) ^ (18467 << 8) ^ 6334) mod 100, then the fourth number.
  b.value(kSys80, 0x00, {I(1)});
  EXPECT_EQ(b.value(kSys80, 0x02, {I(100)}).as_int(), 86);
  EXPECT_EQ(b.value(kSys80, 0x01).as_int(), 26500);

  // n below 1 answers 0 and leaves the state alone.
  b.value(kSys80, 0x00, {I(1)});
  EXPECT_EQ(b.value(kSys80, 0x02, {I(0)}).as_int(), 0);
  EXPECT_EQ(b.value(kSys80, 0x02, {I(-5)}).as_int(), 0);
  EXPECT_EQ(b.value(kSys80, 0x01).as_int(), 41);
  // The state is the runtime's, shared with its particle effects.
  EXPECT_EQ(b.runtime.runtime_state.random_state, 1u * 214013u + 2531011u);
}

TEST(VmClockBuiltins, TickNanosecondsAndLocalTime) {
  Builtins b;
  b.runtime.clock_ms = 5000;
  EXPECT_EQ(b.value(kSys80, 0x04).as_int(), 5000);
  // A replayed run counts the thread's milliseconds: 5,000,000,000 ns as two dwords.
  EXPECT_EQ(b.value(kSys80, 0x05, {I(0x1000)}).as_int(), 1);
  EXPECT_EQ(b.peek(0x1000), 705032704u);
  EXPECT_EQ(b.peek(0x1004), 1u);
  // An interactive run gives the monotonic clock.
  b.runtime.monotonic = 0x123456789ABCull;
  EXPECT_EQ(b.value(kSys80, 0x05, {I(0x1000)}).as_int(), 1);
  EXPECT_EQ(b.peek(0x1000), 0x56789ABCu);
  EXPECT_EQ(b.peek(0x1004), 0x1234u);

  b.runtime.runtime_state.presentation_timestamp = 77;
  EXPECT_EQ(b.value(kSys80, 0x09).as_int(), 77);

  EXPECT_TRUE(b.value(kSys80, 0x0C, {I(0x2000)}).is_none());
  const std::uint32_t year_month = b.peek(0x2000);
  EXPECT_GE(year_month & 0xFFFF, 2024u);
  EXPECT_GE(year_month >> 16, 1u);
  EXPECT_LE(year_month >> 16, 12u);
}

TEST(VmClockBuiltins, ProfilerSwitchAndMetrics) {
  Builtins b;
  // The switch goes to the runtime's frame-time profiler as the script gave it.
  EXPECT_TRUE(b.value(kSys80, 0x06, {I(0)}).is_none());
  EXPECT_TRUE(b.value(kSys80, 0x06, {I(2)}).is_none());
  EXPECT_EQ(b.runtime.profiling_switches, (std::vector<std::int32_t>{0, 2}));

  b.runtime.metrics[1] = 16667;
  b.value(kSys80, 0x07, {I(0x3000), I(1)});
  EXPECT_EQ(b.peek(0x3000), 16667u);
}

// --- Global memory ---

TEST(VmGlobalMemoryBuiltins, AllocLimitsAndFree) {
  const std::string limit_line = "\nメモリサイズは最大で [ 67108864 ] byteまでしか確保できません";
  Builtins b;
  const std::int32_t handle = b.value(kSys80, 0x20, {I(67108864)}).as_int();
  EXPECT_NE(handle, 0);
  for (const std::int32_t size : {67108865, 0, -1}) {
    SCOPED_TRACE(size);
    EXPECT_EQ(b.error(kSys80, 0x20, {I(size)}),
              fmt::format("無効なサイズ [ {} ] byteのメモリ領域を確保しようとしました", size) + limit_line);
  }
  EXPECT_EQ(b.value(kSys80, 0x21, {I(0)}).as_int(), 1);  // nothing freed
  EXPECT_EQ(allocation_count(b.thread), 1u);
  EXPECT_EQ(b.value(kSys80, 0x21, {I(handle)}).as_int(), 1);
  EXPECT_EQ(b.error(kSys80, 0x21, {I(handle)}),
            fmt::format("グローバルメモリの解放の対象に不正なアドレス [ ${:08X} ] が指定されました",
                        static_cast<std::uint32_t>(handle)));
}

TEST(VmGlobalMemoryBuiltins, WideStringCommonSubsequence) {
  Builtins b;
  const auto poke_wide = [&](std::uint32_t address, std::u16string_view text) {
    for (std::size_t i = 0; i <= text.size(); ++i)
      ASSERT_TRUE(write_vm_int(b.thread, address + 2 * static_cast<std::uint32_t>(i), 1, i < text.size() ? text[i] : 0));
  };
  poke_wide(0x1000, u"ABCBDAB");
  poke_wide(0x2000, u"BDCABA");
  poke_wide(0x3000, u"");
  EXPECT_EQ(b.value(kSys81, 0xB0, {I(0x2000), I(0x1000)}).as_int(), 4);
  EXPECT_EQ(b.value(kSys81, 0xB0, {I(0x3000), I(0x1000)}).as_int(), 0);
  EXPECT_EQ(b.value(kSys81, 0xB0, {I(0), I(0x1000)}).as_int(), -1);
  EXPECT_EQ(b.value(kSys81, 0xB0, {I(0x1000), I(0)}).as_int(), -1);

  // Longer than the cap of compared cells: refused with -1.
  const std::vector<std::uint16_t> long_a(5000, u'a'), long_b(4000, u'a');
  EXPECT_EQ(builtins::bounded_common_subsequence_length(long_a, long_b), std::nullopt);
  const std::vector<std::uint16_t> ok_a(4096, u'a'), ok_b(4096, u'b');
  EXPECT_EQ(builtins::bounded_common_subsequence_length(ok_a, ok_b), 0u);
  EXPECT_EQ(builtins::bounded_common_subsequence_length(std::vector<std::uint16_t>(3, u'x'), ok_a), 0u);
}

TEST(VmGlobalMemoryBuiltins, ShiftJisCodes) {
  Builtins b;
  const std::uint8_t text[] = {0x41, 0x82, 0xA0, 0x00};
  b.poke_bytes(0x1000, text);
  b.poke(0x2000, {0xFFFFFFFF, 0xFFFFFFFF});
  EXPECT_EQ(b.value(kSys81, 0xB7, {I(0x2000), I(0x1000)}).as_int(), 2);
  EXPECT_EQ(b.bytes_at(0x2000, 8), (std::vector<std::uint8_t>{0x41, 0x00, 0xA0, 0x82, 0x00, 0x00, 0xFF, 0xFF}));
  // Destination 0 only counts; source 0 answers -1.
  EXPECT_EQ(b.value(kSys81, 0xB7, {I(0), I(0x1000)}).as_int(), 2);
  EXPECT_EQ(b.value(kSys81, 0xB7, {I(0x2000), I(0)}).as_int(), -1);
  // A lead byte before the zero byte takes it as its trail, and the scan goes on after it.
  const std::uint8_t cut[] = {0x82, 0x00, 0x41, 0x00};
  b.poke_bytes(0x1100, cut);
  EXPECT_EQ(b.value(kSys81, 0xB7, {I(0x2100), I(0x1100)}).as_int(), 2);
  EXPECT_EQ(b.bytes_at(0x2100, 4), (std::vector<std::uint8_t>{0x00, 0x82, 0x41, 0x00}));
  // A destination one byte past its source: the units written never come back as text, so the call
  // converts the three characters the source held and stops.
  const std::uint8_t abc[] = {'a', 'b', 'c', 0x00};
  b.poke_bytes(0x3000, abc);
  EXPECT_EQ(b.value(kSys81, 0xB7, {I(0x3001), I(0x3000)}).as_int(), 3);
  EXPECT_EQ(b.bytes_at(0x3001, 8), (std::vector<std::uint8_t>{'a', 0, 'b', 0, 'c', 0, 0, 0}));
}

// --- Digests ---

TEST(VmDigests, RollingHashLanes) {
  EXPECT_EQ(rolling_hash_step({}, std::vector<std::uint8_t>{0x41}), (RollingHash{0x41, 0x41414141}));
  EXPECT_EQ(rolling_hash_step({}, std::vector<std::uint8_t>{0x61, 0x62}), (RollingHash{0x58AB, 0x03C3CA0C}));

  Builtins b;
  const std::uint8_t data[] = {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'};
  b.poke_bytes(0x1000, data);
  b.poke(0x2000, {0, 0, 0, 0});
  b.value(kSys81, 0xE9, {I(0x2000), I(0x1000), I(11)});  // one call over the whole buffer
  b.value(kSys81, 0xE9, {I(0x2008), I(0x1000), I(4)});   // two calls
  b.value(kSys81, 0xE9, {I(0x2008), I(0x1004), I(7)});
  EXPECT_EQ(b.peek(0x2000), b.peek(0x2008));
  EXPECT_EQ(b.peek(0x2004), b.peek(0x200C));
  const RollingHash whole = rolling_hash_step({}, data);
  EXPECT_EQ(b.peek(0x2000), whole.h);
  EXPECT_EQ(b.peek(0x2004), whole.tail);
  // A negative length hashes nothing and writes the state back unchanged.
  b.value(kSys81, 0xE9, {I(0x2000), I(0x1000), I(-3)});
  EXPECT_EQ(b.peek(0x2000), whole.h);
}

TEST(VmDigests, Md5MatchesTheReferenceVectors) {
  const std::pair<std::string_view, std::string_view> vectors[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& [text, digest] : vectors) {
    SCOPED_TRACE(text);
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    EXPECT_EQ(hex(md5_digest(bytes)), digest);
    Builtins b;
    b.poke_bytes(0x1000, bytes);
    b.value(kSys81, 0xEA, {I(0x8000), I(0x1000), I(static_cast<std::int32_t>(text.size()))});
    EXPECT_EQ(hex(b.bytes_at(0x8000, 16)), digest);
  }
}

TEST(VmDigests, Md5AgreesWithMd5sum) {
  // Lengths around the padding boundaries, and a larger buffer.
  std::mt19937 random(20);
  for (const std::size_t length : {55u, 56u, 63u, 64u, 65u, 119u, 120u, 100000u}) {
    SCOPED_TRACE(length);
    std::vector<std::uint8_t> data(length);
    for (std::uint8_t& byte : data) byte = static_cast<std::uint8_t>(random());
    // Named by process: test runs of other checkouts share the temporary folder.
    const std::string path = fmt::format("{}md5_input_{}.bin", ::testing::TempDir(), getpid());
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    FILE* pipe = popen(("md5sum " + path).c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[64] = {};
    ASSERT_NE(fgets(line, sizeof line, pipe), nullptr);
    pclose(pipe);
    std::remove(path.c_str());
    EXPECT_EQ(hex(md5_digest(data)), std::string(line, 32));
  }
}

TEST(VmDigests, HashFileRootsAndAnswers) {
  struct Case {
    std::string path;
    std::string asked;  // what the runtime is handed
  };
  const Case cases[] = {
      {"save.dat", "C:/game/save.dat"},
      {"mvk-user/save.dat", "mvk-user/save.dat"},
      {"MVK-Resource\\a.bin", "MVK-Resource\\a.bin"},
      {"mvk-user", "C:/game/mvk-user"},
      {"C:\\x.dat", "C:\\x.dat"},
      {"/abs.dat", "/abs.dat"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Builtins b;
    b.runtime.script_files[c.asked] = {0x61, 0x62};
    b.poke(0x1000, {0xAAAAAAAA, 0xAAAAAAAA});
    EXPECT_EQ(b.value(kSys80, 0xE9, {I(0x1000), S(c.path)}).as_int(), 1);
    EXPECT_EQ(b.runtime.log.back(), "hash_file " + c.asked);
    EXPECT_EQ(b.peek(0x1000), 0x58ABu);
    EXPECT_EQ(b.peek(0x1004), 0x03C3CA0Cu);
  }
  // A script-set primary root replaces the runtime's; a file that cannot be read answers 0, writes nothing.
  Builtins b;
  b.thread.primary_root = "D:\\data\\";
  b.poke(0x1000, {0xAAAAAAAA});
  EXPECT_EQ(b.value(kSys80, 0xE9, {I(0x1000), S("missing.dat")}).as_int(), 0);
  EXPECT_EQ(b.runtime.log.back(), "hash_file D:\\data\\missing.dat");
  EXPECT_EQ(b.peek(0x1000), 0xAAAAAAAAu);
}

}  // namespace
}  // namespace quillmere::vm
