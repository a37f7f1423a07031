// quillmere data: the VM's save data.
//   data sdc encode|decode IN OUT   packs a file into an SDC container, or unpacks one (strictly)
//   data gdb FILE                   a global data file (an SDC container or its image): layout, window
//                                   position, names and read-flag tables
//   data cad FILE                   a configuration slot file: its header and whether its sums match
//   data sentences FILE             a sentence-table image: its sections and entries, or why it is refused
//   data dcfs FILE                  a record array (an SDC container or its DCFS image): its dimensions
//                                   and records, or the warning a decode would give

#include <cstdio>
#include <expected>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/bytes/checked.hpp"
#include "quillmere-vm/src/data/dcfs.hpp"
#include "quillmere-vm/src/data/sdc.hpp"
#include "quillmere-vm/src/data/sentence_table.hpp"
#include "quillmere-vm/src/data/user_data.hpp"
#include "quillmere-vm/src/memory/string_helpers.hpp"
#include "quillmere-vm/src/threads/vm_thread.hpp"
#include "tools/quillmere/commands.hpp"

namespace quillmere::tools {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::string_view kUsage =
    "usage: quillmere data sdc encode|decode IN OUT\n"
    "       quillmere data gdb FILE\n"
    "       quillmere data cad FILE\n"
    "       quillmere data sentences FILE\n"
    "       quillmere data dcfs FILE\n"
    "  sdc encode packs IN into an SDC container (seeded with the clock's milliseconds); sdc decode\n"
    "  unpacks one, refusing damaged containers; gdb lists a global data file (MVK.gdb, packed or not);\n"
    "  cad shows a configuration slot file's header and checks its payload sums; sentences lists a\n"
    "  sentence-table image or says why a load would refuse it; dcfs rebuilds a record array (packed in\n"
    "  an SDC container or not) and shows its records, or the warning a decode would give\n";

// Returns the exit code so that a caller can write "return usage()". The precision argument gives
// printf the length, because a string_view carries no promise of a terminating zero.
int usage() {
  std::fprintf(stderr, "%.*s", static_cast<int>(kUsage.size()), kUsage.data());
  return kExitUsage;
}

// An empty file gives an empty vector, not nullopt, so callers must not take "no bytes" for "could
// not read".
std::optional<Bytes> read_file(std::string_view path) {
  std::ifstream in(std::string(path), std::ios::binary);
  if (!in) return std::nullopt;
  // The braces still pick the iterator-range constructor, because stream iterators do not convert
  // to bytes and so cannot form an initializer list.
  Bytes bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return std::nullopt;
  return bytes;
}

// Opening truncates a file that already exists. When the open fails, the stream is already in a
// failed state, the write does nothing and the result is false.
bool write_file(std::string_view path, const Bytes& bytes) {
  std::ofstream out(std::string(path), std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

int fail(std::string_view what) {
  std::fprintf(stderr, "quillmere data: %.*s\n", static_cast<int>(what.size()), what.data());
  return kExitFailure;
}

// The input is read completely and converted before OUT is opened. IN and OUT may therefore name
// the same file, and a container that decode refuses leaves an existing OUT as it was. The mode is
// looked at only after the read, so an unreadable IN is reported ahead of an unknown mode.
int run_sdc(std::string_view mode, std::string_view in, std::string_view out) {
  const auto bytes = read_file(in);
  if (!bytes) return fail(fmt::format("cannot read {}", in));
  Bytes result;
  if (mode == "encode") {
    // The seed travels in the container's header, which is why decode below takes no seed from the
    // command line.
    result = vm::encode_sdc_container(*bytes, vm::local_system_time().milliseconds);
  } else if (mode == "decode") {
    auto decoded = vm::decode_sdc_container(*bytes);
    if (!decoded) return fail(fmt::format("{}: {}", in, decoded.error()));
    result = std::move(*decoded);
  } else {
    return usage();
  }
  if (!write_file(out, result)) return fail(fmt::format("cannot write {}", out));
  std::printf("%zu bytes -> %zu bytes\n", bytes->size(), result.size());
  return kExitOk;
}

// Shows at most n bytes, two hex digits each, and adds the ellipsis only when something was cut.
// With n = 2, the bytes 01 AB FF give "01AB…", while 01 AB alone gives "01AB". Empty input gives
// an empty string.
std::string hex_prefix(const Bytes& bytes, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < std::min(n, bytes.size()); ++i) out += fmt::format("{:02X}", bytes[i]);
  if (bytes.size() > n) out += "…";
  return out;
}

// The file's bytes, unpacked (strictly) when they are an SDC container, whose header is shown; an
// error text when the file cannot be read or the container does not decode. A container announcing
// more than `max_unpacked` bytes is refused before it is decoded.
std::expected<Bytes, std::string> read_maybe_packed(std::string_view path, std::uint64_t max_unpacked,
                                                    std::string_view too_large) {
  auto bytes = read_file(path);
  if (!bytes) return std::unexpected(fmt::format("cannot read {}", path));
  const auto header = vm::read_sdc_header(*bytes);
  // Having no SDC header is not an error: the bytes go on unchanged as a bare image, and the
  // caller's own parser decides whether they are one.
  if (!header) return std::move(*bytes);
  std::printf("SDC container: seed %u, packed %u, unpacked %u\n", header->seed, header->packed_length,
              header->unpacked_length);
  // A length equal to the limit still passes. The header line has been printed by now, so the user
  // sees the announced size that led to the refusal.
  if (header->unpacked_length > max_unpacked) return std::unexpected(std::string(too_large));
  auto decoded = vm::decode_sdc_container(*bytes);
  if (!decoded) return std::unexpected(fmt::format("{}: {}", path, decoded.error()));
  return std::move(*decoded);
}

int run_gdb(std::string_view path) {
  auto bytes = read_maybe_packed(path, vm::kMaxGlobalDataImage, "the image is larger than a global data file may be");
  if (!bytes) return fail(bytes.error());
  // The parser wants a VM thread as its context. This one has 0x1000 (4096) zeroed bytes of memory
  // and no program is run on it here.
  const vm::VmThread thread = vm::construct_vm_thread(vm::MemoryBuffer::zeroed(0x1000), {});
  // The size test has to come first, because this form of std::equal walks the length of the magic
  // without checking where the file ends. The result only picks the layout label printed below;
  // parse_any_global_data works out the layout for itself.
  const bool current = bytes->size() >= 16 && std::equal(vm::kGlobalDataMagic.begin(), vm::kGlobalDataMagic.end(), bytes->begin());
  auto image = vm::parse_any_global_data(thread, *bytes);
  if (!image) return fail(image.error());
  std::printf("layout: %s, %zu bytes%s\n", current ? "TALVEX GDB 3.00" : "headerless (legacy)", bytes->size(),
              image->status == 0 ? "" : " (length differs from its records: loads with status 2)");
  std::printf("window: %d, %d\n", image->x, image->y);
  std::printf("config prefix: %zu bytes %s\n", image->config_prefix.size(), hex_prefix(image->config_prefix, 16).c_str());
  std::printf("data block: %zu bytes stored\n", image->data_block.size());
  std::printf("resource names (%zu):\n", image->resource_names.size());
  for (const std::string& name : image->resource_names) std::printf("  %s\n", name.c_str());
  std::printf("read-flag tables (%zu):\n", image->read_flag_tables.size());
  for (const auto& [name, table] : image->read_flag_tables) {
    // Adds up the one bits of the stored bytes: 05 80 gives 2 + 1 = 3. The count goes by whole
    // bytes and does not stop at bit_count, so set bits after the last flag would be included.
    std::size_t set = 0;
    for (std::uint8_t b : table.bytes) set += static_cast<std::size_t>(__builtin_popcount(b));
    std::printf("  %s: %u bits, %zu set, %s\n", name.c_str(), table.bit_count, set, hex_prefix(table.bytes, 16).c_str());
  }
  return kExitOk;
}

int run_cad(std::string_view path) {
  const auto bytes = read_file(path);
  if (!bytes) return fail(fmt::format("cannot read {}", path));
  // Everything below reads the header at fixed offsets, the highest being 60, and relies on this
  // check. A file of exactly 64 bytes passes and has an empty payload.
  if (bytes->size() < vm::kConfigSlotHeaderSize) return fail("shorter than the 64-byte slot header");
  const auto u16 = [&](std::size_t at) { return platform::load_le<std::uint16_t>(bytes->data() + at); };
  // The fields lie in the file in the order of Windows' SYSTEMTIME, with the day of the week at
  // offset 4 between month and day. That is why the offsets here jump from 2 to 6 and u16(4) comes
  // last.
  std::printf("saved: %04u-%02u-%02u %02u:%02u:%02u.%03u (day of week %u)\n", u16(0), u16(2), u16(6), u16(8), u16(10),
              u16(12), u16(14), u16(4));
  // The label field is the 40 bytes from 16 to 55. It ends at the first zero byte, or at 56 when
  // there is none, so a label that fills the field needs no terminator.
  const Bytes label_bytes(bytes->begin() + 16, std::find(bytes->begin() + 16, bytes->begin() + 56, std::uint8_t{0}));
  const vm::VmThread thread = vm::construct_vm_thread(vm::MemoryBuffer::zeroed(0x1000), {});
  std::printf("label: %s\n", vm::text_of_stored_name(thread, label_bytes).c_str());
  std::printf("payload: %zu bytes (loads only while the config has this size)\n", bytes->size() - 64);
  // Only the exact value 1 counts as scrambled; other nonzero values print "no".
  const bool scrambled = (*bytes)[60] == 1;
  std::printf("scrambled: %s, stored sum %02X, xor %02X, next keys %02X %02X\n", scrambled ? "yes" : "no", (*bytes)[56],
              (*bytes)[57], (*bytes)[58], (*bytes)[59]);
  // The sums run over the payload as it is stored, from byte 64 to the end. Nothing is unscrambled
  // first, even when the flag above is set.
  const vm::ByteChecksums sums = vm::byte_checksums(std::span(*bytes).subspan(64));
  // The header keeps one byte of the sum, so the computed sum is cut to its low 8 bits before
  // comparing: 0x1234 matches a stored 34. Both the sum and the xor must agree.
  const bool match = static_cast<std::uint8_t>(sums.sum) == (*bytes)[56] && sums.xor_value == (*bytes)[57];
  std::printf("integrity: payload sum %02X, xor %02X: %s\n", static_cast<std::uint8_t>(sums.sum), sums.xor_value,
              match ? "matches" : "differs (a load with integrity on answers 3)");
  // Differing sums are a finding, not a failure. Only an unreadable or too short file gives a
  // failing exit code.
  return kExitOk;
}

int run_sentences(std::string_view path) {
  const auto bytes = read_file(path);
  if (!bytes) return fail(fmt::format("cannot read {}", path));
  const auto table = vm::parse_sentence_table(*bytes);
  if (!table) return fail(fmt::format("{}: refused: {}", path, table.error()));
  // The total is printed ahead of the listing, so the sections are walked once to count and once
  // more to print.
  std::size_t entries = 0;
  for (const auto& [name, section] : *table) entries += section.size();
  std::printf("%zu sections, %zu entries\n", table->size(), entries);
  for (const auto& [name, section] : *table) {
    std::printf("[%s] %zu entries\n", name.c_str(), section.size());
    for (const auto& [key, text] : section) std::printf("  %s = %s\n", key.c_str(), text.c_str());
  }
  return kExitOk;
}

int run_dcfs(std::string_view path) {
  // The decoder in VM memory stops at the same size.
  const auto bytes = read_maybe_packed(path, vm::kSdcVmOutputCap, "the container unpacks to more than 64 MiB");
  if (!bytes) return fail(bytes.error());
  const auto array = vm::decode_dcfs_image(*bytes, bytes->size());
  if (!array) {
    // Each field is written with a leading space, such as " count=3", so the list can be joined
    // straight to the message and leaves nothing behind when there are no fields.
    std::string fields;
    for (const auto& [name, value] : array.error().fields) fields += fmt::format(" {}={}", name, value);
    return fail(fmt::format("{}: {}{}", path, array.error().message, fields));
  }
  std::printf("DCFS image: %zu bytes, %u records of %u bytes\n", bytes->size(), array->record_count, array->record_size);
  // At most 64 records are listed. An array of 100 shows 64 rows and then "... 36 more".
  const std::size_t shown = std::min<std::size_t>(array->record_count, 64);
  for (std::size_t k = 0; k < shown; ++k) {
    // Record k covers the bytes from k * size up to (k + 1) * size: with 12-byte records, k = 2 is
    // bytes 24 to 35. This relies on the decoded array holding record_count * record_size bytes.
    const Bytes record(array->records.begin() + static_cast<std::ptrdiff_t>(k * array->record_size),
                       array->records.begin() + static_cast<std::ptrdiff_t>((k + 1) * array->record_size));
    std::printf("  %5zu: %s\n", k, hex_prefix(record, 32).c_str());
  }
  if (shown < array->record_count) std::printf("  ... %zu more\n", array->record_count - shown);
  return kExitOk;
}

}  // namespace

int run_data(Args args) {
  // "read" is matched without a count because its options vary, and it gets the full argument list
  // since run_data_read checks args[0] itself. The other commands take a fixed number of
  // arguments, and a wrong count falls through to the usage text.
  if (!args.empty() && args[0] == "read") return run_data_read(args);
  if (args.size() == 4 && args[0] == "sdc") return run_sdc(args[1], args[2], args[3]);
  if (args.size() == 2 && args[0] == "gdb") return run_gdb(args[1]);
  if (args.size() == 2 && args[0] == "cad") return run_cad(args[1]);
  if (args.size() == 2 && args[0] == "sentences") return run_sentences(args[1]);
  if (args.size() == 2 && args[0] == "dcfs") return run_dcfs(args[1]);
  return usage();
}

}  // namespace quillmere::tools
