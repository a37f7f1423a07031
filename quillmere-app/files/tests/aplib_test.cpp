/*
 * Checks the block decoder from three sides: output of the fixture encoder must decode to the
 * original bytes, a stream written element by element must match a model built by plain copying,
 * and damaged streams must be refused. The first two go through decode, which also demands that
 * the whole stream is consumed. The refusal and trailing-byte tests call decode_aplib_block
 * directly, since they look at its raw result.
 */
#include "quillmere-app/files/src/aplib.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "quillmere-app/files/tests/files_test_support.hpp"
#include "quillmere-app/files/tests/fixtures/aplib_encoder.hpp"

namespace quillmere::app {
namespace {

using fixtures::AplibStreamWriter;
using fixtures::encode_aplib;
using Bytes = std::vector<std::uint8_t>;

using testing::bytes_of;

// Bytes left over in the stream count as failure, just like a refusal. The buffer is cut to the
// produced length, so output that is too short shows up as a difference from the expected bytes.
std::optional<Bytes> decode(const Bytes& stream, std::size_t out_size) {
  Bytes out(out_size);
  const auto result = decode_aplib_block(stream, out);
  if (!result || result->consumed != stream.size()) return std::nullopt;
  out.resize(result->produced);
  return out;
}

// The fixed seed gives the same bytes on each run. `alphabet` is a divisor and must be above 0;
// 256 leaves little to match, while 4 makes repeats frequent.
Bytes random_bytes(std::size_t n, unsigned seed, int alphabet) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng() % alphabet);
  return out;
}

TEST(Aplib, EncoderStreamsRoundTrip) {
  Bytes text;
  for (int i = 0; i < 2000; ++i) {
    const std::string line = "line " + std::to_string(i % 37) + " of the script, said the narrator.\n";
    text.insert(text.end(), line.begin(), line.end());
  }
  Bytes far;  // the same 300 bytes again 40,000 bytes later: an offset past 32,000
  const Bytes block = random_bytes(300, 9, 256);
  far.insert(far.end(), block.begin(), block.end());
  const Bytes filler = random_bytes(40'000, 10, 256);
  far.insert(far.end(), filler.begin(), filler.end());
  // The second copy begins 300 + 40,000 = 40,300 bytes after the first.
  far.insert(far.end(), block.begin(), block.end());

  const std::vector<std::pair<std::string, Bytes>> cases = {
      {"one byte", Bytes{0x42}},
      {"random", random_bytes(100'000, 1, 256)},
      {"small alphabet", random_bytes(100'000, 2, 4)},
      {"zeros", Bytes(70'000, 0)},
      {"one byte repeated (offset 1 overlaps)", Bytes(5'000, 0x7A)},
      {"period 20 (chunked overlap)", [] {
         Bytes b;
         for (int i = 0; i < 4000; ++i) b.push_back(static_cast<std::uint8_t>('a' + i % 20));
         return b;
       }()},
      {"text", text},
      {"far repeat", far},
  };
  for (const auto& [name, plain] : cases) {
    const Bytes stream = encode_aplib(plain);
    EXPECT_EQ(stream.back(), 0) << name;
    EXPECT_EQ(decode(stream, plain.size()), plain) << name;
  }
}

TEST(Aplib, EveryElementDecodesAsWritten) {
  AplibStreamWriter w('a');
  w.literal('b');            // ab
  w.literal('c');            // abc
  w.match(3, 4, false);      // abcabca          offset < 128: gamma length 2
  w.one_byte(0);             // a zero byte
  w.one_byte(2);             // the byte two back
  // The single-byte elements in between leave the remembered offset at the 3 of the match above.
  w.repeat(2);               // offset 3 again
  w.short_match(5, true);    // three bytes from 5 back
  w.literal('z');
  w.end();
  // The same operations applied by hand.
  Bytes model = bytes_of("abc");
  // Copies one byte at a time, as source and target may overlap: copy(3, 4) on "abc" appends
  // "abca", its fourth byte read from the first one just appended.
  auto copy = [&](std::size_t offset, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) model.push_back(model[model.size() - offset]);
  };
  copy(3, 4);
  model.push_back(0);
  copy(2, 1);
  copy(3, 2);
  copy(5, 3);
  model.push_back('z');
  EXPECT_EQ(decode(w.bytes(), model.size()), model);
}

TEST(Aplib, DamagedStreamsAreRefused) {
  struct Case {
    std::string name;
    Bytes stream;
    std::size_t out_size;
  };
  std::vector<Case> cases;
  {
    AplibStreamWriter w('a');
    w.literal('b');
    cases.push_back({"no end marker", w.bytes(), 16});
  }
  {
    AplibStreamWriter w('a');
    w.match(5, 4, false);  // reaches before the stream's first byte
    w.end();
    cases.push_back({"copy before the start", w.bytes(), 16});
  }
  {
    AplibStreamWriter w('a');
    w.repeat(2);  // no offset yet
    w.end();
    cases.push_back({"repeat without an offset", w.bytes(), 16});
  }
  {
    AplibStreamWriter w('a');
    w.one_byte(1);
    w.one_byte(1);
    w.end();
    // The stream yields three bytes, the first "a" and two copies of it, one more than the buffer
    // holds.
    cases.push_back({"output too small", w.bytes(), 2});
  }
  {
    AplibStreamWriter w('a');
    w.literal('b');
    w.bit(1);  // 1 0, high part 0, offset 1, then a length of 2^40
    w.bit(0);
    w.gamma(3);
    w.raw_byte(1);
    w.gamma(1ull << 40);
    w.end();
    cases.push_back({"copy past the output", w.bytes(), 64});
  }
  {
    AplibStreamWriter w('a');
    w.literal('b');
    w.bit(1);  // 1 0: a match whose gamma number needs 64 bits
    w.bit(0);
    w.gamma(~0ull);
    cases.push_back({"gamma over 63 bits", w.bytes(), 64});
  }
  cases.push_back({"empty input", {}, 4});
  // Even the first byte of a stream needs room in the output.
  cases.push_back({"no output space", Bytes{0x41, 0x00}, 0});
  for (const auto& c : cases) {
    Bytes out(c.out_size);
    EXPECT_FALSE(decode_aplib_block(c.stream, out)) << c.name;
  }
}

TEST(Aplib, StreamMayEndBeforeItsInput) {
  AplibStreamWriter w('a');
  w.end();
  w.raw_byte(0x99);
  Bytes out(4);
  const auto result = decode_aplib_block(w.bytes(), out);
  ASSERT_TRUE(result);
  // The byte after the end marker is neither an error nor consumed, so `consumed` tells where the
  // block stopped. decode would return nullopt for this stream.
  EXPECT_EQ(result->consumed, w.bytes().size() - 1);
  EXPECT_EQ(result->produced, 1u);
}

}  // namespace
}  // namespace quillmere::app
