/*
 * Packs an array of equally sized records into a DCFS image and unpacks it again. The first record
 * is stored whole; each later one is a series of alternating runs, bytes kept from the record
 * before and literal bytes, each run led by its length. The functions on the VM side put this
 * image into an SDC container or take it out of one, and move the bytes to and from VM memory.
 * Faults in an image come back as a message with named fields, which the VM side logs before
 * answering 0, while failed memory accesses are returned as errors.
 */
#include "quillmere-vm/src/data/dcfs.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "platform/bytes/checked.hpp"
#include "platform/error.hpp"
#include "platform/log/log.hpp"
#include "quillmere-vm/src/data/sdc.hpp"
#include "quillmere-vm/src/memory/string_helpers.hpp"
#include "quillmere-vm/src/memory/vm_memory.hpp"
#include "quillmere-vm/src/threads/vm_thread.hpp"

namespace quillmere::vm {

namespace {

constexpr char kTarget[] = "quillmere_vm::records";
constexpr std::size_t kMaxLengthBytes = 10;  // 64 bits at 7 a byte

// Writes 7 bits a byte, lowest first, with the top bit set on all bytes but the last. 300 becomes
// 0xAC 0x02, and 0 still takes one byte. `read_length` is the counterpart and must change with it.
void write_run_length(std::vector<std::uint8_t>& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}

// The image as the decoder sees it: the decoded bytes, then zeros up to the announced length.
class PaddedImage {
public:
  // The announced length is raised to the number of stored bytes if it is smaller, so `size()` is
  // never below `stored()`. The bytes are only viewed and must outlive this object.
  PaddedImage(std::span<const std::uint8_t> bytes, std::uint64_t length)
      : bytes_(bytes), length_(std::max<std::uint64_t>(length, bytes.size())) {}
  [[nodiscard]] std::uint64_t size() const { return length_; }
  [[nodiscard]] std::uint64_t stored() const { return bytes_.size(); }
  // Reading past the stored bytes gives 0 and is not an error, so callers have to compare
  // positions with `size()` themselves.
  [[nodiscard]] std::uint8_t at(std::uint64_t p) const { return p < bytes_.size() ? bytes_[p] : 0; }
  [[nodiscard]] std::uint32_t u32_at(std::uint64_t p) const {
    std::uint32_t v = 0;
    for (unsigned i = 0; i < 4; ++i) v |= std::uint32_t{at(p + i)} << (8 * i);
    return v;
  }
  // Appends bytes [from, from + n) (n already checked against size()).
  void copy_to(std::vector<std::uint8_t>& out, std::uint64_t from, std::uint64_t n) const {
    // Splits the request at the end of the stored bytes. With 30 stored, 10 bytes from 24 give 6
    // real ones and 4 zeros.
    const std::uint64_t real_end = std::min<std::uint64_t>(from + n, bytes_.size());
    // A start past the stored bytes must skip the insert, since its iterators would lie beyond the
    // span; the whole request is then zeros.
    if (from < real_end)
      out.insert(out.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(from),
                 bytes_.begin() + static_cast<std::ptrdiff_t>(real_end));
    out.resize(out.size() + static_cast<std::size_t>(n - (real_end > from ? real_end - from : 0)), 0);
  }
  void overwrite(std::span<std::uint8_t> out, std::uint64_t from) const {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = at(from + i);
  }

private:
  std::span<const std::uint8_t> bytes_;
  std::uint64_t length_;
};

// Moves `position` past each byte it reads, also when it fails in the end. The bytes 0xAC 0x02
// give 44 + 2 * 128 = 300.
std::expected<std::uint64_t, std::string_view> read_length(const PaddedImage& image, std::uint64_t& position) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < kMaxLengthBytes; ++i) {
    // Tested before each byte, so `position` does not pass `size()`; the literal check in the
    // decoder depends on that.
    if (position >= image.size()) return std::unexpected(std::string_view("truncated DCFS run length"));
    const std::uint8_t b = image.at(position++);
    value |= std::uint64_t{b & 0x7Fu} << (7 * i);  // the tenth byte's bits past 64 drop
    if ((b & 0x80) == 0) return value;
  }
  return std::unexpected(std::string_view("DCFS run length overflow"));
}

std::string dec(std::uint64_t v) { return std::to_string(v); }

DcfsFault fault(std::string message, std::vector<std::pair<std::string, std::string>> fields) {
  return DcfsFault{std::move(message), std::move(fields)};
}

std::string address(std::uint32_t a) { return fmt::format("0x{:08X}", a); }

}  // namespace

// `records` must hold at least `size * count` bytes, which is not checked here. With either number
// 0 the result is the header alone, which `decode_dcfs_image` refuses.
std::vector<std::uint8_t> encode_dcfs_image(std::span<const std::uint8_t> records, std::uint32_t size,
                                            std::uint32_t count) {
  std::vector<std::uint8_t> out(kDcfsMagic.begin(), kDcfsMagic.end());
  // The resize fills the rest of the header with zeros before the size and count are put in.
  out.resize(kDcfsHeaderSize);
  platform::store_le<std::uint32_t>(out.data() + 16, size);
  platform::store_le<std::uint32_t>(out.data() + 20, count);
  if (size == 0 || count == 0) return out;
  out.insert(out.end(), records.begin(), records.begin() + size);
  // The 64-bit counter makes the offsets below 64-bit products, so large arrays do not wrap.
  for (std::uint64_t k = 1; k < count; ++k) {
    const std::uint8_t* previous = records.data() + (k - 1) * size;
    const std::uint8_t* record = records.data() + k * size;
    // A record begins with a kept run, of length 0 if its first byte differs; the decoder assumes
    // the same. After AA BB CC DD, the record AA BB 11 DD is written as 02, 01 11, 01: two kept,
    // one literal, one kept.
    bool kept = true;
    for (std::uint32_t l = 0; l < size;) {
      std::uint32_t h = l;
      while (h < size && (record[h] == previous[h]) == kept) ++h;
      // Only the first run of a record can be empty. Each later one starts at the byte that ended
      // the run before, so it covers at least that byte and the loop moves on.
      write_run_length(out, h - l);
      if (!kept) out.insert(out.end(), record + l, record + h);
      kept = !kept;
      l = h;
    }
  }
  return out;
}

std::expected<std::uint64_t, std::string_view> read_dcfs_run_length(std::span<const std::uint8_t> bytes,
                                                                   std::size_t& position) {
  std::uint64_t at = position;
  auto value = read_length(PaddedImage(bytes, bytes.size()), at);
  // The position is handed back on failure too, so it then points past the bytes already read.
  position = static_cast<std::size_t>(at);
  return value;
}

std::expected<DcfsArray, DcfsFault> decode_dcfs_image(std::span<const std::uint8_t> bytes, std::uint64_t logical_length) {
  const PaddedImage image(bytes, logical_length);
  const std::uint64_t length = image.size();
  // The padding is zeros and the magic has none, so a magic cut short never matches.
  if (bytes.size() < kDcfsMagic.size() || !std::equal(kDcfsMagic.begin(), kDcfsMagic.end(), bytes.begin())) {
    std::vector<std::uint8_t> head(std::min<std::uint64_t>(length, 16));
    image.overwrite(head, 0);
    return std::unexpected(fault("DCFS structure magic mismatch", {{"decoded_header", hex_upper(head)}}));
  }
  DcfsArray array;
  // Read before the length is checked, which works because missing bytes read as 0. An image that
  // ends before the count gets a count of 0 and is refused below.
  array.record_size = image.u32_at(16);
  array.record_count = image.u32_at(20);
  const std::uint64_t s = array.record_size;
  const std::uint64_t n = array.record_count;
  const auto dims = [&] { return std::vector<std::pair<std::string, std::string>>{{"record_size", dec(s)}, {"record_count", dec(n)}}; };
  // Both factors come from 32-bit fields, so the 64-bit product cannot overflow. The cap is
  // applied before any output is allocated.
  if (s == 0 || n == 0 || s * n > kDcfsMaxArrayBytes)
    return std::unexpected(fault("DCFS structure dimensions are invalid", dims()));
  if (length < s + kDcfsHeaderSize)
    return std::unexpected(fault("DCFS first record is truncated",
                                 {{"decoded_len", dec(length)}, {"record_size", dec(s)}, {"record_count", dec(n)}}));
  std::vector<std::uint8_t>& out = array.records;
  // Record 0 has no record before it and is copied as it stands. It may reach into the padding, in
  // which case its end is zeros.
  image.copy_to(out, kDcfsHeaderSize, s);
  std::uint64_t position = kDcfsHeaderSize + s;
  for (std::uint64_t k = 1; k < n; ++k) {
    // Each record starts as a copy of the one before; its literal runs then overwrite parts of it.
    const std::size_t start = out.size();
    // The resize may move the buffer, so the iterators for the copy are taken only afterwards.
    out.resize(start + s);
    std::copy_n(out.begin() + static_cast<std::ptrdiff_t>(start - s), s, out.begin() + static_cast<std::ptrdiff_t>(start));
    bool kept = true;
    // Ends as soon as the record is full, so a record that closes with a kept run has no literal
    // length after it. An empty run leaves `o` in place but still flips the kind and uses up
    // input.
    for (std::uint64_t o = 0; o < s; kept = !kept) {
      // Past the stored bytes every length reads 0, so the record can never be finished: the stream
      // would only run out at the announced length. Say so at once instead of reading the padding.
      const std::uint64_t at = position >= image.stored() ? length : position;
      if (position >= image.stored()) position = length;
      auto run = read_length(image, position);
      if (!run)
        return std::unexpected(fault("DCFS run-length stream is truncated",
                                     {{"record_index", dec(k)}, {"input", dec(at)}, {"record_size", dec(s)},
                                      {"record_count", dec(n)}, {"error", std::string(run.error())}}));
      // Compared with what is left of the record, because `o + *run` could wrap for lengths near
      // 2^64.
      if (*run > s - o)
        return std::unexpected(fault("DCFS run exceeds record boundary", {{"record_index", dec(k)},
                                                                          {"run_offset", dec(o)},
                                                                          {"count", dec(*run)},
                                                                          {"record_size", dec(s)}}));
      if (!kept) {
        if (*run > length - position)
          return std::unexpected(fault("DCFS literal run is truncated", {{"record_index", dec(k)},
                                                                         {"input", dec(position)},
                                                                         {"count", dec(*run)},
                                                                         {"decoded_len", dec(length)}}));
        // A kept run needs no work, as the copied record already has those bytes. A literal that
        // begins in the stored bytes may run on into the padding and then ends in zeros.
        image.overwrite(std::span(out).subspan(start + o, *run), position);
        position += *run;
      }
      o += *run;
    }
  }
  return array;
}

// --- VM side ---

std::expected<std::int32_t, VmError> encode_struct_array_to_vm(VmThread& thread, std::uint32_t destination,
                                                               std::uint32_t source, std::int32_t size,
                                                               std::int32_t count) {
  // Negative numbers answer 0 and write nothing, whereas a size or count of 0 still produces a
  // container.
  if (size < 0 || count < 0) return 0;
  std::vector<std::uint8_t> image;
  if (size == 0 || count == 0) {
    // Nothing to read: the empty container.
  } else {
    // Widened before multiplying: 65536 records of 65536 bytes would overflow 32 bits. Both values
    // are known to be positive here, so the casts keep them.
    const std::uint64_t total = static_cast<std::uint64_t>(size) * static_cast<std::uint64_t>(count);
    const MemoryRange range = QM_TRY(resolve_vm_range(thread, source, static_cast<std::size_t>(total)));
    note_vm_work(thread, total);
    image = encode_dcfs_image(thread.memory.span().subspan(range.start, range.end - range.start),
                              static_cast<std::uint32_t>(size), static_cast<std::uint32_t>(count));
  }
  const std::vector<std::uint8_t> container = encode_sdc_container(image, local_system_time().milliseconds);
  QM_TRY(write_vm_bytes(thread, destination, container));
  // The result is the size of the container in bytes, not of the image, and is held at the largest
  // signed value.
  return static_cast<std::int32_t>(
      std::min<std::size_t>(container.size(), static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())));
}

std::expected<std::int32_t, VmError> decode_struct_array_to_vm(VmThread& thread, std::uint32_t source,
                                                               std::uint32_t destination) {
  using platform::log::Level;
  // Keeps an address near the top of the range from wrapping round, which would read the length
  // from an unrelated low address.
  const std::uint32_t length_address = source > 0xFFFFFFFFu - 24 ? 0xFFFFFFFFu : source + 24;
  const std::uint32_t allocation = QM_TRY(read_vm_int(thread, length_address, 2));
  if (allocation == 0) return 0;
  // A nonzero length that cannot even hold the header is refused before any decompression.
  if (allocation < kDcfsHeaderSize) {
    QM_LOG_FIELDS(Level::Warn, kTarget, ({"src", address(source)}, {"decoded_len", dec(allocation)}),
                  "SDC/DCFS decoded length is too small");
    return 0;
  }
  const std::optional<std::vector<std::uint8_t>> decoded = QM_TRY(decode_sdc_in_vm_memory(thread, source, destination));
  if (!decoded) return 0;
  const std::size_t written = decoded->size();
  if (written == 0 || written > allocation) {
    QM_LOG_FIELDS(Level::Warn, kTarget,
                  ({"src", address(source)}, {"allocation", dec(allocation)}, {"written", dec(written)}),
                  "SDC/DCFS outer decompression failed or exceeded its target allocation");
    return 0;
  }
  // A short result is only logged. The decoder below gets `allocation` as the length, so the
  // missing tail counts as zeros.
  if (written < allocation)
    QM_LOG_FIELDS(Level::Info, kTarget,
                  ({"src", address(source)}, {"allocation", dec(allocation)}, {"written", dec(written)}),
                  "SDC/DCFS decoded byte count differs from allocation; continuing like target");
  note_vm_work(thread, written);
  auto array = decode_dcfs_image(*decoded, allocation);
  if (!array) {
    DcfsFault& f = array.error();
    // Recognised by its wording, so the text here must stay the same as in `decode_dcfs_image`.
    // Only this fault gets the source address, placed before its other fields.
    if (f.message == "DCFS structure magic mismatch") f.fields.insert(f.fields.begin(), {"src", address(source)});
    std::vector<platform::log::Field> fields;
    for (auto& [name, value] : f.fields) fields.push_back({name, value});
    if (platform::log::enabled(Level::Warn)) platform::log::emit(Level::Warn, kTarget, f.message, fields, __FILE__, __LINE__);
    return 0;
  }
  QM_TRY(write_vm_bytes(thread, destination, array->records));
  QM_LOG_FIELDS(Level::Info, kTarget,
                ({"src", address(source)}, {"dst", address(destination)}, {"decoded_len", dec(written)},
                 {"record_size", dec(array->record_size)}, {"record_count", dec(array->record_count)},
                 {"output_bytes", dec(array->records.size())}),
                "SDC/DCFS structure decompressed");
  // Arrays without records are refused by the decoder, so an answer of 0 means that nothing was
  // unpacked.
  return static_cast<std::int32_t>(array->record_count);
}

}  // namespace quillmere::vm
