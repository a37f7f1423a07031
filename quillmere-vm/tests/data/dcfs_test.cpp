// DCFS record arrays: the runs our encoder writes, the decoder's warnings and limits, and the two calls
// that pack an array from VM memory and rebuild it there.

#include "quillmere-vm/src/data/dcfs.hpp"

#include <gtest/gtest.h>

#include "platform/bytes/checked.hpp"
#include "quillmere-vm/src/data/sdc.hpp"
#include "quillmere-vm/tests/data/data_calls.hpp"
#include "quillmere-vm/tests/log_capture.hpp"

namespace quillmere::vm {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::DataCalls;
using testing::I;

// Builds a header with no records behind it. The resize makes room, filled with zeros, before the
// two little-endian stores at offsets 16 and 20, which could otherwise land past the end of the
// vector.
Bytes header(std::uint32_t size, std::uint32_t count) {
  Bytes out(kDcfsMagic.begin(), kDcfsMagic.end());
  out.resize(kDcfsHeaderSize);
  platform::store_le<std::uint32_t>(out.data() + 16, size);
  platform::store_le<std::uint32_t>(out.data() + 20, count);
  return out;
}

// The first argument is taken by value, so appending to a shared image such as `good` leaves the
// caller's copy as it was.
Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// `count` records of `size` bytes, record k filled from byte k * 7.
Bytes sample_records(std::uint32_t size, std::uint32_t count) {
  Bytes out(std::size_t{size} * count);
  // Each third byte also adds its own index, so a record is not one repeated value. With size 8,
  // byte 8 is 7 and byte 9 is 7 + 9 = 16.
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>((i / size) * 7 + (i % 3 == 0 ? i : 0));
  return out;
}

TEST(DcfsImage, RunsOfOurEncoder) {
  // Identical records cost one length each (the record size itself when below 128).
  const Bytes same = {1, 2, 3, 4, 5, 1, 2, 3, 4, 5, 1, 2, 3, 4, 5};
  EXPECT_EQ(encode_dcfs_image(same, 5, 3), concat(header(5, 3), {1, 2, 3, 4, 5, 5, 5}));
  // A first byte that changed: kept 0, literal 1 and the byte, kept S - 1.
  const Bytes first = {1, 2, 3, 4, 9, 2, 3, 4};
  EXPECT_EQ(encode_dcfs_image(first, 4, 2), concat(header(4, 2), {1, 2, 3, 4, 0, 1, 9, 3}));
  // Lengths past 127 take two bytes.
  Bytes big(2 * 200, 0);
  // 200 is 72 + 1 * 128, so the low seven bits with the continuation bit give 0xC8 and the rest
  // gives 0x01. The first record is stored raw; the second is a single kept run.
  EXPECT_EQ(encode_dcfs_image(big, 200, 2), concat(concat(header(200, 2), Bytes(200, 0)), {0xC8, 0x01}));

  // One record alone has no run stream at all, so the 1 by 1 pair covers an image that ends right
  // after its raw record.
  for (const auto& [size, count] : {std::pair{1u, 1u}, std::pair{3u, 50u}, std::pair{64u, 9u}}) {
    const Bytes records = sample_records(size, count);
    const auto back = decode_dcfs_image(encode_dcfs_image(records, size, count), 0);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(back->records, records);
    EXPECT_EQ(back->record_count, count);
  }
}

// Lengths hold seven bits per byte, lowest first, with the top bit set while more follow: 0x80
// 0x01 is 0 + (1 << 7) = 128. Nine bytes fill 63 bits, so only the lowest bit of the tenth still
// fits in 64. Ten bytes that all ask for another are an overflow, not a truncation.
TEST(DcfsImage, RunLengths) {
  struct Case {
    Bytes bytes;
    std::uint64_t value;
    std::string error;
  };
  const Case cases[] = {
      {{0x05}, 5, ""},
      {{0x80, 0x01}, 128, ""},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, 0xFFFFFFFFFFFFFFFFull, ""},  // bits past 64 drop
      {{}, 0, "truncated DCFS run length"},
      {{0x80}, 0, "truncated DCFS run length"},
      {Bytes(10, 0x80), 0, "DCFS run length overflow"},
  };
  for (const Case& c : cases) {
    std::size_t position = 0;
    const auto value = read_dcfs_run_length(c.bytes, position);
    if (c.error.empty()) {
      ASSERT_TRUE(value);
      EXPECT_EQ(*value, c.value);
      // The position is moved past the bytes read, which lets a caller read one length after
      // another from the same stream.
      EXPECT_EQ(position, c.bytes.size());
    } else {
      ASSERT_FALSE(value);
      EXPECT_EQ(value.error(), c.error);
    }
  }
}

TEST(DcfsImage, DefectsAndTheirWarnings) {
  const Bytes good = encode_dcfs_image(sample_records(8, 10), 8, 10);
  // The stream cut in the middle of record 5.
  std::size_t cut = kDcfsHeaderSize + 8;
  // Walks over records 1 to 4 to find where record 5 starts. Neighbouring sample records differ in
  // all eight bytes, so each takes a kept 0, a literal 8 and eight bytes: `cut` goes from 24 + 8 =
  // 32 to 72.
  for (int k = 1; k < 5; ++k) {
    bool kept = true;
    // Runs alternate between kept and literal until they cover the record's 8 bytes. Reading a
    // length already advances `cut`; only a literal run has data bytes to skip as well.
    for (std::uint64_t o = 0; o < 8; kept = !kept) {
      const auto n = read_dcfs_run_length(good, cut);
      o += *n;
      if (!kept) cut += *n;
    }
  }
  // The extra byte is the first run length of record 5, so the stream ends where its literal
  // length should follow.
  const Bytes in_record_five(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(cut + 1));
  // `logical` is the announced length handed to the decoder, with 0 for no padding. An empty
  // `field` checks the message alone.
  struct Case {
    std::string name;
    Bytes image;
    std::uint64_t logical;
    std::string message;
    std::string field;
    std::string value;
  };
  // Some numbers behind the cases: 65 * 1048576 is 68157440, just over the 67108864 of 64 MiB. The
  // header takes 24 bytes, so seven more make the 31 reported for the first record. In "claimed",
  // the raw record and two kept runs of 16 complete records 0 to 2, and record 3 finds nothing. In
  // "padding", zeros read as runs of length 0, which advance no record, until all 4096 bytes are
  // used up.
  const Case cases[] = {
      {"magic", concat(Bytes{'D', 'C', 'F', 'X'}, Bytes(20, 0)), 0, "DCFS structure magic mismatch", "decoded_header",
       "44434658000000000000000000000000"},
      {"short", Bytes(kDcfsMagic.begin(), kDcfsMagic.begin() + 10), 0, "DCFS structure magic mismatch", "", ""},
      {"size 0", header(0, 4), 0, "DCFS structure dimensions are invalid", "record_size", "0"},
      {"count 0", header(4, 0), 0, "DCFS structure dimensions are invalid", "record_count", "0"},
      {"above 64 MiB", header(65, 1 << 20), 0, "DCFS structure dimensions are invalid", "record_count", "1048576"},
      {"first record", concat(header(8, 2), Bytes(7, 1)), 0, "DCFS first record is truncated", "decoded_len", "31"},
      {"record 5", in_record_five, 0, "DCFS run-length stream is truncated", "record_index", "5"},
      {"boundary", concat(concat(header(4, 2), {1, 2, 3, 4}), {5}), 0, "DCFS run exceeds record boundary", "count", "5"},
      {"literal", concat(concat(header(4, 2), {1, 2, 3, 4}), {0, 3, 9}), 0, "DCFS literal run is truncated", "count", "3"},
      // 4,000,000 records of 16 bytes claimed over a stream of three.
      {"claimed", concat(concat(header(16, 4000000), Bytes(16, 1)), {16, 16}), 0, "DCFS run-length stream is truncated",
       "record_index", "3"},
      // Zeros padding a short image up to the announced length never finish a record.
      {"padding", concat(header(4, 3), {1, 2, 3, 4, 4}), 4096, "DCFS run-length stream is truncated", "input", "4096"},
  };
  for (const Case& c : cases) {
    const auto result = decode_dcfs_image(c.image, c.logical);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().message, c.message) << c.name;
    if (c.field.empty()) continue;
    bool found = false;
    for (const auto& [name, value] : result.error().fields)
      if (name == c.field) {
        found = true;
        EXPECT_EQ(value, c.value) << c.name;
      }
    EXPECT_TRUE(found) << c.name << " has no field " << c.field;
  }
  // Padding still serves the bytes of a literal run, and bytes after the last record are ignored.
  const auto padded = decode_dcfs_image(concat(header(4, 2), {1, 2, 3, 4, 2, 2}), 34);
  ASSERT_TRUE(padded);
  // The image is 30 bytes and is padded to 34. The kept run of 2 copies 1 and 2 from the record
  // before, and the literal run of 2 takes its bytes from the padding.
  EXPECT_EQ(padded->records, (Bytes{1, 2, 3, 4, 1, 2, 0, 0}));
  EXPECT_TRUE(decode_dcfs_image(concat(good, {0xFF, 0xFF}), 0));
}

TEST(DcfsCalls, EncodeThenDecodeThroughMemory) {
  DataCalls c;
  const Bytes records = sample_records(12, 40);
  c.put(0x10000, records);
  // The arguments are destination, source, record size and record count. The number of bytes
  // written comes back through the procedure's first output, not as the call's value.
  ASSERT_TRUE(c.call(0xC4, {I(0x20000), I(0x10000), I(12), I(40)}));
  ASSERT_EQ(c.thread.procedure.name, "CProcEncodeStruct");
  const auto length = static_cast<std::size_t>(c.thread.procedure.outputs[0]);
  const auto image = decode_sdc_container(c.get(0x20000, length));
  ASSERT_TRUE(image);
  EXPECT_EQ(*image, encode_dcfs_image(records, 12, 40));

  // Decoding runs on a second thread that receives only the container, so the records cannot come
  // from memory left by the encoder. The answer is the record count.
  DataCalls d;
  d.put(0x20000, c.get(0x20000, length));
  EXPECT_EQ(d.status(0xC5, {I(0x30000), I(0x20000)}), 40);
  EXPECT_EQ(d.get(0x30000, records.size()), records);

  // Negative dimensions write nothing; a zero one writes the empty container.
  DataCalls e;
  for (const auto& [size, count, delivered] : {std::tuple{-1, 4, 0}, std::tuple{4, -1, 0}, std::tuple{0, 9, 32}}) {
    ASSERT_TRUE(e.call(0xC4, {I(0x20000), I(0x10000), I(size), I(count)}));
    EXPECT_EQ(e.thread.procedure.outputs[0], delivered);
  }
  // A source that is not in memory fails the call.
  EXPECT_FALSE(e.call(0xC4, {I(0x20000), I(0x7FFFFFF0), I(16), I(16)}));
}

TEST(DcfsCalls, DamagedArraysWarnAndLeaveTheDestination) {
  const Bytes image = encode_dcfs_image(sample_records(8, 10), 8, 10);
  // Each case gets its own thread. The 128 bytes of 0xAA are more than the 80 of the full array,
  // so a partial write at the destination would show.
  const auto in_memory = [](const Bytes& container) {
    auto c = std::make_unique<DataCalls>();
    c->put(0x20000, container);
    c->put(0x30000, Bytes(128, 0xAA));
    return c;
  };
  struct Case {
    std::string name;
    Bytes container;
    std::string warning;
  };
  // Offset 24 of the container holds the decoded length it announces. A claim of 20 is below the
  // 24 bytes a DCFS header needs.
  Bytes wrong_length = encode_sdc_container(Bytes(10, 1), 3);
  platform::store_le<std::uint32_t>(wrong_length.data() + 24, 20);
  Bytes bigger_claim = encode_sdc_container(image, 5);
  // The claim is one byte less than the data really decodes to, so the last byte has no room.
  platform::store_le<std::uint32_t>(bigger_claim.data() + 24, static_cast<std::uint32_t>(image.size() - 1));
  const Case cases[] = {
      {"too small", wrong_length, "SDC/DCFS decoded length is too small"},
      {"not SDC", Bytes(64, 0x41), "SDC header magic mismatch"},
      {"exceeds allocation", bigger_claim, "SDC/DCFS outer decompression failed or exceeded its target allocation"},
      {"not DCFS", encode_sdc_container(Bytes(40, 7), 4), "DCFS structure magic mismatch"},
      {"cut", encode_sdc_container(Bytes(image.begin(), image.end() - 3), 6), "DCFS literal run is truncated"},
  };
  for (const Case& k : cases) {
    testing::LogCapture log;
    auto c = in_memory(k.container);
    // Damage is reported as the answer 0 with a warning, not as a failed call; `status` would
    // record a test failure for the latter.
    EXPECT_EQ(c->status(0xC5, {I(0x30000), I(0x20000)}), 0) << k.name;
    EXPECT_EQ(c->get(0x30000, 128), Bytes(128, 0xAA)) << k.name;
    EXPECT_EQ(log.count(k.warning), 1u) << k.name;
  }
  // A zero allocation answers 0 without a word.
  testing::LogCapture log;
  auto c = in_memory(Bytes(32, 0));
  EXPECT_EQ(c->status(0xC5, {I(0x30000), I(0x20000)}), 0);
  // This has to come before the next case, which writes to the same log.
  EXPECT_TRUE(log.events().empty());
  // A decoded image shorter than its allocation is padded with zeros and goes on.
  Bytes shorter = encode_sdc_container(image, 7);
  platform::store_le<std::uint32_t>(shorter.data() + 24, static_cast<std::uint32_t>(image.size() + 100));
  auto padded = in_memory(shorter);
  // The 100 added zeros lie after the last record, where the decoder ignores them, so all 10
  // records still arrive.
  EXPECT_EQ(padded->status(0xC5, {I(0x30000), I(0x20000)}), 10);
  EXPECT_EQ(log.count("SDC/DCFS decoded byte count differs from allocation; continuing like target"), 1u);
  EXPECT_EQ(log.count("SDC/DCFS structure decompressed"), 1u);
}

}  // namespace
}  // namespace quillmere::vm
