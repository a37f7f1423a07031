// The bit reader, the code tables and the small syntax readers built on them.

#include <array>
#include <vector>

#include <gtest/gtest.h>

#include "na_mpeg2_decoder/src/bitstream.hpp"
#include "na_mpeg2_decoder/src/slice.hpp"
#include "na_mpeg2_decoder/src/vlc.hpp"
#include "na_mpeg2_decoder/tests/fixtures/stream_writer.hpp"

using namespace na_mpeg2;

namespace {

// Feeds hand-written bit patterns to the bit reader, the code tables and two small syntax readers,
// and compares the values and the number of bits consumed with results worked out by hand.
// BitWriter turns strings of 0 and 1 into bytes, a BitReader walks over them, and a table or
// reader function takes its code from the current position. One test instead compares two forms of
// the coefficient tables with each other over all possible 17-bit windows. A BitReader past its
// end goes on delivering zeros and only sets overran(), so the readers above it need no length
// check before each read.
TEST(Mpeg2Bits, ReadsAcrossBytesAndSeesZerosPastTheEnd) {
  const std::array<std::uint8_t, 3> bytes{0xA5, 0x0F, 0x81};
  BitReader bits(bytes);
  EXPECT_EQ(bits.read(3), 0b101u);
  EXPECT_EQ(bits.read(7), 0b0010100u);
  EXPECT_EQ(bits.read_signed(4), 0b0011);
  EXPECT_EQ(bits.read_signed(4), -2);  // 1110
  EXPECT_FALSE(bits.overran());
  EXPECT_EQ(bits.bits_left(), 6u);
  EXPECT_EQ(bits.read(32), 0x04000000u);  // 000001 then zeros
  EXPECT_TRUE(bits.overran());
  EXPECT_EQ(bits.bits_left(), 0u);
  EXPECT_EQ(bits.read(32), 0u);

  BitReader empty(std::span<const std::uint8_t>{});
  EXPECT_EQ(empty.peek(32), 0u);
}

TEST(Mpeg2Bits, CodesDecodeToTheirSymbols) {
  struct Case {
    const char* bits;
    int symbol;
    unsigned length;
  };
  // A code that is not in the table must give kInvalidSymbol and leave the position where it was,
  // hence the length 0 in those cases. For coefficients the length leaves out the sign bit: "11"
  // is run 0, level 1 in 2 bits.
  auto check = [](const auto& table, std::initializer_list<Case> cases) {
    for (const Case& c : cases) {
      na_mpeg2::testing::BitWriter writer;
      writer.put_code(c.bits);
      writer.put(0x5A5A, 16);  // what follows does not change the code
      const na_mpeg2::testing::Bytes bytes = writer.bytes();
      BitReader bits(bytes);
      const VlcEntry entry = table.read(bits);
      EXPECT_EQ(entry.symbol, c.symbol) << c.bits;
      EXPECT_EQ(bits.bit_position(), c.length) << c.bits;
    }
  };
  check(kAddressIncrementTable, {{"1", 1, 1}, {"0000 0101 10", 17, 10}, {"0000 0011 000", 33, 11},
                                 {"0000 0001 000", kAddressEscape, 11}, {"0000 0001 001", kInvalidSymbol, 0}});
  check(kCodedBlockPatternTable, {{"111", 60, 3}, {"0000 0000 1", 0, 9}, {"0001 0011", 15, 8}, {"0000 0000 0", kInvalidSymbol, 0}});
  check(kMotionCodeTable, {{"1", 0, 1}, {"0000 0011 00", 16, 10}, {"0000 0000 00", kInvalidSymbol, 0}});
  check(kDcSizeChromaTable, {{"00", 0, 2}, {"1111 1111 11", 11, 10}});
  check(kDctZeroTable, {{"10", kDctEndOfBlock, 2}, {"11", dct(0, 1), 2}, {"0000 01", kDctEscape, 6},
                        {"0000 0000 0001 0011", dct(1, 15), 16}, {"0000 0000 0000 1", kInvalidSymbol, 0}});
  check(kDctOneTable, {{"0110", kDctEndOfBlock, 4}, {"1111 1111", dct(0, 15), 8}, {"0000 0011 00", dct(2, 4), 10},
                       {"0000 0000 1101 0", kInvalidSymbol, 0}});
}

// The block reader's coefficient tables, which take the sign bit into the code, read every window of
// the longest code and its sign as the code tables do with the bit after the code as the sign: the
// same run, level, end of block, escape and invalid codes, and the same bits consumed.
TEST(Mpeg2Bits, SignedCoefficientTablesReadAsTheCodeTablesAndTheSignBit) {
  const auto check = [](const auto& table, const auto& codes, const char* name) {
    for (std::uint32_t window = 0; window < (1u << 17); ++window) {
      const VlcEntry plain = table.lookup(window >> 1);  // 16 bits
      // The 17 bits move to the top of a 64-bit word (47 + 17 = 64), so that shifts by 64 minus a
      // width pick out the leading bits as table indexes.
      const std::uint64_t top = std::uint64_t{window} << 47;
      DctCode code = codes.entries[top >> (64 - kDctPrimary)];
      // A first-level entry with no advance and no bits is a link unless its value is
      // kInvalidSymbol. The value is then the start of a second-level block, indexed by the next
      // kDctSecondary bits.
      if (code.advance == 0 && code.bits == 0 && code.value != kInvalidSymbol)
        code = codes.entries[static_cast<std::size_t>(code.value) +
                             ((top >> (64 - kDctPrimary - kDctSecondary)) & ((1u << kDctSecondary) - 1))];
      if (plain.symbol == kInvalidSymbol) {
        ASSERT_TRUE(code.advance == 0 && code.bits == 0) << name << " window " << window;
        continue;
      }
      // End of block and escape sort at or above kDctEndOfBlock and carry no sign, so their length
      // is that of the plain code and they advance no coefficient.
      if (plain.symbol >= kDctEndOfBlock) {
        ASSERT_EQ(code.advance, 0) << name << " window " << window;
        ASSERT_EQ(code.value, plain.symbol) << name << " window " << window;
        ASSERT_EQ(code.bits, plain.length) << name << " window " << window;
        continue;
      }
      // The window's first bit is bit 16, so the bit after a code of length n is bit 16 - n: bit
      // 14 for "11", bit 0 for a 16-bit code.
      const bool negative = ((window >> (16 - plain.length)) & 1) != 0;
      ASSERT_EQ(code.value, plain.symbol >> 6) << name << " window " << window;
      // The plain symbol keeps the run in its low six bits and the level above them. The advance
      // is run + 1 because it also steps over the coded coefficient itself.
      ASSERT_EQ(code.advance, (plain.symbol & 63) + 1) << name << " window " << window;
      ASSERT_EQ(code.bits & kDctBitsMask, plain.length + 1) << name << " window " << window;
      ASSERT_EQ((code.bits & kDctNegative) != 0, negative) << name << " window " << window;
    }
  };
  check(kDctZeroTable, kDctZeroCodes, "table zero");
  check(kDctOneTable, kDctOneCodes, "table one");
}

TEST(Mpeg2Bits, MotionVectorsWrapIntoTheirRange) {
  struct Case {
    int f_code;
    int predictor;
    const char* bits;  // motion_code, sign, residual
    int vector;
  };
  // With f_code 1 the range is -16 to 15 and there is no residual; with f_code 3 it is -64 to 63
  // with two residual bits. The last case has motion code 3 and residual 2, a difference of
  // (3-1)*4 + 2 + 1 = 11, so 60 becomes 71, which wraps by 128 to -57.
  const Case cases[] = {
      {1, 0, "1", 0},         {1, 5, "010", 6},       {1, 15, "010", -16},  // 16 wraps to -16
      {1, -16, "011", 15},    {3, 0, "0000 100 1 11", -24},                   // (6-1)*4 + 3 + 1
      {3, 60, "0001 0 10", 71 - 128},
  };
  for (const Case& c : cases) {
    na_mpeg2::testing::BitWriter writer;
    writer.put_code(c.bits);
    const na_mpeg2::testing::Bytes bytes = writer.bytes();
    BitReader bits(bytes);
    const auto vector = read_motion_vector(bits, c.f_code, c.predictor);
    ASSERT_TRUE(vector.has_value()) << c.bits;
    EXPECT_EQ(*vector, c.vector) << c.bits;
  }
}

TEST(Mpeg2Bits, QuantiserScalesAreLinearOrFromTheNonLinearTable) {
  struct Case {
    std::uint8_t code;
    bool non_linear;
    int scale;
  };
  const Case cases[] = {{1, false, 2}, {31, false, 62}, {1, true, 1}, {8, true, 8}, {9, true, 10}, {31, true, 112}};
  for (const Case& c : cases) {
    // The scale code is five bits long, so shifting it left by 3 puts it at the front of the byte
    // where the reader starts.
    const std::array<std::uint8_t, 1> byte{static_cast<std::uint8_t>(c.code << 3)};
    BitReader bits(byte);
    EXPECT_EQ(read_quantiser_scale(bits, c.non_linear), c.scale) << int{c.code};
  }
}

}  // namespace
