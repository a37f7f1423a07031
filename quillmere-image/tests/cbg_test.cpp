// The CBG container and its coding primitives: header parsing, readers, the Huffman tree, zero runs,
// averaging, the checksum and the version-1 body's guards.

#include "quillmere-image/src/cbg.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/bytes/checked.hpp"
#include "platform/bytes/scramble.hpp"
#include "quillmere-image/src/cbg_encode.hpp"
#include "quillmere-image/src/image.hpp"
#include "quillmere-image/tests/fixtures/test_pictures.hpp"

using namespace quillmere::image;
using Bytes = std::vector<std::uint8_t>;

namespace {

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

Bytes mt_header(std::uint32_t width, std::uint32_t height, std::uint32_t strip_rows, std::uint32_t depth) {
  Bytes b(48, 0);
  std::memcpy(b.data(), kCbgMtMagic.data(), 16);
  quillmere::platform::store_le<std::uint32_t>(b.data() + 16, width);
  quillmere::platform::store_le<std::uint32_t>(b.data() + 20, height);
  quillmere::platform::store_le<std::uint32_t>(b.data() + 24, strip_rows);
  quillmere::platform::store_le<std::uint32_t>(b.data() + 28, depth);
  return b;
}

Bytes small_v1_file(std::uint32_t key = 0x12345678) {
  const Bytes pixels = quillmere::image::testing::make_pattern(9, 7, 3, 5);
  return *encode_cbg_v1(CbgImageRecord{9, 7, 24}, pixels, key);
}

// Zero-run expansion one byte at a time, straight from the rule: alternating copy and zero runs
// (copy first), LEB128 lengths into 64 bits; stop silently on a length cut short, a run past the end
// of the output or literals past the end of the input, and when the output is full.
Bytes expand_by_the_rule(const Bytes& runs, std::size_t size) {
  Bytes out(size, 0);
  std::size_t in = 0;
  std::size_t pos = 0;
  bool copy = true;
  while (pos < size) {
    std::uint64_t length = 0;
    unsigned shift = 0;
    bool complete = false;
    while (in < runs.size() && !complete) {
      const std::uint8_t byte = runs[in++];
      if (shift < 64) length |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
      shift += 7;
      complete = (byte & 0x80) == 0;
    }
    if (!complete || length > size - pos) break;
    if (copy) {
      if (length > runs.size() - in) break;
      for (std::uint64_t i = 0; i < length; ++i) out[pos + i] = runs[in++];
    }
    pos += static_cast<std::size_t>(length);
    copy = !copy;
  }
  return out;
}

// Run data as pictures give it: residuals that are zero about half the time, zero-run coded.
Bytes picture_like_runs(std::mt19937& rng, std::size_t residuals) {
  Bytes plain(residuals);
  for (auto& b : plain) {
    const unsigned pick = rng() % 16;
    b = pick < 8 ? 0 : pick < 15 ? static_cast<std::uint8_t>(rng() % 5 - 2) : static_cast<std::uint8_t>(rng());
  }
  // Now and then a long flat stretch (a multi-byte zero run) or a long busy one (a long copy run).
  if (residuals > 400 && rng() % 2 == 0) std::fill_n(plain.begin() + rng() % 200, 150 + rng() % 100, 0);
  if (residuals > 400 && rng() % 2 == 0)
    for (std::size_t i = rng() % 200, n = 100 + rng() % 100; n > 0; --n, ++i) plain[i] = static_cast<std::uint8_t>(1 + rng() % 255);
  return encode_cbg_zero_runs(plain);
}

// `count` symbols by one tree walk each, up to the first error.
struct Walked {
  Bytes symbols;
  std::optional<std::string> error;
};

Walked walk_each_symbol(std::span<const CbgHuffmanNode> tree, const Bytes& bits, std::uint64_t count) {
  Walked walked;
  CbgBitReader reader(CbgCursor{bits, 0});
  for (std::uint64_t i = 0; i < count && !walked.error; ++i) {
    auto symbol = decode_cbg_huffman_symbol(tree, reader);
    if (symbol)
      walked.symbols.push_back(static_cast<std::uint8_t>(*symbol));
    else
      walked.error = symbol.error().message;
  }
  return walked;
}

Bytes reverse_bits_of_each_byte(Bytes bytes) {
  for (auto& b : bytes) {
    std::uint8_t r = 0;
    for (int i = 0; i < 8; ++i) r = static_cast<std::uint8_t>(r | (((b >> i) & 1) << (7 - i)));
    b = r;
  }
  return bytes;
}

}  // namespace

TEST(CbgHeader, ParsesOrRefusesEachForm) {
  struct Case {
    const char* name;
    Bytes bytes;
    ImageErrorKind kind;
    std::string message;
  };
  Bytes v1_47 = bytes_of("CompressedBG___");
  v1_47.resize(47, 0);
  Bytes mt_short = bytes_of(std::string_view("CompressedBG_MT\0", 16));
  mt_short.resize(47, 0);
  const Case cases[] = {
      {"empty", {}, ImageErrorKind::Unsupported, "missing CompressedBG___ header"},
      {"15-byte magic", bytes_of("CompressedBG___"), ImageErrorKind::Invalid, "truncated CompressedBG header"},
      {"15 other bytes", bytes_of("CompressedBG__X"), ImageErrorKind::Unsupported, "missing CompressedBG___ header"},
      {"47-byte v1", v1_47, ImageErrorKind::Invalid, "truncated CompressedBG header"},
      {"47-byte MT", mt_short, ImageErrorKind::Invalid, "truncated CompressedBG_MT header"},
      {"MT strip 0", mt_header(640, 480, 0, 32), ImageErrorKind::Invalid,
       "invalid CompressedBG_MT dimensions: 640x480 strip=0"},
      {"not CBG", Bytes(64, 'x'), ImageErrorKind::Unsupported, "missing CompressedBG___ header"},
  };
  for (const Case& c : cases) {
    auto header = parse_cbg_header(c.bytes);
    ASSERT_FALSE(header) << c.name;
    EXPECT_EQ(header.error().kind, c.kind) << c.name;
    EXPECT_EQ(header.error().message, c.message) << c.name;
  }

  Bytes file = small_v1_file();
  file[15] = 'Z';  // only 15 magic bytes are compared
  auto v1 = parse_cbg_header(file);
  ASSERT_TRUE(v1);
  EXPECT_EQ(v1->version, 1u);
  EXPECT_EQ(v1->width, 9u);
  EXPECT_EQ(v1->height, 7u);
  EXPECT_EQ(v1->bits_per_pixel, 24u);
  EXPECT_EQ(v1->key, 0x12345678u);

  auto mt = parse_cbg_header(mt_header(640, 480, 16, 24));
  ASSERT_TRUE(mt);
  EXPECT_EQ(mt->version, 3u);
  EXPECT_FALSE(mt->key.has_value());
  EXPECT_EQ(mt->bits_per_pixel, 24u);
}

TEST(CbgReaders, VarintsFollowTheFiveByteRule) {
  struct Case {
    Bytes bytes;
    std::optional<std::uint32_t> value;
    const char* error;
  };
  const Case cases[] = {
      {{0x05}, 5, nullptr},
      {{0x80, 0x01}, 128, nullptr},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, 0xFFFFFFFF, nullptr},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, 0xFFFFFFFF, nullptr},  // fifth byte's high bits are dropped
      {{0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, std::nullopt, "CBG variable int is too long"},
      {{0x80, 0x80, 0x80, 0x80, 0x80}, std::nullopt, "CBG stream exhausted"},
      {{0x80}, std::nullopt, "CBG stream exhausted"},
      {{}, std::nullopt, "CBG stream exhausted"},
  };
  for (const Case& c : cases) {
    CbgCursor cursor{c.bytes, 0};
    auto v = read_cbg_varint(cursor);
    if (c.value) {
      ASSERT_TRUE(v) << v.error().message;
      EXPECT_EQ(*v, *c.value);
    } else {
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error().message, c.error);
    }
  }

  const Bytes four{1, 2, 3, 4, 5};
  CbgCursor cursor{four, 0};
  EXPECT_EQ(*read_cbg_u32(cursor), 0x04030201u);
  EXPECT_EQ(read_cbg_u32(cursor).error().message, "CBG stream exhausted");
  EXPECT_EQ(read_cbg_bytes(cursor, ~0ull).error().message, "CBG stream exhausted");

  // A hostile count fails on the data, not on an allocation of a billion entries.
  CbgCursor few{four, 0};
  auto many = read_cbg_varints(few, 1'000'000'000);
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().message, "CBG stream exhausted");
}

namespace {

std::vector<std::uint32_t> decode_all(const std::vector<CbgHuffmanNode>& tree, const Bytes& bits, std::size_t count) {
  CbgBitReader reader(CbgCursor{bits, 0});
  std::vector<std::uint32_t> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(*decode_cbg_huffman_symbol(tree, reader));
  return out;
}

}  // namespace

TEST(CbgHuffman, WorkedExamplesOfBothVariants) {
  const std::vector<std::uint32_t> weights{5, 2, 1};
  auto v1 = build_cbg_huffman_tree(weights, CbgTreeVariant::Version1);
  ASSERT_TRUE(v1);
  ASSERT_EQ(v1->size(), 5u);
  EXPECT_EQ((*v1)[3].child, (std::array<std::uint32_t, 2>{2, 1}));
  EXPECT_EQ((*v1)[3].weight, 3u);
  EXPECT_EQ((*v1)[4].child, (std::array<std::uint32_t, 2>{3, 0}));
  // Codes 0 = 1, 1 = 01, 2 = 00: the bits 1 01 00 decode to 0, 1, 2.
  EXPECT_EQ(decode_all(*v1, {0b10100000}, 3), (std::vector<std::uint32_t>{0, 1, 2}));

  auto v2 = build_cbg_huffman_tree(weights, CbgTreeVariant::Version2);
  ASSERT_TRUE(v2);
  ASSERT_EQ(v2->size(), 5u);
  EXPECT_EQ((*v2)[3].child, (std::array<std::uint32_t, 2>{2, 0}));  // node 1 is skipped on the second pick
  EXPECT_EQ((*v2)[4].child, (std::array<std::uint32_t, 2>{1, 3}));

  // All weights zero: one extra node whose children are both symbol 0; one bit per symbol.
  const std::vector<std::uint32_t> zeros(256, 0);
  auto flat = build_cbg_huffman_tree(zeros, CbgTreeVariant::Version1);
  ASSERT_TRUE(flat);
  EXPECT_EQ(flat->size(), 257u);
  const Bytes byte{0x5A};
  CbgBitReader reader(CbgCursor{byte, 0});
  for (int i = 0; i < 8; ++i) EXPECT_EQ(*decode_cbg_huffman_symbol(*flat, reader), 0u);
  EXPECT_EQ(decode_cbg_huffman_symbol(*flat, reader).error().message, "CBG stream exhausted");
}

TEST(CbgHuffman, HostileWeightsCannotLoopTheBuilder) {
  // The wrapping total is 0xFFFFFFFF, which merging (that never takes weight 0xFFFFFFFF) can't reach.
  std::vector<std::uint32_t> weights(256, 0);
  weights[0] = weights[1] = 0xFFFFFFFF;
  weights[2] = 1;
  auto tree = build_cbg_huffman_tree(weights, CbgTreeVariant::Version1);
  ASSERT_FALSE(tree);
  EXPECT_EQ(tree.error().kind, ImageErrorKind::Invalid);

  for (auto variant : {CbgTreeVariant::Version1, CbgTreeVariant::Version2}) {
    std::vector<std::uint32_t> big(256, 0xFFFFFFFF);
    big[7] = 3;
    auto t = build_cbg_huffman_tree(big, variant);
    if (t) {
      EXPECT_LE(t->size(), 511u);
    }
  }
}

TEST(CbgHuffman, MissingChildIsOutOfRange) {
  // One used symbol: the root's second child is missing.
  auto tree = build_cbg_huffman_tree(std::vector<std::uint32_t>{0, 3}, CbgTreeVariant::Version1);
  ASSERT_TRUE(tree);
  EXPECT_EQ(decode_all(*tree, {0x00}, 1), (std::vector<std::uint32_t>{1}));
  const Bytes one_bit{0x80};
  CbgBitReader one(CbgCursor{one_bit, 0});
  EXPECT_EQ(decode_cbg_huffman_symbol(*tree, one).error().message, "CBG Huffman node out of range");
}

TEST(CbgZeroRuns, ExpandAndStopSilentlyOnDamage) {
  struct Case {
    const char* name;
    Bytes runs;
    std::size_t size;
    Bytes expected;
  };
  const Case cases[] = {
      {"worked example", {0x02, 0xAA, 0xBB, 0x03, 0x01, 0xCC}, 6, {0xAA, 0xBB, 0, 0, 0, 0xCC}},
      {"empty runs switch type", {0x00, 0x02, 0x01, 0x07}, 3, {0, 0, 7}},
      {"zero run past the end", {0x01, 0x09, 0x05}, 3, {9, 0, 0}},
      {"literals missing", {0x03, 0x09}, 3, {0, 0, 0}},
      {"length cut short", {0x01, 0x09, 0x80}, 3, {9, 0, 0}},
      {"multi-byte length", {0x00, 0x81, 0x01, 0x01, 0x05}, 130, [] {
         Bytes b(130, 0);
         b[129] = 5;
         return b;
       }()},
  };
  for (const Case& c : cases) {
    Bytes out(c.size, 0);
    expand_cbg_zero_runs(c.runs, out);
    EXPECT_EQ(out, c.expected) << c.name;
  }
}

TEST(CbgZeroRuns, WholeAndPiecewiseExpansionFollowTheRule) {
  // Run data, random bytes or picture-like and then damaged (cut lengths, runs past the output,
  // missing literals, a changed byte), expanded in one go and fed in random pieces (single bytes
  // included): both give what the byte-at-a-time rule gives, for short runs and long ones alike.
  std::mt19937 rng(5);
  for (int round = 0; round < 800; ++round) {
    Bytes runs;
    std::size_t size = 0;
    if (round % 2 == 0) {
      const int count = static_cast<int>(rng() % 12);
      for (int i = 0; i < count; ++i) {
        std::uint32_t length = rng() % 4 == 0 ? rng() % 300 : rng() % 9;
        do {
          runs.push_back(static_cast<std::uint8_t>((length & 0x7F) | (length > 0x7F ? 0x80 : 0)));
          length >>= 7;
        } while (length != 0);
        const std::uint32_t literals = rng() % 6;
        for (std::uint32_t k = 0; k < literals; ++k) runs.push_back(static_cast<std::uint8_t>(rng()));
      }
      if (rng() % 3 == 0 && !runs.empty()) runs.resize(rng() % runs.size());
      size = rng() % 400;
    } else {
      const std::size_t residuals = rng() % 4 == 0 ? 2000 + rng() % 3000 : rng() % 300;
      runs = picture_like_runs(rng, residuals);
      size = residuals;
      switch (rng() % 5) {
        case 0: break;
        case 1: size = rng() % (residuals + 1); break;
        case 2: size = residuals + rng() % 40; break;
        case 3: runs.resize(rng() % (runs.size() + 1)); break;
        case 4:
          if (!runs.empty()) runs[rng() % runs.size()] = static_cast<std::uint8_t>(rng());
          break;
      }
    }
    const Bytes expected = expand_by_the_rule(runs, size);
    Bytes whole(size, 0);
    expand_cbg_zero_runs(runs, whole);
    EXPECT_EQ(whole, expected) << round;
    Bytes pieces(size, 0);
    CbgZeroRunExpander expander(pieces, runs.size());
    for (std::size_t at = 0; at < runs.size();) {
      const unsigned kind = rng() % 3;
      const std::size_t want = kind == 0 ? 1 : kind == 1 ? 1 + rng() % 40 : 17 + rng() % 300;
      const std::size_t n = std::min<std::size_t>(runs.size() - at, want);
      expander.feed(std::span<const std::uint8_t>(runs).subspan(at, n));
      at += n;
    }
    EXPECT_EQ(pieces, expected) << round;
  }

  // The declared input length decides whether literals are there, whatever is fed: five literals
  // after their length need six bytes.
  Bytes runs{5, 1, 2, 3, 4, 5, 0, 2, 6, 7};
  runs.resize(40, 9);
  for (std::uint64_t total : {5u, 40u}) {
    Bytes out(40, 0);
    CbgZeroRunExpander expander(out, total);
    expander.feed(runs);
    EXPECT_EQ(out, total == 5 ? Bytes(40, 0) : expand_by_the_rule(runs, 40)) << total;
  }
}

TEST(CbgHuffman, VersionOneTreesPickAsTheLinearScanDoes) {
  // The builder keeps its version-1 candidates in a heap; the trees must be those of the plain rule:
  // scan every node from index 0 with the bound 0xFFFFFFFF, replace only on a strictly smaller weight.
  auto scan_build = [](const std::vector<std::uint32_t>& weights) {
    std::vector<CbgHuffmanNode> nodes;
    std::uint32_t total = 0;
    for (std::uint32_t w : weights) {
      nodes.push_back(CbgHuffmanNode{{kCbgNoNode, kCbgNoNode}, w, w != 0, false});
      total += w;
    }
    if (total == 0) {
      nodes.push_back(CbgHuffmanNode{{0, 0}, 0, false, true});
      return std::optional(nodes);
    }
    const std::size_t max_nodes = weights.size() + std::max<std::size_t>(weights.size(), 2) - 1;
    for (;;) {
      if (nodes.size() >= max_nodes) return std::optional<std::vector<CbgHuffmanNode>>{};
      std::uint32_t merged = 0;
      std::array<std::uint32_t, 2> picks{};
      for (auto& pick : picks) {
        std::uint32_t bound = 0xFFFFFFFF;
        pick = kCbgNoNode;
        for (std::size_t i = 0; i < nodes.size(); ++i)
          if (nodes[i].valid && nodes[i].weight < bound) {
            bound = nodes[i].weight;
            pick = static_cast<std::uint32_t>(i);
          }
        if (pick != kCbgNoNode) {
          nodes[pick].valid = false;
          merged += nodes[pick].weight;
        }
      }
      nodes.push_back(CbgHuffmanNode{picks, merged, true, true});
      if (merged >= total) return std::optional(nodes);
    }
  };
  std::mt19937 rng(13);
  for (int round = 0; round < 300; ++round) {
    std::vector<std::uint32_t> weights(1 + rng() % 256, 0);
    const unsigned mix = rng() % 4;  // plain, with zeros, with wrapping sums, with unpickable weights
    for (auto& w : weights) {
      w = rng() % 5;  // many ties
      if (mix == 1 && rng() % 3 == 0) w = 0;
      if (mix == 2 && rng() % 8 == 0) w = 0x80000000u + rng() % 16;
      if (mix == 3 && rng() % 40 == 0) w = 0xFFFFFFFF;
    }
    const auto expected = scan_build(weights);
    const auto tree = build_cbg_huffman_tree(weights, CbgTreeVariant::Version1);
    ASSERT_EQ(tree.has_value(), expected.has_value()) << round;  // both refuse a table that forms no tree
    if (!expected) continue;
    ASSERT_EQ(tree->size(), expected->size()) << round;
    for (std::size_t i = 0; i < tree->size(); ++i) {
      EXPECT_EQ((*tree)[i].child, (*expected)[i].child) << round << " node " << i;
      EXPECT_EQ((*tree)[i].weight, (*expected)[i].weight) << round << " node " << i;
      EXPECT_EQ((*tree)[i].valid, (*expected)[i].valid) << round << " node " << i;
    }
  }
}

TEST(CbgAveraging, ReconstructsFromLeftAndAbove) {
  Bytes grey{10, 5, 3, 4};
  average_cbg_pixels(grey, 2, 2, 2, 1);
  EXPECT_EQ(grey, (Bytes{10, 15, 13, 18}));

  // Two bytes per pixel, each byte predicted on its own lane; sums wrap modulo 256.
  Bytes pairs{200, 1, 100, 2, 0, 0, 10, 20};
  average_cbg_pixels(pairs, 2, 2, 4, 2);
  EXPECT_EQ(pairs, (Bytes{200, 1, 44, 3, 200, 1, 132, 22}));
}

TEST(CbgPixels, ConvertEachDepthAndRefuseOthers) {
  auto grey = cbg_pixels_to_rgba(2, 1, 8, Bytes{7, 9});
  EXPECT_EQ(grey->pixels, (Bytes{7, 7, 7, 255, 9, 9, 9, 255}));
  auto rgb565 = cbg_pixels_to_rgba(2, 1, 16, Bytes{0xFF, 0xFF, 0x10, 0x84});
  EXPECT_EQ(rgb565->pixels, (Bytes{255, 255, 255, 255, 131, 129, 131, 255}));
  auto short_input = cbg_pixels_to_rgba(2, 1, 32, Bytes{1, 2, 3, 4, 5});
  EXPECT_EQ(short_input->pixels, (Bytes{3, 2, 1, 4, 0, 0, 0, 0}));
  for (std::uint32_t depth : {0u, 4u, 12u}) {
    auto r = cbg_pixels_to_rgba(2, 1, depth, Bytes{1, 2});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "CBG bpp " + std::to_string(depth) + " is not supported");
  }
  EXPECT_FALSE(cbg_pixels_to_rgba(20000, 1, 8, Bytes{}));
}

TEST(CbgV1, TamperedPrefixFailsTheChecksumBeforeDecoding) {
  Bytes file = small_v1_file(0xCAFEF00D);
  const std::uint8_t sum = file[0x2C];
  const std::uint8_t xr = file[0x2D];
  quillmere::platform::ScrambleGenerator generator(0xCAFEF00D);
  const std::uint8_t plain = static_cast<std::uint8_t>(file[0x30] - generator.next());
  file[0x30] = static_cast<std::uint8_t>(file[0x30] + 1);
  file.resize(0x30 + 256 + 2);  // the Huffman stream is cut short too; the checksum must fail first
  auto decoded = decode_image(file);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().kind, ImageErrorKind::Invalid);
  EXPECT_EQ(decoded.error().message,
            fmt::format("CBG checksum mismatch: sum={} expected={} xor={} expected={}",
                        static_cast<std::uint8_t>(sum + 1), sum,
                        static_cast<std::uint8_t>(xr ^ plain ^ static_cast<std::uint8_t>(plain + 1)), xr));
}

TEST(CbgV1, GuardsRefuseBeforeAllocating) {
  // Symbol count far beyond the data: the stream runs out, no 4 GiB buffer is made.
  Bytes file = small_v1_file();
  quillmere::platform::store_le<std::uint32_t>(file.data() + 0x20, 0xFFFFFFF0);
  EXPECT_EQ(decode_image(file).error().message, "CBG stream exhausted");

  // Depth below 8 through the body reader (no depth gate on that path).
  Bytes shallow = small_v1_file();
  quillmere::platform::store_le<std::uint32_t>(shallow.data() + 0x14, 4);
  auto reader = open_cbg_body(shallow);
  ASSERT_TRUE(reader);
  EXPECT_EQ(decode_cbg_v1_body(*reader).error().message, "CBG v1 pixel size is zero");

  // Width beyond the picture budget.
  Bytes wide = small_v1_file();
  quillmere::platform::store_le<std::uint16_t>(wide.data() + 0x10, 20000);
  auto refused = decode_image(wide);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ImageErrorKind::Invalid);
  EXPECT_NE(refused.error().message.find("20000x7"), std::string::npos) << refused.error().message;

  // The body reader needs the full header and the "CompressedBG___" magic.
  EXPECT_EQ(open_cbg_body(Bytes(47, 0)).error().message, "missing CompressedBG___ header");
}

TEST(CbgHuffman, TableDecoderMatchesTheBitByBitWalk) {
  // Random weight tables (sparse, skewed, with zeros) and random bit streams: the lookup-table decoder
  // must give the same symbols and the same first error as one tree walk per symbol, and decoding
  // straight into pixels what expanding those symbols gives. The last rounds are streams of many
  // thousand symbols, which the decoder hands on in several pieces (the first of them runs out).
  std::mt19937 rng(77);
  for (int round = 0; round < 312; ++round) {
    const bool long_stream = round >= 300;
    std::vector<std::uint32_t> weights(256, 0);
    const int used = 1 + static_cast<int>(rng() % 256);
    for (int i = 0; i < used; ++i) weights[rng() % 256] = 1 + (rng() % 4 == 0 ? rng() % 100000 : rng() % 7);
    auto tree = build_cbg_huffman_tree(weights, CbgTreeVariant::Version1);
    ASSERT_TRUE(tree);
    if (round % 10 == 0) (*tree)[tree->size() - 1].child[1] = 9999;  // a damaged tree: out-of-range child
    Bytes bits(long_stream ? 20000 + rng() % 20000 : rng() % 64);
    for (auto& b : bits) b = static_cast<std::uint8_t>(rng());
    const std::uint64_t count = !long_stream ? rng() % 600 : round % 3 == 0 ? 400000 : 20000 + rng() % 40000;

    const auto [expected, expected_error] = walk_each_symbol(*tree, bits, count);
    auto fast = decode_cbg_symbol_stream(*tree, bits, count, CbgBitOrder::MsbFirst);
    if (expected_error) {
      ASSERT_FALSE(fast) << round;
      EXPECT_EQ(fast.error().message, *expected_error) << round;
    } else {
      ASSERT_TRUE(fast) << round << ": " << fast.error().message;
      EXPECT_EQ(*fast, expected) << round;
    }

    // Least significant bit first is the same stream with every byte's bits reversed.
    const Bytes reversed = reverse_bits_of_each_byte(bits);
    auto lsb = decode_cbg_symbol_stream(*tree, reversed, count, CbgBitOrder::LsbFirst);
    ASSERT_EQ(lsb.has_value(), fast.has_value()) << round;
    if (lsb) {
      EXPECT_EQ(*lsb, *fast) << round;
    }

    const Bytes expanded = expand_by_the_rule(expected, long_stream ? 60000 : 700);
    for (CbgBitOrder order : {CbgBitOrder::MsbFirst, CbgBitOrder::LsbFirst}) {
      Bytes pixels(expanded.size(), 0);
      auto direct = decode_cbg_symbols_to_pixels(*tree, order == CbgBitOrder::MsbFirst ? bits : reversed, count, order,
                                                 pixels);
      if (expected_error) {
        ASSERT_FALSE(direct) << round;
        EXPECT_EQ(direct.error().message, *expected_error) << round;
      } else {
        ASSERT_TRUE(direct) << round << ": " << direct.error().message;
        EXPECT_EQ(pixels, expanded) << round;
      }
    }
  }
}

TEST(CbgHuffman, ShortCodesDecodeAsTheBitByBitWalk) {
  // Picture-like streams give codes of one to a few bits, several of which the decoder takes in one
  // lookup, with rare symbols of codes longer than a lookup among them. In both bit orders, intact
  // and damaged (stream cut, more symbols asked than coded, an out-of-range child, flipped bits): the
  // same symbols and the same first error as one tree walk per symbol, and decoding straight into
  // pixels gives those symbols expanded by the rule.
  std::mt19937 rng(31);
  for (int round = 0; round < 150; ++round) {
    const std::size_t residuals = round % 4 == 0 ? 30000 + rng() % 30000 : rng() % 3000;
    Bytes symbols;
    if (round % 3 == 2) {
      // Plain symbols, each half as likely as the one before: codes of 1, 2, 3 ... bits.
      symbols.resize(residuals);
      for (auto& s : symbols) s = static_cast<std::uint8_t>(std::min(std::countr_one(rng()), 40));
    } else {
      symbols = picture_like_runs(rng, residuals);
    }
    auto counts = cbg_symbol_counts(symbols);
    for (auto& s : symbols)
      if (rng() % 500 == 0) s = static_cast<std::uint8_t>(200 + rng() % 56);  // rare: long codes
    for (std::uint8_t s : symbols) counts[s] += counts[s] == 0 ? 1 : 0;
    const std::vector<std::uint32_t> weights(counts.begin(), counts.end());
    auto tree = build_cbg_huffman_tree(weights, CbgTreeVariant::Version1);
    ASSERT_TRUE(tree);
    auto codes = cbg_tree_codes(*tree, 256);
    ASSERT_TRUE(codes);
    Bytes bits;
    CbgMsbBitWriter writer(bits);
    for (std::uint8_t s : symbols) writer.put((*codes)[s]);
    writer.finish();

    std::uint64_t count = symbols.size();
    switch (round % 5) {
      case 0: break;
      case 1: bits.resize(rng() % (bits.size() + 1)); break;
      case 2: count += 1 + rng() % 60; break;
      case 3: (*tree)[256 + rng() % (tree->size() - 256)].child[rng() % 2] = 9999; break;
      case 4:
        for (int flips = 0; flips < 3 && !bits.empty(); ++flips) bits[rng() % bits.size()] ^= 1u << (rng() % 8);
        break;
    }

    const auto [expected, expected_error] = walk_each_symbol(*tree, bits, count);
    if (round % 5 == 0) {
      ASSERT_EQ(expected, symbols) << round;
    }
    const Bytes reversed = reverse_bits_of_each_byte(bits);
    const Bytes expanded = expand_by_the_rule(expected, residuals + round % 7);
    for (CbgBitOrder order : {CbgBitOrder::MsbFirst, CbgBitOrder::LsbFirst}) {
      const Bytes& stream = order == CbgBitOrder::MsbFirst ? bits : reversed;
      auto decoded = decode_cbg_symbol_stream(*tree, stream, count, order);
      Bytes pixels(expanded.size(), 0);
      auto direct = decode_cbg_symbols_to_pixels(*tree, stream, count, order, pixels);
      if (expected_error) {
        ASSERT_FALSE(decoded) << round;
        EXPECT_EQ(decoded.error().message, *expected_error) << round;
        ASSERT_FALSE(direct) << round;
        EXPECT_EQ(direct.error().message, *expected_error) << round;
      } else {
        ASSERT_TRUE(decoded) << round << ": " << decoded.error().message;
        EXPECT_EQ(*decoded, expected) << round;
        ASSERT_TRUE(direct) << round << ": " << direct.error().message;
        EXPECT_EQ(pixels, expanded) << round;
      }
    }
  }
}
