/*
 * Turns raw pixel rows into a Huffman-coded CBG file. encode_cbg_v1 runs the steps in a fixed
 * order: neighbour prediction, zero-run coding, byte counting, code building, then the header with
 * its scrambled prefix, and last the packed codes. The counts must come from the finished zero-run
 * stream, because the same numbers are written as the prefix and used to build the tree. The steps
 * pass their results on by value and share no state between calls.
 */
#include "quillmere-image/src/cbg_encode.hpp"

#include <cstring>

#include "platform/bytes/checked.hpp"
#include "platform/bytes/scramble.hpp"
#include "platform/error.hpp"
#include "quillmere-image/src/cbg.hpp"

namespace quillmere::image {

using platform::store_le;

// Bytes 6 and 7 are never stored to, so they keep the zero from the initialiser.
std::array<std::uint8_t, 16> CbgImageRecord::bytes() const {
  std::array<std::uint8_t, 16> out{};
  store_le<std::uint16_t>(out.data(), width);
  store_le<std::uint16_t>(out.data() + 2, height);
  store_le<std::uint16_t>(out.data() + 4, bits_per_pixel);
  store_le<std::uint16_t>(out.data() + 8, format_hint);
  store_le<std::uint16_t>(out.data() + 10, embedded_point);
  store_le<std::uint32_t>(out.data() + 12, spare);
  return out;
}

// Reads only the source pixels, never earlier residuals, so each difference is taken against true
// neighbours. Differences wrap modulo 256, which loses nothing because adding the prediction back
// wraps the same way.
std::vector<std::uint8_t> cbg_residuals(std::span<const std::uint8_t> pixels, std::uint32_t width,
                                        std::uint32_t rows, std::size_t stride, std::uint32_t bytes_per_pixel) {
  const std::size_t row_bytes = std::size_t{width} * bytes_per_pixel;
  std::vector<std::uint8_t> out(row_bytes * rows);
  for (std::size_t y = 0; y < rows; ++y) {
    const std::uint8_t* row = pixels.data() + y * stride;
    std::uint8_t* res = out.data() + y * row_bytes;
    // The first row has no row above: its first pixel is stored as it is, and later bytes subtract
    // the same channel of the pixel to the left.
    if (y == 0) {
      for (std::size_t i = 0; i < row_bytes; ++i)
        res[i] = static_cast<std::uint8_t>(i < bytes_per_pixel ? row[i] : row[i] - row[i - bytes_per_pixel]);
      continue;
    }
    const std::uint8_t* above = row - stride;
    for (std::size_t i = 0; i < row_bytes; ++i) {
      // The sum is formed in unsigned before halving, so it cannot wrap at 255. With left 10 and
      // above 13 the prediction is 11, and a pixel byte of 9 gives residual 254.
      const unsigned predicted = i < bytes_per_pixel ? above[i] : (unsigned{row[i - bytes_per_pixel]} + above[i]) >> 1;
      res[i] = static_cast<std::uint8_t>(row[i] - predicted);
    }
  }
  return out;
}

// Seven bits per byte, lowest group first, with the top bit set on every byte but the last. 300
// becomes AC 02, and 0 still takes one byte.
void append_cbg_varint(std::vector<std::uint8_t>& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}

// Runs alternate strictly, starting with a copy run, and carry no type marker. Residuals 5 0 7 0 0
// become 3, 5 0 7, 2. Input that starts with two zeros gets an empty copy run first, to keep the
// alternation. Later runs are never empty, so the loop always advances.
std::vector<std::uint8_t> encode_cbg_zero_runs(std::span<const std::uint8_t> residuals) {
  const std::size_t n = residuals.size();
  std::vector<std::uint8_t> out;
  out.reserve(n + n / 8 + 8);
  std::size_t i = 0;
  bool copy = true;
  while (i < n) {
    const std::size_t start = i;
    if (copy) {
      // Non-zero bytes, and single zeros that a non-zero byte follows.
      while (i < n && (residuals[i] != 0 || (i + 1 < n && residuals[i + 1] != 0))) ++i;
      append_cbg_varint(out, i - start);
      out.insert(out.end(), residuals.begin() + static_cast<std::ptrdiff_t>(start),
                 residuals.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      while (i < n && residuals[i] == 0) ++i;
      append_cbg_varint(out, i - start);
    }
    copy = !copy;
  }
  return out;
}

std::array<std::uint32_t, 256> cbg_symbol_counts(std::span<const std::uint8_t> stream) {
  std::array<std::uint32_t, 256> counts{};
  for (std::uint8_t b : stream) ++counts[b];
  return counts;
}

ImageResult<std::vector<CbgCode>> cbg_tree_codes(std::span<const CbgHuffmanNode> tree, std::size_t leaves) {
  std::vector<CbgCode> codes(leaves);
  // An empty tree leaves every code at length 0.
  if (tree.empty()) return codes;
  // Depth-first from the root; child 0 adds a 0 bit, child 1 a 1 bit.
  struct Pending {
    std::uint32_t node;
    CbgCode code;
  };
  // The root is the last node. Visiting order does not matter, since each code is stored under its
  // leaf's index.
  std::vector<Pending> stack{{static_cast<std::uint32_t>(tree.size() - 1), {}}};
  while (!stack.empty()) {
    const Pending item = stack.back();
    stack.pop_back();
    if (item.node >= tree.size()) continue;  // a missing pick
    const CbgHuffmanNode& node = tree[item.node];
    if (!node.internal) {
      if (item.node < leaves) codes[item.node] = item.code;
      continue;
    }
    // A leaf at depth 64 still fits the 64-bit field; going one level below would shift the first
    // bit out.
    if (item.code.length >= 64) return invalid("CBG Huffman code longer than 64 bits");
    for (std::uint32_t bit = 0; bit < 2; ++bit)
      if (node.child[bit] < item.node)  // children always precede their parent
        stack.push_back({node.child[bit], {(item.code.bits << 1) | bit, item.code.length + 1}});
  }
  return codes;
}

ImageResult<std::array<CbgCode, 256>> cbg_huffman_codes(const std::array<std::uint32_t, 256>& counts) {
  std::array<CbgCode, 256> codes{};
  std::uint64_t total = 0;
  // Summed in 64 bits so that the range check below sees the true total.
  for (std::uint32_t c : counts) total += c;
  // With nothing to code there is no tree to build, and all codes keep length 0.
  if (total == 0) return codes;
  if (total > 0xFFFFFFFF) return invalid("CBG symbol counts exceed 32 bits");
  const std::vector<CbgHuffmanNode> tree = QM_TRY(build_cbg_huffman_tree(counts, CbgTreeVariant::Version1));
  const std::vector<CbgCode> list = QM_TRY(cbg_tree_codes(tree, codes.size()));
  std::copy(list.begin(), list.end(), codes.begin());
  return codes;
}

// The sum and xor cover the prefix before scrambling, so a reader has to unscramble it before
// checking them.
std::vector<std::uint8_t> write_cbg_header_and_prefix(const CbgImageRecord& record, std::uint32_t symbol_count,
                                                      std::uint32_t key, std::uint16_t version,
                                                      std::span<const std::uint8_t> prefix) {
  std::uint8_t sum = 0;
  std::uint8_t xor_all = 0;
  for (std::uint8_t b : prefix) sum = static_cast<std::uint8_t>(sum + b), xor_all ^= b;
  std::vector<std::uint8_t> out(kCbgHeaderSize, 0);
  std::memcpy(out.data(), kCbgMagic.data(), kCbgMagic.size());
  const auto record_bytes = record.bytes();
  std::memcpy(out.data() + 0x10, record_bytes.data(), record_bytes.size());
  store_le<std::uint32_t>(out.data() + 0x20, symbol_count);
  store_le<std::uint32_t>(out.data() + 0x24, key);
  store_le<std::uint32_t>(out.data() + 0x28, static_cast<std::uint32_t>(prefix.size()));
  out[0x2C] = sum;
  out[0x2D] = xor_all;
  store_le<std::uint16_t>(out.data() + 0x2E, version);
  platform::ScrambleGenerator generator(key);
  out.reserve(out.size() + prefix.size());
  // The generator advances once per prefix byte, in order, and the addition wraps modulo 256.
  for (std::uint8_t b : prefix) out.push_back(static_cast<std::uint8_t>(b + generator.next()));
  return out;
}

ImageResult<std::vector<std::uint8_t>> encode_cbg_v1(const CbgImageRecord& record,
                                                   std::span<const std::uint8_t> pixels, std::uint32_t key) {
  const std::uint32_t depth = record.bits_per_pixel;
  if (depth != 8 && depth != 16 && depth != 24 && depth != 32) return unsupported("CBG bpp {} is not supported", depth);
  const std::uint32_t bytes_per_pixel = depth / 8;
  const std::uint64_t needed = QM_TRY(check_picture_budget("CBG", record.width, record.height, bytes_per_pixel));
  if (pixels.size() < needed)
    return invalid("CBG encoder needs {} pixel bytes for {}x{} at {} bits, got {}", needed, record.width,
                   record.height, depth, pixels.size());

  // Only width * height pixels are read from here on, so surplus input bytes have no effect.
  const std::vector<std::uint8_t> residuals = cbg_residuals(pixels, record.width, record.height,
                                                            std::size_t{record.width} * bytes_per_pixel,
                                                            bytes_per_pixel);
  const std::vector<std::uint8_t> stream = encode_cbg_zero_runs(residuals);
  const std::array<std::uint32_t, 256> counts = cbg_symbol_counts(stream);
  const std::array<CbgCode, 256> codes = QM_TRY(cbg_huffman_codes(counts));

  std::vector<std::uint8_t> weights;
  // All 256 counts are written in symbol order, zeros included, since a weight's position is what
  // names its symbol.
  for (std::uint32_t c : counts) append_cbg_varint(weights, c);
  std::vector<std::uint8_t> out =
      write_cbg_header_and_prefix(record, static_cast<std::uint32_t>(stream.size()), key, 1, weights);
  out.reserve(out.size() + stream.size());
  // The writer appends to the same vector, so the codes follow the prefix directly.
  CbgMsbBitWriter bits(out);
  for (std::uint8_t symbol : stream) bits.put(codes[symbol]);
  // Without this call up to seven bits of the last codes would be lost.
  bits.finish();
  return out;
}

}  // namespace quillmere::image
