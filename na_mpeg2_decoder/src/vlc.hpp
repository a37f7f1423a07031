#pragma once
// The variable-length codes of the video syntax, as lookup tables made at compile time from the code
// lists of the standard. A table is indexed by the next `Primary` bits; codes longer than that go
// through a link to a second-level table indexed by the `Secondary` bits after them. An invalid code
// reads as kInvalidSymbol and consumes nothing.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "na_mpeg2_decoder/src/bitstream.hpp"

namespace na_mpeg2 {

inline constexpr std::int16_t kInvalidSymbol = -1;

struct VlcCode {
  std::string_view bits;  // '0' and '1', spaces ignored, most significant first
  std::int16_t symbol;
};

struct VlcEntry {
  std::int16_t symbol = kInvalidSymbol;  // for a link: the index of its second-level table
  std::uint8_t length = 0;               // bits of the whole code; 0 for an invalid code and for a link
  bool link = false;
};

namespace detail {

struct ParsedCode {
  std::uint32_t value = 0;
  unsigned length = 0;
};

constexpr ParsedCode parse_code(std::string_view bits) {
  ParsedCode code;
  for (const char c : bits) {
    if (c == ' ') continue;
    code.value = (code.value << 1) | (c == '1' ? 1u : 0u);
    ++code.length;
  }
  return code;
}

template <std::size_t N>
constexpr std::size_t count_links(const std::array<VlcCode, N>& codes, unsigned primary) {
  std::array<bool, 1u << 12> linked{};  // primary widths stay at or below 12 bits
  std::size_t links = 0;
  for (const VlcCode& c : codes) {
    const ParsedCode code = parse_code(c.bits);
    if (code.length <= primary) continue;
    const std::uint32_t prefix = code.value >> (code.length - primary);
    if (!linked[prefix]) {
      linked[prefix] = true;
      ++links;
    }
  }
  return links;
}

}  // namespace detail

template <unsigned Primary, unsigned Secondary, std::size_t Size>
struct VlcTable {
  static constexpr unsigned kPrimary = Primary;
  static constexpr unsigned kSecondary = Secondary;
  static constexpr unsigned kMaxLength = Primary + Secondary;
  std::array<VlcEntry, Size> entries{};
  bool prefix_free = true;  // no code is the beginning of another (checked where the tables are made)

  // The entry of the code at the top of `window` (the next kMaxLength bits, right-aligned).
  [[nodiscard]] VlcEntry lookup(std::uint32_t window) const {
    VlcEntry entry = entries[window >> Secondary];
    if constexpr (Secondary > 0) {
      if (entry.link) entry = entries[static_cast<std::size_t>(entry.symbol) + (window & ((1u << Secondary) - 1))];
    }
    return entry;
  }
  // The same for a left-aligned 64-bit window (the code in its top bits), indexing each level by
  // its own shift of the window.
  [[nodiscard]] VlcEntry lookup_top(std::uint64_t window) const {
    VlcEntry entry = entries[window >> (64 - Primary)];
    if constexpr (Secondary > 0) {
      if (entry.link)
        entry = entries[static_cast<std::size_t>(entry.symbol) + ((window >> (64 - kMaxLength)) & ((1u << Secondary) - 1))];
    }
    return entry;
  }
  // The entry of the next code; consumes its bits when it is valid.
  [[nodiscard]] VlcEntry read(BitReader& bits) const {
    const VlcEntry entry = lookup(bits.peek(kMaxLength));
    bits.skip(entry.length);
    return entry;
  }
};

// The table of `Codes` (a constexpr array of VlcCode) with the given index widths.
template <unsigned Primary, unsigned Secondary, const auto& Codes>
constexpr auto make_vlc_table() {
  constexpr std::size_t kLinks = detail::count_links(Codes, Primary);
  constexpr std::size_t kSize = (std::size_t{1} << Primary) + kLinks * (std::size_t{1} << Secondary);
  VlcTable<Primary, Secondary, kSize> table;
  for (VlcEntry& entry : table.entries) entry = VlcEntry{kInvalidSymbol, 0, false};
  std::array<std::int32_t, 1u << 12> link_of{};
  for (auto& l : link_of) l = -1;
  std::size_t next_link = std::size_t{1} << Primary;
  auto place = [&](std::size_t index, const VlcEntry& entry) {
    if (table.entries[index].length != 0 || table.entries[index].link) table.prefix_free = false;
    table.entries[index] = entry;
  };
  for (const VlcCode& c : Codes) {
    const detail::ParsedCode code = detail::parse_code(c.bits);
    if (code.length > Primary + Secondary || code.length == 0) {
      table.prefix_free = false;  // a code the widths cannot hold is a broken list
      continue;
    }
    const VlcEntry leaf{c.symbol, static_cast<std::uint8_t>(code.length), false};
    if (code.length <= Primary) {
      const unsigned spare = Primary - code.length;
      for (std::uint32_t tail = 0; tail < (1u << spare); ++tail) place((code.value << spare) | tail, leaf);
      continue;
    }
    const std::uint32_t prefix = code.value >> (code.length - Primary);
    if (link_of[prefix] < 0) {
      if (table.entries[prefix].length != 0) table.prefix_free = false;
      link_of[prefix] = static_cast<std::int32_t>(next_link);
      table.entries[prefix] = VlcEntry{static_cast<std::int16_t>(next_link), 0, true};
      next_link += std::size_t{1} << Secondary;
    }
    const unsigned rest = code.length - Primary;
    const std::uint32_t low = code.value & ((1u << rest) - 1);
    const unsigned spare = Secondary - rest;
    for (std::uint32_t tail = 0; tail < (1u << spare); ++tail)
      place(static_cast<std::size_t>(link_of[prefix]) + ((low << spare) | tail), leaf);
  }
  return table;
}

// Symbols of macroblock_address_increment beyond the increments 1..33.
inline constexpr std::int16_t kAddressEscape = 34;    // adds 33 to the increment that follows
inline constexpr std::int16_t kAddressStuffing = 35;  // MPEG-1 padding, skipped

// Bits of a macroblock_type symbol.
inline constexpr std::int16_t kMbQuant = 1;
inline constexpr std::int16_t kMbMotionForward = 2;
inline constexpr std::int16_t kMbMotionBackward = 4;
inline constexpr std::int16_t kMbPattern = 8;
inline constexpr std::int16_t kMbIntra = 16;

// A DCT coefficient symbol is run | level << 6 (level 1..40); the sign bit follows the code.
inline constexpr std::int16_t kDctEndOfBlock = 0x7000;
inline constexpr std::int16_t kDctEscape = 0x7001;
constexpr std::int16_t dct(int run, int level) { return static_cast<std::int16_t>(run | (level << 6)); }

namespace codes {

inline constexpr auto kAddressIncrement = std::to_array<VlcCode>({
    {"1", 1}, {"011", 2}, {"010", 3}, {"0011", 4}, {"0010", 5}, {"0001 1", 6}, {"0001 0", 7},
    {"0000 111", 8}, {"0000 110", 9}, {"0000 1011", 10}, {"0000 1010", 11}, {"0000 1001", 12},
    {"0000 1000", 13}, {"0000 0111", 14}, {"0000 0110", 15}, {"0000 0101 11", 16}, {"0000 0101 10", 17},
    {"0000 0101 01", 18}, {"0000 0101 00", 19}, {"0000 0100 11", 20}, {"0000 0100 10", 21},
    {"0000 0100 011", 22}, {"0000 0100 010", 23}, {"0000 0100 001", 24}, {"0000 0100 000", 25},
    {"0000 0011 111", 26}, {"0000 0011 110", 27}, {"0000 0011 101", 28}, {"0000 0011 100", 29},
    {"0000 0011 011", 30}, {"0000 0011 010", 31}, {"0000 0011 001", 32}, {"0000 0011 000", 33},
    {"0000 0001 000", kAddressEscape}, {"0000 0001 111", kAddressStuffing},
});

inline constexpr auto kMacroblockTypeI = std::to_array<VlcCode>({
    {"1", kMbIntra}, {"01", kMbIntra | kMbQuant},
});

inline constexpr auto kMacroblockTypeP = std::to_array<VlcCode>({
    {"1", kMbMotionForward | kMbPattern},
    {"01", kMbPattern},
    {"001", kMbMotionForward},
    {"0001 1", kMbIntra},
    {"0001 0", kMbQuant | kMbMotionForward | kMbPattern},
    {"0000 1", kMbQuant | kMbPattern},
    {"0000 01", kMbQuant | kMbIntra},
});

inline constexpr auto kMacroblockTypeB = std::to_array<VlcCode>({
    {"10", kMbMotionForward | kMbMotionBackward},
    {"11", kMbMotionForward | kMbMotionBackward | kMbPattern},
    {"010", kMbMotionBackward},
    {"011", kMbMotionBackward | kMbPattern},
    {"0010", kMbMotionForward},
    {"0011", kMbMotionForward | kMbPattern},
    {"0001 1", kMbIntra},
    {"0001 0", kMbQuant | kMbMotionForward | kMbMotionBackward | kMbPattern},
    {"0000 11", kMbQuant | kMbMotionForward | kMbPattern},
    {"0000 10", kMbQuant | kMbMotionBackward | kMbPattern},
    {"0000 01", kMbQuant | kMbIntra},
});

inline constexpr auto kCodedBlockPattern = std::to_array<VlcCode>({
    {"111", 60}, {"1101", 4}, {"1100", 8}, {"1011", 16}, {"1010", 32}, {"1001 1", 12}, {"1001 0", 48},
    {"1000 1", 20}, {"1000 0", 40}, {"0111 1", 28}, {"0111 0", 44}, {"0110 1", 52}, {"0110 0", 56},
    {"0101 1", 1}, {"0101 0", 61}, {"0100 1", 2}, {"0100 0", 62}, {"0011 11", 24}, {"0011 10", 36},
    {"0011 01", 3}, {"0011 00", 63}, {"0010 111", 5}, {"0010 110", 9}, {"0010 101", 17}, {"0010 100", 33},
    {"0010 011", 6}, {"0010 010", 10}, {"0010 001", 18}, {"0010 000", 34}, {"0001 1111", 7},
    {"0001 1110", 11}, {"0001 1101", 19}, {"0001 1100", 35}, {"0001 1011", 13}, {"0001 1010", 49},
    {"0001 1001", 21}, {"0001 1000", 41}, {"0001 0111", 14}, {"0001 0110", 50}, {"0001 0101", 22},
    {"0001 0100", 42}, {"0001 0011", 15}, {"0001 0010", 51}, {"0001 0001", 23}, {"0001 0000", 43},
    {"0000 1111", 25}, {"0000 1110", 37}, {"0000 1101", 26}, {"0000 1100", 38}, {"0000 1011", 29},
    {"0000 1010", 45}, {"0000 1001", 53}, {"0000 1000", 57}, {"0000 0111", 30}, {"0000 0110", 46},
    {"0000 0101", 54}, {"0000 0100", 58}, {"0000 0011 1", 31}, {"0000 0011 0", 47}, {"0000 0010 1", 55},
    {"0000 0010 0", 59}, {"0000 0001 1", 27}, {"0000 0001 0", 39}, {"0000 0000 1", 0},
});

// motion_code magnitudes; the sign bit follows every code but the zero one.
inline constexpr auto kMotionCode = std::to_array<VlcCode>({
    {"1", 0}, {"01", 1}, {"001", 2}, {"0001", 3}, {"0000 11", 4}, {"0000 101", 5}, {"0000 100", 6},
    {"0000 011", 7}, {"0000 0101 1", 8}, {"0000 0101 0", 9}, {"0000 0100 1", 10}, {"0000 0100 01", 11},
    {"0000 0100 00", 12}, {"0000 0011 11", 13}, {"0000 0011 10", 14}, {"0000 0011 01", 15},
    {"0000 0011 00", 16},
});

inline constexpr auto kDcSizeLuma = std::to_array<VlcCode>({
    {"100", 0}, {"00", 1}, {"01", 2}, {"101", 3}, {"110", 4}, {"1110", 5}, {"1111 0", 6}, {"1111 10", 7},
    {"1111 110", 8}, {"1111 1110", 9}, {"1111 1111 0", 10}, {"1111 1111 1", 11},
});

inline constexpr auto kDcSizeChroma = std::to_array<VlcCode>({
    {"00", 0}, {"01", 1}, {"10", 2}, {"110", 3}, {"1110", 4}, {"1111 0", 5}, {"1111 10", 6}, {"1111 110", 7},
    {"1111 1110", 8}, {"1111 1111 0", 9}, {"1111 1111 10", 10}, {"1111 1111 11", 11},
});

// The coefficient codes both tables share: everything of 12 bits and more but the few B-15 moves.
#define NA_MPEG2_LONG_DCT_CODES                                                                          \
  {"0000 0001 1100", dct(3, 3)}, {"0000 0001 0010", dct(4, 3)}, {"0000 0001 1110", dct(6, 2)},          \
      {"0000 0001 0101", dct(7, 2)}, {"0000 0001 0001", dct(8, 2)}, {"0000 0001 1111", dct(17, 1)},     \
      {"0000 0001 1010", dct(18, 1)}, {"0000 0001 1001", dct(19, 1)}, {"0000 0001 0111", dct(20, 1)},   \
      {"0000 0001 0110", dct(21, 1)}, {"0000 0000 1011 0", dct(1, 6)}, {"0000 0000 1010 1", dct(1, 7)}, \
      {"0000 0000 1010 0", dct(2, 5)}, {"0000 0000 1001 1", dct(3, 4)}, {"0000 0000 1001 0", dct(5, 3)}, \
      {"0000 0000 1000 1", dct(9, 2)}, {"0000 0000 1000 0", dct(10, 2)}, {"0000 0000 1111 1", dct(22, 1)}, \
      {"0000 0000 1111 0", dct(23, 1)}, {"0000 0000 1110 1", dct(24, 1)}, {"0000 0000 1110 0", dct(25, 1)}, \
      {"0000 0000 1101 1", dct(26, 1)}, {"0000 0000 0111 11", dct(0, 16)}, {"0000 0000 0111 10", dct(0, 17)}, \
      {"0000 0000 0111 01", dct(0, 18)}, {"0000 0000 0111 00", dct(0, 19)}, {"0000 0000 0110 11", dct(0, 20)}, \
      {"0000 0000 0110 10", dct(0, 21)}, {"0000 0000 0110 01", dct(0, 22)}, {"0000 0000 0110 00", dct(0, 23)}, \
      {"0000 0000 0101 11", dct(0, 24)}, {"0000 0000 0101 10", dct(0, 25)}, {"0000 0000 0101 01", dct(0, 26)}, \
      {"0000 0000 0101 00", dct(0, 27)}, {"0000 0000 0100 11", dct(0, 28)}, {"0000 0000 0100 10", dct(0, 29)}, \
      {"0000 0000 0100 01", dct(0, 30)}, {"0000 0000 0100 00", dct(0, 31)}, {"0000 0000 0011 000", dct(0, 32)}, \
      {"0000 0000 0010 111", dct(0, 33)}, {"0000 0000 0010 110", dct(0, 34)}, {"0000 0000 0010 101", dct(0, 35)}, \
      {"0000 0000 0010 100", dct(0, 36)}, {"0000 0000 0010 011", dct(0, 37)}, {"0000 0000 0010 010", dct(0, 38)}, \
      {"0000 0000 0010 001", dct(0, 39)}, {"0000 0000 0010 000", dct(0, 40)}, {"0000 0000 0011 111", dct(1, 8)}, \
      {"0000 0000 0011 110", dct(1, 9)}, {"0000 0000 0011 101", dct(1, 10)}, {"0000 0000 0011 100", dct(1, 11)}, \
      {"0000 0000 0011 011", dct(1, 12)}, {"0000 0000 0011 010", dct(1, 13)}, {"0000 0000 0011 001", dct(1, 14)}, \
      {"0000 0000 0001 0011", dct(1, 15)}, {"0000 0000 0001 0010", dct(1, 16)}, {"0000 0000 0001 0001", dct(1, 17)}, \
      {"0000 0000 0001 0000", dct(1, 18)}, {"0000 0000 0001 0100", dct(6, 3)}, {"0000 0000 0001 1010", dct(11, 2)}, \
      {"0000 0000 0001 1001", dct(12, 2)}, {"0000 0000 0001 1000", dct(13, 2)}, {"0000 0000 0001 0111", dct(14, 2)}, \
      {"0000 0000 0001 0110", dct(15, 2)}, {"0000 0000 0001 0101", dct(16, 2)}, {"0000 0000 0001 1111", dct(27, 1)}, \
      {"0000 0000 0001 1110", dct(28, 1)}, {"0000 0000 0001 1101", dct(29, 1)}, {"0000 0000 0001 1100", dct(30, 1)}, \
      {"0000 0000 0001 1011", dct(31, 1)}

// Table zero, without the special first code of non-intra blocks (handled by the block reader).
inline constexpr auto kDctZero = std::to_array<VlcCode>({
    {"10", kDctEndOfBlock}, {"11", dct(0, 1)}, {"011", dct(1, 1)}, {"0100", dct(0, 2)}, {"0101", dct(2, 1)},
    {"0010 1", dct(0, 3)}, {"0011 1", dct(3, 1)}, {"0011 0", dct(4, 1)}, {"0001 10", dct(1, 2)},
    {"0001 11", dct(5, 1)}, {"0001 01", dct(6, 1)}, {"0001 00", dct(7, 1)}, {"0000 110", dct(0, 4)},
    {"0000 100", dct(2, 2)}, {"0000 111", dct(8, 1)}, {"0000 101", dct(9, 1)}, {"0000 01", kDctEscape},
    {"0010 0110", dct(0, 5)}, {"0010 0001", dct(0, 6)}, {"0010 0101", dct(1, 3)}, {"0010 0100", dct(3, 2)},
    {"0010 0111", dct(10, 1)}, {"0010 0011", dct(11, 1)}, {"0010 0010", dct(12, 1)}, {"0010 0000", dct(13, 1)},
    {"0000 0010 10", dct(0, 7)}, {"0000 0011 00", dct(1, 4)}, {"0000 0010 11", dct(2, 3)},
    {"0000 0011 11", dct(4, 2)}, {"0000 0010 01", dct(5, 2)}, {"0000 0011 10", dct(14, 1)},
    {"0000 0011 01", dct(15, 1)}, {"0000 0010 00", dct(16, 1)}, {"0000 0001 1101", dct(0, 8)},
    {"0000 0001 1000", dct(0, 9)}, {"0000 0001 0011", dct(0, 10)}, {"0000 0001 0000", dct(0, 11)},
    {"0000 0001 1011", dct(1, 5)}, {"0000 0001 0100", dct(2, 4)}, {"0000 0000 1101 0", dct(0, 12)},
    {"0000 0000 1100 1", dct(0, 13)}, {"0000 0000 1100 0", dct(0, 14)}, {"0000 0000 1011 1", dct(0, 15)},
    NA_MPEG2_LONG_DCT_CODES,
});

// Table one, used for intra blocks when intra_vlc_format is set.
inline constexpr auto kDctOne = std::to_array<VlcCode>({
    {"0110", kDctEndOfBlock}, {"10", dct(0, 1)}, {"010", dct(1, 1)}, {"110", dct(0, 2)}, {"0010 1", dct(2, 1)},
    {"0111", dct(0, 3)}, {"0011 1", dct(3, 1)}, {"0001 10", dct(4, 1)}, {"0011 0", dct(1, 2)},
    {"0001 11", dct(5, 1)}, {"0000 110", dct(6, 1)}, {"0000 100", dct(7, 1)}, {"1110 0", dct(0, 4)},
    {"0000 111", dct(2, 2)}, {"0000 101", dct(8, 1)}, {"1111 000", dct(9, 1)}, {"0000 01", kDctEscape},
    {"1110 1", dct(0, 5)}, {"0001 01", dct(0, 6)}, {"1111 001", dct(1, 3)}, {"0010 0110", dct(3, 2)},
    {"1111 010", dct(10, 1)}, {"0010 0001", dct(11, 1)}, {"0010 0101", dct(12, 1)}, {"0010 0100", dct(13, 1)},
    {"0001 00", dct(0, 7)}, {"0010 0111", dct(1, 4)}, {"1111 1100", dct(2, 3)}, {"1111 1101", dct(4, 2)},
    {"0000 0010 0", dct(5, 2)}, {"0000 0010 1", dct(14, 1)}, {"0000 0011 1", dct(15, 1)},
    {"0000 0011 01", dct(16, 1)}, {"1111 011", dct(0, 8)}, {"1111 100", dct(0, 9)}, {"0010 0011", dct(0, 10)},
    {"0010 0010", dct(0, 11)}, {"0010 0000", dct(1, 5)}, {"0000 0011 00", dct(2, 4)}, {"1111 1010", dct(0, 12)},
    {"1111 1011", dct(0, 13)}, {"1111 1110", dct(0, 14)}, {"1111 1111", dct(0, 15)},
    NA_MPEG2_LONG_DCT_CODES,
});

#undef NA_MPEG2_LONG_DCT_CODES

}  // namespace codes

inline constexpr auto kAddressIncrementTable = make_vlc_table<8, 3, codes::kAddressIncrement>();
inline constexpr auto kMacroblockTypeITable = make_vlc_table<2, 0, codes::kMacroblockTypeI>();
inline constexpr auto kMacroblockTypePTable = make_vlc_table<6, 0, codes::kMacroblockTypeP>();
inline constexpr auto kMacroblockTypeBTable = make_vlc_table<6, 0, codes::kMacroblockTypeB>();
inline constexpr auto kCodedBlockPatternTable = make_vlc_table<9, 0, codes::kCodedBlockPattern>();
inline constexpr auto kMotionCodeTable = make_vlc_table<10, 0, codes::kMotionCode>();
inline constexpr auto kDcSizeLumaTable = make_vlc_table<9, 0, codes::kDcSizeLuma>();
inline constexpr auto kDcSizeChromaTable = make_vlc_table<10, 0, codes::kDcSizeChroma>();
inline constexpr auto kDctZeroTable = make_vlc_table<8, 8, codes::kDctZero>();
inline constexpr auto kDctOneTable = make_vlc_table<8, 8, codes::kDctOne>();

// The coefficient tables again as the block reader walks them, with the sign bit that follows every
// coefficient's code taken into the code: indexed by the next kDctPrimary bits, then by the
// kDctSecondary bits after them through a link. A coefficient's entry holds its level's magnitude, its
// run plus one (the scan positions it moves) and, in `bits`, the bits of its code and sign (low six)
// with bit 7 set when the level is negative, so a code costs one lookup, one shift and no unpacking.
// Every other entry has `advance` 0: end of block and escape carry their symbol and their code's bits;
// a link carries the index of its second-level table and no bits; an invalid code carries
// kInvalidSymbol and no bits.
inline constexpr unsigned kDctPrimary = 9;
inline constexpr unsigned kDctSecondary = 8;
inline constexpr std::uint8_t kDctNegative = 0x80;
inline constexpr std::uint8_t kDctBitsMask = 0x3f;

struct DctCode {
  std::int16_t value = kInvalidSymbol;
  std::uint8_t advance = 0;
  std::uint8_t bits = 0;
};

namespace detail {

// A code of the signed tables: a coefficient's code with its sign bit after it, or an end of block or
// escape code as it is.
struct SignedCode {
  ParsedCode code;
  DctCode entry;
};

template <std::size_t N>
constexpr std::array<SignedCode, 2 * N> signed_codes(const std::array<VlcCode, N>& codes) {
  std::array<SignedCode, 2 * N> out{};
  std::size_t n = 0;
  for (const VlcCode& c : codes) {
    const ParsedCode code = parse_code(c.bits);
    if (c.symbol >= kDctEndOfBlock) {
      out[n++] = {code, DctCode{c.symbol, 0, static_cast<std::uint8_t>(code.length)}};
      continue;
    }
    const auto level = static_cast<std::int16_t>(c.symbol >> 6);
    const auto advance = static_cast<std::uint8_t>((c.symbol & 63) + 1);
    const auto bits = static_cast<std::uint8_t>(code.length + 1);
    out[n++] = {ParsedCode{code.value << 1, code.length + 1}, DctCode{level, advance, bits}};
    out[n++] = {ParsedCode{(code.value << 1) | 1, code.length + 1},
                DctCode{level, advance, static_cast<std::uint8_t>(bits | kDctNegative)}};
  }
  // End of block and escape take one place each; the rest stay empty (length 0) and are skipped.
  return out;
}

template <std::size_t N>
constexpr std::size_t count_signed_links(const std::array<VlcCode, N>& codes) {
  std::array<bool, 1u << kDctPrimary> linked{};
  std::size_t links = 0;
  for (const SignedCode& c : signed_codes(codes)) {
    if (c.code.length <= kDctPrimary) continue;
    const std::uint32_t prefix = c.code.value >> (c.code.length - kDctPrimary);
    if (!linked[prefix]) {
      linked[prefix] = true;
      ++links;
    }
  }
  return links;
}

}  // namespace detail

template <std::size_t Size>
struct DctCodes {
  std::array<DctCode, Size> entries{};
  bool prefix_free = true;  // as VlcTable::prefix_free
};

template <const auto& Codes>
constexpr auto make_dct_codes() {
  constexpr std::size_t kLinks = detail::count_signed_links(Codes);
  constexpr std::size_t kSize = (std::size_t{1} << kDctPrimary) + kLinks * (std::size_t{1} << kDctSecondary);
  DctCodes<kSize> table;
  std::array<std::int32_t, 1u << kDctPrimary> link_of{};
  for (auto& l : link_of) l = -1;
  std::size_t next_link = std::size_t{1} << kDctPrimary;
  auto place = [&](std::size_t index, const DctCode& entry) {
    if (table.entries[index].bits != 0 || table.entries[index].value != kInvalidSymbol) table.prefix_free = false;
    table.entries[index] = entry;
  };
  for (const detail::SignedCode& c : detail::signed_codes(Codes)) {
    const detail::ParsedCode code = c.code;
    if (code.length == 0) continue;
    if (code.length > kDctPrimary + kDctSecondary) {
      table.prefix_free = false;
      continue;
    }
    if (code.length <= kDctPrimary) {
      const unsigned spare = kDctPrimary - code.length;
      for (std::uint32_t tail = 0; tail < (1u << spare); ++tail) place((code.value << spare) | tail, c.entry);
      continue;
    }
    const std::uint32_t prefix = code.value >> (code.length - kDctPrimary);
    if (link_of[prefix] < 0) {
      if (table.entries[prefix].bits != 0) table.prefix_free = false;
      link_of[prefix] = static_cast<std::int32_t>(next_link);
      table.entries[prefix] = DctCode{static_cast<std::int16_t>(next_link), 0, 0};
      next_link += std::size_t{1} << kDctSecondary;
    }
    const unsigned rest = code.length - kDctPrimary;
    const std::uint32_t low = code.value & ((1u << rest) - 1);
    const unsigned spare = kDctSecondary - rest;
    for (std::uint32_t tail = 0; tail < (1u << spare); ++tail)
      place(static_cast<std::size_t>(link_of[prefix]) + ((low << spare) | tail), c.entry);
  }
  return table;
}

inline constexpr auto kDctZeroCodes = make_dct_codes<codes::kDctZero>();
inline constexpr auto kDctOneCodes = make_dct_codes<codes::kDctOne>();

static_assert(kAddressIncrementTable.prefix_free && kMacroblockTypeITable.prefix_free &&
              kMacroblockTypePTable.prefix_free && kMacroblockTypeBTable.prefix_free &&
              kCodedBlockPatternTable.prefix_free && kMotionCodeTable.prefix_free && kDcSizeLumaTable.prefix_free &&
              kDcSizeChromaTable.prefix_free && kDctZeroTable.prefix_free && kDctOneTable.prefix_free &&
                  kDctZeroCodes.prefix_free && kDctOneCodes.prefix_free,
              "a code list has a code that begins another, or one longer than its table");

}  // namespace na_mpeg2
