/*
 * Computes two fingerprints of a byte span: a 32-bit rolling hash with four byte lanes beside it,
 * and MD5. The rolling hash takes its state as an argument and returns the new one, so callers can
 * carry it across pieces of data. MD5 runs in one go: full blocks are read straight from the
 * input, the padded tail is built in a local buffer, and both pass through the same block
 * function. Nothing is kept between calls.
 */
#include "quillmere-vm/src/builtins/digests.hpp"

#include <bit>
#include <cstring>
#include <utility>

namespace quillmere::vm {

// An empty span returns the state unchanged, and hashing two pieces in turn equals hashing them
// joined.
RollingHash rolling_hash_step(RollingHash state, std::span<const std::uint8_t> bytes) noexcept {
  std::uint32_t h = state.h;
  auto lane0 = static_cast<std::uint8_t>(state.tail);
  auto lane1 = static_cast<std::uint8_t>(state.tail >> 8);
  auto lane2 = static_cast<std::uint8_t>(state.tail >> 16);
  auto lane3 = static_cast<std::uint8_t>(state.tail >> 24);
  for (const std::uint8_t c : bytes) {
    // h must change first, as lanes 0 and 1 mix in its new low byte. From h 0 and tail 0, bytes 1
    // and 2 give h 1, then 235, and lanes 236, 234, 3 and 3, so tail is 0x0303EAEC.
    h = h * 233u + c;
    lane0 = static_cast<std::uint8_t>(lane0 + h);
    lane1 = static_cast<std::uint8_t>(lane1 ^ h);
    lane2 = static_cast<std::uint8_t>(lane2 + c);
    lane3 = static_cast<std::uint8_t>(lane3 ^ c);
  }
  // Each lane is widened before its shift, because a byte promotes to signed int and lane3 could
  // reach the sign bit.
  return RollingHash{h, static_cast<std::uint32_t>(lane0) | static_cast<std::uint32_t>(lane1) << 8 |
                            static_cast<std::uint32_t>(lane2) << 16 | static_cast<std::uint32_t>(lane3) << 24};
}

namespace {

constexpr std::uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};
// The row is the round and the column is the step modulo 4.
constexpr int kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// Round r, step i (0..63): the word index of the message and the mixing function, resolved at compile
// time so each of the 64 steps compiles to straight-line code.
template <int I>
[[gnu::always_inline]] inline void md5_step(std::uint32_t& a, std::uint32_t b, std::uint32_t c, std::uint32_t d,
                                            const std::uint32_t* m) noexcept {
  constexpr int kRound = I / 16;
  std::uint32_t f;
  int g;
  if constexpr (kRound == 0) {
    // Picks c where a bit of b is set and d elsewhere, without needing a NOT. Round 1 does the
    // same with d choosing between b and c.
    f = d ^ (b & (c ^ d));
    g = I;
  } else if constexpr (kRound == 1) {
    f = c ^ (d & (b ^ c));
    g = (5 * I + 1) % 16;
  } else if constexpr (kRound == 2) {
    f = b ^ c ^ d;
    g = (3 * I + 5) % 16;
  } else {
    f = c ^ (b | ~d);
    g = (7 * I) % 16;
  }
  // Sums wrap modulo 2^32 as MD5 requires. Step 17 is in round 1, reads word (5 * 17 + 1) % 16 = 6
  // and rotates by 9.
  a = b + std::rotl(a + f + kSine[I] + m[g], kShift[kRound][I % 4]);
}

// The comma fold runs the steps strictly in order, which matters because each one reads the word
// the previous one wrote.
template <int... I>
[[gnu::always_inline]] inline void md5_steps(std::uint32_t (&s)[4], const std::uint32_t* m,
                                             std::integer_sequence<int, I...>) noexcept {
  // Step i updates word (4 - i % 4) % 4 and reads the other three in rotation.
  ((md5_step<I>(s[(64 - I) % 4], s[(65 - I) % 4], s[(66 - I) % 4], s[(67 - I) % 4], m)), ...);
}

void md5_block(std::uint32_t (&state)[4], const std::uint8_t* block) noexcept {
  std::uint32_t m[16];
  // Copying avoids any alignment demand on the block, and the swap below keeps the words
  // little-endian on every host.
  std::memcpy(m, block, 64);
  if constexpr (std::endian::native == std::endian::big)
    for (std::uint32_t& w : m) w = std::byteswap(w);
  std::uint32_t s[4] = {state[0], state[1], state[2], state[3]};
  md5_steps(s, m, std::make_integer_sequence<int, 64>{});
  // The working words are added to the incoming state, which is why the steps run on a copy.
  for (int i = 0; i < 4; ++i) state[i] += s[i];
}

}  // namespace

std::array<std::uint8_t, 16> md5_digest(std::span<const std::uint8_t> bytes) noexcept {
  std::uint32_t state[4] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476};
  // Rounds down to full blocks: 150 bytes give 128 here and a rest of 22.
  const std::size_t whole = bytes.size() & ~std::size_t{63};
  for (std::size_t at = 0; at < whole; at += 64) md5_block(state, bytes.data() + at);

  // The tail, 0x80, zeros to 56 mod 64 and the bit length (little-endian): one or two blocks.
  std::uint8_t last[128] = {};
  const std::size_t rest = bytes.size() - whole;
  // An empty span may hold a null pointer, which must not reach memcpy.
  if (rest != 0) std::memcpy(last, bytes.data() + whole, rest);
  last[rest] = 0x80;
  // The 0x80 byte and the length take 9 bytes, so a rest of 55 just fills one block and 56 needs a
  // second.
  const std::size_t tail_blocks = rest < 56 ? 1 : 2;
  const std::uint64_t bits = static_cast<std::uint64_t>(bytes.size()) * 8;
  for (int i = 0; i < 8; ++i) last[tail_blocks * 64 - 8 + i] = static_cast<std::uint8_t>(bits >> (8 * i));
  for (std::size_t b = 0; b < tail_blocks; ++b) md5_block(state, last + 64 * b);

  std::array<std::uint8_t, 16> digest{};
  // Each state word gives its low byte first, so state[0] fills bytes 0 to 3.
  for (int i = 0; i < 16; ++i) digest[i] = static_cast<std::uint8_t>(state[i / 4] >> (8 * (i % 4)));
  return digest;
}

}  // namespace quillmere::vm
