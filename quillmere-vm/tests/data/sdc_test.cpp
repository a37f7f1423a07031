// SDC containers: the token stream our encoder chooses, the strict buffer decoder's refusals, the token
// decoder's faults and cap, and the three calls that reach the codec from VM memory.

#include <gtest/gtest.h>

#include <numeric>
#include <random>
#include <string>

#include "platform/bytes/checked.hpp"
#include "platform/bytes/scramble.hpp"
#include "quillmere-archive/tests/fixtures/dsc_encoder.hpp"
#include "quillmere-vm/src/builtins/builtins.hpp"
#include "quillmere-vm/src/data/sdc.hpp"
#include "quillmere-vm/src/memory/value_stack.hpp"
#include "quillmere-vm/src/memory/vm_memory.hpp"
#include "quillmere-vm/tests/data/data_calls.hpp"
#include "quillmere-vm/tests/log_capture.hpp"
#include "quillmere-vm/tests/vm_harness.hpp"

namespace quillmere::vm {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The token stream of a container (payload unscrambled).
Bytes tokens_of(const Bytes& container) {
  // The container must hold at least a full header, otherwise the two iterators form an invalid
  // range. Working on a copy leaves the caller's container scrambled as it was.
  Bytes payload(container.begin() + kSdcHeaderSize, container.end());
  // The seed is read from offset 16 of the header, little-endian, so the helper needs no seed
  // argument and follows whatever the encoder stored.
  sdc_unscramble(payload, platform::load_le<std::uint32_t>(container.data() + 16));
  return payload;
}

// A fixed seed gives the same bytes on each run, since the standard defines the output of mt19937.
// A small alphabet makes repeats frequent: 2 yields just the bytes 0 and 1. It is used as a
// divisor, so it must not be 0.
Bytes random_bytes(std::size_t n, std::uint32_t seed, std::uint32_t alphabet = 256) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng() % alphabet);
  return out;
}

// Each round adds the 57-character line and one letter that steps through a to z, so the line
// repeats while the byte after it changes. For n = 500, nine rounds make 522 bytes, which are then
// cut to 500.
Bytes text_bytes(std::size_t n) {
  static constexpr std::string_view kLine = "The quick brown fox jumps over the lazy dog; 0123456789.\n";
  Bytes out;
  for (std::size_t i = 0; out.size() < n; ++i) {
    out.insert(out.end(), kLine.begin(), kLine.end());
    out.push_back(static_cast<std::uint8_t>('a' + i % 26));
  }
  out.resize(n);
  return out;
}

TEST(SdcContainer, EmptyDataIsTheHeaderAlone) {
  const Bytes container = encode_sdc_container({}, 0x1234);
  ASSERT_EQ(container.size(), kSdcHeaderSize);
  EXPECT_TRUE(std::equal(kSdcMagic.begin(), kSdcMagic.end(), container.begin()));
  const auto header = read_sdc_header(container);
  ASSERT_TRUE(header);
  // The seed is stored even though there is no payload to scramble with it.
  EXPECT_EQ(header->seed, 0x1234u);
  EXPECT_EQ(header->packed_length, 0u);
  EXPECT_EQ(header->unpacked_length, 0u);
  EXPECT_EQ(header->sum, 0u);
  EXPECT_EQ(header->xor_value, 0u);
  EXPECT_EQ(decode_sdc_container(container).value(), Bytes{});
}

TEST(SdcContainer, EncoderTokenStreams) {
  // 300 equal bytes: two literals, then distance-2 copies of 17 (seventeen of them) and one of 9.
  const Bytes run(300, 0x41);
  // A literal token holds its count minus one, so 0x01 announces two bytes.
  Bytes expected = {0x01, 0x41, 0x41};
  // Bits 3 to 6 of a copy's first byte hold the length minus 2: 0xF8 gives 15 + 2 = 17, and 0xB8
  // below gives 7 + 2 = 9. Together 2 + 17 * 17 + 9 = 300 bytes.
  for (int i = 0; i < 17; ++i) expected.insert(expected.end(), {0xF8, 0x00});
  expected.insert(expected.end(), {0xB8, 0x00});
  const Bytes container = encode_sdc_container(run, 7);
  EXPECT_EQ(tokens_of(container), expected);
  EXPECT_EQ(decode_sdc_container(container).value(), run);

  // 200 distinct values: runs of 128 and 72 literals.
  Bytes distinct(200);
  // No value occurs twice, so the encoder finds nothing to copy and has to fall back to literals
  // throughout.
  std::iota(distinct.begin(), distinct.end(), std::uint8_t{0});
  const Bytes tokens = tokens_of(encode_sdc_container(distinct, 9));
  // Two literal headers plus 200 data bytes. The second header comes after 1 + 128 bytes, at index
  // 129, and is 72 - 1 = 0x47.
  ASSERT_EQ(tokens.size(), 202u);
  EXPECT_EQ(tokens[0], 0x7F);
  EXPECT_EQ(tokens[129], 0x47);

  // A match of two bytes is taken, and among equal lengths the nearest wins: "ab?ab" then "ab".
  const Bytes nearest = {'a', 'b', 'x', 'a', 'b', 'y', 'a', 'b'};
  // The final "ab" at index 6 also occurs at 3 and at 0. Distance 3 is coded as 0x01 in the second
  // byte (distance minus 2), so both copies come out as the same token; choosing index 0 would
  // give distance 6 and 0x04.
  EXPECT_EQ(tokens_of(encode_sdc_container(nearest, 0)),
            (Bytes{0x02, 'a', 'b', 'x', 0x80, 0x01, 0x00, 'y', 0x80, 0x01}));
  // Distance 1 cannot be coded: "aa" then a match needs distance 2.
  EXPECT_EQ(tokens_of(encode_sdc_container(Bytes{'a', 'a', 'a'}, 0)), (Bytes{0x02, 'a', 'a', 'a'}));
}

TEST(SdcContainer, RoundTripsAndSeedsOnlyChangeTheScramble) {
  const std::vector<std::pair<std::string, Bytes>> inputs = {
      {"zeros", Bytes(100000, 0)},        {"random", random_bytes(70000, 1)},
      {"two symbols", random_bytes(50000, 2, 2)}, {"text", text_bytes(60000)},
      {"one byte", Bytes{0x99}},          {"window edge", random_bytes(4200, 3, 4)},
  };
  for (const auto& [name, data] : inputs) {
    SCOPED_TRACE(name);
    const Bytes a = encode_sdc_container(data, 1);
    const Bytes b = encode_sdc_container(data, 0xDEADBEEF);
    EXPECT_EQ(decode_sdc_container(a).value(), data);
    EXPECT_EQ(decode_sdc_container(b).value(), data);
    // Equal streams after unscrambling show that the seed has no influence on which tokens are
    // chosen.
    EXPECT_EQ(tokens_of(a), tokens_of(b));
    // The one-byte input packs to just two bytes, which two seeds could scramble alike by chance,
    // so the inequality is asked only of longer data.
    if (data.size() > 8) {
      // Comparison starts behind the header, because the stored seeds would make the containers
      // differ anyway.
      EXPECT_NE(Bytes(a.begin() + 32, a.end()), Bytes(b.begin() + 32, b.end()));
    }
  }
}

TEST(SdcContainer, BufferDecoderRefusals) {
  const Bytes good = encode_sdc_container(text_bytes(500), 77);
  // Every edit is applied to a fresh copy of the intact container, so the rows of the table do not
  // build on each other.
  const auto changed = [&](auto edit) {
    Bytes copy = good;
    edit(copy);
    return copy;
  };
  // U, the unpacked length at offset 24, lies outside the checksummed payload. Changing it leaves
  // the checksums valid, and decoding gets as far as the length comparison.
  const auto with_u = [&](std::uint32_t u) {
    return changed([u](Bytes& c) { platform::store_le<std::uint32_t>(c.data() + 24, u); });
  };
  struct Case {
    std::string name;
    Bytes bytes;
    std::string error;
  };
  // Each text belongs to the check that stops the decoder. 31 bytes is one short of a header, and
  // c[15] is the last magic byte. A single flipped payload bit always alters the XOR, so damage is
  // reported as a checksum error and not as a token fault. With U one too small, the answer is
  // still a length mismatch, not a cap error.
  const Case cases[] = {
      {"short", Bytes(good.begin(), good.begin() + 31), "invalid SDC header"},
      {"magic", changed([](Bytes& c) { c[15] = '!'; }), "invalid SDC header"},
      {"trailing byte", changed([](Bytes& c) { c.push_back(0); }), "SDC packed length mismatch"},
      {"missing byte", changed([](Bytes& c) { c.pop_back(); }), "SDC packed length mismatch"},
      {"flipped first", changed([](Bytes& c) { c[32] ^= 0x10; }), "SDC checksum mismatch"},
      {"flipped last", changed([](Bytes& c) { c.back() ^= 0x01; }), "SDC checksum mismatch"},
      {"stored sum", changed([](Bytes& c) { c[28] ^= 1; }), "SDC checksum mismatch"},
      {"U larger", with_u(501), "SDC decoded length mismatch"},
      {"U smaller", with_u(499), "SDC decoded length mismatch"},
      {"U zero", with_u(0), "SDC decoded length mismatch"},
      {"empty with a sum", changed([](Bytes& c) {
         c.resize(32);
         // The packed length must become 0 to match the missing payload, or the length check would
         // answer first. U is still 500, so the expected text also shows that the checksum is
         // compared before the decoded length.
         platform::store_le<std::uint32_t>(c.data() + 20, 0);
         platform::store_le<std::uint16_t>(c.data() + 30, 5);
       }),
       "SDC checksum mismatch"},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_sdc_container(c.bytes).error(), c.error) << c.name;
}

TEST(SdcContainer, TokenDecoderFaultsAndCap) {
  struct Case {
    Bytes tokens;
    std::size_t cap;
    // No value means the stream decodes; only then is the length below compared.
    std::optional<SdcLzFault> fault;
    std::size_t length;
  };
  // The first fault row promises three literals and supplies two; the second lacks the copy's
  // distance byte. The cap rows use 2 literals + 17 copied bytes = 19, so 19 passes and 18 fails.
  // The last row shows that literals count against the cap too.
  const Case cases[] = {
      {{}, 0, std::nullopt, 0},
      {{0x02, 1, 2}, 100, SdcLzFault::TruncatedLiteral, 0},
      {{0x00, 1, 0x80}, 100, SdcLzFault::TruncatedBackReference, 0},
      {{0x00, 1, 0x80, 0x00}, 100, SdcLzFault::InvalidBackReference, 0},  // distance 2 after one byte
      {{0x01, 1, 2, 0x80, 0x00}, 100, std::nullopt, 4},
      {{0x01, 1, 2, 0xF8, 0x00}, 19, std::nullopt, 19},  // exactly at the cap
      {{0x01, 1, 2, 0xF8, 0x00}, 18, SdcLzFault::OutputCap, 0},
      {{0x01, 1, 2}, 1, SdcLzFault::OutputCap, 0},
  };
  for (const Case& c : cases) {
    const auto out = sdc_lz_decompress(c.tokens, c.cap);
    if (c.fault) {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error(), *c.fault);
    } else {
      ASSERT_TRUE(out);
      EXPECT_EQ(out->size(), c.length);
    }
  }
  EXPECT_EQ(sdc_lz_fault_text(SdcLzFault::TruncatedLiteral), "truncated SDC literal");
  EXPECT_EQ(sdc_lz_fault_text(SdcLzFault::TruncatedBackReference), "truncated SDC back-reference");
  EXPECT_EQ(sdc_lz_fault_text(SdcLzFault::InvalidBackReference), "invalid SDC back-reference");
  // An overlapping copy repeats what it just produced.
  EXPECT_EQ(sdc_lz_decompress(Bytes{0x02, 'a', 'b', 'c', 0x88, 0x00}, 100).value(),
            (Bytes{'a', 'b', 'c', 'b', 'c', 'b'}));
}

// --- The calls ---

using Calls = testing::DataCalls;
using testing::I;

TEST(SdcCalls, EncodeDeliversTheLengthThroughItsJob) {
  Calls c;
  const Bytes data = text_bytes(3000);
  c.put(0x10000, data);
  const auto answer = c.call(0xC0, {I(0x20000), I(0x10000), I(3000)});
  // Two layers are checked: that the call did not fail, and that it gave an answer. The answer
  // itself is none, as the length travels in the thread's procedure.
  ASSERT_TRUE(answer && *answer);
  EXPECT_TRUE((*answer)->is_none());
  const CProcedure& job = c.thread.procedure;
  EXPECT_EQ(job.kind, 7);
  EXPECT_EQ(job.name, "CProcEncodeData");
  EXPECT_EQ(job.output_count, 1);
  const auto length = static_cast<std::size_t>(job.outputs[0]);
  const Bytes container = c.get(0x20000, length);
  // The delivered length counts the header as well as the packed bytes. The strict decoder below
  // would refuse a container that is one byte too long or too short.
  EXPECT_EQ(platform::load_le<std::uint32_t>(container.data() + 20) + kSdcHeaderSize, length);
  EXPECT_EQ(decode_sdc_container(container).value(), data);

  // A negative length writes nothing and delivers 0; an unreadable source fails the call.
  Calls d;
  ASSERT_TRUE(d.call(0xC0, {I(0x20000), I(0x10000), I(-1)}));
  EXPECT_EQ(d.thread.procedure.outputs[0], 0);
  EXPECT_EQ(d.get(0x20000, 4), Bytes(4, 0));
  EXPECT_FALSE(d.call(0xC0, {I(0x20000), I(0x30000000), I(64)}));
}

TEST(SdcCalls, DecodeSdcBuffer) {
  testing::LogCapture log;
  Calls c;
  const Bytes data = random_bytes(900, 5, 3);
  Bytes container = encode_sdc_container(data, 3);
  c.put(0x10000, container);
  // Unlike the encode call, this one answers with the byte count directly.
  EXPECT_EQ(c.call(0xC1, {I(0x30000), I(0x10000)}).value()->as_int(), 900);
  EXPECT_EQ(c.get(0x30000, 900), data);

  // The lenient decoder writes what the stream gives even when U says otherwise.
  platform::store_le<std::uint32_t>(container.data() + 24, 5);
  c.put(0x10000, container);
  // The buffer decoder refuses a wrong U, but here all 900 bytes are delivered, although the
  // header now claims 5.
  EXPECT_EQ(c.call(0xC1, {I(0x40000), I(0x10000)}).value()->as_int(), 900);

  struct Case {
    std::string name;
    Bytes bytes;
    std::string warning;
  };
  Bytes flipped = encode_sdc_container(data, 3);
  flipped[40] ^= 4;
  Bytes outside = encode_sdc_container(data, 3);
  // The payload range is resolved before its checksum is computed, so this row gets the memory
  // warning.
  platform::store_le<std::uint32_t>(outside.data() + 20, 0x7FFFFFFF);
  Bytes broken = encode_sdc_container(Bytes{1, 2, 3}, 0);
  // The scramble adds a generator byte to each token byte. Adding the first output for seed 0
  // makes this byte unscramble to exactly 0x05.
  broken[32] = static_cast<std::uint8_t>(0x05 + platform::ScrambleGenerator(0).next());  // literal of 6, 3 left
  // Checksums cover the payload in its scrambled form. They are recomputed after the edit,
  // otherwise the checksum check would stop the row before the token decoder runs.
  const ByteChecksums sums = byte_checksums(std::span(broken).subspan(32));
  platform::store_le<std::uint16_t>(broken.data() + 28, sums.sum);
  platform::store_le<std::uint16_t>(broken.data() + 30, sums.xor_value);
  const Case cases[] = {
      {"no magic", Bytes(32, 0x55), "SDC header magic mismatch"},
      {"checksum", flipped, "SDC checksum mismatch"},
      {"outside", outside, "SDC packed payload is outside VM memory"},
      {"tokens", broken, "SDC LZ decompression failed"},
  };
  for (const Case& k : cases) {
    // New memory for each row keeps the zero check on the destination independent of earlier rows.
    Calls d;
    d.put(0x10000, k.bytes);
    // The log is shared by all rows, so the count is compared with its value just before the call.
    const std::size_t before = log.count(k.warning);
    EXPECT_EQ(d.call(0xC1, {I(0x30000), I(0x10000)}).value()->as_int(), 0) << k.name;
    EXPECT_EQ(log.count(k.warning), before + 1) << k.name;
    EXPECT_EQ(d.get(0x30000, 16), Bytes(16, 0)) << k.name;
  }
  // An unresolvable header fails the call.
  EXPECT_FALSE(c.call(0xC1, {I(0x30000), I(0x30000000)}));
}

TEST(SdcCalls, GeneralDecoderSniffsTheData) {
  // Plain bytes are copied, overlapping ranges included; the job delivers the count.
  Calls c;
  c.put(0x1000, Bytes{1, 2, 3, 4, 5, 6, 7, 8});
  ASSERT_TRUE(c.call(0xCF, {I(0x1002), I(0x1000), I(6)}));
  EXPECT_EQ(c.thread.procedure.name, "DCProcDecodeData");
  EXPECT_EQ(c.thread.procedure.outputs[0], 6);
  // A plain ascending byte copy would read bytes it had already overwritten and leave 1, 2, 1, 2,
  // 1, 2, 1, 2. The expected bytes need the source preserved as if copied through a buffer.
  EXPECT_EQ(c.get(0x1000, 8), (Bytes{1, 2, 1, 2, 3, 4, 5, 6}));

  struct Case {
    std::string name;
    Bytes bytes;
    std::int32_t requested;
    std::int32_t delivered;
  };
  const Bytes data = text_bytes(400);
  Bytes dsc_short = {'D', 'S', 'C', ' ', 'F', 'O', 'R', 'M', 'A', 'T', ' ', '1', '.', '0', '0'};
  dsc_short.resize(20, 0);
  Bytes dsc_huge = dsc_short;
  dsc_huge.resize(32, 0);
  // One byte over the limit: 64 MiB is 0x4000000.
  platform::store_le<std::uint32_t>(dsc_huge.data() + 20, 0x4000001);
  const Bytes dsc = archive::fixtures::encode_dsc(data);
  const Bytes dsc_damaged(dsc.begin(), dsc.end() - 8);  // the last symbols are missing
  // Recognised formats never fall back to plain copying: the 20-byte DSC row delivers 0, not 20.
  // For plain bytes the requested length decides, and zero or less copies nothing.
  const Case cases[] = {
      {"SDC ignores the length", encode_sdc_container(data, 1), -5, 400},
      {"negative length", Bytes{9, 9}, -1, 0},
      {"zero length", Bytes{9, 9}, 0, 0},
      {"DSC of 20 bytes", dsc_short, 20, 0},
      {"DSC over 64 MiB", dsc_huge, 32, 0},
      {"DSC payload", dsc, static_cast<std::int32_t>(dsc.size()), 400},
      {"damaged DSC", dsc_damaged, static_cast<std::int32_t>(dsc_damaged.size()), 0},
  };
  for (const Case& k : cases) {
    Calls d;
    d.put(0x1000, k.bytes);
    // Bad content is no failed call: it succeeds and its job delivers 0.
    ASSERT_TRUE(d.call(0xCF, {I(0x8000), I(0x1000), I(k.requested)})) << k.name;
    EXPECT_EQ(d.thread.procedure.outputs[0], k.delivered) << k.name;
    if (k.delivered == 400) {
      EXPECT_EQ(d.get(0x8000, 400), data) << k.name;  // SDC and DSC unpack the text
    }
  }
  // A source range outside memory fails.
  EXPECT_FALSE(c.call(0xCF, {I(0x8000), I(0x30000000), I(64)}));
}

}  // namespace
}  // namespace quillmere::vm
