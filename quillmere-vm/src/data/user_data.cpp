/*
 * Saves and restores what outlives a run: the global config at the start of VM memory, the global
 * data block, the resource names and the read-flag tables go into one global data file, and the
 * config alone into numbered slot files. A global load unpacks the container, parses it into a
 * GlobalDataImage and then applies it; parsing changes nothing in the thread, so a rejected file
 * leaves the thread's state as it was. A save serializes the thread, patches in the window
 * position and packs the result. Config slots depend on the config's current size, so the config
 * must be allocated before a slot is loaded.
 */
#include "quillmere-vm/src/data/user_data.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "platform/bytes/checked.hpp"
#include "platform/bytes/scramble.hpp"
#include "platform/error.hpp"
#include "platform/text/charset.hpp"
#include "quillmere-script/src/game_text.hpp"
#include "quillmere-vm/src/data/sdc.hpp"
#include "quillmere-vm/src/memory/string_helpers.hpp"
#include "quillmere-vm/src/memory/vm_memory.hpp"
#include "quillmere-vm/src/memory/vm_strings.hpp"
#include "quillmere-vm/src/memory/vm_text.hpp"
#include "quillmere-vm/src/native/runtime_host.hpp"
#include "quillmere-vm/src/threads/vm_thread.hpp"

namespace quillmere::vm {
namespace {

using Bytes = std::vector<std::uint8_t>;
using platform::ByteReader;
using platform::load_le;
using platform::range_fits;
using platform::store_le;

// The largest config is 4096 << 12 bytes, or 16 MiB.
constexpr std::size_t kMaxConfigShift = 12;
constexpr std::size_t kConfigUnit = 4096;

// The legacy layout.
constexpr std::size_t kLegacyConfigOffset = 8;
// The config starts at 8 and is followed by the block 1024 bytes later.
constexpr std::size_t kLegacyBlockOffset = 1032;
constexpr std::size_t kLegacyBlockSize = 262144;
// The block's end: 1032 + 262144.
constexpr std::size_t kLegacyNameSlots = 263176;
constexpr std::size_t kLegacySlotSize = 32;
constexpr std::size_t kLegacyRecords = 2048;
constexpr std::size_t kLegacyRecordSize = 32;
// A record is a 24-byte name, then a u32 bit count at 24 and a u32 offset into the flag area at
// 28.
constexpr std::size_t kLegacyRecordName = 24;
// 263176 + 4096 * 32, the byte after the 4096th name slot. In the 16384-slot variant the same
// place holds one more name slot.
constexpr std::size_t kLegacyFirstRecord = 394248;  // record 0 of the 4096-slot variant

// Put before a stored name that Shift_JIS cannot express, so that reading it back knows the
// encoding.
constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

VmError block_offset_error(std::uint32_t offset) {
  return VmError::text(fmt::format("無効なオフセット [ {:08X} ] が指定されました", offset));
}

// The length is shown signed, so 0xFFFFFFFF appears as -1.
VmError block_size_error(std::uint32_t offset, std::uint32_t length) {
  return VmError::text(fmt::format("オフセット [ {:08X} ] から無効なデータサイズ [ {} ] が指定されました", offset,
                                   static_cast<std::int32_t>(length)));
}

// The range must be non-empty and lie inside the block. The offset is judged first, so an offset
// equal to the block size gives the offset message even when the length is 0 as well.
std::expected<void, VmError> check_block_range(std::uint32_t offset, std::uint32_t length) {
  if (offset >= kGlobalDataBlockSize) return std::unexpected(block_offset_error(offset));
  if (length == 0 || !range_fits(offset, length, kGlobalDataBlockSize))
    return std::unexpected(block_size_error(offset, length));
  return {};
}

std::string as_text(std::span<const std::uint8_t> bytes) { return std::string(bytes.begin(), bytes.end()); }

// Adds a parsed table unless its name is taken (the first stays), within the caps.
std::expected<void, std::string> add_parsed_table(GlobalDataImage& image, std::string name, ReadFlagTable table,
                                                  std::uint64_t& flag_bytes) {
  // A duplicate is dropped without counting towards either cap.
  if (image.read_flag_tables.contains(name)) return {};
  if (image.read_flag_tables.size() >= kMaxReadFlagTables) return std::unexpected(std::string("too many read-flag tables"));
  // The caller keeps this sum for the whole parse, so the byte cap applies to all tables together,
  // not to each one.
  flag_bytes += table.bytes.size();
  if (flag_bytes > kMaxReadFlagBytes) return std::unexpected(std::string("read-flag tables exceed their byte limit"));
  image.read_flag_tables.emplace(std::move(name), std::move(table));
  return {};
}

// --- GDB strings and integers ---

std::expected<std::uint32_t, std::string> read_gdb_u32(ByteReader& reader) {
  const auto value = reader.read_u32();
  if (!value) return std::unexpected(std::string("truncated TALVEX GDB integer"));
  return *value;
}

// Returns the string without its NUL and moves the reader past it: "ab" and its NUL give two bytes
// and advance three. `image` must be the span the reader was made from, because the reader's
// position indexes it, and the result is a view into that span.
std::expected<std::span<const std::uint8_t>, std::string> read_gdb_string(ByteReader& reader,
                                                                          std::span<const std::uint8_t> image) {
  if (reader.at_end()) return std::unexpected(std::string("truncated TALVEX GDB string"));
  const auto rest = image.subspan(reader.position());
  const auto nul = std::ranges::find(rest, std::uint8_t{0});
  if (nul == rest.end()) return std::unexpected(std::string("unterminated TALVEX GDB string"));
  const auto length = static_cast<std::size_t>(nul - rest.begin());
  (void)reader.skip(length + 1);
  return rest.first(length);
}

// The 24-byte name field of a legacy record, or nothing when it holds no NUL.
std::optional<std::span<const std::uint8_t>> terminated(std::span<const std::uint8_t> field) {
  // Also used for the 32-byte name slots. A field that starts with a NUL gives an empty span,
  // which is not the same as nothing.
  const auto nul = std::ranges::find(field, std::uint8_t{0});
  if (nul == field.end()) return std::nullopt;
  return field.first(static_cast<std::size_t>(nul - field.begin()));
}

// A u32 of the image at `at`, or 0 when its bytes pass the end.
std::uint32_t u32_or_zero(std::span<const std::uint8_t> image, std::size_t at) {
  return range_fits(at, 4, image.size()) ? load_le<std::uint32_t>(image.data() + at) : 0;
}

// The legacy variant: 4096 name slots only when slot 4096's place holds a plausible first flag record.
std::size_t legacy_slot_count(std::span<const std::uint8_t> image) {
  // The caller must have checked that the image reaches a + 24. A plausible record has a non-empty
  // name ended within its 24 bytes, a non-zero bit count and a flag offset of 0, as the first
  // table's flags open the flag area. A short zero-padded name in a 16384-slot file has a zero
  // where the bit count would be, so it is not taken for a record.
  const std::size_t a = kLegacyFirstRecord;
  const bool named = image[a] != 0 && std::any_of(image.begin() + a + 1, image.begin() + a + kLegacyRecordName,
                                                  [](std::uint8_t b) { return b == 0; });
  const bool four_thousand = named && image.size() >= a + 28 && load_le<std::uint32_t>(image.data() + a + 24) != 0 &&
                             (image.size() < a + 32 || load_le<std::uint32_t>(image.data() + a + 28) == 0);
  return four_thousand ? 4096 : 16384;
}

}  // namespace

// --- Global config and global data block ---

std::expected<void, VmError> allocate_global_config(VmThread& thread, std::int32_t shift) {
  // The cast makes a negative shift huge, so one comparison rejects both -1 and 13.
  if (static_cast<std::uint32_t>(shift) > kMaxConfigShift)
    return std::unexpected(VmError::text(fmt::format("無効なサイズ番号 [ {} ] が指定されました", shift)));
  const std::size_t size = kConfigUnit << shift;
  // The config always starts at address 0. If the range does not resolve, both the memory and the
  // old config size stay as they were.
  const MemoryRange range = QM_TRY(resolve_memory_range(thread, 0, size));
  const std::span<std::uint8_t> config = vm_memory_window_slice(thread, range.start, range.end);
  std::fill(config.begin(), config.end(), std::uint8_t{0});
  note_vm_write(thread, 0, size);
  note_vm_work(thread, size);
  thread.global_config_size = size;
  return {};
}

void clear_global_config(VmThread& thread) {
  const std::size_t size = global_config_view(thread).size();
  if (size == 0) return;
  const std::span<std::uint8_t> config = vm_memory_window_slice(thread, 0, size);
  std::fill(config.begin(), config.end(), std::uint8_t{0});
  note_vm_write(thread, 0, size);
  note_vm_work(thread, size);
}

// The view may be shorter than global_config_size when VM memory is smaller, so callers must go by
// its own size. It looks at live VM memory: later writes show through it.
std::span<const std::uint8_t> global_config_view(const VmThread& thread) {
  const std::span<const std::uint8_t> memory = thread.memory.span();
  return memory.first(static_cast<std::size_t>(std::min<std::uint64_t>(thread.global_config_size, memory.size())));
}

std::expected<void, VmError> restore_global_config_prefix(VmThread& thread, std::span<const std::uint8_t> source,
                                                          std::size_t length) {
  // Takes the smallest of the requested length, the source and the room. The room is at least the
  // prefix, so a prefix can be restored even while the config size is still 0.
  const std::size_t n = std::min({length, source.size(),
                                  static_cast<std::size_t>(std::max<std::uint64_t>(thread.global_config_size,
                                                                                   kGlobalConfigPrefix))});
  return write_vm_bytes(thread, 0, source.first(n));
}

// Returns the thread's own block, not a copy. A resize keeps the bytes already there and fills any
// growth with zeros.
std::vector<std::uint8_t>& global_data_block(VmThread& thread) {
  // A thread built with another region (tests, tools) gets the block its callers rely on.
  if (thread.global_region.size() != kGlobalDataBlockSize) thread.global_region.resize(kGlobalDataBlockSize);
  return thread.global_region;
}

std::expected<void, VmError> write_global_data_block(VmThread& thread, std::uint32_t offset, std::uint32_t buffer,
                                                     std::uint32_t length) {
  // The block range is checked before the VM buffer is resolved, so when both are wrong the script
  // gets the block's message.
  QM_TRY(check_block_range(offset, length));
  const MemoryRange range = QM_TRY(resolve_vm_range(thread, buffer, length));
  const auto bytes = thread.memory.span().subspan(range.start, length);
  std::ranges::copy(bytes, global_data_block(thread).begin() + offset);
  note_vm_work(thread, length);
  return {};
}

std::expected<void, VmError> read_global_data_block(VmThread& thread, std::uint32_t buffer, std::uint32_t offset,
                                                    std::uint32_t length) {
  QM_TRY(check_block_range(offset, length));
  // The range check above keeps both ends inside the block.
  const Bytes bytes(global_data_block(thread).begin() + offset, global_data_block(thread).begin() + offset + length);
  return write_vm_bytes(thread, buffer, bytes);
}

// --- Stored names ---

std::string stored_name_bytes(const VmThread& thread, std::string_view text) {
  // A thread with Shift_JIS strings stores its own encoding. A UTF-8 thread also stores Shift_JIS
  // where every character maps, and falls back to a byte order mark plus UTF-8 when one does not;
  // text_of_stored_name undoes both.
  if (!vm_strings_are_utf8(thread)) return encode_vm_text(thread, text);
  const platform::text::EncodeResult sjis = platform::text::encode(platform::text::Charset::ShiftJis, text);
  if (!sjis.had_errors) return as_text(sjis.bytes);
  return std::string(kUtf8Bom) + std::string(text);
}

std::string text_of_stored_name(const VmThread& thread, std::span<const std::uint8_t> bytes) {
  using platform::text::Charset;
  // Without a NUL the search ends at the span's end and the whole span is kept.
  const auto nul = std::ranges::find(bytes, std::uint8_t{0});
  bytes = bytes.first(static_cast<std::size_t>(nul - bytes.begin()));
  // Byte order marks are tested before the thread's encoding is considered, so a marked name
  // decodes the same in every thread: EF BB BF 41 gives "A".
  if (bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF)
    return platform::text::decode(Charset::Utf8, bytes.subspan(3)).text;
  if (bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE)
    return platform::text::decode(Charset::Utf16Le, bytes.subspan(2)).text;
  if (bytes.size() >= 2 && bytes[0] == 0xFE && bytes[1] == 0xFF)
    return platform::text::decode(Charset::Utf16Be, bytes.subspan(2)).text;
  if (vm_strings_are_utf8(thread)) return script::sjis_to_utf8_preserving(bytes);
  return vm_text_of_bytes(thread, bytes, script::TextEncoding::ShiftJis);
}

// --- The global data file ---

std::vector<std::uint8_t> serialize_global_data_image(const VmThread& thread) {
  // Names are encoded before anything is laid out, because the total below needs their stored
  // lengths.
  std::vector<std::string> names;
  for (const std::string& name : resource_names(thread)) names.push_back(stored_name_bytes(thread, name));
  std::vector<std::pair<std::string, const ReadFlagTable*>> tables;
  for (const auto& [name, table] : thread.read_flag_tables) tables.emplace_back(stored_name_bytes(thread, name), &table);
  // Sorted by stored bytes, so the order in the file does not depend on how the thread's map is
  // walked. The pointers lead into that map, which must not change until the image is built.
  std::ranges::sort(tables, {}, &std::pair<std::string, const ReadFlagTable*>::first);

  // The starting size has to cover every fixed part written below: the 32-byte header, the config
  // prefix, the block with its u32 length and the two u32 counts. A 5-byte name then adds 6 bytes,
  // and a table with such a name and 10 flag bytes adds 5 + 1 + 4 + 10 = 20.
  std::size_t total = kFreshGlobalDataImage;
  for (const std::string& name : names) total += name.size() + 1;
  for (const auto& [name, table] : tables) total += name.size() + 1 + 4 + table->bytes.size();

  // The buffer starts zeroed, and the code relies on it: the strings' NULs, the unused tail of a
  // short config or block and the window position at 20 and 24 are not written here.
  Bytes image(total);
  std::uint8_t* p = image.data();
  std::ranges::copy(kGlobalDataMagic, p);
  store_le<std::uint32_t>(p + 16, static_cast<std::uint32_t>(total));
  store_le<std::uint32_t>(p + 28, kGlobalConfigPrefix);
  const auto config = global_config_view(thread);
  std::copy_n(config.begin(), std::min(config.size(), kGlobalConfigPrefix), p + 32);
  std::size_t at = 32 + kGlobalConfigPrefix;
  store_le<std::uint32_t>(p + at, kGlobalDataBlockSize);
  at += 4;
  const Bytes& block = thread.global_region;
  std::copy_n(block.begin(), std::min(block.size(), kGlobalDataBlockSize), p + at);
  at += kGlobalDataBlockSize;
  const auto put_string = [&](const std::string& s) {
    std::ranges::copy(s, p + at);
    // The extra byte is the NUL, already zero in the buffer.
    at += s.size() + 1;
  };
  store_le<std::uint32_t>(p + at, static_cast<std::uint32_t>(names.size()));
  at += 4;
  for (const std::string& name : names) put_string(name);
  store_le<std::uint32_t>(p + at, static_cast<std::uint32_t>(tables.size()));
  at += 4;
  for (const auto& [name, table] : tables) {
    put_string(name);
    store_le<std::uint32_t>(p + at, table->bit_count);
    at += 4;
    // The table must hold exactly read_flag_byte_count(bit_count) bytes: the parser works out the
    // length from the bit count, and any other size would shift every entry after it.
    std::ranges::copy(table->bytes, p + at);
    at += table->bytes.size();
  }
  return image;
}

std::expected<GlobalDataImage, std::string> parse_global_data_image(const VmThread& thread,
                                                                    std::span<const std::uint8_t> image) {
  const std::size_t length = image.size();
  // The length test comes first, so the header fields can be loaded. The stored total must equal
  // the real size, so a cut or extended file is refused.
  if (length < 32 || load_le<std::uint32_t>(image.data() + 16) != length)
    return std::unexpected(std::string("TALVEX GDB length mismatch"));
  const std::uint32_t k = load_le<std::uint32_t>(image.data() + 28);
  // The config and the u32 after it must both fit, as that u32 is read next. The sum is made in 64
  // bits so that a config length near 0xFFFFFFFF cannot wrap.
  if (!range_fits(32, std::uint64_t{k} + 4, length)) return std::unexpected(std::string("TALVEX GDB config passes the end"));
  const std::uint32_t d = load_le<std::uint32_t>(image.data() + 32 + k);
  if (!range_fits(36 + std::uint64_t{k}, d, length))
    return std::unexpected(std::string("TALVEX GDB data block passes the end"));

  GlobalDataImage parsed;
  parsed.x = static_cast<std::int32_t>(load_le<std::uint32_t>(image.data() + 20));
  parsed.y = static_cast<std::int32_t>(load_le<std::uint32_t>(image.data() + 24));
  parsed.config_prefix.assign(image.begin() + 32, image.begin() + 32 + k);
  const std::size_t block_at = 36 + std::size_t{k};
  // A block longer than the thread's is cut to fit, while a shorter one is kept short and padded
  // when applied.
  parsed.data_block.assign(image.begin() + static_cast<std::ptrdiff_t>(block_at),
                           image.begin() + static_cast<std::ptrdiff_t>(block_at + std::min<std::size_t>(d, kGlobalDataBlockSize)));

  // Reading resumes after the stored length d, not the cut one, so surplus block bytes are
  // skipped.
  ByteReader reader(image, block_at + d);
  const std::uint32_t name_count = QM_TRY(read_gdb_u32(reader));
  // Names keep their stored order, duplicates included. The count is not used to reserve memory:
  // each name takes at least one byte, so a count that is too large fails at the end of the image.
  for (std::uint32_t i = 0; i < name_count; ++i)
    parsed.resource_names.push_back(text_of_stored_name(thread, QM_TRY(read_gdb_string(reader, image))));
  const std::uint32_t table_count = QM_TRY(read_gdb_u32(reader));
  std::uint64_t flag_bytes = 0;
  for (std::uint32_t i = 0; i < table_count; ++i) {
    const auto name = QM_TRY(read_gdb_string(reader, image));
    const std::uint32_t bits = QM_TRY(read_gdb_u32(reader));
    const auto flags = reader.read_bytes(read_flag_byte_count(bits));
    if (!flags) return std::unexpected(std::string("TALVEX GDB flag bytes pass the end"));
    QM_TRY(add_parsed_table(parsed, text_of_stored_name(thread, name), ReadFlagTable{bits, Bytes(flags->begin(), flags->end())},
                            flag_bytes));
  }
  return parsed;
}

std::expected<GlobalDataImage, std::string> parse_legacy_global_data(const VmThread& thread,
                                                                     std::span<const std::uint8_t> image) {
  const std::size_t length = image.size();
  // This minimum covers the config, the block and the bytes legacy_slot_count reads without a
  // check of its own.
  if (length < kLegacyFirstRecord + kLegacyRecordName) return std::unexpected(std::string("legacy global data is too short"));
  const std::size_t slots = legacy_slot_count(image);

  GlobalDataImage parsed;
  parsed.x = static_cast<std::int32_t>(load_le<std::uint32_t>(image.data()));
  parsed.y = static_cast<std::int32_t>(load_le<std::uint32_t>(image.data() + 4));
  parsed.config_prefix.assign(image.begin() + kLegacyConfigOffset, image.begin() + kLegacyConfigOffset + kGlobalConfigPrefix);
  parsed.data_block.assign(image.begin() + kLegacyBlockOffset, image.begin() + kLegacyBlockOffset + kLegacyBlockSize);

  for (std::size_t i = 0; i < slots; ++i) {
    const std::size_t at = kLegacyNameSlots + i * kLegacySlotSize;
    // Every slot of the chosen variant must be present, even the empty ones.
    if (!range_fits(at, kLegacySlotSize, length)) return std::unexpected(std::string("legacy name slots pass the end"));
    const auto name = terminated(image.subspan(at, kLegacySlotSize));
    // An empty or unterminated slot is skipped, while an unterminated record name further down
    // fails the whole parse.
    if (image[at] == 0 || !name) continue;
    std::string text = text_of_stored_name(thread, *name);
    // Compared after decoding, so two spellings of one text count as a duplicate and the first
    // keeps its place.
    if (std::ranges::find(parsed.resource_names, text) == parsed.resource_names.end())
      parsed.resource_names.push_back(std::move(text));
  }

  // With 4096 slots the records start at 394248 and the flags at 394248 + 2048 * 32 = 459784; with
  // 16384 slots they start at 787464 and 853000.
  const std::size_t records = kLegacyNameSlots + slots * kLegacySlotSize;
  const std::size_t flag_area = records + kLegacyRecords * kLegacyRecordSize;
  std::uint64_t expected_end = flag_area;
  std::uint64_t flag_bytes = 0;
  for (std::size_t r = 0; r < kLegacyRecords; ++r) {
    const std::size_t at = records + r * kLegacyRecordSize;
    // A record past the end of the image reads as a bit count of 0 and is skipped; one cut off
    // before its offset field is taken to have offset 0.
    const std::uint32_t bits = range_fits(at, 28, length) ? u32_or_zero(image, at + 24) : 0;
    if (bits == 0) continue;
    const std::uint32_t offset = range_fits(at, 32, length) ? u32_or_zero(image, at + 28) : 0;
    const auto name = terminated(image.subspan(at, kLegacyRecordName));
    if (!name) return std::unexpected(std::string("legacy read-flag record name is not terminated"));
    const std::uint64_t count = read_flag_byte_count(bits);
    if (!range_fits(std::uint64_t{flag_area} + offset, count, length))
      return std::unexpected(std::string("legacy read-flag bytes pass the end"));
    const auto flags = image.subspan(flag_area + offset, static_cast<std::size_t>(count));
    QM_TRY(add_parsed_table(parsed, text_of_stored_name(thread, *name), ReadFlagTable{bits, Bytes(flags.begin(), flags.end())},
                            flag_bytes));
    // Adds up where the file would end if the tables lay side by side without gaps.
    expected_end += count;
  }
  // With 4096 slots and one table of 2 flag bytes, the file should end at 459786. Any other length
  // gives status 2, but the parsed data is still returned and applied.
  parsed.status = expected_end == length ? 0 : 2;
  return parsed;
}

std::expected<GlobalDataImage, std::string> parse_any_global_data(const VmThread& thread,
                                                                  std::span<const std::uint8_t> image) {
  if (image.size() < kGlobalDataMagic.size()) return std::unexpected(std::string("global data image is too short"));
  // The magic decides first. The legacy layout has none, so it is recognised by size alone.
  if (std::equal(kGlobalDataMagic.begin(), kGlobalDataMagic.end(), image.begin()))
    return parse_global_data_image(thread, image);
  if (image.size() >= kLegacyMinimumImage) return parse_legacy_global_data(thread, image);
  return std::unexpected(std::string("global data image is not recognised"));
}

std::expected<void, VmError> apply_global_data_image(VmThread& thread, GlobalDataImage image) {
  // Done first because it is the only step whose error is passed on: if it fails, the block, names
  // and tables are still the old ones.
  QM_TRY(restore_global_config_prefix(thread, image.config_prefix, image.config_prefix.size()));
  std::vector<std::uint8_t>& block = global_data_block(thread);
  // The image's block must be no longer than the thread's, or the copy would run past the end. The
  // rest is zeroed so that no bytes of the earlier state remain behind a short block.
  std::ranges::copy(image.data_block, block.begin());
  std::fill(block.begin() + static_cast<std::ptrdiff_t>(image.data_block.size()), block.end(), std::uint8_t{0});
  set_resource_name_table(thread, std::move(image.resource_names));
  thread.read_flag_tables = std::move(image.read_flag_tables);
  return {};
}

std::string user_data_root(const VmThread& thread, RuntimeHost& runtime) {
  // The validated root wins over the primary one, and the runtime's is the last resort. An empty
  // root stays empty, which leaves a bare file name as the path.
  std::string root = thread.validated_root ? *thread.validated_root
                                           : (thread.primary_root ? *thread.primary_root : runtime.configured_root());
  if (!root.empty() && root.back() != '/' && root.back() != '\\') root += '/';
  return root;
}

std::string global_data_path(const VmThread& thread, RuntimeHost& runtime) {
  return user_data_root(thread, runtime) + "MVK.gdb";
}

// File problems come back as a status, not as an error: 1 for a missing or empty file, 2 for one
// that cannot be unpacked or parsed. A VmError arises only while applying the image.
std::expected<GlobalDataLoad, VmError> load_global_user_data(VmThread& thread, RuntimeHost& runtime) {
  const std::optional<Bytes> file = runtime.read_user_file(global_data_path(thread, runtime));
  if (!file || file->empty()) return GlobalDataLoad{0, 0, 1};
  const std::optional<SdcHeader> header = read_sdc_header(*file);
  // The size the header claims is checked before unpacking, so an oversized image is refused
  // without being expanded.
  if (header && header->unpacked_length > kMaxGlobalDataImage) return GlobalDataLoad{0, 0, 2};
  const auto decoded = decode_sdc_container(*file);
  if (!decoded) return GlobalDataLoad{0, 0, 2};
  auto parsed = parse_any_global_data(thread, *decoded);
  if (!parsed) return GlobalDataLoad{0, 0, 2};
  const std::int32_t status = parsed->status;
  // The load reports the position the runtime returns, not the one stored in the file.
  const auto [x, y] = runtime.restore_window_position(parsed->x, parsed->y);
  QM_TRY(apply_global_data_image(thread, std::move(*parsed)));
  return GlobalDataLoad{x, y, status};
}

std::int32_t save_global_user_data(VmThread& thread, RuntimeHost& runtime) {
  Bytes image = serialize_global_data_image(thread);
  const auto [x, y] = runtime.window_position();
  // The serializer leaves 20 and 24 at zero, and the parser reads x and y from there. The cast
  // keeps the bits, so -5 is stored as FFFFFFFB and loads as -5 again.
  store_le<std::uint32_t>(image.data() + 20, static_cast<std::uint32_t>(x));
  store_le<std::uint32_t>(image.data() + 24, static_cast<std::uint32_t>(y));
  note_vm_work(thread, image.size());
  const Bytes packed = encode_sdc_container(image, local_system_time().milliseconds);
  // Answers 1 when the file was written and 0 when it was not.
  return runtime.write_file_bytes(global_data_path(thread, runtime), packed) ? 1 : 0;
}

// --- Configuration slots ---

namespace {

// The label has bytes 16 to 55, so 39 bytes still leave a NUL before the checksum at 56.
constexpr std::size_t kSlotLabelAt = 16;
constexpr std::size_t kSlotSumAt = 56;
constexpr std::size_t kSlotXorAt = 57;
constexpr std::size_t kSlotNextKeysAt = 58;
constexpr std::size_t kSlotScrambledAt = 60;
constexpr std::size_t kSlotSeedAt = 14;  // the milliseconds of the save time

// Covers the payload only, so filling in header fields afterwards does not change the result.
ByteChecksums slot_payload_checksums(std::span<const std::uint8_t> file) {
  return byte_checksums(file.subspan(kConfigSlotHeaderSize));
}

// The save time must already be in the header, as its milliseconds seed the generator. The
// checksums are taken over the scrambled bytes, so a reader can check them before unscrambling.
// The two key bytes are the generator's next outputs after the payload, so they must be drawn
// after the loop.
void scramble_config_slot(std::span<std::uint8_t> file) {
  platform::ScrambleGenerator generator(load_le<std::uint16_t>(file.data() + kSlotSeedAt));
  for (std::uint8_t& b : file.subspan(kConfigSlotHeaderSize)) b = static_cast<std::uint8_t>(b + generator.next());
  const ByteChecksums sums = slot_payload_checksums(file);
  file[kSlotSumAt] = static_cast<std::uint8_t>(sums.sum);
  file[kSlotXorAt] = sums.xor_value;
  file[kSlotNextKeysAt] = generator.next();
  file[kSlotNextKeysAt + 1] = generator.next();
  file[kSlotScrambledAt] = 1;
}

// Draws the same sequence from the same seed and subtracts it. Bytes wrap at 256: 250 + 10 is
// stored as 4, and 4 - 10 gives 250 back.
void unscramble_config_slot(std::span<std::uint8_t> file) {
  platform::ScrambleGenerator generator(load_le<std::uint16_t>(file.data() + kSlotSeedAt));
  for (std::uint8_t& b : file.subspan(kConfigSlotHeaderSize)) b = static_cast<std::uint8_t>(b - generator.next());
}

}  // namespace

// Slot 7 gives MVK0007.cad; a number above 9999 simply takes more digits.
std::string config_slot_path(const VmThread& thread, RuntimeHost& runtime, std::int32_t slot) {
  return user_data_root(thread, runtime) + fmt::format("MVK{:04}.cad", slot);
}

std::expected<void, VmError> save_config_slot(VmThread& thread, RuntimeHost& runtime, std::int32_t slot,
                                              std::span<const std::uint8_t> label) {
  if (label.size() > kMaxSlotLabelBytes)
    return std::unexpected(VmError::text("付加情報文字列が長すぎます\n\n文字列は39文字以内である必要があります"));
  // The file is sized by global_config_size, which read_config_slot demands exactly. If the config
  // view is shorter, the rest of the payload stays zero.
  const auto size = static_cast<std::size_t>(thread.global_config_size);
  Bytes file(kConfigSlotHeaderSize + size);
  std::ranges::copy(system_time_bytes(local_system_time()), file.begin());
  std::ranges::copy(label, file.begin() + kSlotLabelAt);
  const auto config = global_config_view(thread);
  std::ranges::copy(config, file.begin() + kConfigSlotHeaderSize);
  // Without a key the payload stays plain, and the checksums, key bytes and scrambled flag stay 0.
  // The time, label and config must all be in place by now.
  if (thread.save_integrity_key != 0) scramble_config_slot(file);
  note_vm_work(thread, file.size());
  // A failed write is the runtime's to report: the script learns nothing of it.
  (void)runtime.write_file_bytes(config_slot_path(thread, runtime, slot), file);
  return {};
}

std::expected<std::vector<std::uint8_t>, std::int32_t> read_config_slot(const VmThread& thread, RuntimeHost& runtime,
                                                                        std::int32_t slot, bool verify) {
  std::optional<Bytes> file = runtime.read_user_file(config_slot_path(thread, runtime, slot));
  // Failure codes: 1 for a missing or empty file, 2 for a size that does not match the current
  // config, 3 for a checksum mismatch.
  if (!file || file->empty()) return std::unexpected(1);
  // An exact size also guarantees that every header offset used below lies inside the file.
  if (file->size() != kConfigSlotHeaderSize + thread.global_config_size) return std::unexpected(2);
  // Without `verify` the bytes come back as stored, with the payload possibly still scrambled,
  // which is enough for a caller that wants only the header.
  if (!verify) return std::move(*file);
  // The thread's key decides whether the checksums are compared; the file's own flag decides
  // whether the payload is unscrambled.
  if (thread.save_integrity_key != 0) {
    const ByteChecksums sums = slot_payload_checksums(*file);
    if (static_cast<std::uint8_t>(sums.sum) != (*file)[kSlotSumAt] || sums.xor_value != (*file)[kSlotXorAt])
      return std::unexpected(3);
  }
  // Only a payload stored scrambled is unscrambled: a plain one loads as it was saved.
  if ((*file)[kSlotScrambledAt] == 1) unscramble_config_slot(*file);
  return std::move(*file);
}

std::expected<std::int32_t, VmError> load_config_slot(VmThread& thread, RuntimeHost& runtime, std::int32_t slot) {
  auto file = read_config_slot(thread, runtime, slot, true);
  // A slot that cannot be read is a status for the script, not a VmError, and the config is left
  // alone.
  if (!file) return file.error();
  // With a 4096-byte config, variant 8 keeps bytes 0 to 255 and takes the rest from the slot;
  // other variants keep 0 to 1023. A config no larger than that limit is kept whole.
  const std::size_t kept = std::min<std::size_t>(thread.global_config_size, thread.engine_variant == 8 ? 256 : 1024);
  const auto payload = std::span<const std::uint8_t>(*file).subspan(kConfigSlotHeaderSize);
  // The first bytes of the config belong to the running game, not to the slot.
  const Bytes preserved(global_config_view(thread).begin(),
                        global_config_view(thread).begin() + std::min(kept, global_config_view(thread).size()));
  // The payload overwrites the whole config and the kept bytes are then put back. They had to be
  // copied beforehand, because the config view shows live memory that this write changes.
  QM_TRY(write_vm_bytes(thread, 0, payload));
  QM_TRY(write_vm_bytes(thread, 0, preserved));
  return 0;
}

std::expected<std::int32_t, VmError> read_config_slot_header(VmThread& thread, RuntimeHost& runtime, std::int32_t slot,
                                                             std::uint32_t destination) {
  // The header is never scrambled, so it can be read without verifying. Damage to the payload
  // therefore goes unreported here.
  auto file = read_config_slot(thread, runtime, slot, false);
  if (!file) return file.error();
  QM_TRY(write_vm_bytes(thread, destination, std::span<const std::uint8_t>(*file).first(kConfigSlotHeaderSize)));
  return 0;
}

// Runs the same checks as a load and drops the bytes, so its codes match those of load_config_slot
// while VM memory stays unchanged.
std::int32_t validate_config_slot(VmThread& thread, RuntimeHost& runtime, std::int32_t slot) {
  const auto file = read_config_slot(thread, runtime, slot, true);
  return file ? 0 : file.error();
}

}  // namespace quillmere::vm
