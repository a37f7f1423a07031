#include "quillmere-archive/src/dsc.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/bytes/checked.hpp"
#include "quillmere-archive/tests/archive_test_support.hpp"
#include "quillmere-archive/tests/fixtures/dsc_encoder.hpp"

namespace quillmere::archive {
namespace {

using fixtures::DscCodeLengths;
using fixtures::DscStream;
using fixtures::DscToken;
using testing::Bytes;
using testing::bytes_of;

ArchiveResult<Bytes> decode(const Bytes& payload) { return decode_dsc(payload, kDefaultArchiveLimits); }

std::string error_of(const ArchiveResult<Bytes>& r) { return r ? std::string("<no error>") : r.error().display(); }

// A stream over the given tokens, its code lengths taken from their frequencies.
DscStream stream_of(std::vector<DscToken> tokens, std::uint32_t decoded_size) {
  DscStream s;
  s.lengths = fixtures::dsc_huffman_lengths(tokens);
  s.symbol_count = static_cast<std::uint32_t>(tokens.size());
  s.tokens = std::move(tokens);
  s.decoded_size = decoded_size;
  return s;
}

// A payload with the given code lengths and raw bit-stream bytes.
Bytes payload_with_bits(const DscCodeLengths& lengths, std::uint32_t decoded_size, std::uint32_t symbol_count,
                        std::initializer_list<std::uint8_t> bits) {
  DscStream s;
  s.lengths = lengths;
  s.decoded_size = decoded_size;
  s.symbol_count = symbol_count;
  Bytes p = fixtures::write_dsc_payload(s);
  p.insert(p.end(), bits);
  return p;
}

Bytes random_bytes(std::mt19937& rng, std::size_t n, int alphabet) {
  Bytes b(n);
  std::uniform_int_distribution<int> d(0, alphabet - 1);
  for (auto& x : b) x = static_cast<std::uint8_t>(d(rng));
  return b;
}

// Text-like data with long repeats and byte runs, so the parse has copies of every kind.
Bytes repetitive_bytes(std::mt19937& rng, std::size_t n) {
  Bytes b;
  std::uniform_int_distribution<int> kind(0, 3), len(1, 300), byte(0, 255);
  while (b.size() < n) {
    switch (kind(rng)) {
      case 0: b.push_back(static_cast<std::uint8_t>(byte(rng))); break;
      case 1: b.insert(b.end(), static_cast<std::size_t>(len(rng)), static_cast<std::uint8_t>(byte(rng))); break;
      default:
        if (b.size() > 10) {
          std::uniform_int_distribution<std::size_t> from(0, b.size() - 1);
          const std::size_t start = from(rng);
          const std::size_t count = std::min<std::size_t>(static_cast<std::size_t>(len(rng)), b.size() - start);
          for (std::size_t i = 0; i < count; ++i) b.push_back(b[start + i]);
        }
    }
  }
  b.resize(n);
  return b;
}

TEST(DscCodec, RoundTripsRandomAndRepetitiveData) {
  std::mt19937 rng(1234);
  bool saw_overlapping_copy = false;
  const std::size_t sizes[] = {0, 1, 2, 3, 17, 544, 4097, 4098, 65536, 300000};
  for (std::size_t n : sizes) {
    for (int variant = 0; variant < 3; ++variant) {
      Bytes plain = variant == 0 ? random_bytes(rng, n, 256) : variant == 1 ? random_bytes(rng, n, 3) : repetitive_bytes(rng, n);
      for (const DscToken& t : fixtures::dsc_tokenize(plain))
        if (t.symbol >= 256 && t.distance < t.symbol - 256 + 2) saw_overlapping_copy = true;
      const Bytes payload = fixtures::encode_dsc(plain, 0x1000000u * variant + static_cast<std::uint32_t>(n));
      auto decoded = decode(payload);
      ASSERT_TRUE(decoded) << error_of(decoded) << " size " << n << " variant " << variant;
      EXPECT_EQ(*decoded, plain) << "size " << n << " variant " << variant;
    }
  }
  EXPECT_TRUE(saw_overlapping_copy);
}

// Codes by hand: sort by (length, symbol); each code is the previous plus one, shifted left when the
// length grows.
fixtures::DscCodes reference_canonical_codes(const DscCodeLengths& lengths) {
  std::vector<std::pair<int, int>> order;
  for (int s = 0; s < 512; ++s)
    if (lengths[static_cast<std::size_t>(s)]) order.push_back({lengths[static_cast<std::size_t>(s)], s});
  std::sort(order.begin(), order.end());
  fixtures::DscCodes codes{};
  std::uint32_t code = 0;
  int length = order.empty() ? 0 : order[0].first;
  for (auto [l, s] : order) {
    code <<= (l - length);
    length = l;
    codes[static_cast<std::size_t>(s)] = code++;
  }
  return codes;
}

TEST(DscCodec, CodeAssignmentIsCanonicalHuffmanOrder) {
  // Lengths 1, 2, 2 give codes 0, 10, 11 whatever the symbol numbers; the decoder must agree with the
  // bits 0 10 11 0 = 0x58.
  DscCodeLengths lengths{};
  lengths[0x43] = 2;
  lengths[0x42] = 2;
  lengths[0x41] = 1;
  auto decoded = decode(payload_with_bits(lengths, 4, 4, {0x58}));
  ASSERT_TRUE(decoded) << error_of(decoded);
  EXPECT_EQ(*decoded, bytes_of("ABCA"));

  // Random frequency profiles: the encoder's codes equal the hand computation, and a stream written
  // with them decodes to its symbols.
  std::mt19937 rng(99);
  for (int round = 0; round < 20; ++round) {
    std::vector<DscToken> tokens;
    for (int i = 0; i < 300; ++i) tokens.push_back(DscToken::literal(static_cast<std::uint8_t>('a' + i % 7)));
    std::uniform_int_distribution<int> symbol(0, 511), weight(1, 40);
    for (int i = 0; i < 60; ++i) {
      const int s = symbol(rng);
      for (int w = weight(rng); w > 0; --w)
        tokens.push_back(s < 256 ? DscToken::literal(static_cast<std::uint8_t>(s)) : DscToken{static_cast<std::uint16_t>(s), 200});
    }
    std::shuffle(tokens.begin() + 300, tokens.end(), rng);
    std::uint32_t size = 0;
    for (const DscToken& t : tokens) size += t.symbol < 256 ? 1u : t.symbol - 256u + 2u;
    const DscStream stream = stream_of(tokens, size);
    EXPECT_EQ(fixtures::dsc_canonical_codes(stream.lengths), reference_canonical_codes(stream.lengths));
    Bytes expected;
    for (const DscToken& t : tokens) {
      if (t.symbol < 256) {
        expected.push_back(static_cast<std::uint8_t>(t.symbol));
      } else {
        for (unsigned i = 0; i < t.symbol - 256u + 2u; ++i) expected.push_back(expected[expected.size() - t.distance]);
      }
    }
    auto decoded_round = decode(fixtures::write_dsc_payload(stream));
    ASSERT_TRUE(decoded_round) << error_of(decoded_round);
    EXPECT_EQ(*decoded_round, expected) << "round " << round;
  }
}

TEST(DscCodec, OutputSizeRules) {
  DscCodeLengths none{};
  DscCodeLengths ab{};
  ab['a'] = 1;
  ab['b'] = 1;
  // Decoded size 0 examines nothing else: all-zero lengths and an empty stream are fine.
  EXPECT_EQ(decode(payload_with_bits(none, 0, 5, {})), Bytes{});
  // Symbol count 0 gives decoded-size zero bytes.
  EXPECT_EQ(decode(payload_with_bits(ab, 3, 0, {})), (Bytes{0, 0, 0}));
  // A symbol count that runs out early leaves the tail zero: bits 0 1 = "ab".
  EXPECT_EQ(decode(payload_with_bits(ab, 4, 2, {0x40})), (Bytes{'a', 'b', 0, 0}));
  // A full output stops decoding: the count says 100 but the stream ends after the two symbols.
  EXPECT_EQ(decode(payload_with_bits(ab, 2, 100, {0x40})), bytes_of("ab"));
}

TEST(DscCodec, ExactDecodingRefusesEveryUnfilledOrOverfullPayload) {
  DscCodeLengths ab{};
  ab['a'] = 1;
  ab['b'] = 1;
  auto exact = [](const Bytes& payload) { return decode_dsc_exact(payload, kDefaultArchiveLimits); };
  const auto copy_tail = [](std::uint32_t size) {
    return fixtures::write_dsc_payload(
        stream_of({DscToken::literal('x'), DscToken::literal('y'), DscToken::copy(3, 2)}, size));
  };
  EXPECT_EQ(exact(payload_with_bits(ab, 2, 2, {0x40})), bytes_of("ab"));
  EXPECT_EQ(exact(copy_tail(5)), bytes_of("xyxyx"));
  const std::string refused = "parse error: DSC payload does not unpack to its declared size";
  for (const Bytes& payload : {payload_with_bits(ab, 4, 2, {0x40}),    // symbols end early
                               payload_with_bits(ab, 2, 100, {0x40}),  // symbols left over
                               copy_tail(4)}) {                        // the last copy clipped
    EXPECT_EQ(error_of(exact(payload)), refused);
    EXPECT_TRUE(decode(payload));  // the lenient decoder takes them all
  }
}

TEST(DscCodec, CopiesRepeatAndClip) {
  // "ab" then copy(5, 2) appends a b a b a.
  auto overlapping = decode(fixtures::write_dsc_payload(
      stream_of({DscToken::literal('a'), DscToken::literal('b'), DscToken::copy(5, 2)}, 7)));
  EXPECT_EQ(overlapping, bytes_of("abababa"));
  // A copy near the end is cut to what fits; decoding then ends even though tokens remain.
  auto clipped = decode(fixtures::write_dsc_payload(stream_of(
      {DscToken::literal('x'), DscToken::literal('y'), DscToken::copy(10, 2), DscToken::literal('z')}, 5)));
  EXPECT_EQ(clipped, bytes_of("xyxyx"));
  // A distance equal to the position copies from the first byte; one more is refused.
  auto from_start = decode(fixtures::write_dsc_payload(stream_of(
      {DscToken::literal('p'), DscToken::literal('q'), DscToken::literal('r'), DscToken::copy(2, 3)}, 5)));
  EXPECT_EQ(from_start, bytes_of("pqrpq"));
  auto before_start = decode(fixtures::write_dsc_payload(stream_of(
      {DscToken::literal('p'), DscToken::literal('q'), DscToken::literal('r'), DscToken::copy(2, 4)}, 5)));
  EXPECT_EQ(error_of(before_start), "parse error: DSC back-reference before output start");
}

// What the tokens of a stream decode to, replayed one token at a time with byte-by-byte copies: the
// reference the decoder's fast path must reproduce, errors and zero tail included.
ArchiveResult<Bytes> replay_tokens(const DscStream& s) {
  Bytes out(s.decoded_size, 0);
  std::size_t p = 0;
  for (std::uint32_t i = 0; i < s.symbol_count && p < out.size(); ++i) {
    const DscToken t = s.tokens[i];
    if (t.symbol < 256) {
      out[p++] = static_cast<std::uint8_t>(t.symbol);
      continue;
    }
    if (t.distance > p) return std::unexpected(ArchiveError::parse("DSC back-reference before output start"));
    const std::size_t count = std::min<std::size_t>(t.symbol - 256 + 2, out.size() - p);
    for (std::size_t k = 0; k < count; ++k, ++p) out[p] = out[p - t.distance];
  }
  return out;
}

TEST(DscCodec, DecodingMatchesTokenReplay) {
  // Long random streams, so most symbols take the decoder's fast path: copies of every length with
  // distances from 2 (overlapping) to 4097, some reaching before the start; rare symbols whose codes
  // are longer than the lookup table; symbol counts that end the stream early (the bytes after it stay
  // zero even right after a long copy) and sizes that clip it.
  std::mt19937 rng(4321);
  for (int round = 0; round < 60; ++round) {
    DscStream s;
    std::size_t produced = 0;
    const std::size_t tokens = 500 + rng() % 6000;
    for (std::size_t i = 0; i < tokens; ++i) {
      const unsigned pick = rng() % 100;
      if (pick < 55 || produced < 2) {
        // Mostly a few common bytes; now and then any byte, whose code is then long.
        const auto byte = static_cast<std::uint8_t>(rng() % 20 == 0 ? rng() : 'a' + rng() % 8);
        s.tokens.push_back(DscToken::literal(byte));
        ++produced;
        continue;
      }
      const unsigned length = pick < 90 ? 2 + rng() % 12 : 2 + rng() % 256;
      const std::size_t reach = std::min<std::size_t>(produced, 4097);
      unsigned distance = 2 + static_cast<unsigned>(rng() % (reach - 1));
      if (pick < 60) distance = 2 + static_cast<unsigned>(rng() % 15);  // overlapping repeats
      if (round % 10 == 9 && i == tokens / 2) distance = std::min<unsigned>(4097, static_cast<unsigned>(produced) + 1);
      s.tokens.push_back(DscToken::copy(length, distance));
      produced += length;
    }
    s.lengths = fixtures::dsc_huffman_lengths(s.tokens);
    s.symbol_count = static_cast<std::uint32_t>(round % 3 == 0 ? tokens - rng() % 50 : tokens);
    s.decoded_size = static_cast<std::uint32_t>(round % 4 == 1 ? produced - rng() % 300 : produced + rng() % 700);
    const auto want = replay_tokens(s);
    const auto got = decode(fixtures::write_dsc_payload(s));
    ASSERT_EQ(got.has_value(), want.has_value()) << round;
    if (want) {
      EXPECT_EQ(*got, *want) << round;
    } else {
      EXPECT_EQ(error_of(got), error_of(want)) << round;
    }
  }
}

TEST(DscCodec, TreeShapes) {
  DscCodeLengths one{};
  one['Q'] = 1;
  EXPECT_EQ(decode(payload_with_bits(one, 2, 2, {0x00})), bytes_of("QQ"));
  // Bit 1 leads to a node that is neither leaf nor internal.
  EXPECT_EQ(error_of(decode(payload_with_bits(one, 2, 2, {0x80}))), "parse error: DSC missing leaf code");

  DscCodeLengths three{};
  three['a'] = three['b'] = three['c'] = 1;
  EXPECT_EQ(error_of(decode(payload_with_bits(three, 1, 1, {0}))), "parse error: DSC huffman tree is oversubscribed");

  // 512 codes of length 9 fill the table to 1023 nodes; every literal decodes.
  DscCodeLengths full{};
  full.fill(9);
  std::vector<DscToken> all_literals;
  Bytes expected;
  for (int s = 255; s >= 0; --s) {
    all_literals.push_back(DscToken::literal(static_cast<std::uint8_t>(s)));
    expected.push_back(static_cast<std::uint8_t>(s));
  }
  DscStream full_stream;
  full_stream.lengths = full;
  full_stream.tokens = all_literals;
  full_stream.decoded_size = 256;
  full_stream.symbol_count = 256;
  EXPECT_EQ(decode(fixtures::write_dsc_payload(full_stream)), expected);

  DscCodeLengths deep{};
  deep[7] = 10;
  EXPECT_EQ(error_of(decode(payload_with_bits(deep, 1, 1, {0, 0}))), "parse error: DSC huffman tree exceeds node budget");

  EXPECT_EQ(error_of(decode(payload_with_bits(DscCodeLengths{}, 1, 1, {0}))), "parse error: DSC huffman tree is empty");
}

TEST(DscCodec, StreamEndsAndUnusedHeaderBytes) {
  // Codes: copy-of-2 = 0, a = 10, b = 11. The 12-bit distance after the copy runs past the stream's end.
  DscCodeLengths lengths{};
  lengths['a'] = 2;
  lengths['b'] = 2;
  lengths[256] = 1;
  // bits: 10 (a) 11 (b) 0 (copy) then only 3 distance bits.
  EXPECT_EQ(error_of(decode(payload_with_bits(lengths, 10, 3, {0xB0}))), "parse error: DSC bitstream exhausted");
  EXPECT_EQ(error_of(decode(payload_with_bits(lengths, 10, 3, {}))), "parse error: DSC bitstream exhausted");

  Bytes plain = bytes_of("the header's spare bytes never matter, the header's spare bytes never matter");
  Bytes payload = fixtures::encode_dsc(plain, 0x123456);
  for (std::size_t i : {15, 19, 28, 29, 30, 31}) payload[i] = static_cast<std::uint8_t>(0xC5 ^ i);
  EXPECT_EQ(decode(payload), plain);
}

TEST(DscHeader, Budgets) {
  DscStream huge;
  huge.lengths['a'] = 1;
  huge.decoded_size = 0x20000001;
  const Bytes payload = fixtures::write_dsc_payload(huge);
  // The cap holds whatever the caller's limit says.
  EXPECT_EQ(error_of(decode(payload)), "parse error: resource budget exceeded (decoded bytes): 536870913 > 536870912");
  auto header = check_dsc_header(std::span(payload).first(32), payload.size(), 0xFFFFFFFF);
  ASSERT_FALSE(header);
  EXPECT_EQ(header.error().display(), "parse error: resource budget exceeded (decoded bytes): 536870913 > 536870912");
  // A smaller caller limit wins over the cap.
  auto small = check_dsc_header(std::span(payload).first(32), payload.size(), 1000);
  EXPECT_EQ(small.error().message, "resource budget exceeded (decoded bytes): 536870913 > 1000");
  // Anything not DSC measures as its own size against the caller's limit.
  EXPECT_EQ(check_dsc_header(bytes_of("plain"), 5000, 5000), std::uint64_t{5000});
  EXPECT_EQ(check_dsc_header(bytes_of("plain"), 5001, 5000).error().message,
            "resource budget exceeded (decoded bytes): 5001 > 5000");
  // Magic present but the entry is too small for a payload.
  EXPECT_EQ(check_dsc_header(std::span(payload).first(32), 543, 0xFFFFFFFF).error().message, "truncated DSC header");
  EXPECT_EQ(check_dsc_header(std::span(payload).first(20), 1000, 0xFFFFFFFF).error().message, "truncated DSC header");

  ArchiveLimits tight = kDefaultArchiveLimits;
  tight.packed_bytes = 600;
  const Bytes big(601, 0x20);
  EXPECT_EQ(decode_dsc(big, tight).error().display(), "parse error: resource budget exceeded (packed bytes): 601 > 600");
  EXPECT_EQ(unpack_payload_with_limits("x", big, tight).error().message,
            "resource budget exceeded (packed bytes): 601 > 600");
}

TEST(DscEntryPoints, DifferOnlyWhereTheyShould) {
  // Fewer than 15 bytes: a copy, even when they begin the magic.
  const Bytes short_magic = bytes_of("DSC FORMAT 1.0");
  EXPECT_EQ(unpack_payload("short", short_magic), short_magic);
  EXPECT_EQ(unpack_dsc(short_magic).error().display(), "unsupported format: missing DSC FORMAT 1.00 header");

  // 100 bytes with the magic.
  Bytes truncated = bytes_of("DSC FORMAT 1.00");
  truncated.resize(100, 0);
  EXPECT_EQ(unpack_payload("t", truncated).error().display(), "parse error: truncated DSC header");
  EXPECT_EQ(unpack_dsc(truncated).error().display(), "unsupported format: missing DSC FORMAT 1.00 header");

  // Not DSC: the taken-over buffer itself comes back.
  Bytes plain = bytes_of("just some bytes that are not a payload");
  const std::uint8_t* storage = plain.data();
  auto same = unpack_entry_bytes("plain.txt", std::move(plain), kDefaultArchiveLimits);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->data(), storage);

  // Decode errors are wrapped with the name and the inner error's display.
  DscCodeLengths lengths{};
  lengths['a'] = 1;
  Bytes exhausted = payload_with_bits(lengths, 4, 4, {});
  EXPECT_EQ(unpack_payload("bg\\a.cbg", exhausted).error().display(),
            "unsupported format: DSC decode failed for bg\\a.cbg: parse error: DSC bitstream exhausted");
  EXPECT_EQ(unpack_entry_bytes("e", Bytes(exhausted), kDefaultArchiveLimits).error().message,
            "DSC decode failed for e: parse error: DSC bitstream exhausted");
  EXPECT_EQ(unpack_dsc(exhausted).error().display(), "parse error: DSC bitstream exhausted");

  const Bytes payload = fixtures::encode_dsc(bytes_of("hello hello hello"));
  EXPECT_EQ(unpack_payload("p", payload), bytes_of("hello hello hello"));
  EXPECT_EQ(unpack_entry_bytes("p", Bytes(payload), kDefaultArchiveLimits), bytes_of("hello hello hello"));
}

TEST(DscBitReader, OffsetFieldsAreMostSignificantFirst) {
  const Bytes stream{0xAB, 0xCD, 0xEF};
  DscBitReader reader(stream);
  EXPECT_EQ(read_dsc_offset_bits(reader), std::uint32_t{0xABC});
  EXPECT_EQ(read_dsc_offset_bits(reader), std::uint32_t{0xDEF});
  EXPECT_EQ(read_dsc_offset_bits(reader).error().message, "DSC bitstream exhausted");
}

}  // namespace
}  // namespace quillmere::archive
