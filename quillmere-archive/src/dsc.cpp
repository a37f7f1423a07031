#include "quillmere-archive/src/dsc.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>

#include <fmt/format.h>

#include "platform/bytes/checked.hpp"
#include "platform/bytes/scramble.hpp"
#include "platform/error.hpp"

namespace quillmere::archive {
namespace {

using platform::load_le;

constexpr std::string_view kPackedBytes = "packed bytes";
constexpr std::string_view kDecodedBytes = "decoded bytes";

constexpr std::size_t kNodeCount = 1024;
constexpr std::size_t kLevelCapacity = 512;
constexpr unsigned kMaxDepth = 255;
constexpr unsigned kMaxInternalPerLevel = 256;

// Codes up to this many bits are decoded with one table probe; longer ones, and every path that ends
// in an error, walk the tree bit by bit so that errors surface exactly where the stream causes them.
constexpr unsigned kFastBits = 11;

struct CodeLength {
  std::uint16_t symbol;
  std::uint8_t length;
};

struct Node {
  std::uint16_t child[2];
  std::uint16_t has_symbol;
  std::uint16_t symbol;
  std::uint8_t internal;
};

struct FastEntry {
  std::uint16_t symbol;
  std::uint8_t length;  // 0: take the slow path
};

// All per-call decoder tables, allocated together once.
struct DscTables {
  std::array<Node, kNodeCount> nodes;
  std::array<FastEntry, std::size_t{1} << kFastBits> fast;
};

ArchiveResult<void> check_packed_budget(std::size_t n, const ArchiveLimits& limits) {
  return check_archive_budget(n, limits.packed_bytes, kPackedBytes);
}

// The code lengths in header order, unmasked; symbols with length 0 have no code.
std::vector<CodeLength> unmask_code_lengths(std::span<const std::uint8_t> payload) {
  const std::uint32_t seed = payload[16] | (std::uint32_t{payload[17]} << 8) | (std::uint32_t{payload[18]} << 16);
  platform::DscMaskGenerator mask(seed);
  std::vector<CodeLength> records;
  records.reserve(kDscSymbolCount);
  for (std::size_t i = 0; i < kDscSymbolCount; ++i) {
    const auto length = static_cast<std::uint8_t>(payload[kDscHeaderSize + i] - mask.next());
    if (length != 0) records.push_back({static_cast<std::uint16_t>(i), length});
  }
  return records;
}

ArchiveError node_budget() { return ArchiveError::parse("DSC huffman tree exceeds node budget"); }

// Lays the sorted records out level by level: each level's first nodes become leaves in record order,
// the rest become internal nodes whose children form the next level. This yields canonical codes.
ArchiveResult<void> build_tree(std::span<const CodeLength> records, std::array<Node, kNodeCount>& nodes) {
  std::array<std::uint16_t, kLevelCapacity> level_a{};
  std::array<std::uint16_t, kLevelCapacity> level_b{};
  std::uint16_t* current = level_a.data();
  std::uint16_t* next = level_b.data();
  std::fill(nodes.begin(), nodes.end(), Node{{0, 0}, 0, 0, 0});
  std::size_t level_size = 1;
  current[0] = 0;
  std::size_t next_free = 1;
  std::size_t record = 0;
  unsigned depth = 0;
  while (record < records.size()) {
    if (depth > kMaxDepth || level_size > kLevelCapacity || next_free > kNodeCount)
      return std::unexpected(node_budget());
    std::size_t taken = 0;
    while (record < records.size() && records[record].length == depth) {
      if (taken == level_size) return std::unexpected(ArchiveError::parse("DSC huffman tree is oversubscribed"));
      Node& leaf = nodes[current[taken++]];
      leaf.has_symbol = 1;
      leaf.symbol = records[record++].symbol;
    }
    const std::size_t internal = level_size - taken;
    if (internal > kMaxInternalPerLevel || next_free + 2 * internal > kNodeCount)
      return std::unexpected(node_budget());
    std::size_t next_size = 0;
    for (std::size_t i = taken; i < level_size; ++i) {
      Node& node = nodes[current[i]];
      node.internal = 1;
      node.child[0] = static_cast<std::uint16_t>(next_free);
      node.child[1] = static_cast<std::uint16_t>(next_free + 1);
      next[next_size++] = static_cast<std::uint16_t>(next_free);
      next[next_size++] = static_cast<std::uint16_t>(next_free + 1);
      next_free += 2;
    }
    std::swap(current, next);
    level_size = next_size;
    ++depth;
  }
  return {};
}

// Fills the probe table from the leaves no deeper than kFastBits.
void build_fast_table(const std::array<Node, kNodeCount>& nodes, std::array<FastEntry, std::size_t{1} << kFastBits>& fast) {
  std::fill(fast.begin(), fast.end(), FastEntry{0, 0});
  struct Pending {
    std::uint16_t node;
    std::uint8_t depth;
    std::uint16_t code;
  };
  std::array<Pending, 2 * kFastBits + 2> stack{};
  std::size_t top = 0;
  stack[top++] = {0, 0, 0};
  while (top > 0) {
    const Pending p = stack[--top];
    const Node& node = nodes[p.node];
    if (node.internal) {
      if (p.depth == kFastBits) continue;
      for (unsigned bit = 0; bit < 2; ++bit)
        stack[top++] = {node.child[bit], static_cast<std::uint8_t>(p.depth + 1),
                        static_cast<std::uint16_t>((p.code << 1) | bit)};
    } else if (node.has_symbol && p.depth > 0) {
      const unsigned shift = kFastBits - p.depth;
      const std::size_t first = std::size_t{p.code} << shift;
      std::fill_n(fast.begin() + static_cast<std::ptrdiff_t>(first), std::size_t{1} << shift,
                  FastEntry{node.symbol, p.depth});
    }
  }
}

ArchiveResult<std::uint16_t> decode_symbol_slow(const std::array<Node, kNodeCount>& nodes, DscBitReader& bits) {
  std::size_t index = 0;
  while (nodes[index].internal) {
    const unsigned bit = QM_TRY(bits.read_bit());
    index = nodes[index].child[bit];
    if (index >= kNodeCount) return std::unexpected(ArchiveError::parse("DSC huffman child out of range"));
  }
  if (nodes[index].has_symbol != 1) return std::unexpected(ArchiveError::parse("DSC missing leaf code"));
  return nodes[index].symbol;
}

// The longest copy, and how far a fast copy may write past its end.
constexpr std::size_t kMaxCopy = 257;
constexpr std::size_t kCopyOverrun = 15;

// One symbol and what it writes, with every check: the bits may run out, the code may need the tree
// walk, the copy may be clipped by the end of the output (`clipped` is then set).
ArchiveResult<void> careful_symbol(const DscTables& tables, DscBitReader& bits, std::span<std::uint8_t> out,
                                   std::size_t& p, bool& clipped) {
  std::uint16_t symbol;
  if (bits.available() >= kFastBits && tables.fast[bits.peek(kFastBits)].length != 0) {
    const FastEntry e = tables.fast[bits.peek(kFastBits)];
    bits.consume(e.length);
    symbol = e.symbol;
  } else {
    symbol = QM_TRY(decode_symbol_slow(tables.nodes, bits));
  }
  if (symbol < 256) {
    out[p++] = static_cast<std::uint8_t>(symbol);
    return {};
  }
  const std::size_t length = std::size_t{symbol} - 256 + 2;
  std::uint32_t field;
  if (bits.available() >= 12) {
    field = bits.peek(12);
    bits.consume(12);
  } else {
    field = QM_TRY(read_dsc_offset_bits(bits));
  }
  const std::size_t distance = std::size_t{field} + 2;
  if (distance > p) return std::unexpected(ArchiveError::parse("DSC back-reference before output start"));
  const std::size_t count = std::min(length, out.size() - p);
  clipped = clipped || count < length;
  std::uint8_t* const dst = out.data();
  if (distance >= count) {
    std::memcpy(dst + p, dst + p - distance, count);
  } else {
    // Overlapping copy: it repeats the bytes it has just written.
    for (std::size_t i = 0; i < count; ++i) dst[p + i] = dst[p + i - distance];
  }
  p += count;
  return {};
}

// A copy with room behind it: whole chunks no longer than the distance, so every byte read was
// written before (an overlapping copy repeats its pattern as a byte-by-byte copy does), and the last
// chunk may write up to kCopyOverrun bytes past the copy, which later output overwrites.
inline void copy_with_overrun(std::uint8_t* out, std::size_t distance, std::size_t length) {
  const std::uint8_t* from = out - distance;
  if (distance >= 16) {
    for (std::size_t i = 0; i < length; i += 16) std::memcpy(out + i, from + i, 16);
  } else if (distance >= 8) {
    for (std::size_t i = 0; i < length; i += 8) std::memcpy(out + i, from + i, 8);
  } else {
    for (std::size_t i = 0; i < length; ++i) out[i] = from[i];
  }
}

// The careful step runs on a copy of the bit state, so the hot state never needs a memory home.
inline ArchiveResult<void> careful_symbol_on_copy(const DscTables& tables, DscBitReader& hot,
                                                  std::span<std::uint8_t> out, std::size_t& p, bool& clipped) {
  DscBitReader cold = hot;
  auto result = careful_symbol(tables, cold, out, p, clipped);
  hot = cold;
  return result;
}

// While eight bytes are left to read and two longest copies with their overrun fit in the output, a
// refill leaves at least 56 bits: two symbols with their distance fields (at most 2 * (11 + 12) bits)
// are then surely there, and neither can reach the end of the output, so symbols whose code the table
// holds skip the careful checks. The rest take the careful step, which gives the same results.
// True when the symbols end exactly where the output does (all of them used, the output full).
ArchiveResult<bool> decode_symbols(const DscTables& tables, DscBitReader bits, std::uint32_t symbol_count,
                                   std::span<std::uint8_t> out) {
  const std::size_t size = out.size();
  std::uint8_t* const dst = out.data();
  std::size_t p = 0;
  std::uint32_t n = 0;
  std::size_t overrun_end = 0;  // how far fast copies may have written
  bool clipped = false;
  while (n < symbol_count) {
    if (bits.word_ahead() && size - p >= 2 * (kMaxCopy + kCopyOverrun) && symbol_count - n >= 2) {
      bits.refill_word();
      bool careful = false;
#pragma GCC unroll 2
      for (int k = 0; k < 2; ++k) {
        const FastEntry e = tables.fast[bits.peek(kFastBits)];
        if (e.length == 0) {
          careful = true;
          break;
        }
        bits.consume(e.length);
        ++n;
        if (e.symbol < 256) {
          dst[p++] = static_cast<std::uint8_t>(e.symbol);
          continue;
        }
        const std::size_t length = std::size_t{e.symbol} - 256 + 2;
        const std::size_t distance = std::size_t{bits.peek(12)} + 2;
        bits.consume(12);
        if (distance > p) return std::unexpected(ArchiveError::parse("DSC back-reference before output start"));
        copy_with_overrun(dst + p, distance, length);
        p += length;
        overrun_end = p + kCopyOverrun;
      }
      if (!careful) continue;
    }
    QM_TRY(careful_symbol_on_copy(tables, bits, out, p, clipped));
    ++n;
    if (p == size) break;
  }
  // Where the symbols end before the output does, the bytes after them stay zero.
  if (overrun_end > p) std::memset(dst + p, 0, std::min(overrun_end, size) - p);
  return !clipped && n == symbol_count && p == size;
}

ArchiveResult<std::vector<std::uint8_t>> copy_bytes(std::span<const std::uint8_t> bytes) {
  std::vector<std::uint8_t> copy = QM_TRY(allocate_bytes(bytes.size()));
  std::copy(bytes.begin(), bytes.end(), copy.begin());
  return copy;
}

ArchiveError wrap_decode_error(std::string_view name, const ArchiveError& inner) {
  return ArchiveError::unsupported(fmt::format("DSC decode failed for {}: {}", name, inner.display()));
}

}  // namespace

bool has_dsc_magic(std::span<const std::uint8_t> bytes) {
  return bytes.size() >= kDscMagic.size() && std::memcmp(bytes.data(), kDscMagic.data(), kDscMagic.size()) == 0;
}

ArchiveResult<std::uint64_t> check_dsc_header(std::span<const std::uint8_t> prefix, std::uint64_t entry_size,
                                              std::uint64_t declared_decoded_limit) {
  std::uint64_t size = entry_size;
  std::uint64_t limit = declared_decoded_limit;
  if (has_dsc_magic(prefix)) {
    if (entry_size < kDscBitStreamOffset || prefix.size() < 24)
      return std::unexpected(ArchiveError::parse("truncated DSC header"));
    size = load_le<std::uint32_t>(prefix.data() + 20);
    limit = std::min(limit, kDscMaxDecodedBytes);
  }
  QM_TRY(check_archive_budget(size, limit, kDecodedBytes));
  if (size > static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max()))
    return std::unexpected(ArchiveError::parse(fmt::format("{} exceeds allocation range", kDecodedBytes)));
  return size;
}

namespace {

ArchiveResult<std::vector<std::uint8_t>> decode_dsc_checked(std::span<const std::uint8_t> payload,
                                                            const ArchiveLimits& limits, bool exact) {
  QM_TRY(check_packed_budget(payload.size(), limits));
  if (payload.size() < kDscBitStreamOffset || !has_dsc_magic(payload))
    return std::unexpected(ArchiveError::unsupported("missing DSC FORMAT 1.00 header"));
  const std::uint64_t size = QM_TRY(check_dsc_header(payload, payload.size(), limits.declared_decoded_bytes));
  if (size == 0) return std::vector<std::uint8_t>{};

  std::vector<CodeLength> records = unmask_code_lengths(payload);
  if (records.empty()) return std::unexpected(ArchiveError::parse("DSC huffman tree is empty"));
  std::sort(records.begin(), records.end(), [](const CodeLength& a, const CodeLength& b) {
    return a.length != b.length ? a.length < b.length : a.symbol < b.symbol;
  });

  auto tables = std::make_unique<DscTables>();
  QM_TRY(build_tree(records, tables->nodes));
  build_fast_table(tables->nodes, tables->fast);

  std::vector<std::uint8_t> out = QM_TRY(allocate_bytes(size));
  const std::uint32_t symbol_count = load_le<std::uint32_t>(payload.data() + 24);
  const bool filled = QM_TRY(decode_symbols(*tables, DscBitReader(payload.subspan(kDscBitStreamOffset)), symbol_count, out));
  if (exact && !filled) return std::unexpected(ArchiveError::parse("DSC payload does not unpack to its declared size"));
  return out;
}

}  // namespace

ArchiveResult<std::vector<std::uint8_t>> decode_dsc(std::span<const std::uint8_t> payload, const ArchiveLimits& limits) {
  return decode_dsc_checked(payload, limits, false);
}

ArchiveResult<std::vector<std::uint8_t>> decode_dsc_exact(std::span<const std::uint8_t> payload,
                                                          const ArchiveLimits& limits) {
  return decode_dsc_checked(payload, limits, true);
}

ArchiveResult<std::uint32_t> read_dsc_offset_bits(DscBitReader& reader) {
  std::uint32_t value = 0;
  for (int i = 0; i < 12; ++i) value = (value << 1) | QM_TRY(reader.read_bit());
  return value;
}

ArchiveResult<std::vector<std::uint8_t>> unpack_entry_bytes(std::string_view name, std::vector<std::uint8_t>&& bytes,
                                                            const ArchiveLimits& limits) {
  std::vector<std::uint8_t> owned = std::move(bytes);
  QM_TRY(check_packed_budget(owned.size(), limits));
  QM_TRY(check_dsc_header(owned, owned.size(), limits.declared_decoded_bytes));
  if (!has_dsc_magic(owned)) return owned;
  auto decoded = decode_dsc(owned, limits);
  if (!decoded) return std::unexpected(wrap_decode_error(name, decoded.error()));
  return decoded;
}

ArchiveResult<std::vector<std::uint8_t>> unpack_payload_with_limits(std::string_view name,
                                                                    std::span<const std::uint8_t> bytes,
                                                                    const ArchiveLimits& limits) {
  QM_TRY(check_packed_budget(bytes.size(), limits));
  QM_TRY(check_dsc_header(bytes, bytes.size(), limits.declared_decoded_bytes));
  if (!has_dsc_magic(bytes)) return copy_bytes(bytes);
  auto decoded = decode_dsc(bytes, limits);
  if (!decoded) return std::unexpected(wrap_decode_error(name, decoded.error()));
  return decoded;
}

ArchiveResult<std::vector<std::uint8_t>> unpack_dsc(std::span<const std::uint8_t> payload) {
  return decode_dsc(payload, kDefaultArchiveLimits);
}

ArchiveResult<std::vector<std::uint8_t>> unpack_payload(std::string_view name, std::span<const std::uint8_t> bytes) {
  return unpack_payload_with_limits(name, bytes, kDefaultArchiveLimits);
}

}  // namespace quillmere::archive
