/*
 * Tests range and product checks on 64-bit sizes, a byte reader and two byte generators. The
 * checks are tried at their exact limits and with values whose sum or product wraps. The reader
 * and the generators carry state from call to call, so the order of the expectations matters.
 */
#include "platform/bytes/checked.hpp"
#include "platform/bytes/scramble.hpp"

#include <array>
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

using namespace quillmere::platform;

TEST(Checked, RangeFitsSubtractsFirst) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case { std::uint64_t offset, length, total; bool fits; };
  // A plain offset + length would wrap: 1 + kMax gives 0 and kMax + 2 gives 1, both seemingly
  // within 10.
  const Case cases[] = {
      {0, 0, 0, true},   {0, 10, 10, true},     {10, 0, 10, true},   {11, 0, 10, false},
      {5, 6, 10, false}, {1, kMax, 10, false},  {kMax, 2, 10, false}, {kMax, kMax, kMax, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(range_fits(c.offset, c.length, c.total), c.fits) << c.offset << "+" << c.length << " in " << c.total;
}

TEST(Checked, ProductWithinCapRefusesOverflowAndExcess) {
  // 16384 * 16384 * 4 is exactly 2^30, so a product equal to the cap passes; one more column
  // exceeds it by 65536.
  EXPECT_EQ(checked_product_within(1u << 30, 16384, 16384, 4), std::optional<std::uint64_t>(1ull << 30));
  EXPECT_FALSE(checked_product_within(1u << 30, 16385, 16384, 4));
  // The cap is the largest 64-bit value, so only the overflow of 2^80 can cause this refusal.
  EXPECT_FALSE(checked_product_within(~0ull, 1ull << 40, 1ull << 40));
}

TEST(Checked, ByteReaderNeverReadsPastTheEnd) {
  const std::array<std::uint8_t, 6> bytes{0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
  ByteReader r(bytes);
  EXPECT_EQ(r.read_u32(), 0x04030201u);
  EXPECT_FALSE(r.read_u32());
  EXPECT_EQ(r.position(), 4u) << "a failed read consumes nothing";
  EXPECT_EQ(r.read_u16(), 0x0605u);
  EXPECT_TRUE(r.at_end());
  EXPECT_FALSE(r.read_bytes(1));
  EXPECT_FALSE(r.seek(7));
}

TEST(Scramble, GeneratorsFollowTheirRecurrences) {
  // DSC: product = state * M mod 2^24, byte = product >> 16, state = product + A mod 2^24.
  DscMaskGenerator dsc(0x12345678);  // only the low three bytes seed it
  std::uint32_t s = 0x345678;
  for (int i = 0; i < 600; ++i) {
    const std::uint32_t p = static_cast<std::uint32_t>((std::uint64_t{s} * 0x19660D) & 0xFFFFFF);
    ASSERT_EQ(dsc.next(), static_cast<std::uint8_t>(p >> 16)) << i;
    s = (p + 0x6EF35F) & 0xFFFFFF;
  }
  // Scramble: the first bytes for key 0 and key 1.
  ScrambleGenerator zero(0);
  EXPECT_EQ(zero.next(), 0);     // 0 * M
  EXPECT_EQ(zero.next(), 0xDB);  // 0x3039 * 0x41C64E6D = 0xD3DBE645 (low 32 bits) -> bits 16..23
  ScrambleGenerator one(1);
  EXPECT_EQ(one.next(), 0xC6);   // 0x41C64E6D -> 0xC6
}
