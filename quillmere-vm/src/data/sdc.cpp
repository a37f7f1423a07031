/*
 * Packs bytes into SDC containers and unpacks them again, for plain buffers and for ranges of VM
 * memory. Encoding turns the data into literal runs and back-references, scrambles that stream,
 * sums the scrambled bytes and fills in the header last. Both decoders undo this in reverse:
 * header, checksums over the still scrambled payload, unscrambling, then LZ. The buffer decoder
 * returns an error text and insists on the exact unpacked length, while the VM decoder logs a
 * rejected container and hands back nothing. The general decoding call picks its path by the
 * leading bytes at the source address.
 */
#include "quillmere-vm/src/data/sdc.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "platform/bytes/checked.hpp"
#include "platform/bytes/scramble.hpp"
#include "platform/error.hpp"
#include "platform/log/log.hpp"
#include "quillmere-image/src/image.hpp"
#include "quillmere-vm/src/data/lz_window.hpp"
#include "quillmere-vm/src/data/resource_decode.hpp"
#include "quillmere-vm/src/memory/string_helpers.hpp"
#include "quillmere-vm/src/memory/vm_memory.hpp"
#include "quillmere-vm/src/threads/vm_thread.hpp"

namespace quillmere::vm {
namespace {

constexpr char kRecordsTarget[] = "quillmere_vm::records";
// A literal control byte stores the count minus 1 in 0x00..0x7F, so one run holds 1 to 128 bytes.
constexpr std::size_t kMaxLiteralRun = 128;
constexpr std::size_t kMinMatch = 2;
// The length field has four bits and stores the length minus 2, so the longest match is 15 + 2.
constexpr std::size_t kMaxMatch = 17;
// The distance field has eleven bits and stores the distance minus 2, which covers 2 to 2049.
constexpr std::size_t kMinDistance = 2;

// Writes one literal token. The count must not pass kMaxLiteralRun: a larger one would set the top
// bit of the control byte and be read back as a back-reference.
void flush_literals(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> data, std::size_t from,
                    std::size_t count) {
  // Without this, count - 1 would wrap and emit 0xFF, which is a back-reference control byte.
  if (count == 0) return;
  out.push_back(static_cast<std::uint8_t>(count - 1));
  out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(from),
             data.begin() + static_cast<std::ptrdiff_t>(from + count));
}

// The longest match at `i` among the dictionary's earlier positions of byte data[i], nearest first among
// equals; {length, distance}, length 0 when nothing of length 2 or more is found.
std::pair<std::size_t, std::size_t> find_match(std::span<const std::uint8_t> data, std::size_t i,
                                               const LzWindowIndex& index) {
  // Keeps data[i + length] inside the buffer; `i` must be a valid position. Candidates lie before
  // `i`, so their reads stay in range as well.
  const std::size_t limit = std::min(kMaxMatch, data.size() - i);
  const std::uint8_t b = data[i];
  std::size_t best = 0;
  std::size_t best_distance = 0;
  // The list is circular and the node numbered by the byte value is its head, so the walk ends
  // when the links lead back to `b`.
  for (std::uint32_t n = index.prev[b]; n != b; n = index.prev[n]) {
    const std::size_t candidate = index.position[n];
    // In four equal bytes, position 1 therefore stays a literal, while position 2 matches position
    // 0 with length 2.
    if (candidate + 1 == i) continue;  // distance 1 cannot be coded
    // Candidates come from the list of byte `b`, so the first byte already agrees. The comparison
    // may run past `i`: such a match overlaps itself, and the decoder's bytewise copy reproduces
    // it.
    std::size_t length = 1;
    while (length < limit && data[candidate + length] == data[i + length]) ++length;
    // The strict comparison lets the first match of a given length win, and with it the smaller
    // distance.
    if (length > best) {
      best = length;
      best_distance = i - candidate;
      // No later candidate can beat the limit, so the rest of the list is not walked.
      if (best == limit) break;
    }
  }
  if (best < kMinMatch) return {0, 0};
  return {best, best_distance};
}

}  // namespace

std::string_view sdc_lz_fault_text(SdcLzFault fault) {
  switch (fault) {
    case SdcLzFault::TruncatedLiteral: return "truncated SDC literal";
    case SdcLzFault::TruncatedBackReference: return "truncated SDC back-reference";
    case SdcLzFault::InvalidBackReference: return "invalid SDC back-reference";
    case SdcLzFault::OutputCap: return "SDC output passes its limit";
  }
  // Reached only by a value outside the enumerators, since every case above returns.
  return "SDC token stream fault";
}

// Checks only the size and the magic. The lengths and checksums come back unverified, and the
// callers must test them against the payload.
std::optional<SdcHeader> read_sdc_header(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kSdcHeaderSize || !std::equal(kSdcMagic.begin(), kSdcMagic.end(), bytes.begin()))
    return std::nullopt;
  const std::uint8_t* p = bytes.data();
  return SdcHeader{platform::load_le<std::uint32_t>(p + 16), platform::load_le<std::uint32_t>(p + 20),
                   platform::load_le<std::uint32_t>(p + 24), platform::load_le<std::uint16_t>(p + 28),
                   platform::load_le<std::uint16_t>(p + 30)};
}

// Adds one key byte to each data byte modulo 256: 0xF0 with key byte 0x20 is stored as 0x10. The
// generator starts afresh from the seed, so a payload has to be processed whole and from its first
// byte, or the keys would not line up when it is unscrambled.
void sdc_scramble(std::span<std::uint8_t> bytes, std::uint32_t seed) {
  platform::ScrambleGenerator generator(seed);
  for (std::uint8_t& b : bytes) b = static_cast<std::uint8_t>(b + generator.next());
}

// Subtraction modulo 256 takes the key back out: 0x10 minus 0x20 gives 0xF0 again.
void sdc_unscramble(std::span<std::uint8_t> bytes, std::uint32_t seed) {
  platform::ScrambleGenerator generator(seed);
  for (std::uint8_t& b : bytes) b = static_cast<std::uint8_t>(b - generator.next());
}

// Bytes 0xFF and 0x01 give the sum 0x0100 and the XOR 0xFE. An empty span gives 0 for both.
ByteChecksums byte_checksums(std::span<const std::uint8_t> bytes) {
  ByteChecksums sums;
  for (std::uint8_t b : bytes) {
    sums.sum = static_cast<std::uint16_t>(sums.sum + b);
    sums.xor_value ^= b;
  }
  return sums;
}

std::vector<std::uint8_t> encode_sdc_container(std::span<const std::uint8_t> data, std::uint32_t seed) {
  // The header's 32 bytes are set aside first so that the payload can be built behind them; their
  // values are known only at the end.
  std::vector<std::uint8_t> out(kSdcHeaderSize);
  // Sized for data without any match: 200 bytes become runs of 128 and 72, so 202 payload bytes.
  // It is only a reservation, and the vector still grows if short matches split the literals into
  // many runs.
  out.reserve(kSdcHeaderSize + data.size() + data.size() / kMaxLiteralRun + 1);
  LzWindowIndex index = make_lz_window_index();
  // The literals not yet written are the `pending` bytes from `pending_from` on, and they end
  // right before `i`.
  std::size_t pending_from = 0;
  std::size_t pending = 0;
  std::size_t i = 0;
  while (i < data.size()) {
    // A match needs two bytes, so the last single byte skips the search and takes the zero pair,
    // which means a literal.
    const auto [length, distance] = data.size() - i >= 2 ? find_match(data, i, index) : std::pair<std::size_t, std::size_t>{};
    if (length != 0) {
      // The waiting literals precede the match in the data, so their token has to come first.
      flush_literals(out, data, pending_from, pending);
      pending = 0;
      // Length 5 at distance 10 gives 0x8000 | 3 << 11 | 8 = 0x9808. The index must offer no
      // position more than 2049 back, since a larger distance would spill into the length bits.
      const std::size_t word = 0x8000 | (length - kMinMatch) << 11 | (distance - kMinDistance);
      // The high byte goes first because the decoder tells the token kinds apart by the top bit of
      // the first byte.
      out.push_back(static_cast<std::uint8_t>(word >> 8));
      out.push_back(static_cast<std::uint8_t>(word));
      // All bytes the match covers enter the index, so that later matches can start inside it.
      for (std::size_t k = 0; k < length; ++k) lz_window_update(data, i + k, index);
      i += length;
      continue;
    }
    // Indexed only after the search, so that a position cannot find itself as a candidate.
    lz_window_update(data, i, index);
    if (pending == 0) pending_from = i;
    ++pending;
    ++i;
    if (pending == kMaxLiteralRun) {
      flush_literals(out, data, pending_from, pending);
      pending = 0;
    }
  }
  // Writes the literals left at the end of the data; after a closing match, or for empty data,
  // this adds nothing.
  flush_literals(out, data, pending_from, pending);

  // This span points into `out`, so nothing may be appended from here on: a reallocation would
  // leave it dangling.
  const std::span<std::uint8_t> payload = std::span(out).subspan(kSdcHeaderSize);
  sdc_scramble(payload, seed);
  // Summed after scrambling, because the decoders verify the payload as stored, before they
  // unscramble it.
  const ByteChecksums sums = byte_checksums(payload);
  std::copy(kSdcMagic.begin(), kSdcMagic.end(), out.begin());
  // Lengths past 4 GiB cannot be stored; the engine's callers never hand over that much.
  platform::store_le<std::uint32_t>(out.data() + 16, seed);
  platform::store_le<std::uint32_t>(out.data() + 20, static_cast<std::uint32_t>(payload.size()));
  platform::store_le<std::uint32_t>(out.data() + 24, static_cast<std::uint32_t>(data.size()));
  platform::store_le<std::uint16_t>(out.data() + 28, sums.sum);
  // The XOR is 8 bits wide but its field has 16, so the upper byte is stored as 0. The decoders
  // compare the whole field and reject a container where that byte is set.
  platform::store_le<std::uint16_t>(out.data() + 30, sums.xor_value);
  return out;
}

std::expected<std::vector<std::uint8_t>, SdcLzFault> sdc_lz_decompress(std::span<const std::uint8_t> tokens,
                                                                     std::size_t output_cap) {
  // The output never grows past output_cap, which keeps the subtractions output_cap - out.size()
  // below from wrapping.
  std::vector<std::uint8_t> out;
  std::size_t at = 0;
  while (at < tokens.size()) {
    const std::uint8_t c = tokens[at];
    if (c < 0x80) {
      const std::size_t n = std::size_t{c} + 1;
      // Compares against what remains instead of adding to `at`; the loop condition guarantees
      // that tokens.size() - at - 1 does not go below 0.
      if (n > tokens.size() - at - 1) return std::unexpected(SdcLzFault::TruncatedLiteral);
      if (n > output_cap - out.size()) return std::unexpected(SdcLzFault::OutputCap);
      out.insert(out.end(), tokens.begin() + static_cast<std::ptrdiff_t>(at + 1),
                 tokens.begin() + static_cast<std::ptrdiff_t>(at + 1 + n));
      at += 1 + n;
      continue;
    }
    if (at + 1 >= tokens.size()) return std::unexpected(SdcLzFault::TruncatedBackReference);
    const std::size_t length = ((c >> 3) & 0x0F) + kMinMatch;
    const std::size_t distance = ((std::size_t{c} & 7) << 8 | tokens[at + 1]) + kMinDistance;
    // Also refuses a back-reference at the very start of a stream, as the distance is at least 2
    // and there is no output yet.
    if (distance > out.size()) return std::unexpected(SdcLzFault::InvalidBackReference);
    if (length > output_cap - out.size()) return std::unexpected(SdcLzFault::OutputCap);
    const std::size_t from = out.size() - distance;
    out.resize(out.size() + length);
    // Fetched only after the resize, which may move the buffer; `from` and `to` are indexes for
    // the same reason.
    std::uint8_t* base = out.data();
    const std::size_t to = out.size() - length;
    // Must run forward one byte at a time: after "ab", length 5 at distance 2 appends "ababa",
    // reading bytes this loop has just written. A block copy would not repeat them.
    for (std::size_t k = 0; k < length; ++k) base[to + k] = base[from + k];
    at += 2;
  }
  return out;
}

std::string hex_upper(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) fmt::format_to(std::back_inserter(out), "{:02X}", b);
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> decode_sdc_container(std::span<const std::uint8_t> bytes) {
  const std::optional<SdcHeader> header = read_sdc_header(bytes);
  if (!header) return std::unexpected(std::string("invalid SDC header"));
  // Cannot wrap, since a header was read and so at least 32 bytes exist. Bytes after the payload
  // are refused here too.
  if (bytes.size() - kSdcHeaderSize != header->packed_length)
    return std::unexpected(std::string("SDC packed length mismatch"));
  // Unscrambling works in place, so it needs a copy of the read-only input.
  std::vector<std::uint8_t> payload(bytes.begin() + kSdcHeaderSize, bytes.end());
  const ByteChecksums sums = byte_checksums(payload);
  if (sums.sum != header->sum || sums.xor_value != header->xor_value)
    return std::unexpected(std::string("SDC checksum mismatch"));
  sdc_unscramble(payload, header->seed);
  auto decoded = sdc_lz_decompress(payload, header->unpacked_length);
  if (!decoded) {
    // The cap is the header's own length, so passing it means that the length and the stream
    // disagree.
    if (decoded.error() == SdcLzFault::OutputCap) return std::unexpected(std::string("SDC decoded length mismatch"));
    return std::unexpected(std::string(sdc_lz_fault_text(decoded.error())));
  }
  // Catches streams that end too early; those that run too long were stopped by the cap.
  if (decoded->size() != header->unpacked_length) return std::unexpected(std::string("SDC decoded length mismatch"));
  return std::move(*decoded);
}

// --- VM side ---

std::expected<std::optional<std::vector<std::uint8_t>>, VmError> decode_sdc_in_vm_memory(
    const VmThread& thread, std::uint32_t source, std::optional<std::uint32_t> destination) {
  using platform::log::Level;
  // Only this lookup passes its fault on to the caller. The later rejections return an empty
  // optional inside a successful result.
  const MemoryRange head = QM_TRY(resolve_vm_range(thread, source, kSdcHeaderSize));
  const std::span<const std::uint8_t> header_bytes = thread.memory.span().subspan(head.start, kSdcHeaderSize);
  const std::optional<SdcHeader> header = read_sdc_header(header_bytes);
  if (!header) {
    QM_LOG_FIELDS(Level::Warn, kRecordsTarget,
                  ({"src", fmt::format("0x{:08X}", source)}, {"header", hex_upper(header_bytes.first(16))}),
                  "SDC header magic mismatch");
    return std::optional<std::vector<std::uint8_t>>();
  }
  // Saturates instead of wrapping: from source 0xFFFFFFF0 a plain sum would continue at address
  // 0x10.
  const std::uint32_t payload_address =
      source > 0xFFFFFFFFu - kSdcHeaderSize ? 0xFFFFFFFFu : source + static_cast<std::uint32_t>(kSdcHeaderSize);
  // Handled by hand so that a packed length reaching outside memory counts as a damaged container,
  // not as a fault of the call.
  auto body = resolve_vm_range(thread, payload_address, header->packed_length);
  if (!body) {
    QM_LOG_FIELDS(Level::Warn, kRecordsTarget,
                  ({"src", fmt::format("0x{:08X}", source)}, {"packed_len", std::to_string(header->packed_length)},
                   {"raw_len", std::to_string(header->unpacked_length)}, {"error", vm_error_display(body.error())}),
                  "SDC packed payload is outside VM memory");
    return std::optional<std::vector<std::uint8_t>>();
  }
  // A copy, so that unscrambling leaves the container in VM memory as it was.
  std::vector<std::uint8_t> payload(thread.memory.span().begin() + static_cast<std::ptrdiff_t>(body->start),
                                    thread.memory.span().begin() + static_cast<std::ptrdiff_t>(body->end));
  const ByteChecksums sums = byte_checksums(payload);
  if (sums.sum != header->sum || sums.xor_value != header->xor_value) {
    QM_LOG_FIELDS(Level::Warn, kRecordsTarget,
                  ({"sum", std::to_string(sums.sum)}, {"expected_sum", std::to_string(header->sum)},
                   {"xor", std::to_string(sums.xor_value)}, {"expected_xor", std::to_string(header->xor_value)}),
                  "SDC checksum mismatch");
    return std::optional<std::vector<std::uint8_t>>();
  }
  sdc_unscramble(payload, header->seed);
  auto decoded = sdc_lz_decompress(payload, kSdcVmOutputCap);
  if (!decoded) {
    QM_LOG_FIELDS(Level::Warn, kRecordsTarget,
                  ({"src", fmt::format("0x{:08X}", source)}, {"dst", destination ? fmt::format("0x{:08X}", *destination) : std::string("-")}, {"seed", std::to_string(header->seed)},
                   {"packed_len", std::to_string(header->packed_length)},
                   {"raw_len", std::to_string(header->unpacked_length)},
                   {"error", std::string(sdc_lz_fault_text(decoded.error()))}),
                  "SDC LZ decompression failed");
    return std::optional<std::vector<std::uint8_t>>();
  }
  return std::optional<std::vector<std::uint8_t>>(std::move(*decoded));
}

std::expected<std::int32_t, VmError> decode_sdc_to_vm_buffer(VmThread& thread, std::uint32_t source,
                                                             std::uint32_t destination) {
  const std::optional<std::vector<std::uint8_t>> decoded = QM_TRY(decode_sdc_in_vm_memory(thread, source, destination));
  // A container of empty data also ends in 0, so the result alone does not tell it from a rejected
  // one.
  if (!decoded) return 0;
  QM_TRY(write_vm_bytes(thread, destination, *decoded));
  return static_cast<std::int32_t>(decoded->size());  // at most kSdcVmOutputCap
}

std::expected<std::int32_t, VmError> encode_data_to_vm(VmThread& thread, std::uint32_t destination,
                                                       std::uint32_t source, std::int32_t length) {
  if (length < 0) return 0;
  const MemoryRange range = QM_TRY(resolve_vm_range(thread, source, static_cast<std::uint32_t>(length)));
  note_vm_work(thread, range.end - range.start);
  // The container is built in its own buffer before anything is written, so the destination may
  // overlap the source. The seed travels in the header, which is all a decoder needs to undo the
  // scrambling.
  const std::vector<std::uint8_t> container = encode_sdc_container(
      thread.memory.span().subspan(range.start, range.end - range.start), local_system_time().milliseconds);
  QM_TRY(write_vm_bytes(thread, destination, container));
  return static_cast<std::int32_t>(
      std::min<std::size_t>(container.size(), static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())));
}

namespace {

// Fifteen characters without a closing 0 byte, so the byte that follows them is not compared.
constexpr std::array<std::uint8_t, 15> kDscMagic = {'D', 'S', 'C', ' ', 'F', 'O', 'R', 'M',
                                                    'A', 'T', ' ', '1', '.', '0', '0'};
// The size limit check reads four bytes at offset 20 and therefore needs 24.
constexpr std::size_t kDscHeaderCheckSize = 24;
constexpr std::uint32_t kDscDecodeLimit = 0x4000000;

// The bytes the general decoding call writes for data that is not an SDC container.
std::expected<std::vector<std::uint8_t>, VmError> convert_plain_data(std::span<const std::uint8_t> bytes) {
  if (bytes.size() >= kDscMagic.size() && std::equal(kDscMagic.begin(), kDscMagic.end(), bytes.begin())) {
    // The size test has to come first, as it guards the read at offset 20. Both cases give empty
    // output, so the caller writes no data and answers 0.
    if (bytes.size() < kDscHeaderCheckSize || platform::load_le<std::uint32_t>(bytes.data() + 20) > kDscDecodeLimit)
      return std::vector<std::uint8_t>();
    // A payload that does not unpack is not a failure: nothing is decoded.
    return unpack_dsc(bytes).value_or(std::vector<std::uint8_t>());
  }
  if (is_cbg_image(bytes)) return decode_cbg_to_raw_image(bytes).value_or(std::vector<std::uint8_t>());
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

}  // namespace

std::expected<std::int32_t, VmError> decode_data_to_vm(VmThread& thread, std::uint32_t destination,
                                                       std::uint32_t source, std::int32_t requested) {
  // A failed lookup is no error at this point: fewer than 16 readable bytes just cannot be an SDC
  // container, and the plain path below checks its own range.
  if (const auto head = resolve_vm_range(thread, source, kSdcMagic.size());
      head && std::equal(kSdcMagic.begin(), kSdcMagic.end(), thread.memory.span().begin() + head->start))
    return decode_sdc_to_vm_buffer(thread, source, destination);
  const auto length = static_cast<std::uint32_t>(std::max(requested, 0));
  const MemoryRange range = QM_TRY(resolve_vm_range(thread, source, length));
  note_vm_work(thread, length);
  const std::vector<std::uint8_t> output =
      QM_TRY(convert_plain_data(thread.memory.span().subspan(range.start, range.end - range.start)));
  QM_TRY(write_vm_bytes(thread, destination, output));
  return static_cast<std::int32_t>(
      std::min<std::size_t>(output.size(), static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())));
}

}  // namespace quillmere::vm
