/*
 * Opens an Enigma Virtual Box package, lists the files beneath its default folder and reads them
 * on demand. open_evb_package finds the container, at the start of the file or in a section of an
 * executable, then reads the header and walks the node tree into a map from normalized path to
 * data position and sizes. read_evb_file looks a path up in that map, reads the stored bytes and
 * unpacks them when the two sizes differ. Map keys and lookups both pass through
 * normalize_evb_path, so they match whatever the letter case. Reads of an opened package share one
 * file position, guarded by a lock.
 */
#include "quillmere-app/files/src/evb.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "platform/bytes/checked.hpp"
#include "platform/error.hpp"
#include "platform/log/log.hpp"
#include "platform/text/utf8.hpp"
#include "quillmere-app/files/src/aplib.hpp"
#include "quillmere-app/files/src/user_files.hpp"

namespace quillmere::app {
namespace {

namespace pfs = platform::fs;
using platform::load_le;
using platform::range_fits;
using Reader = platform::fs::RandomAccessReader;

constexpr std::uint8_t kSignature[4] = {'E', 'V', 'B', 0};
constexpr std::uint32_t kSectionSignatureTag = 64;  // the dword that follows the signature in a section
// One more than kNodeAreaStart: the header's last byte is also the first byte of the first node,
// which the walk does not interpret.
constexpr std::uint64_t kHeaderBytes = 80;
constexpr std::uint64_t kNodeAreaStart = 79;   // container offset of the first node
constexpr std::uint64_t kDataAreaBase = 68;    // container offset of the data area, before N
constexpr std::uint64_t kNodeHeadBytes = 16;   // unread bytes and the child count, before the name
constexpr std::uint64_t kFileRecordTail = 54;  // bytes from the kind byte to the next node, file
constexpr std::uint64_t kFolderRecordTail = 26;
constexpr std::uint8_t kKindFile = 2;
constexpr std::uint8_t kKindFolder = 3;
// Of each record only the dword at offset 8, the packed size, is used, apart from the table size
// in the first one.
constexpr std::size_t kBlockRecordBytes = 12;

IoError damaged_tree() { return pfs::io_error(IoErrorKind::InvalidData, std::string(kEvbDamagedTree)); }
IoError damaged_file() { return pfs::io_error(IoErrorKind::InvalidData, std::string(kEvbDamagedFile)); }

bool read_exact_at(Reader& file, std::uint64_t offset, std::span<std::uint8_t> out) {
  return file.seek(offset) && file.read_exact(out);
}

bool has_signature(std::span<const std::uint8_t> bytes, std::size_t at) {
  return range_fits(at, 4, bytes.size()) && std::memcmp(bytes.data() + at, kSignature, 4) == 0;
}

// The first place in one section's bytes where the signature is followed by the dword 64.
std::optional<std::size_t> find_section_signature(std::span<const std::uint8_t> bytes) {
  // Adding to `p` instead of subtracting from the size keeps the test right for inputs under 4
  // bytes, where the subtraction would wrap.
  for (std::size_t p = 0; p + 4 <= bytes.size(); ++p) {
    if (!has_signature(bytes, p)) continue;
    // The signature alone may occur by chance, so a hit without the tag does not end the search.
    if (range_fits(p + 4, 4, bytes.size()) && load_le<std::uint32_t>(bytes.data() + p + 4) == kSectionSignatureTag)
      return p;
  }
  return std::nullopt;
}

// Where the container starts, or nothing when the file is no package.
std::optional<std::uint64_t> locate_container(Reader& file, std::uint64_t size) {
  std::vector<std::uint8_t> head(static_cast<std::size_t>(std::min<std::uint64_t>(size, kEvbHeadBytes)));
  if (!read_exact_at(file, 0, head)) return std::nullopt;
  // A bare container is accepted on its signature alone; the tag is asked for only inside a
  // section.
  if (has_signature(head, 0)) return 0;

  // A Windows executable: "MZ", the new header's offset at 0x3C, its section table after the optional
  // header; only what lies in the head is looked at.
  if (size < 64 || head.size() < 64 || head[0] != 'M' || head[1] != 'Z') return std::nullopt;
  const std::uint64_t e = load_le<std::uint32_t>(head.data() + 0x3C);
  // `e` is 64 bits wide, so the sum cannot wrap. The last field read through it is the optional
  // header's size, at e + 20 and e + 21, hence 22.
  if (e + 22 > head.size()) return std::nullopt;
  const std::uint16_t sections = load_le<std::uint16_t>(head.data() + e + 6);
  if (sections == 0) return std::nullopt;
  // 24 is the 4-byte PE signature and the 20-byte file header. With an optional header of 240
  // bytes the section table starts at e + 264.
  const std::uint64_t table = e + 24 + load_le<std::uint16_t>(head.data() + e + 20);
  std::vector<std::uint8_t> raw;
  for (std::size_t i = 0; i < std::min<std::size_t>(sections, kEvbMaxSections); ++i) {
    const std::uint64_t at = table + 40 * i;
    if (!range_fits(at, 40, head.size())) return std::nullopt;
    // Seven of the eight name bytes are compared, so ".enigma1" and ".enigma2" both match.
    if (std::memcmp(head.data() + at, ".enigma", 7) != 0) continue;
    const std::uint64_t raw_size = load_le<std::uint32_t>(head.data() + at + 16);
    const std::uint64_t raw_offset = load_le<std::uint32_t>(head.data() + at + 20);
    // An offset past the end of the file gives 0 instead of a wrapped difference; `raw` is then
    // empty and the search moves on to the next section.
    const std::uint64_t available = raw_offset <= size ? size - raw_offset : 0;
    raw.resize(static_cast<std::size_t>(std::min({raw_size, std::uint64_t{kEvbSectionScanBytes}, available})));
    if (!raw.empty() && !read_exact_at(file, raw_offset, raw)) return std::nullopt;
    // The place is relative to the section's data, so its file offset is added to get a position
    // in the file.
    if (const auto place = find_section_signature(raw)) return raw_offset + *place;
  }
  return std::nullopt;
}

// Strict UTF-16 to UTF-8; nothing for an unpaired surrogate.
std::optional<std::string> decode_node_name(std::span<const std::uint16_t> units) {
  std::string out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t c = units[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      // A high half must be followed at once by a low one. Unlike config text, a bad name is not
      // repaired: the walk treats it as a damaged tree.
      if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) return std::nullopt;
      // For example D842 DFB7 gives 0x10000 + 0x10800 + 0x3B7 = 0x20BB7.
      c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return std::nullopt;
    }
    platform::text::append_utf8(out, c);
  }
  return out;
}

// One folder whose children are still being read. `path` is relative to the default folder where
// `listed` is true, and `remaining` counts the children not yet read.
struct TreeFrame {
  std::string path;
  std::uint32_t remaining;
  bool listed;
};

// Walks the node area depth first, listing the files beneath the default folder.
FileResult<EvbFileMap> walk_node_area(std::span<const std::uint8_t> area, std::uint32_t top_level,
                                      std::uint64_t data_start, std::uint64_t file_size) {
  EvbFileMap files;
  // The root has an empty path and is not listed. The default folder's frame also has an empty
  // path but is listed, and that flag tells the two apart.
  std::vector<TreeFrame> stack{{"", top_level, false}};
  std::vector<std::uint16_t> units;
  std::uint64_t p = 0;
  // Nodes carry no data offset. The data of the files lies back to back in node order, so the
  // position is a running sum of stored sizes.
  std::uint64_t data = data_start;
  std::uint32_t seen = 0;
  while (!stack.empty()) {
    TreeFrame& frame = stack.back();
    if (frame.remaining == 0) {
      stack.pop_back();
      continue;
    }
    // Counted before the node is read, because pushing a child below may move the frames and leave
    // this reference dangling.
    --frame.remaining;
    // Limits the whole tree, whatever child counts the folders claim.
    if (seen == kEvbMaxNodes) return std::unexpected(damaged_tree());
    ++seen;
    if (!range_fits(p, kNodeHeadBytes, area.size())) return std::unexpected(damaged_tree());
    const std::uint32_t children = load_le<std::uint32_t>(area.data() + p + 12);

    units.clear();
    std::uint64_t q = p + kNodeHeadBytes;
    for (;;) {
      if (!range_fits(q, 2, area.size())) return std::unexpected(damaged_tree());
      const std::uint16_t unit = load_le<std::uint16_t>(area.data() + q);
      q += 2;
      if (unit == 0) break;
      if (units.size() == kEvbMaxNameUnits) return std::unexpected(damaged_tree());
      units.push_back(unit);
    }
    const std::optional<std::string> name = decode_node_name(units);
    if (!name || !range_fits(q, 1, area.size())) return std::unexpected(damaged_tree());
    const std::uint8_t kind = area[q];

    if (kind == kKindFile) {
      // Covers both reads that follow: the second takes bytes 50 to 53 after the kind byte, the
      // last of the 54.
      if (!range_fits(q, kFileRecordTail, area.size())) return std::unexpected(damaged_tree());
      const std::uint32_t unpacked = load_le<std::uint32_t>(area.data() + q + 3);
      const std::uint32_t stored = load_le<std::uint32_t>(area.data() + q + 50);
      if (unpacked > kEvbMaxUnpackedBytes || !range_fits(data, stored, file_size))
        return std::unexpected(damaged_tree());
      if (frame.listed) {
        const std::string path = QM_TRY(join_evb_tree_path(frame.path, *name));
        // Names that differ only in case share a key, and the later node replaces the earlier one.
        if (auto key = normalize_evb_path(path)) files.insert_or_assign(std::move(*key), EvbFileEntry{data, unpacked, stored});
      }
      // Files outside the default folder advance the position too; otherwise every later file
      // would be read from the wrong place.
      data += stored;
      p = q + kFileRecordTail;
    } else if (kind == kKindFolder) {
      if (!range_fits(q, kFolderRecordTail, area.size()) || children > kEvbMaxNodes)
        return std::unexpected(damaged_tree());
      TreeFrame child{"", children, true};
      // Only a default folder directly under the root starts a listed tree, with an empty path so
      // that its name is not part of the keys. Other folders inherit `listed`, and one with that
      // same name deeper down is an ordinary folder.
      if (!(frame.path.empty() && !frame.listed && *name == kEvbDefaultFolder))
        child = TreeFrame{QM_TRY(join_evb_tree_path(frame.path, *name)), children, frame.listed};
      p = q + kFolderRecordTail;
      stack.push_back(std::move(child));  // `frame` is not used after this
    } else {
      return std::unexpected(damaged_tree());
    }
  }
  return files;
}

// The header and node area of the container at `c`; every failure is reported as a damaged package.
FileResult<EvbFileMap> read_container(Reader& file, std::uint64_t c, std::uint64_t size) {
  // Seek and read failures leave through QM_TRY, and open_evb_package handles them like a damaged
  // tree.
  std::uint8_t header[kHeaderBytes];
  QM_TRY(file.seek(c));
  QM_TRY(file.read_exact(header));
  const std::uint32_t node_area = load_le<std::uint32_t>(header + 0x40);
  const std::uint32_t top_level = load_le<std::uint32_t>(header + 0x4C);
  // Both the end of the nodes and the start of the file data. With c = 0 and a node area of 1000
  // it is 1068, and the nodes fill the 989 bytes from 79 on.
  const std::uint64_t area_end = c + kDataAreaBase + node_area;
  // The third test refuses a node area below 11, for which the size computed next would wrap
  // around.
  if (node_area > kEvbMaxNodeArea || top_level < 1 || top_level > kEvbMaxNodes || area_end < c + kNodeAreaStart ||
      area_end > size)
    return std::unexpected(damaged_tree());
  std::vector<std::uint8_t> area(static_cast<std::size_t>(area_end - (c + kNodeAreaStart)));
  QM_TRY(file.seek(c + kNodeAreaStart));
  QM_TRY(file.read_exact(area));
  return walk_node_area(area, top_level, area_end, size);
}

// Unpacks a file stored as a block table and aPLib blocks into exactly `unpacked` bytes.
FileResult<Bytes> unpack_blocks(std::span<const std::uint8_t> stored, std::uint32_t unpacked) {
  if (stored.size() < 4) return std::unexpected(damaged_file());
  // The first dword is the size of the table, which is also where the first block starts: 24 means
  // two records, with packed data from byte 24 on.
  const std::uint32_t table = load_le<std::uint32_t>(stored.data());
  if (table < kBlockRecordBytes || table > stored.size() || (table - kBlockRecordBytes) % kBlockRecordBytes != 0 ||
      table >= kEvbMaxBlockTable)
    return std::unexpected(damaged_file());
  // Allocated at full size before decoding; for entries of the map the walk has already limited
  // this size.
  Bytes out(unpacked);
  std::size_t in_at = table;
  std::size_t out_at = 0;
  for (std::size_t j = 0; j < table / kBlockRecordBytes; ++j) {
    const std::uint32_t packed = load_le<std::uint32_t>(stored.data() + j * kBlockRecordBytes + 8);
    // A full output with records still to come is an error, as is an empty block or one that runs
    // past the stored bytes.
    if (packed == 0 || out_at == out.size() || !range_fits(in_at, packed, stored.size()))
      return std::unexpected(damaged_file());
    // The output span starts at this block's first byte, so a match cannot reach back into an
    // earlier block. Its length is all the room left, since the record's size for the output is
    // not consulted.
    const auto block = decode_aplib_block(stored.subspan(in_at, packed), std::span(out).subspan(out_at));
    // A stream that ends early is damage too: the next block is found by the packed size, so the
    // two must agree.
    if (!block || block->consumed != packed) return std::unexpected(damaged_file());
    in_at += packed;
    out_at += block->produced;
  }
  // Both sides must come out exactly; bytes left over in the input or a gap in the output mean
  // damage.
  if (in_at != stored.size() || out_at != out.size()) return std::unexpected(damaged_file());
  return out;
}

}  // namespace

FileResult<void> EvbPackage::read_at(std::uint64_t offset, std::span<std::uint8_t> out) const {
  // Seek and read must happen as one step, or another thread could move the shared position
  // between them.
  std::lock_guard guard(lock_);
  QM_TRY(file_->seek(offset));
  return file_->read_exact(out);
}

// A null result covers every failure, but only one is logged: a container that was found and could
// not be read. A file that is no package is passed over silently.
std::shared_ptr<const EvbPackage> open_evb_package(std::unique_ptr<Reader> file, std::string source) {
  if (!file) return nullptr;
  const auto size = file->length();
  if (!size || *size > kEvbMaxPackageBytes) return nullptr;
  const std::optional<std::uint64_t> container = locate_container(*file, *size);
  if (!container) return nullptr;
  FileResult<EvbFileMap> files = read_container(*file, *container, *size);
  if (!files) {
    QM_LOG_FIELDS(platform::log::Level::Warn, kEvbLogTarget,
                  ({"source", source}, {"error", files.error().display()}), "{}", kEvbIgnoredMessage);
    return nullptr;
  }
  if (files->empty()) return nullptr;
  // The package takes over the reader, since file contents are fetched later, on each read.
  return std::make_shared<const EvbPackage>(std::move(source), std::move(*files), std::move(file));
}

std::shared_ptr<const EvbPackage> open_evb_package(UniqueFd file, std::string source) {
  return open_evb_package(pfs::reader_over_descriptor(std::move(file)), std::move(source));
}

// A path that is not in the package gives success with an empty optional; an error means the file
// is listed but could not be read or unpacked.
FileResult<std::optional<Bytes>> read_evb_file(const EvbPackage& package, std::string_view path) {
  const std::optional<std::string> key = normalize_evb_path(path);
  if (!key) return std::optional<Bytes>();
  const auto found = package.files().find(*key);
  if (found == package.files().end()) return std::optional<Bytes>();
  const EvbFileEntry& entry = found->second;
  // Checked before the buffer is allocated, as the tree walk limits the stored size only by the
  // length of the package.
  if (entry.stored_size > kEvbMaxStoredBytes) return std::unexpected(damaged_file());
  Bytes stored(entry.stored_size);
  QM_TRY(package.read_at(entry.data_offset, stored));
  // Equal sizes mean the bytes are stored plain, without a block table. This also handles an empty
  // file, which unpack_blocks would refuse for having fewer than 4 bytes.
  if (entry.stored_size == entry.unpacked_size) return std::optional<Bytes>(std::move(stored));
  return std::optional<Bytes>(QM_TRY(unpack_blocks(stored, entry.unpacked_size)));
}

// Takes a bare name, not a path. A file at the top of the tree wins at once; otherwise the name
// must occur in exactly one folder. The result is the normalized key.
std::optional<std::string> find_evb_file(const EvbPackage& package, std::string_view name) {
  std::optional<std::string> key = normalize_evb_path(name);
  if (!key || key->find('/') != std::string::npos) return std::nullopt;
  if (package.files().contains(*key)) return key;
  std::optional<std::string> match;
  for (const auto& [path, entry] : package.files()) {
    const std::size_t slash = path.rfind('/');
    // Keys without a slash can be passed over, because the lookup above has already ruled out a
    // match at the top.
    if (slash == std::string::npos || std::string_view(path).substr(slash + 1) != *key) continue;
    // A second match makes the name ambiguous, so nothing is returned instead of a pick that
    // depends on map order.
    if (match) return std::nullopt;
    match = path;
  }
  return match;
}

std::optional<std::string> normalize_evb_path(std::string_view path) {
  std::string out;
  for (const std::string_view component : split_path_components(path)) {
    // Refused rather than resolved, even where it would stay inside the package.
    if (component == "..") return std::nullopt;
    if (!out.empty()) out += '/';
    out += lower_case_full(component);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

FileResult<std::string> join_evb_tree_path(std::string_view parent, std::string_view name) {
  // A node name must be a single component; a separator inside it would let one node pose as a
  // deeper path.
  if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\:") != std::string_view::npos)
    return std::unexpected(damaged_tree());
  if (parent.empty()) return std::string(name);
  std::string path(parent);
  path += '/';
  path += name;
  return path;
}

std::string lower_case_full(std::string_view text) {
  // ASCII needs no table; most package and game-folder names are ASCII.
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    // Gives the same result as the ICU branch for such text, without the conversion to UTF-16 and
    // back.
    std::string out(text);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // The root locale keeps keys independent of the user's language; under Turkish rules "I" would
  // become a dotless i and lookups would miss.
  unicode.toLower(icu::Locale::getRoot());
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

}  // namespace quillmere::app
