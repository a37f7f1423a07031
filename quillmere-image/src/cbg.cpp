#include "quillmere-image/src/cbg.hpp"

#include <bit>
#include <functional>
#include <cstring>

#include "platform/bytes/checked.hpp"
#include "platform/bytes/scramble.hpp"
#include "platform/error.hpp"

namespace quillmere::image {

using platform::load_le;

bool has_cbg_magic(std::span<const std::uint8_t> bytes) {
  return bytes.size() >= kCbgMagic.size() && std::memcmp(bytes.data(), kCbgMagic.data(), kCbgMagic.size()) == 0;
}

bool has_cbg_mt_magic(std::span<const std::uint8_t> bytes) {
  return bytes.size() >= kCbgMtMagic.size() &&
         std::memcmp(bytes.data(), kCbgMtMagic.data(), kCbgMtMagic.size()) == 0;
}

ImageResult<CbgHeader> parse_cbg_header(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 16) {
    if (bytes.size() == kCbgMagic.size() && has_cbg_magic(bytes)) return invalid("truncated CompressedBG header");
    return unsupported("missing CompressedBG___ header");
  }
  const std::uint8_t* p = bytes.data();
  CbgHeader header;
  if (has_cbg_mt_magic(bytes)) {
    if (bytes.size() < kCbgHeaderSize) return invalid("truncated CompressedBG_MT header");
    header.width = load_le<std::uint32_t>(p + 0x10);
    header.height = load_le<std::uint32_t>(p + 0x14);
    const auto strip_rows = load_le<std::uint32_t>(p + 0x18);
    if (header.width == 0 || header.height == 0 || strip_rows == 0)
      return invalid("invalid CompressedBG_MT dimensions: {}x{} strip={}", header.width, header.height, strip_rows);
    header.bits_per_pixel = load_le<std::uint32_t>(p + 0x1C);
    header.version = 3;
    return header;
  }
  if (!has_cbg_magic(bytes)) return unsupported("missing CompressedBG___ header");
  if (bytes.size() < kCbgHeaderSize) return invalid("truncated CompressedBG header");
  header.width = load_le<std::uint16_t>(p + 0x10);
  header.height = load_le<std::uint16_t>(p + 0x12);
  header.bits_per_pixel = load_le<std::uint32_t>(p + 0x14);
  std::memcpy(header.extra.data(), p + 0x18, header.extra.size());
  header.symbol_count = load_le<std::uint32_t>(p + 0x20);
  header.key = load_le<std::uint32_t>(p + 0x24);
  header.encoded_length = load_le<std::uint32_t>(p + 0x28);
  header.checksum_sum = p[0x2C];
  header.checksum_xor = p[0x2D];
  header.version = load_le<std::uint16_t>(p + 0x2E);
  return header;
}

ImageResult<std::span<const std::uint8_t>> read_cbg_bytes(CbgCursor& cursor, std::uint64_t count) {
  if (!platform::range_fits(cursor.pos, count, cursor.bytes.size())) return invalid("CBG stream exhausted");
  auto view = cursor.bytes.subspan(cursor.pos, static_cast<std::size_t>(count));
  cursor.pos += static_cast<std::size_t>(count);
  return view;
}

ImageResult<std::uint32_t> read_cbg_u32(CbgCursor& cursor) {
  auto bytes = QM_TRY(read_cbg_bytes(cursor, 4));
  return load_le<std::uint32_t>(bytes.data());
}

ImageResult<std::uint32_t> read_cbg_varint(CbgCursor& cursor) {
  std::uint32_t value = 0;
  for (unsigned i = 0; i < 5; ++i) {
    if (cursor.pos >= cursor.bytes.size()) return invalid("CBG stream exhausted");
    const std::uint8_t byte = cursor.bytes[cursor.pos++];
    value |= static_cast<std::uint32_t>(byte & 0x7F) << (7 * i);
    if ((byte & 0x80) == 0) return value;
  }
  // Five bytes with the continuation bit still set: a sixth byte means a value wider than 32 bits.
  if (cursor.pos >= cursor.bytes.size()) return invalid("CBG stream exhausted");
  return invalid("CBG variable int is too long");
}

ImageResult<std::vector<std::uint32_t>> read_cbg_varints(CbgCursor& cursor, std::size_t count) {
  std::vector<std::uint32_t> values;
  values.reserve(std::min(count, cursor.remaining()));
  for (std::size_t i = 0; i < count; ++i) values.push_back(QM_TRY(read_cbg_varint(cursor)));
  return values;
}

ImageResult<CbgBodyReader> open_cbg_body(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kCbgHeaderSize || !has_cbg_magic(bytes)) return unsupported("missing CompressedBG___ header");
  const CbgHeader header = QM_TRY(parse_cbg_header(bytes));
  CbgBodyReader reader;
  reader.cursor = CbgCursor{bytes, kCbgHeaderSize};
  reader.width = header.width;
  reader.height = header.height;
  reader.bits_per_pixel = header.bits_per_pixel;
  reader.version = header.version.value_or(0);
  reader.symbol_count = header.symbol_count.value_or(0);
  reader.encoded_length = header.encoded_length.value_or(0);
  reader.checksum_sum = header.checksum_sum.value_or(0);
  reader.checksum_xor = header.checksum_xor.value_or(0);
  reader.key = header.key.value_or(0);
  return reader;
}

ImageResult<std::vector<std::uint8_t>> unscramble_cbg_weights(CbgBodyReader& reader) {
  auto stored = QM_TRY(read_cbg_bytes(reader.cursor, reader.encoded_length));
  std::vector<std::uint8_t> plain(stored.size());
  platform::ScrambleGenerator generator(reader.key);
  std::uint8_t sum = 0;
  std::uint8_t xor_all = 0;
  for (std::size_t i = 0; i < stored.size(); ++i) {
    plain[i] = static_cast<std::uint8_t>(stored[i] - generator.next());
    sum = static_cast<std::uint8_t>(sum + plain[i]);
    xor_all ^= plain[i];
  }
  if (sum != reader.checksum_sum || xor_all != reader.checksum_xor)
    return invalid("CBG checksum mismatch: sum={} expected={} xor={} expected={}", sum, reader.checksum_sum, xor_all,
                   reader.checksum_xor);
  return plain;
}

namespace {

// Version-2 pick: the first valid node is the candidate; the scan for a strictly smaller weight then
// starts at max(candidate + 1, pick_number + 1), so on the second pick, while node 0 is still valid,
// node 1 is never examined. Marks the node merged; kCbgNoNode when none is left.
std::uint32_t pick_node_v2(std::vector<CbgHuffmanNode>& nodes, std::size_t pick_number) {
  std::size_t first = 0;
  while (first < nodes.size() && !nodes[first].valid) ++first;
  if (first == nodes.size()) return kCbgNoNode;
  std::size_t best = first;
  for (std::size_t i = std::max(first + 1, pick_number + 1); i < nodes.size(); ++i)
    if (nodes[i].valid && nodes[i].weight < nodes[best].weight) best = i;
  nodes[best].valid = false;
  return static_cast<std::uint32_t>(best);
}

// Version-1 picks: the valid node of smallest weight, ties to the lowest index, a weight of
// 0xFFFFFFFF never (a scan from index 0 with that bound, replacing only on a strictly smaller
// weight, finds exactly this node). Kept as a heap of (weight, index) so a pick costs log n.
class LightestFirst {
public:
  void add(const CbgHuffmanNode& node, std::size_t index) {
    if (!node.valid || node.weight == 0xFFFFFFFF) return;
    heap_.push_back((std::uint64_t{node.weight} << 32) | index);
    std::push_heap(heap_.begin(), heap_.end(), std::greater<>{});
  }
  std::uint32_t pick(std::vector<CbgHuffmanNode>& nodes) {
    if (heap_.empty()) return kCbgNoNode;
    std::pop_heap(heap_.begin(), heap_.end(), std::greater<>{});
    const auto index = static_cast<std::uint32_t>(heap_.back());
    heap_.pop_back();
    nodes[index].valid = false;
    return index;
  }

private:
  std::vector<std::uint64_t> heap_;
};

}  // namespace

ImageResult<std::vector<CbgHuffmanNode>> build_cbg_huffman_tree(std::span<const std::uint32_t> weights,
                                                                CbgTreeVariant variant) {
  const std::size_t leaves = weights.size();
  // A full tree over n leaves has n - 1 internal nodes; a single leaf still gets a root above it.
  const std::size_t max_nodes = leaves + std::max<std::size_t>(leaves, 2) - 1;
  std::vector<CbgHuffmanNode> nodes;
  nodes.reserve(max_nodes);
  LightestFirst lightest;
  std::uint32_t total = 0;
  for (std::uint32_t w : weights) {
    nodes.push_back(CbgHuffmanNode{{kCbgNoNode, kCbgNoNode}, w, w != 0, false});
    if (variant == CbgTreeVariant::Version1) lightest.add(nodes.back(), nodes.size() - 1);
    total += w;
  }
  if (total == 0) {
    nodes.push_back(CbgHuffmanNode{{0, 0}, 0, false, true});
    return nodes;
  }
  for (;;) {
    if (nodes.size() >= max_nodes) return invalid("CBG Huffman weights do not form a tree");
    std::uint32_t merged = 0;
    std::array<std::uint32_t, 2> picks{};
    for (std::size_t k = 0; k < 2; ++k) {
      picks[k] = variant == CbgTreeVariant::Version1 ? lightest.pick(nodes) : pick_node_v2(nodes, k);
      if (picks[k] != kCbgNoNode) merged += nodes[picks[k]].weight;
    }
    nodes.push_back(CbgHuffmanNode{picks, merged, true, true});
    if (variant == CbgTreeVariant::Version1) lightest.add(nodes.back(), nodes.size() - 1);
    if (merged >= total) return nodes;
  }
}

ImageResult<std::uint32_t> decode_cbg_huffman_symbol(std::span<const CbgHuffmanNode> nodes, CbgBitReader& bits) {
  return walk_cbg_huffman_tree(nodes, bits);
}

namespace {

// Bits of a byte span in either order, up to 64 buffered. MSB order keeps the buffered bits at the
// top of `buffer_`, LSB order at the bottom; the other bits of `buffer_` are zero.
template <CbgBitOrder Order>
class BufferedBits {
public:
  explicit BufferedBits(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  // Loads whole bytes until more than 56 bits are in hand or the data ends; eight bytes at once
  // while eight remain.
  void refill() {
    if (count_ > 56) return;
    if (bytes_.size() - pos_ >= 8) {
      const std::uint64_t word = load_le<std::uint64_t>(bytes_.data() + pos_);
      const unsigned taken = (64 - count_) / 8;
      if constexpr (Order == CbgBitOrder::MsbFirst)
        buffer_ |= std::byteswap(word) >> count_;
      else
        buffer_ |= word << count_;
      pos_ += taken;
      count_ += 8 * taken;
      if (count_ < 64) {
        if constexpr (Order == CbgBitOrder::MsbFirst)
          buffer_ &= ~std::uint64_t{0} << (64 - count_);
        else
          buffer_ &= (std::uint64_t{1} << count_) - 1;
      }
      return;
    }
    while (count_ <= 56 && pos_ < bytes_.size()) {
      const std::uint64_t byte = bytes_[pos_++];
      if constexpr (Order == CbgBitOrder::MsbFirst)
        buffer_ |= byte << (56 - count_);
      else
        buffer_ |= byte << count_;
      count_ += 8;
    }
  }

  [[nodiscard]] unsigned count() const { return count_; }
  // True while a refill can load a whole word, so that it leaves more than 56 bits in hand.
  [[nodiscard]] bool word_left() const { return bytes_.size() - pos_ >= 8; }

  // The next `n` (1..16) bits: in MSB order the first of them is the top bit of the result, in LSB
  // order bit 0.
  [[nodiscard]] std::uint32_t peek(unsigned n) const {
    if constexpr (Order == CbgBitOrder::MsbFirst)
      return static_cast<std::uint32_t>(buffer_ >> (64 - n));  // first bit is the top one here
    else
      return static_cast<std::uint32_t>(buffer_ & ((1u << n) - 1));
  }

  void consume(unsigned n) {
    if constexpr (Order == CbgBitOrder::MsbFirst)
      buffer_ <<= n;
    else
      buffer_ >>= n;
    count_ -= n;
  }

  [[nodiscard]] std::optional<unsigned> take_bit() {
    if (count_ == 0) refill();
    if (count_ == 0) return std::nullopt;
    const unsigned bit = Order == CbgBitOrder::MsbFirst ? static_cast<unsigned>(buffer_ >> 63)
                                                        : static_cast<unsigned>(buffer_ & 1);
    consume(1);
    return bit;
  }

private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
  std::uint64_t buffer_ = 0;
  unsigned count_ = 0;
};

constexpr unsigned kLookupBits = 11;

struct LookupEntry {
  enum Kind : std::uint8_t { Slow, Leaf, Continue };
  std::uint16_t value = 0;  // the symbol (Leaf) or the node reached after kLookupBits bits (Continue)
  std::uint8_t length = 0;  // bits taken
  Kind kind = Slow;
};

// Every pattern of kLookupBits bits, by walking the tree once from the root: a leaf reached after L
// bits fills every pattern that starts with its code; a node still internal after kLookupBits bits
// is recorded to continue from. Patterns that leave the node table stay Slow, and the bit-by-bit walk
// reports the error exactly where it arises (after checking that the bits are really there).
template <CbgBitOrder Order>
std::vector<LookupEntry> build_lookup(std::span<const CbgHuffmanNode> nodes) {
  std::vector<LookupEntry> table(std::size_t{1} << kLookupBits);
  struct Step {
    std::size_t node;
    std::uint32_t code;  // the bits taken so far, in pattern order
    unsigned depth;
  };
  std::vector<Step> stack{{nodes.size() - 1, 0, 0}};
  while (!stack.empty()) {
    const Step step = stack.back();
    stack.pop_back();
    if (step.node >= nodes.size()) continue;
    const CbgHuffmanNode& node = nodes[step.node];
    if (node.internal && step.depth < kLookupBits) {
      for (unsigned bit = 0; bit < 2; ++bit) {
        const std::uint32_t code =
            Order == CbgBitOrder::MsbFirst ? (step.code << 1) | bit : step.code | (bit << step.depth);
        stack.push_back({node.child[bit], code, step.depth + 1});
      }
      continue;
    }
    LookupEntry entry{static_cast<std::uint16_t>(step.node), static_cast<std::uint8_t>(step.depth),
                      LookupEntry::Continue};
    if (!node.internal) entry.kind = step.node < 256 ? LookupEntry::Leaf : LookupEntry::Slow;
    // Every pattern whose first `depth` bits are the code.
    const std::size_t spread = std::size_t{1} << (kLookupBits - step.depth);
    for (std::size_t rest = 0; rest < spread; ++rest)
      table[Order == CbgBitOrder::MsbFirst ? (std::size_t{step.code} << (kLookupBits - step.depth)) | rest
                                           : step.code | (rest << step.depth)] = entry;
  }
  return table;
}

// The symbols whose codes lie wholly inside one kLookupBits pattern, read left to right: up to
// kRunSymbols leaves below 256, taken while each next code ends inside the pattern. Bits 0..7 hold the
// bits they take, bits 8.. the symbols (the first in bits 8..15), bits 56..63 their count. A pattern
// whose first code is no such leaf has count 0, and the one-symbol table decides what it is.
constexpr unsigned kRunSymbols = 6;

template <CbgBitOrder Order>
std::vector<std::uint64_t> build_run_lookup(std::span<const LookupEntry> single) {
  constexpr std::uint32_t kMask = (1u << kLookupBits) - 1;
  std::vector<std::uint64_t> table(single.size());
  for (std::uint32_t pattern = 0; pattern < table.size(); ++pattern) {
    std::uint64_t word = 0;
    unsigned taken = 0;
    unsigned count = 0;
    while (count < kRunSymbols) {
      // The bits after the codes taken so far, padded with zeros: a code that ends inside the real
      // bits is decoded from them alone.
      const std::uint32_t rest = Order == CbgBitOrder::MsbFirst ? (pattern << taken) & kMask : pattern >> taken;
      const LookupEntry entry = single[rest];
      if (entry.kind != LookupEntry::Leaf || entry.length > kLookupBits - taken) break;
      word |= std::uint64_t{entry.value} << (8 * (count + 1));
      taken += entry.length;
      ++count;
    }
    table[pattern] = word | taken | (std::uint64_t{count} << 56);
  }
  return table;
}

// Symbols of a byte stream: short codes several to a table lookup, longer ones one at a time. Each
// symbol is decoded in stream order, so the first error is the one a walk per symbol meets.
template <CbgBitOrder Order>
class SymbolReader {
public:
  // `nodes` must hold 1..0xFFFF nodes with an internal root (see open_symbols).
  SymbolReader(std::span<const CbgHuffmanNode> nodes, std::span<const std::uint8_t> bytes)
      : nodes_(nodes), table_(build_lookup<Order>(nodes)), runs_(build_run_lookup<Order>(table_)), bits_(bytes) {}

  // `n` symbols into out[0 .. n).
  ImageResult<void> read(std::uint8_t* out, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
      done = read_runs(out, done, n);
      if (done == n) break;
      bits_.refill();
      // As many table codes as the bits in hand surely hold, without further checks.
      const std::size_t run = std::min<std::size_t>(bits_.count() / kLookupBits, n - done);
      std::size_t k = 0;
      for (; k < run; ++k) {
        const LookupEntry entry = table_[bits_.peek(kLookupBits)];
        if (entry.kind != LookupEntry::Leaf) break;
        bits_.consume(entry.length);
        out[done + k] = static_cast<std::uint8_t>(entry.value);
      }
      done += k;
      if ((k == run && run > 0) || done == n) continue;
      out[done++] = QM_TRY(careful_symbol());
    }
    return {};
  }

private:
  // Lookups that decode up to kRunSymbols symbols each, in groups of kGroup after one refill, while
  // the group surely fits: a refill that loads a whole word leaves more than 56 bits, a lookup takes
  // at most kLookupBits of them, and each store of eight bytes stays inside out[0 .. n). Stops at the
  // first pattern that does not start with a short code; returns the new `done`.
  std::size_t read_runs(std::uint8_t* out, std::size_t done, std::size_t n) {
    constexpr unsigned kGroup = 56 / kLookupBits;
    constexpr std::size_t kRoom = (kGroup - 1) * kRunSymbols + 8;
    // The bit buffer and the table in locals: stores through `out` may alias the members, which
    // would keep them in memory.
    BufferedBits<Order> bits = bits_;
    const std::uint64_t* const runs = runs_.data();
    while (n - done >= kRoom && bits.word_left()) {
      bits.refill();
#pragma GCC unroll 8
      for (unsigned g = 0; g < kGroup; ++g) {
        const std::uint64_t entry = runs[bits.peek(kLookupBits)];
        const auto count = static_cast<std::size_t>(entry >> 56);
        if (count == 0) {
          bits_ = bits;
          return done;
        }
        platform::store_le<std::uint64_t>(out + done, entry >> 8);
        done += count;
        bits.consume(static_cast<unsigned>(entry & 0xFF));
      }
    }
    bits_ = bits;
    return done;
  }

  // One symbol the careful way: a long code, a damaged tree, or the end of the data.
  ImageResult<std::uint8_t> careful_symbol() {
    bits_.refill();
    const LookupEntry entry = bits_.count() >= kLookupBits ? table_[bits_.peek(kLookupBits)] : LookupEntry{};
    if (entry.kind == LookupEntry::Leaf) {
      bits_.consume(entry.length);
      return static_cast<std::uint8_t>(entry.value);
    }
    if (entry.kind == LookupEntry::Continue) {
      bits_.consume(kLookupBits);
      return static_cast<std::uint8_t>(QM_TRY(walk_from(entry.value)));
    }
    return static_cast<std::uint8_t>(QM_TRY(walk_from(nodes_.size() - 1)));
  }

  ImageResult<std::uint32_t> walk_from(std::size_t index) {
    while (index < nodes_.size()) {
      if (!nodes_[index].internal) return static_cast<std::uint32_t>(index);
      auto bit = bits_.take_bit();
      if (!bit) return invalid("CBG stream exhausted");
      index = nodes_[index].child[*bit];
    }
    return invalid("CBG Huffman node out of range");
  }

  std::span<const CbgHuffmanNode> nodes_;
  std::vector<LookupEntry> table_;
  std::vector<std::uint64_t> runs_;
  BufferedBits<Order> bits_;
};

// The checks every non-empty symbol stream passes before its first symbol.
ImageResult<void> check_symbol_tree(std::span<const CbgHuffmanNode> nodes) {
  if (nodes.empty() || nodes.size() > 0xFFFF) return invalid("CBG Huffman node out of range");
  // Every tree the builder makes has an internal root, so each symbol takes at least one bit.
  if (!nodes.back().internal) return invalid("CBG Huffman tree has no internal root");
  return {};
}

// `count` symbols in stream order, handed to `sink` a chunk at a time.
template <CbgBitOrder Order, typename Sink>
ImageResult<void> decode_in_chunks(std::span<const CbgHuffmanNode> nodes, std::span<const std::uint8_t> bytes,
                                   std::uint64_t count, Sink&& sink) {
  SymbolReader<Order> reader(nodes, bytes);
  constexpr std::size_t kChunk = 16384;
  std::array<std::uint8_t, kChunk> chunk;
  while (count > 0) {
    const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(count, kChunk));
    QM_TRY(reader.read(chunk.data(), piece));
    sink(std::span<const std::uint8_t>(chunk.data(), piece));
    count -= piece;
  }
  return {};
}

// `count` symbols into a list that grows with what is decoded.
template <CbgBitOrder Order>
ImageResult<void> decode_symbol_list(std::span<const CbgHuffmanNode> nodes, std::span<const std::uint8_t> bytes,
                                     std::uint64_t count, std::vector<std::uint8_t>& symbols) {
  return decode_in_chunks<Order>(nodes, bytes, count, [&](std::span<const std::uint8_t> piece) {
    symbols.insert(symbols.end(), piece.begin(), piece.end());
  });
}

// The symbols expanded a chunk at a time, as they are decoded. Once the expansion stops, the rest of
// the symbols are still decoded, for their errors.
template <CbgBitOrder Order>
ImageResult<void> decode_runs_to_pixels(std::span<const CbgHuffmanNode> nodes, std::span<const std::uint8_t> bytes,
                                        std::uint64_t count, std::span<std::uint8_t> output) {
  CbgZeroRunExpander expander(output, count);
  return decode_in_chunks<Order>(nodes, bytes, count,
                                 [&](std::span<const std::uint8_t> piece) { expander.feed(piece); });
}

}  // namespace

ImageResult<std::vector<std::uint8_t>> decode_cbg_symbol_stream(std::span<const CbgHuffmanNode> nodes,
                                                              std::span<const std::uint8_t> bits,
                                                              std::uint64_t count, CbgBitOrder order) {
  std::vector<std::uint8_t> symbols;
  if (count == 0) return symbols;
  QM_TRY(check_symbol_tree(nodes));
  symbols.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, std::uint64_t{bits.size()} * 8)));
  if (order == CbgBitOrder::MsbFirst)
    QM_TRY(decode_symbol_list<CbgBitOrder::MsbFirst>(nodes, bits, count, symbols));
  else
    QM_TRY(decode_symbol_list<CbgBitOrder::LsbFirst>(nodes, bits, count, symbols));
  return symbols;
}

ImageResult<void> decode_cbg_symbols_to_pixels(std::span<const CbgHuffmanNode> nodes, std::span<const std::uint8_t> bits,
                                               std::uint64_t count, CbgBitOrder order, std::span<std::uint8_t> output) {
  if (count == 0) return {};
  QM_TRY(check_symbol_tree(nodes));
  if (order == CbgBitOrder::MsbFirst) return decode_runs_to_pixels<CbgBitOrder::MsbFirst>(nodes, bits, count, output);
  return decode_runs_to_pixels<CbgBitOrder::LsbFirst>(nodes, bits, count, output);
}

CbgZeroRunExpander::CbgZeroRunExpander(std::span<std::uint8_t> output, std::uint64_t total_input)
    : output_(output), input_left_(total_input) {}

std::size_t CbgZeroRunExpander::expand_short_runs(std::span<const std::uint8_t> runs, std::size_t in) {
  using Bytes16 = std::uint8_t __attribute__((vector_size(16)));
  // keep[16 - n .. 32 - n) selects the first n of 16 bytes.
  static constexpr std::array<std::uint8_t, 32> kKeep = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                         0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  if (output_.size() < 16 || runs.size() < 17) return in;
  // The state in locals: the output bytes may alias the members, which would keep them in memory.
  const std::size_t last_in = runs.size() - 17;
  const std::size_t last_out = output_.size() - 16;
  const std::uint8_t* const src = runs.data();
  std::uint8_t* const dst = output_.data();
  std::size_t out = out_;
  std::uint64_t input_left = input_left_;
  bool copy = copy_;
  while (in <= last_in && out <= last_out) {
    const std::uint8_t length = src[in];
    if (length > 16) break;  // a long run or a longer length: the general step
    if (copy) {
      // Literals past the end of the input: the general step stops the expansion.
      if (length >= input_left) break;
      Bytes16 literals;
      Bytes16 keep;
      std::memcpy(&literals, src + in + 1, sizeof literals);
      std::memcpy(&keep, kKeep.data() + 16 - length, sizeof keep);
      literals &= keep;
      std::memcpy(dst + out, &literals, sizeof literals);
      in += length;
      input_left -= length;
    }
    ++in;
    --input_left;
    out += length;
    copy = !copy;
  }
  out_ = out;
  input_left_ = input_left;
  copy_ = copy;
  return in;
}

void CbgZeroRunExpander::feed(std::span<const std::uint8_t> runs) {
  std::size_t in = 0;
  while (!stopped_ && in < runs.size()) {
    if (copy_left_ > 0) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(copy_left_, runs.size() - in));
      std::memcpy(output_.data() + out_, runs.data() + in, n);
      in += n;
      out_ += n;
      copy_left_ -= n;
      input_left_ -= n;
      continue;
    }
    if (shift_ == 0) {
      in = expand_short_runs(runs, in);
      if (in == runs.size()) break;
    }
    if (out_ >= output_.size()) {
      stopped_ = true;
      break;
    }
    // Run length: LEB128 accumulated into 64 bits; groups past bit 63 are dropped.
    const std::uint8_t byte = runs[in++];
    --input_left_;
    if (shift_ < 64) length_ |= static_cast<std::uint64_t>(byte & 0x7F) << shift_;
    shift_ += 7;
    if (byte & 0x80) continue;
    const std::uint64_t length = length_;
    length_ = 0;
    shift_ = 0;
    // A run past the end of the output, or literals past the end of the input, stop the expansion.
    if (length > output_.size() - out_ || (copy_ && length > input_left_)) {
      stopped_ = true;
      break;
    }
    if (copy_)
      copy_left_ = length;
    else
      out_ += static_cast<std::size_t>(length);
    copy_ = !copy_;
  }
}

void expand_cbg_zero_runs(std::span<const std::uint8_t> runs, std::span<std::uint8_t> output) {
  CbgZeroRunExpander expander(output, runs.size());
  expander.feed(runs);
}

namespace {

// One row after the first: the left neighbours of the B bytes stay in registers, so each byte waits
// only on the arithmetic of the byte before it in its lane.
template <std::size_t B>
void average_row(std::uint8_t* row, const std::uint8_t* above, std::size_t width) {
  unsigned left[B];
#pragma GCC unroll 4
  for (std::size_t k = 0; k < B; ++k) left[k] = row[k] = static_cast<std::uint8_t>(row[k] + above[k]);
  for (std::size_t x = 1; x < width; ++x) {
    std::uint8_t* p = row + x * B;
    const std::uint8_t* a = above + x * B;
#pragma GCC unroll 4
    for (std::size_t k = 0; k < B; ++k) left[k] = p[k] = static_cast<std::uint8_t>(p[k] + ((left[k] + a[k]) >> 1));
  }
}

void average_row_any(std::uint8_t* row, const std::uint8_t* above, std::size_t width, std::size_t bytes_per_pixel) {
  const std::size_t row_bytes = width * bytes_per_pixel;
  for (std::size_t i = 0; i < bytes_per_pixel; ++i) row[i] = static_cast<std::uint8_t>(row[i] + above[i]);
  for (std::size_t i = bytes_per_pixel; i < row_bytes; ++i)
    row[i] = static_cast<std::uint8_t>(row[i] + ((unsigned{row[i - bytes_per_pixel]} + above[i]) >> 1));
}

}  // namespace

void average_cbg_pixels(std::span<std::uint8_t> pixels, std::uint32_t width, std::uint32_t height, std::size_t stride,
                        std::uint32_t bytes_per_pixel) {
  const std::size_t row_bytes = std::size_t{width} * bytes_per_pixel;
  if (row_bytes == 0 || height == 0 || pixels.size() < row_bytes) return;
  // Only whole rows inside the buffer are reconstructed.
  const std::size_t rows =
      stride == 0 ? 1 : std::min<std::size_t>(height, (pixels.size() - row_bytes) / stride + 1);
  std::uint8_t* first = pixels.data();
  for (std::size_t i = bytes_per_pixel; i < row_bytes; ++i)
    first[i] = static_cast<std::uint8_t>(first[i] + first[i - bytes_per_pixel]);
  for (std::size_t y = 1; y < rows; ++y) {
    std::uint8_t* row = first + y * stride;
    const std::uint8_t* above = row - stride;
    switch (bytes_per_pixel) {
      case 1: average_row<1>(row, above, width); break;
      case 2: average_row<2>(row, above, width); break;
      case 3: average_row<3>(row, above, width); break;
      case 4: average_row<4>(row, above, width); break;
      default: average_row_any(row, above, width, bytes_per_pixel); break;
    }
  }
}

ImageResult<std::vector<std::uint8_t>> decode_cbg_v1_body(CbgBodyReader reader, const ImageLimits& limits) {
  // The depth and the picture budget are checked before anything is read or allocated.
  const std::uint32_t bytes_per_pixel = reader.bits_per_pixel / 8;
  if (bytes_per_pixel == 0) return invalid("CBG v1 pixel size is zero");
  const std::uint64_t pixel_bytes =
      QM_TRY(check_picture_budget("CBG", reader.width, reader.height, bytes_per_pixel, limits));

  const std::vector<std::uint8_t> prefix = QM_TRY(unscramble_cbg_weights(reader));
  CbgCursor weight_cursor{prefix, 0};
  const std::vector<std::uint32_t> weights = QM_TRY(read_cbg_varints(weight_cursor, 256));
  const std::vector<CbgHuffmanNode> tree = QM_TRY(build_cbg_huffman_tree(weights, CbgTreeVariant::Version1));

  // The symbols are expanded as they are decoded, so no buffer of the header's symbol count is made.
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(pixel_bytes), 0);
  QM_TRY(decode_cbg_symbols_to_pixels(tree, reader.cursor.bytes.subspan(reader.cursor.pos), reader.symbol_count,
                                      CbgBitOrder::MsbFirst, pixels));
  average_cbg_pixels(pixels, reader.width, reader.height, std::size_t{reader.width} * bytes_per_pixel,
                     bytes_per_pixel);
  return pixels;
}

ImageResult<RgbaImage> cbg_pixels_to_rgba(std::uint32_t width, std::uint32_t height, std::uint32_t bits_per_pixel,
                                          std::vector<std::uint8_t>&& pixels, const ImageLimits& limits) {
  if (bits_per_pixel != 32 || pixels.size() != std::size_t{width} * height * 4)
    return cbg_pixels_to_rgba(width, height, bits_per_pixel, std::span<const std::uint8_t>(pixels), limits);
  QM_TRY(check_picture_budget("CBG", width, height, 4, limits));
  // B, G, R, A to R, G, B, A: bytes 0 and 2 of every pixel trade places, four pixels at a time.
  using Words = std::uint32_t __attribute__((vector_size(16)));
  constexpr bool little = std::endian::native == std::endian::little;
  const std::uint32_t keep = little ? 0xFF00FF00u : 0x00FF00FFu;
  std::uint8_t* p = pixels.data();
  const std::size_t count = pixels.size() / 4;
  std::size_t i = 0;
  for (; i + 4 <= count; i += 4) {
    Words w;
    std::memcpy(&w, p + 4 * i, sizeof w);
    w = (w & keep) | (((w >> 16) | (w << 16)) & ~keep);
    std::memcpy(p + 4 * i, &w, sizeof w);
  }
  for (; i < count; ++i) std::swap(p[4 * i], p[4 * i + 2]);
  RgbaImage image;
  image.width = width;
  image.height = height;
  image.pixels = std::move(pixels);
  return image;
}

ImageResult<RgbaImage> cbg_pixels_to_rgba(std::uint32_t width, std::uint32_t height, std::uint32_t bits_per_pixel,
                                          std::span<const std::uint8_t> pixels, const ImageLimits& limits) {
  // The depth is checked before its byte count divides anything.
  if (bits_per_pixel != 8 && bits_per_pixel != 16 && bits_per_pixel != 24 && bits_per_pixel != 32)
    return unsupported("CBG bpp {} is not supported", bits_per_pixel);
  QM_TRY(check_picture_budget("CBG", width, height, 4, limits));
  RgbaImage image = make_rgba_image(width, height);
  const std::size_t bytes_per_pixel = bits_per_pixel / 8;
  const std::size_t count = std::min<std::size_t>(std::size_t{width} * height, pixels.size() / bytes_per_pixel);
  const std::uint8_t* in = pixels.data();
  std::uint8_t* out = image.pixels.data();
  switch (bits_per_pixel) {
    case 8:
      for (std::size_t i = 0; i < count; ++i, out += 4) {
        out[0] = out[1] = out[2] = in[i];
        out[3] = 255;
      }
      break;
    case 16:
      for (std::size_t i = 0; i < count; ++i, in += 2, out += 4) {
        const std::uint32_t word = load_le<std::uint16_t>(in);
        out[0] = scale_rgb565_field(word >> 11, 31);
        out[1] = scale_rgb565_field((word >> 5) & 0x3F, 63);
        out[2] = scale_rgb565_field(word & 0x1F, 31);
        out[3] = 255;
      }
      break;
    case 24:
      for (std::size_t i = 0; i < count; ++i, in += 3, out += 4) {
        out[0] = in[2];
        out[1] = in[1];
        out[2] = in[0];
        out[3] = 255;
      }
      break;
    case 32:
      for (std::size_t i = 0; i < count; ++i, in += 4, out += 4) {
        out[0] = in[2];
        out[1] = in[1];
        out[2] = in[0];
        out[3] = in[3];
      }
      break;
  }
  return image;
}

}  // namespace quillmere::image
